/* The filter engine's exported interface: one definition of the records and
   callbacks for the engine, the helper library and any other host. */
#ifndef FX_CORE_H
#define FX_CORE_H

#include <stdint.h>

#ifdef __cplusplus
/* The engine's own C++ headers hold the same plain layouts. */
#include "fx/fx_tree.h"
extern "C" {
#else
/* Slots in one block of either list. Longer lists chain blocks through next, so 23 pairs need at
   least three blocks. This branch serves C hosts only: the number and the structs below must match
   the layouts in fx/fx_tree.h, or C and C++ code would read the same block at different offsets. */
#define FX_PAIR_SLOTS 10
typedef struct tagFxSRoot tagFxSRoot; /* opaque to hosts: built through the exports */
typedef struct tagFxSFolder tagFxSFolder;
/* Single bytes need no padding or alignment, so an array of three ids passed to vxfx_openMsg is
   exactly 48 bytes. */
typedef struct tagFxUuidStruc {
  unsigned char bytes[16];
} tagFxUuidStruc;
typedef struct tagFxSPairLink {
  char* name[FX_PAIR_SLOTS];
  char* value[FX_PAIR_SLOTS];
  struct tagFxSPairLink* next;
} tagFxSPairLink;
/* The arrays run in parallel: param[i] is the parameter list of the field in name[i] and value[i],
   and is itself a chain of pair blocks. Since param sits before next, a pointer to this block must
   not be cast to tagFxSPairLink: next would be read from the wrong place. */
typedef struct tagFxSStr2PairLink {
  char* name[FX_PAIR_SLOTS];
  char* value[FX_PAIR_SLOTS];
  tagFxSPairLink* param[FX_PAIR_SLOTS];
  struct tagFxSStr2PairLink* next;
} tagFxSStr2PairLink;
#endif

#if defined(__GNUC__)
/* Keeps the exports visible even when the library is built with hidden visibility as the default. */
#define FX_EXPORT __attribute__((visibility("default")))
#else
#define FX_EXPORT
#endif

/* Success is not zero: the value is 30474240. Test for failure with status < 0, not by comparing
   with zero. */
#define FX_OK ((int32_t)0x01D10000)

/* Status codes (failures read negative). */
#define FX_E_NO_MEMORY ((int32_t)0x81D10005u)
/* The top bit is set, so the literal does not fit int32_t and needs the cast: 0x81D10008 becomes
   -2117009400. Left unsigned, it would never compare below zero. */
#define FX_E_BAD_ARGUMENT ((int32_t)0x81D10008u)
#define FX_E_UNKNOWN_HANDLE ((int32_t)0x81D1000Bu)
#define FX_E_FILTER_INDEX ((int32_t)0x81D1000Cu)
#define FX_E_NO_TEMP_NAME ((int32_t)0x81D10017u)
#define FX_E_FILE_OPEN ((int32_t)0x81D10018u)
#define FX_E_UNKNOWN_FILTER ((int32_t)0x81D11102u)
#define FX_E_MEDIA_KIND ((int32_t)0x81D11301u)
#define FX_E_GLOBAL_INIT ((int32_t)0x81D11302u)
#define FX_E_NOT_STARTED ((int32_t)0x81D11303u)
#define FX_E_PUBLISH ((int32_t)0x81D11304u)
#define FX_E_EXTRACT ((int32_t)0x81D11305u)
#define FX_E_QUERY ((int32_t)0x81D11306u)
#define FX_E_UTF8 ((int32_t)0x81D11307u)
#define FX_E_SPAMDB_MEMBER ((int32_t)0x81D11309u)
#define FX_E_QORE_INIT ((int32_t)0x81D1130Bu)
#define FX_E_KEYWORD_OBJECT ((int32_t)0x81D1130Fu)
#define FX_E_CACHE_FIND ((int32_t)0x81D11312u)
#define FX_E_CACHE_ADD ((int32_t)0x81D11313u)
#define FX_E_INTERRUPTED ((int32_t)0x81D11808u)

/* The host's global settings; every field one 32-bit word (texts are pointers). */
typedef struct tagFxSGlobalSettingInfo {
  const char* szDefaultCharset;
  uint32_t uiMaxDecomposeDepth;
  uint32_t uiMaxFrontEndScanSizeMB;
  uint32_t uiMaxBackEndScanSizeMB;
  uint32_t uiExtractFileSizeLimitMB;
  int32_t iTimeoutMin;
  const char* szHome;
  const char* szNotifyCharset;
  const char* szNotifyContentFilter;
  const char* szNotifyAttachFilter;
  const char* szNotifyStandardFilter;
  const char* szNotifySizeFilter;
  const char* szNotifyMsgSize;
  const char* szNotifyAttachSize;
  const char* szNotifyAttachNum;
  const char* szNotifyRealFileType;
  const char* szNotifyExpression;
} tagFxSGlobalSettingInfo;

typedef struct tagFxSGlobalMsgInfo {
  uint32_t uiMsgSize;
  uint32_t uiAttachNum;
} tagFxSGlobalMsgInfo;

typedef struct tagFxSAnnotation {
  char* szAnnotation;
  uint32_t bAppendAtStart;
  uint32_t uiSettingIdx;
  const char* szCharset;
} tagFxSAnnotation;

typedef struct tagFxSActionInfo {
  uint32_t eOutcome;
  int32_t iSettingIdx;
  const char* szPart;
  const char* szDetail;
} tagFxSActionInfo;

/* Lock classes and actions of the host lock callback. */
typedef enum FxESync { FX_SYNC_NONE = 0, FX_SYNC_ENGINE = 1, FX_SYNC_OTHER = 2 } FxESync;
/* Both modes have their own release action beside the plain FX_LOCK_RELEASE, so a host callback
   has to handle five actions, numbered from 1. */
typedef enum FxELockAct {
  FX_LOCK_RELEASE = 1,
  FX_LOCK_SHARED = 2,
  FX_LOCK_RELEASE_SHARED = 3,
  FX_LOCK_EXCLUSIVE = 4,
  FX_LOCK_RELEASE_EXCLUSIVE = 5
} FxELockAct;

/* The lock class and the index together select a lock, so the same index under FX_SYNC_ENGINE and
   FX_SYNC_OTHER means two different locks. vxfx_queryNumberOfLocks gives the count for one class. */
typedef int (*FxLockOp)(FxESync lockClass, uint16_t index, FxELockAct action, const char* file, int line);
/* Nonzero asks the engine to stop the work in hand. */
typedef unsigned char (*FxQueryDirtyBit)(void);

FX_EXPORT void libfx_core(int* major, int* minor, int* patch, int* build);
FX_EXPORT const char* vxfx_getProductName(void);
FX_EXPORT uint16_t vxfx_countFilters(void);
FX_EXPORT const char* vxfx_getFilterName(uint16_t index, int32_t* status);
/* Looks the filter up by name, not by index. To list versions, take the count from
   vxfx_countFilters, each name from vxfx_getFilterName, and pass that name here. */
FX_EXPORT const char* vxfx_getFilterVersion(const char* name, int32_t* status);
FX_EXPORT uint16_t vxfx_queryNumberOfLocks(FxESync lockClass);
/* Answers whether a trace line of that level is written (the trace log's own switch otherwise). */
typedef int (*FxTraceCheck)(void* context, int level);
FX_EXPORT void vxfx_debugFlag(char on, uint16_t level, FxTraceCheck check, void* checkContext, void* word1,
                              void* word2);

FX_EXPORT void vxfx_startup(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra, FxLockOp lockOp,
                            FxQueryDirtyBit query, int32_t* status, void* reserved);
/* Takes new settings but has no lockOp or query parameter, so the callbacks given to vxfx_startup
   cannot be replaced through this call. */
FX_EXPORT void vxfx_reset(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra, int32_t* status);
FX_EXPORT void vxfx_cleanup(int32_t* status);
/* The result is the handle that the calls on this message take, up to vxfx_closeMsg. A failure is
   told by status, so check that before using the handle. */
FX_EXPORT int vxfx_openMsg(const tagFxSGlobalMsgInfo* msg, tagFxSPairLink* info, const tagFxUuidStruc* ids,
                           int count, unsigned char* cached, int32_t* status);
FX_EXPORT void vxfx_assignSetting(int handle, tagFxSRoot* setting, int32_t* status);
FX_EXPORT void vxfx_scanContentF(int handle, char body, tagFxSStr2PairLink* info, const char* file,
                                 const char* name2, char* triggered, int* index, int32_t* status, void* reserved);
/* The in-memory twin of vxfx_scanContentF: address and size stand in for the file name. The size
   is explicit, so the content may hold zero bytes. */
FX_EXPORT void vxfx_scanContentM(int handle, char body, tagFxSStr2PairLink* info, const void* address,
                                 uint32_t size, void* reserved1, void* reserved2, char* triggered, int* index,
                                 int32_t* status, void* reserved);
FX_EXPORT unsigned char vxfx_queryIfAttachShouldBeScanned(int handle, uint32_t* kbNeeded, int32_t* status);
FX_EXPORT void vxfx_queryScanResult(int handle, tagFxSPairLink** result, int32_t* status, void* reserved);
/* The caller passes the address of its own pointer, which receives an array of record pointers.
   With a count of 2, read (*annotations)[0] and (*annotations)[1]; the records themselves need not
   lie side by side. vxfx_queryEvents has the same shape. */
FX_EXPORT void vxfx_queryAnnotations(int handle, tagFxSAnnotation*** annotations, uint32_t* count,
                                     int32_t* status, void* reserved);
FX_EXPORT void vxfx_queryEvents(int handle, tagFxSActionInfo*** events, uint32_t* count, int32_t* status,
                                void* reserved);
FX_EXPORT void vxfx_closeMsg(int handle, uint32_t* outcomes, int length, int32_t* status, void* reserved);
FX_EXPORT unsigned char vxfx_checkSpamDBValidity(const char* file, const char* tempDir, int32_t* status);

/* Settings tree. */
FX_EXPORT tagFxSRoot* vxfx_createFilterSettingRoot(void);
FX_EXPORT void vxfx_freeFilterSetting(tagFxSRoot* root);
FX_EXPORT tagFxSFolder* vxfx_getTheFolder(tagFxSRoot* root, const char* name);
FX_EXPORT tagFxSFolder* vxfx_addAFolder(tagFxSFolder* folder, const char* name);
FX_EXPORT tagFxSFolder* vxfx_findChildFolder(tagFxSFolder* folder, const char* name);
/* The number is passed as hexadecimal text, so "10" means sixteen. */
FX_EXPORT unsigned char vxfx_addAnUint(tagFxSFolder* folder, const char* name, const char* hexText);
FX_EXPORT unsigned char vxfx_addAString(tagFxSFolder* folder, const char* name, const char* text);
FX_EXPORT unsigned char vxfx_addAnUuid(tagFxSFolder* folder, const char* name, const char* hexBytes);

#ifdef __cplusplus
}
#endif

#endif
