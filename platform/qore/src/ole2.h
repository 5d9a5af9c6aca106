// Reader of OLE2 compound documents, enough to scan their streams and to
// empty the macro streams in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qore {

struct Ole2Stream {
  std::string path;         // storage names and the stream name, joined by '/'
  uint32_t dirIndex = 0;
  uint64_t size = 0;
  bool mini = false;
  bool inMacroStorage = false;
  std::vector<std::pair<uint64_t, uint32_t>> extents;  // file offset, length
  std::vector<uint32_t> sectors;                       // its chain (mini or regular)
};

class Ole2File {
 public:
  static bool isOle2(const uint8_t* data, size_t len);
  // False when the file is not a compound document or is damaged.
  bool parse(const uint8_t* data, size_t len);
  const std::vector<Ole2Stream>& streams() const { return streams_; }
  std::vector<uint8_t> read(const Ole2Stream& s) const;
  bool hasStream(const char* name) const;  // a stream of that name directly below the root
  // Empties every stream of the macro storages in buf (a writable copy of the
  // parsed bytes): data zeroed, sectors freed, size 0. Returns the number emptied.
  int stripMacros(uint8_t* buf) const;

 private:
  bool chain(uint32_t start, const std::vector<uint32_t>& fat, std::vector<uint32_t>& out) const;
  uint64_t sectorOffset(uint32_t sid) const { return (uint64_t(sid) + 1) << shift_; }
  uint64_t fatEntryOffset(uint32_t sid) const;
  uint64_t miniFatEntryOffset(uint32_t msid) const;
  uint64_t dirEntryOffset(uint32_t idx) const;

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  unsigned shift_ = 9;
  uint32_t ssize_ = 512;
  uint32_t miniCutoff_ = 4096;
  std::vector<uint32_t> fatSectors_, fat_, miniFatChain_, miniFat_, dirChain_, rootChain_;
  std::vector<Ole2Stream> streams_;
  std::vector<std::string> rootNames_;
};

}  // namespace qore
