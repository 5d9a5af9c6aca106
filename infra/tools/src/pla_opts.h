// Option handling shared by cfgpla and rmvpla: a sorted table of option
// words and bits, searched for every word; a value is the next word unless
// that is missing or begins with "-".
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entsetup.h"

namespace pla {

struct Option {
  const char* word;
  int bit;
};

enum { kHelp = 256 };

class Options {
 public:
  explicit Options(std::vector<Option> table) : table_(std::move(table)) {
    std::sort(table_.begin(), table_.end(), [](const Option& a, const Option& b) { return std::strcmp(a.word, b.word) < 0; });
  }
  // The bit of word, or 0 when it is no option.
  int find(const char* word) const {
    auto it = std::lower_bound(table_.begin(), table_.end(), word,
                               [](const Option& o, const char* w) { return std::strcmp(o.word, w) < 0; });
    return it != table_.end() && std::strcmp(it->word, word) == 0 ? it->bit : 0;
  }

 private:
  std::vector<Option> table_;
};

inline void say(int code, int result = 0, const char* a = nullptr, const char* b = nullptr) {
  LogInfo i{code, nullptr, result, const_cast<char*>(a), const_cast<char*>(b)};
  defaultLogRoutine(i);
}

inline bool hasValue(int i, int argc, char** argv) { return i + 1 < argc && argv[i + 1][0] != '-'; }

inline void usage(const char* const* lines) {
  for (; *lines; ++lines) std::printf("%s\n", *lines);
}

}  // namespace pla
