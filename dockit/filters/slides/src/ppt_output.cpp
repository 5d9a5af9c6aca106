// Form probe and output writers of the presentation filter.
#include <cstdio>
#include <cstring>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "ppt_ctx.h"

namespace {

// Decides which form a compound file has and writes converted text for it. IsPPTFile fills in the
// byte order, source charset and open document stream that later reading relies on. The tag,
// marker and line-end writers hand their bytes to writeConverted, which converts into a temporary
// buffer and passes the result to myfwrite; there the size limit, the byte count and write
// failures are kept in the context. Line ends and tags follow the flags in the context, so these
// must be set before the first write.
bool token(const unsigned char *b, int &swap) {
    static const unsigned char le[4] = {0x5F, 0xC0, 0x91, 0xE3}, be[4] = {0xE3, 0x91, 0xC0, 0x5F};
    if (std::memcmp(b, le, 4) == 0) {
        // The stored order is compared with the host's: on a little-endian host this pattern gives
        // 0 and the mirrored one below gives 1.
        swap = IsCPUBigEndian() ? 1 : 0;
        return true;
    }
    if (std::memcmp(b, be, 4) == 0) {
        swap = IsCPUBigEndian() ? 0 : 1;
        return true;
    }
    return false;
}

const char *charsetOfLanguage(uint16_t language) {
    switch (language) {
    case 1000: return "ISO8859-1";
    case 2000: return "WINDOWS31J";
    case 3000: return "ChineseGBK";
    case 4000: return "ChineseBIG5";
    case 5000: return "KoreanKSC";
    // An unknown language, 0 included, gets the same charset as 2000.
    default: return "WINDOWS31J";
    }
}

// Returns the bytes produced; 0 stands for a failure as well as for no output. dest must hold
// length * 4 + 1024 bytes, the capacity given to the engine.
uint32_t convert(PPT_FILTERCTX *ctx, unsigned char *dest, const unsigned char *src, uint32_t length, bool bom) {
    const DMC_TXOPTIONS *opt = ctx->options;
    if (!opt || !opt->charset) return 0;
    cconvDstOption dst{};
    dst.bigEndian = opt->bigEndian ? 1 : 0;
    dst.writeBom = bom ? 1 : 0;
    dst.substitute = 1;
    if (ctx->latinOutput) dst.singleSubstitute = dst.doubleSubstitute = '?';
    if (opt->language) std::snprintf(dst.language, sizeof dst.language, "%s", opt->language);
    dst.lineBreaks = 1;
    dst.lineBreakStyle = bom ? 1 : int32_t(ctx->flags[kFlagLineEnd]);
    // With Latin output the text is read as ISO8859-1 whatever docCharset says.
    const char *source = bom ? "WINDOWS31J" : ctx->latinOutput ? "ISO8859-1" : ctx->docCharset;
    cconvContext cc{};
    if (cconvInitConvert(&cc, &dst, opt->charset) != CCONV_OK) return 0;
    cconvSrcOption so{};
    so.bigEndian = 1;
    so.skipInvalid = 1;
    uint32_t produced = 0;
    if (cconvChgCharset(&cc, &so, source) == CCONV_OK) {
        cc.input = src;
        cc.inputPos = 0;
        cc.inputLen = int32_t(length);
        cc.output = dest;
        cc.outputPos = 0;
        cc.outputCap = int32_t(length * 4 + 1024);
        int st = cconvConvert(&cc);
        // A character the output cannot hold is consumed; go on after it.
        for (int guard = 0; st == CCONV_UNMAPPABLE && guard < 1 << 20; ++guard) st = cconvConvert(&cc);
        // Output of a conversion that stopped on another status is discarded.
        if (st == CCONV_OK) produced = cc.outputPos;
    }
    cconvTermConvert(&cc);
    return produced;
}

// Converts and writes a run; 1 when something was written.
int writeConverted(PPT_FILTERCTX *ctx, const unsigned char *src, uint32_t length) {
    // The same size as the capacity convert states for this length; the two must change together.
    unsigned char *buf = static_cast<unsigned char *>(DMC_malloc(size_t(length) * 4 + 1024));
    if (!buf) return -1;
    uint32_t n = PPT_dbcs2mbstr(ctx, buf, src, length);
    // The write result is not returned; myfwrite leaves it in writeFailed and limitReached.
    if (n) myfwrite(ctx, buf, 1, n, ctx->outFile);
    DMC_free(buf);
    return n ? 1 : 0;
}

}  // namespace

