// Item and document helpers against real databases of a domsim data directory.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entnotes.h"
#include "notes_docs.h"

namespace {

using notesdocs::setServer;

// A data directory with one empty database and a note open in it.
class Items : public ::testing::Test {
 protected:
  // The handles stay 0 when a step here fails, and TearDown relies on that. The name items.nsf is
  // relative to the data directory: the tests reach the same database as dir.file("items.nsf").
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(NOERROR, NSFDbCreate("items.nsf", DBCLASS_NOTEFILE, TRUE));
    ASSERT_EQ(NOERROR, NSFDbOpen("items.nsf", &db));
    ASSERT_EQ(NOERROR, NSFNoteCreate(db, &note));
  }
  // Runs even when SetUp stopped early, so each handle is tested for 0. The note is closed before
  // the database it belongs to.
  void TearDown() override {
    if (note) NSFNoteClose(note);
    if (db) NSFDbClose(db);
  }
  // Reads the entries by index and keeps empty ones, so an item holding one empty entry gives {""}
  // and not an empty vector.
  std::vector<std::string> list(const char *item) {
    std::vector<std::string> out;
    WORD n = NSFItemGetTextListEntries(note, item);
    for (WORD i = 0; i < n; i++) {
      char buf[256];
      WORD k = NSFItemGetTextListEntry(note, item, i, buf, sizeof buf);
      // The returned length sets the end of the string, not a terminator in buf.
      out.emplace_back(buf, k);
    }
    return out;
  }
  // The note ID is read after the update because a new note gets its ID when it is first written.
  // The checks are EXPECTs since a fatal ASSERT cannot be used in a function that returns a value.
  NOTEID addDoc(const char *form, int number) {
    NOTEHANDLE h = 0;
    EXPECT_EQ(NOERROR, NSFNoteCreate(db, &h));
    NSFItemSetText(h, "Form", form, static_cast<WORD>(strlen(form)));
    SetIntegerItemValue(h, "N", number);
    EXPECT_EQ(NOERROR, NSFNoteUpdate(h, 0));
    NOTEID id = 0;
    NSFNoteGetInfo(h, _NOTE_ID, &id);
    NSFNoteClose(h);
    return id;
  }
  // TearDown runs before the members are destroyed, so the handles are closed while dir still
  // exists.
  rt::Installed dir{false};
  DBHANDLE db = 0;
  // A test that closes this note itself has to set it back to 0, or TearDown would close it a
  // second time.
  NOTEHANDLE note = 0;
};

// The size goes in as the capacity in bytes, terminator included, and comes out as the text length
// without it. The item reads as "a;b": size 4 holds all of it, size 3 leaves "a;", and size 1 has
// room for the terminator alone.
TEST_F(Items, TextReadsStayInsideTheCallersBuffer) {
  ASSERT_EQ(NOERROR, NSFItemAppendTextList(note, "L", "a", 1, FALSE));
  ASSERT_EQ(NOERROR, NSFItemAppendTextList(note, "L", "b", 1, FALSE));
  struct Case {
    WORD size;
    const char *want;
  } cases[] = {{4, "a;b"}, {3, "a;"}, {2, "a"}, {1, ""}};
  for (const Case &c : cases) {
    char buf[8];
    // The fill makes an overrun visible: for size 4 the first byte outside is buf[4], which must
    // still be Z.
    memset(buf, 'Z', sizeof buf);
    WORD size = c.size;
    EXPECT_EQ(NOERROR, GetItemValueEx(note, "L", buf, &size, ';', EN_XLATE_NONE));
    EXPECT_EQ(strlen(c.want), size) << c.size;
    EXPECT_STREQ(c.want, buf);
    EXPECT_EQ('Z', buf[c.size]) << "written past the size " << c.size;
  }

  // A missing item: 784, size 0, the old contents left.
  char old[8] = "keep";
  WORD size = sizeof old;
  EXPECT_EQ(784, GetItemValueEx(note, "Nope", old, &size, ';', EN_XLATE_NONE));
  EXPECT_EQ(0, size);
  EXPECT_STREQ("keep", old);

  // Host-set conversion: cut one short of the size and terminated.
  ASSERT_EQ(NOERROR, NSFItemSetText(note, "T", "hello", 5));
  char host[4];
  size = sizeof host;
  EXPECT_EQ(NOERROR, GetItemValueEx(note, "T", host, &size, ';', OS_TRANSLATE_LMBCS_TO_NATIVE));
  EXPECT_EQ(3, size);
  EXPECT_STREQ("hel", host);
}

