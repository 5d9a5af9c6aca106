// Word-processor filter: the text of binary word-processor documents (the
// 97+ form and the older 6/95 form) through their piece tables, with
// fields, header and footer tags, shape texts and embedded objects.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_cutstr.h"
#include "dxcomm/dmc_ole2.h"
#include "dxcomm/dmc_prop.h"
#include "dxtxif.h"
#include "dxslides/ppt_common.h"

namespace {

// Reads the text of a word-processor document from its compound-file streams and writes it in the
// caller's charset. One Ctx carries the state of a run: InitWordDoc opens the streams and reads
// the header, ReadPieceTable loads the pieces, GetDocOutline scans the character runs, and
// GetDocText then writes the text. That order matters, since the later steps use offsets and
// tables the earlier ones left in Ctx. A Writer turns one block of stored characters into runs,
// which pass through WriteUnits or writeConverted to myfwrite, where the size limit applies.
// Embedded objects come last and share the output and its byte count.
uint16_t getWord(const unsigned char *p, int swap) { return PPTGetWord(p, swap); }
// InitWordDoc sets swap to docBig != hostBig, so it is 0 when document and host agree on byte
// order. It has to be set before the first value is taken from a stream.
uint32_t getDWord(const unsigned char *p, int swap) { return PPTGetDWord(p, swap); }

// Codes handed to the caller, 0 being success. kLimit is not treated as a failure: the output
// written so far is kept, while a failure makes fileText remove its output.
enum : int {
    kNoMemory = 12,
    kNotCompound = 22,
    kNoOutput = 23,
    kWriteFailed = 24,
    kShortRead = 25,
    kNoTable = 3000,
    kEncrypted = 3001,
    kMalformed = 3002,
    kNoInput = 3003,
    kHasObjects = 3004,
    kLimit = 3005,
    kObject = 4001,
    kNothing = 4004,
};

// Serves as an end or absence mark in several places: GetChpx returns it after the last run, parts
// can hold it after the last header part, and storyCP and storyPiece hold it for a story with no
// text or no starting piece.
const uint32_t kNone = 0xFFFFFFFFu;
const size_t kFieldBuffer = 65536;
// Bound on loop steps, applied when option bit 0x20000 is set. Reaching it ends the walk without
// an error, so the text found up to then is still used.
const uint32_t kLoopGuard = 65535;

// The order is that of the length fields in the document header, because ReadFIB fills ccp[i] from
// the i-th of eight consecutive 32-bit values. Moving a name would give a story the length of
// another one.
enum Story { kMain, kFootnote, kHeader, kMacro, kAnnotation, kEndnote, kTextBox, kHeaderTextBox, kStories };

// Half-open range of stream offsets: IsSpecChar counts start as inside and end as outside.
struct Span {
    uint32_t start, end;
};

// Ties an embedded object to the end of its character run. embeddedObjects compares offset with
// the bounds of the pieces to decide whether the object is taken.
struct Mark {
    uint32_t offset;
    uint32_t object;
};

struct Stream {
    DMC_2OLESTREAM *s = nullptr;
    uint32_t len = 0;
};

// State of one conversion, created on the stack by an entry point. Field, header and output state
// sits here and not in Writer, because a new Writer is made for each block and a field or header
// part may run across several pieces. The three streams are closed by clean; ole is closed by
// fileText, or stays with the caller in GetText2.
struct Ctx {
    std::string inPath, outPath;
    intptr_t out = 0;
    bool ownOut = false;
    DMC_2OLEHANDLE *ole = nullptr;
    Stream doc, table, data;
    std::string source, outCharset, language, docCharset;
    int hostBig = 0, textBig = 0, outBig = 0, swap = 0;
    uint32_t opt3 = 0;
    // Bytes written so far, those of embedded objects included. In handle mode it starts from the
    // caller's count, so that the size limit covers the whole output.
    uint64_t written = 0;
    bool truncated = false;
    bool writeFailed = false;
    intptr_t logFile = 0;
    bool embedded = false;
    int form = 97;
    uint16_t formats[4] = {0, 0, 0, 0};
    bool oneByte = false;
    DMC_TXOPTIONS *options = nullptr;
    std::string tableName;
    // Header values.
    uint16_t flags = 0;
    uint32_t fcMin = 0, fcMac = 0;
    uint32_t ccp[kStories] = {};
    uint32_t fcHdd = 0, lcbHdd = 0, fcBte = 0, lcbBte = 0, fcClx = 0, lcbClx = 0, fcDgg = 0, lcbDgg = 0;
    uint32_t fcSed = 0, lcbSed = 0;
    bool fastSaved = false;
    // Pieces.
    std::vector<uint32_t> cp;   // n + 1
    // Raw positions with the 0x40000000 flag still in place: TransFC2Offset turns one into a byte
    // offset and IsFC2Unicode reads the width from it. Piece i covers the characters from cp[i] up
    // to, but not including, cp[i + 1].
    std::vector<uint32_t> pos;  // n
    // Options.
    bool objects = false, refuse = false, handle = false, passOver = false;
    int style = 1;
    bool limitOn = false;
    uint32_t limit = 0;
    bool bomPending = false;
    // Fields.
    bool normal = true;
    std::vector<unsigned char> code, nestedCode;
    size_t codeLen = 0, nestedLen = 0;
    // Depth of an open field, together with normal: nested is set from the second level on and
    // deeper from the third. Writer::field uses them to tell which level an end mark closes.
    bool nested = false, deeper = false;
    // Stories.
    uint32_t storyCP[kStories] = {};
    uint32_t storyPiece[kStories] = {};
    std::vector<Span> special;  // merged spans of special runs
    DMC_TXCONTEXT *tx = nullptr;
    std::vector<Mark> marks;
    bool wrote = false;
    // Character-property reader.
    std::vector<unsigned char> bins;
    unsigned char page[512] = {};
    uint32_t binCount = 0, nextBin = 0, runCount = 0, runIndex = 0;
    bool binsRead = false;
    int chpxError = 0;
    uint64_t fileSize = 0;
    uint32_t curOffset = 0;
    // Header and footer parts.
    std::vector<uint32_t> parts;
    bool multiSection = false;
    uint32_t cp7 = 0;
    bool inside = false;
    bool tagOpen = false;
    size_t partIndex = 0;
    uint64_t partStart = 0;
    bool headerStory = false;
    uint32_t headerCount = 0;
    std::vector<char> kinds95;

    ~Ctx() { clean(); }

