// Fuzzes the word-processor filter. The first byte chooses the options and
// the form of the rest: bit 0 clear, a whole compound file; set, the rest is
// split at the 32-bit length that starts it into the document stream and the
// table stream. Built once over GetText on a file and once (WORDS_FUZZ_OLE)
// over GetText2 on an opened storage, writing into the caller's file.
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ole2.h"

#include "cfb_writer.h"
#include "filter_fuzz_files.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int GetText2(DMC_2OLEHANDLE *storage, intptr_t output, DMC_TXOPTIONS *options, uint16_t *formats,
                        DMC_TXCONTEXT *context);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const filterfuzz::Files &files = filterfuzz::files("words");
    const std::string &in = files.in, &out = files.out;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::string image;
    if ((mode & 1) == 0) {
        image.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    } else {
        std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
        size_t split = 0;
        if (rest.size() >= 4) {
            split = size_t(uint8_t(rest[0]) | uint8_t(rest[1]) << 8 | uint8_t(rest[2]) << 16) % (rest.size() - 3);
            rest.erase(0, 4);
        }
        if (split > rest.size()) split = rest.size();
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"WordDocument", rest.substr(0, split));
        w.addStream(cfbtest::Writer::kRoot, u"1Table", rest.substr(split));
        w.addStream(cfbtest::Writer::kRoot, u"0Table", rest.substr(split));
        image = w.build();
    }
    if (!filterfuzz::writeInput(files, image)) return 0;
    static const uint32_t flags[] = {0, 0x40000, 0x80000 | 0x20, 0x4000000 | 0x20000};
    static const char *const charsets[] = {"ISO8859-1", "ISO-10646-UCS-2", "WINDOWS31J", "UTF-8"};
    DMC_TXOPTIONS opt{charsets[(mode >> 1) & 3], "", 0, flags[(mode >> 3) & 3] | ((mode & 0x20) ? 0x400000u : 0u),
                      0, 64, 0};
    uint16_t formats[4] = {0, 0, uint16_t((mode & 0x40) ? 2000 : 1000), 0};
#ifdef WORDS_FUZZ_OLE
    DMC_2OLEHANDLE *h = DMC_2OLEopen(in.c_str());
    if (!h) return 0;
    intptr_t o = DMC_FileOpen(out.c_str(), "wb");
    if (o) {
        DMC_TXCONTEXT ctx{};
        opt.flags |= 0x1000u | 0x4000u | 0x8000u;
        GetText2(h, o, &opt, formats, &ctx);
        DMC_FileClose(o);
    }
    DMC_2OLEclose(h);
#else
    GetText(in.c_str(), out.c_str(), &opt, formats);
#endif
    std::remove(out.c_str());
    return 0;
}
