// Storage layer of libnotes: databases, notes, items, notes.ini, text and time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <atomic>

#include <sqlite3.h>

#include "notes_sim.h"
#include "test_util.h"

extern char** environ;

using namespace notes_test;

namespace {

// A child process with a pipe to its stdin and one from its stdout.
struct Child {
  pid_t pid = -1;
  int in = -1;
  FILE* out = nullptr;
  explicit Child(const std::vector<std::string>& args) {
    int pin[2], pout[2];
    if (pipe(pin) || pipe(pout)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_addclose(&fa, pin[1]);
    posix_spawn_file_actions_addclose(&fa, pout[0]);
    std::vector<char*> av;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = fdopen(pout[0], "r");
  }
  std::string line() {
    char buf[256];
    if (!out || !fgets(buf, sizeof buf, out)) return std::string();
    return buf;
  }
  int finish() {
    if (in >= 0) close(in);
    in = -1;
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
    pid = -1;
    if (out) fclose(out);
    out = nullptr;
    return st;
  }
  // Only a child that started: kill(-1) would signal every process we may.
  void kill_now() {
    if (pid > 0) kill(pid, SIGKILL);
  }
  ~Child() {
    kill_now();
    finish();
  }
};

std::string item_bytes(NOTEHANDLE n, const char* name, int index = 0) {
  BLOCKID ib, vb;
  WORD type;
  DWORD len;
  if (NSFItemInfo(n, name, static_cast<WORD>(strlen(name)), &ib, &type, &vb, &len)) return "<missing>";
  for (int i = 0; i < index; ++i)
    if (NSFItemInfoNext(n, ib, name, static_cast<WORD>(strlen(name)), &ib, &type, &vb, &len)) return "<missing>";
  const char* p = OSLockBlock(const char, vb);
  std::string s(p, len);
  OSUnlockBlock(vb);
  return s;
}

class Storage : public ::testing::Test {
 protected:
  DataDir dir;
  DBHANDLE db = 0;
  void SetUp() override {
    ASSERT_EQ(NSFDbCreate("test.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
  }
  void TearDown() override {
    if (db) NSFDbClose(db);
  }
};

TEST_F(Storage, NoteFromAnotherProcessReadsBackByteForByte) {
  Child w({bin_dir() + "/notes_test_writer", "write", dir.path(), "test.nsf"});
  std::string l = w.line();
  ASSERT_EQ(l.rfind("NOTEID ", 0), 0u) << l;
  NOTEID id = static_cast<NOTEID>(std::strtoul(l.c_str() + 7, nullptr, 10));
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);  // the writer still holds the database open

  std::string form = item_bytes(n, "Form");
  EXPECT_EQ(hex(form.data(), form.size()), "0005" + hex("Memo", 4));
  char buf[256];
  EXPECT_EQ(NSFItemGetTextListEntries(n, "SendTo"), 3);
  NSFItemGetTextListEntry(n, "SendTo", 2, buf, sizeof buf);
  EXPECT_STREQ(buf, "alice@example.test");
  NUMBER num = 0;
  EXPECT_TRUE(NSFItemGetNumber(n, "Size", &num));
  EXPECT_EQ(num, 42.5);
  TIMEDATE td, want;
  TimeFromUnix(1700000000, 25, &want);
  EXPECT_TRUE(NSFItemGetTime(n, "PostedDate", &td));
  EXPECT_EQ(TimeDateCollate(&td, &want), 0);
  std::string body = item_bytes(n, "Body");
  EXPECT_EQ(hex(body.data(), body.size()), "0100" "8102" "85ff0b00" "0100000a" "686921" "00");
  EXPECT_EQ(item_bytes(n, "Dup", 0).substr(2), "one");
  EXPECT_EQ(item_bytes(n, "Dup", 1).substr(2), "two");
  EXPECT_EQ(item_bytes(n, "Dup", 2), "<missing>");
  NSFNoteClose(n);
  EXPECT_EQ(w.finish(), 0);
}

// A database's id is its creation time, and tells one file from another put
// in its place: databases made in one tick must still get ids of their own.
TEST_F(Storage, DatabasesMadeInOneTickGetIdsOfTheirOwn) {
  std::vector<TIMEDATE> ids;
  for (int i = 0; i < 20; ++i) {
    std::string name = "tick" + std::to_string(i) + ".nsf";
    ASSERT_EQ(NSFDbCreate(name.c_str(), DBCLASS_NOTEFILE, FALSE), NOERROR);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen(name.c_str(), &h), NOERROR);
    DBID id{};
    EXPECT_EQ(NSFDbIDGet(h, &id), NOERROR);
    NSFDbClose(h);
    for (const TIMEDATE& was : ids) {
      EXPECT_NE(0, TimeDateCollate(&was, &id)) << name;
    }
    ids.push_back(id);
  }
}

TEST_F(Storage, KilledUpdateLeavesOldOrNewNoteNeverAMix) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  for (int i = 0; i < 20; ++i) {
    std::string name = "G" + std::to_string(i);
    NSFItemSetText(n, name.c_str(), "0", 1);
  }
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  for (int round = 0; round < 3; ++round) {
    Child w({bin_dir() + "/notes_test_writer", "churn", dir.path(), "test.nsf", std::to_string(id)});
    for (int i = 0; i < 5 + round * 7; ++i) ASSERT_FALSE(w.line().empty());
    w.kill_now();
    w.finish();
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
    char first[4096];
    NSFItemGetText(n, "G0", first, sizeof first);
    EXPECT_NE(std::string(first), "0");
    for (int i = 1; i < 20; ++i) {
      char b[4096];
      std::string name = "G" + std::to_string(i);
      NSFItemGetText(n, name.c_str(), b, sizeof b);
      EXPECT_STREQ(b, first) << name;
    }
    NSFNoteClose(n);
  }
}

TEST_F(Storage, MissingItemIs546AndStatusTextsMaskFlags) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  BLOCKID ib, vb;
  WORD type;
  DWORD len;
  STATUS s = NSFItemInfo(n, "Nope", 4, &ib, &type, &vb, &len);
  EXPECT_EQ(s, 546);
  EXPECT_EQ(s, ERR_ITEM_NOT_FOUND);
  char a[256], b[256];
  OSLoadString(nullptr, ERR(s | 0x8000), a, sizeof a);
  OSLoadString(nullptr, ERR(s), b, sizeof b);
  EXPECT_STREQ(a, b);
  EXPECT_STREQ(a, "Note item not found");
  // Every status the layer returns has its own text.
  for (STATUS code : {ERR_NOEXIST, ERR_MEMORY, ERR_NOT_NSF, ERR_CONFLICT, ERR_FORMULA_SYNTAX, ERR_NOTE_NOT_FOUND}) {
    OSLoadString(nullptr, code, a, sizeof a);
    EXPECT_EQ(std::string(a).find("Unknown"), std::string::npos) << code;
  }
  EXPECT_EQ(NSFItemGetText(n, "Nope", a, sizeof a), 0);
  EXPECT_EQ(NSFItemGetLong(n, "Nope", 7), 7);
  NSFNoteClose(n);
}

// The tests' fault switch: the next N opens or checks of one note, or of any.
TEST_F(Storage, FaultSwitchFailsTheNextOpensAndChecksOfANote) {
  NOTEID a = 0, b = 0;
  for (NOTEID* id : {&a, &b}) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "Subject", "x", 1), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteGetInfo(n, _NOTE_ID, id);
    NSFNoteClose(n);
  }
  auto open = [&](NOTEID id) {
    NOTEHANDLE n = 0;
    STATUS s = NSFNoteOpen(db, id, 0, &n);
    if (n) NSFNoteClose(n);
    return s;
  };
  auto check = [&](NOTEID id) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(db, id, 0, &n) != NOERROR) return STATUS(0xFFFF);
    STATUS s = NSFNoteCheck(n);
    NSFNoteClose(n);
    return s;
  };
  std::string v = "open:2:0x0225:" + std::to_string(a) + ",check:1:517";
  setenv("NOTESSIM_FAIL_NOTE", v.c_str(), 1);
  EXPECT_EQ(open(b), NOERROR);
  EXPECT_EQ(open(a), 0x0225);
  EXPECT_EQ(open(a), 0x0225);
  EXPECT_EQ(open(a), NOERROR);
  EXPECT_EQ(check(b), 517);
  EXPECT_EQ(check(b), NOERROR);
  EXPECT_EQ(check(a), NOERROR);
  // A new text starts the counts again.
  setenv("NOTESSIM_FAIL_NOTE", "open:1:515", 1);
  EXPECT_EQ(open(b), 515);
  EXPECT_EQ(open(a), NOERROR);
  // An update fails once and leaves the note as it was stored.
  setenv("NOTESSIM_FAIL_NOTE", ("update:1:0x0226:" + std::to_string(a)).c_str(), 1);
  auto subject = [&](NOTEID id, const char* value) {
    NOTEHANDLE n = 0;
    if (NSFNoteOpen(db, id, 0, &n) != NOERROR) return STATUS(0xFFFF);
    NSFItemSetText(n, "Subject", value, static_cast<WORD>(std::strlen(value)));
    STATUS s = NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
    return s;
  };
  EXPECT_EQ(subject(b, "b"), NOERROR);
  EXPECT_EQ(subject(a, "lost"), 0x0226);
  {
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteOpen(db, a, 0, &n), NOERROR);
    char buf[16] = {0};
    NSFItemGetText(n, "Subject", buf, sizeof buf);
    EXPECT_STREQ(buf, "x");
    NSFNoteClose(n);
  }
  EXPECT_EQ(subject(a, "kept"), NOERROR);
  unsetenv("NOTESSIM_FAIL_NOTE");
  EXPECT_EQ(open(a), NOERROR);
}

TEST_F(Storage, BlockIdItemsAppendDeleteAndScan) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  DHANDLE h;
  ASSERT_EQ(OSMemAlloc(0, 7, &h), NOERROR);
  char* p = OSLock(char, h);
  p[0] = 0x00;
  p[1] = 0x05;  // TYPE_TEXT, little-endian
  std::memcpy(p + 2, "hello", 5);
  OSUnlock(h);
  BLOCKID vb{h, 0}, ib;
  ASSERT_EQ(NSFItemAppendByBLOCKID(n, ITEM_SUMMARY, "Greeting", 8, vb, 7, &ib), NOERROR);
  // Claiming more than the block holds is refused.
  EXPECT_NE(NSFItemAppendByBLOCKID(n, 0, "Bad", 3, vb, 8, nullptr), NOERROR);
  OSMemFree(h);
  char buf[64];
  NSFItemGetText(n, "greeting", buf, sizeof buf);  // names are case-insensitive
  EXPECT_STREQ(buf, "hello");
  NSFItemSetText(n, "Other", "x", 1);

  struct Seen {
    std::vector<std::string> names;
  } seen;
  auto scan = [](WORD, WORD, char* name, WORD nl, void* value, DWORD vl, void* ctx) -> STATUS {
    auto* s = static_cast<Seen*>(ctx);
    s->names.emplace_back(name, nl);
    EXPECT_GE(vl, 2u);
    (void)value;
    return s->names.size() == 1 ? NOERROR : 65535;
  };
  EXPECT_EQ(NSFItemScan(n, scan, &seen), 65535);  // the routine's status ends the scan
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Greeting", "Other"}));

  ASSERT_EQ(NSFItemDeleteByBLOCKID(n, ib), NOERROR);
  EXPECT_FALSE(NSFItemIsPresent(n, "Greeting", 8));
  EXPECT_TRUE(NSFItemIsPresent(n, "Other", 5));
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
}

// The values of an opened note read alike through every way in: the text
// and query calls, the block of its value BLOCKID and the item scan; a
// pointer handed out stops at the end of its own value (a record longer than
// it reads as zeros), and a change made through the block is the note's.
TEST_F(Storage, ItemsOfAnOpenedNoteReadAlikeThroughEveryWay) {
  struct Case {
    const char* name;
    WORD type;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"Form", TYPE_TEXT, "Memo"},
      {"Short", TYPE_TEXT, "x"},
      {"Empty", TYPE_TEXT, ""},
      {"Odd", TYPE_COMPOSITE, std::string("\x01\x02\x03", 3)},
      {"Long", TYPE_TEXT, std::string(70000 - 2, 'L')},
      {"After", TYPE_TEXT, "tail"},
  };
  NOTEID id = 0;
  {
    NOTEHANDLE n = 0;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    for (const Case& c : cases) {
      ASSERT_EQ(NSFItemAppend(n, 0, c.name, static_cast<WORD>(strlen(c.name)), c.type, c.data.data(),
                              static_cast<DWORD>(c.data.size())),
                NOERROR)
          << c.name;
    }
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    NSFNoteClose(n);
  }
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
  std::map<std::string, std::string> scanned;
  auto scan = [](WORD, WORD, char* name, WORD nl, void* value, DWORD vl, void* ctx) -> STATUS {
    auto* m = static_cast<std::map<std::string, std::string>*>(ctx);
    (*m)[std::string(name, nl)] = std::string(static_cast<const char*>(value), vl);
    // Past the value's end nothing is read, though the note's next value
    // may follow it in memory.
    CDHOTSPOTBEGIN hb;
    std::memset(&hb, 0x55, sizeof hb);
    const void* p = value;
    ODSReadMemory(&p, _CDHOTSPOTBEGIN, &hb, 1);
    if (vl < ODSLength(_CDHOTSPOTBEGIN)) {
      EXPECT_EQ(p, value) << std::string(name, nl);
    }
    return NOERROR;
  };
  ASSERT_EQ(NSFItemScan(n, scan, &scanned), NOERROR);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string whole(2, '\0');
    whole[0] = static_cast<char>(c.type & 0xFF);
    whole[1] = static_cast<char>(c.type >> 8);
    whole += c.data;
    EXPECT_EQ(scanned[c.name], whole);
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    ASSERT_EQ(NSFItemInfo(n, c.name, static_cast<WORD>(strlen(c.name)), &item, &type, &value, &len), NOERROR);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(len, whole.size());
    const char* v = OSLockBlock(char, value);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, len), whole);
    const void* p = v;
    CDHOTSPOTBEGIN hb;
    std::memset(&hb, 0x55, sizeof hb);
    ODSReadMemory(&p, _CDHOTSPOTBEGIN, &hb, 1);
    if (len < ODSLength(_CDHOTSPOTBEGIN)) {
      EXPECT_EQ(p, static_cast<const void*>(v));
      EXPECT_EQ(hb.DataLength, 0);
    }
    OSUnlockBlock(value);
    // Asked again, the same bytes.
    BLOCKID again;
    ASSERT_EQ(NSFItemInfo(n, c.name, static_cast<WORD>(strlen(c.name)), nullptr, nullptr, &again, nullptr), NOERROR);
    EXPECT_EQ(std::string(OSLockBlock(char, again), len), whole);
    OSUnlockBlock(again);
    if (c.type == TYPE_TEXT && c.data.size() < 100) {
      char buf[128];
      NSFItemGetText(n, c.name, buf, sizeof buf);
      EXPECT_EQ(std::string(buf), c.data);
    }
  }
  // Changed through its block: the text and the stored note have it.
  BLOCKID value;
  ASSERT_EQ(NSFItemInfo(n, "Form", 4, nullptr, nullptr, &value, nullptr), NOERROR);
  OSLockBlock(char, value)[2] = 'N';
  OSUnlockBlock(value);
  char buf[64];
  NSFItemGetText(n, "Form", buf, sizeof buf);
  EXPECT_STREQ(buf, "Nemo");
  char after[64];
  NSFItemGetText(n, "After", after, sizeof after);
  EXPECT_STREQ(after, "tail");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
  NSFItemGetText(n, "Form", buf, sizeof buf);
  EXPECT_STREQ(buf, "Nemo");
  NOTEHANDLE copy = 0;
  ASSERT_EQ(NSFNoteCopy(n, &copy), NOERROR);
  NSFNoteClose(n);
  NSFItemGetText(copy, "After", after, sizeof after);
  EXPECT_STREQ(after, "tail");
  NSFNoteClose(copy);
}

TEST_F(Storage, TextListsConvertAndUpdatesConflict) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  NSFItemSetText(n, "Form", "MailConfiguration", MAXWORD);
  NSFItemCreateTextList(n, "Recipients", "a", 1);
  NSFItemAppendTextList(n, "Recipients", "b", 1, FALSE);
  NSFItemAppendTextList(n, "Recipients", "a", 1, FALSE);  // no duplicate asked
  char buf[64];
  EXPECT_EQ(NSFItemConvertToText(n, "Recipients", buf, sizeof buf, ','), 3);
  EXPECT_STREQ(buf, "a,b");
  NUMBER d = 12;
  NSFItemSetNumber(n, "Count", &d);
  NSFItemConvertToText(n, "Count", buf, sizeof buf, ',');
  EXPECT_STREQ(buf, "12");
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  EXPECT_NE(id, 0u);

  // Two handles on one note: the second plain update loses, a forced one wins.
  NOTEHANDLE a, b;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &a), NOERROR);
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &b), NOERROR);
  NSFItemSetText(a, "Who", "a", 1);
  NSFItemSetText(b, "Who", "b", 1);
  EXPECT_EQ(NSFNoteUpdate(a, 0), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(b, 0), ERR_CONFLICT);
  EXPECT_EQ(NSFNoteUpdate(b, UPDATE_FORCE | UPDATE_NOREVISION), NOERROR);
  NSFNoteClose(a);
  NSFNoteClose(b);

  UNID unid;
  ORIGINATORID oid;
  NSFNoteGetInfo(n, _NOTE_OID, &oid);
  unid.File = oid.File;
  unid.Note = oid.Note;
  NOTEID found = 0;
  WORD cls = 0;
  ASSERT_EQ(NSFDbGetNoteInfoByUNID(db, &unid, &found, nullptr, nullptr, &cls), NOERROR);
  EXPECT_EQ(found, id);
  EXPECT_EQ(cls, NOTE_CLASS_DOCUMENT);
  // By its universal id the note's information is what its id gives.
  ORIGINATORID byUnid{}, byId{};
  TIMEDATE modUnid{}, modId{};
  WORD clsId = 0;
  ASSERT_EQ(NSFDbGetNoteInfoByUNID(db, &unid, nullptr, &byUnid, &modUnid, nullptr), NOERROR);
  ASSERT_EQ(NSFDbGetNoteInfo(db, id, &byId, &modId, &clsId), NOERROR);
  EXPECT_EQ(std::memcmp(&byUnid, &byId, sizeof byId), 0);
  EXPECT_EQ(std::memcmp(&modUnid, &modId, sizeof modId), 0);
  EXPECT_EQ(clsId, cls);
  NSFNoteClose(n);
  ASSERT_EQ(NSFNoteOpenByUNID(db, &unid, 0, &n), NOERROR);
  NSFItemGetText(n, "Who", buf, sizeof buf);
  EXPECT_STREQ(buf, "b");
  NSFNoteClose(n);
  EXPECT_EQ(NSFNoteDelete(db, id, 0), NOERROR);
  EXPECT_EQ(NSFNoteOpen(db, id, 0, &n), ERR_NOTE_NOT_FOUND);
  EXPECT_EQ(NSFDbGetNoteInfoByUNID(db, &unid, &found, nullptr, nullptr, nullptr), ERR_NOTE_NOT_FOUND);
  n = 1;
  EXPECT_EQ(NSFNoteOpenByUNID(db, &unid, 0, &n), ERR_NOTE_NOT_FOUND);
  EXPECT_EQ(n, NOTEHANDLE(0));
  EXPECT_EQ(NSFNoteOpenByUNIDExtended(db, nullptr, 0, &n), ERR_BAD_PARAM);
  EXPECT_EQ(NSFNoteOpenByUNIDExtended(0, &unid, 0, &n), ERR_INVALID_HANDLE);
}

