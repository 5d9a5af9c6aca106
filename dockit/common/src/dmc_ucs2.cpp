// UCS-2 <-> Shift_JIS scalar mapping, character classes and UCS-2 strings.
#include "dxcomm/dmc_ucs2.h"

#include "sjis_tables.inc"

extern "C" {

// Inclusive ranges of double-byte codes, walked in order by DMC_isjis until the pair of zeros,
// which must stay last.
const uint16_t ExistJisTBL[][2] = {
    {0x8140, 0x81AC}, {0x81B8, 0x81BF}, {0x81C8, 0x81CE}, {0x81DA, 0x81E8}, {0x81F0, 0x81F7},
    {0x81FC, 0x81FC}, {0x824F, 0x8258}, {0x8260, 0x8279}, {0x8281, 0x829A}, {0x829F, 0x82F1},
    {0x8340, 0x8396}, {0x839F, 0x83B6}, {0x83BF, 0x83D6}, {0x8440, 0x8460}, {0x8470, 0x8491},
    {0x849F, 0x84BE}, {0x889F, 0x9872}, {0x989F, 0x9FFC}, {0xE040, 0xEAA4}, {0, 0},
};

// The table starts at code 0x20, so 0x41 reads index 0x21 and the highest index is 0xFFDF. Control
// codes, tab and line feed included, give 0.
uint16_t DMC_sjistounicode(unsigned int code) {
    code &= 0xFFFF;
    return code < 0x20 ? 0 : JmsToUcs[code - 0x20];
}

uint16_t DMC_unicodetosjis(unsigned int ucs) {
    ucs &= 0xFFFF;
    return ucs < 0x20 ? 0 : UcsToJms[ucs - 0x20];
}

int DMC_isucs2alnum(unsigned int c) {
    c &= 0xFFFF;
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int DMC_isucs2ascii(unsigned int c) { return (c & 0xFFFF) <= 0x7F; }

int DMC_isucs2cntrl(unsigned int c) {
    c &= 0xFFFF;
    return c < 0x20 || c == 0x7F;
}

int DMC_isucs2digit(unsigned int c) {
    c &= 0xFFFF;
    return c >= '0' && c <= '9';
}

// Returns the code itself when it lies in a listed range, otherwise 0. Single-byte codes fail at
// once because their high byte is 0.
uint16_t DMC_isjis(unsigned int code) {
    code &= 0xFFFF;
    unsigned lo = code & 0xFF;
    if ((code >> 8) == 0 || lo < 0x30 || lo > 0xFC) return 0;
    for (const auto *r = ExistJisTBL; r[0][0] || r[0][1]; ++r) {
        if (code >= r[0][0] && code <= r[0][1]) return static_cast<uint16_t>(code);
    }
    return 0;
}

// The single-byte counterpart of DMC_isjis: printable ASCII and 0xA0 to 0xDF.
uint16_t DMC_isank(unsigned int code) {
    code &= 0xFFFF;
    if ((code >= 0x20 && code <= 0x7E) || (code >= 0xA0 && code <= 0xDF)) return static_cast<uint16_t>(code);
    return 0;
}

// The test runs on the Shift_JIS code, but the value returned is the UCS-2 character passed in, as
// in the three functions below.
uint16_t DMC_isucs2jis(unsigned int c) {
    return DMC_isjis(DMC_unicodetosjis(c)) ? static_cast<uint16_t>(c) : 0;
}

uint16_t DMC_isucs2ank(unsigned int c) {
    return DMC_isank(DMC_unicodetosjis(c)) ? static_cast<uint16_t>(c) : 0;
}

uint16_t DMC_isucs2zenhira(unsigned int c) {
    uint16_t s = DMC_unicodetosjis(c);
    return (s >= 0x829F && s <= 0x82F1) ? static_cast<uint16_t>(c) : 0;
}

uint16_t DMC_isucs2zenkata(unsigned int c) {
    uint16_t s = DMC_unicodetosjis(c);
    return (s >= 0x8340 && s <= 0x8396) ? static_cast<uint16_t>(c) : 0;
}

// Counts 16-bit units, not bytes, so callers double it for a byte size.
size_t DMC_ucs2strlen(const uint16_t *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

uint16_t *DMC_ucs2strcpy(uint16_t *dst, const uint16_t *src) {
    size_t i = 0;
    // The test comes after the copy, so the terminator is copied too and dst needs one unit more
    // than the length of src.
    do {
        dst[i] = src[i];
    } while (src[i++]);
    return dst;
}

// Unlike strncpy it always terminates and never pads, so dst needs room for n + 1 units when src
// is n or longer.
uint16_t *DMC_ucs2strncpy(uint16_t *dst, const uint16_t *src, size_t n) {
    size_t i = 0;
    while (i < n && src[i]) {
        dst[i] = src[i];
        ++i;
    }
    dst[i] = 0;
    return dst;
}

uint16_t *DMC_ucs2strcat(uint16_t *dst, const uint16_t *src) {
    DMC_ucs2strcpy(dst + DMC_ucs2strlen(dst), src);
    return dst;
}

uint16_t *DMC_ucs2strchr(const uint16_t *s, unsigned int c) {
    c &= 0xFFFF;
    // Unlike strchr, a search for 0 finds nothing instead of the terminator.
    if (c == 0) return nullptr;
    for (; *s; ++s) {
        if (*s == c) return const_cast<uint16_t *>(s);
    }
    return nullptr;
}

int DMC_ucs2strncmp(const uint16_t *a, const uint16_t *b, size_t n) {
    // The loop below stops at unit n - 1 at the latest and the comparison after it reads that
    // unit, so n must be at least 1 there.
    if (n == 0) return 0;
    size_t i = 0;
    while (i + 1 < n && a[i] == b[i] && a[i] != 0) ++i;
    if (a[i] == b[i]) return 0;
    return a[i] > b[i] ? 1 : -1;
}

int DMC_ucs2strcmp(const uint16_t *a, const uint16_t *b) {
    size_t i = 0;
    while (a[i] == b[i] && a[i] != 0) ++i;
    if (a[i] == b[i]) return 0;
    return a[i] > b[i] ? 1 : -1;
}

// Changes the string in place and touches only A to Z; full-width and accented letters stay as
// they are.
uint16_t *DMC_ucs2strlwr(uint16_t *s) {
    for (uint16_t *p = s; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<uint16_t>(*p + 32);
    }
    return s;
}

uint16_t *DMC_ucs2strupr(uint16_t *s) {
    for (uint16_t *p = s; *p; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<uint16_t>(*p - 32);
    }
    return s;
}

}  // extern "C"
