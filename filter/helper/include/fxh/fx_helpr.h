// The helper interface: a flat C interface over the filter engine for callers
// that never touch its settings tree. Every vxfx_hf_ entry takes the caller's
// status word first, checks its arguments (0x81D10008), does nothing while
// the word is negative and stores failures only; fx_hf_ is the unchecked body.
#ifndef FXH_FX_HELPR_H
#define FXH_FX_HELPR_H

#include <stdint.h>

#include "fx_core.h"
#include "fxh/scan_option.h"

// The linkage is part of the macro, so it can only be used in C++. It also rules out overloads
// among the exports, which is why the checked and unchecked forms need different names.
#define FXH_EXPORT extern "C" __attribute__((visibility("default")))

// The third number here is the build and the fourth the revision, while libfx_core gives patch
// third and build fourth. Passing the same four variables to both would mix them up. This entry
// takes no status word.
FXH_EXPORT void libfx_helpr(int* major, int* minor, int* build, int* revision);

// Engine life cycle.
FXH_EXPORT void vxfx_hf_staticInit(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists,
                                   int count, FxLockOp lockOp, FxQueryDirtyBit query, const char* enginePath,
                                   void* extra);
// Nothing is checked here, so the caller must pass arguments that vxfx_hf_staticInit would accept.
FXH_EXPORT void fx_hf_staticInit(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists,
                                 int count, FxLockOp lockOp, FxQueryDirtyBit query, const char* enginePath,
                                 void* extra);
// Replaces the settings and the spam lists only. The callbacks and the engine path are not
// parameters, so they can be given only through the init call.
FXH_EXPORT void vxfx_hf_staticUpdate(int32_t* st, const tagFxSGlobalSettingInfo* global,
                                     const char* const* spamLists, int count);
FXH_EXPORT void fx_hf_staticUpdate(int32_t* st, const tagFxSGlobalSettingInfo* global, const char* const* spamLists,
                                   int count);
FXH_EXPORT void vxfx_hf_staticCleanup(int32_t* st);
FXH_EXPORT void fx_hf_staticCleanup(int32_t* st);
// Takes a log path where the engine's vxfx_debugFlag takes a check callback and its context.
FXH_EXPORT void vxfx_hf_debugFlag(int32_t* st, char on, uint16_t level, const char* logPath, void* word1,
                                  void* word2);
FXH_EXPORT void fx_hf_debugFlag(int32_t* st, char on, uint16_t level, const char* logPath, void* word1,
                                void* word2);

// Scan options.
FXH_EXPORT tagFxData* vxfx_hf_allocScanOption(int32_t* st, const char* charset, const char* name);
FXH_EXPORT tagFxData* fx_hf_allocScanOption(int32_t* st, const char* charset, const char* name);
FXH_EXPORT int vxfx_hf_getScanOptionUtf8Name(int32_t* st, tagFxData* so, char* buffer, int length);
FXH_EXPORT int fx_hf_getScanOptionUtf8Name(int32_t* st, tagFxData* so, char* buffer, int length);
// Scan options and filters share the type tagFxData, so the compiler does not notice swapped
// arguments. The filter's composed folder belongs to the scan option once added.
FXH_EXPORT void vxfx_hf_addFiltertoScanOption(int32_t* st, tagFxData* so, tagFxData* filter);
FXH_EXPORT void fx_hf_addFiltertoScanOption(int32_t* st, tagFxData* so, tagFxData* filter);
// Also does nothing while the status word is negative. Clean-up after a failure therefore needs a
// separate nonnegative word, or the scan option is not released.
FXH_EXPORT void vxfx_hf_freeScanOption(int32_t* st, tagFxData* so);
FXH_EXPORT void fx_hf_freeScanOption(int32_t* st, tagFxData* so);
FXH_EXPORT void vxfx_hf_saveScanOptionToString(int32_t* st, tagFxData* so, char** text);
FXH_EXPORT void fx_hf_saveScanOptionToString(int32_t* st, tagFxData* so, char** text);
// The reverse of vxfx_hf_saveScanOptionToString: it takes the saved text and returns a scan
// option.
FXH_EXPORT tagFxData* vxfx_hf_importScanOptionFromString(int32_t* st, const char* text);
FXH_EXPORT tagFxData* fx_hf_importScanOptionFromString(int32_t* st, const char* text);
FXH_EXPORT void vxfx_hf_dumpScanOption(int32_t* st, tagFxData* so, uint16_t mode, const char* file);
FXH_EXPORT void fx_hf_dumpScanOption(int32_t* st, tagFxData* so, uint16_t mode, const char* file);
FXH_EXPORT int vxfx_hf_getFilterNo(int32_t* st, tagFxData* so);
FXH_EXPORT int fx_hf_getFilterNo(int32_t* st, tagFxData* so);
FXH_EXPORT tagFxData* vxfx_hf_getFilterByIndex(int32_t* st, tagFxData* so, int index);
FXH_EXPORT tagFxData* fx_hf_getFilterByIndex(int32_t* st, tagFxData* so, int index);
// Gives the name through buffer and the filter's kind through a separate pointer. The helper's
// FXH_KIND_ numbers are not the engine's filter type numbers, so the two must not be compared.
FXH_EXPORT int vxfx_hf_getFilterUtf8NameByIndex(int32_t* st, tagFxData* so, int index, char* buffer, int length,
                                               uint32_t* kind);
