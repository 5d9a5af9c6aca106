/*
 * Loads the scan engine library at run time and uses it to take files or memory blocks apart into
 * their members. One shared wrapper holds the bound functions and a master handle with the
 * pattern; it must be initialised before an analyzer is built. Each analyzer opens its own handle
 * and temporary directory, and the engine's callbacks add a record for each extracted member while
 * the scan runs. The extracted files live only as long as the analyzer, or until it fails.
 */
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_filetype.h"
#include "fx_library.h"
#include "qore_fns.h"

CDynamicQore g_objDynamicQore;
// Passed to the engine for each analysis; zero or less is passed as 0.
int g_nMaxNumOfExtraction = 100;
FxQueryDirtyBit g_fQueryDirtyBit = nullptr;
int CFileAnalyzer::s_nMaxDepth = 20;
// Zero or less is handed to the engine as -1.
int64_t CFileAnalyzer::s_nMaxMemberSize = 0;

// ---- entity records -----------------------------------------------------------

bool SEntityInfo::operator<(const SEntityInfo& o) const {
  // Orders by name and then path only, while equality also compares data pointer and size; two
  // records can thus be unequal with neither sorting first.
  int c = strName.compare(o.strName);
  return c ? c < 0 : strPath < o.strPath;
}
bool SEntityInfo::operator==(const SEntityInfo& o) const {
  return strName == o.strName && strPath == o.strPath && pData == o.pData && nSize == o.nSize;
}
bool SEntityIndexInfo::operator<(const SEntityIndexInfo& o) const {
  return nIndex != o.nIndex ? nIndex < o.nIndex : SEntityInfo::operator<(o);
}
bool SEntityIndexInfo::operator==(const SEntityIndexInfo& o) const {
  return nIndex == o.nIndex && SEntityInfo::operator==(o);
}
bool SEntityTypeInfo::operator<(const SEntityTypeInfo& o) const {
  return nTrueFileType != o.nTrueFileType ? nTrueFileType < o.nTrueFileType : SEntityInfo::operator<(o);
}
bool SEntityTypeInfo::operator==(const SEntityTypeInfo& o) const {
  return nTrueFileType == o.nTrueFileType && SEntityInfo::operator==(o);
}
bool SEntityTextInfo::operator<(const SEntityTextInfo& o) const {
  int c = strName.compare(o.strName);
  return c ? c < 0 : strFileName < o.strFileName;
}
bool SEntityTextInfo::operator==(const SEntityTextInfo& o) const {
  return strName == o.strName && strFileName == o.strFileName && nTrueFileTypeId == o.nTrueFileTypeId &&
         strCharset == o.strCharset && nSize == o.nSize;
}

// ---- binding --------------------------------------------------------------------

CQoreWrapper::CQoreWrapper() : m_fns(new Fns) {}
CQoreWrapper::~CQoreWrapper() = default;

// Gives an empty string if no engine is loaded. A version text the engine filled in is used even
// if the call reports an error, and its last byte is forced to zero before the copy.
cString& CQoreWrapper::getVersion(cString& out) {
  out.clear();
  if (!m_lib || !m_fns->QRGetQRCInfo) return out;
  QRCInfo info;
  std::memset(&info, 0, sizeof info);
  info.handle = m_master;
  if (m_fns->QRGetQRCInfo(&info) == QR_OK || info.engineVersion[0]) {
    info.engineVersion[sizeof info.engineVersion - 1] = 0;
    out = info.engineVersion;
  }
  return out;
}

// At process exit the engine library may already have run its own
// destructors: nothing is called into it from here (UninitDynamicQore is the
// explicit clean-up).
CDynamicQore::~CDynamicQore() = default;

