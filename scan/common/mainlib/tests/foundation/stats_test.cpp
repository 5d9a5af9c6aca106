// Scan statistics in the stand-in server and the daily document in kvvlog.nsf.
#include "kvstats.h"
#include "kvtest_util.h"

#include <cstdlib>
#include <ctime>
#include <string>

using kvtest::Item;

namespace {
long stat(const char* name) {
  struct Ctx {
    const char* name;
    long value = -1;
  } ctx{name};
  StatTraverse(
      KIVO_STAT_FACILITY, name,
      [](void* p, char*, char*, WORD type, void* value) -> STATUS {
        if (type == VT_LONG) {
          LONG v;
          memcpy(&v, value, sizeof v);
          static_cast<Ctx*>(p)->value = v;
        }
        return NOERROR;
      },
      &ctx);
  return ctx.value;
}
}  // namespace

TEST(Stats, CountersAddUp) {
  kvtest::DataDir dir;
  kvtest::ensureDb("kvvlog.nsf");
  KIVO_init_vxmstats();
  for (int i = 0; i < 3; ++i) KIVO_Stats_Add_doc();
  KIVO_Stats_Add_file_size(1000);
  KIVO_Stats_Add_blocked_mails();
  EXPECT_EQ(stat("KIVOProcessedMails"), 3);
  EXPECT_EQ(stat("KIVOScannedAmount"), 1000);
  EXPECT_EQ(stat("KIVOBlockedMails"), 1);
  EXPECT_EQ(stat("KIVOCleanedMails"), 0);
}

TEST(Stats, HourlyWriteThenRestartContinuesFromTheDocument) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::ensureDb("kvvlog.nsf");
  // Another server's document of today must stay untouched.
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "KIVOSTATS"), Item::text("Server", "CN=Other/O=Kivo"),
                                Item::num("KIVOProcessedMails", 99)});
  KIVO_init_vxmstats();
  KIVO_Stats_Add_doc();
  KIVO_Stats_Add_doc();
  KIVO_write_stat();  // the hourly write ...
  KIVO_init_vxmstats();  // ... and reset, which restores today's counts
  EXPECT_EQ(stat("KIVOProcessedMails"), 2);
  KIVO_Stats_Add_doc();
  KIVO_write_stat();
  // A restarted task (statistics gone) continues from the document.
  StatReset(KIVO_STAT_FACILITY, nullptr);
  KIVO_init_vxmstats();
  EXPECT_EQ(stat("KIVOProcessedMails"), 3);
  auto rows = kvtest::docs("kvvlog.nsf", "KIVOSTATS", {"Server", "KIVOProcessedMails", "KIVOCleanedMails"});
  ASSERT_EQ(rows.size(), 2u);
  int mine = 0;
  for (auto& r : rows) {
    if (kvtest::get(r, "Server") == "CN=Mine/O=Kivo") {
      ++mine;
      EXPECT_EQ(kvtest::get(r, "KIVOProcessedMails"), "3");
      EXPECT_EQ(kvtest::get(r, "KIVOCleanedMails"), "0");
    } else {
      EXPECT_EQ(kvtest::get(r, "KIVOProcessedMails"), "99");
    }
  }
  EXPECT_EQ(mine, 1);
}

