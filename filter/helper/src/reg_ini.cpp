/*
 * Turns a settings tree into ini text, reads ini text back into a tree or a pair list, and makes
 * identifiers. Writing checks the whole tree first, then walks it and hands string, number and
 * identifier nodes to write_str under a backslash-joined section path. Reading runs the other way:
 * do_with_section sets the current folder or list index in the context object and starts
 * enum_item, and do_with_item stores under whatever is current. The value forms, quoted text,
 * dword: and hex:, must stay the same on both sides.
 */
#include "fxh/reg_ini.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "fx/dm_guid.h"
#include "fx/fx_debug.h"

namespace {

bool hasLineBreak(const char* s) { return s && std::strpbrk(s, "\r\n") != nullptr; }

// A name or text has to stay on its one line: a line break would end the entry early and let the
// rest be read as a line of its own. In a key, a '=' would move the point where key and value
// part. Folder names stand in section lines, so there only breaks matter.
bool nodeWritable(const tagFxUReg* n) {
  switch (n->kind) {
    case FX_NODE_FOLDER: return !hasLineBreak(reinterpret_cast<const tagFxSFolder*>(n)->name);
    case FX_NODE_DWORD: {
      const char* name = reinterpret_cast<const tagFxSDword*>(n)->name;
      return !hasLineBreak(name) && !(name && std::strchr(name, '='));
    }
    case FX_NODE_STRING: {
      auto* s = reinterpret_cast<const tagFxSString*>(n);
      return !hasLineBreak(s->name) && !(s->name && std::strchr(s->name, '=')) && !hasLineBreak(s->text);
    }
    default: return true;
  }
}

cString quoted(const char* s) {
  cString q("\"");
  q += s ? s : "";
  q += "\"";
  return q;
}

}  // namespace

bool c_reg_2_ini::IsWritable(const tagFxSRoot* root) {
  if (!root || root->kind != FX_NODE_ROOT || !root->top) return true;
  std::vector<const tagFxUReg*> work{reinterpret_cast<const tagFxUReg*>(root->top)};
  while (!work.empty()) {
    const tagFxUReg* n = work.back();
    work.pop_back();
    if (!nodeWritable(n)) return false;
    if (n->kind != FX_NODE_FOLDER) continue;
    auto* f = reinterpret_cast<const tagFxSFolder*>(n);
    for (const tagFxUReg* c : f->child)
      if (c) work.push_back(c);
    if (f->next) work.push_back(reinterpret_cast<const tagFxUReg*>(f->next));
  }
  return true;
}

c_reg_2_ini::c_reg_2_ini(tagFxSRoot* root, const char* file, const char* header, bool lock) {
  if (!root) return;
  // The tree is checked before the worker exists, so a refused tree is not written in part.
  if (!IsWritable(root)) {
    FX_TRACE(FXDBG_ERROR, "settings tree not written to [%s]: a name or text holds a line break or a name a '='",
             file ? file : "");
    return;
  }
  c_parsing_reg_2_ini worker(file, lock);
  if (header) worker.set_header(header);
  if (root->kind == FX_NODE_ROOT && std::strcmp(root->name, "fxreg") == 0 && root->top)
    worker.do_with_folder(reinterpret_cast<tagFxUReg*>(root->top), "");
  m_ok = !worker.dirty() || worker.flush();
}