bool CDynamicQore::InitDynamicQore(const char* path, const char* patternDir, const char* fallbackDir) {
  // Must come before the lock, because UninitDynamicQore takes the same mutex itself.
  UninitDynamicQore();
  std::lock_guard<std::mutex> lk(m_mu);
  const char* name = path && *path ? path : "libqore.so";
  void* lib = fxOpenLibrary(name);
  CQoreWrapper::Fns& f = *m_wrapper.m_fns;
  bool ok = lib != nullptr;
// Looks up one function by its own name and stores it in the field so named. After the first miss
// ok stays false and the remaining lookups are skipped.
#define FX_QR_BIND(fn) \
  if (ok) { \
    f.fn = reinterpret_cast<decltype(f.fn)>(dlsym(lib, #fn)); \
    ok = f.fn != nullptr; \
  }
  FX_QR_FNS(FX_QR_BIND)
#undef FX_QR_BIND
  uint32_t master = 0;
  if (ok) ok = f.QRInit(0, "fx_core", 0, &master) == QR_OK && master;
  if (!ok) {
    FX_TRACE(FXDBG_ERROR, "scan engine [%s] cannot be loaded: %s", name, lib ? "functions missing" : dlerror());
    if (lib) dlclose(lib);
    // The pointers bound so far lead into the closed library and must not stay behind.
    f = CQoreWrapper::Fns();
    m_lastError = FX_STATUS(FXERR_QORE_LOAD);
    return false;
  }
  std::string dir = patternDir ? patternDir : "";
  // Without a given directory the pattern is sought beside the library, whose real location is
  // found through the address of one of its functions.
  if (dir.empty()) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(f.QRInit), &info) && info.dli_fname) {
      dir = info.dli_fname;
      size_t s = dir.find_last_of('/');
      dir = s == std::string::npos ? "." : dir.substr(0, s);
    }
  }
  f.QRSetPatternPath(master, dir.c_str());
  int rc = f.QRReadVirusPattern(master, 0, "qpat$sig.", 0);
  // An installation keeps the library in an engine folder and the pattern
  // files in the server's data directory, the engine's home.
  if (rc != QR_OK && !patternDir && fallbackDir && *fallbackDir) {
    dir = fallbackDir;
    f.QRSetPatternPath(master, dir.c_str());
    rc = f.QRReadVirusPattern(master, 0, "qpat$sig.", 0);
  }
  // A pattern that cannot be read is only traced: the engine still counts as loaded and the result
  // is true.
  if (rc != QR_OK) FX_TRACE(FXDBG_ERROR, "scan engine pattern in [%s] not loaded: %d", dir.c_str(), rc);
  m_wrapper.m_lib = lib;
  m_wrapper.m_master = master;
  m_lastError = 0;
  return true;
}

// The master handle is closed while the library's code is still mapped; only then is the library
// closed and the function table emptied. A second call finds no library and returns.
void CDynamicQore::UninitDynamicQore() {
  std::lock_guard<std::mutex> lk(m_mu);
  if (!m_wrapper.m_lib) return;
  if (m_wrapper.m_master) m_wrapper.m_fns->QRQuit(m_wrapper.m_master);
  dlclose(m_wrapper.m_lib);
  *m_wrapper.m_fns = CQoreWrapper::Fns();
  m_wrapper.m_lib = nullptr;
  m_wrapper.m_master = 0;
}

// ---- decomposition -----------------------------------------------------------

struct CFileAnalyzer::Scan {
  std::vector<SEntityTypeInfo>* members;
  bool interrupted = false;
  bool lost = false;  // a member was read but its file could not be had
};

namespace {

// beforeMember reaches the running scan through this pointer, whereas onFile gets it from the
// record's context. It is set only around the scan call, and being per thread it keeps parallel
// analyses apart.
thread_local CFileAnalyzer::Scan* t_scan = nullptr;

bool askToStop() { return g_fQueryDirtyBit && g_fQueryDirtyBit(); }

// Adds a record for each member that has an extracted file. The last layer describes the member
// itself: with layerCount 3, name and types come from index 2. The bounds check on the count
// protects that index.
int onFile(QRHANDLE, QRCallbackRecord* rec, int32_t call, void*) {
  auto* scan = static_cast<CFileAnalyzer::Scan*>(rec ? rec->context : nullptr);
  if (!scan || call != 1) return 0;
  if (askToStop()) scan->interrupted = true;
  int n = rec->layerCount;
  if (n <= 0 || n > QR_MAX_LAYERS) return 0;
  if (!rec->extractedPath) {
    // Limits and members that cannot be read as they are leave no file by
    // design; a member read whole without its file (a full disk, a failed
    // write) would go unjudged.
    int st = rec->status;
    if (st == 0 || st == QR_ERR_WRITE || st == QR_ERR_OPEN_WRITE || st == QR_ERR_READ || st == QR_ERR_OPEN_READ ||
        st == QR_ERR_NO_MEMORY || st == QR_ERR_INTERNAL)
      scan->lost = true;
    return 0;
  }
  SEntityTypeInfo e;
  e.strName = rec->layerName[n - 1] ? rec->layerName[n - 1] : "";
  e.strPath = rec->extractedPath;
  e.nQoreType = rec->layerType[n - 1];
  e.nQoreSubType = rec->layerSubType[n - 1];
  e.nTrueFileType = CFileTypeInfo::getTrueFileTypeId(e.nQoreType, e.nQoreSubType);
  e.nDepth = n;
  struct stat st;
  if (stat(e.strPath.c_str(), &st) == 0) e.nSize = size_t(st.st_size);
  scan->members->push_back(e);
  return 0;
}

// Before each member: once the host asks to stop, every further member is skipped.
int beforeMember(QRHANDLE, char*, void*, void*) {
  if (!t_scan) return 0;
  // Once set, the flag stays set for the rest of the scan, and the host is not asked again here.
  if (!t_scan->interrupted && askToStop()) t_scan->interrupted = true;
  return t_scan->interrupted ? 1 : 0;
}

}  // namespace

