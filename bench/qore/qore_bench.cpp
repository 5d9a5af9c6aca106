// Scan throughput of libqore on one large file with the default pattern,
// beside clamscan (Debian's clamav) with the same test signatures as its
// database. Not part of CI: build with -DKIVO_BENCH=ON, run build/bin/qore_bench.
//
//   qore_bench [MEGABYTES]   (default 100)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qore.h"

namespace {

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mixed content: text lines and binary runs, no signature.
void makeFile(const std::string& path, size_t mb) {
  std::mt19937_64 rng(42);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < mb; ++i) {
    for (size_t k = 0; k < block.size(); k += 8) {
      uint64_t v = rng();
      for (int j = 0; j < 8; ++j) block[k + j] = char((i & 1) ? 'a' + (v >> (8 * j)) % 26 : v >> (8 * j));
    }
    out.write(block.data(), std::streamsize(block.size()));
  }
  // A finding at the very end, so that every byte has to be read.
  out << "KIVO-TEST-VIRUS-PERMANENT-2C81D4";
}

// clamav extended signatures (.ndb) from the readable pattern list.
bool makeClamDb(const std::string& list, const std::string& db) {
  std::ifstream in(list);
  std::ofstream out(db);
  if (!in || !out) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (int k = 0; k < 4; ++k) {
      size_t bar = line.find('|', start);
      if (bar == std::string::npos) break;
      f.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    if (f.size() != 4) continue;
    std::string pat = line.substr(start), hex;
    if (pat.rfind("text:", 0) == 0) {
      char b[3];
      for (unsigned char c : pat.substr(5)) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
      }
    } else if (pat.rfind("hex:", 0) == 0) {
      std::istringstream hs(pat.substr(4));
      std::string tok;
      while (hs >> tok) hex += tok == "??" ? "??" : tok;
    }
    out << f[0] << ":0:" << (f[3] == "*" ? "*" : f[3]) << ":" << hex << "\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  std::string bin = BENCH_BIN_DIR, src = BENCH_SOURCE_DIR;
  char tmpl[] = "/tmp/qorebenchXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, file = dir + "/big.bin";
  makeFile(file, mb);
  double bytes = double(mb) * (1 << 20);

  QRHANDLE h;
  QRInit(0, "BENCH", 0, &h);
  QRSetPatternPath(h, bin.c_str());
  if (QRReadVirusPattern(h, 0, "qpat$sig.", 0) != QR_OK) {
    std::fprintf(stderr, "no pattern in %s\n", bin.c_str());
    return 1;
  }
  double best = 1e9;
  int found = 0;
  for (int run = 0; run < 3; ++run) {
    double t0 = seconds();
    found = QRVirusScanFile(h, file.c_str(), 0);
    best = std::min(best, seconds() - t0);
  }
  double qoreRate = bytes / best / 1e6;
  std::printf("libqore : %zu MB in %.3f s = %.0f MB/s (findings %d)\n", mb, best, qoreRate, found);
  // With the generic macro pattern added the signatures start with several
  // different bytes, which takes the automaton's table path.
  QRHANDLE s;
  QRInit(0, "BENCH_STRIP", 0, &s);
  QRSetPatternPath(s, bin.c_str());
  QRReadVirusPattern(s, -1, "qpat$sig.", 0);
  QRReadVirusPattern(s, -1, "macr$gen.", 0);
  double sbest = 1e9;
  for (int run = 0; run < 3; ++run) {
    double t0 = seconds();
    QRVirusScanFile(s, file.c_str(), 0);
    sbest = std::min(sbest, seconds() - t0);
  }
  std::printf("libqore with the generic macro pattern: %.0f MB/s\n", bytes / sbest / 1e6);
  QRQuit(s);

  std::string db = dir + "/kivo.ndb";
  if (system("command -v clamscan >/dev/null 2>&1") == 0 &&
      makeClamDb(src + "/platform/qore/patterns/qpat.list", db)) {
    std::string cmd = "clamscan --no-summary --max-filesize=4000M --max-scansize=4000M -d " + db + " " + file +
                      " >/dev/null 2>&1";
    double cbest = 1e9;
    for (int run = 0; run < 3; ++run) {
      double t0 = seconds();
      int rc = system(cmd.c_str());
      (void)rc;
      cbest = std::min(cbest, seconds() - t0);
    }
    // Its start-up (loading the database) on an empty file, taken off.
    std::string empty = dir + "/empty";
    std::ofstream(empty).put('x');
    std::string ecmd = "clamscan --no-summary -d " + db + " " + empty + " >/dev/null 2>&1";
    double start = 1e9;
    for (int run = 0; run < 3; ++run) {
      double t0 = seconds();
      int rc = system(ecmd.c_str());
      (void)rc;
      start = std::min(start, seconds() - t0);
    }
    double clamRate = bytes / std::max(cbest - start, 1e-3) / 1e6;
    std::printf("clamscan: %zu MB in %.3f s, start-up %.3f s: %.0f MB/s scanning\n", mb, cbest, start, clamRate);
    std::printf("ratio libqore/clamscan: %.2f\n", qoreRate / clamRate);
    std::printf("result: signature scan, %zu MB | ours %.0f MB/s | peer %.0f MB/s | ratio %.2f\n", mb, qoreRate,
                clamRate, qoreRate / clamRate);
  } else {
    std::printf("clamscan: not installed (apt-get install clamav), no peer figure\n");
  }
  QRQuit(h);
  std::string rm = "rm -rf " + dir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
