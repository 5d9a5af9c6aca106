// Replays every file of the given files or directories through the fuzz entry
// point once; used where the target is not built with libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int runFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(buf.empty() ? nullptr : buf.data(), buf.size());
  return 0;
}

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  int runs = 0, bad = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (auto& e : fs::recursive_directory_iterator(arg))
        if (e.is_regular_file()) { bad += runFile(e.path()); ++runs; }
    } else if (fs::exists(arg)) {
      bad += runFile(arg); ++runs;
    } else {
      std::fprintf(stderr, "no corpus at %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("replayed %d inputs\n", runs);
  return bad ? 1 : 0;
}
