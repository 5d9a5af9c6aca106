// Guessing the encoding and line separator of a text or markup buffer: a
// byte order mark, an XML declaration's encoding, or the best of eight
// scored hypotheses.
#include "dxcomm/cconv.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int kSpan = 2048;
constexpr unsigned char ESC = 0x1B, CR = 0x0D, LF = 0x0A;

bool printable(unsigned c) { return c >= 0x21 && c <= 0x7E; }
bool white(unsigned c) { return c == ' ' || c == CR || c == LF || c == '\t'; }

struct Score {
    long good = 0, bad = 0;
    bool zero = false;  // the hypothesis is ruled out
    // Share of good units in ten-thousandths: 9 good and 1 bad give 90000 / 10 = 9000. With
    // nothing good the result is 0, which also avoids dividing by zero.
    int value() const { return zero || good == 0 ? 0 : static_cast<int>(good * 10000 / (good + bad)); }
};

// Follows the escapes as a state machine whose states are the basic-set numbers of the engine's
// groupList, with 0 for an unrecognised escape. Escapes themselves are not scored; the bytes after
// them are judged by the set in force, at first 2002.
int iso2022(const unsigned char *p, int n) {
    Score s;
    int state = 2002;
    for (int i = 0; i < n;) {
        unsigned char b = p[i];
        if (b == ESC && i + 2 < n) {
            unsigned char a = p[i + 1], c = p[i + 2];
            i += 3;
            if (a == '$' && c == 'B') state = 2006;
            else if (a == '(' && c == 'J') state = 2002;
            else if (a == '(' && c == 'B') state = 2001;
            else if (a == '$' && c == '@') state = 2004;
            else if (a == '(' && c == 'I') state = 2003;
            else if (a == '$' && c == '(') {
                if (i < n) {
                    if (p[i] == 'D') state = 2007;
                    ++i;
                }
            } else {
                state = 0;
            }
            continue;
        }
        ++i;
        switch (state) {
        case 0:
            s.bad++;
            break;
        case 2001:
        case 2002:
            (printable(b) || white(b) ? s.good : s.bad)++;
            break;
        case 2003:
            ((b >= 0xA1 && b <= 0xDF) || white(b) ? s.good : s.bad)++;
            break;
        default:
            // Double-byte sets take printable pairs, so 24 22 is one good unit. An unprintable
            // lead, such as a line break, costs one bad and moves on by one byte; a lone printable
            // lead at the end is not scored.
            if (!printable(b)) {
                s.bad++;
            } else if (i < n) {
                (printable(p[i]) ? s.good : s.bad)++;
                ++i;
            }
            break;
        }
    }
    return s.value();
}

// The count in multi later tells real UTF-8 from plain ASCII. A NUL or ESC where a character
// should start gives 0 at once, which leaves text with escapes to iso2022.
int utf8(const unsigned char *p, int n, long *multi, long *latin1) {
    Score s;
    *multi = *latin1 = 0;
    for (int i = 0; i < n;) {
        unsigned char b = p[i];
        if (b == 0 || b == ESC) return 0;
        if (printable(b) || white(b)) {
            s.good++;
            ++i;
            continue;
        }
        if (b >= 0xFE) {
            ++i;
            continue;
        }
        int more;
        uint32_t v, min;
        // The lead byte gives the number of trail bytes, its payload bits and the smallest value
        // needing that length. C3 A9 gives 3 << 6 | 0x29 = 0xE9, at least 0x80 and so good; C0 80
        // gives 0, an overlong form, and is bad.
        if (b >= 0xC0 && b <= 0xDF) more = 1, v = b & 0x1F, min = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) more = 2, v = b & 0x0F, min = 0x800;
        else if (b >= 0xF0 && b <= 0xF7) more = 3, v = b & 0x07, min = 0x10000;
        else if (b >= 0xF8 && b <= 0xFB) more = 4, v = b & 0x03, min = 0x200000;
        else if (b >= 0xFC) more = 5, v = b & 0x01, min = 0xFFFFFFFF;
        else {
            s.bad++;
            ++i;
            continue;
        }
        if (i + more >= n) {
            s.bad++;
            ++i;
            continue;
        }
        for (int k = 1; k <= more; ++k) v = (v << 6) | (p[i + k] & 0x3F);
        i += more + 1;
        if (v >= min && more < 5) {
            s.good++;
            (*multi)++;
            if (v >= 0xA0 && v <= 0xFF) (*latin1)++;
        } else {
            s.bad++;
        }
    }
    return s.value();
}

