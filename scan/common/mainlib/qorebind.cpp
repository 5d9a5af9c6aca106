// Binding of the scan engine's functions through the engine call library.
#include "qorebind.h"

#include <cstring>

#include "kvtext.h"
#include "notesapi.h"

// Keeps one global pointer per engine function and fills them by asking a separately loaded call
// library for each name. Loading opens the call library, has it open the engine, then walks the
// name table and stores the answers; unloading sends the unload command, frees the call library
// and sets the pointers back to null. Commands, library path and results travel in the caller's
// QoreCallRecord, which also keeps the module and entry that the unload needs. The pointers belong
// to the process and not to a record, so a second load replaces the bindings of the first. The
// probe tries a library without touching the pointers.
#define KV_QORE_DEFINE(name) decltype(&::name) dynamic_##name = nullptr;
// The same list is expanded for the definitions here, for storing and for clearing, so a function
// added to it takes part in all three. Its name must also stand in kvQoreLookupOrder, or nothing
// fills its pointer and it stays null.
KV_QORE_FUNCTIONS(KV_QORE_DEFINE)
#undef KV_QORE_DEFINE

const char* const kvQoreLookupOrder[KV_QORE_LOOKUPS] = {
    "QRInit",
    "QRActOnFile",
    "QRAddProcessExtName",
    "QRAddProcessExcludeExtName",
    "QRAddArchProcessExtName",
    "QRAddArchProcessExcludeExtName",
    "QRCleanVirus",
    "QRCleanEncryptedVirus",
    "QRClearArchProcessExcludeExtNameTable",
    "QRClearArchProcessExtNameTable",
    "QRClearProcessExcludeExtNameTable",
    "QRClearProcessExtNameTable",
    "QRDeleteArchProcessExcludeExtName",
    "QRDeleteArchProcessExtName",
    "QRDeleteProcessExcludeExtName",
    "QRDeleteProcessExtName",
    "QRFindNewestPattern",
    "QRGetArchProcessExcludeExtName",
    "QRGetArchProcessExtName",
    "QRGetArchProcessExcludeExtNumber",
    "QRGetArchProcessExtNumber",
    "QRGetArchProcessExtTableSize",
    "QRGetCurrentPatternFileVersion",
    "QRGetDecodeFlag",
    "QRGetDecompressLayer",
    "QRGetDetectableVirusNumber",
    "QRGetDefaultHospitalPath",
    "QRGetDefaultPatternFile",
    "QRGetDefaultPatternPath",
    "QRGetDefaultTempPath",
    "QRGetExpandLiteFlag",
    "QRGetExtractArchiveFlag",
    "QRGetExtractPath",
    "QRGetScanGenericMacroFlag",
    "QRGetVirusPatternInfo",
    "QRGetPatternPath",
    "QRGetProcessExcludeExtName",
    "QRGetProcessExtName",
    "QRGetProcessExcludeExtNumber",
    "QRGetProcessExtNumber",
    "QRGetProcessExtTableSize",
    "QRGetProcessAllFileFlag",
    "QRGetProcessAllFileInArcFlag",
    "QRGetProcessAllSubDirFlag",
    "QRGetScanBPFlag",
    "QRGetScanMacroFlag",
    "QRGetStripMacroFlag",
    "QRGetScanMemoryFlag",
    "QRGetScanTask",
    "QRGetScanTaskStatus",
    "QRGetSoftMiceFlag",
    "QRGetTempPath",
    "QRGetVirusAction",
    "QRGetVirusHospitalPath",
    "QRInit",
    "QRQuit",
    "QRReadVirusPattern",
    "QRResetScanCounter",
    "QRScanBP",
    "QRScanDir",
    "QRScanFile",
    "QRScanFileFD",
    "QRScanResource",
    "QRSetDecodeFlag",
    "QRSetDecompressLayer",
    "QRSetDefaultHospitalPath",
    "QRSetDefaultPatternFile",
    "QRSetDefaultPatternPath",
    "QRSetDefaultTempPath",
    "QRSetExpandLiteFlag",
    "QRSetExtractArchiveFlag",
    "QRSetExtractPath",
    "QRSetPatternPath",
    "QRSetPreExtractArchFunc",
    "QRSetProcessAllFileFlag",
    "QRSetProcessAllFileInArcFlag",
    "QRSetProcessAllSubDirFlag",
    "QRSetProcessFileCallBackFunc",
    "QRSetAskActionFunc",
    "QRSetPostExtractArchFunc",
    "QRSetScanBPFlag",
    "QRSetScanGenericMacroFlag",
    "QRSetScanMacroFlag",
    "QRSetScanMemoryFlag",
    "QRSetSoftMiceFlag",
    "QRSetTempPath",
    "QRSetVirusAction",
    "QRSetVirusHospitalPath",
    "QRVirusScanFile",
    "QRVirusScanFileWithoutFNFilter",
    "QRGetScanJavaFlag",
    "QRSetScanJavaFlag",
    "QRGetVirusInfo",
    "QRSearchProcessExcludeExtName",
    "QRSearchArchProcessExcludeExtName",
    "QRSearchArchProcessExtName",
    "_QRIScanGetVirusInfo",
    "_QRIScanGetVirusInfoEx",
    "_QRIScanEnableSignature",
    "QRSetOleEmbedScanLayer",
    "QRGetOleEmbedScanLayer",
    "QRSetRTFScanLayer",
    "QRGetRTFScanLayer",
    "QRSetMsgScanLayer",
    "QRGetMsgScanLayer",
    "QRSetExtractFileCountLimit",
    "QRGetExtractFileCountLimit",
    "QRSetExtractFileRatioLimit",
    "QRGetExtractFileRatioLimit",
    "QRCheckPatternFile",
    "QRGetPatternList",
    "QRGetLastPattern",
    "QRDeleteUnusedPattern",
    "QRPatternVersionToString",
    "QRStringToPatternVersion",
    "QRSetScriptTrapFlag",
    "QRGetScriptTrapFlag",
    "QRSetEncodeAction",
    "QRAddDataType",
    "QRArchFileNeedProcess",
    "QRBackupQRCData",
    "QRBaseName",
    "QRCalculateCRC",
    "QRCharType",
    "QRCloseFile",
    "QRCloseResource",
    "QRConvertCharacter",
    "QRCopyFile",
    "QRCopyFileFD",
    "QRCrc32",
    "QRCreateDirectoryTree",
    "QRDataType",
    "QRDataTypeFD",
    "QRDCIsCompressed",
    "QRDecompress",
    "QRDecompressFile",
    "QRDelDataType",
    "QRDisablePattern",
    "QRFileNeedProcess",
    "QRFileType",
    "QRFindFirst",
    "QRFindNext",
    "QRFormatDate",
    "QRFormatDateTime",
    "QRFreePatternList",
    "QRFreePatternNode",
    "QRGetCharacterEnvType",
    "QRGetConfChangeFlag",
    "QRGetDataTypeInfo",
    "QRGetDebug",
    "QRGetKeepDecompressFileFlag",
    "QRGetLogFilePath",
    "QRGetLogFlag",
    "QRGetPatternHandle",
    "QRGetSmartDecompressFlag",
    "QRGetUserName",
    "QRGetVerboseLevel",
    "QRGetVolume",
    "QRGetQRCInfo",
    "QRGetQRDebug",
    "QRGetQRVerboseLevel",
    "QRIsDir",
    "QRIsFullPathName",
    "QRIsTwoByteWord",
    "QRLog",
    "QRLseekResource",
    "QRMatch",
    "QRMergeDir",
    "QRMkdir",
    "QRNoVolumeName",
    "QROpenFile",
    "QROpenResource",
    "QRProcessDir",
    "QRProcessFile",
    "QRReadFile",
    "QRReadLog",
    "QRReadPattern",
    "QRReadResource",
    "QRRemoveWhiteChar",
    "QRResetConfChangeFlag",
    "QRResourceDataType",
    "QRResourceSize",
    "QRSeekFile",
    "QRSetCharacterEnvType",
    "QRSetCountFileFlag",
    "QRSetDataTypeInfo",
    "QRGetRedAlertFlag",
    "QRSetRedAlertFlag",
    "QRSetKeepDecompressFileFlag",
    "QRSetLogFilePath",
    "QRSetLogFilePathFunc",
    "QRSetLogFlag",
    "QRSetDebug",
    "QRSetSmartDecompressFlag",
    "QRSetUserLogFunc",
    "QRSetVerboseLevel",
    "QRSetVolume",
    "QRSetQRCInfo",
    "QRSetQRDebug",
    "QRSetQRVerboseLevel",
    "QRSizeOfFile",
    "QRStoreQRCData",
    "QRStricmp",
    "QRStrip",
    "QRStrnicmp",
    "QRSwapLong",
    "QRSwapLongTable",
    "QRSwapShort",
    "QRSwapShortTable",
    "QRToLowerString",
    "QRToUpperString",
    "QRVirusScan",
    "QRWriteFile",
    "QRWriteResource",
    "QRGetVirusNameInfo",
    "QRGetVirusNameInfoEx",
    "QRSetRenameFileNameFunc",
    "QRIsNewerEngine",
    "QRGetCleanBackupFlag",
    "QRSetCleanBackupFlag",
    "QRRemoveAllTempFile",
    "QRReadPatternInFile",
    "QRDelUserDecodeFunc",
    "QRSetUserDecodeFunc",
    "QRGetEncryptTempFileFlag",
    "QRSetEncryptTempFileFlag",
    "QRSetMemoryDecompressSize",
    "QRSetExtractFileSizeLimit",
    "QRGetExtractFileSizeLimit",
    "QRGetMemoryDecompressSize",
    "QRSetHeuristicLevel",
    "QRGetHeuristicLevel",
    "QRGetGenericVirusReport",
    "QRGetCleanZipFlag",
    "QRSetCleanZipFlag",
    "QRUpdateZip",
    "QRGetExtractAmgFlag",
    "QRSetExtractAmgFlag",
    "QRGetDefaultExtListSize",
    "QRGetDefaultExtList",
    "QRGetBackupEncodeFlag",
    "QRSetBackupEncodeFlag",
    "QRBackupFile",
    "QREncBackupFile",
    "QRRestoreFile",
    "QRGetBackupFileInfo",
    "QRGetDefaultExcludeExtListSize",
    "QRGetDefaultExcludeExtList",
    "QRGetVirusPatternInformation",
    "QRGetCurrentPatternFileInternalVersion",
    "QRGetPatternInternalVersion",
    "QRGetMultiPatternFilesInfo"};

