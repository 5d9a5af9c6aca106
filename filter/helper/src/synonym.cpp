/*
 * Looks up a word's synonyms in sorted text dictionaries. getSynonym chooses by the word's first
 * byte: ASCII words go through getSynset and the four part-of-speech dictionaries, others through
 * getSynsetEx and the one dictionary registered for the charset. Both use readSenses, which finds
 * the word's line in the .idx file and lets appendSynsetBySense read each listed record from the
 * .dat file. The words gather in one buffer, each closed by a slash, until getSynonym splits them.
 */
#include "fxh/synonym.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fxh/vx_file.h"

namespace {

// One line (without its line end) of at most cap bytes; a longer line is
// read to its end and reported too long. false at the end of the file.
bool readLine(FILE* f, std::string& line, size_t cap, bool& tooLong) {
  line.clear();
  tooLong = false;
  char chunk[1024];
  bool any = false;
  // A line of 1024 bytes or more arrives in several chunks; only the one ending in a newline
  // finishes it.
  while (vx_fgets(chunk, sizeof chunk, f)) {
    any = true;
    size_t n = std::strlen(chunk);
    bool end = n && chunk[n - 1] == '\n';
    if (end) --n;
    if (!tooLong) {
      // Past cap nothing more is stored, but reading goes on, so the file position still ends at
      // the start of the next line.
      if (line.size() + n > cap)
        tooLong = true;
      else
        line.append(chunk, n);
    }
    if (end) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t s = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > s) out.emplace_back(line, s, i - s);
  }
  return out;
}

std::string firstToken(const std::string& line) {
  // Without a blank, e is npos and substr yields the whole line; a line starting with a blank
  // yields an empty token, which sorts before any word.
  size_t e = line.find_first_of(" \t");
  return line.substr(0, e);
}

// Steps pos past the count, so the caller stands on the first counted item; false if the line has
// ended or the count is negative.
bool readCount(const std::vector<std::string>& t, size_t& pos, long& n) {
  if (pos >= t.size()) return false;
  char* end = nullptr;
  n = std::strtol(t[pos++].c_str(), &end, 10);
  return n >= 0;
}

// The offsets named by an index line: word, two fields, P and P fields, N
// and N offsets.
std::vector<long> senseOffsets(const std::string& line) {
  std::vector<long> out;
  std::vector<std::string> t = tokens(line);
  size_t pos = 3;
  long p = 0, n = 0;
  // P is checked against the token count before it moves pos, so an oversized one yields no
  // offsets.
  if (!readCount(t, pos, p) || size_t(p) > t.size()) return out;
  pos += size_t(p);
  if (!readCount(t, pos, n)) return out;
  for (long i = 0; i < n && pos < t.size(); ++i) out.push_back(std::strtol(t[pos++].c_str(), nullptr, 10));
  return out;
}

const char* const kPartsOfSpeech[] = {"noun", "verb", "adj", "adv"};

}  // namespace

CSynonym::CSynonym(const char* dictPath, const char* charset)
    : m_strDictPath(dictPath ? dictPath : ""), m_strCharset(charset ? charset : "") {}

void CSynonym::initCharsetDict(const std::map<cString, cString>& dict) { m_mapCharsetDict = dict; }

bool CSynonym::isUSAscii() const { return static_cast<unsigned char>(m_strWord.c_str()[0]) < 0x80; }

// Moves *text behind the next blank: "a b c" becomes "b c". After the last field it is null, and
// stays null on further calls.
char* CSynonym::AdvanceFieldPtr(char** text) {
  if (!text || !*text) return nullptr;
  char* blank = std::strchr(*text, ' ');
  *text = blank ? blank + 1 : nullptr;
  return *text;
}

void CSynonym::getSynonym(const char* word, std::vector<cString>& synonyms) {
  m_strWord = word ? word : "";
  getSynonym(synonyms);
}

// Appends to synonyms without clearing it, so earlier entries stay.
void CSynonym::getSynonym(std::vector<cString>& synonyms) {
  if (m_strWord.length() > kMaxWord) return;  // outside the format
  char result[kResultSize];
  result[0] = 0;
  if (isUSAscii())
    getSynset(result, sizeof result, m_strWord.c_str(), m_strDictPath.c_str());
  else
    getSynsetEx(result, sizeof result);
  const char* p = result;
  // "car/auto/" gives "car" and "auto"; text without a closing slash would be dropped.
  for (const char* s; (s = std::strchr(p, '/')) != nullptr; p = s + 1) synonyms.emplace_back(p, size_t(s - p));
}

