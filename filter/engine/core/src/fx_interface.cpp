// The exported C interface: the status-word convention, argument checks and
// the boundary where engine errors become codes.
#include <cstring>

#include "fx_boundary.h"
#include "fx_classify.h"
#include "fx_dispatcher.h"
#include "fx_startup.h"
#include "fx_core.h"
#include "fx_globals.h"
#include "fx_lock.h"
#include "fx_spam.h"
#include "fx/fx_file.h"
#include "fx/fx_ini.h"
#include "fx/fx_qore.h"
#include "fx/fx_string.h"
#include "fx/fx_tree.h"

CHandlFltx* pGlobalHandleMgr = nullptr;
CSettingExtractor* pGlobalSettingExt = nullptr;
CFilterDispatcher* pGlobalDisp = nullptr;
tagFxSGlobalSettingInfo* pGlobalSettingInfo = nullptr;
bool g_bEngineStarted = false;

const FxFilterKind g_fxFilterKinds[6] = {
    {1, "CONTENT FILTER", "5.200.0.1199"},     {2, "ATTACHMENT FILTER", "5.200.0.1199"},
    {3, "STANDARD FILTER", "5.200.0.1199"},    {4, "SIZE FILTER", "5.200.0.1199"},
    {5, "DISCLAIMER MANAGER", "5.200.0.1199"}, {6, "SPAM FILTER", "5.200.0.1199"},
};

namespace {

const int32_t kOk = FX_STATUS_OK;
const int32_t kBadArg = FX_STATUS(FXERR_BAD_ARGUMENT);
const int32_t kNotStarted = FX_E_NOT_STARTED;

// The status word lets an export act: set and not holding a failure.
bool mayRun(const int32_t* status) { return status && *status >= 0; }

void traceGlobal(const tagFxSGlobalSettingInfo* g, tagFxSRoot* extra) {
  if (!IsEnable(FXDBG_CALL)) return;
  auto s = [](const char* t) { return t ? t : ""; };
  FX_TRACE(FXDBG_CALL, "  global settings:");
  FX_TRACE(FXDBG_CALL, "  {");
  FX_TRACE(FXDBG_CALL, "    default charset [%s]", s(g->szDefaultCharset));
  FX_TRACE(FXDBG_CALL, "    max decompose depth [%d]", int(g->uiMaxDecomposeDepth));
  FX_TRACE(FXDBG_CALL, "    max front-end scan size [%d] MB", int(g->uiMaxFrontEndScanSizeMB));
  FX_TRACE(FXDBG_CALL, "    max back-end scan size [%d] MB", int(g->uiMaxBackEndScanSizeMB));
  FX_TRACE(FXDBG_CALL, "    extract file size limit [%d] MB", int(g->uiExtractFileSizeLimitMB));
  FX_TRACE(FXDBG_CALL, "    timeout [%d] min", g->iTimeoutMin);
  FX_TRACE(FXDBG_CALL, "    home [%s]", s(g->szHome));
  FX_TRACE(FXDBG_CALL, "    charset of notification [%s]", s(g->szNotifyCharset));
  FX_TRACE(FXDBG_CALL, "    notify msg of content filter [%s]", s(g->szNotifyContentFilter));
  FX_TRACE(FXDBG_CALL, "    notify msg of attachment filter [%s]", s(g->szNotifyAttachFilter));
  FX_TRACE(FXDBG_CALL, "    notify msg of standard filter [%s]", s(g->szNotifyStandardFilter));
  FX_TRACE(FXDBG_CALL, "    notify msg of size filter [%s]", s(g->szNotifySizeFilter));
  FX_TRACE(FXDBG_CALL, "    notify msg of message size detected [%s]", s(g->szNotifyMsgSize));
  FX_TRACE(FXDBG_CALL, "    notify msg of attachment size detected [%s]", s(g->szNotifyAttachSize));
  FX_TRACE(FXDBG_CALL, "    notify msg of attachment num detected [%s]", s(g->szNotifyAttachNum));
  FX_TRACE(FXDBG_CALL, "    notify msg of real file type detected [%s]", s(g->szNotifyRealFileType));
  FX_TRACE(FXDBG_CALL, "    notify msg of expression detected [%s]", s(g->szNotifyExpression));
  FX_TRACE(FXDBG_CALL, "  }");
  FX_TRACE(FXDBG_CALL, "  extra settings:");
  dump_a_root(extra);
}

// The global (re)initialisation runs under the engine lock held exclusively
// (taken inside); its failures are thrown and become the status.
// A start-up or reset that fails leaves the engine not started: no message
// is filtered with half-loaded tables.
int32_t globalInitialise(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra) {
  return varInitializeGlobalSettingInfo(global, extra) ? kOk : FX_E_GLOBAL_INIT;
}

// Shape of every message-level call: the engine lock shared for the whole
// call, and "not started" while the engine's objects are missing.
template <typename Work>
int32_t messageCall(bool needDispatcher, Work&& work) {
  return fxGuarded([&]() -> int32_t {
    FX_LOCK_SCOPE(lock, FX_LOCK_ENGINE, FX_LOCK_SHARED);
    if (!g_bEngineStarted || !pGlobalHandleMgr || (needDispatcher && !pGlobalDisp)) return kNotStarted;
    return work();
  });
}

}  // namespace

