// Pattern files: the input's first half is the file, the second the text searched.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fx/fx_keyword.h"

// One temporary pattern file is made on the first call, rewritten for each input and unlinked at
// exit. A five-byte input gives two bytes of patterns and three of text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static struct Scratch {
    std::string file;
    Scratch() {
      const char* t = std::getenv("TMPDIR");
      file = std::string(t && *t ? t : "/tmp") + "/fxpat.XXXXXX";
      int fd = mkstemp(&file[0]);
      if (fd < 0) std::abort();
      close(fd);
    }
    ~Scratch() { unlink(file.c_str()); }
  } scratch;
  size_t half = size / 2;
  FILE* f = std::fopen(scratch.file.c_str(), "wb");
  if (!f) return 0;
  if (half) std::fwrite(data, 1, half, f);
  // Closing flushes the buffered patterns, which BuildKeywordTree then reads by path.
  std::fclose(f);
  CAhoCorasickImp ac;
  ac.BuildKeywordTree(scratch.file.c_str(), true);
  std::string text(reinterpret_cast<const char*>(data) + half, size - half);
  // Modes 0 to 3 cover the four combinations of the two search switches over the same tree.
  for (int mode = 0; mode < 4; ++mode) {
    // Starts null in each round, so a set already freed is not handed on to the next search.
    KEYWORD_MATCH_SET* set = nullptr;
    ac.AhoCorasickStringSearch(text.data(), text.size(), mode & 1, mode & 2, &set);
    CAhoCorasickImp::FreeKeywordMatchSet(set);
  }
  return 0;
}
