// xcopy of a tree and comp of two files against cp -r and cmp on the same
// data in the same run. Size in MB from the first argument (default 1024).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "vxupdate_kit.h"

namespace {
double seconds(const std::chrono::steady_clock::time_point &t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
int run(const std::string &cmd) { return system(cmd.c_str()); }
}  // namespace

int main(int argc, char **argv) {
  int mb = argc > 1 ? atoi(argv[1]) : 1024;
  const char *t = getenv("TMPDIR");
  std::string d = std::string(t ? t : "/tmp") + "/update-bench-" + std::to_string(getpid()) + "/";
  run("mkdir -p " + d + "src/a/b");
  // A tree of 64 files of equal size in three levels.
  int files = 64, each = mb / files > 0 ? mb / files : 1;
  for (int i = 0; i < files; i++) {
    std::string dir = d + "src/" + (i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/");
    run("head -c " + std::to_string(each) + "M /dev/urandom > " + dir + "f" + std::to_string(i));
  }
  run("sync");
  auto t0 = std::chrono::steady_clock::now();
  VxFileOpUtil::xcopy((d + "src/").c_str(), (d + "ours/").c_str(), false, nullptr, nullptr);
  double ours = seconds(t0);
  run("mkdir -p " + d + "peer");
  t0 = std::chrono::steady_clock::now();
  run("cp -r " + d + "src " + d + "peer/");
  double peer = seconds(t0);
  double total = static_cast<double>(files) * each;
  printf("result: xcopy %d MB | ours %.0f MB/s | peer %.0f MB/s | ratio %.2f\n", files * each, total / ours,
         total / peer, peer / ours);
  std::string big = d + "big", big2 = d + "big2";
  run("head -c " + std::to_string(mb) + "M /dev/urandom > " + big + " && cp " + big + " " + big2);
  t0 = std::chrono::steady_clock::now();
  bool same = VxFileOpUtil::comp(big.c_str(), big2.c_str());
  ours = seconds(t0);
  t0 = std::chrono::steady_clock::now();
  run("cmp -s " + big + " " + big2);
  peer = seconds(t0);
  printf("result: comp %d MB (%s) | ours %.0f MB/s | peer %.0f MB/s | ratio %.2f\n", mb, same ? "equal" : "differ",
         mb / ours, mb / peer, peer / ours);
  run("rm -rf " + d);
  return 0;
}
