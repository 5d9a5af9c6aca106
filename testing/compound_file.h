// Compound documents made byte by byte for the tests: whole, or damaged at
// a known place afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

inline void put16(std::string& s, size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// A compound document as office programs write it: 512-byte sectors, the
// FAT in sector 0, the directory in sector 1 (the root, then the streams as
// right siblings of each other; three at most), each stream in sectors of
// its own from sector 2 on. Every stream is made at least 4096 bytes long,
// so that none lies in the mini stream.
inline std::string compoundFile(const std::vector<std::pair<std::string, std::string>>& streams) {
  const uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD, kNone = 0xFFFFFFFF;
  std::string head(512, '\0'), fat(512, '\xFF'), dir(512, '\0'), data;
  head.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(head, 0x18, 0x3E);
  put16(head, 0x1A, 3);
  put16(head, 0x1C, 0xFFFE);
  put16(head, 0x1E, 9);
  put16(head, 0x20, 6);
  put32(head, 0x2C, 1);     // FAT sectors
  put32(head, 0x30, 1);     // first directory sector
  put32(head, 0x38, 4096);  // mini stream cutoff
  put32(head, 0x3C, kEnd);
  put32(head, 0x44, kEnd);
  for (int i = 0; i < 109; ++i) put32(head, 0x4C + 4 * i, i == 0 ? 0 : kFree);
  put32(fat, 0, kFatSector);
  put32(fat, 4, kEnd);
  auto entry = [&](size_t idx, const std::string& name, char type, uint32_t right, uint32_t child, uint32_t start,
                   uint32_t size) {
    size_t at = 128 * idx;
    for (size_t i = 0; i < name.size(); ++i) put16(dir, at + 2 * i, static_cast<unsigned char>(name[i]));
    put16(dir, at + 64, static_cast<unsigned>((name.size() + 1) * 2));
    dir[at + 66] = type;
    dir[at + 67] = 1;
    put32(dir, at + 68, kNone);
    put32(dir, at + 72, right);
    put32(dir, at + 76, child);
    put32(dir, at + 116, start);
    put32(dir, at + 120, size);
  };
  entry(0, "Root Entry", 5, kNone, streams.empty() ? kNone : 1, kEnd, 0);
  uint32_t next = 2;
  for (size_t k = 0; k < streams.size() && k < 3; ++k) {
    std::string body = streams[k].second;
    if (body.size() < 4096) body.resize(4096, ' ');
    uint32_t n = static_cast<uint32_t>((body.size() + 511) / 512);
    entry(k + 1, streams[k].first, 2, k + 1 < streams.size() ? static_cast<uint32_t>(k + 2) : kNone, kNone, next,
          static_cast<uint32_t>(body.size()));
    for (uint32_t i = 0; i < n; ++i) put32(fat, 4 * (next + i), i + 1 < n ? next + i + 1 : kEnd);
    body.resize(n * 512, '\0');
    data += body;
    next += n;
  }
  return head + fat + dir + data;
}

}  // namespace kvtest
