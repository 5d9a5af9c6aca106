// The router: mail of the router mailboxes to the recipients' mail files,
// each copy once, even across a crash between copying and removing.
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <set>

#include "domsim_server.h"
#include "notes_addin.h"
#include "notes_mq.h"
#include "notes_names.h"
#include "notes_nsf.h"
#include "notes_os.h"
#include "notes_sim.h"
#include "notes_stat.h"
#include "notes_time.h"

namespace domsim_srv {

namespace {

const char* const kWakeQueue = "DOMSIM$ROUTER";

std::string native(const std::string& lmbcs) {
  std::string out(lmbcs.size() * 3 + 1, '\0');
  WORD n = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, lmbcs.data(), static_cast<WORD>(std::min<size_t>(lmbcs.size(), 20000)),
                       out.data(), static_cast<WORD>(std::min<size_t>(out.size() - 1, 65000)));
  out.resize(n);
  return out;
}

std::vector<std::string> entries(NOTEHANDLE note, const char* item) {
  std::vector<std::string> out;
  WORD n = NSFItemGetTextListEntries(note, item);
  char buf[1024];
  for (WORD i = 0; i < n; ++i) {
    WORD len = NSFItemGetTextListEntry(note, item, i, buf, sizeof buf - 1);
    out.emplace_back(buf, len);
  }
  return out;
}

std::string canon(const std::string& n) {
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  if (DNCanonicalize(0, nullptr, n.c_str(), out, MAXUSERNAME, &len) != NOERROR) return n;
  return out;
}

void count(const char* stat) {
  LONG one = 1;
  StatUpdate("Mail", stat, ST_ADDITIVE, VT_LONG, &one);
}

struct Target {
  std::string mailfile;
  std::string reason;      // non-empty: not deliverable
  bool transient = false;  // an error that may pass, not an unknown recipient
};

// Where one recipient's mail goes, through the $Users view of names.nsf.
Target lookup(const std::string& recipient);

// Look-ups of one pass; forgotten whenever names.nsf changes.  The
// directory stays open between passes while its path names the same file,
// so that each pass's look and look-ups take a kept connection instead of
// opening the database anew.
struct Directory {
  std::map<std::string, Target> cache;
  TIMEDATE modified{};
  DBHANDLE kept = NULLHANDLE;
  dev_t kept_dev = 0;
  ino_t kept_ino = 0;
  static bool identity(DBHANDLE db, dev_t* dev, ino_t* ino) {
    char canonical[MAXPATH + 1] = {0}, expanded[MAXPATH + 1] = {0};
    struct stat st {};
    if (NSFDbPathGet(db, canonical, expanded) != NOERROR || ::stat(expanded, &st) != 0) return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
  }
  void release() {
    if (kept) NSFDbClose(kept);
    kept = NULLHANDLE;
  }
  void refresh() {
    DBHANDLE db = NULLHANDLE;
    TIMEDATE data{}, other{};
    dev_t dev = 0;
    ino_t ino = 0;
    if (kept && (!identity(kept, &dev, &ino) || dev != kept_dev || ino != kept_ino)) release();
    if (NSFDbOpen("names.nsf", &db) == NOERROR) {
      NSFDbModifiedTime(db, &data, &other);
      if (!kept && identity(db, &kept_dev, &kept_ino)) {
        kept = db;  // the file it was opened on may be replaced meanwhile: checked again next pass
      } else {
        NSFDbClose(db);
      }
    }
    if (memcmp(&data, &modified, sizeof data) != 0) cache.clear();
    modified = data;
  }
  Target resolve(const std::string& r) {
    std::string key = lower(r);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Target t = lookup(r);
    if (!t.transient) cache[key] = t;
    return t;
  }
};

Directory& directory() {
  static Directory d;
  return d;
}

Target lookup(const std::string& recipient) {
  std::vector<std::string> keys{recipient};
  size_t at = recipient.rfind('@');
  if (at != std::string::npos) {
    std::string ours = ini("Domain");
    if (!ours.empty() && lower(recipient.substr(at + 1)) == lower(ours)) keys.push_back(recipient.substr(0, at));
  }
  for (const auto& key : keys) {
    const char items[] = "MailFile\0MailServer";
    DHANDLE h = NULLHANDLE;
    STATUS s = NAMELookup(nullptr, 0, 1, "$Users", 1, key.c_str(), 2, items, &h);
    if (s != NOERROR) {
      char text[256] = {0};
      OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
      return Target{"", std::string("Directory look-up failed: ") + text, true};
    }
    void* p = OSLockObject(h);
    WORD matches = 0;
    void* name = NAMELocateNextName(p, nullptr, &matches);
    Target t{"", "User not listed in the directory"};
    if (name && matches > 1) {
      t.reason = "Ambiguous name in the directory";
    } else if (name && matches == 1) {
      void* match = NAMELocateNextMatch(p, name, nullptr);
      char file[MAXPATH + 1] = {0}, server[MAXUSERNAME + 1] = {0};
      NAMEGetTextItem(match, 0, 0, file, sizeof file);
      NAMEGetTextItem(match, 1, 0, server, sizeof server);
      if (server[0] && lower(canon(server)) != lower(server_name()))
        t.reason = std::string("No route found to server ") + server;
      else if (!file[0])
        t.reason = "The user has no mail file";
      else
        t = Target{file, ""};
    }
    OSUnlockObject(h);
    OSMemFree(h);
    if (t.reason.empty() || key == keys.back()) return t;
  }
  return Target{"", "User not listed in the directory"};
}

struct Ids {
  std::vector<NOTEID> ids;
};

STATUS LNPUBLIC collect(void* param, SEARCH_MATCH* match, void*) {
  SEARCH_MATCH m;
  memcpy(&m, match, sizeof m);
  if (m.SERetFlags & SE_FMATCH) static_cast<Ids*>(param)->ids.push_back(m.ID.NoteID);
  return NOERROR;
}

std::string abbrev(const std::string& n) {
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  if (DNAbbreviate(0, nullptr, n.c_str(), out, MAXUSERNAME, &len) != NOERROR) return n;
  return out;
}

void non_delivery(const std::string& from, const std::string& to, const std::string& reason) {
  AddInLogMessageText("Router: Unable to deliver message from %s to %s: %s", 0, native(abbrev(from)).c_str(),
                      native(to).c_str(), reason.c_str());
  count("Dead");
}

enum class Copy { Done, Retry };

// The mail files written in one pass: each open, with its copies as one
// transaction; committed before any of their mails leaves the mailbox.
struct Pass {
  std::map<std::string, DBHANDLE> files;  // by lower-case path
  std::set<std::string> failed;           // whose last commit failed
  void commit() {
    for (auto& f : files) {
      if (NotesSimDbBatchEnd(f.second, TRUE) != NOERROR) failed.insert(f.first);
      NSFDbClose(f.second);
    }
    files.clear();
  }
  ~Pass() {
    for (auto& f : files)
      if (f.second) {
        NotesSimDbBatchEnd(f.second, FALSE);
        NSFDbClose(f.second);
      }
  }
};

// Copies the note into one mail file unless a copy (same universal id) is
// already there.  A mail file that cannot be opened or written is tried
// again on a later pass.
Copy deliver_copy(Pass& pass, NOTEHANDLE note, const std::string& mailfile, std::string* reason) {
  std::string key = lower(mailfile);
  auto at = pass.files.find(key);
  DBHANDLE dst = at == pass.files.end() ? NULLHANDLE : at->second;
  if (!dst) {
    STATUS s = NSFDbOpen(mailfile.c_str(), &dst);
    if (s != NOERROR) {
      char text[256] = {0};
      OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
      *reason = "Unable to open mail file " + mailfile + ": " + text;
      return Copy::Retry;
    }
    if ((s = NotesSimDbBatchBegin(dst)) != NOERROR) {
      NSFDbClose(dst);
      char text[256] = {0};
      OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
      *reason = std::string("Unable to write to mail file ") + mailfile + ": " + text;
      return Copy::Retry;
    }
    pass.files[key] = dst;
  }
  ORIGINATORID oid;
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  UNID unid{oid.File, oid.Note};
  NOTEID existing = 0;
  if (NSFDbGetNoteInfoByUNID(dst, &unid, &existing, nullptr, nullptr, nullptr) == NOERROR && existing)
    return Copy::Done;  // delivered before a crash: never twice
  NOTEHANDLE copy = NULLHANDLE;
  STATUS s = NSFNoteCopy(note, &copy);
  if (s == NOERROR) {
    NOTEID zero = 0;
    NSFNoteSetInfo(copy, _NOTE_DB, &dst);
    NSFNoteSetInfo(copy, _NOTE_ID, &zero);
    TIMEDATE now;
    OSCurrentTIMEDATE(&now);
    NSFItemSetTime(copy, "DeliveredDate", &now);
    s = NSFNoteUpdate(copy, UPDATE_FORCE);
    NSFNoteClose(copy);
  }
  if (s != NOERROR) {
    char text[256] = {0};
    OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
    *reason = std::string("Unable to write to mail file ") + mailfile + ": " + text;
    return Copy::Retry;
  }
  return Copy::Done;
}

// A mail that could not be delivered for this long is given up: it stays
// in the mailbox as dead mail with the reason.
int64_t dead_after_seconds() {
  long v = OSGetEnvironmentLong("RouterDeadMailSeconds");
  return v > 0 ? v : 24 * 3600;
}

// Seconds since the note was last changed (released to the router).
int64_t age_seconds(NOTEHANDLE note) {
  TIMEDATE mod{}, now{};
  NSFNoteGetInfo(note, _NOTE_MODIFIED, &mod);
  OSCurrentTIMEDATE(&now);
  return TimeDateDifference(&now, &mod);
}

void mark_dead(NOTEHANDLE note, const std::string& from, const std::string& reason) {
  NSFItemSetText(note, "RoutingState", "DEAD", 4);
  NSFItemSetText(note, "DeadMailReason", reason.c_str(), static_cast<WORD>(std::min<size_t>(reason.size(), 60000)));
  STATUS s = NSFNoteUpdate(note, UPDATE_FORCE);
  if (s != NOERROR) {
    char text[256] = {0};
    OSLoadString(nullptr, ERR(s), text, sizeof text - 1);
    AddInLogMessageText("Router: cannot mark dead mail from %s: %s", 0, native(abbrev(from)).c_str(), text);
    return;
  }
  AddInLogMessageText("Router: dead mail from %s: %s", 0, native(abbrev(from)).c_str(), reason.c_str());
  count("Dead");
}

// Returns 1 when the note was routed (delivered or recorded as dead), 0
// when it stays (held), -1 when it stays to be tried again, 2 when its copies
// are made and it leaves the mailbox once they are on disk (files: the mail
// files they are in).
int route_note(Pass& pass, DBHANDLE box, NOTEID id, std::set<std::string>* files) {
  NOTEHANDLE note = NULLHANDLE;
  if (NSFNoteOpen(box, id, 0, &note) != NOERROR) return 0;
  if (NSFItemIsPresent(note, "RoutingState", 12)) {
    NSFNoteClose(note);
    return 0;  // held: stays until the item goes
  }
  char from[MAXUSERNAME + 1] = {0};
  NSFItemConvertToText(note, "From", from, sizeof from - 1, ',');
  std::vector<std::string> rcpts = entries(note, "Recipients");
  if (rcpts.empty()) non_delivery(from, "(no recipients)", "The message has no recipients");
  std::set<std::string> done;
  bool retry = false;
  std::string retryReason;
  for (const auto& r : rcpts) {
    Target t = directory().resolve(r);
    if (!t.reason.empty() && t.transient) {
      retry = true;
      retryReason = t.reason;
      continue;
    }
    if (!t.reason.empty()) {
      non_delivery(from, r, t.reason);
      continue;
    }
    std::string key = lower(t.mailfile);
    if (done.count(key)) continue;
    std::string reason;
    Copy c = deliver_copy(pass, note, t.mailfile, &reason);
    if (c == Copy::Done) {
      done.insert(key);
      files->insert(key);
    } else {
      retry = true;
      retryReason = reason;
    }
  }
  // Copies made so far are recognised on the next try, so none is doubled.
  if (retry) {
    if (age_seconds(note) >= dead_after_seconds()) {
      pass.commit();  // the copies made are on disk before the mail is given up
      mark_dead(note, from, retryReason);
      NSFNoteClose(note);
      return 1;
    }
    AddInLogMessageText("Router: %s; will retry", 0, retryReason.c_str());
    NSFNoteClose(note);
    return -1;
  }
  NSFNoteClose(note);
  return 2;
}

// Fault switch of the crash tests: notes.ini DomsimRouterCrash "copied N"
// or "removed N" kills the server, as a power cut would, right after the
// N-th group's copies (or its removal from the mailbox) are committed.
void crash_point(const char* point, int group) {
  static const std::string at = ini("DomsimRouterCrash");
  if (!at.empty() && at == std::string(point) + " " + std::to_string(group)) raise(SIGKILL);
}

// Mails delivered together, and leaving a mailbox together.
constexpr size_t kGroup = 32;
// Delivered mails wait in the mailbox this long at most for those the next
// passes deliver, and leave it with them: on a busy road one commit into
// the mailbox serves many mails, instead of one for the few of each pass.
// Fault switch of the tests: notes.ini DomsimRouterRemovalWait (ms) makes
// it longer.
std::chrono::milliseconds removal_wait() {
  static const long ms = OSGetEnvironmentLong("DomsimRouterRemovalWait");
  return std::chrono::milliseconds(ms > 0 ? ms : 20);
}

std::vector<std::string> mailboxes() {
  std::vector<std::string> out{"mail.box"};
  long n = OSGetEnvironmentLong("MAILBOXES");
  for (long i = 1; n > 1 && i <= n && i < 100; ++i) out.push_back("mail" + std::to_string(i) + ".box");
  return out;
}

}  // namespace

