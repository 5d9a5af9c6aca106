// Message texts by number, read once per process from kvmsg.nsf.
#include "kvmsg.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvdebug.h"
#include "kvtext.h"

// Loads numbered message texts from a Notes database into a fixed table and hands them out by
// number. The first ReadErrorString after start or reset runs FirstTimeReadErrorStrings, whose
// NSFSearch calls readmessage for the documents and fills this table from index 0.
// NumberOfAllLines counts the filled entries and NeuStart at 1 asks for a fresh read.
KvMsgEntry FileErrorMsgArray[KV_MSG_ENTRIES];
int32_t NumberOfAllLines = 0;
int32_t NeuStart = 1;
char warningfilename[256];
char appPath[256];

// Shared by all failed lookups, so a later miss overwrites the text an earlier miss returned.
static char fallbackText[512];

// Only marks the table as empty and unread; the next ReadErrorString does the reading.
void kvResetErrorStrings(void) {
  NeuStart = 1;
  NumberOfAllLines = 0;
}

STATUS LNPUBLIC readmessage(void* ctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, pMatch, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  if (NumberOfAllLines >= KV_MSG_ENTRIES) return ERR_CANCELLED;
  DBHANDLE hDb = *static_cast<DBHANDLE*>(ctx);
  NOTEHANDLE hNote = 0;
  STATUS st = NSFNoteOpen(hDb, match.ID.NoteID, 0, &hNote);
  if (st != NOERROR) return ERR(st);
  // The slot is counted only once a text is stored, so a document without Errormessage leaves it
  // to the next one.
  KvMsgEntry& e = FileErrorMsgArray[NumberOfAllLines];
  NUMBER num = 0;
  if (NSFItemGetNumber(hNote, "NUMBER", &num))
    e.number = static_cast<int32_t>(num);
  else
    std::printf("NUMBER field not found.\n");
  bool counted = false;
  if (kvItemExists(hNote, "Errormessage")) {
    NSFItemGetText(hNote, "Errormessage", e.text, 255);
    e.text[254] = 0;
    ++NumberOfAllLines;
    counted = true;
  } else {
    std::printf("PLAIN_TEXT field not found.\n");
  }
  st = NSFNoteClose(hNote);
  if (st != NOERROR) return ERR(st);
  // Ends the search with the entry that fills the table instead of opening one more note.
  if (counted && NumberOfAllLines >= KV_MSG_ENTRIES) return ERR_CANCELLED;
  return NOERROR;
}

STATUS FirstTimeReadErrorStrings(void) {
  NumberOfAllLines = 0;
  char data[256];
  kvDataDirectory(data, sizeof data);
  kvCopy(appPath, data, sizeof appPath);
  char native[300];
  std::snprintf(native, sizeof native, "%s/warning.bmp", data);
  kvToLmbcs(native, warningfilename, sizeof warningfilename);
  struct stat st;
  if (stat(native, &st) != 0) {
    // Keep a warning picture file present; the real picture comes with the product.
    int fd = open(native, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      if (write(fd, "\r\n", 2) != 2) Debug_log("Cannot write %s", native);
      close(fd);
    }
  }
  char dbName[64];
  kvToLmbcs("kvmsg.nsf", dbName, sizeof dbName);
  DBHANDLE hDb = 0;
  STATUS s = NSFDbOpen(dbName, &hDb);
  if (s != NOERROR) return s;
  STATUS search = NSFSearch(hDb, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, readmessage, &hDb, nullptr);
  STATUS close = NSFDbClose(hDb);
  // The full table ends the search on purpose.
  if (ERR(search) == ERR_CANCELLED) search = NOERROR;
  return search != NOERROR ? search : close;
}

const char* ReadErrorString(int32_t number) {
  if (NeuStart == 1) {
    FirstTimeReadErrorStrings();
    // Set even when the read failed, so there is no retry until a reset; unknown numbers then come
    // back as digits, 98 as "98".
    NeuStart = 0;
  }
  for (int32_t i = 0; i < NumberOfAllLines; ++i)
    if (FileErrorMsgArray[i].number == number) return FileErrorMsgArray[i].text;
  char native[32];
  std::snprintf(native, sizeof native, "%d", number);
  kvToLmbcs(native, fallbackText, sizeof fallbackText);
  return fallbackText;
}
