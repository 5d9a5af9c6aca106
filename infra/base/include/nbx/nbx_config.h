/* NBX.cfg: the key=value settings store shared by every infrastructure
 * program of a host, located through a hint file or NBX_CFG_PATH, read and
 * written whole under one System V semaphore. */
#ifndef NBX_CONFIG_H
#define NBX_CONFIG_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* result codes of the store and of the operations built on it */
#define NBX_CFG_BUFFER_TOO_SMALL   (-2001)
#define NBX_CFG_FILE_ERROR         (-2002)
#define NBX_CFG_NOT_ABSOLUTE       (-2004)
#define NBX_CFG_ILLEGAL_PARAM      (-2008)
#define NBX_CFG_WRITE_FAILED       (-2009)
#define NBX_CFG_KEY_MISSING        (-2010)
#define NBX_CFG_NO_SUCH_COPY       (-2012)
#define NBX_CFG_OPEN_FAILED        (-2013)
#define NBX_CFG_COPY_FAILED        (-2014)
#define NBX_CFG_REGISTER_FAILED    (-2015)
#define NBX_CFG_NOT_REGISTERED     (-2016)
#define NBX_CFG_LOCK_FAILED        (-2017)
#define NBX_CFG_UNLOCK_FAILED      (-2018)
#define NBX_CFG_NOT_FOUND          (-2019)
#define NBX_CFG_PRODUCT_TIMEOUT    (-2020)
#define NBX_CFG_NOT_INSTALLED      (-2021)
#define NBX_CFG_PRODUCT_NO_RECORD  (-2022)
#define NBX_CFG_NO_SUCH_ELEMENT    (-2100)

/* longest key and value a set accepts */
#define NBX_CFG_MAX_KEY 1024
#define NBX_CFG_MAX_VALUE 1024
/* IPC key of the store's semaphore, the same for every process */
#define NBX_CFG_SEM_KEY 0x6B29D742

/* public operations; len is in: capacity (at least 1), out: length copied */
int NBX_getCfgData(const char* key, char* buf, unsigned short* len);
int NBX_setCfgData(const char* key, const char* value);
int NBX_getCfgDataEx(const char* path, const char* key, char* buf, unsigned short* len);
int NBX_setCfgDataEx(const char* path, const char* key, const char* value);

/* The hint file consulted before NBX_CFG_PATH: the build's default, or the
 * environment variable NBX_CFG_HINT_FILE (ignored in privileged programs). */
const char* NBX_cfgHintFilePath(void);

/* debug log "CFG_error.log" under "DebugLogPath" when "CFG_CFG_DEBUG_LOG_ON" is 1 */
int setDebugFile(const char* name);
void CfgAPI_logger(const char* file, int line, const char* msg, const char* detail);
int make_dir(const char* path);

/* level 1: one file at a time per process, no lock; meant for use inside it */
int openConfigFile(const char* path);
int getConfigData(const char* key, char** value);
int setConfigData(const char* key, const char* value);
int closeConfigFile(void);
void freeConfigInfo(void);
int filecopy(FILE* src, FILE* dst);

/* store lock and location, exported for the maintenance operations */
int lockConfigFile(int* semid);
int unlockConfigFile(int* semid);
int getHintFile(char* buf, int capacity);
/* Directory of the store from the hint file or the environment: 0 or -2019. */
int NBX_findCfgDir(char* buf, size_t capacity);

#ifndef __FILE_NAME__
#define __FILE_NAME__ __FILE__
#endif
#define CFG_LOG(msg, detail) CfgAPI_logger(__FILE_NAME__, __LINE__, (msg), (detail))

#ifdef __cplusplus
}
#endif

#endif
