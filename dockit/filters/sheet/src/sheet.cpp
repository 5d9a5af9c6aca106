// Spreadsheet filter: the text of a workbook's sheets (names, cells as
// comma-separated lines, headers, footers, notes, text boxes, WordArt and
// embedded objects), converted to the caller's charset.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ole2.h"
#include "dxcomm/dmc_prop.h"
#include "dxsheet/numfmt.h"
#include "dxslides/ppt_common.h"
#include "dxtxif.h"

namespace {

#include "builtin_formats.inc"

// Size that buffers() gives the record, text and conversion buffers. A record body may not pass
// kMaxRecord, so the rest of the room lets a drawing remainder stand in front of the next record;
// readRec checks the sum of both before it reads.
constexpr size_t kBuf = 0x10002;
constexpr uint32_t kMaxRecord = 8224;
constexpr uint32_t kGuardRounds = 65536;
// Bytes that pending and outBuf gather before they are passed on. With oLimit nothing is gathered,
// so the threshold plays no part then.
constexpr size_t kBatch = 16384;

// Outcomes returned to the callers, where 0 is success. At the close kLimit is the one failure
// that keeps the output: the text cut at the limit stays, while after any other code a file opened
// here is removed. kNoText is the whole-workbook result of fileText and kNoText2 the one of
// GetText2.
enum : int {
    kNoMemory = 12,
    kNotCompound = 22,
    kNoInput = 23,
    kShortWrite = 24,
    kSpoolRead = 25,
    kFault = 3000,
    kEncrypted = 3001,
    kMalformed = 3002,
    kNoText = 3003,
    kObjects = 3004,
    kLimit = 3005,
    kLoop = 3006,
    kNoStorage = 4001,
    kNoText2 = 4004,
};

// Option flags.
enum : uint32_t {
    oPhonetic = 0x4,
    oRepeatName = 0x100,
    oObjects = 0x1000,
    oRefuse = 0x2000,
    oCallerOut = 0x4000,
    oIgnoreObj = 0x8000,
    oGuard = 0x20000,
    oTags = 0x40000,
    oNoHF = 0x80000,
    oNoNames = 0x100000,
    oCompact = 0x200000,
    oLimit = 0x400000,
    oNoQuote = 0x1000000,
    oSeparator = 0x2000000,
};

// State flags.
enum : uint32_t {
    fBigEndian = 0x3,
    fGlobals = 0x4,
    fWorksheet = 0x8,
    fContinue = 0x10,
    fFirstBof = 0x80,
    // Tells readRec that the bytes of rec from remainderStart on were not decoded and belong in
    // front of the next drawing record.
    fRemainder = 0x800,
    fPage = 0x1000,
    // Set as soon as a piece goes to convertAndWrite, even an empty one. Until then putEol writes
    // nothing, and an output file opened here that ends without the flag is deleted.
    fWrote = 0x2000,
    fBiff8 = 0x4000,
    fBof4 = DXSHEET_DOCFLAG_BOF4,
    fObjFailed = 0x20000,
    fText2 = 0x40000,
    // Set at a chart's BOF and cleared by walk at the next EOF. In between walk dispatches nothing
    // but BOF records.
    fSkipToEof = 0x80000,
};

// Record types as they stand in the first two bytes of a record header; dispatch chooses the
// handler by them.
enum : uint16_t {
    rFormula = 0x06,
    rEof = 0x0A,
    rHeader = 0x14,
    rFooter = 0x15,
    rNote = 0x1C,
    rFilePass = 0x2F,
    rContinue = 0x3C,
    rCodePage = 0x42,
    rObj = 0x5D,
    rBoundSheet = 0x85,
    rCountry = 0x8C,
    rMulRk = 0xBD,
    rRString = 0xD6,
    rXf = 0xE0,
    rDrawingGroup = 0xEB,
    rDrawing = 0xEC,
    rDrawingSel = 0xED,
    rSst = 0xFC,
    rLabelSst = 0xFD,
    rTxo = 0x1B6,
    rNumber = 0x203,
    rLabel = 0x204,
    rBoolErr = 0x205,
    rString = 0x207,
    rIndex = 0x20B,
    rRk = 0x27E,
    rFormula4 = 0x406,
    rBof4 = 0x409,
    rFormat = 0x41E,
    rXf4 = 0x443,
    rBof = 0x809,
};

// File values are little-endian.
const int kSwap = IsCPUBigEndian();
inline uint16_t le16(const unsigned char *p) { return PPTGetWord(p, kSwap); }
inline uint32_t le32(const unsigned char *p) { return PPTGetDWord(p, kSwap); }
// Joins two little-endian words into the bit pattern and copies it into the double, so neither
// alignment nor the byte order of the machine matters. A low word of 0 and a high word of
// 0x3FF00000 give 1.0.
inline double leDouble(const unsigned char *p) {
    uint64_t v = uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

// Selectors naming the code page of a piece.
enum : int { sUtf16 = 2, sAscii = 3, sGbk = 10, sBig5 = 11, sKsc = 12, sLatin = 1252, sDocument = 3000 };

// Turns the country number of the COUNTRY record into an 8-bit code page. codePage needs it when
// the document page is 1200, because rendered numbers and format texts are 8-bit. A country not
// listed, or 0 when none was read, gives 1252.
int countryCodePage(int country) {
    switch (country) {
    case 81: return 932;
    case 82: return 949;
    case 86: return 936;
    case 886: return 950;
    default: return 1252;
    }
}

// Name under which the converter knows a source code page. A page not listed, 932 among them, is
// read as WINDOWS31J, which agrees with the default of codePage.
const char *charsetOf(int cp) {
    switch (cp) {
    case 1200: return "ISO-10646-UCS-2";
    case 1252: return "ISO8859-1";
    case 949: return "KoreanKSC";
    case 950: return "ChineseBIG5";
    case 936: return "ChineseGBK";
    default: return "WINDOWS31J";
    }
}

// One BOUNDSHEET record, in file order. startSheet later takes the entries in the same order as
// the sheets begin, so the position in the list ties a name to its sheet.
struct SheetEntry {
    uint16_t option = 0;
    bool utf16 = false;
    std::string text;  // the name, or in tag mode the whole tag
    std::string raw;   // the name as stored
    std::string prefix;  // tag mode, UTF-16 names: "<SheetNN:"
};

struct FormatEntry {
    uint16_t index = 0;
    bool fromUtf16 = false;
    std::string text;
};

// State of one conversion. walk or pageWalk has readRec fill rec and dispatch choose a handler;
// the handler moves the cell cursor and hands its text to put. From there it runs through
// convertAndWrite, pending, convertPiece, emit and outBuf to writeBytes. There is no destructor:
// endConversion must run before the output is closed, and closeAll must release the rest.
struct Sheet {
    uint32_t flags = 0;
    // Sheet wanted by a page call, counted from 1. With 0 no sheet matches, so the walk serves
    // just to count the sheets.
    int32_t page = 0;
    // Applies to the next put alone, which sets it back to 0; it must therefore be set right
    // before that call.
    int quoting = 0;  // 0 quote, 1 a number, 2 a separator or line end
    // Searched in file order by formatText, so of two entries with the same index the first one
    // counts.
    std::vector<FormatEntry> formats;
    uint16_t biff4Formats = 0;
    // Format index of each XF record by position. Cells refer to that position, so addXf must
    // append an entry for each record it accepts.
    std::vector<uint16_t> xf;
    uint16_t firstBiff = 0, lastBiff = 0, inputFormat = 0;

    DMC_2OLEHANDLE *ole = nullptr;
    bool ownOle = false;
    DMC_2OLESTREAM *stream = nullptr;
    intptr_t biff4 = 0;
    intptr_t out = 0;
    bool ownOut = false;
    char outName[260] = {0};

    DMC_TXOPTIONS *opt = nullptr;
    uint32_t of = 0;  // option flags
    uint16_t type = 0;
    uint32_t len = 0;
    uint32_t remainderStart = 0;
    uint32_t drawingSkip = 0;  // bytes of an unneeded drawing atom still to pass
    // Body of the current record, or a kept drawing remainder followed by the body. The buffer is
    // larger than len and holds old bytes behind it, so handlers must check len before they read.
    std::vector<unsigned char> rec;

    char tmpName[DMC_TMPNAM_LEN] = {0};
    intptr_t spool = 0;
    uint32_t sstCount = 0;
    // Offset in the spool of each shared string's header, by string index. It grows as strings are
    // begun, so its size is the number of strings that can be looked up.
    std::vector<uint32_t> sstPos;
    uint32_t spoolAt = 0;
    const unsigned char *spoolMap = nullptr;
    size_t spoolSize = 0, spoolRead = 0;
    // Bytes still owed to the string being spooled. charBytes counts UTF-16 bytes even where the
    // file stores 8-bit characters; extraBytes covers the formatting runs and the extension behind
    // the characters. Both outlive a record, since a string may go on in a CONTINUE.
    uint32_t charBytes = 0, extraBytes = 0;
    // inChars means that the record ended among a string's characters, so the next CONTINUE opens
    // with a new flags byte; chars16 holds the width in force.
    bool inChars = false, chars16 = false;

    std::vector<unsigned char> text, conv;

    // Row and column of the last cell placed, from which writeCell works out the separators. A row
    // of -1 means that the sheet has no cell yet.
    int32_t lastRow = -1;
    uint32_t lastCol = 0;
    std::vector<SheetEntry> sheets;
    // Number of sheets begun so far, and therefore also the index of the next entry of sheets to
    // be named.
    size_t started = 0;

    long inputSize = -1;
    int32_t docCp = 932;
    const uint16_t *formatCodes = nullptr;

    cconvContext cc{};
    bool ccOpen = false;
    int ccCp = -1;
    // Text waits here in the charset pendingCp. It precedes whatever comes later, so it must be
    // flushed before anything else enters outBuf.
    std::string pending;  // source bytes not yet converted
    int pendingCp = -1;
    std::string outBuf;   // converted bytes not yet written
    bool asciiOut = false;  // the output charset holds plain ASCII as it stands
    std::string lineEnd;
    const char *outCharset = "";
    bool firstConv = true;

    DMC_TXCONTEXT *ctx = nullptr;
    DMC_TXCONTEXT ownCtx{};
    uint32_t written = 0;
    bool limitReached = false;
    uint32_t loop = 0;
    intptr_t log = 0;
    bool ownLog = false;
    int country = 0;
    uint16_t txoChars = 0;
    int txoContinues = 0;
    uint32_t sheetTag = 0;
    bool hfWritten = false;
    bool lastEof = false;
    uint16_t lastType = 0;  // last record that was not a CONTINUE

    // Counts rounds only under oGuard. A loop sets the counter to 0 first; the call that brings it
    // to 65536 returns true, so 65535 rounds pass.
    bool guard() { return (of & oGuard) && ++loop >= kGuardRounds; }
    bool biff8() const { return flags & fBiff8; }
    bool isBiff4File() const { return inputFormat == 6000; }
    // 8-bit text of a BIFF8 workbook is UTF-16 with the high bytes left out.
    bool wideStrings() const { return biff8() || docCp == 1200; }

    // ---- input ----------------------------------------------------------
    size_t readIn(void *p, size_t n) {
        if (n == 0) return 0;
        if (stream) {
            int32_t got = DMC_2OLEreadStream(stream, p, int32_t(n));
            // A failed read counts as no bytes. readRec then sees the end of the input if it was
            // reading a header, and a fault if it was inside a body.
            return got > 0 ? size_t(got) : 0;
        }
        return biff4 ? DMC_FileRead(p, 1, n, biff4) : 0;
    }
    // Goes back to the first record and drops what was carried over from drawing records, so that
    // nothing from an earlier pass is joined to the second one.
    bool rewind() {
        flags &= ~fRemainder;
        drawingSkip = 0;
        if (stream) return DMC_2OLEseekStream(stream, 0, SEEK_SET) == 0;
        return biff4 && DMC_FileSeek(biff4, 0, SEEK_SET) == 0;
    }
    // 0 a record was read, 1 the input ended, else an outcome code.
    int readRec() {
        uint32_t keep = 0;
        unsigned char h[4];
        size_t n = readIn(h, 4);
        // Fewer than four bytes cannot hold a header, so one to three stray bytes at the end count
        // as a normal end of input.
        if (n < 4) return 1;
        uint16_t t = le16(h);
        uint32_t l = le16(h + 2);
        if (l > kMaxRecord) return kMalformed;
        if (flags & fRemainder) {
            flags &= ~fRemainder;
            // Only drawing data continues a drawing atom.
            if (t == rDrawingGroup || t == rDrawing || t == rDrawingSel || t == rContinue) {
                // Moves the undecoded tail to the front, where the new body is read in behind it.
                // With len 100 and remainderStart 90, ten bytes are kept; a following record of 50
                // bytes lands at rec + 10 and len becomes 60. The old len is needed here, so it is
                // replaced only after the read.
                keep = len - remainderStart;
                std::memmove(rec.data(), rec.data() + remainderStart, keep);
            }
        }
        // Bytes of an atom can go on only in drawing records or a CONTINUE. Another record type
        // ends the atom, and a count left standing would swallow the start of a later drawing.
        if (t != rContinue && !(t >= rDrawingGroup && t <= rDrawingSel)) drawingSkip = 0;
        if (size_t(keep) + l > kBuf) return kMalformed;
        unsigned char *d = rec.data() + keep;
        uint32_t got = 0;
        if (t == rIndex && l >= 5) {
            // Some writers repeat the header inside the data.
            unsigned char q[4];
            int rounds = 0;
            // Takes four bytes at a time and drops them while they equal the header. The first
            // four that differ are the start of the data and go to the front of the body. At most
            // 16 copies are dropped; a further match is taken as data. The dropped bytes are not
            // counted in l.
            while (true) {
                if (readIn(q, 4) != 4) return kFault;
                if (std::memcmp(q, h, 4) != 0 || ++rounds > 16) break;
            }
            std::memcpy(d, q, 4);
            got = 4;
        }
        // A body cut short is a fault, unlike a header cut short, because the record has already
        // announced its length.
        if (l > got && readIn(d + got, l - got) != l - got) return kFault;
        type = t;
        len = keep + l;
        return 0;
    }

    // ---- output -----------------------------------------------------------
    int codePage(int selector) const {
        switch (selector) {
        case sUtf16: return 1200;
        case sGbk: return 936;
        case sBig5: return 950;
        case sKsc: return 949;
        case sLatin: return 1252;
        // Document text in UTF-16 has no 8-bit page of its own, so the country supplies one. The
        // result therefore depends on whether the CODEPAGE and COUNTRY records have been read.
        case sDocument: return docCp == 1200 ? countryCodePage(country) : docCp;
        default: return 932;
        }
    }
    // The flags are tested in order and the first one set wins; with none set the line end is CR
    // LF.
    int lineStyle() const {
        if (of & 0x8) return CCONV_LB_CRLF;
        if (of & 0x10) return CCONV_LB_CR;
        if (of & 0x20) return CCONV_LB_LF;
        if (of & 0x40) return CCONV_LB_LS;
        if (of & 0x80) return CCONV_LB_PS;
        return CCONV_LB_CRLF;
    }
    // Hands the running count and the limit state to DxLimitedWrite and takes both back
    // afterwards. The count has to survive from call to call, and across embedded objects, for the
    // limit to cover the whole output.
    int writeBytes(const unsigned char *p, size_t n) {
        if (!n) return 0;
        DxLimitedOutput o{out, (of & oLimit) ? 1 : 0, opt->sizeLimit > 0 ? uint32_t(opt->sizeLimit) : 0u, written,
                          limitReached ? 1 : 0, outCharset, nullptr};
        int rc = DxLimitedWrite(&o, p, 1, n);
        written = o.written;
        limitReached = o.reached != 0;
        return rc;
    }
    int termConversion() {
        if (!ccOpen) return 0;
        // Marked closed before the converter is ended, so a failure below does not lead to a
        // second attempt in closeAll.
        ccOpen = false;
        ccCp = -1;
        cc.input = nullptr;
        cc.inputPos = 0;
        cc.inputLen = 0;
        cc.output = conv.data();
        cc.outputPos = 0;
        cc.outputCap = int32_t(conv.size());
        if (cconvTermConvert(&cc) != CCONV_OK) return kFault;
        return emit(conv.data(), cc.outputPos);
    }
    // Each step feeds the next: the waiting source text goes through the converter, ending the
    // converter may yield more bytes, and writeOut passes everything on. Another order would lose
    // or misplace the last bytes.
    int endConversion() {
        int rc = flushPending();
        if (!rc) rc = termConversion();
        return rc ? rc : writeOut();
    }
    // Makes the converter ready for source code page cp. When it is already open for cp nothing
    // happens; otherwise the old conversion is ended, its closing bytes are emitted, and a new one
    // is begun.
    int setUp(int cp) {
        if (ccOpen && ccCp == cp) return 0;
        int rc = termConversion();
        if (rc) return rc;
        if (log) dmc_logfprintf(of, log, "Initial Code for %d\n", cp);
        cconvDstOption dst{};
        dst.bigEndian = opt->bigEndian;
        // A byte-order mark may be asked for at the first opening alone, or each change of source
        // charset would put another one into the text. Text of GetText2 gets none, as it may be
        // part of a larger output.
        dst.writeBom = (firstConv && !(flags & fText2)) ? 1 : 0;
        firstConv = false;
        dst.substitute = 1;
        if (!std::strcmp(outCharset, "ISO8859-1") || !std::strcmp(outCharset, "ChineseGBK") ||
            !std::strcmp(outCharset, "ChineseBIG5") || !std::strcmp(outCharset, "KoreanKSC")) {
            dst.singleSubstitute = '?';
            dst.doubleSubstitute = '?';
        }
        dst.lineBreaks = 1;
        dst.lineBreakStyle = lineStyle();
        std::memset(&cc, 0, sizeof cc);
        if (cconvInitConvert(&cc, &dst, outCharset) != CCONV_OK) return kFault;
        cconvSrcOption src{};
        const char *name = charsetOf(cp);
        src.bigEndian = (cp == 1200 || cp == 1252) ? 0 : 1;
        src.skipInvalid = 1;
        // Set before the charset is chosen, because the failure path below calls termConversion,
        // which does nothing for a converter not marked open.
        ccOpen = true;
        ccCp = cp;
        if (cconvChgCharset(&cc, &src, name) != CCONV_OK) {
            termConversion();
            return kFault;
        }
        return 0;
    }
    // Converts the piece in 'text' and writes it; a piece that fails to
    // convert writes nothing.
    // Pieces in one source charset are gathered and converted together;
    // with a size limit each piece goes on its own, so that the limit cuts
    // where it falls.
    int convertAndWrite(size_t n, int cp) {
        // Set before the test for length: an empty cell counts as output too, and line ends are
        // allowed after it.
        flags |= fWrote;
        if (!n) return 0;
        // Needs an open converter, so that the text which opened it, and a byte-order mark with
        // it, comes first. With a size limit the shortcut is not taken, as outBuf would delay the
        // cut.
        if (!(of & oLimit) && asciiOut && ccOpen && plainAscii(n, cp)) {
            // Plain ASCII into a charset that holds it as it stands: no
            // conversion needed but the line end's.
            int rc = flushPending();
            if (rc) return rc;
            size_t step = cp == 1200 ? 2 : 1;
            for (size_t i = 0; i < n; i += step) {
                char c = char(text[i]);
                // A line end travels as a single CR inside the filter. The converter would turn it
                // into the chosen style, so this path has to do the same. plainAscii refuses LF,
                // so no other line end occurs here.
                if (c == '\r') outBuf += lineEnd;
                else outBuf.push_back(c);
            }
            return outBuf.size() >= kBatch ? writeOut() : 0;
        }
        // Charset the piece would have to join: that of the waiting text, else that of the open
        // converter, else none.
        int current = !pending.empty() ? pendingCp : (ccOpen ? ccCp : -1);
        if (current >= 0 && current != cp && plainAscii(n, cp)) {
            // Plain ASCII reads alike in every source charset: fed to the
            // converter as it stands, in its form.
            if (current == 1200) {
                if (text.size() < 2 * n) text.resize(2 * n);
                // Widening in place runs from the last character down. For "ab" it writes bytes 2
                // and 3 from byte 1, then bytes 0 and 1 from byte 0; going upward would overwrite
                // b before it was read.
                for (size_t i = n; i-- > 0;) {
                    text[2 * i] = text[i];
                    text[2 * i + 1] = 0;
                }
                n *= 2;
            } else if (cp == 1200) {
                // Narrowing runs upward, since each byte is read at or behind the place where it
                // is written. plainAscii has made sure that the high bytes are zero.
                for (size_t i = 0; i < n / 2; ++i) text[i] = text[2 * i];
                n /= 2;
            }
            cp = current;
        }
        if (!(of & oLimit)) {
            if (!pending.empty() && pendingCp != cp) {
                // A batch holds one source charset, so the waiting text is converted and written
                // before a piece in another one is gathered.
                int rc = flush();
                if (rc) return rc;
            }
            pending.append(reinterpret_cast<const char *>(text.data()), n);
            pendingCp = cp;
            return pending.size() >= kBatch ? flushPending() : 0;
        }
        return convertPiece(text.data(), n, cp);
    }
    // Everything gathered to the output.
    int flush() {
        int rc = flushPending();
        return rc ? rc : writeOut();
    }
    // The buffer is emptied even when the write fails, so the same bytes are not offered again at
    // the close.
    int writeOut() {
        if (outBuf.empty()) return 0;
        int rc = writeBytes(reinterpret_cast<const unsigned char *>(outBuf.data()), outBuf.size());
        outBuf.clear();
        return rc;
    }
    // Converted bytes: gathered, or with a size limit written at once.
    int emit(const unsigned char *p, size_t n) {
        if (of & oLimit) return writeBytes(p, n);
        outBuf.append(reinterpret_cast<const char *>(p), n);
        return outBuf.size() >= kBatch ? writeOut() : 0;
    }
    int flushPending() {
        if (pending.empty()) return 0;
        std::string batch;
        // Taken out of pending before it is converted, so the batch is gone whether or not the
        // conversion succeeds and a failed one is not repeated.
        batch.swap(pending);
        int rc = convertPiece(reinterpret_cast<const unsigned char *>(batch.data()), batch.size(), pendingCp);
        batch.clear();
        pending.swap(batch);  // keeps the buffer
        return rc;
    }
    int convertPiece(const unsigned char *data, size_t n, int cp) {
        int rc = setUp(cp);
        if (rc) return rc;
        cc.input = data;
        cc.inputPos = 0;
        cc.inputLen = int32_t(n);
        // Output is collected here and emitted after the loop, so a piece that fails halfway
        // leaves no partial text behind.
        std::string piece;
        for (int rounds = 0;; ++rounds) {
            cc.output = conv.data();
            cc.outputPos = 0;
            cc.outputCap = int32_t(conv.size());
            int st = cconvConvert(&cc);
            piece.append(reinterpret_cast<const char *>(conv.data()), cc.outputPos);
            if (st == CCONV_OK) break;
            // Goes on after a full buffer only if bytes came out, and after an unmappable
            // character only if input is left. Without these conditions the loop might make no
            // progress and never end.
            if ((st == CCONV_FULL && cc.outputPos > 0) || (st == CCONV_UNMAPPABLE && cc.inputPos < uint32_t(n))) continue;
            if (st == CCONV_UNMAPPABLE) break;
            // A character cut off at the end, or a failure: start afresh
            // with the next piece.
            ccOpen = false;
            ccCp = -1;
            cc.output = conv.data();
            cc.outputPos = 0;
            cc.outputCap = int32_t(conv.size());
            if (cconvTermConvert(&cc) != CCONV_OK) return kFault;
            // A cut-off character keeps what was converted before it. Another failure drops the
            // piece and returns 0, so one bad piece does not end the whole conversion.
            if (st == CCONV_SHORT) break;
            return 0;
        }
        return emit(reinterpret_cast<const unsigned char *>(piece.data()), piece.size());
    }
    // True if the text reads the same in each source charset used here. The backslash and 0x7E are
    // left out because Japanese and Korean sets show other characters there; of the control
    // characters CR and TAB pass. UTF-16 text also needs an even length and zero high bytes.
    bool plainAscii(size_t n, int cp) const {
        if (cp == 1200) {
            if (n & 1) return false;
            for (size_t i = 0; i < n; i += 2)
                if (text[i + 1] || text[i] >= 0x7E || text[i] == 0x5C || (text[i] < 0x20 && text[i] != '\r' && text[i] != '\t')) return false;
            return true;
        }
        for (size_t i = 0; i < n; ++i)
            if (text[i] >= 0x7E || text[i] == 0x5C || (text[i] < 0x20 && text[i] != '\r' && text[i] != '\t')) return false;
        return true;
    }
    // form 0 whole quoting, 1 opening quote only, 2 none, 3 closing quote only.
    int put(const unsigned char *p, size_t n, int selector, int form = 0) {
        int cp = codePage(selector);
        // quoting is asked for whole pieces only. Forms 1 and 3 are the ends of one field written
        // in several pieces and quote in any case, while form 2 does not.
        bool quote = form == 0 ? quoting == 0 : form != 2;
        quoting = 0;
        // The worst case is a text of nothing but quote marks, each with a backslash, plus two
        // enclosing marks in UTF-16. p must not point into text, which may move here and is
        // overwritten below.
        if (text.size() < 2 * n + 8) text.resize(2 * n + 8);  // filtering at most doubles a piece
        size_t o = 0;
        unsigned char *t = text.data();
        if (!quote || ((of & oNoQuote) && form != 0)) {
            if (cp == 1200) {
                // NUL characters carry no text, and the converter takes
                // them for one byte.
                for (size_t i = 0; i + 1 < n; i += 2)
                    if (p[i] || p[i + 1]) {
                        t[o++] = p[i];
                        t[o++] = p[i + 1];
                    }
            } else {
                std::memcpy(t, p, n);
                o = n;
            }
        } else {
            // With oNoQuote a whole piece still comes through here: the enclosing marks are left
            // out, but quote marks inside it are escaped and line feeds become spaces.
            bool enclose = !(of & oNoQuote);
            bool wide = cp == 1200;
            auto unit = [&](unsigned c) {
                t[o++] = uint8_t(c);
                if (wide) t[o++] = uint8_t(c >> 8);
            };
            // An empty piece gets no pair of quotes; it is still passed on so that fWrote is set.
            if (form == 0 && n == 0) return convertAndWrite(0, cp);
            if (enclose && form != 3) unit('"');
            if (wide) {
                for (size_t i = 0; i + 1 < n; i += 2) {
                    unsigned c = le16(p + i);
                    if (c == 0) continue;
                    // The text say "hi" leaves as "say \"hi\"". A line feed would break the row,
                    // so a whole piece gets a space for it and a partial piece drops it.
                    if (c == '"') unit('\\');
                    if (c == '\n') {
                        if (form == 0) unit(' ');
                        continue;
                    }
                    unit(c);
                }
            } else {
                for (size_t i = 0; i < n; ++i) {
                    unsigned c = p[i];
                    if (c == 0xA0) continue;
                    // A double-byte character is copied as a pair, so that its second byte is not
                    // taken for a character of its own; a second byte of 0xA0, for instance, would
                    // be dropped by the test above.
                    if (i + 1 < n && ismblead(cp, int32_t(c))) {
                        t[o++] = p[i];
                        t[o++] = p[++i];
                        continue;
                    }
                    if (c == '"') t[o++] = '\\';
                    if (c == '\n') {
                        if (form == 0) t[o++] = ' ';
                        continue;
                    }
                    t[o++] = uint8_t(c);
                }
            }
            if (enclose && form != 1) unit('"');
        }
        return convertAndWrite(o, cp);
    }
    int putStr(const std::string &s, int selector, int form = 0) {
        return put(reinterpret_cast<const unsigned char *>(s.data()), s.size(), selector, form);
    }
    int putAscii(const char *s) {
        return put(reinterpret_cast<const unsigned char *>(s), std::strlen(s), sAscii);
    }
    int putComma() {
        unsigned char c = ',';
        if (of & oSeparator) {
            int s = opt->separator;
            // A separator set by the caller must be TAB, LF, CR or a value from 32 to 127;
            // anything else ends the conversion with a fault.
            if (!(s == 9 || s == 10 || s == 13 || (s >= 32 && s <= 127))) return kFault;
            c = uint8_t(s);
        }
        // Marks the separator so that put writes the bare character instead of a quoted field.
        quoting = 2;
        return put(&c, 1, sAscii);
    }
    // Ends the line, once something has been written. In a page call with oRepeatName the sheet's
    // heading follows each line end, so each new line starts with the sheet name.
    int putEol() {
        if (!(flags & fWrote)) return 0;
        unsigned char c = '\r';
        quoting = 2;
        int rc = put(&c, 1, sAscii);
        if (rc) return rc;
        if ((flags & fPage) && (of & oRepeatName) && page > 0 && size_t(page) <= sheets.size())
            return heading(sheets[size_t(page) - 1]);
        return 0;
    }
    // 8-bit text of the record: widened in a BIFF8 workbook, else in the
    // document code page.
    int putText(const unsigned char *p, size_t n, bool utf16, int form = 0) {
        // An odd last byte is half a character and is dropped.
        if (utf16) return put(p, n & ~size_t(1), sUtf16, form);
        if (!wideStrings()) return put(p, n, sDocument, form);
        // Each byte becomes a UTF-16 character with a zero high byte: 41 42 is passed on as 41 00
        // 42 00.
        std::string w;
        w.reserve(n * 2);
        for (size_t i = 0; i < n; ++i) {
            w.push_back(char(p[i]));
            w.push_back(0);
        }
        return putStr(w, sUtf16, form);
    }
    int heading(const SheetEntry &e) {
        if (!(of & oTags)) return putStr(e.text, e.utf16 ? sUtf16 : sDocument);
        if (!e.utf16) return putStr(e.text, sDocument);
        // The tag is ASCII while the name is UTF-16, so they go out as three pieces. Forms 1, 2
        // and 3 give them one common pair of quotes, as in "<Sheet01:Name>".
        int rc = putStr(e.prefix, sDocument, 1);
        if (!rc) rc = putStr(e.raw, sUtf16, 2);
        if (!rc) rc = put(reinterpret_cast<const unsigned char *>(">"), 1, sDocument, 3);
        return rc;
    }

    // ---- sheets and cells ---------------------------------------------------
    static std::string tagNumber(uint32_t n) {
        char b[16];
        // Two digits below 100 and four from there on: 7 gives 07, 99 gives 99 and 100 gives 0100.
        std::snprintf(b, sizeof b, n >= 100 ? "%04u" : "%02u", n % 100000u);
        return b;
    }
    // Keeps the name of a sheet for startSheet. The character count stands at 6; a BIFF8 name has
    // a flags byte at 7 and its text from 8, an older one its text from 7.
    int boundSheet() {
        if (len < 8) return kMalformed;
        SheetEntry e;
        e.option = le16(&rec[4]);
        size_t n = rec[6];
        if (biff8()) {
            bool u = rec[7] & 1;
            size_t bytes = u ? n * 2 : n;
            if (8 + bytes > len) return kMalformed;
            if (u) {
                e.raw.assign(reinterpret_cast<const char *>(&rec[8]), bytes);
            } else {
                // 8-bit names of BIFF8 are widened, so raw holds UTF-16 for each BIFF8 entry and
                // utf16 can be set without looking at the flag again.
                for (size_t i = 0; i < n; ++i) {
                    e.raw.push_back(char(rec[8 + i]));
                    e.raw.push_back(0);
                }
            }
            e.utf16 = true;
        } else {
            if (7 + n > len) return kMalformed;
            e.raw.assign(reinterpret_cast<const char *>(&rec[7]), n);
        }
        if (of & oTags) {
            ++sheetTag;
            e.prefix = "<Sheet" + tagNumber(sheetTag) + ":";
            if (e.utf16) {
                e.text = e.prefix + e.raw + ">";
            } else {
                e.text = e.prefix + e.raw + ">";
            }
        } else {
            e.text = e.raw;
        }
        sheets.push_back(std::move(e));
        return 0;
    }
    // Steps of a sheet's start shared by BOF and the one-sheet EOF.
    int startSheet(bool lineEnd) {
        if (started >= sheets.size()) return 0;
        if (of & oNoNames) {
            // The sheet is counted even when its name is not wanted, because the page walk and the
            // header tags go by started.
            ++started;
            return 0;
        }
        const SheetEntry &e = sheets[started++];
        // In a page call the other sheets are counted but get neither a heading nor a line end.
        if ((flags & fPage) && int32_t(started) != page) return 0;
        int rc = 0;
        if (lineEnd) rc = putEol();
        if (!rc) rc = heading(e);
        if (!rc && (flags & fPage) && (of & oRepeatName)) rc = heading(e);
        if (log) dmc_logfprintf(of, log, "Begin Sheet %d\n", int(started));
        return rc;
    }
    int bof() {
        if (len < 4) return kMalformed;
        // An embedded chart leaves the sheet's cursor where it is.
        if (!(le16(&rec[2]) == 0x20 && !lastEof)) lastRow = -1;
        uint16_t version = le16(&rec[0]);
        // The first BOF settles the version for the whole workbook. Later ones change only
        // lastBiff, so the layout of the strings cannot switch in the middle.
        if (!(flags & fFirstBof)) {
            flags |= fFirstBof;
            firstBiff = version;
            if (version == 0x600) flags |= fBiff8;
        }
        lastBiff = version;
        uint16_t kind = le16(&rec[2]);
        if (kind == 5) {
            flags = (flags & ~fWorksheet) | fGlobals;
            return 0;
        }
        // A chart's records hold no cells and are passed over up to their EOF. A BOF that does not
        // follow an EOF belongs to a chart inside a sheet and begins no sheet of its own; one
        // right after an EOF is a chart sheet and gets its heading below.
        if (kind == 0x20) {
            flags |= fSkipToEof;
            if (!lastEof) return 0;
        }
        flags = (flags & ~fGlobals) | fWorksheet;
        if (!(flags & fPage) && started > 0) {
            if (started >= sheets.size()) return 0;
            // Ends the last line of the sheet before. startSheet adds a line end of its own when
            // it writes a name, which leaves an empty line between two sheets.
            int rc = putEol();
            if (rc) return rc;
        }
        return startSheet(true);
    }
    // Writes the line ends and separators that lead from the last cell to this one, then remembers
    // the new place. From row 2, column 1 to row 4, column 3 that is two line ends and three
    // commas; from column 1 to column 3 of one row it is two commas. It must run before the value
    // of the cell is written.
    int writeCell(uint32_t row, uint32_t col) {
        int rc = 0;
        auto eols = [&](uint32_t k) {
            for (uint32_t i = 0; i < k && !rc; ++i) rc = putEol();
        };
        auto commas = [&](uint32_t k) {
            for (uint32_t i = 0; i < k && !rc; ++i) rc = putComma();
        };
        // The compact form leaves out empty columns: cells of one row are parted by a single
        // separator, wherever they stand, and a row begins without any. Empty rows still give
        // their line ends.
        if (of & oCompact) {
            if (lastRow < 0) {
                flags |= fWrote;
                eols(row + 1);
            } else if (row > uint32_t(lastRow)) {
                eols(row - uint32_t(lastRow));
            } else if (row == uint32_t(lastRow)) {
                commas(1);
            }
        } else if (lastRow < 0) {
            // The flag has to be set first, or putEol would drop the line ends of empty rows above
            // the first cell.
            flags |= fWrote;
            eols(row);
            // Ends the line of the sheet name. A version-4 file has no name line, so it gets this
            // line end only after a header or footer was written.
            if (!isBiff4File() || hfWritten) eols(1);
            commas(col);
        } else if (row > uint32_t(lastRow)) {
            eols(row - uint32_t(lastRow));
            commas(col);
        } else if (row < uint32_t(lastRow)) {
            commas(col);
        } else if (col > lastCol) {
            commas(col - lastCol);
        }
        lastRow = int32_t(row);
        lastCol = col;
        return rc;
    }
    int placeCell() {
        if (len < 4) return kMalformed;
        return writeCell(le16(&rec[0]), le16(&rec[2]));
    }

    // ---- values -----------------------------------------------------------
    int label() {
        if (len < 8) return kMalformed;
        size_t n = le16(&rec[6]);
        // Only a BIFF8 label has the flags byte; an older one in code page
        // 1200 holds 8-bit characters.
        if (biff8()) {
            if (len < 9) return kMalformed;
            bool u = rec[8] & 1;
            if (9 + (u ? 2 * n : n) > len) return kMalformed;
            return putText(&rec[9], u ? 2 * n : n, u);
        }
        if (8 + n > len) return kMalformed;
        if (docCp == 1200) return putText(&rec[8], n, false);
        int sel = sAscii;
        if (docCp == 936) sel = sGbk;
        else if (docCp == 950) sel = sBig5;
        else if (docCp == 949) sel = sKsc;
        else if (!std::strcmp(outCharset, "ISO8859-1")) {
            // With ISO8859-1 output the document page itself changes here, so later document text
            // and rendered numbers follow it too.
            docCp = 1252;
            sel = sLatin;
        } else if (docCp == 1252) {
            sel = sLatin;
        }
        return put(&rec[8], n, sel);
    }
    // A character count at 'at', then (BIFF8) a flags byte, then the text.
    int countedText(size_t at) {
        if (len < at + 2) return kMalformed;
        size_t n = le16(&rec[at]);
        if (biff8()) {
            if (len < at + 3) return kMalformed;
            bool u = rec[at + 2] & 1;
            if (at + 3 + (u ? 2 * n : n) > len) return kMalformed;
            return putText(&rec[at + 3], u ? 2 * n : n, u);
        }
        if (at + 2 + n > len) return kMalformed;
        return putText(&rec[at + 2], n, false);
    }
    int rstring() {
        // The count stands at 6, the flags byte (BIFF8) at 8.
        if (len < 8) return kMalformed;
        size_t n = le16(&rec[6]);
        if (biff8()) {
            if (len < 9) return kMalformed;
            bool u = rec[8] & 1;
            if (9 + (u ? 2 * n : n) > len) return kMalformed;
            return putText(&rec[9], u ? 2 * n : n, u);
        }
        if (8 + n > len) return kMalformed;
        return putText(&rec[8], n, false);
    }

    // Goes from the XF number of a cell to its format index and then to the text, looking among
    // the workbook's own formats before the built-in ones. An XF number out of range uses index 0.
    // The pointer may lead into formats, so it holds only until addFormat adds to that list.
    const char *formatText(uint16_t xfIndex) {
        uint16_t index = xfIndex < xf.size() ? xf[xfIndex] : 0;
        for (const FormatEntry &f : formats)
            if (f.index == index) return f.text.c_str();
        return builtinFormat(index, country);
    }
    // Some format numbers mean different texts in different countries. The pairs lead from such an
    // index to its place in the table: index 14 is read from place 30 for country 1, and index 31
    // from place 50 for country 86. A place above 68, or one without text, counts as General.
    static const char *builtinFormat(uint16_t index, int country) {
        static const uint16_t us[][2] = {{14, 30}, {22, 28}, {37, 34}, {39, 27}, {40, 29}};
        static const uint16_t kr[][2] = {{32, 64}, {33, 65}};
        static const uint16_t cn[][2] = {{31, 50}, {32, 51}, {33, 52}, {55, 53}, {56, 54}, {57, 59}, {58, 60}};
        static const uint16_t tw[][2] = {{31, 61}, {54, 62}, {57, 62}, {58, 63}};
        auto remap = [&](const uint16_t (*m)[2], size_t k) {
            for (size_t i = 0; i < k; ++i)
                if (m[i][0] == index) return m[i][1];
            return index;
        };
        uint16_t i = index;
        if (country == 1) i = remap(us, 5);
        else if (country == 82) i = remap(kr, 2);
        else if (country == 86) i = remap(cn, 7);
        else if (country == 886) i = remap(tw, 4);
        if (i > 68 || !kBuiltinFormats[i][0]) return "General";
        return kBuiltinFormats[i];
    }
    // Decides whether a rendered value may stand without quotes: at most one sign, at the front,
    // at most one point, and at least one digit. -1.5 passes; 1,234 and 1E+05 do not and are
    // quoted, which keeps a comma inside the text from parting the field.
    static bool isNumber(const char *s) {
        if (!*s) return false;
        bool digit = false, point = false, sign = false;
        for (const char *p = s; *p; ++p) {
            char c = *p;
            if (c >= '0' && c <= '9') {
                digit = true;
            } else if (c == '.') {
                if (point) return false;
                point = true;
            } else if (c == '-' || c == '+') {
                if (sign || digit || point) return false;
                sign = true;
            } else {
                return false;
            }
        }
        return digit;
    }
    int number(uint16_t xfIndex, double v) {
        const char *fmt = formatText(xfIndex);
        char rendered[DXSHEET_FORMAT_OUT_MAX];
        rendered[0] = 0;
        // Whole numbers in the General format need no renderer: 5.0 becomes 5. The range is tested
        // first, so the cast to an integer cannot overflow, and a NaN fails the comparisons and
        // goes to FormatString.
        if (!std::strcmp(fmt, "General") && v > -1e9 && v < 1e9 && v == double(int64_t(v)))
            std::snprintf(rendered, sizeof rendered, "%lld", static_cast<long long>(v));  // as General shows it
        else
            FormatString(fmt, rendered, v, flags, codePage(sDocument));
        rendered[DXSHEET_FORMAT_OUT_MAX - 1] = 0;
        if (isNumber(rendered)) quoting = 1;
        return put(reinterpret_cast<const unsigned char *>(rendered), std::strlen(rendered), sDocument);
    }
    // Bit 1 chooses a signed 30-bit integer over the top 30 bits of a double, and bit 0 divides by
    // 100. 0xC0E7 has both bits set: the shift gives 12345 and the value is 123.45. 0x3FF00000 has
    // neither and is 1.0.
    static double fromRk(uint32_t rk) {
        double v;
        if (rk & 2) {
            v = double(int32_t(rk) >> 2);
        } else {
            uint64_t bits = uint64_t(rk & ~3u) << 32;
            std::memcpy(&v, &bits, sizeof v);
        }
        if (rk & 1) v /= 100;
        return v;
    }
    int numberRec() {
        if (type == rNumber) {
            if (len < 14) return kMalformed;
            return number(le16(&rec[4]), leDouble(&rec[6]));
        }
        if (len < 10) return kMalformed;
        return number(le16(&rec[4]), fromRk(le32(&rec[6])));
    }
    int mulRk() {
        if (len < 6) return kMalformed;
        // The last column stands in the final two bytes of the record, behind one entry of six
        // bytes per cell: the XF number and the packed value.
        uint32_t row = le16(&rec[0]), first = le16(&rec[2]), last = le16(&rec[len - 2]);
        if (first > last) return 0;
        // Columns 2 to 4 need 4 + 3 * 6 = 22 bytes before the last two, hence a record of at least
        // 24. Without this test the loop would read old bytes behind the record.
        if (4 + size_t(last - first + 1) * 6 > len - 2) return kMalformed;
        for (uint32_t c = first; c <= last; ++c) {
            int rc = writeCell(row, c);
            if (rc) return rc;
            size_t at = 4 + size_t(c - first) * 6;
            if ((rc = number(le16(&rec[at]), fromRk(le32(&rec[at + 2]))))) return rc;
        }
        return 0;
    }
    int boolErr(uint8_t value, uint8_t error) {
        const char *w = nullptr;
        if (!error) {
            w = value ? "TRUE" : "FALSE";
        } else {
            switch (value) {
            case 0: w = "#NULL!"; break;
            case 7: w = "#DIV/0!"; break;
            case 15: w = "#VALUE!"; break;
            case 23: w = "#REF!"; break;
            case 29: w = "#NAME?"; break;
            case 36: w = "#NUM!"; break;
            case 42: w = "#N/A"; break;
            default: return kMalformed;
            }
        }
        return putAscii(w);
    }
    int formula() {
        if (len < 14) return kMalformed;
        // The last two bytes of the stored result are 0xFFFF when it is not a number, and its
        // first byte then tells the kind. Booleans and errors are written here. For the other
        // kinds nothing is; a text result follows in a STRING record and is written at the cursor
        // that placeCell has already set.
        if (le16(&rec[12]) != 0xFFFF) return number(le16(&rec[4]), leDouble(&rec[6]));
        uint8_t kind = rec[6];
        if (kind == 1) return boolErr(rec[8], 0);
        if (kind == 2) return boolErr(rec[8], 1);
        return 0;
    }

    // UTF-16 format text to the code page numbers are rendered in.
    std::string toCodePage(const unsigned char *p, size_t n) {
        int cp = codePage(sDocument);
        cconvContext c{};
        cconvDstOption dst{};
        dst.bigEndian = 1;
        dst.substitute = 1;
        if (cp == 1252 || cp == 936 || cp == 950 || cp == 949) dst.singleSubstitute = dst.doubleSubstitute = '?';
        cconvSrcOption src{};
        src.skipInvalid = 1;
        std::string r;
        if (cconvInitConvert(&c, &dst, charsetOf(cp)) != CCONV_OK) return r;
        unsigned char buf[300];
        if (cconvChgCharset(&c, &src, "ISO-10646-UCS-2") == CCONV_OK) {
            c.input = p;
            c.inputLen = int32_t(n);
            // Each round converts into the small buffer and appends it; the bound on the rounds
            // ends the loop even if the converter makes no progress. If the converter cannot be
            // opened, the format text stays empty.
            for (int rounds = 0; rounds < 64; ++rounds) {
                c.output = buf;
                c.outputPos = 0;
                c.outputCap = int32_t(sizeof buf);
                int st = cconvConvert(&c);
                r.append(reinterpret_cast<const char *>(buf), c.outputPos);
                if (st != CCONV_FULL && st != CCONV_UNMAPPABLE) break;
                if (st == CCONV_UNMAPPABLE && c.inputPos >= uint32_t(n)) break;
            }
        }
        c.output = buf;
        c.outputPos = 0;
        c.outputCap = int32_t(sizeof buf);
        cconvTermConvert(&c);
        if (r.size() > 256) r.resize(256);
        return r;
    }
    // Rewrites the era codes of a version-4 format for the renderer: rr becomes ggge and a single
    // r becomes ge. Quoted text is copied untouched, so rr"r" becomes ggge"r", and an unclosed
    // quote protects the rest of the text. General stays as it is, since it contains an r.
    static std::string version4Format(const std::string &s) {
        std::string lower;
        for (char c : s) lower.push_back(char(c >= 'A' && c <= 'Z' ? c + 32 : c));
        if (lower == "general") return s;
        std::string r;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '"') {
                size_t e = s.find('"', i + 1);
                if (e == std::string::npos) e = s.size() - 1;
                r.append(s, i, e - i + 1);
                i = e;
            } else if (s[i] == 'r' && i + 1 < s.size() && s[i + 1] == 'r') {
                r += "ggge";
                ++i;
            } else if (s[i] == 'r') {
                r += "ge";
            } else {
                r.push_back(s[i]);
            }
        }
        return r;
    }
    int addFormat() {
        if (log) dmc_logfprintf(of, log, "Begin At AddFormat\n");
        if (len < 3) return kMalformed;
        FormatEntry f;
        // Version-4 formats carry no index that is used here; they are numbered from 0 in the
        // order they come.
        f.index = isBiff4File() ? biff4Formats++ : le16(&rec[0]);
        if (biff8()) {
            if (len < 5) return kMalformed;
            size_t n = le16(&rec[2]);
            bool u = rec[4] & 1;
            if (5 + (u ? 2 * n : n) > len) return kMalformed;
            std::string w;
            if (u) {
                w.assign(reinterpret_cast<const char *>(&rec[5]), 2 * n);
            } else {
                for (size_t i = 0; i < n; ++i) {
                    w.push_back(char(rec[5 + i]));
                    w.push_back(0);
                }
            }
            f.text = toCodePage(reinterpret_cast<const unsigned char *>(w.data()), w.size());
            f.fromUtf16 = u;
        } else {
            size_t n = rec[2];
            if (3 + n > len) return kMalformed;
            f.text.assign(reinterpret_cast<const char *>(&rec[3]), n);
            if (isBiff4File()) f.text = version4Format(f.text);
        }
        formats.push_back(std::move(f));
        return 0;
    }
    int addXf() {
        if (log) dmc_logfprintf(of, log, "Begin At AddXf\n");
        if (isBiff4File()) {
            if (len < 2) return kMalformed;
            // A version-4 record holds the format index in its second byte, a later one as a word
            // at 2.
            xf.push_back(rec[1]);
        } else {
            if (len < 4) return kMalformed;
            xf.push_back(le16(&rec[2]));
        }
        return 0;
    }

