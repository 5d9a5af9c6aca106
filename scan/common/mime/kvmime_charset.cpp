// Character sets of file names: Latin-1, Japanese (JIS, Shift-JIS, EUC-JP),
// GB2312 encoded words, and their conversion to LMBCS.
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>

#include "kvmime.h"
#include "kvmime_internal.h"
#include "kvmime_sys.h"

// Converts names and header texts from several encodings to LMBCS, with vxOsTranslateAsciiToLMBCS
// choosing the route. It looks for JIS escapes and encoded-word prefixes first; Japanese text is
// brought to 7-bit JIS and then written as Shift-JIS pairs with a group byte, GB2312 words are
// decoded and prefixed directly, and other encoded words go through UTF-8. Text without such marks
// is mapped byte by byte through ascToLMB, unless the language settings say Japanese.
// LanguageContext holds the growing buffer of encode_str and must be initialized, prepared,
// written, released and finalized in that order. Functions that return converted text as a pointer
// hand over malloc memory, which the caller frees.
unsigned char ascToLMB[256];
// Set once the table is filled. conAsciiToLMBCS checks it, but ascToLMB is visible outside and
// holds zeros until initAscToLMB has run, so code that reads the table directly must call that
// first.
static bool g_ascToLMBBuilt = false;

void initAscToLMB() {
    static const unsigned char low[32] = {0xC4, 0xB3, 0xC0, 0xD9, 0xBF, 0xDA, 0xC3, 0xC1,
                                          0xB4, 0xC2, 0xC5, 0xB0, 0xB1, 0xB2, 0xD5, 0xF2,
                                          0xCD, 0xBA, 0xC8, 0xBC, 0xBB, 0xC9, 0xCC, 0xCA,
                                          0xB9, 0xCB, 0xCE, 0xDF, 0xDC, 0xDB, 0xFE, 0x9F};
    // Latin-1 0xA0..0xFF as code page 850 holds them
    static const unsigned char high[96] = {
        0xFF, 0xAD, 0xBD, 0x9C, 0xCF, 0xBE, 0xDD, 0xF5, 0xF9, 0xB8, 0xA6, 0xAE, 0xAA, 0xF0,
        0xA9, 0xEE, 0xF8, 0xF1, 0xFD, 0xFC, 0xEF, 0xE6, 0xF4, 0xFA, 0xF7, 0xFB, 0xA7, 0xAF,
        0xAC, 0xAB, 0xF3, 0xA8, 0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80, 0xD4, 0x90,
        0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8, 0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x9E,
        0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1, 0x85, 0xA0, 0x83, 0xC6, 0x84, 0x86,
        0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B, 0xD0, 0xA4, 0x95, 0xA2,
        0x93, 0xE4, 0x94, 0xF6, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0xEC, 0xE7, 0x98};
    // The three loops cover 128 + 32 + 96 = 256 entries, so each byte value has a mapping; the
    // first half maps to itself.
    for (int i = 0; i < 128; ++i) ascToLMB[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 32; ++i) ascToLMB[0x80 + i] = low[i];
    for (int i = 0; i < 96; ++i) ascToLMB[0xA0 + i] = high[i];
    g_ascToLMBBuilt = true;
}

// Stops at length, at a NUL or when out is full, whichever comes first, and returns the bytes
// written without the NUL. One input byte gives one output byte, so outSize of length + 1 is
// enough. A null text yields an empty string.
int conAsciiToLMBCS(const char* text, int length, char* out, int outSize) {
    if (!out || outSize <= 0) return 0;
    if (!g_ascToLMBBuilt) initAscToLMB();
    int n = 0;
    for (int i = 0; text && i < length && text[i] && n < outSize - 1; ++i)
        out[n++] = static_cast<char>(ascToLMB[static_cast<unsigned char>(text[i])]);
    out[n] = 0;
    return n;
}

// Works in place: the write pointer never passes the read pointer, so the text can only get
// shorter.
void strip_crlf(char* text) {
    if (!text) return;
    char* w = text;
    for (char* r = text; *r; ++r)
        if (*r != '\r' && *r != '\n') *w++ = *r;
    *w = 0;
}

// ------------------------------------------------------------------ growing buffer

void LanguageInitialize(LanguageContext* ctx) { memset(ctx, 0, sizeof *ctx); }

// Clearing the context after the free leaves a null buffer, so a second call does no harm and
// write_tmpm refuses to write.
void LanguageFinalize(LanguageContext* ctx) {
    free(ctx->buffer);
    memset(ctx, 0, sizeof *ctx);
}

