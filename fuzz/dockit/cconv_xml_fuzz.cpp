// Fuzzes the charset-file reader: the input is a charset document beside a
// few set documents and tables; every charset it registers converts a text.
#include "dxcomm/cconv.h"

#include "cconv_fuzz_dir.h"

#include <cstdint>
#include <vector>

// The fixed set and table files are written once per process; each input replaces only f.xml, and
// the rules are then loaded afresh between startProcess and endProcess. Each group name that
// cconvEnumGroup yields serves as both source and destination charset for the same nine bytes,
// through a zeroed context each time. The converted text is not compared with anything: the
// explicit check is on how far the input position got.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace cconvfuzz;
    static bool ready = false;
    if (!ready) {
        writeFile("a.set", utf16("<subseta><name>A</name><lang domain=\"x\"/><code bytenum=\"1\"/>"
                                 "<defined>20-7E</defined><srtable>&atbl;</srtable></subseta> ", true));
        writeFile("b.set", utf16("<subsetb><name>B</name><lang domain=\"x\"/><codeb bytenum=\"2\" basedon=\"A\"/>"
                                 "<srtable>&btbl;</srtable></subsetb> ", true));
        writeFile("e.set", utf16("<name>E</name><codec bytenum=\"2\"/><defrange start=\"F040\" number=\"10\"/> ", true));
        writeFile("a.tbl", utf16("41 41\n42 42\n0D 0D\n0A 0A\n3F 3F\n", false));
        writeFile("b.tbl", utf16("8140 3000\n8141 3001\n", false));
        writeFile("s.tbl", utf16("00410042 00C5\n", false));
        ready = true;
    }
    writeFile("f.xml", std::string(reinterpret_cast<const char *>(data), size));
    if (!startProcess()) return 0;
    cconvLoadRule();
    char name[CCONV_NAME_LEN];
    // 0x81 0x40 is the first code listed in b.tbl, 0xF0 0x41 lies one past the F040 where the
    // e.set range starts, and the trailing 0xC3 leaves the text ending on a lone high byte.
    const unsigned char text[] = {'A', 0x81, 0x40, 0xF0, 0x41, 'B', '\r', '\n', 0xC3};
    for (int i = 0; cconvEnumGroup(i, name); ++i) {
        for (int dir = 0; dir < 2; ++dir) {
            std::vector<unsigned char> in(text, text + sizeof text), out(32);
            cconvContext ctx{};
            ctx.input = in.data();
            ctx.inputLen = static_cast<int32_t>(in.size());
            ctx.output = out.data();
            ctx.outputCap = static_cast<int32_t>(out.size());
            cconvSrcOption src{1, 1, 1};
            cconvDstOption dst{};
            dst.bigEndian = 1;
            dst.substitute = 1;
            dst.lineBreaks = 1;
            if (cconvInitConvert(&ctx, &dst, name) == 0 && cconvChgCharset(&ctx, &src, name) == 0) {
                // While the call returns 22, outputPos goes back to 0 so the next round can reuse
                // the 32-byte buffer. The cap of 1000 rounds ends a conversion that keeps
                // returning 22.
                for (int n = 0; n < 1000 && cconvConvert(&ctx) == 22; ++n) ctx.outputPos = 0;
                // size() is unsigned, so a negative position would trap here as well.
                if (ctx.inputPos > in.size()) __builtin_trap();
            }
            cconvTermConvert(&ctx);
        }
    }
    endProcess();
    return 0;
}
