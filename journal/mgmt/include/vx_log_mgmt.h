// Log management: deletion by age or size, truncation, sizes, entry counts and
// export of a text log as delimited text.
#ifndef VX_LOG_MGMT_H
#define VX_LOG_MGMT_H

#include "vx_log_writer.h"
#include "vx_time.h"

class vx_LOG_TextLogUtil {
public:
    static unsigned DeleteLogsByAge(const char* directory, const char* prefix, unsigned days);
    static unsigned DeleteLogsBySize(const char* directory, const char* prefix, long max_kb);
    static unsigned DeleteLogsBySize(const char* directory, const char* prefix, long max_kb, vx_DeviceType type);
    static unsigned GetLogFilesSize(const char* directory, const char* prefix);
    static int GetLogEntryCnt(const char* directory, const char* prefix, vx_DeviceType type, const vx_Time& from,
                              const vx_Time& to, bool use_counter);
    static int GetLogEntryCnt(const char* directory, const char* prefix, vx_DeviceType type, bool use_counter);
    static unsigned ExportTextFileWithCSV(const char* source, const char* prefix, unsigned entry_id,
                                          const char* output_path, char delimiter, const char** columns,
                                          unsigned column_count);
};

class _vx_LOG_text_log_util_imp {
public:
    // Days are held wide: a count beyond 16 bits must not wrap to "delete all".
    static unsigned delete_logs_by_age(const char* directory, const char* prefix, unsigned days);
    static unsigned delete_logs_by_size(const char* directory, const char* prefix, long max_kb);
    static unsigned delete_logs_by_size(const char* directory, const char* prefix, long max_kb, vx_DeviceType type);
    static int TruncLogFile(const char* path, unsigned keep, vx_DeviceType type, int* kept);
    static long GetFileSize(const char* path);
    static char* FormatCSVString(const char* text);  // release with free
    static unsigned GetLogFilesSize(const char* directory, const char* prefix);
    static int GetLogEntryCnt(const char* directory, const char* prefix, vx_DeviceType type, const vx_Time& from,
                              const vx_Time& to, bool use_counter);
    static unsigned ExportTextFileWithCSV(const char* source, const char* prefix, unsigned entry_id,
                                          const char* output_path, char delimiter, const char** columns,
                                          unsigned column_count);
};

#endif
