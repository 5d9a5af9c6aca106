// Test helper: makes a key file of the string encryption and deciphers a text.
#include <cstdio>
#include <cstring>
#include <string>

#include "fx/dm_crypt.h"

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "new")) return dm_createCryptKeyFile(argv[2]) == 0 ? 0 : 1;
  if (argc == 4 && !std::strcmp(argv[1], "dec")) {
    if (dm_loadCryptKey(argv[2]) != 0) return 1;
    std::string t = argv[3];
    if (dm_decryptString(&t[0]) != 0) return 1;
    std::printf("%s\n", t.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: dm_crypt_probe new KEYFILE | dec KEYFILE TEXT\n");
  return 2;
}