    // The format attribute counts the hidden this pointer as argument 1, so the format string is
    // argument 2 and the first value argument 3.
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void closeStream(Stream &st) {
        if (st.s) {
            log("close Stream %p\r\n", static_cast<void *>(st.s));
            DMC_2OLEcloseStream(st.s);
        }
        // Clearing the handle and length makes a later call on the same stream do nothing. That
        // matters because clean is called by the entry points and again by the destructor.
        st = Stream{};
    }
    // CleanAll: every buffer freed, every stream closed; a second call does
    // nothing.
    void clean() {
        closeStream(data);
        closeStream(table);
        closeStream(doc);
        // Swapping with an empty temporary gives the memory back at once, while clear may leave
        // the capacity allocated.
        std::vector<uint32_t>().swap(cp);
        std::vector<uint32_t>().swap(pos);
        std::vector<unsigned char>().swap(code);
        std::vector<unsigned char>().swap(nestedCode);
        std::vector<unsigned char>().swap(bins);
        std::vector<Span>().swap(special);
        std::vector<Mark>().swap(marks);
        std::vector<uint32_t>().swap(parts);
        std::vector<char>().swap(kinds95);
    }
};

void Ctx::log(const char *fmt, ...) {
    if (!(opt3 & DMC_LOG_FLAG) || !logFile) return;
    va_list ap;
    va_start(ap, fmt);
    DMC_VfPrintf(logFile, fmt, ap);
    va_end(ap);
}

// ---- Stream access -------------------------------------------------------

// ReadBuf: size bytes of the stream at offset, read in pieces of at most
// 32767 bytes; null when memory runs out or a seek or read falls short.
unsigned char *ReadBuf(DMC_2OLESTREAM *s, uint32_t offset, uint32_t size) {
    if (!s) return nullptr;
    // A request for 0 bytes still gets a one-byte block, so a null result means failure and not an
    // empty range.
    unsigned char *b = static_cast<unsigned char *>(DMC_malloc(size ? size : 1));
    if (!b) return nullptr;
    // The seek takes a signed 32-bit position, so a larger offset is refused before the cast could
    // turn it negative. The seek counts as done only when it returns the very position asked for.
    if (offset > uint32_t(INT32_MAX) || DMC_2OLEseekStream(s, int32_t(offset), 0) != int32_t(offset)) {
        DMC_free(b);
        return nullptr;
    }
    uint32_t done = 0;
    while (done < size) {
        int32_t n = int32_t(std::min<uint32_t>(size - done, 32767));
        if (DMC_2OLEreadStream(s, b + done, n) != n) {
            DMC_free(b);
            return nullptr;
        }
        done += uint32_t(n);
    }
    return b;
}

void FreeBuf(void *b) {
    if (b) DMC_free(b);
}

struct BufFree {
    void operator()(unsigned char *p) const { FreeBuf(p); }
};
using Buf = std::unique_ptr<unsigned char, BufFree>;

// [offset, offset + size) of the stream: 3002 when it lies beyond the
// stream, 12 when it cannot be had, else 0 with the bytes.
int readRange(const Stream &st, uint64_t offset, uint64_t size, Buf &out) {
    // Comparing size with len - offset avoids the sum offset + size, which could wrap. As len has
    // 32 bits, a range that passes this test also fits the 32-bit casts that follow.
    if (!st.s || offset > st.len || size > st.len - offset) return kMalformed;
    out.reset(ReadBuf(st.s, uint32_t(offset), uint32_t(size)));
    return out ? 0 : kNoMemory;
}

uint32_t streamLength(DMC_2OLESTREAM *s) { return s && s->size > 0 ? uint32_t(s->size) : 0; }

Stream openStream(Ctx &c, DMC_2OLEHANDLE *h, const char *name) {
    Stream st;
    st.s = DMC_2OLEopenStream(h, name);
    if (st.s) {
        st.len = streamLength(st.s);
        c.log("open Stream %p\r\n", static_cast<void *>(st.s));
    }
    return st;
}

// With the flag set the stored value is twice the byte offset: 0x40001000 loses the flag, leaving
// 0x1000, and is halved to 0x800. Without the flag the value is the offset itself.
uint32_t TransFC2Offset(uint32_t fc) { return (fc & 0x40000000u) ? (fc & 0x3FFFFFFFu) / 2 : fc; }
// The same flag bit tells the width: clear means 16-bit text, set means 8-bit text.
bool IsFC2Unicode(uint32_t fc) { return !(fc & 0x40000000u); }

// ---- Options ---------------------------------------------------------------

void decodeOptions(Ctx &c) {
    uint32_t f[kFlagCount];
    TransOption(f, c.opt3);
    c.objects = f[kFlagObjects];
    c.refuse = f[kFlagRefuseObjects];
    c.handle = f[kFlagCallerHandle];
    c.passOver = f[kFlagContinue];
    c.style = int(f[kFlagLineEnd]);
    c.limitOn = f[kFlagSizeLimit];
    // A zero or negative sizeLimit becomes 0 instead of wrapping to a huge unsigned value in the
    // cast.
    c.limit = c.options->sizeLimit > 0 ? uint32_t(c.options->sizeLimit) : 0;
}

// ---- Output ----------------------------------------------------------------

void copyCount(Ctx &c) {
    if (c.handle && c.tx) c.tx->written = uint32_t(c.written);
}

// myfwrite: the bytes under the size limit, never splitting a character of
// the output charset. The number of bytes written.
size_t myfwrite(Ctx &c, const void *buf, size_t n) {
    if (!n || !c.out) return 0;
    uint64_t before = c.written;
    // The running count and the truncated state go in with each call and come back from it, so the
    // limit applies to the sum of all writes and not to this one alone.
    DxLimitedOutput lo{c.out, c.limitOn ? 1 : 0, c.limit, uint32_t(c.written), c.truncated ? 1 : 0,
                       c.outCharset.c_str(), nullptr};
    int rc = DxLimitedWrite(&lo, buf, 1, n);
    if (rc == kWriteFailed) c.writeFailed = true;
    if (lo.reached) c.truncated = true;
    // Under a limit the count comes back from DxLimitedWrite, as fewer than n bytes may have been
    // stored. Without a limit the full n is added unless the write failed.
    c.written = c.limitOn ? uint64_t(lo.written) : c.written + (rc == kWriteFailed ? 0 : n);
    copyCount(c);
    return size_t(c.written - before);
}

// CharConvert: the input from the source charset into the output charset.
// bigIn is the byte order of 16-bit input; bom 1 lets this conversion take
// the pending byte order mark.
std::string convert(Ctx &c, const unsigned char *in, size_t n, const char *from, int bigIn, bool takeBom,
                    bool substitute = true) {
    std::string result;
    if (!n) return result;
    cconvDstOption dst{};
    dst.bigEndian = c.outBig ? 1 : 0;
    dst.writeBom = takeBom ? 1 : 0;
    dst.substitute = substitute ? 1 : 0;
    // Latin-1 output gets 63, the question mark, as the substitute for both single-byte and
    // double-byte characters.
    if (c.outCharset == "ISO8859-1") dst.singleSubstitute = dst.doubleSubstitute = 63;
    std::snprintf(dst.language, sizeof dst.language, "%s", c.language.c_str());
    dst.lineBreaks = 1;
    dst.lineBreakStyle = c.style;
    cconvSrcOption src{bigIn, 0, 1};
    cconvContext cc{};
    if (cconvInitConvert(&cc, &dst, c.outCharset.c_str()) != CCONV_OK) return result;
    if (cconvChgCharset(&cc, &src, from) != CCONV_OK) {
        cconvTermConvert(&cc);
        return result;
    }
    // A first estimate of the room needed and not a hard bound: on CCONV_FULL the loop has already
    // moved the buffer to result and goes round again with it empty.
    std::vector<unsigned char> buf(4 * n + 16);
    cc.input = in;
    cc.inputPos = 0;
    cc.inputLen = int32_t(n);
    for (int guard = 0; guard < 1 << 20; ++guard) {
        cc.output = buf.data();
        cc.outputPos = 0;
        cc.outputCap = int32_t(buf.size());
        int st = cconvConvert(&cc);
        result.append(reinterpret_cast<char *>(buf.data()), cc.outputPos);
        if (st == CCONV_FULL || st == CCONV_UNMAPPABLE) continue;
        // One bad input byte is stepped over and the conversion goes on, so damage costs that byte
        // and not the rest of the text. With no input left there is nothing to skip and the loop
        // ends.
        if (st == CCONV_INVALID && cc.inputPos < uint32_t(cc.inputLen)) {
            ++cc.inputPos;
            continue;
        }
        break;
    }
    // The buffer is offered afresh because its contents were already appended in the loop.
    // Whatever cconvTermConvert puts there is added to the result after it returns.
    cc.output = buf.data();
    cc.outputPos = 0;
    cc.outputCap = int32_t(buf.size());
    cconvTermConvert(&cc);
    result.append(reinterpret_cast<char *>(buf.data()), cc.outputPos);
    return result;
}

// Converts and writes; takes the pending byte order mark when the
// conversion yields something. 3005 once the size limit cut the output.
int writeConverted(Ctx &c, const unsigned char *in, size_t n, const char *from, int bigIn) {
    if (!n) return c.truncated ? kLimit : 0;
    bool bom = c.bomPending;
    // The pending mark is cleared before the conversion and put back when nothing came out. It
    // therefore goes in front of the first real output and is not lost on input that converts to
    // nothing.
    c.bomPending = false;
    std::string b = convert(c, in, n, from, bigIn, bom);
    if (b.empty()) {
        if (bom) c.bomPending = true;
    } else {
        myfwrite(c, b.data(), b.size());
        c.wrote = true;
    }
    return c.truncated ? kLimit : 0;
}

// UCS-2 into UCS-2 output needs no engine for plain characters: only the
// order of the bytes changes. Anything the engine treats on its own (line
// separators, surrogates, non-characters, a pending byte order mark) goes
// through it.
bool plainUnits(const Ctx &c, const std::vector<uint16_t> &u) {
    if (c.bomPending || c.outCharset != "ISO-10646-UCS-2") return false;
    for (uint16_t x : u) {
        if ((x < 0x20 && x != 9) || x == 0x2028 || x == 0x2029 || (x >= 0xD800 && x <= 0xDFFF) || x >= 0xFFFE)
            return false;
    }
    return true;
}

int WriteUnits(Ctx &c, const std::vector<uint16_t> &u) {
    if (u.empty()) return c.truncated ? kLimit : 0;
    if (plainUnits(c, u)) {
        std::string b(u.size() * 2, '\0');
        for (size_t i = 0; i < u.size(); ++i) {
            // The index of the low byte depends on the output order: 0x20AC is stored as 20 AC for
            // big-endian output and as AC 20 otherwise.
            b[2 * i + (c.outBig ? 1 : 0)] = char(u[i] & 0xFF);
            b[2 * i + (c.outBig ? 0 : 1)] = char(u[i] >> 8);
        }
        myfwrite(c, b.data(), b.size());
        c.wrote = true;
        return c.truncated ? kLimit : 0;
    }
    return writeConverted(c, reinterpret_cast<const unsigned char *>(u.data()), u.size() * 2, "ISO-10646-UCS-2",
                          c.hostBig);
}

int WriteLatin(Ctx &c, const std::string &s) {
    return writeConverted(c, reinterpret_cast<const unsigned char *>(s.data()), s.size(), "ISO8859-1", 1);
}

void WriteBOM(Ctx &c) {
    // The mark U+FEFF is given as big-endian input. takeBom is false in the call so that the
    // engine does not add a second mark, and substitution is off; an empty result writes nothing.
    static const unsigned char feff[2] = {0xFE, 0xFF};
    std::string b = convert(c, feff, 2, "ISO-10646-UCS-2", 1, false, false);
    if (!b.empty()) {
        myfwrite(c, b.data(), b.size());
        c.wrote = true;
    }
}

// A line end of the chosen style; with a zero byte first when asked (bit
// 0x4000000 always, bit 0x8000000 when the line end ends a run of text).
void lineEnd(Ctx &c, bool endsRun) {
    // 0xC000000 joins both bits, so a line end after text reacts to either of them, while one with
    // no text before it reacts to 0x4000000 alone.
    uint32_t zero = endsRun ? 0xC000000u : 0x4000000u;
    if (c.opt3 & zero) {
        // The zero byte goes straight to myfwrite, past the conversion that would otherwise add
        // the byte order mark. A pending mark must therefore be written first, or the zero byte
        // would stand before it.
        if (c.bomPending) {
            WriteBOM(c);
            c.bomPending = false;
        }
        const char nul = 0;
        myfwrite(c, &nul, 1);
        c.wrote = true;
    }
    WriteLatin(c, "\r\n");
}

// ---- Fields ----------------------------------------------------------------

const char *const kFieldWords[] = {
    "=",          "ADVANCE",     "ASK",        "AUTHOR",       "AUTOTEXT",       "COMMENTS",     "COMPARE",
    "CREATEDATE", "DATABASE",    "DATE",       "DOCPROPERTY",  "EDITTIME",       "EMBED",        "FILENAME",
    "FILESIZE",   "FILLIN",      "FORMCHECKBOX", "FORMDROPDOWN", "FORMTEXT",     "GOTOBUTTON",   "IF",
    "INCLUDEPICTURE", "INCLUDETEXT", "INDEX",  "INFO",         "KEYWORDS",       "LASTSAVEDBY",  "LINK",
    "MERGEFIELD", "MERGEREC",    "MERGESEQ",   "NEXT",         "NEXTIF",         "NOTEREF",      "NUMCHARS",
    "NUMPAGES",   "NUMWORDS",    "PAGE",       "PAGEREF",      "PRINT",          "PRINTDATE",    "PRIVATE",
    "QUOTE",      "RD",          "REF",        "REVNUM",       "SAVEDATE",       "SECTION",      "SECTIONPAGES",
    "SEQ",        "SET",         "SKIPIF",     "STYLEREF",     "SUBJECT",        "TC",           "TEMPLATE",
    "TIME",       "TITLE",       "TOC",        "USERADDRESS",  "USERINITIALS",   "USERNAME",     "XE",
    "AUTONUM",    "AUTONUMLGL",  "AUTONUMOUT",
};

bool begins(const std::string &s, const char *p) { return s.compare(0, std::strlen(p), p) == 0; }

// control_28_29: the visible units of a field code.
void control_28_29(const std::vector<uint16_t> &u, size_t from, std::vector<uint16_t> &out, int mode) {
    auto put = [&](uint16_t x) { out.push_back(x == 30 ? uint16_t('-') : x); };
    if (mode == 2) {
        bool sep = false;
        for (size_t i = from; i < u.size(); ++i) {
            if (sep) put(u[i]);
            else if (u[i] == 0x14) sep = true;
        }
        bool off = !sep;
        for (size_t i = from; i < u.size(); ++i) {
            uint16_t x = u[i];
            if (x == '\\') off = false;
            if (x == '(') off = true;
            if (x == '\\' || x == '(' || x == ')' || x == ',') continue;
            if (off) put(x);
        }
        return;
    }
    // In mode 0 a backslash hides everything up to the next opening parenthesis, and parentheses
    // and commas are dropped: \o(A,B) gives AB. Other modes that reach this point keep
    // backslashes; mode 99 keeps parentheses and commas as well.
    bool suppress = false;
    for (size_t i = from; i < u.size(); ++i) {
        uint16_t x = u[i];
        if (mode == 0 && x == '\\') suppress = true;
        if (x == '(') suppress = false;
        if (mode != 99 && (x == '(' || x == ')' || x == ',')) continue;
        if (!suppress) put(x);
    }
}

// vbfieldget: the field's visible units. 0, or 1 for a bad width.
int vbfieldget(const unsigned char *code, size_t len, int width, std::vector<uint16_t> &out) {
    out.clear();
    if (width != 1 && width != 2) return 1;
    std::vector<uint16_t> u;
    if (width == 1) {
        u.assign(code, code + len);
    } else {
        // Writer::field stores the low byte first whatever the document's byte order, so the units
        // are rebuilt that way and no swap is applied.
        for (size_t i = 0; i + 1 < len; i += 2) u.push_back(uint16_t(code[i] | code[i + 1] << 8));
    }
    std::string kw;
    size_t i = 0;
    size_t scan = std::min<size_t>(u.size(), 255);
    // Collects the start of the code with its spaces left out. It may run on into the arguments,
    // which is why the tests further down compare beginnings and not whole words. The scan
    // normally ends at a backslash or at the separator 0x14.
    for (; i < scan; ++i) {
        uint16_t x = u[i];
        if (x == 7) return 0;
        if (x == ' ') continue;
        if (x == '\\') break;
        // EQ followed by anything other than spaces and a backslash shows nothing. In the formula
        // form the backslash has already ended the loop, so that form reaches the EQ branch at the
        // end of the function.
        if (begins(kw, "EQ") || begins(kw, "eq")) return 0;
        if (x == 0x14 || x == 0x15) break;
        kw.push_back(char(x & 0xFF));
        if (begins(kw, "SYMBOL") || begins(kw, "symbol") || begins(kw, "MACROBUTTON") || begins(kw, "macrobutton")) {
            ++i;
            break;
        }
    }
    if (begins(kw, "SEQ") || begins(kw, "seq") || begins(kw, "DATE") || begins(kw, "date") ||
        begins(kw, "FORMTEXT") || begins(kw, "formtext")) {
        control_28_29(u, 0, out, 2);
        return 0;
    }
    if (begins(kw, "HYPERLIN") || begins(kw, "hyperlin")) {
        control_28_29(u, i, out, 2);
        return 0;
    }
    // The test is on the beginning of the word, so PAGEREF, like PAGE, shows nothing.
    if (begins(kw, "PAGE") || begins(kw, "page")) return 0;
    for (const char *w : kFieldWords) {
        if (!begins(kw, w)) continue;
        int depth = 0;
        // The separator is looked for within 255 units of the point where the keyword scan
        // stopped. What follows it is the result to show; if none is found, the field shows
        // nothing.
        size_t sep = kNone;
        for (size_t k = i; k < u.size() && k < i + 255; ++k) {
            if (u[k] == 7) return 0;
            if (u[k] == 0x13) ++depth;
            else if (u[k] == 0x15) --depth;
            else if (u[k] == 0x14 && depth == 0) {
                sep = k;
                break;
            }
        }
        if (sep == kNone) return 0;
        // FILENAME keeps the backslashes of a path, REF and TIME keep their result as it stands,
        // and the other words go through mode 0. The comparison is with the table word that
        // matched, not with the collected text.
        int mode = std::strcmp(w, "FILENAME") == 0 ? 1 : (std::strcmp(w, "REF") == 0 || std::strcmp(w, "TIME") == 0) ? 99 : 0;
        std::vector<uint16_t> rest(u.begin() + long(sep) + 1, u.end());
        control_28_29(rest, 0, out, mode);
        return 0;
    }
    // A format switch \F: nothing shown.
    {
        std::vector<uint16_t> v;
        for (size_t k = i; k < u.size() && k <= i + 80; ++k) {
            uint16_t x = u[k];
            if (x == '(' || x > 0x7F) break;
            if (x == ' ') continue;
            v.push_back(x);
            if (x == 0x15) break;
        }
        for (size_t k = 0; k + 1 < v.size(); ++k)
            if (v[k] == '\\' && (v[k + 1] == 'F' || v[k + 1] == 'f')) return 0;
    }
    if (begins(kw, "eq") || begins(kw, "EQ")) {
        bool slash = false;
        for (size_t k = i; k < u.size() && k <= i + 80; ++k) {
            if (u[k] == '\\') slash = true;
            else if (u[k] == '(' && slash) {
                // Starts after the first parenthesis that follows a backslash: for EQ \o(A,B) the
                // rest is A,B) and mode 0 reduces it to AB.
                std::vector<uint16_t> rest(u.begin() + long(k) + 1, u.end());
                control_28_29(rest, 0, out, 0);
                return 0;
            }
        }
    }
    return 0;
}

uint16_t GetCHWord97(uint16_t code);

// Writes what the outermost field shows, once its end mark is met. Text of nested fields was kept
// out of c.code, so it takes no part here. One WriteUnits call is enough except for two-byte 6/95
// text, where units with a Unicode mapping and codes of the document charset need different
// conversions.
int ReadField(Ctx &c) {
    if (c.nested) return 0;
    bool twoByte95 = c.form == 95 && !c.oneByte;
    int width = (c.form == 95 && c.oneByte) ? 1 : 2;
    std::vector<uint16_t> u;
    if (vbfieldget(c.code.data(), c.codeLen, width, u) != 0 || u.empty()) return 0;
    if (!twoByte95) {
        std::vector<uint16_t> w;
        for (uint16_t x : u) {
            if (x == 1 || x == 8) continue;
            if (x == 12) x = 13;
            else if (x == 171) x = 0x226A;
            else if (x == 187) x = 0x226B;
            w.push_back(x);
        }
        return WriteUnits(c, w);
    }
    std::vector<uint16_t> ucs;
    std::string dbcs;
    // Each run is flushed before the other begins to grow, which keeps the characters in order. At
    // most one of the two holds text at any time.
    auto flushUcs = [&] {
        int r = WriteUnits(c, ucs);
        ucs.clear();
        return r;
    };
    auto flushDbcs = [&] {
        int r = writeConverted(c, reinterpret_cast<const unsigned char *>(dbcs.data()), dbcs.size(),
                               c.docCharset.c_str(), 1);
        dbcs.clear();
        return r;
    };
    for (uint16_t x : u) {
        if (x < 13) continue;
        uint16_t m = x > 127 ? GetCHWord97(x) : x;
        if (m) {
            if (!dbcs.empty()) flushDbcs();
            ucs.push_back(m);
        } else {
            if (!ucs.empty()) flushUcs();
            // Codes of the document charset are laid out with the high byte first, so 0x82A0
            // becomes the bytes 82 A0.
            dbcs.push_back(char(x >> 8));
            dbcs.push_back(char(x & 0xFF));
        }
    }
    flushUcs();
    flushDbcs();
    return c.truncated ? kLimit : 0;
}

// ---- Character properties ---------------------------------------------------

const uint8_t kSprmSize95[209] = {
    0,
    0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0, 2,
    2, 2, 2, 4, 2, 2, 0, 1, 1, 2, 2, 2, 1, 2, 2, 2,
    2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2,
    2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0,
    1, 1, 1, 5, 2, 4, 1, 2, 3, 3, 1, 2, 0, 0, 0, 2,
    2, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 3, 2,
    2, 1, 2, 1, 2, 1, 1, 1, 2, 2, 2, 1, 2, 2, 2, 2,
    2, 0, 0, 0, 1, 1, 1, 0, 2, 2, 2, 2, 0, 0, 0, 0,
    0, 0, 1, 1, 0, 0, 0, 3, 3, 1, 1, 2, 2, 1, 1, 2,
    2, 1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 2,
    2, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 2, 2, 2, 1, 1, 12, 0, 2, 0, 0, 4,
    5, 4, 2, 4, 2, 2, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Parallel to kCHWord97: entry i here maps to entry i there, so an addition must go into both at
// the same index. The closing zero stops the search loop.
const uint16_t kCHWord95[] = {0x1080, 0x1081, 0x1082, 0x1083, 0x1084, 0x1085, 0x1086, 0x1087, 0x1089, 0x108A,
                              0x108B, 0x108C, 0x108D, 0x108E, 0x108F, 0x1090, 0x1091, 0x1092, 0x1093, 0x1094,
                              0x1095, 0x1096, 0x1097, 0x1099, 0x109A, 0x109B, 0x109C, 0x109D, 0x109E, 0x109F, 0};
const uint16_t kCHWord97[] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x2030, 0x0160,
                              0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D,
                              0x2022, 0x002D, 0x2014, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0};

// Maps a two-byte 6/95 code to a Unicode unit. 0x10E9 gives 0xE9 by dropping the high byte, and
// 0x20B1 gives 0xFF71, since 0xB1 - 0x40 is 0x71. The result 0 means no mapping; ReadField then
// passes the code on in the document charset.
uint16_t GetCHWord97(uint16_t code) {
    if (code >= 0x10A1 && code <= 0x10FF) return code & 0xFF;
    if (code >= 0x20A1 && code <= 0x20DF) return uint16_t(0xFF00 | ((code - 0x40) & 0xFF));
    for (int i = 0; kCHWord95[i]; ++i)
        if (kCHWord95[i] == code) return kCHWord97[i];
    return 0;
}

// The run end is turned into a byte offset here, because embeddedObjects compares it with byte
// offsets of pieces.
void addMark(Ctx &c, uint32_t runEnd, uint32_t object) { c.marks.push_back({TransFC2Offset(runEnd), object}); }

// The property list at page offset 'at': a length byte, then the list; the
// walk stays inside the page.
int getsprm97(Ctx &c, size_t at, uint32_t runEnd) {
    if (at >= 511) return 0;
    // Byte 511 of the page holds the run count, so the list is cut off before it even when its
    // length byte claims more.
    size_t end = std::min<size_t>(at + 1 + c.page[at], 511);
    size_t p = at + 1;
    int flag = 0;
    while (p + 2 <= end) {
        uint16_t sprm = uint16_t(c.page[p] | c.page[p + 1] << 8);
        p += 2;
        size_t operand = p;
        size_t size;
        // The top three bits of the code choose the operand size: 0x6A03 >> 13 is 3, so four bytes
        // follow, and 0x0855 >> 13 is 0, so one does. For 6 a count byte leads the operand and is
        // itself added to the size.
        switch (sprm >> 13) {
        case 0: case 1: size = 1; break;
        case 2: case 4: case 5: size = 2; break;
        case 3: size = 4; break;
        case 6: size = p < end ? 1 + size_t(c.page[p]) : 1; break;
        default: size = 3; break;
        }
        // An operand that would run past the list ends the walk. The four operand bytes read for
        // 0x6A03 are therefore inside the page.
        if (size > end - p) break;
        p += size;
        if (sprm == 0x0855 || sprm == 0x6A09) flag = 1;
        if (sprm == 0x6A03) {
            uint32_t v = uint32_t(c.page[operand]) | uint32_t(c.page[operand + 1]) << 8 |
                         uint32_t(c.page[operand + 2]) << 16 | uint32_t(c.page[operand + 3]) << 24;
            // The value kept here is the number from which GetOleObjText builds the name of the
            // object's storage.
            if (v > 100000000u) addMark(c, runEnd, v);
        }
    }
    return flag;
}

int getsprm95(Ctx &c, size_t at, uint32_t runEnd) {
    if (at >= 511) return 0;
    size_t end = std::min<size_t>(at + 1 + c.page[at], 511);
    size_t p = at + 1;
    int flag = 0;
    while (p < end) {
        uint8_t n = c.page[p++];
        size_t size;
        if (n == 65) {
            size = 1;
        } else if (n == 68) {
            size = kSprmSize95[68];
            // Five operand bytes are needed: one that is skipped and then the four bytes of the
            // object number. A number equal to that of the last mark adds nothing, so neighbouring
            // runs of one object give a single mark.
            if (p + 5 <= end) {
                uint32_t v = uint32_t(c.page[p + 1]) | uint32_t(c.page[p + 2]) << 8 | uint32_t(c.page[p + 3]) << 16 |
                             uint32_t(c.page[p + 4]) << 24;
                if (v > 1000000000u && (c.marks.empty() || c.marks.back().object != v)) addMark(c, runEnd, v);
            }
        } else if (n == 74) {
            flag = 1;
            size = 2;
        } else if (n == 117) {
            flag = 1;
            size = 1;
        } else if (n == 81 || n == 114 || n == 115) {
            size = p < end ? 1 + size_t(c.page[p]) : 1;
        } else if (n == 0) {
            size = 0;
        } else if (n > 208) {
            break;  // no known operand size: the rest of the list is not read
        } else {
            size = kSprmSize95[n];
        }
        if (size > end - p) break;
        p += size;
    }
    return flag;
}

// The special flag of the next run with its end offset; kNone after the
// last run. Errors land in chpxError.
uint32_t GetChpx(Ctx &c, uint32_t &runEnd) {
    // The bin table is read on the first call and kept for the later ones. It holds n + 1 offsets
    // of 4 bytes and then n page entries, 4 bytes each in the 97+ form and 2 in 6/95. With lcbBte
    // 28 that gives (28 - 4) / 8 = 3 pages, or (28 - 4) / 6 = 4.
    if (!c.binsRead) {
        c.binsRead = true;
        const Stream &st = c.form == 97 ? c.table : c.doc;
        if (c.lcbBte < 4) return kNone;
        Buf b;
        int rc = readRange(st, c.fcBte, c.lcbBte, b);
        if (rc) {
            c.chpxError = rc;
            return kNone;
        }
        c.bins.assign(b.get(), b.get() + c.lcbBte);
        c.binCount = (c.lcbBte - 4) / (c.form == 97 ? 8 : 6);
        c.nextBin = 0;
        c.runCount = c.runIndex = 0;
    }
    // A page with no usable runs is passed over, so the loop goes on until a page has a run left
    // or the table is used up.
    while (c.runIndex >= c.runCount) {
        if (c.nextBin >= c.binCount) return kNone;
        size_t entry = size_t(c.binCount + 1) * 4 + size_t(c.nextBin) * (c.form == 97 ? 4 : 2);
        ++c.nextBin;
        if (entry + 2 > c.bins.size()) return kNone;
        uint32_t pn = uint32_t(c.bins[entry] | c.bins[entry + 1] << 8);
        Buf b;
        int rc = readRange(c.doc, uint64_t(pn) * 512, 512, b);
        if (rc) {
            c.chpxError = rc;
            return kNone;
        }
        std::memcpy(c.page, b.get(), 512);
        // The offsets and the property bytes take 4 + 5 * runCount bytes. 101 runs need 509 and
        // fit below byte 511, while 102 would need 514, so a larger count is lowered to 101.
        c.runCount = c.page[511];
        // Runs whose end offsets and property bytes do not fit the page end
        // the page.
        while (c.runCount && size_t(4) + 5 * size_t(c.runCount) > 511) --c.runCount;
        c.runIndex = 0;
    }
    uint32_t k = c.runIndex++;
    // The page begins with runCount + 1 offsets. Offset k is the start of run k and offset k + 1
    // its end, hence the extra 4 in the index.
    size_t e = 4 + 4 * size_t(k);
    runEnd = uint32_t(c.page[e]) | uint32_t(c.page[e + 1]) << 8 | uint32_t(c.page[e + 2]) << 16 |
             uint32_t(c.page[e + 3]) << 24;
    // After the offsets comes one byte per run, giving the place of its property list in steps of
    // 2 bytes: 0xF0 points to byte 480 of the page. Zero means that the run has no list.
    size_t off = size_t(c.page[4 + 4 * size_t(c.runCount) + k]) * 2;
    if (off == 0) return 0;
    return uint32_t(c.form == 97 ? getsprm97(c, off, runEnd) : getsprm95(c, off, runEnd));
}

bool IsSpecChar(const Ctx &c, uint32_t offset) {
    if (c.special.empty()) return false;
    // Finds the last span that starts at or before the offset. With spans 100-110 and 200-204,
    // offset 105 steps back to the first and lies inside, while 150 steps back to it as well but
    // lies past its end. This relies on the sorted, disjoint list made by GetDocOutline.
    auto it = std::upper_bound(c.special.begin(), c.special.end(), offset,
                               [](uint32_t v, const Span &s) { return v < s.start; });
    if (it == c.special.begin()) return false;
    --it;
    return offset < it->end;
}

// GetDocOutline: the run table of special characters and the marks of
// embedded objects.
int GetDocOutline(Ctx &c) {
    std::vector<Span> spans;
    // GetChpx reports where runs end, so a run is taken to start where the one before it ended.
    // For the first run the start is that of the first piece, or fcMin when there are no pieces.
    uint32_t start = c.pos.empty() ? c.fcMin : TransFC2Offset(c.pos[0]);
    uint32_t steps = 0;
    while (true) {
        if ((c.opt3 & 0x20000u) && steps >= kLoopGuard) break;
        uint32_t end = 0;
        uint32_t flag = GetChpx(c, end);
        if (c.chpxError) return c.chpxError;
        if (flag == kNone) break;
        ++steps;
        end = TransFC2Offset(end);
        if (flag && end > start) spans.push_back({start, end});
        start = end;
        if (steps > (1u << 26)) break;
    }
    // Both entry points run this function before GetDocText, so a refused document has had none of
    // its text written.
    if (c.refuse && !c.marks.empty()) return kHasObjects;
    // Spans are sorted and then joined where they touch or overlap: 10-20 and 20-25 become 10-25.
    // IsSpecChar's binary search needs the ascending list without overlaps that results.
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    for (const Span &s : spans) {
        if (!c.special.empty() && s.start <= c.special.back().end) c.special.back().end = std::max(c.special.back().end, s.end);
        else c.special.push_back(s);
    }
    return 0;
}

// ---- Writers ---------------------------------------------------------------

struct Writer {
    Ctx &c;
    std::vector<uint16_t> units;  // 16-bit run, host order
    std::string bytes;            // 8-bit run, or codes of the document charset
    const char *bytesFrom = "ISO8859-1";
    int rc = 0;

