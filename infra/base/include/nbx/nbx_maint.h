/* Operations around the store for the installer, the product adapter and the
 * configuration tools: backup and restore, registered products, version
 * checks, the installer's result line and the free-space test. */
#ifndef NBX_MAINT_H
#define NBX_MAINT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies are written 0600 and taken under the store's lock. */
int NBX_backupCfgStorage(const char* copyPath);
int NBX_restoreCfgStorage(const char* copyPath);

/* "ProductRegistered": names each followed by ';' */
int NBX_CfgRegister(const char* name);
int NBX_CfgUnregister(const char* name);
int NBX_CfgProductNo(void);

int NBX_GetCurrentNBXVersion(char* version, size_t versionCap, char* build, size_t buildCap);
/* Numeric by dot-separated component: -1 given newer, 1 given older, 0 same. */
int IS_CompareNbxVersion(const char* instVersion, const char* instBuild, const char* version, const char* build);
/* 0 nothing installed, 1 installed older, 2 same or newer, 3 store without version, -2008 */
int NBX_CheckNBXVersion(const char* version, const char* build);

/* "NBX INSTALL/UPGRADE RESULT:%d" in ./NBXsetup.log; 10 when there is none */
int NBX_GetInstallResult(void);
int NBX_ResetInstallResult(void);

/* 0 at least 30 MiB free, 11 not enough or not measurable, -2004 relative, -2008 */
int NBX_CheckDiskSpace(const char* path);
int NBX_CheckDefaultTargetDiskSpace(void);

#ifdef __cplusplus
}
#endif

#endif
