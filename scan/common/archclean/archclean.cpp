// Engine callbacks of the scan tasks and the cleaning of archives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvtext.h"
#include "qorebind.h"

// Handles what the scan engine reports during a scan, and cleans archives with an engine instance
// of its own. ProcessVirusFile gathers findings into the list of the scan context that the engine
// hands back with the record. zipcleanQR is the separate cleaning run: it opens an instance,
// registers the callbacks defined here, passes the path to VScanDirFile and judges success by the
// engine's counters. During that run the callbacks only write log lines and choose archive
// members; they build no list.
const char ProgramTitle[] = "VIZAZORA";
// Working directory at the start of a cleaning run, or empty when it cannot be read. LogScanTarget
// merges it with the scanned path, so it must be filled before VScanDirFile runs.
char OriginalDirectory[256];

namespace {
void slashToBackslash(char* s) {
  for (; s && *s; ++s)
    if (*s == '/') *s = '\\';
}

// Layer names that are null are skipped without leaving a double slash: "a.zip", null, "b.doc"
// gives "a.zip/b.doc". The count is capped so that the name array is not read past its end.
void joinLayers(const QRCallbackRecord* rec, char* dest, size_t size) {
  dest[0] = 0;
  int n = rec->layerCount < QR_MAX_LAYERS ? rec->layerCount : QR_MAX_LAYERS;
  for (int i = 0; i < n; ++i) {
    if (!rec->layerName[i]) continue;
    if (dest[0]) kvAppend(dest, "/", size);
    kvAppend(dest, rec->layerName[i], size);
  }
}
}  // namespace

// Call number 1 reports a finding and appends an entry to the list; other numbers bring a later
// status, which is noted on the first entry. The result is 0 on every path, so failures reach the
// caller only through the context.
extern "C" int ProcessVirusFile(QRHANDLE handle, QRCallbackRecord* rec, int32_t callNumber, void*) {
  int64_t limit = QRCALL(QRGetExtractFileSizeLimit, handle);
  if (limit == -81) Debug_log("Max extract file size is negative");
  if (limit == -99) {
    Debug_log("Invalid parameter in: GetExtractFileSizeLimit");
    Debug_log("  Scancontext is not valid");
  }
  Debug_log("Max extract file size: %lld", static_cast<long long>(limit));
  if (!rec) return 0;
  auto* ctx = static_cast<KvScanContext*>(rec->context);
  if (callNumber == 1) {
    if (!ctx) return 0;
    ctx->status = rec->status;
    // Keeps the last negative status, because status itself is overwritten by the next callback.
    if (rec->status < 0) ctx->error = rec->status;
    if (rec->status <= 0 || !rec->virus) return 0;
    // Zeroed memory matters here: next must be null to end the list, and followUpStatus must be 0
    // for a later callback to fill it.
    auto* e = static_cast<VirusArrEntry*>(std::calloc(1, KV_VIRUS_ENTRY_SIZE));
    if (!e) {
      Debug_log("There is no memory available");
      return 0;
    }
    kvCopy(e->name, rec->virus->name, sizeof e->name);
    e->engineValue = static_cast<int16_t>(rec->virus->value);
    e->virusType = rec->virus->virusType;
    ctx->layerCount = static_cast<int16_t>(rec->layerCount);
    if (rec->layerCount > 0) {
      kvCopy(e->archiveNote, "ein virus", sizeof e->archiveNote);
      joinLayers(rec, e->layerPath, sizeof e->layerPath);
    }
    // Without a list nobody would own the entry, so it is freed; the status and layer count in the
    // context remain.
    if (ctx->head) {
      VirusArrEntry** tail = ctx->head;
      while (*tail) tail = &(*tail)->next;
      *tail = e;
    } else {
      std::free(e);
    }
    return 0;
  }
  if (!ctx) return 0;
  ctx->status = 0;
  ctx->layerCount = static_cast<int16_t>(rec->layerCount);
  ctx->flag = 0;
  // The first nonzero follow-up status stays; later callbacks do not overwrite it.
  if (ctx->head && *ctx->head && (*ctx->head)->followUpStatus == 0) {
    VirusArrEntry* first = *ctx->head;
    // With no layers the status concerns the outer file and is stored whatever its sign. Inside an
    // archive only a failure is stored, and it also switches off cleaning inside archives for this
    // handle.
    if (rec->layerCount == 0) {
      first->followUpStatus = static_cast<int16_t>(rec->status);
    } else if (rec->status < 0) {
      first->followUpStatus = static_cast<int16_t>(rec->status);
      QRCALL(QRSetCleanZipFlag, handle, 0);
    }
  }
  return 0;
}

