// Fuzz target: QRScanResource over memory (archive decomposition, OLE2
// streams, data typing), then cleaning of the same bytes in a file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "qore.h"

namespace {

// Building strings reads each name up to its terminator, and QR_MAX_LAYERS bounds the index even
// if layerCount is larger. The result is 0 whatever n is.
int onFile(QRHANDLE, QRCallbackRecord* r, int32_t, void*) {
  // Touch what a task reads so that bad pointers show.
  size_t n = 0;
  for (int i = 0; i < r->layerCount && i < QR_MAX_LAYERS; ++i) n += std::string(r->layerName[i]).size();
  if (r->virus) n += std::string(r->virus->name).size();
  return int(n & 1) * 0;
}

// One engine serves all inputs. The first pattern must load or the process aborts; the result of
// the second load is not checked.
QRHANDLE engine() {
  static QRHANDLE h = [] {
    QRHANDLE x = 0;
    QRInit(0, "FUZZ", 0, &x);
    QRSetPatternPath(x, QORE_BIN_DIR);
    if (QRReadVirusPattern(x, 0, "qpat$sig.", 0) != QR_OK) std::abort();
    QRReadVirusPattern(x, -1, "macr$gen.", 0);
    QRSetProcessFileCallBackFunc(x, onFile);
    QRSetCleanZipFlag(x, 1);
    QRSetExtractFileSizeLimit(x, 8 << 20);
    // Static, so the text behind the pointer given to QRSetTempPath lives as long as the engine.
    static const std::string temp = std::filesystem::temp_directory_path().string();
    QRSetTempPath(x, temp.c_str());
    return x;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QRHANDLE h = engine();
  QRResource* r = nullptr;
  if (QROpenResource(data, QR_RES_MEMORY, 0, 0, size, &r) == QR_OK) {
    QRScanTarget t{"fuzz.bin", nullptr, r, QR_RES_MEMORY};
    QRScanResource(h, &t, nullptr);
    QRDataTypePair p;
    QRDataType(h, data, size, &p);
    QRCloseResource(r);
  }
  // The process id keeps parallel fuzzing processes from overwriting each other's file.
  static std::string path =
      (std::filesystem::temp_directory_path() / ("qore_fuzz_" + std::to_string(getpid()))).string();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, so the cleaner, which opens the file by path, finds all
    // of them.
    std::fclose(f);
    int32_t cleaned = 0;
    QRCleanVirus(h, path.c_str(), 0, 0, &cleaned);
    unlink(path.c_str());
  }
  return 0;
}
