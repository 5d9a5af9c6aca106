// Keywords of an expression, dictionary synonyms, and the synonyms stored in
// an advanced content filter.
#include <cstdlib>
#include <cstring>
#include <new>

#include "fx/fx_exptree.h"
#include "fx/fx_token.h"
#include "fxh/filter_option.h"
#include "fxh/synonym.h"

namespace {

char* newCopy(const cString& text) {
  char* s = new (std::nothrow) char[text.length() + 1];
  if (s) std::memcpy(s, text.c_str(), text.length() + 1);
  return s;
}

// Frees a value node (folders go through deleteFilterFolder).
void freeValue(tagFxUReg* n) {
  switch (n->kind) {
    case FX_NODE_DWORD: std::free(reinterpret_cast<tagFxSDword*>(n)->name); break;
    case FX_NODE_STRING:
      std::free(reinterpret_cast<tagFxSString*>(n)->name);
      std::free(reinterpret_cast<tagFxSString*>(n)->text);
      break;
    default: break;
  }
  std::free(n);
}

// Removes every entry of the folder, continuation folders included; the
// folder itself stays where it is.
void emptyFolder(tagFxSFolder* folder) {
  for (tagFxUReg*& c : folder->child) {
    if (!c) continue;
    tagFxUReg* n = c;
    if (n->kind == FX_NODE_FOLDER)
      deleteFilterFolder(n);
    else if (n->kind == FX_NODE_DWORD || n->kind == FX_NODE_STRING || n->kind == FX_NODE_UUID)
      freeValue(n);
    c = nullptr;
  }
  if (folder->next) {
    tagFxSFolder* next = folder->next;
    folder->next = nullptr;
    next->parent = nullptr;
    deleteFilterFolder(reinterpret_cast<tagFxUReg*>(next));
  }
}

}  // namespace

bool CFilterOption::IsExpOperator(const cString& token) {
  for (const tagFxOperator* op = CExpTree::m_pOperatorTable; op->name; ++op)
    if (token == op->name) return true;
  return false;
}

int CFilterOption::ParseExpTokens(const char* expression, char** keywords) {
  *keywords = nullptr;
  if (!expression) return 0;
  CTokenParser parser(expression, std::strlen(expression), "", false, true);
  cString token;
  if (!parser.FindFirstToken(token)) return 0;
  cString out;
  int count = 0;
  do {
    if (token.empty() || IsExpOperator(token)) continue;
    if (count) out += m_szExpSep;
    out += token;
    ++count;
  } while (parser.GetNextToken(token));
  *keywords = newCopy(out);
  return count;
}

int CFilterOption::QuerySynonyms(const char* word, char** synonyms, const char* dictPath) {
  *synonyms = nullptr;
  CSynonym table(dictPath, "US-ASCII");
  std::vector<cString> found;
  table.getSynonym(word ? word : "", found);
  if (found.empty()) return 0;
  cString out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i) out += m_szExpSep;
    out += found[i];
  }
  *synonyms = newCopy(out);
  return int(found.size());
}

void CFilterOption::AddSynonymToContentFilterOption(const char* keyword, const char* synonyms) {
  if (!m_pFolder) return;
  CContentFilterInfo rec;
  rec + *m_pFolder;
  std::vector<cString> words;
  const char* p = synonyms ? synonyms : "";
  for (const char* t; (t = std::strchr(p, '\t')) != nullptr; p = t + 1) words.emplace_back(p, size_t(t - p));
  if (*p) words.emplace_back(p);
  if (words.empty()) return;
  cString key(keyword ? keyword : "");
  std::vector<CVecSz>& map = rec.fLexAnalysis.f_map_wtrSynonyms.m_vecItems;
  CVecSz* vec = nullptr;
  for (CVecSz& v : map)
    if (v.szVecName == key) {
      vec = &v;
      break;
    }
  if (vec) {
    const std::vector<cString> before = vec->m_vecItems;
    for (const cString& w : words) {
      bool present = false;
      for (const cString& b : before) present |= b == w;
      if (!present) vec->m_vecItems.push_back(w);
    }
  } else {
    CVecSz v(1);
    v.szVecName = key;
    v.m_vecItems = words;
    map.push_back(v);
  }
  emptyFolder(m_pFolder);
  rec.GenNativeSetting(m_pFolder);
}

int CFilterOption::QuerySynonymFromContentFilterOption(const char* keyword, char** synonyms) const {
  *synonyms = nullptr;
  if (!m_pFolder) return 0;
  CContentFilterInfo rec;
  rec + *m_pFolder;
  cString key(keyword ? keyword : "");
  for (const CVecSz& v : rec.fLexAnalysis.f_map_wtrSynonyms.m_vecItems) {
    if (!(v.szVecName == key)) continue;
    cString out;
    for (size_t i = 0; i < v.m_vecItems.size(); ++i) {
      if (i) out += m_szExpSep;
      out += v.m_vecItems[i];
    }
    *synonyms = newCopy(out);
    return int(v.m_vecItems.size());
  }
  return 0;
}
