// Fuzzes the code-table reader: the input is the table file of a two-byte
// set; every code of the input is then decoded and encoded again.
#include "dxcomm/cconv.h"

#include "cconv_fuzz_dir.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Converts the whole input through a 64-byte output buffer and discards the result; what is tested
// is that both positions stay in bounds after each round.
void convert(const char *from, const char *to, const uint8_t *data, size_t size, int big) {
    std::vector<unsigned char> in(data, data + size), out(64);
    cconvContext ctx{};
    ctx.input = in.data();
    ctx.inputLen = static_cast<int32_t>(in.size());
    ctx.output = out.data();
    ctx.outputCap = static_cast<int32_t>(out.size());
    cconvSrcOption src{big, 0, 1};
    cconvDstOption dst{};
    dst.bigEndian = big;
    dst.substitute = 1;
    if (cconvInitConvert(&ctx, &dst, to) || cconvChgCharset(&ctx, &src, from)) return;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        int rc = cconvConvert(&ctx);
        if (ctx.inputPos > in.size() || ctx.outputPos >= out.size()) __builtin_trap();
        // Empties the buffer for the next round. Codes 22 and 23 ask for another round, any other
        // ends the loop, and the round limit stops a conversion that keeps returning them.
        ctx.outputPos = 0;
        if (rc != 22 && rc != 23) break;
    }
    cconvTermConvert(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace cconvfuzz;
    static bool ready = false;
    if (!ready) {
        // These definitions stay the same for all inputs, so they are written once. t.xml pulls in
        // t.set and, through the ttbl entity, t.tbl, the one file that carries fuzz data.
        writeFile("t.set", utf16("<subseta><name>T</name><lang domain=\"x\"/><code bytenum=\"2\"/>"
                                 "<srtable>&ttbl;</srtable></subseta> ", true));
        writeFile("t.xml", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><!ENTITY tset SYSTEM \"t.set\">"
                                 "<!ENTITY ttbl SYSTEM \"t.tbl\"><charset><name>T</name>"
                                 "<rule construle=\"constSAME\" destrule=\"destSAME\"/>"
                                 "<baseset>&tset;</baseset></charset> ", true));
        writeFile("u.set", utf16("<subseta><name>U</name><lang domain=\"x\"/><code bytenum=\"4\"/></subseta> ", true));
        writeFile("u.xml", utf16("<!ENTITY uset SYSTEM \"u.set\"><charset><name>UTF-16</name>"
                                 "<rule construle=\"constUTF-16\" destrule=\"destUTF-16\"/>"
                                 "<baseset>&uset;</baseset></charset> ", true));
        ready = true;
    }
    writeFile("t.tbl", std::string(reinterpret_cast<const char *>(data), size));
    // Removed before the rules load, so that a t.cmp left from an earlier input is not found
    // beside the new table.
    std::remove((charsetDir() + "t.cmp").c_str());
    // Started and ended once per input, so the rules are loaded after the new table is in place.
    if (!startProcess()) return 0;
    cconvLoadRule();
    std::vector<uint8_t> utf16be;
    {
        // Sized for a single call: 10 input bytes get 56 bytes of output.
        std::vector<unsigned char> in(data, data + size), out(size * 4 + 16);
        cconvContext ctx{};
        ctx.input = in.data();
        ctx.inputLen = static_cast<int32_t>(in.size());
        ctx.output = out.data();
        ctx.outputCap = static_cast<int32_t>(out.size());
        cconvSrcOption src{1, 0, 1};
        cconvDstOption dst{};
        dst.bigEndian = 1;
        if (!cconvInitConvert(&ctx, &dst, "UTF-16") && !cconvChgCharset(&ctx, &src, "T")) {
            cconvConvert(&ctx);
            utf16be.assign(out.begin(), out.begin() + ctx.outputPos);
        }
    }
    // Encodes what was just decoded; if that setup failed, utf16be is empty and this runs on no
    // input.
    convert("UTF-16", "T", utf16be.data(), utf16be.size(), 1);
    convert("T", "UTF-16", data, size, 1);
    endProcess();
    return 0;
}
