// domsim init and domsim dump.
#include "domsim.h"

int domsim_init(int, char**) { return 2; }
int domsim_dump(int, char**) { return 2; }
