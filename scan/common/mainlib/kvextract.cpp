// One object of a mail: extraction to disk, the engine scan and the
// decision its result calls for; temporary names and name matching.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvbodywalk.h"
#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailpending.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvtext.h"
#include "../mime/kvmime.h"

namespace {


// Whether the engine result asks for an action of its own (result groups).
int recordResult(int group, KonfigFelder* rec, int32_t* engineReported, int32_t* stillToHandle,
                 char* previousLetter, int32_t* handled) {
  // Group 0 leaves engineReported as it was, so what an earlier call put there survives.
  if (group == 0) return 0;
  *engineReported = 1;
  // engineReported is already set at this point: with no letter configured for the group the
  // caller still learns that the engine reported something, but goes on as if no action was taken.
  char letter = kivoActionOnQoreReturn(group, rec);
  if (!letter) return 0;
  if (stillToHandle) *stillToHandle = 0;
  // The old letter has to be saved before the next line overwrites it in the shared configuration
  // record.
  if (previousLetter) *previousLetter = rec->ActionOnVirusBuffer[0];
  rec->ActionOnVirusBuffer[0] = letter;
  rec->ActionOnVirusBuffer[1] = 0;
  rec->FoundCount++;
  rec->GroupCount++;
  if (handled) *handled = 1;
  return 1;
}

// A virus found is acted on as a virus: a part of the same object that could
// not be scanned (a member past a limit, locked, damaged) must not let it pass
// under the action of that part's group.
bool virusFound(int result, VirusArrEntry** virusList) { return result > 0 && virusList && *virusList; }

// The group's action is taken when nothing was found, or when it outranks
// the action on the virus found.
bool groupDecides(int group, int result, VirusArrEntry** virusList, KonfigFelder* rec) {
  // With result 0, or with a virus list emptied by RemoveStripVirus, the group decides. With
  // result 1 and an entry left in the list it decides only if it outranks the action on that
  // virus.
  return !virusFound(result, virusList) || kivoGroupOutranksVirus(group, rec);
}

// Returns 1 when the rule's action settles the object and the caller must stop. Action 1 blocks
// the mail and leaves the virus letter alone; action 2 saves the letter, replaces it with 'D' and
// raises both counters. A match with another action returns 0, so scanning goes on.
int recordFilter(int32_t r, WORD action, KonfigFelder* rec, int32_t* blockMail, int32_t* handled,
                 int32_t* stillToHandle, char* previousLetter, int32_t* deletedCounter) {
  if (r == 0) return 0;
  if (action == 1) {
    *blockMail = 1;
    *handled = 1;
    return 1;
  }
  if (action == 2) {
    *stillToHandle = 0;
    *previousLetter = rec->ActionOnVirusBuffer[0];
    (*deletedCounter)++;
    rec->ActionOnVirusBuffer[0] = 'D';
    rec->ActionOnVirusBuffer[1] = 0;
    rec->FoundCount++;
    *handled = 1;
    return 1;
  }
  return 0;
}

// Empty or null data counts as failure and creates no file.
bool writeMemToFile(const char* path, const char* data, uint32_t size) {
  if (size == 0 || !data) return false;
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  // Buffered bytes may reach the disk only in fclose, so its result counts too. It stands first in
  // the condition so that the file is closed even after a short fwrite.
  return std::fclose(f) == 0 && ok;
}

// How far ahead of what was written the file's blocks are taken: the size
// the note declares is not checked against its object, so it is trusted
// only this far at a time.
constexpr off_t kReserveStep = 4 * 1024 * 1024;

// State carried from one writePiece call to the next during a single extraction. reserved starts
// at the size the file already had, so blocks are taken only once writing passes the old content.
struct ExtractSink {
  int fd;
  KvMarkerLook look;
  off_t declared;  // 0: nothing is reserved
  off_t reserved;
  off_t written;
};

// Called for each piece in order. The marker look sees every byte before it is written, so its
// verdict covers the whole content once the extraction has succeeded.
STATUS writePiece(const BYTE* bytes, DWORD length, void* param) {
  auto* k = static_cast<ExtractSink*>(param);
  kvMarkerLookFeed(&k->look, bytes, length);
  // Its blocks taken a few MB at a time rather than page by page as it is written.
  if (k->reserved < k->declared && k->written + static_cast<off_t>(length) > k->reserved) {
    // With 10 MB declared, nothing reserved and a first piece of 64 KB, blocks up to 4 MB + 64 KB
    // are taken; the next reservation comes when a piece would pass that mark. The end never
    // exceeds the declared size.
    const off_t end = std::min(k->declared, k->written + static_cast<off_t>(length) + kReserveStep);
    (void)fallocate(k->fd, 0, k->reserved, end - k->reserved);
    // Moved on even if fallocate failed: reserving is only a speed-up, the writes below extend the
    // file themselves, and the same range is not tried again for each piece.
    k->reserved = end;
  }
  k->written += length;
  // write may take fewer bytes than offered, so the rest is offered again. An interrupted call is
  // repeated; a result of 0 is treated as an error, since otherwise the loop might not end.
  for (DWORD done = 0; done < length;) {
    ssize_t w = ::write(k->fd, bytes + done, length - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return ERR_FILE_IO;
    done += static_cast<DWORD>(w);
  }
  return NOERROR;
}

// Both ways of extracting write the same debug lines: the log reads alike
// whichever one a file went through.
void logExtractError(STATUS s) {
  if (s == NOERROR) return;
  // ERR() drops the flag bits of the status, leaving the bare code to compare.
  WORD e = ERR(s);
  if (e == 570)
    Debug_log("NSFNoteExtractFile error --- ERR_ENCODING");
  else if (e == 612)
    Debug_log("NSFNoteExtractFile error --- ERR_NOEXTRACT_ENCRYPTED");
  else if (e == 609)
    Debug_log("NSFNoteExtractFile error --- ERR_NOTE_BADATTSIGN");
  else {
    char text[255];
    kvErrorText(s, text, sizeof text);
    Debug_log("NSFNoteExtractFile error --- %s", text);
  }
}

}  // namespace

extern "C" {

// Extracts through the callback, so that the content can be looked at while it is written.
// sizeHint only steers the reserving of blocks; the file's final length comes from the bytes that
// arrived. On failure a regular file is removed and no marker result remains.
STATUS kvExtractToFile(NOTEHANDLE hNote, BLOCKID* itemBlockId, const char* pathNative, DWORD sizeHint) {
  // Done before the parameter check, so that an early return cannot leave the result of a previous
  // file standing.
  kvMarkerFreeForget();
  if (!itemBlockId || !pathNative) return ERR_BAD_PARAM;
  // There is no O_TRUNC: an existing file is overwritten from the start and its surplus cut off
  // further down. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = open(pathNative, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ERR_FILE_IO;
  struct stat had {};
  // Reserving, cutting and unlinking apply to regular files only; a pipe or device is just written
  // to.
  const bool regular = fstat(fd, &had) == 0 && S_ISREG(had.st_mode);
  ExtractSink k{fd, {}, regular ? static_cast<off_t>(sizeHint) : 0, had.st_size, 0};
  Debug_log("Called: NSFNoteExtractFile() IN KIVO_NSFNoteExtractFile()");
  STATUS s = NSFNoteExtractWithCallback(hNote, *itemBlockId, nullptr, 0, writePiece, &k);
  Debug_log("Returned: NSFNoteExtractFile() IN KIVO_NSFNoteExtractFile()");
  logExtractError(s);
  // The pieces were written one after the other from the start: their sum
  // is where the file's content ends.
  const off_t written = k.written;
  struct stat now {};
  // An older content's tail, or blocks taken beyond it, would pass for part of this one.
  bool ok = s == NOERROR;
  bool cut = false;
  // If the file held 9000 bytes and 5000 were written, it is cut to 5000. The same cut removes
  // reserved blocks, because fallocate in mode 0 also raises the file size. now is read before the
  // cut and is out of date after it.
  if (ok && regular && (fstat(fd, &now) != 0 || (now.st_size > written && (cut = true, ftruncate(fd, written) != 0))))
    ok = false;
  // The file as it stands now is what was looked at; a cut changed its size and time.
  if (ok && !k.look.seen) kvMarkerFreeFile(fd, regular && !cut ? &now : nullptr);
  // A delayed write error may show only on close, so a failed close spoils an extraction that
  // looked complete.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    // The file may already have been noted as marker-free when close failed, so that note is
    // withdrawn.
    kvMarkerFreeForget();
    if (regular) unlink(pathNative);
    // When the Notes call itself succeeded but a local step failed, the caller gets ERR_FILE_IO
    // instead of NOERROR.
    return s != NOERROR ? s : ERR_FILE_IO;
  }
  return NOERROR;
}

// Here Notes writes the file itself, under an LMBCS path, so no piece passes through writePiece.
STATUS KIVO_NSFNoteExtractFile(NOTEHANDLE hNote, BLOCKID* itemBlockId, const char* pathLmbcs, void* key) {
  kvMarkerFreeForget();  // the file it writes is looked at by no one
  char path[256];
  kvCopy(path, pathLmbcs ? pathLmbcs : "", sizeof path);
  Debug_log("Called: NSFNoteExtractFile() IN KIVO_NSFNoteExtractFile()");
  STATUS s = itemBlockId ? NSFNoteExtractFile(hNote, *itemBlockId, path, key) : ERR_BAD_PARAM;
  Debug_log("Returned: NSFNoteExtractFile() IN KIVO_NSFNoteExtractFile()");
  logExtractError(s);
  return s;
}

// Returns 1 when the object was written to pathNative, 0 when there is no file to look for (it was
// read into memory, or extraction was not wanted) and a negated error code on failure.
int32_t DetachAttachment(DBHANDLE hDb, NOTEHANDLE hNote, BLOCKID* value, BLOCKID* item, const char* pathNative,
                         KonfigFelder* rec) {
  if (!rec || !value || !item || !pathNative) return -static_cast<int32_t>(ERR_BAD_PARAM);
  FILEOBJECT fo{};
  WORD type = 0;
  const char* p = static_cast<const char*>(OSLockBlockPtr(*value));
  if (p) {
    std::memcpy(&type, p, sizeof type);
    const void* q = p + sizeof(WORD);
    // The value starts with its type WORD, followed by the FILEOBJECT in its on-disk form, which
    // ODSReadMemory converts. For another type fo stays zero and the memory route below is not
    // taken.
    if (type == TYPE_OBJECT) ODSReadMemory(&q, _FILEOBJECT, &fo, 1);
  }
  char lmb[256];
  kvToLmbcs(pathNative, lmb, sizeof lmb);
  // scanmemsize counts in KB: with 512, an object below 524288 bytes is tried in memory, and one
  // of exactly that size goes to disk. If Obj2Mem fails, the extraction to disk takes over.
  if (rec->scanmemsize > 0) {
    if (rec->testblockrules == 0 && type == TYPE_OBJECT &&
        fo.FileSize < static_cast<DWORD>(rec->scanmemsize) * 1024u) {
      KvObjectDesc obj{fo.Header.RRV, static_cast<WORD>(fo.CompressionType & COMPRESS_MASK)};
      if (Obj2Mem(hDb, &obj, rec) == NOERROR) return 0;
    }
  } else if (rec->testblockrules) {
    return 0;
  }
  STATUS s = KIVO_NSFNoteExtractFile(hNote, item, lmb, nullptr);
  if (s != NOERROR) {
    Log_Message_Allways(ReadErrorString(rec->TaskKind + 5));
    return -static_cast<int32_t>(ERR(s));
  }
  return 1;
}

// Only the extension comes from the attachment's name: with dir "/tmp/", counter 7 and
// "report.doc" the result is "/tmp/kivo7.doc". No separator is inserted, so dir must end with one,
// and out must hold 256 bytes.
static void buildName(const char* dir, int32_t counter, char* out, bool test) {
  std::string ext;
  const char* dot = std::strrchr(AttachmentNameBuffer1, '.');
  if (dot) {
    std::string e(dot, std::min<size_t>(std::strlen(dot), 254));
    bool ok = true;
    // In test mode an extension with a non-ASCII or control character is dropped entirely, and the
    // name ends after the counter.
    if (test)
      for (unsigned char c : e)
        if (c >= 128 || std::iscntrl(c)) ok = false;
    if (ok) {
      if (test) {
        char nat[1024];
        kvToNative(e.c_str(), nat, sizeof nat);
        for (char* c = nat; *c; ++c)
          if (*c == '\t') *c = '_';
        ext = nat;
      } else {
        ext = e;
      }
    }
  }
  std::snprintf(out, 256, "%skivo%d%s", dir ? dir : "", static_cast<int>(counter), ext.c_str());
}

void MyBildeNativeDateiNamen(const char* dir, int32_t counter, char* outName) { buildName(dir, counter, outName, true); }
void MyBildeEindeutigenDateiNamen(const char* dir, int32_t counter, char* outName) {
  buildName(dir, counter, outName, false);
}

// Takes over the list: files, paths and nodes are all gone afterwards, so paths and nodes must
// come from malloc or its kin. A null path skips the unlink, and a failed unlink does not stop the
// loop.
void MyDeleteFilesOnDisk(KvFileNode* list) {
  while (list) {
    // Read before the node is freed.
    KvFileNode* next = list->next;
    if (list->path) {
      unlink(list->path);
      std::free(list->path);
    }
    std::free(list);
    list = next;
  }
}

// Matches without regard to case: '?' stands for one character, '*' for any run, even an empty
// one. For "a.EXE" and "*.exe" the rest ".exe" is tried at offset 0, fails, and matches at offset
// 1.
static bool wild(const char* t, const char* p) {
  for (;;) {
    if (*p == 0) return *t == 0;
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == 0) return true;
      // The empty end of the text need not be tried: what follows the star starts with a character
      // that needs one of its own.
      for (; *t; ++t)
        if (wild(t, p)) return true;
      return false;
    }
    // Checked after the star, so that trailing stars still match a text already used up.
    if (*t == 0) return false;
    if (*p != '?' && std::toupper(static_cast<unsigned char>(*p)) != std::toupper(static_cast<unsigned char>(*t)))
      return false;
    ++p;
    ++t;
  }
}