// Removes the mails of that mailbox whose copies are all on disk: now, or
// once a group's worth waits, or once the first has waited its while.
void Router::remove(DBHANDLE box, const std::string& name, bool now) {
  auto it = removal_.find(name);
  if (it == removal_.end() || it->second.ids.empty()) return;
  Removal& r = it->second;
  if (!now && r.ids.size() < kGroup && std::chrono::steady_clock::now() - r.since < removal_wait()) return;
  const bool together = r.ids.size() > 1 && NotesSimDbBatchBegin(box) == NOERROR;
  for (NOTEID id : r.ids) NSFNoteDelete(box, id, 0);
  // Not removed: found again on the next pass, its copies recognised.
  if (together && NotesSimDbBatchEnd(box, TRUE) != NOERROR)
    for (NOTEID id : r.ids) retry_[name][id].next = std::chrono::steady_clock::now();
  for (int group : r.groups) crash_point("removed", group);
  r.ids.clear();
  r.groups.clear();
}

int Router::pass() {
  int routed = 0;
  directory().refresh();
  for (const auto& name : mailboxes()) {
    DBHANDLE box = NULLHANDLE;
    if (NSFDbOpen(name.c_str(), &box) != NOERROR) {
      // Mails waiting to leave it are tried again once it opens (their
      // copies recognised), not waited for meanwhile.
      auto it = removal_.find(name);
      if (it != removal_.end()) {
        for (NOTEID id : it->second.ids) retry_[name][id].next = std::chrono::steady_clock::now();
        removal_.erase(it);
      }
      continue;
    }
    Ids ids;
    // The first pass takes every note; later ones what changed since (a
    // held note comes back when its hold is removed).
    auto it = since_.find(name);
    TIMEDATE until{};
    STATUS s = NSFSearch(box, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, it == since_.end() ? nullptr : &it->second,
                         collect, &ids, &until);
    if (s == NOERROR) since_[name] = until;
    // Notes that failed wait 1, 2, 4 ... up to 300 seconds between tries.
    auto now = std::chrono::steady_clock::now();
    std::map<NOTEID, Backoff>& again = retry_[name];
    std::set<NOTEID> waiting;
    for (auto& [id, b] : again)
      if (b.next <= now)
        ids.ids.push_back(id);
      else
        waiting.insert(id);
    std::set<NOTEID> seen;
    auto later = [&](NOTEID id) {
      Backoff& b = again[id];
      b.delay = b.delay.count() == 0 ? std::chrono::seconds(1) : std::min(b.delay * 2, std::chrono::seconds(300));
      b.next = std::chrono::steady_clock::now() + b.delay;
    };
    // Copies of up to 32 mails are committed together per mail file; then
    // the mails whose copies are all on disk leave the mailbox together,
    // with those of the next passes (see remove).  A crash in between
    // leaves mails whose copies are recognised next time.
    Pass batch;
    struct Leaving {
      NOTEID id;
      std::set<std::string> files;
      bool remove;
    };
    std::vector<Leaving> leaving;
    static int groups = 0;
    const std::set<NOTEID>& removing = removal_[name].ids;
    auto finish = [&] {
      batch.commit();
      const int group = leaving.empty() ? 0 : ++groups;
      if (group) crash_point("copied", group);
      Removal& out = removal_[name];
      const size_t before = out.ids.size();
      for (const Leaving& l : leaving) {
        bool ok = true;
        for (const auto& f : l.files) {
          if (batch.failed.count(f))
            ok = false;
          else
            count("Delivered");
        }
        if (!l.remove) continue;
        if (ok) {
          out.ids.insert(l.id);
        } else {
          AddInLogMessageText("Router: Unable to write to a mail file; will retry", 0);
          later(l.id);
          --routed;
        }
      }
      if (out.ids.size() > before) {
        if (before == 0) out.since = std::chrono::steady_clock::now();
        out.groups.push_back(group);
      }
      leaving.clear();
      batch.failed.clear();
    };
    for (NOTEID id : ids.ids) {
      if (stop_) break;
      if (waiting.count(id) || removing.count(id) || !seen.insert(id).second) continue;
      std::set<std::string> files;
      int r = route_note(batch, box, id, &files);
      if (r < 0)
        later(id);
      else
        again.erase(id);
      if (r > 0) ++routed;
      if (!files.empty() || r == 2) leaving.push_back(Leaving{id, files, r == 2});
      if (leaving.size() >= kGroup) {
        finish();
        remove(box, name, false);
      }
    }
    finish();
    remove(box, name, stop_);
    NSFDbClose(box);
  }
  return routed;
}

