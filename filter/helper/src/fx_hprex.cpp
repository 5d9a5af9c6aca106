#include "fxh/fx_hprex.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "vx_exception.h"
#include "vx_int_log.h"
#include "vx_locale.h"
#include "vx_log_config.h"
#include "vx_log_entry.h"
#include "vx_log_writer.h"

namespace {

const int32_t kBadArgument = FX_STATUS(FXERR_BAD_ARGUMENT);
const int32_t kNoWriter = FX_STATUS(0x0001);
const int32_t kNoMemory = FX_STATUS(FXERR_NO_MEMORY);

vx_LOG_LogWriter* g_pLogWriter = nullptr;
vx_LOG_ReadableTextLog* g_pTextLog = nullptr;
std::map<std::string, uint8_t> gMessageActionTable;

const char* const gEventLocalizationTable[12][2] = {
    {"<<<EXPSN>>>", "Keyword expression: "},
    {"<<<FTYPE>>>", "File type: "},
    {"<<<ALWAYS>>>", ", violates file-type checking"},
    {"<<<IN SELECT>>>", ", violates file-type checking"},
    {"<<<NOT IN SELECT>>>", ", violates file-type checking"},
    {"<<<MSGSZ>>>", "Message size: "},
    {"<<<ATTSZ>>>", "Attachment size: "},
    {"<<<ATTNM>>>", "Attachment number: "},
    {"<<<LT>>>", ", violates the rule. It is less than "},
    {"<<<ET>>>", ", violates the rule. It is equal to "},
    {"<<<NE>>>", ", violates the rule. It is not equal to "},
    {"<<<GT>>>", ", violates the rule. It is greater than "},
};

struct SSEventInfo {
  int32_t index;
  uint32_t outcome;
  std::string location;
  std::string reason;
};

std::string localized(const char* text) {
  std::string s = text ? text : "";
  for (const auto& row : gEventLocalizationTable) {
    size_t n = std::strlen(row[0]);
    // Replaced texts hold no markers, so searching on after each one ends.
    for (size_t at = s.find(row[0]); at != std::string::npos; at = s.find(row[0], at + std::strlen(row[1])))
      s.replace(at, n, row[1]);
  }
  return s;
}

vx_Locale localeOf(uint32_t country) {
  static const vx_Locale table[] = {vx_LOCALE_FRANCE, vx_LOCALE_GERMANY, vx_LOCALE_ITALY, vx_LOCALE_JAPAN,
                                    vx_LOCALE_KOREA,  vx_LOCALE_CHINA,   vx_LOCALE_PRC,   vx_LOCALE_TAIWAN,
                                    vx_LOCALE_UK,     vx_LOCALE_US,      vx_LOCALE_CANADA, vx_LOCALE_CANADA_FRENCH};
  return country < 12 ? table[country] : vx_LOCALE_US;
}

void dropWriter() {
  VxIntLog::setLogWriter(nullptr);
  if (g_pLogWriter && g_pTextLog) g_pLogWriter->RemoveLogDevice(g_pTextLog);
  if (g_pTextLog) vx_LOG_LogDevice::ReleaseLog(g_pTextLog);
  delete g_pLogWriter;
  g_pLogWriter = nullptr;
  g_pTextLog = nullptr;
}

bool statusOk(int32_t* st) { return st && *st >= 0; }

}  // namespace

void libfx_hprex(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision) {
  if (major) *major = 5;
  if (minor) *minor = 22;
  if (build) *build = 0;
  if (revision) *revision = 1032;
}

