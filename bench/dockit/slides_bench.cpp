// The presentation filter on 200 presentations of 1 to 5 MB, beside catppt
// on the same files in the same run.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cfb_writer.h"
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_prop.h"

namespace {
// dlsym returns an untyped pointer, so nothing checks this signature against the library. It has
// to follow any change to GetText there.
typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);

// User plus system time in seconds. With RUSAGE_CHILDREN it covers children that have ended and
// been waited for, which std::system does before it returns.
double cpu(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Lowest byte first on any host, as the file format wants it: le16(0x0FA0) is A0 0F.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
// The 8-byte record header holds version and instance, type, and the length of the data without
// the header itself.
std::string rec(uint16_t verInst, uint16_t type, const std::string &d) {
    return le16(verInst) + le16(type) + le32(uint32_t(d.size())) + d;
}
// The low four bits hold the version, where 0xF marks a container of other records, and the
// instance sits above them: inst 1 gives 0x001F.
std::string box(uint16_t type, const std::string &d, uint16_t inst = 0) { return rec(uint16_t(0xF | inst << 4), type, d); }

// A presentation of about 'bytes' bytes: slides whose outline and text boxes
// hold Latin and Japanese text.
std::string presentation(size_t bytes, unsigned seed) {
    // The loop ends on the size of list and slides together. The bodies are also kept one by one,
    // because each needs its own offset later.
    std::string list, slides;
    std::vector<std::string> bodies;
    std::u16string para = u"Quarterly figures and 日本語の段落 for the review, point ";
    for (unsigned n = 0; list.size() + slides.size() < bytes; ++n) {
        std::string text;
        for (char16_t ch : para + char16_t(u'0' + (n + seed) % 10)) text += le16(uint16_t(ch));
        // Slide n is given persist number 2 + n, since number 1 is the document, and slide
        // identifier 256 + n. Its outline text follows this record directly. The offsets below
        // must be in the same order for the numbers to lead to the right slides.
        list += rec(0, 0x03F3, le32(2 + n) + le32(0) + le32(0) + le32(256 + n) + le32(0)) + rec(0, 0x0FA0, text + text);
        bodies.push_back(box(0x03EE, box(0x040C, box(0xF002, box(0xF004, box(0xF00D, rec(0, 0x0FA0, text + text)))))));
        slides += bodies.back();
    }
    std::string doc = box(0x03E8, rec(1, 0x03E9, std::string(40, '\0')) + box(0x0FF0, list, 0));
    std::string stream = doc;
    // Entries hold at most 4,095 offsets.
    std::vector<uint32_t> offsets{0};
    for (const std::string &b : bodies) {
        // Taken before the body is appended, so it points at the first byte of the slide's record.
        // Slide n lands at offsets[n + 1], which the directory numbers n + 2.
        offsets.push_back(uint32_t(stream.size()));
        stream += b;
    }
    std::string dir;
    for (size_t at = 0; at < offsets.size(); at += 4095) {
        size_t n = std::min<size_t>(4095, offsets.size() - at);
        // The low 20 bits hold the first persist number and the upper 12 the count, which is where
        // the limit of 4,095 comes from. With 5,001 offsets the first entry starts at 1 with
        // 4,095, the second at 4096 with 906.
        dir += le32(uint32_t(1 + at) | uint32_t(n) << 20);
        for (size_t k = 0; k < n; ++k) dir += le32(offsets[at + k]);
    }
    // A reader goes backwards through the stream: Current User gives the offset of the edit
    // record, that gives the directory, and the directory gives the document and slides. So each
    // offset is noted just before its record is appended.
    uint32_t dirAt = uint32_t(stream.size());
    stream += rec(0, 0x1772, dir);
    uint32_t current = uint32_t(stream.size());
    stream += rec(0, 0x0FF5, le32(256) + le32(0x03000000) + le32(0) + le32(dirAt) + le32(1) + le32(9) + le16(1) + le16(0));
    std::string cu = le16(0) + le16(0x0FF6) + le32(20) + le32(20) + std::string("\x5F\xC0\x91\xE3", 4) + le32(current) +
                     std::string(8, '\0');
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"Current User", cu);
    w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", stream);
    return w.build();
}
}  // namespace

int main(int argc, char **argv) {
    // KIVO_BIN takes precedence over the directory set at build time.
    const char *bin = std::getenv("KIVO_BIN");
    std::string lib = std::string(bin ? bin : KIVO_BIN_DIR) + "/libdxslides.so";
    void *h = dlopen(lib.c_str(), RTLD_NOW);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    GetTextFn getText = reinterpret_cast<GetTextFn>(dlsym(h, "GetText"));
    if (!getText || !startProcess() || !cconvLoadRule()) return 1;
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    char tmpl[] = "/tmp/slides-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::vector<std::string> files;
    double total = 0;
    for (int i = 0; i < count; ++i) {
        // Sizes run from 1 to 5 MB in turn, so the default 200 files come to about 600 MB.
        size_t size = (1 + size_t(i) % 5) * 1000000;
        std::string image = presentation(size, unsigned(i));
        std::string path = dir + "/p" + std::to_string(i) + ".ppt";
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it.
        std::ofstream(path, std::ios::binary) << image;
        total += double(image.size());
        files.push_back(path);
    }
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    std::string out = dir + "/out.txt";
    // Both clocks start after the files are made, so building them is not counted.
    double t0 = now(), c0 = cpu(RUSAGE_SELF);
    int failed = 0;
    // A failure is counted and the run goes on. The same output path is passed for every file.
    for (const std::string &f : files) failed += getText(f.c_str(), out.c_str(), &opt, nullptr) != 0;
    double ours = total / 1e6 / (now() - t0);
    double oursCpu = total / 1e6 / (cpu(RUSAGE_SELF) - c0);
    std::printf("presentations: %d, %.0f MB, failed %d\n", count, total / 1e6, failed);
    std::printf("dxslides GetText: %.1f MB/s (%.1f MB per CPU second)\n", ours, oursCpu);
    double t1 = now(), c1 = cpu(RUSAGE_CHILDREN);
    int rc = 0;
    // One failing file makes rc nonzero for good, which drops the comparison. Every file starts a
    // new shell and process, and that time is part of the peer's figure.
    for (const std::string &f : files) rc |= std::system(("catppt -d utf-8 '" + f + "' > /dev/null 2>&1").c_str());
    double peer = total / 1e6 / (now() - t1);
    double peerCpu = total / 1e6 / (cpu(RUSAGE_CHILDREN) - c1);
    std::printf("catppt: %.1f MB per CPU second (with its shell)\n", peerCpu);
    if (rc == 0) {
        std::printf("catppt: %.1f MB/s; ratio %.2fx (target at least 1: %s)\n", peer, ours / peer,
                    ours >= peer ? "met" : "MISSED");
        std::printf("result: presentation text, %d files %.0f MB | ours %.1f MB/s | peer %.1f MB/s | ratio %.2f\n",
                    count, total / 1e6, ours, peer, ours / peer);
    } else {
        std::printf("catppt: not run\n");
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
