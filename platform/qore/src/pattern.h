// Signatures, pattern files and the multi-pattern matcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qore {

constexpr uint16_t kWild = 0x100;

struct Signature {
  uint32_t id = 0;
  uint8_t kind = 0;
  bool cleanable = false;
  std::string name;
  int32_t offset = -1;             // -1 = anywhere
  std::vector<uint16_t> elems;     // bytes or kWild
  // The longest run of fixed bytes, used as the matcher's key.
  size_t anchorPos = 0;
  size_t anchorLen = 0;
  std::string source;  // base name of the pattern file it came from
};

struct Match {
  const Signature* sig;
  size_t pos;  // start of the match in the object
};

// Aho-Corasick automaton over the signatures' anchors, as a full DFA whose
// entries are pre-multiplied state offsets with the match flag in bit 31.
class Matcher {
 public:
  void build(const std::vector<Signature>& sigs);
  // Appends up to maxMatches matches in data; macro-kind signatures only
  // when inMacro. Returns true when any match was found.
  bool scan(const uint8_t* data, size_t len, bool inMacro, std::vector<Match>& out,
            size_t maxMatches) const;

 private:
  bool verify(const Signature& s, const uint8_t* data, size_t len, size_t start) const;
  const std::vector<Signature>* sigs_ = nullptr;
  std::vector<uint32_t> delta_;                 // states * 256
  std::vector<std::vector<uint32_t>> outputs_;  // per state: signature indexes
  std::vector<uint32_t> anchored_;              // signatures with a fixed offset
  // Bytes that leave the start state; others are skipped without the DFA.
  bool first_[256] = {};
  int firstCount_ = 0;
  uint8_t firstByte_ = 0;
};

struct PatternSet {
  PatternSet() = default;
  PatternSet(const PatternSet&) = delete;  // the matcher points into sigs
  PatternSet& operator=(const PatternSet&) = delete;

  std::string version;          // file extension, e.g. "400"
  uint32_t internalVersion = 0;
  std::vector<Signature> sigs;
  Matcher matcher;

  void finish();  // computes anchors and builds the matcher
  const Signature* byId(uint32_t id) const;
  const Signature* byName(const std::string& name) const;
};

// Pattern file format (see qore.h). Returns 0 or -3 (bad file), -94 (cannot read).
int readPatternFile(const std::string& path, PatternSet& out);
int parsePattern(const uint8_t* data, size_t len, PatternSet& out);
std::vector<uint8_t> serializePattern(const PatternSet& p);

// Readable list: one signature a line, "name|kind|clean|offset|pattern",
// pattern "text:<bytes>" or "hex:<hex pairs, ?? = any byte>". Returns an
// error text, empty on success.
std::string parsePatternList(const std::string& text, PatternSet& out);

uint32_t crc32(const uint8_t* data, size_t len, uint32_t crc = 0);
const char* kindName(uint8_t kind);

}  // namespace qore
