// Process-wide state and the functions the agent program's units share.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>

#include "entutil.h"

extern std::string &g_strWorkingPath;
extern std::string g_stragentmainPath;
extern int32_t hLockFile;
extern char DM_host[1024];
extern std::string HXL_host;
extern int32_t HXL_port;
extern int32_t MAX_SECURITY_LEVEL;
extern int32_t INIT_ERROR_DELAY;
// Flags shared by the main thread, the monitor and the handlers.
extern std::atomic<int32_t> g_bStopProduct;
extern std::atomic<int32_t> g_bIsProductServiceStart;
extern int32_t g_bIsProcessAttach;
extern int32_t g_bIsProcessAttachWithLogon;
extern std::atomic<int32_t> g_service_status;
// Odd while the monitor replaces the daemon connection; counts replacements.
extern std::atomic<int> g_reconnect_gen;
// Guards DM_host against the host-id change while a handler copies it.
extern std::mutex g_dmhost_mutex;

// Debug log through EN_Logger with this unit's name and line.
#define AG_LOG(level, func, msg, code) EN_Logger((level), AG_UNIT, __LINE__, (func), (msg), (code))

int is_file_exist(const char *name, const char *dir);
int unlink_file(const char *name, const char *dir);
void *SendForceStatusLog(void *);
int real_main(const std::string &dir);
int initialSystemParameter(const std::string &dir);
void processDetach(void);

// Logon and registration.
int initialEntity(void);
int internalRegisterAndLogon(void);
int retryHXLConnection(int code);

// The receive loop and the dispatcher.
int32_t receiveMessage(void);
void free_message(en_message_t **msg);
void *handleMessage(void *msg);

// The command-file monitor and its service handlers.
void *userCommandMonitor(void *);
void stopServiceHandler(void);
void unregServiceHandler(void);
void stopProductServiceHandler(void);
void startProductServiceHandler(void);

// Handlers of messages without one of their own.
extern "C" int dealUnknownMessage(en_message_t *msg);
