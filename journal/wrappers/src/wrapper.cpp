/*
 * Builds log entries and passes them to one writer shared by the whole process. Debug and warning
 * calls fill in an entry and hand it to writeEntry, which does the actual writing. The writer, the
 * level and the 256 debug switches are static, so all wrapper objects see the same values. A
 * writer must be set before anything is written. The logging library's exceptions are printed to
 * standard output and become a return value of 0.
 */
#include "vx_exception.h"
#include "vx_log_wrapper.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

class VxLogWrapper_imp {
public:
    VxLogWrapper_imp() { modules_count_ = 0; }
    virtual ~VxLogWrapper_imp() {}

    static vx_LOG_LogWriter* mspLogWriter;
    static VxLogLevel msLogLevel;
    // Indexed by module number, with nonzero meaning on. Every access needs a check against 256
    // first.
    static unsigned char msDebugCfg[256];
    static unsigned char modules_count_;
    // Made on first use and never deleted, so it can be used during static initialisation and
    // while the process exits. Its length also sets how many switches enableDebugModes and
    // disableDebugModules change.
    static std::string& msDebugCfgString()
    {
        static std::string* s = new std::string;
        return *s;
    }
};

vx_LOG_LogWriter* VxLogWrapper_imp::mspLogWriter = nullptr;
VxLogLevel VxLogWrapper_imp::msLogLevel = VxLogLevel_0;
unsigned char VxLogWrapper_imp::msDebugCfg[256] = {};
unsigned char VxLogWrapper_imp::modules_count_ = 0;

// If memory runs out imp_ is null. The methods still work, as they use static members and never
// read through imp_, and deleting null does nothing.
VxLogWrapper::VxLogWrapper() : imp_(new (std::nothrow) VxLogWrapper_imp) {}
VxLogWrapper::~VxLogWrapper() { delete imp_; }

void VxLogWrapper::setLogWriter(vx_LOG_LogWriter* writer) { VxLogWrapper_imp::mspLogWriter = writer; }

// The module number is ignored, so an entry is written even for a module whose debug switch is
// off.
char VxLogWrapper::writeEntry(VxModuleID, vx_LOG_LogEntry& entry)
{
    vx_LOG_LogWriter* w = VxLogWrapper_imp::mspLogWriter;
    if (!w)
        return 0;  // no writer set yet: nothing is written
    // Only exceptions derived from vx_EXCEPTION_base are turned into 0; others pass on to the
    // caller.
    try {
        w->WriteEntry(entry);
    } catch (const vx_EXCEPTION_base& e) {
        printf("%s\n", e.get_message());
        return 0;
    }
    return 1;
}

char VxLogWrapper::_writeDebugEntry(unsigned level, const char* file_name, const char* function_name,
                                    unsigned line_no, const char* description, const char* data_id,
                                    unsigned char format)
{
    // The entry is built inside the try block because its constructor and the Add calls may throw
    // too, not just the write.
    try {
        vx_LOG_LogEntry e(VX_WRAPPER_DEBUG_ENTRY_ID, level);
        e.AddAttrib4u("process_id", static_cast<unsigned>(getpid()));
        // This is the kernel's thread id. On Linux it equals the process id in the main thread and
        // differs in the others.
        e.AddAttrib4u("thread_id", static_cast<unsigned>(syscall(SYS_gettid)));
        // Null texts become empty strings, so callers may leave out any of them.
        e.AddAttribMBStr("filename", file_name ? file_name : "");
        e.AddAttribMBStr("function_name", function_name ? function_name : "");
        e.AddAttrib4u("line_no", line_no);
        e.AddAttribMBStr("data_id", data_id ? data_id : "");
        e.AddAttrib1u("format", format);
        e.AddAttribMBStr("description", description ? description : "");
        // The 0 fills the module argument, which writeEntry ignores.
        return writeEntry(0, e);
    } catch (const vx_EXCEPTION_base& ex) {
        printf("%s\n", ex.get_message());
        return 0;
    }
}

char VxLogWrapper::writeDebugEntry(VxModuleID module, unsigned level, const char* file_name,
                                   const char* function_name, unsigned line_no, const char* description,
                                   const char* data_id, unsigned char format)
{
    // The range test has to stand first: for module 300 it ends the condition before the array is
    // read.
    if (module >= 256 || !VxLogWrapper_imp::msDebugCfg[module])
        return 0;
    return _writeDebugEntry(level, file_name, function_name, line_no, description, data_id, format);
}

