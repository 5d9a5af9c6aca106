// Working context of the presentation filter and the writers and probe both
// document forms use.
#ifndef DXSLIDES_PPT_CTX_H
#define DXSLIDES_PPT_CTX_H

#include <stdint.h>

#include "dxcomm/dmc_ole2.h"
#include "dxcomm/dmc_prop.h"
#include "dxslides/ppt_common.h"

struct PPT_FILTERCTX {
    uint32_t errorCode;          // left by a reader for the entry point
    DMC_TXCONTEXT *textContext;  // carries the byte count across nested extractions
    intptr_t outFile;            // 0 when closed
    DMC_2OLEHANDLE *compound;    // storage holding the document's streams
    DMC_2OLESTREAM *docStream;   // "PowerPoint Document"
    uint32_t swap;               // document byte order differs from the host's
    uint32_t bomWritten;
    uint32_t textWritten;
    uint32_t latinOutput;        // output charset is exactly "ISO8859-1"
    int32_t pageCount;           // page mode; -1 no such page
    uint32_t currentEdit;        // 97 form
    uint32_t lastMarkedSlide;
    uint32_t currentSlide;
    uint32_t flags[kFlagCount];
    uint32_t sizeLimit;
    DMC_TXOPTIONS *options;
    char docCharset[32];
    const char *outputPath;
    uint16_t language;
    uint32_t requestedPage;
    uint32_t bytesWritten;
    uint32_t limitReached;
    uint32_t writeFailed;        // the output took fewer bytes than given
    intptr_t debugLog;
    uint32_t logIsCallers;
    int32_t masterSlide;
    uint32_t slideCount;
    uint32_t notesCount;
    uint32_t *slidePos;
    uint32_t *notesPos;
    // 97 form: the presentation stream, held whole, and the read position.
    const unsigned char *stream97;
    uint32_t stream97Size;
    uint32_t stream97Pos;
};

// A 97-form record header.
struct PptRecordHeader {
    uint16_t recVer;       // 15 marks a container
    uint16_t recInstance;
    uint16_t recType;
    uint16_t recVerIns;    // the first header word as stored
    uint32_t recLen;
};

// The next record header of the 97 stream: 0, or 865 when fewer than 8
// bytes are left or its data runs past the stream.
int ReadRH(PPT_FILTERCTX *ctx, PptRecordHeader *h);
// The record's data from the current position (DMC_malloc), or null when
// memory fails or the stream holds fewer bytes; FreeRecord frees it.
unsigned char *ReadRecord(PPT_FILTERCTX *ctx, const PptRecordHeader *h);
void FreeRecord(unsigned char *data);
bool isAtom(const PptRecordHeader *h);

struct PptUserEditAtom {
    uint32_t lastSlideIdRef;
    uint32_t version;
    uint32_t offsetLastEdit;
    uint32_t offsetPersistDirectory;
    uint32_t docPersistIdRef;
    uint32_t persistIdSeed;
    uint16_t lastView;
};
struct PptSlidePersistAtom {
    uint32_t persistIdRef;
    uint32_t flags;
    uint32_t numberTexts;
    uint32_t slideId;
    uint32_t reserved;
};
struct PptNotesAtom {
    uint32_t slideIdRef;
    uint16_t slideFlags;
};
struct PptExOleObjAtom {
    uint32_t drawAspect;
    uint32_t type;
    uint32_t objId;
    uint32_t subType;
    uint32_t persistIdRef;
    uint8_t unused;
};
// Each reads its atom's data at the current position: 0, or 864 when it
// cannot be read or is shorter than the layout.
int ReadUserEditAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptUserEditAtom *out);
int ReadSlidePersistAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptSlidePersistAtom *out);
int ReadNotesAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptNotesAtom *out);
int ReadExOleObjAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, PptExOleObjAtom *out);
int ReadExObjRefAtom(PPT_FILTERCTX *ctx, const PptRecordHeader *h, uint32_t *objId);

// 97, 95, 0 (no presentation), 3000 (stream failure) or 3001 (encrypted).
int IsPPTFile(PPT_FILTERCTX *ctx);

int WriteBeginText(PPT_FILTERCTX *ctx, uint32_t recordType, int kind, int footer);
int WriteEndText(PPT_FILTERCTX *ctx, uint32_t recordType);
int WriteCRA(PPT_FILTERCTX *ctx);
int WriteCRAn(PPT_FILTERCTX *ctx);
int WriteBOM(PPT_FILTERCTX *ctx);
// Writes text (ASCII in the document charset) converted; 1, or 0 on failure.
int WriteTextPPT(PPT_FILTERCTX *ctx, const char *text, uint32_t length);
uint32_t PPT_dbcs2mbstr(PPT_FILTERCTX *ctx, unsigned char *dest, const unsigned char *src, uint32_t length);
uint32_t PPT_ucsBOM(PPT_FILTERCTX *ctx, unsigned char *dest, const unsigned char *src, uint32_t length);
int myfwrite(PPT_FILTERCTX *ctx, const void *buffer, size_t size, size_t count, intptr_t file);
void CleanMem95(PPT_FILTERCTX *ctx);

int ReadDocStream95(PPT_FILTERCTX *ctx);
int ReadDocPage95(PPT_FILTERCTX *ctx);

#endif