namespace {
// The name itself is the command; the call library answers through rec->result.
void* lookup(QoreCallRecord* rec, const char* name) {
  kvCopy(rec->command, name, sizeof rec->command);
  // Cleared before the call, so that a name the entry does not answer gives null and not the
  // address found for the name before it.
  rec->result = nullptr;
  if (rec->entry) rec->entry(rec);
  return rec->result;
}

// P is deduced from the pointer passed in, so one template casts the untyped address to whatever
// signature that function has.
template <typename P>
void store(P& slot, void* value) {
  slot = reinterpret_cast<P>(value);
}
}  // namespace

// The binding tests expect this message and -1 from a QRCALL whose pointer is null. The text
// speaks of terminating, but the process goes on and the caller has to handle the -1.
int no_function(void) {
  AddInLogMessageText("%s", NOERROR, "Scanengine library not found, terminating");
  return -1;
}

// A name the engine lacks does not fail the mapping: its null is stored like an address, which
// also wipes a pointer left from an earlier load. QRInit stands in the table twice, so it is
// looked up twice and the second answer stays. A name in the table without a function in the list
// is looked up and dropped.
uint16_t QORE_dynamic_mapfunctions(QoreCallRecord* rec) {
  for (const char* name : kvQoreLookupOrder) {
    void* p = lookup(rec, name);
#define KV_QORE_STORE(fn) \
    if (std::strcmp(name, #fn) == 0) { store(dynamic_##fn, p); continue; }
    // Becomes one comparison per function: for QRInit it tests the name against "QRInit" and
    // stores into dynamic_QRInit. The continue then moves on to the next name of the table.
    KV_QORE_FUNCTIONS(KV_QORE_STORE)
#undef KV_QORE_STORE
  }
  return 0;
}

// Returns 0 once the engine is open and 65535 on failure. A failure after the call library was
// loaded leaves it bound in rec, so the caller still has to call QORE_dynamic_unload. A record
// that is already bound must be unloaded first, since its module handle is overwritten here.
uint16_t QORE_dynamic_load(const char* libraryPath, QoreCallRecord* rec) {
  char name[256];
  // The Notes API takes its strings in LMBCS.
  kvToLmbcs("qorecall", name, sizeof name);
  // With the module null, an unload after a failed OSLoadLibrary returns at once and does not call
  // an entry left from an earlier load.
  rec->notesModule = nullptr;
  rec->libraryHandle = nullptr;
  HMODULE module = nullptr;
  void* entry = nullptr;
  STATUS st = OSLoadLibrary(name, 0, &module, &entry);
  if (st != NOERROR) {
    char text[256];
    kvErrorText(st, text, sizeof text);
    AddInLogMessageText("%s", NOERROR, text);
    AddInLogMessageText("%s", NOERROR, name);
    return 65535;
  }
  // Stored ahead of the two checks below, so that the unload can free the module when either of
  // them fails.
  rec->notesModule = module;
  rec->entry = reinterpret_cast<int32_t (*)(QoreCallRecord*)>(entry);
  if (!rec->entry) return 65535;
  // Command and path must both be in the record before the entry runs, as the record is its one
  // argument.
  kvCopy(rec->command, "QORE_CALL_INIT", sizeof rec->command);
  kvCopy(rec->libraryPath, libraryPath, sizeof rec->libraryPath);
  rec->entry(rec);
  // The handle, not the return value of the entry, tells whether the engine library was opened.
  if (!rec->libraryHandle) return 65535;
  QORE_dynamic_mapfunctions(rec);
  return 0;
}

// Returns 0 in all cases. A null record, a zeroed one or one already unloaded is left as it is, so
// callers may unload without knowing whether the load succeeded.
uint16_t QORE_dynamic_unload(QoreCallRecord* rec) {
  if (!rec || !rec->notesModule) return 0;
  // The entry is code inside the module, so the engine has to be released through it before the
  // module is freed.
  if (rec->entry) {
    kvCopy(rec->command, "QORE_UNLOAD", sizeof rec->command);
    rec->entry(rec);
  }
  if (rec->notesModule) {
    OSFreeLibrary(static_cast<HMODULE>(rec->notesModule));
    // This field, not the entry, marks a record as bound; null makes a second unload do nothing.
    rec->notesModule = nullptr;
  }
  // Nothing of the unloaded library is called, should the next load fail.
#define KV_QORE_CLEAR(fn) dynamic_##fn = nullptr;
  KV_QORE_FUNCTIONS(KV_QORE_CLEAR)
#undef KV_QORE_CLEAR
  return 0;
}

// Returns 1 if the library at libraryPath can be opened as an engine, else 0, and releases both
// libraries again. It overwrites the entry, command, path and handle in rec, so pass a record that
// is not bound. The module stays in a local variable, so a later QORE_dynamic_unload on a fresh
// record finds nothing to free.
int QORE_dynamic_load_probe(const char* libraryPath, QoreCallRecord* rec) {
  char name[256];
  kvToLmbcs("qorecall", name, sizeof name);
  HMODULE module = nullptr;
  void* entry = nullptr;
  if (OSLoadLibrary(name, 0, &module, &entry) != NOERROR) return 0;
  int ok = 0;
  if (entry) {
    rec->entry = reinterpret_cast<int32_t (*)(QoreCallRecord*)>(entry);
    kvCopy(rec->command, "QORE_CALL_INIT", sizeof rec->command);
    kvCopy(rec->libraryPath, libraryPath, sizeof rec->libraryPath);
    rec->libraryHandle = nullptr;
    rec->entry(rec);
    // Read before the unload command, which sets the handle back to null.
    ok = rec->libraryHandle != nullptr;
    // Sent after a failed init too; the result is already held in ok.
    kvCopy(rec->command, "QORE_UNLOAD", sizeof rec->command);
    rec->entry(rec);
  }
  OSFreeLibrary(module);
  return ok;
}
