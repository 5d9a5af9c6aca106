// Conversion speed on 50 MB: UTF-16LE to UTF-8 and ISO8859-1 to UCS-2,
// beside glibc's iconv on the same data in the same run.
#include "dxcomm/cconv.h"

#include <iconv.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kSize = 50u << 20;
constexpr size_t kChunk = 1u << 20;

// CPU time of this thread: the machine may be shared.
double cpuNow() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

size_t ours(const char *from, int srcBig, const char *to, const std::string &in) {
    std::vector<unsigned char> out(kChunk);
    cconvContext ctx{};
    ctx.input = reinterpret_cast<const unsigned char *>(in.data());
    ctx.inputLen = static_cast<int32_t>(in.size());
    ctx.output = out.data();
    ctx.outputCap = static_cast<int32_t>(out.size());
    cconvSrcOption src{srcBig, 0, 1};
    if (cconvInitConvert(&ctx, nullptr, to) || cconvChgCharset(&ctx, &src, from)) {
        std::fprintf(stderr, "cannot convert %s to %s\n", from, to);
        std::exit(1);
    }
    size_t total = 0;
    for (;;) {
        int rc = cconvConvert(&ctx);
        total += ctx.outputPos;
        ctx.outputPos = 0;
        if (rc != 22 && rc != 23) break;
    }
    cconvTermConvert(&ctx);
    return total;
}

size_t peer(const char *from, const char *to, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    std::vector<char> out(kChunk);
    char *src = const_cast<char *>(in.data());
    size_t left = in.size(), total = 0;
    while (left) {
        char *dst = out.data();
        size_t room = out.size();
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        total += out.size() - room;
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) break;
    }
    iconv_close(cd);
    return total;
}

void compare(const char *what, const char *from, int srcBig, const char *to, const char *pFrom, const char *pTo,
             const std::string &in) {
    double t0 = cpuNow();
    size_t a = ours(from, srcBig, to, in);
    double ta = cpuNow() - t0;
    t0 = cpuNow();
    size_t b = peer(pFrom, pTo, in);
    double tb = cpuNow() - t0;
    double mb = in.size() / 1048576.0;
    std::printf("%-22s (CPU time) ours %7.1f MB/s   iconv %7.1f MB/s   ours/iconv %.2f   (output %zu / %zu bytes)\n", what,
                mb / ta, mb / tb, tb / ta, a, b);
}

}  // namespace

int main() {
    if (!startProcess() || !cconvLoadRule()) {
        std::fprintf(stderr, "no charsets\n");
        return 1;
    }
    std::mt19937 rng(1);
    std::string utf16, latin1;
    utf16.reserve(kSize);
    while (utf16.size() < kSize) {
        unsigned r = rng() % 10;
        uint32_t c = r < 6 ? 0x20 + rng() % 95 : r < 8 ? 0xA0 + rng() % 96 : 0x4E00 + rng() % 0x5000;
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    latin1.reserve(kSize);
    while (latin1.size() < kSize) latin1 += static_cast<char>(rng() % 2 ? 0x20 + rng() % 95 : 0xA0 + rng() % 96);
    compare("UTF-16LE -> UTF-8", "UTF-16", 0, "UTF-8", "UTF-16LE", "UTF-8", utf16);
    compare("ISO8859-1 -> UCS-2", "ISO8859-1", 1, "ISO-10646-UCS-2", "ISO-8859-1", "UCS-2LE", latin1);
    endProcess();
    return 0;
}