void fx_hfx_localizeEventText(const char* text, char* out, uint32_t size) {
  if (!out || !size) return;
  std::string s = localized(text);
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

void fx_hfx_initLogWriter(int32_t* st, const char* dir, const char* prefix, uint32_t country) {
  try {
    gMessageActionTable = {{"UNKNOWN", 0}, {"NA", 1},        {"DELIVER", 2},
                           {"DELETE", 3},  {"QUARNTINE", 4}, {"POSTPONE", 5}};
    vx_LOG_LogConfig::SetDefinitionPath("./slf2.ldf");
    vx_LOG_LogConfig::SetLocale(localeOf(country));
    // The old writer goes first: a device on the same directory and prefix
    // shares its file manager, which releasing the old device would take
    // from under the new one.
    dropWriter();
    vx_LOG_ReadableTextLog* dev = vx_LOG_LogDevice::GetReadableTextLog(dir, prefix, true, nullptr, nullptr, true);
    if (!dev) {
      *st = kNoWriter;
      return;
    }
    auto* w = new (std::nothrow) vx_LOG_LogWriter(nullptr);
    if (!w) {
      vx_LOG_LogDevice::ReleaseLog(dev);
      *st = kNoMemory;
      return;
    }
    w->AddLogDevice(dev);
    VxIntLog::setLogWriter(w);
    g_pLogWriter = w;
    g_pTextLog = dev;
  } catch (const vx_EXCEPTION_base& e) {
    FX_TRACE(40, "logging failed: [%s]", e.get_message());
    *st = kNoWriter;
  } catch (...) {
    *st = kNoWriter;
  }
}

void vxfx_hfx_initLogWriter(int32_t* st, const char* dir, const char* prefix, uint32_t country) {
  if (!st) return;
  if (!dir || !prefix) {
    *st = kBadArgument;
    return;
  }
  if (*st >= 0) fx_hfx_initLogWriter(st, dir, prefix, country);
}

void fx_hfx_writeLog(int32_t* st, tagFxData* scanOption, const tagFxSMsgLogInfo* msg, tagFxSActionInfo** events,
                     uint32_t count) {
  if (!count) return;
  if (!g_pLogWriter) {
    *st = kNoWriter;
    return;
  }
  try {
    std::vector<SSEventInfo> infos;
    for (uint32_t i = 0; i < count; ++i) {
      const tagFxSActionInfo* ev = events[i];
      if (!ev) continue;
      infos.push_back({ev->iSettingIdx, ev->eOutcome, ev->szPart ? ev->szPart : "", localized(ev->szDetail)});
    }
    auto it = gMessageActionTable.find(msg->pszMessageAction ? msg->pszMessageAction : "");
    uint8_t action = it == gMessageActionTable.end() ? 0 : it->second;
    for (const SSEventInfo& ev : infos) {
      vx_LOG_LogEntry* entry = nullptr;
      try {
        entry = new vx_LOG_LogEntry(6, 0);
      } catch (const vx_EXCEPTION_base& e) {
        FX_TRACE(40, "logging failed: [%s]", e.get_message());
        continue;
      }
      try {
        char policy[1024], filter[1024];
        uint32_t kind = 0;
        vxfx_hf_getScanOptionUtf8Name(st, scanOption, policy, sizeof policy);
        if (*st < 0) {
          FX_TRACE(40, "logging failed: [%s]", "can't get policy name");
        } else {
          vxfx_hf_getFilterUtf8NameByIndex(st, scanOption, ev.index, filter, sizeof filter, &kind);
          if (*st < 0) {
            FX_TRACE(40, "logging failed: [%s]", "can't get filter name");
          } else {
            entry->AddAttrib1u("action", ev.outcome == 2 ? 7 : 6);
            entry->AddAttrib1u("message_action", action);
            entry->AddAttribMBStr("sender", msg->szSender);
            entry->AddAttribMBStr("recipient", msg->szRecipient);
            entry->AddAttribMBStr("subject", msg->szSubject);
            entry->AddAttribMBStr("policy_name", policy);
            entry->AddAttribMBStr("policy_content", ev.reason.c_str());
            entry->AddAttribMBStr("message_id", msg->szMessageId);
            entry->AddAttribMBStr("quarantine_area_name", msg->szQuarantineArea);
            entry->AddAttribMBStr("filter_name", filter);
            entry->AddAttribMBStr("filter_content", ev.reason.c_str());
            entry->AddAttrib1u("filter_type", static_cast<unsigned char>(kind & 0xFF));
          }
        }
      } catch (const vx_EXCEPTION_base& e) {
        FX_TRACE(40, "logging failed: [%s]", e.get_message());
      }
      grGetLog().writeEntry(209, *entry);
      delete entry;
    }
  } catch (const std::bad_alloc&) {
    *st = kNoMemory;
  } catch (...) {
    *st = kNoWriter;
  }
}

void vxfx_hfx_writeLog(int32_t* st, tagFxData* scanOption, const tagFxSMsgLogInfo* msg, tagFxSActionInfo** events,
                       uint32_t count) {
  if (!st) return;
  if (!scanOption || scanOption->kind != FXH_DATA_SCAN_OPTION || !msg || !events) {
    *st = kBadArgument;
    return;
  }
  if (*st >= 0) fx_hfx_writeLog(st, scanOption, msg, events, count);
}

void fx_hfx_uninitLogWriter(int32_t* st) {
  try {
    if (g_pLogWriter) dropWriter();
  } catch (...) {
    g_pLogWriter = nullptr;
    g_pTextLog = nullptr;
  }
}

void vxfx_hfx_uninitLogWriter(int32_t* st) {
  if (statusOk(st)) fx_hfx_uninitLogWriter(st);
}
