// The adapter's log path end to end, driven for log_e2e_test.py: a data
// directory with the real vxmscan under domsim serve, the product entity
// registered and logged on through hxl and fake_dm, then the parser and the
// sender with the entity services' own send operations, so the logs reach
// the management server (mgmt_peer).
//   log_e2e_driver HXL_PORT DM_HOST MGMT_TRACE
// Prints "STEP ok" or "STEP failed ..." per step and ends 0 when all passed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entconf.h"
#include "entinfo.h"
#include "entlog.h"
#include "entlogger.h"
#include "entproduct.h"
#include "entsettings.h"
#include "entutil.h"
#include "hxlclient/hxl_client.h"

namespace {

const char kServer[] = "CN=mail1/O=Kivo";
int failed = 0;

// Hands the outcome back so that the caller can stop where later steps depend on this one, or
// carry on with the failure only counted. The flush gets each line out even if the process dies in
// the next step.
bool step(const char *name, bool ok, const std::string &why = "") {
  if (ok) {
    printf("%s ok\n", name);
  } else {
    printf("%s failed %s\n", name, why.c_str());
    ++failed;
  }
  fflush(stdout);
  return ok;
}

// Logs of a type mgmt_peer has traced so far.
size_t received(const std::string &trace, int type) {
  // The tab after the number is part of the tag, so that type 170 would not also count lines of
  // type 1703.
  const std::string data = rt::readFile(trace), tag = "log\ttype=" + std::to_string(type) + "\t";
  size_t n = 0;
  // A hit counts only at the start of a line, so the same text inside another field of the trace
  // is passed over.
  for (size_t at = data.find(tag); at != std::string::npos; at = data.find(tag, at + 1))
    if (at == 0 || data[at - 1] == '\n') ++n;
  return n;
}

bool setMail(const std::string &db, const std::vector<std::pair<std::string, std::string>> &items) {
  auto ids = rt::search(db, "Form='MailConfiguration'");
  // Exactly one configuration document must exist. With none or several it is not clear which to
  // change, so the step fails before the database is opened.
  if (ids.size() != 1) return false;
  DBHANDLE h = 0;
  if (NSFDbOpen(db.c_str(), &h) != NOERROR) return false;
  NOTEHANDLE n = 0;
  bool ok = NSFNoteOpen(h, ids[0], 0, &n) == NOERROR;
  if (ok) {
    for (auto &kv : items)
      NSFItemSetText(n, kv.first.c_str(), kv.second.c_str(), static_cast<WORD>(kv.second.size()));
    // The items set above are only in memory until this update. The note and then the database are
    // closed whether or not it worked.
    ok = NSFNoteUpdate(n, UPDATE_FORCE) == NOERROR;
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return ok;
}

// Adds a new Filter document that covers every sender and recipient domain. It is not enough by
// itself: the caller also sets Filter_RulesYN and announces the change.
bool addBlockingRule(const std::string &db) {
  DBHANDLE h = 0;
  if (NSFDbOpen(db.c_str(), &h) != NOERROR) return false;
  NOTEHANDLE n = 0;
  bool ok = NSFNoteCreate(h, &n) == NOERROR;
  if (ok) {
    for (auto &kv : std::vector<std::pair<const char *, const char *>>{
             {"Form", "Filter"}, {"ActiveRule", "Y"}, {"fromDomain", "*"}, {"toDomain", "*"},
             {"ActionOnBlockedMail", "Y"}, {"Filterrule", "0"}})
      NSFItemSetText(n, kv.first, kv.second, static_cast<WORD>(strlen(kv.second)));
    ok = NSFNoteUpdate(n, 0) == NOERROR;
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return ok;
}

// Steps that set up the ground for others end the run at once with 1. From the first mail on, a
// failed step is only counted, so that the later ones still report. The locals are destroyed in
// reverse order, so the server goes before the installed directory it works in.
int run(int port, const char *dmHost, const std::string &trace) {
  rt::Installed dir;
  if (!step("install", dir.initRc() == 0 && dir.installRc() == 0, dir.installOut())) return 1;
  const std::string scratch = dir.file("../agent");
  std::filesystem::create_directories(scratch);
  // The stop request is a file in the working directory.
  if (chdir(scratch.c_str()) != 0) return 1;
  EN_Logger_setLogPath((scratch + "/debug.log").c_str());
  EN_Logger_setLogLevel(0);
  // The same indirection as in the installed product: the variable names this file, and the file
  // names the program directory.
  rt::writeFile(scratch + "/plagentpkg", "plagentdir=" + rt::binDir() + "\n");
  setenv("KIVO_PLAGENTPKG", (scratch + "/plagentpkg").c_str(), 1);
  if (!step("strings", loadStringTable() == 0)) return 1;

  // A GUID in text form has 36 characters, and one more is needed for the terminator.
  char guid[37];
  int len = sizeof guid;
  if (!step("guid", EN_createGUID(guid, &len) == 0)) return 1;
  // The file has to be complete before EN_openConfigFile below reads it, with the fresh GUID in
  // it.
  rt::writeFile(scratch + "/Entity.cfg", std::string("DM_Activate=dm-login\nENTITY_guid=") + guid +
                                             "\nENTITY_version=3.0\nENTITY_build=1\n");
  if (!step("config", EN_openConfigFile((scratch + "/Entity.cfg").c_str()) == 0)) return 1;
  ProductInfo info;
  // Read, changed and then published as a whole, so the fields not set here keep the values they
  // were read with.
  ProductInfoRead(&info);
  snprintf(info.serverName, sizeof info.serverName, "%s", kServer);
  snprintf(info.dataDirectory, sizeof info.dataDirectory, "%s", dir.path().c_str());
  wcscpy(info.productVersion, L"2.6");
  wcscpy(info.engineVersionText, L"6.510");
  wcscpy(info.patternVersion, L"600");
  info.engineType = 0x20000;
  ProductInfoPublish(&info);

  // The entity logs on as the agent program does.
  if (!step("initial", EN_Internal_Initial() == 0)) return 1;
  // Registration needs the connection and the host name set below, so both come before it.
  if (!step("connect", MR_connect("127.0.0.1", static_cast<uint16_t>(port)) == 0)) return 1;
  EN_utility_setDMhost(dmHost);
  const int reg = EN_registerEntity("https://h/", "admin", "pw", "2.1", 2, "3.0", 0x656e0000, "SN-1",
                                    "2026-01-01 10:00:00");
  if (!step("register", reg == 0, std::to_string(reg))) return 1;

  const std::string kvconf = dir.file("kvconf.nsf");
  // Saved before the server starts, so these settings need no update message, unlike the rule
  // changed later while the server is running.
  if (!step("mailconfig", setMail(kvconf, {{"ActionOnVirus", "D"}, {"ActionOnNonClean", "D"}}))) return 1;
  rt::Server server(dir);
  if (!step("serve", server.started() && server.loadScanner(), server.console())) return 1;
  EN_setLogTimesForTest(500, 0, 0);
  if (!step("parser", initLogParser() == 0)) return 1;

  const std::string payload = dir.file("../payload.com");
  // The standard antivirus test text, which scanners report as a virus by agreement. It must be
  // exact: the doubled backslash stands for a single one in the file.
  rt::writeFile(payload, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  // The result of the program is not looked at. A mail that could not be deposited shows up as a
  // timeout in the wait that follows.
  auto deposit = [&](const std::string &subject, bool attach) {
    std::vector<std::string> args{rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams",
                                  "--to", "Bob Brown", "--subject", subject, "--body", "hello"};
    if (attach) args.insert(args.end(), {"--attach", payload});
    rt::capture(args);
  };
  // A pause after each mail, so that a late or second log reaches the trace before the next mail
  // and is not taken for that one's.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };

  deposit("infected", true);
  step("virus", rt::waitFor([&] { return received(trace, 1703) >= 1; }, 30000), server.console());
  settle();

  // A clean mail gives nothing; the test counts what arrived at the end.
  deposit("clean", false);
  // The count covers every document in the mailbox, so one delivered mail is not enough. Waiting
  // for the delivery shows that the clean mail went all the way through, as it leaves no log to
  // wait for.
  step("clean", rt::waitFor([&] { return rt::texts(dir.file("mail/bbrown.nsf"), "@All", "Subject").size() >= 2; },
                            20000));
  settle();

  // The order counts: the rule is saved, then rules are switched on, and only then is the update
  // announced, so whoever acts on the message finds both in place. If any part fails, the security
  // step is left out and the run has already failed.
  if (step("rule", addBlockingRule(kvconf) && setMail(kvconf, {{"Filter_RulesYN", "Y"}}) &&
                       putConfigUpdateMsg() == 0)) {
    // The message only announces the change. Without this pause the mail could still pass under
    // the old settings.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    deposit("forbidden", false);
    step("security", rt::waitFor([&] { return received(trace, 1705) >= 1; }, 30000), server.console());
    settle();
  }
  // The stop request is a file in the working directory, so the directory is left only after the
  // parser has ended.
  DoStopEntity();
  step("stop", terminateLogParser() == 0);
  destroyStringTable();
  EN_closeConfigFile();
  if (chdir("/") != 0) return 1;
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  // A wrong call ends with 2, which keeps it apart from the 1 of a failed step.
  if (argc < 4) {
    fprintf(stderr, "usage: log_e2e_driver HXL_PORT DM_HOST MGMT_TRACE\n");
    return 2;
  }
  // The result is held back so that the disconnect happens however run ended, including its early
  // returns.
  const int rc = run(atoi(argv[1]), argv[2], argv[3]);
  int32_t res = 0;
  MR_disconnect(&res);
  return rc;
}
