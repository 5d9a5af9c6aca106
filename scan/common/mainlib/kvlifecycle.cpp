// Life cycle of the scan engine: binding (preferably a versioned copy of the
// library), the normal and macro-strip instances, and the pattern files.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmsg.h"
#include "kvplaceholder.h"
#include "kvruntime.h"
#include "kvtext.h"
#include "qorebind.h"

// Binds the scan engine library, creates its instances and loads their patterns. ScanInitQR is the
// way in: ScanEngineLoad binds the library, preferably through a copy named after its version,
// then the instance gets its settings and LoadPatternFile reads the newest patterns. This variable
// holds the second instance, used for macro stripping, and is 0 when there is none. Instances must
// be quit while the library they came from is still bound. The directory search at the end also
// finds the numbered spam databases.
uint32_t qrcstrip = 0;

extern "C" int ProcessVirusFile(QRHANDLE handle, QRCallbackRecord* record, int32_t callNumber, void* user);

namespace {
const char kPatternBase[] = "qpat$sig.";
const char kMacroBase[] = "macr$gen.";

// False for an empty text; a backslash counts as a separator too.
bool endsInSep(const char* s) {
  size_t n = std::strlen(s);
  return n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\');
}

// An entry that is not set gives an empty text.
void iniNative(const char* key, char* dest, size_t size) {
  char raw[256] = {0};
  dest[0] = 0;
  if (OSGetEnvironmentString(key, raw, 255)) kvToNative(raw, dest, size);
}

// Copies the engine library to a temporary name beside the target and renames
// it into place, so a task that loads the versioned copy never sees half a file.
int copyAtomically(const char* source, const char* destination) {
  char tmp[PATH_MAX];
  // The process number keeps two tasks copying at once from writing to the same temporary file.
  std::snprintf(tmp, sizeof tmp, "%s.tmp%d", destination, static_cast<int>(getpid()));
  unlink(tmp);
  int r = QRCALL(QRCopyFile, source, tmp);
  if (r == 0) {
    // Set before the rename, so the library has its final mode from the moment it appears under
    // its real name.
    chmod(tmp, 0500);
    if (rename(tmp, destination) != 0) {
      unlink(tmp);
      // Reported as a write error, so that the caller logs it like a failed copy.
      r = QR_ERR_WRITE;
    }
  } else {
    unlink(tmp);
  }
  return r;
}

void setPlaceholdersFromEngine(const KonfigFelder* r) {
  char pattern[128], engine[128], os[64], dotted[32];
  // The internal version is preferred; 0 means it is not known, and the version from the file name
  // is shown instead.
  if (r->Engine.patternInternalVersion) {
    kvPatternDotted(r->Engine.patternInternalVersion, dotted, sizeof dotted);
    kvToLmbcs(dotted, pattern, sizeof pattern);
  } else {
    kvToLmbcs(r->Engine.patternVersion, pattern, sizeof pattern);
  }
  kvToLmbcs(r->Engine.engineVersion, engine, sizeof engine);
  struct utsname u;
  kvToLmbcs(uname(&u) == 0 ? u.sysname : "Unix", os, sizeof os);
  kvSetEnginePlaceholders(pattern, engine, os);
}
}  // namespace

// The buffer needs at least 11 bytes: ten characters and the terminator.
char* getQORELibraryName(char* buffer) {
  std::strcpy(buffer, "libqore.so");
  return buffer;
}

// KIVOPATH_SCANENGINE wins, taken as it is when absolute and otherwise placed under the data
// directory. Next comes KIVOPATH, which is placed under the data directory with scanengine added:
// data directory /d and value apps give /d/apps/scanengine. With neither set, the default is
// kivo/scanengine under the data directory.
void kvEngineDirectory(char* dest, int size) {
  char data[256], value[256];
  kvDataDirectory(data, sizeof data);
  iniNative("KIVOPATH_SCANENGINE", value, sizeof value);
  if (value[0]) {
    if (value[0] == '/')
      std::snprintf(dest, static_cast<size_t>(size), "%s", value);
    else
      std::snprintf(dest, static_cast<size_t>(size), "%s/%s", data, value);
    return;
  }
  iniNative("KIVOPATH", value, sizeof value);
  if (value[0]) {
    std::snprintf(dest, static_cast<size_t>(size), "%s%s%s%sscanengine", data, endsInSep(data) ? "" : "/", value,
                  endsInSep(value) ? "" : "/");
    return;
  }
  std::snprintf(dest, static_cast<size_t>(size), "%s/kivo/scanengine", data);
}