// Units are pairs led by a zero byte or by 0xA1 to 0xDF. Any other lead costs one bad and moves on
// by one byte, shifting the pairing: 41 42 is two bad and scores 0, 00 41 00 42 is two good.
int eucFix(const unsigned char *p, int n) {
    Score s;
    for (int i = 0; i < n;) {
        unsigned char b = p[i];
        if (b == ESC) return 0;
        if (b == 0 || (b >= 0xA1 && b <= 0xDF)) {
            if (i + 1 >= n) {
                s.bad++;
                break;
            }
            unsigned char c = p[i + 1];
            bool ok = b == 0 ? (printable(c) || (c >= 0xA1 && c <= 0xDF) || white(c)) : (printable(c) || c >= 0xA1);
            (ok ? s.good : s.bad)++;
            i += 2;
            continue;
        }
        s.bad++;
        ++i;
    }
    return s.value();
}

// Valid BMP code points of the UTF-16 and UCS-4 hypotheses.
bool bmp(unsigned hi, unsigned lo) {
    struct Range {
        unsigned char hi, lo1, hi1, lo2, hi2;
    };
    // The inverted range 1, 0 matches nothing and marks a row with one range. A high byte found
    // here is decided by its row alone; the ranges after the loop serve high bytes without a row.
    static const Range table[] = {
        {0x01, 0x00, 0xF5, 1, 0}, {0x02, 0x50, 0xA8, 0xB0, 0xE9}, {0x03, 0x00, 0x7E, 0x84, 0xF3},
        {0x04, 0x00, 0xF9, 1, 0}, {0x05, 0x31, 0x5F, 0x61, 0xF4}, {0x06, 0x0C, 0x52, 0x60, 0xF9},
        {0x09, 0x01, 0x70, 0x81, 0xFA}, {0x0A, 0x02, 0x74, 0x81, 0xEF}, {0x0B, 0x82, 0xF2, 1, 0},
        {0x0C, 0x01, 0x6F, 0x82, 0xEF}, {0x0D, 0x02, 0x6F, 1, 0}, {0x0E, 0x01, 0xDD, 1, 0},
        {0x0F, 0x00, 0xB9, 1, 0}, {0x10, 0xA0, 0xF9, 1, 0}, {0x11, 0x00, 0xF9, 1, 0},
        {0x1E, 0x00, 0xF9, 1, 0}, {0x1F, 0x00, 0x7D, 1, 0}, {0x20, 0x10, 0xE1, 1, 0},
        {0x21, 0x00, 0xEA, 1, 0}, {0x22, 0x00, 0xF1, 1, 0}, {0x23, 0x00, 0x7A, 1, 0},
        {0x24, 0x00, 0xEA, 1, 0}, {0x25, 0x00, 0xEF, 1, 0}, {0x26, 0x00, 0x6F, 1, 0},
        {0x27, 0x01, 0xBE, 1, 0}, {0x30, 0x00, 0xFE, 1, 0}, {0x31, 0x05, 0x9F, 1, 0},
        {0x32, 0x00, 0x7F, 1, 0}, {0x33, 0x00, 0xFE, 1, 0}, {0x4E, 0x00, 0xA5, 1, 0},
    };
    if (hi == 0) return printable(lo) || lo >= 0xA0 || white(lo);
    for (const Range &r : table) {
        if (r.hi != hi) continue;
        return (lo >= r.lo1 && lo <= r.hi1) || (lo >= r.lo2 && lo <= r.hi2);
    }
    unsigned c = (hi << 8) | lo;
    return (c >= 0x4E00 && c <= 0x9FA5) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFA2D) ||
           (c >= 0xFB00 && c <= 0xFBB1) || (c >= 0xFBD3 && c <= 0xFDFB) || (c >= 0xFE20 && c <= 0xFEFC) ||
           (c >= 0xFFCA && c <= 0xFFEE);
}

