// The exported QR entry points.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "engine.h"
#include "ole2.h"

using namespace qore;

namespace qore {

namespace {

// Implements the C entry points over a table that maps numeric handles to shared scanner
// instances. QRInit puts an instance in the table and QRQuit takes it out; calls that need an
// instance look it up through findInstance and hold a shared_ptr until they return. A pattern set
// has to be loaded before scanning or cleaning, or those calls return QR_ERR_NO_PATTERN. Scans
// turn a file or memory block into Bytes and pass it to scanBytes; cleaning edits a copy in memory
// and writes it back only if it changed. g_mutex guards the table, the handle counter and the
// default temp path, not the fields inside an instance.
std::mutex g_mutex;
std::map<QRHANDLE, std::shared_ptr<Instance>> g_instances;
// Next handle to give out. QRInit steps over 0 and 0xFFFFFFFF because QRReadVirusPattern reads 0
// and -1 as commands rather than handles, and QRDeleteUnusedPattern takes 0 as "no instance".
QRHANDLE g_next = 1;
std::string g_defaultTemp = "/tmp";

// The size must include the terminator: "abc" needs size 4. A short buffer is left untouched
// instead of receiving a cut-off string.
int copyText(const std::string& s, char* out, size_t size) {
  if (!out || size == 0) return QR_ERR_PARAM;
  if (s.size() + 1 > size) return QR_ERR_BUFFER_SHORT;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return QR_OK;
}

bool allDigits(const char* s) {
  // An empty suffix is refused, so a file named exactly like the base does not count as a version.
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Pattern files <dir>/<base><digits>, newest first.
std::vector<std::pair<unsigned long long, std::string>> patternFiles(const std::string& dir,
                                                                     const std::string& base) {
  std::vector<std::pair<unsigned long long, std::string>> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    const char* n = e->d_name;
    if (std::strncmp(n, base.c_str(), base.size()) != 0) continue;
    const char* ver = n + base.size();
    // The length check guarantees that a version and its terminator fit the QR_VERSION_MAX buffers
    // of callers, so later snprintf calls don't cut it.
    if (!allDigits(ver) || std::strlen(ver) >= QR_VERSION_MAX) continue;
    // The number is for sorting and the text for rebuilding the file name, since leading zeros
    // would be lost in the number.
    out.push_back({std::strtoull(ver, nullptr, 10), ver});
  }
  closedir(d);
  // Sorting is by value, not by text: 1000 comes before 999, which a string comparison would
  // reverse.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first > b.first; });
  return out;
}

// Declares inst in the calling scope, so it can't be wrapped in a do/while block and can be used
// once per scope. The shared_ptr keeps the instance alive to the end of that scope even if another
// thread calls QRQuit meanwhile.
#define INSTANCE_OR_FAIL(h)                  \
  auto inst = findInstance(h);               \
  if (!inst) return QR_ERR_BAD_QRC

// Forms the whole body of a setter, including the return. It also raises confChanged, even when
// the new value equals the old one; the mark stays until QRResetConfChangeFlag.
#define SET_FLAG(h, field, v)  \
  INSTANCE_OR_FAIL(h);         \
  inst->field = (v);           \
  inst->confChanged = 1;       \
  return QR_OK

// The setting and the bad-handle error come back through the same return value, so callers have to
// tell them apart by value.
#define GET_FLAG(h, field) \
  INSTANCE_OR_FAIL(h);     \
  return inst->field

}  // namespace

// Returns a counted reference, taken under the lock, so the instance can't be destroyed between
// the lookup and its use.
std::shared_ptr<Instance> findInstance(QRHANDLE h) {
  std::lock_guard<std::mutex> g(g_mutex);
  auto it = g_instances.find(h);
  return it == g_instances.end() ? nullptr : it->second;
}

// Returns a copy made under the lock, so the caller can go on using it while QRSetDefaultTempPath
// changes the original. The mutex is not recursive: don't call this while holding g_mutex.
std::string defaultTempPath() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_defaultTemp;
}

}  // namespace qore

