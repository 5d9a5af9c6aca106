// Log records, the log queue and its one sender thread. The sending itself
// belongs to the entity services (log handles, document generation, the
// relay); their operations are looked up by name when the sender starts, so
// the adapter runs with whichever copy the agent program carries.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <mutex>
#include <string>

#include "entlog.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entsettings.h"
#include "entthread.h"
#include "entutil.h"
#include "keywords.h"

namespace {

void logAt(int level, const char *func, const char *msg, int code = 0) {
  EN_Logger(level, __FILE__, __LINE__, func, msg, code);
}

// Field types of each kind, fields 1 on: 'i' integer, 't' text; the
// common eight, then the kind's own.
const char *shapeOf(int kind) {
  // The length of the string is the field count of the kind, and putLogInQueue reads its variable
  // arguments by it, so a change here has to be matched in the callers' argument lists and in the
  // field numbers used by sendLog. EN_LOG_EVENT, for example, gives 8 + 7 = 15 fields, of which
  // 11, 14 and 15 are the kind's own texts.
  switch (kind) {
    case EN_LOG_VIRUS:
      return "ittiitii" "iitiiit" "iiiii" "ttttt" "i" "ttt";
    case EN_LOG_SECURITY:
      return "ittiitii" "iitiiii" "tttttttt" "i" "tttt" "i" "tt";
    case EN_LOG_EVENT:
      return "ittiitii" "iitiitt";
    case EN_LOG_STATUS:
      return "ittiitii" "itiitttt" "ii" "ttt" "i" "ttt" "i" "tttttttttt";
    case EN_LOG_TRACKING:
      return "ittiitii" "iitiitttt";
    default:
      return nullptr;
  }
}

// Nothing in the record tells which member is in use; the shape string of the kind decides that,
// and reading the other member would turn a number into a pointer.
union Field {
  long i;
  const wchar_t *t;
};

}  // namespace

// One heap block holds the header, the fields and the characters the text fields point to, so a
// single free() releases a record, and its text pointers end with it.
struct _LogInfo {
  int kind;
  int count;
  Field field[1];  // `count` of them, then the texts
};

namespace {

// Also the offset at which the texts begin. On a 64-bit Linux build an event record has 8 + 15 * 8
// = 128 bytes before its first character.
size_t headerSize(int count) { return offsetof(_LogInfo, field) + sizeof(Field) * static_cast<size_t>(count); }

// The send operations of the entity services, by log kind.
typedef int (*SendOp)(__plgl_handle *);
// Indexed directly by kind, with an unused slot 0, so the order must follow the values of the kind
// constants. The range check at the top of sendLog keeps the index inside the table.
const SendOp sendOps[6] = {nullptr,
                           EN_sendVirusLogWithHandle,
                           EN_sendSecurityLogWithHandle,
                           EN_sendEventLogWithHandle,
                           EN_sendStatusLogWithHandle,
                           EN_sendEventTrackingLogWithHandle};

// The log queue, its sender and their state; producers may put before the
// sender runs and after it ended, and are refused once the queue is gone.
std::mutex queueMutex;
// Read and written under queueMutex; it is true while logQueue may be used by producers.
bool queueOpen = false;
en_queue_t logQueue;
en_event_t senderEnded;
std::atomic<int> senderStop{0};  // the sender's own stop request

bool shouldStop() { return ShouldStopEntity() || senderStop; }

int currentTimeInfo(TimeInfo *t) { return GetCurrentTimeInfo(t, -1); }

// Takes records off the queue one by one and owns each from then on. A send that succeeds, or a
// record dropped for want of a handle, keeps the loop going; any other outcome ends it, and a real
// failure also asks the whole entity to stop.
void *logSender(void *) {
  for (;;) {
    int kind = 0;
    void *msg = nullptr;
    int r = EN_queue_get_msg(&logQueue, 1000, &kind, &msg);
    if (r == EN_ERR_TIMEOUT) {
      // The stop request is looked at when a wait runs out with nothing queued, so records already
      // waiting are sent before the thread ends.
      if (shouldStop()) break;
      continue;
    }
    if (r != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to get queue message", r);
      DoStopEntity();
      break;
    }
    if (!msg) continue;
    _LogInfo *record = static_cast<_LogInfo *>(msg);
    int answer = sendLog(kind, record);
    // Outside the permitted hours the same record is tried again after a pause, which holds back
    // those queued behind it and keeps their order. A stop request leaves this loop with the
    // answer still EN_LOG_OFFHOURS.
    while (answer == EN_LOG_OFFHOURS) {
      EN_thread_sleep(1000);
      if (shouldStop()) break;
      answer = sendLog(kind, record);
    }
    free(record);
    if (answer != 0 && answer != EN_LOG_OFFHOURS) {
      logAt(EN_LOG_FATAL, __func__, "Failed to send log", answer);
      DoStopEntity();
    }
    // EN_LOG_OFFHOURS can reach this line only through a stop request, so it ends the thread
    // without being reported as a failure.
    if (answer != 0) break;
  }
  // Reached from every break above. terminateLogSender waits for this event without a time limit,
  // so an exit that skipped it would hang the shutdown.
  EN_event_set(&senderEnded);
  return nullptr;
}

// Field numbers start at 1, as in the shape strings, and are not checked here: the caller must
// know the kind, and so the count and type, of the record.
const wchar_t *T(const _LogInfo *r, int n) { return r->field[n - 1].t; }
int I(const _LogInfo *r, int n) { return static_cast<int>(r->field[n - 1].i); }

}  // namespace

