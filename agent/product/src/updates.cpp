// Pattern and engine update requests: accepted on the agent's handler
// threads, carried out one after the other by the update handler, which
// writes the update task's settings, starts the task and reads back what it
// recorded in the download area.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "entcommands.h"
#include "entinfo.h"
#include "entlog.h"
#include "entlogger.h"
#include "entnotes.h"
#include "entscan.h"
#include "entsettings.h"
#include "entthread.h"
#include "keywords.h"

namespace {

// The two command numbers that putUpdateRequestInQueue accepts; it refuses other numbers with -1.
// The number also travels as the queue message's type, so the handler can name the right command
// in its tracking logs.
const int kPattern = 1101, kEngine = 1103;
const int kEvtUpdate = 0x04000001;
const int kCompEngine = 1, kCompPattern = 3;

// Pause between starting the task and first asking whether it runs. Atomic because
// enSetUpdateWaitMs may write it while the handler thread reads it.
std::atomic<int> updateWaitMs{5000};

// Numeric copy of one engine entry. The version text is converted when the request is queued, so
// the handler needs nothing from the caller's list.
struct EngineVersion {
  int engineType;
  double version;
};

// Both pointers lead into the UpdateRecord that holds this request. They are never freed on their
// own and are invalid once that record is freed.
struct UpdateRequest {
  int component;
  const char *location;
  int countOrNumber;  // engines: the entries; patterns: the pattern number
  int ruleNumber;
  EngineVersion *entries;  // engines only: count entries, in the same record
};

// One calloc block from putUpdateRequestInQueue. The zeroed memory keeps trackingId terminated, as
// at most 63 characters are copied into its 64 bytes.
struct UpdateRecord {
  int32_t argument;
  char trackingId[64];
  UpdateRequest request;  // the entries follow, then the location text
};

// Shared by the threads that queue requests and the handler thread. The handler sets ended as its
// last act, after which terminateUpdateHandler may destroy both members.
struct {
  en_queue_t queue;
  en_event_t ended;
} handlerInfo;

// What the download area holds, read by readComponentsVersion.
struct FoundVersions {
  int pattern;
  int rules;
  double engine;
};

void logAt(int level, const char *func, const std::string &text, int code) {
  EN_Logger(level, __FILE__, __LINE__, func, text.c_str(), code);
}

// Decides whether a failed request ends the whole agent. -1 becomes 0xFFFFFFFF, outside the range,
// so a plain "not updated" does not. EN_NO_DOCUMENT does: it can come from the settings step when
// kvconf.nsf has no PatternUpdate document.
bool stopsTheAgent(int code) {
  unsigned c = static_cast<unsigned>(code);
  return (c >= 0x70000000u && c <= 0x7000FFFFu) || c == EN_NO_DOCUMENT;
}

// Statuses used here are 1 for failure, 3 for success, 4 for accepted and in progress, and 5 for
// skipped.
int track(const char *id, int command, int status, int component, const wchar_t *reason,
          const wchar_t *description) {
  return sendTrackingLog(id, command, status, kEvtUpdate, component, reason, 10, description, nullptr);
}

// 0 stands for an engine type without a code; checkComponentUpdate then gives up before it
// searches.
int platformCode(int engineType) {
  switch (engineType) {
    case 4: return 1;
    case 65536: return 2;
    case 1024: return 3;
    case 1048576: return 4;
    case 131072: return 6;
    default: return 0;
  }
}

int productEngineType() {
  ProductInfo info;
  ProductInfoRead(&info);
  return info.engineType;
}

// Waits while the update task runs; false when the stop flag ended the wait.
bool waitForTaskEnd() {
  // The stop flag is looked at only while the task runs, once a second. With no task running the
  // result is true even after a stop was requested.
  while (IsTaskRunning(EN_TASK_SIGPULL)) {
    if (ShouldStopEntity()) return false;
    EN_thread_sleep(1000);
  }
  return true;
}

const wchar_t *notUpdatedText(int component) {
  return component == kCompEngine ? wEngineNotUpdatedLogText : wPatternNotUpdatedLogText;
}

// Called through processDocEx with the request as context. The status is carried from step to
// step: after the first failure the remaining steps and the save are skipped, so the stored
// document stays unchanged, while the note is still closed.
STATUS modifyUpdateConfigDoc(void *searchContext, DWORD noteId) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  const UpdateRequest *req = static_cast<const UpdateRequest *>(ctx->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(ctx->database, noteId, 0, &note);
  if (s != NOERROR) return s;
  if (req->component == kCompEngine) {
    s = SetBitFieldItemValue(note, "Components", 4);
    if (s == NOERROR) s = SetIntAsTextItemValue(note, "ScanEngineServer", 3);
    if (s == NOERROR) s = SetIntAsTextItemValue(note, "OS", platformCode(productEngineType()));
  } else {
    s = SetBitFieldItemValue(note, "Components", 10);
    if (s == NOERROR) s = SetIntAsTextItemValue(note, "PatternServer", 3);
  }
  // A request brings no proxy values, so those of an earlier configuration are removed before the
  // task reads the document.
  static const char *const proxy[] = {"ProxyTyp",       "ProxyIPNumber", "ProxyPort",
                                      "ProxyIUserName", "ProxyPassword1", "ProxyPassword"};
  for (const char *item : proxy)
    if (s == NOERROR && IsItemExist(note, item)) s = DeleteItem(note, item);
  // The length must fit a WORD. Without the cap of strnlen a text of 65,536 bytes would be passed
  // as length 0; with it, 65,535 bytes are written.
  if (s == NOERROR)
    s = SetTextItemValue(note, "RLEdit", req->location, static_cast<WORD>(strnlen(req->location, 0xFFFF)),
                         EN_XLATE_NONE);
  if (s == NOERROR) s = NSFNoteUpdate(note, UPDATE_FORCE);
  NSFNoteClose(note);
  return s;
}

// Called through processDocEx with a FoundVersions as context. The form decides which field is
// filled, so one search over two forms can fill both pattern and rules; the fields of other forms
// keep their value.
STATUS readComponentsVersion(void *searchContext, DWORD noteId) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  FoundVersions *found = static_cast<FoundVersions *>(ctx->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(ctx->database, noteId, 0, &note);
  if (s != NOERROR) return s;
  char form[64] = {0};
  GetItemValue(note, "Form", form, sizeof form, ';', 1);
  if (strcmp(form, "Patternfile") == 0)
    found->pattern = GetIntFromTextItemValue(note, "patternnumber");
  else if (strcmp(form, "SpamDB") == 0)
    found->rules = GetIntFromTextItemValue(note, "spamdbnumber");
  else
    found->engine = GetFloatFromTextItemValue(note, "SEVersion");
  NSFNoteClose(note);
  return NOERROR;
}

// The pattern and anti-spam rule numbers kvency.nsf records; false when it
// cannot be read. Without a document both stay 0.
bool recordedPatterns(FoundVersions *found) {
  char formula[64];
  snprintf(formula, sizeof formula, "Form='%s' | Form='%s'", "Patternfile", "SpamDB");
  int rc = processDocEx(found, readComponentsVersion, "kvency.nsf", formula, nullptr, nullptr, 1);
  // No document counts as a successful read: the zeros are then a true baseline, and a number
  // recorded later is greater.
  return rc == 0 || rc == EN_NO_DOCUMENT;
}

// before: what kvency.nsf recorded before the task ran, null when unknown.
int checkComponentUpdate(const UpdateRequest *req, const FoundVersions *before) {
  // Returns 0 when the recorded version satisfies the request, -1 when it does not, and another
  // code when the check itself failed.
  char formula[128];
  int engineType = productEngineType();
  if (req->component == kCompEngine) {
    int code = platformCode(engineType);
    if (code == 0) return EN_ERR_NO_PLATFORM;
    snprintf(formula, sizeof formula, "Form='%s' & %s='%d'", "ScanEngine", "OS", code);
  } else {
    snprintf(formula, sizeof formula, "Form='%s' | Form='%s'", "Patternfile", "SpamDB");
  }
  FoundVersions found = {0, 0, 0.0};
  int rc = processDocEx(&found, readComponentsVersion, "kvency.nsf", formula, nullptr, nullptr, 1);
  // Turned into -1 because updateRequestHandler would stop the agent on EN_NO_DOCUMENT. A task
  // that recorded nothing is only a failed update.
  if (rc == EN_NO_DOCUMENT) return -1;
  if (rc != 0) return rc;
  char line[128];
  if (req->component == kCompEngine) {
    const EngineVersion *mine = nullptr;
    // The first entry for this machine's engine type decides; entries for other types play no
    // part.
    for (int i = 0; i < req->countOrNumber && !mine; i++)
      if (req->entries[i].engineType == engineType) mine = &req->entries[i];
    if (!mine) return -1;
    snprintf(line, sizeof line, "Engine version in Db: %-.3f", found.engine);
    logAt(EN_LOG_DEBUG, __func__, line, 0);
    // A newer engine than requested also counts: for a requested 7.1, a recorded 7.1 or 7.5 gives
    // 0 and 6.51 gives -1.
    return mine->version <= found.engine ? 0 : -1;
  }
  snprintf(line, sizeof line, "Pattern version in Db: %d; SPAM version in Db: %d", found.pattern, found.rules);
  logAt(EN_LOG_DEBUG, __func__, line, 0);
  // A request without a number holds no version to compare with: only a
  // pattern or rules the task recorded count as the update.
  if (req->countOrNumber == 0 && req->ruleNumber == 0)
    return before && (found.pattern > before->pattern || found.rules > before->rules) ? 0 : -1;
  // Both numbers must be reached. With pattern 850 requested and ruleNumber 0, a recorded 850
  // gives 0 and 849 gives -1; a rule number of 0 asks for nothing.
  return req->countOrNumber > found.pattern || req->ruleNumber > found.rules ? -1 : 0;
}

// Runs on the handler thread, one request at a time. Every way out sends one tracking log that
// closes the request, so a new return path needs its own.
int updateComponent(const char *id, int command, const UpdateRequest *req) {
  int component = req->component;
  // An update task already running is waited for first, so its settings do not change under it and
  // its result is not taken for this request's.
  if (!waitForTaskEnd()) {
    track(id, command, 1, component, wFailResultCode, notUpdatedText(component));
    return -1;
  }
  logAt(EN_LOG_DEBUG, __func__, "before update doc", 0);
  char formula[64];
  snprintf(formula, sizeof formula, "Form='%s'", "PatternUpdate");
  // The const_cast only fits the callback's untyped context; modifyUpdateConfigDoc reads the
  // request as const again.
  int rc = processDocEx(const_cast<UpdateRequest *>(req), modifyUpdateConfigDoc, "kvconf.nsf", formula, nullptr,
                        nullptr, 1);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to modify update config settings", rc);
    track(id, command, 1, component, wFailResultCode, wFailedToModifyUpdateSettingsLogText);
    return rc;
  }
  // The baseline must be read after any earlier run has ended and before this one starts. For a
  // request without a number, 840 before and 841 after is an update, 840 and 840 is not.
  FoundVersions before = {0, 0, 0.0};
  const bool beforeKnown = component != kCompPattern || recordedPatterns(&before);
  logAt(EN_LOG_DEBUG, __func__, "before run console command", 0);
  STATUS s = RunConsoleCommand("load sigpull");
  // Keeps the error number of a Notes status and drops its two top flag bits: 0x8226 becomes
  // 0x0226. The code 2483 is let through like a successful start.
  WORD bits = static_cast<WORD>(s & 0x3FFF);
  if (bits != 0 && bits != 2483) {
    logAt(EN_LOG_FATAL, __func__, "Failed to start SigPull task", static_cast<int>(EN_NOTES_FAILURE + bits));
    track(id, command, 1, component, wFailResultCode, wFailedToStartUpdateTaskLogText);
    return -1;
  }
  logAt(EN_LOG_DEBUG, __func__, "SigPull task has been started", 0);
  // The console command returns before the task need be visible. Polling at once could find no
  // task and check the result too early.
  EN_thread_sleep(updateWaitMs.load());
  logAt(EN_LOG_DEBUG, __func__, "waiting until task finished", 0);
  if (!waitForTaskEnd()) {
    track(id, command, 1, component, wFailResultCode, notUpdatedText(component));
    return -1;
  }
  logAt(EN_LOG_DEBUG, __func__, "before result checking", 0);
  rc = checkComponentUpdate(req, beforeKnown ? &before : nullptr);
  if (rc == 0) {
    logAt(EN_LOG_DEBUG, __func__, "update - success", 0);
    track(id, command, 3, component, wSuccessResultCode,
          component == kCompEngine ? wEngineUpdatedLogText : wPatternUpdatedLogText);
    return 0;
  }
  logAt(EN_LOG_FATAL, __func__, "update - error", rc);
  track(id, command, 1, component, wFailResultCode, notUpdatedText(component));
  return rc;
}

