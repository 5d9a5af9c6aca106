/* Inside the conversion engine: its records (arrays, charsets, basic sets,
 * code tables), the charset-file reader, the shared steps of the codecs and
 * the small helpers all engine files use. For the kit's own code and tests;
 * filters need only dxcomm/cconv.h. */
#ifndef DXCOMM_CCONV_ENGINE_H
#define DXCOMM_CCONV_ENGINE_H

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CCONV_ARRAY_MAX 65535u
#define CCONV_DEFAULT_BLOCK 4096u
/* A user-defined character decodes to this base plus its offset. */
#define CCONV_USER_BASE 0xE60000u
#define CCONV_USER_LIMIT 0xE00000u
#define CCONV_GETA 0x3013u

/* A growable array of item pointers; it does not own the items. */
typedef struct cconvArray {
    uint16_t count;
    void **items;
} cconvArray;

typedef struct cconvBlock {
    uint32_t first;
    uint32_t end; /* first + block size */
    uint16_t width;
    unsigned char *values; /* block size x width bytes, most significant first */
} cconvBlock;

/* Table file unit kinds. */
#define CCONV_FILE_UTF16 1
#define CCONV_FILE_UCS4 3
#define CCONV_FILE_UCS2 4

typedef struct cconvTable {
    int32_t direction; /* 1: first number is the key; 0: the second */
    uint16_t width;    /* bytes per value, 1 to 4 */
    uint32_t lowest;   /* 0 while empty */
    uint32_t highest;
    cconvArray *blocks;
    char fileName[CCONV_NAME_LEN]; /* empty: no table */
    int32_t encoding;
    int32_t bigEndian;
    int32_t loadCounter; /* -1 until the first attempt */
    int32_t loaded;      /* read and written atomically */
    uint32_t *flat;      /* once loaded: the values from lowest to highest, when that range is small */
} cconvTable;

typedef struct cconvLimit {
    uint32_t first;
    uint32_t last;
} cconvLimit;

typedef struct cconvRangeList {
    cconvArray *items;
    uint32_t lowest;
    uint32_t highest;
} cconvRangeList;

typedef struct cconvBasic {
    char name[CCONV_NAME_LEN];
    uint32_t number;
    uint16_t kind;
    uint16_t byteCount;
    char lang[CCONV_NAME_LEN];
    cconvRangeList *ranges;
    cconvTable *toUcs;  /* code -> UCS-4, width 4 */
    cconvTable *toCode; /* UCS-4 -> code, width = byte count */
    char basedOn[CCONV_NAME_LEN];
    uint16_t userStart;
    uint16_t userCount;
} cconvBasic;

typedef struct cconvGroup {
    char name[CCONV_NAME_LEN];
    uint32_t number;
    char encoder[CCONV_NAME_LEN];
    char decoder[CCONV_NAME_LEN];
    cconvArray *members;   /* cconvBasic, owned by the registry */
    cconvArray *seqTables; /* list n: cconvArray of the sequence tables of member n */
} cconvGroup;

typedef int (*cconvRuleFn)(cconvContext *ctx);

typedef struct cconvRuleEntry {
    char name[CCONV_NAME_LEN];
    cconvRuleFn rule;
} cconvRuleEntry;

typedef struct cconvRW {
    uint32_t words[4];
} cconvRW;

typedef struct cconvPathParts {
    char root[CCONV_NAME_LEN];
    char dir[CCONV_NAME_LEN];
    char base[CCONV_NAME_LEN];
    char ext[CCONV_NAME_LEN];
} cconvPathParts;

typedef struct cconvDirRecord {
    cconvPathParts parts;
    DMC_ASCDIR dir;
    int32_t open;
} cconvDirRecord;

/* One loaded charset-file document: 32-bit units in host order. */
typedef struct cconvXmlDoc {
    uint32_t *data;
    int32_t length; /* bytes, 4 per unit */
    int32_t start;  /* byte offset where the next search begins */
    int32_t kind;   /* 0 unknown, 1 UTF-16, 2 UTF-8, 3 UCS-4, 4 UCS-2, 5 Shift_JIS */
    int32_t bigEndian;
} cconvXmlDoc;

