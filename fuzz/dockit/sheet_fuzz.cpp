// Fuzzes the spreadsheet filter. The first byte chooses the form of the
// rest (low two bits: a whole compound file, a "Workbook" stream, a "Book"
// stream, a version-4 worksheet file) and the options (the other bits).
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_prop.h"

#include "cfb_writer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

extern "C" int GetText(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats);
extern "C" int GetPageText(const char *input, const char *output, DMC_TXOPTIONS *options, int32_t *page,
                           uint16_t *formats);

namespace {
std::string tempName(const char *tag) {
    std::string t = std::string(tag) + "-XXXXXX";
    int fd = mkstemp(&t[0]);
    if (fd < 0) std::abort();
    close(fd);
    char *cwd = getcwd(nullptr, 0);
    std::string p = std::string(cwd) + "/" + t;
    std::free(cwd);
    return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string in, out;
    if (in.empty()) {
        if (!startProcess() || !cconvLoadRule()) std::abort();
        in = tempName("sheet-fuzz-in");
        out = tempName("sheet-fuzz-out");
        std::atexit([] {
            std::remove(in.c_str());
            std::remove(out.c_str());
        });
    }
    if (size < 1) return 0;
    int form = data[0] & 3;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string image = body;
    if (form == 1 || form == 2) {
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, form == 1 ? u"Workbook" : u"Book", body);
        image = w.build();
    }
    FILE *f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    static const uint32_t flags[] = {0, 0x40000 | 0x4, 0x200000 | 0x1000000, 0x1000 | 0x20000};
    DMC_TXOPTIONS opt{(data[0] & 4) ? "ISO-10646-UCS-2" : "UTF-8", "", 0, flags[(data[0] >> 3) & 3], 0,
                      (data[0] & 0x20) ? 64 : 0, 0};
    if (data[0] & 0x20) opt.flags |= 0x400000;
    uint16_t formats[4] = {uint16_t(form == 3 ? 6000 : 0), 0, 0, 0};
    GetText(in.c_str(), out.c_str(), &opt, formats);
    int32_t page = (data[0] >> 6) & 3;
    GetPageText(in.c_str(), out.c_str(), &opt, &page, formats);
    std::remove(out.c_str());
    return 0;
}
