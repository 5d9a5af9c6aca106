// Detection context, file record and the helpers the detectors share.
#ifndef DXDETECT_DTCT_INTERNAL_H
#define DXDETECT_DTCT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "dxdetect/dxdetect.h"

// B() is bounded by this size, not by the bytes a file really has.
#define DTCT_BUFFER 4096
#define DTCT_HEAD 1024
#define DTCT_TAIL 512

// typeId is the key: setrc turns it into classCode, code and name, and with version it picks the
// row docDescSet looks for. A classCode of -1 marks a file that could not be opened or read.
struct JzFileInfo {
    DMC_DTCTFILE *access;
    int32_t classCode;
    uint32_t typeId;
    char versionText[32];
    int32_t version;
    int32_t minorVersion;
    char code[8];
    DMC_DTCTCONTAINER container;
    uint32_t protect;
    char name[128];
    uint32_t jpFamily;   // 0 none, 11 other 8-bit, 101 Japanese
    uint32_t jpEncoding; // 1 JIS, 2 EUC-JP, 3 Shift_JIS
};

// For a 5000-byte file bufferLength is 4096, headLength stops at 1024, and tail holds the last 512
// bytes. In a shorter file head and tail overlap.
struct JzFileDetect {
    unsigned char head[DTCT_BUFFER];
    unsigned char tail[DTCT_TAIL];
    int32_t headLength;
    int32_t bufferLength;
    int32_t tailLength;
    int32_t fileSize;
    JzFileInfo *info;
    int32_t readPosition;
    uint32_t language;
};

// Creating and freeing (MyMemFree is exported).
JzFileDetect *JzFileDetectCreate(DMC_DTCTDESC *desc);
// Test the result twice: for null, and for info->classCode == -1, since a file that cannot be
// opened still gets a context. Release it with MyMemFree.
JzFileDetect *JzFileDetectCreateFor(DMC_DTCTFILE *access);

// Access through the access record.
int CommFileOpen(DMC_DTCTFILE *f);
int CommFileClose(DMC_DTCTFILE *f);
long CommFileSeek(DMC_DTCTFILE *f, long offset, int origin);
size_t CommFileRead(DMC_DTCTFILE *f, void *buffer, size_t n);
long CommFileTell(DMC_DTCTFILE *f);
DMC_2OLEHANDLE *CommOLEOpen(JzFileInfo *info);
int CommOLEClose(JzFileInfo *info);

// Bytes of the head buffer; zero past the buffer.
inline unsigned B(const JzFileDetect *c, long at) {
    // Both ends are checked, so a detector may pass an offset computed from file data without
    // checking it first.
    return at >= 0 && at < DTCT_BUFFER ? c->head[at] : 0u;
}
// 1 little-endian, 0 big-endian.
uint32_t myGetLong(const unsigned char *p, int little);
uint16_t myGetShort(const unsigned char *p, int little);
uint32_t headLong(const JzFileDetect *c, long at, int little);
uint16_t headShort(const JzFileDetect *c, long at, int little);
int GetNext(JzFileDetect *c);
int adUpper(int ch);
int adUpperCaseCmp(const char *text, const char *other, size_t n);
long t_search(const unsigned char *buffer, long n, const unsigned char *pattern, long m);
// 1 when path ends in .htm or .html, letters in either case.
int htmlPath(const char *path);
bool endsWithNoCase(const char *path, const char *suffix, size_t minLength);

// Detectors.
int autoSGML(JzFileDetect *c);
// The auto detectors answer 0 for no match, and detectFormat relies on that.
int autoPDF(JzFileDetect *c);
int autoPS(JzFileDetect *c);
int autoMR(JzFileDetect *c);
int autoWK(JzFileDetect *c);
int autoJXW(JzFileDetect *c);
int autoOA2(JzFileDetect *c);
int autoOAS(JzFileDetect *c);
int autoXL(JzFileDetect *c);
int autoCW(JzFileDetect *c);
int autoWPD(JzFileDetect *c);
int autoSHW(JzFileDetect *c);
int autoMSWORKS(JzFileDetect *c);
int autoPM(JzFileDetect *c);
int autoOAWFMT(JzFileDetect *c);
int autoOAWDOC(JzFileDetect *c);
int autoOAWGRP(JzFileDetect *c);
int autoOLE(JzFileDetect *c);
// From here on a miss is -1, not 0, because 0 is a valid result of DMC_FileDtct.
int dtctCSV(DMC_DTCTDESC *d, JzFileDetect *c);
int dtctACAD(DMC_DTCTDESC *d, JzFileDetect *c);
int dtctQXD(DMC_DTCTDESC *d, JzFileDetect *c);
int dtctUnknown(DMC_DTCTDESC *d, JzFileDetect *c);

#endif
