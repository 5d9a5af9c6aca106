// Readers of the DM server's request payloads. Every string is read with a
// bound (the rest of a longer one is skipped); false when the payload ends
// before a field, and the request is then refused as a whole.
#pragma once
#include <cstdint>

struct MsgbufDesc;

struct DmAttachRequest {  // 228
  char name[42];
  int16_t type;
  char id[33];
  char password[101];
};
struct DmCredentials {  // 511 (the name follows, read after the check)
  char id[33];
  char password[101];
};
struct DmDebugRequest {  // 695
  char id[128];
  char password[256];
  int32_t switches;
};

bool dm_readString(MsgbufDesc* b, char* out, uint32_t max);
bool dm_readAttach(MsgbufDesc* b, DmAttachRequest* r);
bool dm_readName(MsgbufDesc* b, char name[42]);        // 230, 234, and 511's name
bool dm_readDeadToken(MsgbufDesc* b, char token[513]);  // 212
bool dm_readCredentials(MsgbufDesc* b, DmCredentials* r);
bool dm_readDebugSwitch(MsgbufDesc* b, DmDebugRequest* r);
