/* The mail scan pipeline: one mail from its opening to its release or
 * deletion, its policy stages, the walk over its objects and the scan of
 * each object. */
#ifndef KVPIPELINE_H
#define KVPIPELINE_H

#include <stdint.h>

#include "kvconfig.h"
#include "kvengine.h"
#include "kvmailsvc.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KV_FOUND_ITEMS 200

/* One finding of the mail in hand. */
typedef struct {
  char code[8];
  char fileName[513];
  char virusNames[8192];
  char virusNamesNative[8192];
  char actionText[515];
} FoundItem;

typedef struct KvFileNode {
  struct KvFileNode* next;
  char* path;
} KvFileNode;

extern FoundItem Fn_Vn_A[KV_FOUND_ITEMS];
extern int32_t viruscount;
extern int32_t virus_in_OLE;
extern NOTEID TheNoteID;
extern NOTEHANDLE GlobalNoteHandle;
extern char AbsenderBuffer[1024];
extern char* LMBCSRecipientsBuffer;
extern char ErrorMessageBuffer[1024];
extern char ErrFileName[4];
extern char TempHelpBuffer[2048];
extern char ProgName[64];
extern char AttachmentNameBuffer1[255];
extern char AttachmentNameBuffer[256];
extern char AttachmentNameHelpBuffer[1300];
extern char GlobalFileName[1024];
extern char VirusNameBuffer[8192];
extern int32_t CORRUPTED;
extern char szDBName[256];

/* Waits between note retries (seconds); tests make it count instead. */
typedef void (*KvSleepProc)(unsigned seconds);
extern KvSleepProc kvPipelineSleep;

int32_t KC_ScanStart(UNID* unid, const char* dbPathLmbcs, const char* dbPathNative, KonfigFelder* rec);

/* ---- attachment extraction and scan ---- */
int ScanAttachment(DBHANDLE hDb, NOTEHANDLE hNote, BLOCKID* blockId, const char* tempPathNat, int32_t depth,
                   int32_t* handled, KonfigFelder* rec, void* callerBuffer, VirusArrEntry** virusList,
                   int32_t* notScanned, int32_t* engineReported, int32_t leftMemory, int32_t* stillToHandle,
                   char* previousLetter, int32_t* deletedCounter, const char* attachmentName, int32_t unused17,
                   int32_t* filterResult, int32_t* blockMail, char* blockCode, char* ruleActionCode,
                   WORD* filterAction, int32_t* fileType, int32_t* fileSubtype);
STATUS KIVO_NSFNoteExtractFile(NOTEHANDLE hNote, BLOCKID* itemBlockId, const char* pathLmbcs, void* key);
/* The attachment into the file at the native path, written over what
   stands there (its pages used again) and cut to the attachment's size,
   its bytes looked at for mail markers on the way; sizeHint is the size
   it is said to have. Only a whole extraction leaves a file. */
STATUS kvExtractToFile(NOTEHANDLE hNote, BLOCKID* itemBlockId, const char* pathNative, DWORD sizeHint);
/* One $File object: into the scan memory when it fits (0), else extracted to
   the native path (1); the negated Notes status when extraction fails. value
   is the item's value block (the file object), item the item itself. */
int32_t DetachAttachment(DBHANDLE hDb, NOTEHANDLE hNote, BLOCKID* value, BLOCKID* item, const char* pathNative,
                         KonfigFelder* rec);
void MyBildeNativeDateiNamen(const char* dir, int32_t counter, char* outName);
void MyBildeEindeutigenDateiNamen(const char* dir, int32_t counter, char* outName);
void MyDeleteFilesOnDisk(KvFileNode* list);
int native_match(const char* text, const char* pattern);
int bFileNameMatchesWithBlockList(const char* name, const char* list, const char* delimiters);
int bSkipByFileToSkip(const char* name, KonfigFelder* rec);
int IsOfficeStripVirus(const char* virusName, const KonfigFelder* rec);
/* Whether macro stripping found macros in the object of the list (its
   cleaning removes them). */
int kvHasStripFinding(const VirusArrEntry* list, const KonfigFelder* rec);
void lmb_splitpath(const char* path, char* drive, char* dir, char* name, char* ext);
void replacebackslash(char* path);