// An update of a note keeps its id and added time and moves its sequence,
// its modified time and the database's on; a note given another universal
// id is found under that one only, and a setting written again reads back
// its last value.
TEST_F(Storage, UpdatesKeepTheNoteAndMoveItsTimesOn) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  NSFItemSetText(n, "Form", "Memo", MAXWORD);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  ORIGINATORID first{};
  TIMEDATE added{};
  NSFNoteGetInfo(n, _NOTE_OID, &first);
  NSFNoteGetInfo(n, _NOTE_ADDED_TO_FILE, &added);
  NSFNoteClose(n);
  auto unidOf = [](const ORIGINATORID& o) { return UNID{o.File, o.Note}; };
  ORIGINATORID last = first;
  TIMEDATE dbModified{};
  ASSERT_EQ(NSFDbModifiedTime(db, &dbModified, nullptr), NOERROR);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
    const std::string who = "w" + std::to_string(round);
    NSFItemSetText(n, "Who", who.c_str(), MAXWORD);
    if (round == 2) {  // a universal id of its own from now on
      ORIGINATORID other = last;
      other.Note.Innards[0] ^= 0x5A5A5A5Au;
      NSFNoteSetInfo(n, _NOTE_OID, &other);
    }
    ASSERT_EQ(NSFNoteUpdate(n, UPDATE_FORCE | UPDATE_NOREVISION), NOERROR);
    ORIGINATORID now{};
    NSFNoteGetInfo(n, _NOTE_OID, &now);
    NSFNoteClose(n);
    EXPECT_EQ(now.Sequence, last.Sequence + 1);
    EXPECT_GT(TimeDateCompare(&now.SequenceTime, &last.SequenceTime), 0);
    TIMEDATE m{};
    ASSERT_EQ(NSFDbModifiedTime(db, &m, nullptr), NOERROR);
    EXPECT_GT(TimeDateCompare(&m, &dbModified), 0);
    dbModified = m;
    NOTEID found = 0;
    UNID u = unidOf(now);
    ASSERT_EQ(NSFDbGetNoteInfoByUNID(db, &u, &found, nullptr, nullptr, nullptr), NOERROR);
    EXPECT_EQ(found, id);
    if (round == 2) {
      UNID old = unidOf(first);
      EXPECT_EQ(NSFDbGetNoteInfoByUNID(db, &old, &found, nullptr, nullptr, nullptr), ERR_NOTE_NOT_FOUND);
    }
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
    char buf[32] = {0};
    NSFItemGetText(n, "Who", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), who);
    NSFItemGetText(n, "Form", buf, sizeof buf);
    EXPECT_STREQ(buf, "Memo");
    TIMEDATE a{};
    NSFNoteGetInfo(n, _NOTE_ADDED_TO_FILE, &a);
    EXPECT_EQ(std::memcmp(&a, &added, sizeof a), 0);
    NSFNoteClose(n);
    last = now;
  }
  for (const char* title : {"first title", "second"}) ASSERT_EQ(NSFDbInfoSet(db, title), NOERROR);
  char info[129] = {0};
  ASSERT_EQ(NSFDbInfoGet(db, info), NOERROR);
  EXPECT_STREQ(info, "second");
}

// A note is read whole in one go: one without items opens empty with its
// header, and notes opened from inside a search (statements of the same
// database running at once) come back with all their items in order.
TEST_F(Storage, NotesOpenWholeAlsoEmptyAndFromInsideASearch) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID empty = 0;
  ORIGINATORID made;
  NSFNoteGetInfo(n, _NOTE_ID, &empty);
  NSFNoteGetInfo(n, _NOTE_OID, &made);
  NSFNoteClose(n);
  ASSERT_EQ(NSFNoteOpen(db, empty, 0, &n), NOERROR);
  ORIGINATORID read;
  NSFNoteGetInfo(n, _NOTE_OID, &read);
  EXPECT_EQ(std::memcmp(&read, &made, sizeof read), 0);
  BLOCKID ib, vb;
  WORD type = 0;
  DWORD len = 0;
  EXPECT_EQ(ERR(NSFItemInfo(n, nullptr, 0, &ib, &type, &vb, &len)), ERR_ITEM_NOT_FOUND);
  NSFNoteClose(n);

  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    std::string tag = "n" + std::to_string(i);
    for (const char* v : {"one", "two", "three"})
      ASSERT_EQ(NSFItemAppend(n, 0, "Dup", 3, TYPE_TEXT, v, std::strlen(v)), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "Tag", tag.c_str(), MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
  }
  struct Seen {
    DBHANDLE db;
    std::vector<std::string> tags;
  } seen{db, {}};
  auto each = [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
    auto* s = static_cast<Seen*>(p);
    SEARCH_MATCH match;
    std::memcpy(&match, m, sizeof match);
    NOTEHANDLE h = 0;
    if (NSFNoteOpen(s->db, match.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
    char tag[16] = "";
    NSFItemGetText(h, "Tag", tag, sizeof tag);
    if (tag[0]) {
      std::string all = tag;
      for (int i = 0; i < 3; ++i) all += "," + item_bytes(h, "Dup", i).substr(2);
      if (item_bytes(h, "Dup", 3) != "<missing>") all += ",more";
      s->tags.push_back(all);
    }
    NSFNoteClose(h);
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, each, &seen, nullptr), NOERROR);
  EXPECT_EQ(seen.tags, (std::vector<std::string>{"n0,one,two,three", "n1,one,two,three", "n2,one,two,three"}));
}

// Notes opened one after another while a list of them is walked read what
// is in the database at each open: what another connection committed in
// between, changed or deleted, is seen at once; what the walker itself
// writes is committed when its call returns; and once the walk is over no
// read is left open that would keep the log from being copied and reset.
TEST_F(Storage, NotesOpenedDuringAWalkSeeEveryCommitAndHoldNothingAfter) {
  std::vector<NOTEID> ids;
  for (int i = 0; i < 5; ++i) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFItemSetText(n, "Tag", "v0", MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    ids.push_back(id);
    NSFNoteClose(n);
  }
  DBHANDLE other = 0;
  ASSERT_EQ(NSFDbOpen("test.nsf", &other), NOERROR);
  auto setTag = [](DBHANDLE h, NOTEID id, const char* tag) {
    NOTEHANDLE n;
    if (NSFNoteOpen(h, id, 0, &n) != NOERROR) return false;
    bool ok = NSFItemSetText(n, "Tag", tag, MAXWORD) == NOERROR && NSFNoteUpdate(n, 0) == NOERROR;
    NSFNoteClose(n);
    return ok;
  };
  auto tagOf = [](DBHANDLE h, NOTEID id) {
    NOTEHANDLE n;
    STATUS s = NSFNoteOpen(h, id, 0, &n);
    if (s != NOERROR) return "status " + std::to_string(ERR(s));
    char buf[16] = "";
    NSFItemGetText(n, "Tag", buf, sizeof buf);
    NSFNoteClose(n);
    return std::string(buf);
  };
  struct Walk {
    DBHANDLE db, other;
    std::vector<NOTEID> ids;
    std::vector<std::string> seen, seenByOther;
    decltype(setTag)* set;
    decltype(tagOf)* tag;
  } w{db, other, ids, {}, {}, &setTag, &tagOf};
  DHANDLE table = 0;
  ASSERT_EQ(IDCreateTable(sizeof(NOTEID), &table), NOERROR);
  for (NOTEID id : ids) {
    BOOL inserted = FALSE;
    ASSERT_EQ(IDInsert(table, id, &inserted), NOERROR);
  }
  auto each = [](void* p, DWORD id) -> STATUS {
    auto* w = static_cast<Walk*>(p);
    w->seen.push_back((*w->tag)(w->db, id));
    if (id == w->ids[0]) {
      // Committed by another connection after the first open.
      (*w->set)(w->other, w->ids[1], "v1");
      NSFNoteDelete(w->other, w->ids[2], 0);
    }
    if (id == w->ids[2]) {
      // Written by the walker: on disk for everyone when the call returns.
      (*w->set)(w->db, w->ids[3], "mine");
      w->seenByOther.push_back((*w->tag)(w->other, w->ids[3]));
    }
    return NOERROR;
  };
  ASSERT_EQ(IDEnumerate(table, each, &w), NOERROR);
  OSMemFree(table);
  EXPECT_EQ(w.seen, (std::vector<std::string>{"v0", "v1", "status " + std::to_string(ERR_NOTE_NOT_FOUND), "mine", "v0"}));
  EXPECT_EQ(w.seenByOther, std::vector<std::string>{"mine"});
  NSFDbClose(other);

  // The same walk through a search's matches, then a copy of the whole log
  // that no reader may hold up.
  struct Count {
    DBHANDLE db;
    int opened = 0;
  } c{db};
  auto match = [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
    auto* c = static_cast<Count*>(p);
    SEARCH_MATCH sm;
    std::memcpy(&sm, m, sizeof sm);
    NOTEHANDLE h;
    if (NSFNoteOpen(c->db, sm.ID.NoteID, 0, &h) == NOERROR) {
      ++c->opened;
      NSFNoteClose(h);
    }
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, match, &c, nullptr), NOERROR);
  EXPECT_EQ(c.opened, 4);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &raw), SQLITE_OK);
  int busy = -1, log = -1, copied = -1;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  busy = sqlite3_column_int(st, 0);
  log = sqlite3_column_int(st, 1);
  copied = sqlite3_column_int(st, 2);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_EQ(busy, 0) << "a read was left open after the walk";
  EXPECT_EQ(log, 0);
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(tagOf(db, ids[1]), "v1");
}

// Number and time ranges read as text: each entry as its single value reads,
// between separators, and never past the end of the value.
// Inside a walk the items of the notes opened come from one read that goes
// on from note to note: notes opened out of order, twice, without items,
// gone, or inside a search nested in the walk, each still have exactly
// their own items, and a change the walker saves is seen by its next opens.
TEST_F(Storage, NotesOpenedInAnyOrderDuringAWalkHaveTheirOwnItems) {
  auto items = [](DBHANDLE h, NOTEID id) {
    NOTEHANDLE n;
    STATUS s = NSFNoteOpen(h, id, 0, &n);
    if (s != NOERROR) return "status " + std::to_string(ERR(s));
    std::string all;
    auto each = [](WORD, WORD, char* name, WORD nl, void* value, DWORD vl, void* ctx) -> STATUS {
      auto* a = static_cast<std::string*>(ctx);
      *a += std::string(name, nl) + "=" + std::string(static_cast<const char*>(value) + 2, vl - 2) + ";";
      return NOERROR;
    };
    NSFItemScan(n, each, &all);
    NSFNoteClose(n);
    return all;
  };
  std::vector<NOTEID> ids;
  for (int i = 0; i < 8; ++i) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    // Note 3 has no item at all; the others one to a few.
    for (int k = 0; i != 3 && k <= i % 3; ++k) {
      std::string name = "I" + std::to_string(k), v = "n" + std::to_string(i) + "v" + std::to_string(k);
      ASSERT_EQ(NSFItemSetText(n, name.c_str(), v.c_str(), MAXWORD), NOERROR);
    }
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    ids.push_back(id);
    NSFNoteClose(n);
  }
  ASSERT_EQ(NSFNoteDelete(db, ids[5], 0), NOERROR);
  std::map<NOTEID, std::string> want;
  for (NOTEID id : ids) want[id] = items(db, id);
  EXPECT_EQ(want[ids[3]], "");
  EXPECT_EQ(want[ids[5]], "status " + std::to_string(ERR_NOTE_NOT_FOUND));

  struct Walk {
    DBHANDLE db;
    std::vector<NOTEID> ids;
    std::vector<std::pair<NOTEID, std::string>> seen;
    decltype(items)* read;
  } w{db, ids, {}, &items};
  DHANDLE table = 0;
  ASSERT_EQ(IDCreateTable(sizeof(NOTEID), &table), NOERROR);
  for (size_t i = 0; i < ids.size(); i += 2) {
    BOOL inserted = FALSE;
    ASSERT_EQ(IDInsert(table, ids[i], &inserted), NOERROR);
  }
  auto each = [](void* p, DWORD id) -> STATUS {
    auto* w = static_cast<Walk*>(p);
    auto look = [&](NOTEID x) { w->seen.emplace_back(x, (*w->read)(w->db, x)); };
    look(id);
    look(id);              // the same again
    look(w->ids[0]);       // back to the first
    look(id + 4);          // the next one, not in the walk
    look(w->ids.back());   // far ahead, then back in the walk's order
    if (id == w->ids[2]) {
      // A search of its own inside the walk.
      auto match = [](void* q, SEARCH_MATCH* m, void*) -> STATUS {
        auto* w = static_cast<Walk*>(q);
        SEARCH_MATCH sm;
        std::memcpy(&sm, m, sizeof sm);
        w->seen.emplace_back(sm.ID.NoteID, (*w->read)(w->db, sm.ID.NoteID));
        return NOERROR;
      };
      EXPECT_EQ(NSFSearch(w->db, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, match, w, nullptr), NOERROR);
      // Saved by the walker: its next opens have the change.
      NOTEHANDLE n;
      EXPECT_EQ(NSFNoteOpen(w->db, w->ids[6], 0, &n), NOERROR);
      EXPECT_EQ(NSFItemSetText(n, "I0", "changed", MAXWORD), NOERROR);
      EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
      NSFNoteClose(n);
    }
    return NOERROR;
  };
  ASSERT_EQ(IDEnumerate(table, each, &w), NOERROR);
  OSMemFree(table);
  bool changed = false;
  for (const auto& [id, got] : w.seen) {
    if (id == ids[6] && got.find("changed") != std::string::npos) changed = true;
    std::string expect = want.count(id) ? want[id] : "status " + std::to_string(ERR_NOTE_NOT_FOUND);
    if (id == ids[6] && changed) expect = "I0=changed;";
    EXPECT_EQ(got, expect) << "note " << id;
  }
  EXPECT_TRUE(changed);
  EXPECT_GT(w.seen.size(), 20u);
}

// A walk's first note opened by its universal id: the lookup's read begins
// before that open could hold a read for the walk, so none is held on it.
// The next note of the walk is read as new as a read begun after that open
// sees it, while another process commits to it all along.
TEST_F(Storage, AWalkThatOpensANoteByItsUniversalIdReadsTheNextAsNewAsAFreshRead) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  ORIGINATORID oid{};
  NSFNoteGetInfo(n, _NOTE_OID, &oid);
  NSFNoteClose(n);
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID busy = 0;
  NSFNoteGetInfo(n, _NOTE_ID, &busy);
  NSFNoteClose(n);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    DBHANDLE h = 0;
    if (NSFDbOpen("test.nsf", &h) != NOERROR) _exit(2);
    for (int k = 0; k < 3000; ++k) {
      NOTEHANDLE m;
      if (NSFNoteOpen(h, busy, 0, &m) != NOERROR) _exit(3);
      STATUS s = NSFNoteUpdate(m, UPDATE_FORCE);
      NSFNoteClose(m);
      if (s != NOERROR) _exit(4);
    }
    _exit(0);
  }
  sqlite3* fresh = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir.file("test.nsf").c_str(), &fresh, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(fresh, 5000);
  struct Walk {
    DBHANDLE db;
    UNID first;
    NOTEID next;
    sqlite3* fresh;
    long walks = 0, older = 0;
  } w{db, UNID{oid.File, oid.Note}, busy, fresh};
  DHANDLE table = 0;
  ASSERT_EQ(IDCreateTable(sizeof(NOTEID), &table), NOERROR);
  BOOL inserted = FALSE;
  ASSERT_EQ(IDInsert(table, 1, &inserted), NOERROR);
  auto each = [](void* p, DWORD) -> STATUS {
    auto* w = static_cast<Walk*>(p);
    NOTEHANDLE h;
    if (NSFNoteOpenByUNID(w->db, &w->first, 0, &h) == NOERROR) NSFNoteClose(h);
    sqlite3_stmt* q = nullptr;
    long seq = -1;
    if (sqlite3_prepare_v2(w->fresh, "SELECT seq FROM notes WHERE id=?", -1, &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(q, 1, w->next);
      if (sqlite3_step(q) == SQLITE_ROW) seq = static_cast<long>(sqlite3_column_int64(q, 0));
    }
    sqlite3_finalize(q);
    if (NSFNoteOpen(w->db, w->next, 0, &h) != NOERROR) return NOERROR;
    ORIGINATORID o{};
    NSFNoteGetInfo(h, _NOTE_OID, &o);
    NSFNoteClose(h);
    ++w->walks;
    if (static_cast<long>(o.Sequence) < seq) ++w->older;
    return NOERROR;
  };
  int st = 0;
  while (waitpid(writer, &st, WNOHANG) == 0) ASSERT_EQ(IDEnumerate(table, each, &w), NOERROR);
  OSMemFree(table);
  sqlite3_close(fresh);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_GT(w.walks, 0);
  EXPECT_EQ(w.older, 0) << "of " << w.walks << " walks";
}

TEST_F(Storage, RangesConvertToTextEntryByEntry) {
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  auto text = [&](const char* name) {
    char buf[512] = "";
    NSFItemConvertToText(n, name, buf, sizeof buf, ';');
    return std::string(buf);
  };
  auto range = [&](const char* name, WORD type, WORD count, const std::vector<std::string>& entries) {
    std::string v(4, '\0');
    std::memcpy(&v[0], &count, 2);
    for (const std::string& e : entries) v += e;
    ASSERT_EQ(NSFItemAppend(n, 0, name, static_cast<WORD>(strlen(name)), type, v.data(), v.size()), NOERROR);
  };
  const double nums[] = {1.5, 2, -300.25};
  std::vector<std::string> numEntries, numTexts;
  for (double x : nums) {
    numEntries.emplace_back(reinterpret_cast<const char*>(&x), 8);
    NSFItemSetNumber(n, "One", &x);
    numTexts.push_back(text("One"));
  }
  TIMEDATE times[2];
  TimeFromUnix(1700000000, 0, &times[0]);
  TimeFromUnix(1710000000, 50, &times[1]);
  std::vector<std::string> timeEntries, timeTexts;
  for (const TIMEDATE& t : times) {
    timeEntries.emplace_back(reinterpret_cast<const char*>(&t), 8);
    NSFItemSetTime(n, "When", &t);
    timeTexts.push_back(text("When"));
  }
  range("Nums", TYPE_NUMBER_RANGE, 3, numEntries);
  range("Cut", TYPE_NUMBER_RANGE, 3, {numEntries[0], numEntries[1]});
  range("Times", TYPE_TIME_RANGE, 2, timeEntries);
  range("CutTimes", TYPE_TIME_RANGE, 2, {timeEntries[0], timeEntries[1].substr(0, 5)});
  range("None", TYPE_TIME_RANGE, 0, {});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"Nums", numTexts[0] + ";" + numTexts[1] + ";" + numTexts[2]},
      {"Cut", numTexts[0] + ";" + numTexts[1]},
      {"Times", timeTexts[0] + ";" + timeTexts[1]},
      {"CutTimes", timeTexts[0]},
      {"None", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(text(name), want) << name;
  EXPECT_FALSE(numTexts[0].empty());
  EXPECT_FALSE(timeTexts[0].empty());
  NSFNoteClose(n);
}

TEST_F(Storage, ListsBuiltInMemoryBecomeTextListItems) {
  for (BOOL prefix : {TRUE, FALSE}) {
    DHANDLE h;
    void* p;
    WORD size;
    ASSERT_EQ(ListAllocate(0, 0, prefix, &h, &p, &size), NOERROR);
    OSUnlockObject(h);
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 0, "alice", 5), NOERROR);
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 1, "bob", 3), NOERROR);
    ASSERT_EQ(ListAddEntry(h, prefix, &size, 2, "", 0), NOERROR);
    EXPECT_EQ(size, (prefix ? 2 : 0) + 2 + 3 * 2 + 8);
    char* lp = OSLock(char, h);
    EXPECT_EQ(ListGetNumEntries(lp, prefix), 3);
    char* text;
    WORD tl;
    ASSERT_EQ(ListGetText(lp, prefix, 1, &text, &tl), NOERROR);
    EXPECT_EQ(std::string(text, tl), "bob");
    NOTEHANDLE n;
    NSFNoteCreate(db, &n);
    WORD skip = prefix ? 2 : 0;
    ASSERT_EQ(NSFItemAppend(n, ITEM_SUMMARY, "SendTo", 6, TYPE_TEXT_LIST, lp + skip, size - skip), NOERROR);
    OSUnlock(h);
    OSMemFree(h);
    char buf[32];
    EXPECT_EQ(NSFItemGetTextListEntries(n, "SendTo"), 3);
    NSFItemGetTextListEntry(n, "SendTo", 0, buf, sizeof buf);
    EXPECT_STREQ(buf, "alice");
    NSFItemGetTextListEntry(n, "SendTo", 1, buf, sizeof buf);
    EXPECT_STREQ(buf, "bob");
    NSFNoteClose(n);
  }
}

TEST_F(Storage, ThreadsWithTheirOwnHandlesShareADatabase) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      DBHANDLE h;
      if (NSFDbOpen("test.nsf", &h)) {
        ++failures;
        return;
      }
      for (int i = 0; i < 25; ++i) {
        NOTEHANDLE n;
        if (NSFNoteCreate(h, &n)) {
          ++failures;
          continue;
        }
        std::string v = std::to_string(t) + ":" + std::to_string(i);
        NSFItemSetText(n, "Form", "Load", MAXWORD);
        NSFItemSetText(n, "Who", v.c_str(), MAXWORD);
        if (NSFNoteUpdate(n, 0)) ++failures;
        NSFNoteClose(n);
      }
      NSFDbClose(h);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  int count = 0;
  auto each = [](void* c, SEARCH_MATCH*, void*) -> STATUS {
    ++*static_cast<int*>(c);
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, each, &count, nullptr), NOERROR);
  EXPECT_EQ(count, 100);
}

