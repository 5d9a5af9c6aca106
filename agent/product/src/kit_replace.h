// Replacing a file of the installation whole.
#pragma once

#include <sys/stat.h>

#include <string>

namespace kit {

// Writes text to a private temporary file beside path, gives it old's mode,
// owner and group (without old: mode 0644 and the writer's), syncs it, then
// renames it over path, so the file is never missing, cut, nor left with a
// wider mode. 0, -1 when no temporary name can be made, or the error number.
int replaceFile(const char *path, const struct stat *old, const std::string &text);

}  // namespace kit
