// Shared set-up of the MIME fuzz targets: one private scratch directory per process.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "kvmime.h"

namespace mimefuzz {

// Gives the MIME targets one private directory and writes their inputs into it. g_scratch is empty
// until scratch first runs, which creates the directory, points the library's temporary path below
// it and registers the removal; writeInput calls scratch itself, so targets need no set-up step. A
// plain array has no destructor, so the exit handler can still read it.
inline char g_scratch[64];

inline void removeScratch() {
    std::string cmd = std::string("rm -rf '") + g_scratch + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot clean %s\n", g_scratch);
}

inline std::string scratch() {
    if (!g_scratch[0]) {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvmimefuzz.XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        snprintf(g_scratch, sizeof g_scratch, "%s", tmpl.c_str());
        setKVTempDir(0, (std::string(g_scratch) + "/tmp").c_str());
        atexit(removeScratch);
    }
    return g_scratch;
}

inline std::string writeInput(const char* name, const uint8_t* data, size_t size) {
    std::string p = scratch() + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    return p;
}

}  // namespace mimefuzz
