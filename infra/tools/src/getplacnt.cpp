// getplacnt: the number of agent entities, as the exit status.
#include <cstring>

#include "entproduct.h"

int main() {
  _ProgramInfo info;
  std::memset(&info, 0, sizeof info);
  int n = readProgramInfoFile(&info) == 0 ? info.count : 0;
  freeProgramInfo(&info);
  return n;
}
