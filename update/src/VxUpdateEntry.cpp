// The entry table the pattern-update task runs: setters of one static update
// request and the three load slots that hand it to the update client.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vxupdate_kit.h"
#include "vxupdate_loader.h"

extern "C" {
VxuProductInfo info;
VxuSourceInfo srcInfo;
VxuDestInfo destInfo;
VxuFileInfo getFileInfo;
VxuItem items[50];
tag_Version PVersion;
tag_Version EVersion;
}

namespace {

char s_empty[1] = "";

char *heapCopy(const char *s) { return s ? strdup(s) : nullptr; }

void freeText(char *&p) {
  if (p != s_empty) free(p);
  p = nullptr;
}

void clean_info() {
  memset(&info, 0, sizeof info);
  memset(&destInfo, 0, sizeof destInfo);
  memset(&getFileInfo, 0, sizeof getFileInfo);
  memset(items, 0, sizeof items);
  freeText(srcInfo.server);
  freeText(srcInfo.user);
  freeText(srcInfo.password);
  freeText(srcInfo.proxyUser);
  freeText(srcInfo.proxyPassword);
  freeText(srcInfo.proxyHost);
  memset(&srcInfo, 0, sizeof srcInfo);
}

uint32_t KIVO_SetPattern(uint32_t type, const char *text) {
  info.patternType = type;
  if (!text || strlen(text) > 255) return type;
  info.patternVersion = VxuMakeVersion(text);
  std::string copy = text;
  char *save = nullptr;
  char *piece = strtok_r(&copy[0], ",.", &save);
  if (piece) {
    sscanf(piece, "%d", reinterpret_cast<int *>(&PVersion.version));
    if (char *second = strtok_r(nullptr, ",.", &save)) sscanf(second, "%d", reinterpret_cast<int *>(&PVersion.version));
  }
  return type;
}

uint32_t KIVO_SetEngine(uint32_t id, uint32_t version) {
  info.engineId = id;
  info.engineVersion = version;
  return version;
}

uint32_t KIVO_SetEnginestr(uint32_t id, const char *text) {
  info.engineId = id;
  info.engineVersion = VxuMakeVersion(text);
  EVersion = VxuMakeVersionBuild(text);
  return info.engineVersion;
}

uint32_t KIVO_SetProduct(uint32_t id, const char *text) {
  info.productId = id;
  info.productVersion = VxuMakeVersion(text);
  return info.productVersion;
}

uint32_t KIVO_SetLanguage(uint32_t code) { return info.language = code; }
uint32_t KIVO_SetPlatform(uint32_t code) { return info.platform = code; }
uintptr_t passThrough(uintptr_t a) { return a; }

void prepare(uint16_t components) {
  if (!srcInfo.proxyHost) srcInfo.proxyHost = heapCopy("");
  getFileInfo.words[3] = 0;
  info.size = 40;
  info.components = components;
  if (srcInfo.useProxy != 1) {
    srcInfo.direct1 = 1;
    srcInfo.direct2 = 0;
    destInfo.direct1 = 1;
    destInfo.direct2 = 1;
  }
}

int loadFromRenewlink(char *error, int size, int force) {
  prepare(3);
  uint32_t flags = force == 1 ? 0x13100 : 0x3100;
  char work[300] = {0};
  int r = VxuUpdate(&info, &srcInfo, &destInfo, flags, work, 0, 0);
  if (r != 0) VxuGetErrorString(r, error, size);
  return r;
}

int runItem(uint32_t itemClass, uint32_t typeOrId, const tag_Version &current, char *error, int size, int force,
            tag_Version *out) {
  memset(items, 0, sizeof items);
  items[0].itemClass = itemClass;
  items[0].typeOrId = typeOrId;
  items[0].zero = 0;
  items[0].dest = &destInfo;
  items[0].current = current;
  uint32_t flags = force == 1 ? 0x10000 : 0;
  void *context = VxuCreateContext(0);
  int r = VxuUpdateEx(items, 1, &srcInfo, flags, 0, 0, context);
  VxuReleaseContext(context);
  if (r == 0) *out = items[0].newVersion;
  if (r != 0 && r != 4) VxuGetErrorString(r, error, size);
  return r;
}

int loadPatternFromRenewlink(char *error, int size, int force) {
  prepare(1);
  tag_Version nv{0, 0, 0};
  int r = runItem(3, info.patternType, PVersion, error, size, force, &nv);
  if (r == 0) return static_cast<int>(nv.version);
  return r == 4 ? 0 : -1;
}

double loadEngineFromRenewlink(char *error, int size, int force) {
  prepare(2);
  info.components = 2;
  tag_Version nv{0, 0, 0};
  int r = runItem(2, info.engineId, EVersion, error, size, force, &nv);
  if (r == 4) return 0.0;
  if (r != 0) return -1.0;
  EVersion = nv;
  // {7, 510} is 7.51, {7, 100} 7.1: the minor digits become a fraction.
  double x = static_cast<double>(nv.build);
  while (x >= 1.0) x /= 10.0;
  return static_cast<double>(nv.version) + x;
}

uint32_t KIVO_SetDestination(uint32_t word) { return destInfo.destination = word; }

int KIVO_SetDestinationuser(const char *, const char *) {
  destInfo.user = s_empty;
  destInfo.password = s_empty;
  return 0;
}

void copyLogin(char *&field, const char *value) {
  freeText(field);
  if (value && *value) field = heapCopy(value);
}

int KIVO_Activateproxy(const char *host, uint32_t port, const char *user, const char *password) {
  srcInfo.useProxy = 1;
  srcInfo.proxyPort = port;
  freeText(srcInfo.proxyHost);
  freeText(srcInfo.proxyUser);
  freeText(srcInfo.proxyPassword);
  if (!host) return 0;
  if (*host) srcInfo.proxyHost = heapCopy(host);
  copyLogin(srcInfo.proxyUser, user);
  copyLogin(srcInfo.proxyPassword, password);
  return 0;
}

int KIVO_DeActivateproxy() {
  srcInfo.useProxy = 0;
  return 0;
}

int KIVO_Activate(const char *server, const char *, const char *user, const char *password) {
  freeText(srcInfo.server);
  freeText(srcInfo.user);
  freeText(srcInfo.password);
  if (server) srcInfo.server = heapCopy(server);
  copyLogin(srcInfo.user, user);
  copyLogin(srcInfo.password, password);
  return 0;
}

int KIVO_RLInint(const char *directory) { return VxuLoaderInit(directory); }
int KIVO_RLTerm() { return VxuLoaderFinal(0); }

}  // namespace

