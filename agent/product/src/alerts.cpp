// Outbreak alerts: a list of sessions, each with a thread that waits for the
// alert's end and then removes the session and the rule set it installed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "entalert.h"
#include "entconfig.h"
#include "entinfo.h"
#include "entlog.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entscan.h"
#include "entsettings.h"
#include "entthread.h"
#include "entutil.h"

// Keeps a list of alert sessions behind one mutex, together with an event that is set while the
// list is empty. A session is linked in by a start command, by a blocking configuration or by the
// scan of stored rule sets at start-up, and is then handed to its own thread. That thread waits
// for the end time, a stop request or the agent's stop, and takes the session out through
// dropSession, which frees it. initAlertList has to run before the other entries, since it makes
// the mutex and the event and sorts the attribute table. destroyAlertList comes last and waits
// until the list is empty.
void enSetEntityStop();

// Allocated zeroed and owned by the list from link to unlinkSession. Once the session's thread
// runs, its fields are read and changed under alertList.mutex, because setAlertBlocking and
// stopAlert reach into the same session from other threads.
struct _AlertSessionInfo {
  wchar_t alertId[64];
  // Empty text means the alert counts from the current time.
  wchar_t issueTime[32];
  // In minutes, added to the issue time; 0 makes the issue time itself the end, which is how
  // restarted sessions are stored.
  int duration;
  // The session's rule set document, or 0 when it has none.
  NOTEID noteId;
  en_timer_t timer;
  // Set when the time has run out or stopAlert asked for the end. It also decides in dropSession
  // whether the rule set is removed or kept for the next start.
  int ended;
  _AlertSessionInfo *next;
  _AlertSessionInfo *previous;
};