extern "C" {

// ---- life cycle ----

int QRInit(int32_t, const char* name, int32_t, QRHANDLE* handle) {
  if (!handle) return QR_ERR_PARAM;
  auto inst = std::make_shared<Instance>();
  inst->name = name ? name : "";
  // The instance is built before the lock is taken, so only the numbering and the insertion hold
  // up other threads.
  std::lock_guard<std::mutex> g(g_mutex);
  inst->handle = g_next++;
  if (g_next == 0 || g_next == 0xFFFFFFFFu) g_next = 1;
  g_instances[inst->handle] = inst;
  *handle = inst->handle;
  return QR_OK;
}

int QRQuit(QRHANDLE h) {
  std::lock_guard<std::mutex> g(g_mutex);
  // Drops only the table's reference; a call still running keeps the instance until it returns. If
  // this was the last reference, the instance is destroyed with g_mutex held, so its destructor
  // must not call findInstance or defaultTempPath.
  return g_instances.erase(h) ? QR_OK : QR_ERR_BAD_QRC;
}

// info is both input and output: the caller sets handle and the rest is filled in. A missing
// pattern is reported in info->status with zero counts and an empty version, while the call itself
// still returns QR_OK.
int QRGetQRCInfo(QRCInfo* info) {
  if (!info) return QR_ERR_PARAM;
  auto inst = findInstance(info->handle);
  if (!inst) return QR_ERR_BAD_QRC;
  std::snprintf(info->engineVersion, sizeof info->engineVersion, "%s", engineVersion());
  // The local copy keeps one pattern set for all the fields below and holds it alive while they
  // are read.
  auto p = inst->pattern;
  info->status = p ? 0 : QR_ERR_NO_PATTERN;
  info->reserved = 0;
  info->patternInternalVersion = p ? p->internalVersion : 0;
  info->signatureCount = p ? int32_t(p->sigs.size()) : 0;
  std::snprintf(info->patternVersion, sizeof info->patternVersion, "%s", p ? p->version.c_str() : "");
  return QR_OK;
}

int QRIsNewerEngine(const char* a, const char* b) {
  if (!a || !b) return 0;
  // Dotted numbers compared part by part; a missing part counts as 0.
  auto parts = [](const char* s) {
    std::vector<unsigned long> v;
    while (*s) {
      char* e;
      v.push_back(std::strtoul(s, &e, 10));
      // No digits were read, so the 0 just stored stands for this part and parsing ends.
      if (e == s) break;
      s = *e == '.' ? e + 1 : e;
      // Text after a number ends the parsing: "1.2b" gives 1 and 2.
      if (*e != '.') break;
    }
    return v;
  };
  auto x = parts(a), y = parts(b);
  // Both lists get the longer length, padded with zeros, so "1.2" and "1.2.0" are equal. The
  // vector comparison then decides at the first differing part: "1.10" is newer than "1.9" because
  // 10 > 9.
  x.resize(std::max(x.size(), y.size()));
  y.resize(x.size());
  return x > y ? 1 : 0;
}

// ---- patterns ----

int QRFindNewestPattern(QRHANDLE h, const char* dir, const char* base, char* version) {
  INSTANCE_OR_FAIL(h);
  if (!version) return QR_ERR_PARAM;
  // Cleared first, so the caller finds an empty string when no pattern file exists. The buffer
  // must hold QR_VERSION_MAX bytes.
  version[0] = 0;
  std::string d = dir && *dir ? dir : inst->patternPath;
  auto files = patternFiles(d, base ? base : "qpat$sig.");
  if (files.empty()) return QR_ERR_NO_PATTERN;
  std::snprintf(version, QR_VERSION_MAX, "%s", files[0].second.c_str());
  return QR_OK;
}

// source selects the mode: 0 loads the newest file and replaces the current set, -1 merges that
// file into the current set, and any other value is the handle of an instance whose set is shared.
// inst->pattern is assigned only at the end of each path, so a failed load leaves the previous set
// in use.
int QRReadVirusPattern(QRHANDLE h, int32_t source, const char* base, int32_t) {
  INSTANCE_OR_FAIL(h);
  if (source != 0 && source != -1) {
    auto from = findInstance(QRHANDLE(source));
    if (!from) return QR_ERR_BAD_QRC;
    if (!from->pattern) return QR_ERR_NO_PATTERN;
    // Both instances now point to the same PatternSet; nothing is copied. A set must therefore not
    // be modified once it is attached to an instance.
    inst->pattern = from->pattern;
    return QR_OK;
  }
  std::string b = base && *base ? base : "qpat$sig.";
  auto files = patternFiles(inst->patternPath, b);
  if (files.empty()) return QR_ERR_NO_PATTERN;
  auto p = std::make_shared<PatternSet>();
  int rc = readPatternFile(inst->patternPath + "/" + b + files[0].second, *p);
  // An unreadable file keeps its own error code; every other read failure is reported as a bad
  // pattern.
  if (rc == QR_ERR_OPEN_READ) return rc;
  if (rc != 0) return QR_ERR_BAD_PATTERN;
  p->version = files[0].second;
  // Tags each signature with its base name, which is how a later merge finds the entries it has to
  // replace.
  for (auto& s : p->sigs) s.source = b;
  if (source == -1 && inst->pattern) {
    // Added to what is loaded, replacing what came from a file of the same
    // base name; the versions stay those of the virus pattern.
    auto merged = std::make_shared<PatternSet>();
    bool isVirus = b == "qpat$sig.";
    merged->version = isVirus ? p->version : inst->pattern->version;
    merged->internalVersion = isVirus ? p->internalVersion : inst->pattern->internalVersion;
    uint32_t maxId = 0;
    for (auto& s : inst->pattern->sigs) {
      if (s.source == b) continue;
      merged->sigs.push_back(s);
      maxId = std::max(maxId, s.id);
    }
    for (auto& s : p->sigs) {
      merged->sigs.push_back(s);
      // New ids are moved above the highest id kept, so the two groups don't clash: if the kept
      // ids end at 7, the new id 1 becomes 8. With nothing kept, maxId is 0 and the ids stay as
      // they are.
      merged->sigs.back().id = s.id + maxId;
    }
    // Called after the last signature is added and before the set becomes visible through
    // inst->pattern.
    merged->finish();
    inst->pattern = merged;
  } else {
    inst->pattern = p;
  }
  return QR_OK;
}

int QRGetCurrentPatternFileInternalVersion(QRHANDLE h, uint32_t* version) {
  INSTANCE_OR_FAIL(h);
  if (!version) return QR_ERR_PARAM;
  *version = inst->pattern ? inst->pattern->internalVersion : 0;
  // Without a pattern the output is still written, as 0, alongside the error.
  return inst->pattern ? QR_OK : QR_ERR_NO_PATTERN;
}

int QRGetCurrentPatternFileVersion(QRHANDLE h, char* version) {
  INSTANCE_OR_FAIL(h);
  if (!version) return QR_ERR_PARAM;
  std::snprintf(version, QR_VERSION_MAX, "%s", inst->pattern ? inst->pattern->version.c_str() : "");
  return inst->pattern ? QR_OK : QR_ERR_NO_PATTERN;
}

int QRSetPatternPath(QRHANDLE h, const char* dir) {
  INSTANCE_OR_FAIL(h);
  if (!dir || !*dir) return QR_ERR_PARAM;
  inst->patternPath = dir;
  inst->confChanged = 1;
  return QR_OK;
}

int QRGetPatternPath(QRHANDLE h, char* dir, size_t size) {
  INSTANCE_OR_FAIL(h);
  return copyText(inst->patternPath, dir, size);
}

// Parses the file into a temporary set that is dropped on return, so no handle is needed and no
// instance changes.
int QRCheckPatternFile(const char* path) {
  if (!path) return QR_ERR_PARAM;
  PatternSet p;
  int rc = readPatternFile(path, p);
  return rc == QR_ERR_OPEN_READ ? rc : (rc ? QR_ERR_BAD_PATTERN : QR_OK);
}

// Returns the number of files deleted. For versions 12, 11, 10 and 9 with keep 2 and version 9
// loaded, 12 and 11 are kept as the newest, 10 is deleted and 9 is spared, so the result is 1.
int QRDeleteUnusedPattern(QRHANDLE h, const char* dir, const char* base, int32_t keep) {
  if (!dir || !base || !*base) return QR_ERR_PARAM;
  std::string loaded;
  // Handle 0 is allowed and means that no loaded version needs sparing; loaded then stays empty
  // and matches no file, as versions have at least one digit.
  if (h) {
    INSTANCE_OR_FAIL(h);
    if (inst->pattern) loaded = inst->pattern->version;
  }
  // The newest file is kept even if the caller passes 0 or a negative number.
  if (keep < 1) keep = 1;
  auto files = patternFiles(dir, base);
  int deleted = 0;
  for (size_t i = size_t(keep); i < files.size(); ++i) {
    if (files[i].second == loaded) continue;
    std::string path = std::string(dir) + "/" + base + files[i].second;
    if (unlink(path.c_str()) == 0) ++deleted;
  }
  return deleted;
}

int QRGetDetectableVirusNumber(QRHANDLE h) {
  INSTANCE_OR_FAIL(h);
  return inst->pattern ? int(inst->pattern->sigs.size()) : 0;
}

// ---- options and limits ----

int QRSetProcessFileCallBackFunc(QRHANDLE h, QRProcessFileFunc f) { SET_FLAG(h, callback, f); }
int QRSetPreExtractArchFunc(QRHANDLE h, QRPreExtractFunc f) { SET_FLAG(h, preExtract, f); }
int QRSetPostExtractArchFunc(QRHANDLE h, QRPostExtractFunc f) { SET_FLAG(h, postExtract, f); }

int QRSetVirusAction(QRHANDLE h, int32_t action) {
  INSTANCE_OR_FAIL(h);
  // An unknown action is refused before anything is stored, so the previous one stays in force.
  if (action != QR_ACTION_NONE && action != QR_ACTION_CLEAN) return QR_ERR_NOT_SUPPORTED;
  inst->action = action;
  inst->confChanged = 1;
  return QR_OK;
}
int QRGetVirusAction(QRHANDLE h) { GET_FLAG(h, action); }
int QRSetProcessAllFileFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, processAll, v ? 1 : 0); }
int QRGetProcessAllFileFlag(QRHANDLE h) { GET_FLAG(h, processAll); }
int QRSetProcessAllFileInArcFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, processAllInArc, v ? 1 : 0); }
int QRGetProcessAllFileInArcFlag(QRHANDLE h) { GET_FLAG(h, processAllInArc); }
int QRSetProcessAllSubDirFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, allSubDirs, v ? 1 : 0); }
int QRGetProcessAllSubDirFlag(QRHANDLE h) { GET_FLAG(h, allSubDirs); }
int QRSetExtractArchiveFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, extractArchive, v ? 1 : 0); }
int QRGetExtractArchiveFlag(QRHANDLE h) { GET_FLAG(h, extractArchive); }

