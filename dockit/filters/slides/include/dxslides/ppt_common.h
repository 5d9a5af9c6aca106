// Helpers the office text filters share: byte-order readers, option
// decoding, outcome mapping, WordArt text of a shape property table and the
// output writer that holds a size limit. Linked statically into each filter
// library with hidden visibility, so same-named helpers of two filters never
// bind to each other.
#ifndef DXSLIDES_PPT_COMMON_H
#define DXSLIDES_PPT_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "dxcomm/dmc_prop.h"

// 1 on a big-endian host, else 0.
int IsCPUBigEndian(void);
// The 16- and 32-bit value at p, in host order, or reversed when swap is 1.
uint16_t PPTGetWord(const void *p, int swap);
uint32_t PPTGetDWord(const void *p, int swap);

// Decoded option word.
enum {
    kFlagTags = 0,        // 0x2: slide, notes and header/footer tags
    kFlagObjects,         // 0x1000: extract embedded objects
    kFlagRefuseObjects,   // 0x2000 without 0x1000: refuse documents with objects
    kFlagCallerHandle,    // 0x4000 with 0x1000: output is the caller's open file
    kFlagContinue,        // 0x8000 with 0x1000: go on after a failing object
    kFlagSizeLimit,       // 0x400000: cut the output at the size limit
    kFlagMarkers,         // 0x40000: header/footer and page markers
    kFlagBodyOnly,        // 0x80000: no notes, headers or footers
    kFlagBit27,           // 0x8000000
    kFlagLineEnd,         // 1 CR LF, 2 CR, 3 LF, 4 U+2028, 5 U+2029
    kFlagCount
};
void TransOption(uint32_t flags[kFlagCount], uint32_t option);

// Internal codes to outcomes: 863 -> 23, 864 -> 12, 865 -> 3002, 867 -> 3003.
int TransErrorCode(int code);

// WordArt text of a shape property table: headerWord is the record header's
// first 16-bit word (version and instance), body its data of *length bytes.
// 0 with the text's byte length in *length and the bytes in out (512 bytes);
// 1 when there is no such text or it does not fit the record or 512 bytes.
int GetArtWord(uint16_t headerWord, const unsigned char *body, unsigned char *out, uint32_t *length);

// Output that stops at a size limit without splitting a character of the
// output charset or a CR LF pair.
typedef struct DxLimitedOutput {
    intptr_t file;            // open output; 0 none
    int on;                   // the limit holds
    uint32_t limit;           // bytes
    uint32_t written;         // bytes written so far (counted with or without the limit)
    int reached;              // 1 once the limit cut the output
    const char *charset;      // output charset, for cutting
    DMC_TXCONTEXT *shared;    // when set, the count is kept in it too
} DxLimitedOutput;
// Writes size * count bytes: 0; 3005 when the limit cut or refused them;
// 24 when the file took fewer bytes than given.
int DxLimitedWrite(DxLimitedOutput *out, const void *buffer, size_t size, size_t count);

// -1 when path cannot be opened, 0 when it holds a byte, 1 after deleting an
// empty file.
int kill0file(const char *path);

#endif
