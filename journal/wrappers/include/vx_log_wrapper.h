// One-call logging for modules: a process-wide writer, per-module debug
// switches, debug and warning/error entries.
#ifndef VX_LOG_WRAPPER_H
#define VX_LOG_WRAPPER_H

#include "vx_log_entry.h"
#include "vx_log_writer.h"

// Modules 0 to 255 have a debug switch; a larger number counts as switched off.
typedef unsigned VxModuleID;

enum VxLogLevel { VxLogLevel_0 = 0, VxLogLevel_1, VxLogLevel_2, VxLogLevel_3, VxLogLevel_4, VxLogLevel_5,
                  VxLogLevel_6, VxLogLevel_7, VxLogLevel_8, VxLogLevel_9 };

// The test definitions in jdefs.h declare entries under these two numbers, so a change here has to
// be made there too.
const unsigned VX_WRAPPER_DEBUG_ENTRY_ID = 0x10000000u;
const unsigned VX_WRAPPER_WARN_ERROR_ENTRY_ID = 0x0400002Au;

class VxLogWrapper_imp;

// The write methods return 1 when the entry went to the writer and 0 when it did not. Settings are
// process-wide, even those set through non-static methods.
class VxLogWrapper {
public:
    VxLogWrapper();
    virtual ~VxLogWrapper();
    // A copy would hold the same imp_, and both destructors would delete it.
    VxLogWrapper(const VxLogWrapper&) = delete;
    VxLogWrapper& operator=(const VxLogWrapper&) = delete;

    // Just the pointer is kept and it is never deleted here, so the caller must keep the writer
    // alive until another one or null is set.
    static void setLogWriter(vx_LOG_LogWriter* writer);
    char writeEntry(VxModuleID module, vx_LOG_LogEntry& entry);
    char writeDebugEntry(VxModuleID module, unsigned level, const char* file_name, const char* function_name,
                         unsigned line_no, const char* description, const char* data_id, unsigned char format);
    char writeWarnErrorEntry(unsigned level, unsigned char severity, const char* first, const char* second);
    static void enableDebugMode(VxModuleID module);
    static void disableDebugMode(VxModuleID module);
    static char isEnabled(VxModuleID module);
    void setModules(unsigned char count);
    unsigned char getModules() const;
    // The pointer refers to a shared string and holds until the next getDebugConfig or
    // setDebugConfig call.
    const char* getDebugConfig() const;
    void setDebugConfig(const char* config);
    static void enableDebugModes();
    static void disableDebugModules();
    void setLogLevel(VxLogLevel level);
    VxLogLevel getLogLevel() const;

protected:
    // Builds the debug entry and writes it, switch or not.
    char _writeDebugEntry(unsigned level, const char* file_name, const char* function_name, unsigned line_no,
                          const char* description, const char* data_id, unsigned char format);

private:
    VxLogWrapper_imp* imp_;
};

// Makes one object per type on first use; the language guarantees that this happens once, even
// with several threads. VxLogWrapper and VxIntLog thus have separate objects over the same
// settings.
template <class T>
T& getLogWrapper()
{
    static T instance;
    return instance;
}

VxLogWrapper& getDefaultLogWrapper();
const char* GetLogWrapperVersion();

#endif