namespace {

const int kEvtAlert = 0x04000011, kEvtConfig = 0x04000010, kPolicy = 21;
const int kNotInList = 0x70010001;

// The count and the event move together: link resets the event when the count leaves 0 and
// unlinkSession sets it when the count is back at 0. A change to one without the other leaves
// waitListEmpty hanging or lets it through too early.
struct {
  _AlertSessionInfo *first;
  pthread_mutex_t mutex;
  int count;
  en_event_t empty;
} alertList;

struct AttrInfo {
  int id;
  const char *name;
};

// The order written here doesn't matter, because attrSort puts the names in order before attr
// searches them. The ids go unchanged to changeOPPvalue; the entry with -1 is found by name but
// skipped by buildRuleSet.
AttrInfo AttrInfoArray[] = {
    {-1, "EnableFilterRules"},        {1, "Active"},
    {2, "FromDomain"},                {3, "ToDomain"},
    {4, "Action"},                    {5, "AttachmentFilter_RealType"},
    {6, "AttachmentFilter_Filemask"}, {7, "DoBackup"},
    {8, "ContentFilter_Body"},        {9, "ContentFilter_Subject"},
    {10, "ContentFilter_Attachments"},
};
const size_t kAttrCount = sizeof AttrInfoArray / sizeof AttrInfoArray[0];

void logAt(int level, const char *func, const std::string &text, int code) {
  EN_Logger(level, __FILE__, __LINE__, func, text.c_str(), code);
}

// Meant for log lines: a character from 0x80 up becomes '?', the text is cut after max characters,
// and a null pointer gives an empty string.
std::string narrow(const wchar_t *w, size_t max = 63) {
  std::string out;
  for (size_t i = 0; w && w[i] && i < max; i++) out += w[i] < 0x80 ? static_cast<char>(w[i]) : '?';
  return out;
}

// A parameter of the command document as wide text; false when absent.
bool parameter(const char *xml, const wchar_t *name, wchar_t *out, unsigned bytes) {
  // The capacity is counted in characters, not bytes, so a wchar_t[64] gives 64. The lookup gets
  // its address and may change it, which is why the terminator below is placed from bytes again.
  unsigned cap = bytes / sizeof(wchar_t);
  out[0] = 0;
  if (!xml || EN_LookUpParameter(xml, name, out, &cap) != 0) {
    out[0] = 0;
    return false;
  }
  out[bytes / sizeof(wchar_t) - 1] = 0;
  return true;
}

// The fallback stands in for empty text alone. Text that doesn't begin with a number gives 0 from
// wcstol, so the alert would end at its issue time.
int minutes(const wchar_t *text, int fallback) {
  if (!text[0]) return fallback;
  return static_cast<int>(wcstol(text, nullptr, 10));
}

// Issue time plus the duration, in calendar seconds; false when the time
// text cannot be read.
bool endTime(const _AlertSessionInfo *s, long *end) {
  // The duration is widened to long before the multiplication, so where long is wider than int a
  // large number of minutes doesn't overflow. With 2880 minutes the end lies 172,800 seconds after
  // the issue time.
  long issued = 0;
  if (s->issueTime[0]) {
    if (convertTimeStrToTimeObj(s->issueTime, &issued) != 0) return false;
  } else if (getSystemTimeAsTimeObj(&issued) != 0) {
    return false;
  }
  *end = issued + static_cast<long>(s->duration) * 60;
  return true;
}

// wcsncpy writes no terminator when the source fills the field, so each last element is set by
// hand. The note id, the timer and the links are left alone, which lets setAlertBlocking refill a
// session that is already running.
void fill(_AlertSessionInfo *s, const wchar_t *id, const wchar_t *issueTime, int duration) {
  wcsncpy(s->alertId, id ? id : L"", 63);
  s->alertId[63] = 0;
  wcsncpy(s->issueTime, issueTime ? issueTime : L"", 31);
  s->issueTime[31] = 0;
  s->duration = duration;
}

// Under the list mutex.
void link(_AlertSessionInfo *s) {
  if (alertList.count == 0) EN_event_reset(&alertList.empty);
  alertList.count++;
  s->next = alertList.first;
  s->previous = nullptr;
  if (alertList.first) alertList.first->previous = s;
  alertList.first = s;
}

// The caller holds the list mutex and still owns the memory afterwards. The event is set here when
// the last session goes, so anything that must be finished before a waiter moves on has to be done
// before this call.
void unlinkSession(_AlertSessionInfo *s) {
  if (s->previous)
    s->previous->next = s->next;
  else
    alertList.first = s->next;
  if (s->next) s->next->previous = s->previous;
  alertList.count--;
  if (alertList.count == 0) EN_event_set(&alertList.empty);
}

// The last session sets the event while it still holds the list's mutex:
// taking the mutex once more makes sure it has let go before it is destroyed.
void waitListEmpty() {
  EN_event_wait(&alertList.empty, -1);
  EN_mutex_lock(&alertList.mutex);
  EN_mutex_unlock(&alertList.mutex);
}

int dropSession(_AlertSessionInfo *session, const char *func, const std::string *id);

// Call it under the list mutex; the pointer is good just as long as the mutex is held, since the
// session's thread may free it. The comparison respects case. addAlertInfo doesn't refuse a
// repeated id, and link adds at the head, so the newest of several equal ids is found.
_AlertSessionInfo *find(const wchar_t *id) {
  for (_AlertSessionInfo *s = alertList.first; s; s = s->next)
    if (wcscmp(s->alertId, id) == 0) return s;
  return nullptr;
}

// Runs one session to its end. Each path, a failed start included, leads to dropSession, because
// the list would otherwise never become empty.
void *alertThread(void *arg) {
  _AlertSessionInfo *s = static_cast<_AlertSessionInfo *>(arg);
  // When setAlertBlocking made this session it still holds the mutex, so the thread waits here
  // until the rule set has been built or has failed.
  EN_mutex_lock(&alertList.mutex);
  std::string id = narrow(s->alertId);
  long end = 0;
  bool ok = endTime(s, &end);
  // Started under the mutex because setAlertBlocking may move the due time of this same timer as
  // soon as the mutex is free.
  int rc = ok ? EN_timer_init(&s->timer, end, 0, EN_TIMER_START) : -1;
  EN_mutex_unlock(&alertList.mutex);
  if (!ok) {
    logAt(EN_LOG_FATAL, __func__, "Failed to get issue time as binary object, Alert ID:" + id, 0);
  } else if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create timer, Alert ID:" + id, rc);
  } else {
    for (;;) {
      // The due time may move under the list mutex while this waits.
      EN_mutex_lock(&alertList.mutex);
      // The wait runs on a copy so that the mutex is free meanwhile. The limit of 1000 ms brings
      // the loop back about once a second to look at the stop flags.
      en_timer_t timer = s->timer;
      EN_mutex_unlock(&alertList.mutex);
      rc = EN_timer_wait(&timer, 1000);
      if (rc == 0) {
        EN_mutex_lock(&alertList.mutex);
        // The copy may have run out although the shared timer was moved on. If the end went from
        // 12:00 to 14:00 during the wait, the two due times differ and the loop waits again with a
        // fresh copy. Check and flag share one lock, so no move can slip in between them.
        bool moved = s->timer.next != timer.next;
        if (!moved) s->ended = 1;
        EN_mutex_unlock(&alertList.mutex);
        if (moved) continue;
        logAt(EN_LOG_DEBUG, __func__, "Red Alert expired, Alert ID:" + id, 0);
        break;
      }
      // A timeout is the normal case and falls through to the flags; another code stops the whole
      // agent. The ended flag isn't set here, so a rule set outlives this kind of exit.
      if (rc != EN_ERR_TIMEOUT) {
        logAt(EN_LOG_FATAL, __func__, "Failed to wait timer, Alert ID:" + id, rc);
        DoStopEntity();
        break;
      }
      EN_mutex_lock(&alertList.mutex);
      int stopped = s->ended;
      EN_mutex_unlock(&alertList.mutex);
      if (stopped || ShouldStopEntity()) {
        logAt(EN_LOG_DEBUG, __func__, "Terminating expiration time thread, Alert ID:" + id, 0);
        break;
      }
    }
    EN_mutex_lock(&alertList.mutex);
    // Reached just when EN_timer_init succeeded; the two failure branches above have no timer to
    // destroy.
    EN_timer_destroy(&s->timer);
    EN_mutex_unlock(&alertList.mutex);
  }
  // The session is freed in this call, so s must not be used after it. The id is a copy of its own
  // and stays valid for the log lines.
  dropSession(s, __func__, &id);
  return nullptr;
}