// A match gives -1, not 1, so callers must test for nonzero.
int native_match(const char* text, const char* pattern) {
  if (!text || !pattern) return 0;
  return wild(text, pattern) ? -1 : 0;
}

int bFileNameMatchesWithBlockList(const char* name, const char* list, const char* delimiters) {
  if (!name || !*name || !list) return 0;
  // strtok_r writes into the string it splits, and the list belongs to the configuration.
  char* copy = strdup(list);
  if (!copy) return 0;
  int hit = 0;
  char* save = nullptr;
  // With "*.exe|*.com" and "|" each pattern is tried in turn until one matches; empty entries are
  // skipped by strtok_r.
  for (char* tok = strtok_r(copy, delimiters, &save); tok; tok = strtok_r(nullptr, delimiters, &save))
    if (match(name, tok)) {
      hit = 1;
      break;
    }
  std::free(copy);
  return hit;
}

// Returns 1 when the file is not to be scanned. Under "All" a listed name is skipped, under "Att"
// an unlisted one; any other setting skips nothing. A null or empty name matches no list, so it is
// scanned under "All" and skipped under "Att".
int bSkipByFileToSkip(const char* name, KonfigFelder* rec) {
  // The native form serves the log only; matching uses the name as passed in.
  char nat[1024];
  kvToNative(name ? name : "", nat, sizeof nat);
  if (std::strcmp(rec->FileTypeSetBuffer, "All") == 0) {
    Debug_log("Check ExcludeList with %s", nat);
    if (bFileNameMatchesWithBlockList(name, rec->FileExtensions3Buffer, "|")) {
      Debug_log("ExcludeList matches");
      return 1;
    }
    Debug_log("ExcludeList doesn't match");
    return 0;
  }
  if (std::strcmp(rec->FileTypeSetBuffer, "Att") == 0) {
    Debug_log("Check IncludeList with %s", nat);
    if (bFileNameMatchesWithBlockList(name, rec->FileExtensionsBuffer, "|")) {
      Debug_log("Include List matches, we have to scan");
      return 0;
    }
    Debug_log("Include doesn't match");
    return 1;
  }
  return 0;
}

