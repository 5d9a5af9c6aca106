/* The walk over a note's Body items and $File objects: one object of the
 * mail at a time, in memory or in a temporary file. */
#ifndef KVBODYWALK_H
#define KVBODYWALK_H

#include <stdint.h>

#include "kvconfig.h"
#include "notesapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KIVO_NOERROR 0
#define KIVO_ERROR_BASE (-1000)
#define KIVO_OUT_OF_MEMORY (-1001)
#define KIVO_WRITEERROR_ON_DISC (-1002)
#define KIVO_WRITEERROR_TEMPFILE (-1003)
#define KIVO_R5_ERROR_CHARSET (-1004)
#define KIVO_R5_ERROR_FILENAME_FROM_BODY_ITEM (-1005)
#define KIVO_R5_ERROR_FILENAME_FROM_DFILE_ITEM (-1006)
#define KIVO_R5_ERROR_NO_DFILE_STRUCT (-1007)
#define KIVO_R5_ERROR_NO_CORRESPON_NAME_IN_DFILE (-1008)
#define KIVO_R5_ERROR_NO_MEMORY_AVAILABLE (-1009)
#define KIVO_R5_ERROR_NO_TEMPFILE_IN_STRUCT (-1010)
#define KIVO_R5_ERROR_NO_SIZE_OF_CURRENT_OBJECT (-1011)
#define KIVO_R5_ERROR_HEADER_FILENAME (-1012)
#define KIVO_R5_ERROR_NO_EXT_FILENAME_IN_DFILE (-1013)
#define KIVO_R5_ERROR_NO_INT_FILENAME (-1014)
#define KIVO_R5_ERROR_NO_NAT_TEMPFILENAME (-1015)

#define VX_R5_OBJECT_IS_MAIL_BODY 1
#define VX_R5_OBJECT_IS_ATTACHMENT 2
#define VX_R5_OBJECT_IS_NEARLY_MAIL 4
#define VX_R5_OBJECT_IS_PURE_NOTES_BODY 8

#define VX_R5_CONTENT_TRANSFER_ENCODING_BASE64 1
#define VX_R5_CONTENT_TRANSFER_ENCODING_QUOTED 2
#define VX_R5_CONTENT_TRANSF_ENC_BASE64_DF 3
#define VX_R5_CONTENT_TRANSF_ENC_QUOTED_DF 4

struct VxR5MailStructure;
extern struct VxR5MailStructure* pVxR5MailStructure;

int32_t vxInitR5MailStructure(NOTEHANDLE hNote, KonfigFelder* rec);
int32_t vxInitAndFillUpR5DFileStructList(NOTEHANDLE hNote);
int32_t vxInitAndFillUpR5FirstBodyStruct(NOTEHANDLE hNote);
int32_t vxInitAndFillUpR5NextBodyStruct(NOTEHANDLE hNote);
int32_t vxR5SearchScanObject(NOTEHANDLE hNote);
int32_t vxGetRemainingDFileObject(uint16_t* endFlag);
int32_t vxGetR5MailObjectAndInfo(DBHANDLE hDb, NOTEHANDLE hNote, KonfigFelder* rec, int32_t objectCounter);
void GetBlockIDPAC(BLOCKID* item, WORD* valueType, BLOCKID* value, DWORD* valueLength);
void vxResetFilterR5NotesBody(void);
void vxCleanUpR5MailStructureHandling(void);
/* keep != 0: an object's file is kept (owner-only, as dir's ".kivospare")
   for the next object to be extracted over, instead of removed; 0: removed.
   Either way a spare kept so far, or left in dir by an earlier run, goes. */
void kvKeepSpareTempFile(const char* dir, int keep);
/* r5ParseComments: drops comments in place; 1 when the parentheses balance. */
int r5ParseComments(char* text);

