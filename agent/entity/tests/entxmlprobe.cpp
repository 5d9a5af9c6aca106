// Drives the XML layer from scripts:
//   print FILE [ENCODING [POLICY]]   the parsed document, serialised
//   sax FILE                         one line "NAME MARKER" per filter call
//   paths PATH                       iCountPathToken, cMakePathToken's count, [names]
//   get FILE PATH ATTR SIZE          "true VALUE" or "false"
//   add FILE PATH ATTR VALUE ...     the document after each triple is added
//   delete FILE PATH ATTR VALUE ...  the document after each triple is deleted
// "-" stands for a null argument.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <memory>
#include <string>

#include <xercesc/util/TransService.hpp>

#include "entxml.h"

using namespace xercesc;

namespace {

// Command-line driver that runs one operation of the XML layer per process and prints its result
// for scripts to compare. main checks that a command and one argument exist, then run picks the
// branch by name and argument count, and a command that fits no branch ends in the usage text with
// exit code 2. Arguments come in as UTF-8, are widened to UTF-16 for the XML calls and are turned
// back for printing. Exceptions from the parser layer end the process with code 1.
std::string utf8(const XMLCh *s) {
  if (!s) return "(null)";
  TranscodeToStr t(s, "UTF-8");
  return std::string(reinterpret_cast<const char *>(t.str()), t.length());
}

std::u16string wide(const char *s) {
  TranscodeFromStr t(reinterpret_cast<const XMLByte *>(s), strlen(s), "UTF-8");
  return std::u16string(t.str(), t.length());
}

const char *arg(const char *a) { return strcmp(a, "-") == 0 ? nullptr : a; }

void nameFilter(const XMLCh *name, void *marker) {
  printf("%s %ld\n", utf8(name).c_str(), static_cast<long>(reinterpret_cast<intptr_t>(marker)));
}

int usage() {
  fprintf(stderr,
          "usage: entxmlprobe print FILE [ENCODING [POLICY]] | sax FILE | paths PATH |\n"
          "       get FILE PATH ATTR SIZE | add FILE PATH ATTR VALUE... | delete FILE PATH ATTR VALUE...\n");
  return 2;
}

std::unique_ptr<CXMLObject> open(const char *file, const char *encoding = "UTF-8", int policy = 1) {
  return std::make_unique<CXMLObject>(file, CXMLObject::LocalFileInput, 0, 1, encoding, policy, 1, 0);
}

int run(int argc, char **argv) {
  std::string cmd = argv[1];
  if (cmd == "print" && argc >= 3) {
    auto x = open(argv[2], argc > 3 ? argv[3] : "UTF-8", argc > 4 ? atoi(argv[4]) : 1);
    std::string s = x->getString(x->getDocument());
    fwrite(s.data(), 1, s.size(), stdout);
    return 0;
  }
  if (cmd == "sax" && argc >= 3) {
    auto x = open(argv[2]);
    x->setElementFilter(nameFilter);
    x->setAttributeFilter(nameFilter);
    return x->startFilter() ? 0 : 1;
  }
  if (cmd == "paths" && argc >= 3) {
    const char *p = arg(argv[2]);
    std::vector<std::string> names;
    int count = cMakePathToken(p, names);
    printf("%d %d", iCountPathToken(p), count);
    for (const std::string &n : names) printf(" [%s]", n.c_str());
    printf("\n");
    return 0;
  }
  if (cmd == "get" && argc >= 6) {
    auto x = open(argv[2]);
    int size = atoi(argv[5]);
    // Filled with 1 and closed by an extra 0: for size 8 that is nine units of 1 and then the 0. A
    // result without its own terminator shows up as stray characters instead of a read past the
    // end.
    std::u16string buf(static_cast<size_t>(size) + 1, u'\x1');
    buf.push_back(0);
    bool ok = x->getValue(x->getRoot(), arg(argv[3]), arg(argv[4]), &buf[0], size, nullptr, nullptr);
    if (ok)
      printf("true %s\n", utf8(buf.c_str()).c_str());
    else
      printf("false\n");
    // "false" is an answer too and exits with 0, so callers must read the output.
    return 0;
  }
  // Path, attribute and value come in threes after the file: two triples make argc 9, and 9 - 3
  // divides by 3.
  if ((cmd == "add" || cmd == "delete") && argc >= 6 && (argc - 3) % 3 == 0) {
    auto x = open(argv[2]);
    for (int i = 3; i + 2 < argc; i += 3) {
      const char *v = arg(argv[i + 2]);
      // Owns the text for the length of the call. "-" is passed on as a null pointer, which is not
      // the same as an empty value.
      std::u16string wv = v ? wide(v) : std::u16string();
      if (cmd == "add") {
        // addValue takes the attribute before the path, deleteValue the path first.
        DOMElement *e = x->addValue(x->getRoot(), arg(argv[i + 1]), v ? wv.c_str() : nullptr, arg(argv[i]), 0);
        fprintf(stderr, "add %s: %s\n", argv[i], e ? "element" : "null");
      } else {
        bool ok = x->deleteValue(x->getRoot(), arg(argv[i]), arg(argv[i + 1]), v ? wv.c_str() : nullptr);
        fprintf(stderr, "delete %s: %s\n", argv[i], ok ? "true" : "false");
      }
    }
    // Printed once, after the last triple. The result of each triple goes to stderr, so stdout
    // holds nothing but the document.
    std::string s = x->getString(x->getDocument());
    fwrite(s.data(), 1, s.size(), stdout);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  try {
    return run(argc, argv);
  } catch (const CXMLObjectException &e) {
    fprintf(stderr, "%s\n", e.getMessage().c_str());
    return 1;
  } catch (const DOMException &e) {
    fprintf(stderr, "DOM exception %d\n", static_cast<int>(e.code));
    return 1;
  }
}
