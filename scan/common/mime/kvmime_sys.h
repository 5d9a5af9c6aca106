// The few services the MIME library takes from the task run-time and the Notes API.
#pragma once

#include <cstddef>

void kvmDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool kvmDebugOn();
// LMBCS to native text; returns false when the translation is not possible.
bool kvmLmbcsToNative(const char* lmbcs, char* out, size_t outSize);
// UTF-8 to LMBCS; returns false when the translation is not possible.
bool kvmUtf8ToLmbcs(const char* utf8, size_t length, char* out, size_t outSize);
// notes.ini value, empty when missing.
void kvmEnvString(const char* name, char* out, size_t outSize);
// This process's id.
unsigned kvmProcessId();
// One line in the server log.
void kvmLogText(const char* text);