extern "C" {

int logInfoKind(const _LogInfo *record) { return record ? record->kind : 0; }
int logInfoFieldCount(const _LogInfo *record) { return record ? record->count : 0; }
// An absent record or a field outside 1 to count gives 0, but the type is not checked, so the
// caller has to ask for a field that the kind's shape marks as an integer.
long logInfoInt(const _LogInfo *record, int field) {
  return record && field >= 1 && field <= record->count ? record->field[field - 1].i : 0;
}
const wchar_t *logInfoText(const _LogInfo *record, int field) {
  return record && field >= 1 && field <= record->count ? record->field[field - 1].t : nullptr;
}

// Builds a record from the arguments and hands it to the sender. The arguments after daylight are
// fields 9 on, and their number, order and types must be those of shapeOf(kind): an int for 'i', a
// wide text pointer or a typed null for 't'. The texts are copied, so the caller may release its
// own as soon as this returns.
int putLogInQueue(int kind, int productType, const wchar_t *computerName, const wchar_t *productVersion,
                  int platform, int language, const wchar_t *generationTime, int timeZone, _vx_bool daylight, ...) {
  const char *shape = shapeOf(kind);
  if (!shape) {
    logAt(EN_LOG_FATAL, __func__, "Unsupported log type", EN_ERR_LOG_KIND);
    return EN_ERR_LOG_KIND;
  }
  const int count = static_cast<int>(strlen(shape));
  // Has to hold the longest shape, at present the 36 fields of EN_LOG_STATUS.
  Field values[40];
  memset(values, 0, sizeof values);
  values[0].i = productType;
  values[1].t = computerName;
  values[2].t = productVersion;
  values[3].i = platform;
  values[4].i = language;
  values[5].t = generationTime;
  values[6].i = timeZone;
  values[7].i = daylight;
  va_list ap;
  va_start(ap, daylight);
  for (int n = 8; n < count; n++) {
    if (shape[n] == 'i')
      values[n].i = va_arg(ap, int);
    else
      values[n].t = va_arg(ap, const wchar_t *);
  }
  va_end(ap);
  // First pass, measuring: a text "ab" adds three wide characters, its terminator included, and a
  // null text adds nothing.
  size_t size = headerSize(count);
  for (int n = 0; n < count; n++)
    if (shape[n] == 't' && values[n].t) size += (wcslen(values[n].t) + 1) * sizeof(wchar_t);
  // Zeroed memory matters: a null text is skipped in the copying pass below, and its field must
  // then read as a null pointer.
  _LogInfo *record = static_cast<_LogInfo *>(calloc(1, size));
  if (!record) {
    logAt(EN_LOG_FATAL, __func__, "Failed to allocate buffer for log data", EN_ERR_LOG_MEMORY);
    return EN_ERR_LOG_MEMORY;
  }
  record->kind = kind;
  record->count = count;
  // Second pass, copying: this pointer moves through the space behind the fields and uses exactly
  // the room measured above.
  wchar_t *texts = reinterpret_cast<wchar_t *>(reinterpret_cast<char *>(record) + headerSize(count));
  for (int n = 0; n < count; n++) {
    if (shape[n] == 'i') {
      record->field[n].i = values[n].i;
    } else if (values[n].t) {
      size_t len = wcslen(values[n].t) + 1;
      wmemcpy(texts, values[n].t, len);
      record->field[n].t = texts;
      texts += len;
    }
  }
  // The lock covers both the test of queueOpen and the put, so terminateLogSender cannot destroy
  // the queue between the two.
  std::lock_guard<std::mutex> lock(queueMutex);
  int r = queueOpen ? EN_queue_put_msg(&logQueue, kind, record) : EN_ERR_LOG_CLOSED;
  // A record that was put belongs to the sender, which frees it after sending; one that was
  // refused is still owned here.
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to put log data into the queue", r);
    free(record);
  }
  return r;
}

