/*
 * Gives VxIntLog its own entry and debug calls on top of the base wrapper and hands out the single
 * instance. Debug entries go straight to the base class's building step, which bypasses the module
 * switch.
 */
#include "vx_exception.h"
#include "vx_int_log.h"

#include <cstdio>

char VxIntLog::writeEntry(VxModuleID module, vx_LOG_LogEntry& entry)
{
    try {
        // The class name is needed: a plain writeEntry would call this same method without end.
        return VxLogWrapper::writeEntry(module, entry);
    } catch (const vx_EXCEPTION_base& e) {
        printf("%s\n", e.get_message());
        return 0;
    }
}

char VxIntLog::writeDebugEntry(VxModuleID, unsigned level, const char* file_name, const char* function_name,
                               unsigned line_no, const char* description, const char* data_id, unsigned char format)
{
    return _writeDebugEntry(level, file_name, function_name, line_no, description, data_id, format);
}

VxIntLog& grGetLog() { return getLogWrapper<VxIntLog>(); }