// Frees the buffer of an earlier run, so ctx must have gone through LanguageInitialize before the
// first call; otherwise free would get a random pointer. A size of 0 or less becomes 1 to leave
// room for the NUL, and a step of 0 or less becomes 512, since write_tmpm divides by it.
int prepare_tmpm(LanguageContext* ctx, int size, int step) {
    free(ctx->buffer);
    ctx->buffer = static_cast<char*>(malloc(static_cast<size_t>(size > 0 ? size : 1)));
    if (!ctx->buffer) {
        memset(ctx, 0, sizeof *ctx);
        return 0;
    }
    ctx->capacity = size > 0 ? size : 1;
    ctx->step = step > 0 ? step : 512;
    ctx->length = 0;
    ctx->buffer[0] = 0;
    return 1;
}

// Appends and keeps the buffer NUL-terminated. On failure it returns 0 and the earlier content
// stays as it was. The text must not point into ctx->buffer, because realloc may move that block.
int write_tmpm(LanguageContext* ctx, const char* text, size_t length) {
    if (!ctx->buffer) return 0;
    size_t need = static_cast<size_t>(ctx->length) + length + 1;
    if (need > static_cast<size_t>(ctx->capacity)) {
        size_t cap = static_cast<size_t>(ctx->capacity);
        size_t step = static_cast<size_t>(ctx->step);
        // Rounds the shortfall up to whole steps. With capacity 512, length 510 and 5 new bytes,
        // need is 516, the shortfall of 4 becomes one step of 512, and the capacity grows to 1024.
        cap += ((need - cap + step - 1) / step) * step;
        // Capacity and length are 32-bit signed fields, so a larger size could not be stored in
        // them.
        if (cap > 0x7FFFFFFF) return 0;
        // The result goes to a separate pointer first: when realloc fails, the old block is still
        // valid and still owned by ctx.
        char* b = static_cast<char*>(realloc(ctx->buffer, cap));
        if (!b) return 0;
        ctx->buffer = b;
        ctx->capacity = static_cast<int32_t>(cap);
    }
    memcpy(ctx->buffer + ctx->length, text, length);
    ctx->length += static_cast<int32_t>(length);
    ctx->buffer[ctx->length] = 0;
    return 1;
}

// Passes ownership of the buffer to the caller, who must free it. LanguageFinalize then has
// nothing left to free, and further writes fail until prepare_tmpm is called again.
char* release_tmpm(LanguageContext* ctx) {
    char* r = ctx->buffer;
    ctx->buffer = nullptr;
    ctx->capacity = 0;
    ctx->length = 0;
    return r;
}

// ------------------------------------------------------------------ base64, quoted-printable

char* to_base64(const unsigned char* data, size_t length, size_t* outLength) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // The NUL comes on top and is not counted in outLength.
    size_t n = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(malloc(n + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < length) v |= data[i + 2];
        out[o++] = a[(v >> 18) & 63];
        out[o++] = a[(v >> 12) & 63];
        // A byte that is missing from the last group shows as '=', so a single byte ends in "=="
        // and two bytes end in "=".
        out[o++] = i + 1 < length ? a[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? a[v & 63] : '=';
    }
    out[o] = 0;
    if (outLength) *outLength = o;
    return out;
}

unsigned char* from_base64(const char* data, size_t length, size_t* outLength) {
    // Room for the full groups, up to two bytes of an incomplete last group, and the NUL. For
    // length 7 this is 3 + 4 = 7 bytes, of which at most 3 + 2 + 1 are used.
    auto* out = static_cast<unsigned char*>(malloc(length / 4 * 3 + 4));
    if (!out) return nullptr;
    size_t o = 0;
    uint32_t accu = 0;
    int phase = 0;
    for (size_t i = 0; i < length; ++i) {
        int v = mm64_decode(static_cast<unsigned char>(data[i]));
        // A value of 64 ends the data, while 65 skips the character without advancing the phase,
        // so skipped characters may stand in the middle of a group.
        if (v == 64) break;
        if (v == 65) continue;
        accu = (accu << 6) | static_cast<uint32_t>(v);
        if (++phase == 4) {
            out[o++] = static_cast<unsigned char>(accu >> 16);
            out[o++] = static_cast<unsigned char>(accu >> 8);
            out[o++] = static_cast<unsigned char>(accu);
            phase = 0;
            accu = 0;
        }
    }
    // Two characters left over carry 12 bits, of which the low 4 are padding; three carry 18 bits
    // with 2 of padding. "QUI=" gives 0x10508, and shifting by 10 and by 2 yields 0x41 and 0x42,
    // "AB". A single leftover character holds too few bits for a byte and is dropped.
    if (phase == 2) out[o++] = static_cast<unsigned char>(accu >> 4);
    if (phase == 3) {
        out[o++] = static_cast<unsigned char>(accu >> 10);
        out[o++] = static_cast<unsigned char>(accu >> 2);
    }
    out[o] = 0;
    if (outLength) *outLength = o;
    return out;
}