// Wide characters take four bytes here, and sizes are still given in bytes. Size 8 holds one
// character and the terminator, so "ab" is cut to "a" and the size comes back as 4.
TEST_F(Items, WideReadsAndWrites) {
  ASSERT_EQ(NOERROR, NSFItemSetText(note, "T", "ab", 2));
  uint32_t w[4];
  memset(w, 0xEE, sizeof w);
  WORD size = 8;
  EXPECT_EQ(NOERROR, GetItemValueEx(note, "T", w, &size, ';', EN_XLATE_LMBCS_TO_WIDE));
  EXPECT_EQ(4, size);
  EXPECT_EQ(uint32_t('a'), w[0]);
  EXPECT_EQ(0u, w[1]);
  EXPECT_EQ(0xEEEEEEEEu, w[2]);

  // A size that is no multiple of 4 still keeps the terminator inside it.
  memset(w, 0xEE, sizeof w);
  // Eleven bytes hold two whole characters and three bytes over. The "a" and its terminator fill
  // bytes 0 to 7, and byte 11, the first outside, must keep its fill.
  size = 11;
  EXPECT_EQ(NOERROR, GetItemValueEx(note, "T", w, &size, ';', EN_XLATE_LMBCS_TO_WIDE));
  EXPECT_EQ(4, size);
  EXPECT_EQ(0u, w[1]);
  EXPECT_EQ(0xEEu, reinterpret_cast<unsigned char *>(w)[11]);

  // Non-ASCII text goes through LMBCS both ways.
  const wchar_t text[] = L"Gr\u00fc\u00dfe \u65e5\u672c";
  // The length is in bytes without the terminator: 8 characters times 4 gives 32. The factor
  // relies on a four-byte wchar_t, as on Linux.
  ASSERT_EQ(NOERROR, SetTextItemValue(note, "W", text, static_cast<WORD>(wcslen(text) * 4), EN_XLATE_WIDE_TO_LMBCS));
  char utf8[64];
  ASSERT_EQ(NOERROR, GetItemValue(note, "W", utf8, sizeof utf8, ';', OS_TRANSLATE_LMBCS_TO_NATIVE));
  // The literal is split after \x9f because the "e" that follows would otherwise be read as
  // another hex digit.
  EXPECT_STREQ("Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac", utf8);
  wchar_t back[32];
  ASSERT_EQ(NOERROR, GetItemValue(note, "W", back, sizeof back, ';', EN_XLATE_LMBCS_TO_WIDE));
  EXPECT_EQ(std::wstring(text), std::wstring(back));

  const wchar_t wl[] = L"x;\u00e9;y";
  ASSERT_EQ(NOERROR, SetTextListItemValue(note, "WL", wl, static_cast<WORD>(wcslen(wl) * 4), ';',
                                          EN_XLATE_WIDE_TO_LMBCS));
  ASSERT_EQ(3u, list("WL").size());
  char e[8];
  // The list was written with ';' and is read with ',', so the separator belongs to the call and
  // not to the stored item. The result takes 6 bytes in UTF-8 and a terminator, which fits the 8.
  ASSERT_EQ(NOERROR, GetItemValue(note, "WL", e, sizeof e, ',', OS_TRANSLATE_LMBCS_TO_NATIVE));
  EXPECT_STREQ("x,\xc3\xa9,y", e);
}