// Called by processDocEx for a stored rule set document; context points to the counter of
// restarted sessions. A document that can't be read returns its error, while a session that can't
// be added or started is passed over with NOERROR.
STATUS readAlertSessionInfoProc(void *searchContext, DWORD noteId) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  int *restarted = static_cast<int *>(ctx->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(ctx->database, noteId, 0, &note);
  if (s != NOERROR) return s;
  wchar_t id[64] = {0};
  // One character less than the array holds, so the last element stays zero from the
  // initialisation and ends the text.
  WORD size = sizeof id - sizeof(wchar_t);
  s = GetItemValueEx(note, "OppAlertId", id, &size, ';', EN_XLATE_LMBCS_TO_WIDE);
  TIMEDATE expiration;
  if (s == NOERROR) s = GetTimeItemValueEx(note, "OppRuleExpiration", &expiration);
  NSFNoteClose(note);
  if (s != NOERROR) return s;
  TIME t;
  memset(&t, 0, sizeof t);
  t.GM = expiration;
  // Zone and daylight saving are 0 here as in buildRuleSet, so turning the time into text and back
  // uses the same offset.
  t.zone = 0;
  t.dst = 0;
  TimeGMToLocalZone(&t);
  wchar_t issue[32];
  swprintf(issue, 32, L"%d-%d-%d %d:%d:%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  _AlertSessionInfo *session = nullptr;
  // The stored expiration is passed as the issue time with a duration of 0, so endTime gives back
  // the expiration itself.
  if (addAlertInfo(id, issue, 0, &session) != 0) return NOERROR;
  EN_mutex_lock(&alertList.mutex);
  // Has to be set before the thread exists: an alert that is already over ends at once, and
  // dropSession needs the id to remove the rule set.
  session->noteId = noteId;
  EN_mutex_unlock(&alertList.mutex);
  if (EN_thread_create(alertThread, session, nullptr) == 0)
    (*restarted)++;
  else
    removeAlertInfo(session);
  return NOERROR;
}

void attrSort() {
  qsort(AttrInfoArray, kAttrCount, sizeof(AttrInfo), AttrCompare);
}

// Gives null for an unknown name. The table must have been sorted by attrSort with the same
// comparison, or bsearch misses entries.
const AttrInfo *attr(const char *name) {
  AttrInfo key = {0, name};
  return static_cast<const AttrInfo *>(bsearch(&key, AttrInfoArray, kAttrCount, sizeof(AttrInfo), AttrCompare));
}

bool yes(const wchar_t *v) { return wcscasecmp(v, L"true") == 0 || wcscasecmp(v, L"yes") == 0; }

// Under the list mutex, in a Notes environment: a new rule set for the session.
int buildRuleSet(_AlertSessionInfo *s, int count, const _ConfInfoEx *attributes) {
  if (s->noteId) removeOPPRuleset(s->noteId);
  // Cleared at once, so that a failure in startnewOPPRuleset doesn't leave the session with the id
  // of the rule set just removed.
  s->noteId = 0;
  _OPP *h = nullptr;
  NOTEID id = 0;
  STATUS st = startnewOPPRuleset(&h, &id);
  if (st != NOERROR) return static_cast<int>(EN_NOTES_FAILURE + st);
  s->noteId = id;
  TIME t;
  memset(&t, 0, sizeof t);
  int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
  // Parts that can't be read keep the value 0 from the line above.
  if (s->issueTime[0]) swscanf(s->issueTime, L"%d-%d-%d %d:%d:%d", &y, &mo, &d, &hh, &mi, &ss);
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = hh;
  t.minute = mi;
  t.second = ss;
  t.zone = 0;
  t.dst = 0;
  TimeLocalToGM(&t);
  TIMEDATE expiration = t.GM;
  // Without an issue time the alert counts from now, as its session does.
  if (!s->issueTime[0]) OSCurrentTIMEDATE(&expiration);
  // The third argument is in minutes: 90 moves 14:00 to 15:30. From here each step runs just while
  // st is NOERROR, so the first error is the one that is returned.
  st = TimeDateAdjust(&expiration, 0, s->duration, 0, 0, 0, 0);
  if (st == NOERROR) st = changeOPPvalue(h, OPP_EXPIRATION, &expiration);
  if (st == NOERROR) st = changeOPPvalue(h, OPP_ALERT_ID, s->alertId);
  for (int i = 0; st == NOERROR && i < count; i++) {
    const wchar_t *v = attributes[i].value;
    // An attribute without a value is passed over, not written as empty text.
    if (!attributes[i].name || !v || !v[0]) continue;
    const AttrInfo *a = attr(attributes[i].name);
    if (!a || a->id < 1 || a->id > 10) continue;
    int n = 0;
    // changeOPPvalue takes an untyped value, so the kind of pointer has to fit the id: an int for
    // the two flags and the action, wide text for the filters and domains.
    switch (a->id) {
      case OPP_ACTIVE:
      case OPP_BACKUP:
        n = yes(v) ? 1 : 0;
        st = changeOPPvalue(h, a->id, &n);
        break;
      case OPP_ACTION:
        n = static_cast<int>(wcstol(v, nullptr, 10));
        st = changeOPPvalue(h, a->id, &n);
        break;
      default:
        st = changeOPPvalue(h, a->id, v);
    }
  }
  if (st != NOERROR) {
    // The unfinished rule set is dropped and its id forgotten, so dropSession won't try to remove
    // it later.
    abortOPPRuleset(h);
    s->noteId = 0;
    return static_cast<int>(EN_NOTES_FAILURE + st);
  }
  st = endOPPRuleset(h);
  if (st != NOERROR) return static_cast<int>(EN_NOTES_FAILURE + st);
  return putConfigUpdateMsg();
}

int track(const char *id, int command, int status, int event, const wchar_t *reason, const wchar_t *description,
          const char *xml) {
  return sendTrackingLog(id, command, status, event, kPolicy, reason, 10, description, xml);
}

}  // namespace

