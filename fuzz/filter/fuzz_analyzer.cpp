// Decomposition of arbitrary bytes through the scan engine, then text extraction.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_qore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Scratch directory of the run, removed at exit once the engine's files are gone.
  static struct Scratch {
    std::string dir;
    Scratch() {
      const char* t = std::getenv("TMPDIR");
      dir = std::string(t && *t ? t : "/tmp") + "/fxfuzz." + std::to_string(getpid());
      CFileHandler::m_strTempPath = dir.c_str();
    }
    ~Scratch() { rmdir(dir.c_str()); }
  } scratch;
  static bool ready = g_objDynamicQore.InitDynamicQore("");
  if (!ready || !size) return 0;
  g_nMaxNumOfExtraction = 20;
  int32_t status = FX_STATUS_OK;
  CFileAnalyzer a(status, "fuzz.bin", static_cast<const void*>(data), size);
  if (status < 0) return 0;
  std::vector<SEntityTextInfo> texts;
  CTextExtractor x(status, "utf-8", &a);
  x.extractText(texts, true, false);
  if (texts.empty()) std::abort();
  return 0;
}
