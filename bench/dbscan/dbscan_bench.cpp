// dbsweep over databases of 1,000, 10,000 and 100,000 documents (one in ten
// with a 100 KB attachment), beside the lower bound of the same work: every
// item and object of the same file read straight with SQLite and the objects
// scanned in memory.  Both are processes of their own started the same way,
// each timed from its start to its end: the bound, like dbsweep, starts, loads
// the engine and reads its patterns and opens the database before it reads.
// Each is the best of KIVO_DBSCAN_ROUNDS runs (default 5), the two taking
// turns; more rounds follow, up to 1000, until each side has had about
// twenty seconds, so that a run slowed by a neighbour on the machine does
// not decide the figure: the small sizes too get their twenty seconds.
// Sizes may be chosen with KIVO_DBSCAN_DOCS (e.g. "1000,10000");
// KIVO_DBSCAN_KEEP leaves the data directory and its databases for a
// profiler (its path is printed).
#include "../common/bench_load.h"
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kvengine.h"
#include "notesapi.h"
#include "qorebind.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {
constexpr int kEvery = 10;
constexpr size_t kSize = 100 * 1024;
constexpr int kFiles = 100;

int noop(QRHANDLE, QRCallbackRecord*, int32_t, void*) { return 0; }

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


struct Run {
  int rc = -1;
  double wall = 0, cpu = 0;
};

