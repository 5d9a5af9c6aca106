// The stand-in's note and item readers over hostile database contents: the
// items (and the object) of one stored note are replaced by arbitrary rows,
// then the note is opened and every item read as the product reads it.
// Input: a first byte 0 makes the rest a whole database file instead;
// otherwise records of {1 byte name, 1 byte flags, 2 bytes length, value},
// and what is left after the last record is the object's data.
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "notesapi.h"
#include "notes_fuzz_dir.h"

namespace {
std::string g_dir;
NOTEID g_id = 0;
// A record's name byte is reduced modulo the table's size, so every byte value gives a valid
// entry: 9 % 8 = 1 picks "$File". readNote later asks for the same names.
const char* const kNames[] = {"Body", "$File", "Subject", "Form", "SendTo", "$NoteHasNativeMIME", "MIME_Version",
                              "$OLEOBJINFO"};

// Runs once. The attachment is there to give the objects table data that later inputs overwrite,
// and g_id, read after the update, is what the SQL statements and readNote use to find the note.
bool setup() {
  g_dir = notesfuzz::makeDataDir("kvdbfuzz");
  if (g_dir.empty()) return false;
  if (NSFDbCreate("hostile.nsf", DBCLASS_NOTEFILE, FALSE) != NOERROR) return false;
  DBHANDLE db = 0;
  if (NSFDbOpen("hostile.nsf", &db) != NOERROR) return false;
  NOTEHANDLE h = 0;
  NSFNoteCreate(db, &h);
  NSFItemSetText(h, "Subject", "seed", 4);
  NSFNoteAttachMemory(h, "$File", 5, "object data", 11, "a.txt", 0, nullptr);
  STATUS s = NSFNoteUpdate(h, 0);
  NSFNoteGetInfo(h, _NOTE_ID, &g_id);
  NSFNoteClose(h);
  NSFDbClose(db);
  return s == NOERROR;
}

// Adds up every byte of the name and the value, so that a wrong length turns into a real read past
// the buffer. Returning NOERROR lets the scan go on to the next item.
STATUS LNPUBLIC each(WORD, WORD, char* name, WORD nl, void* value, DWORD len, void* sum) {
  size_t& n = *static_cast<size_t*>(sum);
  for (WORD i = 0; i < nl; ++i) n += static_cast<unsigned char>(name[i]);
  for (DWORD i = 0; i < len; ++i) n += static_cast<const unsigned char*>(value)[i];
  return NOERROR;
}

// Opens the database anew for each input and then goes through the note by scan, by name and by
// attachment. An open that fails is an accepted outcome for hostile rows.
void readNote() {
  DBHANDLE db = 0;
  if (NSFDbOpen("hostile.nsf", &db) != NOERROR) return;
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(db, g_id, 0, &h) == NOERROR) {
    size_t sum = 0;
    NSFItemScan(h, each, &sum);
    char text[1024];
    for (const char* n : kNames) {
      NSFItemConvertToText(h, n, text, sizeof text, ';');
      NSFItemGetText(h, n, text, sizeof text);
      BLOCKID item, value;
      WORD type = 0;
      DWORD len = 0;
      // Several records can pick the same name, so the loop follows all items of that name; each
      // step passes the current item in and gets the next one back in the same variable.
      for (STATUS s = NSFItemInfo(h, n, static_cast<WORD>(strlen(n)), &item, &type, &value, &len); s == NOERROR;
           s = NSFItemInfoNext(h, item, n, static_cast<WORD>(strlen(n)), &item, &type, &value, &len)) {
        // Zeroed for each item, so a conversion that succeeds without producing a buffer frees
        // nothing.
        DHANDLE t = 0;
        DWORD tl = 0;
        if (ConvertItemToText(value, len, "\n", 80, &t, &tl, TRUE) == NOERROR && t) OSMemFree(t);
      }
    }
    // Attachments are asked for by index until the first one that is not there, and at most eight
    // are extracted, which bounds the work per input.
    for (WORD i = 0; i < 8; ++i) {
      BLOCKID b;
      char fname[256];
      DWORD fsize = 0;
      if (!MailGetMessageAttachmentInfo(h, i, &b, fname, &fsize, nullptr, nullptr, nullptr, nullptr)) break;
      DHANDLE m = 0;
      DWORD ml = 0;
      if (NSFNoteExtractMemory(h, b, &m, &ml) == NOERROR && m) OSMemFree(m);
    }
    NSFNoteClose(h);
  }
  NOTEHANDLE raw = 0;
  if (NSFNoteOpenExt(db, g_id, OPEN_RAW_MIME, &raw) == NOERROR) NSFNoteClose(raw);
  NSFDbClose(db);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The result of the one setup call is kept: if it failed, every later input returns at once.
  static bool ready = setup();
  if (!ready || size < 1 || size > 100000) return 0;
  std::string path = g_dir + "/hostile.nsf";
  if (data[0] == 0) {
    // A whole file that claims to be a database.
    std::string p = g_dir + "/whole.nsf";
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) return 0;
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);
    DBHANDLE db = 0;
    if (NSFDbOpen("whole.nsf", &db) == NOERROR) {
      NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_ALL, nullptr,
                [](void*, SEARCH_MATCH*, void*) -> STATUS { return NOERROR; }, nullptr, nullptr);
      NSFDbClose(db);
    }
    // SQLite may leave its -wal and -shm side files next to the database; all three go, so that
    // the next whole-file input does not meet leftovers.
    unlink(p.c_str());
    unlink((p + "-wal").c_str());
    unlink((p + "-shm").c_str());
    return 0;
  }
  sqlite3* c = nullptr;
  if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) {
    // SQLite normally hands back a handle even when the open fails, and it has to be closed as
    // well.
    sqlite3_close(c);
    return 0;
  }
  sqlite3_busy_timeout(c, 5000);
  // The delete, the inserts and the object update form one transaction and become visible together
  // at the COMMIT.
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  // Drops the previous input's items, so that the note holds only this input's records.
  std::string del = "DELETE FROM items WHERE note=" + std::to_string(g_id);
  sqlite3_exec(c, del.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(c, "INSERT OR REPLACE INTO items(note, ord, name, flags, value) VALUES(?,?,?,?,?)", -1, &ins,
                     nullptr);
  size_t pos = 1;
  int ord = 0;
  // Needs a whole 4-byte record header and stops after 64 records; a failed prepare leaves ins
  // null and skips the loop.
  while (ins && pos + 4 <= size && ord < 64) {
    const char* name = kNames[data[pos] % (sizeof kNames / sizeof kNames[0])];
    int flags = data[pos + 1];
    size_t n = data[pos + 2] | (data[pos + 3] << 8);
    pos += 4;
    // The length is little-endian and is cut to what is left: bytes 10 01 (hex) mean 272, but with
    // 20 bytes remaining n becomes 20 and the record ends the input.
    if (n > size - pos) n = size - pos;
    sqlite3_bind_int64(ins, 1, g_id);
    sqlite3_bind_int(ins, 2, ord++);
    sqlite3_bind_text(ins, 3, name, -1, SQLITE_STATIC);
    sqlite3_bind_int(ins, 4, flags);
    sqlite3_bind_blob(ins, 5, n ? data + pos : reinterpret_cast<const uint8_t*>(""), static_cast<int>(n),
                      SQLITE_TRANSIENT);
    sqlite3_step(ins);
    // A stepped statement must be reset before new values can be bound for the next record.
    sqlite3_reset(ins);
    pos += n;
  }
  sqlite3_finalize(ins);
  sqlite3_stmt* obj = nullptr;
  sqlite3_prepare_v2(c, "UPDATE objects SET data=?", -1, &obj, nullptr);
  if (obj) {
    // pos never passes size, as n is clamped. Unless the 64-record limit ended the loop, fewer
    // than four bytes remain here for the object.
    sqlite3_bind_blob(obj, 1, data + (pos < size ? pos : size), static_cast<int>(pos < size ? size - pos : 0),
                      SQLITE_TRANSIENT);
    sqlite3_step(obj);
    sqlite3_finalize(obj);
  }
  sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  // Comes after the commit and close, so the reader's own connection sees the new rows and meets
  // no lock from this one.
  readNote();
  return 0;
}