extern "C" {

void libfx_core(int* major, int* minor, int* patch, int* build) {
  if (major) *major = 5;
  if (minor) *minor = 2;
  if (patch) *patch = 0;
  if (build) *build = 1199;
}

const char* vxfx_getProductName(void) { return "Filtrix"; }

uint16_t vxfx_countFilters(void) { return 6; }

const char* vxfx_getFilterName(uint16_t index, int32_t* status) {
  if (!mayRun(status)) return "";
  if (index >= 6) {
    *status = FX_STATUS(0x0C);
    return "";
  }
  *status = kOk;
  return g_fxFilterKinds[index].name;
}

const char* vxfx_getFilterVersion(const char* name, int32_t* status) {
  if (!mayRun(status) || !name) return "";
  for (const FxFilterKind& k : g_fxFilterKinds)
    if (fx_stricmp(k.name, name) == 0) {
      *status = kOk;
      return k.version;
    }
  *status = FX_STATUS(0x1102);
  return "";
}

uint16_t vxfx_queryNumberOfLocks(FxESync lockClass) { return lockClass == FX_SYNC_ENGINE ? FX_LOCK_COUNT : 0; }

void vxfx_debugFlag(char on, uint16_t level, FxTraceCheck check, void* checkContext, void* word1, void* word2) {
  static bool started = false;
  if (!started) {
    started = true;
    InitDebug("./VxFltx.ini", check, checkContext, word1, word2);
  }
  SetFlag(on ? 1 : 0, level);
}

void vxfx_startup(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra, FxLockOp lockOp, FxQueryDirtyBit query,
                  int32_t* status, void*) {
  if (!mayRun(status)) return;
  if (!global || !extra) {
    *status = kBadArg;
    return;
  }
  *status = fxGuarded([&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxStartup>>> [load] global settings.");
    traceGlobal(global, extra);
    if (!g_fLockOp && lockOp) {
      g_fLockOp = lockOp;
      FX_TRACE(FXDBG_CALL, "  Locking mechanism = %lx", (unsigned long)(uintptr_t)lockOp);
    }
    if (!g_fQueryDirtyBit && query) {
      g_fQueryDirtyBit = query;
      FX_TRACE(FXDBG_CALL, "  Query mechanism = %lx", (unsigned long)(uintptr_t)query);
    }
    return globalInitialise(global, extra);
  });
}

void vxfx_reset(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra, int32_t* status) {
  if (!mayRun(status)) return;
  if (!global || !extra) {
    *status = kBadArg;
    return;
  }
  *status = fxGuarded([&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxReset>>> [reload] global settings.");
    traceGlobal(global, extra);
    return globalInitialise(global, extra);
  });
}

void vxfx_cleanup(int32_t* status) {
  if (!status) return;
  int32_t code = fxGuarded([&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxCleanup>>> [release] global settings.");
    varUninitializeGlobalSettingInfo();
    return kOk;
  });
  if (*status >= 0) *status = code;
}

int vxfx_openMsg(const tagFxSGlobalMsgInfo* msg, tagFxSPairLink*, const tagFxUuidStruc* ids, int count,
                 unsigned char* cached, int32_t* status) {
  if (!mayRun(status)) return 0;
  if (!msg || !ids || count < 1 || !cached) {
    *status = kBadArg;
    return 0;
  }
  int handle = 0;
  *status = messageCall(false, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxOpenMsg>>>");
    FX_TRACE(FXDBG_CALL, "  message information:");
    FX_TRACE(FXDBG_CALL, "  {");
    FX_TRACE(FXDBG_CALL, "    message size [%u]", unsigned(msg->uiMsgSize));
    FX_TRACE(FXDBG_CALL, "    attachment number [%u]", unsigned(msg->uiAttachNum));
    FX_TRACE(FXDBG_CALL, "  }");
    FX_TRACE(FXDBG_CALL, "  uuid information:");
    dump_uuid_array(ids, size_t(count));
    if (!pGlobalHandleMgr->PublishHandle(handle, msg, nullptr, ids, count, cached)) return FX_E_PUBLISH;
    FX_TRACE(FXDBG_CALL, "    %016x", unsigned(handle));
    return kOk;
  });
  return *status < 0 ? 0 : handle;
}

