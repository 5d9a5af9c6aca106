// Documents a second of dbsweep over 10,000 documents (1,000 with a 100 KB
// attachment), and as the base of the ratio the same attachments scanned
// straight by the engine from files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kvengine.h"
#include "notesapi.h"
#include "qorebind.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {
constexpr int kDocs = 10000;
constexpr int kEvery = 10;
constexpr size_t kSize = 100 * 1024;

int noop(QRHANDLE, QRCallbackRecord*, int32_t, void*) { return 0; }

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace

int main() {
  const char* bin = std::getenv("KIVO_BIN");
  std::string binDir = bin ? bin : fs::path("/proc/self/exe").parent_path().string();
  fs::path root = fs::temp_directory_path() / ("kvdbbench" + std::to_string(getpid()));
  fs::path data = root / "data";
  fs::create_directories(root);
  if (run({binDir + "/domsim", "init", "--data", data.string()}) != 0 ||
      run({binDir + "/kvinstall", "--data", data.string(), "--no-hook"}) != 0) {
    std::fprintf(stderr, "data directory not made\n");
    return 1;
  }
  setenv("NOTES_DATA", data.c_str(), 1);
  NotesInitDataDirectory(data.c_str());

  std::mt19937 rng(7);
  fs::create_directories(root / "files");
  std::vector<std::string> files;
  for (int i = 0; i < kDocs / kEvery; ++i) {
    std::string b(kSize, 0);
    for (auto& c : b) c = static_cast<char>('a' + rng() % 26);
    std::string p = (root / "files" / ("f" + std::to_string(i) + ".txt")).string();
    std::ofstream(p, std::ios::binary) << b;
    files.push_back(p);
  }
  NSFDbCreate("bench.nsf", DBCLASS_NOTEFILE, FALSE);
  DBHANDLE h = 0;
  NSFDbOpen("bench.nsf", &h);
  const char* to[] = {"Alice Adams"};
  for (int i = 0; i < kDocs; ++i) {
    const char* att[] = {i % kEvery == 0 ? files[static_cast<size_t>(i / kEvery)].c_str() : nullptr};
    NOTESSIM_MEMO m{};
    m.From = "Bob Brown";
    m.SendTo = to;
    m.SendToCount = 1;
    m.Subject = "bench";
    m.BodyText = "text";
    m.AttachPaths = att;
    m.AttachCount = att[0] ? 1 : 0;
    NOTEID id = 0;
    NotesSimDepositMemo(h, &m, &id);
  }
  NSFDbClose(h);

  auto t0 = std::chrono::steady_clock::now();
  int rc = run({binDir + "/dbsweep", "bench.nsf"});
  double sweep = seconds(t0);
  if (rc != 0) std::fprintf(stderr, "dbsweep ended with %d\n", rc);

  auto* rec = static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder)));
  rec->TaskKind = KV_TASK_DBSCAN;
  rec->Engine.messageBase = KV_TASK_DBSCAN;
  rec->CompressedScan = 1;
  QoreCallRecord call{};
  if (ScanInitQR(&rec->Engine.hQR, rec, &call, 0) != 0) {
    std::fprintf(stderr, "engine did not start\n");
    return 1;
  }
  // The engine alone: an instance of its own, the files opened and scanned directly.
  QRHANDLE raw = 0;
  QRCALL(QRInit, 0, "BENCH", 0, &raw);
  QRCALL(QRReadVirusPattern, raw, static_cast<int32_t>(rec->Engine.hQR), static_cast<const char*>(nullptr), 0);
  QRCALL(QRSetProcessFileCallBackFunc, raw, noop);
  QRCALL(QRSetVirusAction, raw, 0);
  QRCALL(QRSetProcessAllFileFlag, raw, 1);
  t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    QRResource* res = nullptr;
    QRCALL(QROpenResource, static_cast<const void*>(f.c_str()), QR_RES_FILE, 0, 0, static_cast<size_t>(0), &res);
    QRScanTarget target{f.c_str(), nullptr, res, QR_RES_FILE};
    QRCALL(QRScanResource, raw, &target, static_cast<void*>(nullptr));
    QRCALL(QRCloseResource, res);
  }
  double direct = seconds(t0);
  std::printf("dbsweep: %d documents (%zu with a 100 KB attachment) in %.2f s: %.0f documents/s\n", kDocs,
              files.size(), sweep, kDocs / sweep);
  std::printf("engine alone on the attachments: %.2f s; dbsweep takes %.1f times as long\n", direct,
              direct > 0 ? sweep / direct : 0.0);
  QRCALL(QRQuit, raw);
  if (rec->Engine.hQR) QRCALL(QRQuit, rec->Engine.hQR);
  QORE_dynamic_unload(&call);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