void Router::start() {
  status_ = AddInCreateStatusLine("Router");
  AddInSetStatusLine(status_, "Idle");
  thread_ = std::thread(&Router::run, this);
}

void Router::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  directory().release();
  if (status_) AddInDeleteStatusLine(status_);
  status_ = 0;
}

void Router::run() {
  MQHANDLE wake = 0;
  MQOpen(kWakeQueue, MQ_OPEN_CREATE, &wake);
  char buf[16];
  while (!stop_) {
    int n = pass();
    if (n > 0) {
      std::string text = "Idle (" + std::to_string(n) + " delivered last pass)";
      AddInSetStatusLine(status_, text.c_str());
    }
    WORD len = 0;
    // Every deposit in a router mailbox wakes the router; the time-out
    // catches what changed without a wake (a hold item removed), and the
    // delivered mails still in a mailbox once their wait is over.
    auto timeout = std::chrono::milliseconds(250);
    for (const auto& [name, r] : removal_)
      if (!r.ids.empty())
        timeout = std::min(timeout, std::max(std::chrono::milliseconds(1),
                                             std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 r.since + removal_wait() - std::chrono::steady_clock::now())));
    if (wake) {
      if (MQGet(wake, buf, sizeof buf, MQ_WAIT_FOR_MSG, static_cast<DWORD>(timeout.count()), &len) == NOERROR)
        while (MQGet(wake, buf, sizeof buf, 0, 0, &len) == NOERROR) {
        }
    } else {
      std::this_thread::sleep_for(timeout);
    }
  }
  // Delivered mails still waiting leave their mailboxes before the router stops.
  for (const auto& [name, r] : removal_) {
    DBHANDLE box = NULLHANDLE;
    if (r.ids.empty() || NSFDbOpen(name.c_str(), &box) != NOERROR) continue;
    remove(box, name, true);
    NSFDbClose(box);
  }
  if (wake) MQClose(wake, 0);
}

}  // namespace domsim_srv
