// Reading every stream of a 50 MB compound file, against the peer reader
// (olefile through Debian's python3) on the same file.
//   ole2_bench [megabytes]
#include "dxcomm/dmc_ole2.h"

#include "cfb_writer.h"
#include "ole2_walk.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A linear congruential generator, so the same seed gives the same bytes in every run. The byte is
// taken from bits 16 to 23 because the low bits of such a generator repeat after short periods.
// Seed 0 gives x = 12345 first, and 12345 >> 16 makes the first byte 0.
std::string fill(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    size_t mb = argc > 1 ? size_t(std::atoi(argv[1])) : 50;
    cfbtest::Writer w;
    size_t total = 0;
    int n = 0;
    // Large regular streams, a storage with medium ones and many mini streams.
    int sub = w.addStorage(cfbtest::Writer::kRoot, u"ObjectPool");
    while (total < mb * 1000000) {
        // Of every ten streams eight have 2,500,000 bytes, one 300,000 and one 3,000, which is
        // under the format's usual 4,096-byte limit for mini streams. Ten make 20,303,000 bytes,
        // so the default of 50 ends after 24 streams with 50,606,000 bytes.
        size_t size = (n % 10 == 9) ? 3000 : (n % 10 == 8 ? 300000 : 2500000);
        std::string name = std::to_string(n);
        name.insert(name.begin(), 's');
        // Streams 0, 3, 6 and so on go into the storage, the others into the root. The name is
        // ASCII, so widening it character by character is enough.
        w.addStream(n % 3 ? cfbtest::Writer::kRoot : sub, std::u16string(name.begin(), name.end()),
                    fill(size, unsigned(n)));
        total += size;
        ++n;
    }
    std::string dir = cfbtest::makeTempDir();
    std::string path = cfbtest::writeFile(dir, "bench.cfb", w.build());

    const int rounds = 5;
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Opening and closing are inside the timed rounds, so the cost of reading the file's
        // structure counts too.
        DMC_2OLEHANDLE *h = DMC_2OLEopen(path.c_str());
        if (!h) {
            std::fprintf(stderr, "open failed\n");
            return 1;
        }
        std::vector<ole2walk::Stream> streams;
        ole2walk::walk(h, "", &streams);
        // Adds up what was really read over the five rounds, not the size of the file on disk.
        for (auto &s : streams) bytes += s.data.size();
        DMC_2OLEclose(h);
    }
    // Stream bytes in millions per second: five rounds over 50.6 MB are 253 MB, and half a second
    // for them would give 506 MB/s.
    double ours = double(bytes) / 1e6 / seconds(std::chrono::steady_clock::now() - t0);

    // The peer times itself inside the interpreter: its start-up is not the
    // reader's work. Same rounds as ours.
    std::string cmd = "/usr/bin/python3 -c \"import olefile,sys,time\n"
                      "t=time.perf_counter()\n"
                      "for r in range(" + std::to_string(rounds) + "):\n"
                      " o=olefile.OleFileIO(sys.argv[1])\n"
                      " for p in o.listdir(): o.openstream(p).read()\n"
                      " o.close()\n"
                      "print(time.perf_counter()-t)\n\" " + path + " 2>/dev/null";
    double peerSeconds = 0;
    int rc = 1;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char line[64] = {0};
        // The script prints one line, its elapsed seconds. If the import fails it prints nothing
        // to stdout, and peerSeconds keeps its 0.
        if (std::fgets(line, sizeof line, p)) peerSeconds = std::atof(line);
        rc = pclose(p);
    }
    // Uses the byte count of our own reading for the peer as well, so the ratio is simply the
    // peer's time over ours. The zero test avoids a division by zero.
    double peer = peerSeconds > 0 ? double(bytes) / 1e6 / peerSeconds : 0;

    std::printf("compound file: %zu MB in %d streams\n", total / 1000000, n);
    std::printf("dxcomm reader: %.0f MB/s (target 500 MB/s: %s)\n", ours, ours >= 500 ? "met" : "MISSED");
    if (rc == 0 && peer > 0) {
        std::printf("olefile peer:  %.0f MB/s (timed in-process); ratio %.1fx\n", peer, ours / peer);
        std::printf("result: compound file read, %zu MB | ours %.0f MB/s | peer %.0f MB/s | ratio %.2f\n",
                    total / 1000000, ours, peer, ours / peer);
    } else {
        std::printf("olefile peer:  not run (python3-olefile missing)\n");
    }
    cfbtest::removeTree(dir);
    return 0;
}
