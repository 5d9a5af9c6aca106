// The process's trace log: made once by InitDebug from the [debug] section
// of the INI file (log_path, remain_days, purge_size), switched with
// SetFlag, written by TraceA and DumpA; plus the dumps of settings data.
#ifndef FX_DEBUG_H
#define FX_DEBUG_H

#include <cstddef>

#include "fx/fx_tree.h"

// Answers whether a line of that level is written, in place of the log's own switch.
typedef int (*FxTraceLevelCheck)(void* context, int level);

// Levels the engine uses.
enum { FXDBG_ERROR = 20, FXDBG_SETTING = 40, FXDBG_EVENT = 50, FXDBG_CALL = 60, FXDBG_DETAIL = 61, FXDBG_DUMP = 80 };

// Makes the trace log once per process (later calls change nothing) and
// returns whether it exists. The four values of the caller: a level-check
// callback and its context, and two words kept for the caller.
bool InitDebug(const char* iniPath, FxTraceLevelCheck check = nullptr, void* checkContext = nullptr,
               void* word1 = nullptr, void* word2 = nullptr);
void SetFlag(unsigned char on, int level);
bool IsEnable(int level);
void TraceA(const char* file, int line, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void DumpA(const char* file, int line, int level, size_t count, const void* address);

void dump_a_root(const tagFxSRoot* root);
void dump_uuid_array(const tagFxUuidStruc* ids, size_t count);
void dump_bool_array(const bool* flags, size_t count);
void dump_str_2_pair(const tagFxSStr2PairLink* list);

// The trace log's settings as read by InitDebug (for tests and the engine's reports).
struct FxDebugSettings {
  const char* logPath;
  int remainDays;
  long purgeSize;
  int level;
  bool on;
};
bool GetDebugSettings(FxDebugSettings* out);

#define FX_TRACE(level, ...) \
  do { \
    if (IsEnable(level)) TraceA(__FILE__, __LINE__, (level), __VA_ARGS__); \
  } while (0)

#endif
