// Scan statistics of the mail task and their daily document.
#include "kvstats.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvdebug.h"
#include "kvtext.h"

const char* const KivoStatNames[KIVO_STAT_COUNT] = {
    "KIVOProcessedMails",   "KIVOScannedFiles",    "KIVOScannedAmount",     "KIVOInfectedMails",
    "KIVOInfectedFiles",    "KIVOUnCleanedFiles",  "KIVOUnCleanableMails",  "KIVOCleanedMails",
    "KIVOBlockedMails",     "KIVOQuarantinedFiles", "KIVODeletedFiles",     "KIVORemovedMacrosFiles",
    "KIVOTotalScanned",     "KIVOAmountMails"};

namespace {
enum {
  kProcessed, kFiles, kAmount, kInfMails, kInfFiles, kUncleaned, kUncleanable, kCleaned, kBlocked, kQuar, kDeleted,
  kMacro, kTotal, kAllAmount
};

void add(int which, LONG amount) {
  StatUpdate(KIVO_STAT_FACILITY, KivoStatNames[which], ST_ADDITIVE, VT_LONG, &amount);
}

void setUnique(const char* name, LONG value) {
  StatReset(KIVO_STAT_FACILITY, name);
  StatUpdate(KIVO_STAT_FACILITY, name, ST_UNIQUE, VT_LONG, &value);
}

// The day of the server's local calendar, as year, month and day in one
// number: the date half of a time value is the day in GMT, which away from
// GMT starts the statistics' day hours early or late.
DWORD localDay(const TIMEDATE& t) {
  TIME tm;
  std::memset(&tm, 0, sizeof tm);
  tm.GM = t;
  if (TimeGMToLocal(&tm)) return TimeExtractJulianDate(&t);
  return static_cast<DWORD>(tm.year * 10000 + tm.month * 100 + tm.day);
}

DWORD today() {
  TIMEDATE now;
  OSCurrentTIMEDATE(&now);
  return localDay(now);
}

DWORD dayOf(NOTEHANDLE h, WORD member) {
  TIMEDATE t{};
  NSFNoteGetInfo(h, member, &t);
  return localDay(t);
}

// A statistics document belongs to this server when its Server item names it (any case).
bool isOurs(NOTEHANDLE h, const char* serverNative) {
  char s[256] = {0}, n[512];
  NSFItemGetText(h, "Server", s, sizeof s);
  kvToNative(s, n, sizeof n);
  return strcasecmp(n, serverNative) == 0;
}

void serverName(char* native, size_t size) {
  char lmb[MAXUSERNAME] = {0};
  SECKFMGetUserName(lmb);
  kvToNative(lmb, native, size);
}

struct StatSearch {
  DBHANDLE hDb;
  char server[512];
  std::vector<NOTEID> ids;
};

// Today's stored values of this server, by statistic.
struct StoredToday {
  StatSearch search;
  bool found = false;
  LONG values[KIVO_STAT_COUNT] = {0};
  bool present[KIVO_STAT_COUNT] = {false};
};

STATUS LNPUBLIC KIVO_read_stat(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, pMatch, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<StoredToday*>(pctx);
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(ctx->search.hDb, match.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  if (dayOf(h, _NOTE_MODIFIED) == today() && isOurs(h, ctx->search.server)) {
    ctx->found = true;
    for (int i = 0; i < KIVO_STAT_COUNT; ++i)
      if (kvItemExists(h, KivoStatNames[i])) {
        ctx->values[i] = static_cast<LONG>(NSFItemGetLong(h, KivoStatNames[i], 0));
        ctx->present[i] = true;
      }
  }
  NSFNoteClose(h);
  return NOERROR;
}

STATUS LNPUBLIC AddIDUniqueStat(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, pMatch, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<StatSearch*>(pctx);
  if (std::find(ctx->ids.begin(), ctx->ids.end(), match.ID.NoteID) == ctx->ids.end())
    ctx->ids.push_back(match.ID.NoteID);
  return NOERROR;
}

// The document the counters are written to, and what each one got (when asked).
struct Written {
  NOTEHANDLE h;
  LONG* values;
};

STATUS LNPUBLIC DisplayTrav(void* pctx, char*, char* statName, WORD valueType, void* value) {
  const Written& w = *static_cast<Written*>(pctx);
  char name[256];
  kvToNative(statName, name, sizeof name);
  if (std::strncmp(name, "KIVO", 4) != 0 || valueType != VT_LONG) return NOERROR;
  LONG v;
  std::memcpy(&v, value, sizeof v);
  NUMBER n = v;
  NSFItemSetNumber(w.h, statName, &n);
  for (int i = 0; w.values && i < KIVO_STAT_COUNT; ++i)
    if (strcasecmp(name, KivoStatNames[i]) == 0) w.values[i] = v;
  return NOERROR;
}

void writeStatistics(NOTEHANDLE h, LONG values[KIVO_STAT_COUNT] = nullptr) {
  char fac[32];
  kvToLmbcs(KIVO_STAT_FACILITY, fac, sizeof fac);
  Written w{h, values};
  StatTraverse(fac, nullptr, DisplayTrav, &w);
}

// Brings the document up to date when it is today's document of this server.
bool KIVO_write_stat_proc(StatSearch& ctx, NOTEID id, bool checkOwner) {
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(ctx.hDb, id, 0, &h) != NOERROR) return false;
  if (checkOwner && (dayOf(h, _NOTE_ADDED_TO_FILE) != today() || !isOurs(h, ctx.server))) {
    NSFNoteClose(h);
    return false;
  }
  writeStatistics(h);
  NSFNoteUpdate(h, UPDATE_FORCE);
  NSFNoteClose(h);
  return true;
}

LONG statValue(const char* name) {
  LONG v = 0;
  StatTraverse(
      KIVO_STAT_FACILITY, name,
      [](void* p, char*, char*, WORD type, void* value) -> STATUS {
        if (type == VT_LONG) std::memcpy(p, value, sizeof(LONG));
        return NOERROR;
      },
      &v);
  return v;
}

// On the first write of a new day the counts since the last write still
// belong to the day before: its document of this server gets them, and
// `given` what it got, to be taken off the counters.  Statistics below that
// document's values did not continue from it (the task started afresh) and
// leave it as it is.  False when it got nothing.
bool finishPreviousDay(StatSearch& ctx, LONG given[KIVO_STAT_COUNT]) {
  const DWORD now = today();
  NOTEID last = 0;
  for (NOTEID id : ctx.ids) {
    NOTEHANDLE h = 0;
    if (NSFNoteOpen(ctx.hDb, id, 0, &h) != NOERROR) continue;
    if (dayOf(h, _NOTE_ADDED_TO_FILE) < now && isOurs(h, ctx.server)) last = id;
    NSFNoteClose(h);
  }
  NOTEHANDLE h = 0;
  if (!last || NSFNoteOpen(ctx.hDb, last, 0, &h) != NOERROR) return false;
  bool continues = true;
  for (const char* name : KivoStatNames)
    if (kvItemExists(h, name) && statValue(name) < static_cast<LONG>(NSFItemGetLong(h, name, 0))) continues = false;
  bool done = false;
  if (continues) {
    writeStatistics(h, given);
    done = NSFNoteUpdate(h, UPDATE_FORCE) == NOERROR;
  }
  NSFNoteClose(h);
  return done;
}

// Today's document of this server stored before the one given (note ids
// grow in the order of storing), or 0.
NOTEID firstOfToday(StatSearch& ctx, FORMULAHANDLE hF, NOTEID before) {
  StatSearch found{ctx.hDb, {0}, {}};
  if (NSFSearch(ctx.hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, AddIDUniqueStat, &found, nullptr) != NOERROR)
    return 0;
  std::sort(found.ids.begin(), found.ids.end());
  for (NOTEID id : found.ids) {
    if (id >= before) break;
    NOTEHANDLE h = 0;
    if (NSFNoteOpen(ctx.hDb, id, 0, &h) != NOERROR) continue;
    bool ours = dayOf(h, _NOTE_ADDED_TO_FILE) == today() && isOurs(h, ctx.server);
    NSFNoteClose(h);
    if (ours) return id;
  }
  return 0;
}

// The statistics documents are read and written by one instance at a time:
// the first write of a day gives the counts to the day before and starts the
// new day's, which two instances at once would do twice, the second one
// dropping what was counted in between.  A lock on a file beside the
// databases (let go as its holder ends, however it ends), waited for a few
// seconds at most: an instance that does not get it leaves the documents to
// the one that has it, which writes the same counters of the server.
class LogLock {
 public:
  LogLock() {
    char dir[1024] = {0};
    kvDataDirectory(dir, sizeof dir);
    fd_ = open((std::string(dir) + "/kvstats.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;  // no lock to be had: written unlocked, as by a lone instance
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= until) {
        busy_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LogLock() {
    if (fd_ >= 0) close(fd_);
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  // Another instance holds it.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

bool openLog(DBHANDLE* hDb, FORMULAHANDLE* hF) {
  char name[64];
  kvToLmbcs("kvvlog.nsf", name, sizeof name);
  if (NSFDbOpen(name, hDb) != NOERROR) return false;
  char formula[30];
  kvToLmbcs("Form=\"KIVOSTATS\"", formula, sizeof formula);
  WORD flen = 0, line = 0, col = 0, off = 0, len = 0;
  STATUS cerr = 0;
  if (NSFFormulaCompile(nullptr, 0, formula, static_cast<WORD>(std::strlen(formula)), hF, &flen, &cerr, &line, &col,
                        &off, &len) != NOERROR) {
    NSFDbClose(*hDb);
    return false;
  }
  return true;
}

void writeStat() {
  DBHANDLE hDb = 0;
  FORMULAHANDLE hF = 0;
  if (!openLog(&hDb, &hF)) return;
  StatSearch ctx{hDb, {0}, {}};
  serverName(ctx.server, sizeof ctx.server);
  if (NSFSearch(hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, AddIDUniqueStat, &ctx, nullptr) == NOERROR) {
    std::sort(ctx.ids.begin(), ctx.ids.end());
    bool done = false;
    for (NOTEID id : ctx.ids)
      if (KIVO_write_stat_proc(ctx, id, true)) {
        done = true;
        break;
      }
    if (!done) {
      // A new day (or a first start): the counts start again in a new document
      // of this server.  What the day before got is taken off them; what any
      // instance counted since stays for the new day.
      LONG given[KIVO_STAT_COUNT] = {0};
      if (finishPreviousDay(ctx, given)) {
        for (int i = 0; i < KIVO_STAT_COUNT; ++i)
          if (given[i]) add(i, -given[i]);
      } else {
        for (const char* name : KivoStatNames) StatReset(KIVO_STAT_FACILITY, name);
      }
      NOTEHANDLE h = 0;
      if (NSFNoteCreate(hDb, &h) == NOERROR) {
        char form[32], server[MAXUSERNAME] = {0};
        kvToLmbcs("KIVOSTATS", form, sizeof form);
        kvToLmbcs(ctx.server, server, sizeof server);
        NSFItemSetText(h, "Form", form, MAXWORD);
        NSFItemSetText(h, "Server", server, MAXWORD);
        if (NSFNoteUpdate(h, 0) == NOERROR) {
          NOTEID id = 0;
          NSFNoteGetInfo(h, _NOTE_ID, &id);
          NSFNoteClose(h);
          // Another instance that found no document either may have stored
          // its own first: the day keeps that one, so that only one is there
          // to be written and read back.
          NOTEID first = firstOfToday(ctx, hF, id);
          if (first) {
            NSFNoteDelete(hDb, id, 0);
            KIVO_write_stat_proc(ctx, first, false);
          } else {
            KIVO_write_stat_proc(ctx, id, false);
          }
        } else {
          NSFNoteClose(h);
        }
      }
    }
  }
  OSMemFree(hF);
  NSFDbClose(hDb);
}
}  // namespace

void KIVO_Stats_Add_doc(void) { add(kProcessed, 1); }
void KIVO_Stats_Add_file(void) { add(kFiles, 1); }
void KIVO_Stats_Add_file_size(uint32_t bytes) { add(kAmount, static_cast<LONG>(bytes)); }
void KIVO_Stats_Add_infected_mail(void) { add(kInfMails, 1); }
void KIVO_Stats_Add_infected_file(void) { add(kInfFiles, 1); }
void KIVO_Stats_Add_uncleaned_file(void) { add(kUncleaned, 1); }
void KIVO_Stats_Add_blocked_mails(void) { add(kBlocked, 1); }
void KIVO_Stats_Add_quarantined_file(void) { add(kQuar, 1); }
void KIVO_Stats_Add_deleteded_file(void) { add(kDeleted, 1); }
void KIVO_Stats_Add_macrostrip(void) { add(kMacro, 1); }
void KIVO_Stats_Add_mailsize(uint32_t bytes) { add(kTotal, static_cast<LONG>(bytes)); }
void KIVO_Stats_Add_all_mailsize(uint32_t bytes) { add(kAllAmount, static_cast<LONG>(bytes)); }

void KIVO_init_vxmstats(void) {
  LogLock lock;
  if (lock.busy()) {
    // The holder reads the documents back and writes them.
    for (int i = 0; i < KIVO_STAT_COUNT; ++i) add(i, 0);
    Debug_log("Statistics: written by another instance");
    return;
  }
  DBHANDLE hDb = 0;
  FORMULAHANDLE hF = 0;
  if (!openLog(&hDb, &hF)) {
    for (const char* name : KivoStatNames) setUnique(name, 0);
    return;
  }
  StoredToday stored{{hDb, {0}, {}}};
  serverName(stored.search.server, sizeof stored.search.server);
  NSFSearch(hDb, hF, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, KIVO_read_stat, &stored, nullptr);
  OSMemFree(hF);
  NSFDbClose(hDb);
  // The statistics are the server's, shared by every instance of the task:
  // when they already continue from today's values, another instance is
  // counting into them, and a reset would drop what it counted since its
  // last write.
  for (int i = 0; i < KIVO_STAT_COUNT; ++i) add(i, 0);  // each one there, none changed
  // Without a document of today the write below starts the day: it gives
  // the counts since the last write to the day before when they continue
  // from its document, and takes them off. Set to 0 here, they would be lost
  // where another instance made them.
  bool continues = true;
  for (int i = 0; stored.found && continues && i < KIVO_STAT_COUNT; ++i)
    if (stored.present[i] && statValue(KivoStatNames[i]) < stored.values[i]) continues = false;
  if (!continues) {
    for (int i = 0; i < KIVO_STAT_COUNT; ++i) setUnique(KivoStatNames[i], stored.present[i] ? stored.values[i] : 0);
  }
  writeStat();
}

void KIVO_write_stat(void) {
  LogLock lock;
  if (lock.busy()) {
    Debug_log("Statistics: written by another instance");
    return;
  }
  writeStat();
}