// Writes the local time as text. If the file cannot be created, the function returns silently and
// the work goes on without a marker.
void CreateStampFile(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  std::fprintf(f, "%d/%d/%d %d:%d:%d\r\n", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  std::fclose(f);
}

// The marker exists for as long as the copy runs, which tells other tasks in ScanEngineLoad to
// wait. It is removed after a failed copy as well, or they would go on waiting for nothing.
int CopyEnginewithVersionFileName(const char* source, const char* destination, const char* marker) {
  CreateStampFile(marker);
  int r = copyAtomically(source, destination);
  if (r == QR_ERR_WRITE || r == QR_ERR_OPEN_WRITE) Log_Message_Allways(ReadErrorString(9001));
  unlink(marker);
  return r;
}

int kivoInitForQoreReturn(uint32_t h, KonfigFelder* r) {
  Debug_log("kivoInitForQoreReturn start");
  // Rounds to the nearest whole number: 10.4 becomes 10, 10.5 becomes 11. Negative values end up
  // as 0 before the unsigned conversion.
  double fs = r->USMaxFileSize + 0.5;
  uint32_t size = fs < 0 ? 0u : static_cast<uint32_t>(fs);
  double dl = r->USMaxCompressionlevel + 0.5;
  int32_t depth = dl < 0 ? 0 : static_cast<int32_t>(dl);
  if (r->USMaxExtractYNBuffer[0] == 'Y') {
    // A limit that is switched on but rounds to 0 is not passed on; the instance keeps the setting
    // it has.
    if (size > 0) {
      int res = QRCALL(QRSetExtractFileSizeLimit, h, static_cast<int64_t>(size));
      if (res == -81) Debug_log("Max file size is negative");
      if (res == -99) {
        Debug_log("Invalid parameter in: SetExtractFileSizeLimit");
        Debug_log("  Scancontext is not valid");
      }
    }
    Debug_log("QRSetExtractFileSizeLimit = %u", size);
  } else {
    QRCALL(QRSetExtractFileSizeLimit, h, static_cast<int64_t>(-1));
  }
  if (r->USMaxCompressedYNBuffer[0] == 'Y') {
    if (depth > 0) {
      QRCALL(QRSetDecompressLayer, h, depth);
      Debug_log("QRSetDecompressLayer = %d", depth);
    }
  } else {
    // With the limit switched off, 20 layers are set explicitly, which replaces a depth set by an
    // earlier call.
    QRCALL(QRSetDecompressLayer, h, 20);
  }
  Debug_log("kivoInitForQoreReturn end");
  return 1;
}

// The settings belong to one instance, so a new handle needs this call again; ScanInitQR makes it
// for the normal and the macro-strip instance.
int SetQOREFlags(uint32_t h, KonfigFelder* r) {
  QRCALL(QRSetProcessFileCallBackFunc, h, ProcessVirusFile);
  QRCALL(QRSetVirusAction, h, 0);
  QRCALL(QRSetProcessAllFileInArcFlag, h, 1);
  QRCALL(QRSetExtractArchiveFlag, h, 1);
  QRCALL(QRSetProcessAllFileFlag, h, 1);
  kivoInitForQoreReturn(h, r);
  return 1;
}

void kvEngineSetCleanZipFlag(uint32_t h, int value) { QRCALL(QRSetCleanZipFlag, h, value); }

// With mode above 0 the library is bound by the recorded version and no instance is left, so
// ScanInitQR creates it. Otherwise the plain library is bound first, asked for its version, copied
// under that version and bound again from the copy. Returns 0, or -115 when no library can be
// bound.
int ScanEngineLoad(uint32_t* hQR, KonfigFelder* r, QoreCallRecord* call, int mode) {
  char dir[256], lib[300], versioned[400];
  kvEngineDirectory(dir, sizeof dir);
  char base[32];
  std::snprintf(lib, sizeof lib, "%s/%s", dir, getQORELibraryName(base));

  if (mode > 0) {
    std::snprintf(versioned, sizeof versioned, "%s.%s", lib, r ? r->Engine.engineVersion : "");
    // The running engine stays in use until the new library is known to open.
    const char* target = nullptr;
    // The versioned copy is tried first, then the plain library.
    for (const char* candidate : {static_cast<const char*>(versioned), static_cast<const char*>(lib)}) {
      QoreCallRecord probe{};
      if (QORE_dynamic_load_probe(candidate, &probe)) {
        target = candidate;
        break;
      }
    }
    if (!target) return -115;
    // Both instances are quit before the unload, because QRCALL needs the library that is about to
    // go.
    if (qrcstrip) {
      QRCALL(QRQuit, qrcstrip);
      qrcstrip = 0;
    }
    if (*hQR) {
      QRCALL(QRQuit, *hQR);
      *hQR = 0;
    }
    QORE_dynamic_unload(call);
    if (QORE_dynamic_load(target, call) != 0) return -115;
    if (r) kvCopy(r->Engine.engineFile, versioned, sizeof r->Engine.engineFile);
    return 0;
  }

  // A reload keeps the running engine unless the library is known to open.
  if (call->notesModule) {
    QoreCallRecord probe{};
    if (!QORE_dynamic_load_probe(lib, &probe)) return -115;
  }
  if (qrcstrip) {
    QRCALL(QRQuit, qrcstrip);
    qrcstrip = 0;
  }
  if (*hQR) {
    QRCALL(QRQuit, *hQR);
    *hQR = 0;
  }
  QORE_dynamic_unload(call);
  if (QORE_dynamic_load(lib, call) != 0) return -115;
  qrcstrip = 0;
  *hQR = 0;
  QRHANDLE h = 0;
  // A failed start still returns 0 with the plain library bound and no handle; ScanInitQR then
  // tries again and reports that result.
  if (QRCALL(QRInit, 0, "KIVO", 0, &h) != 0) {
    if (r) kvCopy(r->Engine.engineFile, lib, sizeof r->Engine.engineFile);
    return 0;
  }
  *hQR = h;
  QRCInfo info{};
  info.handle = h;
  QRCALL(QRGetQRCInfo, &info);
  // The version is appended to the library name: 9.1 would give libqore.so.9.1.
  std::snprintf(versioned, sizeof versioned, "%s.%s", lib, info.engineVersion);
  char marker[420];
  std::snprintf(marker, sizeof marker, "%s.copy", versioned);
  long vsize = getFileSize(versioned), psize = getFileSize(lib);
  // Equal sizes are taken to mean that the copy is complete and current; a negative size stands
  // for a file that cannot be examined.
  bool same = vsize >= 0 && psize >= 0 && vsize == psize;
  if (!same && FileExists(marker) && vsize >= 0 && psize >= 0) {
    // Waits at most 9 x 50 = 450 seconds. If the sizes still differ after that, or the copy
    // disappears, this task makes the copy itself.
    for (int i = 0; i < 9; ++i) {
      sleep(50);  // another task is still copying
      vsize = getFileSize(versioned);
      if (vsize < 0) break;
      if (vsize == psize) {
        same = true;
        break;
      }
    }
  }
  if (!same) CopyEnginewithVersionFileName(lib, versioned, marker);
  // Opened just to learn whether the versioned copy can be read; the descriptor is closed at once.
  int fd = QRCALL(QROpenFile, versioned, 0);
  if (fd > 0) {
    QRCALL(QRCloseFile, fd);
    // A copy that does not load (and could not be made again) leaves the
    // library bound, instead of no engine at all.
    QoreCallRecord probe{};
    if (!QORE_dynamic_load_probe(versioned, &probe)) {
      if (r) kvCopy(r->Engine.engineFile, lib, sizeof r->Engine.engineFile);
      return 0;
    }
    // The instance belongs to the first binding and cannot be carried over to the copy; ScanInitQR
    // creates a new one.
    QRCALL(QRQuit, *hQR);
    *hQR = 0;
    QORE_dynamic_unload(call);
    if (QORE_dynamic_load(versioned, call) != 0) return -115;
  }
  if (r) kvCopy(r->Engine.engineFile, versioned, sizeof r->Engine.engineFile);
  return 0;
}

// Order matters: bind, create the instance, learn its version, apply the settings, then load
// patterns. Without a record it stops once the instance exists.
int ScanInitQR(uint32_t* hQR, KonfigFelder* r, QoreCallRecord* call, int mode) {
  int res = ScanEngineLoad(hQR, r, call, mode);
  if (res != 0) return res;
  // ScanEngineLoad leaves no handle after binding a versioned copy.
  if (!*hQR) {
    QRHANDLE h = 0;
    res = QRCALL(QRInit, 0, "KIVO", 0, &h);
    *hQR = h;
  }
  if (!r) return res;
  if (res != 0) return res;
  QRCInfo info{};
  info.handle = *hQR;
  res = QRCALL(QRGetQRCInfo, &info);
  if (res != 0) return res;
  kvCopy(r->Engine.engineVersion, info.engineVersion, sizeof r->Engine.engineVersion);
  r->Engine.hQR = *hQR;
  SetQOREFlags(*hQR, r);
  kvDataDirectory(appPath, sizeof appPath);
  QRCALL(QRSetPatternPath, *hQR, appPath);
  char line[600], native[400];
  // The message is joined with the version in the native character set and converted back to LMBCS
  // for the log.
  kvToNative(ReadErrorString(r->Engine.messageBase + 39), native, sizeof native);
  std::snprintf(line, sizeof line, "%s%s", native, r->Engine.engineVersion);
  char lmb[600];
  kvToLmbcs(line, lmb, sizeof lmb);
  Log_Message_Allways(lmb);
  // A new instance holds no patterns. With the old version still recorded, LoadPatternFile would
  // take the file for loaded and return early.
  r->Engine.patternVersion[0] = 0;
  res = LoadPatternFile(r);
  // LoadPatternFile may just have created this instance and gives it only the callback and the
  // pattern path, so the other settings follow here.
  if (r->MacroStrip > 0 && qrcstrip) SetQOREFlags(qrcstrip, r);
  return res;
}

// Returns -1 without an instance, 0 when the newest pattern is already loaded, an error code when
// loading fails, and otherwise the status the engine reports.
int LoadPatternFile(KonfigFelder* r) {
  uint32_t h = r->Engine.hQR;
  if (!h) return -1;
  char dir[256];
  kvDataDirectory(dir, sizeof dir);
  char version[QR_VERSION_MAX] = {0};
  int res = QRCALL(QRFindNewestPattern, h, dir, kPatternBase, version);
  if (res < 0) return res;
  if (std::strcmp(version, r->Engine.patternVersion) == 0) return 0;
  for (;;) {
    res = QRCALL(QRReadVirusPattern, h, 0, kPatternBase, 0);
    if (res == 0) break;
    if (res != QR_ERR_BAD_PATTERN) return res;
    // An unusable pattern is set aside (kept for inspection) and the next newest tried.
    char path[400], broken[420];
    std::snprintf(path, sizeof path, "%s/%s%s", dir, kPatternBase, version);
    std::snprintf(broken, sizeof broken, "%s.corrupted", path);
    // The loop depends on this rename: if the file kept its name, the search would find it again
    // in each round.
    if (rename(path, broken) != 0) return res;
    Debug_log("Pattern file %s is unusable, renamed to %s", path, broken);
    version[0] = 0;
    res = QRCALL(QRFindNewestPattern, h, dir, kPatternBase, version);
    if (res != 0) return res;
  }
  // Recorded after a successful read, so that a failed load is tried again at the next call.
  kvCopy(r->Engine.patternVersion, version, sizeof r->Engine.patternVersion);
  QRCInfo info{};
  info.handle = h;
  QRCALL(QRGetQRCInfo, &info);
  // Stays 0 if the engine does not supply it, and the placeholders then use the file version.
  uint32_t internal = 0;
  QRCALL(QRGetCurrentPatternFileInternalVersion, h, &internal);
  r->Engine.patternInternalVersion = internal;
  int status = info.status;
  kvCopy(r->Engine.engineVersion, info.engineVersion, sizeof r->Engine.engineVersion);
  setPlaceholdersFromEngine(r);

  if (r->MacroStrip > 0) {
    Debug_log("Load Macrostrip Pattern");
    // An instance from an earlier load is kept and just reads the new patterns.
    if (!qrcstrip) {
      QRHANDLE s = 0;
      res = QRCALL(QRInit, 0, "KIVO_STRIP", 0, &s);
      if (res != 0) {
        r->MacroStrip = 0;
        return res;
      }
      qrcstrip = s;
    }
    QRCALL(QRSetProcessFileCallBackFunc, qrcstrip, ProcessVirusFile);
    QRCALL(QRSetPatternPath, qrcstrip, dir);
    res = QRCALL(QRReadVirusPattern, qrcstrip, -1, kPatternBase, 0);
    if (res != 0) {
      QRCALL(QRQuit, qrcstrip);
      qrcstrip = 0;
      // Macro stripping is switched off in the record when its instance cannot be set up. The
      // normal instance keeps the patterns it has already loaded.
      r->MacroStrip = 0;
      return res;
    }
    // The result is not evaluated: the instance stays in use even if these patterns cannot be
    // read.
    QRCALL(QRReadVirusPattern, qrcstrip, -1, kMacroBase, 0);
  }
  return status;
}

// Any difference counts as new, an older file included. Nothing is loaded here; that is left to
// LoadPatternFile.
int is_new_pattern(KonfigFelder* r) {
  char dir[256];
  kvDataDirectory(dir, sizeof dir);
  char version[QR_VERSION_MAX] = {0};
  QRCALL(QRFindNewestPattern, r->Engine.hQR, dir, kPatternBase, version);
  return std::strcmp(version, r->Engine.patternVersion) != 0 ? 1 : 0;
}

namespace {
// Returns the highest number found as a file suffix after the prefix, with the full path in
// buffer, or 0 when there is none. The directory is chosen by the same entries as in
// kvEngineDirectory, but paths that are too long are refused here instead of cut.
int findNewest(const char* prefix, char* buffer, int size) {
  char data[256], value[256], dir[512];
  kvDataDirectory(data, sizeof data);
  iniNative("KIVOPATH_SCANENGINE", value, sizeof value);
  auto fail = [&]() {
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  };
  if (value[0]) {
    if (value[0] == '/') {
      value[255] = 0;
      std::snprintf(dir, sizeof dir, "%s", value);
    } else {
      if (std::strlen(value) + std::strlen(data) > 254) return fail();
      std::snprintf(dir, sizeof dir, "%s/%s", data, value);
    }
  } else {
    iniNative("KIVOPATH", value, sizeof value);
    if (value[0]) {
      if (std::strlen(value) > 236) return fail();
      if (std::snprintf(dir, sizeof dir, "%s%s%s%sscanengine/", data, endsInSep(data) ? "" : "/", value,
                        endsInSep(value) ? "" : "/") >= static_cast<int>(sizeof dir))
        return fail();
    } else {
      std::snprintf(dir, sizeof dir, "%s/kivo/scanengine/", data);
    }
  }
  DIR* d = opendir(dir);
  if (!d) return 0;
  long best = 0;
  size_t plen = std::strlen(prefix);
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix, plen) != 0) continue;
    // The number is what follows the last dot, and it must be digits to the end: VX_AntiSpam.1204
    // counts, VX_AntiSpam.1204.tmp does not.
    const char* dot = std::strrchr(e->d_name, '.');
    if (!dot || !dot[1]) continue;
    char* end = nullptr;
    long n = std::strtol(dot + 1, &end, 10);
    if (*end != 0) continue;
    // Compared as numbers, so 1000 is newer than 999, which a text comparison would get wrong.
    if (n > best) best = n;
  }
  closedir(d);
  if (best < 1) return fail();
  // Trailing slashes are removed so that the path below has a single one before the file name; a
  // lone root slash stays.
  size_t dl = std::strlen(dir);
  while (dl > 1 && dir[dl - 1] == '/') dir[--dl] = 0;
  char path[700];
  std::snprintf(path, sizeof path, "%s/%s.%ld", dir, prefix, best);
  // A path that does not fit with its terminator counts as not found, so no shortened path is
  // handed out.
  if (static_cast<int>(std::strlen(path)) > size - 1) return fail();
  if (buffer) kvCopy(buffer, path, static_cast<size_t>(size));
  return static_cast<int>(best);
}
}  // namespace

// Main spam database; its number is what the filter code compares to decide about a reload.
int findspamdb(char* buffer, int size) { return findNewest("VX_AntiSpam", buffer, size); }
int findaddspamdb(char* buffer, int size) { return findNewest("VX_Orvane$SE", buffer, size); }

// Clears the engine's change flag if it is set; nothing is written out.
void DumpConfiguration(uint32_t h) {
  if (QRCALL(QRGetConfChangeFlag, h) == 1) QRCALL(QRResetConfChangeFlag, h);
}