int QRSetExtractFileSizeLimit(QRHANDLE h, int64_t bytes) {
  INSTANCE_OR_FAIL(h);
  if (bytes < -1) return QR_ERR_NOT_SUPPORTED;
  // -1 is accepted and stored as 0, so the getter returns 0 after it; anything lower is refused.
  inst->sizeLimit = bytes < 0 ? 0 : bytes;
  inst->confChanged = 1;
  return QR_OK;
}
int64_t QRGetExtractFileSizeLimit(QRHANDLE h) {
  INSTANCE_OR_FAIL(h);
  return inst->sizeLimit;
}
int QRSetExtractFileCountLimit(QRHANDLE h, int32_t v) {
  INSTANCE_OR_FAIL(h);
  if (v < 0) return QR_ERR_PARAM;
  inst->countLimit = v;
  return QR_OK;
}
int QRGetExtractFileCountLimit(QRHANDLE h) { GET_FLAG(h, countLimit); }
int QRSetExtractFileRatioLimit(QRHANDLE h, int32_t v) {
  INSTANCE_OR_FAIL(h);
  if (v < 0) return QR_ERR_PARAM;
  inst->ratioLimit = v;
  return QR_OK;
}
int QRGetExtractFileRatioLimit(QRHANDLE h) { GET_FLAG(h, ratioLimit); }
int QRSetMemoryDecompressSize(QRHANDLE h, int64_t v) {
  INSTANCE_OR_FAIL(h);
  if (v < 0) return QR_ERR_PARAM;
  inst->memoryLimit = v;
  return QR_OK;
}
int64_t QRGetMemoryDecompressSize(QRHANDLE h) {
  INSTANCE_OR_FAIL(h);
  return inst->memoryLimit;
}
int QRSetDecompressLayer(QRHANDLE h, int32_t layers) {
  INSTANCE_OR_FAIL(h);
  if (layers < 0) return QR_ERR_PARAM;
  // Larger values are lowered to QR_MAX_LAYERS without an error; QRGetDecompressLayer shows the
  // value in effect.
  inst->layers = std::min<int32_t>(layers, QR_MAX_LAYERS);
  inst->confChanged = 1;
  return QR_OK;
}
int QRGetDecompressLayer(QRHANDLE h) { GET_FLAG(h, layers); }
int QRSetCleanZipFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, cleanZip, v ? 1 : 0); }
int QRGetCleanZipFlag(QRHANDLE h) { GET_FLAG(h, cleanZip); }
int QRSetScanMacroFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, scanMacro, v ? 1 : 0); }
int QRGetScanMacroFlag(QRHANDLE h) { GET_FLAG(h, scanMacro); }
int QRSetScanMemoryFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, scanMemory, v ? 1 : 0); }
int QRGetScanMemoryFlag(QRHANDLE h) { GET_FLAG(h, scanMemory); }
int QRSetExtractAmgFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, extractAmg, v ? 1 : 0); }
int QRGetExtractAmgFlag(QRHANDLE h) { GET_FLAG(h, extractAmg); }

