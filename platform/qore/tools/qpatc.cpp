// qpatc: compiles readable signature lists into a pattern file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pattern.h"

// Reads the command line first, then merges the listed files, in the order given, into one
// PatternSet, serializes it and puts it at the output path through a temporary file and a rename.
// The first list that cannot be read or parsed ends the run before anything is written, so an
// older output file survives. The exit status is 2 for a bad command line and 1 for a failed read,
// parse or write.
static const char kUsage[] = "usage: qpatc [--internal N] -o OUTPUT LIST...\n";

static int usage(const char* bad = nullptr) {
  if (bad) std::fprintf(stderr, "qpatc: unknown argument %s\n", bad);
  std::fputs(kUsage, stderr);
  return 2;
}

static int help() {
  std::printf("%s\n"
              "Compiles readable signature lists into one pattern file of the stand-in engine.\n"
              "  -o OUTPUT       the pattern file to write\n"
              "  --internal N    the internal version number stored in it (default 0)\n"
              "  LIST lines: name|kind|clean|offset|pattern\n"
              "  kind: virus trojan worm massmail joke macro test; clean: yes no;\n"
              "  offset: number or *; pattern: text:<bytes> or hex:<pairs, ?? any byte>\n",
              kUsage);
  return 0;
}

int main(int argc, char** argv) {
  std::string out;
  unsigned long internal = 0;
  std::vector<std::string> lists;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that comes last, without its value, fails this test and falls through to the dash
    // check below, which reports it as unknown.
    if (a == "-o" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--internal" && i + 1 < argc) {
      internal = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--help" || a == "-h") {
      return help();
    } else if (a.size() > 1 && a[0] == '-') {
      return usage(argv[i]);
    } else {
      lists.push_back(a);
    }
  }
  if (out.empty() || lists.empty()) return usage();
  qore::PatternSet p;
  p.internalVersion = uint32_t(internal);
  for (auto& l : lists) {
    std::ifstream in(l, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "qpatc: cannot read %s\n", l.c_str());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string err = qore::parsePatternList(ss.str(), p);
    // An empty string means success; the entries of all lists gather in the same p.
    if (!err.empty()) {
      std::fprintf(stderr, "qpatc: %s: %s\n", l.c_str(), err.c_str());
      return 1;
    }
  }
  auto bytes = qore::serializePattern(p);
  // Beside the output, so that the rename stays inside one folder and swaps the file in one step.
  std::string tmp = out + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!o) {
      std::fprintf(stderr, "qpatc: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::fprintf(stderr, "qpatc: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
