// domsim: plays the Domino server on a data directory.
#include <cstdio>
#include <cstring>

#include "domsim.h"

namespace {

struct Verb {
  const char* name;
  const char* usage;  // after "usage: "
  const char* help;   // what it does and its options
};

const Verb kVerbs[] = {
    {"init", "domsim init --data DIR [--server NAME] [--domain NAME] [--set KEY=VALUE]...",
     "Makes a new data directory: notes.ini, the directory names.nsf with the server, four people and\n"
     "their mail files, and the router mailbox mail.box.\n"
     "  --data DIR         the data directory to make (created if missing)\n"
     "  --server NAME      the server's name (default CN=mail1/O=Kivo)\n"
     "  --domain NAME      the mail domain (default KivoDomain)\n"
     "  --set KEY=VALUE    a notes.ini setting; may be given more than once\n"},
    {"serve", "domsim serve --data DIR",
     "Runs the server on DIR in the foreground: its console, the router, the SMTP listener\n"
     "(notes.ini SMTPListenerPort) and the tasks of ServerTasks. Console commands come from\n"
     "standard input and from \"domsim console\"; \"quit\", SIGTERM or SIGINT stop it.\n"
     "The console is written to standard output and DIR/console.log.\n"
     "  --data DIR         the data directory (made by \"domsim init\")\n"},
    {"console", "domsim console --data DIR \"COMMAND\"",
     "Sends one command to the console of the server running on DIR and prints its answer.\n"
     "  --data DIR         the data directory of the running server\n"
     "Commands: load PROGRAM [ARGUMENTS], tell PROGRAM TEXT, show tasks, show stat [FACILITY], quit\n"},
    {"mail",
     "domsim mail --data DIR --from A --to B[,C] [--cc ...] [--bcc ...] [--subject S] [--body TEXT] "
     "[--attach FILE]... [--compress] [--eml FILE]",
     "Deposits a mail in the router mailbox DIR/mail.box, as a client does, and prints its note id.\n"
     "  --data DIR         the data directory\n"
     "  --from A           the sender\n"
     "  --to, --cc, --bcc  recipients, comma-separated; each may be given more than once\n"
     "  --subject S        the subject\n"
     "  --body TEXT        the body text\n"
     "  --attach FILE      a file attachment; may be given more than once\n"
     "  --compress         attachments are stored compressed\n"
     "  --eml FILE         a MIME message stored as it is (sender and recipients from its headers\n"
     "                     unless given)\n"},
    {"dump", "domsim dump --data DIR DATABASE [--form FORM] [--full]",
     "Prints every note of DATABASE (a path relative to DIR) with its items and attachments.\n"
     "  --data DIR         the data directory\n"
     "  --form FORM        only the notes of this form\n"
     "  --full             MIME part bodies whole (else cut at 200 bytes)\n"},
};

const Verb* find(const char* name) {
  for (const Verb& v : kVerbs)
    if (name && !std::strcmp(v.name, name)) return &v;
  return nullptr;
}

void usage(FILE* out) {
  for (size_t i = 0; i < sizeof kVerbs / sizeof kVerbs[0]; ++i)
    std::fprintf(out, "%s%s\n", i ? "       " : "usage: ", kVerbs[i].usage);
}

}  // namespace

bool domsim_wants_help(const char* arg) { return arg && (!std::strcmp(arg, "--help") || !std::strcmp(arg, "-h")); }

int domsim_help(const char* verb) {
  const Verb* v = find(verb);
  std::printf("usage: %s\n\n%s", v->usage, v->help);
  return 0;
}

int domsim_bad_argument(const char* verb, const char* arg) {
  const Verb* v = find(verb);
  if (arg)
    std::fprintf(stderr, "domsim %s: unknown argument %s\n", verb, arg);
  std::fprintf(stderr, "usage: %s\n", v->usage);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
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
  if (domsim_wants_help(cmd)) {
    std::printf("domsim: the stand-in server on a data directory.\n\n");
    usage(stdout);
    for (const Verb& v : kVerbs) std::printf("\ndomsim %s\n%s", v.name, v.help);
    std::printf("\n\"domsim COMMAND --help\" shows one command.\n");
    return 0;
  }
  std::fprintf(stderr, "domsim: unknown command %s\n", cmd);
  usage(stderr);
  return 2;
}
