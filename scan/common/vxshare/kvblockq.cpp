// The held-notes list: notes a task is working on, which the hook leaves alone.
#include <cstdio>
#include <cstring>

#include "kvdebug.h"
#include "kvruntime.h"
#include "kvtext.h"

namespace {
void makeEntry(char* dest, uint32_t noteId, const char* dbPath) {
  std::snprintf(dest, KV_BLOCK_ENTRY_MAX, "%lu:%s", static_cast<unsigned long>(noteId), dbPath ? dbPath : "");
}

void slashes(char* s) {
  for (; *s; ++s)
    if (*s == '\\') *s = '/';
}

MQHANDLE openBlockQueue() {
  char lmb[64];
  kvToLmbcs(KIVO_BLOCK_QUEUE, lmb, sizeof lmb);
  MQHANDLE q = 0;
  STATUS st = MQOpen(lmb, 0, &q);
  if (st != NOERROR) {
    char text[256];
    kvErrorText(st, text, sizeof text);
    Debug_log("KIVO_BLOCK_QUEUE: %s", text);
    return 0;
  }
  return q;
}

void copyEntry(char* dest, const char* entry, WORD length) {
  size_t n = length < KV_BLOCK_ENTRY_MAX - 1 ? length : KV_BLOCK_ENTRY_MAX - 1;
  std::memcpy(dest, entry, n);
  dest[n] = 0;
}
}  // namespace

MQHANDLE create_block_queue(void) { return kvCreateAndOpenQueue(KIVO_BLOCK_QUEUE); }

int SetOID(uint32_t noteId, const char* dbPath) {
  if (noteId == 0) return 0;
  MQHANDLE q = openBlockQueue();
  if (!q) return 0;
  char entry[KV_BLOCK_ENTRY_MAX];
  makeEntry(entry, noteId, dbPath);
  STATUS st = MQPut(q, 1, entry, static_cast<WORD>(std::strlen(entry)), 0);
  MQClose(q, 0);
  return st == NOERROR ? 0 : 1;
}

STATUS MQ_ActionRoutine_search(const char* entry, WORD length, WORD, void* key) {
  char text[KV_BLOCK_ENTRY_MAX];
  copyEntry(text, entry, length);
  return std::strcmp(text, static_cast<const char*>(key)) == 0 ? KV_MQ_SCAN_ABORT : NOERROR;
}

STATUS MQ_ActionRoutine_destroy(const char* entry, WORD length, WORD, void* key) {
  char text[KV_BLOCK_ENTRY_MAX];
  copyEntry(text, entry, length);
  slashes(text);
  return std::strcmp(text, static_cast<const char*>(key)) == 0 ? KV_MQ_SCAN_DELETE : NOERROR;
}

int CheckForOID(uint32_t noteId, const char* dbPath) {
  if (noteId == 0) return 0;
  MQHANDLE q = openBlockQueue();
  if (!q) return 0;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  STATUS st = MQScan(q, buf, sizeof buf, 0, MQ_ActionRoutine_search, key, &len);
  MQClose(q, 0);
  return ERR(st) == KV_MQ_SCAN_ABORT ? 1 : 0;
}

void RemoveOID(uint32_t noteId, const char* dbPath) {
  MQHANDLE q = openBlockQueue();
  if (!q) return;
  char key[KV_BLOCK_ENTRY_MAX];
  makeEntry(key, noteId, dbPath);
  slashes(key);
  char buf[KV_BLOCK_ENTRY_MAX];
  WORD len = 0;
  MQScan(q, buf, sizeof buf, 0, MQ_ActionRoutine_destroy, key, &len);
  MQClose(q, 0);
}