void vxfx_assignSetting(int handle, tagFxSRoot* setting, int32_t* status) {
  if (!mayRun(status)) return;
  if (!setting) {
    *status = kBadArg;
    return;
  }
  *status = messageCall(false, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxAssignSetting>>>");
    FX_TRACE(FXDBG_CALL, "  fx_handle [%d]", handle);
    FX_TRACE(FXDBG_CALL, "  settings information:");
    dump_a_root(setting);
    return fxAssignPolicy(handle, setting);
  });
}

void vxfx_scanContentF(int handle, char kind, tagFxSStr2PairLink* info, const char* file, const char*, char* triggered,
                       int* index, int32_t* status, void*) {
  if (!mayRun(status)) return;
  if (!info || !file || !triggered || !index) {
    *status = kBadArg;
    return;
  }
  *status = messageCall(true, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxScanContentF>>> fx_handle [%d]", handle);
    FX_TRACE(FXDBG_CALL, "  attachment information:");
    dump_str_2_pair(info);
    FX_TRACE(FXDBG_CALL, "  source file name [%s]", file);
    *triggered = 0;
    *index = -1;
    return pGlobalDisp->DoDispatch(handle, kind, info, file, *triggered, *index);
  });
}

void vxfx_scanContentM(int handle, char kind, tagFxSStr2PairLink* info, const void* address, uint32_t size, void*, void*,
                       char* triggered, int* index, int32_t* status, void*) {
  if (!mayRun(status)) return;
  if (!info || !address || !triggered || !index) {
    *status = kBadArg;
    return;
  }
  *status = messageCall(true, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxScanContentM>>> fx_handle [%d]", handle);
    FX_TRACE(FXDBG_CALL, "  attachment information:");
    dump_str_2_pair(info);
    FX_TRACE(FXDBG_CALL, "  source addr [0x%lx], size [%u]", (unsigned long)(uintptr_t)address, unsigned(size));
    *triggered = 0;
    *index = -1;
    return pGlobalDisp->DoDispatch(handle, kind, info, address, size, *triggered, *index);
  });
}

unsigned char vxfx_queryIfAttachShouldBeScanned(int handle, uint32_t* kbNeeded, int32_t* status) {
  if (!mayRun(status)) return 0;
  if (!kbNeeded) {
    *status = kBadArg;
    return 0;
  }
  *kbNeeded = 0;
  unsigned char result = 0;
  *status = messageCall(true, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxQueryIfAttachShouldBeScanned>>>");
    FX_TRACE(FXDBG_CALL, "  fx_handle [%d]", handle);
    result = static_cast<unsigned char>(pGlobalDisp->QueryAttachNeedToScan(handle, *kbNeeded));
    FX_TRACE(FXDBG_DETAIL, "  result = %d, needed = %d(k)", int(result), int(*kbNeeded));
    return kOk;
  });
  return result;
}

void vxfx_queryScanResult(int handle, tagFxSPairLink** result, int32_t* status, void*) {
  if (!mayRun(status)) return;
  if (!result) {
    *status = kBadArg;
    return;
  }
  *status = messageCall(false, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxQueryScanResult>>>");
    FX_TRACE(FXDBG_CALL, "  fx_handle [%d]", handle);
    CClassifyInfo* info = pGlobalHandleMgr->GetClassifyInfoByHandle(handle);
    if (!info || !info->QueryScanResult(result)) return FX_E_QUERY;
    return kOk;
  });
}

