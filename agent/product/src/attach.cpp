// The adapter's life cycle as the agent program drives it: the process's own
// Notes session under ./Entity.ini, the message texts, the thread pool and
// the first reading of the product record.
#include <clocale>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "entcommands.h"
#include "entconf.h"
#include "entinfo.h"
#include "entlogger.h"
#include "entnotes.h"
#include "entsettings.h"

namespace {

const char kSettingsFile[] = "./Entity.ini";
const int kDefaultWaitMs = 5000;

// Set at the very end of a successful attach; EN_processDetach does its work just when it is set.
int processAttachSucceeded = 0;
// Replaced by LOG_level at attach. The value 0 also keeps the settings file on disk, as
// removeSettingsFile shows.
int debugLevel = 2;
// When null, the wait before the Notes start uses EN_thread_sleep.
std::atomic<void (*)(int)> attachSleep{nullptr};

void logAt(int level, const char *func, const std::string &text, int code) {
  EN_Logger(level, __FILE__, __LINE__, func, text.c_str(), code);
}

// Compared as unsigned, so a negative code such as -1 becomes a value above the range and doesn't
// count as a Notes error.
bool isNotesError(int code) {
  return static_cast<unsigned>(code) >= 0x70000000u && static_cast<unsigned>(code) <= 0x7000FFFFu;
}

// "Domino error occurred: <text>" with the Notes text of the code's low 14
// bits, or the bits themselves when Notes has none.
void notesMessage(char *message, int size, int code, const char *spelling) {
  char text[512] = {0};
  // Drops the upper bits: 0x70004123 becomes 0x0123, which is the number looked up and, without a
  // text, the one printed.
  WORD bits = static_cast<WORD>(code & 0x3FFF);
  if (LoadResourceString(nullptr, bits, text, sizeof text) > 0)
    snprintf(message, size, "%s: %s", spelling, text);
  else
    snprintf(message, size, "%s: 0x%.4x", spelling, bits);
}

void removeSettingsFile() {
  if (debugLevel != 0) unlink(kSettingsFile);
}

// On false the text in out is unchanged, so a caller that reuses one string must check the result
// first.
bool configValue(const char *key, std::string *out) {
  char *v = nullptr;
  if (EN_getConfigData(key, &v) != 0 || !v) return false;
  *out = v;
  return true;
}

}  // namespace

extern "C" {

void EN_setAttachSleepForTest(void (*sleeper)(int)) { attachSleep = sleeper; }

// Writes a value just when the stored one is absent or differs, so an ordinary start leaves the
// configuration untouched.
void updateAgentVersion(void) {
  std::string v;
  if (!configValue("ENTITY_version", &v) || v != "2.5") EN_setConfigData("ENTITY_version", "2.5");
  if (!configValue("ENTITY_build", &v) || v != "1142") EN_setConfigData("ENTITY_build", "1142");
}

// On success the caller has to undo this with terminateEnvironment. On failure, message holds a
// text for the user, and Notes has been closed again if it was opened.
int initializeEnvironment(char *message, int size, int waitMs) {
  logAt(EN_LOG_DEBUG, __func__, "Creating Entity.ini file", 0);
  int rc = initNotesAPICfgFile(kSettingsFile);
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create Entity.ini file", rc);
    snprintf(message, size, "%s", "Failed to process notes.ini file");
    return rc;
  }
  updateAgentVersion();
  if (waitMs != 0) {
    char line[96];
    snprintf(line, sizeof line, "Sleep %d seconds before initializing Notes API", waitMs / 1000);
    logAt(EN_LOG_DEBUG, __func__, line, 0);
    void (*sleeper)(int) = attachSleep.load();
    if (sleeper)
      sleeper(waitMs);
    else
      EN_thread_sleep(waitMs);
  }
  logAt(EN_LOG_DEBUG, __func__, "Start Primary Notes API initilization", 0);
  char arg0[] = "agentmain";
  // sizeof already counts the terminator, so one more byte makes room for '='. The path has 12
  // characters, the argument 13, the array 14.
  char arg1[sizeof kSettingsFile + 1];
  // Notes takes an argument that begins with '=' as the path of the ini file to use, so the file
  // must exist before NotesInitExtended.
  snprintf(arg1, sizeof arg1, "=%s", kSettingsFile);
  char *argv[] = {arg0, arg1};
  STATUS s = NotesInitExtended(2, argv);
  if (s != NOERROR) {
    rc = static_cast<int>(EN_NOTES_FAILURE + s);
    logAt(EN_LOG_FATAL, __func__, "Failed to initlialize Primary Notes API", rc);
    snprintf(message, size, "Domino API initialization failed: 0x%.4x", static_cast<unsigned>(s & 0x3FFF));
    removeSettingsFile();
    return rc;
  }
  // Makes the C library read and write numbers with a decimal point, whatever the locale of the
  // environment says.
  setlocale(LC_NUMERIC, "C");

  ProductInfo info;
  ProductInfoRead(&info);
  char name[MAXUSERNAME + 1] = {0};
  s = SECKFMGetUserName(name);
  if (s != NOERROR) {
    rc = static_cast<int>(EN_NOTES_FAILURE + s);
    logAt(EN_LOG_FATAL, __func__, "Failed to get server name", rc);
  } else {
    snprintf(info.serverName, sizeof info.serverName, "%s", name);
    logAt(EN_LOG_INFO, __func__, std::string("Server name: ") + info.serverName, 0);
    // With an ID file configured the session changes to that user; without one the server's name
    // serves as the user name too.
    if (info.userIdFile[0]) {
      char user[257] = {0};
      s = SECKFMSwitchToIDFile(info.userIdFile, info.userIdPassword, user, sizeof user, 0, nullptr);
      if (s != NOERROR) {
        rc = static_cast<int>(EN_NOTES_FAILURE + s);
        logAt(EN_LOG_FATAL, __func__, std::string("Failed to switch to user id, using id file: ") + info.userIdFile,
              rc);
      } else {
        snprintf(info.userName, sizeof info.userName, "%s", user);
      }
    } else {
      snprintf(info.userName, sizeof info.userName, "%s", info.serverName);
    }
  }
  // The password has done its work by now. It is cleared on the success and failure paths alike,
  // before the record is handed to ProductInfoPublish.
  memset(info.userIdPassword, 0, sizeof info.userIdPassword);
  ProductInfoPublish(&info);
  if (rc == 0) {
    logAt(EN_LOG_INFO, __func__, std::string("User name: ") + info.userName, 0);
    return 0;
  }
  // Must come before NotesTerm, because the text of the error is loaded from Notes.
  notesMessage(message, size, rc, "Domino error occurred");
  NotesTerm();
  removeSettingsFile();
  return rc;
}