// Looks for the token in Current User first and only then in Header. A file without Current User
// is 0 at once. On 97 or 95 docStream stays open and is the caller's to close.
int IsPPTFile(PPT_FILTERCTX *ctx) {
    int form = 0;
    int swap = 0;
    unsigned char b[4];
    DMC_2OLESTREAM *cu = DMC_2OLEopenStream(ctx->compound, "Current User");
    if (!cu) return 0;
    if (DMC_2OLEseekStream(cu, 12, 0) != 12) {
        DMC_2OLEcloseStream(cu);
        return 3000;
    }
    // The token occupies bytes 12 to 15 and the offset of the current edit the 4 bytes after it;
    // both must be there for form 97.
    if (DMC_2OLEreadStream(cu, b, 4) == 4 && token(b, swap)) {
        unsigned char e[4];
        if (DMC_2OLEreadStream(cu, e, 4) == 4) {
            form = 97;
            ctx->swap = uint32_t(swap);
            ctx->currentEdit = PPTGetDWord(e, swap);
            std::snprintf(ctx->docCharset, sizeof ctx->docCharset, "%s", "ISO8859-1");
        }
    }
    if (DMC_2OLEcloseStream(cu) != 1) return 3000;
    if (!form) {
        DMC_2OLESTREAM *h = DMC_2OLEopenStream(ctx->compound, "Header");
        if (!h) {
            DMC_2OLESTREAM *enc = DMC_2OLEopenStream(ctx->compound, "EncryptedSummary");
            if (enc) {
                DMC_2OLEcloseStream(enc);
                return 3001;
            }
            return 0;
        }
        if (DMC_2OLEseekStream(h, 47, 0) != 47) {
            DMC_2OLEcloseStream(h);
            return 3000;
        }
        if (DMC_2OLEreadStream(h, b, 4) == 4 && token(b, swap)) {
            form = 95;
            ctx->swap = uint32_t(swap);
            std::snprintf(ctx->docCharset, sizeof ctx->docCharset, "%s", charsetOfLanguage(ctx->language));
        }
        if (DMC_2OLEcloseStream(h) != 1) return 3000;
    }
    if (!form) return 0;
    // Without the document stream the form found counts for nothing, though swap and docCharset
    // stay set.
    ctx->docStream = DMC_2OLEopenStream(ctx->compound, "PowerPoint Document");
    if (!ctx->docStream) return 0;
    return form;
}

uint32_t PPT_dbcs2mbstr(PPT_FILTERCTX *ctx, unsigned char *dest, const unsigned char *src, uint32_t length) {
    return convert(ctx, dest, src, length, false);
}

uint32_t PPT_ucsBOM(PPT_FILTERCTX *ctx, unsigned char *dest, const unsigned char *src, uint32_t length) {
    // Set even if no mark comes out.
    ctx->bomWritten = 1;
    if (length) return convert(ctx, dest, src, length, true);
    // Only the Unicode encodings of two- and four-byte units carry a mark.
    if (!ctx->options || !ctx->options->charset || !cconvIsEndianAware(ctx->options->charset)) return 0;
    // The engine puts the mark before its first output: convert one letter
    // with and without it and keep the difference.
    unsigned char with[1028], without[1028];
    const unsigned char a[1] = {'A'};
    // For a two-byte encoding this would be 4 bytes against 2, so the first 2 are the mark.
    uint32_t n1 = convert(ctx, with, a, 1, true), n0 = convert(ctx, without, a, 1, false);
    if (n1 <= n0) return 0;
    std::memcpy(dest, with, n1 - n0);
    return n1 - n0;
}

int myfwrite(PPT_FILTERCTX *ctx, const void *buffer, size_t size, size_t count, intptr_t file) {
    // The limit state lives in the context between calls: it is copied into a fresh out and back
    // after the write.
    DxLimitedOutput out{};
    out.file = file;
    out.on = int(ctx->flags[kFlagSizeLimit]);
    out.limit = ctx->sizeLimit;
    out.written = ctx->bytesWritten;
    out.reached = int(ctx->limitReached);
    out.charset = ctx->options ? ctx->options->charset : nullptr;
    out.shared = ctx->flags[kFlagCallerHandle] ? ctx->textContext : nullptr;
    int rc = DxLimitedWrite(&out, buffer, size, count);
    ctx->bytesWritten = out.written;
    ctx->limitReached = uint32_t(out.reached);
    // Stays set for later calls; readerOutcome turns it into code 24 at the end.
    if (rc == 24) ctx->writeFailed = 1;
    return rc;
}

int WriteBOM(PPT_FILTERCTX *ctx) {
    if (!ctx->outFile) return 0;
    unsigned char buf[1024];
    uint32_t n = PPT_ucsBOM(ctx, buf, reinterpret_cast<const unsigned char *>(""), 0);
    if (n) {
        myfwrite(ctx, buf, 1, n, ctx->outFile);
        // A mark alone sets textWritten as well.
        ctx->textWritten = 1;
    }
    return 1;
}