// A writer that finds another connection holding the write lock waits for
// it and then succeeds; nothing of the other's work or its own is lost.
TEST_F(Storage, UpdateWaitsForAnotherWritersLock) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO dbinfo(key, value) VALUES('held', 1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::atomic<bool> updated{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(updated.load());  // still waiting while the lock is held
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  NSFItemSetText(n, "Form", "Waited", MAXWORD);
  EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  updated = true;
  release.join();
  NOTEID id;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
  EXPECT_EQ(item_bytes(n, "Form").substr(2), "Waited");
  NSFNoteClose(n);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT value FROM dbinfo WHERE key='held'", -1, &q, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(q), SQLITE_ROW);
  sqlite3_finalize(q);
  sqlite3_close(other);
}

// Writers waiting for the log's write lock go on once its holder, another
// process, lets go of it, and also once that holder is killed holding it:
// nobody moves the lock's word then, and each wait ends at its step as a
// sleep did.  What the killed holder wrote is gone, what the other
// committed stays, and every waiter's update returned is there.
TEST_F(Storage, WritersWaitingForTheWriteLockGoOnWhenItsHolderCommitsOrIsKilled) {
  auto notes = [&] {
    sqlite3* c = nullptr;
    long n = -1;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_open(dir.file("test.nsf").c_str(), &c) == SQLITE_OK) {
      sqlite3_busy_timeout(c, 5000);
      if (sqlite3_prepare_v2(c, "SELECT count(*) FROM notes", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        n = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
    }
    sqlite3_close(c);
    return n;
  };
  constexpr int kWaiters = 3;
  for (const bool kill_holder : {true, false}) {
    SCOPED_TRACE(kill_holder ? "holder killed" : "holder commits");
    const long before = notes();
    ASSERT_GE(before, 0);
    Child holder({bin_dir() + "/notes_test_writer", "hold", dir.path(), "test.nsf"});
    ASSERT_EQ(holder.line(), "held\n");
    std::atomic<int> updated{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
      waiters.emplace_back([&, i] {
        DBHANDLE h = 0;
        ASSERT_EQ(NSFDbOpen("test.nsf", &h), NOERROR);
        NOTEHANDLE n;
        ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
        NSFItemSetText(n, "Form", ("Waiter " + std::to_string(i)).c_str(), MAXWORD);
        EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
        ++updated;
        NSFNoteClose(n);
        NSFDbClose(h);
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(updated.load(), 0) << "an update went on while the lock was held";
    if (kill_holder) {
      holder.kill_now();
    } else {
      ASSERT_EQ(write(holder.in, "commit\n", 7), 7);
      EXPECT_EQ(holder.line(), "0\n");
    }
    for (std::thread& t : waiters) t.join();
    holder.finish();
    EXPECT_EQ(updated.load(), kWaiters);
    EXPECT_EQ(notes(), before + kWaiters + (kill_holder ? 0 : 1));
  }
}

// The log is copied into the database file by the connection whose commits
// filled it, not by a small update that comes after; a copy a reader held up
// is made at that connection's next commit.  What each wrote stays readable.
TEST_F(Storage, TheLogIsCopiedByTheWriterThatFilledIt) {
  auto fileSize = [&] {
    struct stat st {};
    return stat(dir.file("test.nsf").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM dbinfo", nullptr, nullptr, nullptr), SQLITE_OK);
  DBHANDLE small = 0;
  ASSERT_EQ(NSFDbOpen("test.nsf", &small), NOERROR);
  const long long empty = fileSize();
  std::string data(1 << 20, '\0');
  NOTEID last = 0;
  for (int i = 0; i < 18; ++i) {  // past 16 MB of log
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u + i) >> 9);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFNoteAttachMemory(n, "$FILE", 5, data.data(), static_cast<DWORD>(data.size()), "part.bin", 0, nullptr),
              NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteGetInfo(n, _NOTE_ID, &last);
    NSFNoteClose(n);
  }
  EXPECT_LT(fileSize() - empty, 1 << 20);  // the reader held the copy up
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  auto touch = [](DBHANDLE h, const char* form) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    NSFItemSetText(n, "Form", form, MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
  };
  touch(small, "Small");
  EXPECT_LT(fileSize() - empty, 1 << 20) << "a small update copied another writer's log";
  touch(db, "Next");
  EXPECT_GE(fileSize() - empty, 18LL << 20) << "the writer that filled the log did not copy it";
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(small, last, 0, &n), NOERROR);
  std::string out = dir.file("part.out");
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  ASSERT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR);
  ASSERT_EQ(NSFNoteExtractFile(n, item, out.c_str(), nullptr), NOERROR);
  EXPECT_TRUE(read_file(out) == data);
  NSFNoteClose(n);
  NSFDbClose(small);
}

namespace {
NOTEID note_with_attachment(DBHANDLE db, const std::string& d);

// The log index's last frame and frames copied, as the writers keep them.
struct LogIndex {
  uint32_t frames = 0, copied = 0;
  long long behind() const { return static_cast<long long>(frames) - copied; }
};
LogIndex log_index(const std::string& shm_path) {
  LogIndex ix;
  const std::string shm = read_file(shm_path);
  if (shm.size() < 100) return ix;
  std::memcpy(&ix.frames, shm.data() + 16, sizeof ix.frames);
  std::memcpy(&ix.copied, shm.data() + 96, sizeof ix.copied);
  return ix;
}
}  // namespace

// A small update whose few frames take the log past the mark of frames not
// yet copied copies none of a large writer's frames: the large writer's
// next update does.  Where twice as many wait (no large update came, a
// reader held the copies up), a small update copies them.
TEST_F(Storage, ALargeWritersLogIsCopiedByItsNextLargeUpdateNotByASmallOne) {
  auto index = [&] { return log_index(dir.file("test.nsf-shm")); };
  DBHANDLE small = 0;
  ASSERT_EQ(NSFDbOpen("test.nsf", &small), NOERROR);
  std::string data(1 << 20, '\0');
  auto large = [&](int i) {
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u + i) >> 9);
    ASSERT_NE(note_with_attachment(db, data), 0u);
  };
  auto touch = [&](const char* form) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(small, &n), NOERROR);
    NSFItemSetText(n, "Form", form, MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
  };
  int i = 0;
  while (index().behind() < 4096 - 300) large(i++);
  ASSERT_EQ(index().copied, 0u);
  for (int k = 0; k < 400 && index().frames < 4096 + 8; ++k) touch("Small");
  ASSERT_GE(index().frames, 4096u) << "the small updates did not take the log past the mark";
  EXPECT_EQ(index().copied, 0u) << "a small update copied the large writer's frames";
  large(i++);
  EXPECT_LT(index().behind(), 4096) << "the large writer's next update did not copy the log";
  // A reader holds every copy up at where it began.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM dbinfo", nullptr, nullptr, nullptr), SQLITE_OK);
  while (index().behind() < 2 * 4096 + 8) large(i++);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  touch("Small");
  EXPECT_LT(index().behind(), 4096) << "a small update left twice the mark not copied";
  NSFDbClose(small);
}

// A log that grew past its limit while a reader held it is cut back by the
// writer that grew it, at its first commit after the reader let go, not by
// a small update of another writer after it; what was written stays.
TEST_F(Storage, ALogGrownPastItsLimitIsCutByTheWriterThatGrewIt) {
  auto logSize = [&] {
    struct stat st {};
    return stat(dir.file("test.nsf-wal").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM dbinfo", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string data(4 << 20, '\0');
  std::vector<NOTEID> ids;
  auto attach = [&](int i) {
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u + i) >> 9);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
    ASSERT_EQ(NSFNoteAttachMemory(n, "$FILE", 5, data.data(), static_cast<DWORD>(data.size()), "part.bin", 0, nullptr),
              NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    ids.push_back(id);
    NSFNoteClose(n);
  };
  for (int i = 0; i < 18; ++i) attach(i);  // 72 MB of log
  ASSERT_GT(logSize(), 64LL << 20);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  attach(18);
  EXPECT_LT(logSize(), 64LL << 20);
  DBHANDLE other = 0;
  ASSERT_EQ(NSFDbOpen("test.nsf", &other), NOERROR);
  for (int i : {0, 17, 18}) {
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u + i) >> 9);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteOpen(other, ids[i], 0, &n), NOERROR);
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    ASSERT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR);
    std::string out = dir.file("part.out");
    ASSERT_EQ(NSFNoteExtractFile(n, item, out.c_str(), nullptr), NOERROR);
    EXPECT_TRUE(read_file(out) == data) << i;
    NSFNoteClose(n);
  }
  NSFDbClose(other);
}

// A database this process reads through its mapping while another
// connection commits, shrinks it to a fraction and grows it again: every read
// gives what the file holds then, and none reaches past its end (which would
// kill the process).
TEST_F(Storage, AMappedDatabaseReadsRightWhileAnotherShrinksAndGrowsIt) {
  auto fileSize = [&] {
    struct stat st {};
    return stat(dir.file("test.nsf").c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
  };
  auto attach = [&](const std::string& data) {
    NOTEHANDLE n;
    EXPECT_EQ(NSFNoteCreate(db, &n), NOERROR);
    EXPECT_EQ(NSFNoteAttachMemory(n, "$FILE", 5, data.data(), static_cast<DWORD>(data.size()), "part.bin", 0, nullptr),
              NOERROR);
    EXPECT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID id = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &id);
    NSFNoteClose(n);
    return id;
  };
  auto content = [&](NOTEID id, std::string* out) {
    NOTEHANDLE n;
    STATUS s = NSFNoteOpen(db, id, 0, &n);
    if (s != NOERROR) return s;
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    s = NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len);
    DHANDLE h = 0;
    DWORD got = 0;
    if (s == NOERROR) s = NSFNoteExtractMemory(n, item, &h, &got);
    if (s == NOERROR) {
      out->assign(static_cast<const char*>(OSLockObject(h)), got);
      OSUnlockObject(h);
      OSMemFree(h);
    }
    NSFNoteClose(n);
    return s;
  };
  auto bytes = [](size_t n, int seed) {
    std::string d(n, '\0');
    for (size_t k = 0; k < n; ++k) d[k] = static_cast<char>((k * 2654435761u + seed) >> 7);
    return d;
  };
  std::vector<NOTEID> ids;
  for (int i = 0; i < 24; ++i) ids.push_back(attach(bytes(1 << 20, i)));  // past a log copy
  std::string got;
  for (int i = 0; i < 24; ++i) {
    ASSERT_EQ(content(ids[i], &got), NOERROR);
    ASSERT_TRUE(got == bytes(1 << 20, i)) << i;
  }
  const long long full = fileSize();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  // A commit that leaves the size as it is.
  ASSERT_EQ(sqlite3_exec(other, "UPDATE dbinfo SET rowid=rowid", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(content(ids[23], &got), NOERROR);
  EXPECT_TRUE(got == bytes(1 << 20, 23));
  // All but the last attachment gone, the file cut down.
  std::string keep = "DELETE FROM objects WHERE id NOT IN (SELECT max(id) FROM objects)";
  ASSERT_EQ(sqlite3_exec(other, keep.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_LT(fileSize(), full / 4);
  for (int i = 0; i < 23; ++i) EXPECT_NE(content(ids[i], &got), NOERROR) << i;
  ASSERT_EQ(content(ids[23], &got), NOERROR);
  EXPECT_TRUE(got == bytes(1 << 20, 23));
  // Grown again, by this process and by the other.
  NOTEID mine = attach(bytes(3 << 20, 99));
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO objects(note, data) SELECT note, zeroblob(8000000) FROM objects LIMIT 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(content(mine, &got), NOERROR);
  EXPECT_TRUE(got == bytes(3 << 20, 99));
  ASSERT_EQ(content(ids[23], &got), NOERROR);
  EXPECT_TRUE(got == bytes(1 << 20, 23));
  sqlite3_close(other);
}

namespace {
// Reads of files through the platform layer's system call, counted while set.
std::atomic<long> g_reads{0};
sqlite3_syscall_ptr g_real_pread = nullptr;
ssize_t counted_pread(int fd, void* buf, size_t n, off_t off) {
  g_reads.fetch_add(1);
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(g_real_pread)(fd, buf, n, off);
}
}  // namespace

// A file another connection grows after this one's read began (its copy of
// the log writes an attachment past the end, with no commit after it) is
// read through the mapping at its new size at the next read: the pages past
// the old mapping are not read one call each.
TEST_F(Storage, PagesAnotherConnectionWrotePastTheMappedEndAreReadThroughTheMapping) {
  auto bytes = [](size_t n, int seed) {
    std::string d(n, '\0');
    for (size_t k = 0; k < n; ++k) d[k] = static_cast<char>((k * 2654435761u + seed) >> 7);
    return d;
  };
  auto fsize = [&] {
    struct stat fs {};
    return stat(dir.file("test.nsf").c_str(), &fs) == 0 ? static_cast<long long>(fs.st_size) : -1LL;
  };
  auto read_object = [&](DWORD id, DWORD size, std::string* out) {
    DHANDLE h = 0;
    STATUS s = NSFDbReadObject(db, id, 0, size, &h);
    if (s == NOERROR) {
      out->assign(static_cast<const char*>(OSLockObject(h)), size);
      OSUnlockObject(h);
      OSMemFree(h);
    }
    return s;
  };
  DWORD first = 0;
  ASSERT_EQ(NSFDbCreateObjectFromMemory(db, bytes(1 << 20, 1).data(), 1 << 20, &first), NOERROR);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_autocheckpoint=0; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::string got;
  ASSERT_EQ(read_object(first, 1 << 20, &got), NOERROR);  // mapped at the file's size now
  ASSERT_TRUE(got == bytes(1 << 20, 1));
  const std::string big = bytes(4 << 20, 2);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "INSERT INTO objects(note, data) VALUES(0, ?)", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, big.data(), static_cast<int>(big.size()), SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  const DWORD second = static_cast<DWORD>(sqlite3_last_insert_rowid(other));
  // Seen in a read that begins before the copy: the file has its old size.
  ASSERT_EQ(read_object(first, 1 << 20, &got), NOERROR);
  const long long before = fsize();
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_GT(fsize(), before + (4 << 20) - 65536);
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  ASSERT_NE(unix_vfs, nullptr);
  g_real_pread = unix_vfs->xGetSystemCall(unix_vfs, "pread64");
  const char* call = "pread64";
  if (!g_real_pread) {
    g_real_pread = unix_vfs->xGetSystemCall(unix_vfs, "pread");
    call = "pread";
  }
  ASSERT_NE(g_real_pread, nullptr);
  g_reads = 0;
  ASSERT_EQ(unix_vfs->xSetSystemCall(unix_vfs, call, reinterpret_cast<sqlite3_syscall_ptr>(counted_pread)), SQLITE_OK);
  const STATUS s = read_object(second, 4 << 20, &got);
  unix_vfs->xSetSystemCall(unix_vfs, call, nullptr);
  EXPECT_EQ(s, NOERROR);
  EXPECT_TRUE(got == big);
  // The object's pages number more than a thousand; a few pages of the
  // table may still come from the file.
  EXPECT_LT(g_reads.load(), 16) << "pages read one call each";
  sqlite3_close(other);
}

namespace {

// Bytes [off, off + len) of n bytes that name their version in their first four.
std::string version_slice(size_t n, uint32_t seed, size_t off, size_t len) {
  std::string d(std::min(len, n - std::min(off, n)), '\0');
  for (size_t k = off; k < off + d.size(); ++k) d[k - off] = static_cast<char>((k * 2654435761u + seed * 40503u) >> 11);
  for (size_t k = off; k < sizeof seed && k < off + d.size(); ++k) d[k - off] = reinterpret_cast<const char*>(&seed)[k];
  return d;
}

std::string version_bytes(size_t n, uint32_t seed) { return version_slice(n, seed, 0, n); }

// The one blob a statement with one key gives, "<none>" where none.
std::string raw_blob(sqlite3* c, const char* sql, sqlite3_int64 key) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) != SQLITE_OK) return "<prepare>";
  sqlite3_bind_int64(st, 1, key);
  std::string out = "<none>";
  if (sqlite3_step(st) == SQLITE_ROW)
    out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
  sqlite3_finalize(st);
  return out;
}

int raw_put(sqlite3* c, const char* sql, const std::string& data, sqlite3_int64 key) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql, -1, &st, nullptr) != SQLITE_OK) return sqlite3_errcode(c);
  sqlite3_bind_blob(st, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, key);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A new note with the bytes as its attachment; 0 where that failed.
// The bytes notes_test_writer deposits as its number `seq`.
std::string deposit_bytes(long seq, size_t size) {
  std::string d(size, '\0');
  for (size_t k = 0; k < size; ++k) d[k] = static_cast<char>((k * 2654435761u + static_cast<unsigned long>(seq) * 40503u) >> 11);
  std::memcpy(&d[0], &seq, sizeof seq);
  return d;
}

NOTEID note_with_attachment(DBHANDLE db, const std::string& d) {
  NOTEHANDLE n;
  if (NSFNoteCreate(db, &n) != NOERROR) return 0;
  NOTEID id = 0;
  if (NSFNoteAttachMemory(n, "$FILE", 5, d.data(), static_cast<DWORD>(d.size()), "part.bin", 0, nullptr) == NOERROR &&
      NSFNoteUpdate(n, 0) == NOERROR)
    NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  return id;
}

long long file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
}

// A process that writes versions 1 to `last` of an object (`sql` with the
// bytes and the key) through a connection of the platform layer, starting
// the log again after every other one, so that a version's frames lie
// where earlier ones were.  It begins once it is ready to write.
pid_t fork_rewriter(const std::string& path, const char* sql, sqlite3_int64 key, size_t size, uint32_t last) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) _exit(2);
    sqlite3_busy_timeout(c, 5000);
    if (write(ready[1], "1", 1) != 1) _exit(4);
    for (uint32_t seed = 1; seed <= last; ++seed) {
      if (raw_put(c, sql, version_bytes(size, seed), key) != SQLITE_OK) _exit(3);
      if (seed % 2 == 0) sqlite3_exec(c, "PRAGMA wal_checkpoint(RESTART)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(c);
    _exit(0);
  }
  close(ready[1]);
  char go = 0;
  if (pid > 0 && read(ready[0], &go, 1) != 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    return -1;
  }
  close(ready[0]);
  return pid;
}

}  // namespace

// In a router mailbox an update that wrote an object's worth of pages
// copies the log into the database right after its commit (a reader after
// it reads them from the file, not the log); one that began before holds
// the copy up where it began and still reads its own versions, and the next
// such update copies the rest.  Small updates after a copy rewrite some of
// its pages in the log again: a reader after them sees theirs, not the
// copied ones.  In a mail file the same update copies nothing.
TEST_F(Storage, AnObjectsWorthOfPagesIsCopiedByTheUpdateThatWroteItInARouterMailbox) {
  const size_t size = 1u << 20;
  ASSERT_NE(note_with_attachment(db, version_bytes(size, 9)), 0u);
  EXPECT_GT(log_index(dir.file("test.nsf-shm")).behind(), 256) << "a mail file's large update copied the log";
  ASSERT_EQ(NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE), NOERROR);
  DBHANDLE box = 0, other = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
  ASSERT_EQ(NSFDbOpen("mail.box", &other), NOERROR);
  auto index = [&] { return log_index(dir.file("mail.box-shm")); };
  auto stamp = [&](NOTEID id, const char* text) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteOpen(box, id, 0, &n), NOERROR);
    NSFItemSetText(n, "Stamp", text, MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
  };
  // What a fresh read through the other handle finds: the stamp and the
  // attachment's version.
  auto seen = [&](NOTEID id) {
    NOTEHANDLE n;
    if (NSFNoteOpen(other, id, 0, &n) != NOERROR) return std::string("<no note>");
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    std::string out = item_bytes(n, "Stamp");
    if (out != "<missing>") out.erase(0, 2);  // its type
    DHANDLE h = 0;
    DWORD got = 0;
    if (NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len) == NOERROR &&
        NSFNoteExtractMemory(n, item, &h, &got) == NOERROR) {
      const std::string bytes(static_cast<const char*>(OSLockObject(h)), got);
      OSUnlockObject(h);
      OSMemFree(h);
      uint32_t seed = 0;
      std::memcpy(&seed, bytes.data(), std::min(sizeof seed, bytes.size()));
      out += bytes == version_bytes(size, seed) ? " v" + std::to_string(seed) : " damaged";
    }
    NSFNoteClose(n);
    return out;
  };
  const NOTEID first = note_with_attachment(box, version_bytes(size, 1));
  ASSERT_NE(first, 0u);
  EXPECT_EQ(index().behind(), 0) << "the update did not copy its pages";
  for (const char* s : {"a", "b", "c"}) stamp(first, s);
  const LogIndex afterSmall = index();
  EXPECT_GT(afterSmall.behind(), 0) << "a small update copied the log";
  EXPECT_EQ(seen(first), "c v1");
  // A reader from before the next large update.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("mail.box").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM dbinfo", nullptr, nullptr, nullptr), SQLITE_OK);
  const NOTEID second = note_with_attachment(box, version_bytes(size, 2));
  ASSERT_NE(second, 0u);
  EXPECT_EQ(index().copied, afterSmall.frames) << "the copy went past the reader or stopped before it";
  EXPECT_EQ(raw_blob(reader, "SELECT data FROM objects WHERE note=?", second), "<none>")
      << "the reader saw a commit made after it began";
  EXPECT_TRUE(raw_blob(reader, "SELECT data FROM objects WHERE note=?", first) == version_bytes(size, 1));
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  EXPECT_EQ(seen(second), "<missing> v2");
  stamp(first, "d");
  const NOTEID third = note_with_attachment(box, version_bytes(size, 3));
  ASSERT_NE(third, 0u);
  EXPECT_EQ(index().behind(), 0) << "the next large update did not copy the rest";
  stamp(first, "e");
  stamp(second, "f");
  EXPECT_EQ(seen(first), "e v1");
  EXPECT_EQ(seen(second), "f v2");
  EXPECT_EQ(seen(third), "<missing> v3");
  NSFDbClose(other);
  NSFDbClose(box);
}

