// Size-limit cutting on character boundaries of the output charset.
#include "dxcomm/dmc_cutstr.h"

#include <cstring>

namespace {

// The kUnit2, kUnit4, kIso2022 and kSingle cases each have their own cutting rule in CutStr; the
// other known ones are walked character by character through charLen.
enum Method { kSjis, kUnit2, kUnit4, kUtf8, kEuc, kIso2022, kDbcs, kSingle, kUnknown };

struct Known {
    const char *name;
    size_t compare;  // bytes of the name that must match
    Method method;
};

// The first match on compare bytes wins, so order matters: EUC-JP-FIX has to stand before EUC-JP,
// whose 6 bytes would match it too. Matching by prefix also lets a name such as UTF-16LE find
// UTF-16.
const Known kKnown[] = {
    {"Shift_JIS", 9, kSjis},       {"WINDOWS31J", 10, kSjis},     {"ISO-10646-UCS-2", 15, kUnit2},
    {"ISO-10646-UCS-4", 15, kUnit4}, {"UTF-16", 6, kUnit2},       {"UTF-8", 5, kUtf8},
    {"EUC-JP-FIX", 10, kUnit2},    {"EUC-JP", 6, kEuc},           {"ISO-2022-JP", 11, kIso2022},
    {"ChineseGBK", 10, kDbcs},     {"ChineseBIG5", 10, kDbcs},    {"KoreanKSC", 9, kDbcs},
    {"ISO8859-1", 9, kSingle},
};

const unsigned char CR = 13, LF = 10, ESC = 27;

Method methodOf(const char *charset) {
    if (!charset) return kUnknown;
    for (const Known &k : kKnown) {
        if (std::strncmp(charset, k.name, k.compare) == 0) return k.method;
    }
    return kUnknown;
}

// Length of the character starting at t[i] for the byte-walking methods.
int charLen(Method m, const unsigned char *t, int i, int length) {
    unsigned char b = t[i];
    switch (m) {
    case kSjis:
        return ((b >= 0x81 && b <= 0x9F) || b >= 0xE0) ? 2 : 1;
    case kDbcs:
        return b >= 0x81 ? 2 : 1;
    case kEuc:
        if ((b >= 0xA1 && b <= 0xDF) || b == 0x8E) return 2;
        if (b == 0x8F) return (i + 1 < length && t[i + 1] >= 0xA1 && t[i + 1] <= 0xDF) ? 3 : 2;
        return 1;
    case kUtf8:
        if (b <= 0xBF) return 1;
        if (b <= 0xDF) return 2;
        if (b <= 0xEF) return 3;
        if (b <= 0xF7) return 4;
        if (b <= 0xFB) return 5;
        if (b <= 0xFD) return 6;
        return 1;
    default:
        return 1;
    }
}

// Rounds p down to a whole unit, then steps back one more if that would part CR from LF. Both ends
// of the unit are tested, so either byte order works. With 00 41 00 0D 00 0A and p = 5, q becomes
// 4, the units around it are CR and LF, and the result is 2.
int cutUnits(const unsigned char *t, int length, int p, int unit) {
    int q = p - p % unit;
    if (q < unit || q + unit > length) return q;
    const unsigned char *prev = t + q - unit, *next = t + q;
    if ((prev[0] == CR || prev[unit - 1] == CR) && (next[0] == LF || next[unit - 1] == LF)) return q - unit;
    return q;
}

int cutIso2022(const unsigned char *t, int length, int p) {
    enum { kNone, kOne, kTwo } mode = kOne;
    bool mark = false;
    int i = 0;
    while (i < p) {
        if (t[i] == CR) {
            mark = false;
        } else if (t[i] == ESC) {
            // An escape is taken only together with the character after it, hence 4 bytes here and
            // 5 for the two-byte set. If they don't fit, the cut falls before the escape, so the
            // output doesn't end in a bare mode switch.
            if (p - i >= 4 && t[i + 1] == '(') {
                mode = kOne;
                // Remembers that this CR directly follows its escape, so that the CR LF step-back
                // below drops the escape as well (p - 4).
                if (t[i + 3] == CR) mark = true;
                i += 3;
            } else if (p - i >= 5 && t[i + 1] == '$') {
                mode = kTwo;
                i += 3;
            } else {
                mode = kNone;
            }
        }
        if (mode == kNone) break;
        if (mode == kOne) {
            i += 1;
        } else {
            if (i + 2 > p) break;
            i += 2;
        }
    }
    if (i == p && t[p - 1] == CR && p < length && t[p] == LF) return mark ? p - 4 : p - 1;
    return i;
}

}  // namespace

extern "C" int CutStr(const char *text, int length, int limit, const char *charset) {
    if (length < 0) length = 0;
    int p = limit < 0 ? 0 : limit;
    if (p > length) p = length;
    Method m = methodOf(charset);
    // An unknown or null charset returns the whole length with the limit not applied, even for a
    // limit of 0.
    if (m == kUnknown) return length;
    if (p == 0) return 0;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    switch (m) {
    case kUnit2:
        return cutUnits(t, length, p, 2);
    case kUnit4:
        return cutUnits(t, length, p, 4);
    case kIso2022:
        return cutIso2022(t, length, p);
    case kSingle:
        if (t[p - 1] == CR && p < length && t[p] == LF) return p - 1;
        return p;
    default:
        break;
    }
    int i = 0;
    while (i < p) {
        int n = charLen(m, t, i, length);
        // A character that would cross the limit is left out whole: Shift_JIS 41 82 A0 with limit
        // 2 gives 1.
        if (i + n > p) break;
        i += n;
    }
    if (i == p && t[p - 1] == CR && p < length && t[p] == LF) return p - 1;
    return i;
}
