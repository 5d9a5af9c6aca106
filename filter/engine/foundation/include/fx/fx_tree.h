// The settings tree (a root, folders of ten child slots chained through "."
// continuation folders, dword, string and uuid values) and the chained
// name/value pair lists handed to the engine's scan calls. Plain C layouts:
// the helper libraries and the engine walk them field by field.
#ifndef FX_TREE_H
#define FX_TREE_H

#include <cstdint>

enum { FX_NODE_ROOT = 1, FX_NODE_FOLDER = 2, FX_NODE_DWORD = 3, FX_NODE_STRING = 4, FX_NODE_UUID = 5 };
enum { FX_FOLDER_SLOTS = 10, FX_MAX_CONTINUATIONS = 3000, FX_PAIR_SLOTS = 10 };

struct tagFxSFolder;

// Any node as seen through a child slot: its first field is its kind.
struct tagFxUReg {
  uint32_t kind;
};

struct tagFxSRoot {
  uint32_t kind;  // FX_NODE_ROOT
  char name[8];   // "fxreg"
  void* arena;    // the nodes of this tree (owned through the top folder)
  tagFxSFolder* top;
};

struct tagFxSFolder {
  uint32_t kind;  // FX_NODE_FOLDER
  char* name;     // "." for a continuation folder
  tagFxUReg* child[FX_FOLDER_SLOTS];
  tagFxSFolder* parent;
  void* arena;
  tagFxSFolder* next;  // continuation folder, null at the end of the chain
};

struct tagFxSDword {
  uint32_t kind;  // FX_NODE_DWORD
  char* name;
  uint32_t value;
};

struct tagFxSString {
  uint32_t kind;  // FX_NODE_STRING
  char* name;
  char* text;
};

struct tagFxSUuid {
  uint32_t kind;  // FX_NODE_UUID
  unsigned char bytes[16];
};

struct tagFxUuidStruc {
  unsigned char bytes[16];
};

tagFxSRoot* fxCreateARoot();
// 1, or 0 for a node that is not such a root (nothing freed then).
int fxDeleteARoot(tagFxSRoot* root);
tagFxSFolder* fxGetTheFolder(tagFxSRoot* root, const char* name);
tagFxSFolder* fxAddAFolder(tagFxSFolder* folder, const char* name);
tagFxSFolder* fxFindChildFolder(tagFxSFolder* folder, const char* name);
bool fxAddAnUint(tagFxSFolder* folder, const char* name, const char* hexText);
bool fxAddAString(tagFxSFolder* folder, const char* name, const char* text);
bool fxAddAnUuid(tagFxSFolder* folder, const char* name, const char* hexBytes);
tagFxSFolder* createFilterFolder(const char* name);
// 1 for a folder (freed with everything under it, unlinked from its parent), 0 otherwise.
int deleteFilterFolder(tagFxUReg* node);

// Hexadecimal digits (either case) up to the first other character; the low 32 bits.
uint32_t fxHexToUint(const char* text);

// Pair lists: a slot is used exactly when its name is set; used from slot 0
// without gaps; a next block only once all ten are used. Every text is a
// malloc'd copy owned by the list.
struct tagFxSPairLink {
  char* name[FX_PAIR_SLOTS];
  char* value[FX_PAIR_SLOTS];
  tagFxSPairLink* next;
};

struct tagFxSStr2PairLink {
  char* name[FX_PAIR_SLOTS];
  char* value[FX_PAIR_SLOTS];
  tagFxSPairLink* param[FX_PAIR_SLOTS];
  tagFxSStr2PairLink* next;
};

tagFxSStr2PairLink* fxCreateStr2Pair();
void fxDeleteStr2Pair(tagFxSStr2PairLink* list);
void fxDeletePairLink(tagFxSPairLink* list);
// Index of a new entry (its value the empty text), -1 when the list is null or memory ran out.
int fxAddFirst(const char* name, tagFxSStr2PairLink* list);
// 1 when the pair went into the entry's parameter list, 0 otherwise.
int fxAddNameValue(const char* name, const char* value, int index, tagFxSStr2PairLink* list);

#endif