namespace {

// The bytes of the attachment of note `id`, "<none>" where it cannot be read.
std::string attached_bytes(DBHANDLE h, NOTEID id) {
  NOTEHANDLE n;
  if (NSFNoteOpen(h, id, 0, &n) != NOERROR) return "<none>";
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  DHANDLE m = 0;
  DWORD got = 0;
  std::string out = "<none>";
  if (NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len) == NOERROR &&
      NSFNoteExtractMemory(n, item, &m, &got) == NOERROR) {
    out.assign(static_cast<const char*>(OSLockObject(m)), got);
    OSUnlockObject(m);
    OSMemFree(m);
  }
  NSFNoteClose(n);
  return out;
}

// The attachments of a copy of the database file alone (no log), by size
// and first bytes, in the order they were stored.
std::vector<std::string> attachments_in_file_alone(const DataDir& dir, const std::string& name) {
  write_file(dir.file("alone.db"), read_file(dir.file(name)));
  std::vector<std::string> out;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(dir.file("alone.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT data FROM objects ORDER BY id", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  unlink(dir.file("alone.db").c_str());
  return out;
}

}  // namespace

// Deposits of objects into a router mailbox, each copied into the file
// right after its commit, then the mailbox closed by its only user: the
// file alone holds every one.  A database sync of such a copy that fails
// counts nothing as copied (the frames stay in the log; the update still
// returned success, its note whole) and is no failure of the update; the
// next copy counts them all, and the file alone holds them once closed.
TEST_F(Storage, AMailboxCopyWhoseDatabaseSyncFailsCountsNothingAndLosesNothing) {
  ASSERT_EQ(NSFDbCreate("mail.box", DBCLASS_NOTEFILE, FALSE), NOERROR);
  DBHANDLE box = 0;
  ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
  std::vector<NOTEID> ids;
  for (long seq = 1; seq <= 6; ++seq) ids.push_back(note_with_attachment(box, deposit_bytes(seq, 1 << 20)));
  ASSERT_EQ(NSFDbClose(box), NOERROR);
  std::vector<std::string> alone = attachments_in_file_alone(dir, "mail.box");
  ASSERT_EQ(alone.size(), 6u);
  for (long seq = 1; seq <= 6; ++seq) EXPECT_TRUE(alone[seq - 1] == deposit_bytes(seq, 1 << 20)) << seq;

  // Another process's copy whose database sync fails, while this process
  // holds the mailbox open (its close then folds nothing).
  ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
  const LogIndex before = log_index(dir.file("mail.box-shm"));
  ASSERT_EQ(setenv("NOTESSIM_FAIL_DB_SYNC", "1", 1), 0);
  Child w({bin_dir() + "/notes_test_writer", "attachments", dir.path(), "mail.box", "1"});
  unsetenv("NOTESSIM_FAIL_DB_SYNC");
  std::vector<std::string> got;
  for (std::string l; !(l = w.line()).empty();) got.push_back(l);
  EXPECT_EQ(w.finish(), 0);
  EXPECT_EQ(got, (std::vector<std::string>{std::to_string(NOERROR) + "\n"}));
  const LogIndex failed = log_index(dir.file("mail.box-shm"));
  EXPECT_GT(failed.frames, before.frames);
  EXPECT_EQ(failed.copied, before.copied) << "a copy whose sync failed was counted";
  ids.push_back(note_with_attachment(box, deposit_bytes(7, 1 << 20)));
  ASSERT_EQ(NSFDbClose(box), NOERROR);
  alone = attachments_in_file_alone(dir, "mail.box");
  ASSERT_EQ(alone.size(), 8u);
  EXPECT_TRUE(alone[6] == deposit_bytes(1, 1 << 20)) << "the other process's update";
  EXPECT_TRUE(alone[7] == deposit_bytes(7, 1 << 20));
  ASSERT_EQ(NSFDbOpen("mail.box", &box), NOERROR);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_NE(ids[i], 0u) << i;
    EXPECT_TRUE(attached_bytes(box, ids[i]) == deposit_bytes(static_cast<long>(i) + 1, 1 << 20)) << i;
  }
  NSFDbClose(box);
}

// An attachment read page after page from the log while another process
// rewrites it over and over and starts the log again over the same frames:
// every read gives one whole version, never pieces of two (through the file
// and through memory).
TEST_F(Storage, AnAttachmentReadFromTheLogIsOneVersionWhileAnotherRewritesIt) {
  const size_t size = 1u << 20;
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  const std::string first = version_bytes(size, 0);
  ASSERT_EQ(NSFNoteAttachMemory(n, "$FILE", 5, first.data(), static_cast<DWORD>(size), "part.bin", 0, nullptr), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NOTEID id = 0;
  NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  const pid_t writer = fork_rewriter(dir.file("test.nsf"), "UPDATE objects SET data=?", 0, size, 120);
  ASSERT_GT(writer, 0);
  std::set<uint32_t> seen;
  int reads = 0, bad = 0;
  const std::string out = dir.file("part.out");
  auto check = [&](const std::string& got) {
    uint32_t seed = 0;
    if (got.size() != size) {
      ++bad;
      return;
    }
    std::memcpy(&seed, got.data(), sizeof seed);
    if (got != version_bytes(size, seed)) ++bad;
    seen.insert(seed);
    ++reads;
  };
  int st = 0;
  for (bool done = false; !done;) {
    done = waitpid(writer, &st, WNOHANG) == writer;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
    BLOCKID item, value;
    WORD type = 0;
    DWORD len = 0;
    ASSERT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR);
    if (reads % 2) {
      ASSERT_EQ(NSFNoteExtractFile(n, item, out.c_str(), nullptr), NOERROR);
      check(read_file(out));
    } else {
      DHANDLE h = 0;
      DWORD got = 0;
      ASSERT_EQ(NSFNoteExtractMemory(n, item, &h, &got), NOERROR);
      check(std::string(static_cast<const char*>(OSLockObject(h)), got));
      OSUnlockObject(h);
      OSMemFree(h);
    }
    NSFNoteClose(n);
  }
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(bad, 0) << reads << " reads";
  EXPECT_GT(seen.size(), 5u) << reads << " reads";  // the reads met the rewrites
}

// Opening a file to read it (NSFDbOpen, domsim dump) never writes to it,
// whatever it holds: same bytes after, and no journal files beside it.
TEST_F(Storage, FilesThatAreNotDatabasesGiveAStatusAndStayAsTheyWere) {
  std::string sqliteHeader = std::string("SQLite format 3") + '\0' + std::string(4080, '\0');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.nsf", ""},
      {"junk.nsf", std::string(8192, 'J')},
      {"text.nsf", "Subject: not a database\r\n\r\nhello\r\n"},
      {"header.nsf", sqliteHeader},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    write_file(dir.file(name), content);
    DBHANDLE h = 0;
    EXPECT_EQ(NSFDbOpen(name.c_str(), &h), ERR_NOT_NSF);
    EXPECT_EQ(h, 0u);
    std::string out;
    EXPECT_EQ(run({bin_dir() + "/domsim", "dump", "--data", dir.path(), name}, &out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(dir.file(name)), content);
    EXPECT_NE(access(dir.file(name + "-wal").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file(name + "-shm").c_str(), F_OK), 0);
  }
  DBHANDLE h = 0;
  EXPECT_EQ(NSFDbOpen("missing.nsf", &h), ERR_NOEXIST);
  EXPECT_NE(access(dir.file("missing.nsf").c_str(), F_OK), 0);
  EXPECT_EQ(NSFDbCreate("test.nsf", 0, FALSE), ERR_EXISTS);
}

// A database cut short is reported as damaged, not as some other file, and
// opening it changes nothing.
TEST_F(Storage, ATruncatedDatabaseIsDamaged) {
  ASSERT_EQ(NSFDbCreate("cut.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen("cut.nsf", &h), NOERROR);
  std::string text(3000, 'x');
  for (int i = 0; i < 40; ++i) {
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    NSFItemSetText(n, "Body", text.c_str(), static_cast<WORD>(text.size()));
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
  }
  ASSERT_EQ(NSFDbClose(h), NOERROR);
  std::string whole = read_file(dir.file("cut.nsf"));
  ASSERT_GT(whole.size(), 40000u);
  write_file(dir.file("cut.nsf"), whole.substr(0, whole.size() / 3));
  h = 0;
  STATUS s = NSFDbOpen("cut.nsf", &h);
  if (s == NOERROR) {
    // Page one may still read: then the first search finds the damage.
    s = NSFSearch(h, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, [](void*, SEARCH_MATCH*, void*) -> STATUS {
      return NOERROR;
    }, nullptr, nullptr);
    NSFDbClose(h);
  }
  EXPECT_EQ(s, ERR_DBCORRUPT);
  char t[256] = "";
  OSLoadString(nullptr, ERR(s), t, sizeof t - 1);
  EXPECT_STREQ(t, "Database is damaged");
  EXPECT_EQ(read_file(dir.file("cut.nsf")), whole.substr(0, whole.size() / 3));
}

// A closed database's connection is kept for the next open while another
// process has the file open.  When a third process replaces the file, the
// next open reads the new database, and closing the connection to the old
// one removes neither the new file nor its log.
TEST_F(Storage, ReplacedWhileAConnectionToTheOldFileIsKept) {
  Child holder({bin_dir() + "/notes_test_writer", "write", dir.path(), "test.nsf"});
  ASSERT_EQ(holder.line().rfind("NOTEID ", 0), 0u);
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteCreate(db, &n), NOERROR);
  NSFItemSetText(n, "Form", "Old", MAXWORD);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  DBREPLICAINFO before;
  ASSERT_EQ(NSFDbReplicaInfoGet(db, &before), NOERROR);
  ASSERT_EQ(NSFDbClose(db), NOERROR);
  db = 0;
  // The forms of the documents, sorted.
  auto forms = [](DBHANDLE h) {
    struct Ctx {
      DBHANDLE h;
      std::vector<std::string> out;
    } ctx{h, {}};
    NSFSearch(h, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr,
              [](void* p, SEARCH_MATCH* m, void*) -> STATUS {
                Ctx* c = static_cast<Ctx*>(p);
                SEARCH_MATCH match;
                std::memcpy(&match, m, sizeof match);
                NOTEHANDLE note;
                if (NSFNoteOpen(c->h, match.ID.NoteID, 0, &note)) return NOERROR;
                char f[64] = "";
                NSFItemGetText(note, "Form", f, sizeof f);
                NSFNoteClose(note);
                c->out.push_back(f);
                return NOERROR;
              },
              &ctx, nullptr);
    std::sort(ctx.out.begin(), ctx.out.end());
    return ctx.out;
  };
  ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
  EXPECT_EQ(forms(db), (std::vector<std::string>{"Memo", "Old"}));
  ASSERT_EQ(NSFDbClose(db), NOERROR);
  db = 0;
  {
    // A note another process adds meanwhile is read through the kept one.
    Child writer({bin_dir() + "/notes_test_writer", "write", dir.path(), "test.nsf"});
    ASSERT_EQ(writer.line().rfind("NOTEID ", 0), 0u);
    EXPECT_EQ(writer.finish(), 0);
    ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
    EXPECT_EQ(forms(db), (std::vector<std::string>{"Memo", "Memo", "Old"}));
    ASSERT_EQ(NSFDbClose(db), NOERROR);
    db = 0;
  }

  Child other({bin_dir() + "/notes_test_writer", "replace", dir.path(), "test.nsf"});
  ASSERT_EQ(other.line().rfind("NOTEID ", 0), 0u);
  struct stat wal {}, shm {};
  ASSERT_EQ(stat(dir.file("test.nsf-wal").c_str(), &wal), 0);
  ASSERT_GT(wal.st_size, 0);
  ASSERT_EQ(stat(dir.file("test.nsf-shm").c_str(), &shm), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
    DBREPLICAINFO now;
    ASSERT_EQ(NSFDbReplicaInfoGet(db, &now), NOERROR);
    EXPECT_NE(std::memcmp(&now.ID, &before.ID, sizeof now.ID), 0);
    EXPECT_EQ(forms(db), (std::vector<std::string>{"Memo"}));
    ASSERT_EQ(NSFDbClose(db), NOERROR);
    db = 0;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("test.nsf-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, wal.st_ino);
    EXPECT_GE(st.st_size, wal.st_size);
    ASSERT_EQ(stat(dir.file("test.nsf-shm").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, shm.st_ino);
  }
  EXPECT_EQ(other.finish(), 0);
  EXPECT_EQ(holder.finish(), 0);
  std::string dump;
  ASSERT_EQ(run({bin_dir() + "/domsim", "dump", "--data", dir.path(), "test.nsf"}, &dump), 0);
  EXPECT_NE(dump.find("Memo"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("Old"), std::string::npos) << dump;
}

TEST_F(Storage, PathsReplicaAndNetworkNames) {
  char canon[MAXPATH], full[MAXPATH];
  ASSERT_EQ(NSFDbPathGet(db, canon, full), NOERROR);
  EXPECT_STREQ(canon, "test.nsf");
  EXPECT_EQ(std::string(full), dir.file("test.nsf"));
  char net[MAXPATH];
  ASSERT_EQ(OSPathNetConstruct(nullptr, "CN=mail1/O=Kivo", "test.nsf", net), NOERROR);
  EXPECT_STREQ(net, "CN=mail1/O=Kivo!!test.nsf");
  OSSetEnvironmentVariable("ServerName", "CN=mail1/O=Kivo");
  DBHANDLE h;
  ASSERT_EQ(NSFDbOpen(net, &h), NOERROR);
  DBREPLICAINFO a, b;
  NSFDbReplicaInfoGet(db, &a);
  NSFDbReplicaInfoGet(h, &b);
  EXPECT_EQ(TimeDateCollate(&a.ID, &b.ID), 0);
  NSFDbClose(h);
  EXPECT_NE(NSFDbOpen("CN=other/O=Elsewhere!!test.nsf", &h), NOERROR);
  WORD build = 0;
  NSFDbGetBuildVersion(db, &build);
  EXPECT_GE(build, 166);
  DBQUOTAINFO q;
  ASSERT_EQ(NSFDbQuotaGet("test.nsf", &q), NOERROR);
  EXPECT_GT(q.CurrentDbSize, 0u);
}

// A database whose quota is asked before it is opened, then written and
// closed by its only user, is whole in its file: a copy of the file alone
// holds the change, and the quota read the limits set.
TEST_F(Storage, AQuotaLookBeforeTheOpenLeavesTheClosedFileWhole) {
  ASSERT_EQ(NSFDbCreate("q.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  ASSERT_EQ(NSFDbQuotaSet("q.nsf", 300, 400), NOERROR);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    DBQUOTAINFO q{};
    ASSERT_EQ(NSFDbQuotaGet("q.nsf", &q), NOERROR);
    EXPECT_EQ(q.WarningThreshold, 300u);
    EXPECT_EQ(q.SizeLimit, 400u);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("q.nsf", &h), NOERROR);
    NOTEHANDLE n;
    ASSERT_EQ(NSFNoteCreate(h, &n), NOERROR);
    std::string tag = "after quota " + std::to_string(round);
    ASSERT_EQ(NSFItemSetText(n, "Tag", tag.c_str(), MAXWORD), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    ASSERT_EQ(NSFDbClose(h), NOERROR);
    write_file(dir.file("copy.nsf"), read_file(dir.file("q.nsf")));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir.file("copy.nsf").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM items WHERE name='Tag'", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), round + 1);
    sqlite3_finalize(st);
    sqlite3_close(raw);
    unlink(dir.file("copy.nsf").c_str());
  }
}

TEST(NotesIni, ReadWriteAndAtomicRewrite) {
  DataDir dir;
  write_file(dir.file("notes.ini"), "[Notes]\nKvOutputLevel=3\nDirectory=/x\n");
  char buf[64];
  EXPECT_TRUE(OSGetEnvironmentString("kvoutputlevel", buf, sizeof buf));
  EXPECT_STREQ(buf, "3");
  EXPECT_EQ(OSGetEnvironmentLong("KvOutputLevel"), 3);
  EXPECT_FALSE(OSGetEnvironmentString("Missing", buf, sizeof buf));
  EXPECT_EQ(OSGetEnvironmentLong("Missing"), 0);
  OSSetEnvironmentVariable("KvOutputLevel", "5");
  OSSetEnvironmentVariable("NewKey", "v");
  EXPECT_EQ(OSGetEnvironmentLong("KvOutputLevel"), 5);
  EXPECT_EQ(read_file(dir.file("notes.ini")), "[Notes]\nKvOutputLevel=5\nDirectory=/x\nNewKey=v\n");
  OSSetEnvironmentVariable("NewKey", "");
  EXPECT_FALSE(OSGetEnvironmentString("NewKey", buf, sizeof buf));
  char dd[MAXPATH];
  OSGetDataDirectory(dd);
  EXPECT_EQ(std::string(dd), dir.path());
}

// A setting is read again after every change, also where the file was last
// written long ago and its lines are kept between lookups.
TEST(NotesIni, AChangeToAFileWrittenLongAgoIsRead) {
  DataDir dir;
  const std::string ini = dir.file("notes.ini");
  auto setTimes = [&](struct timespec mtime) {
    struct timespec t[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, ini.c_str(), t, 0), 0);
  };
  auto longAgo = [] {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec -= 60;
    return t;
  };
  write_file(ini, "[Notes]\nKvA=1\n");
  setTimes(longAgo());
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 1);
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 1);
  OSSetEnvironmentVariable("KvA", "2");  // a new file in its place
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 2);
  setTimes(longAgo());
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 2);
  write_file(ini, "[Notes]\nKvA=3\n");  // the same file, the same size, at once
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 3);
  setTimes(longAgo());
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 3);
  struct stat st;
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  write_file(ini, "[Notes]\nKvA=4\n");
  setTimes(st.st_mtim);  // even the old time put back
  EXPECT_EQ(OSGetEnvironmentLong("KvA"), 4);
  char buf[16];
  EXPECT_TRUE(OSGetEnvironmentString("KvA", buf, sizeof buf));
  EXPECT_STREQ(buf, "4");
}

namespace {

// The stand-in's trace of how it makes files durable, for the test's span.
struct SyncTrace {
  std::string path;
  explicit SyncTrace(const DataDir& d) : path(d.path() + ".trace") {
    unlink(path.c_str());
    setenv("NOTESSIM_TRACE_FILE_SYNC", path.c_str(), 1);
  }
  ~SyncTrace() {
    unsetenv("NOTESSIM_TRACE_FILE_SYNC");
    unsetenv("NOTESSIM_FAIL_FILE_SYNC");
    unlink(path.c_str());
  }
  std::string take() {
    std::string t = read_file(path);
    unlink(path.c_str());
    return t;
  }
};

bool has_temporary_file(const DataDir& d) {
  for (const auto& e : std::filesystem::directory_iterator(d.path()))
    if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
  return false;
}

// An ID file made alone, to compare with.
std::string read_file_after_make(const DataDir& d, const char* file, const char* name) {
  if (NotesSimCreateIDFile(file, name, nullptr) != NOERROR) return "(not made)";
  std::string body = read_file(d.file(file));
  unlink(d.file(file).c_str());
  return body;
}

}  // namespace

