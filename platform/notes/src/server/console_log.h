// Console lines of this process.
#pragma once

#include <string>
#include <vector>

namespace notes_srv {

// Writes one console line (native text) to stdout and console.log.
void console_line(const std::string& text);

}  // namespace notes_srv
