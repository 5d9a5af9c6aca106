#include "fxh/fx_helpr.h"

#include <cstring>
#include <new>

#include "fx/fx_charset.h"
#include "fx/fx_error.h"
#include "fxh/exported_field.h"
#include "fxh/f_ini.h"

namespace {

const int32_t kBadArgument = FX_STATUS(FXERR_BAD_ARGUMENT);
const int32_t kNoMemory = FX_STATUS(FXERR_NO_MEMORY);
const int32_t kMalformed = FX_STATUS(FXERR_MALFORMED_TEXT);
const int32_t kNoFilters = FX_STATUS(0x1306);
const int32_t kNoConverter = FX_STATUS(0x1301);

CScanOption* scanOption(const tagFxData* h) {
  return h && h->kind == FXH_DATA_SCAN_OPTION ? static_cast<CScanOption*>(h->object) : nullptr;
}

CFilterOption* filterOption(const tagFxData* h) {
  return h && h->kind == FXH_DATA_FILTER_OPTION ? static_cast<CFilterOption*>(h->object) : nullptr;
}

// The argument check comes first and replaces an earlier error; then a
// negative word stops the call.
bool checked(int32_t* st, bool argsOk) {
  if (!st) return false;
  if (!argsOk) {
    *st = kBadArgument;
    return false;
  }
  return *st >= 0;
}

int copyName(const cString& name, char* buffer, int length) {
  size_t n = name.length();
  if (n > size_t(length - 1)) n = size_t(length - 1);
  std::memcpy(buffer, name.c_str(), n);
  buffer[n] = 0;
  return int(n);
}

void writeIni(const char* section, const char* key, const char* value) {
  f_ini ini("VxFltx.ini", true, true);
  ini.write_str(section, key, value);
}

}  // namespace

void libfx_helpr(int* major, int* minor, int* build, int* revision) {
  if (major) *major = 5;
  if (minor) *minor = 22;
  if (build) *build = 0;
  if (revision) *revision = 1032;
}

// ---- engine life cycle

void fx_hf_staticInit(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists, int count,
                      FxLockOp lockOp, FxQueryDirtyBit query, const char* enginePath, void* extra) {
  tagFxSRoot* root = CScanOption::ComposeSettingInfoPlus(spamLists, count);
  if (!root) {
    *st = kMalformed;
    return;
  }
  writeIni("QORE", "Path", enginePath ? enginePath : "");
  vxfx_startup(global, root, lockOp, query, st, extra);
  CScanOption::DeleteSettingInfoPlus(root);
}

void vxfx_hf_staticInit(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists, int count,
                        FxLockOp lockOp, FxQueryDirtyBit query, const char* enginePath, void* extra) {
  if (checked(st, global && spamLists)) fx_hf_staticInit(st, global, spamLists, count, lockOp, query, enginePath, extra);
}

void fx_hf_staticUpdate(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists, int count) {
  tagFxSRoot* root = CScanOption::ComposeSettingInfoPlus(spamLists, count);
  if (!root) {
    *st = kMalformed;
    return;
  }
  vxfx_reset(global, root, st);
  CScanOption::DeleteSettingInfoPlus(root);
}

void vxfx_hf_staticUpdate(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists,
                          int count) {
  if (checked(st, global && spamLists)) fx_hf_staticUpdate(st, global, spamLists, count);
}

void fx_hf_staticCleanup(int32_t* st) {
  int32_t keep = *st;
  vxfx_cleanup(st);
  if (keep < 0) *st = keep;
}

void vxfx_hf_staticCleanup(int32_t* st) {
  if (st) fx_hf_staticCleanup(st);
}

void fx_hf_debugFlag(int32_t* st, char on, uint16_t level, const char* logPath, void* word1, void* word2) {
  {
    f_ini ini("VxFltx.ini", true, true);
    ini.write_str("debug", "log_path", logPath);
    ini.write_str("debug", "remain_days", "1");
  }
  vxfx_debugFlag(on, level, reinterpret_cast<FxTraceCheck>(word1), word2, nullptr, nullptr);
}

void vxfx_hf_debugFlag(int32_t* st, char on, uint16_t level, const char* logPath, void* word1, void* word2) {
  if (checked(st, logPath != nullptr)) fx_hf_debugFlag(st, on, level, logPath, word1, word2);
}

// ---- scan options