TEST_F(Items, ListsBitsNumbersAndTimes) {
  // Splitting keeps empty entries but drops repeated ones: "x;x" gives one "x", and ";" gives two
  // empty parts that become one. An empty text still leaves an item with one empty entry.
  struct Case {
    const char *text;
    std::vector<std::string> want;
  } cases[] = {{"x;;y", {"x", "", "y"}}, {"x;x", {"x"}}, {"", {""}}, {"a;", {"a", ""}}, {";", {""}}};
  for (const Case &c : cases) {
    // The old value shows that setting a list replaces the item and does not append to it.
    NSFItemSetText(note, "L", "old", 3);
    ASSERT_EQ(NOERROR, SetTextListItemValue(note, "L", c.text, static_cast<WORD>(strlen(c.text)), ';',
                                            EN_XLATE_NONE));
    EXPECT_EQ(c.want, list("L")) << c.text;
  }
  // The last case left L with one empty entry. The second "z" is a duplicate: it reports success
  // but adds nothing.
  ASSERT_EQ(NOERROR, AppendTextListItemValue(note, "L", "z", 1, EN_XLATE_NONE));
  ASSERT_EQ(NOERROR, AppendTextListItemValue(note, "L", "z", 1, EN_XLATE_NONE));
  EXPECT_EQ((std::vector<std::string>{"", "z"}), list("L"));

  // A bit field is stored as a list of bit numbers, so 0x80000001 becomes "0" and "31". Zero is
  // stored as one empty entry and reads back as 0.
  ASSERT_EQ(NOERROR, SetBitFieldItemValue(note, "B", static_cast<int>(0x80000001u)));
  EXPECT_EQ((std::vector<std::string>{"0", "31"}), list("B"));
  EXPECT_EQ(static_cast<int>(0x80000001u), GetBitFieldItemValue(note, "B"));
  ASSERT_EQ(NOERROR, SetBitFieldItemValue(note, "B", 0));
  EXPECT_EQ((std::vector<std::string>{""}), list("B"));
  EXPECT_EQ(0, GetBitFieldItemValue(note, "B"));
  NSFItemSetText(note, "B", "33;2", 4);  // 33 is bit 1
  // Bits 1 and 2 together give 2 + 4 = 6, here from a plain text item and not a list.
  EXPECT_EQ(6, GetBitFieldItemValue(note, "B"));

  ASSERT_EQ(NOERROR, SetIntegerItemValue(note, "I", -42));
  EXPECT_EQ(-42, GetIntegerItemValue(note, "I"));
  // A null output pointer is refused even though the item exists. For a missing item the Ex call
  // returns another code and leaves the variable as it was, while the plain getter returns 0.
  EXPECT_EQ(263, GetIntegerItemValueEx(note, "I", nullptr));
  int v = 7;
  EXPECT_EQ(574, GetIntegerItemValueEx(note, "Nope", &v));
  EXPECT_EQ(7, v);
  ASSERT_EQ(NOERROR, SetFloatItemValue(note, "F", 2.5));
  EXPECT_DOUBLE_EQ(2.5, GetFloatItemValue(note, "F"));
  double d = 1.5;
  EXPECT_EQ(574, GetFloatItemValueEx(note, "Nope", &d));
  EXPECT_EQ(263, GetFloatItemValueEx(note, "F", nullptr));
  EXPECT_DOUBLE_EQ(0.0, GetFloatItemValue(note, "Nope"));
  ASSERT_EQ(NOERROR, SetIntAsTextItemValue(note, "IT", 1234567));
  EXPECT_EQ("1234567", rt::itemText(note, "IT"));
  EXPECT_EQ(1234567, GetIntFromTextItemValue(note, "IT"));
  ASSERT_EQ(NOERROR, SetFloatAsTextItemValue(note, "FT", "%.3f", 6.51));
  EXPECT_EQ("6.510", rt::itemText(note, "FT"));
  EXPECT_DOUBLE_EQ(6.51, GetFloatFromTextItemValue(note, "FT"));
  EXPECT_EQ(0, GetIntFromTextItemValue(note, "Nope"));

  // Writing a zero time means having no item: it creates none when the item is missing and deletes
  // one that is there, with NOERROR both times.
  TIMEDATE zero = {{0, 0}};
  EXPECT_EQ(NOERROR, SetTimeItemValue(note, "When", &zero));
  EXPECT_EQ(0, IsItemExist(note, "When"));
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  ASSERT_EQ(NOERROR, SetTimeItemValue(note, "When", &now));
  TIMEDATE got = GetTimeItemValue(note, "When");
  EXPECT_EQ(0, memcmp(&now, &got, sizeof now));
  EXPECT_EQ(NOERROR, SetTimeItemValue(note, "When", &zero));
  EXPECT_EQ(0, IsItemExist(note, "When"));
  got = GetTimeItemValue(note, "When");
  EXPECT_EQ(0u, got.Innards[0] | got.Innards[1]);
  // The item is gone at this point, yet the code is the one for a null pointer, not the one for a
  // missing item.
  EXPECT_EQ(263, GetTimeItemValueEx(note, "When", nullptr));

  EXPECT_EQ(546, DeleteItem(note, "Nope"));
  EXPECT_EQ(NOERROR, DeleteItem(note, "I"));
  EXPECT_EQ(0, IsItemExist(note, "I"));
}

// Carries the wishes of a test into visitProc and the visited IDs back out. failAt counts from 1,
// so -1 never matches.
struct Visit {
  std::vector<DWORD> seen;
  int failAt = -1;
  bool remove = false;
};

// The search passes its own context: the pointer given to processDocEx is in its context field,
// and the handle of the searched database in its database field.
STATUS visitProc(void *searchContext, DWORD id) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  Visit *v = static_cast<Visit *>(ctx->context);
  v->seen.push_back(id);
  // The ID is recorded before this check, so a run with failAt 2 has seen two documents, the
  // failing one included.
  if (static_cast<int>(v->seen.size()) == v->failAt) return 5;
  if (v->remove) return NSFNoteDelete(ctx->database, id, 0);
  return NOERROR;
}