    explicit Writer(Ctx &ctx) : c(ctx) {}
    bool pending() const { return !units.empty() || !bytes.empty(); }
    int flushUnits() {
        if (units.empty()) return 0;
        int r = WriteUnits(c, units);
        units.clear();
        return r;
    }
    int flushBytes() {
        if (bytes.empty()) return 0;
        int r = writeConverted(c, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), bytesFrom, 1);
        bytes.clear();
        return r;
    }
    // The order of the two calls does not affect the text, as the callers keep at most one of the
    // runs filled. Both are tried even if the first returns a code, and the first nonzero code is
    // returned.
    int flush() {
        int a = flushUnits();
        int b = flushBytes();
        return a ? a : b;
    }
    // Pending text goes out before the break. Whether there was any decides which option bits add
    // a zero byte in lineEnd.
    int line() {
        if (pending()) {
            int r = flush();
            if (r) return r;
            lineEnd(c, true);
        } else {
            lineEnd(c, false);
        }
        return c.truncated ? kLimit : 0;
    }
    // Field marks and characters of an open field code; true when taken.
    bool field(uint16_t ch, const unsigned char *raw, int width) {
        // A field's result is written directly to the output when the field closes, so the text
        // gathered before it has to be flushed here to stay in front. An error is left in rc for
        // the caller to check, because the return value only says that the character was taken.
        if (ch == 0x13) {
            if (c.normal) {
                rc = flush();
                c.normal = false;
                c.codeLen = 0;
                c.nested = c.deeper = false;
            } else if (!c.nested) {
                c.nested = true;
                c.nestedLen = 0;
            } else {
                c.deeper = true;
            }
            return true;
        }
        if (ch == 0x15 && !c.normal) {
            // End marks undo the levels from the inside out. For three begin marks, the first end
            // mark clears deeper, the second clears nested, and the third sets normal again and
            // lets ReadField write the result.
            if (!c.nested) {
                c.normal = true;
                rc = ReadField(c);
            } else if (!c.deeper) {
                c.nested = false;
            } else {
                c.deeper = false;
            }
            return true;
        }
        if (c.normal) return false;
        // Apart from one-byte 6/95 text, codes are kept as two bytes with 0 as the high byte of an
        // 8-bit character. A field can then start in an 8-bit piece and end in a 16-bit one and
        // still be read with a single width.
        unsigned char b[2] = {raw[0], width == 2 ? raw[1] : uint8_t(0)};
        size_t n = (c.form == 95 && c.oneByte) ? 1 : 2;
        if (c.nested) {
            if (!c.deeper && c.nestedLen + n <= c.nestedCode.size()) {
                std::memcpy(&c.nestedCode[c.nestedLen], b, n);
                c.nestedLen += n;
            }
        } else if (c.codeLen + n <= c.code.size()) {
            // Characters that no longer fit the 65536-byte buffer are dropped while the field
            // stays open, so a field with no end mark cannot write past it.
            std::memcpy(&c.code[c.codeLen], b, n);
            c.codeLen += n;
        }
        return true;
    }