// The Notes API is set up and ended on this thread. Each exit sets the ended event, or
// terminateUpdateHandler would wait for an event nobody sets.
void *updateRequestHandler(void *) {
  _vx_bool notesInit = 0;
  int rc = InitNotesAPIEnv(&notesInit);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Notes API", rc);
    EN_event_set(&handlerInfo.ended);
    return nullptr;
  }
  for (;;) {
    int type = 0;
    void *msg = nullptr;
    // The timeout is the idle moment at which the stop flag is checked; a waiting request is taken
    // before the flag is looked at.
    rc = EN_queue_get_msg(&handlerInfo.queue, 1000, &type, &msg);
    if (rc == EN_ERR_TIMEOUT) {
      if (ShouldStopEntity()) break;
      continue;
    }
    if (rc != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to get queue message", rc);
      DoStopEntity();
      break;
    }
    UpdateRecord *r = static_cast<UpdateRecord *>(msg);
    rc = updateComponent(r->trackingId, type, &r->request);
    // The handler owns the record once it is off the queue. This one free also releases the
    // entries and the location text.
    free(r);
    if (rc == 0) {
      logAt(EN_LOG_DEBUG, __func__, "Component updated successfully", 0);
      continue;
    }
    logAt(EN_LOG_FATAL, __func__, "updateComponent has been failed", rc);
    // Other failures end only their own request, and the loop goes on with the next.
    if (stopsTheAgent(rc)) {
      DoStopEntity();
      break;
    }
  }
  // Comes before the event: once that is set, the stopping thread goes on to destroy the queue and
  // the event.
  if (notesInit) TermNotesAPIEnv();
  EN_event_set(&handlerInfo.ended);
  return nullptr;
}

}  // namespace