// The settings file and an ID file are replaced the way a power cut cannot
// undo: the new content in a file beside the old, synced, renamed over it,
// and the folder synced before the call returns.  A failed sync of the new
// file leaves the old one as it was; an ID file whose folder sync failed is
// not told as made.
TEST(DurableFiles, SettingsAndIdFilesAreSyncedBeforeAndAfterTheirRename) {
  DataDir dir;
  SyncTrace trace(dir);
  const std::string ini = dir.file("notes.ini"), id = dir.file("server.id");
  const std::string ini_tmp = ini + ".tmp." + std::to_string(getpid()), id_tmp = id + ".tmp." + std::to_string(getpid());
  write_file(ini, "[Notes]\nKvA=1\n");
  OSSetEnvironmentVariable("KvA", "2");
  ASSERT_EQ(NotesSimCreateIDFile("server.id", "Srv/Acme", "secret"), NOERROR);
  EXPECT_EQ(trace.take(), "write " + ini_tmp + "\nsync " + ini_tmp + "\nrename " + ini_tmp + " " + ini +
                              "\nsyncdir " + dir.path() + "\nwrite " + id_tmp + "\nsync " + id_tmp + "\nrename " +
                              id_tmp + " " + id + "\nsyncdir " + dir.path() + "\n");
  EXPECT_EQ(read_file(ini), "[Notes]\nKvA=2\n");
  struct stat st;
  ASSERT_EQ(stat(id.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(id).find("\nName=CN=Srv/O=Acme\n"), std::string::npos);

  struct Case {
    const char* fail;      // the sync that fails
    const char* ini_after;  // the settings file then
    bool id_replaced;
  };
  for (const Case& c : {Case{"file", "[Notes]\nKvA=2\n", false}, Case{"folder", "[Notes]\nKvA=3\n", true}}) {
    SCOPED_TRACE(c.fail);
    write_file(ini, "[Notes]\nKvA=2\n");
    ASSERT_EQ(NotesSimCreateIDFile("server.id", "Old/Acme", nullptr), NOERROR);
    const std::string old_id = read_file(id);
    setenv("NOTESSIM_FAIL_FILE_SYNC", c.fail, 1);
    OSSetEnvironmentVariable("KvA", "3");
    EXPECT_EQ(NotesSimCreateIDFile("server.id", "New/Acme", nullptr), ERR_FILE_IO);
    unsetenv("NOTESSIM_FAIL_FILE_SYNC");
    EXPECT_EQ(read_file(ini), c.ini_after);
    EXPECT_EQ(read_file(id) != old_id, c.id_replaced);
    EXPECT_FALSE(has_temporary_file(dir));
  }
}

// Two processes making one ID file at once: each call succeeds, and the file
// is one maker's whole.
TEST(DurableFiles, TwoProcessesMakingOneIdFileAtOnceLeaveOneWholeFile) {
  DataDir dir;
  const char* names[] = {"First/Acme", "Second/Acme"};
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      int failed = 0;
      for (int i = 0; i < 60; ++i) failed += NotesSimCreateIDFile("race.id", names[k], nullptr) != NOERROR;
      _exit(failed ? 1 : 0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a maker's call failed";
  }
  const std::string body = read_file(dir.file("race.id"));
  EXPECT_TRUE(body == read_file_after_make(dir, "one.id", names[0]) ||
              body == read_file_after_make(dir, "two.id", names[1]))
      << body;
  EXPECT_FALSE(has_temporary_file(dir));
}

// A database made in folders not there yet: each folder made is synced into
// the one above it before anything goes into it, and the database's own
// folder once the file and its log are there, before the create returns
// (a mail put into it right after is found after a power cut); a failed
// folder sync fails the create.
TEST(DurableFiles, ANewDatabaseAndTheFoldersMadeForItAreOnDiskWhenItsCreateReturns) {
  DataDir dir;
  SyncTrace trace(dir);
  const std::string file = dir.file("mail/deep/new.nsf");
  ASSERT_EQ(NSFDbCreate("mail/deep/new.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  EXPECT_EQ(trace.take(), "syncdir " + dir.path() + "\nsyncdir " + dir.file("mail") + "\ncreated " + file +
                              "\nsyncdir " + dir.file("mail/deep") + "\n");
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  ASSERT_EQ(NSFDbCreate("mail/other.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  EXPECT_EQ(trace.take(), "created " + dir.file("mail/other.nsf") + "\nsyncdir " + dir.file("mail") + "\n");
  setenv("NOTESSIM_FAIL_FILE_SYNC", "folder", 1);
  EXPECT_EQ(NSFDbCreate("mail/third.nsf", DBCLASS_NOTEFILE, FALSE), ERR_FILE_IO);
  EXPECT_EQ(NSFDbCreate("more/fourth.nsf", DBCLASS_NOTEFILE, FALSE), ERR_FILE_IO);
  unsetenv("NOTESSIM_FAIL_FILE_SYNC");
  // Nothing was put into a folder whose own entry may not be on disk.
  EXPECT_NE(access(dir.file("more/fourth.nsf").c_str(), F_OK), 0);
  DBHANDLE db = 0;
  ASSERT_EQ(NSFDbOpen("mail/deep/new.nsf", &db), NOERROR);
  NSFDbClose(db);
}

TEST(Translate, RoundTripsLatin1AndJapanese) {
  struct Case {
    const char* utf8;
    const char* lmbcs_hex;
  } cases[] = {
      {"abc", "616263"},
      {"caf\xc3\xa9", "63616682"},                              // e acute is group 1 byte 0x82
      {"\xc3\x84rger", "8e72676572"},                           // A umlaut 0x8E
      {"\xe6\x97\xa5\xe6\x9c\xac", "1093fa10967b"},             // two kanji: 0x10 and Shift_JIS pairs
      {"\xe3\x82\xab\xe3\x83\x8a", "10834a108369"},             // katakana
  };
  for (const Case& c : cases) {
    char l[64], u[64];
    WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, c.utf8, static_cast<WORD>(strlen(c.utf8)), l, sizeof l);
    EXPECT_EQ(hex(l, n), c.lmbcs_hex) << c.utf8;
    WORD m = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, l, n, u, sizeof u);
    EXPECT_EQ(std::string(u, m), c.utf8);
    m = OSTranslate(OS_TRANSLATE_LMBCS_TO_UTF8, l, n, u, sizeof u);
    EXPECT_EQ(std::string(u, m), c.utf8);
  }
  // Output is cut at a character boundary, never inside a group.
  char small[4];
  WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, "\xe6\x97\xa5\xe6\x9c\xac", 6, small, sizeof small);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(hex(small, 3), "1093fa");
}

// Every ASCII character alone translates to what it gives after a character
// outside ASCII, both ways and cut to the same sizes.
TEST(Translate, AsciiAloneIsTranslatedAsInsideOtherText) {
  const std::string e = "\xc3\xa9";  // e acute: one LMBCS byte
  for (int c = 1; c < 0x80; ++c) {
    for (const std::string& text : {std::string(1, static_cast<char>(c)), "a" + std::string(3, static_cast<char>(c)) + "z"}) {
      char alone[64], after[64], back[64], backAfter[64];
      const std::string mixed = e + text;
      WORD n = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, text.data(), static_cast<WORD>(text.size()), alone, sizeof alone);
      WORD m = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, mixed.data(), static_cast<WORD>(mixed.size()), after, sizeof after);
      ASSERT_GE(m, 1) << c;
      EXPECT_EQ(hex(alone, n), hex(after + 1, m - 1)) << "character " << c;
      WORD k = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, alone, n, back, sizeof back);
      WORD j = OSTranslate(OS_TRANSLATE_LMBCS_TO_UTF8, after, m, backAfter, sizeof backAfter);
      ASSERT_GE(j, 2) << c;
      EXPECT_EQ(hex(back, k), hex(backAfter + 2, j - 2)) << "character " << c;
      char cut[3];
      WORD short1 = OSTranslate(OS_TRANSLATE_NATIVE_TO_LMBCS, text.data(), static_cast<WORD>(text.size()), cut, sizeof cut);
      EXPECT_EQ(hex(alone, n).substr(0, 2 * short1), hex(cut, short1)) << "character " << c;
    }
  }
}

TEST(Translate, NlsWalksLmbcsCharacters) {
  const BYTE s[] = {'a', 0x10, 0x93, 0xfa, 0x82, 'z', 0};
  WORD chars = 0, bytes = 0;
  NLS_string_chars(s, NLS_NULLTERM, &chars, OSGetLMBCSCLS());
  EXPECT_EQ(chars, 4);
  NLS_string_bytes(s, NLS_NULLTERM, &bytes, OSGetLMBCSCLS());
  EXPECT_EQ(bytes, 7);  // with the terminating NUL
  BYTE* p = const_cast<BYTE*>(s);
  NLS_goto_next(&p, NLS_NULLTERM, nullptr);
  NLS_goto_next(&p, NLS_NULLTERM, nullptr);
  EXPECT_EQ(p - s, 4);
  EXPECT_TRUE(NLS_isalpha(p, nullptr));  // e acute
  BYTE* q = const_cast<BYTE*>(s);
  const BYTE sub[] = {0x82, 'z'};
  EXPECT_EQ(NLS_find_substr(&q, NLS_NULLTERM, sub, 2, nullptr), NLS_SUCCESS);
  EXPECT_EQ(q - s, 4);
  EXPECT_EQ(IntlTextCompare("Report.NSF", 10, "report.nsf", 10, 0), 0);
  EXPECT_NE(IntlTextCompare("Report.NSF", 10, "report.nsf", 10, INTL_CASE_SENSITIVE), 0);
}

class Berlin : public ::testing::Test {
 protected:
  std::string old;
  void SetUp() override {
    const char* o = getenv("TZ");
    old = o ? o : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (old.empty()) unsetenv("TZ");
    else setenv("TZ", old.c_str(), 1);
    tzset();
  }
};

TEST_F(Berlin, TimesAgreeWithTheCLibraryAcrossDaylightSaving) {
  // 2024-03-31 01:59:59 UTC+1 is followed by 03:00 CEST.
  for (time_t t : {time_t(1711846799), time_t(1711846800), time_t(1711846800 + 3600 * 5), time_t(1729990800)}) {
    TIMEDATE td;
    TimeFromUnix(t, 0, &td);
    struct tm lt, gm;
    localtime_r(&t, &lt);
    gmtime_r(&t, &gm);
    TIME tm{};
    tm.GM = td;
    ASSERT_FALSE(TimeGMToLocal(&tm));
    EXPECT_EQ(tm.hour, lt.tm_hour) << t;
    EXPECT_EQ(tm.day, lt.tm_mday);
    EXPECT_EQ(tm.weekday, lt.tm_wday + 1);
    EXPECT_EQ(tm.dst, lt.tm_isdst > 0);
    // The Julian day is the GMT day.
    EXPECT_EQ(TimeExtractJulianDate(&td), 2440588u + static_cast<DWORD>(t / 86400));
    // Back from the local fields gives the same instant.
    TIME back = tm;
    ASSERT_FALSE(TimeLocalToGM(&back));
    EXPECT_EQ(TimeDateCompare(&back.GM, &td), 0);
    INTLFORMAT intl;
    OSGetIntlSettings(&intl, sizeof intl);
    intl.Flags = CLOCK_24_HOUR | DATE_YMD | DATE_4DIGIT_YEAR;
    std::strcpy(intl.DateString, "-");
    std::strcpy(intl.TimeString, ":");
    char text[80], want[80];
    WORD len;
    ASSERT_EQ(ConvertTIMEDATEToText(&intl, nullptr, &td, text, sizeof text, &len), NOERROR);
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &lt);
    EXPECT_STREQ(text, want);
  }
  TIMEDATE before, after;
  TimeFromUnix(1711846799, 0, &before);
  TimeFromUnix(1711846800, 0, &after);
  EXPECT_EQ(TimeDateCompare(&before, &after), -1);
  EXPECT_EQ(TimeDateCompare(&after, &before), 1);
  TIMEDATE adj = before;
  TimeDateAdjust(&adj, 1, 0, 0, 0, 0, 0);
  EXPECT_EQ(TimeDateCompare(&adj, &after), 0);
  // A time of day (any date) compares with the local time of day of a full time.
  TIMEDATE nine;
  TimeConstruct(ANYDAY, 9 * 360000, &nine);
  TIMEDATE morning;
  TimeFromUnix(1711872000, 0, &morning);  // 2024-03-31 08:00 UTC = 10:00 CEST
  EXPECT_EQ(TimeDateCompare(&nine, &morning), -1);
  TimeConstruct(ANYDAY, 11 * 360000, &nine);
  EXPECT_EQ(TimeDateCompare(&nine, &morning), 1);
  TIMEDATE mn, mx;
  TimeConstant(TIMEDATE_MINIMUM, &mn);
  TimeConstant(TIMEDATE_MAXIMUM, &mx);
  EXPECT_EQ(TimeDateCompare(&mn, &morning), -1);
  EXPECT_EQ(TimeDateCompare(&mx, &morning), 1);
}

TEST(Ods, RecordsReadAndWriteCanonicalBytes) {
  MIME_PART mp{};
  mp.wVersion = 2;
  mp.dwFlags = MIME_PART_HAS_HEADERS | MIME_PART_BODY_IN_DBOBJECT;
  mp.cPartType = MIME_PART_BODY;
  mp.wByteCount = 0x1234;
  mp.wBoundaryLen = 0;
  mp.wHeadersLen = 0x30;
  unsigned char buf[64];
  void* p = buf;
  ODSWriteMemory(&p, _MIME_PART, &mp, 1);
  ASSERT_EQ(static_cast<unsigned char*>(p) - buf, ODSLength(_MIME_PART));
  EXPECT_EQ(ODSLength(_MIME_PART), 20);
  EXPECT_EQ(hex(buf, 20), "0200" "06000000" "02" "00" "3412" "0000" "3000" "0000" "00000000");
  MIME_PART back{};
  const void* q = buf;
  ODSReadMemory(&q, _MIME_PART, &back, 1);
  EXPECT_EQ(back.wHeadersLen, 0x30);
  EXPECT_EQ(back.dwFlags, mp.dwFlags);
  EXPECT_EQ(ODSLength(_FILEOBJECT), 36);
  EXPECT_EQ(ODSLength(_CDTEXT), 8);
  EXPECT_EQ(ODSLength(_CDPARAGRAPH), 2);
  EXPECT_EQ(ODSLength(9999), 0);
}

// A record that would run past the end of the memory block it starts in is
// not read: zeros come back and the pointer stays.
TEST(Ods, RecordsPastTheEndOfTheirBlockAreNotRead) {
  for (DWORD size : {0u, 1u, 11u, 12u, 13u}) {
    SCOPED_TRACE(size);
    DHANDLE h = 0;
    ASSERT_EQ(OSMemAlloc(0, size, &h), NOERROR);
    unsigned char* b = static_cast<unsigned char*>(OSLockObject(h));
    std::memset(b, 0x11, size);
    CDHOTSPOTBEGIN hb;
    std::memset(&hb, 0x55, sizeof hb);
    const void* p = b;
    ODSReadMemory(&p, _CDHOTSPOTBEGIN, &hb, 1);
    if (size < ODSLength(_CDHOTSPOTBEGIN)) {
      EXPECT_EQ(p, static_cast<const void*>(b));
      EXPECT_EQ(hb.DataLength, 0);
      EXPECT_EQ(hb.Header.Signature, 0);
    } else {
      EXPECT_EQ(static_cast<const unsigned char*>(p), b + ODSLength(_CDHOTSPOTBEGIN));
      EXPECT_EQ(hb.DataLength, 0x1111);
    }
    // Two records where only one fits: neither is read.
    const void* q = b;
    CDPARAGRAPH two[7];
    ODSReadMemory(&q, _CDPARAGRAPH, two, 7);
    EXPECT_EQ(q, static_cast<const void*>(size >= 14 ? b + 14 : b));
    OSUnlockObject(h);
    OSMemFree(h);
  }
}

}  // namespace

namespace {

// Syncs this process made, from the stand-in's own count.
long syncs() {
  char comm[32] = {0};
  FILE* f = fopen("/proc/self/comm", "re");
  if (f) {
    if (!fgets(comm, sizeof comm, f)) comm[0] = 0;
    fclose(f);
  }
  std::string name = std::string("Syncs.") + comm;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  long v = 0;
  StatTraverse("Database", name.c_str(),
               [](void* ctx, char*, char*, WORD, void* value) -> STATUS {
                 int32_t x;
                 memcpy(&x, value, sizeof x);
                 *static_cast<long*>(ctx) = x;
                 return NOERROR;
               },
               &v);
  return v;
}

NOTEID new_note(DBHANDLE db, const char* subject) {
  NOTEHANDLE n = 0;
  if (NSFNoteCreate(db, &n) != NOERROR) return 0;
  NSFItemSetText(n, "Subject", subject, static_cast<WORD>(strlen(subject)));
  NOTEID id = 0;
  if (NSFNoteUpdate(n, 0) == NOERROR) NSFNoteGetInfo(n, _NOTE_ID, &id);
  NSFNoteClose(n);
  return id;
}

bool visible(DBHANDLE db, NOTEID id) {
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(db, id, 0, &n) != NOERROR) return false;
  NSFNoteClose(n);
  return true;
}

}  // namespace

// A commit's log sync runs before its frames are published: a sync that
// fails fails that update, and every later commit through the same log,
// while the commits before it stand; no other connection ever sees a
// commit that is not on disk.
TEST_F(Storage, AnUpdateWhoseLogSyncFailsReturnsTheFailure) {
  ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_SYNC", "3", 1), 0);
  Child w({bin_dir() + "/notes_test_writer", "commits", dir.path(), "test.nsf", "4"});
  unsetenv("NOTESSIM_FAIL_LOG_SYNC");
  std::vector<std::string> got;
  for (std::string l; !(l = w.line()).empty();) got.push_back(l);
  EXPECT_EQ(w.finish(), 0);
  const std::string ok = std::to_string(NOERROR) + "\n", io = std::to_string(ERR_FILE_IO) + "\n";
  EXPECT_EQ(got, (std::vector<std::string>{ok, ok, io, io}));
  // The two that returned success are there for any other connection, and
  // only they: the failed ones were never published.
  int count = 0;
  auto each = [](void* c, SEARCH_MATCH*, void*) -> STATUS {
    ++*static_cast<int*>(c);
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, each, &count, nullptr), NOERROR);
  EXPECT_EQ(count, 2);
  // A process without the switch commits through a log of its own.
  Child again({bin_dir() + "/notes_test_writer", "commits", dir.path(), "test.nsf", "2"});
  EXPECT_EQ(again.line(), ok);
  EXPECT_EQ(again.line(), ok);
  EXPECT_EQ(again.finish(), 0);
  // So does the update of a large attachment: the writer stops at the
  // failed third update, after two that returned.
  ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_SYNC", "3", 1), 0);
  Child large({bin_dir() + "/notes_test_writer", "deposits", dir.path(), "test.nsf", std::to_string(1 << 20)});
  unsetenv("NOTESSIM_FAIL_LOG_SYNC");
  int returned = 0;
  while (!large.line().empty()) ++returned;
  const int st = large.finish();
  EXPECT_EQ(returned, 2);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

// A failed log sync is told to the call whose commit it was, also to one
// that commits on its own (an object stored outside a note's update), and
// to no later call: an update of another database on the same thread
// succeeds.
TEST_F(Storage, ALogSyncFailureGoesToItsOwnCommitOnly) {
  ASSERT_EQ(NSFDbCreate("other.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_SYNC", "1", 1), 0);
  Child w({bin_dir() + "/notes_test_writer", "object", dir.path(), "test.nsf", "other.nsf"});
  unsetenv("NOTESSIM_FAIL_LOG_SYNC");
  EXPECT_EQ(w.line(), std::to_string(ERR_FILE_IO) + "\n");
  EXPECT_EQ(w.line(), std::to_string(NOERROR) + "\n");
  EXPECT_EQ(w.finish(), 0);
  DBHANDLE other = 0;
  ASSERT_EQ(NSFDbOpen("other.nsf", &other), NOERROR);
  char title[129] = {0};
  EXPECT_EQ(NSFDbInfoGet(other, title), NOERROR);
  EXPECT_STREQ(title, "title");
  NSFDbClose(other);
}

// The fault switch counts only commits' syncs: not the log's header
// written when the log starts again, nor a checkpoint's sync of the log
// before it copies pages into the database; the N-th it counts is the N-th
// commit's.
TEST_F(Storage, TheLogsHeaderAndACheckpointAreSyncedInPlace) {
  ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_SYNC", "4", 1), 0);
  Child w({bin_dir() + "/notes_test_writer", "restarts", dir.path(), "test.nsf", "5"});
  unsetenv("NOTESSIM_FAIL_LOG_SYNC");
  std::vector<std::string> got;
  for (std::string l; !(l = w.line()).empty();) got.push_back(l);
  EXPECT_EQ(w.finish(), 0);
  const std::string ok = std::to_string(NOERROR) + " 0 0\n", io = std::to_string(ERR_FILE_IO);
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], ok) << i;
  EXPECT_EQ(got[3].rfind(io + " ", 0), 0u) << got[3];
}

