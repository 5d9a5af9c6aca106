// The synonym lookup over dictionary files made from the input: the word up
// to the first line feed, then the index and the data text split at the
// first "\x01\x01".
#include <ftw.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fxh/synonym.h"

namespace {

// Writes the index and data text of the input to the noun and verb files and looks up one word in
// them. prefix creates the scratch directory on first use and keeps its path in the string behind
// dir; later inputs overwrite the same four files, and removeDir deletes them at exit.
std::string& dir() {
  static std::string d;
  return d;
}

void removeDir() {
  if (dir().empty()) return;
  // FTW_DEPTH reports a directory after its contents, which is needed because remove fails on a
  // directory that is not empty.
  nftw(dir().c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
       FTW_DEPTH | FTW_PHYS);
}

const std::string& prefix() {
  if (dir().empty()) {
    char templ[] = "synonym-fuzz-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    char* cwd = getcwd(nullptr, 0);
    dir() = std::string(cwd) + "/" + templ + "/";
    std::free(cwd);
    // The string in dir() already exists at this point, so it is destroyed only after removeDir
    // has run.
    std::atexit(removeDir);
  }
  return dir();
}

void put(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string::npos) return 0;
  std::string word = in.substr(0, nl);
  std::string rest = in.substr(nl + 1);
  size_t cut = rest.find("\x01\x01");
  // With "cat\nab\x01\x01cd" the word is "cat", the index "ab" and the data "cd". Without the
  // separator cut is npos, so the index takes all of rest and the data is empty.
  std::string idx = rest.substr(0, cut);
  std::string dat = cut == std::string::npos ? std::string() : rest.substr(cut + 2);
  put(prefix() + "noun.idx", idx);
  put(prefix() + "noun.dat", dat);
  put(prefix() + "verb.idx", idx);
  put(prefix() + "verb.dat", dat);
  CSynonym s(prefix().c_str(), "US-ASCII");
  std::vector<cString> out;
  s.getSynonym(word.c_str(), out);
  return 0;
}
