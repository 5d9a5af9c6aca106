// Debug log of the scan tasks.
#include "kvdebug.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvtext.h"

// Both the sink for each message and the on/off state: isDebug_on compares it with LOG_DEBUG.
KvDebugWriter debug_or_not = NO_LOG_DEBUG;
// Only the front part of the path; kvDebugFileName adds the numbers and the extension.
char KvLogFilePath[256];
int logfilenr = 0;
int MailSlot = 0;

namespace {
struct DbgName {
  const char* program;
  const char* base;
};
const DbgName KvDbgLogFNameTbl[] = {
    {"vxmscan", "vxmscan"}, {"replguard", "replguard"}, {"dbsweep", "dbsweep"}, {"psweep", "psweep"}};

bool isDebugWord(const char* arg) {
  // Any first character will do: "-debug" and "/DEBUG" match, plain "debug" does not.
  return arg && arg[0] && strcasecmp(arg + 1, "debug") == 0;
}

const char* baseName(const char* path) {
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

void lower(char* s) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// Opens the debug file for one line: created new, appended, or the other file started.
FILE* openDebugFile() {
  char name[256];
  kvDebugFileName(name, sizeof name, logfilenr);
  struct stat st;
  int flags = O_WRONLY | O_CREAT;
  if (stat(name, &st) != 0) {
    flags |= O_TRUNC;
  } else if (st.st_size <= KV_DEBUG_FILE_LIMIT) {
    flags |= O_APPEND;
  } else {
    // Two files take turns. Once file 0 is over the limit, file 1 is emptied and used, and later
    // the reverse. The size is tested before a line is written, so a file may pass the limit by
    // that line.
    logfilenr = logfilenr ? 0 : 1;
    kvDebugFileName(name, sizeof name, logfilenr);
    flags |= O_TRUNC;
  }
  // Debug lines carry addresses and subjects of mail: owner only.
  int fd = open(name, flags, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, (flags & O_APPEND) ? "ab" : "wb");
  // On success fclose closes the descriptor too; here there is no stream to do it.
  if (!f) close(fd);
  return f;
}
}  // namespace

void kvDebugFileName(char* dest, int size, int fileNr) {
  if (!dest || size <= 0) return;
  // Prefix "/d/kvlog/vxmscan", file 1 and slot 2 give "/d/kvlog/vxmscan_12.dbg".
  std::snprintf(dest, static_cast<size_t>(size), "%s_%d%d.dbg", KvLogFilePath, fileNr, MailSlot);
}

void NO_LOG_DEBUG(const char*, va_list) {}

void LOG_DEBUG(const char* format, va_list args) {
  char msg[4096];
  std::vsnprintf(msg, sizeof msg, format, args);
  // Opening per line lets the size check run each time and leaves no file open between messages.
  FILE* f = openDebugFile();
  if (!f) return;
  time_t now = std::time(nullptr);
  char tbuf[64];
  struct tm tmv;
  localtime_r(&now, &tmv);
  asctime_r(&tmv, tbuf);
  // asctime_r ends its text with a newline, which would split the entry.
  tbuf[std::strcspn(tbuf, "\n")] = 0;
  std::fprintf(f, "(%d) %s: %s\n", static_cast<int>(getpid()), tbuf, msg);
  std::fflush(f);
  std::fclose(f);
}

void Debug_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  debug_or_not(format, args);
  va_end(args);
}

void LOG_DEBUG_INIT(int argc, char** argv, int instance) {
  // Set even when debugging stays off; isDebug_on then reports 0 instead.
  MailSlot = instance;
  debug_or_not = NO_LOG_DEBUG;
  if (argc < 2 || !argv || !argv[1]) return;
  char native[256];
  kvToNative(argv[1], native, sizeof native);
  if (!isDebugWord(native) && !isDebugWord(argv[1])) return;

  char data[256];
  kvDataDirectory(data, sizeof data);
  char dir[256];
  // An existing directory is fine. If the path does not fit or cannot be created, the log goes
  // directly into the data directory.
  if (std::snprintf(dir, sizeof dir, "%s/kvlog", data) >= static_cast<int>(sizeof dir) ||
      (mkdir(dir, 0700) != 0 && errno != EEXIST))
    kvCopy(dir, data, sizeof dir);

  const char* use = "kvdefault";
  if (argv[0]) {
    char asGiven[256], translated[256];
    kvCopy(asGiven, baseName(argv[0]), sizeof asGiven);
    kvToNative(asGiven, translated, sizeof translated);
    lower(asGiven);
    lower(translated);
    // The program name is tried both converted and as given, in lower case; one not in the table
    // logs under "kvdefault".
    for (const auto& row : KvDbgLogFNameTbl)
      if (std::strcmp(row.program, translated) == 0 || std::strcmp(row.program, asGiven) == 0) {
        use = row.base;
        break;
      }
  }
  // A name longer than the buffer is cut.
  if (std::snprintf(KvLogFilePath, sizeof KvLogFilePath, "%s/%s", dir, use) >= static_cast<int>(sizeof KvLogFilePath))
    KvLogFilePath[sizeof KvLogFilePath - 1] = 0;
  logfilenr = 0;
  // Switched on last, because LOG_DEBUG needs the finished path.
  debug_or_not = LOG_DEBUG;
}

int isDebug_on(int* instance) {
  bool on = debug_or_not == LOG_DEBUG;
  if (instance) *instance = on ? MailSlot : 0;
  return on ? 1 : 0;
}

void Debug_log_one_string_hex(const char* text) {
  if (!text) return;
  // An entry takes at most five characters ("0xff "), so twelve need 60 and fit with the
  // terminator.
  char line[12 * 6 + 1];
  size_t used = 0;
  int inLine = 0;
  line[0] = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    used += static_cast<size_t>(std::snprintf(line + used, sizeof line - used, "0x%x ", *p));
    if (++inLine == 12) {
      Debug_log("%s", line);
      used = 0;
      inLine = 0;
      line[0] = 0;
    }
  }
  // Writes the remainder: 14 bytes give a line of 12 and one of 2.
  if (inLine) Debug_log("%s", line);
}

void Debug_log_one_lmbstring(const char* label, const char* lmbcs) {
  if (debug_or_not != LOG_DEBUG || !lmbcs) return;
  char native[4096];
  kvToNative(lmbcs, native, sizeof native);
  Debug_log("%s:", label ? label : "");
  Debug_log("as native string: %s", native);
  Debug_log("Hex value of string:");
  // Dumps the bytes before conversion, so they can be compared with the native text above.
  Debug_log_one_string_hex(lmbcs);
}
