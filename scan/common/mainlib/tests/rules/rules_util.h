// Helpers of the filter-rule tests: the recording bridge's calls, documents
// with times, a fixed clock and a configuration record on a data directory.
#pragma once

#include <sys/stat.h>

#include "kvrules.h"
#include "kvtext.h"
#include "kvtest_util.h"

using kvtest::Item;

namespace rt {

// Turns the log's escapes back into characters: \n, \r, \t, \0 for NUL and \p for the field
// separator '|'. After a backslash any other character stands for itself, so a doubled backslash
// gives one; a lone backslash at the very end is kept.
inline std::string unesc(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      o += s[i];
      continue;
    }
    char c = s[++i];
    o += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 'p' ? '|' : c == '0' ? '\0' : c;
  }
  return o;
}

// The bridge's calls, one vector of fields per call.
inline std::vector<std::vector<std::string>> calls(const kvtest::DataDir& d, const std::string& name = "") {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(kvtest::readFile(d.file("fltx.log")));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t from = 0;
    // Splits at '|' before unescaping, so an escaped bar stays inside its field: "A|b\pc" gives
    // {"A", "b|c"}. Even an empty line gives one empty field, which makes f[0] valid below.
    for (;;) {
      size_t c = line.find('|', from);
      f.push_back(unesc(line.substr(from, c == std::string::npos ? std::string::npos : c - from)));
      if (c == std::string::npos) break;
      from = c + 1;
    }
    if (name.empty() || f[0] == name) out.push_back(f);
  }
  return out;
}

inline std::string unidText(const std::string& db, NOTEID id) {
  DBHANDLE h = 0;
  EXPECT_EQ(NSFDbOpen(db.c_str(), &h), NOERROR);
  ORIGINATORID oid;
  std::memset(&oid, 0, sizeof oid);
  EXPECT_EQ(NSFDbGetNoteInfo(h, id, &oid, nullptr, nullptr), NOERROR);
  NSFDbClose(h);
  char b[40];
  std::snprintf(b, sizeof b, "%08X%08X%08X%08X", static_cast<unsigned>(oid.File.Innards[1]),
                static_cast<unsigned>(oid.File.Innards[0]), static_cast<unsigned>(oid.Note.Innards[1]),
                static_cast<unsigned>(oid.Note.Innards[0]));
  return b;
}

// The ASSERTs need a void function and leave only this helper, so the calling test goes on after a
// failure.
inline void setTime(const std::string& db, NOTEID id, const char* item, const TIMEDATE& t) {
  DBHANDLE h = 0;
  ASSERT_EQ(NSFDbOpen(db.c_str(), &h), NOERROR);
  NOTEHANDLE n = 0;
  ASSERT_EQ(NSFNoteOpen(h, id, 0, &n), NOERROR);
  ASSERT_EQ(NSFItemSetTime(n, item, &t), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(n, 0), NOERROR);
  NSFNoteClose(n);
  NSFDbClose(h);
}

// A time of day on some day.
inline TIMEDATE at(int hour, int minute) {
  // Counts from the Unix epoch: at(9, 30) passes 34200 seconds, half past nine on 1 January 1970.
  TIMEDATE t;
  TimeFromUnix(static_cast<int64_t>(hour) * 3600 + minute * 60, 0, &t);
  return t;
}

// Wednesday 16 December 2026 (UTC) at the given time.
inline TIMEDATE wednesday(int hour, int minute) {
  TIMEDATE t;
  TimeFromUnix(1797379200LL + hour * 3600 + minute * 60, 0, &t);
  return t;
}

// The time that fixedClock copies out on each call; a test moves the clock by assigning it.
inline TIMEDATE g_now;
inline void fixedClock(TIMEDATE* t) { *t = g_now; }

struct Env {
  kvtest::DataDir dir;
  // Zero-filled, so any setting the constructor doesn't fill starts as 0 or null.
  KonfigFelder* rec = static_cast<KonfigFelder*>(calloc(1, sizeof(KonfigFelder)));
  Env() {
    setenv("TZ", "UTC", 1);
    tzset();
    setenv("KIVO_FLTX_LOG", dir.file("fltx.log").c_str(), 1);
    // The environment outlives a test within the process, so failure switches set by an earlier
    // one are dropped here.
    unsetenv("KIVO_FLTX_FAIL");
    unsetenv("KIVO_FLTX_RELOAD_FAIL");
    rec->TaskKind = KV_TASK_MAIL;
    rec->NotesBuildVersion = 166;
    rec->Mail_Number_Of_Mailboxes = 1;
    kvtest::ensureDb("kvconf.nsf");
    kvTimedClock = fixedClock;
  }
  ~Env() {
    // clearfilter works on the record, so it runs before the free. The real clock is put back for
    // tests that don't use Env.
    clearfilter(rec);
    end_fltx();
    loadspamdb = 0;
    kvTimedClock = OSCurrentTIMEDATE;
    free(rec);
  }
  // Loads the rules from kvconf.nsf as it is now, so a test adds its documents before calling
  // this.
  void read() {
    DBHANDLE h = 0;
    ASSERT_EQ(NSFDbOpen("kvconf.nsf", &h), NOERROR);
    readfilter(h, rec);
    NSFDbClose(h);
  }
  FilterRule& rule(int i) { return KV_RULES(rec)[i]; }
  std::string engineDir() {
    std::string d = dir.file("kivo");
    // mkdir makes one level at a time, hence the parent first. The results are ignored, so a
    // second call returns the same path.
    mkdir(d.c_str(), 0700);
    d += "/scanengine";
    mkdir(d.c_str(), 0700);
    return d;
  }
};

}  // namespace rt

