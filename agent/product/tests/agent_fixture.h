// An entity directory beside an installed data directory, as the agent
// program runs the adapter: the working directory is the entity directory,
// notes.ini is reachable there, Entity.cfg is open, the message texts are
// found beside the programs, and the entity services' send operations are
// the recording ones of the test program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../../../scan/tasks/tests/rt_util.h"
#include "entcommands.h"
#include "entconf.h"
#include "entinfo.h"
#include "entlog.h"
#include "entlogger.h"
#include "entsettings.h"
#include "keywords.h"
#include "notes_docs.h"
#include "recording_sender.h"

namespace agentfx {

// Narrows each wide character to one char, which is right only for ASCII texts. A null pointer
// gives an empty string.
inline std::string K(const wchar_t *w) { return w ? std::string(w, w + wcslen(w)) : ""; }

using notesdocs::makeNote;

// Sets text items of (or deletes) the one document of a form.
inline void editDoc(const std::string &db, const std::string &form, const notesdocs::TextItems &items,
                    bool remove = false) {
  if (!remove) {
    notesdocs::setItems(db, form, items);
    return;
  }
  auto ids = rt::search(db, "Form='" + form + "'");
  // Deletion insists on a single match, so a test cannot remove the wrong document. A failed
  // ASSERT leaves only this function, not the test that called it.
  ASSERT_EQ(1u, ids.size()) << form;
  DBHANDLE h = 0;
  ASSERT_EQ(NOERROR, NSFDbOpen(db.c_str(), &h));
  EXPECT_EQ(NOERROR, NSFNoteDelete(h, ids[0], UPDATE_FORCE));
  NSFDbClose(h);
}

// Gives a zero TIMEDATE when the form does not match exactly one document or the database cannot
// be opened.
inline TIMEDATE modified(const std::string &db, const std::string &form) {
  TIMEDATE t{};
  auto ids = rt::search(db, "Form='" + form + "'");
  DBHANDLE h = 0;
  if (ids.size() != 1 || NSFDbOpen(db.c_str(), &h) != NOERROR) return t;
  NOTEHANDLE n = 0;
  if (NSFNoteOpen(h, ids[0], 0, &n) == NOERROR) {
    NSFNoteGetInfo(n, _NOTE_MODIFIED, &t);
    NSFNoteClose(n);
  }
  NSFDbClose(h);
  return t;
}

// One tracking log as the server receives it.
struct Track {
  // All fields are text, as in the sent document, so want and tracks have to write numbers and
  // codes the same way to compare equal.
  std::string id, command, status, event, component, reason, description;
  bool operator==(const Track &o) const {
    return id == o.id && command == o.command && status == o.status && event == o.event &&
           component == o.component && reason == o.reason && description == o.description;
  }
};
inline std::ostream &operator<<(std::ostream &os, const Track &t) {
  return os << "{" << t.id << " " << t.command << " " << t.status << " " << t.event << " " << t.component << " '"
            << t.reason << "' '" << t.description << "'}";
}

inline std::string cts(int status) {
  switch (status) {
    case 1: return "CTS_Failure";
    case 2: return "CTS_Not_Supported";
    case 3: return "CTS_Success";
    case 4: return "CTS_In_Progress_Min";
    case 5: return "CTS_Skip";
  }
  return "?";
}

// Builds the expected row from numbers: event 0x04000011 becomes the text "0x04000011", eight
// lower-case digits with leading zeros.
inline Track want(const std::string &id, int command, int status, int event, int component, const wchar_t *reason,
                  const wchar_t *description) {
  char ev[16];
  snprintf(ev, sizeof ev, "0x%08x", event);
  return {id, K(wgetIDString_Message(command)), cts(status), ev, K(wgetIDString_ComponentCode(component)), K(reason),
          K(description)};
}

// The values are listed in the order of Track's fields. A log that lacks one of these items makes
// at() throw, which fails the test.
inline std::vector<Track> tracks() {
  std::vector<Track> out;
  for (const rec::Doc &d : rec::sentOf("SC_LOG_EVENT_TRACKING_ID_REQUEST"))
    out.push_back({d.at("ELF_TrackingID"), d.at("ELF_OriginalMessage"), d.at("ELF_CommandStatusCode"),
                   d.at("ELF_EventType"), d.at("CLF_ComponentCode"), d.at("CLF_ReasonCode"),
                   d.at("ELF_ErrorDescription")});
  return out;
}

// Waits for at least n logs, looking every 20 ms. Tests then compare the whole list, which also
// shows a surplus log.
inline bool waitTracks(size_t n, int ms = 30000) {
  return rt::waitFor([&] { return tracks().size() >= n; }, ms, 20);
}

class Agent : public ::testing::Test {
 protected:
  // The order matters: the data directory is installed before its databases are edited, and the
  // entity directory is the working directory, with its log path set, before Entity.cfg is opened.
  void SetUp() override {
    ASSERT_EQ(0, dir.initRc());
    ASSERT_EQ(0, dir.installRc()) << dir.installOut();
    // What a product that has run leaves: its status document, the help
    // note of its configuration database and the server's web settings.
    makeNote(dir.file("kvconf.nsf"), {{"$TITLE", "Help"}}, NOTE_CLASS_HELP);
    makeNote(dir.file("kvvlog.nsf"), {{"Form", "ProgramStatus"}, {"OnServer", "CN=mail1/O=Kivo"},
                                      {"kivo_version", "2.6 SP1 Feb  5 2004"}, {"buildnumber", "1527"},
                                      {"qore_version", "6.510"}});
    auto ids = rt::search(dir.file("names.nsf"), "Form='Server'");
    ASSERT_EQ(1u, ids.size());
    editDoc(dir.file("names.nsf"), "Server", {{"HTTP_Port", "80"}});
    entity = std::filesystem::path(dir.path()).parent_path().string() + "/entity";
    std::filesystem::create_directories(entity);
    ASSERT_EQ(0, chdir(entity.c_str()));
    ASSERT_EQ(0, symlink(dir.file("notes.ini").c_str(), (entity + "/notes.ini").c_str()));
    EN_Logger_setLogPath((entity + "/debug.log").c_str());
    EN_Logger_setLogLevel(0);
    rt::writeFile(entity + "/plagentpkg", "plagentdir=" + rt::binDir() + "\n");
    setenv("KIVO_PLAGENTPKG", (entity + "/plagentpkg").c_str(), 1);
    config("LOG_level=0\n");
    // Records the requested sleeps instead of waiting. The hook is a plain function pointer and
    // cannot capture the fixture, hence the static list and mutex.
    EN_setAttachSleepForTest(+[](int ms) {
      std::lock_guard<std::mutex> g(sleepsMutex());
      sleeps().push_back(ms);
    });
    EN_setCommandWaitsForTest(50, 50);
    // Done last, so a test starts with no recorded sends.
    rec::clear();
  }
  // Detaches while the configuration file is still open, then leaves the entity directory so that
  // it is not the next test's working directory.
  void TearDown() override {
    EN_processDetach();
    EN_closeConfigFile();
    if (chdir("/") != 0) return;
  }
  // Rewrites Entity.cfg with the given keys and opens it again.
  void config(const std::string &extra) {
    // The file is closed, written anew and reopened; keys from an earlier call that are not passed
    // again are gone.
    EN_closeConfigFile();
    rt::writeFile(entity + "/Entity.cfg", "ENTITY_guid=G-71\nENTITY_version=3.0\n" + extra);
    ASSERT_EQ(0, EN_openConfigFile((entity + "/Entity.cfg").c_str()));
  }
  // "<absent>" keeps a missing key apart from one with an empty value.
  std::string cfg(const char *key) {
    char *v = nullptr;
    return EN_getConfigData(key, &v) == 0 && v ? v : "<absent>";
  }
  std::string debugLog() const { return rt::readFile(entity + "/debug.log"); }
  bool exists(const std::string &name) const { return std::filesystem::exists(entity + "/" + name); }
  static std::mutex &sleepsMutex() {
    static std::mutex m;
    return m;
  }
  // Filled from whichever thread calls the sleep hook, so hold sleepsMutex() while reading it.
  static std::vector<int> &sleeps() {
    static std::vector<int> s;
    return s;
  }
  rt::Installed dir;
  std::string entity;
};

}  // namespace agentfx
