// domsim: plays the Domino server on a data directory.
#include <cstdio>
#include <cstring>

#include "domsim.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: domsim init --data DIR [--server NAME] [--domain NAME] [--set KEY=VALUE]...\n"
               "       domsim dump --data DIR DATABASE [--form FORM]\n"
               "       domsim serve --data DIR\n"
               "       domsim console --data DIR \"COMMAND\"\n"
               "       domsim mail --data DIR ...\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* cmd = argv[1];
  // Subcommands see their own arguments, argv[0] being the subcommand.
  int sargc = argc - 1;
  char** sargv = argv + 1;
  if (!std::strcmp(cmd, "init")) return domsim_init(sargc, sargv);
  if (!std::strcmp(cmd, "dump")) return domsim_dump(sargc, sargv);
  if (!std::strcmp(cmd, "serve")) return domsim_serve(sargc, sargv);
  if (!std::strcmp(cmd, "console")) return domsim_console(sargc, sargv);
  if (!std::strcmp(cmd, "mail")) return domsim_mail(sargc, sargv);
  if (!std::strcmp(cmd, "-h") || !std::strcmp(cmd, "--help")) {
    usage();
    return 0;
  }
  std::fprintf(stderr, "domsim: unknown command %s\n", cmd);
  usage();
  return 2;
}