// An update that returned is on disk; a batch is on disk (and seen by other
// connections) only once it ends, all of it or none of it.
TEST_F(Storage, UpdatesSyncBeforeTheyReturnAndABatchIsOneTransaction) {
  // Syncs are counted where the statistics exist; a write alone makes none.
  ASSERT_NE(new_note(db, "first"), 0u);
  EXPECT_NE(access(dir.file(".domsim.shm").c_str(), F_OK), 0);
  LONG zero = 0;
  ASSERT_EQ(StatUpdate("Test", "Started", ST_ADDITIVE, VT_LONG, &zero), NOERROR);
  DBHANDLE other = 0;
  ASSERT_EQ(NSFDbOpen("test.nsf", &other), NOERROR);
  long before = syncs();
  NOTEID kept = new_note(db, "kept");
  ASSERT_NE(kept, 0u);
  EXPECT_GT(syncs(), before);
  NOTEID doomed = new_note(db, "doomed");
  ASSERT_NE(doomed, 0u);

  EXPECT_EQ(NotesSimDbBatchEnd(db, TRUE), ERR_BAD_PARAM);
  ASSERT_EQ(NotesSimDbBatchBegin(db), NOERROR);
  EXPECT_EQ(NotesSimDbBatchBegin(db), ERR_BAD_PARAM);
  before = syncs();
  NOTEID a = new_note(db, "a");
  ASSERT_NE(a, 0u);
  EXPECT_TRUE(visible(db, a));  // a note opened inside the batch
  EXPECT_EQ(NSFNoteDelete(db, doomed, 0), NOERROR);
  // A stale handle's update fails alone; the rest of the batch stays.
  NOTEHANDLE stale = 0, fresh = 0;
  ASSERT_EQ(NSFNoteOpen(db, kept, 0, &stale), NOERROR);
  ASSERT_EQ(NSFNoteOpen(db, kept, 0, &fresh), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(fresh, 0), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(stale, 0), ERR_CONFLICT);
  NSFNoteClose(stale);
  NSFNoteClose(fresh);
  EXPECT_EQ(syncs(), before);
  EXPECT_FALSE(visible(other, a));
  EXPECT_TRUE(visible(other, doomed));
  ASSERT_EQ(NotesSimDbBatchEnd(db, TRUE), NOERROR);
  EXPECT_GT(syncs(), before);
  EXPECT_TRUE(visible(other, a));
  EXPECT_FALSE(visible(other, doomed));
  EXPECT_TRUE(visible(other, kept));

  ASSERT_EQ(NotesSimDbBatchBegin(db), NOERROR);
  NOTEID b = new_note(db, "b");
  ASSERT_NE(b, 0u);
  EXPECT_EQ(NSFNoteDelete(db, a, 0), NOERROR);
  ASSERT_EQ(NotesSimDbBatchEnd(db, FALSE), NOERROR);
  EXPECT_FALSE(visible(db, b));
  EXPECT_FALSE(visible(other, b));
  EXPECT_TRUE(visible(db, a));
  // Afterwards updates are their own transactions again.
  NOTEID c = new_note(db, "c");
  EXPECT_TRUE(visible(other, c));
  NSFDbClose(other);

  // Once the data directory is set anew, syncs are counted in its own
  // statistics, not in those of the directory before.
  const long in_first = syncs();
  {
    DataDir second;
    ASSERT_EQ(StatUpdate("Test", "Started", ST_ADDITIVE, VT_LONG, &zero), NOERROR);
    ASSERT_EQ(NSFDbCreate("second.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("second.nsf", &h), NOERROR);
    ASSERT_NE(new_note(h, "elsewhere"), 0u);
    EXPECT_GT(syncs(), 0);
    NSFDbClose(h);
    NotesInitDataDirectory(dir.path().c_str());
  }
  EXPECT_EQ(syncs(), in_first);
}

// A log started again at its head under readers of another process, then
// the writer killed: the log's reader and a fresh open of the files as the
// kill left them (the log's frames read anew, old frames of earlier rounds
// behind the new) find every update that returned, once, whole.  The log
// starts again each time it was copied whole, though a reader is in it
// almost all the time, so it keeps its blocks instead of growing.
TEST_F(Storage, ALogStartedAgainUnderReadersKeepsEveryReturnedUpdateAcrossAKill) {
  // 64 pages: a copy every ~60 updates; 256 pages in a router mailbox: a
  // copy by each update.
  for (const size_t size : {size_t{256} << 10, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string name = size == (256u << 10) ? "test.nsf" : "mail.box";
    if (name != "test.nsf") {
      ASSERT_EQ(NSFDbCreate(name.c_str(), DBCLASS_NOTEFILE, FALSE), NOERROR);
    }
    auto bytes = [&](long seq) {
      std::string d(size, '\0');
      for (size_t k = 0; k < size; ++k) d[k] = static_cast<char>((k * 2654435761u + static_cast<unsigned long>(seq) * 40503u) >> 11);
      std::memcpy(&d[0], &seq, sizeof seq);
      return d;
    };
    auto attachment = [](DBHANDLE h, NOTEID id, std::string* out) {
      NOTEHANDLE n;
      STATUS s = NSFNoteOpen(h, id, 0, &n);
      if (s) return s;
      BLOCKID item, value;
      WORD type = 0;
      DWORD len = 0;
      DHANDLE m = 0;
      DWORD got = 0;
      s = NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len);
      if (!s) s = NSFNoteExtractMemory(n, item, &m, &got);
      if (!s) {
        out->assign(static_cast<const char*>(OSLockObject(m)), got);
        OSUnlockObject(m);
        OSMemFree(m);
      }
      NSFNoteClose(n);
      return s;
    };
    struct LogState {
      long long size = -1;
      uint32_t round = 0;  // the header's checkpoint number: one more at each start again
    };
    auto logState = [&](const std::string& db) {
      LogState st;
      int fd = open(dir.file(db + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return st;
      unsigned char head[16];
      struct stat s {};
      if (fstat(fd, &s) == 0) st.size = s.st_size;
      if (pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head))
        st.round = (uint32_t(head[12]) << 24) | (uint32_t(head[13]) << 16) | (uint32_t(head[14]) << 8) | uint32_t(head[15]);
      close(fd);
      return st;
    };
    Child w({bin_dir() + "/notes_test_writer", "deposits", dir.path(), name, std::to_string(size)});
    std::mutex mu;
    std::vector<std::pair<long, NOTEID>> returned;
    std::atomic<bool> ended{false};
    std::thread lines([&] {
      for (std::string l; !(l = w.line()).empty();) {
        long seq = 0;
        unsigned id = 0;
        if (std::sscanf(l.c_str(), "%ld %u", &seq, &id) != 2) break;
        std::lock_guard<std::mutex> g(mu);
        returned.emplace_back(seq, static_cast<NOTEID>(id));
      }
      ended = true;
    });
    bool stopped = false;
    auto stop = [&] {
      if (stopped) return;
      stopped = true;
      // The reading thread sees the pipe's end once the writer is dead;
      // the stream is closed only after it stopped reading it.
      w.kill_now();
      lines.join();
      w.finish();
    };
    struct Stop {
      std::function<void()> f;
      ~Stop() { f(); }
    } atEnd{stop};
    // Three readers, each with a handle of its own, read the latest updates
    // over and over, so that one is nearly always in the log, until the log
    // started again four times; then the writer is killed.
    const uint32_t first = logState(name).round;
    long long largest = 0;
    std::atomic<int> reads{0}, bad{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
      readers.emplace_back([&, r] {
        DBHANDLE h = 0;
        if (NSFDbOpen(name.c_str(), &h) != NOERROR) {
          ++bad;
          return;
        }
        std::string got;
        for (size_t i = static_cast<size_t>(r); !done; ++i) {
          std::pair<long, NOTEID> last{0, 0};
          {
            std::lock_guard<std::mutex> g(mu);
            if (!returned.empty()) last = returned[returned.size() - 1 - i % std::min<size_t>(returned.size(), 8)];
          }
          if (!last.first) continue;
          if (attachment(h, last.second, &got) != NOERROR || got != bytes(last.first)) ++bad;
          ++reads;
        }
        NSFDbClose(h);
      });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < until) {
      const LogState now = logState(name);
      largest = std::max(largest, now.size);
      if (now.round >= first + 4) break;
      usleep(200);
    }
    done = true;
    for (std::thread& t : readers) t.join();
    ASSERT_FALSE(ended) << "the writer ended";
    stop();
    EXPECT_EQ(bad, 0) << reads << " reads";
    ASSERT_GE(logState(name).round, first + 4) << "the log did not start again; " << returned.size() << " updates";
    // Started again at each whole copy (every 4096 frames, 16 MB), not grown
    // on to the next (a restart that found a slow reader still in the log
    // waits for the next update's copy, a few MB further on).
    EXPECT_LT(largest, 32LL << 20) << returned.size() << " updates, " << reads << " reads";
    // The files as the kill left them, opened by none: the log is read anew.
    const std::string copyName = "copy-" + name;
    for (const char* ext : {"", "-wal"}) write_file(dir.file(copyName + ext), read_file(dir.file(name + ext)));
    DBHANDLE copy = 0;
    ASSERT_EQ(NSFDbOpen(copyName.c_str(), &copy), NOERROR);
    std::map<long, int> seen;
    auto each = [](void* ctx, SEARCH_MATCH* m, void*) -> STATUS {
      (void)m;
      ++*static_cast<int*>(ctx);
      return NOERROR;
    };
    int count = 0;
    ASSERT_EQ(NSFSearch(copy, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, each, &count, nullptr), NOERROR);
    // The one whose update was under way when the kill came may be there.
    EXPECT_TRUE(count == static_cast<int>(returned.size()) || count == static_cast<int>(returned.size()) + 1)
        << count << " notes, " << returned.size() << " updates returned";
    std::string got;
    for (const auto& r : returned) {
      ASSERT_EQ(attachment(copy, r.second, &got), NOERROR) << r.first;
      EXPECT_TRUE(got == bytes(r.first)) << r.first;
      NOTEHANDLE n;
      ASSERT_EQ(NSFNoteOpen(copy, r.second, 0, &n), NOERROR);
      char seq[32] = {0};
      NSFItemGetText(n, "Seq", seq, sizeof seq);
      NSFNoteClose(n);
      ++seen[std::atol(seq)];
    }
    for (const auto& s : seen) EXPECT_EQ(s.second, 1) << s.first;
    EXPECT_EQ(seen.size(), returned.size());
    NSFDbClose(copy);
  }
}

// The pages of a log that a reader kept open reads are those the file
// holds, whatever became of the log since it last read: frames read out of
// their order (an object's pages taken from the free list after others were
// deleted), the log started again over frames it read before, grown past
// what the reader had mapped of it, cut to nothing and written again.  Every
// read gives the bytes written last, as a plain read of the same object does.
TEST_F(Storage, ALogsPagesReadAsTheFileHoldsThemThroughRestartsGrowthAndCuts) {
  std::map<NOTEID, uint32_t> latest;  // note: seed of its attachment
  std::map<NOTEID, size_t> sizes;
  std::vector<NOTEID> ids;
  auto attach = [&](uint32_t seed, size_t size) {
    const NOTEID id = note_with_attachment(db, version_bytes(size, seed));
    ASSERT_NE(id, 0u);
    ids.push_back(id);
    latest[id] = seed;
    sizes[id] = size;
  };
  for (uint32_t i = 0; i < 8; ++i) attach(i, i == 7 ? 8 << 20 : 1 << 20);
  sqlite3 *writer = nullptr, *plain = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(dir.file("test.nsf").c_str(), &plain), SQLITE_OK);
  sqlite3_busy_timeout(writer, 5000);
  sqlite3_busy_timeout(plain, 5000);
  // The same size again: the note's item tells the size.
  auto rewrite = [&](NOTEID id, uint32_t seed) {
    ASSERT_EQ(raw_put(writer, "UPDATE objects SET data=? WHERE note=?", version_bytes(sizes[id], seed), id), SQLITE_OK);
    latest[id] = seed;
  };
  auto checkAll = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (NOTEID id : ids) {
      NOTEHANDLE n;
      ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
      BLOCKID item, value;
      WORD type = 0;
      DWORD len = 0;
      DHANDLE h = 0;
      DWORD got = 0;
      ASSERT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR);
      ASSERT_EQ(NSFNoteExtractMemory(n, item, &h, &got), NOERROR);
      const std::string mine(static_cast<const char*>(OSLockObject(h)), got);
      OSUnlockObject(h);
      OSMemFree(h);
      NSFNoteClose(n);
      const std::string other = raw_blob(plain, "SELECT data FROM objects WHERE note=?", id);
      EXPECT_TRUE(mine == other) << id;
      EXPECT_TRUE(mine == version_bytes(sizes[id], latest[id])) << id << " version " << latest[id];
    }
  };
  checkAll("first");
  // Three attachments deleted, their pages free; rewritten and new ones in
  // those pages, and past them.
  for (int i : {5, 3, 1}) {
    sqlite3_stmt* del = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer, "DELETE FROM objects WHERE note=?", -1, &del, nullptr), SQLITE_OK);
    sqlite3_bind_int64(del, 1, ids[i]);
    ASSERT_EQ(sqlite3_step(del), SQLITE_DONE);
    sqlite3_finalize(del);
    ids.erase(ids.begin() + i);
  }
  for (int i : {0, 2}) rewrite(ids[i], 20 + i);
  attach(28, 1 << 20);
  attach(29, 1 << 20);
  checkAll("out of order");
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(RESTART)", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i : {3, 1}) rewrite(ids[i], 30 + i);
  checkAll("started again");
  // A reader in the log keeps it from starting again: it grows past 64 MB.
  ASSERT_EQ(sqlite3_exec(plain, "BEGIN; SELECT count(*) FROM dbinfo", nullptr, nullptr, nullptr), SQLITE_OK);
  const NOTEID large = ids[4];
  ASSERT_EQ(sizes[large], 8u << 20);
  for (uint32_t k = 0; k < 10; ++k) rewrite(large, 40 + k);
  ASSERT_EQ(sqlite3_exec(plain, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_GT(file_size(dir.file("test.nsf-wal")), 72LL << 20);
  checkAll("grown");
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(file_size(dir.file("test.nsf-wal")), 0);
  for (int i : {0, 4, 6}) rewrite(ids[i], 50 + i);
  checkAll("cut and written again");
  sqlite3_close(plain);
  sqlite3_close(writer);
}

// Several processes read an attachment from the log through this layer
// while another rewrites it, starts the log again and now and then cuts it:
// each read is one whole version.
TEST_F(Storage, ProcessesReadingALogWhileAnotherRewritesRestartsAndCutsItReadWholeVersions) {
  const size_t size = 1u << 20;
  const NOTEID id = note_with_attachment(db, version_bytes(size, 0));
  ASSERT_NE(id, 0u);
  const std::string path = dir.file("test.nsf");
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  // Readers: raw connections through this layer; each exits with the number
  // of bad reads (at most 100), or 200 + the versions it saw fewer than 3.
  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(stop[1]);
      fcntl(stop[0], F_SETFL, O_NONBLOCK);
      sqlite3* c = nullptr;
      if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, "notes-files") != SQLITE_OK) _exit(101);
      sqlite3_busy_timeout(c, 5000);
      std::set<uint32_t> seen;
      int bad = 0;
      char b;
      while (read(stop[0], &b, 1) < 0) {
        const std::string got = raw_blob(c, "SELECT data FROM objects WHERE note=?", id);
        uint32_t seed = 0;
        if (got.size() != size) {
          ++bad;
          continue;
        }
        std::memcpy(&seed, got.data(), sizeof seed);
        if (got != version_bytes(size, seed)) ++bad;
        seen.insert(seed);
      }
      sqlite3_close(c);
      _exit(bad ? std::min(bad, 100) : seen.size() < 3 ? 200 + static_cast<int>(seen.size()) : 0);
    }
    readers.push_back(pid);
  }
  close(stop[0]);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    sqlite3* c = nullptr;
    if (sqlite3_open(path.c_str(), &c) != SQLITE_OK) _exit(2);
    sqlite3_busy_timeout(c, 5000);
    for (uint32_t seed = 1; seed <= 90; ++seed) {
      if (raw_put(c, "UPDATE objects SET data=? WHERE note=?", version_bytes(size, seed), id) != SQLITE_OK) _exit(3);
      if (seed % 3 == 0) sqlite3_exec(c, "PRAGMA wal_checkpoint(RESTART)", nullptr, nullptr, nullptr);
      if (seed % 20 == 0) sqlite3_exec(c, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(c);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(writer, &st, 0), writer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  close(stop[1]);
  for (pid_t pid : readers) {
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
  }
}

// An object read whole or piece by piece through the object calls while
// another process rewrites it, and every other time starts the log again:
// each read is of one version, never older than the one the database held
// when the read was asked for.  The pieces come from a window of the object
// read ahead, which no commit may outlive.
TEST_F(Storage, AnObjectReadWholeOrInPiecesIsNeverOlderThanTheDatabaseWhenAsked) {
  const size_t size = (1u << 20) + 5000;
  constexpr uint32_t kVersions = 60;
  constexpr DWORD kPiece = 65536;
  const NOTEID note = note_with_attachment(db, version_bytes(size, 0));
  ASSERT_NE(note, 0u);
  const std::string path = dir.file("test.nsf");
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
  sqlite3_busy_timeout(plain, 5000);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain, "SELECT id FROM objects WHERE note=?", -1, &q, nullptr), SQLITE_OK);
  sqlite3_bind_int64(q, 1, note);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  const DWORD id = static_cast<DWORD>(sqlite3_column_int64(q, 0));
  sqlite3_finalize(q);
  // The version the database holds now, from a read of its own.
  auto now = [&]() -> uint32_t {
    sqlite3_blob* b = nullptr;
    uint32_t seed = UINT32_MAX;
    if (sqlite3_blob_open(plain, "main", "objects", "data", id, 0, &b) == SQLITE_OK)
      if (sqlite3_blob_read(b, &seed, sizeof seed, 0) != SQLITE_OK) seed = UINT32_MAX;
    sqlite3_blob_close(b);
    return seed;
  };
  auto readObject = [&](DWORD off, DWORD len, std::string* out) {
    DHANDLE h = 0;
    STATUS s = NSFDbReadObject(db, id, off, len, &h);
    if (s == NOERROR) {
      out->assign(static_cast<const char*>(OSLockObject(h)), len);
      OSUnlockObject(h);
      OSMemFree(h);
    }
    return s;
  };
  const pid_t writer = fork_rewriter(path, "UPDATE objects SET data=? WHERE id=?", id, size, kVersions);
  ASSERT_GT(writer, 0);
  std::set<uint32_t> seen;
  int wholes = 0, pieces = 0, bad = 0, older = 0;
  int st = 0;
  for (bool done = false; !done;) {
    done = waitpid(writer, &st, WNOHANG) == writer;
    uint32_t before = now();
    ASSERT_LE(before, kVersions);
    std::string got;
    ASSERT_EQ(readObject(0, static_cast<DWORD>(size), &got), NOERROR);
    uint32_t seed = 0;
    std::memcpy(&seed, got.data(), sizeof seed);
    if (got != version_bytes(size, seed)) ++bad;
    if (seed < before) ++older;
    seen.insert(seed);
    ++wholes;
    for (DWORD off = 0; off < size; off += kPiece) {
      const DWORD len = std::min<DWORD>(kPiece, static_cast<DWORD>(size) - off);
      before = now();
      ASSERT_EQ(readObject(off, len, &got), NOERROR);
      // The versions the database can have held since.
      uint32_t v = before;
      while (v <= kVersions && got != version_slice(size, v, off, len)) ++v;
      if (v > kVersions) {
        bool any = false;
        for (uint32_t w = 0; w < before && !any; ++w) any = got == version_slice(size, w, off, len);
        ++(any ? older : bad);
      }
      ++pieces;
    }
  }
  sqlite3_close(plain);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(bad, 0) << wholes << " whole reads, " << pieces << " pieces";
  EXPECT_EQ(older, 0) << wholes << " whole reads, " << pieces << " pieces";
  EXPECT_GT(seen.size(), 5u) << wholes << " whole reads";  // the reads met the rewrites
}