int QRSetTempPath(QRHANDLE h, const char* dir) {
  INSTANCE_OR_FAIL(h);
  if (!dir) return QR_ERR_PARAM;
  // Trailing slashes are removed, so "/var/tmp//" becomes "/var/tmp", while a lone "/" is kept. An
  // empty string is accepted and returns the instance to the default path.
  inst->tempPath = dir;
  while (inst->tempPath.size() > 1 && inst->tempPath.back() == '/') inst->tempPath.pop_back();
  return QR_OK;
}
int QRGetTempPath(QRHANDLE h, char* dir, size_t size) {
  INSTANCE_OR_FAIL(h);
  // The default is looked up at each call, so an instance without its own path follows later
  // changes by QRSetDefaultTempPath.
  return copyText(inst->tempPath.empty() ? defaultTempPath() : inst->tempPath, dir, size);
}
int QRSetDefaultTempPath(const char* dir) {
  if (!dir || !*dir) return QR_ERR_PARAM;
  std::lock_guard<std::mutex> g(g_mutex);
  g_defaultTemp = dir;
  return QR_OK;
}
int QRGetDefaultTempPath(char* dir, size_t size) { return copyText(defaultTempPath(), dir, size); }
int QRSetExtractPath(QRHANDLE h, const char* dir) {
  INSTANCE_OR_FAIL(h);
  if (!dir) return QR_ERR_PARAM;
  inst->extractPath = dir;
  while (inst->extractPath.size() > 1 && inst->extractPath.back() == '/') inst->extractPath.pop_back();
  return QR_OK;
}
int QRGetExtractPath(QRHANDLE h, char* dir, size_t size) {
  INSTANCE_OR_FAIL(h);
  return copyText(inst->extractPath, dir, size);
}
int QRSetKeepDecompressFileFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, keepExtracted, v ? 1 : 0); }
int QRGetKeepDecompressFileFlag(QRHANDLE h) { GET_FLAG(h, keepExtracted); }
int QRRemoveAllTempFile(QRHANDLE h) {
  INSTANCE_OR_FAIL(h);
  int n = 0;
  for (auto& f : inst->extractedFiles)
    if (unlink(f.c_str()) == 0) ++n;
  // The list is emptied whatever unlink returned. The result counts only files really removed, so
  // one that was already gone is not included.
  inst->extractedFiles.clear();
  return n;
}
int QRSetQRDebug(QRHANDLE h, int32_t v) { SET_FLAG(h, debug, v); }
int QRGetQRDebug(QRHANDLE h) { GET_FLAG(h, debug); }
int QRGetConfChangeFlag(QRHANDLE h) { GET_FLAG(h, confChanged); }
int QRResetConfChangeFlag(QRHANDLE h) {
  INSTANCE_OR_FAIL(h);
  inst->confChanged = 0;
  return QR_OK;
}

// ---- resources ----

// Fault switch for tests, read only here: QORE_FAIL_OPEN="N:STATUS" lets the
// first N file opens of this process succeed and fails every later one with
// STATUS (negative, or a positive failure value) and no resource; the count
// starts again whenever the text changes.
static int openFault() {
  static std::mutex mu;
  static std::string seen;
  static long opens = 0;
  const char* env = std::getenv("QORE_FAIL_OPEN");
  std::lock_guard<std::mutex> g(mu);
  // An unset variable counts as empty text and is remembered as such, so an open made while it is
  // unset also restarts the count.
  std::string text = env ? env : "";
  if (text != seen) {
    seen = text;
    opens = 0;
  }
  if (text.empty()) return 0;
  char* rest = nullptr;
  long n = std::strtol(text.c_str(), &rest, 10);
  if (!rest || *rest != ':') return 0;
  // With "2:-5" the first two opens return 0 and the third and later ones return -5. Text without
  // a colon after the number switches the fault off.
  return ++opens > n ? static_cast<int>(std::strtol(rest + 1, nullptr, 10)) : 0;
}

