// Conversion speed on 50 MB: UTF-16LE to UTF-8, ISO8859-1 to UCS-2,
// Windows-31J to UTF-8 and EUC-JP to UTF-16, beside glibc's iconv (and nkf
// for the Japanese ones) on the same data in the same run.
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_ucs2.h"

#include <iconv.h>

#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// 52,428,800 bytes, which still fits the converter's int32_t input length.
constexpr size_t kSize = 50u << 20;
constexpr size_t kChunk = 1u << 20;

// CPU time of this thread: the machine may be shared.
double cpuNow() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Converts the whole input through one 1 MB output buffer that is overwritten again and again, and
// returns just the number of bytes produced. The context holds plain pointers into in and out, so
// both must outlive it.
size_t ours(const char *from, int srcBig, const char *to, const std::string &in) {
    std::vector<unsigned char> out(kChunk);
    cconvContext ctx{};
    ctx.input = reinterpret_cast<const unsigned char *>(in.data());
    ctx.inputLen = static_cast<int32_t>(in.size());
    ctx.output = out.data();
    ctx.outputCap = static_cast<int32_t>(out.size());
    cconvSrcOption src{srcBig, 0, 1};
    // The target charset is set first, then the source; a nonzero result from either ends the
    // program.
    if (cconvInitConvert(&ctx, nullptr, to) || cconvChgCharset(&ctx, &src, from)) {
        std::fprintf(stderr, "cannot convert %s to %s\n", from, to);
        std::exit(1);
    }
    size_t total = 0;
    for (;;) {
        int rc = cconvConvert(&ctx);
        // Added before the result is checked, so the last, partly filled buffer counts too.
        // Setting outputPos back to 0 lets the next call write from the start of the buffer.
        total += ctx.outputPos;
        ctx.outputPos = 0;
        if (rc != 22 && rc != 23) break;
    }
    cconvTermConvert(&ctx);
    return total;
}

// The same buffer size as in ours, so both sides pause equally often. iconv moves src and left
// forward itself; E2BIG only means the buffer is full, while any other error ends the loop with
// the bytes so far.
size_t peer(const char *from, const char *to, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    std::vector<char> out(kChunk);
    char *src = const_cast<char *>(in.data());
    size_t left = in.size(), total = 0;
    while (left) {
        char *dst = out.data();
        size_t room = out.size();
        size_t rc = iconv(cd, &src, &left, &dst, &room);
        // room is what iconv left unused: with 48,576 of 1,048,576 bytes left over, 1,000,000 were
        // written.
        total += out.size() - room;
        if (rc == static_cast<size_t>(-1) && errno != E2BIG) break;
    }
    iconv_close(cd);
    return total;
}

// nkf as a process over the data in a file; wall time of the run.
double nkf(const char *options, const std::string &in) {
    char path[] = "/tmp/cconv-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE *f = fdopen(fd, "wb");
    std::fwrite(in.data(), 1, in.size(), f);
    // Closed before nkf starts, or the end of the data could still sit in the stdio buffer.
    std::fclose(f);
    std::string cmd = std::string("nkf ") + options + " " + path + " > /dev/null";
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    int rc = std::system(cmd.c_str());
    clock_gettime(CLOCK_MONOTONIC, &b);
    std::remove(path);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s is 2 - 0.8 = 1.2
    // s. A failed run, such as nkf not being installed, gives 0, and compareNkf then prints
    // nothing.
    return rc == 0 ? (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9 : 0;
}

// Two pairs of names are taken because the converters spell charsets differently. The ratio is
// iconv's time over ours, so 0.1 s against 0.2 s prints 2.00, and above 1 means ours is faster.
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

void compareNkf(const char *options, const std::string &in) {
    double tn = nkf(options, in);
    double mb = in.size() / 1048576.0;
    if (tn > 0) std::printf("%-22s nkf %s: %7.1f MB/s (wall time of the process)\n", "", options, mb / tn);
}

// Japanese text: kana, kanji, ASCII and line ends, in Windows-31J.
std::string japanese(std::mt19937 &rng) {
    std::string s;
    s.reserve(kSize);
    while (s.size() < kSize) {
        // Of ten draws, two give ASCII, two hiragana, one a line end and five kanji.
        unsigned r = rng() % 10;
        if (r < 2) {
            s += static_cast<char>(0x20 + rng() % 95);
        } else if (r < 4) {
            s += '\x82';
            s += static_cast<char>(0x9F + rng() % 83);  // hiragana
        } else if (r == 4) {
            s += "\r\n";
        } else {
            unsigned code;
            do {
                // Lead bytes 0x88 to 0x9E, trail bytes 0x40 to 0xFC. Some of these pairs have no
                // character; DMC_sjistounicode returns 0 for them and another pair is drawn.
                code = ((0x88 + rng() % 0x17) << 8) | (0x40 + rng() % 0xBD);
            } while (!DMC_sjistounicode(code));  // JIS X 0208 kanji only
            s += static_cast<char>(code >> 8);
            s += static_cast<char>(code & 0xFF);
        }
    }
    return s;
}

}  // namespace

