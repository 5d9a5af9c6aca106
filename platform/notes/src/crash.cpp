// Fault switch of the crash tests, read only here: notes.ini NotesSimCrash
// "PROGRAM STEP N [FILE]" kills the process of that program (its file name)
// with SIGKILL, as a power cut would, at its N-th STEP: "update" as a note
// update begins (before the hooks' before-stage), "updated" once the update
// is committed (before their after-stage), "deleted" once a note's deletion
// is committed, "taken" once an entry was taken off a message queue.  With
// FILE only the steps on the database whose path ends in "/FILE", or on the
// queue of that name, count.  The key is taken away before the kill, so that
// the program started again runs on; the counts start again whenever the
// text changes.
#include <errno.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "internal.h"
#include "notes_os.h"

namespace notes {

namespace {

bool tail_is(const std::string& where, const std::string& file) {
  if (name_eq(where, file)) return true;
  const std::string tail = "/" + file;
  return where.size() > tail.size() && name_eq(std::string_view(where).substr(where.size() - tail.size()), tail);
}

}  // namespace

void crash_point(const char* step, const std::string& where) {
  static std::mutex mu;
  static std::string seen;
  static unsigned long count = 0;
  const std::string text = ini_get("NotesSimCrash");
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(mu);
  if (text != seen) {
    seen = text;
    count = 0;
  }
  std::istringstream in(text);
  std::string program, at, file;
  unsigned long n = 0;
  if (!(in >> program >> at >> n)) return;
  in >> file;
  if (!name_eq(program, program_invocation_short_name) || at != step) return;
  if (!file.empty() && !tail_is(where, file)) return;
  if (++count != n) return;
  std::fprintf(stderr, "NotesSimCrash: %s killed at %s %lu on %s\n", program.c_str(), step, n, where.c_str());
  OSSetEnvironmentVariable("NotesSimCrash", "");
  raise(SIGKILL);
}

}  // namespace notes