static int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Output is never longer than the input, so length + 1 bytes are enough. A '=' that starts neither
// a CR LF line break nor two hex digits makes the whole call fail with null, and the callers then
// treat the word as not decodable.
unsigned char* from_qprint(const char* data, size_t length, size_t* outLength) {
    auto* out = static_cast<unsigned char*>(malloc(length + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != '=') {
            out[o++] = static_cast<unsigned char>(data[i]);
            continue;
        }
        // A '=' right before CR LF is a soft line break: all three characters vanish from the
        // output.
        if (i + 2 < length + 0 && data[i + 1] == '\r' && data[i + 2] == '\n') {
            i += 2;
            continue;
        }
        int hi = i + 1 < length ? hexDigit(static_cast<unsigned char>(data[i + 1])) : -1;
        int lo = i + 2 < length ? hexDigit(static_cast<unsigned char>(data[i + 2])) : -1;
        if (hi < 0 || lo < 0) {
            free(out);
            return nullptr;
        }
        out[o++] = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
    }
    out[o] = 0;
    if (outLength) *outLength = o;
    return out;
}

// ------------------------------------------------------------------ detection

namespace {

// Each prefix must end with the encoding letter and a '?', because decode_str reads the letter two
// characters before the end of the prefix.
const char* const kJapanesePrefixes[] = {"=?ISO-2022-JP?B?", "=?ISO-2022-JP?Q?", "=?SHIFT_JIS?B?",
                                         "=?SHIFT_JIS?Q?",   "=?EUC-JP?B?",      "=?EUC-JP?Q?"};

// The tests run left to right and stop at the first mismatch, so on a NUL-terminated text no byte
// after the NUL is read.
bool isJisEscape(const unsigned char* p) {
    if (p[0] != 0x1B) return false;
    return (p[1] == '$' && p[2] == 'B') ||
           (p[1] == '(' && (p[2] == 'B' || p[2] == 'J' || p[2] == 'I'));
}

// Length of the Japanese encoded-word prefix at p, 0 when there is none.
size_t japanesePrefix(const char* p) {
    for (const char* pre : kJapanesePrefixes)
        if (strncasecmp(p, pre, strlen(pre)) == 0) return strlen(pre);
    return 0;
}

}  // namespace

// The first mark in the text decides: 1 for a JIS escape, 4 for a Japanese encoded word, 6 and 7
// for a GB2312 word in base64 or quoted-printable, 0 for none. Raw 8-bit Shift-JIS or EUC bytes
// are not looked at and also give 0.
int vxAutoDetectMultiOrISO(const char* text) {
    if (!text) return 0;
    for (const char* p = text; *p; ++p) {
        if (*p == 0x1B && isJisEscape(reinterpret_cast<const unsigned char*>(p))) return 1;
        if (p[0] == '=' && p[1] == '?') {
            if (japanesePrefix(p)) return 4;
            if (strncasecmp(p, "=?gb2312?B?", 11) == 0) return 6;
            if (strncasecmp(p, "=?gb2312?Q?", 11) == 0) return 7;
        }
    }
    return 0;
}

// Returns 1 for JIS, 2 for Shift-JIS, 3 for EUC, 4 for Japanese encoded words and 0 for no
// finding. The 7-bit marks only set a fallback; valid 8-bit evidence found afterwards takes
// precedence over them.
int AutoDetect(const char* text) {
    if (!text) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t len = strlen(text);
    int fallback = 0;
    bool escSeen = false;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] == 0x1B && i + 2 < len + 1 && isJisEscape(s + i)) {
            escSeen = true;
            fallback = 1;
            break;
        }
        if (s[i] == '=' && i + 1 < len && s[i + 1] == '?' && !escSeen && japanesePrefix(text + i)) {
            fallback = 4;
            break;
        }
    }
    int eucPairs = 0, eucInvalid = 0;
    for (size_t i = 0; i < len; ++i) {
        if (s[i] < 0x80) continue;
        if (s[i] >= 0xA1 && s[i] <= 0xFE && i + 1 < len && s[i + 1] >= 0xA1 && s[i + 1] <= 0xFE) {
            ++eucPairs;
            ++i;
        } else if (s[i] == 0x8E && i + 1 < len && s[i + 1] >= 0xA1 && s[i + 1] <= 0xDF) {
            ++eucPairs;
            ++i;
        } else {
            eucInvalid = 1;
            break;
        }
    }
    // Many byte pairs are valid in both encodings, so the order matters: 0xB4 0xC1 is one EUC pair
    // but also two half-width kana in Shift-JIS, and this return makes it EUC.
    if (eucPairs && !eucInvalid) return 3;
    int sjPairs = 0, sjKana = 0, sjInvalid = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned c = s[i];
        if (c < 0x80) continue;
        if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) && i + 1 < len &&
            ((s[i + 1] >= 0x40 && s[i + 1] <= 0x7E) || (s[i + 1] >= 0x80 && s[i + 1] <= 0xFC))) {
            ++sjPairs;
            ++i;
        } else if (c >= 0xA1 && c <= 0xDF) {
            ++sjKana;
        } else {
            sjInvalid = 1;
            break;
        }
    }
    if (sjPairs && !sjInvalid) return 2;
    // Text made of half-width kana alone gets this far. A single 0xB1 is invalid as EUC, which
    // scores -20, and counts as one Shift-JIS kana, which scores 1, so the result is 2.
    int euc = 2 * eucPairs - 20 * eucInvalid;
    int sj = 2 * sjPairs + sjKana - 20 * sjInvalid;
    if (euc >= sj && euc >= 0 && !eucInvalid && eucPairs) return 3;
    if (sj >= euc && sj >= 0 && !sjInvalid && (sjPairs || sjKana)) return 2;
    return fallback;
}