extern "C" {

// Used by both qsort and bsearch, so a change here alters the sorting and the search together.
// Case is ignored. Names must not be null; buildRuleSet skips such attributes before it searches.
int AttrCompare(const void *a, const void *b) {
  return strcasecmp(static_cast<const AttrInfo *>(a)->name, static_cast<const AttrInfo *>(b)->name);
}

int alertSessionCount(void) {
  EN_mutex_lock(&alertList.mutex);
  int n = alertList.count;
  EN_mutex_unlock(&alertList.mutex);
  return n;
}

// Links a session but starts no thread. The caller must either start alertThread for it or hand it
// to removeAlertInfo, since otherwise waitListEmpty would not return.
int addAlertInfo(const wchar_t *alertId, const wchar_t *issueTime, int duration, _AlertSessionInfo **session) {
  EN_mutex_lock(&alertList.mutex);
  _AlertSessionInfo *s = static_cast<_AlertSessionInfo *>(calloc(1, sizeof(_AlertSessionInfo)));
  if (!s) {
    EN_mutex_unlock(&alertList.mutex);
    return EN_ERR_NO_MEMORY;
  }
  fill(s, alertId, issueTime, duration);
  link(s);
  if (session) *session = s;
  EN_mutex_unlock(&alertList.mutex);
  return 0;
}

}  // extern "C"

