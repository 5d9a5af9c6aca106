// Embedded OLE objects of a note: each object's storage and stream
// attachments are joined into one document, scanned, cleaned or removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdbscan.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmailsvc.h"
#include "kvmimescan.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvtext.h"

unsigned char OBJ_INFO[80];
int32_t kvOleBlocksMail;
int32_t kvOleItemsUnread;
STATUS kvOleNotDone;

namespace {

struct OleFile {
  std::string path;  // generated name in the task's temporary directory
  std::string name;  // the attachment's name in the note (LMBCS)
  long size = 0;
  int32_t owner = 0;
  int used = 0;
  int32_t unjudged = 0;  // the engine group of its object, which could not be judged whole
  bool unread = false;   // not taken out of the note whole
  BLOCKID item{};
};

struct Repaired {
  std::string path;
  std::string storage;
};

std::vector<OleFile> filenamen;
std::vector<Repaired> merkefilename;

std::string tempDir(const KonfigFelder* rec) { return rec->TempDirBuffer; }

OleFile* byName(const std::string& name) {
  for (OleFile& f : filenamen)
    if (f.name == name) return &f;
  return nullptr;
}

// Stream names of an extracted storage attachment: after its 32-byte header,
// NUL-ended names with runs of NULs between them.
std::vector<std::string> streamNames(const std::string& storagePath) {
  std::vector<std::string> out;
  FILE* f = std::fopen(storagePath.c_str(), "rb");
  if (!f) return out;
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  if (data.size() <= 32) return out;
  std::string cur;
  for (size_t i = 32; i < data.size(); ++i) {
    if (data[i] == 0) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(data[i]);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string storageName(const char* value, DWORD len) {
  // value starts with the type word; the info block follows.
  if (len < 2 + OLEOBJINFO_STORAGE_OFFSET + OLEOBJINFO_STORAGE_LEN) return "";
  std::memset(OBJ_INFO, 0, sizeof OBJ_INFO);
  std::memcpy(OBJ_INFO, value + 2, len - 2 < sizeof OBJ_INFO ? len - 2 : sizeof OBJ_INFO);
  const char* s = value + 2 + OLEOBJINFO_STORAGE_OFFSET;
  return std::string(s, strnlen(s, OLEOBJINFO_STORAGE_LEN));
}

// Every $OLEOBJINFO value of the note, in order; whole false when an item
// could not be reached (any status but the end of the items).
std::vector<std::string> objectStorages(NOTEHANDLE hNote, bool* whole = nullptr) {
  std::vector<std::string> out;
  BLOCKID item, value;
  WORD type;
  DWORD len;
  STATUS st = NSFItemInfo(hNote, "$OLEOBJINFO", 11, &item, &type, &value, &len);
  while (st == NOERROR) {
    const char* v = OSLockBlock(char, value);
    out.push_back(v ? storageName(v, len) : std::string());
    st = NSFItemInfoNext(hNote, item, "$OLEOBJINFO", 11, &item, &type, &value, &len);
  }
  if (whole) *whole = ERR(st) == ERR_ITEM_NOT_FOUND;
  return out;
}

struct Attachment {
  BLOCKID item;
  std::string name;
};

std::vector<Attachment> attachments(NOTEHANDLE hNote) {
  std::vector<Attachment> out;
  for (WORD i = 0;; ++i) {
    BLOCKID item;
    char name[257] = "";
    DWORD size = 0;
    WORD attr = 0, host = 0;
    TIMEDATE c, m;
    if (!MailGetMessageAttachmentInfo(hNote, i, &item, name, &size, &attr, &host, &c, &m)) break;
    out.push_back({item, name});
  }
  return out;
}

long fileSize(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) {
    Debug_log("Stat error = %s", p.c_str());
    return 0;
  }
  return static_cast<long>(st.st_size);
}

bool extract(NOTEHANDLE hNote, BLOCKID item, const std::string& pathNative) {
  char lmb[1024];
  kvToLmbcs(pathNative.c_str(), lmb, sizeof lmb);
  return KIVO_NSFNoteExtractFile(hNote, &item, lmb, nullptr) == NOERROR;
}

// The object's streams marked to leave the note and taken out of it; the
// status of the first that could not be taken out.
STATUS markStreams(NOTEHANDLE hNote, int object) {
  STATUS first = NOERROR;
  for (OleFile& f : filenamen) {
    if (f.owner != object) continue;
    f.owner = -object;
    STATUS s = NSFNoteDetachFile(hNote, f.item);
    if (first == NOERROR) first = s;
  }
  return first;
}

}  // namespace

extern "C" {

// 0: the object's document is in output; 1: the note holds no such storage;
// 2: the document could not be written; 3: a stream is missing or was not
// taken out of the note; 4: the storage was not taken out of the note.
int create_complete_file(const char* storage, const char* output, int object, KonfigFelder*) {
  OleFile* st = byName(storage ? storage : "");
  if (!st) return 1;
  st->used = 1;
  FILE* in = st->unread ? nullptr : std::fopen(st->path.c_str(), "rb");
  if (!in) return 4;
  std::fclose(in);
  FILE* out = std::fopen(output, "wb");
  if (!out) return 2;
  for (const std::string& lmbName : streamNames(st->path)) {
    char nat[1024];
    kvToNative(lmbName.c_str(), nat, sizeof nat);
    OleFile* s = byName(lmbName);
    FILE* f = s && !s->unread ? std::fopen(s->path.c_str(), "rb") : nullptr;
    if (!f) {
      std::fclose(out);
      return 3;
    }
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, out);
    std::fclose(f);
    s->owner = object;
    s->used = 1;
  }
  std::fclose(out);
  return 0;
}

void wieder_anhaengen(NOTEHANDLE hNote, int repaired, KonfigFelder*) {
  for (int i = 0; i < repaired && i < static_cast<int>(merkefilename.size()); ++i) {
    OleFile* st = byName(merkefilename[i].storage);
    FILE* doc = std::fopen(merkefilename[i].path.c_str(), "rb");
    if (!st || !doc) {
      if (doc) std::fclose(doc);
      return;
    }
    for (const std::string& name : streamNames(st->path)) {
      OleFile* s = byName(name);
      if (!s) continue;
      FILE* out = std::fopen(s->path.c_str(), "wb");
      if (!out) continue;
      long left = s->size;
      char buf[8192];
      while (left > 0) {
        size_t want = left < static_cast<long>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
        size_t n = std::fread(buf, 1, want, doc);
        if (n == 0) break;
        std::fwrite(buf, 1, n, out);
        left -= static_cast<long>(n);
      }
      std::fclose(out);
      char pathLmb[1024];
      kvToLmbcs(s->path.c_str(), pathLmb, sizeof pathLmb);
      NSFNoteAttachFile(hNote, "$File", 5, pathLmb, s->name.c_str(), HOST_OLE);
    }
    std::fclose(doc);
  }
}

STATUS myNSFNoteDeleteOLE2Object(NOTEHANDLE hNote, const char* storage, WORD, WORD, WORD, KonfigFelder* rec) {
  std::vector<Attachment> all = attachments(hNote);
  if (all.empty()) return NOERROR;
  std::string st = storage ? storage : "";
  const Attachment* found = nullptr;
  for (const Attachment& a : all)
    if (a.name == st) found = &a;
  if (!found) return NOERROR;
  std::string path = tempDir(rec) + "kvolestore";
  std::vector<BLOCKID> doomed;
  if (extract(hNote, found->item, path)) {
    for (const std::string& name : streamNames(path))
      for (const Attachment& a : all)
        if (a.name == name) doomed.push_back(a.item);
    unlink(path.c_str());
  }
  for (const Attachment& a : all)
    if (!st.empty() && a.name.compare(0, st.size(), st) == 0) doomed.push_back(a.item);
  for (size_t i = 0; i < doomed.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen = seen || (doomed[j].pool == doomed[i].pool && doomed[j].block == doomed[i].block);
    if (!seen) NSFNoteDetachFile(hNote, doomed[i]);
  }
  return NOERROR;
}

void free_oleinfo(void) {
  for (const Repaired& r : merkefilename) unlink(r.path.c_str());
  merkefilename.clear();
  for (const OleFile& f : filenamen) unlink(f.path.c_str());
  filenamen.clear();
}

int32_t kvOleAttachmentFile(const char* name, char* path, size_t size) {
  if (filenamen.empty()) return -1;
  if (path && size) path[0] = 0;
  for (const OleFile& f : filenamen)
    if (f.owner == 0 && name && f.name == name) {
      if (path && size) kvCopy(path, f.path.c_str(), size);
      return 1;
    }
  return 0;
}

int32_t kvOleUnjudgedGroup(const char* name) {
  for (const OleFile& f : filenamen)
    if (f.owner == 0 && f.unjudged && name && f.name == name) return f.unjudged;
  return 0;
}

int32_t strip_ole(NOTEHANDLE hNote, KonfigFelder* rec, void* firstFree) {
  std::vector<std::string> objects = objectStorages(hNote);
  if (objects.empty()) return 0;
  auto* entry = static_cast<FoundItem*>(firstFree);
  int32_t n = 0;
  for (const std::string& s : objects) {
    myNSFNoteDeleteOLE2Object(hNote, s.c_str(), 0, 0, 0, rec);
    if (entry && n < KV_FOUND_ITEMS) {
      FoundItem& f = entry[n];
      kvCopy(f.code, "FF", sizeof f.code);
      kvCopy(f.fileName, ReadErrorString(115), sizeof f.fileName);
      kvCopy(f.virusNames, ReadErrorString(98), sizeof f.virusNames);
      kvToNative(f.virusNames, f.virusNamesNative, sizeof f.virusNamesNative);
      kvCopy(f.actionText, ReadErrorString(98), sizeof f.actionText);
    }
    ++n;
  }
  return -n;
}

int32_t KC_finde_ole(NOTEHANDLE hNote, KonfigFelder* rec, int32_t* notScanned, char* blockCode) {
  virus_in_OLE = 0;
  kvOleBlocksMail = 0;
  kvOleItemsUnread = 0;
  kvOleNotDone = NOERROR;
  free_oleinfo();
  Debug_log("Messagebase = %d", rec->TaskKind);
  // The mail task holds the mail until its release; the document scans save
  // and report each document themselves.
  const bool mailTask = rec->TaskKind == KV_TASK_MAIL;
  std::string rebuilt = tempDir(rec) + "Tempfile.doc";
  Debug_log("Test if Ole Object is present");
  if (!kvItemExists(hNote, "$OLEOBJINFO")) return 0;
  Debug_log("Ole Object present");
  // A sealed mail or document never reaches the object scan: one that only
  // carries $SealData items is read as it is, or its objects would go
  // unscanned.
  AbsenderBuffer[0] = 0;
  NSFItemGetText(hNote, "From", AbsenderBuffer, sizeof AbsenderBuffer);
  std::string recipients;
  if (kvItemExists(hNote, "Recipients")) {
    char* r = GetRecipientsBuffer(hNote);
    if (r) {
      recipients = r;
      std::free(r);
    }
  }
  std::vector<Attachment> all = attachments(hNote);
  if (all.empty()) return 1;
  if (all.size() == 1) return 0;
  Debug_log("Ole Object really present");
  for (size_t i = 0; i < all.size(); ++i) {
    OleFile f;
    f.name = all[i].name;
    f.item = all[i].item;
    f.path = tempDir(rec) + "kvole" + std::to_string(i);
    if (!extract(hNote, f.item, f.path)) {
      // Its streams are scanned one by one later, where each may look clean:
      // the object it belongs to cannot be put together and is unscannable.
      Debug_log("Ole extract error for %s", f.path.c_str());
      unlink(f.path.c_str());
      f.unread = true;
      filenamen.push_back(f);
      continue;
    }
    f.size = fileSize(f.path);
    filenamen.push_back(f);
  }
  Debug_log("Ole all Files extracted");
  int result = 1;
  bool whole = true;
  std::vector<std::string> objects = objectStorages(hNote, &whole);
  // The objects after an item that cannot be reached are never scanned
  // whole, while the mail task's walk takes their streams one by one.
  if (!whole && mailTask) kvOleItemsUnread = 1;
  for (size_t k = 0; k < objects.size(); ++k) {
    int object = static_cast<int>(k) + 1;
    Debug_log("Ole call create_complete_file");
    int cr = create_complete_file(objects[k].c_str(), rebuilt.c_str(), object, rec);
    int group = 1, found = 0;
    int32_t ftype = 0, fsub = 0;
    if (cr != 0) Debug_log("Ole create_complete_file error = %d", cr);
    // The streams of an object not put together: those its storage names
    // or, where the storage itself could not be read, those named after it.
    const OleFile* st = cr != 0 ? byName(objects[k]) : nullptr;
    const std::vector<std::string> named = st && !st->unread ? streamNames(st->path) : std::vector<std::string>();
    auto partOf = [&](const OleFile& f) {
      if (f.name == objects[k]) return false;
      if (std::find(named.begin(), named.end(), f.name) != named.end()) return true;
      return st && st->unread && f.name.compare(0, objects[k].size(), objects[k]) == 0;
    };
    if (cr != 0 && !mailTask) {
      // Not put together, the object is not judged: its streams go to the
      // attachment scan, where one that looks clean alone is still unscannable.
      for (OleFile& s : filenamen) {
        if (!partOf(s)) continue;
        if (s.owner == object) s.owner = 0;
        if (s.owner == 0) s.unjudged = KIVO_GROUP_OTHER;
      }
      continue;
    }
    if (cr != 0 && (cr == 1 || !rec->OleScanBuffer[0])) continue;
    if (cr != 0) {
      // The mail task takes the streams one by one later, and each may look
      // clean: an object not put together is unscannable, and its action
      // takes all of its streams the note holds.
      for (OleFile& f : filenamen)
        if (f.owner == 0 && partOf(f)) f.owner = object;
      group = KIVO_GROUP_OTHER;
    } else if (rec->OleScanBuffer[0]) {
      Debug_log("Ole scan_file");
      group = 0;
      found = Scanfile_intern(rebuilt.c_str(), &virInfo, rec, &group, &ftype, &fsub, 1);
    }
    char unscannable = 0;
    if (group != 0) {
      *notScanned = 1;
      unscannable = kivoActionOnQoreReturn(group, rec);
    }
    if (found < 0 && !mailTask) {
      // Not judged as one document: its streams go to the attachment scan,
      // where one that looks clean alone is still unscannable.
      for (OleFile& f : filenamen)
        if (f.owner == object) {
          f.owner = 0;
          f.unjudged = group ? group : KIVO_GROUP_OTHER;
        }
    }
    // The mail task's attachment scan takes the streams one by one, and each
    // may look clean: an object the engine could not judge as a whole is
    // handled here as unscannable, by its group's action.
    if (found > 0 || !mailTask) unscannable = 0;
    if (found <= 0 && !unscannable) {
      free_virus_info(virInfo);
      virInfo = nullptr;
      continue;
    }
    RemoveStripVirus(&virInfo, rec);
    bool strip = virInfo && IsOfficeStripVirus(virInfo->nativeName, rec);
    virus_in_OLE++;
    kvCopy(ErrorMessageBuffer, ReadErrorString(101), sizeof ErrorMessageBuffer);
    DBHANDLE hDb = 0;
    NSFNoteGetInfo(hNote, _NOTE_DB, &hDb);
    auto copy = [&]() {
      if (schon_kreiert || strip) return;
      if (blockCode) kvCopy(blockCode, "CB", 4);
      NOTEID id = 0;
      NSFNoteGetInfo(hNote, _NOTE_ID, &id);
      CopyVirusToErrorLog(hDb, id, AbsenderBuffer, hNote, rec);
      schon_kreiert = 1;
    };
    if (!schon_kreiert && !strip && rec->ActionOnInfectedFileBuffer[0] == 'K') {
      Debug_log("Ole CopyVirusToErrorLog");
      copy();
    }
    char action = rec->ActionOnVirusBuffer[0];
    if (!IsOfficeDocument(ftype)) action = GetActionForActiveAction(virInfo, rec->Engine.hQR, rec, action);
    if (strip) action = 'A';
    char letters[3] = {action, action, 0};
    bool stuck = false;  // a stream that must leave the note could not be taken out
    bool tookOut = false;
    STATUS stuckStatus = NOERROR;
    auto takeOut = [&] {
      STATUS ds = markStreams(hNote, object);
      if (ds == NOERROR) {
        tookOut = true;
        return;
      }
      stuck = true;
      if (stuckStatus == NOERROR) stuckStatus = ds;
    };
    // A document scan keeps an object whose quarantine copy could not be
    // stored: taken out, it would be gone for good. The document is not done.
    auto uncopied = [&](int message) {
      if (mailTask || !kvQuarantineCopyFailed) return false;
      kvCopy(ErrorMessageBuffer, ReadErrorString(message), sizeof ErrorMessageBuffer);
      letters[1] = 'P';
      if (kvOleNotDone == NOERROR) kvOleNotDone = ERR_CANCELLED;
      return true;
    };
    if (unscannable) {
      // Named by the group's text where the virus names would stand.
      free_virus_info(virInfo);
      virInfo = static_cast<VirusArrEntry*>(Alloc_VirusArr(nullptr, 0));
      if (virInfo) {
        kvCopy(virInfo->name, rec->USLastGroupText[0] ? rec->USLastGroupText : ReadErrorString(151),
               sizeof virInfo->name);
        kvToNative(virInfo->name, virInfo->nativeName, sizeof virInfo->nativeName);
      }
      letters[0] = 'U';
      letters[1] = unscannable;
      kvCopy(ErrorMessageBuffer, ReadErrorString(unscannable == 'D' ? 153 : unscannable == 'Q' ? 154 : 152),
             sizeof ErrorMessageBuffer);
      if (unscannable == 'Q') copy();
      if (unscannable != 'P') takeOut();
    } else if (action == 'A') {
      Debug_log("Ole CleanInfectedFile");
      long before = fileSize(rebuilt);
      int cleaned = CleanInfectedFile(rebuilt.c_str(), nullptr, nullptr, rec, &virInfo, 1) == 0;
      RemoveStripVirus(&virInfo, rec);
      if (IsOnlyStripVirus(&virInfo, rec)) cleaned = 1;
      // The streams go back by their recorded sizes: a document that grew or
      // shrank cannot be cut into them again.
      if (cleaned && fileSize(rebuilt) != before) cleaned = 0;
      if (cleaned) {
        Debug_log("Ole InfectedFile Clean");
        std::string kept = tempDir(rec) + "Tempfile." + std::to_string(object);
        std::rename(rebuilt.c_str(), kept.c_str());
        merkefilename.push_back({kept, objects[k]});
        kvCopy(ErrorMessageBuffer, ReadErrorString(104), sizeof ErrorMessageBuffer);
        takeOut();
      } else {
        Debug_log("Ole CleanInfectedFile failed");
        kvCopy(ErrorMessageBuffer, ReadErrorString(100), sizeof ErrorMessageBuffer);
        char second = rec->ActionOnNonCleanBuffer[0];
        letters[1] = second;
        // A document scan blocks no mail: the object is passed on, as an
        // infected attachment is under the same settings.
        if (second == 'B' && !mailTask) second = 'P';
        if (second == 'Q' && !mailTask) copy();
        if (second != 'P' && !(second == 'Q' && uncopied(100))) {
          takeOut();
          if (second == 'D') kvCopy(ErrorMessageBuffer, ReadErrorString(105), sizeof ErrorMessageBuffer);
          if (second == 'B') {
            kvCopy(ErrorMessageBuffer, ReadErrorString(99), sizeof ErrorMessageBuffer);
            if (mailTask) kvOleBlocksMail = 1;
          }
          if (second == 'Q') {
            kvCopy(ErrorMessageBuffer, ReadErrorString(106), sizeof ErrorMessageBuffer);
            copy();
          }
        }
      }
    } else if (action == 'D') {
      kvCopy(ErrorMessageBuffer, ReadErrorString(102), sizeof ErrorMessageBuffer);
      takeOut();
    } else if (action == 'Q') {
      copy();
      kvCopy(ErrorMessageBuffer, ReadErrorString(103), sizeof ErrorMessageBuffer);
      if (!uncopied(101)) takeOut();
    } else if (action == 'B' && mailTask) {
      // As for any infected part: the whole mail is blocked.
      kvCopy(ErrorMessageBuffer, ReadErrorString(98), sizeof ErrorMessageBuffer);
      takeOut();
      kvOleBlocksMail = 1;
    }
    if (stuck && mailTask) {
      // As for any infected part that cannot be removed: the whole mail is blocked.
      kvCopy(ErrorMessageBuffer, ReadErrorString(98), sizeof ErrorMessageBuffer);
      letters[0] = letters[1] = 'B';
      kvOleBlocksMail = 1;
    }
    if (stuck && !mailTask) {
      // The document keeps the object as it is stored, and its scan fails,
      // so that the next one tries again.
      kvCopy(ErrorMessageBuffer, ReadErrorString(101), sizeof ErrorMessageBuffer);
      letters[1] = 'P';
      if (kvOleNotDone == NOERROR) kvOleNotDone = ERR(stuckStatus);
    }
    VirusNameBuffer[0] = 0;
    for (VirusArrEntry* e = virInfo; e; e = e->next) {
      char vn[sizeof e->name + 1] = {0};
      std::memcpy(vn, e->name, sizeof e->name);
      if (std::strlen(VirusNameBuffer) + std::strlen(vn) + 2 >= sizeof VirusNameBuffer) break;
      std::strcat(VirusNameBuffer, vn);
      std::strcat(VirusNameBuffer, " ");
    }
    if (!strip) {
      Log_Message_Virusinfo(ReadErrorString(1007), rec);
      Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 7), rec);
      Log_Message_Virusinfo(ReadErrorString(rec->TaskKind + 8), rec);
      Log_Message_Virusinfo(ReadErrorString(1007), rec);
      if (virus_in_OLE <= KV_FOUND_ITEMS) {
        FoundItem& f = Fn_Vn_A[virus_in_OLE - 1];
        kvCopy(f.fileName, ReadErrorString(115), sizeof f.fileName);
        kvCopy(f.virusNames, VirusNameBuffer, sizeof f.virusNames);
        kvToNative(VirusNameBuffer, f.virusNamesNative, sizeof f.virusNamesNative);
        kvCopy(f.actionText, ErrorMessageBuffer, sizeof f.actionText);
        kvCopy(f.code, letters, sizeof f.code);
        if (tookOut && !stuck && !mailTask) kvDocFindingOfChange(virus_in_OLE - 1, action == 'A' ? 100 : 101);
      }
      std::string origin = AbsenderBuffer, to = recipients;
      if (!mailTask) {
        char canonical[MAXPATH], expanded[MAXPATH] = "";
        NSFDbPathGet(hDb, canonical, expanded);
        origin = expanded;
        to = expanded;
      }
      STATUS es = CreateErrorDokument(ReadErrorString(115), origin.c_str(), to.c_str(), ErrorMessageBuffer, hNote, rec,
                                      nullptr, letters, schon_kreiert);
      if (es == NOERROR && tookOut && !stuck && !mailTask)
        kvDocEventOfChange(action == 'A' ? 100 : 101);
      // Saved without its event, the object would be gone with no record of
      // it: the document stays as it is stored, for the next scan.
      if (es != NOERROR && !mailTask && kvOleNotDone == NOERROR) kvOleNotDone = ERR(es);
      result = 1;
    } else {
      virus_in_OLE--;
      result = 2;
    }
    free_virus_info(virInfo);
    virInfo = nullptr;
  }
  bool marked = false;
  for (const OleFile& f : filenamen) marked = marked || f.owner < 0;
  // A document that keeps an object it could not take out is left as it
  // is stored.
  if (marked && kvOleNotDone == NOERROR) {
    if (!merkefilename.empty()) wieder_anhaengen(hNote, static_cast<int>(merkefilename.size()), rec);
    // The mail task saves the held mail once, as it releases it. Saved here,
    // a task ended before the release leaves a mail that scans clean again
    // while its copy and its findings were never finished.
    if (!mailTask) {
      // Not saved, the document still holds what its events say was taken out.
      STATUS us = NSFNoteUpdate(hNote, 0x0100);
      if (us != NOERROR) kvOleNotDone = ERR(us);
      if (us == NOERROR) kvDocChangesSaved();
    }
  }
  Debug_log("Ole ends");
  return result;
}

}  // extern "C"
