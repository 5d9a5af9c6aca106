// MIME, uuencode and BinHex mail library of the scan tasks.
//
// A mail file is opened with KV_bOpen, its parts are listed, extracted,
// replaced or deleted, and the mail is written again with KV_bAssemble.
// Lines are read with any line end and written with CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <sys/stat.h>

// ---------------------------------------------------------------- buffered file

struct VX_FB {
    unsigned char buffer[4096];
    int32_t index;   // next byte in buffer
    int32_t valid;   // valid bytes in buffer
    FILE* fp;
    long bufPos;     // file position of buffer[0]
};

VX_FB* vx_OpenFB(const char* path, const char* mode);
long vx_ftell(VX_FB* fb);
int vx_fseek(VX_FB* fb, long offset, int whence);
void vx_CloseFB(VX_FB* fb);
char* fgets_Ascii(char* line, int size, VX_FB* fb, const char* dbg1 = nullptr,
                  const char* dbg2 = nullptr, int dbg3 = 0);
char* fgets_Ascii_to_EBCDIC(char* line, int size, VX_FB* fb, const char* dbg1 = nullptr,
                            const char* dbg2 = nullptr, int dbg3 = 0);
int fputs_Ascii(const char* text, FILE* fp);
int fputsNewLine(FILE* fp);
int fputs_EBCDIC_to_Ascii(const char* text, FILE* fp);

// Valid-character tables: ATE maps unwanted bytes to 0xFF, ETA maps all but NUL to 0xFF.
extern unsigned char ATE[256];
extern unsigned char ETA[256];
void initATE();
void initETA();
int ConAsciiToEbcdic(const char* text, char* out, int size);

int parseComments(const char* line, char* out, int size);
const char* strstr_RelPtr(const char* text, const char* pattern, const char* base);
const char* strstr_i_RelPtr(const char* text, const char* pattern, const char* base);

// ---------------------------------------------------------------- container

enum { ATTACH_UNTOUCHED = -1, ATTACH_NORMAL = 0, ATTACH_REPLACE = 1, ATTACH_DELETE = 2 };
enum {
    MM_NONE = 0,
    MM_BASE64 = 1,
    MM_UUENCODED = 2,
    MM_BINHEX = 3,
    MM_QUOTED_PRINTABLE = 4,
    MM_7BIT = 6
};
enum {
    MM_READY = 0,
    MM_RFC822HEADER = 1,
    MM_PROMPT = 2,
    MM_SKIP = 3,
    MM_WAIT = 4,
    MM_HEADER = 5,
    MM_BODY = 6,
    MM_PARSE_CONTENT_TYPE = 7
};
enum { UU_READY = 0, UU_BODY = 1, UU_END = 2, UU_FINISHED = 3 };
enum { BINHEX_READY = 0, BINHEX_FIRST = 1, BINHEX_DATA = 2, BINHEX_FINISH = 3 };

// Filter result flags of the line dispatcher.
enum {
    KV_F_CLAIM = 1,
    KV_F_RELEASE = 2,
    KV_F_DONE = 4,
    KV_F_TAKEN = 16,
    KV_F_AGAIN = 64,
    KV_F_HDR_END = 256,
    KV_F_HDR_LINE = 512,
    KV_F_PREAMBLE = 1024
};

struct KV_MAILPART {
    char rawName[513];
    char nativeName[513];
    char lmbcsName[1025];
    std::string givenName;
    std::string tempPath;
    std::string replacePath;
    char charset[25];
    int32_t isBody;
    long boundaryPos;  // start of the boundary line that opens the part
    long startPos;     // first byte of the part's data (or of its begin line)
    long endPos;       // after the part's last line
    long mimeEnd;      // start of the line that closed the enclosing MIME part, -1 unknown
    int32_t state;
    int32_t encoding;
    int32_t decoded;
    int32_t writeFailed;  // its decoded file could not be written whole
    KV_MAILPART* next;
    int32_t newHeaders;
    std::string uuBeginLine;
    std::string uuEndLine;
    std::string boundaryText;
    std::string forkPath;  // BinHex: the data fork beside the resource fork, scanned as well
};

struct KV_TEMPFILE {
    char* path;
    KV_TEMPFILE* next;
};

struct KV_MAILFILE {
    int32_t reserved[2];
    char mailPath[4096];
    char doneName[4096];

    // BinHex filter
    int32_t bhState;
    char bhTempPath[4096];
    FILE* bhFile;
    // uuencode filter
    int32_t uuState;
    char uuTempPath[4096];
    char uuFileName[4096];
    FILE* uuFile;
    // MIME filter
    int32_t mmState;
    int32_t mmEncoding;

    std::string boundary;         // "--" + newest boundary value
    std::string closingBoundary;  // boundary + "--"
    struct BoundaryEntry {
        std::string value;
        BoundaryEntry* next;
    }* boundaryList;
    int32_t mimeFlags;

    // inline base64
    int32_t b64Started;
    unsigned char b64Out[4100];
    int32_t b64Count;
    int32_t b64Phase;
    uint32_t b64Accu;
    int32_t b64Lost;  // characters of the part that went into no decoded byte

