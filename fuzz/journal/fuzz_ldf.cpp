// Fuzzes the log definition file reader: load, look up every id, format.
#include "vx_exception.h"
#include "vx_log_config.h"
#include "vx_log_entry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Installs the input as both the main and the auxiliary definition file, then formats entries for
// ids 0 to 7 in two ways. The definitions are shared static state, so they are cleared at the end
// to keep one input from affecting the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string path = [] {
        const char* base = getenv("TMPDIR");
        return std::string(base && *base ? base : "/tmp") + "/fuzz_ldf_" + std::to_string(getpid()) + ".LDF";
    }();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    vx_LOG_LogConfig::SetICUEnabled(false);
    try {
        // If this throws, the auxiliary path is not set, yet the lookups below still run.
        vx_LOG_LogConfig::SetDefinitionPath(path.c_str());
        vx_LOG_LogConfig::SetAuxDefinitionPath(path.c_str());
    } catch (const vx_EXCEPTION_base&) {
    }
    for (unsigned id = 0; id < 8; ++id) {
        // Caught per id, so that one bad entry does not hide the others.
        try {
            vx_LOG_LogEntry e(id, 1);
            e.GetReadableMessage(false, 0);
            e.GetReadableMessage(false, 1);
        } catch (const vx_EXCEPTION_base&) {
        }
    }
    vx_LOG_LogConfig::ClearDefinitions();
    unlink(path.c_str());
    return 0;
}
