// Subcommands of domsim, the stand-in server program.
#pragma once

int domsim_init(int argc, char** argv);
int domsim_dump(int argc, char** argv);
// The server runtime's subcommands.
int domsim_serve(int argc, char** argv);
int domsim_console(int argc, char** argv);
int domsim_mail(int argc, char** argv);
