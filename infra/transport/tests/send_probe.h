// Sizes of the send calls of this process between start and stop.
#ifndef ZEPL_SEND_PROBE_H
#define ZEPL_SEND_PROBE_H
#include <cstddef>
#include <vector>
void sendProbeStart();
std::vector<size_t> sendProbeStop();
#endif