// The conditional covers the whole && chain: 1 needs both the name fragment and MacroStrip
// switched on.
int IsOfficeStripVirus(const char* virusName, const KonfigFelder* rec) {
  return virusName && std::strstr(virusName, "GenericMac") && rec->MacroStrip ? 1 : 0;
}

int kvHasStripFinding(const VirusArrEntry* list, const KonfigFelder* rec) {
  for (const VirusArrEntry* e = list; e; e = e->next)
    if (IsOfficeStripVirus(e->nativeName, rec)) return 1;
  return 0;
}

// "/tmp/report.tar.gz" gives dir "/tmp", without the slash, and name "report"; drive and ext
// always come back empty. No lengths are passed, so the caller's buffers must be large enough for
// the parts. Null outputs are skipped.
void lmb_splitpath(const char* path, char* drive, char* dir, char* name, char* ext) {
  if (drive) drive[0] = 0;
  if (ext) ext[0] = 0;
  std::string p = path ? path : "";
  size_t slash = p.rfind('/');
  if (dir) {
    std::string d = slash == std::string::npos ? "" : p.substr(0, slash);
    std::memcpy(dir, d.c_str(), d.size() + 1);
  }
  if (name) {
    std::string n = slash == std::string::npos ? p : p.substr(slash + 1);
    // At most two extensions go: "a.b.c.d" becomes "a.b". A dot in first place is kept, so
    // ".profile" stays whole.
    for (int i = 0; i < 2; ++i) {
      size_t dot = n.rfind('.');
      if (dot == std::string::npos || dot == 0) break;
      n.resize(dot);
    }
    std::memcpy(name, n.c_str(), n.size() + 1);
  }
}

