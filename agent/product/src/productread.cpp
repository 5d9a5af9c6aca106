// Fills the product record from the server's directory, the product
// databases and the engine files; task and switch checks; the configuration
// update message to the scan tasks.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <wchar.h>

#include <atomic>
#include <string>

#include "entinfo.h"
#include "entlogger.h"
#include "entscan.h"
#include "keywords.h"

namespace {

void logAt(int level, const std::string &msg, int code = 0) {
  EN_Logger(level, __FILE__, __LINE__, "GetKIVOInfo", msg.c_str(), code);
}

void putWide(wchar_t *out, size_t size, const char *text) {
  size_t i = 0;
  for (; text[i] && i + 1 < size; i++) out[i] = static_cast<unsigned char>(text[i]);
  out[i] = 0;
}

void timeText(wchar_t *out, size_t size, const struct tm &tm) {
  char buf[64];
  if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) buf[0] = 0;
  putWide(out, size, buf);
}

const char *taskQueue(int task) {
  switch (task) {
    case EN_TASK_MAIL:
      return EN_MQ_MAIL_SLOT_QUEUE;
    case EN_TASK_REPLICATION:
      return EN_MQ_REP_SLOT_QUEUE;
    case EN_TASK_ONDEMAND:
      return EN_MQ_DBSWEEP_SLOT_QUEUE;
    case EN_TASK_SIGPULL:
      return EN_MQSIGPULL_QUEUE;
    default:
      return nullptr;
  }
}

// The server name goes into selection formulas between single quotes.
bool quotable(const char *name) { return strchr(name, '\'') == nullptr && strchr(name, '"') == nullptr; }

int readFiles(ProductInfo &info) {
  const std::string data = info.dataDirectory;
  int result = 0;
  char path[2048];
  if (info.patternNumber != 0) {
    snprintf(path, sizeof path, "%s/qpat$sig.%d", data.c_str(), info.patternNumber);
    result = getFileWriteTime(path, &info.patternFileTime);
    if (result == 0) {
      timeText(info.patternLastUpdate, 32, info.patternFileTime);
      swprintf(info.patternVersion, 32, L"%u", static_cast<unsigned>(info.patternNumber));
      if (info.internalPatternNumber != 0)
        swprintf(info.internalPatternVersion, 32, L"%u", static_cast<unsigned>(info.internalPatternNumber));
    } else {
      info.patternNumber = 0;
      info.internalPatternNumber = 0;
    }
  }
  if (info.spamBodyNumber != 0) {
    snprintf(path, sizeof path, "%s/kivo/scanengine/VX_AntiSpam.%d", data.c_str(), info.spamBodyNumber);
    result = getFileWriteTime(path, &info.spamBodyFileTime);
    if (result == 0) {
      timeText(info.spamBodyLastUpdate, 32, info.spamBodyFileTime);
      swprintf(info.spamBodyVersion, 32, L"VX_AntiSpam.%d", info.spamBodyNumber);
    } else {
      info.spamBodyNumber = 0;
    }
  }
  if (info.spamHeaderNumber != 0) {
    snprintf(path, sizeof path, "%s/kivo/scanengine/VX_Orvane$SE.%d", data.c_str(), info.spamHeaderNumber);
    result = getFileWriteTime(path, &info.spamHeaderFileTime);
    if (result == 0) {
      timeText(info.spamHeaderLastUpdate, 32, info.spamHeaderFileTime);
      swprintf(info.spamHeaderVersion, 32, L"VX_Orvane$SE.%d", info.spamHeaderNumber);
    } else {
      info.spamHeaderNumber = 0;
    }
  }
  if (info.engineVersion != 0.0) {
    snprintf(path, sizeof path, "%s/kivo/scanengine/libqore.so", data.c_str());
    result = getFileWriteTime(path, &info.engineFileTime);
    if (result == 0) {
      timeText(info.engineLastUpdate, 32, info.engineFileTime);
      swprintf(info.engineVersionText, 32, L"%-.3f", info.engineVersion);
    } else {
      info.engineVersion = 0.0;
    }
  }
  return result;
}