// The parameters come as type, component, severity, but the record wants severity, component,
// reason code, reason source, type, description. Field 15 gets the text for status 110, the same
// code that sendTrackingLog uses for its status 3.
int sendEventLog(int eventType, int component, int severity, const wchar_t *reasonCode, int reasonSource,
                 const wchar_t *description) {
  TimeInfo t;
  currentTimeInfo(&t);
  OperatingSystemInfo os;
  GetOperatingSystemInfo(&os, 16);
  ProductInfo info;
  ProductInfoRead(&info);
  // The host name and the time text are taken from the local structures, which is sound because
  // putLogInQueue copies them before it returns.
  int r = putLogInQueue(EN_LOG_EVENT, info.productType, GetHostName(&os), info.productVersion[0] ? info.productVersion : nullptr,
                        info.platform, info.productLanguage, GetLocalTimeText(&t), t.tzMinutes, t.dst, severity,
                        component, reasonCode, reasonSource, eventType, description,
                        wgetIDString_CommandTrackingStatus(110));
  if (r != 0) logAt(EN_LOG_FATAL, __func__, "Failed to put log in the queue", r);
  return r;
}

int sendStatusLog(void) {
  TimeInfo t;
  currentTimeInfo(&t);
  OperatingSystemInfo os;
  GetOperatingSystemInfo(&os, -1);
  ProductInfo info;
  ProductInfoRead(&info);
  // Turns an empty text into a null one, so that the field counts as absent in the record and
  // optional parameters are left out later.
  auto txt = [](const wchar_t *s) -> const wchar_t * { return s && *s ? s : nullptr; };
  // From the ninth field on, the arguments follow the status shape by position. The two nulls are
  // fields 23 and 24; their cast makes them travel through the variable arguments as the pointer
  // type that va_arg asks for.
  int r = putLogInQueue(
      EN_LOG_STATUS, info.productType, GetHostName(&os), txt(info.productVersion), info.platform,
      info.productLanguage, GetLocalTimeText(&t), t.tzMinutes, t.dst,
      /* 9 */ KIVOInfoGetRealTimeScanStatus(), txt(info.patternVersion), static_cast<int>(info.reserved1),
      static_cast<int>(info.reserved2), txt(info.recordingStartTime), GetOSName(&os), GetOSVersion(&os),
      GetOSServicePack(&os), os.language, -1, GetIPAddressesList(&os), GetMACAddressesList(&os), GetDomainName(&os),
      info.buildNumber, static_cast<const wchar_t *>(nullptr), static_cast<const wchar_t *>(nullptr),
      txt(info.patternLastUpdate), info.spamBodyNumber, txt(info.serialNumber), txt(info.setupTime),
      wgetIDString_EngineType(info.engineType), txt(info.engineVersionText), txt(info.engineLastUpdate),
      txt(info.spamBodyVersion), txt(info.spamBodyLastUpdate), txt(info.spamHeaderVersion),
      txt(info.spamHeaderLastUpdate), txt(info.internalPatternVersion));
  if (r != 0) logAt(EN_LOG_FATAL, __func__, "Failed to put status log in the queue", r);
  return r;
}