Run run(const std::vector<std::string>& args) {
  Run r;
  std::vector<char*> av;
  for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  double t0 = now();
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  r.wall = now() - t0;
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The lower bound, in a process of its own (see main): the engine loaded
// and its patterns read as dbsweep does, the configuration read, every item
// value and object read, the objects scanned from memory.
int lowerBound(const std::string& file) {
  auto* rec = static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder)));
  rec->TaskKind = KV_TASK_DBSCAN;
  rec->Engine.messageBase = KV_TASK_DBSCAN;
  rec->CompressedScan = 1;
  QoreCallRecord call{};
  if (ScanInitQR(&rec->Engine.hQR, rec, &call, 0) != 0) return 2;
  QRHANDLE shared = rec->Engine.hQR;
  QRHANDLE raw = 0;
  QRCALL(QRInit, 0, "BENCH", 0, &raw);
  QRCALL(QRReadVirusPattern, raw, static_cast<int32_t>(shared), static_cast<const char*>(nullptr), 0);
  QRCALL(QRSetProcessFileCallBackFunc, raw, noop);
  QRCALL(QRSetVirusAction, raw, 0);
  QRCALL(QRSetProcessAllFileFlag, raw, 1);
  size_t bytes = 0;
  sqlite3_stmt* s = nullptr;
  sqlite3* db = nullptr;
  // The configuration, read as dbsweep reads it before it scans: here every
  // item of the configuration database, straight.
  const char* data = std::getenv("NOTES_DATA");
  std::string conf = std::string(data ? data : ".") + "/kvconf.nsf";
  if (sqlite3_open_v2(conf.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_prepare_v2(db, "SELECT name, flags, value FROM items ORDER BY note, ord", -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    sqlite3_column_text(s, 0);
    sqlite3_column_blob(s, 2);
    bytes += static_cast<size_t>(sqlite3_column_bytes(s, 2));
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  if (bytes == 0) return 1;
  bytes = 0;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  sqlite3_prepare_v2(db, "SELECT n.id, i.name, i.flags, i.value FROM notes n JOIN items i ON i.note = n.id ORDER BY n.id, i.ord",
                     -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    sqlite3_column_text(s, 1);
    sqlite3_column_blob(s, 3);
    bytes += static_cast<size_t>(sqlite3_column_bytes(s, 3));
  }
  sqlite3_finalize(s);
  sqlite3_prepare_v2(db, "SELECT data FROM objects", -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    const void* p = sqlite3_column_blob(s, 0);
    size_t n = static_cast<size_t>(sqlite3_column_bytes(s, 0));
    bytes += n;
    QRResource* res = nullptr;
    QRCALL(QROpenResource, p, QR_RES_MEMORY, 0, 0, n, &res);
    QRScanTarget target{"object", nullptr, res, QR_RES_MEMORY};
    QRCALL(QRScanResource, raw, &target, static_cast<void*>(nullptr));
    QRCALL(QRCloseResource, res);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  QRCALL(QRQuit, raw);
  QRCALL(QRQuit, shared);
  QORE_dynamic_unload(&call);
  std::free(rec);
  return bytes > 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bound") == 0) {
    NotesInitDataDirectory(std::getenv("NOTES_DATA"));
    return lowerBound(argv[2]);
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* bin = std::getenv("KIVO_BIN");
  std::string binDir = bin ? bin : fs::path(self).parent_path().string();
  std::vector<int> sizes;
  {
    std::stringstream ss(std::getenv("KIVO_DBSCAN_DOCS") ? std::getenv("KIVO_DBSCAN_DOCS") : "1000,10000,100000");
    std::string one;
    while (std::getline(ss, one, ','))
      if (std::atoi(one.c_str()) > 0) sizes.push_back(std::atoi(one.c_str()));
  }
  fs::path root = fs::temp_directory_path() / ("kvdbbench" + std::to_string(getpid()));
  fs::path data = root / "data";
  fs::create_directories(root);
  if (run({binDir + "/domsim", "init", "--data", data.string()}).rc != 0 ||
      run({binDir + "/kvinstall", "--data", data.string(), "--no-hook"}).rc != 0) {
    std::fprintf(stderr, "data directory not made\n");
    return 1;
  }
  setenv("NOTES_DATA", data.c_str(), 1);
  NotesInitDataDirectory(data.c_str());

  std::mt19937 rng(7);
  fs::create_directories(root / "files");
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string b(kSize, 0);
    for (auto& c : b) c = static_cast<char>('a' + rng() % 26);
    std::string p = (root / "files" / ("f" + std::to_string(i) + ".txt")).string();
    std::ofstream(p, std::ios::binary) << b;
    files.push_back(p);
  }

  std::printf("dbsweep against the lower bound (SQLite read of every item and object, objects scanned in memory)\n");
  std::printf("both timed as whole processes: start, engine load and pattern read, configuration read, database\n"
              "open, the reads and scans; dbsweep's own fixed work stays in its figure: its status and history\n"
              "documents written to disk\n");
  int rounds = std::getenv("KIVO_DBSCAN_ROUNDS") ? std::atoi(std::getenv("KIVO_DBSCAN_ROUNDS")) : 5;
  if (rounds < 1) rounds = 1;
  std::printf("best of at least %d runs each (more, up to 1000, until each side ran about 20 s), taking turns\n", rounds);
  std::printf("%9s %10s %10s %12s %10s %10s %9s %9s %6s %6s\n", "documents", "ours s", "ours cpu", "ours doc/s",
              "bound s", "bound cpu", "ratio", "cpu ratio", "load", "rounds");
  int status = 0;
  for (int docs : sizes) {
    std::string name = "bench" + std::to_string(docs) + ".nsf";
    NSFDbCreate(name.c_str(), DBCLASS_NOTEFILE, FALSE);
    DBHANDLE h = 0;
    NSFDbOpen(name.c_str(), &h);
    const char* to[] = {"Alice Adams"};
    for (int i = 0; i < docs; ++i) {
      const char* att[] = {i % kEvery == 0 ? files[static_cast<size_t>(i / kEvery) % files.size()].c_str() : nullptr};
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
    const std::string file = (data / name).string();
    run({self, "--bound", file});  // both read a warm file: the first run only loads the page cache
    Run ours, bound;
    ours.wall = bound.wall = 1e30;
    double spent = 0;
    int done = 0;
    for (int round = 0; round < rounds || (round < 1000 && spent < 20.0); ++round, ++done) {
      Run o = run({binDir + "/dbsweep", name});
      if (o.rc != 0) {
        std::fprintf(stderr, "dbsweep ended with %d\n", o.rc);
        status = 1;
      }
      if (o.wall < ours.wall) ours = o;
      Run b = run({self, "--bound", file});
      if (b.rc != 0) {
        std::fprintf(stderr, "the lower bound ended with %d\n", b.rc);
        status = 1;
      }
      if (b.wall < bound.wall) bound = b;
      spent += std::min(o.wall, b.wall);
    }
    std::printf("%9d %10.3f %10.3f %12.0f %10.3f %10.3f %9.2f %9.2f %6.1f %6d\n", docs, ours.wall, ours.cpu,
                docs / ours.wall, bound.wall, bound.cpu, bound.wall > 0 ? ours.wall / bound.wall : 0.0,
                bound.cpu > 0 ? ours.cpu / bound.cpu : 0.0, benchLoadAverage(), done);
    std::printf("result: dbsweep, %d documents | ours %.3f s | peer %.3f s | ratio %.2f\n", docs, ours.wall,
                bound.wall, bound.wall > 0 ? ours.wall / bound.wall : 0.0);
    std::fflush(stdout);
    std::error_code ec;
    if (std::getenv("KIVO_DBSCAN_KEEP")) continue;
    fs::remove(data / name, ec);
    fs::remove(data / (name + "-wal"), ec);
    fs::remove(data / (name + "-shm"), ec);
  }
  std::error_code ec;
  if (std::getenv("KIVO_DBSCAN_KEEP")) std::printf("kept %s\n", root.c_str());
  else fs::remove_all(root, ec);
  return status;
}