namespace {

// Removes a session (and the rule set of one that ran to its end). A
// session's own thread gives its id: the outcome is logged before the
// session leaves the list, since the empty list is what the start and the
// shut-down wait for.
int dropSession(_AlertSessionInfo *session, const char *func, const std::string *id) {
  // Held to the end, through the Notes calls too, so other users of the list wait for them. The
  // search compares addresses and doesn't look into the session before it is found in the list.
  EN_mutex_lock(&alertList.mutex);
  _AlertSessionInfo *s = alertList.first;
  while (s && s != session) s = s->next;
  if (!s) {
    if (id) logAt(EN_LOG_FATAL, func, "Failed to remove alert info, Alert ID:" + *id, kNotInList);
    EN_mutex_unlock(&alertList.mutex);
    return kNotInList;
  }
  int result = 0;
  // A session ended only by the agent's stop keeps its rule set for the next start.
  if (s->noteId && s->ended) {
    _vx_bool notesInit = 0;
    result = InitNotesAPIEnv(&notesInit);
    if (result == 0) {
      STATUS st = removeOPPRuleset(s->noteId);
      // A failed removal is reported but doesn't keep the session: it leaves the list in either
      // case, because a waiter depends on that.
      result = st != NOERROR ? static_cast<int>(EN_NOTES_FAILURE + st) : putConfigUpdateMsg();
      if (notesInit) TermNotesAPIEnv();
    }
  }
  if (id && result != 0)
    logAt(EN_LOG_FATAL, func, "Failed to remove alert info, Alert ID:" + *id, result);
  else if (id)
    logAt(EN_LOG_DEBUG, func, "Red Alert has been stop sucessfully, Alert ID:" + *id, 0);
  s->noteId = 0;
  unlinkSession(s);
  free(s);
  EN_mutex_unlock(&alertList.mutex);
  return result;
}

}  // namespace

