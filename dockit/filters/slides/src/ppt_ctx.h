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
};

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
