// Throughput of the storage layer beside raw SQLite, and of MIME import and attachment extraction.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "notesapi.h"

#ifdef NOTES_BENCH_GMIME
#include <gmime/gmime.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Calls f with 0 to n - 1 and returns calls per second over the whole run, not the best of
// several. Whatever f does besides the measured call, such as building item names, counts too.
template <class F>
double rate(int n, F f) {
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return n / seconds_since(t);
}

// Any nonzero status ends the process with code 1, so a failed call cannot pass as a fast one in a
// rate.
void check(STATUS s, const char* what) {
  if (s) {
    std::fprintf(stderr, "%s: status %u\n", what, static_cast<unsigned>(s));
    std::exit(1);
  }
}

// Stores a note with items Item0 to Item19, each 40 copies of one letter from 'a' to 't', and
// returns its id. The benchmarks below rely on these names.
NOTEID make_note(DBHANDLE db) {
  NOTEHANDLE n;
  check(NSFNoteCreate(db, &n), "create");
  for (int i = 0; i < 20; ++i) {
    std::string name = "Item" + std::to_string(i), v(40, 'a' + i);
    NSFItemSetText(n, name.c_str(), v.data(), static_cast<WORD>(v.size()));
  }
  check(NSFNoteUpdate(n, 0), "update");
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  return id;
}

void raw_sqlite(const std::string& dir, double* read_rate, double* write_rate) {
  sqlite3* c;
  sqlite3_open((dir + "/raw.db").c_str(), &c);
  // In WAL mode FULL syncs the log at every commit. WITHOUT ROWID stores the rows in key order, so
  // the items of one note lie together.
  sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE items(note INTEGER, ord INTEGER, name TEXT, value BLOB, PRIMARY KEY(note, ord)) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(c, "INSERT OR REPLACE INTO items VALUES(?,?,?,?)", -1, &ins, nullptr);
  std::string v(42, 'x');
  *write_rate = rate(2000, [&](int i) {
    // One transaction spans the 20 rows, so a note costs one commit rather than 20.
    sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < 20; ++k) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so this comes
      // before the binds.
      sqlite3_reset(ins);
      // 2000 rounds over 50 notes: the first 50 insert, later ones replace the same 1000 rows.
      sqlite3_bind_int(ins, 1, i % 50);
      sqlite3_bind_int(ins, 2, k);
      sqlite3_bind_text(ins, 3, "Item", -1, SQLITE_STATIC);
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so v has to live unchanged
      // until the step is done.
      sqlite3_bind_blob(ins, 4, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      sqlite3_step(ins);
    }
    sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr);
  });
  sqlite3_stmt* sel;
  sqlite3_prepare_v2(c, "SELECT name, value FROM items WHERE note=? ORDER BY ord", -1, &sel, nullptr);
  size_t total = 0;
  *read_rate = rate(50000, [&](int i) {
    sqlite3_reset(sel);
    sqlite3_bind_int(sel, 1, i % 50);
    while (sqlite3_step(sel) == SQLITE_ROW) total += static_cast<size_t>(sqlite3_column_bytes(sel, 1));
  });
  // Both statements go before the connection; sqlite3_close fails with SQLITE_BUSY while one is
  // still open.
  sqlite3_finalize(ins);
  sqlite3_finalize(sel);
  sqlite3_close(c);
  if (total == 0) std::printf("(no rows read)\n");
}

