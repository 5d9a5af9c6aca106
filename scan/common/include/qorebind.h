/* Run-time binding of the scan engine through the engine call library
 * (base name "qorecall"): the record that travels between the two, the
 * binding operations and the engine function table dynamic_<name>. */
#ifndef QOREBIND_H
#define QOREBIND_H

#include <stdint.h>

#include "qore.h"

#ifdef __cplusplus
#include <type_traits>
extern "C" {
#endif

/* Reaches the scan engine without linking to it: a record carries requests and answers between the
   tasks and the call library, and engine calls go through a table of typed function pointers. The
   name list generates the pointer declarations, so a name absent from it has no dynamic_ pointer
   and QRCALL on it does not compile. Loading, mapping and unloading take the same record, which
   therefore has to live as long as the binding. QRCALL tests the pointer at the call and turns a
   null one into a console line and an error value, so callers need just their normal error
   handling. */
typedef struct QoreCallRecord {
  /* Holds 255 bytes plus the terminator, in the native character set; LMBCS text has to be
     converted before it is put here. */
  char libraryPath[256];     /* engine library file to open (native) */
  void* libraryHandle;       /* written only by the call library; null = not open */
  /* This is the call library's own module, while libraryHandle belongs to the engine file, so the
     two can be null independently of each other. */
  void* notesModule;         /* module of the call library from OSLoadLibrary; null = not bound */
  /* Takes the record itself, so the request and its answer share one structure. The address lies
     inside notesModule and is invalid once that module is freed. */
  int32_t (*entry)(struct QoreCallRecord*); /* the call library's MainEntryPoint */
  /* One buffer serves both the control words and the function names, so it holds a single request
     at a time. */
  char command[256];         /* "QORE_CALL_INIT", "QORE_UNLOAD" or an engine function name */
  /* Has room for one address, so it must be copied out before the next lookup. It is untyped and
     needs a conversion to the type of the matching dynamic_ pointer before it can be called. */
  void* result;              /* the looked-up function (null when missing) */
} QoreCallRecord;

/* Every engine function the tasks bind, once each. */
#define KV_QORE_FUNCTIONS(X) \
  X(QRInit) \
  X(QRActOnFile) \
  X(QRAddProcessExtName) \
  X(QRAddProcessExcludeExtName) \
  X(QRAddArchProcessExtName) \
  X(QRAddArchProcessExcludeExtName) \
  X(QRCleanVirus) \
  X(QRCleanEncryptedVirus) \
  X(QRClearArchProcessExcludeExtNameTable) \
  X(QRClearArchProcessExtNameTable) \
  X(QRClearProcessExcludeExtNameTable) \
  X(QRClearProcessExtNameTable) \
  X(QRDeleteArchProcessExcludeExtName) \
  X(QRDeleteArchProcessExtName) \
  X(QRDeleteProcessExcludeExtName) \
  X(QRDeleteProcessExtName) \
  X(QRFindNewestPattern) \
  X(QRGetArchProcessExcludeExtName) \
  X(QRGetArchProcessExtName) \
  X(QRGetArchProcessExcludeExtNumber) \
  X(QRGetArchProcessExtNumber) \
  X(QRGetArchProcessExtTableSize) \
  X(QRGetCurrentPatternFileVersion) \
  X(QRGetDecodeFlag) \
  X(QRGetDecompressLayer) \
  X(QRGetDetectableVirusNumber) \
  X(QRGetDefaultHospitalPath) \
  X(QRGetDefaultPatternFile) \
  X(QRGetDefaultPatternPath) \
  X(QRGetDefaultTempPath) \
  X(QRGetExpandLiteFlag) \
  X(QRGetExtractArchiveFlag) \
  X(QRGetExtractPath) \
  X(QRGetScanGenericMacroFlag) \
  X(QRGetVirusPatternInfo) \
  X(QRGetPatternPath) \
  X(QRGetProcessExcludeExtName) \
  X(QRGetProcessExtName) \
  X(QRGetProcessExcludeExtNumber) \
  X(QRGetProcessExtNumber) \
  X(QRGetProcessExtTableSize) \
  X(QRGetProcessAllFileFlag) \
  X(QRGetProcessAllFileInArcFlag) \
  X(QRGetProcessAllSubDirFlag) \
  X(QRGetScanBPFlag) \
  X(QRGetScanMacroFlag) \
  X(QRGetStripMacroFlag) \
  X(QRGetScanMemoryFlag) \
  X(QRGetScanTask) \
  X(QRGetScanTaskStatus) \
  X(QRGetSoftMiceFlag) \
  X(QRGetTempPath) \
  X(QRGetVirusAction) \
  X(QRGetVirusHospitalPath) \
  X(QRQuit) \
  X(QRReadVirusPattern) \
  X(QRResetScanCounter) \
  X(QRScanBP) \
  X(QRScanDir) \
  X(QRScanFile) \
  X(QRScanFileFD) \
  X(QRScanResource) \
  X(QRSetDecodeFlag) \
  X(QRSetDecompressLayer) \
  X(QRSetDefaultHospitalPath) \
  X(QRSetDefaultPatternFile) \
  X(QRSetDefaultPatternPath) \
  X(QRSetDefaultTempPath) \
  X(QRSetExpandLiteFlag) \
  X(QRSetExtractArchiveFlag) \
  X(QRSetExtractPath) \
  X(QRSetPatternPath) \
  X(QRSetPreExtractArchFunc) \
  X(QRSetProcessAllFileFlag) \
  X(QRSetProcessAllFileInArcFlag) \
  X(QRSetProcessAllSubDirFlag) \
  X(QRSetProcessFileCallBackFunc) \
  X(QRSetAskActionFunc) \
  X(QRSetPostExtractArchFunc) \
  X(QRSetScanBPFlag) \
  X(QRSetScanGenericMacroFlag) \
  X(QRSetScanMacroFlag) \
  X(QRSetScanMemoryFlag) \
  X(QRSetSoftMiceFlag) \
  X(QRSetTempPath) \
  X(QRSetVirusAction) \
  X(QRSetVirusHospitalPath) \
  X(QRVirusScanFile) \
  X(QRVirusScanFileWithoutFNFilter) \
  X(QRGetScanJavaFlag) \
  X(QRSetScanJavaFlag) \
  X(QRGetVirusInfo) \
  X(QRSearchProcessExcludeExtName) \
  X(QRSearchArchProcessExcludeExtName) \
  X(QRSearchArchProcessExtName) \
  X(_QRIScanGetVirusInfo) \
  X(_QRIScanGetVirusInfoEx) \
  X(_QRIScanEnableSignature) \
  X(QRSetOleEmbedScanLayer) \
  X(QRGetOleEmbedScanLayer) \
  X(QRSetRTFScanLayer) \
  X(QRGetRTFScanLayer) \
  X(QRSetMsgScanLayer) \
  X(QRGetMsgScanLayer) \
  X(QRSetExtractFileCountLimit) \
  X(QRGetExtractFileCountLimit) \
  X(QRSetExtractFileRatioLimit) \
  X(QRGetExtractFileRatioLimit) \
  X(QRCheckPatternFile) \
  X(QRGetPatternList) \
  X(QRGetLastPattern) \
  X(QRDeleteUnusedPattern) \
  X(QRPatternVersionToString) \
  X(QRStringToPatternVersion) \
  X(QRSetScriptTrapFlag) \
  X(QRGetScriptTrapFlag) \
  X(QRSetEncodeAction) \
  X(QRAddDataType) \
  X(QRArchFileNeedProcess) \
  X(QRBackupQRCData) \
  X(QRBaseName) \
  X(QRCalculateCRC) \
  X(QRCharType) \
  X(QRCloseFile) \
  X(QRCloseResource) \
  X(QRConvertCharacter) \
  X(QRCopyFile) \
  X(QRCopyFileFD) \
  X(QRCrc32) \
  X(QRCreateDirectoryTree) \
  X(QRDataType) \
  X(QRDataTypeFD) \
  X(QRDCIsCompressed) \
  X(QRDecompress) \
  X(QRDecompressFile) \
  X(QRDelDataType) \
  X(QRDisablePattern) \
  X(QRFileNeedProcess) \
  X(QRFileType) \
  X(QRFindFirst) \
  X(QRFindNext) \
  X(QRFormatDate) \
  X(QRFormatDateTime) \
  X(QRFreePatternList) \
  X(QRFreePatternNode) \
  X(QRGetCharacterEnvType) \
  X(QRGetConfChangeFlag) \
  X(QRGetDataTypeInfo) \
  X(QRGetDebug) \
  X(QRGetKeepDecompressFileFlag) \
  X(QRGetLogFilePath) \
  X(QRGetLogFlag) \
  X(QRGetPatternHandle) \
  X(QRGetSmartDecompressFlag) \
  X(QRGetUserName) \
  X(QRGetVerboseLevel) \
  X(QRGetVolume) \
  X(QRGetQRCInfo) \
  X(QRGetQRDebug) \
  X(QRGetQRVerboseLevel) \
  X(QRIsDir) \
  X(QRIsFullPathName) \
  X(QRIsTwoByteWord) \
  X(QRLog) \
  X(QRLseekResource) \
  X(QRMatch) \
  X(QRMergeDir) \
  X(QRMkdir) \
  X(QRNoVolumeName) \
  X(QROpenFile) \
  X(QROpenResource) \
  X(QRProcessDir) \
  X(QRProcessFile) \
  X(QRReadFile) \
  X(QRReadLog) \
  X(QRReadPattern) \
  X(QRReadResource) \
  X(QRRemoveWhiteChar) \
  X(QRResetConfChangeFlag) \
  X(QRResourceDataType) \
  X(QRResourceSize) \
  X(QRSeekFile) \
  X(QRSetCharacterEnvType) \
  X(QRSetCountFileFlag) \
  X(QRSetDataTypeInfo) \
  X(QRGetRedAlertFlag) \
  X(QRSetRedAlertFlag) \
  X(QRSetKeepDecompressFileFlag) \
  X(QRSetLogFilePath) \
  X(QRSetLogFilePathFunc) \
  X(QRSetLogFlag) \
  X(QRSetDebug) \
  X(QRSetSmartDecompressFlag) \
  X(QRSetUserLogFunc) \
  X(QRSetVerboseLevel) \
  X(QRSetVolume) \
  X(QRSetQRCInfo) \
  X(QRSetQRDebug) \
  X(QRSetQRVerboseLevel) \
  X(QRSizeOfFile) \
  X(QRStoreQRCData) \
  X(QRStricmp) \
  X(QRStrip) \
  X(QRStrnicmp) \
  X(QRSwapLong) \
  X(QRSwapLongTable) \
  X(QRSwapShort) \
  X(QRSwapShortTable) \
  X(QRToLowerString) \
  X(QRToUpperString) \
  X(QRVirusScan) \
  X(QRWriteFile) \
  X(QRWriteResource) \
  X(QRGetVirusNameInfo) \
  X(QRGetVirusNameInfoEx) \
  X(QRSetRenameFileNameFunc) \
  X(QRIsNewerEngine) \
  X(QRGetCleanBackupFlag) \
  X(QRSetCleanBackupFlag) \
  X(QRRemoveAllTempFile) \
  X(QRReadPatternInFile) \
  X(QRDelUserDecodeFunc) \
  X(QRSetUserDecodeFunc) \
  X(QRGetEncryptTempFileFlag) \
  X(QRSetEncryptTempFileFlag) \
  X(QRSetMemoryDecompressSize) \
  X(QRSetExtractFileSizeLimit) \
  X(QRGetExtractFileSizeLimit) \
  X(QRGetMemoryDecompressSize) \
  X(QRSetHeuristicLevel) \
  X(QRGetHeuristicLevel) \
  X(QRGetGenericVirusReport) \
  X(QRGetCleanZipFlag) \
  X(QRSetCleanZipFlag) \
  X(QRUpdateZip) \
  X(QRGetExtractAmgFlag) \
  X(QRSetExtractAmgFlag) \
  X(QRGetDefaultExtListSize) \
  X(QRGetDefaultExtList) \
  X(QRGetBackupEncodeFlag) \
  X(QRSetBackupEncodeFlag) \
  X(QRBackupFile) \
  X(QREncBackupFile) \
  X(QRRestoreFile) \
  X(QRGetBackupFileInfo) \
  X(QRGetDefaultExcludeExtListSize) \
  X(QRGetDefaultExcludeExtList) \
  X(QRGetVirusPatternInformation) \
  X(QRGetCurrentPatternFileInternalVersion) \
  X(QRGetPatternInternalVersion) \
  X(QRGetMultiPatternFilesInfo)

/* For QRInit this expands to "extern decltype(&::QRInit) dynamic_QRInit;". The operand of decltype
   is not evaluated, so the prototype supplies the type without making the linker look for the
   engine's symbol. The prototype must be visible through qore.h and must not be overloaded, or the
   type cannot be formed. */
#define KV_QORE_DECLARE(name) extern decltype(&::name) dynamic_##name;
/* These are declarations without storage; each pointer used needs one definition in a source file.
   A name added to the list also changes the number of lookups, which is a literal below and has to
   be adjusted with it. */
KV_QORE_FUNCTIONS(KV_QORE_DECLARE)
#undef KV_QORE_DECLARE

/* The names in the order they are looked up (QRInit twice). */
#define KV_QORE_LOOKUPS 252
extern const char* const kvQoreLookupOrder[KV_QORE_LOOKUPS];

/* 0 on success, 65535 on any failure. */
uint16_t QORE_dynamic_load(const char* libraryPath, QoreCallRecord* rec);
/* Gets no path of its own and so depends on a record that QORE_dynamic_load has already filled. */
uint16_t QORE_dynamic_mapfunctions(QoreCallRecord* rec);
/* kvQrCall tests for null and nothing else, so an address kept from before the unload would still
   pass its test. No engine call may be made through such a pointer. */
uint16_t QORE_dynamic_unload(QoreCallRecord* rec);
/* 1 when the call library can open the engine library file; binds nothing. */
int QORE_dynamic_load_probe(const char* libraryPath, QoreCallRecord* scratch);
/* Console line "Scanengine library not found, terminating"; -1. */
int no_function(void);

#ifdef __cplusplus
}