TEST_F(Items, SearchesRunTheProcedureOnEveryDocumentFound) {
  NOTEID a = addDoc("Cfg", 1), b = addDoc("Cfg", 2), c = addDoc("Cfg", 3);
  addDoc("Other", 4);
  NSFNoteClose(note);
  note = 0;

  Visit none;
  // Finding no document has a result of its own, different from the 0 of a search that ran the
  // procedure.
  EXPECT_EQ(0x70010002, processDocEx(&none, visitProc, "items.nsf", "Form='Missing'", nullptr, nullptr, 0));
  EXPECT_TRUE(none.seen.empty());

  Visit all;
  EXPECT_EQ(0, processDocEx(&all, visitProc, "items.nsf", "Form='Cfg'", nullptr, nullptr, 0));
  EXPECT_EQ((std::vector<DWORD>{a, b, c}), all.seen);

  Visit fail;
  fail.failAt = 2;
  // The status 5 of the procedure comes back added to 0x70000000, and the third document is not
  // visited.
  EXPECT_EQ(0x70000005, processDocEx(&fail, visitProc, "items.nsf", "Form = \"Cfg\"", nullptr, nullptr, 0));
  EXPECT_EQ((std::vector<DWORD>{a, b}), fail.seen);

  Visit bad;
  int r = processDocEx(&bad, visitProc, "items.nsf", "Form = (", nullptr, nullptr, 0);
  // The mask drops the low 16 bits, where the status sits. The exact status is left open, but the
  // next check asks that there is one.
  EXPECT_EQ(0x70000000, r & 0x7FFF0000) << std::hex << r;
  EXPECT_NE(0x70000000, r);
  r = processDocEx(&bad, visitProc, "missing.nsf", "@All", nullptr, nullptr, 0);
  EXPECT_EQ(0x70000000, r & 0x7FFF0000);
  EXPECT_NE(0x70000000, r);
  EXPECT_TRUE(bad.seen.empty());

  // The documents are collected first: a procedure may delete them.
  Visit remove;
  remove.remove = true;
  EXPECT_EQ(0, processDocEx(&remove, visitProc, "items.nsf", "Form='Cfg'", nullptr, nullptr, 0));
  EXPECT_EQ(3u, remove.seen.size());
  EXPECT_TRUE(rt::search(dir.file("items.nsf"), "Form='Cfg'").empty());
  EXPECT_EQ(1u, rt::search(dir.file("items.nsf"), "Form='Other'").size());
}

// With 0 as the second argument the server name has no effect; with 1 the database is opened on
// the server named in the product record, so the foreign name fails just there.
TEST_F(Items, DatabasesOpenLocallyOrThroughTheSessionServer) {
  DBHANDLE h = 0;
  setServer("CN=elsewhere/O=Other");
  EXPECT_EQ(NOERROR, OpenDatabase("items.nsf", 0, &h));
  NSFDbClose(h);
  EXPECT_NE(NOERROR, OpenDatabase("items.nsf", 1, &h));
  setServer("CN=mail1/O=Kivo");
  ASSERT_EQ(NOERROR, OpenDatabase("items.nsf", 1, &h));
  char canon[MAXPATH];
  NSFDbPathGet(h, canon, nullptr);
  EXPECT_STREQ("items.nsf", canon);
  NSFDbClose(h);

  char text[64];
  EXPECT_GT(LoadResourceString(nullptr, ERR_ITEM_NOT_FOUND, text, sizeof text), 0);
  EXPECT_EQ(0, LoadResourceString(reinterpret_cast<HMODULE>(1), ERR_ITEM_NOT_FOUND, text, sizeof text));
  // Four bytes give three characters, since one is kept for the terminator.
  char small[4];
  EXPECT_EQ(3, LoadResourceString(nullptr, ERR_ITEM_NOT_FOUND, small, sizeof small));

  unsigned long q = 0;
  // OpenMessageQueue does not create a queue, so MQOpen has to make it first. Both handles are
  // closed, one for each open.
  EXPECT_NE(NOERROR, OpenMessageQueue("KIVO_NO_SUCH_QUEUE", &q));
  MQHANDLE made = 0;
  ASSERT_EQ(NOERROR, MQOpen("KIVO_ITEMS_TEST_QUEUE", MQ_OPEN_CREATE, &made));
  EXPECT_EQ(NOERROR, OpenMessageQueue("KIVO_ITEMS_TEST_QUEUE", &q));
  EXPECT_NE(0u, q);
  MQClose(static_cast<MQHANDLE>(q), 0);
  MQClose(made, 0);
}

TEST(ItemsServer, ConsoleCommandsReachTheSessionServer) {
  rt::Installed dir(false);
  ASSERT_EQ(0, dir.initRc());
  // The right name is set before the first command, so that the failure comes from the server not
  // running and not from the name.
  setServer("CN=mail1/O=Kivo");
  EXPECT_NE(NOERROR, RunConsoleCommand("show tasks"));  // nothing serves yet
  // Declared after dir and therefore destroyed first, so the server ends before its data directory
  // goes.
  rt::Server server(dir);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(NOERROR, RunConsoleCommand("show tasks"));
  setServer("CN=elsewhere/O=Other");
  EXPECT_NE(NOERROR, RunConsoleCommand("show tasks"));
}

}  // namespace
