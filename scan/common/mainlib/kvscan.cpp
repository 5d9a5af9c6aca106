// One engine scan of a file or of the record's memory buffer, finding lists,
// attachment objects read into memory, and cleaning in place.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvdebug.h"
#include "kvengine.h"
#include "kvtext.h"
#include "qorebind.h"

// Scans a file or memory block with the engine, collects findings in a linked list, and cleans
// files by repeated cleaning and rescanning. Scanfile_intern and ScanmemAt take the same path:
// classify the data, leave out excluded types and unwanted archives, open a resource, scan through
// scanInto, close it. The return value tells whether something was found, while *group carries the
// reason for a skip or failure, so callers need both. CleanInfectedFile builds on Scanfile_intern
// through rescan. List entries belong to the caller and are released with free_virus_info; this
// function translates the names of the whole list, scanInto only new ones.
int kivoscanresource(KonfigFelder* r, void* target, int stripAllowed, int docKind, const char* label,
                     KvScanContext* ctx) {
  uint32_t h = r->Engine.hQR;
  if (stripAllowed > 0 && r->MacroStrip > 0 && docKind == KV_DOC_OFFICE && qrcstrip) h = qrcstrip;
  Debug_log("kivoscanresource %s", label ? label : "");
  int res = QRCALL(QRScanResource, h, static_cast<QRScanTarget*>(target), static_cast<void*>(ctx));
  if (ctx && ctx->head && *ctx->head) {
    for (VirusArrEntry* e = *ctx->head; e; e = e->next) {
      std::memcpy(e->nativeName, e->name, sizeof e->nativeName);
      e->nativeName[sizeof e->nativeName - 1] = 0;
      kvToLmbcs(e->nativeName, e->name, sizeof e->name);
      Debug_log("Native virusname: %s", e->nativeName);
    }
  }
  return res;
}

namespace {
// Null for a missing or an empty list; scanInto then starts translating at the head itself.
VirusArrEntry* lastEntry(VirusArrEntry** head) {
  if (!head || !*head) return nullptr;
  VirusArrEntry* e = *head;
  while (e->next) e = e->next;
  return e;
}

// Scans only what a rescan added, so names already translated stay as they are.
int scanInto(KonfigFelder* r, QRScanTarget* target, int stripAllowed, int docKind, const char* label,
             VirusArrEntry** head, KvScanContext* ctx) {
  VirusArrEntry* last = lastEntry(head);
  // Address of the link where the scan will attach its first new entry, taken before the scan.
  // With two entries present and one added, only the third is translated; doing the others again
  // would overwrite their native names with LMBCS text.
  VirusArrEntry** from = last ? &last->next : head;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->head = head;
  uint32_t h = r->Engine.hQR;
  // The macro-strip instance is used only when the caller allows it, the configuration asks for
  // it, the document is an office type and the instance exists. Otherwise the record's own handle
  // scans.
  if (stripAllowed > 0 && r->MacroStrip > 0 && docKind == KV_DOC_OFFICE && qrcstrip) h = qrcstrip;
  Debug_log("kivoscanresource %s", label);
  int res = QRCALL(QRScanResource, h, target, static_cast<void*>(ctx));
  if (from) {
    for (VirusArrEntry* e = *from; e; e = e->next) {
      // The native name has to be saved first, because kvToLmbcs writes the translated form over
      // e->name.
      std::memcpy(e->nativeName, e->name, sizeof e->nativeName);
      e->nativeName[sizeof e->nativeName - 1] = 0;
      kvToLmbcs(e->nativeName, e->name, sizeof e->name);
      Debug_log("Native virusname: %s", e->nativeName);
    }
  }
  return res;
}
}  // namespace

namespace {
// The type decides more than the exclusion: archives when compressed
// scanning is off, office documents for the macro-strip instance. Without
// such a decision and without a table the item is not classified.
const KvFileType* typeTable(const KonfigFelder* r, int stripAllowed) {
  static const KvFileType none[1] = {{-2, -2}};
  if (r->RealTypeExclude) return r->RealTypeExclude;
  // A non-null table makes the caller's classification deliver a kind, which the archive test and
  // the choice of engine handle depend on.
  if (!r->CompressedScan || (stripAllowed > 0 && r->MacroStrip > 0)) return none;
  return nullptr;
}
}  // namespace

