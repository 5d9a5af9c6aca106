/* Off-hour windows and the clock the daemon's time-of-day decisions read. */
#ifndef HXL_WORKHOUR_H
#define HXL_WORKHOUR_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Test hook: the clock of work hours and heartbeats (default time(2)). */
extern time_t (*hxl_clock)(void);
time_t HXL_now(void);
/* Seconds since local midnight (the zone from TZ). */
int32_t HXL_secondsOfDay(time_t t);

/* A bound as a minute of the day, 0..1440 (1440 the midnight that ends a
 * day); a bound past 24:00 is that time of the next day. */
int HXL_boundMinute(uint16_t bound);

/* Three off-hour windows as minutes after midnight (start, end, ...). A
 * window whose end is before its start runs past midnight; a window whose
 * start equals its end (0, 0 among them) is none. 1 when t (seconds since
 * midnight) lies in no window (work hours), 0 inside one. */
int HXL_workhourFlag(const uint16_t workhour[6], int32_t t);

#ifdef __cplusplus
}
#endif

#endif