tagFxData* fx_hf_allocScanOption(int32_t* st, const char* charset, const char* name) {
  auto* so = new (std::nothrow) CScanOption(false);
  auto* h = so ? new (std::nothrow) tagFxData{FXH_DATA_SCAN_OPTION, so} : nullptr;
  if (!h || !so->GetSettingRoot()) {
    delete so;
    delete h;
    *st = kNoMemory;
    return nullptr;
  }
  so->SetScanOptionName(name, charset);
  return h;
}

tagFxData* vxfx_hf_allocScanOption(int32_t* st, const char* charset, const char* name) {
  return checked(st, charset && name) ? fx_hf_allocScanOption(st, charset, name) : nullptr;
}

int fx_hf_getScanOptionUtf8Name(int32_t* st, tagFxData* so, char* buffer, int length) {
  return copyName(scanOption(so)->GetScanOptionUtf8Name(), buffer, length);
}

int vxfx_hf_getScanOptionUtf8Name(int32_t* st, tagFxData* so, char* buffer, int length) {
  return checked(st, scanOption(so) && buffer && length >= 1) ? fx_hf_getScanOptionUtf8Name(st, so, buffer, length)
                                                              : 0;
}

void fx_hf_addFiltertoScanOption(int32_t* st, tagFxData* so, tagFxData* filter) {
  try {
    if (!scanOption(so)->AddFilter(filter)) *st = kMalformed;
  } catch (const CFxError& e) {
    *st = e.GetErrorCode();
  }
}

void vxfx_hf_addFiltertoScanOption(int32_t* st, tagFxData* so, tagFxData* filter) {
  if (checked(st, scanOption(so) && filterOption(filter))) fx_hf_addFiltertoScanOption(st, so, filter);
}

void fx_hf_freeScanOption(int32_t* st, tagFxData* so) {
  delete scanOption(so);
  delete so;
}

void vxfx_hf_freeScanOption(int32_t* st, tagFxData* so) {
  if (!st || *st < 0 || !so) return;
  if (!scanOption(so)) {
    *st = kBadArgument;
    return;
  }
  fx_hf_freeScanOption(st, so);
}

void fx_hf_saveScanOptionToString(int32_t* st, tagFxData* so, char** text) {
  *text = nullptr;
  try {
    *text = scanOption(so)->GenScanOptionString();
  } catch (const CFxError& e) {
    *st = e.GetErrorCode();
  }
}

void vxfx_hf_saveScanOptionToString(int32_t* st, tagFxData* so, char** text) {
  if (checked(st, scanOption(so) && text)) fx_hf_saveScanOptionToString(st, so, text);
}

tagFxData* fx_hf_importScanOptionFromString(int32_t* st, const char* text) {
  auto* so = new (std::nothrow) CScanOption(true);
  auto* h = so ? new (std::nothrow) tagFxData{FXH_DATA_SCAN_OPTION, so} : nullptr;
  if (!h) {
    delete so;
    *st = kNoMemory;
    return nullptr;
  }
  try {
    so->ImportScanOptionString(text);
    return h;
  } catch (const CFxError& e) {
    *st = e.GetErrorCode();
  }
  delete so;
  delete h;
  return nullptr;
}

tagFxData* vxfx_hf_importScanOptionFromString(int32_t* st, const char* text) {
  return checked(st, text != nullptr) ? fx_hf_importScanOptionFromString(st, text) : nullptr;
}

void fx_hf_dumpScanOption(int32_t* st, tagFxData* so, uint16_t mode, const char* file) {
  try {
    scanOption(so)->DumpScanOptionString(mode == 0 ? file : nullptr);
  } catch (const CFxError& e) {
    *st = e.GetErrorCode();
  }
}

void vxfx_hf_dumpScanOption(int32_t* st, tagFxData* so, uint16_t mode, const char* file) {
  if (checked(st, scanOption(so) && (mode == 1 || (mode == 0 && file)))) fx_hf_dumpScanOption(st, so, mode, file);
}

int fx_hf_getFilterNo(int32_t* st, tagFxData* so) { return int(scanOption(so)->GetFilterCount()); }

int vxfx_hf_getFilterNo(int32_t* st, tagFxData* so) {
  return checked(st, scanOption(so) != nullptr) ? fx_hf_getFilterNo(st, so) : 0;
}

tagFxData* fx_hf_getFilterByIndex(int32_t* st, tagFxData* so, int index) {
  return scanOption(so)->GetFilterByIndex(uint32_t(index));
}