void c_parsing_reg_2_ini::do_with_folder(tagFxUReg* node, const char* path) {
  // Depth first in slot order, the continuation folder last; an explicit
  // stack, since a tree read from text may nest folders very deep.
  struct Frame {
    tagFxSFolder* f;
    cString section;
    int slot;
  };
  std::vector<Frame> stack;
  auto enter = [&stack](tagFxUReg* n, const cString& parent) {
    if (!n || n->kind != FX_NODE_FOLDER) return;
    auto* f = reinterpret_cast<tagFxSFolder*>(n);
    cString section(parent);
    // Nameless folders and those called "." add nothing to the path. A continuation folder "."
    // behind Filtrix therefore writes its entries under Filtrix, while a child a becomes
    // Filtrix\a.
    if (f->name && *f->name && std::strcmp(f->name, ".") != 0) {
      if (!section.empty()) section += "\\";
      section += f->name;
    }
    stack.push_back({f, section, 0});
  };
  enter(node, cString(path));
  while (!stack.empty()) {
    Frame& fr = stack.back();
    if (fr.slot == FX_FOLDER_SLOTS) {
      // Both are copied out first, because pop_back destroys the frame that fr refers to.
      tagFxSFolder* next = fr.f->next;
      cString section = fr.section;
      stack.pop_back();
      if (next) enter(reinterpret_cast<tagFxUReg*>(next), section);
      continue;
    }
    // The slot is advanced before a child is entered, so the walk goes on with the next child once
    // this frame is on top again.
    tagFxUReg* c = fr.f->child[fr.slot++];
    if (!c) continue;
    const cString section = fr.section;  // fr may move when a folder is entered
    switch (c->kind) {
      case FX_NODE_FOLDER: enter(c, section); break;
      case FX_NODE_DWORD: {
        auto* d = reinterpret_cast<tagFxSDword*>(c);
        char v[24];
        std::snprintf(v, sizeof v, "dword:%08x", unsigned(d->value));
        write_str(section.c_str(), quoted(d->name).c_str(), v);
        break;
      }
      case FX_NODE_STRING: {
        auto* s = reinterpret_cast<tagFxSString*>(c);
        write_str(section.c_str(), quoted(s->name).c_str(), quoted(s->text).c_str());
        break;
      }
      case FX_NODE_UUID: {
        auto* u = reinterpret_cast<tagFxSUuid*>(c);
        char v[4 + 16 * 3 + 1] = "hex:";
        for (int i = 0; i < 16; ++i) std::snprintf(v + 4 + i * 3, 4, "%02x,", u->bytes[i]);
        // The sixteen groups take three bytes each from offset 4 on, so the last comma sits at 51
        // and becomes the terminator. Without this the value would end in a comma.
        v[4 + 16 * 3 - 1] = 0;
        write_str(section.c_str(), "\"eUUID\"", v);
        break;
      }
      default: break;
    }
  }
}

// ---- reading into a tree

c_ini_2_reg_mem::c_ini_2_reg_mem(const char* text, unsigned long length, bool ownsRoot)
    : m_pRoot(nullptr), m_pCurFolder(nullptr), m_bOwnsRoot(ownsRoot) {
  c_parsing_ini_2_reg_mem parser(text, length);
  // With ownsRoot false the tree outlives this object and the caller has to free it, as
  // ImportScanOptionString relies on.
  m_pRoot = fxCreateARoot();
  if (m_pRoot) parser.enum_section(this);
}

c_ini_2_reg_mem::~c_ini_2_reg_mem() {
  if (m_pRoot && m_bOwnsRoot) fxDeleteARoot(m_pRoot);
}

void c_parsing_ini_2_reg_mem::do_with_section(const char* section, void* context) {
  auto* self = static_cast<c_ini_2_reg_mem*>(context);
  self->m_pCurFolder = nullptr;
  // An empty path selects no folder: its items are dropped.
  if (!section || !*section) return;
  const char* p = section;
  bool first = true;
  tagFxSFolder* cur = nullptr;
  for (;;) {
    const char* bs = std::strchr(p, '\\');
    cString comp = bs ? cString(p, size_t(bs - p)) : cString(p);
    if (first) {
      cur = fxGetTheFolder(self->m_pRoot, comp.c_str());
      first = false;
    } else {
      tagFxSFolder* child = fxFindChildFolder(cur, comp.c_str());
      cur = child ? child : fxAddAFolder(cur, comp.c_str());
    }
    // A path that cannot be followed or built leaves m_pCurFolder null, and the section's items
    // are not read.
    if (!cur) return;
    if (!bs) break;
    p = bs + 1;
  }
  self->m_pCurFolder = cur;
  enum_item(section, context);
  self->m_pCurFolder = nullptr;
}

namespace {
// Undoes quoted by dropping the first and last byte without looking at them. Quotes inside the
// text are kept, and anything shorter than two bytes gives an empty string.
cString unquoted(const char* s) {
  size_t n = std::strlen(s);
  return n >= 2 ? cString(s + 1, n - 2) : cString();
}
}  // namespace

