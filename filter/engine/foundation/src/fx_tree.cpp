/*
 * Builds and frees a registry-like tree of folders holding number, string and UUID nodes, plus
 * separate lists of name/value pairs. A root owns one top folder, and nodes added below it go
 * through place and freeSlot, which find an empty child slot or lengthen the folder's continuation
 * chain. The nodes differ in layout but are told apart by their kind, which freeNode uses to
 * choose what to release. Memory comes from calloc and malloc, and names and texts are copied, so
 * callers keep their own strings. The pair lists work in two steps: fxAddFirst gives out an index,
 * and fxAddNameValue uses it to attach parameters to that entry.
 */
#include "fx/fx_tree.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Null is stored as an empty string, so a null result here means only that memory ran out. Callers
// rely on that to tell failure from missing text.
char* dupText(const char* s) {
  if (!s) s = "";
  size_t n = std::strlen(s) + 1;
  char* p = static_cast<char*>(std::malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

// Takes any node pointer and reads kind through tagFxUReg, so kind must sit at the same place in
// each node type.
bool isFolder(const void* n) { return n && static_cast<const tagFxUReg*>(n)->kind == FX_NODE_FOLDER; }

// Iterative, so a deeply nested tree cannot exhaust the stack.
void freeNode(tagFxUReg* n) {
  std::vector<tagFxUReg*> work;
  if (n) work.push_back(n);
  while (!work.empty()) {
    tagFxUReg* cur = work.back();
    work.pop_back();
    switch (cur->kind) {
      case FX_NODE_FOLDER: {
        auto* f = reinterpret_cast<tagFxSFolder*>(cur);
        for (auto* c : f->child)
          if (c) work.push_back(c);
        // A continuation hangs off next, not off a child slot, so it has to be queued separately
        // or its children would leak.
        if (f->next) work.push_back(reinterpret_cast<tagFxUReg*>(f->next));
        std::free(f->name);
        std::free(f);
        break;
      }
      case FX_NODE_DWORD:
        std::free(reinterpret_cast<tagFxSDword*>(cur)->name);
        std::free(cur);
        break;
      case FX_NODE_STRING:
        std::free(reinterpret_cast<tagFxSString*>(cur)->name);
        std::free(reinterpret_cast<tagFxSString*>(cur)->text);
        std::free(cur);
        break;
      case FX_NODE_UUID:
        std::free(cur);
        break;
      default:  // a root never sits in a slot; leave unknown memory alone
        break;
    }
  }
}

// Gives back a complete folder or null, never one without a name. The calloc leaves the child
// slots and next null, which freeSlot and freeNode read as empty.
tagFxSFolder* newFolder(const char* name, tagFxSFolder* parent, void* arena) {
  auto* f = static_cast<tagFxSFolder*>(std::calloc(1, sizeof(tagFxSFolder)));
  if (!f) return nullptr;
  f->kind = FX_NODE_FOLDER;
  f->name = dupText(name);
  if (!f->name) {
    std::free(f);
    return nullptr;
  }
  f->parent = parent;
  f->arena = arena;
  return f;
}

// First free slot of the folder or of its continuation chain, growing the
// chain when all are full. The folder that owns the slot comes back in owner.
tagFxUReg** freeSlot(tagFxSFolder* folder, tagFxSFolder** owner) {
  // The search starts at the head each time, so a slot emptied by deleteFilterFolder is filled
  // again before the chain grows. Slot order is therefore not always the order of adding.
  tagFxSFolder* f = folder;
  int continuations = 0;
  for (;;) {
    for (auto& c : f->child)
      if (!c) {
        *owner = f;
        return &c;
      }
    if (!f->next) {
      // Counts the links already followed. A full folder with FX_MAX_CONTINUATIONS full
      // continuations behind it takes no more nodes, and the add fails.
      if (continuations >= FX_MAX_CONTINUATIONS) return nullptr;
      // The parent of a continuation is the folder at the head of the search, not the previous
      // link.
      f->next = newFolder(".", folder, folder->arena);
      if (!f->next) return nullptr;
    }
    f = f->next;
    ++continuations;
  }
}

// Ownership passes to the tree only on true. On false the caller still holds the node and must
// free it.
bool place(tagFxSFolder* folder, tagFxUReg* node) {
  tagFxSFolder* owner = nullptr;
  tagFxUReg** slot = freeSlot(folder, &owner);
  if (!slot) return false;
  *slot = node;
  return true;
}

}  // namespace

// Reads up to the first character that is not a hex digit: "1F" gives 1, then (1 << 4) | 15 = 31,
// while "0x10" stops at the x and gives 0. Beyond eight digits the leading ones are shifted out,
// so "123456789" gives 0x23456789.
uint32_t fxHexToUint(const char* text) {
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
      break;
    v = (v << 4) | d;
  }
  return v;
}

