/*
 * Keeps a policy: a settings tree that holds the filters' folders, plus maps that tie a filter's
 * identifier to its name, its index and its folder. AddFilter extends tree and maps together.
 * Export puts a size-prefixed list of names in front of the tree's ini text, and import rebuilds
 * names, maps and tree from that form. The folder map points into the tree, so it has to be
 * rebuilt when the tree is replaced. Filter handles taken in or given out are listed and deleted
 * with the policy object.
 */
#include "fxh/scan_option.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fx/fx_error.h"
#include "fx_core.h"
#include "fxh/reg_ini.h"
#include "fxh/vx_file.h"

const char* const CScanOption::m_szNameSep = "\t";
const char* const CScanOption::m_szFilterInfoSep = "\r\n";
const char* const CScanOption::m_szHeader = "; Written by Filtrix Configuration Standard v5.0";

namespace {

// Bounds the walks along next, so a chain that loops back on itself cannot hold them forever.
const int kMaxContinuations = 10000;

cString uuidText(const tagFxUuidStruc& u) {
  char t[16 * 3 + 1];
  for (int i = 0; i < 16; ++i) std::snprintf(t + 3 * i, 4, "%02x,", u.bytes[i]);
  // Sixteen groups of three make 48 characters, and the last comma gives way to the terminator.
  // The 47 left are the 47 that CalcuateSize4FilterInfo counts.
  t[16 * 3 - 1] = 0;
  return cString(t);
}

// A private directory (0700) with one file "OPT" made exclusively (0600);
// both are gone when the object ends.
class PrivateTemp {
 public:
  PrivateTemp() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fxopt.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    // mkdtemp writes the final name over the X characters, which is why the template sits in a
    // writable buffer.
    if (!mkdtemp(buf.data())) throw CFxError(FXERR_NO_TEMP_NAME, __FILE__, __LINE__);
    m_dir = buf.data();
    m_file = m_dir + "/OPT";
    int fd = open(m_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // The destructor does not run when a constructor throws, so the directory has to be removed
      // by hand here.
      rmdir(m_dir.c_str());
      throw CFxError(FXERR_NO_TEMP_NAME, __FILE__, __LINE__);
    }
    close(fd);
  }
  ~PrivateTemp() {
    unlink(m_file.c_str());
    // The ini writer may leave nothing else, but a crash of it could.
    rmdir(m_dir.c_str());
  }
  const char* file() const { return m_file.c_str(); }

 private:
  std::string m_dir, m_file;
};

tagFxSFolder* slotFolder(tagFxUReg* n) {
  return n && n->kind == FX_NODE_FOLDER ? reinterpret_cast<tagFxSFolder*>(n) : nullptr;
}

}  // namespace

// Hangs folder into the first free slot, first in the top folder and then along its continuation
// folders, adding one when all are full. On 1 the tree owns the folder; on 0 it was not attached.
int addFilterFolder2Root(tagFxSRoot* root, tagFxSFolder* folder) {
  if (!folder || !root) return 0;
  if (!root->top) {
    root->top = createFilterFolder("Filtrix");
    if (!root->top) return 0;
  }
  tagFxSFolder* f = root->top;
  if (f->kind != FX_NODE_FOLDER) return 0;
  for (int hops = 0;; ++hops) {
    for (tagFxUReg*& c : f->child)
      if (!c) {
        c = reinterpret_cast<tagFxUReg*>(folder);
        folder->parent = f;
        return 1;
      }
    if (hops >= kMaxContinuations) return 0;
    if (!f->next) {
      f->next = createFilterFolder(".");
      if (!f->next) return 0;
      // A continuation's parent is the top folder and not the one before it in the chain.
      f->next->parent = root->top;
    }
    f = f->next;
  }
}

CScanOption::CScanOption(bool imported) : m_pRoot(imported ? nullptr : vxfx_createFilterSettingRoot()) {}

// The filters' folders belong to the tree and go with it. Handles from AddFilter and
// GetFilterByIndex are deleted here along with their options, so a caller must not delete them.
CScanOption::~CScanOption() {
  if (m_pRoot) vxfx_freeFilterSetting(m_pRoot);
  for (tagFxData* h : m_listHandles) {
    delete static_cast<CFilterOption*>(h->object);
    delete h;
  }
}