    void beginTag(size_t index) {
        // With several sections the parts come in pairs, a header at an even index and a footer at
        // an odd one. Otherwise parts 0, 1 and 4 are headers and 2, 3 and 5 footers; a higher
        // index gets no tag, and endTag then writes nothing either.
        const char *tag = nullptr;
        if (c.multiSection) tag = (index % 2) ? "<Footer:" : "<Header:";
        else if (index == 0 || index == 1 || index == 4) tag = "<Header:";
        else if (index == 2 || index == 3 || index == 5) tag = "<Footer:";
        if (tag) WriteLatin(c, tag);
        c.tagOpen = tag != nullptr;
    }
    // Closes only a part that got its begin tag, so that tags pair up.
    void endTag() {
        if (!c.tagOpen) return;
        c.tagOpen = false;
        WriteLatin(c, ">");
        lineEnd(c, false);
    }
    static bool lastPart(const Ctx &c, size_t i) { return i + 1 >= c.parts.size() || c.parts[i + 1] == kNone; }

    // Header handling of a document saved whole, by character position;
    // true when the character is left out.
    bool headerByPosition(uint64_t cpos) {
        if (c.ccp[kHeader] == 0) return false;
        uint64_t hs = uint64_t(c.ccp[kMain]) + c.ccp[kFootnote];
        // Bit 0x80000 leaves out the whole header story and is tested first, so it wins over bit
        // 0x40000, which wraps the parts in tags.
        if ((c.opt3 & 0x80000u) && cpos >= hs && cpos < hs + c.ccp[kHeader]) return true;
        if (!(c.opt3 & 0x40000u)) return false;
        // Passes of the loop either return or move partIndex on. With partStart 100 and lengths 5,
        // 0 and 4, position 100 opens part 0. Position 105 closes it, steps over the empty part
        // and opens part 2, all in one call.
        while (c.partIndex < c.parts.size()) {
            uint32_t len = c.parts[c.partIndex];
            if (len == kNone) {
                c.partIndex = c.parts.size();
                break;
            }
            if (len == 0) {
                ++c.partIndex;
                continue;
            }
            if (c.inside) {
                if (cpos < c.partStart + len) return false;
                // Parts of one or two characters get no tags. The test matches the one made when a
                // part is opened.
                if (len > 2) {
                    flush();
                    endTag();
                }
                c.partStart += len;
                ++c.partIndex;
                c.inside = false;
                continue;
            }
            if (cpos < c.partStart) return false;
            if (cpos >= c.partStart + len) {
                // A part this walk never entered.
                c.partStart += len;
                ++c.partIndex;
                continue;
            }
            // A last part of exactly three characters gets no tag: its first character is left
            // out, and moving partIndex to the end stops the tagging.
            if (cpos == c.partStart && lastPart(c, c.partIndex) && len == 3) {
                c.partIndex = c.parts.size();
                return true;
            }
            if (len > 2) {
                flush();
                beginTag(c.partIndex);
            }
            c.inside = true;
            return false;
        }
        return false;
    }