/* ---- object walk ---- */
int32_t GetAttachmentName(NOTEHANDLE hNote, BLOCKID* itemBlockId, WORD valueType, BLOCKID* valueBlockId,
                          DWORD valueLength, uint32_t* memRecord, KonfigFelder* rec);
int FindDeletedInfectedFiles(void);

#ifdef __cplusplus
}

/* The state of the mail in hand, shared by the pipeline's stages. */
struct KvMail {
  DBHANDLE hDb = 0;
  NOTEHANDLE hNote = 0;
  NOTEID noteId = 0;
  UNID* unid = nullptr;
  const char* pathLmbcs = nullptr;
  const char* pathNative = nullptr;
  KonfigFelder* rec = nullptr;
  int32_t found = 0;
  int32_t blockState = 0;
  int32_t mailFlag = 0;
  char blockCode[4] = {0};
  char ruleActionCode[512] = {0};
  char actionCode[4] = {0};
  EventLinkRecord link{};
  int32_t objectNumber = 0;
  char subject[512] = {0};
  KvFileNode* kept = nullptr;
  int32_t oleResult = 0;
  int32_t oleBlocks = 0;  // an embedded object's action blocks the mail
  int32_t result = 0;
  int32_t signedFlag = 0;
  int32_t sealed = 0;
  int32_t oleCheck = 0;
  int32_t unreadable = 0;  // a stage met an item it could not read: the mail is unscannable
  int32_t engineReported = 0;
  int32_t skip = 0;
  int32_t notifyKind = 0;
  int32_t allClean = 1;
  int32_t deletedCounter = 0;
  int32_t scriptEntries = 0;
  VirusArrEntry* scriptList = nullptr;
  char notifySender[1024] = {0};
};

/* What the mail in hand adds to the server statistics, counted as it ends.
 * A file is an attachment of the mail, counted once however often it is
 * looked at (a cleaning's rescan, a scan of its parts); what is inside it
 * (archive members, the parts of an attached mail) belongs to it. */
class KvMailTally {
 public:
  explicit KvMailTally(uint32_t mailBytes);
  ~KvMailTally();
  KvMailTally(const KvMailTally&) = delete;
  KvMailTally& operator=(const KvMailTally&) = delete;
  /* The mail is scanned, not passed over. */
  void scanned();

 private:
  uint32_t bytes_;
  bool scanned_ = false;
};

/* One object of the mail from its scan to the action on it; scopes opened
 * inside it (an attached mail's parts) belong to it. */
class KvFileScope {
 public:
  KvFileScope();
  ~KvFileScope();
  KvFileScope(const KvFileScope&) = delete;
  KvFileScope& operator=(const KvFileScope&) = delete;
};
/* The attachment of the outermost scope went to the engine (bytes: its size). */
void kvTallyFileScanned(uint32_t bytes);
/* A virus was found in the object in hand (an attachment or the body). */
void kvTallyInfected();
/* The macros of the object in hand were removed by its cleaning. */
void kvTallyMacrosRemoved();
/* The whole mail is scanned once more (the walk after the MIME stage): each
 * of its counts is taken from the pass that counted more, not from both. */
void kvTallyNewPass();

/* How a stage ends the mail: go on, or the mail is finished (released or
 * deleted, the note closed). */
enum class KvStage { Continue, Done };

void kvReleaseMail(KvMail& m);
void kvDeleteMail(KvMail& m);
void kvCleanup(KvMail& m);

KvStage kvStageBlockingRules(KvMail& m);
KvStage kvStageTrustedServers(KvMail& m);
KvStage kvStageSealedMail(KvMail& m);
void kvStageScriptScan(KvMail& m);
void kvStageOleObjects(KvMail& m);
KvStage kvStageNativeMime(KvMail& m, int32_t* handled);
KvStage kvStageUnscannable(KvMail& m);
void kvStageFindings(KvMail& m);
KvStage kvStageSubject(KvMail& m);
/* The object walk: Continue with the walk error in *walkError, or Done. */
KvStage kvObjectWalk(KvMail& m, int32_t* walkError);

#endif

#endif
