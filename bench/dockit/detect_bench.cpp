// Type detection over a mixed set of 1,000 files (the fixtures, copied) on
// one core, beside Debian's file command over the same list.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dxcomm/cconv.h"
#include "dxdetect/dxdetect.h"

namespace {
// Seconds on the steady clock, which does not jump when the system time is set. The starting point
// has no meaning, so only the difference of two calls does.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char **argv) {
    std::string src = argc > 1 ? argv[1] : KIVO_SOURCE_ROOT;
    // Both calls must succeed before the first detection. The rules load only after startProcess
    // has returned true.
    if (!startProcess() || !cconvLoadRule()) return 1;
    std::vector<std::string> seeds;
    for (const char *d : {"/dockit/common/tests/fixtures", "/dockit/filters/detect/tests/fixtures",
                          "/dockit/filters/words/tests/fixtures"}) {
        std::string dir = src + d;
        if (DIR *h = opendir(dir.c_str())) {
            while (dirent *e = readdir(h)) {
                std::string n = e->d_name;
                // The leading-dot test drops "." and ".." as well as hidden files. The length test
                // comes before substr because size() - 3 would wrap round on a shorter name.
                if (n[0] == '.' || n.size() < 4 || n.substr(n.size() - 3) == ".sh") continue;
                seeds.push_back(dir + "/" + n);
            }
            closedir(h);
        }
    }
    // The copy loop takes an index modulo seeds.size(), so an empty list has to stop here.
    if (seeds.empty()) return 1;
    char tmpl[] = "/tmp/detect-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::vector<std::string> files;
    std::ofstream list(dir + "/list");
    for (int i = 0; i < 1000; ++i) {
        // The seeds are used in turn: with 300 of them, file 300 is a copy of seed 0 again, and
        // the 1,000 files hold 300 kinds.
        const std::string &s = seeds[size_t(i) % seeds.size()];
        std::string ext = s.substr(s.rfind('.'));
        std::string to = dir + "/f" + std::to_string(i) + ext;
        std::ifstream in(s, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        files.push_back(to);
        list << to << "\n";
    }
    // Closing flushes the list, so that the file command later reads all the names.
    list.close();
    int rounds = 5;
    double t0 = now();
    long recognised = 0;
    for (int r = 0; r < rounds; ++r)
        for (const std::string &f : files) {
            // Both structures start zeroed for each detection, so nothing left by one file reaches
            // the next. They only point at f and access, which outlive the call.
            DMC_DTCTFILE access{};
            access.path = f.c_str();
            DMC_DTCTDESC d{};
            d.file = &access;
            recognised += DMC_FileDtct(&d) != -1;
        }
    // Counts detections over all rounds: 1,000 files in 5 rounds are 5,000, and 0.25 seconds for
    // them would give 20,000/s.
    double ours = double(files.size()) * rounds / (now() - t0);
    std::printf("files: %zu (%zu kinds), recognised %ld of %zu\n", files.size(), seeds.size(), recognised / rounds,
                files.size());
    std::printf("dxdetect: %.0f detections/s (target 10000: %s)\n", ours, ours >= 10000 ? "met" : "MISSED");
    double t1 = now();
    // One process reads the whole list, so its start-up is paid once. This is a single pass, which
    // is why the peer's rate has no factor for rounds.
    int rc = std::system(("file -b -f '" + dir + "/list' > /dev/null").c_str());
    double peer = double(files.size()) / (now() - t1);
    if (rc == 0) {
        std::printf("file command: %.0f files/s; ratio %.2fx\n", peer, ours / peer);
        std::printf("result: type detection, 1000 files | ours %.0f /s | peer %.0f /s | ratio %.2f\n", ours, peer,
                    ours / peer);
    } else {
        std::printf("file command: not run\n");
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
