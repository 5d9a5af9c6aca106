// The process's log wrapper of the helper logging extension.
#ifndef VX_INT_LOG_H
#define VX_INT_LOG_H

#include "vx_log_wrapper.h"

// Its methods hide those of VxLogWrapper and do not override them, as the base versions are not
// virtual. A call through a VxLogWrapper reference therefore runs the base method, including its
// switch test for debug entries.
class VxIntLog : public VxLogWrapper {
public:
    typedef ::VxLogLevel VxLogLevel;
    VxIntLog() {}
    ~VxIntLog() override {}

    // The forwarders use the state shared by all wrappers, so a writer, level or switch set here
    // also applies to the default wrapper.
    static void setLogWriter(vx_LOG_LogWriter* writer) { VxLogWrapper::setLogWriter(writer); }
    char writeEntry(VxModuleID module, vx_LOG_LogEntry& entry);
    // Written whatever the module's switch says.
    char writeDebugEntry(VxModuleID module, unsigned level, const char* file_name, const char* function_name,
                         unsigned line_no, const char* description, const char* data_id, unsigned char format);
    char writeWarnErrorEntry(unsigned level, unsigned char severity, const char* first, const char* second)
    {
        return VxLogWrapper::writeWarnErrorEntry(level, severity, first, second);
    }
    void setLogLevel(VxLogLevel level) { VxLogWrapper::setLogLevel(level); }
    VxLogLevel getLogLevel() const { return VxLogWrapper::getLogLevel(); }
    static void enableDebugMode(VxModuleID m) { VxLogWrapper::enableDebugMode(m); }
    static void disableDebugMode(VxModuleID m) { VxLogWrapper::disableDebugMode(m); }
    static char isEnabled(VxModuleID m) { return VxLogWrapper::isEnabled(m); }
};

// Returns the same object on every call.
VxIntLog& grGetLog();

#endif