void CSynonym::readSenses(char* result, size_t limit, const char* key, const cString& base) {
  cString idx = base + ".idx";
  FILE* f = vx_fopen(idx.c_str(), "rb");
  if (!f) return;
  // On success the file stands at the start of the matching line, so the next read gets the whole
  // entry.
  if (FileSeekByLeadingWord(key, f)) {
    std::string line;
    bool tooLong = false;
    if (readLine(f, line, kMaxLine, tooLong) && !tooLong)
      for (long off : senseOffsets(line)) appendSynsetBySense(result, limit, base.c_str(), off);
  }
  vx_fclose(f);
}

void CSynonym::getSynset(char* result, size_t limit, const char* word, const char* path) {
  if (!result || !limit) return;
  result[0] = 0;
  if (!word || std::strlen(word) > kMaxWord) return;
  std::string key(word);
  // "Motor Car" is looked up as "motor_car". The cast matters because tolower is undefined for
  // negative char values.
  for (char& c : key) c = c == ' ' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
  // No separator is added: "/dict/" leads to "/dict/noun.idx".
  for (const char* pos : kPartsOfSpeech) readSenses(result, limit, key.c_str(), cString(path ? path : "") + pos);
  // Done after all four dictionaries, because the duplicate check compares words with their
  // underscores still in place.
  for (size_t i = 0; i < limit && result[i]; ++i)
    if (result[i] == '_') result[i] = ' ';
}

// Unlike getSynset, takes the word exactly as given; a charset missing from the map leaves the
// result empty.
void CSynonym::getSynsetEx(char* result, size_t limit) {
  if (!result || !limit) return;
  result[0] = 0;
  auto it = m_mapCharsetDict.find(m_strCharset);
  if (it == m_mapCharsetDict.end()) return;
  readSenses(result, limit, m_strWord.c_str(), m_strDictPath + it->second);
}

bool CSynonym::appendSynsetBySense(char* result, size_t limit, const char* basePath, long offset) {
  cString dat = cString(basePath ? basePath : "") + ".dat";
  FILE* f = vx_fopen(dat.c_str(), "rb");
  if (!f) return false;
  std::string line;
  bool tooLong = false;
  // A sense's record is one line; a longer one than this is outside the format.
  if (offset >= 0 && vx_fseek(f, offset, SEEK_SET) == 0 && readLine(f, line, 65536, tooLong) && !tooLong) {
    std::vector<std::string> t = tokens(line);
    // Token 3 is the count, followed by pairs of word and number: "2 car 0 auto 0" from there adds
    // "car/auto/".
    size_t pos = 3;
    long w = 0;
    if (readCount(t, pos, w)) {
      size_t used = std::strlen(result);
      for (long i = 0; i < w && pos < t.size() && used < limit; ++i) {
        std::string word = t[pos++];
        ++pos;  // its number
        if (word.size() > kMaxWord) continue;
        std::string entry = word + "/";
        // Whole words: "car/" is not inside "racecar/".
        std::string hay = std::string("/") + result;
        if (hay.find("/" + entry) != std::string::npos) continue;
        // The extra byte is the terminator: after "car/", "auto/" needs 4 + 5 + 1 = 10 bytes. A
        // word that does not fit ends the record rather than being cut.
        if (used + entry.size() + 1 > limit) break;
        std::memcpy(result + used, entry.c_str(), entry.size() + 1);
        used += entry.size();
      }
    }
  }
  vx_fclose(f);
  return true;
}

// Binary search over byte positions, not lines, so the index must be sorted by leading word in
// strcmp order.
bool CSynonym::FileSeekByLeadingWord(const char* word, FILE* file) {
  if (!word || !file) return false;
  if (vx_fseek(file, 0, SEEK_SET) != 0 || vx_fseek(file, 0, SEEK_END) != 0) return false;
  long top = vx_ftell(file), bottom = 0;
  if (top < 0) return false;
  long len = long(std::strlen(word));
  std::string line;
  bool tooLong = false;
  while (top - bottom > len) {
    long mid = bottom + (top - bottom) / 2;
    if (vx_fseek(file, mid, SEEK_SET) != 0) return false;
    if (!readLine(file, line, kMaxLine, tooLong)) return false;  // the rest of the line at mid
    // Noted before the candidate line is read, so a match can seek back to its start.
    long next = vx_ftell(file);
    if (next < 0) return false;
    if (!readLine(file, line, kMaxLine, tooLong)) line.clear();
    int c = std::strcmp(word, firstToken(line).c_str());
    if (c == 0) {
      if (tooLong) return false;  // outside the format
      return vx_fseek(file, next, SEEK_SET) == 0;
    }
    if (c > 0) {
      if (mid == bottom) break;  // no progress left
      bottom = mid;
    } else {
      top = mid;
    }
  }
  return false;
}
