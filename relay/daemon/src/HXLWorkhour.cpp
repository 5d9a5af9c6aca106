// Work-hour evaluation shared by the daemon and the client library: one rule
// for registration, logon and the work-hour thread.
#include "hxl/hxl_workhour.h"

extern "C" {

time_t (*hxl_clock)(void) = nullptr;

time_t HXL_now(void) { return hxl_clock ? hxl_clock() : time(nullptr); }

int32_t HXL_secondsOfDay(time_t t) {
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

int HXL_boundMinute(uint16_t bound) { return bound > 1440 ? bound % 1440 : bound; }

int HXL_workhourFlag(const uint16_t workhour[6], int32_t t) {
  for (int i = 0; i < 6; i += 2) {
    const int32_t start = 60 * HXL_boundMinute(workhour[i]);
    const int32_t end = 60 * HXL_boundMinute(workhour[i + 1]);
    if (start == end) continue;
    const bool inside = start < end ? (t >= start && t < end) : (t >= start || t < end);
    if (inside) return 0;
  }
  return 1;
}

}  // extern "C"
