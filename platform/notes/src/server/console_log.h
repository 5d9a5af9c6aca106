// Console lines of this process, and capture of them for console clients.
#pragma once

#include <string>
#include <vector>

namespace notes_srv {

// Writes one console line (native text) to stdout and console.log.
void console_line(const std::string& text);
// While set, this thread's console lines are also appended to *sink.
void set_console_capture(std::vector<std::string>* sink);
// Program name of this add-in process, empty outside add-ins.
std::string task_name();

}  // namespace notes_srv