// Instances of the task count into the one set of server statistics: one
// that starts (or begins its hour again) while another has counted since
// its last write keeps those counts; after a server restart the document's
// values come back.
TEST(Stats, AnInstanceStartingBesideACountingOneKeepsItsCounts) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::ensureDb("kvvlog.nsf");
  KIVO_init_vxmstats();  // the first instance
  for (int i = 0; i < 3; ++i) KIVO_Stats_Add_doc();
  KIVO_Stats_Add_quarantined_file();
  KIVO_init_vxmstats();  // a second one starts
  EXPECT_EQ(stat("KIVOProcessedMails"), 3);
  EXPECT_EQ(stat("KIVOQuarantinedFiles"), 1);
  KIVO_Stats_Add_doc();
  KIVO_write_stat();  // the hourly write of one of them ...
  KIVO_Stats_Add_doc();  // ... while the other counts
  KIVO_init_vxmstats();
  EXPECT_EQ(stat("KIVOProcessedMails"), 5);
  StatReset(KIVO_STAT_FACILITY, nullptr);  // the server restarted
  KIVO_init_vxmstats();
  EXPECT_EQ(stat("KIVOProcessedMails"), 5);
  EXPECT_EQ(stat("KIVOQuarantinedFiles"), 1);
  auto rows = kvtest::docs("kvvlog.nsf", "KIVOSTATS", {"KIVOProcessedMails"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(kvtest::get(rows[0], "KIVOProcessedMails"), "5");
}

// A day of the statistics is a day of the server's local calendar, also
// where it differs from the date in GMT.
TEST(Stats, OneDocumentForEachLocalDay) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::ensureDb("kvvlog.nsf");
  const char* tz = std::getenv("TZ");
  const std::string oldTz = tz ? tz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();
  auto at = [](int y, int mo, int d, int h) {
    struct tm lt {};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_isdst = -1;
    setenv("NOTESSIM_CLOCK_SHIFT", std::to_string(mktime(&lt) - time(nullptr)).c_str(), 1);
  };
  struct Step {
    int day, hour;  // January 2027, local time
    int added;
    long restored;
    size_t documents;
  } steps[] = {
      {12, 10, 2, 0, 1},  // morning: the day's first document
      {12, 20, 1, 2, 1},  // evening, already the 13th in GMT: the same day
      {13, 8, 4, 0, 2},   // next morning, still the 13th in GMT: a new day
      {13, 21, 0, 4, 2},
  };
  for (const Step& st : steps) {
    at(2027, 1, st.day, st.hour);
    KIVO_init_vxmstats();
    EXPECT_EQ(stat("KIVOProcessedMails"), st.restored) << st.day << " " << st.hour << ":00";
    for (int i = 0; i < st.added; ++i) KIVO_Stats_Add_doc();
    KIVO_write_stat();
    EXPECT_EQ(kvtest::docs("kvvlog.nsf", "KIVOSTATS", {"Server"}).size(), st.documents)
        << st.day << " " << st.hour << ":00";
  }
  unsetenv("NOTESSIM_CLOCK_SHIFT");
  if (tz) setenv("TZ", oldTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The counts since the last hourly write of a day go into that day's
// document when the day changes, instead of being reset away; a task that
// starts afresh on a new day leaves the previous day's document as it is.
TEST(Stats, DayChangeKeepsTheCountsOfTheLastHour) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::ensureDb("kvvlog.nsf");
  const char* tz = std::getenv("TZ");
  const std::string oldTz = tz ? tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto at = [](int y, int mo, int d, int h, int mi) {
    struct tm lt {};
    lt.tm_year = y - 1900;
    lt.tm_mon = mo - 1;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_isdst = -1;
    setenv("NOTESSIM_CLOCK_SHIFT", std::to_string(mktime(&lt) - time(nullptr)).c_str(), 1);
  };
  struct Step {
    int y, mo, d, h, mi;  // local time of the write
    bool restart;         // the statistics are gone, the task starts
    int added;            // counted before the write
    const char* documents;  // KIVOProcessedMails of the documents, oldest first
  } steps[] = {
      {2027, 12, 31, 23, 10, true, 2, "2"},
      {2028, 1, 1, 0, 10, false, 3, "5,0"},        // the year changes: 3 more of the old day
      {2028, 1, 1, 9, 0, false, 1, "5,1"},
      {2028, 2, 29, 23, 30, true, 4, "5,1,4"},     // a leap day
      {2028, 3, 1, 0, 30, false, 6, "5,1,10,0"},
      {2028, 3, 1, 9, 0, false, 2, "5,1,10,2"},
      {2028, 3, 2, 8, 0, true, 0, "5,1,10,2,0"},   // a fresh start: yesterday's document stays
  };
  for (const Step& st : steps) {
    at(st.y, st.mo, st.d, st.h, st.mi);
    if (st.restart) {
      StatReset(KIVO_STAT_FACILITY, nullptr);
      KIVO_init_vxmstats();
    }
    for (int i = 0; i < st.added; ++i) KIVO_Stats_Add_doc();
    KIVO_write_stat();  // the hourly write and reset
    KIVO_init_vxmstats();
    std::string values;
    for (auto& r : kvtest::docs("kvvlog.nsf", "KIVOSTATS", {"KIVOProcessedMails"}))
      values += (values.empty() ? "" : ",") + kvtest::get(r, "KIVOProcessedMails");
    EXPECT_EQ(values, st.documents) << st.y << "-" << st.mo << "-" << st.d << " " << st.h << ":" << st.mi;
  }
  unsetenv("NOTESSIM_CLOCK_SHIFT");
  if (tz) setenv("TZ", oldTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// An instance that starts on a new day beside one that has counted since
// its last write of the day before: those counts go into that day's
// document, as the running instance's own first write of the day would
// put them, and are not reset away by the start.
TEST(Stats, AnInstanceStartingOnANewDayKeepsTheCountsOfTheOtherOne) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::ensureDb("kvvlog.nsf");
  const char* tz = std::getenv("TZ");
  const std::string oldTz = tz ? tz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  auto at = [](int d, int h, int mi) {
    struct tm lt {};
    lt.tm_year = 2027 - 1900;
    lt.tm_mon = 5;
    lt.tm_mday = d;
    lt.tm_hour = h;
    lt.tm_min = mi;
    lt.tm_isdst = -1;
    setenv("NOTESSIM_CLOCK_SHIFT", std::to_string(mktime(&lt) - time(nullptr)).c_str(), 1);
  };
  enum Does { kStart, kCount, kHourly };
  struct Step {
    int d, h, mi;  // June 2027, local time
    Does does;
    int added;              // kCount: mails counted
    long live;              // KIVOProcessedMails in the server afterwards
    const char* documents;  // KIVOProcessedMails of the documents, oldest first
  } steps[] = {
      {10, 9, 0, kStart, 0, 0, "0"},      // the first instance
      {10, 22, 0, kCount, 2, 2, "0"},
      {10, 22, 30, kHourly, 0, 2, "2"},
      {10, 23, 40, kCount, 3, 5, "2"},    // since its last write
      {11, 0, 5, kCount, 1, 6, "2"},      // and after midnight
      {11, 0, 10, kStart, 0, 0, "6,0"},   // a second instance starts: the first write of the day
      {11, 0, 20, kCount, 4, 4, "6,0"},
      {11, 0, 30, kStart, 0, 4, "6,4"},   // a third one, the same day
      {11, 1, 0, kHourly, 0, 4, "6,4"},
  };
  for (const Step& st : steps) {
    at(st.d, st.h, st.mi);
    switch (st.does) {
      case kStart:
        KIVO_init_vxmstats();
        break;
      case kCount:
        for (int i = 0; i < st.added; ++i) KIVO_Stats_Add_doc();
        break;
      case kHourly:
        KIVO_write_stat();
        KIVO_init_vxmstats();
        break;
    }
    std::string values;
    for (auto& r : kvtest::docs("kvvlog.nsf", "KIVOSTATS", {"KIVOProcessedMails"}))
      values += (values.empty() ? "" : ",") + kvtest::get(r, "KIVOProcessedMails");
    EXPECT_EQ(values, st.documents) << st.d << " " << st.h << ":" << st.mi;
    EXPECT_EQ(stat("KIVOProcessedMails"), st.live) << st.d << " " << st.h << ":" << st.mi;
  }
  unsetenv("NOTESSIM_CLOCK_SHIFT");
  if (tz) setenv("TZ", oldTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Stats, ServerNameInAnotherCaseIsOurDocument) {
  kvtest::DataDir dir("CN=Mine/O=Kivo");
  kvtest::addDoc("kvvlog.nsf", {Item::text("Form", "KIVOSTATS"), Item::text("Server", "cn=mine/o=kivo"),
                                Item::num("KIVOInfectedFiles", 7)});
  KIVO_init_vxmstats();
  EXPECT_EQ(stat("KIVOInfectedFiles"), 7);
  EXPECT_EQ(kvtest::docs("kvvlog.nsf", "KIVOSTATS", {"Server"}).size(), 1u);
}

TEST(Stats, ShowStatOnTheConsoleListsTheFourteenValues) {
  kvtest::DataDir dir;
  kvtest::ensureDb("kvvlog.nsf");
  kvtest::Server server(dir);
  if (!server.available()) GTEST_SKIP() << "no domsim in the build";
  ASSERT_TRUE(server.up());
  KIVO_init_vxmstats();
  KIVO_Stats_Add_macrostrip();
  std::string out = server.console("show stat Mail");
  for (const char* name : KivoStatNames) EXPECT_NE(out.find(name), std::string::npos) << name << "\n" << out;
}
