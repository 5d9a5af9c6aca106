// rmvpla: removes one agent entity, or all of them.
#include <cstdio>
#include <cstring>
#include <string>

#include "entsetup.h"
#include "pla_opts.h"

namespace {

const char* const kUsage[] = {"Usage: rmvpla [OPTION]",
                              "Remove PL Agent entity for KIVO",
                              "   -d <path>           path to the Entity.cfg location, required,",
                              "                       if -all option is not used",
                              "   -all                remove all PL Agent for KIVO entities",
                              "   -h, -?              display this help and exit",
                              "Example:",
                              "   rmvpla -d /local/notesdata",
                              nullptr};

// Bit 15, clear of the bits 1, 64, 128 and 256 in the option table, so one mask can hold them all.
constexpr int kAll = 32768;

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 2) {
    pla::usage(kUsage);
    return 0;
  }
  pla::Options opts({{"-d", 1}, {"-all", kAll}, {"-o", 64}, {"-v", 128}, {"-h", pla::kHelp}, {"-?", pla::kHelp}});
  std::string cfgPath;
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
    if (bit == 1) {
      // sizeof counts the terminator, 12 for "/Entity.cfg", so a path of 1012 characters just
      // passes (1012 + 12 = 1024) and one of 1013 is refused.
      if (!pla::hasValue(i, argc, argv) || std::strlen(argv[i + 1]) + sizeof "/Entity.cfg" > 1024) {
        pla::say(32, 0, argv[i]);
        return -1;
      }
      // The ++i steps over the value, so it is not looked up as an option in the next round.
      cfgPath = std::string(argv[++i]) + "/Entity.cfg";
    }
  }
  if ((mask & 1) && (mask & kAll)) {
    pla::say(43, 1 | kAll);
    return -1;
  }
  if (!(mask & (1 | kAll))) {
    pla::say(34);
    return -1;
  }
  pla::say(37);
  _ProgramInfo program;
  std::memset(&program, 0, sizeof program);
  int rc = readProgramInfoFile(&program);
  pla::say(38, rc);
  if (rc != 0) return rc;
  const bool all = mask & kAll;
  rc = 0;
  // With -all each pass takes the newest entry afresh, which relies on a successful removal taking
  // that entry off the list. It ends with 0 on an empty list, or at the first failure with its
  // code. With -d there is a single pass.
  for (;;) {
    _EntityConfigInfo c;
    // Cleared on every pass, so nothing from the previous entity carries over.
    std::memset(&c, 0, sizeof c);
    _EntityInfo* first = program.newest;
    if (all) {
      if (!first) break;
      std::snprintf(c.cfgPath, sizeof c.cfgPath, "%s", first->cfgPath);
    } else {
      std::snprintf(c.cfgPath, sizeof c.cfgPath, "%s", cfgPath.c_str());
    }
    pla::say(41);
    rc = removePLAgentEntity(&program, &c, 1, defaultLogRoutine, nullptr);
    pla::say(42, rc, c.entityName);
    if (!all || rc != 0) break;
  }
  freeProgramInfo(&program);
  return rc;
}