CFileAnalyzer::CFileAnalyzer(int32_t& status, const char* displayName, const char* path, bool) {
  // A status that is already negative makes the constructor do nothing, so an earlier error is
  // passed on unchanged.
  if (status < 0) return;
  if (!path || !*path) {
    status = FX_STATUS(FXERR_BAD_ARGUMENT);
    return;
  }
  run(status, displayName, path, nullptr, 0);
}

CFileAnalyzer::CFileAnalyzer(int32_t& status, const char* displayName, const void* address, size_t size) {
  if (status < 0) return;
  if (!address) {
    status = FX_STATUS(FXERR_BAD_ARGUMENT);
    return;
  }
  run(status, displayName, nullptr, address, size);
}

CFileAnalyzer::~CFileAnalyzer() { release(); }

// Serves the destructor and the failure paths of run, and can run twice because handle and
// directory are cleared. The engine removes its files before its handle is closed; if the library
// is already unloaded, the handle is just forgotten.
void CFileAnalyzer::release() {
  CQoreWrapper* q = g_objDynamicQore.getQoreRoot();
  if (m_handle && q->IsLoaded()) {
    q->m_fns->QRRemoveAllTempFile(m_handle);
    q->m_fns->QRQuit(m_handle);
  }
  m_handle = 0;
  // Whatever else landed in the private directory goes with it.
  if (!m_dir.empty()) {
    if (DIR* d = opendir(m_dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        cString f = m_dir + "/" + e->d_name;
        unlink(f.c_str());
      }
      closedir(d);
    }
    rmdir(m_dir.c_str());
    m_dir.clear();
  }
  m_members.clear();
}