    // ---- shared strings -----------------------------------------------------
    int spoolWrite(const void *p, size_t n) {
        if (n && DMC_FileWrite(p, 1, n, spool) != n) return kShortWrite;
        // Advanced only after a full write, because the offsets in sstPos and the size of the map
        // are taken from it.
        spoolAt += uint32_t(n);
        return 0;
    }
    // Copies the shared strings into a temporary file, so that labelSst can reach each of them by
    // its offset. Headers are stored as they come, characters are made UTF-16 throughout, and runs
    // and extensions follow. It is called once for the SST record and once for each CONTINUE, and
    // resumes in the middle of a string from charBytes, extraBytes and inChars.
    int addSst() {
        size_t at = 0;
        if (!(flags & fContinue)) {
            if (spool) return 0;  // one table per workbook
            if (len < 8) return kMalformed;
            sstCount = le32(&rec[0]);
            if (!sstCount) sstCount = le32(&rec[4]);
            if (!sstCount) return 0;
            if (log) dmc_logfprintf(of, log, "SstNum=%d\n", int(sstCount));
            bool viaContext = (opt->word4 & 1) && ctx && ctx->outputPath[0];
            char *name = viaContext ? DMC_ASC_tmpnam1(ctx->outputPath, tmpName) : DMC_ASC_tmpnam(tmpName);
            if (!name) {
                // closeAll removes the file named here, so the name must be empty when none was
                // obtained.
                tmpName[0] = 0;
                return kNoInput;
            }
            spool = DMC_FileOpen(tmpName, "wb+");
            if (!spool) return kNoInput;
            spoolAt = 0;
            int rc = spoolWrite(&rec[0], 8);
            if (rc) return rc;
            charBytes = extraBytes = 0;
            inChars = false;
            at = 8;
        } else if (!spool) {
            return 0;
        }
        loop = 0;
        while (true) {
            if (guard()) return kLoop;
            if (charBytes == 0 && extraBytes == 0) {
                if (at >= len) return 0;
                if (sstPos.size() >= sstCount) return 0;  // the strings counted are spooled
                if (len - at < 3) return kMalformed;
                uint16_t count = le16(&rec[at]);
                uint8_t fl = rec[at + 2];
                // The header is three bytes, two more for a run count (bit 8) and four more for an
                // extension size (bit 4). With both it has nine bytes, the run count at 3 and the
                // size at 5; without runs the size moves to 3.
                size_t h = 3 + ((fl & 8) ? 2 : 0) + ((fl & 4) ? 4 : 0);
                if (len - at < h) return kMalformed;
                uint32_t runs = (fl & 8) ? le16(&rec[at + 3]) : 0;
                uint32_t ext = (fl & 4) ? le32(&rec[at + 3 + ((fl & 8) ? 2 : 0)]) : 0;
                sstPos.push_back(spoolAt);
                int rc = spoolWrite(&rec[at], h);
                if (rc) return rc;
                at += h;
                charBytes = 2u * count;
                // Keeps the sum below within 31 bits. runs is at most 65535, so the subtraction
                // cannot go below zero.
                if (ext > 0x7FFFFFFFu - runs * 4u) return kMalformed;
                extraBytes = runs * 4 + ext;
                chars16 = fl & 1;
                inChars = false;
            }
            if (charBytes) {
                if (at >= len) {
                    inChars = true;
                    return 0;
                }
                if (inChars) {
                    // The characters left over may change their width in a CONTINUE, which is why
                    // the flags byte is read again. It is not part of the text and is not spooled.
                    chars16 = rec[at] & 1;
                    ++at;
                    inChars = false;
                    if (at >= len) {
                        inChars = true;
                        return 0;
                    }
                }
                size_t avail = len - at;
                if (chars16) {
                    size_t take = charBytes < avail ? charBytes : avail;
                    if (take & 1) return kFault;
                    int rc = spoolWrite(&rec[at], take);
                    if (rc) return rc;
                    at += take;
                    charBytes -= uint32_t(take);
                } else {
                    // take counts characters here, one byte each in the record and two in the
                    // spool. With charBytes 20 and six bytes left in the record, six characters
                    // are read, twelve bytes spooled and eight stay owed to the next record.
                    size_t take = charBytes / 2 < avail ? charBytes / 2 : avail;
                    unsigned char w[2 * 1024];
                    for (size_t done = 0; done < take;) {
                        size_t k = take - done < 1024 ? take - done : 1024;
                        for (size_t i = 0; i < k; ++i) {
                            w[2 * i] = rec[at + done + i];
                            w[2 * i + 1] = 0;
                        }
                        int rc = spoolWrite(w, 2 * k);
                        if (rc) return rc;
                        done += k;
                    }
                    at += take;
                    charBytes -= uint32_t(2 * take);
                }
                if (charBytes == 1) return kFault;
                if (charBytes) {
                    inChars = true;
                    if (at >= len) return 0;
                }
                if (at >= len) return 0;
            }
            if (extraBytes) {
                // Runs and extension may cross into the next record too, but no flags byte stands
                // before their continuation.
                size_t take = extraBytes < len - at ? extraBytes : len - at;
                int rc = spoolWrite(&rec[at], take);
                if (rc) return rc;
                at += take;
                extraBytes -= uint32_t(take);
                if (at >= len) return 0;
            }
            if (at >= len) return 0;
        }
    }
    // The spool is read from here on: mapped when it can be, else through
    // the file.
    int sstDone() {
        if (!spool || spoolMap) return 0;
        FILE *f = reinterpret_cast<FILE *>(spool);
        // The map reads the file itself, so bytes still held in the stream's buffer have to be
        // written out before it is made.
        if (std::fflush(f) != 0) return kSpoolRead;
        if (spoolAt > 0) {
            void *m = mmap(nullptr, spoolAt, PROT_READ, MAP_PRIVATE, fileno(f), 0);
            if (m != MAP_FAILED) {
                spoolMap = static_cast<const unsigned char *>(m);
                spoolSize = spoolAt;
            }
        }
        if (DMC_FileSeek(spool, 0, SEEK_SET) != 0) return kSpoolRead;
        spoolRead = 0;
        return 0;
    }
    // Reads n spooled bytes at the read position.
    bool spoolGet(void *p, size_t n) {
        if (spoolMap) {
            // Written as a subtraction so that a large n cannot wrap the sum around; the first
            // test keeps the subtraction from going below zero.
            if (spoolRead > spoolSize || n > spoolSize - spoolRead) return false;
            std::memcpy(p, spoolMap + spoolRead, n);
            spoolRead += n;
            return true;
        }
        return DMC_FileRead(p, 1, n, spool) == n;
    }
    bool spoolSeek(size_t at) {
        if (spoolMap) {
            spoolRead = at;
            return at <= spoolSize;
        }
        return DMC_FileSeek(spool, long(at), SEEK_SET) == 0;
    }
    bool spoolSkip(size_t n) {
        if (spoolMap) {
            spoolRead += n;
            return spoolRead <= spoolSize;
        }
        return DMC_FileSeek(spool, long(n), SEEK_CUR) == 0;
    }
    // Seeks to the string's spool entry, reads the header back and writes the characters, which
    // addSst has made UTF-16. With a map they go to put without a copy. The text may be followed
    // by the phonetic reading from the extension.
    int labelSst() {
        if (len < 10) return kMalformed;
        uint32_t index = le32(&rec[6]);
        if (index >= sstCount || index >= sstPos.size() || !spool) return kMalformed;
        if (!spoolSeek(sstPos[index])) return kSpoolRead;
        unsigned char h[9];
        if (!spoolGet(h, 3)) return kSpoolRead;
        uint16_t count = le16(h);
        uint8_t fl = h[2];
        uint32_t runs = 0, ext = 0;
        if (fl & 8) {
            if (!spoolGet(h + 3, 2)) return kSpoolRead;
            runs = le16(h + 3);
        }
        if (fl & 4) {
            if (!spoolGet(h + 5, 4)) return kSpoolRead;
            ext = le32(h + 5);
        }
        size_t bytes = 2u * count;
        int rc;
        if (spoolMap) {
            if (spoolRead > spoolSize || bytes > spoolSize - spoolRead) return kSpoolRead;
            rc = put(spoolMap + spoolRead, bytes, sUtf16);
            spoolRead += bytes;
        } else {
            std::vector<unsigned char> s(bytes);
            if (bytes && !spoolGet(s.data(), bytes)) return kSpoolRead;
            rc = put(s.data(), bytes, sUtf16);
        }
        // The reading is added only if the string has an extension, the caller asks for it and the
        // fixed part of 14 bytes is there. It lies behind the formatting runs, which are skipped
        // first.
        if (rc || !(fl & 4) || !(of & oPhonetic) || ext < 14) return rc;
        if (!spoolSkip(size_t(runs) * 4)) return kSpoolRead;
        unsigned char e[14];
        if (!spoolGet(e, 14)) return 0;
        if (le16(e) != 1) return 0;
        uint16_t n = le16(e + 12);
        if (!n) return 0;
        if (14 + 2u * n > ext) return kMalformed;
        // Encloses the reading in braces, in UTF-16. Three characters need ten bytes: the opening
        // brace at 0, the text from 2 to 7 and the closing brace at 8.
        std::vector<unsigned char> ph(2u * n + 4);
        ph[0] = '{';
        ph[1] = 0;
        if (!spoolGet(ph.data() + 2, 2u * n)) return kSpoolRead;
        ph[2 + 2u * n] = '}';
        ph[3 + 2u * n] = 0;
        return put(ph.data(), ph.size(), sUtf16);
    }

