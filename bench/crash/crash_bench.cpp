// Crash series of the mail road and the time it takes to recover.
//  1. Ten runs of 200 mails (every tenth with EICAR): the whole server group
//     is killed with SIGKILL at a random point and started again after 0, 1
//     or 3 seconds; every mail must be delivered once, nothing infected,
//     nothing left held after 60 s, one event per finding.
//  2. The time to empty mail.box of 200 mails with vxmscan killed and loaded
//     again halfway, beside the same run undisturbed, and their ratio.
//   crash_bench [runs]
#include <random>

#include "crash_run.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string console(rt::Installed& dir) { return rt::readFile(dir.file("console.log")); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

pid_t scannerPid(rt::Installed& dir) {
  std::string c = console(dir);
  size_t p = c.rfind("Task VXMSCAN started (process ");
  return p == std::string::npos ? -1 : std::atoi(c.c_str() + p + 30);
}

// Seconds from the first deposit until mail.box is empty; with `kill`, the
// scanner is killed after a second and loaded again at once.
double emptyTime(bool killScanner, int mails) {
  rt::Installed dir;
  crash::GroupServer srv(dir.path());
  srv.start();
  rt::waitFor([&] { return console(dir).find("started") != std::string::npos; }, 15000);
  rt::capture({rt::binDir() + "/domsim", "console", "--data", dir.path(), "load vxmscan"});
  rt::waitFor([&] { return count(console(dir), "configuration read") >= 1; }, 15000);
  std::string file = dir.file("../a.txt");
  rt::writeFile(file, "figures\n");
  auto t0 = Clock::now();
  std::thread depositor([&] {
    for (int i = 0; i < mails; ++i)
      rt::capture({rt::binDir() + "/kvdeposit", "--data", dir.path(), "--from", "Alice Adams", "--to", "Bob Brown",
                   "--subject", "m" + std::to_string(i), "--attach", file});
  });
  if (killScanner) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pid_t p = scannerPid(dir);
    if (p > 0) kill(p, SIGKILL);
    rt::waitFor([&] { return console(dir).find("Task VXMSCAN ended") != std::string::npos; }, 5000);
    rt::capture({rt::binDir() + "/domsim", "console", "--data", dir.path(), "load vxmscan"});
  }
  depositor.join();
  rt::waitFor(
      [&] {
        return rt::search("mail.box", "@All").empty() &&
               rt::search("mail/bbrown.nsf", "@All").size() >= static_cast<size_t>(mails);
      },
      300000, 20);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::mt19937 rng(std::random_device{}());
  const int restart[] = {0, 1000, 3000};
  int failed = 0;
  std::printf("crash series: %d runs of 200 mails, server group killed at a random point\n", runs);
  for (int i = 0; i < runs; ++i) {
    rt::Installed dir;
    crash::Options o;
    o.killAfterMs = std::uniform_int_distribution<int>(200, 4000)(rng);
    o.restartAfterMs = restart[i % 3];
    crash::Result r = crash::run(dir, o);
    std::printf("  run %2d: kill after %4d ms, restart after %d s: %s, settled %.1f s after the restart\n", i + 1,
                o.killAfterMs, o.restartAfterMs / 1000, r.ok ? "ok" : "FAILED", r.recoverySeconds);
    if (!r.ok) {
      std::printf("%s", r.problems.c_str());
      ++failed;
    }
    std::fflush(stdout);
  }
  double plain = emptyTime(false, 200);
  double recovered = emptyTime(true, 200);
  std::printf("200 mails through mail.box: undisturbed %.1f s, vxmscan killed and loaded again %.1f s, ratio %.2f "
              "(goal <= 2)\n",
              plain, recovered, recovered / plain);
  return failed ? 1 : 0;
}