extern "C" {

// For a session whose thread could not be started. Without an id nothing is logged, and as ended
// is normally still 0 the stored rule set stays.
int removeAlertInfo(_AlertSessionInfo *session) { return dropSession(session, nullptr, nullptr); }

// Sets the flag and returns at once; the session's thread sees it within about a second and does
// the removal. After the unlock s is compared with null and not followed, since the session may be
// gone by then.
int stopAlert(const wchar_t *alertId) {
  EN_mutex_lock(&alertList.mutex);
  _AlertSessionInfo *s = alertId ? find(alertId) : nullptr;
  if (s) s->ended = 1;
  EN_mutex_unlock(&alertList.mutex);
  return s ? 0 : kNotInList;
}

int setAlertBlocking(const wchar_t *alertId, const wchar_t *issueTime, int duration, int count,
                     const _ConfInfoEx *attributes) {
  // Held over the whole change, so the session can't be dropped between finding it and giving it
  // the new rule set.
  EN_mutex_lock(&alertList.mutex);
  _AlertSessionInfo *s = find(alertId);
  int rc = 0;
  if (s) {
    fill(s, alertId, issueTime, duration);
    long end = 0;
    // A known alert keeps its thread and its note id: the timer is moved, which alertThread
    // notices by comparing due times, and buildRuleSet replaces the old rule set.
    if (!endTime(s, &end))
      rc = -1;
    else
      rc = EN_timer_set_duetime(&s->timer, end);
  } else {
    s = static_cast<_AlertSessionInfo *>(calloc(1, sizeof(_AlertSessionInfo)));
    if (!s) {
      rc = EN_ERR_NO_MEMORY;
    } else {
      fill(s, alertId, issueTime, duration);
      link(s);
      rc = EN_thread_create(alertThread, s, nullptr);
      if (rc != 0) {
        // Undone by hand because dropSession takes the mutex, which is already held here. No
        // thread exists that could use the session.
        unlinkSession(s);
        free(s);
        s = nullptr;
      }
    }
  }
  if (rc == 0) {
    _vx_bool notesInit = 0;
    rc = InitNotesAPIEnv(&notesInit);
    if (rc == 0) {
      rc = buildRuleSet(s, count, attributes);
      if (notesInit) TermNotesAPIEnv();
    }
  }
  EN_mutex_unlock(&alertList.mutex);
  return rc;
}

// On success the entry owns a new buffer, which freeConfInfoExList releases. On failure the value
// is left as it was.
int getConfInfoExValue(const char *commandXml, _ConfInfoEx *entry) {
  if (!entry || !entry->name) return -1;
  wchar_t name[80] = {0};
  size_t n = mbstowcs(name, entry->name, 79);
  if (n == 0 || n == static_cast<size_t>(-1)) return -1;
  unsigned cap = 80;
  wchar_t *value = static_cast<wchar_t *>(calloc(cap + 1, sizeof(wchar_t)));
  if (!value) return -1;
  int rc = EN_LookUpGroupParameter(commandXml, name, value, &cap);
  // Too small: the size needed comes back (-2301, or -5 from the reader).
  if ((rc == -2301 || rc == -5) && cap > 80 && cap < (1u << 20)) {
    free(value);
    // The new capacity lies between 81 and 1,048,575 characters; the extra zeroed element keeps
    // the text terminated. There is one retry, with no further growth.
    value = static_cast<wchar_t *>(calloc(cap + 1, sizeof(wchar_t)));
    if (!value) return -1;
    rc = EN_LookUpGroupParameter(commandXml, name, value, &cap);
  }
  if (rc != 0) {
    free(value);
    return -1;
  }
  entry->value = value;
  return 0;
}

// Frees the values but not the names, which belong to the caller's pairs. Entries that were never
// filled are null from calloc, and free accepts that.
void freeConfInfoExList(int count, _ConfInfoEx *list) {
  if (!list) return;
  for (int i = 0; i < count; i++) free(list[i].value);
  free(list);
}

int initAlertList(void) {
  // Comes before the stored rule sets are read, so the table is in order before sessions exist.
  attrSort();
  alertList.first = nullptr;
  alertList.count = 0;
  int rc = EN_mutex_init(&alertList.mutex);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create list access mutex", rc);
    return rc;
  }
  rc = EN_event_init(&alertList.empty, 0);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create List-Empty event", rc);
    EN_mutex_destroy(&alertList.mutex);
    return rc;
  }
  // The new list is empty, so the event must start as set; without this, destroyAlertList would
  // wait forever if no alert ever came.
  EN_event_set(&alertList.empty);
  int restarted = 0;
  char formula[64];
  snprintf(formula, sizeof formula, "Form='%s'&@IsAvailable(%s)", "Filter", "OPP");
  rc = processDocEx(&restarted, readAlertSessionInfoProc, EN_KVCONF_DB, formula, nullptr, nullptr, 1);
  // Having no stored rule sets is not a failure: the function goes on and returns 0.
  if (rc == EN_NO_DOCUMENT) {
    logAt(EN_LOG_DEBUG, __func__, "No existent OPP ruleset docs found", 0);
  } else if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to read existent OPP ruleset docs", rc);
    // Sessions restarted before the failure end with the stop flag and
    // remove themselves; the list stays usable until the last has.
    if (restarted) {
      enSetEntityStop();
      waitListEmpty();
    }
    EN_event_destroy(&alertList.empty);
    EN_mutex_destroy(&alertList.mutex);
    return rc;
  }
  if (restarted) {
    char line[64];
    snprintf(line, sizeof line, "%d Alert Session(s) restarted", restarted);
    logAt(EN_LOG_INFO, __func__, line, 0);
  }
  logAt(EN_LOG_DEBUG, __func__, "Alert List has been created successfully", 0);
  return 0;
}

// Returns when the last session's thread has removed it. Unless the agent's stop flag is raised
// first, that can take as long as the longest alert. No session may be added from here on.
void destroyAlertList(void) {
  waitListEmpty();
  EN_event_destroy(&alertList.empty);
  EN_mutex_destroy(&alertList.mutex);
  logAt(EN_LOG_DEBUG, __func__, "Alert List has been destroyed successfully", 0);
}