// The tracking id is taken as given or, if null, read out of commandXml; at least one of the two
// is required. When both are given the XML is not looked at.
int sendTrackingLog(const char *trackingId, int command, int status, int eventType, int component,
                    const wchar_t *reasonCode, int reasonSource, const wchar_t *description, const char *commandXml) {
  if (!trackingId && !commandXml) {
    logAt(EN_LOG_FATAL, __func__, "Wrong parameters value: xml_msg = tracking_id = NULL", -1);
    return -1;
  }
  // Read in its wide form: the narrow reader cuts a long identifier to the
  // buffer instead of asking for more.
  std::wstring wide;
  if (!trackingId) {
    // The size is counted in wide characters. On -1009 the buffer is made anew with the size the
    // call left in cap, and the read is tried once more.
    unsigned int cap = 64;
    std::wstring buf(cap, L'\0');
    int r = EN_Get_ELF_TrackingIDW(commandXml, &buf[0], &cap);
    if (r == -1009) {
      buf.assign(cap, L'\0');
      r = EN_Get_ELF_TrackingIDW(commandXml, &buf[0], &cap);
    }
    if (r != 0) {
      logAt(EN_LOG_FATAL, __func__, "Failed to get Tracking ID from XML message", r);
      return r;
    }
    wide.assign(buf.c_str());
  } else {
    // A multibyte text never yields more wide characters than it has bytes, so its length plus one
    // for the terminator is enough. Text that is invalid in the current locale gives an empty id,
    // and the log is still queued.
    wide.assign(strlen(trackingId) + 1, L'\0');
    size_t n = mbstowcs(&wide[0], trackingId, wide.size());
    if (n == static_cast<size_t>(-1)) n = 0;
    wide.resize(n);
  }
  int severity = 0, cts = 0;
  // Each known status selects a severity and the code of a status text: status 2 gives severity 1
  // and code 120. An unknown status keeps severity 0 and leaves field 17 null.
  switch (status) {
    case 1: severity = 3, cts = 990; break;
    case 2: severity = 1, cts = 120; break;
    case 3: severity = 1, cts = 110; break;
    case 4: severity = 1, cts = 400; break;
    case 5: severity = 1, cts = 130; break;
    default: break;
  }
  TimeInfo t;
  currentTimeInfo(&t);
  OperatingSystemInfo os;
  GetOperatingSystemInfo(&os, 16);
  ProductInfo info;
  ProductInfoRead(&info);
  int r = putLogInQueue(EN_LOG_TRACKING, info.productType, GetHostName(&os),
                        info.productVersion[0] ? info.productVersion : nullptr, info.platform, info.productLanguage,
                        GetLocalTimeText(&t), t.tzMinutes, t.dst, severity, component, reasonCode, reasonSource,
                        eventType, description, wide.c_str(), wgetIDString_Message(command),
                        cts ? wgetIDString_CommandTrackingStatus(cts) : static_cast<const wchar_t *>(nullptr));
  if (r != 0) logAt(EN_LOG_FATAL, __func__, "Failed to put tracking log in the queue", r);
  return r;
}

