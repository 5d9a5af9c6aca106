// Document properties: the SummaryInformation and DocumentSummaryInformation
// property sets of a compound file, converted to the caller's charset.
#include "dxcomm/dmc_prop.h"

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ole2.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Compared byte for byte with the 16 bytes that open each section entry, so the order here has to
// be the order in the stream, not the printed order of an id.
const unsigned char kSummaryId[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                      0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
const unsigned char kDocSummaryId[16] = {0x02, 0xD5, 0xCD, 0xD5, 0x9C, 0x2E, 0x1B, 0x10,
                                         0x93, 0x97, 0x08, 0x00, 0x2B, 0x2C, 0xF9, 0xAE};

// Size of both buffers in Context. Summary keeps text within kText - 2 = 1026 bytes plus a
// terminator, then CutString brings it down to 256.
constexpr int kText = 1028;

// State shared by one SummaryInfo call. Summary puts a raw value in text, Sum_CodeConv turns it
// into converted, and store copies that into the record. The two buffers start uninitialized, so
// only the lengths tell how much of them is valid.
struct Context {
    DMC_2OLEHANDLE *file = nullptr;
    uint16_t format = 0;
    uint16_t codePage = 0;
    const DMC_TXOPTIONS *options = nullptr;
    char text[kText];
    int textLength = 0;
    unsigned char converted[kText];
    int convertedLength = 0;
};

// Little-endian at any alignment and on any host: 78 56 34 12 gives 0x12345678. The top byte is
// widened to unsigned first because shifting 0x80 or more by 24 would overflow an int.
uint32_t getDWord(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t getWord(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool in(uint16_t v, uint16_t lo, uint16_t hi) { return v >= lo && v <= hi; }

// The field of a property id and its length limit (0: none), by format code.
char *GetCurStrP(const Context &c, DMC_PROPERTYINFO *r, uint32_t id, int which, int *limit, int *width) {
    uint16_t f = c.format;
    // Formats in the same group fill the same fields. Group 0 is a format without any, and group 4
    // is format 10002 alone, the one whose length limits Summary applies.
    int group = 0;
    if (in(f, 5000, 5005) || in(f, 12000, 12002) || in(f, 15000, 15001) || in(f, 17000, 17001)) group = 1;
    if (in(f, 6000, 6003)) group = 2;
    if (in(f, 7000, 7002) || in(f, 9003, 9004) || in(f, 21000, 21001)) group = 3;
    if (f == 10002) group = 4;
    *limit = 0;
    *width = DMC_PROP_TEXT;
    if (!group) return nullptr;
    // The same id means different things in the two sets: 4 is the author when which is 0 and the
    // byte count when it is 1.
    if (which == 0) {
        switch (id) {
        case 2:
            return r->title;
        case 3:
            if (group == 4) *limit = 16;
            return r->subject;
        case 4:
            if (group == 4) *limit = 30;
            return r->author;
        case 5:
            if (group == 4) *limit = 210;
            return r->keywords;
        case 6:
            if (group == 4) *limit = 80;
            return r->comments;
        case 8:
            return group == 3 ? r->lastAuthor : nullptr;
        case 9:
            return group == 3 ? r->revision : nullptr;
        case 12:
            return group == 2 || group == 4 ? r->createTime : nullptr;
        case 13:
            *width = DMC_PROP_SHORT;
            return group == 4 ? r->lastSavedTime : nullptr;
        case 18:
            *limit = 30;
            return group == 4 ? r->appName : nullptr;
        default:
            return nullptr;
        }
    }
    // Group 4 takes nothing from the second set. Groups 1 and 2 stop after category, manager and
    // company, and group 3 goes on to the counts.
    if (group == 4) return nullptr;
    switch (id) {
    case 2:
        return r->category;
    case 14:
        return r->manager;
    case 15:
        return r->company;
    default:
        break;
    }
    if (group != 3) return nullptr;
    *width = DMC_PROP_SHORT;
    switch (id) {
    case 3:
        return r->presentationTarget;
    case 4:
        return r->byteCount;
    case 6:
        return r->paragraphCount;
    case 7:
        return r->slideCount;
    case 8:
        return r->noteCount;
    default:
        return nullptr;
    }
}

// Source charset of a code page; "default" when the language decides. The
// flag marks the double-byte charsets, whose codes are read lead byte first.
const char *GetString(uint16_t codePage, int *wide) {
    *wide = 1;
    // The code page may come from the caller's formats[2] or from property 1 of the stream, and
    // two numbers lead to each double-byte charset.
    switch (codePage) {
    case 932:
    case 2000:
        return "WINDOWS31J";
    case 936:
    case 3000:
        return "ChineseGBK";
    case 950:
    case 4000:
        return "ChineseBIG5";
    case 949:
    case 5000:
        return "KoreanKSC";
    default:
        break;
    }
    *wide = 0;
    if (codePage == 1200) return "ISO-10646-UCS-2";
    if (codePage == 65001) return "UTF-8";
    return "default";
}

// Used when the code page settles nothing. The language must match exactly, case included; null or
// any other name gives ISO8859-1.
const char *GetDefaultString(const char *language, int *wide) {
    *wide = 1;
    if (language) {
        if (std::strcmp(language, "Japanese") == 0) return "WINDOWS31J";
        if (std::strcmp(language, "Simplified Chinese") == 0) return "ChineseGBK";
        if (std::strcmp(language, "Traditional Chinese") == 0) return "ChineseBIG5";
        if (std::strcmp(language, "Korean") == 0) return "KoreanKSC";
    }
    *wide = 0;
    return "ISO8859-1";
}

// The first flag in this order wins, so CRLF together with LF gives CRLF, and no flag at all gives
// CRLF too.
int Sum_GetSeparator(uint32_t flags) {
    if (flags & DMC_SEP_CRLF) return CCONV_LB_CRLF;
    if (flags & DMC_SEP_CR) return CCONV_LB_CR;
    if (flags & DMC_SEP_LF) return CCONV_LB_LF;
    if (flags & DMC_SEP_LS) return CCONV_LB_LS;
    return CCONV_LB_CRLF;
}

// Bytes 0xA0 to 0xDF fall between the two ranges because Shift_JIS uses them as single-byte
// characters.
bool Sum_IsMblead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Cuts a text to at most 256 bytes without splitting a Shift_JIS character.
int CutString(char *text, int length) {
    int i = 0;
    while (i < length) {
        if (Sum_IsMblead(static_cast<unsigned char>(text[i]))) {
            // A pair starting at 254 ends exactly at 256 and stays. One starting at 255 would end
            // at 257, so the text is cut to 255 bytes instead.
            if (i >= 255) break;
            i += 2;
        } else {
            if (i >= 256) break;
            i += 1;
        }
    }
    // A lead byte in last place steps past the end: with length 3 and a lead byte at 2, i becomes
    // 4 and is pulled back to 3.
    if (i > length) i = length;
    text[i] = '\0';
    return i;
}

// Converts c.text to the caller's charset in c.converted. It returns 3000 if no target charset is
// given or the engine refuses a charset or the text; convertedLength is set only on success.
int Sum_CodeConv(Context &c) {
    int wide;
    const char *from = GetString(c.codePage, &wide);
    // The second lookup also replaces wide, so the flag belongs to the charset finally chosen.
    if (std::strcmp(from, "default") == 0) from = GetDefaultString(c.options->language, &wide);
    const char *to = c.options->charset;
    if (!to) return 3000;
    cconvDstOption dst{};
    dst.bigEndian = c.options->bigEndian;
    dst.substitute = 1;
    if (std::strcmp(to, "ISO8859-1") == 0) dst.singleSubstitute = dst.doubleSubstitute = '?';
    dst.lineBreaks = 1;
    dst.lineBreakStyle = Sum_GetSeparator(c.options->flags);
    cconvSrcOption src{wide, 0, 1};
    cconvContext ctx{};
    if (cconvInitConvert(&ctx, &dst, to) != CCONV_OK) return 3000;
    std::memset(c.converted, 0, sizeof c.converted);
    ctx.input = reinterpret_cast<const unsigned char *>(c.text);
    ctx.inputLen = c.textLength;
    ctx.output = c.converted;
    ctx.outputCap = kText;
    if (cconvChgCharset(&ctx, &src, from) != CCONV_OK || cconvConvert(&ctx) != CCONV_OK) {
        cconvTermConvert(&ctx);
        return 3000;
    }
    c.convertedLength = static_cast<int>(ctx.outputPos);
    return 0;
}

// Leaves the field as it is for an empty text or a failed conversion, so one bad property does not
// end the read. No terminator is written: a shorter text ends in the zeros SummaryInfo put there.
// The width must not exceed the field's size.
void store(Context &c, char *field, int width) {
    if (c.textLength == 0 || (c.textLength == 1 && c.text[0] == '\0')) return;
    if (Sum_CodeConv(c) != 0) return;
    int n = c.convertedLength < width ? c.convertedLength : width;
    std::memcpy(field, c.converted, static_cast<size_t>(n));
}

// Rounds toward minus infinity where C++ division rounds toward zero: -7 / 2 is -3 with remainder
// -1, and the correction makes it -4.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b) != 0 && ((a < 0) != (b < 0))); }

// "YYYY-MM-DD hh:mm:ss" of a FILETIME (100-ns ticks since 1601), in integers;
// empty before 30 December 1899.
bool fileTime(uint64_t ticks, char *out, size_t size) {
    const uint64_t perDay = 864000000000ull;
    // Tested on the unsigned day count, before the subtraction below can go negative. Day 109205
    // is 30 December 1899.
    if (ticks / perDay < 109205) return false;
    int64_t days = static_cast<int64_t>(ticks / perDay) - 134774;  // since 1970-01-01
    uint64_t secs = (ticks % perDay) / 10000000ull;
    // Days to a civil date (proleptic Gregorian).
    int64_t z = days + 719468;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years or 146097
    // days. For 1970-01-01 z is 719468, giving era 4, doe 135080, yoe 369, doy 306 and mp 10,
    // hence day 1 of month 1.
    int64_t era = floorDiv(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the example's 1969 becomes
    // 1970 here.
    if (m <= 2) ++y;
    std::snprintf(out, size, "%4i-%02i-%02i %02i:%02i:%02i", static_cast<int>(y), static_cast<int>(m),
                  static_cast<int>(d), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return true;
}

// Reads one property set: 0, or 3003 / 22 for a missing stream, 3002 for a
// malformed section, 12 without memory.
int Summary(Context &c, DMC_PROPERTYINFO *record, int which) {
    DMC_2OLESTREAM *s =
        DMC_2OLEopenStream(c.file, which == 0 ? "\005SummaryInformation" : "\005DocumentSummaryInformation");
    if (!s) return which == 0 ? 3003 : 22;
    const unsigned char *wanted = which == 0 ? kSummaryId : kDocSummaryId;
    const int64_t streamSize = s->size;
    int rc = 0;
    unsigned char word[4];
    uint32_t sections = 0;
    // The section count sits at byte 24. If it can't be read, sections stays 0 and the call
    // returns 0 with nothing filled in.
    if (DMC_2OLEseekStream(s, 24, SEEK_SET) >= 0 && DMC_2OLEreadStream(s, word, 4) == 4) sections = getDWord(word);
    for (uint32_t i = 0; i < sections && rc == 0; ++i) {
        unsigned char entry[20];
        // Section entries follow the count at byte 28, each a 16-byte id and a 4-byte offset, so
        // entry 1 starts at 48.
        int64_t at = 28 + 20 * static_cast<int64_t>(i);
        // A list shorter than its count just ends the loop, without an error. This also stops a
        // huge count at the end of the stream.
        if (at + 20 > streamSize || DMC_2OLEseekStream(s, static_cast<int32_t>(at), SEEK_SET) < 0 ||
            DMC_2OLEreadStream(s, entry, 20) != 20)
            break;
        if (std::memcmp(entry, wanted, 16) != 0) continue;
        // Kept in 64 bits so that adding 4 to an offset near 0xFFFFFFFF can't wrap and pass the
        // check.
        int64_t offset = getDWord(entry + 16);
        if (offset + 4 > streamSize || DMC_2OLEseekStream(s, static_cast<int32_t>(offset), SEEK_SET) < 0 ||
            DMC_2OLEreadStream(s, word, 4) != 4) {
            rc = 3002;
            break;
        }
        uint32_t size = getDWord(word);
        // The smallest section holds its own size and the property count, 8 bytes. Checking
        // against the rest of the stream comes before the allocation, so a false size can't ask
        // for more memory than the stream has bytes.
        if (size < 8 || size > streamSize - offset) {
            rc = 3002;
            break;
        }
        std::vector<unsigned char> buf;
        try {
            // An exception must not leave through the extern "C" caller, so a failed allocation
            // becomes code 12.
            buf.assign(size + 2u, 0);
        } catch (...) {
            rc = 12;
            break;
        }
        // Property offsets count from the start of the section, size word included, so the word
        // already read goes back in front.
        std::memcpy(buf.data(), word, 4);
        if (DMC_2OLEreadStream(s, buf.data() + 4, static_cast<int32_t>(size - 4)) != static_cast<int32_t>(size - 4)) {
            rc = 3002;
            break;
        }
        uint32_t count = getDWord(buf.data() + 4);
        // Keeps the whole id and offset table inside buf, with at least 8 bytes after it. A size
        // of 48 gives (48 - 8) / 8 = 5, so at most 4 properties pass.
        if (count >= (size - 8) / 8) {
            rc = 3002;
            break;
        }
        for (uint32_t k = 0; k < count && rc == 0; ++k) {
            uint32_t id = getDWord(buf.data() + 8 + 8 * k);
            uint32_t off = getDWord(buf.data() + 12 + 8 * k);
            int limit = 0, width = 0;
            char *field = id == 1 ? nullptr : GetCurStrP(c, record, id, which, &limit, &width);
            if (id != 1 && !field) continue;
            // Done in 64 bits so a large offset can't wrap. It guarantees the 4-byte type word and
            // keeps room below from going negative.
            if (static_cast<uint64_t>(off) + 4 > size) {
                rc = 3002;
                break;
            }
            uint16_t type = getWord(buf.data() + off);
            const unsigned char *data = buf.data() + off + 4;
            uint64_t room = size - off - 4;
            if (id == 1) {
                if (type == 2) {
                    if (room < 2) {
                        rc = 3002;
                        break;
                    }
                    // Applies to the texts read after this entry, and stays in the Context for the
                    // second property set unless that one names its own.
                    c.codePage = getWord(data);
                }
                continue;
            }
            c.textLength = 0;
            switch (type) {
            case 3: {
                if (room < 4) {
                    // The break leaves only the switch; the rc test in the for loop then ends the
                    // property loop, and the outer loop after it.
                    rc = 3002;
                    break;
                }
                uint32_t v = getDWord(data);
                // Values above 2147483647 are printed as 2147483647, so 0x80000000 does not come
                // out negative.
                int value = v > 2147483647u ? 2147483647 : static_cast<int>(v);
                c.textLength = std::snprintf(c.text, sizeof c.text, "%i", value);
                store(c, field, width);
                break;
            }
            case 30: {
                // The order matters: with fewer than 4 bytes left the count can't be read, and
                // room - 4 would wrap to a huge number.
                if (room < 4 || getDWord(data) > room - 4) {
                    rc = 3002;
                    break;
                }
                uint32_t n = getDWord(data);
                // The count includes the terminator, so a count of 0 would make n - 1 wrap to
                // 4294967295.
                if (n == 0) break;
                uint32_t length = n - 1;
                if (c.format == 10002 && limit && length > static_cast<uint32_t>(limit)) length = static_cast<uint32_t>(limit);
                // These two formats ignore the count's last byte rule and end the text at its
                // first NUL, or take all n bytes if there is none.
                if (c.format == 9003 || c.format == 9004) {
                    const void *nul = std::memchr(data + 4, 0, n);
                    length = nul ? static_cast<uint32_t>(static_cast<const unsigned char *>(nul) - (data + 4)) : n;
                }
                if (length > kText - 2) length = kText - 2;
                std::memcpy(c.text, data + 4, length);
                c.text[length] = '\0';
                c.textLength = static_cast<int>(length);
                if (c.textLength > 256) c.textLength = CutString(c.text, c.textLength);
                store(c, field, width);
                break;
            }
            case 64: {
                if (room < 8) {
                    rc = 3002;
                    break;
                }
                // The low half comes first in the stream. A date fileTime refuses leaves the field
                // empty and is no error.
                uint64_t ticks = (static_cast<uint64_t>(getDWord(data + 4)) << 32) | getDWord(data);
                if (fileTime(ticks, c.text, sizeof c.text)) {
                    c.textLength = static_cast<int>(std::strlen(c.text));
                    store(c, field, width);
                }
                break;
            }
            default:
                break;
            }
        }
    }
    // Errors after the open leave the loops by break rather than return, so the stream is closed
    // on every path.
    DMC_2OLEcloseStream(s);
    return rc;
}

}  // namespace

// Fills the record from both property sets. The formats array needs at least three entries, since
// [0] is the format and [2] the starting code page. After an error the record may hold the fields
// stored before it.
extern "C" int SummaryInfo(const char *path, const DMC_TXOPTIONS *options, DMC_PROPERTYINFO *record,
                           const uint16_t *formats) {
    if (!record) return 22;
    // Cleared before the other arguments are checked, so a caller who passes a record gets empty
    // fields even when 22 is returned.
    std::memset(record, 0, sizeof *record);
    if (!path || !options || !formats) return 22;
    Context c;
    c.options = options;
    c.format = formats[0];
    c.codePage = formats[2];
    c.file = DMC_2OLEopen(path);
    if (!c.file) return 22;
    int rc = Summary(c, record, 0);
    // The second set is optional: its result is dropped, and a document without it still returns
    // 0.
    if (rc == 0) Summary(c, record, 1);
    DMC_2OLEclose(c.file);
    return rc;
}
