/* Character-code conversion: a process-wide registry of charsets loaded from
 * definition files, and conversions that run in a caller-owned context.
 *
 * Once per process: startProcess(), cconvLoadRule(); at the end endProcess().
 * Per conversion: fill the input and output fields of a zeroed context, then
 * cconvInitConvert (destination; clears the state part, so it comes first),
 * cconvChgCharset (source), optionally cconvChgLang, cconvConvert as often as
 * needed (refilling input or emptying output between calls) and
 * cconvTermConvert once, also after a failed cconvConvert. */
#ifndef DXCOMM_CCONV_H
#define DXCOMM_CCONV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CCONV_NAME_LEN 260

/* State codes kept in the context; cconvConvert returns them. */
#define CCONV_OK 0          /* input used up, or a set-up call succeeded */
#define CCONV_UNKNOWN 1     /* unknown charset or missing rule */
#define CCONV_DECODED 11    /* internal: a character waits to be encoded */
#define CCONV_SHORT 12      /* input ends inside a character; add input, call again */
#define CCONV_INVALID 13    /* input no basic set accepts */
#define CCONV_WRITTEN 21    /* internal: a character was written */
#define CCONV_FULL 22       /* output full; the pending character is written next call */
#define CCONV_UNMAPPABLE 23 /* destination cannot hold the character; it was consumed */
#define CCONV_CLOSING 31    /* internal: the closing request of cconvTermConvert */

/* Line-break styles of cconvDstOption.lineBreakStyle (anything else: CR LF). */
#define CCONV_LB_CRLF 1
#define CCONV_LB_CR 2
#define CCONV_LB_LF 3
#define CCONV_LB_LS 4 /* U+2028; CR LF for one-byte codes */
#define CCONV_LB_PS 5 /* U+2029; CR LF for one-byte codes */

/* Basic-set kinds. */
#define CCONV_SET_BASE 1
#define CCONV_SET_DIFF 2
#define CCONV_SET_USER 3

/* Source options; a null pointer means all zero. */
typedef struct cconvSrcOption {
    int32_t bigEndian;   /* multi-byte units and codes most significant byte first */
    int32_t detectBom;   /* Unicode decoders read a byte order mark first */
    int32_t skipInvalid; /* skip input no basic set accepts instead of ending with 13 */
} cconvSrcOption;

/* Destination options; a null pointer means all zero. */
typedef struct cconvDstOption {
    int32_t bigEndian;         /* byte order of written units; give 1 for byte codes */
    int32_t writeBom;          /* Unicode encoders write a byte order mark first */
    int32_t substitute;        /* replace what the destination cannot hold */
    uint16_t singleSubstitute; /* UCS-2 substitute for source codes up to 0xFF */
    uint16_t doubleSubstitute; /* UCS-2 substitute for source codes above 0xFF */
    char language[CCONV_NAME_LEN];
    int32_t lineBreaks;     /* normalise CR LF, LF, CR, U+2028, U+2029 */
    int32_t lineBreakStyle; /* CCONV_LB_* */
    int32_t charRef;        /* UCS-2 only: 1 "&#x..;" references, other non-zero "&#..;" */
} cconvDstOption;

/* A substitute chosen at set-up; code 0 means none was found. */
typedef struct cconvSubstitute {
    uint32_t setNumber;
    uint16_t setKind;
    uint32_t code;
    uint16_t byteCount;
} cconvSubstitute;

struct cconvGroup;
struct cconvRuleEntry;

typedef struct cconvContext {
    /* Set by the caller. */
    const unsigned char *input;
    uint32_t inputPos; /* bytes consumed; 0 at the start */
    int32_t inputLen;  /* bytes available */
    uint32_t inputChars;
    unsigned char *output;
    uint32_t outputPos; /* bytes written; 0 at the start */
    int32_t outputCap;  /* size of the output buffer; one byte stays free */
    uint32_t outputChars;
    /* State part, cleared by cconvInitConvert. */
    int32_t state;
    uint32_t srcNumber;
    struct cconvGroup *srcGroup;
    const struct cconvRuleEntry *decoder;
    uint32_t srcSetNumber;
    uint16_t srcSetKind;
    uint32_t decoderShift;
    uint32_t dstNumber;
    struct cconvGroup *dstGroup;
    const struct cconvRuleEntry *encoder;
    uint32_t targetSetNumber;
    uint16_t targetSetKind;
    uint32_t encoderShift;
    uint32_t rawCode;
    uint32_t sourceCode;
    uint32_t ucs4;
    uint32_t targetCode;
    uint16_t targetBytes;
    uint16_t sequenceLength;
    uint32_t prevRawCode;
    char defaultLang[CCONV_NAME_LEN];
    char writtenLang[CCONV_NAME_LEN];
    char currentLang[CCONV_NAME_LEN];
    cconvSrcOption srcOption;
    cconvDstOption dstOption;
    cconvSubstitute singleSub;
    cconvSubstitute doubleSub;
} cconvContext;

/* 1 started (or reference count raised), 0 failure. */
int startProcess(void);
void endProcess(void);
/* Keys per table block; 0 means 4096. */
void setBlockSize(uint16_t keys);
/* Reads every definition file of the charset directory; 1 when at least one was read. */
int cconvLoadRule(void);
/* 1 and the name (260-byte buffer) of the charset at that index, else 0. */
int cconvEnumGroup(int32_t index, char *name);

int cconvInitConvert(cconvContext *ctx, const cconvDstOption *options, const char *charset);
int cconvChgCharset(cconvContext *ctx, const cconvSrcOption *options, const char *charset);
int cconvChgLang(cconvContext *ctx, const char *language);
int cconvConvert(cconvContext *ctx);
int cconvTermConvert(cconvContext *ctx);

/* Encoding detection: the caller fills buffer, position and end. */
typedef struct cconvEncodeInfo {
    const unsigned char *buffer;
    int32_t position; /* where examination starts; unchanged on return */
    int32_t end;      /* just past the last byte */
    char name[CCONV_NAME_LEN]; /* a charset name, or "unknown" */
    int32_t xml;       /* an XML declaration was found */
    int32_t bom;       /* a byte order mark was found */
    int32_t bigEndian; /* byte order of the encoding */
    int32_t separator; /* 0 none found, else a CCONV_LB_* style */
    int32_t textClass; /* 4098 for UTF-16, UCS-2 and UCS-4, else 1 */
} cconvEncodeInfo;

/* 1 with the name set, 0 with "unknown". At most 2,048 bytes are scored. */
int cconvChkEncode(cconvEncodeInfo *info);
/* 1 for "UTF-16", "ISO-10646-UCS-2" and "ISO-10646-UCS-4", else 0. */
int cconvIsEndianAware(const char *name);

#ifdef __cplusplus
}
#endif

#endif
