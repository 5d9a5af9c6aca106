/* The update client interface: request records and the 31 functions of
   librenewlink. Records are laid out at the platform's natural pointer width. */
#ifndef RENEWLINK_H
#define RENEWLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tag_Version {
  uint32_t version; /* pattern number, or major<<16 | minor digits as hex */
  uint32_t build;
  uint32_t reserved;
} tag_Version;

typedef struct VxuProductInfo {
  uint32_t size;
  uint32_t patternType;
  uint32_t patternVersion;
  uint32_t engineId;
  uint32_t engineVersion;
  uint32_t productId;
  uint32_t productVersion;
  uint32_t language;
  uint32_t platform;
  uint16_t components; /* 1 pattern, 2 engine, 3 both */
  uint16_t unused;
} VxuProductInfo;

typedef struct VxuSourceInfo {
  char *server; /* http://host:port/dir or a directory holding renewlink.lst */
  uint32_t unused;
  char *user;
  char *password;
  char *proxyUser;
  char *proxyPassword;
  char *proxyHost;
  uint32_t useProxy;
  uint32_t proxyPort;
  uint32_t direct1;
  uint32_t direct2;
} VxuSourceInfo;

typedef struct VxuDestInfo {
  uint32_t destination;
  const char *user;
  const char *password;
  uint32_t direct1;
  uint32_t direct2;
} VxuDestInfo;

typedef struct VxuFileInfo {
  uint32_t words[5];
} VxuFileInfo;

#define VXU_CLASS_PRODUCT 1
#define VXU_CLASS_ENGINE 2
#define VXU_CLASS_PATTERN 3
#define VXU_CLASS_CLIENT 4

/* Pattern types: the virus pattern and the two anti-spam rule files, whose
   offers are the files named VX_AntiSpam.<n> and VX_Orvane$SE.<n>. */
#define VXU_PATTERN_VIRUS 1
#define VXU_PATTERN_SPAM_BODY 8
#define VXU_PATTERN_SPAM_HEADER 16

typedef struct VxuItem {
  uint32_t itemClass;
  uint32_t typeOrId;
  uint32_t zero;
  VxuDestInfo *dest;
  tag_Version current;
  tag_Version newVersion; /* written by the client */
} VxuItem;

/* Results: 0 updated, 4 nothing newer, 49 the client replaced itself by
   librenewlink.new.so beside itself (with librenewlink.new.so.sig). */
#define VXU_OK 0
#define VXU_NOTHING_NEWER 4
#define VXU_SELF_UPDATED 49

typedef int VxuGeneric(void *, void *, void *, void *);

uint32_t VxuGetVersion(void);
int VxuUpdate(VxuProductInfo *info, VxuSourceInfo *src, VxuDestInfo *dest, uint32_t flags, char *work, int a, int b);
int VxuDuplicate(void *, void *, void *, void *);
int VxuRollback(void *, void *, void *, void *);
int VxuIsRollbackable(void *, void *, void *, void *);
int VxuGetErrorString(int result, char *buf, int size);
int VxuSetProperty(const char *name, const char *value);
int VxuGetConfig(void *, void *, void *, void *);
int VxuSetConfig(void *, void *, void *, void *);
int VxuGetRollbackInfo(void *, void *, void *, void *);
void VxuGetServer(void *, void *, void *, void *);
void VxuMakeVersionString(uint32_t version, char *buf, int size);
uint32_t VxuMakeVersion(const char *text);
int VxuClearCache(void *, void *, void *, void *);
int VxuGetPatternVer(void *, void *, void *, void *);
int VxuGetEngineVer(void *, void *, void *, void *);
int VxuGetPatternVerEx(void *, void *, void *, void *);
int VxuGetEngineVerEx(void *, void *, void *, void *);
int CreateServerIni(void *, void *, void *, void *);
int VxuGetPatchInfo(void *, void *, void *, void *);
int SetImpersonateHandle(void *, void *, void *, void *);
void *VxuCreateContext(int flags);
void VxuReleaseContext(void *context);
void VxuMakeVersionBuildString(const tag_Version *v, char *buf, int size);
tag_Version VxuMakeVersionBuild(const char *text);
int VxuUpdateEx(VxuItem *items, int count, VxuSourceInfo *src, uint32_t flags, int a, int b, void *context);
int VxuGetRollbackInfoEx(void *, void *, void *, void *);
int VxuRollbackEx(void *, void *, void *, void *);
int VxuGetPatchInfoEx(void *, void *, void *, void *);
int VxuSetPropertyEx(void *context, const char *name, const char *value);
int VxuGetPropertyEx(void *context, const char *name, char *value, int size);

#ifdef __cplusplus
}
#endif

#endif
