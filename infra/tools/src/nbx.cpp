// nbx: the infrastructure installer. Run by root from the package directory,
// it installs or upgrades the relay daemon, the DM server, the host program
// PL and their libraries, seeds NBX.cfg and starts PL. Every step reports
// into the setup log NBXsetup.log, whose last result line carries the outcome
// that is also the exit status.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nbx/nbx_config.h"
#include "nbx/nbx_maint.h"
#include "nbx_setup.h"

namespace nbx {
// Shared by all steps: parseArgu fills it and the configuration and copy code read it. upgradeCopy
// also writes to it, moving installPath to oldHome and clearing cfgFile for an older-layout
// installation.
Settings g;
}

using nbx::g;

namespace {

FILE* g_dbg = stdout;
// Owns the string handed to putenv, which keeps the pointer and makes no copy. It has to stay
// allocated for as long as LD_LIBRARY_PATH is read or passed on to a started program.
char* g_ldLibraryPath = nullptr;

// The setup log; libNBX_Config has a setDebugFile of its own (its error log).
namespace setuplog {
// Falls back to stdout before trying the new file, so a failed open still leaves g_dbg usable.
// Mode "we" empties an existing log and sets close-on-exec, which keeps the log out of programs
// started later.
int setDebugFile(const char* path) {
  if (g_dbg && g_dbg != stdout) fclose(g_dbg);
  g_dbg = stdout;
  if (!path) return 0;
  FILE* f = fopen(path, "we");
  if (!f) return -1;
  g_dbg = f;
  return 0;
}
}  // namespace setuplog

void writeLine(int place, const char* msg, const char* arg) {
  if (!g_dbg) return;
  if (arg)
    fprintf(g_dbg, "NBXsetup(%d): %s %s\n", place, msg, arg);
  else
    fprintf(g_dbg, "NBXsetup(%d): %s\n", place, msg);
  // Flushed line by line, so the log shows the last step reached even if the process dies right
  // after it.
  fflush(g_dbg);
}

// May run more than once: main writes 0 when an install or upgrade begins and the real code at the
// end, which is why only the last such line counts.
void writeResultToLog(int code) {
  char line[64];
  snprintf(line, sizeof line, "NBX INSTALL/UPGRADE RESULT:%d", code);
  writeLine(0, line, nullptr);
}

// The log gets the full code, but a parent process sees just its low eight bits: 999, used for
// success and for "up to date", arrives as 999 - 3 * 256 = 231.
[[noreturn]] void writeResultAndExit(int code) {
  writeResultToLog(code);
  free(g_ldLibraryPath);
  if (g_dbg && g_dbg != stdout) fclose(g_dbg);
  exit(code);
}

// On a match, rest points into s itself, so "INSTALLDIR=/opt/nbx" gives "/opt/nbx" without a copy.
// Without a match, rest is left untouched.
bool startsWith(const char* s, const char* prefix, const char** rest) {
  size_t n = strlen(prefix);
  if (strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

bool takeValue(const char* arg, const char* v, std::string& out) {
  if (strlen(v) > nbx::kMaxValue) {
    NBXLOGA("Invalid arguments", arg);
    return false;
  }
  out = v;
  return true;
}

// 0 parsed; 1 "-v" was handled; -1 failed.
int parseArgu(int argc, char** argv) {
  // Arguments act in order: "-v" ends parsing at once, but a bad argument in front of it fails
  // first.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = nullptr;
    if (strcmp(a, "-v") == 0) {
      printf("NBX version:%s Build NO:%s\n", NBX_VERSION_TEXT, NBX_BUILD_TEXT);
      return 1;
    } else if (strcmp(a, "-s") == 0) {
      g.silent = true;
    } else if (strcmp(a, "-f") == 0) {
      g.force = true;
    } else if (strcmp(a, "-j") == 0) {
      long id = 0;
      char* end = nullptr;
      // id stays 0 unless the next argument is wholly a decimal number that fits an int. A missing
      // value, "12x" (end stops at 'x') and an overflow (errno) thus all end in the same refusal
      // below.
      if (i + 1 < argc) {
        errno = 0;
        id = strtol(argv[i + 1], &end, 10);
        if (errno || end == argv[i + 1] || *end || id > 0x7fffffffL) id = 0;
      }
      if (id <= 0) {
        NBXLOG("Invalid arguments after -j");
        return -1;
      }
      g.jobId = int(id);
      ++i;
    } else if (startsWith(a, "INSTALLDIR=", &v)) {
      if (!takeValue(a, v, g.installPath)) return -1;
    } else if (startsWith(a, "CFGFILE=", &v)) {
      if (!takeValue(a, v, g.cfgFile)) return -1;
    } else if (startsWith(a, "DEBUGLOGPATH=", &v)) {
      if (!takeValue(a, v, g.dbglogPath)) return -1;
    } else if (startsWith(a, "SITEKEYFILE=", &v)) {
      if (!takeValue(a, v, g.siteKeyFile)) return -1;
    } else if (startsWith(a, "STARTSERVICE=", &v)) {
      if (*v == '1') {
        g.startPL = true;
      } else if (*v == '0') {
        g.startPL = false;
      } else {
        NBXLOGA("Invalid arguments", a);
        return -1;
      }
    } else if (startsWith(a, "ADDRESSTYPE=", &v)) {
      if (*v == '1' || *v == '0') {
        g.addressType = *v - '0';
      } else {
        NBXLOGA("Invalid arguments", a);
        return -1;
      }
    } else if (startsWith(a, "STANDALONE=", &v)) {
      g.standalone = *v == '1';
    } else {
      NBXLOGA("Invalid arguments", a);
      return -1;
    }
  }
  // Test and site layouts move these; a value too long for its buffer is refused.
  struct {
    const char* name;
    std::string* out;
  } envs[] = {{"NBX_BACKUP_DIR", &g.backupDir}, {"NBX_OLD_CFG_FILE", &g.oldCfgFile}, {"NBX_OLD_HOME", &g.oldHome}};
  for (auto& e : envs) {
    // secure_getenv returns null in a privileged-execution process such as a set-uid one, so there
    // the defaults stay. An empty variable counts as unset.
    const char* v = secure_getenv(e.name);
    if (!v || !*v) continue;
    if (strlen(v) > nbx::kMaxValue) {
      NBXLOGA("Invalid arguments", e.name);
      return -1;
    }
    *e.out = v;
  }
  return 0;
}

int openSetupLog() {
  std::string file;
  if (g.dbglogPath.empty()) {
    // A relative name, resolved against the directory the caller started in, because main changes
    // directory only later.
    file = "NBXsetup.log";
  } else if (g.dbglogPath == "stdout") {
    return 0;
  } else {
    file = g.dbglogPath;
    if (file.back() != '/') file += '/';
    file += "NBXsetup.log";
  }
  if (file.size() > nbx::kMaxValue || setuplog::setDebugFile(file.c_str()) != 0) {
    // Without a log file the message goes to the terminal, and the process ends with 10 and no
    // result line.
    printf("Can't open log file:%s\n", file.c_str());
    exit(10);
  }
  return 0;
}

// Has to follow openSetupLog, so that the refusal and its code 28 reach the log file.
void checkPrivilege() {
  if (getuid() != 0) {
    NBXLOG("User doesn't have root privilege!");
    writeResultAndExit(28);
  }
}

// A missing old file is the normal case and changes nothing. Once one has been restored,
// oldGeneration makes upgradeCopy back up the present home and then install into g.oldHome.
void copyOldNBXCfg() {
  if (access(g.oldCfgFile.c_str(), F_OK) != 0) return;
  if (NBX_restoreCfgStorage(g.oldCfgFile.c_str()) != 0) {
    NBXLOG("NBX_restoreCfgStorage failed!");
    NBXLOG("copyOldNBXCfg failed!");
    writeResultAndExit(25);
  }
  g.oldGeneration = true;
}

int resetStandaloneCfg() {
  std::string v;
  // Clears the entry only if it exists and STANDALONE=1 was not given. It does not set "1";
  // setInstallCfg does that.
  if (nbxs::cfgGet("StandaloneNBX", v) && !g.standalone) {
    if (NBX_setCfgData("StandaloneNBX", "0") != 0) {
      NBXLOG("NBX_setCfgData failed to set CFG_HXL_STANDALONE data!");
      return 25;
    }
  }
  return 0;
}

int setPathForProduct() {
  std::string home;
  if (!nbxs::cfgGet("HomeDirectory", home)) {
    NBXLOG("SetEnvironmentVariable failed");
    return -1;
  }
  // The dynamic loader reads this variable when a program starts, so the change serves programs
  // started from here on, not this process. Home goes in front: "/opt/nbx" and an inherited
  // "/usr/lib" give "/opt/nbx:/usr/lib".
  const char* cur = getenv("LD_LIBRARY_PATH");
  std::string current = cur ? cur : "";
  if (current.size() >= 1024) {
    NBXLOG("EnvironmentVariable LD_LIBRARY_PATH longer than MAX_VALUE_LEN(1024)");
    return -1;
  }
  if (current.find(home) != std::string::npos) return 0;
  // An empty component would mean the current directory: none is added.
  std::string value = current.empty() ? home : home + ":" + current;
  std::string text = "LD_LIBRARY_PATH=" + value;
  g_ldLibraryPath = strdup(text.c_str());
  if (!g_ldLibraryPath) {
    NBXLOG("malloc ld_library_path failed");
    return -1;
  }
  if (putenv(g_ldLibraryPath) != 0) {
    NBXLOG("SetEnvironmentVariable failed");
    return -1;
  }
  return 0;
}

int installNBX() {
  struct stat st;
  // Asked before make_dir, since afterwards the directory exists either way. One that was already
  // there keeps its mode.
  const bool existed = stat(g.installPath.c_str(), &st) == 0;
  if (make_dir(g.installPath.c_str()) != 0) {
    NBXLOGA("Failed to create target directory", g.installPath.c_str());
    return 15;
  }
  // A home made here gets its mode from the installer, as every entry in it
  // does, not from the umask it was started under.
  if (!existed && chmod(g.installPath.c_str(), 0755) != 0) {
    NBXLOGA("system chmod 755", g.installPath.c_str());
    return 15;
  }
  if (NBX_CheckDiskSpace(g.installPath.c_str()) != 0) {
    NBXLOG("NBX_CheckDiskSpace failed!");
    writeResultAndExit(11);
  }
  // Configuration comes before the copy because freshCopy sets modes on NBX.cfg and on the DbgLog
  // and Download directories that setInstallCfg creates.
  int r = nbx::setInstallCfg();
  if (r != 0) {
    NBXLOG("setInstallCfg failed!");
    return r;
  }
  r = nbx::copyNBXPackage(1);
  if (r != 0) {
    NBXLOG("copyNBXPackage failed!");
    return r;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Set first so that parseArgu's messages have somewhere to go; until openSetupLog runs, that is
  // stdout.
  nbxs::setLogger(writeLine);
  int p = parseArgu(argc, argv);
  if (p == 1) return 0;
  if (p != 0) {
    NBXLOG("Failed to parse input arguments");
    return 24;
  }
  openSetupLog();
  checkPrivilege();
  copyOldNBXCfg();

  std::string self = argv[0];
  size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = slash == 0 ? "/" : self.substr(0, slash);
    // copyPackageTo takes "." as the package, so the working directory must be the installer's
    // own: "/tmp/pkg/nbx" gives "/tmp/pkg", and "/nbx" gives "/". On a fresh install, relative
    // CFGFILE and SITEKEYFILE paths are therefore resolved from there too. A name without a slash
    // leaves the directory as it is.
    if (chdir(dir.c_str()) != 0) NBXLOGA("Failed to switch directory to", dir.c_str());
  }

  int check = NBX_CheckNBXVersion(NBX_VERSION_TEXT, NBX_BUILD_TEXT);
  if (check == 0) {
    NBXLOG("NBX is installing......");
    writeResultToLog(0);
    int r = installNBX();
    if (r != 0) {
      NBXLOG("NBX install failed!");
      writeResultAndExit(r);
    }
  } else if (check == 1 || g.force) {
    // With -f, every result other than 0 is treated as an upgrade, including "up to date" (2) and
    // a failed check.
    NBXLOG("NBX is updating......");
    writeResultToLog(0);
    int r = nbx::updateNBX();
    if (r != 0) {
      NBXLOG("NBX upgrade failed!");
      writeResultAndExit(r);
    }
  } else if (check == 2) {
    resetStandaloneCfg();
    NBXLOG("The existed NBX version is up to date!!");
    writeResultAndExit(999);
  } else {
    resetStandaloneCfg();
    NBXLOG("NBX_CheckNBXVersion() failed! Can't install/upgrade NBX!");
    writeResultAndExit(23);
  }

  if (resetStandaloneCfg() != 0) {
    NBXLOG("resetStandaloneCfg failed!");
    writeResultAndExit(25);
  }
  // Version and build are stored after the files are in place, so a failed copy leaves both
  // entries as they were.
  if (NBX_setCfgData("NBXVersion", NBX_VERSION_TEXT) != 0) {
    NBXLOG("NBX_setCfgData() failed to set CFG_VERSION data!");
    writeResultAndExit(25);
  }
  if (NBX_setCfgData("BuildNo", NBX_BUILD_TEXT) != 0) {
    NBXLOG("NBX_setCfgData() failed to set CFG_BUILDNO data!");
    writeResultAndExit(25);
  }
  // Must come before startPL, because PL inherits the environment as it stands when it is started.
  if (setPathForProduct() != 0) {
    NBXLOG("Failed to SetPathForProduct");
    free(g_ldLibraryPath);
    return 24;
  }
  if (g.startPL) {
    if (nbxs::startPL(022, "fork error") != 0) {
      NBXLOG("startPL failed!");
      writeResultAndExit(17);
    }
    NBXLOG("startPL succeed!");
  }
  if (resetStandaloneCfg() != 0) {
    NBXLOG("resetStandaloneCfg failed!");
    writeResultAndExit(25);
  }
  NBXLOG("NBX install/upgrade succeed!");
  writeResultAndExit(999);
}