void terminateEnvironment(void) {
  NotesTerm();
  removeSettingsFile();
}

// Returns 1 for success and 0 for failure, unlike the rc codes inside. The steps build on one
// another: message texts, Notes, thread pool, product record. A step that fails undoes the earlier
// ones in reverse order.
int EN_processAttach(void) {
  std::string v;
  if (configValue("LOG_level", &v)) debugLevel = atoi(v.c_str());
  int waitMs = kDefaultWaitMs;
  if (configValue("NotesAPIInitTimeout", &v)) {
    // The setting is in seconds and is held between 0 and 60,000 ms: 7 gives 7000, 90 gives 60000,
    // -3 gives 0. Text that isn't a number also gives 0, which skips the wait.
    long ms = strtol(v.c_str(), nullptr, 10) * 1000L;
    waitMs = ms < 0 ? 0 : ms > 60000 ? 60000 : static_cast<int>(ms);
  }
  char message[1024] = {0};
  int rc = loadStringTable();
  if (rc != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to load string table", rc);
    snprintf(message, sizeof message, "%s", "Failed to load strmsg.dat file");
  } else if ((rc = initializeEnvironment(message, sizeof message, waitMs)) != 0) {
    destroyStringTable();
  } else if ((rc = initThreadPool()) != 0) {
    logAt(EN_LOG_FATAL, __func__, "Failed to create thread pool", rc);
    snprintf(message, sizeof message, "%s", "System error occurred");
    terminateEnvironment();
    destroyStringTable();
  } else {
    rc = GetKIVOInfo(-1);
    // Just Notes errors and a missing document end the attach. Another nonzero code is logged with
    // the success line and the agent goes on.
    if (isNotesError(rc) || rc == EN_NO_DOCUMENT) {
      if (rc == EN_NO_DOCUMENT)
        snprintf(message, sizeof message, "%s", "Domino error occured: Document not found");
      else
        notesMessage(message, sizeof message, rc, "Domino error occurred");
      logAt(EN_LOG_FATAL, __func__, std::string("Failed to get product information; ") + message, rc);
      destroyThreadPool();
      terminateEnvironment();
      destroyStringTable();
    } else {
      logAt(EN_LOG_DEBUG, __func__, "Primary Notes API initilization succeed", rc);
      processAttachSucceeded = 1;
      return 1;
    }
  }
  char *certificate = nullptr;
  // The message is stored under EN_reg_result when no certificate is configured and the failure is
  // a Notes error; otherwise it isn't stored.
  if ((EN_getConfigData("ENTITY_certificate", &certificate) != 0 || !certificate || !*certificate) &&
      isNotesError(rc))
    EN_setConfigData("EN_reg_result", message);
  return 0;
}

int EN_initialProduct(void) { return 1; }

int EN_stopProduct(int value) { return value; }

int EN_entityStatuChanged(void) { return 1; }

// Returns 1 even when there is nothing to undo. The flag is cleared at the end, so a second call
// does nothing.
int EN_processDetach(void) {
  if (!processAttachSucceeded) return 1;
  logAt(EN_LOG_DEBUG, __func__, "Start Primary Notes API termination", 0);
  destroyThreadPool();
  terminateEnvironment();
  destroyStringTable();
  processAttachSucceeded = 0;
  logAt(EN_LOG_DEBUG, __func__, "Primary Notes API termination succeed", 0);
  return 1;
}

}  // extern "C"
