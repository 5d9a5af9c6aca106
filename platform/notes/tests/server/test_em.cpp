// An extension-manager library for the tests: records note updates and
// marks notes in the before stage.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "notes_em.h"
#include "notes_nsf.h"
#include "notes_os.h"

namespace {

// Hooks into note updates and appends a line to em.log in the data directory for the stages it
// sees. MainEntryPoint registers handler for both the before and the after stage; handler reads
// the update's arguments, may refuse or mark the note beforehand, and afterwards checks that the
// stored note can be found.
void note(const std::string& line) {
  char dir[1024] = {0};
  OSGetDataDirectory(dir);
  std::string path = std::string(dir) + "/em.log";
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

STATUS LNPUBLIC handler(EMRECORD* rec) {
  VARARG_PTR ap = rec->Ap;
  // Each VARARG_GET moves on to the next argument, so the order and types of these three reads
  // must stay as they are.
  NOTEHANDLE hNote = VARARG_GET(ap, NOTEHANDLE);
  WORD flags = VARARG_GET(ap, WORD);
  DBHANDLE hDb = VARARG_GET(ap, DBHANDLE);
  char subject[256] = {0};
  NSFItemGetText(hNote, "Subject", subject, sizeof subject - 1);
  char canonical[MAXPATH + 1] = {0}, expanded[MAXPATH + 1] = {0};
  NSFDbPathGet(hDb, canonical, expanded);
  std::string path = canonical;
  path = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  bool before = rec->NotificationType == EM_BEFORE;
  // Returns before note() is reached, so a refused update leaves no "before" line in the log.
  if (before && strcmp(subject, "refuse me") == 0) return ERR_BAD_PARAM;
  // Set before the note is written, so the mark is stored with it.
  if (before) NSFItemSetText(hNote, "EMSeen", "yes", 3);
  // After a successful update: whether another connection finds the note
  // (a task told of it looks it up so).
  std::string seen;
  if (!before && rec->Status == NOERROR) {
    // Looked up by universal id through a second handle, not through the one that made the update.
    ORIGINATORID oid{};
    NSFNoteGetInfo(hNote, _NOTE_OID, &oid);
    UNID unid{oid.File, oid.Note};
    DBHANDLE other = NULLHANDLE;
    NOTEID id = 0;
    const bool found = NSFDbOpen(expanded, &other) == NOERROR &&
                       NSFDbGetNoteInfoByUNID(other, &unid, &id, nullptr, nullptr, nullptr) == NOERROR && id != 0;
    if (other) NSFDbClose(other);
    seen = found ? " seen=1" : " seen=0";
  }
  note(std::string(before ? "before" : "after") + " pid=" + std::to_string(getpid()) + " db=" + path +
       " subject=" + subject + " flags=" + std::to_string(flags) + " status=" + std::to_string(rec->Status) + seen);
  return ERR_EM_CONTINUE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) STATUS LNPUBLIC MainEntryPoint(void) {
  WORD rid = 0;
  EMCreateRecursionID(&rid);
  HEMREGISTRATION h = 0;
  return EMRegister(EM_NSFNOTEUPDATE, EM_REG_BEFORE | EM_REG_AFTER, handler, rid, &h);
}
