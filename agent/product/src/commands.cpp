// The product command entries of the agent program, and the command queue
// whose worker carries out the real-time scan commands in its own Notes
// environment.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <string>

#include "entcommands.h"
#include "entconfig.h"
#include "entinfo.h"
#include "entlog.h"
#include "entlogger.h"
#include "entscan.h"
#include "entsettings.h"
#include "entthread.h"
#include "keywords.h"

namespace {

// The first two serve twice: as the message type in the queue and as the command number in the
// tracking log.
const int kStartScan = 1005, kStopScan = 1007, kSetData = 2107;
const int kEvtEnabled = 0x0400000E, kEvtDisabled = 0x0400000F, kEvtStarted = 0x0400000C,
          kEvtConfigChanged = 0x04000010;
const int kScanModule = 9, kAgent = 10;

// Used before a scan setting is changed and again after a task was loaded. It is atomic because
// the worker reads it while another thread may set it.
std::atomic<int> scanWaitMs{5000};

// Belongs to queueCommand until it has been put in the queue, then to the worker, which frees it
// after the command. A tracking id is cut to 63 characters.
struct CommandRecord {
  int32_t argument;
  char trackingId[64];
};

// The worker sets the event on each way out, and destroyMessageQueue waits for it before it takes
// the queue away.
struct {
  en_queue_t queue;
  en_event_t ended;
} handlerInfo;

void logAt(int level, const char *func, const std::string &text, int code) {
  EN_Logger(level, __FILE__, __LINE__, func, text.c_str(), code);
}

// Notes errors and a missing document are treated as lasting: the worker shuts the agent down on
// them. Other failures, such as a task that didn't start, cost just the one command.
bool stopsTheAgent(int code) {
  unsigned c = static_cast<unsigned>(code);
  return (c >= 0x70000000u && c <= 0x7000FFFFu) || c == EN_NO_DOCUMENT;
}

int track(const char *id, int command, int status, int event, int component, const wchar_t *reason,
          const wchar_t *description, const char *xml = nullptr) {
  return sendTrackingLog(id, command, status, event, component, reason, kAgent, description, xml);
}

void toNarrow(char *out, size_t size, const wchar_t *in) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!in) return;
  // wcstombs adds no terminator when the output is full, so one byte is held back and the end is
  // set below. Text that can't be converted comes out empty, not half written.
  size_t n = wcstombs(out, in, size - 1);
  if (n == static_cast<size_t>(-1)) n = 0;
  out[n] = 0;
}

bool consoleAccepted(STATUS s) {
  // The upper two bits are masked off before the comparison. Besides 0 the code 2483 counts as
  // accepted, so 0x49B3 passes too, as its low 14 bits are 0x09B3.
  WORD bits = static_cast<WORD>(s & 0x3FFF);
  return bits == 0 || bits == 2483;
}

// Starts a stopped task: 0 running after the wait, -1 not.
int startTask(const char *id, int command, int task, const char *load, const char *name, const wchar_t *started,
              const wchar_t *notStarted) {
  STATUS s = RunConsoleCommand(load);
  if (!consoleAccepted(s)) {
    logAt(EN_LOG_FATAL, "processStartRealtimeScanCmd", std::string("Failed to start ") + name + " task",
          static_cast<int>(EN_NOTES_FAILURE + (s & 0x3FFF)));
    return -1;
  }
  // An accepted console command doesn't yet mean that the task runs. The worker therefore waits, 5
  // seconds unless set otherwise, and then looks. Other queued commands wait as well.
  EN_thread_sleep(scanWaitMs.load());
  if (IsTaskRunning(task)) {
    track(id, command, 4, kEvtStarted, kScanModule, wSuccessResultCode, started);
    return 0;
  }
  track(id, command, 1, kEvtStarted, kScanModule, wFailResultCode, notStarted);
  return -1;
}

// Returns 0 once the queue has taken the record. If it doesn't, the record is freed here, so the
// caller has nothing to clean up in either case.
int queueCommand(int command, int argument, const char *trackingId) {
  CommandRecord *r = static_cast<CommandRecord *>(calloc(1, sizeof(CommandRecord)));
  if (!r) return -1;
  r->argument = argument;
  // The record is zeroed and the last byte is not written, so the id stays terminated. A null id
  // is stored as empty text.
  if (trackingId) strncpy(r->trackingId, trackingId, sizeof r->trackingId - 1);
  if (EN_queue_put_msg(&handlerInfo.queue, command, r) != 0) {
    free(r);
    return -1;
  }
  return 0;
}