// Some unit must be a printable ASCII character, or the score is 0. Without this, plain ASCII
// would pass: 61 62 forms 0x6162, which bmp accepts. An odd last byte is ignored.
int utf16(const unsigned char *p, int n, bool big) {
    Score s;
    bool ascii = false;
    for (int i = 0; i + 1 < n; i += 2) {
        unsigned hi = big ? p[i] : p[i + 1], lo = big ? p[i + 1] : p[i];
        if (hi == 0 && printable(lo)) ascii = true;
        (bmp(hi, lo) ? s.good : s.bad)++;
    }
    return ascii ? s.value() : 0;
}

int ucs4(const unsigned char *p, int n, bool big) {
    Score s;
    for (int i = 0; i + 3 < n; i += 4) {
        uint32_t v = big ? (uint32_t(p[i]) << 24 | uint32_t(p[i + 1]) << 16 | uint32_t(p[i + 2]) << 8 | p[i + 3])
                         : (uint32_t(p[i + 3]) << 24 | uint32_t(p[i + 2]) << 16 | uint32_t(p[i + 1]) << 8 | p[i]);
        uint32_t plane = v >> 16;
        // These planes rule the byte order out, while planes above 127 cost one bad. ASCII such as
        // 61 62 63 64 has plane 0x6162, so it gathers nothing good and scores 0.
        if (plane >= 17 && plane <= 127) return 0;
        (plane <= 16 && bmp((v >> 8) & 0xFF, v & 0xFF) ? s.good : s.bad)++;
    }
    return s.value();
}

// 0x8E introduces a single kana byte and 0x8F a three-byte character. A two-byte lead on the last
// byte is left unscored, as the span may have cut the pair.
int eucJp(const unsigned char *p, int n) {
    Score s;
    for (int i = 0; i < n;) {
        unsigned char b = p[i];
        if (b == 0 || b == ESC) return 0;
        if (b >= 0xA1 && b <= 0xDF) {
            if (i + 1 < n) (p[i + 1] >= 0xA1 ? s.good : s.bad)++;
            i += 2;
            continue;
        }
        if (b == 0x8E || b == 0x8F) {
            if (i + 1 >= n) {
                s.bad++;
                break;
            }
            unsigned char c = p[i + 1];
            i += 2;
            if (c < 0xA1 || c > 0xDF) {
                s.bad++;
            } else if (b == 0x8E) {
                s.good++;
            } else if (i < n) {
                (p[i] >= 0xA1 ? s.good : s.bad)++;
                ++i;
            }
            continue;
        }
        (printable(b) || white(b) ? s.good : s.bad)++;
        ++i;
    }
    return s.value();
}

bool win31jWide(unsigned code) {
    static const unsigned short ranges[][2] = {
        {0x8140, 0x81AC}, {0x81B8, 0x81BF}, {0x81C8, 0x81CE}, {0x81DA, 0x81E8}, {0x81F0, 0x81F7},
        {0x81FC, 0x81FC}, {0x824F, 0x8258}, {0x8260, 0x8279}, {0x8281, 0x829A}, {0x829F, 0x82F1},
        {0x8340, 0x8396}, {0x839F, 0x83B6}, {0x83BF, 0x83D6}, {0x8440, 0x8460}, {0x8470, 0x8491},
        {0x849F, 0x84BE}, {0x8740, 0x8775}, {0x877E, 0x877E}, {0x8780, 0x879C}, {0x889F, 0x9872},
        {0x989F, 0x9FFC}, {0xE040, 0xEAA4}, {0xED40, 0xEEEC}, {0xEEEF, 0xEEFC}, {0xFA40, 0xFC4B},
    };
    unsigned lo = code & 0xFF;
    // The trail byte is tested first because the ranges run across values that are no trails:
    // 0x897F lies between 0x889F and 0x9872 but is refused here.
    if (lo < 0x40 || lo == 0x7F || lo > 0xFC) return false;
    for (auto &r : ranges)
        if (code >= r[0] && code <= r[1]) return true;
    return false;
}

