// Fuzz target: arbitrary reply payloads from the management side. The first
// byte picks the reader: the reply document out of a log reply, the check
// of a reply document, the logon-data dump, the entity data reply of a
// status request (its first field alone or with the entities' results);
// the rest is the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../agent/entity/src/entutil_replies.h"
#include "agent_fuzz_payload.h"
#include "entutil.h"

using agentfuzz::detach;
using agentfuzz::received;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  ++data;
  --size;
  std::vector<uint8_t> keep;
  if (which == 0) {
    static char area[40960];
    MsgbufDesc *m = received(data, size, keep);
    int r = EN_removeXMLHeader(area, m);
    if (r == 0 && strlen(area) >= sizeof area) abort();
    detach(m);
  } else if (which == 1) {
    std::string doc(reinterpret_cast<const char *>(data), size);
    int r = EN_CheckSendLogReturnMsg(doc.c_str(), 1702);
    if (r != 0 && r != -2204) abort();
  } else if (which == 2) {
    MsgbufDesc *m = received(data, size, keep);
    int r = EN_DebugLogonResultData(m);
    if (r != 0 && r != -1 && r != -2103) abort();
    detach(m);
  } else {
    MsgbufDesc *m = received(data, size, keep);
    if (m) entutil::readEntityDataReply(m, "02FC00000001-6B30CD45-137C-9824-0001", 100, which == 4);
    detach(m);
  }
  return 0;
}