namespace {
const char* errorText(int code) {
  switch (code) {
    case -99: return "Parameter Error";
    case -98: return "Allocate Memory Error";
    case -97: return "Write Error";
    case -96: return "Read Error";
    case -95: return "Open For Write Error";
    case -94: return "Open For Read Error";
    case -93: return "Decode/Decompress is Disabled";
    case -92: return "Zip File Password Protected";
    case -91: return "No Supported Compression Method";
    case -90: return "Bad QRC";
    case -89: return "Skip Error";
    case -88: return "Break Error";
    case -87: return "Access Error";
    case -86: return "Bad Handle Number";
    case -85: return "Destination Buffer Too Short";
    case -84: return "No More Backup Name Available";
    case -83: return "New Engine Pattern Not Found in Pattern File";
    case -82: return "Zip File Corrupted";
    case -81: return "Function Is Not Supported";
    case -80: return "Update Engine Is For Different Platform";
    case -79: return "Renamed File Exists";
    default: return "Extended Error";
  }
}

void ErrorHandleRoutine(const char* file, const char* member, int code) {
  Debug_log("Error(%d) : %s [%s,%s]", code, errorText(code), file ? file : "", member ? member : "");
}

// Types above 256 are matched by type alone, smaller ones together with their subtype: type 7 with
// subtype 12 gives 7 * 256 + 12 = 1804, and 3328 is type 13 with subtype 0.
bool isArchiveLayer(int type, int subtype) {
  if (type == 2000 || type == 4003 || type == 4030 || type == 6010) return true;
  if (type <= 256) {
    int v = type * 256 + subtype;
    return v == 1804 || v == 1805 || v == 1806 || v == 3328;
  }
  return false;
}

void NotifyLog(QRHANDLE h, QRCallbackRecord* rec, int action, int) {
  if (QRCALL(QRGetLogFlag, h) <= 0) return;
  char letter;
  switch (action) {
    case 0: letter = 'U'; break;
    case 1: letter = 'R'; break;
    case 2: letter = 'M'; break;
    case 3: letter = 'C'; break;
    case 4: letter = 'D'; break;
    default: letter = '_'; break;
  }
  // A negative status overrides the action: action 3 with status -97 is logged as U, not C.
  if (rec->status < 0) letter = 'U';
  char act[300];
  if (rec->status >= 0 && rec->extra[0])
    std::snprintf(act, sizeof act, "%c,%s", letter, rec->extra);
  else
    std::snprintf(act, sizeof act, "%c", letter);
  char file[512];
  kvCopy(file, rec->fileName ? rec->fileName : "", sizeof file);
  slashToBackslash(file);
  int n = rec->layerCount;
  const char* inner = n > 0 && n <= QR_MAX_LAYERS ? rec->layerName[n - 1] : nullptr;
  char line[1200];
  const char* code;
  // Action -1 marks a finding, as zipProcessVirusFile passes it. Other actions, or a record
  // without a virus, give a VFAC line. A finding is VRZF, with outer and inner name, when its
  // innermost layer is an archive type, else VRFL with just one name.
  if (!rec->virus || action != -1) {
    std::snprintf(line, sizeof line, "%s,%d,%s", file, rec->status, act);
    code = "VFAC";
  } else if (n > 0 && n <= QR_MAX_LAYERS && isArchiveLayer(rec->layerType[n - 1], rec->layerSubType[n - 1])) {
    std::snprintf(line, sizeof line, "%s,%s,%d,%s", file, inner ? inner : "", rec->status, act);
    code = "VRZF";
  } else {
    std::snprintf(line, sizeof line, "%s,%d,%s", inner ? inner : file, rec->status, act);
    code = "VRFL";
  }
  QRCALL(QRLog, h, ProgramTitle, code, static_cast<const char*>(line));
}

int zipProcessVirusFile(QRHANDLE h, QRCallbackRecord* rec, int32_t callNumber, void* user) {
  if (!rec) return 0;
  if (callNumber != 1) {
    // The user pointer is read as an action number only when the status is 0; otherwise action 0
    // is logged.
    int action = rec->status == 0 && user ? *static_cast<int32_t*>(user) : 0;
    NotifyLog(h, rec, action, callNumber);
    return 0;
  }
  if (rec->status < 0) {
    int n = rec->layerCount;
    ErrorHandleRoutine(rec->fileName, n > 0 && n <= QR_MAX_LAYERS ? rec->layerName[n - 1] : nullptr, rec->status);
  } else if (rec->status > 0) {
    NotifyLog(h, rec, -1, callNumber);
  }
  return 0;
}

// Returns 1 for an empty name, a member the engine need not process, or a directory. Converting
// the separators in place first lets one test find directories: "docs/" becomes "docs\" and gives
// 1, "docs/a.txt" gives 0.
int PreExtractArchive(QRHANDLE h, char* member, void*, void*) {
  if (!member || !member[0]) return 1;
  if (QRCALL(QRArchFileNeedProcess, h, static_cast<const char*>(member)) == 0) return 1;
  QRCALL(QRConvertCharacter, member, static_cast<int32_t>('/'), static_cast<int32_t>('\\'));
  size_t n = std::strlen(member);
  return n > 0 && member[n - 1] == '\\' ? 1 : 0;
}

int PostExtractArchive(QRHANDLE, char*, void*, void*) { return 0; }
int BeforeScan(QRDirRecord*) { return 0; }
int AfterScan(QRDirRecord* rec) { return rec && rec->fileKind == 4 ? 0 : 1; }

void _kivoInitForQoreReturn(QRHANDLE h, const KonfigFelder* r) {
  // Adding 0.5 before truncating rounds to the nearest whole number: 2.6 becomes 3, while 0.4
  // becomes 0 and sets no limit. Negative values are caught before the conversion to unsigned,
  // which would be undefined for them.
  double fs = r->USMaxFileSize + 0.5;
  uint32_t size = fs < 0 ? 0u : static_cast<uint32_t>(fs);
  double dl = r->USMaxCompressionlevel + 0.5;
  int32_t depth = dl < 0 ? 0 : static_cast<int32_t>(dl);
  if (r->USMaxExtractYNBuffer[0] == 'Y' && size > 0) QRCALL(QRSetExtractFileSizeLimit, h, static_cast<int64_t>(size));
  if (r->USMaxCompressedYNBuffer[0] == 'Y' && depth >= 1) QRCALL(QRSetDecompressLayer, h, depth);
}

void LogScanTarget(QRHANDLE h, const char* path) {
  DumpConfiguration(h);
  if (QRCALL(QRGetLogFlag, h) > 0) {
    char merged[600];
    QRCALL(QRMergeDir, static_cast<const char*>(OriginalDirectory), path, merged, sizeof merged);
    QRCALL(QRLog, h, ProgramTitle, "SNTG", static_cast<const char*>(merged));
  }
}

int VScanDirFile(QRHANDLE h, const char* path) {
  LogScanTarget(h, path);
  // Wildcards are tested first, since a pattern is not the name of a file whose type could be
  // asked.
  if (std::strpbrk(path, "*?")) return QRCALL(QRScanDir, h, path, BeforeScan, AfterScan, nullptr) != 0 ? 1 : 0;
  int kind = QRCALL(QRFileType, path);
  // The sign must be tested before masking: -1 & 0xFFFF would be 65535 and no longer look like an
  // error.
  if (kind < 0) return 0;
  kind &= 0xFFFF;
  if (kind == QR_FILE_DIRECTORY) {
    DumpConfiguration(h);
    return QRCALL(QRScanDir, h, path, BeforeScan, AfterScan, nullptr) != 0 ? 1 : 0;
  }
  if (kind == QR_FILE_REGULAR) {
    int r = QRCALL(QRVirusScanFile, h, path, 0);
    return r > 0 ? r : 0;
  }
  return 0;
}
}  // namespace

