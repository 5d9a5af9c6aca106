/*
 * Loads signatures from the binary pattern format or a readable list, writes the binary format,
 * and searches data for all signatures in one pass. Each signature gets an anchor, a run of fixed
 * bytes; the matcher looks for anchors with an automaton and then compares the full pattern around
 * each hit. parsePattern() builds the matcher itself, whereas after parsePatternList() the caller
 * runs PatternSet::finish(). The matcher and the matches it reports point into the signature
 * vector, which must stay unchanged while they are in use.
 */
#include "pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>

#include "qore.h"

namespace qore {

namespace {

constexpr char kMagic[8] = {'Q', 'O', 'R', 'E', 'P', 'A', 'T', 0};
constexpr size_t kHeader = 32;
constexpr size_t kMaxElems = 1024;
constexpr size_t kMaxAnchor = 16;
constexpr uint32_t kFlag = 0x80000000u;

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void wr32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void wr16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

}  // namespace

// The running value is inverted on entry and exit, so data can be summed in pieces by passing the
// previous result as crc. The table is filled once, on the first call.
uint32_t crc32(const uint8_t* data, size_t len, uint32_t crc) {
  static uint32_t table[256];
  static bool init = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)init;
  crc = ~crc;
  for (size_t i = 0; i < len; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

const char* kindName(uint8_t kind) {
  switch (kind) {
    case QR_KIND_VIRUS: return "Virus";
    case QR_KIND_TROJAN: return "Trojan";
    case QR_KIND_WORM: return "Worm";
    case QR_KIND_MASSMAIL: return "MassMail";
    case QR_KIND_JOKE: return "Joke";
    case QR_KIND_MACRO: return "Macro";
    case QR_KIND_TEST: return "Test";
  }
  return "";
}

static bool computeAnchor(Signature& s) {
  size_t best = 0, bestLen = 0;
  for (size_t i = 0; i < s.elems.size();) {
    if (s.elems[i] == kWild) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.elems.size() && s.elems[j] != kWild) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen == 0) return false;
  s.anchorPos = best;
  s.anchorLen = std::min(bestLen, kMaxAnchor);
  return true;
}

// Call this again after any change to sigs: the automaton stores indexes into that vector.
void PatternSet::finish() {
  for (auto& s : sigs) computeAnchor(s);
  matcher.build(sigs);
}

const Signature* PatternSet::byId(uint32_t id) const {
  for (auto& s : sigs)
    if (s.id == id) return &s;
  return nullptr;
}

const Signature* PatternSet::byName(const std::string& name) const {
  for (auto& s : sigs)
    if (s.name == name) return &s;
  return nullptr;
}

// Both checksums and the body length are checked before any record is read. On an error out may
// already hold some signatures without a matcher built for them, so use it only after 0.
int parsePattern(const uint8_t* d, size_t len, PatternSet& out) {
  if (len < kHeader || std::memcmp(d, kMagic, 8) != 0) return QR_ERR_BAD_PATTERN;
  if (rd32(d + 28) != crc32(d, 28)) return QR_ERR_BAD_PATTERN;
  if (rd32(d + 8) != QR_PATTERN_FORMAT) return QR_ERR_BAD_PATTERN;
  uint32_t n = rd32(d + 16), body = rd32(d + 20);
  if (body != len - kHeader) return QR_ERR_BAD_PATTERN;
  if (rd32(d + 24) != crc32(d + kHeader, body)) return QR_ERR_BAD_PATTERN;
  out.internalVersion = rd32(d + 12);
  out.sigs.clear();
  const uint8_t* p = d + kHeader;
  const uint8_t* end = d + len;
  for (uint32_t i = 0; i < n; ++i) {
    if (end - p < 14) return QR_ERR_BAD_PATTERN;
    Signature s;
    s.id = rd32(p);
    s.kind = p[4];
    s.cleanable = p[5] & 1;
    uint16_t nameLen = rd16(p + 6);
    s.offset = int32_t(rd32(p + 8));
    uint16_t m = rd16(p + 12);
    p += 14;
    if (s.id == 0 || nameLen == 0 || nameLen >= QR_VIRUS_NAME_MAX || m == 0 || m > kMaxElems ||
        s.offset < -1 || s.kind < QR_KIND_VIRUS || s.kind > QR_KIND_TEST)
      return QR_ERR_BAD_PATTERN;
    // A record has 14 fixed bytes, then the name, then two bytes per element; a 5-byte name with 3
    // elements needs 11 more.
    if (size_t(end - p) < size_t(nameLen) + 2u * m) return QR_ERR_BAD_PATTERN;
    s.name.assign(reinterpret_cast<const char*>(p), nameLen);
    p += nameLen;
    for (uint16_t k = 0; k < m; ++k, p += 2) {
      uint16_t e = rd16(p);
      if (e > kWild) return QR_ERR_BAD_PATTERN;
      s.elems.push_back(e);
    }
    if (!computeAnchor(s)) return QR_ERR_BAD_PATTERN;
    out.sigs.push_back(std::move(s));
  }
  // Bytes left over mean that the signature count and the body length disagree.
  if (p != end) return QR_ERR_BAD_PATTERN;
  out.matcher.build(out.sigs);
  return 0;
}

int readPatternFile(const std::string& path, PatternSet& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return QR_ERR_OPEN_READ;
  std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parsePattern(buf.data(), buf.size(), out);
}

// Writes what parsePattern() reads. Anchors are left out because they are computed again on
// loading; version and source are not stored either.
std::vector<uint8_t> serializePattern(const PatternSet& p) {
  std::vector<uint8_t> body;
  for (auto& s : p.sigs) {
    wr32(body, s.id);
    body.push_back(s.kind);
    body.push_back(s.cleanable ? 1 : 0);
    wr16(body, uint16_t(s.name.size()));
    wr32(body, uint32_t(s.offset));
    wr16(body, uint16_t(s.elems.size()));
    body.insert(body.end(), s.name.begin(), s.name.end());
    for (auto e : s.elems) wr16(body, e);
  }
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  wr32(out, QR_PATTERN_FORMAT);
  wr32(out, p.internalVersion);
  wr32(out, uint32_t(p.sigs.size()));
  wr32(out, uint32_t(body.size()));
  wr32(out, crc32(body.data(), body.size()));
  // Comes last, since it covers the 28 bytes before it: 8 of magic and five 4-byte fields, the
  // body checksum among them.
  wr32(out, crc32(out.data(), 28));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Adds to the signatures already in out and stops at the first bad line, leaving those from
// earlier lines in place.
std::string parsePatternList(const std::string& text, PatternSet& out) {
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  uint32_t nextId = 1;
  // New ids continue after the highest present, so with ids 1 and 7 the next is 8.
  for (auto& s : out.sigs) nextId = std::max(nextId, s.id + 1);
  while (std::getline(in, line)) {
    ++lineNo;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto where = "line " + std::to_string(lineNo) + ": ";
    // The pattern is the rest of the line after the fourth '|', so text
    // patterns may hold '|' themselves.
    std::vector<std::string> f;
    size_t start = 0;
    for (int k = 0; k < 4; ++k) {
      size_t bar = t.find('|', start);
      if (bar == std::string::npos) return where + "expected name|kind|clean|offset|pattern";
      f.push_back(trim(t.substr(start, bar - start)));
      start = bar + 1;
    }
    // Blanks before "text:" are dropped but those right after it belong to the pattern. Blanks at
    // the end of the line were already trimmed.
    std::string pat = t.substr(start);
    size_t lead = pat.find_first_not_of(" \t");
    pat = lead == std::string::npos ? "" : pat.substr(lead);
    Signature s;
    s.id = nextId++;
    s.name = f[0];
    if (s.name.empty() || s.name.size() >= QR_VIRUS_NAME_MAX) return where + "bad name";
    // The index in this table is the kind's value, so its order must follow the QR_KIND_*
    // constants.
    static const char* kinds[] = {"", "virus", "trojan", "worm", "massmail", "joke", "macro", "test"};
    s.kind = 0;
    for (uint8_t k = 1; k <= QR_KIND_TEST; ++k)
      if (f[1] == kinds[k]) s.kind = k;
    if (!s.kind) return where + "unknown kind " + f[1];
    if (f[2] != "yes" && f[2] != "no") return where + "clean must be yes or no";
    s.cleanable = f[2] == "yes";
    if (f[3] == "*") {
      s.offset = -1;
    } else {
      char* e = nullptr;
      long v = std::strtol(f[3].c_str(), &e, 10);
      if (f[3].empty() || *e || v < 0) return where + "bad offset";
      s.offset = int32_t(v);
    }
    if (pat.rfind("text:", 0) == 0) {
      for (unsigned char c : pat.substr(5)) s.elems.push_back(c);
    } else if (pat.rfind("hex:", 0) == 0) {
      std::istringstream hs(pat.substr(4));
      std::string tok;
      while (hs >> tok) {
        if (tok == "??") {
          s.elems.push_back(kWild);
          continue;
        }
        // Insisting on exactly two hex digits also means that stoul below cannot throw.
        if (tok.size() != 2 || !isxdigit(uint8_t(tok[0])) || !isxdigit(uint8_t(tok[1])))
          return where + "bad hex byte " + tok;
        s.elems.push_back(uint16_t(std::stoul(tok, nullptr, 16)));
      }
    } else {
      return where + "pattern must start with text: or hex:";
    }
    if (s.elems.empty() || s.elems.size() > kMaxElems) return where + "bad pattern length";
    if (!computeAnchor(s)) return where + "pattern has no fixed byte";
    out.sigs.push_back(std::move(s));
  }
  return "";
}

// ---- matcher ----

void Matcher::build(const std::vector<Signature>& sigs) {
  sigs_ = &sigs;
  anchored_.clear();
  // Trie over the anchors of the signatures that may match anywhere.
  std::vector<std::array<int32_t, 256>> go(1);
  go[0].fill(-1);
  std::vector<std::vector<uint32_t>> out(1);
  for (uint32_t i = 0; i < sigs.size(); ++i) {
    const auto& s = sigs[i];
    // Signatures with a fixed offset stay out of the trie; scan() compares each of them directly
    // at its one position.
    if (s.offset >= 0) {
      anchored_.push_back(i);
      continue;
    }
    int32_t st = 0;
    for (size_t k = 0; k < s.anchorLen; ++k) {
      uint8_t c = uint8_t(s.elems[s.anchorPos + k]);
      if (go[st][c] < 0) {
        go[st][c] = int32_t(go.size());
        go.emplace_back();
        go.back().fill(-1);
        out.emplace_back();
      }
      st = go[st][c];
    }
    out[st].push_back(i);
  }
  // Breadth-first failure links turn the trie into a DFA.
  std::vector<int32_t> fail(go.size(), 0);
  std::deque<int32_t> q;
  // The start state must be complete before the loop below, which copies its transitions into
  // other states.
  for (int c = 0; c < 256; ++c) {
    if (go[0][c] < 0) {
      go[0][c] = 0;
    } else {
      fail[go[0][c]] = 0;
      q.push_back(go[0][c]);
    }
  }
  // A failure link leads to a shallower state, whose row and outputs are already final in this
  // order. With anchors "abc" and "bc", the state for "abc" fails to the one for "bc" and takes
  // over its output, so both are reported at the same byte.
  while (!q.empty()) {
    int32_t st = q.front();
    q.pop_front();
    auto& fo = out[fail[st]];
    out[st].insert(out[st].end(), fo.begin(), fo.end());
    for (int c = 0; c < 256; ++c) {
      int32_t nx = go[st][c];
      if (nx < 0) {
        go[st][c] = go[fail[st]][c];
      } else {
        fail[nx] = go[fail[st]][c];
        q.push_back(nx);
      }
    }
  }
  firstCount_ = 0;
  for (int c = 0; c < 256; ++c) {
    first_[c] = go[0][c] != 0;
    if (first_[c]) {
      ++firstCount_;
      firstByte_ = uint8_t(c);
    }
  }
  // State 3 is stored as 768, so a lookup only adds the next byte. If it has outputs the entry
  // becomes 0x80000300, and scan() masks the flag off before indexing.
  delta_.assign(go.size() * 256, 0);
  for (size_t st = 0; st < go.size(); ++st)
    for (int c = 0; c < 256; ++c) {
      uint32_t nx = uint32_t(go[st][c]);
      delta_[st * 256 + c] = (nx * 256) | (out[nx].empty() ? 0 : kFlag);
    }
  outputs_ = std::move(out);
}

// The first test keeps len - start from wrapping when a fixed offset lies past the end of the
// data.
bool Matcher::verify(const Signature& s, const uint8_t* data, size_t len, size_t start) const {
  if (start > len || s.elems.size() > len - start) return false;
  const uint8_t* p = data + start;
  for (size_t k = 0; k < s.elems.size(); ++k)
    if (s.elems[k] != kWild && s.elems[k] != p[k]) return false;
  return true;
}

// Fixed-offset signatures are tried first, so the matches are not sorted by position.
bool Matcher::scan(const uint8_t* data, size_t len, bool inMacro, std::vector<Match>& out,
                   size_t maxMatches) const {
  if (!sigs_) return false;
  size_t before = out.size();
  const auto& sigs = *sigs_;
  for (uint32_t i : anchored_) {
    const auto& s = sigs[i];
    if (s.kind == QR_KIND_MACRO && !inMacro) continue;
    if (out.size() < maxMatches && verify(s, data, len, size_t(s.offset)))
      out.push_back({&s, size_t(s.offset)});
  }
  const uint32_t* d = delta_.data();
  if (!d) return out.size() > before;
  uint32_t st = 0;
  for (size_t i = 0; i < len; ++i) {
    if (st == 0) {
      // In the start state only a first byte of some anchor matters.
      if (firstCount_ == 1) {
        // With a single possible first byte memchr can jump straight to it. The byte found is
        // still fed to the automaton below.
        auto* p = static_cast<const uint8_t*>(memchr(data + i, firstByte_, len - i));
        if (!p) break;
        i = size_t(p - data);
      } else {
        while (i < len && !first_[data[i]]) ++i;
        if (i == len) break;
      }
    }
    st = d[(st & ~kFlag) + data[i]];
    if (st & kFlag) {
      for (uint32_t si : outputs_[(st & ~kFlag) / 256]) {
        const auto& s = sigs[si];
        if (s.kind == QR_KIND_MACRO && !inMacro) continue;
        size_t endAnchor = i + 1;
        // Steps back from the anchor's end to the pattern's start: with anchor position 2 and
        // length 3, an anchor ending before offset 10 puts the start at 5. If fewer bytes precede
        // it, the pattern cannot fit.
        size_t back = s.anchorPos + s.anchorLen;
        if (endAnchor < back) continue;
        size_t start = endAnchor - back;
        // Matches of one signature that overlap an earlier one are the same finding.
        bool dup = false;
        // Starts of one signature only grow during the pass, so comparing with the earlier match's
        // end is enough. After a 4-element match at 10, a start at 12 is dropped and one at 14 is
        // kept.
        for (size_t k = before; k < out.size(); ++k)
          if (out[k].sig == &s && start < out[k].pos + s.elems.size()) dup = true;
        if (dup || !verify(s, data, len, start)) continue;
        out.push_back({&s, start});
        if (out.size() >= maxMatches) return true;
      }
    }
  }
  return out.size() > before;
}

}  // namespace qore
