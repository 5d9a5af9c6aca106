// Test probe: what the installer left behind, through the libraries' own calls.
//   nbx_probe unseal   the pass phrase sealed in SSLPrivateKey
//   nbx_probe result   NBX_GetInstallResult in the current directory
#include <stdio.h>
#include <string.h>

#include "nbx/nbx_codec.h"
#include "nbx/nbx_config.h"
#include "nbx/nbx_maint.h"

int main(int argc, char** argv) {
  if (argc == 2 && !strcmp(argv[1], "result")) {
    printf("%d\n", NBX_GetInstallResult());
    return 0;
  }
  if (argc == 2 && !strcmp(argv[1], "unseal")) {
    char value[1024], file[1024], pass[1024];
    unsigned short len = sizeof value;
    if (NBX_getCfgData("SSLPrivateKey", value, &len) != 0) return 1;
    if (MR_decomposeSSLPrivateKey(file, sizeof file, pass, sizeof pass, value) != 0) return 1;
    printf("%s\n", pass);
    return 0;
  }
  return 2;
}