    // ---- headers, footers, notes, text boxes, drawings, objects -------------
    int headerFooter() {
        if (len == 0) return 0;
        int rc = putEol();
        if (rc) return rc;
        if (log) dmc_logfprintf(of, log, "Begin At Header_Footer\n");
        const unsigned char *p;
        size_t n;
        bool wide;
        std::string widened;
        if (biff8()) {
            if (len < 3) return kMalformed;
            size_t count = le16(&rec[0]);
            wide = rec[2] & 1;
            if (3 + (wide ? 2 * count : count) > len) return kMalformed;
            p = &rec[3];
            n = wide ? 2 * count : count;
            // In BIFF8 the text is widened first, so the scan below works on one width and the
            // kept text goes out as UTF-16.
            if (!wide) {
                for (size_t i = 0; i < n; ++i) {
                    widened.push_back(char(p[i]));
                    widened.push_back(0);
                }
                p = reinterpret_cast<const unsigned char *>(widened.data());
                n = widened.size();
                wide = true;
            }
        } else {
            size_t count = rec[0];
            if (1 + count > len) return kMalformed;
            p = &rec[1];
            n = count;
            wide = false;
        }
        if (of & oNoHF) return 0;
        bool tags = of & oTags;
        if (tags) {
            std::string tag = "<Sheet" + tagNumber(uint32_t(started)) + (type == rHeader ? "_Header:" : "_Footer:");
            if ((rc = putStr(tag, sDocument, 1))) return rc;
        }
        // Codes: &"font", &digits, &x.
        size_t step = wide ? 2 : 1;
        auto at = [&](size_t i) -> unsigned { return wide ? le16(p + i) : p[i]; };
        std::string kept;
        loop = 0;
        // Copies the text and leaves out the layout codes: a font name up to its closing quote, a
        // size with all its digits, or a single character. &L&"Arial,Bold"&12Total &P leaves
        // "Total " with its space. A lone & at the end is dropped.
        for (size_t i = 0; i + step <= n;) {
            if (guard()) return kLoop;
            unsigned c = at(i);
            if (c == '&' && i + 2 * step <= n) {
                unsigned d = at(i + step);
                i += 2 * step;
                if (d == '"') {
                    while (i + step <= n && at(i) != '"') i += step;
                    if (i + step <= n) i += step;
                } else if (d >= '0' && d <= '9') {
                    while (i + step <= n && at(i) >= '0' && at(i) <= '9') i += step;
                }
                continue;
            }
            if (c == '&') {
                i += step;
                continue;
            }
            kept.append(reinterpret_cast<const char *>(p + i), step);
            i += step;
        }
        // writeCell asks this for version-4 files, to know whether a line stands above the first
        // cell that has to be ended.
        if (!kept.empty()) hfWritten = true;
        int sel = wide ? sUtf16 : sDocument;
        if (tags) {
            if ((rc = putStr(kept, sel, 2))) return rc;
            return put(reinterpret_cast<const unsigned char *>(">"), 1, sDocument, 3);
        }
        return putStr(kept, sel);
    }
    int note() {
        if (biff8()) return 0;
        int rc = putEol();
        if (rc) return rc;
        if (len < 6) return kMalformed;
        size_t n = le16(&rec[4]);
        if (6 + n > len) return kMalformed;
        return put(&rec[6], n, sDocument);
    }
    // Text of a text box, which comes in the first CONTINUE behind the TXO record. The count was
    // kept from that record in txoChars; the first byte here tells the width. dispatch does not
    // pass on further CONTINUE records of the same TXO.
    int txo() {
        if (log) dmc_logfprintf(of, log, "Begin At Txo\n");
        int rc = putEol();
        if (rc) return rc;
        if (len < 1) return 0;
        bool wide = rec[0] & 1;
        size_t n = wide ? 2u * txoChars : txoChars;
        if (n == 0) return 0;
        if (1 + n > len) return kMalformed;
        return putText(&rec[1], n, wide);
    }
    int oleStorage() {
        if (isBiff4File()) return 0;
        uint16_t kind = 0;
        bool haveId = false;
        uint32_t id = 0;
        // A record that opens with this pair is a chain of sub-records, each with a type, a size
        // and its data. The object kind comes in the first of them, the storage number in the last
        // four bytes of type 9. As the data starts at p + 4, those bytes stand at p + size.
        if (len >= 4 && le16(&rec[0]) == 0x15 && le16(&rec[2]) == 18) {
            size_t p = 0;
            while (p + 4 <= len && !haveId) {
                uint16_t sid = le16(&rec[p]), size = le16(&rec[p + 2]);
                if (p + 4 + size > len) break;
                if (sid == 9 && size >= 4) {
                    id = le32(&rec[p + size]);
                    haveId = true;
                } else if (sid == 0x15 && size >= 2) {
                    kind = le16(&rec[p + 4]);
                } else if (sid == 0) {
                    break;
                }
                p += 4 + size;
            }
        } else {
            if (len < 10) return kMalformed;
            kind = le16(&rec[4]);
            id = le32(&rec[len - 4]);
            haveId = id != 0;
        }
        if (!haveId) {
            if (of & oRefuse) {
                flags |= fObjFailed;
                return kObjects;
            }
            if ((of & oObjects) && !(of & oIgnoreObj)) return kNoStorage;
            return 0;
        }
        if (kind != 8) return 0;
        char name[16];
        // Embedded objects lie in storages named by number: 0x1A2B gives MBD00001A2B.
        std::snprintf(name, sizeof name, "MBD%08X", id);
        DMC_2OLEHANDLE *stg = ole ? DMC_2OLEopenStorage(ole, name) : nullptr;
        if (!stg) return 0;
        // Without oObjects the storage is opened only to learn that it exists. With oRefuse that
        // alone ends the conversion and marks the output for removal.
        if (!(of & oObjects)) {
            if (DMC_2OLEcloseStorage(stg) == 0) return kFault;
            if (of & oRefuse) {
                flags |= fObjFailed;
                return kObjects;
            }
            return 0;
        }
        int rc = 0;
        if (of & oCallerOut) rc = putEol();
        if (rc) {
            DMC_2OLEcloseStorage(stg);
            return rc;
        }
        // The object's text is written straight to the same output, so everything gathered before
        // it has to be there already, or it would appear behind the object.
        if (!rc) rc = flush();
        if (rc) {
            DMC_2OLEcloseStorage(stg);
            return rc;
        }
        DMC_TXCONTEXT *c = ctx ? ctx : &ownCtx;
        // The byte count goes out with the context and is taken back after the call, so a size
        // limit covers the workbook and its objects together.
        c->written = written;
        c->logHandle = log;
        rc = DMC_GetOleText(stg, out, opt, c);
        if (DMC_2OLEcloseStorage(stg) == 0 && rc == 0) rc = kFault;
        written = c->written;
        if (rc == 0) {
            flags |= fWrote;
            return 0;
        }
        // An object without text is no error. kLimit stops the whole conversion, and any other
        // failure is passed over only under oIgnoreObj.
        if (rc == kNoText2) return 0;
        if (rc == kLimit) {
            limitReached = true;
            return kLimit;
        }
        if (of & oIgnoreObj) return 0;
        flags |= fObjFailed;
        return rc;
    }
    // Handles the embedded storage first, then the text that workbooks before BIFF8 keep in the
    // object record itself for objects of type 6.
    int obj() {
        int rc = oleStorage();
        if (rc || biff8()) return rc;
        if (len < 6 || le16(&rec[4]) != 6) return 0;
        if ((rc = putEol())) return rc;
        size_t n, at;
        if (isBiff4File()) {
            if (len < 42) return kMalformed;
            n = le16(&rec[40]);
            at = 62;
        } else {
            if (len < 70) return kMalformed;
            n = le16(&rec[44]);
            at = 70;
            // An object name may stand before the text, as a length byte at 70 and its characters,
            // filled up to an even offset. A name of three characters puts the text at 74, one of
            // four at 76.
            if (rec[30] != 0) {
                if (len < 71) return kMalformed;
                size_t nameLen = rec[70];
                at = 71 + nameLen;
                if (at & 1) ++at;
            }
        }
        if (at > len || n > len - at) return kMalformed;
        return put(&rec[at], n, sDocument);
    }
    // Walks the atoms of the drawing data, each with a header of eight bytes, in search of
    // property tables. An atom may be longer than its record: fRemainder then carries undecoded
    // bytes over to readRec, and drawingSkip counts those nobody needs.
    int drawing() {
        if (log) dmc_logfprintf(of, log, "Begin At Msodrawing(COMDT* ComP)\n");
        if (len == 0) return 0;
        size_t at = 0;
        if (drawingSkip) {
            size_t k = drawingSkip < len ? drawingSkip : len;
            drawingSkip -= uint32_t(k);
            at = k;
        }
        loop = 0;
        while (at < len) {
            if (guard()) return kLoop;
            if (len - at < 8) {
                flags |= fRemainder;
                remainderStart = uint32_t(at);
                return 0;
            }
            uint16_t vi = le16(&rec[at]);
            uint16_t t = le16(&rec[at + 2]);
            uint32_t l = le32(&rec[at + 4]);
            // This mark stands for a container. Only its header is passed, so that the atoms
            // inside it are visited in turn.
            if ((vi & 0xF) == 0xF) {
                at += 8;
                continue;
            }
            if (l > len - at - 8) {
                // No atom can be longer than the whole input, so such a length is taken as damage
                // instead of being carried over many records.
                if (inputSize >= 0 && uint64_t(l) > uint64_t(inputSize)) return kMalformed;
                if (t == 0xF00B) {
                    // A property table is joined with the next record.
                    flags |= fRemainder;
                    remainderStart = uint32_t(at);
                } else {
                    // With 1000 bytes left behind the header of an atom of 5000, the next 4000
                    // bytes of drawing data are passed over.
                    drawingSkip = uint32_t(l - (len - at - 8));
                }
                return 0;
            }
            if (t == 0xF00B) {
                int rc = wordArt(at + 8, l, vi >> 4);
                if (rc) return rc;
            }
            at += 8 + size_t(l);
        }
        return 0;
    }
    // Looks for entry 192 among the six-byte entries of a property table and takes the text length
    // from its value, less two bytes: 12 gives ten bytes, five characters. The text is read from
    // just behind the table. Without that entry, or with a length of zero or less, nothing is
    // written.
    int wordArt(size_t body, uint32_t l, unsigned count) {
        long length = -1;
        size_t i = 0;
        for (; i < count && (i + 1) * 6 <= l; ++i) {
            size_t p = body + i * 6;
            if ((le16(&rec[p]) & 0xFFF) == 192) length = long(le32(&rec[p + 2])) - 2;
        }
        if (length <= 0) return 0;
        size_t text = size_t(count) * 6;
        if (text > l || size_t(length) > l - text) return kMalformed;
        int rc = putEol();
        if (rc) return rc;
        if (rec[body + text] == 0) return 0;
        return put(&rec[body + text], size_t(length) & ~size_t(1), sUtf16);
    }