extern "C" int Vxu_Callback(void *, void *, void *, void *) { return 1; }

extern "C" void **MainEntryPoint(void **table) {
  if (!table) return table;
  void *slots[20] = {
      reinterpret_cast<void *>(&clean_info),
      reinterpret_cast<void *>(&KIVO_SetPattern),
      reinterpret_cast<void *>(&KIVO_SetEngine),
      reinterpret_cast<void *>(&KIVO_SetEnginestr),
      reinterpret_cast<void *>(&KIVO_SetProduct),
      reinterpret_cast<void *>(&KIVO_SetLanguage),
      reinterpret_cast<void *>(&KIVO_SetPlatform),
      reinterpret_cast<void *>(&passThrough),
      reinterpret_cast<void *>(&loadFromRenewlink),
      reinterpret_cast<void *>(&loadPatternFromRenewlink),
      reinterpret_cast<void *>(&loadEngineFromRenewlink),
      reinterpret_cast<void *>(&KIVO_SetDestination),
      reinterpret_cast<void *>(&KIVO_SetDestinationuser),
      reinterpret_cast<void *>(&KIVO_Activateproxy),
      reinterpret_cast<void *>(&KIVO_DeActivateproxy),
      reinterpret_cast<void *>(&KIVO_Activate),
      reinterpret_cast<void *>(&passThrough),
      reinterpret_cast<void *>(&passThrough),
      reinterpret_cast<void *>(&KIVO_RLInint),
      reinterpret_cast<void *>(&KIVO_RLTerm),
  };
  memcpy(table, slots, sizeof slots);
  return table;
}