// Handed to the generator together with the record, for the field that the generator's own
// argument list does not carry. Field 29 exists only in a virus record.
int AddAdditionalVirusInfo(__plgl_handle *handle, void *record) {
  const _LogInfo *r = static_cast<const _LogInfo *>(record);
  if (T(r, 29)) EN_AddLogParameter(handle, L"MVL_DeliverTime", T(r, 29));
  return 0;
}

int AddAdditionalEventInfo(__plgl_handle *handle, void *record) {
  const _LogInfo *r = static_cast<const _LogInfo *>(record);
  if (T(r, 15)) EN_AddLogParameter(handle, L"ELF_CommandStatusCode", T(r, 15));
  return 0;
}

// Adds the status fields from 27 on. The registration and engine calls get an empty text in place
// of a null, while the parameters from field 32 on are left out when null.
int AddAdditionalStatusInfo(__plgl_handle *handle, void *record) {
  const _LogInfo *r = static_cast<const _LogInfo *>(record);
  auto value = [](const wchar_t *s) { return s ? s : L""; };
  EN_AddRegistrationInfo(handle, L"EI_SerialNumber", value(T(r, 27)));
  EN_AddRegistrationInfo(handle, L"EI_SetupTime", value(T(r, 28)));
  EN_AddRegistrationInfo(handle, L"EI_UploadProfile", L"true");
  EN_AddEngineInfo(handle, value(T(r, 29)), value(T(r, 30)), value(T(r, 31)));
  static const wchar_t *const keys[] = {L"SLF_SPAMRuleFilename1", L"SLF_SPAMRuleFilename1LastUpdateTime",
                                        L"SLF_SPAMRuleFilename2", L"SLF_SPAMRuleFilename2LastUpdateTime",
                                        L"SLF_InternalPatternNumber"};
  for (int i = 0; i < 5; i++)
    if (T(r, 32 + i)) EN_AddLogParameter(handle, keys[i], T(r, 32 + i));
  return 0;
}

