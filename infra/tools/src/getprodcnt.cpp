// getprodcnt: the number of products registered in the configuration store,
// as the exit status.
#include "nbx/nbx_maint.h"

int main() { return NBX_CfgProductNo(); }