// Fault switch for tests, read only here: QORE_HOLD_SCAN=DIR makes every
// resource open of this process wait, with DIR/held created, until DIR/go
// exists (a minute at most), so that a test can act while a scan is under way.
static void holdScan() {
  const char* dir = std::getenv("QORE_HOLD_SCAN");
  if (!dir || !*dir) return;
  const std::string held = std::string(dir) + "/held", go = std::string(dir) + "/go";
  int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // 6000 waits of 10 ms make up the one-minute limit.
  for (int i = 0; i < 6000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
}

int QROpenResource(const void* target, int32_t kind, int32_t, int32_t, size_t length,
                   QRResource** out) {
  if (!out) return QR_ERR_PARAM;
  *out = nullptr;
  holdScan();
  if (kind == QR_RES_FILE) {
    // Only file opens are counted; memory resources never use up a step of the fault switch.
    if (int f = openFault()) return f;
  }
  // A null target is valid only for an empty memory block, where there is nothing to point to.
  if (!target && !(kind == QR_RES_MEMORY && length == 0)) return QR_ERR_PARAM;
  if (kind != QR_RES_FILE && kind != QR_RES_MEMORY) return QR_ERR_INVALID_RESOURCE;
  auto* r = new (std::nothrow) QRResource{};
  if (!r) return QR_ERR_NO_MEMORY;
  r->kind = kind;
  // -1 marks "no descriptor", which QRCloseResource tests; the zero left by the initializer would
  // be a real descriptor.
  r->fd = -1;
  r->dataType = -1;
  r->dataSubType = -1;
  if (kind == QR_RES_MEMORY) {
    // The block is borrowed, not copied: the caller must keep it alive and unchanged until the
    // resource is closed, and frees it itself.
    r->data = target;
    r->size = int64_t(length);
  } else {
    const char* path = static_cast<const char*>(target);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      delete r;
      return QR_ERR_OPEN_READ;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      delete r;
      return S_ISDIR(st.st_mode) ? QR_ERR_RESOURCE_MODE : QR_ERR_FILE_SIZE;
    }
    r->fd = fd;
    r->size = st.st_size;
    // The path is kept because resourceBytes maps the file by name, not through fd. If strdup runs
    // out of memory the path is null, and resourceBytes then returns QR_ERR_BAD_HANDLE.
    r->path = strdup(path);
  }
  *out = r;
  return QR_OK;
}

int QRCloseResource(QRResource* r) {
  if (!r) return QR_ERR_BAD_HANDLE;
  if (r->fd >= 0) close(r->fd);
  // The path came from strdup, hence free and not delete. It is null for memory resources, which
  // free accepts.
  std::free(const_cast<char*>(r->path));
  delete r;
  return QR_OK;
}

int64_t QRResourceSize(QRResource* r) { return r ? r->size : QR_ERR_BAD_HANDLE; }

// Gives both kinds of resource one form: memory is borrowed in place, so out must not outlive the
// caller's block, and files are mapped from their path.
static int resourceBytes(QRResource* r, Bytes& out) {
  if (r->kind == QR_RES_MEMORY) {
    out = Bytes::borrow(r->data, size_t(r->size));
    return 0;
  }
  if (!r->path) return QR_ERR_BAD_HANDLE;
  return Bytes::mapFile(r->path, out);
}

int QRScanResource(QRHANDLE h, QRScanTarget* target, void* context) {
  INSTANCE_OR_FAIL(h);
  if (!target || !target->resource) return QR_ERR_PARAM;
  if (!inst->pattern) return QR_ERR_NO_PATTERN;
  QRResource* r = target->resource;
  std::string name;
  if (r->kind == QR_RES_FILE && r->path) name = r->path;
  // A name given in the target wins over the path the resource was opened with; with neither, the
  // scan reports "memory".
  if (target->kind == QR_RES_FILE && target->target) name = static_cast<const char*>(target->target);
  if (name.empty()) name = "memory";
  Bytes b;
  int rc = resourceBytes(r, b);
  if (rc) return rc;
  // Exceptions are turned into codes here because they must not leave a C entry point.
  try {
    auto res = scanBytes(*inst, b, name, context);
    // A negative first error takes precedence over the infection count, so a caller seeing an
    // error doesn't learn here whether something was found.
    return res.firstError < 0 ? res.firstError : res.infected;
  } catch (const std::bad_alloc&) {
    return QR_ERR_NO_MEMORY;
  } catch (...) {
    return QR_ERR_INTERNAL;
  }
}

static int writeBack(const std::string& path, const std::vector<uint8_t>& data, bool sameSize) {
  // With an equal size each byte is overwritten in place, so no truncation is needed and the file
  // keeps its inode, owner and hard links.
  if (sameSize) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return QR_ERR_OPEN_WRITE;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = pwrite(fd, data.data() + done, data.size() - done, off_t(done));
      if (n <= 0) {
        close(fd);
        return QR_ERR_WRITE;
      }
      // pwrite may store less than asked, so the loop goes on from the offset reached.
      done += size_t(n);
    }
    return close(fd) == 0 ? QR_OK : QR_ERR_WRITE;
  }
  // A rewritten archive replaces the file in one step.
  struct stat st;
  // mkstemp creates files with mode 0600, so the old permission bits are saved here and set again
  // before the rename.
  mode_t mode = stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0600;
  // The temporary file lies next to the target because rename works only within one file system.
  // Until the rename succeeds, the original stays as it was.
  std::string tmp = path + ".qoreXXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return QR_ERR_OPEN_WRITE;
  // A short write counts as a failure here, and the temporary file is then removed.
  bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size());
  fchmod(fd, mode);
  ok &= close(fd) == 0;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return QR_ERR_WRITE;
  }
  return QR_OK;
}