// Runs the numbered parts of GetKIVOInfo on a copy of the record; false
// stops the reading with *result.
int readParts(ProductInfo &info, int mask) {
  if (mask & 0x02) {
    int code = 0;
    int rc = getProductLanguage(&code);
    if (rc != 0) {
      logAt(EN_LOG_FATAL, "Failed to get product language code", rc);
      return rc;
    }
    info.productLanguage = code;
    const char *name = getIDString_ProductLanguage(code);
    logAt(EN_LOG_INFO, std::string("Product language is ") + (name ? name : "?"));
  }
  if (mask & 0x20) {
    char formula[600];
    snprintf(formula, sizeof formula, "Form='%s' & @LowerCase(%s)=@LowerCase('%s')", "Server", "ServerName",
             info.serverName);
    int rc = processDocEx(&info, HTTPServerConfReadProc, "names.nsf", formula, nullptr, nullptr, 1);
    if (rc != 0) {
      logAt(EN_LOG_FATAL, "Failed to read HTTP info", rc);
      return rc;
    }
    if (info.webHostName[0] == 0)
      info.consoleURL[0] = 0;
    else if (info.webPort == 80)
      swprintf(info.consoleURL, 289, L"http://%ls/kvconf.nsf?OpenDatabase", info.webHostName);
    else
      swprintf(info.consoleURL, 289, L"http://%ls:%d/kvconf.nsf?OpenDatabase", info.webHostName, info.webPort);
    std::string url = "Console URL: ";
    for (const wchar_t *w = info.consoleURL; *w; w++) url.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
    logAt(EN_LOG_DEBUG, url);
  }
  if (mask & 0x80) {
    int rc = IsScanEnabled(EN_TASK_MAIL, &info.mailScanEnabled);
    if (rc != 0) {
      logAt(EN_LOG_FATAL, "Failed to get enable/disable status of mail scan", rc);
      return rc;
    }
    rc = IsScanEnabled(EN_TASK_REPLICATION, &info.replicationScanEnabled);
    if (rc != 0) {
      logAt(EN_LOG_FATAL, "Failed to get enable/disable status of realtime db scan", rc);
      return rc;
    }
  }
  if (mask & 0x40) {
    wchar_t *cleared[] = {info.productVersion,       info.patternVersion,    info.internalPatternVersion,
                          info.patternLastUpdate,    info.spamBodyLastUpdate, info.spamHeaderLastUpdate,
                          info.spamBodyVersion,      info.spamHeaderVersion, info.engineVersionText,
                          info.engineLastUpdate};
    for (wchar_t *w : cleared) w[0] = 0;
    char formula[600];
    snprintf(formula, sizeof formula, "Form='%s' & %s='%s'", "ProgramStatus", "OnServer", info.serverName);
    int rc = processDocEx(&info, ProgramStatusDocReadProc, "kvvlog.nsf", formula, nullptr, nullptr, 1);
    if (rc != 0) {
      logAt(EN_LOG_FATAL, "Failed to read program status info", rc);
      return rc;
    }
    return readFiles(info);
  }
  return 0;
}

}  // namespace

