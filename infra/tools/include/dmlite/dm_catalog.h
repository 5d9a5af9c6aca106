// Message catalogue of the DM server: names and security levels of relay
// message types, names of infrastructure error codes.
#pragma once
#include <cstdint>

bool dm_getMessageTypeString(uint16_t type, char* buffer, int size);
uint16_t dm_getAdjustSecurityLevel(uint16_t type, uint16_t maximum);
uint16_t dm_getOriginalMsgSecurityLevel(uint16_t type);
int dm_checkAllSecurityLevel();
bool dm_getErrorString(int code, char* buffer, int size);