    // ---- the walk -------------------------------------------------------
    int getCountry() {
        // A first pass up to the COUNTRY record or the end of the globals. Format texts are
        // converted as they are read, so the country must be known before the real walk. Read
        // errors are left for that walk to meet and report.
        while (true) {
            int rc = readRec();
            if (rc) break;
            if (type == rCountry) {
                if (len >= 4) country = le16(&rec[2]);
                break;
            }
            if (type == rEof) break;  // a globals record
        }
        return rewind() ? 0 : kFault;
    }
    int dispatch(bool pageWalk) {
        int rc = 0;
        uint16_t t = type;
        if (t == rContinue) {
            flags |= fContinue;
            // lastType is not changed by a CONTINUE, so a whole chain of them stays with the
            // record that began it.
            t = lastType;
            // Only these records carry on in a CONTINUE.
            if (t == rSst) return addSst();
            if (t == rTxo) return txoContinues++ == 0 ? txo() : 0;
            if (t == rDrawingGroup || t == rDrawing || t == rDrawingSel) return drawing();
            return 0;
        }
        flags &= ~fContinue;
        // The string table is complete at the first record that does not continue it. This has to
        // be asked before lastType is replaced.
        if (lastType == rSst && (rc = sstDone())) return rc;
        lastType = t;
        switch (t) {
        case rFormula:
        case rFormula4:
            if ((rc = placeCell())) return rc;
            return formula();
        case rEof:
            // A one-sheet workbook names its sheet at the end of the globals.
            if (sheets.size() == 1) rc = startSheet(false);
            return rc;
        case rHeader:
        case rFooter: return headerFooter();
        case rNote: rc = note(); return pageWalk ? 0 : rc;
        case rFilePass: return kEncrypted;
        case rCodePage:
            if (len >= 2) docCp = !std::strcmp(outCharset, "ISO8859-1") ? 1252 : le16(&rec[0]);
            return 0;
        // In a page walk a failed object or note does not cost the text of the page; reaching the
        // size limit still ends it.
        case rObj: rc = obj(); return pageWalk && rc != kLimit ? 0 : rc;
        case rBoundSheet: return boundSheet();
        case rCountry:
            if (len >= 4) country = le16(&rec[2]);
            return 0;
        case rMulRk: return mulRk();
        case rRString:
            if ((rc = placeCell())) return rc;
            return rstring();
        case rXf:
        case rXf4: return addXf();
        case rDrawingGroup:
        case rDrawing:
        case rDrawingSel: return drawing();
        case rSst: return addSst();
        case rLabelSst:
            if ((rc = placeCell())) return rc;
            return labelSst();
        case rTxo:
            // The count is needed later, when the CONTINUE with the text arrives, so it is kept
            // apart from rec, which will have been overwritten by then.
            if (len >= 12) txoChars = le16(&rec[10]);
            txoContinues = 0;
            return 0;
        case rNumber:
        case rRk:
            if ((rc = placeCell())) return rc;
            return numberRec();
        case rLabel:
            if ((rc = placeCell())) return rc;
            return label();
        case rBoolErr:
            if ((rc = placeCell())) return rc;
            if (len < 8) return kMalformed;
            return boolErr(rec[6], rec[7]);
        case rString: return countedText(0);
        case rBof4:
            lastRow = -1;
            if (!(flags & fFirstBof)) {
                flags |= fFirstBof;
                firstBiff = 4;
            }
            lastBiff = 4;
            flags |= fBof4;
            return 0;
        case rFormat: return addFormat();
        case rBof: return bof();
        default: return 0;
        }
    }
    int walk() {
        loop = 0;
        while (true) {
            int rc = readRec();
            if (rc == 1) return 0;
            if (rc) return rc;
            // Cleared before skip is worked out, so the EOF that ends the chart is dispatched
            // itself.
            if (type == rEof) flags &= ~fSkipToEof;
            if (guard()) return kLoop;
            bool skip = (flags & fSkipToEof) && type != rBof;
            if (!skip && (rc = dispatch(false))) return rc;
            // Tells bof whether a chart stands between sheets or inside one; it must be set after
            // dispatch, which still needs the old value.
            lastEof = type == rEof;
        }
    }
    int pageWalk() {
        loop = 0;
        while (true) {
            int rc = readRec();
            if (rc == 1) return 0;
            if (rc) return rc;
            if (guard()) return 0;
            if (started > size_t(page)) return 0;
            // Records before the first sheet are all handled, as they hold the names, formats and
            // strings. After that, only BOF records of other sheets get through, to keep started
            // counting. For page 2, the BOF of sheet 1 sets started to 1 and its cells are
            // skipped; the BOF of sheet 3 makes it 3 and ends the walk.
            bool skip = started > 0 && started != size_t(page) && type != rBof;
            if (!skip && (rc = dispatch(true))) return rc;
            lastEof = type == rEof;
            if (started > size_t(page)) return 0;
        }
    }

