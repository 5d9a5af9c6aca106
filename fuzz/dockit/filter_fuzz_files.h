// The input and output files a document filter fuzzer reuses for every case:
// made once under the working directory (after the process start and the
// charset rules), removed at exit.
#ifndef FUZZ_DOCKIT_FILTER_FUZZ_FILES_H
#define FUZZ_DOCKIT_FILTER_FUZZ_FILES_H

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_prop.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// The entry points every filter library exports.
extern "C" int GetText(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats);
extern "C" int GetPageText(const char *input, const char *output, DMC_TXOPTIONS *options, int32_t *page,
                           uint16_t *formats);

namespace filterfuzz {

inline std::string tempName(const std::string &tag) {
    std::string t = tag + "-XXXXXX";
    int fd = mkstemp(&t[0]);
    if (fd < 0) std::abort();
    close(fd);
    char *cwd = getcwd(nullptr, 0);
    std::string p = std::string(cwd) + "/" + t;
    std::free(cwd);
    return p;
}

struct Files {
    std::string in, out;
};

// tag names the files: "<tag>-fuzz-in-XXXXXX" and "<tag>-fuzz-out-XXXXXX".
inline const Files &files(const char *tag) {
    static Files f;
    if (f.in.empty()) {
        if (!startProcess() || !cconvLoadRule()) std::abort();
        f.in = tempName(std::string(tag) + "-fuzz-in");
        f.out = tempName(std::string(tag) + "-fuzz-out");
        std::atexit([] {
            std::remove(f.in.c_str());
            std::remove(f.out.c_str());
        });
    }
    return f;
}

// False where the input file cannot be written.
inline bool writeInput(const Files &f, const std::string &image) {
    FILE *fp = std::fopen(f.in.c_str(), "wb");
    if (!fp) return false;
    std::fwrite(image.data(), 1, image.size(), fp);
    std::fclose(fp);
    return true;
}

}  // namespace filterfuzz

#endif
