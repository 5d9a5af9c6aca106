// The environment monitor: every tick the mail and replication tasks'
// states, every so many ticks the product record reread; what changed
// becomes event logs, a changed record a status log.
#include <string.h>

#include <atomic>

#include "entinfo.h"
#include "entlog.h"
#include "entlogger.h"
#include "entsettings.h"
#include "entthread.h"

namespace {

// The countdown starts at rereadEvery - 1: from 30, thirty ticks bring it to 0 and the 31st
// rereads, about every 31 seconds with a 1000 ms tick.
std::atomic<int> passMs{60000}, tickMs{1000}, rereadEvery{31};

void logAt(int level, const char *func, const char *msg, int code = 0) {
  EN_Logger(level, __FILE__, __LINE__, func, msg, code);
}

en_event_t monitorEnded;
int lastMail = 0, lastReplication = 0;

bool isNotesFailure(int r) {
  return (static_cast<unsigned>(r) >= 0x70000000u && static_cast<unsigned>(r) <= 0x7000FFFFu) || r == EN_NO_DOCUMENT;
}

void event(int type, int component, int source, const wchar_t *text) {
  sendEventLog(type, component, 1, nullptr, source, text);
}

// Events for what the reread changed; true when the record differs at all.
bool compare(const ProductInfo &was, const ProductInfo &now) {
  if (was.mailScanEnabled != now.mailScanEnabled)
    event(now.mailScanEnabled ? 0x0400000E : 0x0400000F, 0, 0,
          now.mailScanEnabled ? wEventMsgMailScanEnabled : wEventMsgMailScanDisabled);
  if (was.replicationScanEnabled != now.replicationScanEnabled)
    event(now.replicationScanEnabled ? 0x0400000E : 0x0400000F, 0, 0,
          now.replicationScanEnabled ? wEventMsgReplGuardEnabled : wEventMsgReplGuardDisabled);
  // Numbers are tested with > and not !=, so a step back to an older pattern, engine or spam
  // database sends no event, though the memcmp below still reports a change.
  if (now.patternNumber > was.patternNumber) event(0x04000001, 3, 10, wEventMsgPatternUpdated);
  if (now.engineVersion > was.engineVersion) event(0x04000001, 1, 10, wEventMsgEngineUpdated);
  if (now.spamBodyNumber > was.spamBodyNumber || now.spamHeaderNumber > was.spamHeaderNumber)
    event(0x04000001, 3, 10, wEventMsgSPAMDbUpdated);
  // The whole structure counts, including fields without an event above, such as the two task
  // flags, so a difference there alone also leads to a status log.
  return memcmp(&was, &now, sizeof was) != 0;
}

// The task states into the record; events for a change.
void watchTasks() {
  // lastMail and lastReplication hold the last reported state, so an event goes out once per
  // change and not on every tick. The record is read first because all of it is published again
  // and only the two task flags are to change.
  ProductInfo info;
  ProductInfoRead(&info);
  info.mailTaskRunning = IsTaskRunning(1) ? 1 : 0;
  info.replicationTaskRunning = IsTaskRunning(2) ? 1 : 0;
  ProductInfoPublish(&info);
  if (info.mailTaskRunning != lastMail) {
    lastMail = info.mailTaskRunning;
    event(lastMail ? 0x0400000C : 0x0400000D, 0, 0, lastMail ? wEventMsgMailScanStarted : wEventMsgMailScanStopped);
  }
  if (info.replicationTaskRunning != lastReplication) {
    lastReplication = info.replicationTaskRunning;
    event(lastReplication ? 0x0400000C : 0x0400000D, 0, 0,
          lastReplication ? wEventMsgReplGuardStarted : wEventMsgReplGuardStopped);
  }
}

void *productEnvMonitor(void *) {
  ProductInfo saved;
  ProductInfoRead(&saved);
  en_timer_t timer;
  if (EN_timer_init(&timer, 0, tickMs.load(), 0) != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create timer");
    // terminateEnvMonitor waits on this event, so each way out of the thread must set it, the
    // early ones included.
    EN_event_set(&monitorEnded);
    return nullptr;
  }
  _vx_bool notesInit = 0;
  int r = InitNotesAPIEnv(&notesInit);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Notes API", r);
    EN_timer_destroy(&timer);
    EN_event_set(&monitorEnded);
    return nullptr;
  }
  EN_timer_start(&timer);
  int countdown = rereadEvery.load() - 1;
  for (;;) {
    r = EN_timer_wait(&timer, tickMs.load());
    // A timeout is no failure: it skips the work of the tick and goes straight to the stop check.
    if (r != 0 && r != EN_ERR_TIMEOUT) {
      logAt(EN_LOG_FATAL, __func__, "Failed waiting timer", r);
      DoStopEntity();
      break;
    }
    if (r == 0) {
      if (countdown == 0) {
        countdown = rereadEvery.load() - 1;
        int g = GetKIVOInfo(0xC0);
        if (isNotesFailure(g)) {
          logAt(EN_LOG_FATAL, __func__, "Failed to read the product information", g);
          DoStopEntity();
          break;
        }
        ProductInfo now;
        ProductInfoRead(&now);
        if (compare(saved, now)) {
          saved = now;
          sendStatusLog();
        }
      } else {
        countdown--;
      }
      watchTasks();
    }
    if (ShouldStopEntity()) break;
  }
  if (notesInit) TermNotesAPIEnv();
  EN_timer_destroy(&timer);
  // Set last, because terminateEnvMonitor destroys the event once its wait ends, and by then the
  // thread must be done with the timer and Notes.
  EN_event_set(&monitorEnded);
  return nullptr;
}

}  // namespace

int enLogPassMs() { return passMs.load(); }

extern "C" {

void EN_setLogTimesForTest(int pass, int tick, int reread) {
  if (pass > 0) passMs = pass;
  if (tick > 0) tickMs = tick;
  if (reread > 0) rereadEvery = reread;
}

int initEnvMonitor(void) {
  int r = EN_event_init(&monitorEnded, 0);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create Environment Monitor terminated event", r);
    return r;
  }
  ProductInfo info;
  ProductInfoRead(&info);
  // The states are taken before the thread runs, so a task already running at the start causes no
  // started event on the first tick.
  info.mailTaskRunning = lastMail = IsTaskRunning(1) ? 1 : 0;
  info.replicationTaskRunning = lastReplication = IsTaskRunning(2) ? 1 : 0;
  ProductInfoPublish(&info);
  r = EN_thread_create(productEnvMonitor, nullptr, nullptr);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to start Environment Monitor thread", r);
    EN_event_destroy(&monitorEnded);
    return r;
  }
  return 0;
}

int terminateEnvMonitor(void) {
  // This only waits: the loop ends when ShouldStopEntity reports a stop or on a failure of its
  // own. It needs an initEnvMonitor that returned 0, since a failed one leaves no event to wait
  // on.
  EN_event_wait(&monitorEnded, -1);
  EN_event_destroy(&monitorEnded);
  return 0;
}

}  // extern "C"
