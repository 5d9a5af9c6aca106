// The virus log parser: once a pass interval, the log documents of this
// server in kvvlog.nsf changed since the last pass become virus or security
// logs in the log queue. The parser starts and stops the log sender.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "entlog.h"
#include "entlogger.h"
#include "entnotes.h"
#include "entsettings.h"
#include "entthread.h"

void stopLogSenderOnItsOwn();
int enLogPassMs();

namespace {

void logAt(int level, const char *func, const std::string &msg, int code = 0) {
  EN_Logger(level, __FILE__, __LINE__, func, msg.c_str(), code);
}

struct PassContext {
  int count;
  OperatingSystemInfo os;
};

en_event_t parserEnded;

bool isNotesFailure(int r) {
  return (static_cast<unsigned>(r) >= 0x70000000u && static_cast<unsigned>(r) <= 0x7000FFFFu) || r == EN_NO_DOCUMENT;
}

void *logParser(void *) {
  en_timer_t timer;
  if (EN_timer_init(&timer, 0, enLogPassMs(), 0) != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create timer");
    EN_event_set(&parserEnded);
    return nullptr;
  }
  _vx_bool notesInit = 0;
  int r = InitNotesAPIEnv(&notesInit);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Notes API", r);
    EN_timer_destroy(&timer);
    EN_event_set(&parserEnded);
    return nullptr;
  }
  TIMEDATE since, until;
  OSCurrentTIMEDATE(&since);
  until = since;
  EN_timer_start(&timer);
  for (;;) {
    r = EN_timer_wait(&timer, 1000);
    if (r == 0) {
      int c = checkVirusLog(&since, &until);
      if (isNotesFailure(c)) {
        DoStopEntity();
        break;
      }
      c = checkEventLog();
      if (isNotesFailure(c)) {
        DoStopEntity();
        break;
      }
      since = until;
    } else if (r != EN_ERR_TIMEOUT) {
      logAt(EN_LOG_FATAL, __func__, "Failed waiting timer", r);
      DoStopEntity();
      break;
    }
    if (ShouldStopEntity()) break;
  }
  if (notesInit) TermNotesAPIEnv();
  EN_timer_destroy(&timer);
  EN_event_set(&parserEnded);
  return nullptr;
}

// A wide text item into a field; empty when missing.
STATUS wideItem(NOTEHANDLE note, const char *item, wchar_t *field, size_t bytes, char separator = ';') {
  field[0] = 0;
  return GetItemValue(note, item, field, static_cast<WORD>(bytes), separator, EN_XLATE_LMBCS_TO_WIDE);
}

int numberItem(NOTEHANDLE note, const char *item) {
  char buf[16] = {0};
  if (GetItemValue(note, item, buf, sizeof buf, ';', OS_TRANSLATE_LMBCS_TO_NATIVE) != NOERROR) return 0;
  return atoi(buf);
}

struct Decoded {
  int kind = 1, firstAction = 0, firstResult = 0, secondAction = 1, secondResult = 1, messageAction = 0,
      filterType = 0;
  bool cutAtComma = false;
};

Decoded decode(const char *actual, const char *action, bool linkedCopy) {
  Decoded d;
  const char a = actual[0], b = a ? actual[1] : 0;
  switch (a) {
    case 'A':
      d.firstAction = 2, d.firstResult = 121;
      if (b == 'A')
        d.firstResult = 21;
      else if (b == 'B' || b == 'Q')
        d.secondAction = 4, d.secondResult = 23;
      else if (b == 'D')
        d.secondAction = 3, d.secondResult = 22;
      else if (b == 'P')
        d.secondAction = 6, d.secondResult = 25;
      break;
    case 'B':
    case 'Q':
      d.firstAction = 4, d.firstResult = 23;
      break;
    case 'D':
      d.firstAction = 3, d.firstResult = 22;
      break;
    case 'P':
      d.firstAction = 6, d.firstResult = 25;
      break;
    case 'L':
      d.kind = 0;
      break;
    case 'F':
      d.kind = 2;
      switch (b) {
        case 'A': d.filterType = 3; break;
        case 'E': d.filterType = 1, d.messageAction = 2; break;
        case 'F': d.filterType = 2, d.messageAction = 2; break;
        case 'M': d.filterType = 2; break;
        case 'N': d.filterType = 1; break;
        case 'S': d.filterType = 4; break;
        default: d.filterType = 0; break;
      }
      if (linkedCopy)
        d.firstAction = 4, d.firstResult = 23;
      else
        d.firstAction = 3, d.firstResult = 22;
      if (d.messageAction == 0) d.messageAction = d.firstAction == 4 ? 4 : 3;
      break;
    case 'U':
      d.kind = 2;
      if (b == 'D')
        d.firstAction = 3, d.firstResult = 22;
      else if (b == 'P')
        d.firstAction = 6, d.firstResult = 25;
      else if (b == 'Q')
        d.firstAction = 4, d.firstResult = 23;
      break;
    default:
      d.cutAtComma = true;
      if (action[0] == 'C')
        d.firstAction = 2, d.firstResult = 21;
      else if (action[0] == 'D')
        d.firstAction = 3, d.firstResult = 22;
      else if (action[0] == 'P')
        d.firstAction = 6, d.firstResult = 25;
      break;
  }
  return d;
}

}  // namespace

