// Fuzzes the property reader: the input is the SummaryInformation stream
// (and, reversed, the DocumentSummaryInformation stream) of a compound file.
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_prop.h"

#include "cfb_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// The first call does the process setup and creates one temporary file, which later calls
// overwrite and an exit handler removes. Each input is wrapped in a compound file at that path and
// read five times by SummaryInfo, with the format number, charset and code page varied and the
// results ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string path;
    if (path.empty()) {
        // Done before startProcess and cconvLoadRule, so a value inherited from the environment
        // cannot affect them.
        unsetenv("DMC_TBLPATH");
        if (!startProcess() || !cconvLoadRule()) std::abort();
        char templ[] = "prop-fuzz-XXXXXX";
        int fd = mkstemp(templ);
        if (fd < 0) std::abort();
        close(fd);
        char *cwd = getcwd(nullptr, 0);
        // The absolute path stays valid even if the working directory changes later.
        path = std::string(cwd) + "/" + templ;
        std::free(cwd);
        std::atexit([] { std::remove(path.c_str()); });
    }
    std::string stream(reinterpret_cast<const char *>(data), size);
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"\u0005SummaryInformation", stream);
    w.addStream(cfbtest::Writer::kRoot, u"\u0005DocumentSummaryInformation", std::string(stream.rbegin(), stream.rend()));
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::string image = w.build();
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    static const char *charsets[] = {"UTF-8", "WINDOWS31J", "ISO8859-1", "UTF-16"};
    static const uint16_t formats[] = {5000, 6000, 7000, 9003, 10002};
    for (int i = 0; i < 5; ++i) {
        // The input size shifts the pairing of charset and format: size 5 gives indexes 1, 2, 3,
        // 0, 1 over the five rounds, and being odd it also selects 932 below.
        DMC_TXOPTIONS opt{charsets[(i + size) % 4], "Japanese", 0, 0x20, 0, 0, 0};
        uint16_t fmt[3] = {formats[i], 0, static_cast<uint16_t>(size % 2 ? 932 : 1252)};
        DMC_PROPERTYINFO rec;
        SummaryInfo(path.c_str(), &opt, &rec, fmt);
    }
    return 0;
}