// Generates and sends one record on a handle of its own. The record is neither changed nor freed
// here, which lets logSender call again with the same one after EN_LOG_OFFHOURS.
int sendLog(int kind, _LogInfo *r) {
  if (!r) return -1;
  if (kind < EN_LOG_VIRUS || kind > EN_LOG_TRACKING) {
    logAt(EN_LOG_FATAL, __func__, "Unrecognized log type", kind);
    return -1;
  }
  __plgl_handle *h = EN_CreateHandler(I(r, 1));
  if (!h) return 0;  // no handle for this product: the record is dropped
  static const char *const names[6] = {nullptr, "virus", "security", "event", "status", "tracking"};
  int g = 0;
  switch (kind) {
    case EN_LOG_VIRUS:
      g = EN_generateVirusLogEX(h, T(r, 2), T(r, 3), I(r, 4), I(r, 5), T(r, 6), I(r, 7), I(r, 8), I(r, 9), I(r, 10),
                            T(r, 11), I(r, 12), I(r, 13), I(r, 14), T(r, 15), I(r, 16), I(r, 17), I(r, 18), I(r, 19),
                            I(r, 20), T(r, 21), T(r, 22), T(r, 23), T(r, 24), T(r, 25), I(r, 26), T(r, 27), T(r, 28),
                            AddAdditionalVirusInfo, r);
      break;
    case EN_LOG_SECURITY:
      g = EN_generateSecurityLogEX(h, T(r, 2), T(r, 3), I(r, 4), I(r, 5), T(r, 6), I(r, 7), I(r, 8), I(r, 9), I(r, 10),
                               T(r, 11), I(r, 12), I(r, 13), I(r, 14), I(r, 15), T(r, 16), T(r, 17), T(r, 18),
                               T(r, 19), T(r, 20), T(r, 21), T(r, 22), T(r, 23), I(r, 24), T(r, 25), T(r, 26),
                               T(r, 27), T(r, 28), I(r, 29), T(r, 30), T(r, 31), nullptr, nullptr);
      break;
    case EN_LOG_EVENT:
      g = EN_generateEventLogEX(h, T(r, 2), T(r, 3), I(r, 4), I(r, 5), T(r, 6), I(r, 7), I(r, 8), I(r, 9), I(r, 10),
                            T(r, 11), I(r, 12), I(r, 13), T(r, 14), AddAdditionalEventInfo, r);
      break;
    // Fields 27 to 32 and 34 to 36 are missing from this list because AddAdditionalStatusInfo
    // supplies them; field 33 goes both ways.
    case EN_LOG_STATUS:
      g = EN_generateStatusLogEX(h, T(r, 2), T(r, 3), I(r, 4), I(r, 5), T(r, 6), I(r, 7), I(r, 8), I(r, 9), T(r, 10),
                             I(r, 11), I(r, 12), T(r, 13), T(r, 14), T(r, 15), T(r, 16), I(r, 17), I(r, 18), T(r, 19),
                             T(r, 20), T(r, 21), I(r, 22), T(r, 23), T(r, 24), T(r, 25), I(r, 26), T(r, 33),
                             AddAdditionalStatusInfo, r);
      break;
    case EN_LOG_TRACKING:
      g = EN_generateEventTrackingLogEX(h, T(r, 2), T(r, 3), I(r, 4), I(r, 5), T(r, 6), I(r, 7), I(r, 8), I(r, 9), I(r, 10),
                               T(r, 11), I(r, 12), I(r, 13), T(r, 14), T(r, 15), T(r, 16), T(r, 17), nullptr, nullptr);
      break;
  }
  int answer = g;
  if (g != 0) {
    std::string m = std::string("Failed to generate ") + names[kind] + " log";
    logAt(EN_LOG_FATAL, __func__, m.c_str(), g);
  } else {
    answer = sendOps[kind](h);
    // Off hours is an expected answer that may come back at every retry, so it is passed on
    // without a log line.
    if (answer != 0 && answer != EN_LOG_OFFHOURS) {
      std::string m = std::string("Failed to send ") + names[kind] + " log";
      logAt(EN_LOG_FATAL, __func__, m.c_str(), answer);
    }
  }
  EN_FreeHandler(h);
  return answer;
}

// Sets up queue, event and thread in that order, and a failure undoes the steps before it in
// reverse. The queue is opened to producers last, once nothing can fail any more.
int initLogSender(void) {
  std::lock_guard<std::mutex> lock(queueMutex);
  int r = EN_queue_init(&logQueue, 0);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Log Sender queue", r);
    return r;
  }
  r = EN_event_init(&senderEnded, 0);
  if (r != 0) {
    EN_queue_destroy(&logQueue);
    logAt(EN_LOG_FATAL, __func__, "Failed to create Log Sender terminated event", r);
    return r;
  }
  // Cleared before the thread exists, since a request left from an earlier run would end the new
  // sender at its first idle wait.
  senderStop = 0;
  r = EN_thread_create(logSender, nullptr, nullptr);
  if (r != 0) {
    EN_event_destroy(&senderEnded);
    EN_queue_destroy(&logQueue);
    logAt(EN_LOG_FATAL, __func__, "Failed to start Log Sender thread", r);
    return r;
  }
  queueOpen = true;
  return 0;
}

// Call only after initLogSender succeeded. This waits for the sender but does not ask it to stop,
// so a stop must have been requested by then or the sender must have ended by itself.
int terminateLogSender(void) {
  EN_event_wait(&senderEnded, -1);
  // Taken after the wait, so producers are not blocked while the sender finishes. Once it is held
  // no put is under way, and the queue can be closed and destroyed.
  std::lock_guard<std::mutex> lock(queueMutex);
  queueOpen = false;
  EN_event_destroy(&senderEnded);
  EN_queue_destroy(&logQueue);
  return 0;
}

}  // extern "C"

// For the parser: a sender that did not see the entity stop is asked to end.
void stopLogSenderOnItsOwn() { senderStop = 1; }
