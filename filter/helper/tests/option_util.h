// Looking into composed filter folders by path ("fLexAnalysis/uiNearness").
#ifndef FXH_OPTION_UTIL_H
#define FXH_OPTION_UTIL_H

#include <cstring>
#include <string>

#include "fx/fx_tree.h"

inline const char* nodeName(const tagFxUReg* c) {
  switch (c->kind) {
    case FX_NODE_FOLDER: return reinterpret_cast<const tagFxSFolder*>(c)->name;
    case FX_NODE_DWORD: return reinterpret_cast<const tagFxSDword*>(c)->name;
    case FX_NODE_STRING: return reinterpret_cast<const tagFxSString*>(c)->name;
    case FX_NODE_UUID: return "eUUID";
    default: return "";
  }
}

inline const tagFxUReg* nodeAt(const tagFxSFolder* f, const std::string& path) {
  size_t slash = path.find('/');
  std::string head = path.substr(0, slash);
  for (; f; f = f->next)
    for (const tagFxUReg* c : f->child) {
      if (!c || head != nodeName(c)) continue;
      if (slash == std::string::npos) return c;
      // A value node that shares its name with an inner path component is passed over, since
      // nothing lies below it to search.
      if (c->kind == FX_NODE_FOLDER)
        return nodeAt(reinterpret_cast<const tagFxSFolder*>(c), path.substr(slash + 1));
    }
  return nullptr;
}

inline long dwordAt(const tagFxSFolder* f, const std::string& path) {
  const tagFxUReg* n = nodeAt(f, path);
  return n && n->kind == FX_NODE_DWORD ? long(reinterpret_cast<const tagFxSDword*>(n)->value) : -1;
}

inline std::string textAt(const tagFxSFolder* f, const std::string& path) {
  const tagFxUReg* n = nodeAt(f, path);
  return n && n->kind == FX_NODE_STRING ? reinterpret_cast<const tagFxSString*>(n)->text : "<none>";
}

// Slot count of a folder, continuations included.
inline int entries(const tagFxSFolder* f) {
  int n = 0;
  for (; f; f = f->next)
    for (const tagFxUReg* c : f->child) n += c != nullptr;
  return n;
}

#endif
