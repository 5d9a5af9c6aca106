// Server statistics shared by the processes of one data directory.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "notes_stat.h"
#include "server_test_util.h"

using srvtest::DataDir;

namespace {

// Writes statistics with StatUpdate and reads them back through StatTraverse, whose callback,
// collect, turns each value into text and files it in a Seen under "facility.name". The map serves
// lookups by name, the list keeps the order of the calls. A test makes its DataDir before its
// first update, since the statistics belong to that directory; this also lets child processes add
// to one counter.
struct Seen {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  int stop_after = -1;
};

// A value of a type not handled here is recorded as an empty string. The default stop_after of -1
// never stops the walk; with 1, the first entry is recorded and then the nonzero status is
// returned.
STATUS collect(void* ctx, char* facility, char* name, WORD type, void* value) {
  auto* s = static_cast<Seen*>(ctx);
  std::string key = std::string(facility) + "." + name;
  std::string v;
  if (type == VT_LONG) {
    LONG l;
    // Copied out, so the value need not be aligned for its type.
    memcpy(&l, value, sizeof l);
    v = std::to_string(l);
  } else if (type == VT_NUMBER) {
    double n;
    memcpy(&n, value, sizeof n);
    v = std::to_string(n);
  } else if (type == VT_TEXT) {
    v = static_cast<const char*>(value);
  }
  s->values[key] = v;
  s->order.push_back(key);
  if (s->stop_after >= 0 && static_cast<int>(s->order.size()) >= s->stop_after) return 5937;
  return NOERROR;
}

}  // namespace

TEST(Statistics, AdditiveUpdatesOfSeveralProcessesAddUp) {
  DataDir d("stat");
  LONG zero = 0;
  ASSERT_EQ(NOERROR, StatUpdate("Mail", "KIVOProcessedMails", ST_UNIQUE, VT_LONG, &zero));
  std::vector<pid_t> kids;
  // Three children add 1 a hundred times each, so the total must be 300; an update lost between
  // two of them would leave less. A child whose update fails exits with 2.
  for (int k = 0; k < 3; ++k)
    kids.push_back(srvtest::spawn([] {
      LONG one = 1;
      for (int i = 0; i < 100; ++i)
        if (StatUpdate("Mail", "KIVOProcessedMails", ST_ADDITIVE, VT_LONG, &one) != NOERROR) return 2;
      return 0;
    }));
  for (pid_t p : kids) ASSERT_EQ(0, srvtest::wait_exit(p));
  LONG size = 1000;
  // The first additive update of a statistic not there yet creates it and counts from zero.
  StatUpdate("Mail", "KIVOScannedAmount", ST_ADDITIVE, VT_LONG, &size);
  Seen s;
  ASSERT_EQ(NOERROR, StatTraverse("Mail", nullptr, collect, &s));
  EXPECT_EQ("300", s.values["Mail.KIVOProcessedMails"]);
  EXPECT_EQ("1000", s.values["Mail.KIVOScannedAmount"]);
  EXPECT_EQ((std::vector<std::string>{"Mail.KIVOProcessedMails", "Mail.KIVOScannedAmount"}), s.order);
}

TEST(Statistics, UniqueResetTypesAndTraversalStop) {
  DataDir d("stat");
  LONG v = 42;
  StatUpdate("Mail", "KIVOBlockedMails", ST_UNIQUE, VT_LONG, &v);
  // A unique update replaces the value, so 42 written twice stays 42, while the additive 2.5 below
  // becomes 5.
  StatUpdate("Mail", "KIVOBlockedMails", ST_UNIQUE, VT_LONG, &v);
  double n = 2.5;
  StatUpdate("Other", "Ratio", ST_ADDITIVE, VT_NUMBER, &n);
  StatUpdate("Other", "Ratio", ST_ADDITIVE, VT_NUMBER, &n);
  StatUpdate("Other", "Version", ST_UNIQUE, VT_TEXT, "1.2.3");
  Seen s;
  StatTraverse(nullptr, nullptr, collect, &s);
  EXPECT_EQ("42", s.values["Mail.KIVOBlockedMails"]);
  // to_string writes a double with six decimals, here "5.000000", so the expected text is made the
  // same way.
  EXPECT_EQ(std::to_string(5.0), s.values["Other.Ratio"]);
  EXPECT_EQ("1.2.3", s.values["Other.Version"]);

  StatReset("mail", "kivoblockedmails");  // names compare without case
  Seen r;
  StatTraverse("Mail", "KIVOBlockedMails", collect, &r);
  // A reset keeps the statistic and sets it to zero.
  EXPECT_EQ("0", r.values["Mail.KIVOBlockedMails"]);

  // A statistic deleted and made again, with another made in its old slot
  // in between, counts from zero in its new slot; the other keeps its own.
  LONG one = 1;
  StatUpdate("Database", "Syncs.test", ST_ADDITIVE, VT_LONG, &one);
  StatUpdate("Database", "Syncs.test", ST_ADDITIVE, VT_LONG, &one);
  StatDelete("Database", "Syncs.test");
  StatUpdate("Database", "Other.test", ST_ADDITIVE, VT_LONG, &v);
  StatUpdate("Database", "Syncs.test", ST_ADDITIVE, VT_LONG, &one);
  Seen again;
  StatTraverse("Database", nullptr, collect, &again);
  EXPECT_EQ("1", again.values["Database.Syncs.test"]);
  EXPECT_EQ("42", again.values["Database.Other.test"]);

  Seen stop;
  stop.stop_after = 1;
  // The callback's own status comes back from the traversal, and no second entry is visited.
  EXPECT_EQ(5937, StatTraverse(nullptr, nullptr, collect, &stop));
  EXPECT_EQ(1u, stop.order.size());
  EXPECT_EQ(ERR_BAD_PARAM, StatUpdate(nullptr, "x", ST_UNIQUE, VT_LONG, &v));
  EXPECT_EQ(ERR_STAT_BAD_TYPE, StatUpdate("F", "x", ST_UNIQUE, 9, &v));
}