// A log is read from the file its connection opened, also once its path
// names another file: moved away with its database and another database
// made at the old path, the connection still reads (and grows and reads
// again) its own, never the other's.
TEST_F(Storage, ALogIsReadFromTheFileItsConnectionOpenedNotTheOneItsPathNamesLater) {
  const std::string path = dir.file("raw.db");
  const char* create = "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)";
  const char* put = "INSERT OR REPLACE INTO t(data, id) VALUES(?, ?)";
  const char* get = "SELECT data FROM t WHERE id=?";
  sqlite3* mine = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &mine, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "notes-files"), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(mine, create, nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(raw_put(mine, put, version_bytes(1 << 20, 1), 1), SQLITE_OK);
  for (const char* ext : {"", "-wal", "-shm"})
    ASSERT_EQ(rename((path + ext).c_str(), (dir.file("away.db") + ext).c_str()), 0) << ext;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, create, nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(raw_put(other, put, version_bytes(1 << 20, 2), 1), SQLITE_OK);
  ASSERT_GT(file_size(path + "-wal"), 1 << 20);
  // Its own pages from its own log, not from its cache.
  sqlite3_db_release_memory(mine);
  EXPECT_TRUE(raw_blob(mine, get, 1) == version_bytes(1 << 20, 1));
  // Grown past what it had mapped, in one transaction, and read back.
  ASSERT_EQ(sqlite3_exec(mine, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int k = 2; k <= 10; ++k) ASSERT_EQ(raw_put(mine, put, version_bytes(8 << 20, static_cast<uint32_t>(k)), k), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(mine, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_GT(file_size(dir.file("away.db-wal")), 72LL << 20);
  sqlite3_db_release_memory(mine);
  EXPECT_TRUE(raw_blob(mine, get, 1) == version_bytes(1 << 20, 1));
  for (int k = 2; k <= 10; ++k) EXPECT_TRUE(raw_blob(mine, get, k) == version_bytes(8 << 20, static_cast<uint32_t>(k))) << k;
  EXPECT_TRUE(raw_blob(other, get, 1) == version_bytes(1 << 20, 2));
  EXPECT_EQ(raw_blob(other, get, 2), "<none>");
  sqlite3_close(other);
  sqlite3_close(mine);
}

// A new log gets its database's permissions, whatever the process's umask,
// as the platform layer gives them to the log of a database it opens.
TEST_F(Storage, ANewLogHasItsDatabasesPermissionsAsThePlatformLayerGivesThem) {
  const mode_t mask = umask(027);
  for (mode_t mode : {0600, 0640, 0660, 0644}) {
    std::string modes[2];
    int i = 0;
    for (const char* vfs : {"notes-files", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(vfs ? vfs : "platform");
      const std::string path = dir.file("mode" + std::to_string(mode) + (vfs ? "ours" : "theirs") + ".db");
      sqlite3* c = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(c);
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE, vfs), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(c, "PRAGMA journal_mode=WAL; INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr), SQLITE_OK);
      struct stat st {};
      ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);
      modes[i++] = std::to_string(st.st_mode & 0777) + "/" + std::to_string(st.st_uid) + "/" + std::to_string(st.st_gid);
      EXPECT_EQ(st.st_mode & 0777, mode);
      sqlite3_close(c);
    }
    EXPECT_EQ(modes[0], modes[1]) << mode;
  }
  umask(mask);
}

namespace {

std::string file_bytes(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace

// The log's writes are gathered and written out together: the log and the
// database this layer leaves are, byte for byte, those the platform layer
// leaves for the same statements (the random numbers of both seeded alike),
// step after step: commits of new frames, a transaction larger than the
// cache that spills frames before its commit and writes a spilled page
// again, one rolled back after its spill and the next written over its
// frames, the log started again in place, cut, and written again.  Ours
// grows in steps of 256 KB, its new part written with zeros first: past
// the platform layer's log it holds zeros only, less than a step of them.
TEST_F(Storage, ALogsGatheredWritesLeaveTheFilesThePlatformLayerLeaves) {
  const char* create =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=20;"
      "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)";
  const char* put = "INSERT OR REPLACE INTO t(data, id) VALUES(?, ?)";
  struct Step {
    const char* what;
    std::function<void(sqlite3*)> run;
  };
  auto puts = [&](sqlite3* c, int from, int to, size_t size, uint32_t seed) {
    for (int k = from; k < to; ++k)
      ASSERT_EQ(raw_put(c, put, version_bytes(size, seed + static_cast<uint32_t>(k)), k), SQLITE_OK) << k;
  };
  auto exec = [](sqlite3* c, const char* sql) { ASSERT_EQ(sqlite3_exec(c, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  const std::vector<Step> steps = {
      {"commits", [&](sqlite3* c) { puts(c, 1, 6, 3000, 1); }},
      {"one large object", [&](sqlite3* c) { puts(c, 6, 7, 1 << 20, 2); }},
      {"spilled and written again",
       [&](sqlite3* c) {
         exec(c, "BEGIN");
         puts(c, 10, 60, 20000, 3);
         puts(c, 1, 6, 3100, 4);
         puts(c, 10, 60, 20000, 5);
         exec(c, "COMMIT");
       }},
      {"spilled and read back in its transaction",
       [&](sqlite3* c) {
         exec(c, "BEGIN");
         puts(c, 400, 440, 3000, 12);
         for (int k = 400; k < 440; ++k)
           EXPECT_TRUE(raw_blob(c, "SELECT data FROM t WHERE id=?", k) == version_bytes(3000, 12 + static_cast<uint32_t>(k))) << k;
         exec(c, "COMMIT");
       }},
      {"spilled and rolled back",
       [&](sqlite3* c) {
         exec(c, "BEGIN");
         puts(c, 100, 140, 30000, 6);
         exec(c, "ROLLBACK");
         puts(c, 2, 4, 5000, 7);
       }},
      {"started again in place",
       [&](sqlite3* c) {
         exec(c, "PRAGMA wal_checkpoint(RESTART)");
         puts(c, 1, 3, 4000, 8);
         puts(c, 200, 201, 600000, 9);
       }},
      {"cut and written again",
       [&](sqlite3* c) {
         exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
         puts(c, 3, 5, 7000, 10);
         exec(c, "BEGIN");
         puts(c, 300, 340, 25000, 11);
         exec(c, "COMMIT");
       }},
  };
  sqlite3* conn[2] = {nullptr, nullptr};
  const std::string path[2] = {dir.file("ours.db"), dir.file("theirs.db")};
  const char* vfs[2] = {"notes-files", nullptr};
  for (int i = 0; i < 2; ++i) {
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 4242, nullptr);
    ASSERT_EQ(sqlite3_open_v2(path[i].c_str(), &conn[i], SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs[i]), SQLITE_OK);
    exec(conn[i], create);
  }
  uint32_t seed = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (int i = 0; i < 2; ++i) {
      sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, static_cast<int>(seed), nullptr);
      s.run(conn[i]);
    }
    ++seed;
    const std::string ours = file_bytes(path[0] + "-wal"), theirs = file_bytes(path[1] + "-wal");
    ASSERT_GE(ours.size(), theirs.size());
    EXPECT_LT(ours.size(), theirs.size() + (256u << 10));
    EXPECT_EQ(ours.size() % (256u << 10), 0u);
    EXPECT_TRUE(ours.compare(0, theirs.size(), theirs) == 0);
    EXPECT_EQ(ours.find_first_not_of('\0', theirs.size()), std::string::npos);
    EXPECT_TRUE(file_bytes(path[0]) == file_bytes(path[1]));
  }
  for (sqlite3* c : conn) sqlite3_close(c);
}

// A failed write-out of gathered log writes fails the update whose writes
// they were (and the writer stops there); every update that returned
// success is in the database, whole, for any other connection.
TEST_F(Storage, AFailedWriteOutOfGatheredLogWritesFailsItsUpdateAndLosesNoneThatReturned) {
  // A 1 MB attachment is some five write-outs: the 12th is the third's.
  for (const char* at : {"1", "12", "13"}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_WRITE", at, 1), 0);
    Child w({bin_dir() + "/notes_test_writer", "deposits", dir.path(), "test.nsf", std::to_string(1 << 20)});
    unsetenv("NOTESSIM_FAIL_LOG_WRITE");
    std::vector<std::pair<long, NOTEID>> returned;  // the writer's number, the note
    for (std::string l; !(l = w.line()).empty();) {
      long seq = 0;
      unsigned id = 0;
      ASSERT_EQ(sscanf(l.c_str(), "%ld %u", &seq, &id), 2) << l;
      returned.emplace_back(seq, static_cast<NOTEID>(id));
    }
    const int st = w.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_LT(returned.size(), 4u);
    if (std::string(at) == "12") {
      EXPECT_EQ(returned.size(), 2u);
    }
    DBHANDLE other = 0;
    ASSERT_EQ(NSFDbOpen("test.nsf", &other), NOERROR);
    for (const auto& [seq, id] : returned) {
      NOTEHANDLE n = 0;
      ASSERT_EQ(NSFNoteOpen(other, id, 0, &n), NOERROR) << id;
      BLOCKID item, value;
      WORD type = 0;
      DWORD len = 0;
      DHANDLE h = 0;
      DWORD got = 0;
      ASSERT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR);
      ASSERT_EQ(NSFNoteExtractMemory(n, item, &h, &got), NOERROR);
      EXPECT_TRUE(std::string(static_cast<const char*>(OSLockObject(h)), got) == deposit_bytes(seq, 1 << 20)) << id;
      OSUnlockObject(h);
      OSMemFree(h);
      NSFNoteClose(n);
    }
    NSFDbClose(other);
  }
}

// A batch rolled back after its pages went to the log early (a large mail
// copied into a mail file, more pages than the cache holds, then undone)
// leaves none of its frames to be written later: the updates another
// process committed since, whose frames lie where the undone ones were,
// read back whole once the undoing connection read the log again, and from
// the files opened anew.
TEST_F(Storage, ABatchRolledBackAfterItsPagesWentToTheLogLeavesAnotherWritersUpdatesWhole) {
  ASSERT_NE(new_note(db, "before"), 0u);
  const std::string path = dir.file("test.nsf");
  // The log copied and cut: the batch reads the database alone.
  sqlite3* plain = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(plain, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(NotesSimDbBatchBegin(db), NOERROR);
  ASSERT_NE(note_with_attachment(db, std::string(2 << 20, 'r')), 0u);
  ASSERT_EQ(NotesSimDbBatchEnd(db, FALSE), NOERROR);
  std::vector<std::pair<long, NOTEID>> returned;  // the writer's number, the note
  {
    Child w({bin_dir() + "/notes_test_writer", "deposits", dir.path(), "test.nsf", std::to_string(1 << 20)});
    for (std::string l; returned.size() < 8 && !(l = w.line()).empty();) {
      long seq = 0;
      unsigned id = 0;
      ASSERT_EQ(sscanf(l.c_str(), "%ld %u", &seq, &id), 2) << l;
      returned.emplace_back(seq, static_cast<NOTEID>(id));
    }
  }
  ASSERT_EQ(returned.size(), 8u);
  auto check = [&](DBHANDLE h, const char* how) {
    for (const auto& [seq, id] : returned) {
      NOTEHANDLE n = 0;
      ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR) << how << " " << id;
      BLOCKID item, value;
      WORD type = 0;
      DWORD len = 0;
      DHANDLE m = 0;
      DWORD got = 0;
      EXPECT_EQ(NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len), NOERROR) << how;
      EXPECT_EQ(NSFNoteExtractMemory(n, item, &m, &got), NOERROR) << how;
      if (m) {
        EXPECT_TRUE(std::string(static_cast<const char*>(OSLockObject(m)), got) == deposit_bytes(seq, 1 << 20))
            << how << " " << id;
        OSUnlockObject(m);
        OSMemFree(m);
      }
      NSFNoteClose(n);
    }
  };
  check(db, "the undoing connection");
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(plain, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ok");
  sqlite3_finalize(q);
  sqlite3_close(plain);
  // The files as they are, opened by none: the log is read anew.
  for (const char* ext : {"", "-wal"})
    write_file(dir.file(std::string("copy.nsf") + ext), read_file(dir.file(std::string("test.nsf") + ext)));
  DBHANDLE copy = 0;
  ASSERT_EQ(NSFDbOpen("copy.nsf", &copy), NOERROR);
  check(copy, "a fresh open");
  NSFDbClose(copy);
}

// A file made before the objects had an index on their note gets it at its
// first open that may write, and reads back as before; while another
// connection holds its write lock it opens and works without it, and gets
// it at a later open.
TEST_F(Storage, AFileWithoutTheObjectsIndexGainsItAtAWritableOpenAndReadsTheSame) {
  std::vector<NOTEID> notes;
  for (int i = 0; i < 3; ++i) {
    NOTEID id = note_with_attachment(db, std::string(70000 + i * 1000, static_cast<char>('a' + i)));
    ASSERT_NE(id, 0u);
    notes.push_back(id);
  }
  ASSERT_EQ(NSFDbClose(db), NOERROR);
  db = 0;
  const std::string path = dir.file("test.nsf");
  auto raw = [&](const char* sql) {
    sqlite3* c = nullptr;
    std::string out;
    if (sqlite3_open(path.c_str(), &c) == SQLITE_OK)
      sqlite3_exec(
          c, sql,
          [](void* p, int n, char** v, char**) {
            for (int i = 0; i < n; ++i) *static_cast<std::string*>(p) += std::string(v[i] ? v[i] : "-") + ";";
            return 0;
          },
          &out, nullptr);
    sqlite3_close(c);
    return out;
  };
  const char* kHasIndex = "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='objects_note'";
  ASSERT_EQ(raw(kHasIndex), "1;");
  raw("DROP INDEX objects_note");
  ASSERT_EQ(raw(kHasIndex), "0;");
  // Each note's attachment item and its object's bytes, through the API.
  auto contents = [&](DBHANDLE h) {
    std::vector<std::string> out;
    for (NOTEID id : notes) {
      NOTEHANDLE n;
      if (NSFNoteOpen(h, id, 0, &n) != NOERROR) {
        out.push_back("<no note>");
        continue;
      }
      const std::string item = item_bytes(n, "$FILE");
      NSFNoteClose(n);
      std::string object = "<no object>";
      if (item.size() >= 8) {
        DWORD oid = 0, size = 0;
        std::memcpy(&oid, item.data() + 4, sizeof oid);
        DHANDLE b = 0;
        if (NSFDbGetObjectSize(h, oid, 0, &size, nullptr, nullptr) == NOERROR &&
            NSFDbReadObject(h, oid, 0, size, &b) == NOERROR) {
          object.assign(static_cast<const char*>(OSLockObject(b)), size);
          OSUnlockObject(b);
          OSMemFree(b);
        }
      }
      out.push_back(item + "|" + object);
    }
    return out;
  };
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) want.push_back(std::string(70000 + i * 1000, static_cast<char>('a' + i)));
  auto objects_of = [](const std::vector<std::string>& c) {
    std::vector<std::string> o;
    for (const std::string& s : c) o.push_back(s.substr(s.rfind('|') + 1));  // an item's bytes may hold '|'
    return o;
  };
  std::vector<std::string> before;
  {
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
    before = contents(db);
    EXPECT_EQ(objects_of(before), want);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_EQ(NSFDbClose(db), NOERROR);  // the only user now: its connection closes
    db = 0;
    EXPECT_EQ(raw(kHasIndex), "0;");
  }
  ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
  EXPECT_EQ(raw(kHasIndex), "1;");
  EXPECT_EQ(raw("PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(contents(db), before);
  // An update finds the note's objects by the index: the one it no longer
  // names goes, the others stay.
  NOTEHANDLE n;
  ASSERT_EQ(NSFNoteOpen(db, notes[1], 0, &n), NOERROR);
  ASSERT_EQ(NSFItemDelete(n, "$FILE", 5), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  EXPECT_EQ(raw("SELECT note, length(data) FROM objects ORDER BY id"),
            std::to_string(notes[0]) + ";70000;" + std::to_string(notes[2]) + ";72000;");
  ASSERT_EQ(NSFNoteDelete(db, notes[2], 0), NOERROR);
  EXPECT_EQ(raw("SELECT note, length(data) FROM objects ORDER BY id"), std::to_string(notes[0]) + ";70000;");
  EXPECT_EQ(raw("PRAGMA integrity_check"), "ok;");
}

namespace {

// One item row of a note: its place, name, flags and value (type word first).
struct ItemRow {
  long long ord;
  std::string name;
  long long flags;
  std::string value;
  bool operator==(const ItemRow& o) const {
    return ord == o.ord && name == o.name && flags == o.flags && value == o.value;
  }
};
std::ostream& operator<<(std::ostream& os, const ItemRow& r) {
  return os << r.ord << " " << r.name << " " << r.flags << " " << hex(r.value.data(), r.value.size());
}

// The note's rows as the file holds them, through a connection of their own.
std::vector<ItemRow> stored_rows(const std::string& path, NOTEID id) {
  std::vector<ItemRow> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, "notes-files") == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(c, "SELECT ord, name, flags, value FROM items WHERE note=? ORDER BY ord", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, id);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* v = static_cast<const char*>(sqlite3_column_blob(st, 3));
      out.push_back({sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                     sqlite3_column_int64(st, 2), std::string(v ? v : "", sqlite3_column_bytes(st, 3))});
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

// The live items of an open note as the rows an update must leave: in
// their order from 0, flags as stored.
std::vector<ItemRow> rows_of(NOTEHANDLE n) {
  std::vector<ItemRow> out;
  NSFItemScan(
      n,
      [](WORD, WORD flags, char* name, WORD namelen, void* value, DWORD len, void* p) -> STATUS {
        auto* o = static_cast<std::vector<ItemRow>*>(p);
        o->push_back({static_cast<long long>(o->size()), std::string(name, namelen), flags & ~ITEM_UNCHANGED,
                      std::string(static_cast<const char*>(value), len)});
        return NOERROR;
      },
      &out);
  return out;
}

std::string names_of(const std::vector<ItemRow>& rows) {
  std::string s;
  for (const ItemRow& r : rows) s += (s.empty() ? "" : " ") + r.name;
  return s;
}

// Form Subject Dup Dup Body Num Last.
NOTEID base_note(DBHANDLE db, NOTEHANDLE* keep = nullptr) {
  NOTEHANDLE n;
  if (NSFNoteCreate(db, &n)) return 0;
  NSFItemSetText(n, "Form", "Memo", MAXWORD);
  NSFItemSetText(n, "Subject", "items kept", MAXWORD);
  NSFItemAppend(n, ITEM_SUMMARY, "Dup", 3, TYPE_TEXT, "one", 3);
  NSFItemAppend(n, ITEM_SUMMARY, "Dup", 3, TYPE_TEXT, "two", 3);
  const std::string body(300, 'b');
  NSFItemAppend(n, 0, "Body", 4, TYPE_COMPOSITE, body.data(), static_cast<DWORD>(body.size()));
  NUMBER num = 7;
  NSFItemSetNumber(n, "Num", &num);
  NSFItemSetText(n, "Last", "the end", MAXWORD);
  NOTEID id = 0;
  if (NSFNoteUpdate(n, 0) == NOERROR) NSFNoteGetInfo(n, _NOTE_ID, &id);
  if (keep) *keep = n;
  else NSFNoteClose(n);
  return id;
}

// Appends a copy of the item (value and flags) under `as`.
void append_copy(NOTEHANDLE n, const char* name, const char* as) {
  BLOCKID ib, vb;
  WORD type = 0, flags = 0;
  DWORD len = 0;
  if (NSFItemInfo(n, name, static_cast<WORD>(strlen(name)), &ib, &type, &vb, &len)) return;
  NSFItemQuery(n, ib, nullptr, 0, nullptr, &flags, nullptr, nullptr, nullptr);
  const char* p = OSLockBlock(const char, vb);
  const std::string v(p + 2, len - 2);
  OSUnlockBlock(vb);
  NSFItemAppend(n, flags, as, static_cast<WORD>(strlen(as)), type, v.data(), static_cast<DWORD>(v.size()));
}

// Overwrites the first byte of the item's data in its value block.
void poke(NOTEHANDLE n, const char* name, char c) {
  BLOCKID ib, vb;
  WORD type;
  DWORD len;
  if (NSFItemInfo(n, name, static_cast<WORD>(strlen(name)), &ib, &type, &vb, &len)) return;
  OSLockBlock(char, vb)[2] = c;
  OSUnlockBlock(vb);
}

}  // namespace

// An update writes only the item rows that changed; every other way an
// item changes still reaches the file: each edit, on a note read again and
// on the handle that just wrote it, leaves the file's rows exactly the
// note's items (names, flags, values, places 0, 1, 2 ...), as a connection
// of its own reads them.
TEST_F(Storage, EveryWayAnItemChangesReachesTheFileAndNothingElseChanges) {
  struct Case {
    const char* what;
    std::function<void(NOTEHANDLE)> edit;
    const char* names;  // the items after the edit
  };
  const char* kAll = "Form Subject Dup Dup Body Num Last";
  const std::vector<Case> cases = {
      {"nothing", [](NOTEHANDLE) {}, kAll},
      {"in place through the value's block", [](NOTEHANDLE n) { poke(n, "Subject", 'I'); }, kAll},
      {"in place through the scan's block",
       [](NOTEHANDLE n) {
         NSFItemScan(
             n,
             [](WORD, WORD, char* name, WORD namelen, void* value, DWORD, void*) -> STATUS {
               if (std::string(name, namelen) == "Body") static_cast<char*>(value)[2] = 'B';
               return NOERROR;
             },
             nullptr);
       },
       kAll},
      {"longer", [](NOTEHANDLE n) { NSFItemSetText(n, "Last", "the end, later", MAXWORD); }, kAll},
      {"shorter", [](NOTEHANDLE n) { NSFItemSetText(n, "Last", "end", MAXWORD); }, kAll},
      {"flags only", [](NOTEHANDLE n) { NSFItemSetTextSummary(n, "Last", "the end", MAXWORD, FALSE); }, kAll},
      {"renamed",
       [](NOTEHANDLE n) {
         append_copy(n, "Last", "Final");
         NSFItemDelete(n, "Last", 4);
       },
       "Form Subject Dup Dup Body Num Final"},
      {"renamed in case only",
       [](NOTEHANDLE n) {
         BLOCKID ib, vb;
         WORD type;
         DWORD len;
         NSFItemInfo(n, "Last", 4, &ib, &type, &vb, &len);
         append_copy(n, "Last", "LAST");
         NSFItemDeleteByBLOCKID(n, ib);
       },
       "Form Subject Dup Dup Body Num LAST"},
      {"deleted in the middle", [](NOTEHANDLE n) { NSFItemDelete(n, "Subject", 7); },
       "Form Dup Dup Body Num Last"},
      {"one of two duplicates deleted",
       [](NOTEHANDLE n) {
         BLOCKID ib, vb;
         WORD type;
         DWORD len;
         NSFItemInfo(n, "Dup", 3, &ib, &type, &vb, &len);
         NSFItemDeleteByBLOCKID(n, ib);
       },
       "Form Subject Dup Body Num Last"},
      {"deleted at the end", [](NOTEHANDLE n) { NSFItemDelete(n, "Last", 4); }, "Form Subject Dup Dup Body Num"},
      {"all deleted",
       [](NOTEHANDLE n) {
         for (const char* name : {"Form", "Subject", "Dup", "Body", "Num", "Last"}) NSFItemDelete(n, name, 0);
       },
       ""},
      {"inserted in the middle",
       [](NOTEHANDLE n) {
         append_copy(n, "Body", "Body2");
         append_copy(n, "Num", "Num2");
         append_copy(n, "Last", "Last2");
         for (const char* name : {"Body", "Num", "Last"}) NSFItemDelete(n, name, 0);
         NSFItemSetText(n, "Inserted", "here", MAXWORD);
         for (const char* name : {"Body2", "Num2", "Last2"}) {
           std::string to(name, strlen(name) - 1);
           append_copy(n, name, to.c_str());
           NSFItemDelete(n, name, 0);
         }
       },
       "Form Subject Dup Dup Inserted Body Num Last"},
      {"appended", [](NOTEHANDLE n) { NSFItemAppend(n, ITEM_SUMMARY, "Verdict", 7, TYPE_TEXT, "clean", 5); },
       "Form Subject Dup Dup Body Num Last Verdict"},
      {"attachment added",
       [](NOTEHANDLE n) { NSFNoteAttachMemory(n, "$FILE", 5, "attached", 8, "a.txt", 0, nullptr); },
       "Form Subject Dup Dup Body Num Last $FILE"},
      {"several at once",
       [](NOTEHANDLE n) {
         poke(n, "Form", 'm');
         NSFItemDelete(n, "Dup", 3);
         NSFItemSetText(n, "Num", "seven", MAXWORD);
       },
       "Form Subject Body Last Num"},
  };
  const std::string path = dir.file("test.nsf");
  for (const Case& c : cases) {
    for (bool reopened : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (reopened ? ", note read again" : ", on the handle that wrote it"));
      NOTEHANDLE n = 0;
      const NOTEID id = base_note(db, &n);
      ASSERT_NE(id, 0u);
      if (reopened) {
        NSFNoteClose(n);
        ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
      }
      c.edit(n);
      ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
      const std::vector<ItemRow> want = rows_of(n);
      EXPECT_EQ(names_of(want), c.names);
      EXPECT_EQ(stored_rows(path, id), want);
      // And once more on the same handle, from what that update wrote.
      poke(n, "Subject", 'S');
      NSFItemAppend(n, 0, "Again", 5, TYPE_TEXT, "x", 1);
      ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
      EXPECT_EQ(stored_rows(path, id), rows_of(n));
      NSFNoteClose(n);
      ASSERT_EQ(NSFNoteOpen(db, id, 0, &n), NOERROR);
      EXPECT_EQ(rows_of(n), stored_rows(path, id));
      NSFNoteClose(n);
    }
  }
}

// The rows an update leaves alone are only those the file is known to hold:
// a note whose rows another handle rewrote, a note from another database
// with the same id and revision, a note whose row another note replaced by
// its universal id, a batch undone, rows another program changed, and an
// update that failed half way all end with the file's rows exactly the
// note's items.
TEST_F(Storage, AnUpdateRewritesEveryRowItCannotKnowTheFileHolds) {
  const std::string path = dir.file("test.nsf");
  auto check = [&](NOTEHANDLE n, NOTEID id) {
    const std::vector<ItemRow> want = rows_of(n);
    EXPECT_EQ(stored_rows(path, id), want);
    NOTEHANDLE again = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &again), NOERROR);
    EXPECT_EQ(rows_of(again), want);
    NSFNoteClose(again);
  };
  {
    SCOPED_TRACE("rewritten through another handle, then forced");
    const NOTEID id = base_note(db);
    NOTEHANDLE mine = 0, theirs = 0;
    DBHANDLE other = 0;
    ASSERT_EQ(NSFDbOpen("test.nsf", &other), NOERROR);
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &mine), NOERROR);
    ASSERT_EQ(NSFNoteOpen(other, id, 0, &theirs), NOERROR);
    poke(theirs, "Subject", 'X');
    NSFItemSetText(theirs, "Form", "Other", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(theirs, 0), NOERROR);
    NSFNoteClose(theirs);
    NSFDbClose(other);
    NSFItemAppend(mine, 0, "Mine", 4, TYPE_TEXT, "m", 1);
    EXPECT_EQ(NSFNoteUpdate(mine, 0), ERR_CONFLICT);
    ASSERT_EQ(NSFNoteUpdate(mine, UPDATE_FORCE), NOERROR);
    check(mine, id);
    NSFNoteClose(mine);
  }
  {
    SCOPED_TRACE("from another database with the same id and revision");
    ASSERT_EQ(NSFDbCreate("twin.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    DBHANDLE twin = 0;
    ASSERT_EQ(NSFDbOpen("twin.nsf", &twin), NOERROR);
    ASSERT_EQ(NSFDbCreate("first.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
    DBHANDLE first = 0;
    ASSERT_EQ(NSFDbOpen("first.nsf", &first), NOERROR);
    const NOTEID id = base_note(first);
    ASSERT_NE(id, 0u);
    NOTEHANDLE n = 0, copy = 0;
    ASSERT_EQ(NSFNoteOpen(first, id, 0, &n), NOERROR);
    ASSERT_EQ(NSFNoteCopy(n, &copy), NOERROR);
    NSFNoteSetInfo(copy, _NOTE_DB, &twin);
    ASSERT_EQ(NSFNoteUpdate(copy, 0), NOERROR);
    NOTEID twin_id = 0;
    NSFNoteGetInfo(copy, _NOTE_ID, &twin_id);
    ASSERT_EQ(twin_id, id);
    NSFNoteClose(copy);
    // Each file's note changes its own way, to the same revision.
    NSFItemSetText(n, "Subject", "first's", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    ASSERT_EQ(NSFNoteOpen(twin, id, 0, &n), NOERROR);
    poke(n, "Body", 'T');
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    // The first's note, put in the twin under the same id.
    ASSERT_EQ(NSFNoteOpen(first, id, 0, &n), NOERROR);
    NSFNoteSetInfo(n, _NOTE_DB, &twin);
    NSFNoteSetInfo(n, _NOTE_ID, &id);
    ASSERT_EQ(NSFNoteUpdate(n, UPDATE_FORCE), NOERROR);
    EXPECT_EQ(stored_rows(dir.file("twin.nsf"), id), rows_of(n));
    NSFNoteClose(n);
    // And the first's note copied in without an id: it replaces the twin's
    // note of its universal id.
    ASSERT_EQ(NSFNoteOpen(twin, id, 0, &n), NOERROR);
    NSFItemDelete(n, "Dup", 3);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NSFNoteClose(n);
    ASSERT_EQ(NSFNoteOpen(first, id, 0, &n), NOERROR);
    NSFNoteSetInfo(n, _NOTE_DB, &twin);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    NOTEID now = 0;
    NSFNoteGetInfo(n, _NOTE_ID, &now);
    EXPECT_EQ(now, id);
    EXPECT_EQ(stored_rows(dir.file("twin.nsf"), id), rows_of(n));
    NSFNoteClose(n);
    NSFDbClose(first);
    NSFDbClose(twin);
  }
  {
    SCOPED_TRACE("row replaced by a new note and by a copy with its universal id");
    NOTEHANDLE n = 0;
    const NOTEID id = base_note(db, &n);
    ORIGINATORID oid;
    NSFNoteGetInfo(n, _NOTE_OID, &oid);
    NOTEHANDLE other = 0;
    ASSERT_EQ(NSFNoteCreate(db, &other), NOERROR);
    NSFItemSetText(other, "Form", "Memo", MAXWORD);
    NSFItemSetText(other, "Subject", "replaced", MAXWORD);
    NSFNoteSetInfo(other, _NOTE_OID, &oid);
    ASSERT_EQ(NSFNoteUpdate(other, 0), NOERROR);
    NOTEID got = 0;
    NSFNoteGetInfo(other, _NOTE_ID, &got);
    ASSERT_EQ(got, id);
    check(other, id);
    NSFNoteClose(other);
    // The handle that wrote the rows before: its next update is forced over.
    NSFItemAppend(n, 0, "Back", 4, TYPE_TEXT, "b", 1);
    EXPECT_EQ(NSFNoteUpdate(n, 0), ERR_CONFLICT);
    ASSERT_EQ(NSFNoteUpdate(n, UPDATE_FORCE), NOERROR);
    check(n, id);
    NOTEHANDLE copy = 0;
    ASSERT_EQ(NSFNoteCopy(n, &copy), NOERROR);
    NSFItemDelete(copy, "Subject", 7);
    ASSERT_EQ(NSFNoteUpdate(copy, 0), NOERROR);
    check(copy, id);
    NSFNoteClose(copy);
    ASSERT_EQ(NSFNoteUpdate(n, UPDATE_FORCE), NOERROR);
    check(n, id);
    NSFNoteClose(n);
  }
  {
    SCOPED_TRACE("a batch undone");
    NOTEHANDLE n = 0;
    const NOTEID id = base_note(db, &n);
    ASSERT_EQ(NotesSimDbBatchBegin(db), NOERROR);
    NSFItemDelete(n, "Subject", 7);
    poke(n, "Last", 'L');
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    ASSERT_EQ(NotesSimDbBatchEnd(db, FALSE), NOERROR);
    // Another handle's update brings the note to the revision the undone
    // one had.
    NOTEHANDLE theirs = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &theirs), NOERROR);
    NSFItemSetText(theirs, "Dup", "theirs", MAXWORD);
    poke(theirs, "Body", 'O');
    ASSERT_EQ(NSFNoteUpdate(theirs, 0), NOERROR);
    NSFNoteClose(theirs);
    NSFItemSetText(n, "Num", "after", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(n, UPDATE_FORCE), NOERROR);
    check(n, id);
    NSFNoteClose(n);
  }
  {
    // Another program changed the rows without moving the revision on: the
    // update finds the file other than it read it and writes every row.
    SCOPED_TRACE("rows changed by another program at the same revision");
    NOTEHANDLE n = 0;
    const NOTEID id = base_note(db, &n);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, "notes-files"), SQLITE_OK);
    const std::string sql = "DELETE FROM items WHERE note=" + std::to_string(id) +
                            " AND ord=6; INSERT INTO items VALUES(" + std::to_string(id) + ", 7, 'Extra', 0, x'0500')";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    NSFItemSetText(n, "Last", "changed", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
    check(n, id);
    NSFNoteClose(n);
  }
  {
    // The writer's first commit fails in writing out the log, after every
    // row of the update was written in its transaction; it updates the
    // same handle again, which succeeds, and prints the rows it holds.
    SCOPED_TRACE("an update that failed half way, then one that did not");
    const NOTEID id = base_note(db);
    ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_WRITE", "1", 1), 0);
    Child w({bin_dir() + "/notes_test_writer", "retry", dir.path(), "test.nsf", std::to_string(id)});
    unsetenv("NOTESSIM_FAIL_LOG_WRITE");
    EXPECT_EQ(w.line(), std::to_string(ERR_FILE_IO) + "\n");
    EXPECT_EQ(w.line(), std::to_string(NOERROR) + "\n");
    std::vector<std::string> want;
    for (std::string l; !(l = w.line()).empty();) {
      if (!want.empty() && want.back().back() != '\n') want.back() += l;  // a line longer than a read
      else want.push_back(l);
    }
    EXPECT_EQ(w.finish(), 0);
    std::vector<std::string> got;
    for (const ItemRow& r : stored_rows(path, id))
      got.push_back(std::to_string(r.ord) + " " + r.name + " " + std::to_string(r.flags) + " " +
                    hex(r.value.data(), r.value.size()) + "\n");
    EXPECT_EQ(got, want);
    EXPECT_EQ(want.size(), 7u);
  }
}

namespace {

std::string subject_of(DBHANDLE db, NOTEID id) {
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(db, id, 0, &n)) return "<no note>";
  char s[64] = {0};
  NSFItemGetText(n, "Subject", s, sizeof s - 1);
  NSFNoteClose(n);
  return s;
}

std::string attachment_of(DBHANDLE db, NOTEID id) {
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(db, id, 0, &n)) return "<no note>";
  std::string out = "<no attachment>";
  BLOCKID item, value;
  WORD type = 0;
  DWORD len = 0;
  if (NSFItemInfo(n, "$FILE", 5, &item, &type, &value, &len) == NOERROR) {
    DHANDLE h = 0;
    DWORD size = 0;
    if (NSFNoteExtractMemory(n, item, &h, &size) == NOERROR) {
      out.assign(static_cast<const char*>(OSLockObject(h)), size);
      OSUnlockObject(h);
      OSMemFree(h);
    } else {
      out = "<unreadable>";
    }
  }
  NSFNoteClose(n);
  return out;
}

}  // namespace

// A batch undone, by its end or by the close of its database, gives the
// handles updated inside it back what those updates changed on them: a
// note read before is judged at its next update by the revision it was
// read at (another writer's update since is a conflict, not overwritten),
// a note made inside the batch is a new note again, its attachment still
// its own; another writer that made a note and an attachment in the
// meantime keeps them.
TEST_F(Storage, AnUndoneBatchLeavesTheHandlesUpdatedInItAsTheyWereBefore) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "undone by the close" : "undone by its end");
    NOTEHANDLE mine = 0, made = 0;
    const NOTEID id = base_note(db, &mine);
    ASSERT_NE(id, 0u);
    ORIGINATORID read_at;
    NSFNoteGetInfo(mine, _NOTE_OID, &read_at);
    ASSERT_EQ(NSFNoteCreate(db, &made), NOERROR);
    NSFItemSetText(made, "Subject", "made first", MAXWORD);
    const std::string ours(5000, 'o'), theirs(5000, 't');
    ASSERT_EQ(NSFNoteAttachMemory(made, "$FILE", 5, ours.data(), static_cast<DWORD>(ours.size()), "ours.txt", 0,
                                  nullptr),
              NOERROR);
    ASSERT_EQ(NotesSimDbBatchBegin(db), NOERROR);
    NSFItemSetText(mine, "Subject", "undone", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(mine, 0), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(made, 0), NOERROR);
    NSFItemSetText(made, "Subject", "made", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(made, 0), NOERROR);
    if (by_close) {
      const DBHANDLE was = db;
      NSFDbClose(db);
      ASSERT_EQ(NSFDbOpen("test.nsf", &db), NOERROR);
      // The number is given out again: the handles reach the file through it.
      ASSERT_EQ(db, was);
    } else {
      ASSERT_EQ(NotesSimDbBatchEnd(db, FALSE), NOERROR);
    }
    ORIGINATORID now;
    NSFNoteGetInfo(mine, _NOTE_OID, &now);
    EXPECT_EQ(now.Sequence, read_at.Sequence);
    NOTEID made_id = 1;
    NSFNoteGetInfo(made, _NOTE_ID, &made_id);
    EXPECT_EQ(made_id, 0u);

    // Another writer: an update of the note, to the revision the undone
    // one gave the handle, and a new note with an attachment.
    NOTEHANDLE h = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &h), NOERROR);
    NSFItemSetText(h, "Subject", "theirs", MAXWORD);
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    NSFNoteClose(h);
    ASSERT_EQ(NSFNoteCreate(db, &h), NOERROR);
    NSFItemSetText(h, "Subject", "their new one", MAXWORD);
    ASSERT_EQ(NSFNoteAttachMemory(h, "$FILE", 5, theirs.data(), static_cast<DWORD>(theirs.size()), "theirs.txt", 0,
                                  nullptr),
              NOERROR);
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    NOTEID their_new = 0;
    NSFNoteGetInfo(h, _NOTE_ID, &their_new);
    NSFNoteClose(h);

    NSFItemSetText(mine, "Subject", "mine", MAXWORD);
    EXPECT_EQ(NSFNoteUpdate(mine, 0), ERR_CONFLICT);
    EXPECT_EQ(subject_of(db, id), "theirs");
    ASSERT_EQ(NSFNoteUpdate(made, 0), NOERROR);
    NSFNoteGetInfo(made, _NOTE_ID, &made_id);
    EXPECT_NE(made_id, their_new);
    EXPECT_EQ(subject_of(db, made_id), "made");
    EXPECT_TRUE(attachment_of(db, made_id) == ours);
    EXPECT_EQ(subject_of(db, their_new), "their new one");
    EXPECT_TRUE(attachment_of(db, their_new) == theirs);
    NSFNoteClose(mine);
    NSFNoteClose(made);
  }
  // A batch committed leaves its updates on the handle: its next update
  // follows on from them.
  NOTEHANDLE mine = 0;
  const NOTEID id = base_note(db, &mine);
  ASSERT_EQ(NotesSimDbBatchBegin(db), NOERROR);
  NSFItemSetText(mine, "Subject", "kept", MAXWORD);
  ASSERT_EQ(NSFNoteUpdate(mine, 0), NOERROR);
  ASSERT_EQ(NotesSimDbBatchEnd(db, TRUE), NOERROR);
  NSFItemSetText(mine, "Subject", "kept again", MAXWORD);
  EXPECT_EQ(NSFNoteUpdate(mine, 0), NOERROR);
  EXPECT_EQ(subject_of(db, id), "kept again");
  NSFNoteClose(mine);
}