extern "C" {

const wchar_t *VirusLogGetDetectionTime(_VirusLogInfoItem *item) {
  return item && item->detectionTime[0] ? item->detectionTime : nullptr;
}

const wchar_t *VirusLogGetInfectionSource(_VirusLogInfoItem *item) {
  if (!item || item->virusLogType == 0) return nullptr;
  const wchar_t *s = item->scanner == 1 ? item->sender : item->user;
  return s[0] ? s : nullptr;
}

const wchar_t *VirusLogGetInfectionDestination(_VirusLogInfoItem *item) {
  if (!item || item->virusLogType == 0) return nullptr;
  const wchar_t *s = item->scanner == 1 ? item->recipients : item->user;
  return s[0] ? s : nullptr;
}

STATUS processVirusLogDocProc(void *searchContext, DWORD noteId) {
  EN_SearchContext *search = static_cast<EN_SearchContext *>(searchContext);
  PassContext *pass = static_cast<PassContext *>(search->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(search->database, noteId, 0, &note);
  if (s != NOERROR) {
    logAt(EN_LOG_FATAL, __func__, "Failed to open note", static_cast<int>(EN_NOTES_FAILURE + s));
    return s;
  }
  // One decoded document: about 25 KB, kept off the parser's stack.
  std::vector<_VirusLogInfoItem> holder(1);
  _VirusLogInfoItem *it = &holder[0];
  memset(it, 0, sizeof *it);
  it->logKind = 1;
  GetItemValue(note, "I_Actual_Action", it->actualAction, sizeof it->actualAction, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
  GetItemValue(note, "I_Aktion", it->action, sizeof it->action, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
  char scanner[16] = {0};
  if (GetItemValue(note, "Scanner", scanner, sizeof scanner, ';', OS_TRANSLATE_LMBCS_TO_NATIVE) != NOERROR) {
    // Logged as the "anything else" row of a scanner; the pass goes on.
    logAt(EN_LOG_FATAL, __func__,
          "Log document without Scanner item, note id " + std::to_string(static_cast<unsigned long>(noteId)),
          EN_ERR_ITEM_MISSING);
  }
  it->scanner = atoi(scanner);
  switch (it->scanner) {
    case 1:
      it->functionCode = 14, it->virusLogType = 2;
      wideItem(note, "I_UserName", it->sender, sizeof it->sender);
      wideItem(note, "I_Empfaenger", it->recipients, sizeof it->recipients);
      break;
    case 2:
    case 3:
      it->functionCode = it->scanner == 2 ? 15 : 12, it->virusLogType = 1;
      wideItem(note, "I_UserName", it->user, sizeof it->user);
      break;
    default:
      break;
  }
  wideItem(note, "I_VirusName", it->virusNames, sizeof it->virusNames, 0x7F);
  wideItem(note, "I_Infectfilename", it->fileName, sizeof it->fileName);
  const int year = numberItem(note, "I_Jahr"), month = numberItem(note, "I_Monat"), day = numberItem(note, "I_Tag");
  wchar_t zeit[33] = {0};
  wideItem(note, "I_Zeit", zeit, sizeof zeit);
  // A longer time text is cut to the field.
  wchar_t when[96];
  swprintf(when, sizeof when / sizeof(wchar_t), L"%0.4d-%0.2d-%0.2d %ls", year, month, day, zeit);
  wcsncpy(it->detectionTime, when, sizeof it->detectionTime / sizeof(wchar_t) - 1);
  const bool linked = IsItemExist(note, "LinkedUnidCopy") != 0;
  NSFNoteClose(note);

  Decoded d = decode(it->actualAction, it->action, linked);
  it->logKind = d.kind;
  TimeInfo t;
  GetCurrentTimeInfo(&t, -1);
  ProductInfo info;
  ProductInfoRead(&info);
  const wchar_t *computer = GetHostName(&pass->os);
  const wchar_t *version = info.productVersion[0] ? info.productVersion : nullptr;
  if (d.kind == 1) {
    std::wstring names(it->virusNames);
    if (d.cutAtComma) names = names.substr(0, names.find(L','));
    const int more = names.find(L'\x7f') != std::wstring::npos ? 1 : 0;
    size_t start = 0;
    for (;;) {
      size_t end = names.find(L'\x7f', start);
      std::wstring name = names.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      pass->count++;
      int r = putLogInQueue(EN_LOG_VIRUS, info.productType, computer, version, info.platform, info.productLanguage,
                            GetLocalTimeText(&t), t.tzMinutes, t.dst, 2, 9, static_cast<const wchar_t *>(nullptr), 0,
                            it->functionCode, it->virusLogType, name.c_str(), more, d.firstAction, d.firstResult,
                            d.secondAction, d.secondResult, it->fileName, static_cast<const wchar_t *>(nullptr),
                            static_cast<const wchar_t *>(nullptr), VirusLogGetInfectionSource(it),
                            VirusLogGetInfectionDestination(it), info.engineType,
                            info.engineVersionText[0] ? info.engineVersionText : nullptr,
                            info.patternVersion[0] ? info.patternVersion : nullptr, VirusLogGetDetectionTime(it));
      if (r != 0) logAt(EN_LOG_FATAL, __func__, "Failed to put log in the queue", r);
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  } else if (d.kind == 2) {
    pass->count++;
    const wchar_t *unknown = wUnknown;
    int r = putLogInQueue(EN_LOG_SECURITY, info.productType, computer, version, info.platform, info.productLanguage,
                          GetLocalTimeText(&t), t.tzMinutes, t.dst, 2, 9, static_cast<const wchar_t *>(nullptr), 0,
                          d.firstAction, d.firstResult, d.messageAction, it->fileName,
                          VirusLogGetInfectionSource(it), VirusLogGetInfectionDestination(it), unknown,
                          static_cast<const wchar_t *>(nullptr), static_cast<const wchar_t *>(nullptr), unknown,
                          unknown, d.filterType, unknown, unknown, unknown, unknown, 0,
                          static_cast<const wchar_t *>(nullptr), static_cast<const wchar_t *>(nullptr));
    if (r != 0) logAt(EN_LOG_FATAL, __func__, "Failed to put log in the queue", r);
  }
  return NOERROR;
}

int checkVirusLog(TIMEDATE *since, TIMEDATE *until) {
  PassContext pass;
  memset(&pass, 0, sizeof pass);
  GetOperatingSystemInfo(&pass.os, 16);
  ProductInfo info;
  ProductInfoRead(&info);
  if (strchr(info.serverName, '\'')) {
    // The name goes between quotes into the formula.
    logAt(EN_LOG_FATAL, __func__, "Server name not usable in a search", -1);
    return -1;
  }
  std::string formula =
      std::string("Form='Events' & I_ServerName='") + std::string(info.serverName, strnlen(info.serverName, sizeof info.serverName)) + "'";
  int r = processDocEx(&pass, processVirusLogDocProc, "kvvlog.nsf", formula.c_str(), since, until, 1);
  if (r == 0) {
    logAt(EN_LOG_DEBUG, __func__, "The " + std::to_string(pass.count) + " virus log entries were found");
    return 0;
  }
  if (r == EN_NO_DOCUMENT) return 0;
  logAt(EN_LOG_FATAL, __func__, "Failed to process virus log documents", r);
  return r;
}

int checkEventLog(void) { return 0; }

int initLogParser(void) {
  int r = initLogSender();
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to initialize Log Sender", r);
    return r;
  }
  r = EN_event_init(&parserEnded, 0);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create Log Parser terminated event", r);
    stopLogSenderOnItsOwn();
    terminateLogSender();
    return r;
  }
  r = EN_thread_create(logParser, nullptr, nullptr);
  if (r != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to start Log Parser thread", r);
    EN_event_destroy(&parserEnded);
    stopLogSenderOnItsOwn();
    terminateLogSender();
    return r;
  }
  logAt(EN_LOG_DEBUG, __func__, "Log Parser has started successfully");
  return 0;
}

int terminateLogParser(void) {
  EN_event_wait(&parserEnded, -1);
  EN_event_destroy(&parserEnded);
  terminateLogSender();
  logAt(EN_LOG_DEBUG, __func__, "Log Parser has terminated successfully");
  return 0;
}

}  // extern "C"