FXH_EXPORT int fx_hf_getFilterUtf8NameByIndex(int32_t* st, tagFxData* so, int index, char* buffer, int length,
                                             uint32_t* kind);
FXH_EXPORT uint32_t vxfx_hf_getFilterType(int32_t* st, tagFxData* filter);
FXH_EXPORT uint32_t fx_hf_getFilterType(int32_t* st, tagFxData* filter);

// Tokens, synonyms and what the interface hands out.
FXH_EXPORT void vxfx_hf_freeFxExpVecParm(int32_t* st, tagFxExpVecParm* exps);
FXH_EXPORT void fx_hf_freeFxExpVecParm(int32_t* st, tagFxExpVecParm* exps);
FXH_EXPORT int vxfx_hf_parseExpTokens(int32_t* st, const char* expression, char** tokens);
FXH_EXPORT int fx_hf_parseExpTokens(int32_t* st, const char* expression, char** tokens);
FXH_EXPORT int vxfx_hf_querySynonym(int32_t* st, const char* word, char** synonyms, const char* dictPath);
FXH_EXPORT int fx_hf_querySynonym(int32_t* st, const char* word, char** synonyms, const char* dictPath);
// The untyped pointer lets any argument compile, so the caller has to keep expression lists, scan
// options and field lists away from here; each has its own release call.
FXH_EXPORT void vxfx_hf_freePrimitiveTypeData(int32_t* st, void* data);
FXH_EXPORT void fx_hf_freePrimitiveTypeData(int32_t* st, void* data);

// Scan section.
FXH_EXPORT int vxfx_hf_prepareScanSection(int32_t* st, tagFxData* so, const tagFxSGlobalMsgInfo* msg);
FXH_EXPORT int fx_hf_prepareScanSection(int32_t* st, tagFxData* so, const tagFxSGlobalMsgInfo* msg);
// Exists only in the unchecked form, so the caller must check the status word and the arguments
// first.
FXH_EXPORT void fx_hf_assignScanOption(int32_t* st, int handle, tagFxData* so);
// Unlike the engine's scan call, this one has no triggered or index output. What the filters found
// is read afterwards through vxfx_hf_queryEvents and vxfx_hf_queryScanResult, before the section
// is closed.
FXH_EXPORT void vxfx_hf_scanContentM(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields,
                                     const void* content, uint32_t length, void* extra);
FXH_EXPORT void fx_hf_scanContentM(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields,
                                   const void* content, uint32_t length, void* extra);
FXH_EXPORT void vxfx_hf_scanContentF(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields,
                                     const char* file, void* extra);
FXH_EXPORT void fx_hf_scanContentF(int32_t* st, int handle, char body, tagFxSStr2PairLink* fields, const char* file,
                                   void* extra);
// The size comes back in kilobytes, while the length given to vxfx_hf_scanContentM is in bytes.
FXH_EXPORT unsigned char vxfx_hf_queryIfAttachShouldBeScanned(int32_t* st, int handle, uint32_t* kbNeeded);
FXH_EXPORT unsigned char fx_hf_queryIfAttachShouldBeScanned(int32_t* st, int handle, uint32_t* kbNeeded);
FXH_EXPORT void vxfx_hf_queryEvents(int32_t* st, int handle, tagFxSActionInfo*** events, uint32_t* count,
                                    void* extra);
FXH_EXPORT void fx_hf_queryEvents(int32_t* st, int handle, tagFxSActionInfo*** events, uint32_t* count,
                                  void* extra);
FXH_EXPORT void vxfx_hf_queryScanResult(int32_t* st, int handle, tagFxSPairLink** result, void* extra);
FXH_EXPORT void fx_hf_queryScanResult(int32_t* st, int handle, tagFxSPairLink** result, void* extra);
FXH_EXPORT void vxfx_hf_closeScanSection(int32_t* st, int handle, uint32_t* outcomes, int count, void* extra);
FXH_EXPORT void fx_hf_closeScanSection(int32_t* st, int handle, uint32_t* outcomes, int count, void* extra);
// Start of a field list: allocate it here, fill it with vxfx_hf_addHeaderField, hand it to a scan
// call, then release it with vxfx_hf_freeExportedField.
FXH_EXPORT tagFxSStr2PairLink* vxfx_hf_allocExportedField(int32_t* st);
FXH_EXPORT tagFxSStr2PairLink* fx_hf_allocExportedField(int32_t* st);
// Both texts are joined by tabs. A field of Content-Type TAB text/plain with params of charset TAB
// utf-8 TAB name TAB a.txt gives one field with two parameters. Tabs separate the parts, so a name
// or value cannot contain one.
FXH_EXPORT void vxfx_hf_addHeaderField(int32_t* st, tagFxSStr2PairLink* fields, const char* field,
                                       const char* params);
FXH_EXPORT void fx_hf_addHeaderField(int32_t* st, tagFxSStr2PairLink* fields, const char* field, const char* params);
FXH_EXPORT void vxfx_hf_freeExportedField(int32_t* st, tagFxSStr2PairLink* fields);
FXH_EXPORT void fx_hf_freeExportedField(int32_t* st, tagFxSStr2PairLink* fields);

// Text conversion: at most length text bytes and a NUL into target.
FXH_EXPORT int vxfx_hf_transLMBCStoUTF8(int32_t* st, const char* source, const char* converter, char* target,
                                        int length);
FXH_EXPORT int fx_hf_transLMBCStoUTF8(int32_t* st, const char* source, const char* converter, char* target,
                                      int length);

#endif