int sjis(const unsigned char *p, int n, long *wide, long *kana) {
    Score s;
    *wide = *kana = 0;
    for (int i = 0; i < n;) {
        unsigned char b = p[i];
        // The pair is tried before the single byte because a trail can be printable ASCII: 83 41
        // is one wide character, not a bad byte followed by an A.
        if (i + 1 < n && win31jWide((unsigned(b) << 8) | p[i + 1])) {
            s.good++;
            (*wide)++;
            i += 2;
            continue;
        }
        ++i;
        if (b == 0 || b == ESC || b == 0x7F) return 0;
        if (printable(b) || white(b)) {
            s.good++;
        } else if (b >= 0xA1 && b <= 0xDF) {
            s.good++;
            (*kana)++;
        } else if (b == 0xA0 || b >= 0xE0) {
            s.bad++;
            (*kana)++;
        } else {
            s.bad++;
        }
    }
    return s.value();
}

void setName(cconvEncodeInfo *info, const char *name) {
    std::strncpy(info->name, name, sizeof info->name - 1);
    info->name[sizeof info->name - 1] = '\0';
}

// Scores at most kSpan bytes under every hypothesis and names the winner. Plain ASCII scores 10000
// for U, E and J alike while X, W and Q are 0; of the tests, U's is the first to accept that tie,
// and with multi at 0 the name becomes ISO-646IRV. The mix of > and >= therefore decides ties and
// must be kept.
bool textFormat(cconvEncodeInfo *info) {
    const unsigned char *p = info->buffer + info->position;
    int n = info->end - info->position;
    if (n > kSpan) n = kSpan;
    if (n <= 0) return false;
    long multi, latin1, wide, kana;
    int T = iso2022(p, n);
    int U = utf8(p, n, &multi, &latin1);
    int X = eucFix(p, n);
    int Wb = utf16(p, n, true), Wl = utf16(p, n, false);
    int W = Wb > Wl ? Wb : Wl;
    int Qb = ucs4(p, n, true), Ql = ucs4(p, n, false);
    int Q = Qb > Ql ? Qb : Ql;
    int E = eucJp(p, n);
    int J = sjis(p, n, &wide, &kana);
    // The comparison is strict, so a perfect 10000 is accepted at 9900 and 7000 or less is
    // refused. When no test passes at one level, the next lower level is tried.
    for (int t = 10000; t >= 7000; t -= 100) {
        if (X > t && X > U && X > E && X > W && X > Q && X > J) {
            setName(info, "EUC-JP-FIX");
        } else if (E > t && E >= X && E > U && E > W && E > Q && E > J) {
            setName(info, "EUC-JP");
        } else if (W > t && W >= X && W > U && W > E && W > Q && W > J) {
            setName(info, "UTF-16");
            info->bigEndian = Wb > Wl;
        } else if (Q > t && Q >= X && Q > U && Q > E && Q > W && Q > J) {
            setName(info, "ISO-10646-UCS-4");
            info->bigEndian = Qb > Ql;
        } else if (J > t && J >= X && J > U && J >= E && J >= W && J > Q) {
            setName(info, wide > 0 ? "WINDOWS31J" : kana > 0 ? "ISO-8859-1" : "ISO-646IRV");
        } else if (U > t && U >= X && U >= E && U >= W && U >= Q && U >= J) {
            setName(info, multi > 0 ? "UTF-8" : latin1 > 0 ? "ISO-8859-1" : "ISO-646IRV");
        } else if (T > t) {
            // T is held against the threshold alone, so it has to come last. An ESC at the start
            // of a character puts U, X, E and J at 0.
            setName(info, "ISO-2022-JP");
        } else {
            continue;
        }
        return true;
    }
    return false;
}

bool at(const cconvEncodeInfo *info, int32_t offset, const unsigned char *pat, int n) {
    return offset >= 0 && offset + n <= info->end && std::memcmp(info->buffer + offset, pat, static_cast<size_t>(n)) == 0;
}

// The pattern of an ASCII text in units of the given size (little-endian),
// without the zero bytes after its last character.
int widen(const char *ascii, int unit, unsigned char *out) {
    int n = 0, len = static_cast<int>(std::strlen(ascii));
    for (int i = 0; i < len; ++i) {
        out[n++] = static_cast<unsigned char>(ascii[i]);
        if (i + 1 < len)
            for (int z = 1; z < unit; ++z) out[n++] = 0;
    }
    return n;
}