extern "C" {

int GetKIVOInfo(int mask) {
  ProductInfo info;
  ProductInfoRead(&info);
  if (mask & 0x01) info.productType = 2;
  if (mask & 0x04) info.platform = EN_PLATFORM_LINUX;
  if (mask & 0x08) info.engineType = EN_ENGINE_TYPE_LINUX;
  int result = 0;
  if (mask & 0xF2) {
    if (info.serverName[0] == 0 || !quotable(info.serverName))
      result = -1;
    else
      result = readParts(info, mask);
  }
  ProductInfoPublish(&info);
  return result;
}

int IsScanEnabled(int task, int *enabled) {
  if (!enabled) return -1;
  const char *form = task == EN_TASK_MAIL          ? "MailConfiguration"
                     : task == EN_TASK_REPLICATION ? "ReplicationConfiguration"
                     : task == EN_TASK_ONDEMAND    ? "OnDemand"
                                                   : nullptr;
  if (!form) return 0;
  char formula[64];
  snprintf(formula, sizeof formula, "Form='%s'", form);
  int32_t flag = *enabled;
  int rc = processDocEx(&flag, ScanCfgGetEnableFlag, EN_KVCONF_DB, formula, nullptr, nullptr, 1);
  if (rc == 0) *enabled = flag;
  return rc;
}

_vx_bool IsTaskRunning(int task) {
  const char *queue = taskQueue(task);
  if (!queue) return 0;
  unsigned long h = 0;
  if (OpenMessageQueue(queue, &h) != NOERROR) return 0;
  MQClose(static_cast<MQHANDLE>(h), 0);
  return 1;
}

int putConfigUpdateMsg(void) {
  static std::atomic<unsigned> sequence{0};
  unsigned long q = 0;
  STATUS s = OpenMessageQueue(EN_QUEUE_CONFIG_UPDATE, &q);
  if (s != NOERROR) return static_cast<int>(EN_NOTES_FAILURE + s);
  MQHANDLE queue = static_cast<MQHANDLE>(q);
  int result = 0;
  for (;;) {
    char buf[256];
    WORD len = 0;
    s = MQGet(queue, buf, sizeof buf, 0, 0, &len);
    if (s == ERR_MQ_EMPTY) break;
    if (s != NOERROR) {
      result = static_cast<int>(EN_NOTES_FAILURE + s);
      break;
    }
  }
  if (result == 0) {
    // The readers compare the texts: two updates in one second must differ.
    time_t now = time(nullptr);
    struct tm tm;
    char text[64];
    if (!localtime_r(&now, &tm) || strftime(text, sizeof text, "%H:%M:%S", &tm) == 0) {
      result = -1;
    } else {
      size_t n = strlen(text);
      snprintf(text + n, sizeof text - n, " %u", sequence.fetch_add(1) + 1);
      s = MQPut(queue, 1, text, static_cast<WORD>(strlen(text)), 0);
      if (s != NOERROR) result = static_cast<int>(EN_NOTES_FAILURE + s);
    }
  }
  MQClose(queue, 0);
  return result;
}

int getProductLanguage(int *code) {
  if (!code) return -1;
  DBHANDLE db = NULLHANDLE;
  STATUS s = OpenDatabase(EN_KVCONF_DB, 1, &db);
  if (s != NOERROR) return static_cast<int>(EN_NOTES_FAILURE + s);
  NOTEID id = 0;
  s = NSFDbGetSpecialNoteID(db, SPECIAL_ID_NOTE | NOTE_CLASS_HELP, &id);
  NOTEHANDLE note = NULLHANDLE;
  if (s == NOERROR) s = NSFNoteOpen(db, id, 0, &note);
  if (s != NOERROR) {
    NSFDbClose(db);
    return static_cast<int>(EN_NOTES_FAILURE + s);
  }
  char language[11];
  int result = SLF_LANGUAGE_ENGLISH_US;
  if (GetItemValue(note, "$Language", language, sizeof language, ';', OS_TRANSLATE_LMBCS_TO_NATIVE) == NOERROR) {
    if (strcmp(language, "ja-JP") == 0)
      result = SLF_LANGUAGE_JAPANESE_JAPAN;
    else if (strcmp(language, "zh-CN") == 0)
      result = SLF_LANGUAGE_CHINESE_CHINA;
  }
  *code = result;
  NSFNoteClose(note);
  NSFDbClose(db);
  return 0;
}

int getFileWriteTime(const char *path, struct tm *when) {
  struct stat st;
  if (!path || !when || stat(path, &st) != 0) return EN_ERR_FILE_TIME;
  if (!localtime_r(&st.st_mtime, when)) return EN_ERR_FILE_TIME;
  return 0;
}

}  // extern "C"