static int readWhole(const std::string& path, std::vector<uint8_t>& out) {
  Bytes b;
  int rc = Bytes::mapFile(path, b);
  if (rc) return rc;
  // Copies the bytes out of the mapping, so the buffer can be edited and the file rewritten
  // without either affecting the other.
  out.assign(b.data(), b.data() + b.size());
  return 0;
}

static int cleanFile(Instance& inst, const std::string& path, int& cleaned) {
  std::vector<uint8_t> data;
  int rc = readWhole(path, data);
  if (rc) return rc;
  size_t oldSize = data.size();
  bool changed = false;
  rc = cleanBuffer(inst, data, path, 0, cleaned, changed);
  // An error or an unchanged buffer ends here, so the file isn't written without need.
  if (rc || !changed) return rc;
  // Only data that keeps its size and is not decomposable is overwritten in place. An archive goes
  // through the temporary file even if its size happens to be the same.
  return writeBack(path, data, data.size() == oldSize && !isDecomposable(classify(data.data(), data.size())));
}

int QRCleanVirus(QRHANDLE h, const char* path, int32_t, int32_t, int32_t* cleanedOut) {
  INSTANCE_OR_FAIL(h);
  if (!path) return QR_ERR_PARAM;
  if (!inst->pattern) return QR_ERR_NO_PATTERN;
  // Fault switch for tests, read only here: a virus that survives its
  // cleaning (the clean reports success and leaves the file as it was).
  if (const char* k = std::getenv("QORE_CLEAN_LEAVES_VIRUS"); k && *k) {
    if (cleanedOut) *cleanedOut = 1;
    return QR_OK;
  }
  int cleaned = 0;
  int rc;
  try {
    rc = cleanFile(*inst, path, cleaned);
  } catch (const std::bad_alloc&) {
    rc = QR_ERR_NO_MEMORY;
  }
  if (rc == 0) inst->task.cleaned += cleaned;
  // Filled in on failure too, when the count may include changes that never reached the file; the
  // return code decides.
  if (cleanedOut) *cleanedOut = cleaned;
  return rc;
}

int QRVirusScanFile(QRHANDLE h, const char* path, int32_t) {
  INSTANCE_OR_FAIL(h);
  if (!path) return QR_ERR_PARAM;
  if (!inst->pattern) return QR_ERR_NO_PATTERN;
  Bytes b;
  int rc = Bytes::mapFile(path, b);
  if (rc) return rc;
  ScanResult res;
  try {
    res = scanBytes(*inst, b, path, nullptr);
  } catch (const std::bad_alloc&) {
    return QR_ERR_NO_MEMORY;
  }
  // Drops the mapping before cleaning, which may rewrite the same file.
  b = Bytes();
  if (res.infected > 0 && inst->action == QR_ACTION_CLEAN) {
    int cleaned = 0;
    int crc;
    try {
      crc = cleanFile(*inst, path, cleaned);
    } catch (const std::bad_alloc&) {
      crc = QR_ERR_NO_MEMORY;
    }
    if (crc == 0) inst->task.cleaned += res.infected;
    for (auto& f : res.findings) {
      // Without a callback there is nobody to report to; the cleaning itself is already done at
      // this point.
      if (!inst->callback) break;
      QRCallbackRecord rec;
      std::memset(&rec, 0, sizeof rec);
      rec.status = crc;
      rec.layerCount = int32_t(f.layerNames.size());
      // layerCount carries the full depth, but the arrays get at most QR_MAX_LAYERS entries; the
      // memset left the other slots null.
      for (size_t i = 0; i < f.layerNames.size() && i < QR_MAX_LAYERS; ++i) {
        // The record points into res, so names and virus data are valid only during the callback;
        // a receiver that needs them later has to copy them.
        rec.layerName[i] = f.layerNames[i].c_str();
        rec.layerType[i] = f.layerTypes[i].type;
        rec.layerSubType[i] = f.layerTypes[i].subType;
      }
      rec.virus = &f.virus;
      rec.fileName = path;
      std::snprintf(rec.extra, sizeof rec.extra, "%s", crc == 0 ? "cleaned" : "not cleaned");
      int32_t action = crc == 0 ? QR_ACTION_CLEAN : QR_ACTION_NONE;
      // The callback is only informed: its return value and whatever it writes to action are not
      // used.
      inst->callback(inst->handle, &rec, 2, &action);
    }
  }
  // The count comes from the scan, so a file with 2 infections returns 2 even after a successful
  // cleaning. A cleaning failure reaches the caller only through the callback record.
  return res.firstError < 0 ? res.firstError : res.infected;
}

// A '[' alone doesn't count, although fnmatch understands it, so a directory called "a[1]" can
// still be named directly.
static bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