/* Calls an engine function through the table; a function the bound library
 * lacks is never called: the console gets no_function's line and the caller
 * an error result (-1, or null for pointer results). */
template <typename F, typename... A>
inline auto kvQrCall(F f, A... args) -> decltype(f(args...)) {
  using R = decltype(f(args...));
  /* Arguments arrive by value, so a structure the engine is to fill must be passed by its address.
     f is itself a copy of the table entry, which makes the pointer tested here the same one that
     is called below. */
  if (!f) {
    /* The return value is dropped, because the caller needs an error value of type R rather than
       this function's int. */
    no_function();
    /* The branches not chosen are discarded at compile time; with a plain if, the cast of -1 would
       also have to compile for void and pointer results. For an unsigned 32-bit result -1 becomes
       4294967295, which a test for "less than 0" does not catch. */
    if constexpr (std::is_void_v<R>)
      return;
    else if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return static_cast<R>(-1);
  }
  return f(args...);
}
/* QRCALL(QRGetQRCInfo, &info) becomes kvQrCall(dynamic_QRGetQRCInfo, &info). The name is pasted as
   written, so it cannot be a variable. The ## before __VA_ARGS__ drops the comma when a function
   takes no arguments. */
#define QRCALL(name, ...) kvQrCall(dynamic_##name, ##__VA_ARGS__)
#endif

#endif