// Makes a two-part mail: 20000 bytes of text, and base64 characters for roughly the given number
// of bytes. For 81920 that is 109226 characters.
std::string mime_message(size_t attachment) {
  std::string att;
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < attachment * 4 / 3; ++i) {
    // The break goes in front of characters 76, 152 and so on, so the data neither starts nor ends
    // with one; the closing boundary brings its own.
    if (i && i % 76 == 0) att += "\r\n";
    // The letter follows from the index alone, so the mail is the same on each run: i = 1 gives
    // 'H', i = 13 gives 'c'.
    att += t[(i * 7 + i / 13) % 64];
  }
  std::string text(20000, 'w');
  for (size_t i = 70; i < text.size(); i += 72) text[i] = '\n';
  // The short boundary "b" works because neither the text, all 'w', nor the base64 alphabet can
  // hold "--b".
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n" +
         text + "\r\n--b\r\nContent-Type: application/octet-stream; name=a.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         att + "\r\n--b--\r\n";
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/notes-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // Comes before the database calls, which name the file without a directory.
  NotesInitDataDirectory(tmpl);
  check(NSFDbCreate("bench.nsf", DBCLASS_NOTEFILE, FALSE), "create db");
  DBHANDLE db;
  check(NSFDbOpen("bench.nsf", &db), "open db");
  std::vector<NOTEID> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(make_note(db));

  char buf[128];
  double open_rate = rate(50000, [&](int i) {
    NOTEHANDLE n;
    check(NSFNoteOpen(db, ids[i % ids.size()], 0, &n), "open");
    for (int k = 0; k < 20; ++k) {
      std::string name = "Item" + std::to_string(k);
      NSFItemGetText(n, name.c_str(), buf, sizeof buf);
    }
    NSFNoteClose(n);
  });
  double update_rate = rate(2000, [&](int i) {
    NOTEHANDLE n;
    check(NSFNoteOpen(db, ids[i % ids.size()], 0, &n), "open");
    std::string v = std::to_string(i);
    // The value is the round number, so successive updates of a note store different text. One
    // item changes here, while the raw SQLite figure beside it rewrites all 20 rows.
    NSFItemSetText(n, "Item3", v.data(), static_cast<WORD>(v.size()));
    check(NSFNoteUpdate(n, 0), "update");
    NSFNoteClose(n);
  });
  double raw_read = 0, raw_write = 0;
  raw_sqlite(dir, &raw_read, &raw_write);
  std::printf("open + read 20 items + close: %10.0f notes/s   (raw SQLite 20-row read: %10.0f/s)\n", open_rate, raw_read);
  std::printf("update of a 20-item note:     %10.0f notes/s   (raw SQLite 20-row write: %10.0f/s)\n", update_rate,
              raw_write);

  std::string msg = mime_message(80 * 1024);
  double import_rate = rate(1000, [&](int) {
    NOTEHANDLE n;
    check(NSFNoteCreate(db, &n), "create");
    check(NotesSimMimeToNote(n, msg.data(), static_cast<DWORD>(msg.size()), nullptr, nullptr, 0), "import");
    // Closed without NSFNoteUpdate: the rate covers creating the note and importing into it, with
    // no update call.
    NSFNoteClose(n);
  });
  std::printf("MIME import of a %zu KB mail with an 80 KB attachment: %8.0f mails/s\n", msg.size() / 1024,
              import_rate);
#ifdef NOTES_BENCH_GMIME
  g_mime_init();
  // Parses and frees the message without writing out any part, so decoding the attachment to a
  // file is not in this figure.
  double gmime_rate = rate(1000, [&](int) {
    GMimeStream* st = g_mime_stream_mem_new_with_buffer(msg.data(), msg.size());
    GMimeParser* p = g_mime_parser_new_with_stream(st);
    GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
    if (m) g_object_unref(m);
    g_object_unref(p);
    g_object_unref(st);
  });
  std::printf("  peer: GMime parse of the same mail:                   %8.0f mails/s\n", gmime_rate);
#endif

  std::string big(10 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  NOTEHANDLE n;
  check(NSFNoteCreate(db, &n), "create");
  BLOCKID item;
  // Fills item with the block id by which the extraction below finds the attachment.
  check(NSFNoteAttachMemory(n, "$File", 5, big.data(), static_cast<DWORD>(big.size()), "big.bin", HOST_UNKNOWN, &item),
        "attach");
  check(NSFNoteUpdate(n, 0), "update");
  std::string out = dir + "/out.bin";
  auto t = Clock::now();
  for (int i = 0; i < 5; ++i) check(NSFNoteExtractFile(n, item, out.c_str(), nullptr), "extract");
  // Averages over all five extractions; a MB here is 1 << 20 bytes, unlike a figure based on 1e6.
  double mbs = 5 * 10.0 / seconds_since(t);
  std::printf("extract of a 10 MB attachment: %8.0f MB/s\n", mbs);
  NSFNoteClose(n);
  NSFDbClose(db);
  std::filesystem::remove_all(dir);
  return 0;
}