// A batch that a failure inside it undid (a large attachment whose log
// write-out failed): the new note's handle updated before in it is a new
// note again at its next update, which stands on its own, as does the one
// after; the batch's end finds nothing to commit and gives nothing back.
TEST_F(Storage, AHandleUpdatedInABatchAFailureUndidIsAsBeforeAtItsNextUpdate) {
  ASSERT_EQ(setenv("NOTESSIM_FAIL_LOG_WRITE", "1", 1), 0);
  Child w({bin_dir() + "/notes_test_writer", "undone", dir.path(), "test.nsf"});
  unsetenv("NOTESSIM_FAIL_LOG_WRITE");
  std::vector<std::string> got;
  for (std::string l; !(l = w.line()).empty();) got.push_back(l.substr(0, l.size() - 1));
  EXPECT_EQ(w.finish(), 0);
  ASSERT_EQ(got.size(), 6u);
  const std::string ok = std::to_string(NOERROR);
  EXPECT_EQ(got[0], ok);
  EXPECT_NE(got[1], ok);
  EXPECT_EQ(got[2], ok);
  EXPECT_EQ(got[3], ok);
  EXPECT_EQ(got[4], std::to_string(ERR_BAD_PARAM));
  const NOTEID id = static_cast<NOTEID>(std::stoul(got[5]));
  EXPECT_EQ(subject_of(db, id), "kept again");
  int notes = 0;
  auto each = [](void* c, SEARCH_MATCH*, void*) -> STATUS {
    ++*static_cast<int*>(c);
    return NOERROR;
  };
  ASSERT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, each, &notes, nullptr), NOERROR);
  EXPECT_EQ(notes, 1);
}

// A delete is on disk when it returns: the folder is synced.  Where it
// was not, a power cut could bring back the deleted database's log alone,
// beside a database made again under the same name: that one still takes
// none of the old one's pages from it.
TEST(DurableFiles, ADatabaseMadeAgainUnderADeletedOnesNameTakesNothingFromItsOldLog) {
  DataDir dir;
  auto count = [](DBHANDLE db) {
    int notes = 0;
    auto each = [](void* c, SEARCH_MATCH*, void*) -> STATUS {
      ++*static_cast<int*>(c);
      return NOERROR;
    };
    EXPECT_EQ(NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, each, &notes, nullptr), NOERROR);
    return notes;
  };
  ASSERT_EQ(NSFDbCreate("again.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  DBHANDLE db = 0;
  ASSERT_EQ(NSFDbOpen("again.nsf", &db), NOERROR);
  NOTEID old = 0;
  for (const char* s : {"old one", "old two", "old three"}) old = new_note(db, s);
  ASSERT_NE(old, 0u);
  const std::string log = read_file(dir.file("again.nsf-wal"));
  ASSERT_GT(log.size(), 32u);  // the notes are in the log
  NSFDbClose(db);
  SyncTrace trace(dir);
  ASSERT_EQ(NSFDbDelete("again.nsf"), NOERROR);
  EXPECT_EQ(trace.take(), "syncdir " + dir.path() + "\n");
  write_file(dir.file("again.nsf-wal"), log);
  ASSERT_EQ(NSFDbCreate("again.nsf", DBCLASS_NOTEFILE, FALSE), NOERROR);
  ASSERT_EQ(NSFDbOpen("again.nsf", &db), NOERROR);
  EXPECT_EQ(count(db), 0);
  EXPECT_EQ(subject_of(db, old), "<no note>");
  const NOTEID fresh = new_note(db, "new one");
  EXPECT_EQ(subject_of(db, fresh), "new one");
  NSFDbClose(db);
  ASSERT_EQ(NSFDbOpen("again.nsf", &db), NOERROR);
  EXPECT_EQ(count(db), 1);
  NSFDbClose(db);
  // A delete whose folder sync failed may come back after a power cut.
  setenv("NOTESSIM_FAIL_FILE_SYNC", "folder", 1);
  EXPECT_EQ(NSFDbDelete("again.nsf"), ERR_FILE_IO);
  unsetenv("NOTESSIM_FAIL_FILE_SYNC");
  EXPECT_NE(access(dir.file("again.nsf").c_str(), F_OK), 0);
}
