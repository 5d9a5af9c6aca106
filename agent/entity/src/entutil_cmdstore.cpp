// The documents of the commands that are running, by tracking id, and the
// extraction of a command document from a received message.
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "entlogger.h"
#include "entthread.h"
#include "entutil.h"
#include "nbx/vx_mem.h"

// Keeps command documents in a process-wide map and copies them out into buffers the caller
// provides. A document is first read from a message with EN_getCommandFromMsgBuf, can then be
// saved under its tracking id, fetched any number of times and finally erased. Saving, fetching
// and erasing take g_command_lock; reading a message does not touch the map. Both copying
// functions report the needed size when the buffer is too small.
extern pthread_mutex_t g_command_lock;

#define LOG(level, msg, code) EN_Logger(level, __FILE__, __LINE__, __func__, msg, code)

namespace {
std::map<std::string, std::string> &cmdMap() {
  // Allocated once and never deleted, so it still exists while exit handlers run. Callers must
  // hold g_command_lock for as long as they use the map or an iterator into it.
  static std::map<std::string, std::string> *m = new std::map<std::string, std::string>;
  return *m;
}

// Size field, two texts skipped, then the document; the cursor is reset
// first so a buffer can be read again. 0 or -1.
int readPayload(MsgbufDesc *buf, uint32_t *size, std::string *doc) {
  if (buf == nullptr || NBX_resetMsgbufDesc(buf) != 0) return -1;
  if (NBX_getBufUint4(size, buf) != 0) return -1;
  // The two texts ahead of the document match the first two that writePayload puts into a request.
  // They have to be read to move the cursor, and are then dropped.
  for (int i = 0; i < 2; ++i) {
    char *s = nullptr;
    if (NBX_getBufString(&s, buf) != 0) return -1;
    vx_mp_free(s);
  }
  char *d = nullptr;
  if (NBX_getBufString(&d, buf) != 0 || d == nullptr) return -1;
  *doc = d;
  vx_mp_free(d);
  return 0;
}
}  // namespace

extern "C" int EN_getCommandFromMsgBuf(uint16_t *type, char *buf, uint32_t *len, en_message_t *msg) {
  LOG(EN_LOG_INFO, "step in.", 0);
  if (msg == nullptr) {
    LOG(EN_LOG_INFO, "step out.", -1);
    return -1;
  }
  if (type != nullptr) *type = msg->type;
  uint32_t size = 0;
  std::string doc;
  int r = readPayload(msg->recv_buf, &size, &doc);
  char line[96];
  snprintf(line, sizeof line, "iBufLen=%u, Recv_Msg->recv_buf=%d", size, static_cast<int>(size));
  LOG(EN_LOG_INFO, line, 0);
  // A size field of 0 counts as a failure even when the texts could be read.
  if (r != 0 || size == 0) {
    LOG(EN_LOG_DEBUG, "[Fetch Command XML from msg_buf is fail.]", -1);
    r = -1;
  } else if (len == nullptr || buf == nullptr || *len < doc.size() + 1) {
    // The needed size includes the terminator: a document of 10 characters asks for 11 bytes. The
    // caller can enlarge the buffer and call again, since readPayload starts from the beginning
    // each time.
    if (len != nullptr) *len = static_cast<uint32_t>(doc.size() + 1);
    r = EN_ERR_BUFFER_TOO_SMALL;
  } else {
    memcpy(buf, doc.c_str(), doc.size() + 1);
    LOG(EN_LOG_INFO, EN_maskSecrets(doc.c_str()).c_str(), 0);
    r = 0;
  }
  LOG(EN_LOG_INFO, "step out.", r);
  return r;
}

extern "C" int EN_SaveCommandXML(const char *trackingId, const char *xml) {
  if (trackingId == nullptr || xml == nullptr) return -1;
  mtx_sentry lock(&g_command_lock);
  // A second save under the same id replaces the earlier document.
  cmdMap()[trackingId] = xml;
  return 0;
}

extern "C" int EN_GetCommandXML(const char *trackingId, char *buf, uint32_t *len) {
  if (trackingId == nullptr) return -1;
  std::string doc;
  {
    LOG(EN_LOG_DEBUG, "[Before map finding]", 0);
    mtx_sentry lock(&g_command_lock);
    auto it = cmdMap().find(trackingId);
    LOG(EN_LOG_DEBUG, "[After map finding]", 0);
    if (it == cmdMap().end()) {
      lock.unlock();
      LOG(EN_LOG_DEBUG, trackingId, -1);
      return -1;
    }
    LOG(EN_LOG_DEBUG, "[Before second]", 0);
    // Copied while locked, so the text stays intact if another thread erases or replaces the entry
    // afterwards.
    doc = it->second;
    LOG(EN_LOG_DEBUG, "[After second]", 0);
  }
  LOG(EN_LOG_DEBUG, trackingId, 0);
  if (len == nullptr) return -1;
  uint32_t need = static_cast<uint32_t>(doc.size() + 1);
  // The capacity is remembered before the needed size overwrites it. A null buffer can thus be
  // used to ask for the size, and after a success the length also holds the bytes written.
  uint32_t had = *len;
  *len = need;
  if (had < need || buf == nullptr) return EN_ERR_BUFFER_TOO_SMALL;
  memcpy(buf, doc.c_str(), need);
  LOG(EN_LOG_DEBUG, EN_maskSecrets(doc.c_str()).c_str(), 0);
  return 0;
}

extern "C" int EN_EraseCommandXML(const char *trackingId) {
  if (trackingId == nullptr) return -1;
  mtx_sentry lock(&g_command_lock);
  // An unknown id is no error; erasing it changes nothing and still returns 0.
  cmdMap().erase(trackingId);
  return 0;
}