static int walkDir(Instance& inst, const std::string& dir, const std::string& pattern,
                   QRDirHookFunc before, QRDirHookFunc after, void* user, int& infected, int depth) {
  DIR* d = opendir(dir.c_str());
  if (!d) return QR_ERR_OPEN_READ;
  ++inst.task.scannedDirs;
  // All names are read before any entry is handled. This keeps no directory open during the
  // recursion, gives a fixed order, and leaves out files that cleaning creates meanwhile.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st;
    // lstat doesn't follow symbolic links, so they are neither directory nor regular file here and
    // are skipped, which prevents endless loops.
    if (lstat(path.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode)) continue;
    // The start directory has depth 0, so directories down to depth 65 are read and anything
    // deeper is skipped.
    if (isDir && (!inst.allSubDirs || depth > 64)) continue;
    // The pattern filters files only; subdirectories are entered whatever their name.
    if (!isDir && !pattern.empty() && fnmatch(pattern.c_str(), n.c_str(), 0) != 0) continue;
    if (!isDir && !inst.processAll && !defaultNeedProcess(n)) continue;
    QRDirRecord rec{path.c_str(), isDir ? QR_FILE_DIRECTORY : QR_FILE_REGULAR, 0, user};
    // A non-zero answer skips the entry, with its whole subtree if it is a directory, and the
    // after hook isn't called for it.
    if (before && before(&rec) != 0) continue;
    if (isDir) {
      // A subdirectory that can't be opened is reported in its record only, and the walk goes on;
      // just the start directory's failure reaches QRScanDir.
      rec.status = walkDir(inst, path, pattern, before, after, user, infected, depth + 1);
    } else {
      // The handle is looked up again for each file, so after a QRQuit in mid-walk the remaining
      // files get QR_ERR_BAD_QRC as status.
      rec.status = QRVirusScanFile(inst.handle, path.c_str(), 0);
      // Counts infected files, not infections: a file with 3 of them adds 1.
      if (rec.status > 0) ++infected;
    }
    if (after) after(&rec);
  }
  return QR_OK;
}

int QRScanDir(QRHANDLE h, const char* path, QRDirHookFunc before, QRDirHookFunc after, void* user) {
  INSTANCE_OR_FAIL(h);
  if (!path || !*path) return QR_ERR_PARAM;
  std::string dir = path, pattern;
  size_t slash = dir.find_last_of('/');
  std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (hasWildcard(last)) {
    pattern = last;
    dir = slash == std::string::npos ? "." : dir.substr(0, std::max<size_t>(slash, 1));
  }
  int infected = 0;
  int rc = walkDir(*inst, dir, pattern, before, after, user, infected, 0);
  return rc < 0 ? rc : infected;
}

int QRProcessDir(QRHANDLE h, const char* path, QRDirHookFunc before, QRDirHookFunc after, void* user) {
  return QRScanDir(h, path, before, after, user);
}

int QRArchFileNeedProcess(QRHANDLE h, const char* name) {
  INSTANCE_OR_FAIL(h);
  if (!name) return 0;
  return inst->processAllInArc || defaultNeedProcess(name) ? 1 : 0;
}

int QRFileNeedProcess(QRHANDLE h, const char* name) {
  INSTANCE_OR_FAIL(h);
  if (!name) return 0;
  return inst->processAll || defaultNeedProcess(name) ? 1 : 0;
}

// ---- data typing ----

int QRDataType(QRHANDLE h, const void* data, size_t length, QRDataTypePair* pair) {
  INSTANCE_OR_FAIL(h);
  if (!pair || (!data && length)) return QR_ERR_PARAM;
  *pair = classify(static_cast<const uint8_t*>(data), length);
  return QR_OK;
}

int QRResourceDataType(QRHANDLE h, QRResource* r, QRDataTypePair* pair) {
  INSTANCE_OR_FAIL(h);
  if (!r || !pair) return QR_ERR_PARAM;
  Bytes b;
  int rc = resourceBytes(r, b);
  if (rc) return rc;
  *pair = classify(b.data(), b.size());
  // The type is also stored in the resource, replacing the -1 set at opening. QRDataTypeFD relies
  // on this, as it throws its own pair away.
  r->dataType = pair->type;
  r->dataSubType = pair->subType;
  return QR_OK;
}

int QRDataTypeFD(QRHANDLE h, QRResource* r) {
  QRDataTypePair p;
  return QRResourceDataType(h, r, &p);
}

const char* QRGetDataTypeInfo(int32_t type, int32_t sub) { return typeName(type, sub); }

int QRFileType(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link is reported as what it points to.
  if (!path || stat(path, &st) != 0) return QR_ERR_OPEN_READ;
  if (S_ISDIR(st.st_mode)) return QR_FILE_DIRECTORY;
  if (S_ISREG(st.st_mode)) return QR_FILE_REGULAR;
  return QR_FILE_OTHER;
}

// ---- counters ----

int QRGetScanTask(QRHANDLE h, QRScanTask** task) {
  INSTANCE_OR_FAIL(h);
  if (!task) return QR_ERR_PARAM;
  *task = &inst->task;
  return QR_OK;
}

int QRResetScanCounter(QRHANDLE h) {
  INSTANCE_OR_FAIL(h);
  int32_t start = inst->task.startTime;
  // Assigned in place, so pointers from QRGetScanTask stay valid and see the cleared counters;
  // only the start time is carried over.
  inst->task = QRScanTask{};
  inst->task.startTime = start;
  return QR_OK;
}

int QRGetScanTaskStatus(QRHANDLE h, QRScanTask* status) {
  INSTANCE_OR_FAIL(h);
  if (!status) return QR_ERR_PARAM;
  *status = inst->task;
  return QR_OK;
}

// ---- virus information ----

