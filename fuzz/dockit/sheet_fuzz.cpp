// Fuzzes the spreadsheet filter. The first byte chooses the form of the
// rest (low two bits: a whole compound file, a "Workbook" stream, a "Book"
// stream, a version-4 worksheet file) and the options (the other bits).
#include "cfb_writer.h"
#include "filter_fuzz_files.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const filterfuzz::Files &files = filterfuzz::files("sheet");
    const std::string &in = files.in, &out = files.out;
    if (size < 1) return 0;
    int form = data[0] & 3;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string image = body;
    if (form == 1 || form == 2) {
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, form == 1 ? u"Workbook" : u"Book", body);
        image = w.build();
    }
    if (!filterfuzz::writeInput(files, image)) return 0;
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
