// Fuzzes the type detector (built twice: the second build, with
// DTCT_FUZZ_OBJECT, sees every input as an embedded object). The first byte
// chooses how the rest is seen:
// even, a file (bits 1-2 choose its name's extension); odd, an embedded
// object (the rest as a compound file when it is one, else as its
// "Contents" stream).
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_ole2.h"
#include "dxdetect/dxdetect.h"

#include "cfb_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {
std::string tempDir() {
    char t[] = "dtct-fuzz-XXXXXX";
    if (!mkdtemp(t)) std::abort();
    char *cwd = getcwd(nullptr, 0);
    std::string p = std::string(cwd) + "/" + t;
    std::free(cwd);
    return p;
}
void writeFile(const std::string &path, const std::string &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string dir;
    static const char *const ext[] = {".bin", ".html", ".doc", ".csv"};
    if (dir.empty()) {
        if (!startProcess() || !cconvLoadRule()) std::abort();
        dir = tempDir();
        std::atexit([] {
            for (const char *e : ext) std::remove((dir + "/in" + e).c_str());
            std::remove((dir + "/in.FMT").c_str());
            std::remove((dir + "/obj.cfb").c_str());
            rmdir(dir.c_str());
        });
    }
    if (size < 1) return 0;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    DMC_DTCTFILE access{};
    DMC_DTCTDESC desc{};
    desc.file = &access;
#ifdef DTCT_FUZZ_OBJECT
    const bool object = true;  // every input an embedded object
#else
    const bool object = (data[0] & 1) != 0;
#endif
    if (!object) {
        std::string path = dir + "/in" + ext[(data[0] >> 1) & 3];
        writeFile(path, body);
        // A format file beside a .doc, from the same bytes.
        if ((data[0] & 6) == 4) writeFile(dir + "/in.FMT", body);
        access.path = path.c_str();
        access.mode = DMC_DTCT_FILE;
        int rc = DMC_FileDtct(&desc);
        if (rc < -1 || rc > 26) __builtin_trap();
        std::remove(path.c_str());
        std::remove((dir + "/in.FMT").c_str());
        return 0;
    }
    std::string path = dir + "/obj.cfb";
    writeFile(path, body);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(path.c_str());
    if (!h) {
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"Contents", body);
        writeFile(path, w.build());
        h = DMC_2OLEopen(path.c_str());
        if (!h) std::abort();
    }
    access.compound = h;
    access.mode = DMC_DTCT_OBJECT;
    int rc = DMC_FileDtct(&desc);
    if (rc < -1 || rc > 26) __builtin_trap();
    // The caller's compound file is left with nothing open in it.
    if (DMC_2OLEclose(h) != 1) __builtin_trap();
    std::remove(path.c_str());
    return 0;
}
