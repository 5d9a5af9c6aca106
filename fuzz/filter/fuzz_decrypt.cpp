// Deciphering of stored texts under a fixed key: never more than the text, always terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fx/dm_crypt.h"

// The key is loaded once, through a temporary file that is deleted straight afterwards. Each input
// is then deciphered in place, and the run aborts if the string has grown.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool keyed = [] {
    const char* t = std::getenv("TMPDIR");
    std::string path = std::string(t && *t ? t : "/tmp") + "/fxkey.XXXXXX";
    int fd = mkstemp(&path[0]);
    if (fd < 0) return false;
    const char key[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
    bool ok = write(fd, key, sizeof key - 1) == ssize_t(sizeof key - 1);
    close(fd);
    ok = ok && dm_loadCryptKey(path.c_str()) == 0;
    unlink(path.c_str());
    return ok;
  }();
  (void)keyed;
  std::vector<char> text(data, data + size);
  // The added zero makes any input, even an empty one, a valid C string; with a zero inside, as in
  // "ab\0cd", only the first two bytes count.
  text.push_back(0);
  size_t before = std::strlen(text.data());
  dm_decryptString(text.data());
  if (std::strlen(text.data()) > before) std::abort();
  return 0;
}
