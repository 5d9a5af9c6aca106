// Binding of the MIME library to the task's debug log and the Notes API.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvdebug.h"
#include "kvruntime.h"
#include "kvmime_sys.h"
#include "notesapi.h"

// Gives the MIME code formatted debug output, text translation, environment strings and log lines
// through thin calls into the run-time and the Notes API. Lengths passed to Notes are clamped to
// what a 16-bit WORD holds, and the translators put a zero byte after the result.
void kvmDebug(const char* format, ...) {
    int slot = 0;
    if (!isDebug_on(&slot)) return;
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // Passed through "%s" so that percent signs in the formatted text are not read as a format
    // again.
    Debug_log("%s", buf);
}

unsigned kvmProcessId() { return static_cast<unsigned>(kvSelfPid()); }

bool kvmDebugOn() {
    int slot = 0;
    return isDebug_on(&slot) != 0;
}

bool kvmLmbcsToNative(const char* lmbcs, char* out, size_t outSize) {
    if (!lmbcs || !out || outSize == 0) return false;
    size_t len = strlen(lmbcs);
    if (len > 0xFFFF) len = 0xFFFF;
    // One byte is kept back for the final zero: an outSize of 256 gives a cap of 255.
    WORD cap = static_cast<WORD>(outSize - 1 > 0xFFFF ? 0xFFFF : outSize - 1);
    WORD n = OSTranslate(OS_TRANSLATE_LMBCS_TO_NATIVE, lmbcs, static_cast<WORD>(len), out, cap);
    if (n > cap) n = cap;
    out[n] = 0;
    // Empty input counts as success; non-empty input that yields no bytes is a failure.
    return len == 0 || n > 0;
}

bool kvmUtf8ToLmbcs(const char* utf8, size_t length, char* out, size_t outSize) {
    if (!utf8 || !out || outSize == 0) return false;
    if (length > 0xFFFF) length = 0xFFFF;
    WORD cap = static_cast<WORD>(outSize - 1 > 0xFFFF ? 0xFFFF : outSize - 1);
    WORD n = OSTranslate(OS_TRANSLATE_UTF8_TO_LMBCS, utf8, static_cast<WORD>(length), out, cap);
    if (n > cap) n = cap;
    out[n] = 0;
    return length == 0 || n > 0;
}

void kvmEnvString(const char* name, char* out, size_t outSize) {
    if (!out || outSize == 0) return;
    out[0] = 0;
    WORD cap = static_cast<WORD>(outSize - 1 > 0xFFFF ? 0xFFFF : outSize - 1);
    if (!OSGetEnvironmentString(name, out, cap)) out[0] = 0;
    out[outSize - 1] = 0;
}

void kvmLogText(const char* text) { AddInLogMessageText("%s", NOERROR, text ? text : ""); }
