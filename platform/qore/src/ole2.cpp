/*
 * Reads the sector tables and storage tree of an OLE2 compound document and can wipe its macro
 * streams in a writable copy of the same bytes. parse() has to succeed first: it keeps a pointer
 * to the caller's buffer and fills the chains and stream list that read(), hasStream() and
 * stripMacros() work from. Sector numbers found in the file are followed by chain(), and the
 * entry-offset helpers turn a table index back into a file position for patching.
 */
#include "ole2.h"

#include <algorithm>
#include <cstring>

namespace qore {

namespace {

constexpr uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
constexpr uint32_t kMaxSectors = 1u << 24;

uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Compares the whole name, ignoring ASCII case: "VBA" counts as a macro storage, "VBA2" does not.
bool isMacroStorage(const std::string& name) {
  static const char* names[] = {"macros", "vba", "_vba_project_cur", "_vba_project"};
  std::string low;
  for (char c : name) low += char(tolower(uint8_t(c)));
  for (auto n : names)
    if (low == n) return true;
  return false;
}

struct DirEntry {
  std::string name;
  uint8_t type = 0;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  uint32_t start = kEnd;
  uint64_t size = 0;
};

}  // namespace

bool Ole2File::isOle2(const uint8_t* data, size_t len) {
  return len >= 512 && std::memcmp(data, kMagic, 8) == 0;
}

// Lists the sectors of a chain in order: with fat[2] = 5 and fat[5] = kEnd, start 2 gives {2, 5}.
// A kFree link fails the range check. A start of kEnd gives an empty list and true, so a caller
// that needs at least one sector tests for that itself.
bool Ole2File::chain(uint32_t start, const std::vector<uint32_t>& fat,
                     std::vector<uint32_t>& out) const {
  out.clear();
  uint32_t s = start;
  while (s != kEnd) {
    if (s >= fat.size() || out.size() > fat.size()) return false;  // out of range or a loop
    out.push_back(s);
    s = fat[s];
  }
  return true;
}

// With 512-byte sectors 128 entries fit in one, so sector 130 is entry 2 of fatSectors_[1], 8
// bytes in.
uint64_t Ole2File::fatEntryOffset(uint32_t sid) const {
  uint32_t per = ssize_ / 4;
  return sectorOffset(fatSectors_[sid / per]) + uint64_t(sid % per) * 4;
}

uint64_t Ole2File::miniFatEntryOffset(uint32_t msid) const {
  uint32_t per = ssize_ / 4;
  return sectorOffset(miniFatChain_[msid / per]) + uint64_t(msid % per) * 4;
}

uint64_t Ole2File::dirEntryOffset(uint32_t idx) const {
  uint32_t per = ssize_ / 128;
  return sectorOffset(dirChain_[idx / per]) + uint64_t(idx % per) * 128;
}

// The buffer is not copied, so it must outlive later read() calls. A false result can leave
// streams_ partly filled; use the stream list only after true.
bool Ole2File::parse(const uint8_t* d, size_t len) {
  streams_.clear();
  rootNames_.clear();
  if (!isOle2(d, len)) return false;
  data_ = d;
  len_ = len;
  shift_ = rd16(d + 0x1E);
  if (shift_ != 9 && shift_ != 12) return false;
  // The mini sector size must be 64 bytes (1 << 6), because the code below uses 64 as a constant.
  if (rd16(d + 0x20) != 6) return false;
  ssize_ = 1u << shift_;
  miniCutoff_ = rd32(d + 0x38);
  uint32_t nFat = rd32(d + 0x2C);
  uint32_t firstDir = rd32(d + 0x30);
  uint32_t firstMiniFat = rd32(d + 0x3C);
  uint32_t firstDifat = rd32(d + 0x44);
  uint32_t nDifat = rd32(d + 0x48);
  // Whole sectors only: a truncated last sector is not used.
  uint64_t nSectors = len > ssize_ ? (len - ssize_) / ssize_ : 0;
  if (nFat == 0 || nFat > nSectors || nSectors > kMaxSectors) return false;

  // FAT sector list: 109 entries in the header, then the DIFAT chain.
  fatSectors_.clear();
  for (uint32_t i = 0; i < 109 && fatSectors_.size() < nFat; ++i) {
    uint32_t s = rd32(d + 0x4C + 4 * i);
    if (s == kFree || s == kEnd) break;
    fatSectors_.push_back(s);
  }
  uint32_t difat = firstDifat;
  for (uint32_t n = 0; fatSectors_.size() < nFat && n < nDifat; ++n) {
    if (difat >= nSectors) return false;
    const uint8_t* p = d + sectorOffset(difat);
    // The last word of a DIFAT sector links to the next one, so a 512-byte sector lists at most
    // 127 FAT sectors.
    for (uint32_t i = 0; i + 1 < ssize_ / 4 && fatSectors_.size() < nFat; ++i) {
      uint32_t s = rd32(p + 4 * i);
      if (s == kFree || s == kEnd) break;
      fatSectors_.push_back(s);
    }
    difat = rd32(p + ssize_ - 4);
  }
  if (fatSectors_.size() != nFat) return false;
  // chain() checks sector numbers against the table's size only. Cutting fat_ to the whole sectors
  // present is what keeps every later sectorOffset() read inside the buffer.
  fat_.clear();
  for (uint32_t s : fatSectors_) {
    if (s >= nSectors) return false;
    const uint8_t* p = d + sectorOffset(s);
    for (uint32_t i = 0; i < ssize_ / 4; ++i) fat_.push_back(rd32(p + 4 * i));
  }
  // Sectors past the end of the file are unusable.
  if (fat_.size() > nSectors) fat_.resize(nSectors);

  if (!chain(firstDir, fat_, dirChain_) || dirChain_.empty()) return false;
  std::vector<DirEntry> dir;
  for (size_t k = 0; k < dirChain_.size() * (ssize_ / 128); ++k) {
    const uint8_t* p = d + dirEntryOffset(uint32_t(k));
    DirEntry e;
    uint16_t nameLen = rd16(p + 64);
    // nameLen counts bytes including the closing zero character: "VBA" has 8, and the loop reads
    // at 0, 2 and 4.
    for (uint16_t i = 0; i + 2 < nameLen && i < 62; i += 2) {
      uint16_t ch = rd16(p + i);
      e.name += ch < 0x80 ? char(ch) : '?';
    }
    e.type = p[66];
    e.left = rd32(p + 68);
    e.right = rd32(p + 72);
    e.child = rd32(p + 76);
    e.start = rd32(p + 116);
    e.size = rd32(p + 120);
    if (shift_ == 12) e.size |= uint64_t(rd32(p + 124)) << 32;
    dir.push_back(e);
  }
  if (dir.empty() || dir[0].type != 5) return false;

  // Mini stream (held in the root entry's chain) and its FAT.
  rootChain_.clear();
  miniFat_.clear();
  miniFatChain_.clear();
  if (dir[0].start != kEnd && !chain(dir[0].start, fat_, rootChain_)) return false;
  if (firstMiniFat != kEnd && firstMiniFat != kFree) {
    if (!chain(firstMiniFat, fat_, miniFatChain_)) return false;
    for (uint32_t s : miniFatChain_) {
      const uint8_t* p = d + sectorOffset(s);
      for (uint32_t i = 0; i < ssize_ / 4; ++i) miniFat_.push_back(rd32(p + 4 * i));
    }
  }
  // Mini sectors beyond the root chain's capacity are dropped, so that a number accepted by
  // chain() is a valid index into rootChain_ once scaled below.
  uint64_t miniCap = uint64_t(rootChain_.size()) << shift_;
  if (miniFat_.size() > miniCap / 64) miniFat_.resize(miniCap / 64);

  // Walk the storage tree; each entry is visited at most once.
  std::vector<bool> seen(dir.size(), false);
  struct Item {
    uint32_t idx;
    std::string prefix;
    bool macro;
  };
  std::vector<Item> work;
  work.push_back({dir[0].child, "", false});
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (it.idx == kNoStream) continue;
    if (it.idx >= dir.size() || seen[it.idx]) return false;
    seen[it.idx] = true;
    const DirEntry& e = dir[it.idx];
    work.push_back({e.left, it.prefix, it.macro});
    work.push_back({e.right, it.prefix, it.macro});
    if (it.prefix.empty()) rootNames_.push_back(e.name);
    if (e.type == 1) {
      // The macro flag passes down to everything inside a macro storage, and siblings keep the
      // flag of their parent.
      work.push_back({e.child, it.prefix + e.name + "/", it.macro || isMacroStorage(e.name)});
    } else if (e.type == 2) {
      Ole2Stream s;
      s.path = it.prefix + e.name;
      s.dirIndex = it.idx;
      s.size = e.size;
      s.inMacroStorage = it.macro;
      s.mini = e.size < miniCutoff_;
      if (e.size > 0) {
        if (s.mini) {
          if (!chain(e.start, miniFat_, s.sectors)) return false;
          for (uint32_t ms : s.sectors) {
            uint64_t pos = uint64_t(ms) * 64;
            // Mini sector 9 starts at 576 in the mini stream; with 512-byte sectors that is 64
            // bytes into rootChain_[1].
            uint64_t off = sectorOffset(rootChain_[pos >> shift_]) + (pos & (ssize_ - 1));
            s.extents.push_back({off, 64});
          }
        } else {
          if (!chain(e.start, fat_, s.sectors)) return false;
          for (uint32_t rs : s.sectors) s.extents.push_back({sectorOffset(rs), ssize_});
        }
        // Trim to the stream's size and to the file; merge neighbours.
        uint64_t left = e.size;
        std::vector<std::pair<uint64_t, uint32_t>> merged;
        // A 1000-byte stream in two adjacent 512-byte sectors takes 512 and then 488 bytes, which
        // merge into one extent of 1000.
        for (auto [off, n] : s.extents) {
          if (left == 0) break;
          uint64_t take = std::min<uint64_t>(n, left);
          if (off >= len) break;
          take = std::min<uint64_t>(take, len - off);
          if (!merged.empty() && merged.back().first + merged.back().second == off)
            merged.back().second += uint32_t(take);
          else
            merged.push_back({off, uint32_t(take)});
          left -= take;
          if (take < n) break;
        }
        s.extents = std::move(merged);
      }
      streams_.push_back(std::move(s));
    }
  }
  return true;
}