void CScanOption::SetScanOptionName(const char* name, const char* charset) {
  m_nameInfo.name = name ? name : "";
  m_nameInfo.charset = charset ? charset : "";
}

cString CScanOption::GetScanOptionUtf8Name() const {
  CFilterOption tmp;
  tmp.m_strName = m_nameInfo.name;
  tmp.m_strCharset = m_nameInfo.charset;
  return tmp.GetFilterUtf8Name();
}

bool CScanOption::AddFilter(tagFxData* handle) {
  if (!handle || !handle->object || !m_pRoot) return false;
  auto* opt = static_cast<CFilterOption*>(handle->object);
  auto known = m_mapUuidSFolder.find(opt->m_uuid);
  // Adding the same folder twice returns true without listing the handle again.
  if (m_mapFilterName.count(opt->m_uuid)) {
    // The same filter again changes nothing; another one under the same
    // identifier would be lost from the policy without a word.
    if (known != m_mapUuidSFolder.end() && known->second == opt->m_pFolder) return true;
    throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  }
  // The tree comes first: if no slot can be had, the maps are still unchanged and the handle stays
  // the caller's.
  if (!addFilterFolder2Root(m_pRoot, opt->m_pFolder)) return false;
  uint32_t index = uint32_t(m_mapFilterName.size() + 1);
  opt->m_uiIndex = index;
  tagFxNameInfo info;
  info.name = opt->m_strName;
  info.charset = opt->m_strCharset;
  info.index = index;
  m_mapFilterName[opt->m_uuid] = info;
  m_mapIndex[index] = opt->m_uuid;
  m_mapUuidSFolder[opt->m_uuid] = opt->m_pFolder;
  m_listHandles.push_back(handle);
  return true;
}

int CScanOption::GetUuidArray(tagFxUuidStruc** ids) const {
  *ids = nullptr;
  size_t n = m_mapIndex.size();
  if (!n) return 0;
  // The caller frees this with delete[]. Index i lands in place i - 1, and the value-initialising
  // parentheses leave zeros where an imported list skips an index.
  auto* a = new tagFxUuidStruc[n]();
  for (size_t i = 1; i <= n; ++i) {
    auto it = m_mapIndex.find(uint32_t(i));
    if (it != m_mapIndex.end()) a[i - 1] = it->second;
  }
  *ids = a;
  return int(n);
}

tagFxData* CScanOption::GetFilterByIndex(uint32_t index) {
  // Callers count from 0 and the map from 1, so index 0 looks up key 1.
  auto id = m_mapIndex.find(index + 1);
  if (id == m_mapIndex.end()) return nullptr;
  auto name = m_mapFilterName.find(id->second);
  auto folder = m_mapUuidSFolder.find(id->second);
  if (name == m_mapFilterName.end() || folder == m_mapUuidSFolder.end()) return nullptr;
  auto* opt = new (std::nothrow) CFilterOption(folder->second, name->second);
  if (!opt) return nullptr;
  auto* h = new (std::nothrow) tagFxData{FXH_DATA_FILTER_OPTION, opt};
  if (!h) {
    delete opt;
    return nullptr;
  }
  m_listHandles.push_back(h);
  return h;
}

cString CScanOption::GetFilterUtf8NameByIndex(uint32_t index, uint32_t* kind) const {
  if (kind) *kind = 0;
  auto id = m_mapIndex.find(index + 1);
  if (id == m_mapIndex.end()) return cString();
  auto name = m_mapFilterName.find(id->second);
  auto folder = m_mapUuidSFolder.find(id->second);
  if (name == m_mapFilterName.end() || folder == m_mapUuidSFolder.end()) return cString();
  // A local option does the conversion, so unlike GetFilterByIndex this adds no handle to the
  // policy.
  CFilterOption opt(folder->second, name->second);
  if (kind) *kind = opt.m_uiKind;
  return opt.GetFilterUtf8Name();
}

