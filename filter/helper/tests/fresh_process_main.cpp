// A fresh process: the first folder number, and trace calls of the helper
// library written only once the engine has made its trace log.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fx/fx_debug.h"
#include "fxh/filter_option.h"

// A file that cannot be opened reads as empty text, so it counts as not containing the text.
static bool fileHas(const std::string& path, const char* text) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str().find(text) != std::string::npos;
}

// Results are printed, not judged: exit code 0 only says the run reached its end, 2 means no
// directory argument and 3 that InitDebug failed.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string dir = argv[1];
  std::string log = dir + "/trace.log";
  CFilterOption first, second;
  bool ok = first.GenSizeFilterOption("us-ascii", "first", 1, "ALLON", 2, 1024, 0);
  std::printf("first %d %s\n", ok, ok ? first.m_pFolder->name : "-");
  std::printf("again %d %u\n", first.GenSizeFilterOption("us-ascii", "x", 1, "", 2, 1, 0),
              unsigned(CFilterOption::m_ui32Index));
  std::printf("log before init %d\n", int(std::ifstream(log).good()));

  // The temporary stream is closed at the end of this statement, so the settings are written out
  // before InitDebug is given the path.
  std::ofstream(dir + "/VxFltx.ini") << "[debug]\nlog_path=" << log << "\n";
  if (!InitDebug((dir + "/VxFltx.ini").c_str())) return 3;
  SetFlag(1, 100);
  ok = second.GenSpamFilterOption("us-ascii", "second", FX_SPAM_PROVIDED, nullptr);
  std::printf("second %d %s\n", ok, ok ? second.m_pFolder->name : "-");
  std::printf("traced %d\n", int(fileHas(log, "SPAM FILTER_00001")));
  first.DeleteFilterFolder();
  second.DeleteFilterFolder();
  return 0;
}
