// The content-filter bridge's scan of one part (slot 5) on 10,000 in-memory
// parts of 4 KB against a policy of 10 standard filters, beside the same
// scans made directly through the engine's exports (open, assign, the blank
// body part and the part, the reason, close). CPU time, best of three runs.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fx_core.h"
#include "fxh/fx_helpr.h"
#include "kvfltxbridge.h"

namespace {

// CPU time of the whole process, all threads together. Time spent waiting or taken by other
// programs does not count.
double cpuNow() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Two to nine lowercase letters. The generator is passed by reference and moves on with each call,
// so the order of calls decides which words come out.
std::string randomWord(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(2, 9), ch('a', 'z');
  std::string w;
  for (int i = len(rng); i > 0; --i) w += char(ch(rng));
  return w;
}

// A short write ends the program like a failed open does. Exit code 2 stands for trouble in the
// preparation, so callers need no check.
void writeFile(const std::string& path, const std::string& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::exit(2);
  std::fclose(f);
}

std::string readFile(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::exit(2);
  char b[4096];
  for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
  std::fclose(f);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: filter_bridge_bench [BIN_DIR]\n");
    return 2;
  }
  const char* kivoBin = std::getenv("KIVO_BIN");
  // The argument comes first, then KIVO_BIN, then the current directory.
  std::string bin = argc == 2 ? argv[1] : kivoBin ? kivoBin : ".";
  char tmpl[] = "/tmp/fxbridgebench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string home = tmpl;
  // The key file, the working directory, NOTES_DATA and an empty notes.ini are all in place before
  // the library is loaded and started.
  writeFile(home + "/VxFltx.key", readFile(bin + "/VxFltx.key"));
  if (chdir(home.c_str()) != 0) return 2;
  setenv("NOTES_DATA", home.c_str(), 1);
  writeFile(home + "/notes.ini", "");

