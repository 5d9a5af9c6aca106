// The agent information file and entity names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "child_text.h"
#include "entproduct.h"

namespace {

// The path is worked out on the first call and kept in a static, so the tests of one process share
// one directory. The process id in the name keeps parallel runs apart.
std::string scratch() {
  const char *t = getenv("TMPDIR");
  static std::string d;
  if (d.empty()) {
    d = std::string(t ? t : "/tmp") + "/agentinfo-" + std::to_string(getpid());
    mkdir(d.c_str(), 0700);
  }
  return d;
}

// Truncates first, so a shorter text leaves no tail of the older one. The stream closes on return,
// so the whole text is in the file before the product code reads it.
void put(const std::string &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string get(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Points the package file at a program directory under the test's scratch.
std::string programDir(const std::string &agentVer) {
  std::string d = scratch() + "/prog";
  // On a second call the directory is already there and mkdir just fails. What an earlier test
  // left in it stays, apart from AgentVer.ini, which is written anew below.
  mkdir(d.c_str(), 0700);
  put(scratch() + "/plagentpkg", "plagentdir=" + d + "\n");
  // The lookup has two hops: the variable names the package file, and its plagentdir line names
  // the directory that getProgramPath returns.
  setenv("KIVO_PLAGENTPKG", (scratch() + "/plagentpkg").c_str(), 1);
  put(d + "/AgentVer.ini", agentVer);
  return d;
}

}  // namespace

TEST(AgentInfo, ReadWriteBackAndLookups) {
  // This is both the input and the exact output expected of a save, so it pins the order of the
  // lines and the number format, with 2.5 not written as 2.500000.
  const std::string text =
      "ENTITY_version=2.5\nENTITY_build=1142\nKIVO-1=host_KIVO_1;/opt/a/Entity.cfg\nKIVO-2=host_KIVO_2;/opt/b/Entity.cfg\n";
  // Two lines that are no entities: one has an entity key but no semicolon between name and path,
  // the other an unrelated key. The count of 2 below shows that neither was taken in.
  std::string d = programDir(text + "KIVO-9=no-semicolon\nother=line\n");
  char pp[1024];
  ASSERT_EQ(getProgramPath(pp, sizeof pp), 0);
  EXPECT_EQ(std::string(pp), d);

  _ProgramInfo info{};
  ASSERT_EQ(readProgramInfoFile(&info), 0);
  EXPECT_DOUBLE_EQ(info.version, 2.5);
  EXPECT_EQ(info.build, 1142);
  EXPECT_EQ(info.count, 2);
  ASSERT_EQ(saveProgramInfoFile(&info), 0);
  EXPECT_EQ(get(d + "/AgentVer.ini"), text);  // the broken line and the other are gone

  _EntityInfo *e = nullptr;
  // The three lookups ignore case: kivo-2 finds KIVO-2, and the lower-case entity.cfg finds
  // Entity.cfg. Removal further down does not.
  EXPECT_EQ(findEntityInfoByRegName(&info, "kivo-2", &e), 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->entityName, "host_KIVO_2");
  EXPECT_EQ(e->number, 2);
  EXPECT_EQ(findEntityInfoByName(&info, "HOST_KIVO_1", &e), 0);
  EXPECT_EQ(findEntityInfoByPath(&info, "/opt/b/entity.cfg", &e), 0);
  // No match and a null argument give different codes, so a caller can tell an absent entity from
  // a wrong call.
  EXPECT_EQ(findEntityInfoByName(&info, "nobody", &e), 0x70010006);
  EXPECT_EQ(findEntityInfoByName(nullptr, "x", &e), -101);
  EXPECT_EQ(removeEntityInfo(&info, "kivo-2"), -1);  // exact case only
  EXPECT_EQ(removeEntityInfo(&info, "KIVO-2"), 0);
  EXPECT_EQ(info.count, 1);

  _EntityInfo add{};
  // The fields are plain char pointers, so literals need the cast. They must not be written
  // through.
  add.entityName = const_cast<char *>("host_KIVO_5");
  add.regName = const_cast<char *>("KIVO-5");
  add.cfgPath = const_cast<char *>("/opt/c/Entity.cfg");
  ASSERT_EQ(addEntityInfo(&info, &add), 0);
  EXPECT_EQ(findEntityInfoByPath(&info, "/opt/c/Entity.cfg", &e), 0);
  ASSERT_EQ(saveProgramInfoFile(&info), 0);
  // KIVO-2 is gone from the file and the added entity comes after the one that stayed.
  EXPECT_EQ(get(d + "/AgentVer.ini"),
            "ENTITY_version=2.5\nENTITY_build=1142\nKIVO-1=host_KIVO_1;/opt/a/Entity.cfg\n"
            "KIVO-5=host_KIVO_5;/opt/c/Entity.cfg\n");
  EXPECT_EQ(freeProgramInfo(&info), 0);
  EXPECT_EQ(freeProgramInfo(nullptr), -101);
}

// A save that cannot be written whole (here: a file size limit, as a full
// disk would) fails and leaves the file as it was, entities and all.
TEST(AgentInfo, FailedSaveKeepsTheFile) {
  const std::string text =
      "ENTITY_version=2.5\nENTITY_build=1142\nKIVO-1=host_KIVO_1;/opt/a/Entity.cfg\nKIVO-2=host_KIVO_2;/opt/b/Entity.cfg\n";
  std::string d = programDir(text);
  _ProgramInfo info{};
  ASSERT_EQ(readProgramInfoFile(&info), 0);
  _EntityInfo add{};
  add.entityName = const_cast<char *>("host_KIVO_3");
  add.regName = const_cast<char *>("KIVO-3");
  add.cfgPath = const_cast<char *>("/opt/c/Entity.cfg");
  ASSERT_EQ(addEntityInfo(&info, &add), 0);
  std::string rc;
  childtext::run(
      [&] {
        // Passing the size limit raises SIGXFSZ, which ends a process by default. With it ignored
        // the write itself fails, and saveProgramInfoFile gets to return its error.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {40, 40};
        setrlimit(RLIMIT_FSIZE, &lim);
        return std::to_string(saveProgramInfoFile(&info));
      },
      &rc);
  EXPECT_NE(rc, "0");
  EXPECT_EQ(get(d + "/AgentVer.ini"), text);
  // Nothing of the attempt is left beside it.
  int entries = 0;
  // The one entry expected is AgentVer.ini, since the package file lies one level up. If the
  // directory cannot be opened the count stays 0 and the check fails.
  if (DIR *dir = opendir(d.c_str())) {
    while (struct dirent *de = readdir(dir))
      if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) ++entries;
    closedir(dir);
  }
  EXPECT_EQ(entries, 1);
  // The failed save took nothing from the list in memory, so the same structure can be saved
  // again, with the new entity last.
  ASSERT_EQ(saveProgramInfoFile(&info), 0);
  EXPECT_EQ(get(d + "/AgentVer.ini"), text + "KIVO-3=host_KIVO_3;/opt/c/Entity.cfg\n");
  EXPECT_EQ(freeProgramInfo(&info), 0);
}

// The lowest free number is taken: 1, 2 and 4 give 3, filling the gap, 1 to 3 give 4, and no
// entities at all give 1.
TEST(AgentInfo, EntityNumbers) {
  struct Case {
    std::string entities;
    const char *reg;
  } cases[] = {
      {"KIVO-1=a;/1\nKIVO-2=b;/2\nKIVO-4=d;/4\n", "KIVO-3"},
      {"KIVO-1=a;/1\nKIVO-2=b;/2\nKIVO-3=c;/3\n", "KIVO-4"},
      {"", "KIVO-1"},
  };
  for (const Case &c : cases) {
    programDir("ENTITY_version=2.5\nENTITY_build=1\n" + c.entities);
    _ProgramInfo info{};
    ASSERT_EQ(readProgramInfoFile(&info), 0);
    char name[63], reg[15];
    ASSERT_EQ(generateEntityName(&info, name, sizeof name, reg, sizeof reg), 0);
    EXPECT_STREQ(reg, c.reg);
    char host[256];
    gethostname(host, sizeof host);
    std::string h = host;
    // Without a dot find gives npos, and substr then keeps the whole name.
    h = h.substr(0, h.find('.'));
    // Adding 5 skips the "KIVO-" prefix, so KIVO-3 leaves "3" and the name expected is the host,
    // then _KIVO_3.
    EXPECT_EQ(std::string(name), h + "_KIVO_" + std::string(c.reg + 5));
    freeProgramInfo(&info);
  }
}

// The host name is cut at its first dot: in a UTS namespace of its own (root).
TEST(AgentInfo, HostNameWithDots) {
  if (geteuid() != 0) {
    printf("not root: no UTS namespace for a host name with dots, not run\n");
    return;
  }
  std::string got;
  ASSERT_NO_FATAL_FAILURE(childtext::run(
      [] {
        char name[63] = "", reg[15] = "";
        // The order matters: sethostname runs only once unshare has succeeded, otherwise it would
        // rename the machine itself. 16 is the length of the name without its terminator.
        if (unshare(CLONE_NEWUTS) == 0 && sethostname("mail.example.org", 16) == 0) {
          _ProgramInfo info{};
          generateEntityName(&info, name, sizeof name, reg, sizeof reg);
        } else {
          // Root in a container may still lack the right to do this. The marker text travels back
          // as the result, so that the test is skipped and does not fail.
          strcpy(name, "unshare failed");
        }
        return std::string(name);
      },
      &got));
  if (got == "unshare failed") {
    printf("no UTS namespace here, not run\n");
    return;
  }
  EXPECT_STREQ(got.c_str(), "mail_KIVO_1");
}