void vxfx_queryAnnotations(int handle, tagFxSAnnotation*** annotations, uint32_t* count, int32_t* status, void*) {
  if (!mayRun(status)) return;
  if (!annotations || !count) {
    *status = kBadArg;
    return;
  }
  *count = 0;
  *status = messageCall(false, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxQueryAnnotations: fx_handle [%d]", handle);
    CClassifyInfo* info = pGlobalHandleMgr->GetClassifyInfoByHandle(handle);
    if (!info || !info->QueryAnnotation(annotations, count)) return FX_E_QUERY;
    return kOk;
  });
}

void vxfx_queryEvents(int handle, tagFxSActionInfo*** events, uint32_t* count, int32_t* status, void*) {
  if (!mayRun(status)) return;
  if (!events || !count) {
    *status = kBadArg;
    return;
  }
  *count = 0;
  *status = messageCall(false, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxQueryEvents: fx_handle [%d]", handle);
    CClassifyInfo* info = pGlobalHandleMgr->GetClassifyInfoByHandle(handle);
    if (!info || !info->QueryEventDetail(events, count)) return FX_E_QUERY;
    return kOk;
  });
}

void vxfx_closeMsg(int handle, uint32_t* outcomes, int length, int32_t* status, void*) {
  if (!status) return;
  if (!outcomes || length < 1) {
    *status = kBadArg;
    return;
  }
  int32_t code = messageCall(false, [&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxCloseMsg>>> fx_handle [%d], num of outcomes [%d]", handle, length);
    if (!pGlobalHandleMgr->AbandonHandle(handle, outcomes, uint32_t(length), nullptr)) return FX_E_UNKNOWN_HANDLE;
    FX_TRACE(FXDBG_DUMP, "outcome data:");
    if (IsEnable(FXDBG_DUMP)) DumpA(__FILE__, __LINE__, FXDBG_DUMP, size_t(length) * sizeof(uint32_t), outcomes);
    return kOk;
  });
  if (*status >= 0) *status = code;
}

unsigned char vxfx_checkSpamDBValidity(const char* file, const char* tempDir, int32_t* status) {
  if (!mayRun(status)) return 0;
  if (!file || !tempDir) {
    *status = kBadArg;
    return 0;
  }
  *status = fxGuarded([&]() -> int32_t {
    FX_TRACE(FXDBG_CALL, "<<<fxCheckSpamDBValidity>>> [%s]", file);
    // An updater checks a database before any start-up: bind the scan
    // engine the INI names for this check only.
    bool bound = false;
    if (!g_objDynamicQore.getQoreRoot()->IsLoaded()) {
      cString lib;
      {
        CFxIni ini("./VxFltx.ini", false, false);
        lib = ini.read_str("QORE", "Path", "");
      }
      bound = g_objDynamicQore.InitDynamicQore(lib.c_str());
    }
    int32_t code;
    {
      CTempPathScope temp(tempDir);
      code = CSpamFileProcessor::CheckSpamFileValidity(file);
    }
    if (bound) g_objDynamicQore.UninitDynamicQore();
    return code;
  });
  return *status >= 0 ? 1 : 0;
}

tagFxSRoot* vxfx_createFilterSettingRoot(void) { return fxCreateARoot(); }

void vxfx_freeFilterSetting(tagFxSRoot* root) {
  if (root) fxDeleteARoot(root);
}

tagFxSFolder* vxfx_getTheFolder(tagFxSRoot* root, const char* name) { return fxGetTheFolder(root, name); }
tagFxSFolder* vxfx_addAFolder(tagFxSFolder* folder, const char* name) { return fxAddAFolder(folder, name); }
tagFxSFolder* vxfx_findChildFolder(tagFxSFolder* folder, const char* name) { return fxFindChildFolder(folder, name); }
unsigned char vxfx_addAnUint(tagFxSFolder* folder, const char* name, const char* hexText) {
  return fxAddAnUint(folder, name, hexText) ? 1 : 0;
}
unsigned char vxfx_addAString(tagFxSFolder* folder, const char* name, const char* text) {
  return fxAddAString(folder, name, text) ? 1 : 0;
}
unsigned char vxfx_addAnUuid(tagFxSFolder* folder, const char* name, const char* hexBytes) {
  return fxAddAnUuid(folder, name, hexBytes) ? 1 : 0;
}

}  // extern "C"