void *processQueuedCommand(void *) {
  _vx_bool notesInit = 0;
  if (InitNotesAPIEnv(&notesInit) != 0) {
    // Without this, destroyMessageQueue would wait forever for a worker that has already gone.
    EN_event_set(&handlerInfo.ended);
    return nullptr;
  }
  for (;;) {
    int type = 0;
    void *msg = nullptr;
    // The limit of one second lets an idle worker notice the agent's stop. The flag is looked at
    // after a timeout, so commands already queued are worked off first.
    int rc = EN_queue_get_msg(&handlerInfo.queue, 1000, &type, &msg);
    if (rc == EN_ERR_TIMEOUT) {
      if (ShouldStopEntity()) break;
      continue;
    }
    if (rc != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to get queue message", rc);
      DoStopEntity();
      break;
    }
    CommandRecord *r = static_cast<CommandRecord *>(msg);
    int result = 0;
    // An unknown type leaves the result at 0; its record is freed and nothing else happens.
    if (type == kStartScan)
      result = processStartRealtimeScanCmd(r->argument, r->trackingId);
    else if (type == kStopScan)
      result = processStopRealtimeScanCmd(r->argument, r->trackingId);
    // Freed just after the command, because the handlers get a pointer to the tracking id inside
    // the record.
    free(r);
    if (result != 0) {
      const char *keyword = getIDString_Message(type);
      logAt(EN_LOG_FATAL, __func__, std::string("Failed to process command: ") + (keyword ? keyword : "?"), result);
      if (stopsTheAgent(result)) {
        DoStopEntity();
        break;
      }
    }
  }
  // Leaving the Notes environment comes before the event, since the waiting thread goes on as soon
  // as the event is set and destroys the queue. The worker must not touch handlerInfo after that.
  if (notesInit) TermNotesAPIEnv();
  EN_event_set(&handlerInfo.ended);
  return nullptr;
}

}  // namespace

