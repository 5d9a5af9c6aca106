// Message texts from a real kvmsg.nsf.
#include "kvmsg.h"
#include "kvtest_util.h"

using kvtest::Item;

// Stores messages in kvmsg.nsf and looks them up by number through ReadErrorString. The first
// lookup reads the database into a table whose fill NumberOfAllLines counts, and later lookups use
// that table, so documents have to be added before the first one. A number without an entry comes
// back as its own decimal digits.
TEST(Messages, StoredTextByNumberAndNumberAsFallback) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvmsg.nsf", {Item::num("NUMBER", 1000), Item::text("Errormessage", "Configuration read")});
  kvtest::addDoc("kvmsg.nsf", {Item::num("NUMBER", 1001)});  // no text: takes no entry
  kvtest::addDoc("kvmsg.nsf", {Item::num("NUMBER", 1002), Item::text("Errormessage", "Second")});
  EXPECT_STREQ(ReadErrorString(1000), "Configuration read");
  EXPECT_STREQ(ReadErrorString(1002), "Second");
  EXPECT_EQ(NumberOfAllLines, 2);
  const char* a = ReadErrorString(4711);
  EXPECT_STREQ(a, "4711");
  // A caller that keeps a fallback text must copy it before the next unknown number overwrites it.
  ReadErrorString(4712);
  EXPECT_STREQ(a, "4712");  // one shared fallback buffer
  // A warning picture file is always present afterwards.
  EXPECT_EQ(kvtest::readFile(dir.file("warning.bmp")), "\r\n");
}

TEST(Messages, DatabaseIsReadOncePerProcess) {
  kvtest::DataDir dir;
  kvtest::addDoc("kvmsg.nsf", {Item::num("NUMBER", 1), Item::text("Errormessage", "first")});
  EXPECT_STREQ(ReadErrorString(1), "first");
  // Added after the table was loaded, so the lookup below yields "2" and not "later".
  kvtest::addDoc("kvmsg.nsf", {Item::num("NUMBER", 2), Item::text("Errormessage", "later")});
  EXPECT_STREQ(ReadErrorString(2), "2");
}

TEST(Messages, AtMost300Entries) {
  kvtest::DataDir dir;
  kvtest::ensureDb("kvmsg.nsf");
  DBHANDLE hDb = 0;
  ASSERT_EQ(NSFDbOpen("kvmsg.nsf", &hDb), NOERROR);
  // One document more than the table holds: numbers 5000 to 5300 with the texts m0 to m300.
  for (int i = 0; i < 301; ++i) {
    NOTEHANDLE h = 0;
    ASSERT_EQ(NSFNoteCreate(hDb, &h), NOERROR);
    NUMBER n = 5000 + i;
    std::string text = "m" + std::to_string(i);
    NSFItemSetNumber(h, "NUMBER", &n);
    NSFItemSetText(h, "Errormessage", text.c_str(), static_cast<WORD>(text.size()));
    ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
    NSFNoteClose(h);
  }
  NSFDbClose(hDb);
  EXPECT_STREQ(ReadErrorString(5000), "m0");
  EXPECT_STREQ(ReadErrorString(5299), "m299");
  // The 301st document found no room, so its number is treated as unknown.
  EXPECT_STREQ(ReadErrorString(5300), "5300");
  EXPECT_EQ(NumberOfAllLines, KV_MSG_ENTRIES);
}

TEST(Messages, WithoutTheDatabaseEveryTextIsItsNumber) {
  kvtest::DataDir dir;
  EXPECT_STREQ(ReadErrorString(155), "155");
}
