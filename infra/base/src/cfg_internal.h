// Helpers shared by the store, the sealing and the maintenance sources.
#ifndef NBX_CFG_INTERNAL_H
#define NBX_CFG_INTERNAL_H

#include <sys/types.h>

#include <mutex>
#include <string>

namespace nbxcfg {

// Serialises the threads of this process around the host-wide semaphore.
std::mutex& storeMutex();

// Writes data to a temporary file beside path, syncs it and renames it over
// path, so that readers see the old or the new content, never a part.
// keepFrom: an existing file whose mode and owner the new one takes, or null.
int writeFileAtomic(const std::string& path, const std::string& data, mode_t mode, const char* keepFrom);

// Reads a whole file (at most limit bytes; more is an error). 0 or -1.
int readFile(const std::string& path, std::string& out, size_t limit);

// Runs the one-time debug-log set-up of the process.
void ensureDebugLog();

}  // namespace nbxcfg

#endif