// The extents were cut at the end of the file, so the result can be shorter than s.size.
std::vector<uint8_t> Ole2File::read(const Ole2Stream& s) const {
  std::vector<uint8_t> out;
  out.reserve(s.size);
  for (auto [off, n] : s.extents) out.insert(out.end(), data_ + off, data_ + off + n);
  return out;
}

bool Ole2File::hasStream(const char* name) const {
  for (auto& n : rootNames_)
    if (n == name) return true;
  return false;
}

// buf must have the layout of the parsed bytes, as all offsets come from the tables parse() built.
// Those tables are not changed, so freeing one entry in buf cannot upset the lookup of the next.
int Ole2File::stripMacros(uint8_t* buf) const {
  int count = 0;
  for (auto& s : streams_) {
    if (!s.inMacroStorage) continue;
    for (auto [off, n] : s.extents) std::memset(buf + off, 0, n);
    for (uint32_t sid : s.sectors) {
      uint64_t off = s.mini ? miniFatEntryOffset(sid) : fatEntryOffset(sid);
      if (off + 4 <= len_) wr32(buf + off, kFree);
    }
    // The directory entry keeps its name and type; only its start and size are reset, so the tree
    // links stay valid.
    uint64_t de = dirEntryOffset(s.dirIndex);
    wr32(buf + de + 116, kEnd);
    wr32(buf + de + 120, 0);
    wr32(buf + de + 124, 0);
    ++count;
  }
  return count;
}

}  // namespace qore
