// Subcommands of domsim, the stand-in server program.
#pragma once

int domsim_init(int argc, char** argv);
int domsim_dump(int argc, char** argv);
// The server runtime's subcommands.
int domsim_serve(int argc, char** argv);
int domsim_console(int argc, char** argv);
int domsim_mail(int argc, char** argv);

// "--help" or "-h".
bool domsim_wants_help(const char* arg);
// Prints the whole help of a subcommand on standard output; returns 0.
int domsim_help(const char* verb);
// Prints "domsim VERB: unknown argument ARG" (ARG may be null) and the usage
// line on standard error; returns 2.
int domsim_bad_argument(const char* verb, const char* arg);
