// Neutral bodies for routines of modules not yet in the library (see kvpending.h).
#include <cstdlib>
#include <cstring>

#include "kvpending.h"
