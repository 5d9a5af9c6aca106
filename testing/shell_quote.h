// A word for a shell command line: single-quoted, a quote inside written as
// '\'', so a path with blanks or quotes reaches the program whole.
#pragma once

#include <string>

namespace kivotest {

inline std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace kivotest