// Returns 1 for findings, 0 for none or a skipped file, negative for a failure. A 0 alone does not
// show that the file was scanned: an excluded type also gives 0, with *group set to 1.
int Scanfile_intern(const char* path, VirusArrEntry** head, KonfigFelder* r, int* group, int32_t* type,
                    int32_t* subtype, int stripAllowed) {
  int dummyGroup = 0;
  if (!group) group = &dummyGroup;
  Debug_log("Scanfile_intern, scanning file %s on disc", path);
  uint16_t kind = 0;
  int32_t t = -1, s = -1;
  // Positive means the type is excluded, negative that classification failed, and 0 lets the scan
  // go on.
  int m = FileTypeMatches(r, 1, 0, path, typeTable(r, stripAllowed), &kind, &t, &s, path);
  if (type) *type = t;
  if (subtype) *subtype = s;
  if (m > 0) {
    Debug_log("Scanfile_intern, don't scan this file, filetype matches with exclusion types ");
    *group = 1;
    return 0;
  }
  if (m < 0) {
    *group = kivoHandleQoreReturn(m, KIVO_GROUP_OTHER);
    return m;
  }
  if (!r->CompressedScan && kind == KV_DOC_ARCHIVE) {
    *group = kivoHandleQoreReturn(0, 1);
    return 0;
  }
  Debug_log("File Is not compressed");
  *group = 0;
  QRCALL(QRSetVirusAction, r->Engine.hQR, 0);
  Debug_log("Scanfile QROpenResource = %s", path);
  QRResource* res = nullptr;
  int result = QRCALL(QROpenResource, path, QR_RES_FILE, 0, 0, static_cast<size_t>(0), &res);
  // A zero result without a resource is also a failure and is turned into -1.
  if (result < 0 || !res) {
    *group = kivoHandleQoreReturn(result, KIVO_GROUP_OTHER);
    return result < 0 ? result : -1;
  }
  KvScanContext ctx;
  QRScanTarget target{path, ctx.work, res, QR_RES_FILE};
  result = scanInto(r, &target, stripAllowed, kind, "FILE", head, &ctx);
  // An error recorded in the context during the scan takes precedence over the engine's return
  // value when the group is chosen.
  if (result < 0 || ctx.error < 0)
    *group = kivoHandleQoreReturn(ctx.error < 0 ? ctx.error : result, KIVO_GROUP_OTHER);
  // Any entry in the list gives 1, even one that was there before this call or when the engine
  // reported an error. A caller who wants the result of this scan alone passes an empty list, as
  // rescan does.
  if (head && *head) result = 1;
  else if (result > 0) result = 1;
  QRCALL(QRCloseResource, res);
  if (head && *head) Debug_log("Name of virus: %s", (*head)->nativeName);
  Debug_log("Leave Scanfile_intern with return value = %d", result);
  return result;
}

// Scans the record's own buffer, which must already hold length bytes.
int Scanmem(void*, void*, const char* displayName, VirusArrEntry** head, KonfigFelder* r, int* group,
            uint32_t length, int32_t* type, int32_t* subtype, int stripAllowed) {
  return ScanmemAt(r->scanmembuf, displayName, head, r, group, length, type, subtype, stripAllowed);
}

