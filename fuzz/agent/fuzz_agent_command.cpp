// Fuzz target: what the management side sends the agent's command handlers.
// The first byte picks the reader: the data-id reader, the blob reader, or
// the XML command frame of the engine update or the blocking configuration
// (payload and document); the rest is the received payload.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "agent_fuzz_payload.h"
#include "agenthandlers.h"
#include "agentproduct.h"
#include "en_message_util.h"
#include "entutil.h"

using agentfuzz::detach;
using agentfuzz::received;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    xercesc::XMLPlatformUtils::Initialize();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t which = data[0] % 4;
  ++data;
  --size;
  std::vector<uint8_t> keep;
  MsgbufDesc *m = received(data, size, keep);
  if (!m) return 0;
  if (which == 0) {
    std::string id;
    EN_CopyDataIDFromMsgBuf(m, id);
    if (id.size() > size) abort();
  } else if (which == 1) {
    std::string id, xml;
    uint32_t len = 0;
    OS::CAutoPtr<unsigned char> blob;
    EN_CopyBlobFromMsgBuf(m, id, xml, len, blob);
    // A blob is taken only whole, with its data id.
    if (blob.get() && (id.empty() || len > size)) abort();
  } else {
    // Refused or handled, never more than once; no reply handle here.
    en_message_t msg{static_cast<uint16_t>(which == 2 ? 1103 : 1009), 1, m, nullptr, 5, nullptr};
    const int r = which == 2 ? dealUpdateEngineRequest(&msg) : dealBlockConfRequest(&msg);
    if (r != 0 && r != 1) abort();
  }
  detach(m);
  return 0;
}

// The product adapter, answering every call with success.
extern "C" {
int EN_getProductName(int32_t *type) {
  if (type) *type = 2;
  return 0;
}
int EN_getStatusInfo(int32_t *type, char *version, int32_t *language, char *serial, char *setupTime) {
  *type = 2;
  *language = 0;
  version[0] = serial[0] = setupTime[0] = 0;
  return 0;
}
int EN_getCurrentMenuVersion(char *menu) {
  menu[0] = 0;
  return 0;
}
int EN_updatePattern(int, const char *, const char *, const char *, const char *, const char *) { return 0; }
int EN_updateScanEngine(int, int count, EngineInfo *engines, const char *, const char *) {
  for (int i = 0; i < count; ++i)
    if (!engines[i].version) abort();
  return 0;
}
int EN_upgradeProduct(int, const char *, const char *, const char *) { return 0; }
int EN_startRealtimeScan(int, const char *) { return 0; }
int EN_stopRealtimeScan(int, const char *) { return 0; }
int EN_startScanNow(int, const char *, const char *) { return 0; }
int EN_stopScanNow(int, const char *, const char *) { return 0; }
int EN_setScanNowConfPair(int, int, ConfInfo *, const char *) { return 0; }
int EN_setRealTimeConfPair(int, int, ConfInfo *, const char *) { return 0; }
int EN_setBlockConfPair(int, int count, ConfInfo *pairs, const char *) {
  for (int i = 0; i < count; ++i)
    if (!pairs[i].name || !pairs[i].value) abort();
  return 0;
}
int EN_getData_Request(const char *, uint32_t *len, char **doc, char **blob) {
  *len = 0;
  *doc = *blob = nullptr;
  return 0;
}
int EN_freeBuf(void *) { return 0; }
int EN_setData_Request(const char *, uint32_t, const char *, const char *) { return 0; }
int EN_handleGenericCommand(const char *) { return 0; }
int EN_startRedAlert(int, const char *) { return 0; }
int EN_stopRedAlert(int, const char *) { return 0; }
int EN_entityStatuChanged(void) { return 1; }
int EN_getProductServiceStatus(void) { return 0; }
}