    char partTempPath[4096];
    char partName[4096];
    int32_t namePending;
    int32_t nameQuoted;
    int32_t nameFlag3;
    // A name given only as a parameter value with a charset (name*=, name*0*=
    // ...): which parameter, and its pieces by number.
    std::string extName;
    std::map<int, std::pair<bool, std::string>> extNamePieces;
    FILE* partFile;
    int32_t pendingCrlf;  // a text line end not written yet
    int32_t boundaryMode;
    char charset[20];
    int32_t textPlainSeen;
    int32_t bodyKind;

    std::string ctLine, cteLine, cidLine, cdescLine, cdispLine;
    std::string partHeader;  // header lines of the current part since its boundary

    int32_t topHeaderDone;
    int32_t nestedMultipart;
    int32_t alternative;
    int32_t digest;  // a digest: parts without a type of their own are mails
    int32_t encrypted;
    int32_t partial;
    int32_t partHasContentType;
    int32_t partHasDisposition;
    int32_t partHasType;      // the first Content-Type of a part header rules
    int32_t partHasEncoding;  // the first transfer encoding header of a part rules
    int32_t mailHeaderEnded;  // the mail's own header is over (its Content-Type not yet met)
    int32_t mailEncoding;     // base64 or quoted-printable of the mail's own header, before its Content-Type
    int32_t mailEncodingSeen;
    KV_MAILPART* sectionFirstPart;  // first part found since the last boundary
    bool sectionStart;
    int32_t smime;
    int32_t smimeState;
    int32_t malformed;

    long posNext, posBefore, posAfter;
    int32_t containerMode;
    long lineStart;
    std::string pendingLine;
    std::string boundaryLine;
    long lastBoundaryPos;    // position after the last boundary line
    long lastBoundaryStart;  // start of the last boundary line
    int32_t parseMode;

    KV_TEMPFILE* tempFiles;
    KV_MAILPART* currentPart;
    KV_MAILPART* parts;
};

int setKVTempDir(int ignored, const char* dir);
int getKVTempFileName(char* buffer, int size);
void KIVO_SMIME_LIB_Init();

int KV_IS_SMTPMail(const char* path, const char* buffer, long length);
// The quick look for the bytes a mail marker begins with, taken over a
// file's bytes piece after piece as they are written.
struct KvMarkerLook {
    unsigned char tail[44];  // the last bytes so far: a marker may go on in the next piece
    size_t tailLength = 0;
    bool seen = false;       // where one could begin
};
void kvMarkerLookFeed(KvMarkerLook* look, const unsigned char* data, size_t length);
// The file open as fd, just written whole under a look that saw nothing:
// the next marker search of that same file (device, inode, size and time
// alike) spares the walk over the bytes after its header lines. The search
// of any file, or kvMarkerFreeForget, drops it.
// known: the file's fstat taken after its last change, when the caller has it.
void kvMarkerFreeFile(int fd, const struct stat* known = nullptr);
void kvMarkerFreeForget();
KV_MAILFILE* KV_bOpen(const char* mailPath, int parseMode);
int KV_nCountAttachments(KV_MAILFILE* h);
char* KV_GetFileName(KV_MAILFILE* h, int n, char* lmbcsName, char* nativeName);
void KV_GetFileNameExt(KV_MAILFILE* h, int n, char* ext);
int KV_IsBody(KV_MAILFILE* h, int n);
int KV_bExtract(KV_MAILFILE* h, int n, const char* target, char* charsetOut);
// After KV_bExtract: 0 when part n is a uuencoded or BinHex block cut short or
// broken part-way, or a base64 part whose text did not all decode (cut in the
// middle of a group, data after an "="), of which only what could be decoded
// was extracted.
int KV_IsDecodedWhole(KV_MAILFILE* h, int n);
int KV_bReplace(KV_MAILFILE* h, int keepForm, int n, const char* replacement);
int KV_bDelete(KV_MAILFILE* h, int n);
int KV_bAssemble(KV_MAILFILE* h, const char* target);
int KV_bClose(KV_MAILFILE* h);
int KV_IsEncrypted(KV_MAILFILE* h);
int KV_IsPartial(KV_MAILFILE* h);
int KV_IsMalformed(KV_MAILFILE* h);
int KV_IsMalformed2(KV_MAILFILE* h, int n);

// Part n (from 0) or null.
KV_MAILPART* KV_GetPart(KV_MAILFILE* h, int n);
// The second fork of an extracted BinHex part, or null.
const char* KV_GetOtherFork(KV_MAILFILE* h, int n);

// ---------------------------------------------------------------- parser