int main() {
    if (!startProcess() || !cconvLoadRule()) {
        std::fprintf(stderr, "no charsets\n");
        return 1;
    }
    // The fixed seed makes every run convert the same bytes.
    std::mt19937 rng(1);
    std::string utf16, latin1;
    utf16.reserve(kSize);
    while (utf16.size() < kSize) {
        unsigned r = rng() % 10;
        // About 60% ASCII, 20% from U+00A0 to U+00FF and 20% from U+4E00 to U+9DFF, which become
        // one, two and three bytes in UTF-8. No surrogates can occur, so each character is exactly
        // two bytes here.
        uint32_t c = r < 6 ? 0x20 + rng() % 95 : r < 8 ? 0xA0 + rng() % 96 : 0x4E00 + rng() % 0x5000;
        // Low byte first, so U+4E00 is stored as 00 4E; this matches the srcBig of 0 and iconv's
        // UTF-16LE below.
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    latin1.reserve(kSize);
    while (latin1.size() < kSize) latin1 += static_cast<char>(rng() % 2 ? 0x20 + rng() % 95 : 0xA0 + rng() % 96);
    compare("UTF-16LE -> UTF-8", "UTF-16", 0, "UTF-8", "UTF-16LE", "UTF-8", utf16);
    compare("ISO8859-1 -> UCS-2", "ISO8859-1", 1, "ISO-10646-UCS-2", "ISO-8859-1", "UCS-2LE", latin1);
    std::string sjis = japanese(rng);
    compare("Windows-31J -> UTF-8", "WINDOWS31J", 1, "UTF-8", "CP932", "UTF-8", sjis);
    compareNkf("-S -w --cp932", sjis);
    // Kana and kanji take two bytes in both encodings and ASCII one, so the result is no longer
    // than the source and a single cconvConvert call has room for it.
    std::vector<unsigned char> euc(sjis.size() + 16);
    {
        cconvContext ctx{};
        ctx.input = reinterpret_cast<const unsigned char *>(sjis.data());
        ctx.inputLen = static_cast<int32_t>(sjis.size());
        ctx.output = euc.data();
        ctx.outputCap = static_cast<int32_t>(euc.size());
        cconvInitConvert(&ctx, nullptr, "EUC-JP");
        cconvChgCharset(&ctx, nullptr, "WINDOWS31J");
        cconvConvert(&ctx);
        // Cut to the bytes really written, so that no trailing zeros enter the next comparison.
        euc.resize(ctx.outputPos);
    }
    std::string eucText(euc.begin(), euc.end());
    compare("EUC-JP -> UTF-16", "EUC-JP", 1, "UTF-16", "EUC-JP", "UTF-16LE", eucText);
    compareNkf("-E -w16L0", eucText);
    endProcess();
    return 0;
}