void c_parsing_ini_2_reg_mem::do_with_item(const char* key, const char* value, void* context) {
  auto* self = static_cast<c_ini_2_reg_mem*>(context);
  if (!self->m_pCurFolder) return;
  cString name = unquoted(key);
  if (value[0] == '"') {
    fxAddAString(self->m_pCurFolder, name.c_str(), unquoted(value).c_str());
    return;
  }
  // For dword:0000001a the type is dword and the digits go on as text. A value without a colon or
  // with another type is dropped.
  const char* colon = std::strchr(value, ':');
  if (!colon) return;
  cString type(value, size_t(colon - value));
  if (type == "dword")
    fxAddAnUint(self->m_pCurFolder, name.c_str(), colon + 1);
  else if (type == "hex")
    fxAddAnUuid(self->m_pCurFolder, name.c_str(), colon + 1);
}

// ---- reading into a pair list

c_ini_2_map_mem::c_ini_2_map_mem(const char* text, unsigned long length) : m_pList(nullptr), m_nIndex(-1) {
  m_pList = fxCreateStr2Pair();
  c_parsing_ini_2_map_mem parser(text, length);
  if (m_pList) parser.enum_section(this);
}

c_ini_2_map_mem::~c_ini_2_map_mem() {
  if (m_pList) fxDeleteStr2Pair(m_pList);
}

void c_parsing_ini_2_map_mem::do_with_section(const char* section, void* context) {
  auto* self = static_cast<c_ini_2_map_mem*>(context);
  self->m_nIndex = fxAddFirst(section, self->m_pList);
  if (self->m_nIndex >= 0) enum_item(section, context);
}

void c_parsing_ini_2_map_mem::do_with_item(const char* key, const char* value, void* context) {
  auto* self = static_cast<c_ini_2_map_mem*>(context);
  cString name = unquoted(key);
  if (value[0] == '"') {
    fxAddNameValue(name.c_str(), unquoted(value).c_str(), self->m_nIndex, self->m_pList);
    return;
  }
  // The pair list takes strings and dwords only, the latter as their hex digits; hex identifiers
  // are left out.
  const char* colon = std::strchr(value, ':');
  if (colon && cString(value, size_t(colon - value)) == "dword")
    fxAddNameValue(name.c_str(), colon + 1, self->m_nIndex, self->m_pList);
}

// ---- identifiers

bool CGenUuid::CreateUuid(tagFxUuidStruc& uuid) {
  std::memset(uuid.bytes, 0, 16);
  tagVX_GUID g;
  static const unsigned char zero[16] = {};
  if (dm_createGuid(&g) && std::memcmp(g.data, zero, 16) != 0) {
    // Only the order changes: 4 + 2 + 2 + 6 + 2 bytes make 16, with none lost or used twice.
    std::memcpy(uuid.bytes, g.data + 6, 4);
    std::memcpy(uuid.bytes + 4, g.data + 10, 2);
    std::memcpy(uuid.bytes + 6, g.data + 12, 2);
    std::memcpy(uuid.bytes + 8, g.data, 6);
    std::memcpy(uuid.bytes + 14, g.data + 14, 2);
    return true;
  }
  // No host id could be had at all: time and random bytes still identify
  // the filter; an all-zero identifier would read as never set.
  uint32_t t = uint32_t(std::time(nullptr));
  for (int i = 0; i < 4; ++i) uuid.bytes[i] = (unsigned char)(t >> (24 - 8 * i));
  if (getrandom(uuid.bytes + 4, 12, 0) != 12) {
    // The lowest bit is set so that none of these bytes is zero.
    for (int i = 4; i < 16; ++i) uuid.bytes[i] = (unsigned char)(std::rand() | 1);
  }
  return false;
}

// Reads hex digits up to the first other character, which still shifts the value by one digit: 1a
// gives 0x1a, but 1g gives 0x10. Null and empty text give 0.
uint32_t CGenUuid::Hex2Dec(const char* text) {
  uint32_t v = 0;
  if (!text) return 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = uint32_t(c - 'A' + 10);
    else
      return v << 4;
    v = (v << 4) | d;
  }
  return v;
}
