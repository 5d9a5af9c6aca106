// updplaver: writes the agent program's version and build into the program
// information file.
#include <cstdio>
#include <string>

#include "entproduct.h"

int main() {
  char dir[1024] = "";
  if (getProgramPath(dir, sizeof dir) != 0) dir[0] = '\0';
  std::string file = std::string(dir) + "/AgentVer.ini";
  setConfigValue(file.c_str(), "ENTITY_version", "2.5");
  setConfigValue(file.c_str(), "ENTITY_build", "1142");
  return 0;
}
