// Fuzzes the presentation filter. The first byte chooses the form of the
// rest: even, a whole compound file; odd, the presentation stream, whose
// last four bytes give the offset of the current user edit (or, with the
// top bit set, a stream of the 95 form).
#include "cfb_writer.h"
#include "filter_fuzz_files.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const filterfuzz::Files &files = filterfuzz::files("slides");
    const std::string &in = files.in, &out = files.out;
    if (size < 1) return 0;
    std::string image;
    if ((data[0] & 1) == 0) {
        image.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    } else {
        std::string stream(reinterpret_cast<const char *>(data + 1), size - 1);
        std::string edit = stream.size() >= 4 ? stream.substr(stream.size() - 4) : std::string(4, '\0');
        std::string cu = std::string("\0\0\xF6\x0F\x14\0\0\0\x14\0\0\0\x5F\xC0\x91\xE3", 16) + edit + std::string(8, '\0');
        cfbtest::Writer w;
        if (data[0] & 0x80) {
            std::string header(60, '\0');
            header.replace(47, 4, "\x5F\xC0\x91\xE3", 4);
            cu.assign(20, '\0');
            w.addStream(cfbtest::Writer::kRoot, u"Header", header);
        }
        w.addStream(cfbtest::Writer::kRoot, u"Current User", cu);
        w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", stream);
        image = w.build();
    }
    if (!filterfuzz::writeInput(files, image)) return 0;
    static const uint32_t flags[] = {0, 0x2, 0x40000, 0x20};
    DMC_TXOPTIONS opt{(data[0] & 2) ? "UTF-16" : "UTF-8", "", 0,
                      flags[(data[0] >> 2) & 3] | ((data[0] & 0x10) ? 0x400000u : 0u), 0, (data[0] & 0x10) ? 64 : 0, 0};
    uint16_t formats[4] = {0, 0, uint16_t((data[0] & 0x40) ? 5000 : 2000), 0};
    GetText(in.c_str(), out.c_str(), &opt, formats);
    int32_t page = (data[0] >> 5) & 3;
    GetPageText(in.c_str(), out.c_str(), &opt, &page, formats);
    std::remove(out.c_str());
    return 0;
}
