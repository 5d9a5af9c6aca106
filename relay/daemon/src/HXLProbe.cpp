// The start-up probe: the daemon asks, as a client of the local port,
// whether another daemon already answers there.
#include "hxl/hxl_sdk.h"
#include "hxlclient/hxl_client.h"

int HXL_probeRunningDaemon(uint16_t port) {
  const int rc = MR_connect("localhost", port);
  if (rc != 0 && rc != NBX_ERR_MULTI_CONNECTED) return 0;
  int32_t result = 0;
  MR_disconnect(&result);
  return 1;
}

int HXL_setClientMaxSecurity(long level) { return MR_setMaxSecurityLevel(static_cast<uint16_t>(level)); }