extern "C" {

void EN_setCommandWaitsForTest(int scanWait, int updateWait);

int EN_getProductName(int *type) {
  ProductInfo info;
  ProductInfoRead(&info);
  if (type) *type = info.productType;
  return 0;
}

int EN_getConfigURL(char *url, char *authId, char *authPassword) {
  ProductInfo info;
  ProductInfoRead(&info);
  // The agent's buffer holds 2,048 bytes; the console URL is at most 288 characters.
  toNarrow(url, 2048, info.consoleURL);
  // There are no credentials to give: both answers are empty strings, and each buffer needs room
  // for one byte.
  if (authId) authId[0] = 0;
  if (authPassword) authPassword[0] = 0;
  logAt(EN_LOG_DEBUG, __func__, std::string("URL: ") + (url ? url : "") + "  AuthID:  AuthPassword:", 0);
  return 0;
}

// The three text buffers must hold 256 bytes each. A null pointer is accepted for each of the
// outputs, which then shows as empty in the log line.
int EN_getStatusInfo(int *type, char *version, int *language, char *serialNumber, char *setupTime) {
  ProductInfo info;
  ProductInfoRead(&info);
  if (type) *type = info.productType;
  if (language) *language = info.productLanguage;
  toNarrow(version, 256, info.productVersion);
  toNarrow(serialNumber, 256, info.serialNumber);
  toNarrow(setupTime, 256, info.setupTime);
  const char *typeWord = getIDString_ProductType(info.productType);
  const char *languageWord = getIDString_ProductLanguage(info.productLanguage);
  char line[1200];
  snprintf(line, sizeof line, "ProductName=%s, ProductVersion=%s, ProductLanguage=%s, SerialNumber=%s SetupTime=%s",
           typeWord ? typeWord : "", version ? version : "", languageWord ? languageWord : "",
           serialNumber ? serialNumber : "", setupTime ? setupTime : "");
  logAt(EN_LOG_DEBUG, __func__, line, 0);
  return 0;
}

// A status of 1 is turned into 0 for the agent; another value gives -1.
int EN_getProductServiceStatus(void) { return KIVOInfoGetRealTimeScanStatus() == 1 ? 0 : -1; }

int EN_generateStatusLog(int) { return sendStatusLog(); }

// Returns as soon as the command is queued, with an in-progress entry. The worker writes the final
// result later under the same tracking id, so 0 here doesn't mean that scanning is on.
int EN_startRealtimeScan(int waitingTime, const char *trackingId) {
  if (queueCommand(kStartScan, waitingTime, trackingId) == 0) {
    track(trackingId, kStartScan, 4, kEvtEnabled, kScanModule, wInProgressResultCode,
          wEnableRealtimeScanCmdAcceptedLogText);
    return 0;
  }
  track(trackingId, kStartScan, 1, kEvtEnabled, kScanModule, wFailResultCode, wEnableRealtimeScanCmdNotAcceptedLogText);
  return -1;
}

int EN_stopRealtimeScan(int waitingTime, const char *trackingId) {
  if (queueCommand(kStopScan, waitingTime, trackingId) == 0) {
    track(trackingId, kStopScan, 4, kEvtDisabled, kScanModule, wInProgressResultCode,
          wDisableRealtimeScanCmdAcceptedLogText);
    return 0;
  }
  track(trackingId, kStopScan, 1, kEvtDisabled, kScanModule, wFailResultCode,
        wDisableRealtimeScanCmdNotAcceptedLogText);
  return -1;
}

// This entry and the four after it do no work: each writes one tracking entry with status 2, no
// event and no texts, and returns 0.
int EN_upgradeProduct(int, const char *, const char *, const char *trackingId) {
  track(trackingId, 1105, 2, 0, kAgent, nullptr, nullptr);
  return 0;
}

int EN_startScanNow(int, const char *, const char *trackingId) {
  track(trackingId, 1001, 2, 0, kAgent, nullptr, nullptr);
  return 0;
}

int EN_stopScanNow(int, const char *, const char *trackingId) {
  track(trackingId, 1003, 2, 0, kAgent, nullptr, nullptr);
  return 0;
}

int EN_setScanNowConfPair(int, int, const ConfInfo *, const char *trackingId) {
  track(trackingId, 1011, 2, 0, kAgent, nullptr, nullptr);
  return 0;
}

int EN_setRealTimeConfPair(int, int, const ConfInfo *, const char *trackingId) {
  track(trackingId, 1013, 2, 0, kAgent, nullptr, nullptr);
  return 0;
}

int EN_getData_Request(const char *, unsigned int *length, char **replyDocument, char **blob) {
  // The outputs are cleared before the first check, so on each failure the caller finds null
  // pointers and a length of 0.
  if (replyDocument) *replyDocument = nullptr;
  if (blob) *blob = nullptr;
  if (length) *length = 0;
  if (!length || !blob) return -1;
  _vx_bool notesInit = 0;
  int rc = InitNotesAPIEnv(&notesInit);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Notes API", rc);
    return rc;
  }
  void *block = nullptr;
  int size = 0;
  // On success the block passes to the caller, who gives it back through EN_freeBuf. On failure it
  // is freed here, and free accepts it if it is still null.
  rc = readKIVOConfig(&block, &size);
  if (rc == 0) {
    *blob = static_cast<char *>(block);
    *length = static_cast<unsigned int>(size);
    logAt(EN_LOG_DEBUG, __func__, std::to_string(size) + " bytes of configuration settings has been read successfully",
          0);
  } else {
    free(block);
    logAt(EN_LOG_FATAL, __func__, "Failed to read configuration settings", rc);
  }
  if (notesInit) TermNotesAPIEnv();
  return rc;
}