// ------------------------------------------------------------------ Japanese conversions

namespace {

// One Shift-JIS lead byte covers two JIS rows, and a second byte below 159 means the odd one. 0x82
// 0xA0 gives (130 - 112) * 2 = 0x24 and 160 - 126 = 0x22; 0x83 0x41 gives (131 - 112) * 2 - 1 =
// 0x25 and 65 - 31 = 0x22. The offset 32 instead of 31 steps over 0x7F, which is not a valid
// second byte.
void sjisToJis(unsigned& c1, unsigned& c2) {
    int adjust = c2 < 159;
    int rowOffset = c1 < 160 ? 112 : 176;
    int cellOffset = adjust ? (c2 > 127 ? 32 : 31) : 126;
    c1 = static_cast<unsigned>(((static_cast<int>(c1) - rowOffset) << 1) - adjust) & 0xFF;
    c2 = static_cast<unsigned>(static_cast<int>(c2) - cellOffset) & 0xFF;
}

// Inverse of sjisToJis: the parity of c1 must be tested before c1 is overwritten. 0x25 0x22 is an
// odd row, so it gives (38 >> 1) + 112 = 0x83 and 34 + 31 = 0x41.
void jisToSjis(unsigned& c1, unsigned& c2) {
    int rowOffset = c1 < 95 ? 112 : 176;
    int cellOffset = (c1 % 2) ? (c2 > 95 ? 32 : 31) : 126;
    c1 = static_cast<unsigned>(((static_cast<int>(c1) + 1) >> 1) + rowOffset) & 0xFF;
    c2 = static_cast<unsigned>(static_cast<int>(c2) + cellOffset) & 0xFF;
}

enum Mode { ASCII, KANJI, KANA };

// Collects JIS text and writes an escape sequence only when the character set changes. It starts
// in ASCII, so plain ASCII gets no escapes; users must end with to(ASCII), or text appended later
// would be read in the last mode.
struct JisWriter {
    std::string out;
    Mode mode = ASCII;
    void to(Mode m) {
        if (m == mode) return;
        if (m == KANJI) out += "\x1b$B";
        else if (m == KANA) out += "\x1b(I";
        else out += "\x1b(B";
        mode = m;
    }
};

char* dupString(const std::string& s) {
    char* r = static_cast<char*>(malloc(s.size() + 1));
    if (!r) return nullptr;
    memcpy(r, s.data(), s.size());
    r[s.size()] = 0;
    return r;
}

// The bytes 0x82 0xA0 0x41 become ESC $ B, 0x24 0x22, ESC ( B, 0x41. Half-width kana lose their
// top bit and go into the kana mode. A lead byte at the very end has no partner and is copied as
// it is.
std::string sjisToJisText(const unsigned char* s, size_t len) {
    JisWriter w;
    for (size_t i = 0; i < len; ++i) {
        unsigned c = s[i];
        if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) && i + 1 < len) {
            unsigned c1 = c, c2 = s[i + 1];
            sjisToJis(c1, c2);
            w.to(KANJI);
            w.out += static_cast<char>(c1);
            w.out += static_cast<char>(c2);
            ++i;
        } else if (c >= 0xA1 && c <= 0xDF) {
            w.to(KANA);
            w.out += static_cast<char>(c & 0x7F);
        } else {
            w.to(ASCII);
            w.out += static_cast<char>(c);
        }
    }
    w.to(ASCII);
    return w.out;
}

