// Scan switches of the task documents in kvconf.nsf, and the readers of the
// product status document and the server's web settings.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "entlogger.h"
#include "entnotes.h"
#include "entscan.h"

namespace {

const char *taskForm(int task) {
  switch (task) {
    case EN_TASK_MAIL:
      return "MailConfiguration";
    case EN_TASK_REPLICATION:
      return "ReplicationConfiguration";
    case EN_TASK_ONDEMAND:
      return "OnDemand";
    default:
      return nullptr;
  }
}

int switchScan(int task, int on) {
  const char *form = taskForm(task);
  if (!form) return -1;
  char formula[64];
  snprintf(formula, sizeof formula, "Form='%s'", form);
  return processDocEx(reinterpret_cast<void *>(static_cast<intptr_t>(on)), ScanCfgSetEnableFlag, EN_KVCONF_DB,
                      formula, nullptr, nullptr, 1);
}

STATUS openNote(void *searchContext, DWORD noteId, NOTEHANDLE *note) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  return NSFNoteOpen(ctx->database, noteId, 0, note);
}

void *callerOf(void *searchContext) { return static_cast<EN_SearchContext *>(searchContext)->context; }

// LMBCS text into at most `max` wide characters (and the terminator).
void lmbcsToWide(const char *text, wchar_t *out, size_t max) {
  std::vector<char> u16(strlen(text) * 2 + 4);
  WORD bytes = OSTranslate(OS_TRANSLATE_LMBCS_TO_UNICODE, text, static_cast<WORD>(strlen(text)), u16.data(),
                           static_cast<WORD>(u16.size()));
  size_t n = bytes / 2;
  if (n > max) n = max;
  for (size_t i = 0; i < n; i++) {
    uint16_t u;
    memcpy(&u, u16.data() + i * 2, 2);
    out[i] = static_cast<wchar_t>(u);
  }
  out[n] = 0;
}

void putWideCut(wchar_t *out, size_t size, const wchar_t *text) {
  wcsncpy(out, text, size - 1);
  out[size - 1] = 0;
}

}  // namespace