char VxLogWrapper::writeWarnErrorEntry(unsigned level, unsigned char severity, const char* first, const char* second)
{
    try {
        vx_LOG_LogEntry e(VX_WRAPPER_WARN_ERROR_ENTRY_ID, level);
        // The second text goes in front, followed by a tab: "A" and "B" give "B", a tab and "A".
        // With a null second the text is just "A"; with both null it is empty.
        std::string d;
        if (second) {
            d += second;
            d += '\t';
        }
        if (first)
            d += first;
        e.AddAttribMBStr("description", d.c_str());
        // SEVERITY_CODE is not an attribute of the entry in the test definitions but one of their
        // globals.
        e.AddAttrib1u("SEVERITY_CODE", severity);
        return writeEntry(0, e);
    } catch (const vx_EXCEPTION_base& ex) {
        printf("%s\n", ex.get_message());
        return 0;
    }
}

void VxLogWrapper::enableDebugMode(VxModuleID m)
{
    // Numbers from 256 up are ignored without an error, and isEnabled reports 0 for them.
    if (m < 256)
        VxLogWrapper_imp::msDebugCfg[m] = 1;
}

void VxLogWrapper::disableDebugMode(VxModuleID m)
{
    if (m < 256)
        VxLogWrapper_imp::msDebugCfg[m] = 0;
}

char VxLogWrapper::isEnabled(VxModuleID m)
{
    return m < 256 ? static_cast<char>(VxLogWrapper_imp::msDebugCfg[m]) : 0;
}

void VxLogWrapper::setModules(unsigned char count) { VxLogWrapper_imp::modules_count_ = count; }
unsigned char VxLogWrapper::getModules() const { return VxLogWrapper_imp::modules_count_; }

const char* VxLogWrapper::getDebugConfig() const
{
    // One character per switch, module 0 first. The result keeps the last modules_count_
    // characters: with a count of 4 it shows modules 252 to 255.
    std::string all(256, '0');
    for (int i = 0; i < 256; ++i)
        if (VxLogWrapper_imp::msDebugCfg[i])
            all[i] = '1';
    std::string& s = VxLogWrapper_imp::msDebugCfgString();
    // A count of 0 gives position 256, the end of the text, which substr accepts and answers with
    // an empty string. The count is at most 255, so the position cannot go negative.
    s = all.substr(256 - VxLogWrapper_imp::modules_count_);
    return s.c_str();
}

void VxLogWrapper::setDebugConfig(const char* config)
{
    // Null changes nothing, whereas an empty string is stored and leaves the switches as they are.
    if (!config)
        return;
    std::string& s = VxLogWrapper_imp::msDebugCfgString();
    s = config;
    // Character i sets the switch of module i: "1" turns it on, any other character off. "0110"
    // turns on modules 1 and 2, turns off 0 and 3 and leaves the rest alone. Characters past the
    // 256th are kept in the text but set nothing.
    for (size_t i = 0; i < s.size() && i < 256; ++i)
        VxLogWrapper_imp::msDebugCfg[i] = s[i] == '1' ? 1 : 0;
}

void VxLogWrapper::enableDebugModes()
{
    // The range is the length of the last configuration text, whatever its characters. After
    // "0110" modules 0 to 3 are turned on; with no text yet, none are.
    size_t n = VxLogWrapper_imp::msDebugCfgString().size();
    for (size_t i = 0; i < n && i < 256; ++i)
        VxLogWrapper_imp::msDebugCfg[i] = 1;
}

void VxLogWrapper::disableDebugModules()
{
    // Covers the same range as enableDebugModes, so switches beyond the text keep their value.
    size_t n = VxLogWrapper_imp::msDebugCfgString().size();
    for (size_t i = 0; i < n && i < 256; ++i)
        VxLogWrapper_imp::msDebugCfg[i] = 0;
}

void VxLogWrapper::setLogLevel(VxLogLevel level) { VxLogWrapper_imp::msLogLevel = level; }
VxLogLevel VxLogWrapper::getLogLevel() const { return VxLogWrapper_imp::msLogLevel; }

// Every caller gets the same object, separate from the one grGetLog returns.
VxLogWrapper& getDefaultLogWrapper() { return getLogWrapper<VxLogWrapper>(); }
const char* GetLogWrapperVersion() { return "1.0.0.1015"; }