// Writes a configuration image and then reports one of three outcomes. An image of an unsupported
// version gets its own text, so the log tells it apart from a failed write.
int EN_setData_Request(const char *, unsigned int uiRequestBufLen, const char *pszRequestXml,
                       const char *apRequestDataBlob) {
  _vx_bool notesInit = 0;
  int rc = InitNotesAPIEnv(&notesInit);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Notes API", rc);
  } else if (!apRequestDataBlob || uiRequestBufLen < EN_IMAGE_FIXED || uiRequestBufLen > INT32_MAX) {
    rc = EN_ERR_IMAGE_MALFORMED;
    logAt(EN_LOG_FATAL, __func__, "Failed to write configuration settings", rc);
  } else {
    // The length was checked first: at least the fixed part of an image, and not above INT32_MAX,
    // because this call takes an int.
    rc = writeKIVOConfig(const_cast<char *>(apRequestDataBlob), static_cast<int>(uiRequestBufLen));
    if (rc == 0)
      logAt(EN_LOG_DEBUG, __func__,
            std::to_string(uiRequestBufLen) + " bytes of configuration settings has been written successfully", 0);
    else
      logAt(EN_LOG_FATAL, __func__, "Failed to write configuration settings", rc);
  }
  // Reached after a failed initialisation as well; the flag starts at 0, so an environment that
  // this call didn't open isn't closed.
  if (notesInit) TermNotesAPIEnv();
  if (rc == 0)
    track(nullptr, kSetData, 3, kEvtConfigChanged, kAgent, wSuccessResultCode, wConfigCopiedLogText, pszRequestXml);
  else if (rc == EN_ERR_IMAGE_VERSION)
    track(nullptr, kSetData, 1, kEvtConfigChanged, kAgent, wFailResultCode, wUnsupportedVersionLogText, pszRequestXml);
  else
    track(nullptr, kSetData, 1, kEvtConfigChanged, kAgent, wFailResultCode, wConfigNotCopiedLogText, pszRequestXml);
  return rc;
}

int EN_freeBuf(void *buffer) {
  free(buffer);
  return 0;
}

int EN_isCommandSupported(unsigned short) { return 0; }

int EN_dealPrivateCommandMessage(void *) { return -1; }

int EN_handleGenericCommand(const char *) { return 0; }

int EN_getCurrentMenuVersion(char *version) {
  // Copies four bytes, the three characters and the terminator, so the buffer must hold at least
  // four.
  if (version) memcpy(version, "2.1", 4);
  return 0;
}

int EN_unRegisterProduct(void) { return 1; }

int initMessageQueue(void) {
  int rc = EN_queue_init(&handlerInfo.queue, 0);
  if (rc != 0) return rc;
  rc = EN_event_init(&handlerInfo.ended, 0);
  if (rc != 0) {
    EN_queue_destroy(&handlerInfo.queue);
    return rc;
  }
  // Comes last, because the worker uses the queue and the event from its first moment. If it can't
  // be started, both are destroyed again in reverse order.
  rc = EN_thread_create(processQueuedCommand, nullptr, nullptr);
  if (rc != 0) {
    EN_event_destroy(&handlerInfo.ended);
    EN_queue_destroy(&handlerInfo.queue);
  }
  return rc;
}

// Waits without a time limit for the worker to finish, so the agent's stop must have been raised
// before. Without a successful initMessageQueue there is no event to wait for.
int destroyMessageQueue(void) {
  EN_event_wait(&handlerInfo.ended, -1);
  EN_event_destroy(&handlerInfo.ended);
  return EN_queue_destroy(&handlerInfo.queue);
}