int ScanmemAt(const char* data, const char* displayName, VirusArrEntry** head, KonfigFelder* r, int* group,
              uint32_t length, int32_t* type, int32_t* subtype, int stripAllowed) {
  int dummyGroup = 0;
  if (!group) group = &dummyGroup;
  Debug_log("Scanmem Start");
  // The length is stored in the record before classification, so it is set even when the data is
  // then skipped.
  r->scanmemlength = static_cast<int32_t>(length);
  uint16_t kind = 0;
  int32_t t = -1, s = -1;
  int m = FileTypeMatches(r, 2, length, data, typeTable(r, stripAllowed), &kind, &t, &s, displayName);
  if (type) *type = t;
  if (subtype) *subtype = s;
  if (m > 0) {
    Debug_log("Scanmem, don't scan this file,");
    Debug_log("         filetype matches with exclusion types");
    *group = 1;
    return 0;
  }
  // Tested before the failure check, unlike in Scanfile_intern: an archive whose classification
  // returned an error still counts as skipped here and gives 0.
  if (!r->CompressedScan && kind == KV_DOC_ARCHIVE) {
    *group = kivoHandleQoreReturn(m < 0 ? m : 0, 1);
    return 0;
  }
  if (m < 0) {
    *group = kivoHandleQoreReturn(m, KIVO_GROUP_OTHER);
    // The caller gets a plain -1; the actual code only goes into choosing the group.
    return -1;
  }
  *group = 0;
  Debug_log("ScanMem Virus scan inside RAM");
  QRResource* res = nullptr;
  int result = QRCALL(QROpenResource, static_cast<const void*>(data), QR_RES_MEMORY, 0, 0,
                      static_cast<size_t>(length), &res);
  if (result < 0 || !res) {
    *group = kivoHandleQoreReturn(result, KIVO_GROUP_OTHER);
    return result < 0 ? result : -1;
  }
  KvScanContext ctx;
  QRScanTarget target{displayName, ctx.work, res, QR_RES_MEMORY};
  result = scanInto(r, &target, stripAllowed, kind, "MEMORY", head, &ctx);
  if (result < 0 || ctx.error < 0)
    *group = kivoHandleQoreReturn(ctx.error < 0 ? ctx.error : result, KIVO_GROUP_OTHER);
  if (head && *head) result = 1;
  else if (result > 0) result = 1;
  QRCALL(QRCloseResource, res);
  Debug_log("Leave ScanMem with return value = %d", result);
  return result;
}

// The next link is read before its entry is freed. The returned address is that of the old head,
// so it must not be dereferenced afterwards.
VirusArrEntry* free_virus_info(VirusArrEntry* head) {
  VirusArrEntry* e = head;
  while (e) {
    VirusArrEntry* n = e->next;
    std::free(e);
    e = n;
  }
  return head;
}

// Returns the new block, not the head of the chain. A null head starts a new chain.
void* Alloc_VirusArr(void* head, uint32_t extra) {
  const size_t base = 17420;
  void* block = std::malloc(base + extra);
  if (!block) {
    std::printf("Not Enough Memory for Virus Array Pointer.\n");
    return nullptr;
  }
  // Only the base part is cleared; the extra bytes stay uninitialized. The zeroed second word
  // marks the end of the chain for the walk below.
  std::memset(block, 0, base);
  if (!head) return block;
  // Blocks are chained through their second word.
  void** link = static_cast<void**>(head) + 1;
  while (*link) link = static_cast<void**>(*link) + 1;
  *link = block;
  return block;
}