tagFxData* vxfx_hf_getFilterByIndex(int32_t* st, tagFxData* so, int index) {
  if (!checked(st, scanOption(so) && index >= 0)) return nullptr;
  tagFxData* h = fx_hf_getFilterByIndex(st, so, index);
  if (!h) *st = kBadArgument;  // no filter with that index
  return h;
}

int fx_hf_getFilterUtf8NameByIndex(int32_t* st, tagFxData* so, int index, char* buffer, int length,
                                   uint32_t* kind) {
  return copyName(scanOption(so)->GetFilterUtf8NameByIndex(uint32_t(index), kind), buffer, length);
}

int vxfx_hf_getFilterUtf8NameByIndex(int32_t* st, tagFxData* so, int index, char* buffer, int length,
                                     uint32_t* kind) {
  return checked(st, scanOption(so) && index >= 0 && buffer && length >= 1 && kind)
             ? fx_hf_getFilterUtf8NameByIndex(st, so, index, buffer, length, kind)
             : 0;
}

uint32_t fx_hf_getFilterType(int32_t* st, tagFxData* filter) { return filterOption(filter)->m_uiKind; }

uint32_t vxfx_hf_getFilterType(int32_t* st, tagFxData* filter) {
  return checked(st, filterOption(filter) != nullptr) ? fx_hf_getFilterType(st, filter) : 0;
}

// ---- tokens, synonyms, releases

void fx_hf_freeFxExpVecParm(int32_t* st, tagFxExpVecParm* exps) { CFilterOption::FreeFxExpVecParm(exps); }
void vxfx_hf_freeFxExpVecParm(int32_t* st, tagFxExpVecParm* exps) {
  if (checked(st, true)) fx_hf_freeFxExpVecParm(st, exps);
}

int fx_hf_parseExpTokens(int32_t* st, const char* expression, char** tokens) {
  return CFilterOption::ParseExpTokens(expression, tokens);
}
int vxfx_hf_parseExpTokens(int32_t* st, const char* expression, char** tokens) {
  return checked(st, expression && tokens) ? fx_hf_parseExpTokens(st, expression, tokens) : 0;
}

int fx_hf_querySynonym(int32_t* st, const char* word, char** synonyms, const char* dictPath) {
  return CFilterOption::QuerySynonyms(word, synonyms, dictPath);
}
int vxfx_hf_querySynonym(int32_t* st, const char* word, char** synonyms, const char* dictPath) {
  return checked(st, word && synonyms && dictPath) ? fx_hf_querySynonym(st, word, synonyms, dictPath) : 0;
}

void fx_hf_freePrimitiveTypeData(int32_t* st, void* data) { delete[] static_cast<char*>(data); }
void vxfx_hf_freePrimitiveTypeData(int32_t* st, void* data) {
  if (checked(st, true)) fx_hf_freePrimitiveTypeData(st, data);
}

// ---- scan section

void fx_hf_assignScanOption(int32_t* st, int handle, tagFxData* so) {
  tagFxSRoot* root = scanOption(so) ? scanOption(so)->GetSettingRoot() : nullptr;
  if (!root) {
    *st = kMalformed;
    return;
  }
  vxfx_assignSetting(handle, root, st);
}

int fx_hf_prepareScanSection(int32_t* st, tagFxData* so, const tagFxSGlobalMsgInfo* msg) {
  CScanOption* opt = scanOption(so);
  tagFxUuidStruc* ids = nullptr;
  int n = opt->GetUuidArray(&ids);
  if (n <= 0 || !ids) {
    delete[] ids;
    *st = kNoFilters;
    return 0;
  }
  auto* flags = new (std::nothrow) uint8_t[size_t(n)]();
  if (!flags) {
    delete[] ids;
    *st = kNoMemory;
    return 0;
  }
  int handle = vxfx_openMsg(msg, nullptr, ids, n, flags, st);
  delete[] ids;
  delete[] flags;
  if (*st < 0) return 0;
  fx_hf_assignScanOption(st, handle, so);
  return handle;
}

int vxfx_hf_prepareScanSection(int32_t* st, tagFxData* so, const tagFxSGlobalMsgInfo* msg) {
  return checked(st, scanOption(so) && msg) ? fx_hf_prepareScanSection(st, so, msg) : 0;
}

