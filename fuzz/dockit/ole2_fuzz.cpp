// Fuzzes the compound-file reader: open, then walk and read every storage
// and stream it can reach.
#include "dxcomm/dmc_ole2.h"

#include "ole2_walk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("ole2-fuzz", 0);
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(path);
    if (!h) return 0;
    ole2walk::walk(h, "", nullptr);
    if (DMC_2OLEclose(h) != 1) __builtin_trap();  // every open was closed
    return 0;
}
