// Console commands on the task's tell queue, with the engine reload commands.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvtext.h"

MQHANDLE mq_to_tell_command = 0;
MQHANDLE kivo_router_queue = 0;

// The queue name is "MQ$" plus the upper-cased base name of argv[0], so "/opt/bin/kvscan" gives
// "MQ$KVSCAN". The result of MQCreate is not looked at: a queue that is there already only has to
// be opened, and the status of MQOpen decides. On failure *queue is 0.
STATUS kvCreateTellQueueToTask(char** argv, MQHANDLE* queue) {
  char prog[256];
  getProgrammNameNative(prog, sizeof prog, argv);
  _strupr(prog);
  char native[300];
  std::snprintf(native, sizeof native, "MQ$%s", prog);
  char lmb[100];
  kvToLmbcs(native, lmb, sizeof lmb);
  lmb[2] = '$';
  MQCreate(lmb, 0, 0);
  STATUS st = MQOpen(lmb, 0, queue);
  if (st != NOERROR) *queue = 0;
  return st;
}

STATUS ReloadCallBack(const char* entry, WORD length, WORD, void* dest512) {
  char raw[512];
  // The entry comes with a length, so it is cut to 511 bytes and terminated here before
  // kvToNative, which measures its input with strlen. dest512 must have room for 512 bytes.
  size_t n = length < sizeof raw - 1 ? length : sizeof raw - 1;
  std::memcpy(raw, entry, n);
  raw[n] = 0;
  kvToNative(raw, static_cast<char*>(dest512), 512);
  return NOERROR;
}

int kvIsEngineVersionText(const char* t) {
  if (!t) return 0;
  size_t n = std::strlen(t);
  if (n == 0 || n > KV_ENGINE_VERSION_MAX) return 0;
  // Digits and dots only: "12.5" passes, while "../x" stops at the slash, so a version text cannot
  // lead the file name into another directory.
  for (size_t i = 0; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i])) && t[i] != '.') return 0;
  return 1;
}

namespace {
void drain(MQHANDLE q) {
  char buf[256];
  // The bound ends the loop even when another task keeps putting messages while this one takes
  // them out.
  for (int guard = 0; guard < 100000; ++guard) {
    WORD len = 0;
    if (MQGet(q, buf, 255, 0, 0, &len) != NOERROR) break;  // empty (1124) or any error
  }
}

void consoleMessage(int number) {
  char native[600];
  kvToNative(ReadErrorString(number), native, sizeof native);
  Log_Message_Allways(ReadErrorString(number));
}

// The common tail of both reload commands: 0, 1 (patterns failed) or 2 (engine failed).
int reloadResult(int init, KonfigFelder* rec) {
  // A negative init means the engine failed, a positive one that nothing is left to load, and 0
  // that the patterns still have to be loaded.
  if (init < 0) {
    consoleMessage(rec->TaskKind + 9);
    return 2;
  }
  if (init > 0) {
    gen_prodinfoNote(rec);
    return 0;
  }
  if (LoadPatternFile(rec) != 0) {
    consoleMessage(rec->TaskKind + 39);
    return 1;
  }
  gen_prodinfoNote(rec);
  return 0;
}
}  // namespace

int ActionForTellCommand(char* command, MQHANDLE queue, QoreCallRecord* call, KonfigFelder* rec) {
  if (!command) return 0;
  // The caller's buffer must be writable and KV_TELL_COMMAND_SIZE bytes long: it is terminated
  // here and used again below for the message put back.
  command[KV_TELL_COMMAND_SIZE - 1] = 0;
  if (!std::strstr(command, "RELOAD")) {
    drain(queue);
    return 0;
  }
  int result = 0;
  if (std::strcmp(command, "RELOAD_ENGINE") == 0) {
    int init = ScanInitQR(&rec->Engine.hQR, rec, call, 0);
    result = reloadResult(init, rec);
    MQPut(queue, 1, const_cast<char*>("tmpstr"), 6, 0);
  } else {
    // strtok_r writes into its text, so a copy is split. The first word is skipped and the second
    // taken: "RELOAD 12.5" gives "12.5".
    char copy[KV_TELL_COMMAND_SIZE];
    kvCopy(copy, command, sizeof copy);
    char* save = nullptr;
    strtok_r(copy, " ", &save);
    char* version = strtok_r(nullptr, " ", &save);
    if (!version || std::strcmp(version, rec->Engine.engineVersion) == 0) return 0;
    // The version becomes part of the engine library's file name.
    if (!kvIsEngineVersionText(version)) {
      Debug_log("Ignored tell command with a bad engine version: %.40s", version);
      return 0;
    }
    char running[sizeof rec->Engine.engineVersion];
    kvCopy(running, rec->Engine.engineVersion, sizeof running);
    kvCopy(rec->Engine.engineVersion, version, sizeof rec->Engine.engineVersion);
    int init = ScanInitQR(&rec->Engine.hQR, rec, call, 1);
    // Not bound: the version text stays that of the engine still running, so
    // that the same command, sent again, is carried out.
    if (init < 0) kvCopy(rec->Engine.engineVersion, running, sizeof rec->Engine.engineVersion);
    result = reloadResult(init, rec);
  }
  // Several waiting messages are replaced by a single RELOAD with the version now in rec, so a
  // backlog does not cause one reload after another.
  if (MQGetCount(queue) > 1) {
    drain(queue);
    char native[KV_TELL_COMMAND_SIZE];
    std::snprintf(native, sizeof native, "RELOAD %s", rec->Engine.engineVersion);
    kvToLmbcs(native, command, KV_TELL_COMMAND_SIZE);
    MQPut(queue, 1, command, static_cast<WORD>(std::strlen(command)), 0);
  }
  return result;
}