void fx_hf_scanContentM(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields, const void* content,
                        uint32_t length, void* extra) {
  uint32_t scratch = 0;
  char triggered = 0;
  int index = 0;
  vxfx_scanContentM(handle, body, fields, content, length, nullptr, &scratch, &triggered, &index, st, extra);
}
void vxfx_hf_scanContentM(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields, const void* content,
                          uint32_t length, void* extra) {
  fx_hf_scanContentM(st, handle, body, fields, content, length, extra);
}

void fx_hf_scanContentF(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields, const char* file,
                        void* extra) {
  char triggered = 0;
  int index = 0;
  vxfx_scanContentF(handle, body, fields, file, nullptr, &triggered, &index, st, extra);
}
void vxfx_hf_scanContentF(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields, const char* file,
                          void* extra) {
  fx_hf_scanContentF(st, handle, body, fields, file, extra);
}

unsigned char fx_hf_queryIfAttachShouldBeScanned(int32_t* st, int handle, uint32_t* kbNeeded) {
  return vxfx_queryIfAttachShouldBeScanned(handle, kbNeeded, st);
}
unsigned char vxfx_hf_queryIfAttachShouldBeScanned(int32_t* st, int handle, uint32_t* kbNeeded) {
  return fx_hf_queryIfAttachShouldBeScanned(st, handle, kbNeeded);
}

void fx_hf_queryEvents(int32_t* st, int handle, tagFxSActionInfo*** events, uint32_t* count, void* extra) {
  vxfx_queryEvents(handle, events, count, st, extra);
}
void vxfx_hf_queryEvents(int32_t* st, int handle, tagFxSActionInfo*** events, uint32_t* count, void* extra) {
  fx_hf_queryEvents(st, handle, events, count, extra);
}

void fx_hf_queryScanResult(int32_t* st, int handle, tagFxSPairLink** result, void* extra) {
  vxfx_queryScanResult(handle, result, st, extra);
}
void vxfx_hf_queryScanResult(int32_t* st, int handle, tagFxSPairLink** result, void* extra) {
  fx_hf_queryScanResult(st, handle, result, extra);
}

void fx_hf_closeScanSection(int32_t* st, int handle, uint32_t* outcomes, int count, void* extra) {
  vxfx_closeMsg(handle, outcomes, count, st, extra);
}
void vxfx_hf_closeScanSection(int32_t* st, int handle, uint32_t* outcomes, int count, void* extra) {
  fx_hf_closeScanSection(st, handle, outcomes, count, extra);
}

tagFxSStr2PairLink* fx_hf_allocExportedField(int32_t* st) {
  tagFxSStr2PairLink* l = CExportedField::AllocExportedField();
  if (!l) *st = kNoMemory;
  return l;
}
tagFxSStr2PairLink* vxfx_hf_allocExportedField(int32_t* st) {
  return checked(st, true) ? fx_hf_allocExportedField(st) : nullptr;
}

void fx_hf_addHeaderField(int32_t* st, tagFxSStr2PairLink* fields, const char* field, const char* params) {
  if (!CExportedField::AddHeaderField(fields, field, params)) *st = kNoMemory;
}
void vxfx_hf_addHeaderField(int32_t* st, tagFxSStr2PairLink* fields, const char* field, const char* params) {
  if (checked(st, fields && field && params)) fx_hf_addHeaderField(st, fields, field, params);
}

void fx_hf_freeExportedField(int32_t* st, tagFxSStr2PairLink* fields) { CExportedField::FreeExportedField(fields); }
void vxfx_hf_freeExportedField(int32_t* st, tagFxSStr2PairLink* fields) {
  if (checked(st, fields != nullptr)) fx_hf_freeExportedField(st, fields);
}

// ---- text conversion

int fx_hf_transLMBCStoUTF8(int32_t* st, const char* source, const char* converter, char* target, int length) {
  CUtf8Converter conv(converter);
  cString out;
  if (!conv.IsUsable() || !conv.toUTF8(source, out, 0)) {
    *st = kNoConverter;
    return 0;
  }
  size_t n = out.length() < size_t(length) ? out.length() : size_t(length);
  std::memcpy(target, out.c_str(), n);
  target[n] = 0;
  return int(n);
}

int vxfx_hf_transLMBCStoUTF8(int32_t* st, const char* source, const char* converter, char* target, int length) {
  return checked(st, source && converter && target && length >= 1)
             ? fx_hf_transLMBCStoUTF8(st, source, converter, target, length)
             : 0;
}
