// libEN_PL: the agent's service-control plug-in. Starts agentmain for one
// entity while the Domino server runs, with the Notes libraries and resources
// on its paths, as the owner of the server's notes.ini and detached from the
// host; stops it through the entity's command file, judges it alive by the
// lock it keeps on its status file, and kills it by its recorded id.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entproduct.h"
#include "nbx/nbx_config.h"
#include "pl_proc.h"

extern "C" char** environ;

extern "C" {

typedef struct _DEBUGLOGINFO {
  int level;  // 0 debug, 1 informational, 2 fatal
  char fileName[1024];
} DEBUGLOGINFO;

const char EN_AGENT_PROGRAM_FORMAT[] = "%s/agentmain";
const char EN_AGENT_PROGRAM_OPTION_FORMAT[] = "-r=%s";
const char EN_SYS_PATH_VAR[] = "PATH=";
const char EN_SYS_SHARED_LIB_PATH_VAR[] = "LD_LIBRARY_PATH=";
const char EN_NOTES_EXECDIR_VAR[] = "Notes_ExecDirectory=";
const char EN_SYS_LANG_VAR[] = "LANG=";
const char EN_SYS_LANG_VALUE_POSIX[] = "POSIX";
const char EN_SYS_LANG_VALUE_posix[] = "posix";
const char EN_SYS_LANG_VALUE_en_US[] = "en_US";
const char EN_SYS_LANG_VALUE_En_US[] = "En_US";
const char EN_SYS_LANG_VALUE_en_GB[] = "en_GB";
const char EN_SYS_LANG_VALUE_En_GB[] = "En_GB";
const char EN_SYS_LANG_VALUE_C[] = "C";
const char EN_NOTES_RES_DIRECTORY[] = "res";
const char EN_NOTES_RES_FILE_NAME_FORMAT[] = "%s/%s/router.res";

const DEBUGLOGINFO stdLog = {0, "KIVO-EN_PL.log"};

int AP_PL_startService(const char* param);
int AP_PL_stopService(const char* param);
int AP_PL_getServiceStatus(const char* param);
int AP_PL_forceStopService(const char* param);
int splitParameter(const char* param, char* first, char* second);
int initDebugLog(DEBUGLOGINFO* log, const char* entityDir);
int logDebugEvent(const DEBUGLOGINFO* log, int level, const char* src, int line, const char* func, const char* msg,
                  int code);
const char* getErrorLevelString(int level);
int isFileLocked(const char* path);
int isDominoServerRunning(const char* dataDir);
char** createEnvironmentBlock(const char* notesProgDir, const char* dataDir, const char* progDir,
                              const DEBUGLOGINFO* log);
void freeEnvironmentBlock(char** block);
int startEntityProcess(char* const argv[], char* const envp[], const char* progDir, const char* notesIni,
                       const DEBUGLOGINFO* log);
}