int QRGetVirusInfo(QRHANDLE h, int32_t index, QRVirusQuery* q, int32_t) {
  INSTANCE_OR_FAIL(h);
  if (!q) return QR_ERR_PARAM;
  auto p = inst->pattern;
  if (!p) return QR_ERR_NO_PATTERN;
  if (index == -1) {
    // The text field may be filled to its last byte without a terminator, so it is copied into a
    // buffer one byte longer.
    char name[sizeof q->text + 1];
    std::memcpy(name, q->text, sizeof q->text);
    name[sizeof q->text] = 0;
    const Signature* s = p->byName(name);
    if (!s) return 0;
    q->id = int32_t(s->id);
    return 1;
  }
  const Signature* s = index < 0 ? p->byId(uint32_t(q->id)) : nullptr;
  if (index == -2) return s ? 2 : 0;
  if (index == -3) {
    if (!s) return 0;
    // The caller must provide two records: the first gets the kind, the second whether it can be
    // cleaned. Macro signatures count as cleanable whatever their flag says.
    const char* texts[2] = {kindName(s->kind),
                            s->cleanable || s->kind == QR_KIND_MACRO ? "Cleanable" : "NotCleanable"};
    for (int i = 0; i < 2; ++i) {
      q[i].reserved = 0;
      q[i].id = int32_t(s->id);
      q[i].index = i;
      // Cleared in full first, so no earlier bytes remain behind the terminator.
      std::memset(q[i].text, 0, sizeof q[i].text);
      std::snprintf(q[i].text, sizeof q[i].text, "%s", texts[i]);
    }
    return 2;
  }
  if (index < 0) return QR_ERR_PARAM;
  if (size_t(index) >= p->sigs.size()) return 0;
  const Signature& sig = p->sigs[size_t(index)];
  q->id = int32_t(sig.id);
  q->index = index;
  std::memset(q->text, 0, sizeof q->text);
  std::snprintf(q->text, sizeof q->text, "%s", sig.name.c_str());
  return 1;
}

// ---- log ----

int QRSetLogFlag(QRHANDLE h, int32_t v) { SET_FLAG(h, logFlag, v ? 1 : 0); }
int QRGetLogFlag(QRHANDLE h) { GET_FLAG(h, logFlag); }
int QRSetLogFilePath(QRHANDLE h, const char* path) {
  INSTANCE_OR_FAIL(h);
  if (!path) return QR_ERR_PARAM;
  inst->logPath = path;
  return QR_OK;
}
int QRGetLogFilePath(QRHANDLE h, char* path, size_t size) {
  INSTANCE_OR_FAIL(h);
  return copyText(inst->logPath, path, size);
}

int QRLog(QRHANDLE h, const char* module, const char* code, const char* text) {
  INSTANCE_OR_FAIL(h);
  // Logging that is off or has no path is not an error, so callers may log without checking first.
  if (!inst->logFlag || inst->logPath.empty()) return QR_OK;
  FILE* f = std::fopen(inst->logPath.c_str(), "a");
  if (!f) return QR_ERR_OPEN_WRITE;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(f, "%s %s %s %s\n", ts, module ? module : "", code ? code : "", text ? text : "");
  // fprintf only fills a buffer, so a full disk may show up first when fclose writes it out.
  return std::fclose(f) == 0 ? QR_OK : QR_ERR_WRITE;
}

// ---- file helpers ----

int QROpenFile(const char* path, int32_t mode) {
  if (!path) return 0;
  int fd = open(path, (mode == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return 0;
  // 0 is this function's failure value, and QRCloseFile refuses 0 to 2. If standard input was
  // closed, open may return 0; the descriptor is then duplicated to 3 or higher.
  if (fd <= 2) {
    int hi = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return hi < 0 ? 0 : hi;
  }
  return fd;
}

int QRCloseFile(int fd) { return fd > 2 && close(fd) == 0 ? QR_OK : QR_ERR_BAD_HANDLE; }

int64_t QRSizeOfFile(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return QR_ERR_BAD_HANDLE;
  return st.st_size;
}

int QRCopyFile(const char* src, const char* dst) {
  if (!src || !dst) return QR_ERR_PARAM;
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return QR_ERR_OPEN_READ;
  struct stat st;
  if (fstat(in, &st) != 0) {
    close(in);
    return QR_ERR_READ;
  }
  // An existing target is emptied at once, so a copy that fails later leaves a partial file. The
  // source's permission bits are passed on, subject to the umask.
  int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    close(in);
    return QR_ERR_OPEN_WRITE;
  }
  std::vector<char> buf(1 << 16);
  int rc = QR_OK;
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      rc = QR_ERR_READ;
      break;
    }
    // Fault switch for tests, read only here: QORE_FAIL_COPY_WRITE set and
    // not empty makes the copy's writes fail as on a full disk.
    const char* full = std::getenv("QORE_FAIL_COPY_WRITE");
    // A short write counts as a failure. An empty source ends the loop before this point, so the
    // switch has no effect on it.
    if ((full && *full) || write(out, buf.data(), size_t(n)) != n) {
      rc = QR_ERR_WRITE;
      break;
    }
  }
  close(in);
  // close can report a write error that was held back; it is used only if no earlier error is set.
  if (close(out) != 0 && rc == QR_OK) rc = QR_ERR_WRITE;
  return rc;
}

int QRMergeDir(const char* dir, const char* path, char* out, size_t size) {
  if (!path || !out) return QR_ERR_PARAM;
  std::string r;
  // An absolute path ignores dir. Otherwise "/a" and "/a/" both combine with "b" to "/a/b".
  if (path[0] == '/' || !dir || !*dir) {
    r = path;
  } else {
    r = dir;
    if (r.back() != '/') r += '/';
    r += path;
  }
  return copyText(r, out, size);
}

char* QRConvertCharacter(char* text, int32_t from, int32_t to) {
  if (!text) return text;
  // The end test comes after the step forward, so replacing with 0 doesn't stop the loop: later
  // matches up to the old end are changed as well. A from of 0 never matches.
  for (char* p = text; *p; ++p)
    if (*p == char(from)) *p = char(to);
  return text;
}

}  // extern "C"