tagFxSRoot* fxCreateARoot() {
  auto* r = static_cast<tagFxSRoot*>(std::calloc(1, sizeof(tagFxSRoot)));
  if (!r) return nullptr;
  r->kind = FX_NODE_ROOT;
  // Six bytes: five letters and the terminator.
  std::memcpy(r->name, "fxreg", 6);
  // The root is its own arena. Folders below it inherit this pointer from the folder they are
  // added to.
  r->arena = r;
  return r;
}

int fxDeleteARoot(tagFxSRoot* root) {
  if (!root || root->kind != FX_NODE_ROOT) return 0;
  if (root->top) freeNode(reinterpret_cast<tagFxUReg*>(root->top));
  std::free(root);
  return 1;
}

tagFxSFolder* fxGetTheFolder(tagFxSRoot* root, const char* name) {
  if (!root || root->kind != FX_NODE_ROOT) return nullptr;
  // The name counts only when the top folder is first made; later calls return the existing folder
  // whatever name they pass. If the creation fails, top stays null and the next call tries again.
  if (!root->top) root->top = newFolder(name, nullptr, root);
  return root->top;
}

// Starts a tree without a root: parent and arena are null, and deleteFilterFolder releases it.
tagFxSFolder* createFilterFolder(const char* name) { return newFolder(name, nullptr, nullptr); }

tagFxSFolder* fxAddAFolder(tagFxSFolder* folder, const char* name) {
  if (!isFolder(folder)) return nullptr;
  tagFxSFolder* f = newFolder(name, folder, folder->arena);
  if (!f) return nullptr;
  if (!place(folder, reinterpret_cast<tagFxUReg*>(f))) {
    // The new folder has no children or continuation yet, so freeing its name and itself is
    // enough.
    std::free(f->name);
    std::free(f);
    return nullptr;
  }
  return f;
}

// Looks at direct children only, with case-sensitive names; among duplicates the first in slot
// order wins. Continuations are walked but not matched, since they sit in next rather than in a
// slot.
tagFxSFolder* fxFindChildFolder(tagFxSFolder* folder, const char* name) {
  if (!isFolder(folder) || !name) return nullptr;
  for (tagFxSFolder* f = folder; f; f = f->next)
    for (tagFxUReg* c : f->child)
      if (isFolder(c)) {
        auto* cf = reinterpret_cast<tagFxSFolder*>(c);
        if (cf->name && std::strcmp(cf->name, name) == 0) return cf;
      }
  return nullptr;
}

bool fxAddAnUint(tagFxSFolder* folder, const char* name, const char* hexText) {
  if (!isFolder(folder)) return false;
  auto* d = static_cast<tagFxSDword*>(std::calloc(1, sizeof(tagFxSDword)));
  if (!d) return false;
  d->kind = FX_NODE_DWORD;
  d->name = dupText(name);
  d->value = fxHexToUint(hexText);
  // The name is tested before place, so a half-built node is never linked. The calloc makes
  // freeing a name that was not allocated harmless.
  if (!d->name || !place(folder, reinterpret_cast<tagFxUReg*>(d))) {
    std::free(d->name);
    std::free(d);
    return false;
  }
  return true;
}

bool fxAddAString(tagFxSFolder* folder, const char* name, const char* text) {
  if (!isFolder(folder)) return false;
  auto* s = static_cast<tagFxSString*>(std::calloc(1, sizeof(tagFxSString)));
  if (!s) return false;
  s->kind = FX_NODE_STRING;
  s->name = dupText(name);
  s->text = dupText(text);
  if (!s->name || !s->text || !place(folder, reinterpret_cast<tagFxUReg*>(s))) {
    std::free(s->name);
    std::free(s->text);
    std::free(s);
    return false;
  }
  return true;
}

