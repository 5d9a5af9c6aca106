// Shared helpers of the MIME library's files.
#pragma once

#include <cstddef>
#include <cstdio>

#include "kvmime.h"

void kvEnsureTables();
// Makes a new temporary file name (getKVTempFileName) and creates the file with
// O_EXCL and mode 0600; returns it open for binary writing, or null.
FILE* kvCreateTempFile(char* path, size_t size);
void kvFreeBoundaries(KV_MAILFILE* h);