    // ---- set-up and closing -----------------------------------------------
    bool buffers() {
        try {
            rec.assign(kBuf, 0);
            text.assign(kBuf, 0);
            conv.assign(kBuf, 0);
        } catch (...) {
            return false;
        }
        return true;
    }
    // The workbook stream of the open compound file.
    bool openWorkbook() {
        stream = DMC_2OLEopenStream(ole, "Workbook");
        if (!stream) stream = DMC_2OLEopenStream(ole, "Book");
        return stream != nullptr;
    }
    // Each handle is tested and then cleared, so it works after an opening that failed halfway,
    // and a second call finds nothing to do. It does not close the output. The map goes before its
    // file, and the file is closed before it is removed. What the converter still yields is
    // discarded here, so endConversion has to come earlier.
    void closeAll() {
        if (log && (stream || biff4)) dmc_logfprintf(of, log, "Close Source File \n");
        if (log && spool) dmc_logfprintf(of, log, "Close Temporary File \n");
        if (stream) DMC_2OLEcloseStream(stream);
        stream = nullptr;
        if (ole && ownOle) DMC_2OLEclose(ole);
        ole = nullptr;
        if (biff4) DMC_FileClose(biff4);
        biff4 = 0;
        if (spoolMap) munmap(const_cast<unsigned char *>(spoolMap), spoolSize);
        spoolMap = nullptr;
        if (spool) DMC_FileClose(spool);
        spool = 0;
        if (tmpName[0]) DMC_ASC_remove(tmpName);
        tmpName[0] = 0;
        if (ccOpen) {
            ccOpen = false;
            cc.output = conv.data();
            cc.outputPos = 0;
            cc.outputCap = int32_t(conv.size());
            cconvTermConvert(&cc);
        }
        if (log && ownLog) dmc_logfclose(of, log);
        log = 0;
    }
};

