// Fault switch of the crash tests, read only here: notes.ini NotesSimCrash
// "PROGRAM STEP N [FILE]" kills the process of that program (its file name)
// with SIGKILL, as a power cut would, at its N-th STEP: "update" as a note
// update begins (before the hooks' before-stage), "updated" once the update
// is committed (before their after-stage), "deleted" once a note's deletion
// is committed, "taken" once an entry was taken off a message queue, "put"
// before an entry joins a queue, "queued" once it has and "scanned" once a
// queue's entries were looked through.  With
// FILE only the steps on the database whose path ends in "/FILE", or on the
// queue of that name, count.  The key is taken away before the kill, so that
// the program started again runs on; the counts start again whenever the
// text changes.
//
// The same steps can pause a process instead (notes.ini NotesSimPause, entries
// "PROGRAM STEP N DIR [FILE [NOTEID]]" separated by ','): at its N-th STEP (of
// that note only, when its id is given) a process of that program makes the
// file DIR/<its pid> and waits until DIR/go exists (a minute at most), so
// that a test can line two processes up at one step.
// Each process counts for itself; the counts start again whenever the text
// changes.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "notes_os.h"

namespace notes {

namespace {

bool tail_is(const std::string& where, const std::string& file) {
  if (name_eq(where, file)) return true;
  const std::string tail = "/" + file;
  return where.size() > tail.size() && name_eq(std::string_view(where).substr(where.size() - tail.size()), tail);
}

struct Pause {
  std::string program, step, dir, file;
  unsigned long n = 0, count = 0, id = 0;
};

void pause_point(const char* step, const std::string& where, unsigned long id) {
  static std::mutex mu;
  static std::string seen;
  static std::vector<Pause> pauses;
  const std::string text = ini_get("NotesSimPause");
  std::string dir;
  {
    std::lock_guard<std::mutex> g(mu);
    if (text != seen) {
      seen = text;
      pauses.clear();
      std::istringstream all(text);
      std::string entry;
      while (std::getline(all, entry, ',')) {
        std::istringstream in(entry);
        Pause p;
        if (in >> p.program >> p.step >> p.n >> p.dir) {
          in >> p.file >> p.id;
          pauses.push_back(p);
        }
      }
    }
    for (Pause& p : pauses) {
      if (!name_eq(p.program, program_invocation_short_name) || p.step != step) continue;
      if (!p.file.empty() && !tail_is(where, p.file)) continue;
      if (p.id && p.id != id) continue;
      if (++p.count == p.n) dir = p.dir;
    }
  }
  if (dir.empty()) return;
  std::fprintf(stderr, "NotesSimPause: %s paused at %s on %s\n", program_invocation_short_name, step, where.c_str());
  const std::string held = dir + "/" + std::to_string(getpid()), go = dir + "/go";
  if (FILE* f = std::fopen(held.c_str(), "w")) std::fclose(f);
  for (int i = 0; i < 6000 && access(go.c_str(), F_OK) != 0; ++i) usleep(10000);
}

}  // namespace

void crash_point(const char* step, const std::string& where, unsigned long noteId) {
  pause_point(step, where, noteId);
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