namespace {

enum { kDone = -1001, kFailed = -1002, kAlive = -2001, kStopped = -2002 };
constexpr size_t kPart = 1024;

void logf(const DEBUGLOGINFO* log, int level, int line, const char* func, int code, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
void logf(const DEBUGLOGINFO* log, int level, int line, const char* func, int code, const char* format, ...) {
  char msg[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  logDebugEvent(log, level, "EN_PL", line, func, msg, code);
}
#define LOG(log, level, code, ...) logf((log), (level), __LINE__, __func__, (code), __VA_ARGS__)

// The parameter's two parts; both must be present and non-empty.
struct Param {
  char prog[kPart];
  char entity[kPart];
};

bool parse(const char* param, Param& p) {
  if (splitParameter(param, p.prog, p.entity) != 0 || !p.prog[0] || !p.entity[0]) {
    logDebugEvent(&stdLog, 2, "EN_PL", __LINE__, "parse", "Invalid parameters", 0);
    return false;
  }
  return true;
}

// The call's log: the entity's own, or the default one when Entity.cfg does
// not name the entity.
void openLog(DEBUGLOGINFO& log, const char* entityDir) {
  if (initDebugLog(&log, entityDir) != 0) log = stdLog;
}

std::string join(const char* a, const char* b) { return std::string(a) + "/" + b; }

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// "name=" + new parts + the old value's non-empty parts (an empty part of a
// search path would mean the working directory).
std::string searchPath(const char* var, const std::vector<std::string>& parts, const char* old) {
  std::string v = var;
  bool first = true;
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    if (!first) v += ":";
    v += s;
    first = false;
  };
  for (const std::string& s : parts) add(s);
  if (old) {
    std::string o = old;
    size_t pos = 0;
    while (pos <= o.size()) {
      size_t end = o.find(':', pos);
      if (end == std::string::npos) end = o.size();
      add(o.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return v;
}

bool startsWithName(const char* entry, const char* nameEq) { return strncasecmp(entry, nameEq, std::strlen(nameEq)) == 0; }

// The notes.ini owner's ids and groups for this process.
bool becomeOwner(const struct stat& st, const DEBUGLOGINFO* log) {
  if (geteuid() == 0) {
    struct passwd pw, *found = nullptr;
    char buf[4096];
    int rc;
    if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
      rc = initgroups(found->pw_name, st.st_gid);
    else
      rc = setgroups(1, &st.st_gid);
    if (rc != 0) {
      LOG(log, 2, errno, "Failed to set up groups: %d", static_cast<int>(st.st_gid));
      return false;
    }
  }
  if (setgid(st.st_gid) != 0) {
    LOG(log, 2, errno, "Failed to set up GID: %d", static_cast<int>(st.st_gid));
    return false;
  }
  if (setuid(st.st_uid) != 0) {
    LOG(log, 2, errno, "Failed to set up UID: %d", static_cast<int>(st.st_uid));
    return false;
  }
  return true;
}

// Entity.cfg's registration result, written by a child running as the owner
// of notes.ini, so that a file the owner controls is never written as root.
void writeRegResult(const std::string& notesIni, const std::string& entityCfg, const char* text,
                    const DEBUGLOGINFO* log) {
  struct stat st;
  if (stat(notesIni.c_str(), &st) != 0) {
    LOG(log, 2, errno, "Failed to get user and group ids of notes.ini");
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    LOG(log, 2, errno, "Failed to fork registration result writer");
    return;
  }
  if (pid == 0) {
    if (!becomeOwner(st, log)) _exit(1);
    _exit(setConfigValue(entityCfg.c_str(), "EN_reg_result", text) == 0 ? 0 : 1);
  }
  int ws;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

// The process holding the write-conflicting lock on path, 0 when none.
pid_t lockHolder(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  pid_t holder = 0;
  if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) holder = fl.l_pid > 0 ? fl.l_pid : -1;
  close(fd);
  return holder;
}

// Ended, though its parent (not the host: the agent is detached) has not
// reaped it yet.
bool isZombie(pid_t pid) { return plproc::state(static_cast<int>(pid)) == 'Z'; }

}  // namespace

extern "C" {

int splitParameter(const char* param, char* first, char* second) {
  if (first) first[0] = '\0';
  if (second) second[0] = '\0';
  if (!param || !first || !second) return -1;
  const char* bar = std::strchr(param, '|');
  if (!bar) return -1;
  size_t n1 = static_cast<size_t>(bar - param), n2 = std::strlen(bar + 1);
  if (n1 >= kPart || n2 >= kPart) return -1;  // longer parts are refused, not cut
  std::memcpy(first, param, n1);
  first[n1] = '\0';
  std::memcpy(second, bar + 1, n2 + 1);
  return 0;
}

const char* getErrorLevelString(int level) {
  switch (level) {
    case 0: return "DEBUG";
    case 1: return "INFO";
    case 2: return "FATAL";
    default: return "UNKNOWN";
  }
}

int initDebugLog(DEBUGLOGINFO* log, const char* entityDir) {
  if (!log || !entityDir) return -1;
  std::string cfg = join(entityDir, "Entity.cfg");
  char level[64], name[512];
  if (getConfigValue(cfg.c_str(), "LOG_level", level, sizeof level) != 0) return -1;
  if (getConfigValue(cfg.c_str(), "ENTITY_name", name, sizeof name) != 0) return -1;
  char dir[1024];
  unsigned short len = sizeof dir;
  if (NBX_getCfgData("DebugLogPath", dir, &len) != 0) std::strcpy(dir, ".");
  dir[sizeof dir - 1] = '\0';
  log->level = std::atoi(level);
  std::snprintf(log->fileName, sizeof log->fileName, "%s/%s-EN_PL.log", dir, name);
  return 0;
}

int logDebugEvent(const DEBUGLOGINFO* log, int level, const char* src, int line, const char* func, const char* msg,
                  int code) {
  if (!log) return -1;
  if (level < 0 || level > 2 || level < log->level) return 0;
  FILE* f = std::fopen(log->fileName, "a+");
  if (!f) return -1;
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  std::fprintf(f, "%02d-%02d %02d:%02d:%02d,%.8x:%.8x,[%-6s],[%6d][%-30s] %s, [%s(%d)]\n", lt.tm_mon + 1,
               lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<unsigned>(getpid()),
               static_cast<unsigned>(syscall(SYS_gettid)), getErrorLevelString(level), code, func ? func : "",
               msg ? msg : "", src ? src : "", line);
  std::fclose(f);
  return 0;
}

int isFileLocked(const char* path) { return path && lockHolder(path) != 0 ? 1 : 0; }

int isDominoServerRunning(const char* dataDir) {
  if (!dataDir) return 0;
  return isFileLocked(join(dataDir, "~notes.lck").c_str());
}

void freeEnvironmentBlock(char** block) {
  if (!block) return;
  for (char** p = block; *p; ++p) std::free(*p);
  std::free(block);
}

char** createEnvironmentBlock(const char* notesProgDir, const char* dataDir, const char* progDir,
                              const DEBUGLOGINFO* log) {
  if (!notesProgDir || !dataDir || !progDir) return nullptr;
  size_t count = 0;
  bool hasLib = false, hasPath = false, hasExec = false, hasLang = false;
  const char* lang = nullptr;
  for (char** e = environ; e && *e; ++e, ++count) {
    if (startsWithName(*e, EN_SYS_SHARED_LIB_PATH_VAR)) hasLib = true;
    else if (startsWithName(*e, EN_SYS_PATH_VAR)) hasPath = true;
    else if (startsWithName(*e, EN_NOTES_EXECDIR_VAR)) hasExec = true;
    else if (startsWithName(*e, EN_SYS_LANG_VAR)) {
      if (!hasLang) lang = *e + std::strlen(EN_SYS_LANG_VAR);
      hasLang = true;
    }
  }
  std::string locale = lang ? lang : EN_SYS_LANG_VALUE_C;
  auto begins = [&](const char* p) { return locale.compare(0, std::strlen(p), p) == 0; };
  if (!lang || locale == EN_SYS_LANG_VALUE_POSIX || locale == EN_SYS_LANG_VALUE_posix || begins(EN_SYS_LANG_VALUE_en_US) ||
      begins(EN_SYS_LANG_VALUE_En_US) || begins(EN_SYS_LANG_VALUE_en_GB) || begins(EN_SYS_LANG_VALUE_En_GB))
    locale = EN_SYS_LANG_VALUE_C;

  std::string root = join(notesProgDir, EN_NOTES_RES_DIRECTORY);
  auto resFile = [&](const std::string& loc) {
    char p[4096];
    std::snprintf(p, sizeof p, EN_NOTES_RES_FILE_NAME_FORMAT, root.c_str(), loc.c_str());
    return std::string(p);
  };
  if (!exists(resFile(locale))) {
    bool found = false;
    if (locale != EN_SYS_LANG_VALUE_C && exists(resFile(EN_SYS_LANG_VALUE_C))) {
      locale = EN_SYS_LANG_VALUE_C;
      found = true;
    }
    if (!found) {
      if (DIR* d = opendir(root.c_str())) {
        while (struct dirent* de = readdir(d)) {
          if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
          if (exists(resFile(de->d_name))) {
            locale = de->d_name;
            found = true;
            break;
          }
        }
        closedir(d);
      }
    }
    if (!found) {
      LOG(log, 2, 0, "No resource directory found");
      return nullptr;
    }
  }
  LOG(log, 0, 0, "Resource directory under %s", locale.c_str());

  std::vector<std::string> out;
  std::string np = notesProgDir, dd = dataDir, pd = progDir;
  for (char** e = environ; e && *e; ++e) {
    if (startsWithName(*e, EN_NOTES_EXECDIR_VAR) || startsWithName(*e, EN_SYS_LANG_VAR)) continue;
    if (startsWithName(*e, EN_SYS_SHARED_LIB_PATH_VAR))
      out.push_back(searchPath(EN_SYS_SHARED_LIB_PATH_VAR, {np, pd}, *e + std::strlen(EN_SYS_SHARED_LIB_PATH_VAR)));
    else if (startsWithName(*e, EN_SYS_PATH_VAR))
      out.push_back(searchPath(EN_SYS_PATH_VAR, {dd, np, np + "/res/" + locale}, *e + std::strlen(EN_SYS_PATH_VAR)));
    else
      out.push_back(*e);
  }
  if (!hasLib) out.push_back(searchPath(EN_SYS_SHARED_LIB_PATH_VAR, {np, pd}, nullptr));
  if (!hasPath) out.push_back(searchPath(EN_SYS_PATH_VAR, {dd, np, np + "/res/C"}, nullptr));
  (void)hasExec;
  out.push_back(std::string(EN_NOTES_EXECDIR_VAR) + np);
  out.push_back(std::string(EN_SYS_LANG_VAR) + locale);

  char** block = static_cast<char**>(std::calloc(out.size() + 1, sizeof(char*)));
  if (!block) return nullptr;
  for (size_t i = 0; i < out.size(); ++i) {
    block[i] = strdup(out[i].c_str());
    if (!block[i]) {
      freeEnvironmentBlock(block);
      return nullptr;
    }
  }
  std::string all;
  for (const std::string& s : out) all += "\n" + s;
  all += "\n";
  logDebugEvent(log, 0, "EN_PL", __LINE__, __func__, all.c_str(), 0);
  return block;
}

int startEntityProcess(char* const argv[], char* const envp[], const char* progDir, const char* notesIni,
                       const DEBUGLOGINFO* log) {
  (void)progDir;  // the working directory stays the host's
  struct stat st;
  if (!argv || !argv[0] || !notesIni || stat(notesIni, &st) != 0) {
    LOG(log, 2, errno, "Failed to get user and group ids of notes.ini");
    return -1;
  }
  if (st.st_uid == 0) {
    LOG(log, 2, 0, "notes.ini is owned by root; the agent does not run as root");
    return -1;
  }
  pid_t first = fork();
  if (first < 0) {
    LOG(log, 2, errno, "Failed to fork first child");
    return -1;
  }
  if (first == 0) {
    pid_t second = fork();
    if (second < 0) {
      LOG(log, 2, errno, "Failed to fork second child");
      _exit(-1);
    }
    if (second > 0) _exit(0);
    if (becomeOwner(st, log)) {
      execve(argv[0], argv, envp);
      LOG(log, 2, errno, "Failed to execute agentmain");
    }
    sleep(5);
    _exit(-1);
  }
  int ws;
  pid_t r;
  while ((r = waitpid(first, &ws, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    LOG(log, 2, errno, "Failed waiting first child process termination");
    return -1;
  }
  if (WIFSIGNALED(ws)) {
    LOG(log, 2, 0, "First child terminated abnormally");
    return -1;
  }
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? 0 : -1;
}

int AP_PL_startService(const char* param) {
  Param p;
  if (!parse(param, p)) return kFailed;
  DEBUGLOGINFO log;
  openLog(log, p.entity);
  LOG(&log, 1, 0, "Starting agent");
  char program[kPart + 32], option[kPart + 8];
  std::snprintf(program, sizeof program, EN_AGENT_PROGRAM_FORMAT, p.prog);
  std::snprintf(option, sizeof option, EN_AGENT_PROGRAM_OPTION_FORMAT, p.entity);
  LOG(&log, 0, 0, "Program command line: <%s> <%s>", program, option);
  std::string notesIni = join(p.entity, "notes.ini");
  LOG(&log, 0, 0, "Notes.ini file name: <%s>", notesIni.c_str());
  char dataDir[kPart], notesProg[kPart];
  getProfileValue("Notes", "Directory", "", dataDir, sizeof dataDir, notesIni.c_str());
  if (!dataDir[0]) {
    LOG(&log, 2, 0, "Failed to get Domino data directory");
    return kFailed;
  }
  LOG(&log, 0, 0, "Domino data directory: <%s>", dataDir);
  errno = 0;
  getProfileValue("Notes", "NotesProgram", "", notesProg, sizeof notesProg, notesIni.c_str());
  if (!notesProg[0]) {
    LOG(&log, 2, errno, "Failed to get Domino program directory");
    return kFailed;
  }
  LOG(&log, 0, 0, "Domino program directory: <%s>", notesProg);
  std::string entityCfg = join(p.entity, "Entity.cfg");
  LOG(&log, 0, 0, "Entity.cfg file name: <%s>", entityCfg.c_str());

  int waitMs = 5000;
  char v[64];
  if (getConfigValue(entityCfg.c_str(), "NotesAPIInitTimeout", v, sizeof v) == 0) {
    long s = std::strtol(v, nullptr, 10);
    waitMs = s < 0 ? 0 : (s > 60 ? 60000 : static_cast<int>(s) * 1000);
  }
  if (waitMs != 0) {
    LOG(&log, 0, 0, "Sleep %d seconds before checking if Domino server running", waitMs / 1000);
    EN_thread_sleep(waitMs);
  }

  if (isDominoServerRunning(dataDir)) {
    char** env = createEnvironmentBlock(notesProg, dataDir, p.prog, &log);
    if (!env) {
      LOG(&log, 2, 0, "Failed to create environment block");
      return kFailed;
    }
    char* argv[] = {program, option, nullptr};
    int rc = startEntityProcess(argv, env, p.prog, notesIni.c_str(), &log);
    if (rc == 0)
      LOG(&log, 1, 0, "Entity process has been started sucessfully");
    else
      LOG(&log, 2, 0, "Entity process could not be created");
    freeEnvironmentBlock(env);
    return rc == 0 ? kDone : kFailed;
  }
  LOG(&log, 1, 0, "Domino is not running");
  if (getConfigValue(entityCfg.c_str(), "ENTITY_certificate", v, sizeof v) != 0) {
    LOG(&log, 1, 0, "Setting up registration result");
    writeRegResult(notesIni, entityCfg, "Domino is not running", &log);
  }
  return kFailed;
}

int AP_PL_stopService(const char* param) {
  Param p;
  if (!parse(param, p)) return kFailed;
  DEBUGLOGINFO log;
  openLog(log, p.entity);
  LOG(&log, 1, 0, "Terminating entity softly");
  std::string cmd = join(p.entity, "STOP_Entity.cmd");
  LOG(&log, 0, 0, "Command file name: <%s>", cmd.c_str());
  // Never through a link someone left in the entity directory.
  int fd = open(cmd.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno != EEXIST) {
    LOG(&log, 2, errno, "Failed to create command file");
    return kFailed;
  }
  if (fd >= 0) close(fd);
  LOG(&log, 1, 0, "Command file has been created successfully");
  return kDone;
}

int AP_PL_getServiceStatus(const char* param) {
  Param p;
  if (!parse(param, p)) return kStopped;
  DEBUGLOGINFO log;
  openLog(log, p.entity);
  LOG(&log, 1, 0, "Getting entity's status");
  std::string lock = join(p.entity, "EN_Status.run");
  LOG(&log, 0, 0, "Lock file name: <%s>", lock.c_str());
  if (isFileLocked(lock.c_str())) {
    LOG(&log, 1, 0, "Entity is alive");
    return kAlive;
  }
  LOG(&log, 1, 0, "Entity is dead");
  return kStopped;
}

int AP_PL_forceStopService(const char* param) {
  Param p;
  if (!parse(param, p)) return kFailed;
  DEBUGLOGINFO log;
  openLog(log, p.entity);
  LOG(&log, 2, 0, "Starting to kill");
  std::string entityCfg = join(p.entity, "Entity.cfg");
  LOG(&log, 2, 0, "Entity.cfg file name: <%s>", entityCfg.c_str());
  char v[64];
  if (getConfigValue(entityCfg.c_str(), "ENTITY_pid", v, sizeof v) != 0) {
    LOG(&log, 2, 0, "Could get process ID");
    LOG(&log, 2, 0, "Process wasn't killed");
    return kFailed;
  }
  LOG(&log, 2, 0, "Process ID: %s", v);
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(v, &end, 10);
  bool numeric = end != v && *end == '\0' && errno == 0 && pid > 0 && pid < 0x7fffffff;
  if (numeric && pid > 1) {
    pid_t holder = lockHolder(join(p.entity, "EN_Status.run").c_str());
    if ((kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) || isZombie(static_cast<pid_t>(pid))) {
      LOG(&log, 2, 0, "Process was killed");  // gone already
      return kDone;
    }
    // Only the agent of this entity: the process that holds its status lock.
    if (holder == static_cast<pid_t>(pid) && kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      LOG(&log, 2, 0, "Process was killed");
      return kDone;
    }
  }
  LOG(&log, 2, 0, "Process wasn't killed");
  return kFailed;
}

}  // extern "C"
