// Scanmem and Scanfile_intern against the stand-in engine's own scan of the
// same data (QRScanResource straight on the engine), 1,000 objects of 64 KB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvengine.h"
#include "kvtext.h"
#include "notesapi.h"
#include "qorebind.h"

namespace fs = std::filesystem;

namespace {
constexpr int kObjects = 1000;
constexpr size_t kSize = 64 * 1024;

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

int noop(QRHANDLE, QRCallbackRecord*, int32_t, void*) { return 0; }
}  // namespace

int main() {
  const char* bin = std::getenv("KIVO_BIN");
  std::string binDir = bin ? bin : fs::path("/proc/self/exe").parent_path().string();
  fs::path data = fs::temp_directory_path() / ("kvscanbench" + std::to_string(getpid()));
  fs::create_directories(data / "kivo/scanengine");
  fs::copy_file(binDir + "/libqore.so", data / "kivo/scanengine/libqore.so");
  fs::copy_file(binDir + "/qpat$sig.400", data / "qpat$sig.400");
  std::ofstream(data / "notes.ini") << "[Notes]\nServerName=CN=Bench/O=Kivo\n";
  setenv("NOTES_DATA", data.c_str(), 1);
  NotesInitDataDirectory(data.c_str());

  auto* rec = static_cast<KonfigFelder*>(std::calloc(1, sizeof(KonfigFelder)));
  rec->TaskKind = KV_TASK_MAIL;
  rec->Engine.messageBase = KV_TASK_MAIL;
  rec->CompressedScan = 1;
  rec->OutputLevel = 1;
  QoreCallRecord call{};
  if (ScanInitQR(&rec->Engine.hQR, rec, &call, 0) != 0) {
    std::fprintf(stderr, "engine did not start\n");
    return 1;
  }
  std::mt19937 rng(42);
  std::vector<std::string> buffers(kObjects, std::string(kSize, 0));
  for (auto& b : buffers)
    for (auto& c : b) c = static_cast<char>('a' + rng() % 26);
  fs::create_directories(data / "files");
  std::vector<std::string> files;
  for (int i = 0; i < kObjects; ++i) {
    files.push_back((data / "files" / ("f" + std::to_string(i) + ".txt")).string());
    std::ofstream(files.back(), std::ios::binary) << buffers[i];
  }
  rec->scanmemsize = static_cast<int32_t>(kSize / 1024 + 1);
  rec->scanmembuf = static_cast<char*>(std::malloc(kSize + 1024));
  const double mb = kObjects * static_cast<double>(kSize) / (1024.0 * 1024.0);

  // The engine alone: an instance of its own, resources opened and scanned directly.
  QRHANDLE raw = 0;
  QRCALL(QRInit, 0, "BENCH", 0, &raw);
  QRCALL(QRReadVirusPattern, raw, static_cast<int32_t>(rec->Engine.hQR), static_cast<const char*>(nullptr), 0);
  // Same options as the task's instance, with a callback that does nothing.
  QRCALL(QRSetProcessFileCallBackFunc, raw, noop);
  QRCALL(QRSetVirusAction, raw, 0);
  QRCALL(QRSetProcessAllFileInArcFlag, raw, 1);
  QRCALL(QRSetExtractArchiveFlag, raw, 1);
  QRCALL(QRSetProcessAllFileFlag, raw, 1);
  QRCALL(QRSetExtractFileSizeLimit, raw, static_cast<int64_t>(-1));
  QRCALL(QRSetDecompressLayer, raw, 20);
  auto t = std::chrono::steady_clock::now();
  for (auto& b : buffers) {
    QRResource* res = nullptr;
    QRCALL(QROpenResource, static_cast<const void*>(b.data()), QR_RES_MEMORY, 0, 0, b.size(), &res);
    QRScanTarget target{"x", nullptr, res, QR_RES_MEMORY};
    QRCALL(QRScanResource, raw, &target, static_cast<void*>(nullptr));
    QRCALL(QRCloseResource, res);
  }
  double engineMem = seconds(t);
  t = std::chrono::steady_clock::now();
  for (auto& f : files) {
    QRResource* res = nullptr;
    QRCALL(QROpenResource, static_cast<const void*>(f.c_str()), QR_RES_FILE, 0, 0, static_cast<size_t>(0), &res);
    QRScanTarget target{f.c_str(), nullptr, res, QR_RES_FILE};
    QRCALL(QRScanResource, raw, &target, static_cast<void*>(nullptr));
    QRCALL(QRCloseResource, res);
  }
  double engineFile = seconds(t);

  t = std::chrono::steady_clock::now();
  for (auto& b : buffers) {
    std::memcpy(rec->scanmembuf, b.data(), b.size());
    VirusArrEntry* list = nullptr;
    int group = 0;
    int32_t ty, st;
    Scanmem(nullptr, nullptr, "x.txt", &list, rec, &group, static_cast<uint32_t>(b.size()), &ty, &st, 0);
    free_virus_info(list);
  }
  double ourMem = seconds(t);
  t = std::chrono::steady_clock::now();
  for (auto& f : files) {
    VirusArrEntry* list = nullptr;
    int group = 0;
    int32_t ty, st;
    Scanfile_intern(f.c_str(), &list, rec, &group, &ty, &st, 0);
    free_virus_info(list);
  }
  double ourFile = seconds(t);

  std::printf("%-28s %10s %10s\n", "", "MB/s", "engine MB/s");
  std::printf("%-28s %10.1f %10.1f  ratio %.2f\n", "Scanmem 1000 x 64 KB", mb / ourMem, mb / engineMem,
              engineMem / ourMem);
  std::printf("%-28s %10.1f %10.1f  ratio %.2f\n", "Scanfile_intern 1000 x 64 KB", mb / ourFile, mb / engineFile,
              engineFile / ourFile);
  std::printf("result: Scanmem 1000 x 64 KB | ours %.1f MB/s | peer %.1f MB/s | ratio %.2f\n", mb / ourMem,
              mb / engineMem, engineMem / ourMem);
  std::printf("result: Scanfile_intern 1000 x 64 KB | ours %.1f MB/s | peer %.1f MB/s | ratio %.2f\n", mb / ourFile,
              mb / engineFile, engineFile / ourFile);
  QRCALL(QRQuit, raw);
  QRCALL(QRQuit, rec->Engine.hQR);
  QORE_dynamic_unload(&call);
  std::free(rec->scanmembuf);
  std::free(rec);
  fs::remove_all(data);
  return 0;
}