    // Header handling while the header story of a fast-saved document is
    // written, by count within the part; true when left out.
    bool headerByCount() {
        if ((c.opt3 & 0x40000u) && !c.parts.empty() && c.partIndex < c.parts.size() && c.parts[c.partIndex] > 0 &&
            c.parts[c.partIndex] != kNone) {
            uint32_t len = c.parts[c.partIndex];
            // The tag closes two characters before the part ends. For length 5 the begin tag comes
            // at count 0 and the end tag at count 3, so the last two characters follow the tag. At
            // count 5 the next non-empty part is chosen and the count starts again.
            if (c.headerCount + 2 == len && len > 2) {
                flush();
                endTag();
            } else if (c.headerCount == len) {
                ++c.partIndex;
                while (c.partIndex < c.parts.size() && c.parts[c.partIndex] == 0) ++c.partIndex;
                c.headerCount = 0;
            }
            if (c.headerCount == 0 && c.partIndex < c.parts.size() && c.parts[c.partIndex] != kNone) {
                uint32_t plen = c.parts[c.partIndex];
                // Returning here leaves headerCount at 0, so later calls in this story take the
                // same exit and all three characters stay out.
                if (lastPart(c, c.partIndex) && plen == 3) return true;
                if (plen > 2) {
                    flush();
                    beginTag(c.partIndex);
                }
            }
        }
        ++c.headerCount;
        return false;
    }

    bool header(uint64_t cpos) {
        // A fast-saved document is written story by story, and headerStory is set for one of them,
        // so counting from its start is enough. A document saved whole comes as one sequence of
        // pieces and needs the character position to find the header story.
        if (c.fastSaved) return c.headerStory ? headerByCount() : false;
        return headerByPosition(cpos);
    }

    // One piece of the 97+ form.
    int text97(const unsigned char *b, uint32_t len, bool wide, uint32_t offset, uint64_t cp0) {
        int step = wide ? 2 : 1;
        uint16_t prev = 0;
        for (uint32_t i = 0; i + uint32_t(step) <= len; i += uint32_t(step)) {
            uint16_t ch = wide ? getWord(b + i, c.swap) : b[i];
            uint32_t at = offset + i;
            uint32_t index = i / uint32_t(step);
            uint16_t before = prev;
            prev = ch;
            // Comes before the other tests because the part counting has to see each character,
            // field codes and dropped characters included.
            if (header(cp0 + index)) continue;
            unsigned char raw[2];
            raw[0] = uint8_t(ch & 0xFF);
            raw[1] = uint8_t(ch >> 8);
            if (field(ch, raw, wide ? 2 : 1)) {
                if (rc) return rc;
                continue;
            }
            if (!wide && ch == 0xF0) continue;
            int r = 0;
            if (ch == 7) {
                // From the third character of a piece on, a 7 straight after another 7 adds no
                // second line break. before holds the previous stored character even when that one
                // was left out of the output.
                if (index >= 2 && before == 7) continue;
                r = line();
            } else if (ch == 11 || ch == 13) {
                r = line();
            } else if (ch == 9 || ch == 32) {
                r = keep(wide, ch);
            } else if (ch == 30) {
                r = keep(wide, '-');
            } else if (ch < 32) {
                continue;
            } else if (ch >= 33 && ch <= 41 && IsSpecChar(c, at)) {
                // Characters 33 to 41 are ordinary text unless their run was flagged in
                // GetDocOutline, so an exclamation mark or a parenthesis disappears only inside
                // such a run.
                continue;
            } else if (wide) {
                // Private-use units from 0xF000 to 0xF0FF are reduced to their low byte, so 0xF041
                // is written as 0x41.
                if (ch >= 0xF000 && ch <= 0xF0FF) ch &= 0xFF;
                r = keep(true, ch);
            } else {
                // The 8-bit run is converted as ISO8859-1, where 0x80 to 0x9F are control codes.
                // The Windows quotes, dashes and bullet found there are therefore replaced by
                // characters which that charset has.
                switch (ch) {
                case 0x91: case 0x92: r = keep(false, 0x27); break;
                case 0x93: case 0x94: r = keep(false, 0x22); break;
                case 0x95: r = keep(false, 0xB7); break;
                case 0x96: case 0x97: r = keep(false, 0x2D); break;
                case 0xD7:
                    // 0xD7 is written as a 16-bit unit in a call of its own. The flush keeps it
                    // behind the text gathered so far.
                    r = flush();
                    if (!r) r = WriteUnits(c, std::vector<uint16_t>{0xD7});
                    break;
                default: r = keep(false, ch); break;
                }
            }
            if (r) return r;
        }
        // No run is carried over to the next piece, whose width may differ. A limit reached in
        // this flush is not returned here but stays in c.truncated, which GetDocText turns into
        // kLimit at its end.
        flush();
        return 0;
    }
    int keep(bool wide, uint16_t ch) {
        if (wide) units.push_back(ch);
        else bytes.push_back(char(ch));
        return 0;
    }

    // One-byte text of the 6/95 form.
    int text95e(const unsigned char *b, uint32_t len, uint32_t offset) {
        // Bytes above 0x7F are kept unchanged and converted with the default bytesFrom, ISO8859-1;
        // the substitutions that text97 makes for 8-bit text are not applied.
        for (uint32_t i = 0; i < len; ++i) {
            uint16_t ch = b[i];
            unsigned char raw[2] = {b[i], 0};
            if (field(ch, raw, 1)) {
                if (rc) return rc;
                continue;
            }
            int r = 0;
            if (ch == 7) {
                if (i >= 2 && b[i - 1] == 7) continue;
                r = line();
            } else if (ch == 11 || ch == 13) {
                r = line();
            } else if (ch == 9 || ch == 32) {
                bytes.push_back(char(ch));
            } else if (ch == 30) {
                bytes.push_back('-');
            } else if (ch < 32) {
                continue;
            } else if (ch >= 33 && ch <= 41 && IsSpecChar(c, offset + i)) {
                continue;
            } else {
                bytes.push_back(char(ch));
            }
            if (r) return r;
        }
        flush();
        return 0;
    }

    // Two-byte text of the 6/95 form: UCS-2 units and codes of the document
    // charset in two runs, one of them empty at any time.
    int text95(const unsigned char *b, uint32_t len, uint32_t offset) {
        // Has to be set before the first flush, or codes of the document charset would be
        // converted as ISO8859-1. The pointer borrows the string's buffer, so docCharset must not
        // change while this Writer is in use.
        bytesFrom = c.docCharset.c_str();
        for (uint32_t i = 0; i + 2 <= len; i += 2) {
            uint16_t u = getWord(b + i, c.swap);
            unsigned char raw[2] = {uint8_t(u & 0xFF), uint8_t(u >> 8)};
            if (field(u, raw, 2)) {
                if (rc) return rc;
                continue;
            }
            int r = 0;
            // Emptying the byte run before a unit is added keeps the two runs in text order. The
            // branch for charset codes does the reverse and flushes the units first.
            auto toUnits = [&](uint16_t v) {
                if (!bytes.empty()) r = flushBytes();
                units.push_back(v);
            };
            if (u <= 32) {
                r = flushBytes();
                if (r) return r;
                if (u == 7) {
                    if (i >= 4 && getWord(b + i - 2, c.swap) == 7) continue;
                    r = line();
                } else if (u == 11 || u == 13) {
                    r = line();
                } else if (u == 9 || u == 32) {
                    units.push_back(u);
                } else if (u == 30) {
                    units.push_back('-');
                }
            } else if ((u <= 41 && IsSpecChar(c, offset + i)) || u == 0x701C || u == 0x701D) {
                continue;
            } else if (u <= 0x7F) {
                toUnits(u);
            } else {
                uint16_t m = 0;
                // These cases come before GetCHWord97 because its answer differs or is missing:
                // 0x1091 becomes the ASCII apostrophe here but 0x2018 there, and 0x8163 is not in
                // its table.
                switch (u) {
                case 0x1085: case 0x8163: m = 0x2026; break;
                case 0x1091: case 0x1092: m = 0x27; break;
                case 0x1093: case 0x1094: m = 0x22; break;
                case 0x1096: m = 0x2D; break;
                case 0x1097: m = 0x2014; break;
                case 0x1099: m = 0x2122; break;
                default: m = GetCHWord97(u); break;
                }
                if (m) {
                    toUnits(m);
                } else {
                    if (!units.empty()) r = flushUnits();
                    if (u >= 0x20A6 && u <= 0x20DF) {
                        bytes.push_back(char(u & 0xFF));
                    } else {
                        bytes.push_back(char(u >> 8));
                        bytes.push_back(char(u & 0xFF));
                    }
                }
            }
            if (r) return r;
        }
        flush();
        return 0;
    }
};