// Returns the unit size of an XML declaration, or 1 when there is none. As widen leaves out
// trailing zeros, one pattern fits both byte orders: big-endian 00 3C 00 3F matches from offset 1,
// little-endian 3C 00 3F 00 from offset 0.
int xmlProbe(cconvEncodeInfo *info) {
    struct {
        int unit;
        int offsets[2];
    } probes[] = {{1, {0, 0}}, {2, {0, 1}}, {4, {0, 3}}};
    for (auto &probe : probes) {
        for (const char *decl : {"<?XML", "<?xml"}) {
            unsigned char pat[32];
            int n = widen(decl, probe.unit, pat);
            for (int o : probe.offsets) {
                for (int again = 0; again < (info->bom ? 2 : 1); ++again) {
                    if (at(info, info->position + o + 2 * again, pat, n)) {
                        info->xml = 1;
                        if (probe.unit > 1) info->bigEndian = info->buffer[info->position] == 0;
                        return probe.unit;
                    }
                }
            }
        }
    }
    return 1;
}

// The bytes 30 42 give 0x3042 with bigEndian set and 0x4230 without. The caller must make sure
// that i + unit does not pass end.
unsigned unitAt(const cconvEncodeInfo *info, int32_t i, int unit) {
    unsigned v = 0;
    for (int k = 0; k < unit; ++k) {
        unsigned char b = info->buffer[i + k];
        v = info->bigEndian ? (v << 8) | b : v | (unsigned(b) << (8 * k));
    }
    return v;
}

// Takes the quoted value after the keyword as the name, in the document's own spelling. The search
// ends at the first CR or LF byte, so just the first line counts. On false the name is untouched
// and the caller chooses one by unit size.
bool encodingAttribute(cconvEncodeInfo *info, int unit) {
    for (const char *key : {"ENCODING", "encoding"}) {
        unsigned char pat[40];
        int n = widen(key, unit, pat);
        for (int32_t p = 0; p < info->end - n; ++p) {
            if (info->buffer[p] == CR || info->buffer[p] == LF) break;
            if (std::memcmp(info->buffer + p, pat, static_cast<size_t>(n)) != 0) continue;
            // In big-endian text the match begins at the low byte of a letter, so the position
            // goes back to the start of its unit: with two-byte units a match at 31 becomes 30.
            int32_t i = p - p % unit;
            if (i == 0) return false;
            int32_t open = -1;
            char value[CCONV_NAME_LEN];
            int len = 0;
            for (; i + unit <= info->end; i += unit) {
                unsigned u = unitAt(info, i, unit);
                if (u == '"' || u == '\'') {
                    if (open < 0) {
                        open = i;
                        continue;
                    }
                    value[len] = '\0';
                    setName(info, value);
                    return true;
                }
                if (open >= 0) {
                    if (i - open >= 259 || len >= CCONV_NAME_LEN - 1) return false;
                    value[len++] = static_cast<char>(u & 0xFF);
                }
            }
            return false;
        }
    }
    return false;
}