int EN_startRedAlert(int, const char *commandXml) {
  wchar_t id[64], issue[32], duration[32];
  _AlertSessionInfo *s = nullptr;
  if (!parameter(commandXml, L"RedAlertID", id, sizeof id) || !id[0]) {
    logAt(EN_LOG_FATAL, __func__, "AlertID not found in original XML message", 0);
  } else {
    parameter(commandXml, L"IssueTime", issue, sizeof issue);
    parameter(commandXml, L"MaxOutbreakDuration", duration, sizeof duration);
    // Without a duration the alert lasts 2880 minutes, two days; without an issue time it counts
    // from now.
    if (addAlertInfo(id, issue, minutes(duration, 2880), &s) != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to add alert info in the list", 0);
    } else if (EN_thread_create(alertThread, s, nullptr) != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to start thread", 0);
      removeAlertInfo(s);
    } else {
      track(nullptr, 2111, 3, kEvtAlert, wSuccessResultCode, wRedAlertStartedLogText, commandXml);
      return 0;
    }
  }
  track(nullptr, 2111, 1, kEvtAlert, wFailResultCode, wFailedToStartRedAlertLogText, commandXml);
  return -1;
}

int EN_stopRedAlert(int, const char *commandXml) {
  wchar_t id[1024];
  if (!parameter(commandXml, L"RedAlertID", id, sizeof id) || !id[0]) {
    logAt(EN_LOG_FATAL, __func__, "AlertID not found in original XML message", 0);
    track(nullptr, 2113, 1, kEvtAlert, wFailResultCode, wFailedToTerminateRedAlertLogText, commandXml);
    return -1;
  }
  id[63] = 0;  // session ids hold 63 characters
  // An alert that has already ended is no longer in the list. That is logged, and the command
  // still reports success.
  if (stopAlert(id) != 0) logAt(EN_LOG_FATAL, __func__, "Failed to terminate Red Alert", 0);
  track(nullptr, 2113, 3, kEvtAlert, wSuccessResultCode, wRedAlertTerminatedLogText, commandXml);
  return 0;
}

int EN_setBlockConfPair(int, int count, const ConfInfo *pairs, const char *trackingId) {
  uint32_t size = 32768;
  std::vector<char> xml(size + 1, 0);
  int rc = EN_GetCommandXML(trackingId, xml.data(), &size);
  // On -2301 the size needed has come back in size. It is tried once more if below 16 MB, with one
  // zero byte added as terminator.
  if (rc == -2301 && size > 0 && size < (1u << 24)) {
    xml.assign(size + 1, 0);
    rc = EN_GetCommandXML(trackingId, xml.data(), &size);
  }
  _ConfInfoEx *list = nullptr;
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to get original XML message", rc);
  } else {
    wchar_t id[64], issue[32], duration[32];
    if (!parameter(xml.data(), L"RedAlertID", id, sizeof id) || !id[0]) {
      logAt(EN_LOG_FATAL, __func__, "AlertID not found in original XML message", 0);
      rc = -1;
    } else {
      parameter(xml.data(), L"IssueTime", issue, sizeof issue);
      parameter(xml.data(), L"MaxOutbreakPreventionPolicyDuration", duration, sizeof duration);
      int n = count > 0 && pairs ? count : 0;
      // At least one element is requested, because calloc may return null for zero elements and
      // that would look like a lack of memory.
      list = static_cast<_ConfInfoEx *>(calloc(n ? n : 1, sizeof(_ConfInfoEx)));
      if (!list) {
        logAt(EN_LOG_FATAL, __func__, "Failed to allocate memory for OPP parameters in unicode", 0);
        rc = -1;
      }
      for (int i = 0; rc == 0 && i < n; i++) {
        // The name is borrowed from the caller's pair, not copied. One value that can't be read
        // gives up the whole command before the session list is touched.
        list[i].name = pairs[i].name;
        if (getConfInfoExValue(xml.data(), &list[i]) != 0) {
          logAt(EN_LOG_FATAL, __func__, "Failed to get OPP parameters from XML message", 0);
          rc = -1;
        }
      }
      if (rc == 0) {
        rc = setAlertBlocking(id, issue, minutes(duration, 2880), n, list);
        if (rc == 0) {
          track(trackingId, 1009, 3, kEvtConfig, wSuccessResultCode, wBlockingConfigChangedLogText, nullptr);
          freeConfInfoExList(n, list);
          return 0;
        }
        logAt(EN_LOG_FATAL, __func__, "Failed to set Alert Blocking", rc);
      }
      freeConfInfoExList(n, list);
    }
  }
  track(trackingId, 1009, 1, kEvtConfig, wFailResultCode, wFailedToChangeBlockingConfigLogText, nullptr);
  return -1;
}

}  // extern "C"
