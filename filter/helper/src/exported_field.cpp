#include "fxh/exported_field.h"

#include <cstdlib>
#include <cstring>

const char* const CExportedField::m_szNameValueSep = "\t";

namespace {

char* dup(const cString& s) {
  char* p = static_cast<char*>(std::malloc(s.length() + 1));
  if (p) std::memcpy(p, s.c_str(), s.length() + 1);
  return p;
}

}  // namespace

tagFxSStr2PairLink* CExportedField::AllocExportedField() {
  return static_cast<tagFxSStr2PairLink*>(std::calloc(1, sizeof(tagFxSStr2PairLink)));
}

void CExportedField::ParseNameValue(const char* text, std::vector<std::pair<cString, cString>>& pairs) {
  if (!text) return;
  bool wantName = true;
  cString name;
  const char* p = text;
  for (const char* t; (t = std::strchr(p, '\t')) != nullptr; p = t + 1) {
    cString piece(p, size_t(t - p));
    if (wantName)
      name = piece;
    else
      pairs.emplace_back(name, piece);
    wantName = !wantName;
  }
  if (!wantName) pairs.emplace_back(name, cString(p));
}

bool CExportedField::AddHeaderField(tagFxSStr2PairLink* list, const char* field, const char* params) {
  if (!list) return false;
  std::vector<std::pair<cString, cString>> f, ps;
  ParseNameValue(field, f);
  ParseNameValue(params, ps);
  if (f.empty()) return true;
  tagFxSStr2PairLink* block = list;
  int slot = -1;
  for (;;) {
    for (int i = 0; i < FX_PAIR_SLOTS; ++i)
      if (!block->name[i]) {
        slot = i;
        break;
      }
    if (slot >= 0) break;
    if (!block->next) {
      block->next = AllocExportedField();
      if (!block->next) return false;
    }
    block = block->next;
  }
  char* n = dup(f[0].first);
  char* v = dup(f[0].second);
  if (!n || !v) {
    std::free(n);
    std::free(v);
    return false;
  }
  block->name[slot] = n;
  block->value[slot] = v;
  tagFxSPairLink* cur = nullptr;
  int used = 0;
  for (const auto& p : ps) {
    if (!cur || used == FX_PAIR_SLOTS) {
      auto* b = static_cast<tagFxSPairLink*>(std::calloc(1, sizeof(tagFxSPairLink)));
      if (!b) return false;
      if (!cur)
        block->param[slot] = b;
      else
        cur->next = b;
      cur = b;
      used = 0;
    }
    char* pn = dup(p.first);
    char* pv = dup(p.second);
    if (!pn || !pv) {
      std::free(pn);
      std::free(pv);
      return false;
    }
    cur->name[used] = pn;
    cur->value[used] = pv;
    ++used;
  }
  return true;
}

void CExportedField::FreeExportedField(tagFxSStr2PairLink* list) {
  while (list) {
    for (int i = 0; i < FX_PAIR_SLOTS; ++i) {
      std::free(list->name[i]);
      std::free(list->value[i]);
      tagFxSPairLink* p = list->param[i];
      while (p) {
        for (int j = 0; j < FX_PAIR_SLOTS; ++j) {
          std::free(p->name[j]);
          std::free(p->value[j]);
        }
        tagFxSPairLink* next = p->next;
        std::free(p);
        p = next;
      }
    }
    tagFxSStr2PairLink* next = list->next;
    std::free(list);
    list = next;
  }
}