// A conversion that yields nothing still counts as success; 0 means no output file or no memory.
int WriteTextPPT(PPT_FILTERCTX *ctx, const char *text, uint32_t length) {
    if (!ctx->outFile) return 0;
    if (!length) return 1;
    int w = writeConverted(ctx, reinterpret_cast<const unsigned char *>(text), length);
    if (w < 0) return 0;
    return 1;
}

// Returns 1 also when there is nothing to write, and 0 when there is no output file, the low 16
// bits of recordType are zero, or memory fails.
int WriteBeginText(PPT_FILTERCTX *ctx, uint32_t recordType, int kind, int footer) {
    const uint32_t *f = ctx->flags;
    if ((!f[kFlagTags] && !f[kFlagMarkers]) || f[kFlagBodyOnly]) return 1;
    if (!ctx->outFile || (recordType & 0xFFFF) == 0) return 0;
    const char *text = "";
    if (f[kFlagMarkers]) {
        if (kind == 1) text = "<SlideFooter:";
        else if (kind == 0) text = footer ? "<NotesFooter:" : "<NotesHeader:";
        else return 1;
    }
    // Tags replace the marker text: with both flags on, kind 1 and type 4057 give the headerfooter
    // tag, and an unlisted type gives nothing.
    if (f[kFlagTags]) {
        switch (recordType) {
        case 1006:
        case 4080: text = "<slide>"; break;
        case 1008: text = "<notes>"; break;
        case 4057: text = "<headerfooter>"; break;
        default: text = ""; break;
        }
    }
    uint32_t len = uint32_t(std::strlen(text));
    if (!len) return 1;
    int w = writeConverted(ctx, reinterpret_cast<const unsigned char *>(text), len);
    if (w < 0) return 0;
    if (w) ctx->textWritten = 1;
    return 1;
}

int WriteEndText(PPT_FILTERCTX *ctx, uint32_t recordType) {
    const uint32_t *f = ctx->flags;
    if (!f[kFlagTags] && !f[kFlagMarkers]) return 1;
    // Body-only output gets a line end where the closing tag would stand.
    if (f[kFlagBodyOnly]) {
        WriteCRA(ctx);
        return 1;
    }
    if (!ctx->outFile || (recordType & 0xFFFF) == 0) return 0;
    // Closes the marker that WriteBeginText left open.
    const char *text = ">";
    if (f[kFlagTags]) {
        switch (recordType) {
        case 1006:
        case 4080: text = "</slide>"; break;
        case 1008: text = "</notes>"; break;
        case 4057: text = "</headerfooter>"; break;
        default: text = ""; break;
        }
    }
    uint32_t len = uint32_t(std::strlen(text));
    if (!len) return 1;
    return writeConverted(ctx, reinterpret_cast<const unsigned char *>(text), len) < 0 ? 0 : 1;
}

static int lineEnd(PPT_FILTERCTX *ctx, bool nul) {
    if (!ctx->outFile) return 0;
    if (nul) {
        const unsigned char zero = 0;
        myfwrite(ctx, &zero, 1, 1, ctx->outFile);
    }
    static const unsigned char crlf[2] = {13, 10};
    // convert runs with line-end normalisation on, so this pair comes out in the style held in
    // kFlagLineEnd.
    if (writeConverted(ctx, crlf, 2) < 0) return 0;
    ctx->textWritten = 1;
    return 1;
}

// Either bit puts a NUL before the line end here; WriteCRAn heeds just 0x4000000.
int WriteCRA(PPT_FILTERCTX *ctx) {
    uint32_t opt = ctx->options ? ctx->options->flags : 0;
    return lineEnd(ctx, (opt & 0x4000000u) || (opt & 0x8000000u));
}

int WriteCRAn(PPT_FILTERCTX *ctx) {
    uint32_t opt = ctx->options ? ctx->options->flags : 0;
    return lineEnd(ctx, (opt & 0x4000000u) != 0);
}

// Fields are cleared after release, so a second call does nothing. A log marked logIsCallers is
// only forgotten, not closed; docStream and outFile are left alone.
void CleanMem95(PPT_FILTERCTX *ctx) {
    if (ctx->slidePos) DMC_free(ctx->slidePos);
    if (ctx->notesPos) DMC_free(ctx->notesPos);
    ctx->slidePos = ctx->notesPos = nullptr;
    if (ctx->debugLog && !ctx->logIsCallers) {
        dmc_logfclose(ctx->options ? ctx->options->flags : 0, ctx->debugLog);
    }
    ctx->debugLog = 0;
}
