// cfgpla: configures (creates or changes) the agent entity of one Domino
// server.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entsetup.h"
#include "nbx/nbx_config.h"
#include "pla_opts.h"

namespace {

const char* const kUsage[] = {
    "Usage: cfgpla [OPTION]",
    "Configure PL Agent entity for KIVO",
    "   -d <path>            path to the notes.ini location, required",
    "   -a <account>         PL Server administrator account, required, if",
    "                        entity is being configured for the first time",
    "   -n <name>            entity name, optional, if skipped, generated",
    "                        automatically in form <hostname>_KIVO_<number>",
    "   -f [<id-file>]       full path of the user id-file, to be used",
    "                        instead of server id-file, optional,",
    "                        without value, i.e., -f, cleans id-file setting",
    "   -p [<id-file psw>]   password to id-file, optional, without value",
    "                        i.e., -p, cleans password setting",
    "   -l <level=0,1,2>     agentmain program log output level, optional,",
    "                        0 - debug, 1 - informational, 2 - fatal,",
    "                        default is 2 - only fatal error messages",
    "                        will be printed",
    "   -h, -?               display this help and exit",
    "Example:",
    "   cfgpla -d /local/notesdata -a admin -n Agent_KIVO -f -p -l 0",
    nullptr};

bool fits(const char* v, size_t cap) { return std::strlen(v) < cap; }

// A secret never comes on the command line: "@FILE" names a file whose first
// line it is, "@-" reads one line of standard input.
bool readSecret(const char* spec, char* out, size_t cap) {
  if (spec[0] != '@' || !spec[1]) return false;
  FILE* f = std::strcmp(spec, "@-") == 0 ? stdin : std::fopen(spec + 1, "r");
  if (!f) return false;
  char line[512];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  if (f != stdin) std::fclose(f);
  if (!ok) return false;
  line[std::strcspn(line, "\r\n")] = '\0';
  ok = fits(line, cap);
  if (ok) std::snprintf(out, cap, "%s", line);
  std::memset(line, 0, sizeof line);
  return ok;
}

// The store's lock: taken and released once so the set exists, then its
// group becomes the agent's with read and alter rights; the owner stays.
void shareLockWith(gid_t gid) {
  int id = -1;
  if (lockConfigFile(&id) != 0) return;
  unlockConfigFile(&id);
  struct semid_ds ds;
  if (semctl(id, 0, IPC_STAT, &ds) != 0) return;
  ds.sem_perm.gid = gid;
  ds.sem_perm.mode = static_cast<unsigned short>((ds.sem_perm.mode & 0777) | 0060);
  semctl(id, 0, IPC_SET, &ds);
}

// The agent runs as the owner of notes.ini: its group may read and write the
// store and take its lock, read the seal key file and write the debug log
// directory.
void shareWithAgent(gid_t gid) {
  auto give = [gid](const char* path, mode_t bits, bool dir) {
    struct stat st;
    if (lstat(path, &st) != 0 || (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) return;
    if (chown(path, static_cast<uid_t>(-1), gid) == 0) chmod(path, (st.st_mode & 07777) | bits);
  };
  char dir[1024];
  if (NBX_findCfgDir(dir, sizeof dir) == 0) {
    // Under the store's lock: a writer rewriting NBX.cfg meanwhile copies the
    // old owner and mode to its new file, and the group would be lost.
    int id = -1;
    bool locked = lockConfigFile(&id) == 0;
    give((std::string(dir) + "/NBX.cfg").c_str(), S_IRGRP | S_IWGRP, false);
    if (locked) unlockConfigFile(&id);
  }
  char v[1024];
  unsigned short len = sizeof v;
  if (NBX_getCfgData("SealKeyFile", v, &len) == 0 && v[0]) give(v, S_IRGRP, false);
  len = sizeof v;
  if (NBX_getCfgData("DebugLogPath", v, &len) == 0 && v[0]) give(v, S_IRWXG, true);
  shareLockWith(gid);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    pla::usage(kUsage);
    return 0;
  }
  pla::Options opts({{"-d", 1}, {"-a", 2}, {"-n", 4}, {"-f", 8}, {"-p", 16}, {"-l", 32}, {"-o", 64}, {"-v", 128},
                     {"-h", pla::kHelp}, {"-?", pla::kHelp}});
  _EntityConfigInfo c;
  std::memset(&c, 0, sizeof c);
  c.logLevel = 2;
  std::string dataDir, notesIni;
  int mask = 0;
  for (int i = 1; i < argc; ++i) {
    int bit = opts.find(argv[i]);
    if (!bit) {
      pla::say(33, 0, argv[i]);
      return -1;
    }
    if (bit == pla::kHelp) {
      pla::usage(kUsage);
      return 0;
    }
    mask |= bit;
    bool has = pla::hasValue(i, argc, argv);
    const char* v = has ? argv[i + 1] : nullptr;
    bool ok = true;
    switch (bit) {
      case 1:
        ok = has && std::strlen(v) + sizeof "/Entity.cfg" <= sizeof c.cfgPath;
        if (ok) {
          dataDir = v;
          std::snprintf(c.cfgPath, sizeof c.cfgPath, "%s/%s", v, "Entity.cfg");
          notesIni = dataDir + "/notes.ini";
        }
        break;
      case 2:
        ok = has && fits(v, sizeof c.account);
        if (ok) std::snprintf(c.account, sizeof c.account, "%s", v);
        break;
      case 4:
        ok = has && fits(v, sizeof c.entityName);
        if (ok) std::snprintf(c.entityName, sizeof c.entityName, "%s", v);
        break;
      case 8:
        ok = !has || fits(v, sizeof c.keyFile);
        if (ok && has) std::snprintf(c.keyFile, sizeof c.keyFile, "%s", v);
        break;
      case 16:
        ok = !has || readSecret(v, c.keyFilePsw, sizeof c.keyFilePsw);
        break;
      case 32:
        ok = has;
        if (ok) {
          int level = std::atoi(v);
          ok = level >= 0 && level <= 2;
          c.logLevel = level;
        }
        break;
      default:
        break;  // -o, -v: accepted, nothing changes
    }
    if (!ok) {
      pla::say(32, 0, argv[i]);
      return -1;
    }
    if (has && bit != 64 && bit != 128) ++i;
  }
  if (!(mask & 1)) {
    pla::say(34);
    return -1;
  }
  struct stat ini;
  if (stat(notesIni.c_str(), &ini) != 0) {
    pla::say(35, 0, notesIni.c_str());
    return -1;
  }
  struct stat idf;
  if ((mask & 8) && c.keyFile[0] && stat(c.keyFile, &idf) != 0) {
    pla::say(36, 0, c.keyFile);
    return -1;
  }
  pla::say(37);
  _ProgramInfo program;
  std::memset(&program, 0, sizeof program);
  int rc = readProgramInfoFile(&program);
  pla::say(38, rc);
  if (rc != 0) return rc;
  shareWithAgent(ini.st_gid);
  pla::say(39);
  rc = configurePLAgentEntity(&program, &c, mask, defaultLogRoutine, nullptr);
  pla::say(40, rc, c.entityName);
  freeProgramInfo(&program);
  std::memset(c.keyFilePsw, 0, sizeof c.keyFilePsw);
  std::memset(c.account, 0, sizeof c.account);
  return rc;
}