// The writer of one piece: 16-bit or 8-bit text of the 97+ form, or the
// 6/95 paths.
int WriteFileText(Ctx &c, const unsigned char *b, uint32_t len, bool wide, uint32_t offset, uint64_t cp0) {
    Writer w(c);
    // In the 6/95 form the width follows from oneByte for the whole document, so wide and cp0 are
    // not passed on.
    if (c.form == 95) return c.oneByte ? w.text95e(b, len, offset) : w.text95(b, len, offset);
    return w.text97(b, len, wide, offset, cp0);
}

// ---- Document structure ----------------------------------------------------

const uint32_t kFib97 = 898, kFib95 = 682;

int ReadFIB(Ctx &c) {
    uint32_t need = c.form == 97 ? kFib97 : kFib95;
    if (c.doc.len < need) return kNoMemory;
    Buf b;
    int rc = readRange(c.doc, 0, need, b);
    if (rc) return kNoMemory;
    const unsigned char *f = b.get();
    auto w = [&](size_t at) { return getWord(f + at, c.swap); };
    auto d = [&](size_t at) { return getDWord(f + at, c.swap); };
    c.flags = w(10);
    c.fastSaved = c.flags & 0x0004;
    c.fcMin = d(24);
    c.fcMac = d(28);
    // Where each form keeps its story lengths and its table pointers (0: not in that form).
    struct Fib {
        size_t ccp, sed, hdd, bte, clx, dgg;
    };
    const Fib fib = c.form == 97 ? Fib{76, 0, 242, 250, 418, 554} : Fib{52, 136, 176, 184, 352, 0};
    // For the 97+ form the encryption flag is tested before the offsets, for 6/95 after them. A
    // 6/95 document with the flag set and an offset out of range therefore returns kMalformed.
    if (c.form == 97 && (c.flags & 0x0100)) return kEncrypted;
    for (int i = 0; i < kStories; ++i) c.ccp[i] = d(fib.ccp + 4 * size_t(i));
    std::vector<uint32_t> checked = {c.fcMin, c.fcMac};
    auto table = [&](size_t at, uint32_t &fc, uint32_t &lcb) {
        // Position 0 means that this form has no such table. Its offset and length then keep their
        // initial 0, which later code takes as a table that is not there.
        if (!at) return;
        fc = d(at);
        lcb = d(at + 4);
        checked.push_back(fc);
        checked.push_back(lcb);
    };
    table(fib.sed, c.fcSed, c.lcbSed);
    table(fib.hdd, c.fcHdd, c.lcbHdd);
    table(fib.bte, c.fcBte, c.lcbBte);
    table(fib.clx, c.fcClx, c.lcbClx);
    table(fib.dgg, c.fcDgg, c.lcbDgg);
    // No offset or length may exceed the size of the whole file. For an embedded document fileSize
    // stays 0 and would reject any nonzero value, so the test is left out and readRange checks
    // against the stream length instead.
    if (!c.embedded) {
        for (uint32_t v : checked)
            if (v > c.fileSize) return kMalformed;
        for (uint32_t v : c.ccp)
            if (v > c.fileSize) return kMalformed;
    }
    if (c.form == 95 && (c.flags & 0x0100)) return kEncrypted;
    return 0;
}

void headerParts56(Ctx &c, const unsigned char *t, size_t count) {
    // Turns ascending cut points into part lengths by taking differences: 0, 5, 5, 9 gives 5, 0
    // and 4. Zero cut points at the start add no part.
    uint32_t ref = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = getDWord(t + 4 * i, c.swap);
        if (v == 0) continue;
        if (v > ref) c.parts.push_back(v - ref);
        else if (v == ref && !c.parts.empty() && c.parts.back() != 0) c.parts.push_back(0);
        ref = v;
    }
}

int readHeaderTable(Ctx &c) {
    const Stream &st = c.form == 97 ? c.table : c.doc;
    if (c.lcbHdd == 0) return 0;
    if (c.form == 97 && c.lcbHdd < 56) return 0;
    Buf b;
    int rc = readRange(st, c.fcHdd, c.lcbHdd, b);
    if (rc) return rc;
    const unsigned char *t = b.get();
    if (c.form == 95) {
        headerParts56(c, t, c.lcbHdd / 4);
        c.kinds95.assign(c.lcbHdd / 4, 0);
        return 0;
    }
    if (c.lcbHdd == 56) {
        headerParts56(c, t, 14);
        return 0;
    }
    c.multiSection = true;
    c.cp7 = getDWord(t + 28, c.swap);
    size_t groups = (c.lcbHdd - 32) / 24;
    // The two slots beyond the groups stay kNone, as do groups that are not filled, so lastPart
    // finds an end mark after the last real part.
    c.parts.assign(2 * groups + 2, kNone);
    uint32_t prevLast = 0;
    size_t written = 0;
    for (size_t k = 0; k < groups; ++k) {
        const unsigned char *g = t + 32 + 24 * k;
        uint32_t first = getDWord(g, c.swap), last = getDWord(g + 20, c.swap);
        if (first == kNone) break;
        // A group has six cut points of which the first and the last are used: the header part
        // runs up to first and the footer part from there to last. Groups with first and last 10,
        // 16 and 20, 30 give 10, 6, 4 and 10, before the final length is lowered by 3.
        c.parts[2 * k] = first - prevLast;
        c.parts[2 * k + 1] = last - first;
        written = 2 * k + 2;
        prevLast = last;
    }
    if (written && c.parts[written - 1] >= 3) c.parts[written - 1] -= 3;
    return 0;
}

int InitWordDoc(Ctx &c) {
    c.doc = openStream(c, c.ole, "WordDocument");
    if (!c.doc.s) return kMalformed;
    unsigned char id[2];
    if (DMC_2OLEseekStream(c.doc.s, 0, 0) != 0 || DMC_2OLEreadStream(c.doc.s, id, 2) != 2) return kShortRead;
    c.hostBig = IsCPUBigEndian();
    int docBig = 0;
    // The first two bytes give the form and the byte order, as the reversed pair marks a
    // big-endian document; for 6/95 they give the character width too. With an unknown pair the
    // 6/95 form is assumed and the caller's formats[2] decides the width.
    if (id[0] == 0xEC && id[1] == 0xA5) c.form = 97;
    else if (id[0] == 0xA5 && id[1] == 0xEC) c.form = 97, docBig = 1;
    else if (id[0] == 0xDC && id[1] == 0xA5) c.form = 95, c.oneByte = true;
    else if (id[0] == 0xA5 && id[1] == 0xDC) c.form = 95, c.oneByte = true, docBig = 1;
    else if (id[0] == 0x97 && id[1] == 0xA6) c.form = 95, c.oneByte = false;
    else if (id[0] == 0xA6 && id[1] == 0x97) c.form = 95, c.oneByte = false, docBig = 1;
    else c.form = 95, c.oneByte = c.formats[2] == 1000;
    c.swap = docBig != c.hostBig;
    c.textBig = docBig;
    int rc = ReadFIB(c);
    if (rc) return rc;
    uint64_t perCP = (c.form == 95 && !c.oneByte) ? 2 : 1;
    // The bounds of the header text are added up in 64 bits, so that sums beyond 32 bits can be
    // seen and refused instead of wrapping.
    uint64_t hs = uint64_t(c.fcMin) + (uint64_t(c.ccp[kMain]) + c.ccp[kFootnote]) * perCP;
    uint64_t he = hs + uint64_t(c.ccp[kHeader]) * perCP;
    if (hs > 0xFFFFFFFFull || he > 0xFFFFFFFFull) return kNoTable;
    if (c.form == 97) {
        // The document says by a flag bit which of two streams holds its tables, so ReadFIB must
        // have filled flags before this point.
        c.tableName = (c.flags & 0x0200) ? "1Table" : "0Table";
        c.table = openStream(c, c.ole, c.tableName.c_str());
        if (!c.table.s) return kNoTable;
    }
    if ((rc = readHeaderTable(c))) return rc;
    switch (c.formats[2]) {
    case 1000: c.docCharset = "ISO8859-1"; break;
    case 2000: c.docCharset = "WINDOWS31J"; break;
    case 3000: c.docCharset = "ChineseGBK"; break;
    case 4000: c.docCharset = "ChineseBIG5"; break;
    case 5000: c.docCharset = "KoreanKSC"; break;
    default: break;
    }
    if (c.source.empty()) c.source = c.docCharset;
    return 0;
}

// Stories follow one another in character positions, so a story starts at the sum of the lengths
// before it. Lengths of 100, 20 and 30 for main text, footnotes and headers put the footnotes at
// 100 and the headers at 120. Empty stories get kNone, and kMacro adds nothing to the sum.
void SetTextPos(Ctx &c) {
    const uint32_t *l = c.ccp;
    c.storyCP[kMain] = l[kMain] ? 0 : kNone;
    uint64_t sum = l[kMain];
    const Story order[] = {kFootnote, kHeader, kAnnotation, kEndnote, kTextBox, kHeaderTextBox};
    for (Story s : order) {
        c.storyCP[s] = l[s] ? uint32_t(sum) : kNone;
        sum += l[s];
    }
    c.storyCP[kMacro] = kNone;
    for (uint32_t &p : c.storyPiece) p = kNone;
    c.storyPiece[kMain] = 0;
    size_t n = c.pos.size();
    for (size_t i = 0; i < n; ++i) {
        for (Story s : order) {
            // A story's first piece is the first one that begins exactly at its position. If there
            // is none, storyPiece stays kNone, which GetEveryText takes as past the end, so the
            // story yields no text.
            if (c.storyCP[s] != kNone && c.cp[i] == c.storyCP[s] && c.storyPiece[s] == kNone) {
                c.storyPiece[s] = uint32_t(i);
                break;
            }
        }
    }
}

int ReadPieceTable(Ctx &c) {
    const Stream &st = c.form == 97 ? c.table : c.doc;
    if (c.lcbClx == 0) {
        SetTextPos(c);
        return 0;
    }
    Buf b;
    int rc = readRange(st, c.fcClx, c.lcbClx, b);
    if (rc) return rc;
    const unsigned char *t = b.get();
    uint64_t at = 0, len = c.lcbClx;
    uint32_t steps = 0;
    while (at < len) {
        if ((c.opt3 & 0x20000u) && steps++ >= kLoopGuard) break;
        uint8_t type = t[at];
        if (type == 1) {
            if (at + 3 > len) return kMalformed;
            // A block of type 1 is stepped over: the type byte, a 2-byte length and then that many
            // bytes.
            at += 3 + getWord(t + at + 1, c.swap);
        } else if (type == 2) {
            if (at + 5 > len) return kMalformed;
            uint32_t L = getDWord(t + at + 1, c.swap);
            if (L < 4 || at + 5 + uint64_t(L) > len) return kMalformed;
            // The block holds n + 1 character positions of 4 bytes and n descriptors of 8 bytes,
            // so its length is 12n + 4. A length of 28 gives n = 2: 12 bytes of positions and 16
            // of descriptors.
            uint64_t n = (uint64_t(L) - 4) / 12;
            if (at + 5 + (n + 1) * 4 + n * 8 > len) return kMalformed;
            const unsigned char *cps = t + at + 5;
            const unsigned char *pcd = cps + (n + 1) * 4;
            c.cp.resize(size_t(n + 1));
            c.pos.resize(size_t(n));
            for (uint64_t i = 0; i <= n; ++i) c.cp[i] = getDWord(cps + 4 * i, c.swap);
            // The text position lies 2 bytes into the 8-byte descriptor; the other bytes are not
            // used.
            for (uint64_t i = 0; i < n; ++i) c.pos[i] = getDWord(pcd + 8 * i + 2, c.swap);
            at += 5 + uint64_t(L);
        } else {
            return kMalformed;
        }
    }
    SetTextPos(c);
    return 0;
}