// Takes one to sixteen comma-separated hex bytes of one or two digits, with blanks allowed around
// each. "1, aB" gives 0x01, 0xAB and fourteen zero bytes. An empty piece, as after a trailing
// comma, or a seventeenth byte rejects the whole text.
bool fxAddAnUuid(tagFxSFolder* folder, const char* name, const char* hexBytes) {
  if (!isFolder(folder) || !hexBytes || !*hexBytes) return false;
  unsigned char bytes[16] = {};
  int n = 0;
  const char* p = hexBytes;
  for (;;) {
    const char* end = std::strchr(p, ',');
    size_t len = end ? size_t(end - p) : std::strlen(p);
    while (len && (*p == ' ' || *p == '\t')) ++p, --len;
    while (len && (p[len - 1] == ' ' || p[len - 1] == '\t')) --len;
    if (n >= 16 || len == 0 || len > 2) return false;
    char piece[3] = {};
    std::memcpy(piece, p, len);
    // fxHexToUint would quietly stop at a bad character, so the digits are checked first.
    for (size_t i = 0; i < len; ++i)
      if (!std::strchr("0123456789abcdefABCDEF", piece[i])) return false;
    bytes[n++] = static_cast<unsigned char>(fxHexToUint(piece));
    if (!end) break;
    p = end + 1;
  }
  // Allocated only after the whole text has parsed, so the early returns have nothing to release.
  auto* u = static_cast<tagFxSUuid*>(std::calloc(1, sizeof(tagFxSUuid)));
  if (!u) return false;
  u->kind = FX_NODE_UUID;
  std::memcpy(u->bytes, bytes, 16);
  if (!place(folder, reinterpret_cast<tagFxUReg*>(u))) {
    std::free(u);
    return false;
  }
  return true;
}

int deleteFilterFolder(tagFxUReg* node) {
  if (!isFolder(node)) return 0;
  auto* f = reinterpret_cast<tagFxSFolder*>(node);
  if (f->parent) {
    // The folder may sit in any link of the parent's chain. Its slot must be cleared before the
    // memory goes, or the parent would keep a dangling child.
    for (tagFxSFolder* p = f->parent; p; p = p->next)
      for (auto& c : p->child)
        if (c == node) c = nullptr;
  }
  freeNode(node);
  return 1;
}

tagFxSStr2PairLink* fxCreateStr2Pair() {
  return static_cast<tagFxSStr2PairLink*>(std::calloc(1, sizeof(tagFxSStr2PairLink)));
}

void fxDeletePairLink(tagFxSPairLink* p) {
  while (p) {
    for (int i = 0; i < FX_PAIR_SLOTS; ++i) {
      std::free(p->name[i]);
      std::free(p->value[i]);
    }
    // next is read before the block holding it is freed.
    tagFxSPairLink* next = p->next;
    std::free(p);
    p = next;
  }
}

void fxDeleteStr2Pair(tagFxSStr2PairLink* list) {
  while (list) {
    for (int i = 0; i < FX_PAIR_SLOTS; ++i) {
      std::free(list->name[i]);
      std::free(list->value[i]);
      // Each entry owns its own chain of parameter blocks.
      fxDeletePairLink(list->param[i]);
    }
    tagFxSStr2PairLink* next = list->next;
    std::free(list);
    list = next;
  }
}

// Returns the entry's position counted over all blocks, or -1. With the first block full, the
// second slot of the next one has index FX_PAIR_SLOTS + 1. A slot is free while its name is null,
// so a null name, copied as "", still occupies one.
int fxAddFirst(const char* name, tagFxSStr2PairLink* list) {
  if (!list) return -1;
  int index = 0;
  tagFxSStr2PairLink* b = list;
  for (;;) {
    for (int i = 0; i < FX_PAIR_SLOTS; ++i, ++index)
      if (!b->name[i]) {
        char* n = dupText(name);
        char* v = dupText("");
        if (!n || !v) {
          std::free(n);
          std::free(v);
          return -1;
        }
        b->name[i] = n;
        b->value[i] = v;
        return index;
      }
    if (!b->next) {
      b->next = fxCreateStr2Pair();
      if (!b->next) return -1;
    }
    b = b->next;
  }
}

int fxAddNameValue(const char* name, const char* value, int index, tagFxSStr2PairLink* list) {
  if (!list || index < 0) return 0;
  tagFxSStr2PairLink* b = list;
  int i = index;
  // Turns the overall index back into a block and a slot: FX_PAIR_SLOTS + 1 moves on one block and
  // leaves slot 1.
  while (b && i >= FX_PAIR_SLOTS) {
    b = b->next;
    i -= FX_PAIR_SLOTS;
  }
  // Parameters can be attached only to an entry that fxAddFirst has already filled.
  if (!b || !b->name[i]) return 0;
  // Pointing at the link itself lets the loop create the first block in param and later ones in
  // next with the same code.
  tagFxSPairLink** link = &b->param[i];
  for (;;) {
    if (!*link) {
      *link = static_cast<tagFxSPairLink*>(std::calloc(1, sizeof(tagFxSPairLink)));
      if (!*link) return 0;
    }
    for (int k = 0; k < FX_PAIR_SLOTS; ++k)
      if (!(*link)->name[k]) {
        char* n = dupText(name);
        char* v = dupText(value);
        if (!n || !v) {
          std::free(n);
          std::free(v);
          return 0;
        }
        (*link)->name[k] = n;
        (*link)->value[k] = v;
        return 1;
      }
    link = &(*link)->next;
  }
}