// Returns 0 only if something was cleaned and the cleaned count reaches the infected count: 2 of 2
// gives 0, while 1 of 2 or nothing found gives -1. A failed QRInit also gives -1.
int zipcleanQR(KonfigFelder* r, const char* path) {
  QRHANDLE h = 0;
  if (QRCALL(QRInit, 0, ProgramTitle, 0, &h) != 0) return -1;
  QRCALL(QRSetProcessAllFileInArcFlag, h, 1);
  QRCALL(QRSetTempPath, h, static_cast<const char*>(r->TempDirBuffer));
  QRCALL(QRSetVirusAction, h, QR_ACTION_CLEAN);
  // Callbacks, limits and patterns are all set before VScanDirFile, because the scan runs inside
  // that call.
  QRCALL(QRSetProcessFileCallBackFunc, h, zipProcessVirusFile);
  QRCALL(QRSetPreExtractArchFunc, h, PreExtractArchive);
  QRCALL(QRSetPostExtractArchFunc, h, PostExtractArchive);
  QRCALL(QRSetCleanZipFlag, h, 1);
  _kivoInitForQoreReturn(h, r);
  QRCALL(QRSetQRDebug, h, 0);
  QRCALL(QRReadVirusPattern, h, static_cast<int32_t>(r->Engine.hQR), static_cast<const char*>(nullptr), 0);
  QRScanTask* task = nullptr;
  if (QRCALL(QRGetScanTask, h, &task) == 0 && task) {
    QRCALL(QRResetScanCounter, h);
    task->startTime = static_cast<int32_t>(std::time(nullptr));
  }
  if (!getcwd(OriginalDirectory, sizeof OriginalDirectory)) OriginalDirectory[0] = 0;
  VScanDirFile(h, path);
  // Zeroed so that counters the engine does not fill in lead to -1 rather than to a chance
  // success.
  QRScanTask status{};
  QRCALL(QRGetScanTaskStatus, h, &status);
  int result = status.cleaned > 0 && status.cleaned >= status.infected ? 0 : -1;
  QRCALL(QRQuit, h);
  return result;
}