bool CScanOption::GetMapUuidSFolder() {
  m_mapUuidSFolder.clear();
  if (!m_pRoot || !m_pRoot->top || m_pRoot->top->kind != FX_NODE_FOLDER) return false;
  int hops = 0;
  for (tagFxSFolder* f = m_pRoot->top; f && hops <= kMaxContinuations; f = f->next, ++hops)
    for (tagFxUReg* c : f->child) {
      // Slots are filled from the front by addFilterFolder2Root, so the first empty one ends this
      // folder's list.
      if (!c) break;
      tagFxSFolder* sub = slotFolder(c);
      if (!sub) continue;
      tagFxUuidStruc u{};
      CFilterOption::GetSFolderUuid(sub, u);
      m_mapUuidSFolder[u] = sub;
    }
  return true;
}

// Must count exactly what filterInfoText writes, since import takes this number as the offset of
// the tree text. For policy Global Policy in us-ascii the head is 16 + 13 + 1 + 8 + 2 = 40; a
// filter SPAM in us-ascii adds 47 + 1 + 4 + 1 + 8 + 1 + 5 + 2 = 69, so the text starts with
// 0000000000000109. The index is counted as five digits.
uint32_t CScanOption::CalcuateSize4FilterInfo() const {
  size_t n = 16 + m_nameInfo.name.length() + 1 + m_nameInfo.charset.length() + 2;
  for (const auto& f : m_mapFilterName) n += 47 + 1 + f.second.name.length() + 1 + f.second.charset.length() + 1 + 5 + 2;
  return uint32_t(n);
}

cString CScanOption::filterInfoText() const {
  char size[32];
  std::snprintf(size, sizeof size, "%016u", unsigned(CalcuateSize4FilterInfo()));
  cString out(size);
  out += m_nameInfo.name;
  out += m_szNameSep;
  out += m_nameInfo.charset;
  out += m_szFilterInfoSep;
  char idx[16];
  for (const auto& f : m_mapFilterName) {
    out += uuidText(f.first);
    out += m_szNameSep;
    out += f.second.name;
    out += m_szNameSep;
    out += f.second.charset;
    out += m_szNameSep;
    std::snprintf(idx, sizeof idx, "%05u", unsigned(f.second.index));
    out += idx;
    out += m_szFilterInfoSep;
  }
  return out;
}

cString CScanOption::treeText() const {
  // The ini writer works on a file, so the text takes a detour through one; tmp removes it on
  // return and on a throw alike.
  PrivateTemp tmp;
  c_reg_2_ini writer(m_pRoot, tmp.file(), m_szHeader, false);
  if (!writer.ok()) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  FILE* f = vx_fopen(tmp.file(), "r");
  if (!f) throw CFxError(FXERR_FILE_OPEN, __FILE__, __LINE__);
  cString text;
  char chunk[4096];
  while (vx_fgets(chunk, sizeof chunk, f)) text += chunk;
  vx_fclose(f);
  return text;
}

char* CScanOption::GenScanOptionString() const {
  if (!m_pRoot || !m_pRoot->top) return nullptr;
  cString text = filterInfoText();
  text += treeText();
  // The caller owns the result and frees it with delete[].
  char* out = new (std::nothrow) char[text.length() + 1];
  if (!out) throw CFxError(FXERR_NO_MEMORY, __FILE__, __LINE__);
  std::memcpy(out, text.c_str(), text.length() + 1);
  return out;
}

bool CScanOption::DumpScanOptionString(const char* file) const {
  if (!m_pRoot || !m_pRoot->top) return false;
  // Both parts are built before the target is opened, so a tree that cannot be written leaves an
  // existing file as it was.
  cString text = filterInfoText();
  text += treeText();
  FILE* out = file ? vx_fopen(file, "wt") : stdout;
  if (!out) throw CFxError(FXERR_FILE_OPEN, __FILE__, __LINE__);
  bool ok = vx_fwrite(text.c_str(), 1, text.length(), out) == text.length();
  // The close stands left of the && so that it runs even after a short write. Standard output is
  // only flushed, as it is not ours to close.
  ok = (file ? vx_fclose(out) == 0 : vx_fflush(out) == 0) && ok;
  if (!ok) throw CFxError(FXERR_NO_MEMORY, __FILE__, __LINE__);
  return true;
}