void vxSetR5MailStructFilterRuleConcernBodyFlag(uint16_t value);
uint16_t vxGetR5MailStructFilterRuleConcernBodyFlag(void);
void vxSetR5MailStructScriptScanSmtpBodyFlag(uint16_t value);
uint16_t vxGetR5MailStructScriptScanSmtpBodyFlag(void);
uint16_t vxGetR5MailStructNativeMimeFlag(void);
uint16_t vxGetR5MailStructMimeVersionFlag(void);
uint16_t vxGetR5MailStructKindOfMailObject(void);
void vxSetR5MailStructKindOfMailObject(uint16_t kind);
uint32_t vxGetR5MailStructsizeOfCurrentObject(void);
uint16_t vxGetR5MailStructMimePartBodyMessagePartialFlag(void);
uint16_t vxGetR5MailStructwTransferEncoding(void);
uint16_t vxGetR5MailStructInlineFlag(void);
uint16_t vxGetDBObjectFlag(void);
uint16_t vxGetR5MailStructObjectInRamFlag(void);
/* The bytes of an object scanned in memory: the block the object was read
   into, or the record's scan buffer where it was copied there. */
const char* vxGetR5MailStructObjectInRamData(const KonfigFelder* rec);
void vxSetR5MailStructObjectInRamFlag(uint16_t value);
uint16_t vxGetR5MailStructNumberOfDFileObjects(void);
uint16_t vxGetSearchForRemainingDFileObjectsFlag(void);
void vxSetSearchForRemainingDFileObjectsFlag(void);
const char* vxGetR5MailStructCharset(void);
const char* vxGetR5MailStructInternDFileNameLMB(void);
const char* vxGetR5MailStructExternDFileNameLMB(void);
const char* vxGetR5MailStructTempFileNameNat(void);
void vxResetR5MailStructTempFileNameNat(void);
BLOCKID* vxGetBlockidPtrFromCurrentR5DFileStruct(void);
uint16_t vxGetCurrentR5BodyMimePartBodyFlag(void);
uint16_t vxGetCurrentR5BodyMimePartMessageFlag(void);
uint16_t vxGetR5MailStructStartBoundaryFlag(void);
void vxSetR5MailStructStartBoundaryFlag(void);
void vxResetR5MailStructStartBoundaryFlag(void);
void vxResetR5MailStructSumObjectSize(void);
uint16_t vxGetR5MailStructCurrentR5BodyStructPtrIsNullFlag(void);
uint16_t vxGetR5MailStructBeginObjectR5BodyStructPtrIsNullFlag(void);
void vxSetR5MailStructBeginObjectR5BodyStructPtr(void); /* := the current part, when there is one */
void vxResetR5MailStructBeginObjectR5BodyStructPtr(void);
void vxSetR5MailStructCurrentDFileStruct(void); /* := the current part's $File object */
void vxSetR5MailStructMimePartBodyMessagePartialFlag(void);
void vxSetR5MailStructwEncodingType(uint16_t value);
void vxResetR5MailStructwEncodingType(void);
void vxSetR5MailStructInlineFlag(void);
void vxResetR5MailStructInlineFlag(void);
void vxSetR5MailStructMimePartBodyInDBObjectFlag(void); /* database-object flag := 4 */
void vxResetDBObjectFlag(void);
void vxResetR5MailStructObjectInRamFlag(void);
void vxResetR5MailStructCharset(void);
void vxResetR5MailStructInternDFileNameLMB(void);
void vxResetR5MailStructExternDFileNameLMB(void);
/* The current Body part (0 when there is none): its part flags (has headers 2,
   has boundary 1, body in object 4, shared object 8), header flags and encoding. */
uint16_t vxGetCurrentR5BodyMimePartHasHeaderFlag(void);
uint16_t vxGetCurrentR5BodyMimePartHasBoundaryFlag(void);
uint16_t vxGetCurrentR5BodyMimePartBodyInDBObjectFlag(void);
uint16_t vxGetCurrentR5BodyMimePartSharedDBObjectFlag(void);
uint16_t vxGetCurrentR5BodyContentTypeTextFlag(void);
uint16_t vxGetCurrentR5ContentTypeFlag(void);
uint16_t vxGetCurrentR5BodyContentTypeMessagePartialFlag(void);
uint16_t vxGetCurrentR5BodyContentDispositionAttachmentFlag(void);
uint16_t vxGetCurrentR5ContentDispositionInlineFlag(void);
uint16_t vxGetCurrentR5wTransferEncoding(void);

#ifdef __cplusplus
}
#endif

#endif
