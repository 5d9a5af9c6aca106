// Add-in services: console lines, idle and timer checks, status lines.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console_log.h"
#include "notes_addin.h"
#include "notes_mq.h"
#include "notes_os.h"
#include "shm.h"

using namespace notes_srv;

namespace {

std::mutex g_log_mutex;
thread_local ADDINCONSOLESINK t_sink = nullptr;
thread_local void* t_sink_ctx = nullptr;
MQHANDLE g_task_queue = 0;
HANDLE g_default_line = 0;
std::mutex g_timer_mutex;
std::map<DWORD, int64_t> g_timers;

std::string status_text(STATUS s) {
  char buf[256] = {0};
  OSLoadString(nullptr, ERR(s), buf, sizeof buf - 1);
  if (!buf[0]) snprintf(buf, sizeof buf, "Error %u", static_cast<unsigned>(ERR(s)));
  char native[512] = {0};
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, buf, static_cast<WORD>(strlen(buf)), native, sizeof native - 1);
  return native;
}

}  // namespace

namespace notes_srv {

void console_line(const std::string& text) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &tmv);
  std::string line = std::string(stamp) + "   " + text + "\n";
  std::lock_guard<std::mutex> g(g_log_mutex);
  if (t_sink) t_sink(t_sink_ctx, text.c_str());
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
  std::string path = data_directory() + "/console.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // One write per line keeps lines of several processes apart.
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
  }
}

}  // namespace notes_srv

extern "C" {

void AddInLogMessageTextV(const char* String, STATUS AdditionalErrorCode, va_list ap) {
  char buf[4096] = {0};
  if (String) vsnprintf(buf, sizeof buf, String, ap);
  char native[8192] = {0};
  OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, buf, static_cast<WORD>(strlen(buf)), native, sizeof native - 1);
  std::string text = native;
  if (AdditionalErrorCode) text += ": " + status_text(AdditionalErrorCode);
  console_line(text);
}

void AddInLogMessageText(const char* String, DWORD AdditionalErrorCode, ...) {
  va_list ap;
  va_start(ap, AdditionalErrorCode);
  AddInLogMessageTextV(String, static_cast<STATUS>(AdditionalErrorCode), ap);
  va_end(ap);
}

void AddInLogErrorText(const char* String, DWORD AdditionalErrorCode, ...) {
  va_list ap;
  va_start(ap, AdditionalErrorCode);
  AddInLogMessageTextV(String, static_cast<STATUS>(AdditionalErrorCode), ap);
  va_end(ap);
}

BOOL AddInIdle(void) { return g_task_queue && MQIsQuitPending(g_task_queue) ? TRUE : FALSE; }

namespace {

// Test switch, read only here: NOTESSIM_ADDIN_INTERVALS "ASKED=SECONDS,..."
// makes a task's check for ASKED seconds come due after SECONDS instead, so
// that a test need not wait minutes for a periodic duty.
DWORD interval_for(DWORD asked) {
  const char* v = std::getenv("NOTESSIM_ADDIN_INTERVALS");
  for (const char* p = v; p && *p;) {
    char* end = nullptr;
    unsigned long a = std::strtoul(p, &end, 10);
    if (end == p || *end != '=') break;
    p = end + 1;
    unsigned long s = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (a == asked) return static_cast<DWORD>(s);
    p = *end == ',' ? end + 1 : end;
  }
  return asked;
}

}  // namespace

BOOL AddInSecondsHaveElapsed(DWORD Seconds) {
  int64_t now = now_ns();
  const DWORD wait = interval_for(Seconds);
  std::lock_guard<std::mutex> g(g_timer_mutex);
  auto it = g_timers.find(Seconds);
  if (it == g_timers.end()) {
    g_timers[Seconds] = now;
    return Seconds == 0 ? TRUE : FALSE;
  }
  if (now - it->second >= static_cast<int64_t>(wait) * 1000000000LL) {
    it->second = now;
    return TRUE;
  }
  return FALSE;
}

BOOL AddInMinutesHaveElapsed(DWORD Minutes) { return AddInSecondsHaveElapsed(Minutes * 60u); }

BOOL AddInDayHasElapsed(void) { return AddInSecondsHaveElapsed(86400u); }

HANDLE AddInCreateStatusLine(const char* TaskName) {
  Region* r = region();
  if (!r) return 0;
  Lock l(r);
  for (auto& line : r->lines) {
    if (line.used) continue;
    uint32_t id = r->line_id++;
    if ((id & 0xFFFF) == 0) id = r->line_id++;
    line.id = id & 0xFFFF;
    line.pid = self_pid();
    line.start = self_start_time();
    copy_name(line.task, sizeof line.task, TaskName ? TaskName : "");
    line.text[0] = 0;
    line.used = 1;
    return static_cast<HANDLE>(line.id);
  }
  return 0;
}

void AddInDeleteStatusLine(HANDLE hStatusLine) {
  Region* r = region();
  if (!r || !hStatusLine) return;
  Lock l(r);
  for (auto& line : r->lines)
    if (line.used && line.id == hStatusLine && line.pid == self_pid()) line.used = 0;
}

void AddInSetStatusLine(HANDLE hStatusLine, const char* String) {
  Region* r = region();
  if (!r || !hStatusLine) return;
  char native[512] = {0};
  if (String)
    OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, String, static_cast<WORD>(strnlen(String, 255)), native,
                sizeof native - 1);
  Lock l(r);
  for (auto& line : r->lines)
    if (line.used && line.id == hStatusLine && line.pid == self_pid()) copy_name(line.text, sizeof line.text, native);
}

void AddInSetStatusText(const char* String) { AddInSetStatusLine(g_default_line, String); }

HANDLE AddInQueryDefaultStatusLine(void) { return g_default_line; }

STATUS AddInTaskStart(const char* ProgramName) {
  std::string name = ProgramName ? ProgramName : "";
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string qname = "MQ$";
  for (char c : name) qname += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  STATUS s = MQOpen(qname.c_str(), MQ_OPEN_CREATE, &g_task_queue);
  g_default_line = AddInCreateStatusLine(name.c_str());
  AddInSetStatusText("Running");
  return s;
}

void AddInSetConsoleCapture(ADDINCONSOLESINK Sink, void* Context) {
  t_sink = Sink;
  t_sink_ctx = Context;
}

STATUS AddInEnumStatusLines(ADDINSTATUSPROC Routine, void* Context) {
  if (!Routine) return ERR_BAD_PARAM;
  Region* r = region();
  if (!r) return ERR_MEMORY;
  std::vector<StatusLine> lines;
  {
    Lock l(r);
    sweep(r);
    for (auto& line : r->lines)
      if (line.used) lines.push_back(line);
  }
  for (auto& line : lines) {
    STATUS s = Routine(Context, static_cast<DWORD>(line.pid), line.task, line.text);
    if (s != NOERROR) return s;
  }
  return NOERROR;
}

void AddInTaskEnd(void) {
  if (g_default_line) AddInDeleteStatusLine(g_default_line);
  g_default_line = 0;
  if (g_task_queue) MQClose(g_task_queue, 0);
  g_task_queue = 0;
}

}  // extern "C"