bool pieceWide(const Ctx &c, size_t i) { return (c.form == 97 || !c.oneByte) && IsFC2Unicode(c.pos[i]); }

// Positions that run backwards give 2^32, more than a stream length can hold, so readRange refuses
// the piece with kMalformed. A subtraction in 32 bits could have wrapped to a size that looks
// valid.
uint64_t pieceCPs(const Ctx &c, size_t i) { return c.cp[i + 1] >= c.cp[i] ? uint64_t(c.cp[i + 1] - c.cp[i]) : kNone + 1ull; }

int GetTextFromPCD(Ctx &c, size_t i) {
    bool wide = pieceWide(c, i);
    uint32_t offset = TransFC2Offset(c.pos[i]);
    uint64_t bytes = pieceCPs(c, i) * (wide ? 2 : 1);
    Buf b;
    int rc = readRange(c.doc, offset, bytes, b);
    if (rc) return rc;
    c.curOffset = offset;
    return WriteFileText(c, b.get(), uint32_t(bytes), wide, offset, c.cp[i]);
}

int GetEveryText(Ctx &c, uint32_t length, uint32_t first) {
    if (length == 0 || first >= c.pos.size()) return 0;
    uint64_t total = 0;
    uint32_t steps = 0;
    for (size_t i = first; i < c.pos.size(); ++i) {
        if ((c.opt3 & 0x20000u) && steps++ >= kLoopGuard) break;
        total += pieceCPs(c, i);
        // Only pieces that end within the story are written. For a story of 30 characters and
        // pieces of 20, 10 and 5, the third brings the sum to 35 and ends the loop.
        if (total > length) break;
        // Header pieces left out by option are still added to total, so the loop ends at the same
        // piece as it would otherwise.
        if (c.headerStory && (c.opt3 & 0x80000u)) continue;
        int rc = GetTextFromPCD(c, i);
        if (rc) return rc;
    }
    return 0;
}

int GetOleObjText(Ctx &c, uint32_t object);

// ---- Drawing records ---------------------------------------------------------

struct RH {
    uint16_t verInst = 0, type = 0;
    uint32_t len = 0;
    // A record with 0xF in the low four bits holds other records. Its children follow the header,
    // and its len covers them.
    bool container() const { return (verInst & 0xF) == 0xF; }
};

struct Walk {
    Ctx &c;
    const Stream &st;
    uint64_t at;
    uint32_t steps = 0;
    bool header(RH &h) {
        if (at + 8 > st.len) return false;
        Buf b;
        if (readRange(st, at, 8, b)) return false;
        h.verInst = getWord(b.get(), c.swap);
        h.type = getWord(b.get() + 2, c.swap);
        h.len = getDWord(b.get() + 4, c.swap);
        at += 8;
        return true;
    }
    // An atom's body; 3002 when it runs past the stream.
    int body(const RH &h, Buf &b) {
        int rc = readRange(st, at, h.len, b);
        if (rc) return rc;
        at += h.len;
        return 0;
    }
    int skip(const RH &h) {
        if (at + h.len > st.len) return kMalformed;
        at += h.len;
        return 0;
    }
};

// ReadWordArt: the shape texts of the records in the next n bytes.
int ReadWordArt(Ctx &c, Walk &w, uint64_t n) {
    uint64_t used = 0;
    while (used < n) {
        if ((c.opt3 & 0x20000u) && w.steps >= kLoopGuard) break;
        ++w.steps;
        RH h;
        if (!w.header(h)) return kNoMemory;
        if (h.container()) {
            // Only the 8 header bytes are counted, since the children come next in the stream and
            // are read by the following passes.
            used += 8;
            continue;
        }
        if (h.type != 0xF00A) {
            int rc = w.skip(h);
            if (rc) return rc;
            used += 8 + uint64_t(h.len);
            continue;
        }
        Buf shape;
        int rc = w.body(h, shape);
        if (rc) return rc;
        RH next;
        // Text is looked for in the record right after a 0xF00A record. A 0xF00B atom is handed to
        // GetArtWord, another atom is skipped, and a container is entered by the next pass.
        if (!w.header(next)) return kNoMemory;
        if (!next.container() && next.type == 0xF00B) {
            Buf body;
            if ((rc = w.body(next, body))) return rc;
            unsigned char text[512];
            // len goes in as the size of the property body and comes back as the number of bytes
            // in text, which hold 16-bit units in the document's byte order.
            uint32_t len = next.len;
            if (GetArtWord(next.verInst, body.get(), text, &len) == 0 && len > 0) {
                std::vector<uint16_t> u;
                for (uint32_t i = 0; i + 1 < len; i += 2) u.push_back(getWord(text + i, c.swap));
                WriteUnits(c, u);
                lineEnd(c, true);
                if (c.truncated) return kLimit;
            }
        } else if (!next.container()) {
            if ((rc = w.skip(next))) return rc;
        }
        used += 8 + uint64_t(h.len) + 8 + (next.container() ? 0 : uint64_t(next.len));
    }
    return 0;
}

int GetWordArtText(Ctx &c) {
    if (c.form != 97) return 0;
    Walk w{c, c.table, c.fcDgg};
    RH h;
    if (!w.header(h)) return kNoMemory;
    if (!h.container()) return 0;
    int rc = w.skip(h);
    if (rc) return rc;
    uint64_t used = h.len;
    while (used + 32 < c.lcbDgg) {
        // A single byte stands before each of these containers; it is stepped over unread and
        // counted in used.
        ++w.at;
        ++used;
        RH g;
        if (!w.header(g)) return 0;
        if (!g.container() || g.len > c.lcbDgg) return 0;
        used += g.len;
        if ((rc = ReadWordArt(c, w, g.len))) return rc;
    }
    return 0;
}

int GetWordArtXPText(Ctx &c) {
    if (c.form != 97) return 0;
    c.data = openStream(c, c.ole, "Data");
    if (!c.data.s) return 0;
    uint64_t off = 0;
    uint32_t steps = 0;
    while (off <= c.data.len) {
        if ((c.opt3 & 0x20000u) && steps++ >= kLoopGuard) break;
        Buf b;
        if (readRange(c.data, off, 6, b)) break;
        uint32_t total = getDWord(b.get(), c.swap);
        uint16_t head = getWord(b.get() + 4, c.swap);
        // A total of 0 would leave off where it is and repeat the same block, so it ends the walk,
        // as do sizes that go beyond the stream.
        if (total == 0 || total > c.data.len || head > c.data.len || head > total) break;
        if (uint64_t(head) + 32 < total) {
            Walk w{c, c.data, off + head};
            RH h;
            if (!w.header(h) || !h.container() || h.len > total) break;
            int rc = ReadWordArt(c, w, h.len);
            // The size limit is the one result passed on. Other errors end the search of this
            // stream without a code, so they do not undo the text written before.
            if (rc == kLimit) return kLimit;
            if (rc) break;
        }
        off += total;
    }
    return 0;
}

// ---- Embedded objects ------------------------------------------------------------

int GetOleObjText(Ctx &c, uint32_t object) {
    DMC_2OLEHANDLE *pool = DMC_2OLEopenStorage(c.ole, "ObjectPool");
    if (!pool) return kMalformed;
    c.log("open Storage %p\r\n", static_cast<void *>(pool));
    char name[16];
    // The storage name is the object number in decimal: 1234567890 is looked up as _1234567890. A
    // 32-bit number has at most 10 digits, so 16 bytes are enough.
    std::snprintf(name, sizeof name, "_%u", object);
    DMC_2OLEHANDLE *obj = DMC_2OLEopenStorage(pool, name);
    if (!obj) {
        c.log("close Storage %p\r\n", static_cast<void *>(pool));
        DMC_2OLEcloseStorage(pool);
        return 0;
    }
    c.log("open Storage %p\r\n", static_cast<void *>(obj));
    int rc;
    // An object with either of these streams is not read for text. It yields kObject, which
    // embeddedObjects passes over when the continue option is set and returns otherwise.
    DMC_2OLESTREAM *link = DMC_2OLEopenStream(obj, "\x03LinkInfo");
    if (!link) link = DMC_2OLEopenStream(obj, "\x01Ole10Native");
    if (link) {
        DMC_2OLEcloseStream(link);
        rc = kObject;
    } else {
        c.log("encounter OLE\r\n");
        // The running byte count travels with the object, so that the size
        // limit holds for the whole output.
        if (c.tx) c.tx->written = uint32_t(c.written);
        rc = DMC_GetOleText(obj, c.out, c.options, c.tx);
        // The count is taken over only when it grew, so an object that leaves the context
        // unchanged cannot lower it.
        if (c.tx && c.tx->written > c.written) c.written = c.tx->written;
        copyCount(c);
        c.log("OLE return %d\r\n", rc);
        if (rc == 0) c.wrote = true;
        if (rc == kNothing) rc = 0;
        if (rc == kLimit) c.truncated = true;
    }
    c.log("close Storage %p\r\n", static_cast<void *>(obj));
    DMC_2OLEcloseStorage(obj);
    c.log("close Storage %p\r\n", static_cast<void *>(pool));
    DMC_2OLEcloseStorage(pool);
    return rc;
}

int embeddedObjects(Ctx &c) {
    if (c.marks.empty()) return 0;
    std::vector<uint32_t> done;
    for (const Mark &m : c.marks) {
        if (std::find(done.begin(), done.end(), m.object) != done.end()) continue;
        done.push_back(m.object);
        // Without pieces to compare with, objects of a document saved whole are all taken, and a
        // formats[0] of 5000 does the same for any document. Otherwise the mark must fall within a
        // piece.
        bool take = c.formats[0] == 5000 || (c.pos.empty() && !c.fastSaved);
        for (size_t i = 0; !take && i < c.pos.size(); ++i) {
            uint64_t start = TransFC2Offset(c.pos[i]);
            uint64_t end = start + pieceCPs(c, i) * (pieceWide(c, i) ? 2 : 1);
            // The end is included because the mark holds the end of the object's run, which equals
            // the end of the piece when the object is its last character.
            if (m.offset >= start && m.offset <= end) take = true;
        }
        if (!take) continue;
        int rc = GetOleObjText(c, m.object);
        // With the continue option an object that fails is passed over and the next one is tried.
        // The size limit still ends the loop, since there is no room for further text.
        if (rc && (!c.passOver || rc == kLimit)) return rc;
    }
    c.log("GetOLEText completed\r\n");
    return 0;
}

