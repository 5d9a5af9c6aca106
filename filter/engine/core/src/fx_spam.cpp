// Spam rule databases.
#include "fx_spam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fx_lock.h"
#include "fx_policy_cache.h"
#include "fx/fx_debug.h"
#include "fx/fx_des.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_ini.h"

std::shared_ptr<InfoIdMapPair> g_pairSpamInfoIdMap;
std::shared_ptr<CKeywordHash> g_hashSpamInfo;
bool g_spamSkipAttachContent = true;
std::shared_ptr<InfoIdMapPair> g_pairContentInfoIdMap;
std::shared_ptr<CKeywordHash> g_hashContentInfo;
bool g_contentSkipAttachContent = true;
bool g_bSpamCaseSensitive = false;
std::shared_ptr<CAhoCorasickImp> g_spAhoScan;
std::map<tagFxUuidStruc, std::shared_ptr<FxRuleTables>> g_cacheImportFile;
cString g_strFxHome;

namespace {

const char kPlainHeader[] = "Filtrix Configuration Standard v5.0";
const uint32_t kAll = 0xFFFFFFFFu;

// A path the engine reads: it must exist and be a regular file (a device
// or a pipe would be read without end).
bool readableFile(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::shared_ptr<FxRuleTables> newTables() {
  try {
    return std::make_shared<FxRuleTables>();
  } catch (const std::bad_alloc&) {
    FX_THROW(FXERR_NO_MEMORY);
  }
}

void installSpamRules(const std::shared_ptr<FxRuleTables>& t) {
  g_pairSpamInfoIdMap = std::shared_ptr<InfoIdMapPair>(t, &t->pair);
  g_hashSpamInfo = std::shared_ptr<CKeywordHash>(t, &t->hash);
}

void installContentRules(const std::shared_ptr<FxRuleTables>& t) {
  g_pairContentInfoIdMap = std::shared_ptr<InfoIdMapPair>(t, &t->pair);
  g_hashContentInfo = std::shared_ptr<CKeywordHash>(t, &t->hash);
}

// A rule database text read into new tables; false when it yields no
// well-formed filter list.
bool buildRules(const char* textPath, FxRuleTables& t, bool check) {
  c_ini_2_reg reg(textPath);
  CSettingExtractor ex(true);
  bool ok = ex.GetSettingList(reg.m_pRoot, t.pair.first);
  if (check && !ok) return false;
  ok = ex.GetIdMapPair(t.pair.first, t.pair.second) && ok;
  ok = ex.MakeHashTable(t.pair, t.hash) && ok;
  return ok;
}

}  // namespace

bool fxReadSpamDBKey(unsigned char key[8]) {
  cString home = g_strFxHome.size() ? g_strFxHome : cString("./");
  cString ini = home;
  ini += "VxFltx.ini";
  cString name;
  {
    CFxIni file(ini.c_str(), false, false);
    name = file.read_str("fx_core", "SpamDBKeyFile", "VxFltx.key");
  }
  if (name.size() == 0) name = "VxFltx.key";
  cString path(name);
  if (name.c_str()[0] != '/') path = cString(home + name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char buf[11];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // The 8 bytes, a line end after them is allowed.
  if (n == 10 && buf[8] == '\r' && buf[9] == '\n') n = 8;
  if (n == 9 && buf[8] == '\n') n = 8;
  if (n != 8) return false;
  std::memcpy(key, buf, 8);
  return true;
}

// ---- CDeSpamSentry

CDeSpamSentry::CDeSpamSentry(const char* path) : m_path(path ? path : "") {}

CDeSpamSentry::~CDeSpamSentry() {
  delete m_analyzer;
  if (m_tempPath.size()) unlink(m_tempPath.c_str());
}

cString CDeSpamSentry::GetDeSpamFile() {
  delete m_analyzer;
  m_analyzer = nullptr;
  if (m_tempPath.size()) unlink(m_tempPath.c_str());
  m_tempPath.clear();
  if (m_path.size() == 0) return cString();
  m_tempPath = CFileHandler::makeTemp("dct");
  if (m_tempPath.size() == 0) return cString();
  unsigned char key[8];
  bool keyed = fxReadSpamDBKey(key);
  // A file that does not decrypt is never unpacked in part.
  bool ok = keyed && fxDesEncrypt(m_path.c_str(), m_tempPath.c_str(), key, true);
  std::memset(key, 0, sizeof key);
  if (!ok) {
    FX_TRACE(FXDBG_ERROR, keyed ? "cannot decrypt [%s]" : "no key to decrypt [%s]", m_path.c_str());
    FX_THROW(0x1309);
  }
  int32_t status = FX_STATUS_OK;
  m_analyzer = new (std::nothrow) CFileAnalyzer(status, m_tempPath.c_str(), m_tempPath.c_str(), false);
  if (!m_analyzer) FX_THROW(FXERR_NO_MEMORY);
  if (status < 0) FX_THROW(uint32_t(status) & 0xFFFF);
  std::vector<SEntityTypeInfo> members;
  m_analyzer->getMemberList(members);
  if (members.size() < 2 || members[1].strPath.size() == 0) FX_THROW(0x1309);
  return members[1].strPath;
}

bool CDeSpamSentry::isEncryptedFile(const char* path) {
  if (!path) return false;
  FILE* fp = std::fopen(path, "rb");
  if (!fp) return false;
  char buf[69];
  size_t n = std::fread(buf, 1, sizeof buf, fp);
  std::fclose(fp);
  return memmem(buf, n, kPlainHeader, sizeof kPlainHeader - 1) == nullptr;
}

// ---- CSpamFileProcessor

bool CSpamFileProcessor::IsForContnetScan(const char* path) {
  if (!path) return false;
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return strncasecmp(base, "vx_antispam", 11) == 0;
}

int CSpamFileProcessor::QueryAttachNeedToBeScanned(const std::vector<CSettingBase*>& records, uint32_t& scanKB,
                                                   bool& skipContent) {
  scanKB = 0;
  uint32_t most = 0;
  for (const CSettingBase* r : records) {
    auto basic = dynamic_cast<const CBasicBase*>(r);
    if (!basic) continue;
    if (basic->IfAttachNeedToScan(scanKB, skipContent) == 1) {
      if (scanKB == kAll) return 1;
      if (scanKB > most) most = scanKB;
    }
  }
  scanKB = most;
  return most ? 1 : 0;
}

void CSpamFileProcessor::UnloadSpamList() {
  installSpamRules(newTables());
  installContentRules(newTables());
}

bool CSpamFileProcessor::ProcessSpamListFile(const char* path) {
  bool contentList = IsForContnetScan(path);
  if (!readableFile(path)) FX_THROW(FXERR_FILE_OPEN);
  CDeSpamSentry sentry(path);
  cString text = sentry.GetDeSpamFile();
  if (text.size() == 0) FX_THROW(0x1309);
  if (!contentList) {
    std::shared_ptr<FxRuleTables> t = newTables();
    if (!buildRules(text.c_str(), *t, true)) return false;
    t->hash.dump();
    bool skip = true;
    uint32_t kb = 0;
    int need = QueryAttachNeedToBeScanned(t->pair.first, kb, skip);
    // Only a whole load replaces what is in force.
    installSpamRules(t);
    g_spamSkipAttachContent = skip;
    g_spamScanSize = kb;
    g_spamAttachNeedToBeScanned = uint32_t(need);
    return true;
  }
  if (!g_pAhoScan) {
    try {
      g_spAhoScan = std::make_shared<CAhoCorasickImp>();
    } catch (const std::bad_alloc&) {
      FX_THROW(FXERR_NO_MEMORY);
    }
    g_pAhoScan = g_spAhoScan.get();
  }
  int32_t rc = g_pAhoScan->BuildKeywordTree(text.c_str(), g_bSpamCaseSensitive);
  if (rc < 0) FX_THROW(uint32_t(rc) & 0xFFFF);
  g_contentSkipAttachContent = true;
  g_contentAttachNeedToBeScanned = 0;
  return true;
}

bool CSpamFileProcessor::LoadSpamListFile(const char* path) {
  if (!path || !*path) return true;
  try {
    return ProcessSpamListFile(path);
  } catch (const CFxError& e) {
    FX_TRACE(FXDBG_ERROR, "file: %s, line: %d, error: %x", e.GetFileName(), e.GetLine(),
             unsigned(e.GetErrorCode()));
    return false;
  }
}

void CSpamFileProcessor::EmptyImportCache() { g_cacheImportFile.clear(); }

void CSpamFileProcessor::ResetTables(bool caseSensitive) {
  UnloadSpamList();
  g_contentAttachNeedToBeScanned = g_contentScanSize = 0;
  g_spamAttachNeedToBeScanned = g_spamScanSize = 0;
  g_spamSkipAttachContent = g_contentSkipAttachContent = true;
  EmptyImportCache();
  g_cachePolicy.ClearPolicyCache();
  g_bSpamCaseSensitive = caseSensitive;
  try {
    g_spAhoScan = std::make_shared<CAhoCorasickImp>();
  } catch (const std::bad_alloc&) {
    g_pAhoScan = nullptr;
    g_spAhoScan.reset();
    FX_THROW(FXERR_NO_MEMORY);
  }
  g_pAhoScan = g_spAhoScan.get();
}

void CSpamFileProcessor::LoadGlobalSpamLists(tagFxSRoot* root) {
  if (!root || !root->top) return;
  for (tagFxSFolder* top = root->top; top; top = top->next)
    for (int i = 0; i < FX_FOLDER_SLOTS && top->child[i]; ++i) {
      tagFxUReg* n = top->child[i];
      if (n->kind != FX_NODE_FOLDER) continue;
      tagFxSFolder* lists = reinterpret_cast<tagFxSFolder*>(n);
      if (!lists->name || std::strcmp(lists->name, "f_vec_strSpamList") != 0) continue;
      for (tagFxSFolder* f = lists; f; f = f->next)
        for (int j = 0; j < FX_FOLDER_SLOTS && f->child[j]; ++j) {
          if (f->child[j]->kind != FX_NODE_STRING) continue;
          const char* path = reinterpret_cast<tagFxSString*>(f->child[j])->text;
          if (LoadSpamListFile(path)) continue;
          cString full(path);
          // The version is the file name's: a dot in a directory name is not one.
          size_t dot = full.find_last_of(".");
          size_t sep = full.find_last_of("/\\");
          if (dot != fxString::npos && sep != fxString::npos && dot < sep) dot = fxString::npos;
          bool loaded = false;
          if (dot != fxString::npos) {
            cString base(full.substr(0, dot));
            uint16_t version = uint16_t(std::strtoul(full.c_str() + dot + 1, nullptr, 10));
            for (int v = int(version) - 1; v >= 1 && !loaded; --v) {
              cString candidate;
              candidate.format("%s.%d", base.c_str(), v);
              FX_TRACE(FXDBG_EVENT, "[SpamDB roll back] roll back to %s", candidate.c_str());
              loaded = LoadSpamListFile(candidate.c_str());
              if (!loaded) FX_TRACE(FXDBG_EVENT, "[SpamDB roll back] fail to roll back %s", candidate.c_str());
            }
          }
          if (!loaded) FX_THROW(0x1302);
        }
    }
}

std::shared_ptr<FxRuleTables> CSpamFileProcessor::ImportRules(const tagFxUuidStruc& uuid, const char* path) {
  FX_LOCK_SCOPE(lock, FX_LOCK_IMPORT_CACHE, FX_LOCK_EXCLUSIVE);
  auto found = g_cacheImportFile.find(uuid);
  std::shared_ptr<FxRuleTables> t;
  if (found != g_cacheImportFile.end()) {
    t = found->second;
  } else {
    if (!readableFile(path)) FX_THROW(FXERR_FILE_OPEN);
    CDeSpamSentry sentry(path);
    cString text = CDeSpamSentry::isEncryptedFile(path) ? sentry.GetDeSpamFile() : cString(path);
    if (text.size() == 0) FX_THROW(0x1309);
    t = newTables();
    // An imported database is always a rule database; one that yields
    // nothing gives empty tables.
    buildRules(text.c_str(), *t, false);
    g_cacheImportFile[uuid] = t;
  }
  t->hash.dump();
  return t;
}

int32_t CSpamFileProcessor::CheckSpamFileValidity(const char* path) {
  if (!readableFile(path)) return FX_STATUS(FXERR_FILE_OPEN);
  try {
    CDeSpamSentry sentry(path);
    cString text = sentry.GetDeSpamFile();
    if (text.size() == 0) return FX_STATUS(0x1309);
    if (IsForContnetScan(path)) return FX_STATUS_OK;
    c_ini_2_reg reg(text.c_str());
    CSettingExtractor ex(true);
    std::vector<CSettingBase*> list;
    bool ok = ex.GetSettingList(reg.m_pRoot, list);
    CSettingExtractor::DeleteSettingVect(list);
    return ok ? FX_STATUS_OK : FX_STATUS(FXERR_MALFORMED_TEXT);
  } catch (const CFxError& e) {
    return e.GetErrorCode();
  } catch (...) {
    return FX_STATUS(FXERR_NO_MEMORY);
  }
}
