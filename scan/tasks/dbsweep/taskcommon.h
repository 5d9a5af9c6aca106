// Start and end of a database or replication scan task: server name, queues,
// configuration, the note opener and the engine.
#pragma once

#include <cstdlib>
#include <cstring>

#include "kvconfig.h"
#include "kvconsole.h"
#include "kvdbscan.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmime.h"
#include "kvmsg.h"
#include "kvruntime.h"
#include "kvscript.h"
#include "kvtext.h"
#include "notesapi.h"
#include "qorebind.h"

namespace kvtask {

// The task's own selection in LMBCS, kept for the mailbox branch.
inline int readConfig(KonfigFelder* rec, uint16_t kind, const char* formNative, int32_t slot) {
  rec->TaskKind = kind;
  kvToLmbcs(formNative, kvOwnConfigForm, sizeof kvOwnConfigForm);
  int r = ReadConfigDokument(kvOwnConfigForm, rec, slot, kind == KV_TASK_REPL ? 2 : 3);
  rec->TaskKind = kind;
  return r;
}

inline void tempDir(KonfigFelder* rec) {
  if (rec->TempDirBuffer[0]) kvEnsureTempDir(rec->TempDirBuffer);
  if (setKVTempDir(0, rec->TempDirBuffer) == 0 && rec->Engine.hQR)
    QRCALL(QRSetTempPath, rec->Engine.hQR, rec->TempDirBuffer);
}

inline void serverName(const char* named) {
  if (named) {
    kvToLmbcs(named, szServer, sizeof szServer);
    return;
  }
  STATUS s = SECKFMGetUserName(szServer);
  if (s != NOERROR) {
    char t[256];
    kvErrorText(s, t, sizeof t);
    Log_Message_Allways(t);
  }
}

inline void useR5Layer(KonfigFelder* rec) {
  NotesOpenProc = r4open;
  if (rec->NotesBuildVersion < 166) return;
  HMODULE mod = nullptr;
  void* entry = nullptr;
  char name[16];
  kvToLmbcs("r5layer", name, sizeof name);
  if (OSLoadLibrary(name, 0, &mod, &entry) == NOERROR && entry) NotesOpenProc = reinterpret_cast<NoteOpenProc>(entry);
}

// True when the engine can scan: an instance with a pattern file loaded.
inline bool startEngine(KonfigFelder* rec, QoreCallRecord* call) {
  if (ScanInitQR(&rec->Engine.hQR, rec, call, 0) == -1) Log_Message_Allways(ReadErrorString(2009));
  gen_prodinfoNote(rec);
  return rec->Engine.hQR != 0 && rec->Engine.patternVersion[0] != 0;
}

inline void stopEngine(KonfigFelder* rec, QoreCallRecord* call) {
  if (qrcstrip) QRCALL(QRQuit, qrcstrip);
  qrcstrip = 0;
  if (rec->Engine.hQR) QRCALL(QRQuit, rec->Engine.hQR);
  rec->Engine.hQR = 0;
  QORE_dynamic_unload(call);
}

// What the configuration reader allocated, and the record itself.
inline void freeRecord(KonfigFelder* rec) {
  free_KonfigFelder(rec);
  std::free(rec);
}

inline bool quitPending() {
  return (mq_to_tell_command && MQIsQuitPending(mq_to_tell_command)) || AddInIdle();
}

}  // namespace kvtask
