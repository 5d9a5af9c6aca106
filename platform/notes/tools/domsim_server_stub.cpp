// Stand-ins for the server runtime's subcommands until it is linked in.
#include <cstdio>

#include "domsim.h"

static int not_available(const char* what) {
  std::fprintf(stderr, "domsim: %s is not available in this build\n", what);
  return 2;
}

int domsim_serve(int, char**) { return not_available("serve"); }
int domsim_console(int, char**) { return not_available("console"); }
int domsim_mail(int, char**) { return not_available("mail"); }