namespace {
void consoleNative(const char* native) {
  char lmb[256];
  kvToLmbcs(native, lmb, sizeof lmb);
  // The text is passed as an argument, so a percent sign in it is not read as a format.
  AddInLogMessageText("%s", NOERROR, lmb);
}

// 1 archive, 0 other, negative when the file cannot be classified.
int classifyForCleaning(const char* path) {
  // Uses an engine instance of its own, which is shut down on each path after a successful QRInit.
  QRHANDLE h = 0;
  if (QRCALL(QRInit, 0, "KIVO", 0, &h) != 0) {
    consoleNative("KIVO QRInit failed");
    return -1;
  }
  QRResource* res = nullptr;
  int r = QRCALL(QROpenResource, path, QR_RES_FILE, 0, 0, static_cast<size_t>(0), &res);
  if (r != 0 || !res) {
    QRCALL(QRQuit, h);
    switch (r) {
      case -1: consoleNative("KIVO filetype:Invalid resource type."); return -1;
      case -2: consoleNative("KIVO filetype:This resource type is not supported for the requested mode."); return -1;
      case -3: consoleNative("KIVO filetype:Unable to get file size"); return -1;
      case -94: consoleNative("KIVO filetype:Unable to open file for reading."); return -1;
      case -95:
        consoleNative("KIVO filetype:Unable to open file for writing or unable to create/truncate file.");
        return -1;
      case -98: consoleNative("KIVO filetype:Out of memory."); return -1;
      case -99: consoleNative("KIVO filetype:Invalid parameter(s)."); return -1;
      // Also reached when the open reported 0 but gave no resource; -1 keeps that from looking
      // like "not an archive".
      default: consoleNative("KIVO filetype:The file cannot be classified."); return r < 0 ? r : -1;
    }
  }
  QRCALL(QRDataTypeFD, h, res);
  // The type fields are filled by the call above and belong to the resource, so they are read
  // before it is closed.
  int archive = IsTypeArchive(res->dataType, res->dataSubType);
  QRCALL(QRCloseResource, res);
  QRCALL(QRQuit, h);
  return archive;
}

int rescan(const char* path, VirusArrEntry** head, KonfigFelder* r, int stripAllowed) {
  int group = 0;
  int32_t t, s;
  // The rescan's findings go to the caller's list, after those already there.
  VirusArrEntry* fresh = nullptr;
  // Scanning into a separate empty list keeps older findings from turning the result into 1.
  int res = Scanfile_intern(path, &fresh, r, &group, &t, &s, stripAllowed);
  if (group != 0) kivoActionOnQoreReturn(group, r);
  if (head) {
    VirusArrEntry** tail = head;
    while (*tail) tail = &(*tail)->next;
    *tail = fresh;
  } else {
    free_virus_info(fresh);
  }
  return res;
}
}  // namespace

// Returns 0 once the file counts as clean, otherwise a negative value or the result of zipcleanQR.
// Findings of the rescans are appended to *head, which then owns them; without a head they are
// freed.
int CleanInfectedFile(const char* path, void*, void*, KonfigFelder* r, VirusArrEntry** head, int stripAllowed) {
  Debug_log("Begin of clean-function");
  if (r->ZipCleaningYN) {
    int archive = classifyForCleaning(path);
    // A file that cannot be classified is given up before anything in it is changed.
    if (archive < 0) return archive;
    if (archive == 1) {
      Debug_log("File is an archive");
      int res = zipcleanQR(r, path);
      if (res == 0) {
        VirusArrEntry* after = nullptr;
        // Any nonzero rescan result first counts as failure. The strip check below can turn it
        // back to 0 when only macro-strip findings remain.
        if (rescan(path, &after, r, stripAllowed) != 0) res = -1;
        if (after) {
          RemoveStripVirus(&after, r);
          if (IsOnlyStripVirus(&after, r)) res = 0;
        }
        if (head) {
          VirusArrEntry** tail = head;
          while (*tail) tail = &(*tail)->next;
          *tail = after;
        } else {
          free_virus_info(after);
        }
      }
      return res;
    }
  }
  // Each round cleans once and scans again, since findings may remain after a pass. If rounds 1
  // and 2 still find something and round 3 does not, the result is 0 and the list holds the
  // findings of the first two. After 100 rounds the file is given up with -1.
  for (int round = 0; round < 100; ++round) {
    uint32_t h = r->Engine.hQR;
    if (stripAllowed > 0 && r->MacroStrip > 0 && qrcstrip) {
      Debug_log("Clean with macro-stripping");
      h = qrcstrip;
    } else {
      Debug_log("Clean without macro-stripping");
    }
    int32_t cleaned = 0;
    // An engine refusal ends the loop at once, without a further rescan.
    if (QRCALL(QRCleanVirus, h, path, 0, 0, &cleaned) != 0) return -1;
    Debug_log("File was cleaned");
    VirusArrEntry* after = nullptr;
    int res = rescan(path, &after, r, stripAllowed);
    // Both conditions are needed: a rescan that failed has no entries either, but its negative
    // result leads to another round.
    bool clean = res == 0 && !after;
    if (head) {
      VirusArrEntry** tail = head;
      while (*tail) tail = &(*tail)->next;
      *tail = after;
    } else {
      free_virus_info(after);
    }
    if (clean) return 0;
  }
  return -1;
}
