// The agent's key=value configuration file (Entity.cfg), held in memory and
// written back at once.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EN_CFG_KEY_MAX 1024
#define EN_CFG_VALUE_SET_MAX 4096

int32_t EN_openConfigFile(const char *path);
int32_t EN_closeConfigFile(void);
// The text stays the store's own; valid until EN_closeConfigFile.
int32_t EN_getConfigData(const char *key, char **value);
int32_t EN_setConfigData(const char *key, const char *value);
int32_t EN_Conf_filecopy(FILE *src, FILE *dst);

// Test hook: the rename that puts a rewritten file in place (default rename(2)).
extern int (*EN_conf_rename_hook)(const char *from, const char *to);

#ifdef __cplusplus
}
#endif