  void* lib = dlopen((bin + "/libkivofltx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  FltxBridgeTable t;
  // The entry point fills the table t, and every later call to the bridge goes through it.
  reinterpret_cast<FltxMainEntryPoint>(dlsym(lib, "MainEntryPoint"))(&t);
  std::string spam = bin + "/VX_AntiSpam.1";
  const char* lists[1] = {spam.c_str()};
  char version[64];
  // The return value 1 means success. On any other value the version buffer is printed as the
  // reason.
  if (t.kivoinitfiltrix((bin + "/libqore.so").c_str(), lists, 1, home.c_str(), version, sizeof version, "") != 1) {
    std::fprintf(stderr, "start: %s\n", version);
    return 1;
  }
  // A fixed seed gives the same filters and parts in each run. The filters draw their words first,
  // so changing their number changes the parts too.
  std::mt19937 rng(36);
  void* policy = t.allocpol();
  for (int f = 0; f < 10; ++f) {
    std::string body;
    for (int k = 0; k < 10; ++k) body += (k ? "\t" : "") + randomWord(rng) + "q";  // never in the parts
    std::string name = "rule " + std::to_string(f);
    if (t.generalfilter(policy, 0, name.c_str(), "", body.c_str(), "") != 0) return 1;
  }
  std::vector<std::string> parts(10000);
  for (std::string& p : parts) {
    while (p.size() < 4096) p += randomWord(rng) + (p.size() % 70 < 8 ? "\n" : " ");
    // The loop runs past 4,096 by part of a word, and the cut makes every part exactly 4 KB,
    // cutting the last word where needed.
    p.resize(4096);
  }
  MailHeaderFields h{"a@example.com", "b@example.com", nullptr, "hello", "us-ascii"};
  const int kRuns = 3;
  // Runs the whole pass three times and keeps the smallest time, the one least disturbed by the
  // rest of the machine. The start value 1e30 only has to exceed any real time.
  auto best = [&](const std::function<double()>& run) {
    double b = 1e30;
    for (int i = 0; i < kRuns; ++i) b = std::min(b, run());
    return b;
  };

  unsigned char match[16];
  char reason[256];
  size_t failures = 0;
  double bridge = best([&] {
    double t0 = cpuNow();
    // A negative return is a failed scan. failures is shared with the direct pass and adds up over
    // all runs of both.
    for (const std::string& p : parts)
      if (t.filtrix_scanfunc(policy, 1, uint32_t(p.size()), p.data(), nullptr, &h, reason, sizeof reason, match) < 0)
        ++failures;
    return cpuNow() - t0;
  });

  // The same through the engine: the policy's identifiers and settings.
  auto* so = static_cast<CScanOption*>(static_cast<tagFxData*>(policy)->object);
  tagFxUuidStruc* ids = nullptr;
  // The call hands over an array of n identifiers, released with delete[] further down. The
  // settings root comes from the policy's own object, so the policy must stay until the direct
  // pass is over.
  int n = so->GetUuidArray(&ids);
  tagFxSRoot* root = so->GetSettingRoot();
  // calloc leaves every unused slot null. The slots filled below point at strings owned elsewhere,
  // so only the two blocks themselves are freed.
  tagFxSStr2PairLink* fields = static_cast<tagFxSStr2PairLink*>(std::calloc(1, sizeof(tagFxSStr2PairLink)));
  tagFxSPairLink* params = static_cast<tagFxSPairLink*>(std::calloc(1, sizeof(tagFxSPairLink)));
  const char* names[] = {"From", "To", "Subject", "Content-Type"};
  const char* values[] = {h.from, h.to, h.subject, "text/plain"};
  for (int i = 0; i < 4; ++i) {
    fields->name[i] = const_cast<char*>(names[i]);
    fields->value[i] = const_cast<char*>(values[i]);
  }
  params->name[0] = const_cast<char*>("name");
  params->value[0] = const_cast<char*>("t.txt");
  params->name[1] = const_cast<char*>("charset");
  params->value[1] = const_cast<char*>("us-ascii");
  // Slot 3 is Content-Type in names, so the name and charset parameters belong to that header.
  fields->param[3] = params;
  // Sized by the number of identifiers, the same n that is passed on opening and closing. Both
  // buffers are allocated once and reused for each message, which keeps allocation out of the
  // timing.
  std::vector<uint32_t> outcomes(static_cast<size_t>(n));
  std::vector<unsigned char> cached(static_cast<size_t>(n));
  double direct = best([&] {
    double t0 = cpuNow();
    for (const std::string& p : parts) {
      int32_t st = FX_OK;
      tagFxSGlobalMsgInfo msg{uint32_t(p.size()), 0};
      // Each part is a message of its own: opened, given the settings, scanned, asked for its
      // result and closed.
      int handle = vxfx_openMsg(&msg, nullptr, ids, n, cached.data(), &st);
      vxfx_assignSetting(handle, root, &st);
      char trig = 0;
      int idx = 0;
      // The blank body part, a single space of length 1, is scanned before the real part so that
      // the direct pass does the same scans as the bridge.
      vxfx_scanContentM(handle, 1, fields, " ", 1, nullptr, nullptr, &trig, &idx, &st, nullptr);
      vxfx_scanContentM(handle, 1, fields, p.data(), uint32_t(p.size()), nullptr, nullptr, &trig, &idx, &st, nullptr);
      tagFxSPairLink* result = nullptr;
      // The result is asked for through the handle, so this has to come before the message is
      // closed.
      vxfx_queryScanResult(handle, &result, &st, nullptr);
      vxfx_closeMsg(handle, outcomes.data(), n, &st, nullptr);
      if (st < 0) ++failures;
    }
    return cpuNow() - t0;
  });
  delete[] ids;
  std::free(params);
  std::free(fields);
  // Freed only now, because the direct pass used the settings root taken from it.
  t.freepol(policy);
  t.kivoinitfiltrix(nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr);
  // A single failed scan makes the timing meaningless, so no result line is printed.
  if (failures) {
    std::fprintf(stderr, "%zu scans failed\n", failures);
    return 1;
  }
  // Each time is for one pass over the 10,000 parts, so 0.5 seconds would be 20,000 parts/s. The
  // ratio equals direct time over bridge time: 0.90 lets the bridge use about 11 percent more CPU
  // than the engine alone.
  double ours = double(parts.size()) / bridge, peer = double(parts.size()) / direct;
  std::printf("result: slot 5, 10,000 parts of 4 KB, 10 filters (target ratio 0.90) | ours %.0f parts/s | peer "
              "vxfx_* %.0f parts/s | ratio %.2f\n",
              ours, peer, ours / peer);
  std::string cmd = "rm -rf '" + home + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