// EUC is JIS with the top bit set, so masking is enough: 0xA4 0xA2 becomes 0x24 0x22. The byte
// 0x8E announces one half-width kana and is itself not written.
std::string eucToJisText(const unsigned char* s, size_t len) {
    JisWriter w;
    for (size_t i = 0; i < len; ++i) {
        unsigned c = s[i];
        if (c == 0x8E && i + 1 < len) {
            w.to(KANA);
            w.out += static_cast<char>(s[i + 1] & 0x7F);
            ++i;
        } else if (c >= 0xA1 && c <= 0xFE && i + 1 < len) {
            w.to(KANJI);
            w.out += static_cast<char>(c & 0x7F);
            w.out += static_cast<char>(s[i + 1] & 0x7F);
            ++i;
        } else {
            w.to(ASCII);
            w.out += static_cast<char>(c);
        }
    }
    w.to(ASCII);
    return w.out;
}

// JIS to target 2, 3 or 5; lmbcs puts the group byte 0x10 before each Shift-JIS pair.
std::string fromJisText(const unsigned char* s, size_t len, int target, bool lmbcs) {
    std::string out;
    Mode mode = ASCII;
    for (size_t i = 0; i < len; ++i) {
        // Escapes only switch the mode and are not copied. An unknown or cut-off one falls through
        // and is treated as ordinary bytes.
        if (s[i] == 0x1B && i + 2 < len) {
            if (s[i + 1] == '(' && (s[i + 2] == 'B' || s[i + 2] == 'J')) {
                mode = ASCII;
                i += 2;
                continue;
            }
            if (s[i + 1] == '$' && (s[i + 2] == 'B' || s[i + 2] == '@')) {
                mode = KANJI;
                i += 2;
                continue;
            }
            if (s[i + 1] == '(' && s[i + 2] == 'I') {
                mode = KANA;
                i += 2;
                continue;
            }
        }
        unsigned c = s[i];
        // Control characters such as a line break lie below 0x21 and are copied singly even in
        // kanji mode, so they do not shift the pairing of the bytes after them.
        if (mode == KANJI && c >= 0x21 && c <= 0x7E && i + 1 < len) {
            unsigned c1 = c, c2 = s[i + 1];
            ++i;
            if (target == KV_TEXT_SJIS) {
                jisToSjis(c1, c2);
                if (lmbcs) out += '\x10';
                out += static_cast<char>(c1);
                out += static_cast<char>(c2);
            } else if (target == KV_TEXT_EUC) {
                out += static_cast<char>(c1 | 0x80);
                out += static_cast<char>(c2 | 0x80);
            } else {
                out += "??";
            }
        } else if (mode == KANA && c >= 0x21 && c <= 0x5F) {
            // Kana 0x31 becomes 0xB1 in Shift-JIS and 0x8E 0xB1 in EUC. Any other target gets one
            // question mark here, against two for a kanji pair.
            if (target == KV_TEXT_SJIS) {
                out += static_cast<char>(c | 0x80);
            } else if (target == KV_TEXT_EUC) {
                out += '\x8e';
                out += static_cast<char>(c | 0x80);
            } else {
                out += '?';
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// Brings each of the four detected kinds to JIS, in a new string even when the text is JIS
// already, so the caller can free the result in each case. Null means no text, an unknown kind or
// no memory.
char* toJIS(LanguageContext* ctx, const char* text, int kind) {
    if (!text) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t len = strlen(text);
    switch (kind) {
    case KV_TEXT_SJIS:
        return dupString(sjisToJisText(s, len));
    case KV_TEXT_EUC:
        return dupString(eucToJisText(s, len));
    case KV_TEXT_JIS:
        return dupString(text);
    case KV_TEXT_JWORDS:
        return decode_str(ctx, text);
    default:
        return nullptr;
    }
}

char* fromJIS(LanguageContext* ctx, const char* text, int target) {
    if (!text) return nullptr;
    if (target == KV_TEXT_JIS) return dupString(text);
    if (target == KV_TEXT_JWORDS) return encode_str(ctx, text);
    if (target != KV_TEXT_SJIS && target != KV_TEXT_EUC && target != KV_TEXT_QUESTION) return nullptr;
    return dupString(fromJisText(reinterpret_cast<const unsigned char*>(text), strlen(text), target, false));
}

// Differs from fromJIS only for the Shift-JIS target, where each kanji pair gets its LMBCS group
// byte.
char* vxFromJIS(LanguageContext* ctx, const char* text, int target) {
    if (!text) return nullptr;
    if (target != KV_TEXT_SJIS) return fromJIS(ctx, text, target);
    return dupString(fromJisText(reinterpret_cast<const unsigned char*>(text), strlen(text), target, true));
}

// Copies text outside kanji runs byte by byte and wraps each kanji run in a base64 encoded word.
// The buffer is taken out of ctx at the end, also after a failure, so ctx is ready for the next
// use.
char* encode_str(LanguageContext* ctx, const char* jis) {
    if (!jis || !prepare_tmpm(ctx, 512, 512)) return nullptr;
    size_t len = strlen(jis);
    size_t i = 0;
    bool ok = true;
    while (i < len && ok) {
        if (jis[i] == 0x1B && i + 2 < len + 0 && jis[i + 1] == '$' &&
            (jis[i + 2] == 'B' || jis[i + 2] == 'J' || jis[i + 2] == '@')) {
            const char* end = strstr(jis + i, "\x1b(B");
            // The word includes the opening escape and the three bytes of the closing ESC ( B, so
            // it decodes to JIS text that ends in ASCII mode. Without a closing escape the run
            // reaches to the end of the text.
            size_t stop = end ? static_cast<size_t>(end - jis) + 3 : len;
            size_t n = 0;
            char* b = to_base64(reinterpret_cast<const unsigned char*>(jis + i), stop - i, &n);
            if (!b) {
                ok = false;
                break;
            }
            ok = write_tmpm(ctx, "=?ISO-2022-JP?B?", 16) && write_tmpm(ctx, b, n) &&
                 write_tmpm(ctx, "?=", 2);
            free(b);
            i = stop;
        } else {
            ok = write_tmpm(ctx, jis + i, 1);
            ++i;
        }
    }
    char* r = release_tmpm(ctx);
    if (!ok) {
        free(r);
        return nullptr;
    }
    // Must come last, so that line breaks copied from the plain parts go too and the result is a
    // single line.
    strip_crlf(r);
    return r;
}

// Replaces Japanese encoded words by JIS text and copies the rest. Words in other charsets have no
// matching prefix and stay as they are.
char* decode_str(LanguageContext* ctx, const char* text) {
    if (!text) return nullptr;
    std::string out;
    size_t len = strlen(text);
    size_t i = 0;
    bool lastWasWord = false;
    while (i < len) {
        size_t pre = (text[i] == '=' && text[i + 1] == '?') ? japanesePrefix(text + i) : 0;
        if (!pre) {
            // blanks between two encoded words are not part of the text
            if (lastWasWord && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
                size_t j = i;
                while (j < len && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
                // Blanks are skipped only if another Japanese word follows; otherwise the code
                // below copies them like other text.
                if (j < len && text[j] == '=' && text[j + 1] == '?' && japanesePrefix(text + j)) {
                    i = j;
                    continue;
                }
            }
            out += text[i++];
            lastWasWord = false;
            continue;
        }
        const char* body = text + i + pre;
        // The search starts after the prefix on purpose: a quoted-printable body may begin with
        // '=', as in "?Q?=1B", and the prefix's own '?' would then look like the closing "?=".
        const char* end = strstr(body, "?=");
        if (!end) {
            out.append(text + i);
            break;
        }
        char kind = static_cast<char>(toupper(static_cast<unsigned char>(text[i + pre - 2])));
        size_t n = 0;
        unsigned char* raw = kind == 'B' ? from_base64(body, static_cast<size_t>(end - body), &n)
                                         : from_qprint(body, static_cast<size_t>(end - body), &n);
        // A word whose body cannot be decoded is kept in its encoded form, closing "?=" included,
        // and the scan goes on after it.
        if (!raw) {
            out.append(text + i, static_cast<size_t>(end + 2 - (text + i)));
        } else {
            std::string bytes(reinterpret_cast<char*>(raw), n);
            free(raw);
            // Shift-JIS and EUC bytes still need converting; the remaining prefixes are
            // ISO-2022-JP, whose decoded bytes are JIS already.
            if (strncasecmp(text + i, "=?SHIFT_JIS?", 12) == 0)
                out += sjisToJisText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            else if (strncasecmp(text + i, "=?EUC-JP?", 9) == 0)
                out += eucToJisText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            else
                out += bytes;
        }
        i = static_cast<size_t>(end + 2 - text);
        lastWasWord = true;
    }
    (void)ctx;
    return dupString(out);
}

// Replaces text in place by its JIS form and returns 1, or returns 0 and leaves both buffers
// untouched. JIS may be longer than the input because of its escapes, and the result is cut to
// textSize. When charset is given, it must have room for the 12 bytes of the new name.
int DoTranslation(LanguageContext* ctx, char* charset, char* text, size_t textSize) {
    if (!text || textSize == 0) return 0;
    // The buffer need not hold a NUL within its size: read no further than it.
    std::string in(text, strnlen(text, textSize));
    int kind = AutoDetect(in.c_str());
    if (kind < KV_TEXT_JIS || kind > KV_TEXT_JWORDS) return 0;
    char* jis = toJIS(ctx, in.c_str(), kind);
    if (!jis) return 0;
    snprintf(text, textSize, "%s", jis);
    free(jis);
    if (charset) strcpy(charset, "ISO-2022-JP");
    return 1;
}

// ------------------------------------------------------------------ other encoded words

namespace {

// Bytes in a charset as UTF-8; false when the charset is not known.
bool charsetToUtf8(const std::string& charset, const std::string& bytes, std::string& out) {
    std::string cs;
    for (char c : charset) cs += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t star = cs.find('*');  // a language after the charset
    if (star != std::string::npos) cs.erase(star);
    if (cs == "utf-8" || cs == "utf8" || cs == "us-ascii") {
        out += bytes;
        return true;
    }
    if (cs == "iso-8859-1" || cs == "latin1") {
        // Latin-1 values equal their Unicode numbers, so two bytes are enough: 0xE4 gives 0xC0 | 3
        // = 0xC3 and 0x80 | 0x24 = 0xA4.
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return true;
    }
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // iconv takes a non-const input pointer, so it works on a copy; out is appended to only after
    // full success and a failed conversion leaves it unchanged.
    std::string in = bytes;
    std::string buf(bytes.size() * 4 + 16, '\0');
    char* ip = in.data();
    size_t il = in.size();
    char* op = buf.data();
    size_t ol = buf.size();
    // The second call, without input, writes what a stateful charset still holds back. An invalid
    // or cut-off sequence makes the first call fail, and then the whole text is refused.
    bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) &&
              iconv(cd, nullptr, nullptr, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return false;
    out.append(buf.data(), buf.size() - ol);
    return true;
}

// A name with RFC 2047 encoded words as the recipient's mail program shows
// it, in UTF-8; the text between words is Latin-1, as any name without them.
// False when there is no word or one of them cannot be decoded.
bool decodeEncodedWords(const std::string& in, std::string& utf8) {
    // Blanks after a word are held in gap until it is known what follows: another word drops them,
    // other text or the end of the name brings them back. On false, utf8 may hold a partial result
    // that must not be used.
    utf8.clear();
    bool any = false;
    std::string gap;  // blanks after the last word
    bool afterWord = false;
    for (size_t i = 0; i < in.size();) {
        // Finds the parts of "=?charset?X?text?=": q1 is the '?' after the charset and q2 the one
        // after the single encoding letter. If one is missing, end stays npos and the '=' counts
        // as plain text.
        size_t q1 = in.compare(i, 2, "=?") == 0 ? in.find('?', i + 2) : std::string::npos;
        size_t q2 = q1 != std::string::npos && q1 + 2 < in.size() && in[q1 + 2] == '?' ? q1 + 2 : std::string::npos;
        size_t end = q2 != std::string::npos ? in.find("?=", q2 + 1) : std::string::npos;
        if (end == std::string::npos) {
            char c = in[i++];
            if (afterWord && (c == ' ' || c == '\t')) {
                gap += c;
                continue;
            }
            afterWord = false;
            utf8 += gap;
            gap.clear();
            std::string one(1, c);
            charsetToUtf8("iso-8859-1", one, utf8);
            continue;
        }
        std::string charset = in.substr(i + 2, q1 - i - 2);
        char enc = static_cast<char>(toupper(static_cast<unsigned char>(in[q1 + 1])));
        std::string text = in.substr(q2 + 1, end - q2 - 1);
        // Underscores stand for blanks and must be replaced before decoding, so that an encoded
        // underscore survives: "a_b=5F" becomes "a b_".
        if (enc == 'Q')
            for (char& c : text)
                if (c == '_') c = ' ';
        size_t n = 0;
        unsigned char* raw = enc == 'B'   ? from_base64(text.c_str(), text.size(), &n)
                             : enc == 'Q' ? from_qprint(text.c_str(), text.size(), &n)
                                          : nullptr;
        if (!raw) return false;
        std::string bytes(reinterpret_cast<char*>(raw), n);
        free(raw);
        gap.clear();  // blanks between two words are no part of the text
        if (!charsetToUtf8(charset, bytes, utf8)) return false;
        any = true;
        afterWord = true;
        i = end + 2;
    }
    utf8 += gap;
    return any;
}

}  // namespace

// ------------------------------------------------------------------ to LMBCS

int vxOsTranslateAsciiToLMBCS(const char* charset, const char* text, int length, char* out,
                              int outSize) {
    if (!out || outSize <= 0) return 0;
    out[0] = 0;
    if (!text) return 0;
    std::string in(text, strnlen(text, static_cast<size_t>(length < 0 ? 0 : length)));
    int kind = vxAutoDetectMultiOrISO(in.c_str());
    bool japanese = kind == 1 || kind == 4;
    std::string words;
    // Tried before the language settings, so a name with a decodable word in another charset is
    // not taken for Japanese. If decoding or the LMBCS conversion fails, the name goes on as plain
    // text.
    if (kind == 0 && decodeEncodedWords(in, words) && kvmUtf8ToLmbcs(words.data(), words.size(), out, outSize))
        return static_cast<int>(strlen(out));
    if (kind == 0) {
        char lang[8] = "", alt[8] = "";
        kvmEnvString("ContentLanguage", lang, sizeof lang);
        kvmEnvString("AltNameLanguage", alt, sizeof alt);
        // Raw Shift-JIS or EUC bytes carry no mark, so only a setting of "ja" sends unmarked text
        // to the Japanese route; otherwise it is read as Latin-1.
        if (strcmp(lang, "ja") == 0 || strcmp(alt, "ja") == 0) {
            japanese = true;
        } else {
            return conAsciiToLMBCS(in.c_str(), static_cast<int>(in.size()), out, outSize);
        }
    }
    if (kind == 6 || kind == 7) {
        // The pointer cannot be null, as vxAutoDetectMultiOrISO returned 6 or 7 only after finding
        // this same prefix, which is 11 characters long.
        const char* pre = strcasestr(in.c_str(), kind == 6 ? "=?gb2312?B?" : "=?gb2312?Q?");
        const char* body = pre + 11;
        size_t avail = strlen(body);
        size_t blen = avail >= 2 ? avail - 2 : 0;  // up to the closing "?="
        size_t n = 0;
        unsigned char* raw = kind == 6 ? from_base64(body, blen, &n) : from_qprint(body, blen, &n);
        if (!raw) return conAsciiToLMBCS(in.c_str(), static_cast<int>(in.size()), out, outSize);
        int o = 0;
        // Each double-byte character gets the group byte 0x13 in front. The checks keep one byte
        // free for the NUL and never split a character: with outSize 4 one such character of three
        // bytes fits, with 3 none does. A lead byte without a partner ends the copy.
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = raw[i];
            if (c == 0x80) {
                if (o + 2 >= outSize) break;
                out[o++] = 0x13;
                out[o++] = static_cast<char>(c);
            } else if (c > 0x80) {
                if (o + 3 >= outSize || i + 1 >= n) break;
                out[o++] = 0x13;
                out[o++] = static_cast<char>(c);
                out[o++] = static_cast<char>(raw[++i]);
            } else {
                if (o + 1 >= outSize) break;
                out[o++] = static_cast<char>(c);
            }
        }
        out[o] = 0;
        free(raw);
        return o;
    }
    if (japanese) {
        LanguageContext ctx;
        LanguageInitialize(&ctx);
        std::string work = in;
        // DoTranslation writes its result back here. At worst text alternates between ASCII and
        // kana, where each byte costs a three-byte escape plus itself, so four times the size plus
        // the last escape and the NUL fits.
        work.resize(in.size() * 4 + 64);
        char cs[32];
        snprintf(cs, sizeof cs, "%s", charset ? charset : "");
        DoTranslation(&ctx, cs, work.data(), work.size());
        work.resize(strlen(work.c_str()));
        int o;
        // The return value of DoTranslation is not needed: unrecognised text is still unchanged,
        // and words may have decoded to plain ASCII. Both fail this test and are copied as they
        // stand.
        if (AutoDetect(work.c_str()) == KV_TEXT_JIS) {
            char* l = vxFromJIS(&ctx, work.c_str(), KV_TEXT_SJIS);
            o = l ? snprintf(out, static_cast<size_t>(outSize), "%s", l) : 0;
            free(l);
        } else {
            o = snprintf(out, static_cast<size_t>(outSize), "%s", work.c_str());
        }
        LanguageFinalize(&ctx);
        // snprintf returns the length the full text would have had, so a cut result must be
        // reported as outSize - 1.
        return o < outSize ? o : outSize - 1;
    }
    return conAsciiToLMBCS(in.c_str(), static_cast<int>(in.size()), out, outSize);
}

// Formats only when debugging is on, and cuts the message at 8191 characters. The finished text is
// passed as an argument to "%s", so percent signs in it are not read as format codes again.
void mimeDbgMessage(const char* format, ...) {
    if (!kvmDebugOn()) return;
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    kvmDebug("%s", buf);
}