// Records the object itself as the first member, then lets the engine extract what it contains.
// Errors are reported through status, and after one the member list is empty; an interruption also
// throws.
void CFileAnalyzer::run(int32_t& status, const char* displayName, const char* path, const void* address,
                        size_t size) {
  CQoreWrapper* q = g_objDynamicQore.getQoreRoot();
  if (!q->IsLoaded()) {
    status = FX_STATUS(FXERR_QORE_LOAD);
    return;
  }
  CQoreWrapper::Fns& f = *q->m_fns;
  SEntityTypeInfo top;
  top.strName = displayName ? displayName : (path ? path : "");
  top.bInMemory = path == nullptr;
  top.strPath = path ? path : "";
  top.pData = address;
  top.nSize = size;
  QRResource* res = nullptr;
  int rc = path ? f.QROpenResource(path, QR_RES_FILE, 0, 0, 0, &res)
                : f.QROpenResource(address, QR_RES_MEMORY, 0, 0, size, &res);
  if (rc != QR_OK || !res) {
    status = FX_STATUS(path ? FXERR_FILE_OPEN : FXERR_QORE_LOAD);
    return;
  }
  if (path) top.nSize = size_t(res->size);
  // Stays at -1, -1 if the engine cannot tell the type of a file.
  QRDataTypePair pair = {-1, -1};
  if (path) {
    if (f.QRDataTypeFD(g_objDynamicQore.getQoreRoot()->m_master, res) == QR_OK) pair = {res->dataType, res->dataSubType};
  } else {
    f.QRDataType(g_objDynamicQore.getQoreRoot()->m_master, address, size, &pair);
  }
  top.nQoreType = pair.type;
  top.nQoreSubType = pair.subType;
  top.nTrueFileType = CFileTypeInfo::getTrueFileTypeId(pair.type, pair.subType);
  m_members.push_back(top);

  // Members land only in a directory of this analyzer, under the engine's own names.
  fxString base = CFileHandler::privateTempDir();
  std::string tmpl = std::string(base.empty() ? "." : base.c_str()) + "/an.XXXXXX";
  bool ok = !base.empty() && mkdtemp(&tmpl[0]) != nullptr;
  // Set only if mkdtemp made the directory, so release never empties one that this analyzer did
  // not create.
  if (ok) m_dir = tmpl.c_str();
  uint32_t h = 0;
  ok = ok && f.QRInit(0, "fx_analyzer", 0, &h) == QR_OK && h;
  // Kept even if QRInit reported an error, so that release closes the handle.
  if (h) m_handle = h;
  ok = ok && f.QRReadVirusPattern(h, int32_t(q->m_master), nullptr, 0) == QR_OK;
  if (!ok) {
    f.QRCloseResource(res);
    release();
    status = FX_STATUS(FXERR_QORE_LOAD);
    return;
  }
  f.QRSetProcessFileCallBackFunc(h, onFile);
  f.QRSetPreExtractArchFunc(h, beforeMember);
  f.QRSetExtractArchiveFlag(h, 1);
  f.QRSetProcessAllFileFlag(h, 1);
  f.QRSetProcessAllFileInArcFlag(h, 1);
  // Clamped to 0..QR_MAX_LAYERS, the same upper bound that onFile accepts for a layer count.
  f.QRSetDecompressLayer(h, s_nMaxDepth < 0 ? 0 : (s_nMaxDepth > QR_MAX_LAYERS ? QR_MAX_LAYERS : s_nMaxDepth));
  f.QRSetExtractFileSizeLimit(h, s_nMaxMemberSize > 0 ? s_nMaxMemberSize : -1);
  f.QRSetExtractFileCountLimit(h, g_nMaxNumOfExtraction > 0 ? g_nMaxNumOfExtraction : 0);
  f.QRSetExtractPath(h, m_dir.c_str());
  f.QRSetTempPath(h, m_dir.c_str());
  f.QRSetKeepDecompressFileFlag(h, 1);

  Scan scan;
  scan.members = &m_members;
  QRScanTarget target;
  std::memset(&target, 0, sizeof target);
  // Borrowed from the local top, which outlives the scan. The copy in m_members would not do, as
  // onFile appends there and may move the records.
  target.target = top.strName.c_str();
  target.resource = res;
  target.kind = path ? QR_RES_FILE : QR_RES_MEMORY;
  t_scan = &scan;
  rc = f.QRScanResource(h, &target, &scan);
  t_scan = nullptr;
  f.QRCloseResource(res);
  if (scan.interrupted || askToStop()) {
    // The throw below leaves a constructor, so the destructor will not run; handle and directory
    // have to be released first.
    release();
    status = FX_STATUS(FXERR_INTERRUPTED);
    throw CFxError(FXERR_INTERRUPTED, __FILE__, __LINE__);
  }
  // A list with a member missing is not handed out as complete: the whole analysis fails instead.
  if (scan.lost) {
    FX_TRACE(FXDBG_ERROR, "a member of [%s] could not be extracted", top.strName.c_str());
    release();
    status = FX_STATUS(FXERR_FILE_OPEN);
    return;
  }
  // Limits met inside archives leave what was taken; engine failures fail the analysis.
  if (rc == QR_ERR_NO_PATTERN || rc == QR_ERR_BAD_QRC || rc == QR_ERR_PARAM || rc == QR_ERR_NO_MEMORY ||
      rc == QR_ERR_BAD_HANDLE) {
    FX_TRACE(FXDBG_ERROR, "decomposition of [%s] failed: %d", top.strName.c_str(), rc);
    release();
    status = FX_STATUS(rc == QR_ERR_NO_MEMORY ? FXERR_NO_MEMORY : FXERR_QORE_LOAD);
    return;
  }
}

// Copies the records, not the files: the paths of extracted members stop being valid once this
// analyzer is destroyed.
void CFileAnalyzer::getMemberList(std::vector<SEntityTypeInfo>& out) const { out = m_members; }