/* Arrays. */
cconvArray *initArray(void);
int termArray(cconvArray *a);
uint16_t sizeArray(const cconvArray *a);
int addArray(cconvArray *a, void *item);
int delArray(cconvArray *a, int index);
void *getArray(const cconvArray *a, int index);

/* Charsets, basic sets, ranges. */
cconvGroup *initGroup(const char *name, const char *encoder, const char *decoder);
int termGroup(cconvGroup *g);
cconvGroup *findGroupArray(const cconvArray *list, uint32_t number);
int dstDsTableArray(cconvArray *tables, uint32_t ucs, uint32_t *code, uint16_t *length);
cconvBasic *initBasic(const char *name, uint16_t kind, uint16_t byteCount);
int termBasic(cconvBasic *b);
cconvBasic *findBasicArray(const cconvArray *list, uint32_t number);
int srcBasicTable(cconvBasic *b, uint32_t code, uint32_t *ucs);
int dstBasicTable(cconvBasic *b, uint32_t ucs, uint32_t *code);
cconvLimit *initLimit(uint32_t first, uint32_t last);
int termLimit(cconvLimit *l);
cconvRangeList *initLimitArray(void);
int termLimitArray(cconvRangeList *r);
int addLimitArray(cconvRangeList *r, cconvLimit *l);
cconvLimit *findLimitArray(const cconvRangeList *r, uint32_t code);
int addNameArray(cconvArray *members, uint32_t number);
cconvRW *initRW(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
int termRW(cconvRW *rw);
cconvRW *findRWArray(const cconvArray *list, uint32_t key);
void *initStruct(uint16_t size);
int termStruct(void *p);

/* Helpers. */
uint32_t xatoi(const char *s);
char *itoHex(uint32_t value, char *out);
char *itoDec(uint32_t value, char *out);
size_t byteLen(const char *s);
char *byteCpy(char *dst, const char *src);
int byteCmp(const char *a, const char *b);
char *byteLow(char *s);
uint32_t *ASCIItoUCS4(const char *bytes, size_t n);
char *UCS4toASCII(const uint32_t *units, size_t n);
const char *_right(const char *s, int c);
void splitPath(const char *path, cconvPathParts *parts);
char *mergePath(char *path, const cconvPathParts *parts);
int openDir(const char *pattern, cconvDirRecord *d);
int readDir(cconvDirRecord *d);
void closeDir(cconvDirRecord *d);
uint32_t getMem(const unsigned char *p, int n);
void putMem(unsigned char *p, uint32_t value, int n);
uint32_t getEndian(int bigEndian, const unsigned char *p, int n);
void putEndian(int bigEndian, unsigned char *p, uint32_t value, int n);

/* The inert page store: every call returns 0. */
int getFile(uint32_t address, uint32_t *value, int n);
int putFile(uint32_t address, uint32_t value, int n);

/* Code tables. */
cconvTable *initTable(uint16_t width, int32_t direction);
int termTable(cconvTable *t);
void termTableArray(cconvArray *list);
cconvBlock *initBlock(uint32_t first, uint16_t width);
int termBlock(cconvBlock *b);
int getTable(const cconvTable *t, uint32_t key, uint32_t *value);
int putTable(cconvTable *t, uint32_t key, uint32_t value);
int loadTableFile(cconvTable *toUcs, cconvTable *toCode);
/* The path of a table file and of its cache under the charset directory. */
int tablePaths(const cconvTable *t, char *path, char *cache, size_t size);

/* Charset-file reader. */
int xmlReadFile(const char *name, int32_t kind, int32_t bigEndian, cconvXmlDoc *doc);
void xmlFreeDoc(cconvXmlDoc *doc);
int xmlSeekObj1(cconvXmlDoc *doc, const char *pattern, int32_t *pos);
int xmlSeekObj2(cconvXmlDoc *doc, const char *name, int32_t *from, int32_t *to);
int xmlGetName(const cconvXmlDoc *doc, int32_t from, int32_t to, char *buf);
int xmlGetLang(const cconvXmlDoc *doc, int32_t from, int32_t to, char *buf);
int xmlGetBytenum(const cconvXmlDoc *doc, int32_t from, int32_t to, uint16_t *out);
int xmlGetRule(const cconvXmlDoc *doc, int32_t from, char *buf);
int xmlGetBasedon(cconvXmlDoc *doc, int32_t from, int32_t to, char *buf);
int xmlGetHex(const uint32_t *units, int32_t from, int32_t to, int32_t *next, uint32_t *value);
char *xmlGetLink(const cconvXmlDoc *doc, int32_t from, int32_t to);
char *xmlFindEntry(cconvXmlDoc *doc, const char *entity);
int xmlGetTable(cconvXmlDoc *doc, cconvXmlDoc *second, int32_t from, int32_t to, cconvTable *a, cconvTable *b);
int xmlReadXML(const char *path);

/* Registry and process object. */
uint32_t TheCreateNo(const char *name);
const cconvRuleEntry *TheRule(const char *name);
cconvArray *TheGroupArray(void);
cconvArray *TheBasicArray(void);
cconvGroup *TheGroup(uint32_t number);
cconvBasic *TheBasicNo(uint32_t number);
int TheAddGroup(cconvGroup *g);
int TheAddBasic(cconvBasic *b);
uint16_t TheBlockSize(void);
const char *TheCharsetPath(void);

/* Shared codec steps. */
typedef uint32_t (*cconvFilter)(uint32_t code);
typedef int (*cconvWriter)(cconvContext *ctx, uint32_t code);
int convSrcConvert(cconvContext *ctx, cconvFilter filter);
int convDstConvert(cconvContext *ctx);
int stDstRuleConvert(cconvContext *ctx, cconvGroup *dst);
int stDstTableConvert(cconvContext *ctx, cconvGroup *dst);
int convDstPutcode(cconvContext *ctx, cconvFilter filter, cconvWriter writer);
int putCode(cconvContext *ctx, cconvFilter filter, cconvWriter writer, uint32_t code, int n);
int destSAME(cconvContext *ctx);
int constSAME(cconvContext *ctx);

int destISO_10646_UCS_2(cconvContext *ctx);
int constISO_10646_UCS_2(cconvContext *ctx);
int destISO_10646_UCS_4(cconvContext *ctx);
int constISO_10646_UCS_4(cconvContext *ctx);
int destUTF_16(cconvContext *ctx);
int constUTF_16(cconvContext *ctx);
int destUTF_8(cconvContext *ctx);
int constUTF_8(cconvContext *ctx);

/* Shift_JIS code <-> JIS code (rows and cells 0x21-0x7E); 0 when none. */
uint32_t SJIStoJISex(uint32_t code);
uint32_t JIStoSJISex(uint32_t code);
uint32_t SJIStoJIS(uint32_t code);
uint32_t JIStoSJIS(uint32_t code);
int destSHIFT_JIS(cconvContext *ctx);
int constSHIFT_JIS(cconvContext *ctx);
int destWINDOWS31J(cconvContext *ctx);
int constWINDOWS31J(cconvContext *ctx);
int destEUC_JP(cconvContext *ctx);
int constEUC_JP(cconvContext *ctx);
int destEUC_JP_FIX(cconvContext *ctx);
int constEUC_JP_FIX(cconvContext *ctx);
int destISO_2022_JP(cconvContext *ctx);
int constISO_2022_JP(cconvContext *ctx);
int destOASYS_WIN(cconvContext *ctx);
int constOASYS_WIN(cconvContext *ctx);
int destOASYS_ONLINE(cconvContext *ctx);
int constOASYS_ONLINE(cconvContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
