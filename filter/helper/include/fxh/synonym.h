// Synonyms of a word from dictionary text files outside the library: per
// part of speech (noun, verb, adj, adv) a sorted index "<prefix><pos>.idx"
// whose lines lead with the word and end with byte offsets of records in
// "<prefix><pos>.dat" that list the words of one sense. Nothing is cached.
#ifndef FXH_SYNONYM_H
#define FXH_SYNONYM_H

#include <cstddef>
#include <cstdio>
#include <map>
#include <vector>

#include "fx/fx_string.h"

class CSynonym {
 public:
  static constexpr size_t kResultSize = 1024;
  static constexpr size_t kMaxWord = 255;
  static constexpr size_t kMaxLine = 1023;

  // dictPath is a prefix: a directory needs its trailing "/".
  CSynonym(const char* dictPath, const char* charset);

  // Appends the synonyms of the word, each once, in the order found.
  void getSynonym(const char* word, std::vector<cString>& synonyms);
  void getSynonym(std::vector<cString>& synonyms);
  // The words of every sense as "w1/w2/.../", at most limit bytes with the
  // terminating zero.
  void getSynset(char* result, size_t limit, const char* word, const char* path);
  void getSynsetEx(char* result, size_t limit);
  bool appendSynsetBySense(char* result, size_t limit, const char* basePath, long offset);
  // Binary search of a sorted index; true with the file at the found line.
  bool FileSeekByLeadingWord(const char* word, FILE* file);
  bool isUSAscii() const;
  void initCharsetDict(const std::map<cString, cString>& dict);
  static char* AdvanceFieldPtr(char** text);

  std::map<cString, cString> m_mapCharsetDict;
  cString m_strWord;
  cString m_strDictPath;
  cString m_strCharset;

 private:
  void readSenses(char* result, size_t limit, const char* key, const cString& base);
};

#endif