int msg_virus_scan(KV_MAILFILE* h, int parseMode);
int AddBoundaryString(const char* value, KV_MAILFILE* h);
int BoundaryStringFound(const char* line, KV_MAILFILE* h);
int SmimeMessageIdentifier(const char* line, KV_MAILFILE* h);
int IsSmimeSubfixId(const char* lowerLine);
void modifyCharsetBasedOnTextPlain(KV_MAILFILE* h, const char* line, const char* lower);
int mmisBody(KV_MAILFILE* h);
int mm64_decode(int c);
int DecodeQuotedPrintableLine(const char* line, int length, char* out);
int DecodeBase64File(const char* path);
// As DecodeBase64File; *whole becomes 0 when part of the text went into no
// decoded byte (cut in the middle of a group, data after an "=").
int DecodeBase64FileWhole(const char* path, int* whole);
int DecodeQuotedPrintableFile(const char* path);
/* 1 when the whole encoded copy was written, 0 when it could not be. */
int EncodeBase64(const char* source, const char* target, int closeFlag);
void cleanUpLines(KV_MAILFILE* h);
int mimeCheckFileName(const char* name, int flag);

void mm_init(KV_MAILFILE* h);
int mm_filter(KV_MAILFILE* h, char* line, char* out, int unused);
void mm_cleanup(KV_MAILFILE* h);

// Adds a temporary file to the mail's list (deleted by KV_bClose).
void kvAddTempFile(KV_MAILFILE* h, const char* path);
// Appends a zero-filled part to the mail's part list.
KV_MAILPART* kvNewPart(KV_MAILFILE* h);
// Fills the three names of a part from a name found in the mail.
void kvSetPartNames(KV_MAILPART* p, const char* name, const char* charset);

// ---------------------------------------------------------------- uuencode, BinHex

void uu_init(KV_MAILFILE* h);
int uu_filter(KV_MAILFILE* h, char* line, char* out, int unused);
void uu_cleanup(KV_MAILFILE* h);
void binhex_init(KV_MAILFILE* h);
int binhex_filter(KV_MAILFILE* h, char* line, char* out, int unused);
void binhex_cleanup(KV_MAILFILE* h);
int decode_uu(KV_MAILFILE* h, KV_MAILPART* p);
int decode_binhex(KV_MAILFILE* h, KV_MAILPART* p);
int encode_uu(const char* source, const char* target);
int encode_binhex4(const char* source, const char* fileName, const char* target);
int MyCopyFile(const char* source, const char* target, int noOverwrite);
void outdec(const char* p, FILE* f, int n);

extern const char tr[65];
constexpr unsigned char RPT_MARKER = 0x90;

struct BinHexDecodeContext {
    int state;  // 0 before ':', 1 data, 2 after closing ':'
    int sextetPos;
    unsigned char pending[3];
    uint32_t accu;
    int lastByte;  // -1 none
    int prevMarker;
    unsigned char outBuf[1024];
    int outFill;
    FILE* in;
    FILE* out;
    FILE* mid;
    int missingColon;
    char name[256];
    const char* dataTarget;  // where the data fork goes when the target gets the resource fork; null: dropped
    int dataWritten;
};
void BinHexInitialize(BinHexDecodeContext* ctx);
int BinHexDecodeFile(BinHexDecodeContext* ctx, const char* source, const char* target);

// ---------------------------------------------------------------- character sets

struct LanguageContext {
    int32_t capacity;  // 0 when unused
    int32_t step;
    int32_t length;
    char* buffer;
};
void LanguageInitialize(LanguageContext* ctx);
void LanguageFinalize(LanguageContext* ctx);

enum {
    KV_TEXT_ASCII = 0,
    KV_TEXT_JIS = 1,
    KV_TEXT_SJIS = 2,
    KV_TEXT_EUC = 3,
    KV_TEXT_JWORDS = 4,
    KV_TEXT_QUESTION = 5,
    KV_TEXT_GB_B64 = 6,
    KV_TEXT_GB_QP = 7
};

extern unsigned char ascToLMB[256];
void initAscToLMB();
int vxOsTranslateAsciiToLMBCS(const char* charset, const char* text, int length, char* out,
                              int outSize);
int vxAutoDetectMultiOrISO(const char* text);
int AutoDetect(const char* text);
// Converts a Japanese text in place (buffer of textSize bytes) to JIS; charset (at least
// 12 bytes) then reads "ISO-2022-JP".
int DoTranslation(LanguageContext* ctx, char* charset, char* text, size_t textSize);
char* toJIS(LanguageContext* ctx, const char* text, int kind);
char* fromJIS(LanguageContext* ctx, const char* text, int target);
char* vxFromJIS(LanguageContext* ctx, const char* text, int target);
char* encode_str(LanguageContext* ctx, const char* jis);
char* decode_str(LanguageContext* ctx, const char* text);
char* to_base64(const unsigned char* data, size_t length, size_t* outLength);
unsigned char* from_base64(const char* data, size_t length, size_t* outLength);
unsigned char* from_qprint(const char* data, size_t length, size_t* outLength);
int conAsciiToLMBCS(const char* text, int length, char* out, int outSize);
void strip_crlf(char* text);
int prepare_tmpm(LanguageContext* ctx, int size, int step);
int write_tmpm(LanguageContext* ctx, const char* text, size_t length);
char* release_tmpm(LanguageContext* ctx);
void mimeDbgMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
