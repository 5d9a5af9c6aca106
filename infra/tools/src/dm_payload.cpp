#include "dmlite/dm_payload.h"

#include "nbx/nbx_msgbuf.h"

bool dm_readString(MsgbufDesc* b, char* out, uint32_t max) {
  out[0] = '\0';
  if (!b) return false;
  if (NBX_copyBufStringN(out, max + 1, b) == 0) return true;
  out[0] = '\0';
  return false;
}

bool dm_readAttach(MsgbufDesc* b, DmAttachRequest* r) {
  r->type = 0;
  r->id[0] = r->password[0] = '\0';
  return dm_readString(b, r->name, 41) && NBX_getBufInt2(&r->type, b) == 0 && dm_readString(b, r->id, 32) &&
         dm_readString(b, r->password, 100);
}

bool dm_readName(MsgbufDesc* b, char name[42]) { return dm_readString(b, name, 41); }
bool dm_readDeadToken(MsgbufDesc* b, char token[513]) { return dm_readString(b, token, 512); }

bool dm_readCredentials(MsgbufDesc* b, DmCredentials* r) {
  r->password[0] = '\0';
  return dm_readString(b, r->id, 32) && dm_readString(b, r->password, 100);
}

bool dm_readDebugSwitch(MsgbufDesc* b, DmDebugRequest* r) {
  r->password[0] = '\0';
  r->switches = 0;
  return dm_readString(b, r->id, 127) && dm_readString(b, r->password, 255) && NBX_getBufInt4(&r->switches, b) == 0;
}