int GetDocText(Ctx &c) {
    c.code.assign(kFieldBuffer, 0);
    c.nestedCode.assign(kFieldBuffer, 0);
    c.partIndex = 0;
    c.inside = false;
    // The header story follows the main text and the footnotes, so its parts are measured from the
    // sum of those two lengths, plus cp7 when there are several sections.
    c.partStart = uint64_t(c.ccp[kMain]) + c.ccp[kFootnote] + (c.multiSection ? c.cp7 : 0);
    int rc = 0;
    // A fast-saved document is written story by story from its pieces, a 97+ one saved whole piece
    // by piece in table order, and a 6/95 one as a single block from fcMin to fcMac without using
    // the pieces.
    if (c.fastSaved) {
        const Story order[] = {kMain, kFootnote, kHeader, kAnnotation, kEndnote, kTextBox, kHeaderTextBox};
        for (Story s : order) {
            c.headerStory = s == kHeader;
            c.headerCount = 0;
            rc = GetEveryText(c, c.ccp[s], c.storyPiece[s]);
            c.headerStory = false;
            if (rc) return rc;
        }
    } else if (c.form == 97) {
        for (size_t i = 0; i < c.pos.size(); ++i) {
            if ((rc = GetTextFromPCD(c, i))) return rc;
        }
        if (c.inside) {
            // The header story ends the text: its last part is closed here.
            Writer w(c);
            w.endTag();
            c.inside = false;
        }
    } else {
        if (c.fcMac < c.fcMin) return kMalformed;
        Buf b;
        if ((rc = readRange(c.doc, c.fcMin, uint64_t(c.fcMac) - c.fcMin, b))) return rc;
        if (c.ccp[kHeader] && c.lcbSed >= 4) {
            // Section property lists: only their bounds matter here.
            Buf s;
            if ((rc = readRange(c.doc, c.fcSed, c.lcbSed, s))) return rc;
            // The table has n + 1 positions of 4 bytes and n entries of 12 bytes, so a length of
            // 36 gives n = 2: 12 bytes of positions and 24 of entries.
            uint64_t n = (c.lcbSed - 4) / 16;
            for (uint64_t k = 0; k < n; ++k) {
                uint32_t at = getDWord(s.get() + (n + 1) * 4 + 12 * k + 2, c.swap);
                if (at == kNone) continue;
                Buf cnt;
                if ((rc = readRange(c.doc, at, 2, cnt))) return rc;
                uint16_t bytes = getWord(cnt.get(), c.swap);
                Buf list;
                if ((rc = readRange(c.doc, uint64_t(at) + 2, bytes, list))) return rc;
                const unsigned char *l = list.get();
                for (uint32_t i = 0; i + 1 < bytes; ++i) {
                    if (l[i] != 153) continue;
                    static const char kinds[] = {'H', 'H', 'F', 'F', 'H', 'F'};
                    size_t used = size_t(std::count_if(c.kinds95.begin(), c.kinds95.end(), [](char k) { return k; }));
                    for (int bit = 0; bit < 6; ++bit)
                        if ((l[i + 1] & (1 << bit)) && used < c.kinds95.size()) c.kinds95[used++] = kinds[bit];
                    break;
                }
            }
        }
        c.curOffset = c.fcMin;
        rc = WriteFileText(c, b.get(), c.fcMac - c.fcMin, !c.oneByte, c.fcMin, 0);
        if (rc) return rc;
    }
    c.log("GetNormalText completed\r\n");
    if (c.form == 97) {
        if (c.lcbDgg > 32 && (rc = GetWordArtText(c))) return rc;
        if ((rc = GetWordArtXPText(c))) return rc;
        c.log("GetArtText completed\r\n");
    }
    if (c.objects && (rc = embeddedObjects(c))) return rc;
    return c.truncated ? kLimit : 0;
}

// ---- Entry points ------------------------------------------------------------

int setUp(Ctx &c, DMC_TXOPTIONS *options, uint16_t *formats) {
    c.options = options;
    if (!options || !options->charset) return kNoOutput;
    if (std::strlen(options->charset) >= 32) return kNoOutput;
    if (options->language && std::strlen(options->language) >= 32) return kNoOutput;
    c.outCharset = options->charset;
    c.language = options->language ? options->language : "";
    c.outBig = options->bigEndian;
    c.opt3 = options->flags;
    decodeOptions(c);
    if (formats) std::memcpy(c.formats, formats, sizeof c.formats);
    return 0;
}

int finish(Ctx &c, int rc) {
    // An earlier error outranks both flags, and a failed write outranks the limit, so kLimit is
    // returned only for output that is complete up to the cut.
    if (rc == 0 && c.writeFailed) rc = kWriteFailed;
    if (rc == 0 && c.truncated) rc = kLimit;
    return rc;
}

int fileText(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats) {
    Ctx c;
    if (!input || std::strlen(input) >= 256) return kNotCompound;
    if (!output || std::strlen(output) >= 256) return kNoOutput;
    int rc = setUp(c, options, formats);
    if (rc) return rc;
    DMC_TXCONTEXT tx{};
    std::snprintf(tx.outputPath, sizeof tx.outputPath, "%s", output);
    c.tx = &tx;
    c.bomPending = true;
    c.inPath = input;
    c.outPath = output;
    if (c.opt3 & DMC_LOG_FLAG) {
        char name[160] = {0};
        GetLogFileName(output, "doc", name);
        c.logFile = dmc_logfopen(c.opt3, name);
        tx.logHandle = c.logFile;
    }
    // Declared after c and so destroyed before it. The streams have to be closed through closeAll,
    // because ~Ctx runs when the log file is already closed and clean writes log lines for streams
    // still open.
    struct LogClose {
        Ctx &c;
        ~LogClose() {
            if (c.logFile) dmc_logfclose(c.opt3, c.logFile);
        }
    } logClose{c};
    // Opened only to learn the size, which ReadFIB uses as the upper bound for offsets. A file
    // that is empty or cannot be opened leaves 0 and gives kNoInput before the compound file is
    // tried.
    if (intptr_t f = DMC_FileOpen(input, "rb")) {
        if (DMC_FileSeek(f, 0, SEEK_END) == 0) {
            long n = DMC_FileTell(f);
            c.fileSize = n > 0 ? uint64_t(n) : 0;
        }
        DMC_FileClose(f);
    }
    if (c.fileSize == 0) return kNoInput;
    c.ole = DMC_2OLEopen(input);
    if (!c.ole) return kNotCompound;
    c.log("open Docfile %s\r\n", input);
    auto closeAll = [&](int r) {
        // The streams are closed before the compound file they were opened from.
        c.clean();
        DMC_2OLEclose(c.ole);
        c.log("close Docfile\r\n");
        return r;
    };
    rc = InitWordDoc(c);
    c.log("InitWordDoc completed %d\r\n", rc);
    if (rc) return closeAll(rc);
    rc = ReadPieceTable(c);
    if (!rc) rc = GetDocOutline(c);
    c.log("GetDocOutline completed %d\r\n", rc);
    if (rc) return closeAll(rc);
    c.out = DMC_FileOpen(output, "wb");
    if (!c.out) return closeAll(kNoOutput);
    c.log("write %s\r\n", output);
    rc = GetDocText(c);
    c.log("GetDocText completed %d\r\n", rc);
    // Buffered bytes may fail to reach the disk only at the close, so its result counts as a
    // failed write. finish has to come after it to see the flag.
    if (DMC_FileClose(c.out) != 0 && rc == 0) c.writeFailed = true;
    c.out = 0;
    rc = finish(c, rc);
    // Output cut at the size limit is kept; after any other nonzero code the partial file is
    // removed.
    if (rc != 0 && rc != kLimit) std::remove(output);
    return closeAll(rc);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint16_t GetWordX(const unsigned char *bytes, int swap) {
    return getWord(bytes, swap);
}

__attribute__((visibility("default"))) uint32_t GetDWordX(const unsigned char *bytes, int swap) {
    return getDWord(bytes, swap);
}

__attribute__((visibility("default"))) int GetText(const char *input, const char *output, DMC_TXOPTIONS *options,
                                                   uint16_t *formats) {
    return fileText(input, output, options, formats);
}

__attribute__((visibility("default"))) int GetPageText(void) { return 1002; }

__attribute__((visibility("default"))) int GetText2(DMC_2OLEHANDLE *storage, intptr_t output,
                                                    DMC_TXOPTIONS *options, uint16_t *formats,
                                                    DMC_TXCONTEXT *context) {
    Ctx c;
    if (!storage) return kNotCompound;
    int rc = setUp(c, options, formats);
    if (rc) return rc;
    c.ole = storage;
    c.tx = context;
    c.embedded = true;
    // With both options set the text goes to the caller's open output, the count goes on from
    // context->written, and no byte order mark is added, since bomPending stays false. Otherwise
    // the text goes to a file created here, which starts with a pending mark.
    bool handleMode = c.objects && c.handle;
    if (handleMode && context) c.written = context->written;
    if (context) c.logFile = context->logHandle;
    rc = InitWordDoc(c);
    c.log("InitWordDoc completed %d\r\n", rc);
    if (!rc) rc = ReadPieceTable(c);
    if (!rc) rc = GetDocOutline(c);
    c.log("GetDocOutline completed %d\r\n", rc);
    if (rc) {
        c.clean();
        return rc;
    }
    char name[260] = {0};
    if (handleMode) {
        if (!output) {
            c.clean();
            return kNoOutput;
        }
        c.out = output;
    } else {
        // Gives Fen2Name a context to work with when the caller passed none.
        DMC_TXCONTEXT scratch{};
        if (Fen2Name(context ? context : &scratch, name) != 0) {
            c.clean();
            return kNoOutput;
        }
        c.out = DMC_FileOpen(name, "wb");
        if (!c.out) {
            std::remove(name);
            c.clean();
            return kNoOutput;
        }
        c.bomPending = true;
        c.ownOut = true;
    }
    rc = GetDocText(c);
    c.log("GetDocText completed %d\r\n", rc);
    rc = finish(c, rc);
    if (c.ownOut) {
        if (DMC_FileClose(c.out) != 0 && rc == 0) rc = kWriteFailed;
        if (rc != 0 && rc != kLimit) std::remove(name);
    } else if (context) {
        // Handing the count back lets the caller go on counting from here, so one size limit can
        // cover several documents in the same output.
        context->written = uint32_t(c.written);
    }
    c.out = 0;
    bool wrote = c.wrote;
    c.clean();
    // Tells the caller that the document was read without error but gave no text. GetOleObjText
    // turns this code back into 0 for an embedded object.
    if (rc == 0 && !wrote) rc = kNothing;
    return rc;
}

__attribute__((visibility("default"))) int GetProperty(const char *path, DMC_TXOPTIONS *options,
                                                       DMC_PROPERTYINFO *record, uint16_t *formats) {
    return SummaryInfo(path, options, record, formats);
}

}  // extern "C"
