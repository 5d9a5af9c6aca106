/* The scan engine as the tasks use it: life cycle and pattern files,
 * scanning and cleaning, result groups and actions, file types. */
#ifndef KVENGINE_H
#define KVENGINE_H

#include <stdint.h>

#include "kvconfig.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QoreCallRecord;

/* ---- findings ---- */
#define KV_VIRUS_ENTRY_SIZE 388

typedef struct VirusArrEntry {
  struct VirusArrEntry* next;
  char name[20];          /* LMBCS after kivoscanresource */
  char nativeName[20];
  char archiveNote[80];   /* "ein virus" when found inside an archive */
  int16_t engineValue;
  int16_t virusType;      /* 0 = none reported */
  int16_t followUpStatus; /* first entry only: status of a later callback */
  char layerPath[248];    /* names of the archive layers, outermost first, joined by '/' */
} VirusArrEntry;

/* The user record of one engine scan, handed back in every callback. */
typedef struct {
  uint32_t reserved;
  VirusArrEntry** head;   /* may be null */
  int32_t status;         /* last callback status */
  int32_t error;          /* last negative callback status */
  uint8_t flag;
  int16_t layerCount;
  char work[200];
} KvScanContext;

/* ---- file types ---- */
typedef struct KvFileType {
  int32_t type;
  int32_t subtype;
} KvFileType;

#define KV_DOC_OTHER 0
#define KV_DOC_ARCHIVE 1
#define KV_DOC_OFFICE 2

KvFileType* readtypes(NOTEHANDLE hNote, const char* item);
KvFileType* init_filetypes(int count, KvFileType* old);
int add_filetype(int index, KvFileType* table, const char* entry);
void freefiletype(KvFileType* table);
/* mode 1 file (length unused), 2 buffer. Result: 1-based matching row, 0, or negative. */
int FileTypeMatches(KonfigFelder* rec, int mode, uint32_t length, const void* nameOrBuffer,
                    const KvFileType* table, uint16_t* docKind, int32_t* type, int32_t* subtype,
                    const char* displayName);
int IsTypeArchive(int32_t type, int32_t subtype);
int IsOfficeDocument(int32_t type);
int _IsOfficeStripVirus(const char* virusName, const KonfigFelder* rec);
int RemoveStripVirus(VirusArrEntry** head, const KonfigFelder* rec);
int IsOnlyStripVirus(VirusArrEntry** head, const KonfigFelder* rec);

/* ---- life cycle and patterns ---- */
extern uint32_t qrcstrip;  /* macro-strip instance, 0 = none */

int ScanInitQR(uint32_t* hQR, KonfigFelder* rec, struct QoreCallRecord* call, int mode);
int ScanEngineLoad(uint32_t* hQR, KonfigFelder* rec, struct QoreCallRecord* call, int mode);
int SetQOREFlags(uint32_t hQR, KonfigFelder* rec);
int kivoInitForQoreReturn(uint32_t hQR, KonfigFelder* rec);
int LoadPatternFile(KonfigFelder* rec);
int is_new_pattern(KonfigFelder* rec);
char* getQORELibraryName(char* buffer);
int CopyEnginewithVersionFileName(const char* source, const char* destination, const char* marker);
void CreateStampFile(const char* path);
int findspamdb(char* buffer, int size);
int findaddspamdb(char* buffer, int size);
/* The engine directory (KIVOPATH_SCANENGINE, KIVOPATH + "scanengine", or DATA/kivo/scanengine). */
void kvEngineDirectory(char* dest, int size);
/* Sets the normal instance's clean-inside-archives flag. */
void kvEngineSetCleanZipFlag(uint32_t hQR, int value);

/* ---- scanning and cleaning ---- */
int Scanfile_intern(const char* path, VirusArrEntry** head, KonfigFelder* rec, int* group, int32_t* type,
                    int32_t* subtype, int stripAllowed);
int Scanmem(void* unused1, void* unused2, const char* displayName, VirusArrEntry** head, KonfigFelder* rec,
            int* group, uint32_t length, int32_t* type, int32_t* subtype, int stripAllowed);
/* Scanmem over the given bytes instead of rec->scanmembuf. */
int ScanmemAt(const char* data, const char* displayName, VirusArrEntry** head, KonfigFelder* rec, int* group,
              uint32_t length, int32_t* type, int32_t* subtype, int stripAllowed);
int kivoscanresource(KonfigFelder* rec, void* target, int stripAllowed, int docKind, const char* label,
                     KvScanContext* ctx);
VirusArrEntry* free_virus_info(VirusArrEntry* head);
void* Alloc_VirusArr(void* head, uint32_t extra);
/* Object descriptor of Obj2Mem. */
typedef struct {
  DWORD objectId;
  WORD compression; /* 1 = Huffman */
} KvObjectDesc;
STATUS Obj2Mem(DBHANDLE hDb, const KvObjectDesc* obj, KonfigFelder* rec);
/* An object read for a scan from memory: a plain object read in one piece
   is left in the read's own block (no copy into the scan buffer); others
   are in rec->scanmembuf as Obj2Mem leaves them.  Same limits and results
   as Obj2Mem; give it back with kvObjectViewFree. */
typedef struct {
  DHANDLE hBuf;
  const char* data;
  uint32_t length;
} KvObjectView;
STATUS Obj2MemView(DBHANDLE hDb, const KvObjectDesc* obj, KonfigFelder* rec, KvObjectView* view);
void kvObjectViewFree(KvObjectView* view);
int CleanInfectedFile(const char* path, void* unused1, void* unused2, KonfigFelder* rec, VirusArrEntry** head,
                      int stripAllowed);
int zipcleanQR(KonfigFelder* rec, const char* path);

/* ---- result groups and actions ---- */
/* The group of other unscannable items: an object that could not be read,
   extracted or decoded, or an engine failure without a group of its own. */
#define KIVO_GROUP_OTHER (-4)
int kivoHandleQoreReturn(int engineResult, int defaultGroup);
char kivoActionOnQoreReturn(int group, KonfigFelder* rec);
// Whether the group of an unscannable part outranks the action on a virus found
// beside it in the same object (it takes the object out, the virus action would not).
bool kivoGroupOutranksVirus(int group, KonfigFelder* rec);
char _actionOnError(char letter, int group);
int kivoReadKonfigForQoreReturn(NOTEHANDLE hNote, KonfigFelder** rec);
int kivoGetConfigNatText(NOTEHANDLE hNote, const char* item, char* field2);
void kivoReadKonfigActiveAction(NOTEHANDLE hNote, KonfigFelder* rec);
int GetTypeOfVirus(const VirusArrEntry* finding, uint32_t hQR);
char GetActionForActiveAction(VirusArrEntry* list, uint32_t hQR, KonfigFelder* rec, char current);
char GetStrongestAction(char current, char candidate);

#ifdef __cplusplus
}
#endif

#endif
