// Readers of the DM's replies inside the entity services, open to the fuzz
// targets.
#pragma once

#include <stdint.h>

#include "nbx/nbx_msgbuf.h"

namespace entutil {
// The entity data reply (668) to a status request for the entity guidText:
// the first field, or with perEntity the last entity result it holds.
int readEntityDataReply(MsgbufDesc *reply, const char *guidText, uint32_t status, bool perEntity);
}  // namespace entutil
