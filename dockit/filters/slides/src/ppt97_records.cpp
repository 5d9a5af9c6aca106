// Record reading of the 97 form over the stream held in memory.
#include <cstring>

#include "dxcomm/dmc_base.h"
#include "ppt_ctx.h"

// Steps through a 97-form stream held in memory with one shared cursor, stream97Pos in the
// context. A header is read first; ReadRecord then copies that record's data into a block of its
// own, and the atom readers decode fixed offsets of such a copy and free it again. Both steps move
// the cursor, so a header must be followed by its own data read, or the caller must set the cursor
// itself. Multi-byte values go through PPTGetWord and PPTGetDWord with the context's swap value.
int ReadRH(PPT_FILTERCTX *ctx, PptRecordHeader *h) {
    const uint32_t at = ctx->stream97Pos;
    // The test of at against the size comes before the subtraction, which is unsigned: at 100 in a
    // stream of 90 would wrap to a huge remainder.
    if (!ctx->stream97 || at > ctx->stream97Size || ctx->stream97Size - at < 8) return 865;
    const unsigned char *p = ctx->stream97 + at;
    const int swap = int(ctx->swap);
    h->recVerIns = PPTGetWord(p, swap);
    // The low 4 bits are the version and the upper 12 the instance: 0x0023 gives version 3,
    // instance 2.
    h->recVer = h->recVerIns & 0xF;
    h->recInstance = uint16_t(h->recVerIns >> 4);
    h->recType = PPTGetWord(p + 2, swap);
    h->recLen = PPTGetDWord(p + 4, swap);
    // The cursor moves before the length check, so on an overlong record it already stands behind
    // the header.
    ctx->stream97Pos = at + 8;
    if (h->recLen > ctx->stream97Size - ctx->stream97Pos) return 865;
    return 0;
}

unsigned char *ReadRecord(PPT_FILTERCTX *ctx, const PptRecordHeader *h) {
    const uint32_t at = ctx->stream97Pos;
    if (!ctx->stream97 || at > ctx->stream97Size || h->recLen > ctx->stream97Size - at) return nullptr;
    if (ctx->debugLog && ctx->options)
        dmc_logfprintf(ctx->options->flags, ctx->debugLog, "Allocate memory %d bytes\r\n", int(h->recLen));
    // An empty record still gets one byte, so null can stand for failure alone.
    auto *b = static_cast<unsigned char *>(DMC_malloc(h->recLen ? h->recLen : 1));
    if (!b) return nullptr;
    std::memcpy(b, ctx->stream97 + at, h->recLen);
    ctx->stream97Pos = at + h->recLen;
    return b;
}

void FreeRecord(unsigned char *data) {
    if (data) DMC_free(data);
}

bool isAtom(const PptRecordHeader *h) { return h->recVer < 15; }

namespace {
// The atom's data when it holds at least 'need' bytes; null otherwise.
unsigned char *atomData(PPT_FILTERCTX *ctx, const PptRecordHeader *h, uint32_t need) {
    if (h->recLen < need) return nullptr;
    return ReadRecord(ctx, h);
}
}  // namespace

// The 26 bytes are six 32-bit fields and one 16-bit field. The cursor moves by recLen, so a longer
// atom is still passed whole.
int ReadUserEditAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptUserEditAtom *out) {
    unsigned char *b = atomData(ctx, h, 26);
    if (!b) return 864;
    const int s = int(ctx->swap);
    out->lastSlideIdRef = PPTGetDWord(b, s);
    out->version = PPTGetDWord(b + 4, s);
    out->offsetLastEdit = PPTGetDWord(b + 8, s);
    out->offsetPersistDirectory = PPTGetDWord(b + 12, s);
    out->docPersistIdRef = PPTGetDWord(b + 16, s);
    out->persistIdSeed = PPTGetDWord(b + 20, s);
    out->lastView = PPTGetWord(b + 24, s);
    FreeRecord(b);
    return 0;
}

int ReadSlidePersistAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptSlidePersistAtom *out) {
    unsigned char *b = atomData(ctx, h, 20);
    if (!b) return 864;
    const int s = int(ctx->swap);
    out->persistIdRef = PPTGetDWord(b, s);
    out->flags = PPTGetDWord(b + 4, s);
    out->numberTexts = PPTGetDWord(b + 8, s);
    out->slideId = PPTGetDWord(b + 12, s);
    out->reserved = PPTGetDWord(b + 16, s);
    FreeRecord(b);
    return 0;
}

int ReadNotesAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptNotesAtom *out) {
    unsigned char *b = atomData(ctx, h, 6);
    if (!b) return 864;
    const int s = int(ctx->swap);
    out->slideIdRef = PPTGetDWord(b, s);
    out->slideFlags = PPTGetWord(b + 4, s);
    FreeRecord(b);
    return 0;
}

// The 21 bytes are five 32-bit fields and the single byte at offset 20.
int ReadExOleObjAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptExOleObjAtom *out) {
    unsigned char *b = atomData(ctx, h, 21);
    if (!b) return 864;
    const int s = int(ctx->swap);
    out->drawAspect = PPTGetDWord(b, s);
    out->type = PPTGetDWord(b + 4, s);
    out->objId = PPTGetDWord(b + 8, s);
    out->subType = PPTGetDWord(b + 12, s);
    out->persistIdRef = PPTGetDWord(b + 16, s);
    out->unused = b[20];
    FreeRecord(b);
    return 0;
}

int ReadExObjRefAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, uint32_t *objId) {
    unsigned char *b = atomData(ctx, h, 4);
    if (!b) return 864;
    *objId = PPTGetDWord(b, int(ctx->swap));
    FreeRecord(b);
    return 0;
}