extern "C" {

int EnableScan(int task) { return switchScan(task, 1); }
int DisableScan(int task) { return switchScan(task, 0); }

STATUS ScanCfgSetEnableFlag(void *searchContext, DWORD noteId) {
  const int on = callerOf(searchContext) != nullptr ? 1 : 0;
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = openNote(searchContext, noteId, &note);
  if (s != NOERROR) return s;
  STATUS result = NOERROR;
  char text[EN_ITEM_BUFFER];
  s = GetItemValue(note, "ScanEnable", text, sizeof text, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
  if (s != NOERROR || atoi(text) == on) {
    NSFNoteClose(note);
    return s;
  }
  const char *flag = on ? "1" : "0";
  result = SetTextItemValue(note, "ScanEnable", flag, 1, OS_TRANSLATE_NATIVE_TO_LMBCS);
  if (result == NOERROR) {
    char fileType[EN_ITEM_BUFFER], fileTypeSet[EN_ITEM_BUFFER];
    result = GetItemValue(note, "FileType", fileType, sizeof fileType, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
    if (result == NOERROR)
      result = GetItemValue(note, "FileTypeSet", fileTypeSet, sizeof fileTypeSet, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
    if (result == NOERROR) {
      std::string msg = std::string("FileTypeSet: ") + fileTypeSet;
      EN_Logger(EN_LOG_DEBUG, __FILE__, __LINE__, __func__, msg.c_str(), 0);
      const int current = atoi(fileType);
      int wanted = current;
      if (!on)
        wanted = 2;
      else if (strcasecmp(fileTypeSet, "att") == 0)
        wanted = 1;
      else if (strcasecmp(fileTypeSet, "all") == 0)
        wanted = 0;
      else
        result = EN_ERR_FILETYPESET;
      if (result == NOERROR && current != wanted) result = SetIntAsTextItemValue(note, "FileType", wanted);
      if (result == NOERROR) result = NSFNoteUpdate(note, UPDATE_FORCE);
    }
  }
  NSFNoteClose(note);
  return result;
}

STATUS ScanCfgGetEnableFlag(void *searchContext, DWORD noteId) {
  int32_t *flag = static_cast<int32_t *>(callerOf(searchContext));
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = openNote(searchContext, noteId, &note);
  if (s != NOERROR) return s;
  char text[16];
  s = GetItemValue(note, "ScanEnable", text, sizeof text, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
  if (s == NOERROR && flag) *flag = atoi(text) != 0 ? 1 : 0;
  NSFNoteClose(note);
  return s;
}

void splitProgramVersion(wchar_t *out, unsigned int outSize, wchar_t *version) {
  if (!out || outSize == 0) return;
  out[0] = 0;
  if (!version) return;
  std::vector<const wchar_t *> words;
  wchar_t *save = nullptr;
  for (wchar_t *w = wcstok(version, L" ", &save); w && words.size() < 5; w = wcstok(nullptr, L" ", &save))
    words.push_back(w);
  size_t keep = words.size() > 2 ? words.size() - 3 : words.size();
  std::wstring text;
  for (size_t i = 0; i < keep; i++) {
    if (i) text += L' ';
    text += words[i];
  }
  putWideCut(out, outSize, text.c_str());
}

STATUS ProgramStatusDocReadProc(void *searchContext, DWORD noteId) {
  ProductInfo *info = static_cast<ProductInfo *>(callerOf(searchContext));
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = openNote(searchContext, noteId, &note);
  if (s != NOERROR) return s;

  // The creation time of the document, as "YYYY-MM-DD HH:MM:SS".
  ORIGINATORID oid;
  memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  INTLFORMAT intl;
  OSGetIntlSettings(&intl, sizeof intl);
  intl.Flags = static_cast<WORD>((intl.Flags & ~(DATE_MDY | DATE_DMY | TIME_AMPM_PREFIX)) | DATE_YMD |
                                 DATE_4DIGIT_YEAR | CLOCK_24_HOUR);
  snprintf(intl.DateString, sizeof intl.DateString, "-");
  snprintf(intl.TimeString, sizeof intl.TimeString, ":");
  char when[128];
  WORD whenLength = 0;
  if (ConvertTIMEDATEToText(&intl, nullptr, &oid.Note, when, sizeof when - 1, &whenLength) == NOERROR) {
    when[whenLength] = 0;
    lmbcsToWide(when, info->setupTime, 80);
  } else {
    info->setupTime[0] = 0;
  }

  wchar_t version[EN_ITEM_BUFFER / sizeof(wchar_t)];
  if (GetItemValue(note, "kivo_version", version, sizeof version, ';', EN_XLATE_LMBCS_TO_WIDE) == NOERROR) {
    splitProgramVersion(info->productVersion, sizeof info->productVersion / sizeof(wchar_t), version);
    info->productVersionNumber = wcstod(info->productVersion, nullptr);
  } else {
    info->productVersionNumber = 0.0;
  }
  info->buildNumber = GetIntFromTextItemValue(note, "BuildNumber");
  if (IsItemExist(note, "internalPVer")) {
    int v = GetIntFromTextItemValue(note, "internalPVer");
    info->internalPatternNumber = v;
    info->patternNumber = v >= 10000 ? (v % 100000) / 100 : v;
  } else {
    info->internalPatternNumber = 0;
    info->patternNumber = GetIntFromTextItemValue(note, "pattern_version_curr");
  }
  info->spamBodyNumber = GetIntFromTextItemValue(note, "spam_version");
  info->spamHeaderNumber = GetIntFromTextItemValue(note, "spam_header_version");
  info->engineVersion = GetFloatFromTextItemValue(note, "qore_version");
  NSFNoteClose(note);
  return NOERROR;
}

STATUS HTTPServerConfReadProc(void *searchContext, DWORD noteId) {
  ProductInfo *info = static_cast<ProductInfo *>(callerOf(searchContext));
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = openNote(searchContext, noteId, &note);
  if (s != NOERROR) return s;
  const size_t hostSize = sizeof info->webHostName / sizeof(wchar_t);
  bool named = false;
  if (GetIntFromTextItemValue(note, "HTTP_BindToHostName") != 0) {
    wchar_t host[1024 / sizeof(wchar_t)];
    if (GetItemValue(note, "HTTP_HostName", host, sizeof host, ';', EN_XLATE_LMBCS_TO_WIDE) == NOERROR &&
        host[0]) {
      putWideCut(info->webHostName, hostSize, host);
      named = true;
    }
  }
  if (!named) {
    OperatingSystemInfo os;
    memset(&os, 0, sizeof os);
    std::wstring host;
    if (GetOperatingSystemInfo(&os, 0x10) == 0) {
      host = os.hostName;
      if (os.domainName[0]) host += std::wstring(L".") + os.domainName;
    } else {
      OperatingSystemInfo ips;
      memset(&ips, 0, sizeof ips);
      if (GetOperatingSystemInfo(&ips, 0x20) == 0 && ips.ipAddresses[0]) {
        host = ips.ipAddresses;
        host = host.substr(0, host.find(L';'));
      } else {
        host = os.hostName;
      }
    }
    putWideCut(info->webHostName, hostSize, host.c_str());
  }
  char port[16];
  s = GetItemValue(note, "HTTP_Port", port, sizeof port, ';', OS_TRANSLATE_LMBCS_TO_NATIVE);
  info->webPort = s == NOERROR ? atoi(port) : 80;
  NSFNoteClose(note);
  return s;
}

}  // extern "C"
