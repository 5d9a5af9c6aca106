// The update client loader and the update library's entry table.
#pragma once

#include <stdint.h>

#include "renewlink.h"

extern "C" {
// 1 when the client is loaded with all its 31 functions, else 0.
__attribute__((visibility("default"))) int VxuLoaderInit(const char *directory);
__attribute__((visibility("default"))) int VxuLoaderFinal(int word);

// The request records handed to the client.
extern __attribute__((visibility("default"))) VxuProductInfo info;
extern __attribute__((visibility("default"))) VxuSourceInfo srcInfo;
extern __attribute__((visibility("default"))) VxuDestInfo destInfo;
extern __attribute__((visibility("default"))) VxuFileInfo getFileInfo;
extern __attribute__((visibility("default"))) VxuItem items[50];
extern __attribute__((visibility("default"))) tag_Version PVersion;
extern __attribute__((visibility("default"))) tag_Version EVersion;

// The 20 slots of the entry table, in slot order.
typedef void *VxuEntryTable[20];
__attribute__((visibility("default"))) void **MainEntryPoint(void **table);
__attribute__((visibility("default"))) int Vxu_Callback(void *, void *, void *, void *);
}
