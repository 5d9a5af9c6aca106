// Byte-order readers and the shape-text reader of the office filters. Kept
// here until the filters share one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace words {

inline int IsCPUBigEndian() {
    uint16_t v = 0x1234;
    unsigned char b;
    std::memcpy(&b, &v, 1);
    return b == 0x12;
}

// The value of the bytes in host order, reversed when swap is 1.
inline uint16_t getWord(const unsigned char *p, int swap) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return swap ? uint16_t(v >> 8 | v << 8) : v;
}
inline uint32_t getDWord(const unsigned char *p, int swap) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

// Text of a shape property record: the length from property 192, the bytes
// after the property table. 0 with the text in out (at most 512 bytes) and
// its length in *len; 1 when there is none. *len holds the record length on
// entry.
inline int artWord(uint16_t header, const unsigned char *body, unsigned char *out, uint32_t *len, int swap) {
    if (header < 1 || !body || !out || !len) return 1;
    uint32_t recLen = *len;
    uint32_t n = (header >> 4) & 0xFF;
    if (uint64_t(n) * 6 > recLen) return 1;
    int64_t textLen = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *e = body + size_t(i) * 6;
        if ((getWord(e, swap) & 0xFFF) == 192) textLen = int32_t(getDWord(e + 2, swap));
    }
    if (textLen < 0 || textLen > 512 || recLen < 6 || uint64_t(textLen) > recLen - 6 ||
        uint64_t(n) * 6 + uint64_t(textLen) > recLen)
        return 1;
    std::memcpy(out, body + size_t(n) * 6, size_t(textLen));
    *len = uint32_t(textLen);
    return 0;
}

}  // namespace words
