// Engine start-up, reset and clean-up.
#include "fx_startup.h"

#include <cstring>
#include <new>
#include <string>

#include "fx_classify.h"
#include "fx_dispatcher.h"
#include "fx_globals.h"
#include "fx_lock.h"
#include "fx_policy_cache.h"
#include "fx_spam.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_filetype.h"
#include "fx/fx_ini.h"
#include "fx/fx_qore.h"

namespace {

// The engine copy's texts, one per text field of the record.
cString* pGlobalSettingBuffer = nullptr;
// Size of both the string buffer and the member-pointer table in copyRecord. The two are matched
// by index, so a new text field needs this count and the table changed together.
const int kTextFields = 12;

bool yes(const char* section, const char* key, const char* def) {
  return ReadIniString(section, key, def) == cString("yes");
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Also runs from start-up's out-of-memory handler, when only some of the objects exist; deleting a
// null pointer does nothing, and each pointer is nulled so that a second call is harmless.
// g_pAhoScan is only a plain pointer to what g_spAhoScan owns, so it is cleared before the owner
// lets go.
void destroyObjects() {
  delete pGlobalSettingInfo;
  pGlobalSettingInfo = nullptr;
  delete[] pGlobalSettingBuffer;
  pGlobalSettingBuffer = nullptr;
  delete pGlobalHandleMgr;
  pGlobalHandleMgr = nullptr;
  delete pGlobalSettingExt;
  pGlobalSettingExt = nullptr;
  delete pGlobalDisp;
  pGlobalDisp = nullptr;
  g_pAhoScan = nullptr;
  g_spAhoScan.reset();
}

// Reuses an existing list object across resets and replaces only its contents. With the key
// enabled, " a ; ; b;" yields the two names "a" and "b": pieces are trimmed first, and empty ones,
// including the one after a final semicolon, are dropped.
void fillList(tagFxSFileList*& list, const char* enableKey, const char* namesKey) {
  if (!list) list = new tagFxSFileList;
  list->vecNames.clear();
  if (!yes("fx_core", enableKey, "no")) {
    list->bEnabled = false;
    return;
  }
  list->bEnabled = true;
  cString names = ReadIniString("fx_core", namesKey, "");
  size_t start = 0;
  for (;;) {
    size_t semi = names.find(';', start);
    cString piece(names.substr(start, semi == fxString::npos ? fxString::npos : semi - start));
    piece.trim_left("");
    piece.trim_right("");
    if (piece.size()) list->vecNames.push_back(piece);
    if (semi == fxString::npos) break;
    start = semi + 1;
  }
}

// Copies the host's record: texts into the engine's own strings, numbers clamped.
void copyRecord(const tagFxSGlobalSettingInfo* g) {
  const char* tagFxSGlobalSettingInfo::*texts[kTextFields] = {
      &tagFxSGlobalSettingInfo::szDefaultCharset,       &tagFxSGlobalSettingInfo::szHome,
      &tagFxSGlobalSettingInfo::szNotifyCharset,        &tagFxSGlobalSettingInfo::szNotifyContentFilter,
      &tagFxSGlobalSettingInfo::szNotifyAttachFilter,   &tagFxSGlobalSettingInfo::szNotifyStandardFilter,
      &tagFxSGlobalSettingInfo::szNotifySizeFilter,     &tagFxSGlobalSettingInfo::szNotifyMsgSize,
      &tagFxSGlobalSettingInfo::szNotifyAttachSize,     &tagFxSGlobalSettingInfo::szNotifyAttachNum,
      &tagFxSGlobalSettingInfo::szNotifyRealFileType,   &tagFxSGlobalSettingInfo::szNotifyExpression};
  tagFxSGlobalSettingInfo& c = *pGlobalSettingInfo;
  for (int i = 0; i < kTextFields; ++i) {
    const char* t = g->*texts[i];
    // A missing template stays missing.
    if (t) {
      pGlobalSettingBuffer[i] = t;
      // The pointer is taken after the assignment, since assigning may move the string's text. It
      // stays valid until this slot is written again or destroyObjects frees the buffer, so the
      // host's record need not outlive the call.
      c.*texts[i] = pGlobalSettingBuffer[i].c_str();
    } else {
      pGlobalSettingBuffer[i].clear();
      c.*texts[i] = nullptr;
    }
  }
  // Out-of-range numbers are pulled to the nearest limit, not refused: a depth of 0 becomes 3 and
  // 99 becomes 50.
  c.uiMaxDecomposeDepth = clamp(g->uiMaxDecomposeDepth, 3, 50);
  c.uiMaxFrontEndScanSizeMB = clamp(g->uiMaxFrontEndScanSizeMB, 1, 200);
  c.uiMaxBackEndScanSizeMB = clamp(g->uiMaxBackEndScanSizeMB, 1, 400);
  c.uiExtractFileSizeLimitMB = clamp(g->uiExtractFileSizeLimitMB, 1, 100);
  c.iTimeoutMin = g->iTimeoutMin;
  CFileAnalyzer::s_nMaxDepth = int(c.uiMaxDecomposeDepth);
  CFileAnalyzer::s_nMaxMemberSize = int64_t(c.uiExtractFileSizeLimitMB) * 1024 * 1024;
}

// Closes the INI file on every way out of start-up, the throws included.
struct IniScope {
  ~IniScope() { UninitiailizeIni(); }
};

}  // namespace

bool varInitializeGlobalSettingInfo(const tagFxSGlobalSettingInfo* global, tagFxSRoot* extra) {
  FX_LOCK_SCOPE(lock, FX_LOCK_ENGINE, FX_LOCK_EXCLUSIVE);
  // Changed only under the exclusive lock; a failure below leaves it clear.
  g_bEngineStarted = false;
  // Old rules, counters and caches go before anything is checked, so a start-up that fails further
  // down does not leave the previous rules in force.
  CSpamFileProcessor::UnloadSpamList();
  g_contentAttachNeedToBeScanned = g_contentScanSize = 0;
  g_spamAttachNeedToBeScanned = g_spamScanSize = 0;
  CSpamFileProcessor::EmptyImportCache();
  g_cachePolicy.ClearPolicyCache();

  cString home(global->szHome ? global->szHome : "");
  if (home.size() == 0) home = "./";
  char last = home.c_str()[home.size() - 1];
  // Either separator is accepted as the last character; later code simply appends file names to
  // the home.
  if (last != '/' && last != '\\') home += "/";
  if (!CFileHandler::CheckIfPathExist(home.c_str())) FX_THROW(0x1302);
  g_strFxHome = home;

  IniScope iniScope;
  InitializeIni(cString(home + "VxFltx.ini").c_str());
  g_bSpamCaseSensitive = yes("fx_core", "AntiSpamCaseSensitive", "yes");
  g_bSpamExactMatch = yes("fx_core", "AntiSpamExactMatch", "yes");
  cString qore = ReadIniString("QORE", "Path", "");
  g_objDynamicQore.UninitDynamicQore();
  if (!g_objDynamicQore.InitDynamicQore(qore.c_str(), nullptr, home.c_str())) FX_THROW(0x1302);
  cString temp = ReadIniString("fx_core", "Temp", "temp");
  CFileHandler::m_strTempPath = temp.c_str();
  FX_TRACE(FXDBG_DETAIL, "[set temp path]: %s", temp.c_str());
  WriteIniString("fx_core", "Home", home.c_str());

  try {
    // From here on an object is made only if it does not exist yet, so a reset keeps the handle
    // manager with its open messages.
    if (!pGlobalSettingInfo) {
      pGlobalSettingInfo = new tagFxSGlobalSettingInfo();
      pGlobalSettingBuffer = new cString[kTextFields];
    }
    if (!pGlobalHandleMgr) pGlobalHandleMgr = new CHandlFltx;
    // UseCache and CacheSize are read only when this object is made. A changed value therefore
    // takes effect after a clean-up, not after a reset.
    if (!pGlobalSettingExt) {
      g_bUseCache = yes("fx_core", "UseCache", "yes");
      FX_TRACE(FXDBG_EVENT, g_bUseCache ? "[cache on]" : "[cache off]");
      int size = std::atoi(ReadIniString("fx_core", "CacheSize", "50").c_str());
      // Unlike the clamped numbers, a size out of range falls back to the default: 5, 2000 and
      // text that is no number (atoi gives 0) all become 50, while 10 and 1000 are kept.
      if (size < 10 || size > 1000) size = 50;
      g_cachePolicy.SetCapacity(size);
      FX_TRACE(FXDBG_EVENT, "cache size= %d", size);
      pGlobalSettingExt = new CSettingExtractor(false);
    }
    if (!pGlobalDisp) pGlobalDisp = new CFilterDispatcher;
    CSpamFileProcessor::ResetTables(g_bSpamCaseSensitive);
  } catch (const std::bad_alloc&) {
    destroyObjects();
    FX_THROW(FXERR_NO_MEMORY);
  }

  g_bUseInclude = yes("fx_core", "UseIncludeList", "no");
  fillList(pGlobalSkippedAsciiFileList, "EnableSkipAsciiFile", "SkippedAsciiFileList");
  fillList(pGlobalSkippedAsciiFileListEx, "EnableIncludeAsciiFile", "IncludedAsciiFileList");
  int limit = std::atoi(ReadIniString("QORE", "NumLimitOfExtraction", "100").c_str());
  g_nMaxNumOfExtraction = limit < 5 ? 5 : limit;
  copyRecord(global);

  if (!extra || !extra->top) FX_THROW(0x1302);
  CSpamFileProcessor::LoadGlobalSpamLists(extra);
  // Set last, after the rule databases have loaded; each throw above leaves the engine marked as
  // not started.
  g_bEngineStarted = true;
  return true;
}

bool varUninitializeGlobalSettingInfo() {
  FX_LOCK_SCOPE(lock, FX_LOCK_ENGINE, FX_LOCK_EXCLUSIVE);
  g_bEngineStarted = false;
  CSpamFileProcessor::EmptyImportCache();
  // Also frees the handle manager, unlike a reset. The exclusive lock keeps calls that hold the
  // engine lock out meanwhile.
  destroyObjects();
  CSpamFileProcessor::UnloadSpamList();
  delete pGlobalSkippedAsciiFileList;
  pGlobalSkippedAsciiFileList = nullptr;
  delete pGlobalSkippedAsciiFileListEx;
  pGlobalSkippedAsciiFileListEx = nullptr;
  g_cachePolicy.ClearPolicyCache();
  g_objDynamicQore.UninitDynamicQore();
  g_strFxHome = "";
  return true;
}