// Turns on replication scanning and then mail scanning, starting each task that isn't running. The
// first failure ends the chain; what was switched on before it stays on. Interim entries have
// status 4 and the closing one 3 or 1.
int processStartRealtimeScanCmd(int, const char *id) {
  ProductInfo before;
  // Taken before anything changes, so that the "enabled" entries are written just for scans that
  // were off until now.
  ProductInfoRead(&before);
  EN_thread_sleep(scanWaitMs.load());
  bool wasRunning = false;
  int result = EnableScan(EN_TASK_REPLICATION);
  if (result != 0) {
    track(id, kStartScan, 1, kEvtEnabled, kScanModule, wFailResultCode, wFailedToEnableReplGuardLogText);
  } else {
    if (!before.replicationScanEnabled)
      track(id, kStartScan, 4, kEvtEnabled, kScanModule, wSuccessResultCode, wReplGuardEnabledLogText);
    // A task that is already running isn't loaded a second time. It is remembered instead, since
    // it has to be told later to reread its settings.
    if (IsTaskRunning(EN_TASK_REPLICATION))
      wasRunning = true;
    else
      result = startTask(id, kStartScan, EN_TASK_REPLICATION, "load replguard", "replguard", wReplGuardStartedLogText,
                         wFailedToStartReplGuardLogText);
    if (result == 0) {
      result = EnableScan(EN_TASK_MAIL);
      if (result != 0) {
        track(id, kStartScan, 1, kEvtEnabled, kScanModule, wFailResultCode, wFailedToEnableMailScanLogText);
      } else {
        if (!before.mailScanEnabled)
          track(id, kStartScan, 4, kEvtEnabled, kScanModule, wSuccessResultCode, wMailScanEnabledLogText);
        if (IsTaskRunning(EN_TASK_MAIL))
          wasRunning = true;
        else
          result = startTask(id, kStartScan, EN_TASK_MAIL, "load vxmscan", "vxmscan", wMailScanStartedLogText,
                             wFailedToStartMailScanLogText);
        // A task that ran before the command does not read its
        // configuration at start: tell it to.
        if (result == 0 && wasRunning) {
          // If this message fails the whole command counts as failed, because the running tasks
          // would go on with their old settings.
          result = putConfigUpdateMsg();
          if (result != 0)
            track(id, kStartScan, 1, kEvtConfigChanged, kScanModule, wFailResultCode,
                  wFailedToNotifyScanProgramsLogText);
        }
      }
    }
  }
  // Exactly one closing entry is written, whichever step ended the chain; entries from the steps
  // above come in addition to it.
  if (result == 0)
    track(id, kStartScan, 3, kEvtEnabled, kScanModule, wSuccessResultCode, wRealtimeScanEnabledLogText);
  else
    track(id, kStartScan, 1, kEvtEnabled, kScanModule, wFailResultCode, wFailedToEnableRealtimeScanLogText);
  return result;
}

// Switches both scans off in the settings and leaves the tasks loaded. As in the start command,
// the record is read first so that just real changes are reported, and a failure with replication
// leaves mail scanning as it was.
int processStopRealtimeScanCmd(int, const char *id) {
  ProductInfo before;
  ProductInfoRead(&before);
  EN_thread_sleep(scanWaitMs.load());
  int result = DisableScan(EN_TASK_REPLICATION);
  if (result != 0) {
    track(id, kStopScan, 1, kEvtDisabled, kScanModule, wFailResultCode, wFailedToDisableReplGuardLogText);
  } else {
    if (before.replicationScanEnabled)
      track(id, kStopScan, 4, kEvtDisabled, kScanModule, wSuccessResultCode, wReplGuardDisabledLogText);
    result = DisableScan(EN_TASK_MAIL);
    if (result != 0) {
      track(id, kStopScan, 1, kEvtDisabled, kScanModule, wFailResultCode, wFailedToDisableMailScanLogText);
    } else {
      if (before.mailScanEnabled)
        track(id, kStopScan, 4, kEvtDisabled, kScanModule, wSuccessResultCode, wMailScanDisabledLogText);
      // The tasks stop scanning when they reread their configuration.
      if (IsTaskRunning(EN_TASK_MAIL) || IsTaskRunning(EN_TASK_REPLICATION)) {
        // Sent when at least one task runs; with neither running there is nobody to tell.
        result = putConfigUpdateMsg();
        if (result != 0)
          track(id, kStopScan, 1, kEvtConfigChanged, kScanModule, wFailResultCode, wFailedToNotifyScanProgramsLogText);
      }
    }
  }
  if (result == 0)
    track(id, kStopScan, 3, kEvtDisabled, kScanModule, wSuccessResultCode, wRealtimeScanDisabledLogText);
  else
    track(id, kStopScan, 1, kEvtDisabled, kScanModule, wFailResultCode, wFailedToDisableRealtimeScanLogText);
  return result;
}

}  // extern "C"

// The update handler keeps its own wait; both are set here.
void enSetUpdateWaitMs(int ms);

// A value of 0 or less leaves that wait as it is, so one of the two can be changed alone.
extern "C" void EN_setCommandWaitsForTest(int scanWait, int updateWait) {
  if (scanWait > 0) scanWaitMs = scanWait;
  if (updateWait > 0) enSetUpdateWaitMs(updateWait);
}