// Returns 1 for CR and LF in pairs, 2 for CR, 3 for LF, 4 for U+2028, 5 for U+2029 and 0 if no
// style prevails. The unit size from xmlProbe is overruled where the encoding's name fixes it.
int separator(cconvEncodeInfo *info, int unit) {
    if (std::strcmp(info->name, "EUC-JP-FIX") == 0 || std::strcmp(info->name, "UTF-16") == 0) unit = 2;
    if (std::strcmp(info->name, "ISO-10646-UCS-4") == 0) unit = 4;
    int saved = info->bigEndian;
    // These units have their high byte first. The flag is forced for unitAt and put back after the
    // count, because it is also part of the caller's result.
    if (std::strcmp(info->name, "EUC-JP-FIX") == 0) info->bigEndian = 1;
    int32_t end = info->end;
    if (end - info->position > kSpan) end = info->position + kSpan;
    long pairs = 0, cr = 0, lf = 0, ls = 0, ps = 0;
    // The previous unit, or -1 once it has been used up. A CR or LF is classed when the next unit
    // is known, so CR LF and LF CR each count as one pair, and a break at the very end of the span
    // is not counted.
    long prev = -1;
    for (int32_t i = info->position; i + unit <= end; i += unit) {
        unsigned u = unitAt(info, i, unit);
        if (prev == 0xE2 && u == 0x80) {
            if (i + 2 * unit <= end) {
                i += unit;
                unsigned w = unitAt(info, i, unit);
                if (w == 0xA8) ls++;
                if (w == 0xA9) ps++;
            }
            prev = -1;
        } else if (prev == CR) {
            (u == LF ? pairs : cr)++;
            prev = -1;
        } else if (prev == LF) {
            (u == CR ? pairs : lf)++;
            prev = -1;
        } else {
            if (u == 0x2028) ls++;
            if (u == 0x2029) ps++;
            prev = u;
        }
    }
    info->bigEndian = saved;
    if (std::strcmp(info->name, "ISO-2022-JP") == 0) {
        if (cr > lf && cr > 0) return 2;
        if (lf > cr && lf > 0) return 3;
        return pairs > 0 ? 1 : 0;
    }
    // A style must stand above every other count; the count itself supplies the one allowed match.
    // With 3 pairs and 3 LF, lf finds two entries not below it and loses, so the result is 1.
    auto beats = [&](long c) {
        long all[] = {pairs, cr, lf, ls, ps};
        if (c <= 0) return false;
        int ties = 0;
        for (long o : all)
            if (o >= c) ++ties;
        return ties == 1;  // above every other count
    };
    if (beats(ls)) return 4;
    if (beats(ps)) return 5;
    if (beats(cr)) return 2;
    if (beats(lf)) return 3;
    return pairs > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int cconvIsEndianAware(const char *name) {
    if (!name) return 0;
    return std::strcmp(name, "UTF-16") == 0 || std::strcmp(name, "ISO-10646-UCS-2") == 0 ||
           std::strcmp(name, "ISO-10646-UCS-4") == 0;
}

// Needs buffer, position and end set; position comes back unchanged. An XML declaration outranks a
// byte order mark, and scoring is used when both are absent. Returns 0 with the name "unknown"
// when nothing fits.
int cconvChkEncode(cconvEncodeInfo *info) {
    if (!info) return 0;
    info->name[0] = '\0';
    info->xml = info->bom = info->separator = info->textClass = 0;
    info->bigEndian = 1;
    if (!info->buffer || info->position < 0 || info->end < info->position) {
        setName(info, "unknown");
        return 0;
    }
    const int32_t saved = info->position;
    struct {
        unsigned char bytes[4];
        int n;
        const char *name;
        int big;
    } marks[] = {{{0, 0, 0xFE, 0xFF}, 4, "ISO-10646-UCS-4", 1},
                 {{0xFF, 0xFE, 0, 0}, 4, "ISO-10646-UCS-4", 0},
                 {{0xEF, 0xBB, 0xBF, 0}, 3, "UTF-8", 1},
                 {{0xFE, 0xFF, 0, 0}, 2, "UTF-16", 1},
                 {{0xFF, 0xFE, 0, 0}, 2, "UTF-16", 0}};
    // The first match ends the search, so the four-byte marks must stand first: FF FE 00 00 also
    // begins with the two-byte mark FF FE.
    for (auto &m : marks) {
        if (at(info, info->position, m.bytes, m.n)) {
            setName(info, m.name);
            info->bom = 1;
            info->bigEndian = m.big;
            // Moves past the mark so that xmlProbe looks at the text itself. The saved position is
            // restored before the separators are counted.
            info->position += m.n;
            break;
        }
    }
    int unit = xmlProbe(info);
    if (info->xml) {
        // A declared encoding replaces the name given by a mark. Without one, the width of the
        // declaration decides, and one-byte units mean UTF-8.
        if (!encodingAttribute(info, unit)) setName(info, unit == 2 ? "UTF-16" : unit == 4 ? "ISO-10646-UCS-4" : "UTF-8");
    } else if (!info->bom) {
        textFormat(info);
    }
    info->position = saved;
    if (!info->name[0]) {
        setName(info, "unknown");
        return 0;
    }
    info->separator = separator(info, unit);
    info->textClass = cconvIsEndianAware(info->name) ? 4098 : 1;
    return 1;
}

}  // extern "C"