bool CScanOption::ImportScanOptionString(const char* text) {
  if (!text) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  size_t len = std::strlen(text);
  if (len < 16) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  size_t offset = 0;
  for (int i = 0; i < 16; ++i) {
    if (text[i] < '0' || text[i] > '9') throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
    offset = offset * 10 + size_t(text[i] - '0');
    // Tested at each digit, so offset stops growing once it passes the text's length and cannot
    // overflow.
    if (offset > len) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  }
  // The size includes its own sixteen digits, so a smaller one cannot be right.
  if (offset < 16) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  std::vector<cString> lines;
  const char* p = text + 16;
  const char* end = text + offset;
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* stop = nl ? nl : end;
    cString line(p, size_t(stop - p));
    line.trim_right(" \t\r\n");
    lines.push_back(line);
    p = nl ? nl + 1 : end;
  }
  if (lines.empty()) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  size_t tab = lines[0].find('\t');
  if (tab == fxString::npos) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
  m_nameInfo.name = cString(lines[0].substr(0, tab));
  m_nameInfo.charset = cString(lines[0].substr(tab + 1));
  m_mapFilterName.clear();
  m_mapIndex.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    const cString& l = lines[i];
    size_t t1 = l.find('\t');
    // A missing tab carries npos through to t3, so one check there covers all three.
    size_t t2 = t1 == fxString::npos ? t1 : l.find('\t', t1 + 1);
    size_t t3 = t2 == fxString::npos ? t2 : l.find('\t', t2 + 1);
    if (t3 == fxString::npos) throw CFxError(FXERR_MALFORMED_TEXT, __FILE__, __LINE__);
    tagFxUuidStruc u{};
    cString id(l.substr(0, t1));
    size_t start = 0;
    // Fewer than sixteen pieces leave the remaining bytes zero; further ones are ignored.
    for (int b = 0; b < 16 && start <= id.length(); ++b) {
      size_t comma = id.find(',', start);
      cString piece(id.substr(start, comma == fxString::npos ? fxString::npos : comma - start));
      u.bytes[b] = static_cast<unsigned char>(CGenUuid::Hex2Dec(piece.c_str()));
      if (comma == fxString::npos) break;
      start = comma + 1;
    }
    tagFxNameInfo info;
    info.name = cString(l.substr(t1 + 1, t2 - t1 - 1));
    info.charset = cString(l.substr(t2 + 1, t3 - t2 - 1));
    info.index = uint32_t(std::strtoul(l.c_str() + t3 + 1, nullptr, 10));
    // emplace keeps the first entry when an identifier or index comes twice.
    m_mapFilterName.emplace(u, info);
    m_mapIndex.emplace(info.index, u);
  }
  // The reader must not own the tree, or its destructor would free what m_pRoot takes over.
  c_ini_2_reg_mem reader(text + offset, (unsigned long)(len - offset), false);
  if (m_pRoot) vxfx_freeFilterSetting(m_pRoot);
  m_pRoot = reader.m_pRoot;
  // The old map pointed into the tree just freed, so this has to follow the change of m_pRoot.
  GetMapUuidSFolder();
  return true;
}

tagFxSRoot* CScanOption::ComposeSettingInfoPlus(const char* const* spamLists, int count) {
  tagFxSRoot* root = vxfx_createFilterSettingRoot();
  if (!root) return nullptr;
  tagFxSFolder* top = fxGetTheFolder(root, "Filtrix");
  if (count < 1 || !spamLists || !top) return root;
  // One null entry anywhere leaves the whole list out, and the root goes back without it.
  for (int i = 0; i < count; ++i)
    if (!spamLists[i]) return root;
  tagFxSFolder* list = static_cast<tagFxSFolder*>(vxfx_addAFolder(top, "f_vec_strSpamList"));
  char key[16];
  for (int i = 1; list && i <= count; ++i) {
    // Keys count from 1 while the array counts from 0: spamLists[0] is stored as sz_001.
    std::snprintf(key, sizeof key, "sz_%03d", i);
    vxfx_addAString(list, key, spamLists[i - 1]);
  }
  return root;
}

void CScanOption::DeleteSettingInfoPlus(tagFxSRoot* root) {
  if (root) vxfx_freeFilterSetting(root);
}
