/* Document properties of compound files, and the records the filters and
 * the kit's text-interface library share. */
#ifndef DXCOMM_DMC_PROP_H
#define DXCOMM_DMC_PROP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The option block handed to every filter entry point. */
typedef struct DMC_TXOPTIONS {
    const char *charset;  /* word 0: output charset name */
    const char *language; /* word 1: language name */
    int32_t bigEndian;    /* word 2: output big-endian flag of the conversion */
    uint32_t flags;       /* word 3: option flags */
    int32_t word4;        /* word 4: bit 0 temporary names through the context */
    int32_t sizeLimit;    /* word 5: output size limit */
    int32_t separator;    /* word 6: separator character */
} DMC_TXOPTIONS;

/* Option flags choosing the line separator of property texts. */
#define DMC_SEP_CRLF 0x08u
#define DMC_SEP_CR 0x10u
#define DMC_SEP_LF 0x20u
#define DMC_SEP_LS 0x40u

#define DMC_TXCONTEXT_AREA 268
typedef struct DMC_TXCONTEXT {
    char outputPath[DMC_TXCONTEXT_AREA]; /* NUL-terminated output path first */
    uint32_t written;                    /* bytes of output written */
    intptr_t logHandle;                  /* debug-log file handle (dmc_base.h) */
} DMC_TXCONTEXT;

/* Texts in the output charset, without terminator, in a zeroed record. */
#define DMC_PROP_TEXT 1028
#define DMC_PROP_SHORT 256
typedef struct DMC_PROPERTYINFO {
    char title[DMC_PROP_TEXT];              /* 0 */
    char author[DMC_PROP_TEXT];             /* 1028 */
    char keywords[DMC_PROP_TEXT];           /* 2056 */
    char subject[DMC_PROP_TEXT];            /* 3084 */
    char comments[DMC_PROP_TEXT];           /* 4112 */
    char manager[DMC_PROP_TEXT];            /* 5140 */
    char company[DMC_PROP_TEXT];            /* 6168 */
    char category[DMC_PROP_TEXT];           /* 7196 */
    char createTime[DMC_PROP_TEXT];         /* 8224 */
    char reserved1[256];
    char lastAuthor[DMC_PROP_TEXT];         /* 9508 */
    char revision[DMC_PROP_TEXT];           /* 10536 */
    char reserved2[1828];
    char slideCount[DMC_PROP_SHORT];        /* 13392 */
    char paragraphCount[DMC_PROP_SHORT];    /* 13648 */
    char byteCount[DMC_PROP_SHORT];         /* 13904 */
    char noteCount[DMC_PROP_SHORT];         /* 14160 */
    char presentationTarget[DMC_PROP_SHORT]; /* 14416 */
    char reserved3[1028];
    char lastSavedTime[DMC_PROP_SHORT];     /* 15700 */
    char appName[DMC_PROP_TEXT];            /* 15956 */
    char reserved4[9980];
} DMC_PROPERTYINFO;

/* Reads the property sets of a compound file into the record (cleared
 * first). formats[0] is the input format code, formats[2] the code page
 * assumed until the document names one. 0 success; 22 not a compound file;
 * 3003 no SummaryInformation; 3002 a malformed SummaryInformation; 12 no
 * memory. Texts that cannot be converted stay empty. */
int SummaryInfo(const char *path, const DMC_TXOPTIONS *options, DMC_PROPERTYINFO *record, const uint16_t *formats);

#ifdef __cplusplus
}
#endif

#endif