void enSetUpdateWaitMs(int ms) { updateWaitMs = ms; }

extern "C" {

// Copies all it is given, so the caller may release its arguments on return. On success the record
// belongs to the handler; on failure it is freed here and -1 returned, with the tracking left to
// the caller.
int putUpdateRequestInQueue(int argument, const char *trackingId, int command, const char *location,
                            int countOrNumber, const EngineInfo *entries) {
  if (command != kPattern && command != kEngine) return -1;
  // For a pattern countOrNumber is a pattern number, not a length: 850 must not reserve room for
  // 850 entries.
  int count = command == kEngine ? countOrNumber : 0;
  // A negative count would turn into a huge size_t in the size below.
  if (count < 0 || (count > 0 && !entries)) return -1;
  const char *where = location ? location : "";
  size_t textLength = strlen(where);
  // With 2 entries of 16 bytes and the location "abc" this is the struct plus 32 plus 4 bytes, the
  // last for the terminator.
  size_t size = sizeof(UpdateRecord) + static_cast<size_t>(count) * sizeof(EngineVersion) + textLength + 1;
  UpdateRecord *r = static_cast<UpdateRecord *>(calloc(1, size));
  if (!r) {
    logAt(EN_LOG_FATAL, __func__, "Failed to allocate memory", 0);
    return -1;
  }
  r->argument = argument;
  if (trackingId) strncpy(r->trackingId, trackingId, sizeof r->trackingId - 1);
  UpdateRequest &req = r->request;
  // Counted back from the end, which is just behind the last entry. The text comes last because it
  // needs no alignment, while the entries do.
  char *text = reinterpret_cast<char *>(r) + size - textLength - 1;
  if (command == kEngine) {
    req.component = kCompEngine;
    req.countOrNumber = count;
    req.entries = reinterpret_cast<EngineVersion *>(r + 1);
    for (int i = 0; i < count; i++) {
      req.entries[i].engineType = entries[i].engineType;
      req.entries[i].version = entries[i].version ? atof(entries[i].version) : 0.0;
    }
  } else {
    req.component = kCompPattern;
    req.countOrNumber = countOrNumber;
    req.ruleNumber = 0;
  }
  memcpy(text, where, textLength + 1);
  req.location = text;
  if (EN_queue_put_msg(&handlerInfo.queue, command, r) != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to put message in the queue", 0);
    free(r);
    return -1;
  }
  logAt(EN_LOG_DEBUG, __func__, "Request has been queued sucessfully", 0);
  return 0;
}

// Settles on the calling thread what needs no task. An unsupported platform and a current engine
// are reported by tracking log and still return 0; only a request that could not be queued returns
// non-zero.
int EN_updateScanEngine(int waitingTime, int count, const EngineInfo *entries, const char *location,
                        const char *trackingId) {
  std::string line = "\nUpdate scan engine request received:\n";
  for (int i = 0; entries && i < count; i++) {
    const char *keyword = getIDString_EngineType(entries[i].engineType);
    std::string one = std::string(keyword ? keyword : "") + ", " + (entries[i].version ? entries[i].version : "") + "\n";
    // Limits the log line to 1,023 characters. The entries left out are still part of the request.
    if (line.size() + one.size() > 1023) break;
    line += one;
  }
  logAt(EN_LOG_DEBUG, __func__, line, 0);
  ProductInfo info;
  ProductInfoRead(&info);
  const EngineInfo *mine = nullptr;
  for (int i = 0; entries && i < count && !mine; i++)
    if (entries[i].engineType == info.engineType) mine = &entries[i];
  if (!mine) {
    track(trackingId, kEngine, 1, kCompEngine, wFailResultCode, wEnginePlatformNotSupportedLogText);
    return 0;
  }
  // Compared as numbers, so an offered "6.510" equals an installed 6.51 and is skipped, while
  // "7.0" is queued. A missing version counts as 0.0.
  if ((mine->version ? atof(mine->version) : 0.0) <= info.engineVersion) {
    track(trackingId, kEngine, 5, kCompEngine, wSkippedResultCode, wEngineIsCurrentLogText);
    return 0;
  }
  int rc = putUpdateRequestInQueue(waitingTime, trackingId, kEngine, location, count, entries);
  if (rc == 0)
    track(trackingId, kEngine, 4, kCompEngine, wInProgressResultCode, wUpdateEngineCmdAcceptedLogText);
  else
    track(trackingId, kEngine, 1, kCompEngine, wFailResultCode, wUpdateEngineCmdNotAcceptedLogText);
  return rc;
}

// The two unnamed arguments are ignored. A missing or non-numeric pattern number becomes 0, which
// checkComponentUpdate judges by comparing the records before and after the run.
int EN_updatePattern(int waitingTime, const char *patternNumber, const char *, const char *, const char *location,
                     const char *trackingId) {
  int number = patternNumber ? atoi(patternNumber) : 0;
  logAt(EN_LOG_DEBUG, __func__,
        std::string("Update pattern/spam db request received: ") + (patternNumber ? patternNumber : "") + ", " +
            (location ? location : ""),
        0);
  int rc = putUpdateRequestInQueue(waitingTime, trackingId, kPattern, location, number, nullptr);
  if (rc == 0)
    track(trackingId, kPattern, 4, kCompPattern, wInProgressResultCode, wUpdatePatternCmdAcceptedLogText);
  else
    track(trackingId, kPattern, 1, kCompPattern, wFailResultCode, wUpdatePatternCmdNotAcceptedLogText);
  return rc;
}

// The thread is created last because it uses the queue and sets the event from its start. Each
// failure destroys what was already made, so a failed call needs no terminateUpdateHandler.
int initUpdateHandler(void) {
  int rc = EN_queue_init(&handlerInfo.queue, 0);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create update requests queue", rc);
    return rc;
  }
  rc = EN_event_init(&handlerInfo.ended, 0);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create handler-terminated event", rc);
    EN_queue_destroy(&handlerInfo.queue);
    return rc;
  }
  rc = EN_thread_create(updateRequestHandler, nullptr, nullptr);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to start update requests handling thread", rc);
    EN_event_destroy(&handlerInfo.ended);
    EN_queue_destroy(&handlerInfo.queue);
    return rc;
  }
  logAt(EN_LOG_DEBUG, __func__, "Update handler has been started successfully", 0);
  return 0;
}

// The stop flag must be set before this call, since an idle handler leaves its loop only for that.
// Call it once per successful initUpdateHandler.
int terminateUpdateHandler(void) {
  EN_event_wait(&handlerInfo.ended, -1);
  EN_event_destroy(&handlerInfo.ended);
  EN_queue_destroy(&handlerInfo.queue);
  logAt(EN_LOG_DEBUG, __func__, "Update handler has been terminated successfully", 0);
  return 0;
}

}  // extern "C"