// Copies the options into the state and allocates the buffers. of must be set before lineStyle,
// which reads it. asciiOut is left off for the line end styles beyond LF, as lineEnd has no bytes
// for them.
int initOptions(Sheet &s, DMC_TXOPTIONS *options, const uint16_t *formats) {
    s.opt = options;
    s.of = options->flags;
    s.outCharset = options->charset;
    int style = s.lineStyle();
    static const char *const asciiSets[] = {"UTF-8", "ISO8859-1", "WINDOWS31J", "ChineseGBK", "ChineseBIG5", "KoreanKSC"};
    for (const char *name : asciiSets)
        if (!std::strcmp(name, options->charset) && style <= CCONV_LB_LF) s.asciiOut = true;
    s.lineEnd = style == CCONV_LB_CR ? "\r" : style == CCONV_LB_LF ? "\n" : "\r\n";
    s.formatCodes = formats;
    s.inputFormat = formats ? formats[0] : 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    s.flags |= fBigEndian;
#endif
    return s.buffers() ? 0 : kNoMemory;
}

// GetText and GetPageText: page < 0 the whole workbook.
int fileText(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats, int32_t *page) {
    if (!input || !output || !options || !options->charset) return kNoInput;
    // The path is copied into outName below; one that does not fit with its closing NUL is refused
    // instead of being cut to another name.
    if (std::strlen(output) >= sizeof(Sheet::outName)) return kNoInput;
    Sheet s;
    int rc = initOptions(s, options, formats);
    if (rc) return rc;
    if (page) {
        s.flags |= fPage;
        s.page = *page;
    }
    char logName[160];
    GetLogFileName(output, "xls", logName);
    s.log = dmc_logfopen(s.of, logName);
    s.ownLog = true;
    std::snprintf(s.outName, sizeof s.outName, "%s", output);
    std::snprintf(s.ownCtx.outputPath, sizeof s.ownCtx.outputPath, "%s", output);
    s.ctx = &s.ownCtx;
    {
        // Opened only to learn the size and to tell a missing input from one that is not a
        // compound file. drawing later holds atom lengths against the size.
        FILE *f = std::fopen(input, "rb");
        if (!f) {
            s.closeAll();
            return kNoInput;
        }
        if (std::fseek(f, 0, SEEK_END) != 0 || (s.inputSize = std::ftell(f)) < 0) {
            std::fclose(f);
            s.closeAll();
            return kFault;
        }
        std::fclose(f);
    }
    // A version-4 file has a single page. The check comes before the output is opened, so an
    // existing file of that name is not touched.
    if (page && s.isBiff4File() && *page > 1) {
        s.closeAll();
        return kFault;
    }
    s.out = DMC_FileOpen(output, "wb");
    if (!s.out) {
        s.closeAll();
        return kNoInput;
    }
    if (s.isBiff4File()) {
        s.biff4 = DMC_FileOpen(input, "rb");
        // From here on failures set rc instead of returning, so that the closing part below closes
        // the output and removes it.
        if (!s.biff4) rc = kNotCompound;
    } else {
        s.ole = DMC_2OLEopen(input);
        s.ownOle = true;
        if (!s.ole || !s.openWorkbook()) rc = kNotCompound;
    }
    // A version-4 worksheet file is one page: nothing to walk for the count.
    bool countOnly = page && *page == 0 && s.isBiff4File();
    if (!rc && !countOnly) rc = s.getCountry();
    if (!rc && !countOnly) rc = page ? s.pageWalk() : s.walk();
    // A page number of 0 asks for the number of sheets, which goes back through the same pointer.
    if (page && *page == 0) {
        *page = s.isBiff4File() ? 1 : int32_t(s.sheets.size());
    }
    // Closing.
    if (s.log) dmc_logfprintf(s.of, s.log, "Exc_Close\n");
    // Ends the last line, unless the limit was reached, and only if there is any text. Of the
    // errors met in this and the next step, just a short write changes a result that was good so
    // far.
    if ((rc == 0 || rc == kLimit) && (s.flags & fWrote) && !s.limitReached) {
        int e = s.putEol();
        if (rc == 0 && e == kShortWrite) rc = e;
    }
    int e = s.endConversion();
    if (rc == 0 && e == kShortWrite) rc = e;
    if (s.log) dmc_logfprintf(s.of, s.log, "Write Text File Size=%d\n", int(s.written));
    bool wrote = s.flags & fWrote;
    if (s.log) dmc_logfprintf(s.of, s.log, "Close Text File \n");
    // Closing may be what writes the last bytes, so its failure counts as a short write, even
    // where the limit had been reached.
    if (DMC_FileClose(s.out) != 0 && (rc == 0 || rc == kLimit)) rc = kShortWrite;
    s.out = 0;
    if (rc == 0 && !wrote && !page) rc = kNoText;
    // Removes the file after a failure, when nothing was written or when an object failed.
    // Reaching the limit keeps it, cut where the limit fell.
    if ((rc != 0 && rc != kLimit) || !wrote || (s.flags & fObjFailed)) unlink(output);
    s.closeAll();
    return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetText(const char *input, const char *output,
                                                              DMC_TXOPTIONS *options, uint16_t *formats) {
    return fileText(input, output, options, formats, nullptr);
}

extern "C" __attribute__((visibility("default"))) int GetPageText(const char *input, const char *output,
                                                                  DMC_TXOPTIONS *options, int32_t *page,
                                                                  uint16_t *formats) {
    if (!page || *page < 0) return kFault;
    return fileText(input, output, options, formats, page);
}

extern "C" __attribute__((visibility("default"))) int GetText2(DMC_2OLEHANDLE *storage, intptr_t output,
                                                               DMC_TXOPTIONS *options, uint16_t *formats,
                                                               DMC_TXCONTEXT *context) {
    if (!options || !options->charset || !context) return kNoInput;
    Sheet s;
    int rc = initOptions(s, options, formats);
    if (rc) return rc;
    s.inputFormat = 0;  // an embedded workbook is always a compound file
    s.flags |= fText2;
    s.ctx = context;
    s.log = context->logHandle;
    if (s.log) dmc_logfprintf(s.of, s.log, "Begin at GetText2\n");
    // With this option the text goes into the caller's open output and the byte count goes on from
    // the caller's; otherwise a file of its own is opened under the name from Fen2Name.
    bool caller = s.of & oCallerOut;
    if (caller) {
        if (!output) return kNoInput;
        s.out = output;
        s.written = context->written;
    } else {
        if (Fen2Name(context, s.outName) != 0) return kNotCompound;
        s.out = DMC_FileOpen(s.outName, "wb+");
        if (!s.out) {
            unlink(s.outName);
            return kNotCompound;
        }
        s.ownOut = true;
    }
    // ownOle stays false, so closeAll leaves the storage open for the caller.
    s.ole = storage;
    if (!storage || !s.openWorkbook()) rc = kNotCompound;
    if (!rc) {
        s.inputSize = s.stream->size;
        rc = s.getCountry();
    }
    if (!rc) rc = s.walk();
    int e = s.endConversion();
    // Here any error of the last conversion step is reported, whereas fileText reports only a
    // short write.
    if (rc == 0 && e) rc = e;
    bool wrote = s.flags & fWrote;
    if (s.log) dmc_logfprintf(s.of, s.log, "At Exc_Close2 \n");
    if (caller) {
        // Gives the new count back even after an error, so the caller's size limit takes in what
        // was written.
        context->written = s.written;
    } else {
        if (DMC_FileClose(s.out) != 0 && (rc == 0 || rc == kLimit)) rc = kShortWrite;
        if ((rc != 0 && rc != kLimit) || !wrote || (s.flags & fObjFailed)) unlink(s.outName);
    }
    s.out = 0;
    // Cleared before closeAll, which would otherwise go on writing its closing messages to the
    // log.
    s.log = 0;  // the caller's
    s.closeAll();
    // When an outer workbook gets this code for an embedded one, oleStorage takes it as an object
    // without text and goes on.
    if (rc == 0 && !wrote) rc = kNoText2;
    return rc;
}

extern "C" __attribute__((visibility("default"))) int GetProperty(const char *path, DMC_TXOPTIONS *options,
                                                                  DMC_PROPERTYINFO *record, uint16_t *formats) {
    return SummaryInfo(path, options, record, formats);
}
