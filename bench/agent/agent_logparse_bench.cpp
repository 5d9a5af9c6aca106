// One parser pass over 10,000 Events documents (decode and queue), beside
// the stand-in's raw rate of finding and opening the same documents, and the
// sender's rate of building and handing the logs on, all in the same run.
//   bench_agent_logparse                      the send operations only count
//   bench_agent_logparse HXL_PORT DM_HOST     each log also goes through hxl to
//                                             the management server (mgmt_peer):
//                                             bench/agent/logparse_mgmt.py
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "entconf.h"
#include "entutil.h"
#include "hxlclient/hxl_client.h"
#include "entlog.h"
#include "entlogger.h"
#include "notesapi.h"

namespace {
// Atomic because main polls the count while the sender may still be raising it.
std::atomic<int> sends{0}, answered{0};
// Set once in main before the sender is started, and only read after that.
bool toServer = false;
typedef int (*SendOp)(struct __plgl_handle *);
// Counts, and with a server hands the log to the entity services' own operation.
int count(struct __plgl_handle *h, const char *name) {
  // Counted before the log is handed on, so sends means attempts, and main's wait also ends when
  // the server refuses logs. Only a result of 0 raises answered.
  sends++;
  if (!toServer) return 0;
  static SendOp next[2] = {nullptr, nullptr};
  const int k = strcmp(name, "EN_sendVirusLogWithHandle") == 0 ? 0 : 1;
  // RTLD_NEXT looks past this program's own definition of the same name; a plain lookup could find
  // the wrapper again and recurse without end. The address found is kept for later calls.
  if (!next[k]) next[k] = reinterpret_cast<SendOp>(dlsym(RTLD_NEXT, name));
  const int r = next[k] ? next[k](h) : -1;
  if (r == 0) answered++;
  return r;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Search callback for the raw figure: it opens each matching note and closes it at once, so no
// more than one is open. It returns NOERROR even when an open fails, because any other status
// would end the search early.
STATUS LNPUBLIC openEach(void *db, SEARCH_MATCH *m, void *) {
  SEARCH_MATCH match;
  memcpy(&match, m, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(*static_cast<DBHANDLE *>(db), match.ID.NoteID, 0, &n) == NOERROR) NSFNoteClose(n);
  return NOERROR;
}
}  // namespace

// C linkage and default visibility let the dynamic linker bind a library's calls to these
// definitions. Each passes __func__, which is also the name count looks up, so the function names
// must match the library's exactly.
#define EXPORT extern "C" __attribute__((visibility("default")))
EXPORT int EN_sendVirusLogWithHandle(struct __plgl_handle *h) { return count(h, __func__); }
EXPORT int EN_sendSecurityLogWithHandle(struct __plgl_handle *h) { return count(h, __func__); }
EXPORT int EN_sendEventLogWithHandle(struct __plgl_handle *h) { return count(h, __func__); }
EXPORT int EN_sendStatusLogWithHandle(struct __plgl_handle *h) { return count(h, __func__); }
EXPORT int EN_sendEventTrackingLogWithHandle(struct __plgl_handle *h) { return count(h, __func__); }

int main(int argc, char **argv) {
  const int kDocs = 10000;
  // Both the port and the host are needed; with just one argument the run stays in counting mode.
  toServer = argc >= 3;
  std::string dir = (std::filesystem::temp_directory_path() / "logbenchXXXXXX").string();
  if (!mkdtemp(&dir[0])) return 1;
  if (chdir(dir.c_str()) != 0) return 1;
  EN_Logger_setLogPath((dir + "/debug.log").c_str());
  EN_Logger_setLogLevel(2);
  // Room for the 36 characters of a GUID and its terminator. Without a server the placeholder "G"
  // is what goes into Entity.cfg.
  char guid[37] = "G";
  int glen = sizeof guid;
  if (toServer && EN_createGUID(guid, &glen) != 0) return 1;
  FILE *cfg = fopen("Entity.cfg", "w");
  fprintf(cfg, "DM_Activate=bench\nENTITY_guid=%s\nENTITY_version=3.0\nENTITY_build=1\n", guid);
  // Closing flushes the settings to disk, which must happen before EN_openConfigFile reads them.
  fclose(cfg);
  EN_openConfigFile((dir + "/Entity.cfg").c_str());
  if (toServer) {
    // Logged on as the agent program would be.
    if (EN_Internal_Initial() != 0 || MR_connect("127.0.0.1", static_cast<uint16_t>(atoi(argv[1]))) != 0) return 1;
    EN_utility_setDMhost(argv[2]);
    const int reg = EN_registerEntity("https://h/", "admin", "pw", "2.1", 2, "3.0", 0x656e0000, "SN-1",
                                      "2026-01-01 10:00:00");
    if (reg != 0) {
      fprintf(stderr, "registration failed: %d\n", reg);
      return 1;
    }
  }
  NotesInitDataDirectory(dir.c_str());
  NSFDbCreate("kvvlog.nsf", DBCLASS_NOTEFILE, TRUE);
  DBHANDLE db = 0;
  NSFDbOpen("kvvlog.nsf", &db);
  // The same content in every document apart from the file name and the action, so the passes of
  // two runs have equal work.
  for (int i = 0; i < kDocs; i++) {
    NOTEHANDLE n = 0;
    NSFNoteCreate(db, &n);
    auto text = [&](const char *item, const std::string &v) {
      NSFItemSetText(n, item, v.c_str(), static_cast<WORD>(v.size()));
    };
    text("Form", "Events");
    text("I_ServerName", "CN=mail1/O=Kivo");
    text("scanner", "1");
    // Every tenth document gets "FE": 1,000 of the 10,000, the other 9,000 "DD".
    text("I_Actual_Action", i % 10 == 0 ? "FE" : "DD");
    text("I_Aktion", "Deleted");
    text("I_UserName", "CN=Alice Adams/O=Kivo");
    text("I_Empfaenger", "Bob Brown/Kivo");
    NSFItemAppendTextList(n, "I_VirusName", "Eicar_test_file", 15, TRUE);
    text("I_Infectfilename", "payload" + std::to_string(i) + ".com");
    text("I_Zeit", "10:11:12");
    // The date is stored as three separate numbers, here 7 March 2026, and the time of day as text
    // in I_Zeit.
    NUMBER d = 7, m = 3, y = 2026;
    NSFItemSetNumber(n, "I_Tag", &d);
    NSFItemSetNumber(n, "I_Monat", &m);
    NSFItemSetNumber(n, "I_Jahr", &y);
    NSFNoteUpdate(n, 0);
    NSFNoteClose(n);
  }

  auto t0 = std::chrono::steady_clock::now();
  // No formula is given, so every document is selected; openEach receives the address of db to
  // open the notes with.
  NSFSearch(db, NULLHANDLE, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, openEach, &db, nullptr);
  double rawS = since(t0);
  NSFDbClose(db);

  ProductInfo info;
  // Read, change one field, publish: the other fields keep what was read. The name equals
  // I_ServerName in the documents, and it is published before the sender starts.
  ProductInfoRead(&info);
  snprintf(info.serverName, sizeof info.serverName, "CN=mail1/O=Kivo");
  ProductInfoPublish(&info);
  if (initLogSender() != 0) return 1;
  TIMEDATE from = {{0, 0}}, until;
  t0 = std::chrono::steady_clock::now();
  int r = checkVirusLog(&from, &until);
  // Taken when the parser returns, at which point logs may still be waiting in the queue. The
  // sender's time runs on from the same t0, so it includes the pass.
  double passS = since(t0);
  while (sends.load() < kDocs && since(t0) < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait ends at 10,000 sends or after 300 s, so a stalled sender shows up as a lower count
  // instead of a hang.
  double sentS = since(t0);
  // The sender is shut down before its working directory is removed.
  DoStopEntity();
  terminateLogSender();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  printf("pass over %d Events documents: result %d, %.3f s (%.0f per second; goal under 5 s)\n", kDocs, r, passS,
         kDocs / passS);
  printf("stand-in NSFSearch + NSFNoteOpen of the same documents: %.3f s (%.0f per second); pass / raw %.2f\n",
         rawS, kDocs / rawS, passS / rawS);
  printf("sender: %d logs built and handed on in %.3f s from the pass's start (%.0f per second)\n", sends.load(),
         sentS, sends.load() / sentS);
  if (toServer)
    printf("into mgmt_peer through hxl: %d of %d logs answered; sender / raw %.2f\n", answered.load(), sends.load(),
           sentS / rawS);
  int32_t res = 0;
  if (toServer) MR_disconnect(&res);
  // The status reflects the parser's result alone; logs not sent or not answered appear only in
  // the printed figures.
  return r == 0 ? 0 : 1;
}