// Walks by character rather than by byte, because a byte inside a multi-byte LMBCS character can
// have the value of a backslash and must not change.
void replacebackslash(char* path) {
  if (!path) return;
  NLS_PINFO cls = OSGetLMBCSCLS();
  BYTE* p = reinterpret_cast<BYTE*>(path);
  while (*p) {
    WORD size = NLS_char_size(p, cls);
    if (size <= 1 && *p == '\\') *p = '/';
    // A reported size of 0 still advances one byte, or the loop would never end.
    p += size ? size : 1;
  }
}

// The mail-structure getters must already describe this object. One held in memory is settled in
// its own branch; one on disk passes the filter rules, MimeScanner and, where needed, decoding
// before the engine scan. A return of 1 can be a decided action or a plain scan result, and
// handled tells them apart.
int ScanAttachment(DBHANDLE hDb, NOTEHANDLE hNote, BLOCKID* blockId, const char* tempPathNat, int32_t depth,
                   int32_t* handled, KonfigFelder* rec, void* callerBuffer, VirusArrEntry** virusList,
                   int32_t* notScanned, int32_t* engineReported, int32_t leftMemory, int32_t* stillToHandle,
                   char* previousLetter, int32_t* deletedCounter, const char* attachmentName, int32_t,
                   int32_t* filterResult, int32_t* blockMail, char* blockCode, char* ruleActionCode,
                   WORD* filterAction, int32_t* fileType, int32_t* fileSubtype) {
  Debug_log("Start ScanAttachment");
  (void)hDb;
  uint16_t kind = vxGetR5MailStructKindOfMailObject();
  bool partial = vxGetR5MailStructMimePartBodyMessagePartialFlag() != 0;
  int32_t mimeOut = 0;
  int result = 0;
  // A partial message is settled before scanning if its group has an action. Without one the scan
  // goes on, and -998 is merged with the engine's group later.
  if (partial && recordResult(kivoHandleQoreReturn(-998, 0), rec, engineReported, stillToHandle, previousLetter,
                              handled))
    return 1;
  int fileObject = vxGetSearchForRemainingDFileObjectsFlag() || vxGetDBObjectFlag() ? 1 : 0;
  char pathLmb[256] = {0};
  if (fileObject) kvToLmbcs(tempPathNat, pathLmb, sizeof pathLmb);
  if (vxGetR5MailStructObjectInRamFlag()) {
    Debug_log("Start KonfigFelder->scanmemlength");
    int group = 0;
    uint32_t size = vxGetR5MailStructsizeOfCurrentObject();
    result = ScanmemAt(vxGetR5MailStructObjectInRamData(rec), tempPathNat, virusList, rec, &group, size, fileType,
                       fileSubtype, fileObject);
    // Must run before groupDecides, which looks at the list that remains.
    int strip = RemoveStripVirus(virusList, rec);
    if (partial) group = kivoHandleQoreReturn(-998, group);
    if (groupDecides(group, result, virusList, rec) &&
        recordResult(group, rec, engineReported, stillToHandle, previousLetter, handled))
      return 1;
    if (result <= 0) return result;
    char letter = rec->ActionOnVirusBuffer[0];
    // Outside Office documents the findings themselves may change the letter, but only this local
    // copy; the configured one stays.
    if (!IsOfficeDocument(fileType ? *fileType : -1) && virusList && *virusList)
      letter = GetActionForActiveAction(*virusList, rec->Engine.hQR, rec, letter);
    bool body = (kind & (VX_R5_OBJECT_IS_MAIL_BODY | VX_R5_OBJECT_IS_PURE_NOTES_BODY)) != 0;
    // In these cases the object stays in memory and no file is made. A 'P' after something was
    // stripped does need the file.
    if ((letter == 'P' && !strip) || letter == 'B' || body) return result;
    // The caller's actions need the object as a file.
    bool ok;
    // A file object is extracted again from the note, after the old file is removed; anything else
    // is written from the memory copy.
    if (fileObject) {
      unlink(tempPathNat);
      ok = KIVO_NSFNoteExtractFile(hNote, blockId, pathLmb, nullptr) == NOERROR;
    } else {
      ok = writeMemToFile(tempPathNat, vxGetR5MailStructObjectInRamData(rec), size);
    }
    // From here on the file, not the memory copy, stands for the object.
    rec->scanmemlength = 0;
    vxSetR5MailStructObjectInRamFlag(0);
    if (!ok) {
      Log_Message_Allways(ReadErrorString(rec->TaskKind + 5));
      return -1;
    }
    return result;
  }

  // On disk.
  --depth;
  int32_t mimeResult = -1;
  bool mimeCalled = false;
  char emlLmb[16];
  kvToLmbcs("*.eml", emlLmb, sizeof emlLmb);
  // A file named *.eml meets the attachment rules as a whole before MimeScanner takes it apart.
  if (attachmentName && match(attachmentName, emlLmb)) {
    FilterRuleTarget t{tempPathNat, 1, 0, attachmentName, nullptr};
    *filterAction = 0;
    int32_t r = FilterRuleAnalyseMatches(hNote, 2, &t, filterAction, rec, blockCode, ruleActionCode);
    *filterResult = r != 0 ? 1 : 0;
    if (recordFilter(r, *filterAction, rec, blockMail, handled, stillToHandle, previousLetter, deletedCounter)) {
      if (*filterAction == 2 && rec->NotesBuildVersion < 166 && leftMemory == 1) rec->NativeMime = 1;
      return 1;
    }
  }
  bool scannedAsPart = false;
  int whole = 1;  // the object's base64 text all went into the decoded file
  if (kind & (VX_R5_OBJECT_IS_ATTACHMENT | VX_R5_OBJECT_IS_NEARLY_MAIL)) {
    int32_t foundValue = 0;
    WORD work = 0;
    mimeCalled = true;
    mimeResult = MimeScanner(hNote, tempPathNat, &mimeOut, rec, static_cast<EventLinkRecord*>(callerBuffer), &depth,
                             &foundValue, &work, filterResult, blockMail, blockCode, ruleActionCode,
                             vxGetDBObjectFlag(), filterAction, fileObject, 0);
    Debug_log("End Mimescanner from ScanAttachment");
    Debug_log("Mimescanner = %d", mimeResult);
    // A rule that matched inside the mail settles the whole attachment, so no engine scan follows.
    if (*filterResult || *blockMail) {
      *handled = 1;
      return 1;
    }
    if (foundValue) *engineReported = foundValue;
    if (mimeResult != 20 && rec->NotesBuildVersion < 166 && leftMemory == 1) rec->NativeMime = 1;
  }
  if (mimeResult == 20 || (kind & (VX_R5_OBJECT_IS_MAIL_BODY | VX_R5_OBJECT_IS_PURE_NOTES_BODY))) {
    scannedAsPart = true;
    // Scope 1 is for bodies and nearly-mail objects, scope 2 for other attachments.
    int scope = (kind & (VX_R5_OBJECT_IS_MAIL_BODY | VX_R5_OBJECT_IS_NEARLY_MAIL | VX_R5_OBJECT_IS_PURE_NOTES_BODY))
                    ? 1
                    : 2;
    // The transfer encoding alone decides: an attachment without a
    // disposition header is as encoded as one with it.
    uint16_t enc = vxGetR5MailStructwTransferEncoding();
    bool decoded = false;
    if (enc != 0 && kind != VX_R5_OBJECT_IS_PURE_NOTES_BODY) {
      // Encodings 1 and 3 are decoded as base64, other nonzero values as quoted-printable. The
      // decoding replaces the file's content, so the rules and the engine below read the decoded
      // form.
      int d = (enc == 1 || enc == 3) ? DecodeBase64FileWhole(tempPathNat, &whole)
                                     : DecodeQuotedPrintableFile(tempPathNat);
      if (d != 0) {
        // Still encoded, it is not what the recipient gets: unscannable, never clean.
        Debug_log("ScanAttachment: the object could not be decoded");
        if (notScanned) *notScanned = 1;
        if (recordResult(KIVO_GROUP_OTHER, rec, engineReported, stillToHandle, previousLetter, handled)) return 1;
        return 0;
      }
      decoded = true;
    }
    const char* cs = scope == 2 ? nullptr
                     : kind == VX_R5_OBJECT_IS_PURE_NOTES_BODY ? "LMBCS-1"
                                                               : vxGetR5MailStructCharset();
    FilterRuleTarget t{tempPathNat, 1, 0, attachmentName, cs};
    *filterAction = 0;
    int32_t r = FilterRuleAnalyseMatches(hNote, scope, &t, filterAction, rec, blockCode, ruleActionCode);
    *filterResult = (r == -2 && *filterAction == 0) ? 0 : r;
    if (recordFilter(r == -2 && *filterAction == 0 ? 0 : r, *filterAction, rec, blockMail, handled, stillToHandle,
                     previousLetter, deletedCounter))
      return 1;
    // An attached mail that was encoded is a mail only now: its own parts
    // are scanned as those of any attached mail, not the whole as one file.
    if (mimeCalled && decoded && KV_IS_SMTPMail(tempPathNat, nullptr, 0)) {
      // The counters start afresh for the inner mail, but depth is the same variable as before, so
      // nesting stays counted across both calls.
      int32_t foundValue = 0;
      WORD work = 0;
      int32_t inner = MimeScanner(hNote, tempPathNat, &mimeOut, rec, static_cast<EventLinkRecord*>(callerBuffer),
                                  &depth, &foundValue, &work, filterResult, blockMail, blockCode, ruleActionCode,
                                  vxGetDBObjectFlag(), filterAction, fileObject, 0);
      Debug_log("Mimescanner on the decoded object = %d", inner);
      if (*filterResult || *blockMail) {
        *handled = 1;
        return 1;
      }
      if (foundValue) *engineReported = foundValue;
      // With mimeResult 2 and scannedAsPart false the engine scan below is passed over, and 2
      // becomes the result with notScanned set.
      if (inner == 2) {
        // The rewritten mail stands for the object, as with one not encoded.
        mimeResult = inner;
        scannedAsPart = false;
      }
    }
  }
  int group = 0;
  // The engine reads the file directly if MimeScanner did not run, returned 0 or 1, or left the
  // object to be treated as a single part. Otherwise its own result stands.
  if (!mimeCalled || mimeResult == 0 || mimeResult == 1 || scannedAsPart) {
    result = Scanfile_intern(tempPathNat, virusList, rec, &group, fileType, fileSubtype, fileObject);
    RemoveStripVirus(virusList, rec);
    // Only part of the text decoded: nothing found in that part does not make the object clean.
    if (result == 0 && group == 0 && !whole) {
      Debug_log("ScanAttachment: the object was not decoded whole");
      group = KIVO_GROUP_OTHER;
    }
  } else {
    if (notScanned) *notScanned = 1;
    result = mimeResult;
  }
  if (partial) group = kivoHandleQoreReturn(-998, group);
  // Comes last because stripping, incomplete decoding and the partial flag can all still change
  // what is decided here.
  if (groupDecides(group, result, virusList, rec) && recordResult(group, rec, engineReported, stillToHandle, previousLetter, handled))
    return 1;
  // Only a nonzero value is passed on, so handled is not reset by a MimeScanner that did nothing.
  if (mimeOut) *handled = mimeOut;
  return result;
}

}  // extern "C"
