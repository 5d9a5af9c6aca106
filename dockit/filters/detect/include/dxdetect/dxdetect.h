/* The document kit's type detector: names the format of a file or of an
 * embedded object's "Contents" stream. Shared by the detector and the kit's
 * text interface. */
#ifndef DXDETECT_DXDETECT_H
#define DXDETECT_DXDETECT_H

#include <stdint.h>

#include "dxcomm/dmc_ole2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Modes of DMC_DTCTFILE. */
#define DMC_DTCT_FILE 0    /* the file named by path */
#define DMC_DTCT_OBJECT 1  /* the stream "Contents" of the caller's compound file */

/* How the detector reaches the data; it opens and closes the handles it
 * needs and leaves the caller's compound file open. */
typedef struct DMC_DTCTFILE {
    const char *path;
    intptr_t file;
    DMC_2OLEHANDLE *compound;
    DMC_2OLESTREAM *stream;
    int32_t mode;
} DMC_DTCTFILE;

/* Container kinds. */
#define DMC_DTCT_NONE 0
#define DMC_DTCT_MACBINARY 1
#define DMC_DTCT_APPLESINGLE 2
#define DMC_DTCT_APPLEDOUBLE 3
#define DMC_DTCT_WANGGDL 4

typedef struct DMC_DTCTCONTAINER {
    int32_t kind;
    char tempName[256]; /* MacBinary data fork copy while a detector reads it */
    int32_t dataOffset;
    int32_t dataLength;
    int32_t resourceOffset;
    int32_t resourceLength;
} DMC_DTCTCONTAINER;

typedef struct DMC_DTCTDESC {
    DMC_DTCTFILE *file;      /* in */
    uint32_t typeId;         /* catalogue id of the format found */
    char versionText[32];    /* version digits of a rich-text file */
    int32_t version;
    int32_t minorVersion;
    DMC_DTCTCONTAINER container;
    uint32_t protect;        /* password-protected or encrypted */
    char formatName[128];
    char subtype[128];
    char language[32];
} DMC_DTCTDESC;

/* Class code of the format (1 to 23), 0 recognised but not classified, 1
 * for the late text detectors, 26 for anything recognised inside MacBinary,
 * -1 nothing recognised or no access record. */
int DMC_FileDtct(DMC_DTCTDESC *desc);

/* Detector number of the leading-byte table for head; 1 for an .htm/.html path. */
int DtctFileType(const char *path, const unsigned char *head);

/* Language code (1 Japanese, 2 English, else 0) of the first code-page
 * record in a run of spreadsheet records. */
int ExlV4Country(const unsigned char *records, int32_t length);

struct JzFileDetect;
int detectFormat(struct JzFileDetect *ctx);
int oawDOCCheck(struct JzFileDetect *ctx);
int setrc(struct JzFileDetect *ctx);
int docDescSet(DMC_DTCTDESC *desc, struct JzFileDetect *ctx);
void MyMemFree(struct JzFileDetect *ctx);

#ifdef __cplusplus
}
#endif

#endif
