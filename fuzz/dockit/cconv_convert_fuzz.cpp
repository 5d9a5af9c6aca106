// Fuzzes the codecs: the input, as text of every charset of the build, is
// converted to UTF-8 (with and without skipping invalid input, through a
// small output buffer) and the result converted back.
#include "dxcomm/cconv.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> run(const char *from, const char *to, const std::vector<unsigned char> &in, int skip,
                               int big, size_t cap) {
    std::vector<unsigned char> result, out(cap);
    cconvContext ctx{};
    ctx.input = in.data();
    ctx.inputLen = static_cast<int32_t>(in.size());
    ctx.output = out.data();
    ctx.outputCap = static_cast<int32_t>(out.size());
    cconvSrcOption src{big, 1, skip};
    cconvDstOption dst{};
    dst.bigEndian = big;
    dst.substitute = 1;
    dst.lineBreaks = skip;
    dst.lineBreakStyle = 1 + static_cast<int>(in.size() % 5);
    dst.charRef = skip ? 0 : 1;
    if (cconvInitConvert(&ctx, &dst, to) || cconvChgCharset(&ctx, &src, from)) return result;
    uint32_t last = ~0u;
    for (int rounds = 0; rounds < 1 << 20; ++rounds) {
        int rc = cconvConvert(&ctx);
        if (ctx.inputPos > in.size() || ctx.outputPos >= cap) __builtin_trap();
        const bool wrote = ctx.outputPos > 0;
        result.insert(result.end(), out.begin(), out.begin() + ctx.outputPos);
        ctx.outputPos = 0;
        // An empty buffer that stays full is smaller than one character's
        // reference: no later call can write it.
        if (rc == 22 && wrote) continue;
        if (rc == 22) break;
        if ((rc == 13 || rc == 23) && ctx.inputPos != last) {
            last = ctx.inputPos;
            continue;
        }
        // A cut character leaves the position inside the input.
        if (rc == 12 && ctx.inputPos >= in.size()) __builtin_trap();
        break;
    }
    if (cconvTermConvert(&ctx) == 22) __builtin_trap();  // the closing sequence fits a fresh buffer
    result.insert(result.end(), out.begin(), out.begin() + ctx.outputPos);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        unsetenv("DMC_TBLPATH");  // the build's charsets
        if (!startProcess() || !cconvLoadRule()) std::abort();
        started = true;
    }
    std::vector<unsigned char> in(data, data + size);
    char name[CCONV_NAME_LEN];
    for (int i = 0; cconvEnumGroup(i, name); ++i) {
        for (int skip = 0; skip < 2; ++skip) {
            auto utf8 = run(name, "UTF-8", in, skip, skip, skip ? 7 : 4096);
            run("UTF-8", name, utf8, skip, 1 - skip, skip ? 4096 : 5);
        }
    }
    return 0;
}
