// TIMEDATE arithmetic over the C library's calendar and time zones.
#include "internal.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Converts between Unix seconds, calendar fields, text and TIMEDATE, whose first word holds
// hundredths of a second since GMT midnight and whose second holds a Julian day in the low 24 bits
// with zone flags above. TimeFromUnix and TimeToUnix are the hub: local conversion, adjustment and
// formatting turn a TIMEDATE into seconds, do plain arithmetic there and split the result back
// into day and ticks. The C library supplies the host's zone rules. The special values ALLDAY and
// ANYDAY stand for no instant, so code that needs one has to test for them before converting.
constexpr int64_t kJdnEpoch = 2440588;  // Julian day of 1970-01-01

// Rounds toward minus infinity where C++ division rounds toward zero, so the remainder is never
// negative for a positive divisor. For -1 and 86400 it gives day -1, leaving second 86399 of that
// day.
int64_t floordiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01, counted with years that begin in March so the leap day falls at the end.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
// - 719468 is 0. Days past a month's end run on into the next month, since d is simply added.
int64_t civil_to_days(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = floordiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of civil_to_days: finds the 400-year era, the year within it, then the March-based month
// mp, where 0 is March and 11 is February. January and February belong to the next calendar year,
// so y is set last, from the finished m.
void days_to_civil(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  int64_t era = floordiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

bool is_anyday(const TIMEDATE* t) { return (t->Innards[1] & 0xFFFFFF) == ANYDAY; }
bool is_allday(const TIMEDATE* t) { return t->Innards[0] == ALLDAY; }

// Zone bits kept above the Julian day: bit 31 daylight saving in force,
// bit 30 zone east of GMT, bits 24..27 zone hours.
DWORD zone_bits(int zone, int dst) {
  DWORD b = 0;
  if (dst) b |= 0x80000000u;
  // Zones count hours west of GMT, so a negative one lies east. Zone 5 with daylight saving gives
  // 0x85000000, and zone -1 without it gives 0x41000000.
  if (zone < 0) b |= 0x40000000u;
  int az = zone < 0 ? -zone : zone;
  b |= static_cast<DWORD>(az & 0xF) << 24;
  return b;
}

void local_info(int64_t secs, struct tm* out) {
  time_t t = static_cast<time_t>(secs);
  localtime_r(&t, out);
}

// Local time of day in ticks of a full TIMEDATE.
DWORD local_ticks(const TIMEDATE* t) {
  int64_t s = TimeToUnix(t);
  struct tm lt;
  local_info(s, &lt);
  // Hundredths come straight from the GMT ticks, because a zone offset is made of whole seconds.
  // The caller must have ruled out ALLDAY, whose first word is no time of day.
  return static_cast<DWORD>((lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) * 100 + t->Innards[0] % 100);
}

// Compares rather than subtracts, since an unsigned difference would wrap.
int cmp(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

extern "C" {

void TimeFromUnix(int64_t seconds, int hundredths, TIMEDATE* r) {
  if (!r) return;
  // Flooring keeps times before 1970 valid: -1 second becomes Julian day 2440587 with 86399
  // seconds, not a negative tick count.
  int64_t days = floordiv(seconds, 86400);
  int64_t rem = seconds - days * 86400;
  struct tm lt;
  local_info(seconds, &lt);
  int dst = lt.tm_isdst > 0;
  // tm_gmtoff includes the daylight hour, which is taken out so that zone stays the standard one.
  // An offset of -14400 with daylight saving gives zone 5, dst 1.
  int zone = static_cast<int>(-(lt.tm_gmtoff - dst * 3600) / 3600);
  r->Innards[0] = static_cast<DWORD>(rem * 100 + (hundredths % 100));
  r->Innards[1] = static_cast<DWORD>((kJdnEpoch + days) & 0xFFFFFF) | zone_bits(zone, dst);
}

// Ignores the zone bits, as day and ticks are already GMT, and drops the hundredths. ALLDAY counts
// as midnight, and null gives 0, the same result as the epoch itself. ANYDAY gets no special
// treatment, so callers test for it first.
int64_t TimeToUnix(const TIMEDATE* t) {
  if (!t) return 0;
  int64_t jdn = t->Innards[1] & 0xFFFFFF;
  DWORD ticks = t->Innards[0] == ALLDAY ? 0 : t->Innards[0];
  return (jdn - kJdnEpoch) * 86400 + ticks / 100;
}

void OSCurrentTIMEDATE(TIMEDATE* r) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Test switch: the server's clock moved by this many seconds.
  const char* shift = std::getenv("NOTESSIM_CLOCK_SHIFT");
  // strtoll yields 0 for text without a leading number, so such a value leaves the clock
  // unshifted. A negative value moves it back.
  const int64_t s = static_cast<int64_t>(tv.tv_sec) + (shift ? std::strtoll(shift, nullptr, 10) : 0);
  TimeFromUnix(s, static_cast<int>(tv.tv_usec / 10000), r);
}

// Reports the zone in force at the host's real time, without the shift used by OSCurrentTIMEDATE.
// Either pointer may be null.
void OSCurrentTimeZone(int* retZone, int* retDST) {
  struct tm lt;
  local_info(std::time(nullptr), &lt);
  int dst = lt.tm_isdst > 0;
  if (retDST) *retDST = dst;
  if (retZone) *retZone = static_cast<int>(-(lt.tm_gmtoff - dst * 3600) / 3600);
}

BOOL TimeGMToLocal(TIME* t) {
  if (!t) return TRUE;
  // TRUE means failure here. A value without a day or a time names no instant, so it has no local
  // fields, and t is left as it was.
  if (is_anyday(&t->GM) || is_allday(&t->GM)) return TRUE;
  int64_t s = TimeToUnix(&t->GM);
  struct tm lt;
  local_info(s, &lt);
  t->year = lt.tm_year + 1900;
  t->month = lt.tm_mon + 1;
  t->day = lt.tm_mday;
  // tm_wday starts at 0 for Sunday, while weekday starts at 1.
  t->weekday = lt.tm_wday + 1;
  t->hour = lt.tm_hour;
  t->minute = lt.tm_min;
  t->second = lt.tm_sec;
  t->hundredth = static_cast<int>(t->GM.Innards[0] % 100);
  t->dst = lt.tm_isdst > 0;
  t->zone = static_cast<int>(-(lt.tm_gmtoff - t->dst * 3600) / 3600);
  return FALSE;
}

BOOL TimeGMToLocalZone(TIME* t) {
  // The fields in the zone and dst the caller gave.
  if (!t) return TRUE;
  // West is positive, so the zone is subtracted and the daylight hour added: 18:00 GMT with zone 5
  // and dst 1 becomes 14:00. The host's zone plays no part.
  int64_t s = TimeToUnix(&t->GM) - t->zone * 3600 + t->dst * 3600;
  int64_t days = floordiv(s, 86400);
  int64_t rem = s - days * 86400;
  days_to_civil(days, t->year, t->month, t->day);
  // Day 0 was a Thursday: 11 % 7 + 1 gives 5, with Sunday as 1. Adding 11 keeps the sum positive
  // for days before 1970, where days % 7 can be as low as -6.
  t->weekday = static_cast<int>((days % 7 + 11) % 7) + 1;
  t->hour = static_cast<int>(rem / 3600);
  t->minute = static_cast<int>(rem / 60 % 60);
  t->second = static_cast<int>(rem % 60);
  t->hundredth = static_cast<int>(t->GM.Innards[0] % 100);
  return FALSE;
}

BOOL TimeLocalToGM(TIME* t) {
  if (!t) return TRUE;
  // Range checks come before anything is written, so a rejected t is unchanged. Second 60 is
  // accepted and carries into the next minute.
  if (t->month < 1 || t->month > 12 || t->day < 1 || t->day > 31 || t->hour < 0 || t->hour > 23 ||
      t->minute < 0 || t->minute > 59 || t->second < 0 || t->second > 60)
    return TRUE;
  int64_t days = civil_to_days(t->year, t->month, t->day);
  // Reverses TimeGMToLocalZone. At 22:00 in zone 5 without daylight saving, s lands at 03:00 on
  // the next GMT day, so gd is days + 1 and the ticks are 1080000.
  int64_t s = days * 86400 + t->hour * 3600 + t->minute * 60 + t->second + t->zone * 3600 - t->dst * 3600;
  int64_t gd = floordiv(s, 86400);
  int64_t rem = s - gd * 86400;
  t->GM.Innards[0] = static_cast<DWORD>(rem * 100 + (t->hundredth % 100));
  t->GM.Innards[1] = static_cast<DWORD>((kJdnEpoch + gd) & 0xFFFFFF) | zone_bits(t->zone, t->dst);
  // Uses the local day, not gd, because the weekday belongs to the fields the caller filled in.
  t->weekday = static_cast<int>((days % 7 + 11) % 7) + 1;
  return FALSE;
}

// Stores both words unchecked. Date must already carry its zone bits, and the argument order is
// the reverse of the storage order.
void TimeConstruct(DWORD Date, DWORD Time, TIMEDATE* r) {
  if (!r) return;
  r->Innards[0] = Time;
  r->Innards[1] = Date;
}

void TimeConstant(WORD type, TIMEDATE* td) {
  if (!td) return;
  switch (type) {
    case TIMEDATE_MINIMUM:
      td->Innards[0] = 0;
      td->Innards[1] = 0;
      break;
    case TIMEDATE_MAXIMUM:
      td->Innards[0] = TICKS_IN_DAY - 1;
      // 0xFFFFFE is also the highest day that TimeDateAdjust accepts.
      td->Innards[1] = 0xFFFFFE;
      break;
    default:
      td->Innards[0] = ALLDAY;
      td->Innards[1] = ANYDAY;
      break;
  }
}

// Matches wildcards, so a result of 0 need not mean identical values, and the order is not
// transitive when wildcards are mixed in. Sorting needs TimeDateCollate. Null comes before any
// value, and two nulls are equal.
int TimeDateCompare(const TIMEDATE* a, const TIMEDATE* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  bool wa = is_anyday(a), wb = is_anyday(b);
  if (wa || wb) {
    // With a day open on one side and a time open on either, nothing is left to compare, so the
    // pair matches.
    if (is_allday(a) || is_allday(b)) return 0;
    // A time of day against a full time: compare with its local time of day.
    DWORD ta = wa ? a->Innards[0] : local_ticks(a);
    DWORD tb = wb ? b->Innards[0] : local_ticks(b);
    return cmp(ta, tb);
  }
  DWORD da = a->Innards[1] & 0xFFFFFF, db = b->Innards[1] & 0xFFFFFF;
  // An all-day value covers its whole day, so only the day numbers count.
  if (is_allday(a) || is_allday(b)) return cmp(da, db);
  if (da != db) return cmp(da, db);
  return cmp(a->Innards[0], b->Innards[0]);
}

int TimeDateCollate(const TIMEDATE* a, const TIMEDATE* b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  // The day fills the upper half and the ticks the lower, so one comparison orders by day first.
  // Zone bits are masked off: the same instant recorded in two zones compares equal. Wildcards are
  // ordered by their raw numbers.
  uint64_t x = (static_cast<uint64_t>(a->Innards[1] & 0xFFFFFF) << 32) | a->Innards[0];
  uint64_t y = (static_cast<uint64_t>(b->Innards[1] & 0xFFFFFF) << 32) | b->Innards[0];
  return cmp(x, y);
}

BOOL TimeDateEqual(const TIMEDATE* a, const TIMEDATE* b) { return TimeDateCollate(a, b) == 0; }

// Applies months and years first, then the fixed-length units, so January 31 plus one month and
// one day gives March 1. The calendar step works on GMT days. The zone bits are carried over as
// they were, not worked out again for the new date.
STATUS TimeDateAdjust(TIMEDATE* t, int seconds, int minutes, int hours, int days, int months, int years) {
  if (!t) return ERR_BAD_PARAM;
  DWORD high = t->Innards[1] & 0xFF000000u;
  int64_t s = TimeToUnix(t);
  int hund = static_cast<int>(t->Innards[0] % 100);
  if (months || years) {
    int64_t d = floordiv(s, 86400);
    int64_t rem = s - d * 86400;
    int y, m, dd;
    days_to_civil(d, y, m, dd);
    // Counts months from year 0 so that carries work both ways: January 2024 minus 2 gives 24286,
    // which is year 2023 with remainder 10, hence November.
    int64_t mm = static_cast<int64_t>(y) * 12 + (m - 1) + months + static_cast<int64_t>(years) * 12;
    y = static_cast<int>(floordiv(mm, 12));
    m = static_cast<int>(mm - static_cast<int64_t>(y) * 12) + 1;
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int lim = mdays[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0));
    // Clamping keeps the result in the target month; otherwise January 31 plus one month would
    // spill into March.
    if (dd > lim) dd = lim;
    s = civil_to_days(y, m, dd) * 86400 + rem;
  }
  s += seconds + static_cast<int64_t>(minutes) * 60 + static_cast<int64_t>(hours) * 3600 +
       static_cast<int64_t>(days) * 86400;
  int64_t d = floordiv(s, 86400);
  int64_t jdn = kJdnEpoch + d;
  // The day must fit the 24-bit field and stay below its top value. The test precedes both writes,
  // so a failed call leaves t intact.
  if (jdn < 0 || jdn >= 0xFFFFFF) return ERR_BAD_PARAM;
  t->Innards[0] = static_cast<DWORD>((s - d * 86400) * 100 + hund);
  t->Innards[1] = static_cast<DWORD>(jdn) | high;
  return NOERROR;
}

DWORD TimeExtractJulianDate(const TIMEDATE* t) { return t ? (t->Innards[1] & 0xFFFFFF) : 0; }
DWORD TimeExtractTicks(const TIMEDATE* t) { return t ? t->Innards[0] : 0; }
DWORD TimeExtractDate(const TIMEDATE* t) { return t ? t->Innards[1] : 0; }

long TimeDateDifference(const TIMEDATE* t1, const TIMEDATE* t2) {
  return static_cast<long>(TimeToUnix(t1) - TimeToUnix(t2));
}

void OSGetIntlSettings(INTLFORMAT* r, WORD size) {
  // A caller's structure that is too small is left untouched, with no sign of it to the caller.
  if (!r || size < sizeof(INTLFORMAT)) return;
  std::memset(r, 0, sizeof *r);
  r->Flags = DATE_MDY | DATE_4DIGIT_YEAR | NUMBER_LEADING_ZERO;
  r->CurrencyDigits = 2;
  r->Length = sizeof(INTLFORMAT);
  int zone = 0, dst = 0;
  OSCurrentTimeZone(&zone, &dst);
  r->TimeZone = zone;
  if (dst) r->Flags |= DAYLIGHT_SAVINGS;
  std::strcpy(r->AMString, "AM");
  std::strcpy(r->PMString, "PM");
  std::strcpy(r->CurrencyString, "$");
  std::strcpy(r->ThousandString, ",");
  std::strcpy(r->DecimalString, ".");
  std::strcpy(r->DateString, "/");
  std::strcpy(r->TimeString, ":");
  std::strcpy(r->YesterdayString, "Yesterday");
  std::strcpy(r->TodayString, "Today");
  std::strcpy(r->TomorrowString, "Tomorrow");
}

STATUS ConvertTIMEDATEToText(const INTLFORMAT* intl, const TFMT* fmt, const TIMEDATE* in, char* out, WORD outlen,
                             WORD* retlen) {
  if (!in || !out || outlen == 0) return ERR_BAD_PARAM;
  INTLFORMAT def;
  // def lives at function scope because intl points to it until the end.
  if (!intl) {
    OSGetIntlSettings(&def, sizeof def);
    intl = &def;
  }
  TFMT f{TDFMT_FULL, TTFMT_FULL, TZFMT_NEVER, TSFMT_DATETIME};
  if (fmt) f = *fmt;
  // A wildcard suppresses its own part whatever the structure asks for, so a value with neither
  // day nor time yields empty text.
  bool want_date = f.Structure != TSFMT_TIME && !is_anyday(in);
  bool want_time = f.Structure != TSFMT_DATE && f.Structure != TSFMT_CDATE && !is_allday(in);
  std::string text;
  char buf[96];
  struct tm lt {};
  if (!is_anyday(in)) {
    int64_t s = TimeToUnix(in);
    local_info(s, &lt);
  } else if (!is_allday(in)) {
    // Without a day there is no offset to apply, so the ticks are taken as local time already, as
    // TimeDateCompare does.
    DWORD sec = in->Innards[0] / 100;
    lt.tm_hour = static_cast<int>(sec / 3600);
    lt.tm_min = static_cast<int>(sec / 60 % 60);
    lt.tm_sec = static_cast<int>(sec % 60);
  }
  const char* ds = intl->DateString[0] ? intl->DateString : "/";
  const char* ts = intl->TimeString[0] ? intl->TimeString : ":";
  if (want_date) {
    int y = lt.tm_year + 1900, m = lt.tm_mon + 1, d = lt.tm_mday;
    char ybuf[16];
    if (intl->Flags & DATE_4DIGIT_YEAR)
      std::snprintf(ybuf, sizeof ybuf, "%04d", y);
    else
      std::snprintf(ybuf, sizeof ybuf, "%02d", y % 100);
    if (intl->Flags & DATE_YMD)
      std::snprintf(buf, sizeof buf, "%s%s%02d%s%02d", ybuf, ds, m, ds, d);
    else if (intl->Flags & DATE_DMY)
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%s", d, ds, m, ds, ybuf);
    else
      std::snprintf(buf, sizeof buf, "%02d%s%02d%s%s", m, ds, d, ds, ybuf);
    text += buf;
  }
  if (want_time) {
    if (!text.empty()) text += ' ';
    int h = lt.tm_hour;
    if (intl->Flags & CLOCK_24_HOUR) {
      if (f.Time == TTFMT_PARTIAL)
        std::snprintf(buf, sizeof buf, "%02d%s%02d", h, ts, lt.tm_min);
      else
        std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d", h, ts, lt.tm_min, ts, lt.tm_sec);
    } else {
      const char* ap = h < 12 ? (intl->AMString[0] ? intl->AMString : "AM") : (intl->PMString[0] ? intl->PMString : "PM");
      // Hours 0 and 12 both show as 12, and 13 shows as 01.
      int h12 = h % 12 == 0 ? 12 : h % 12;
      if (f.Time == TTFMT_PARTIAL)
        std::snprintf(buf, sizeof buf, "%02d%s%02d %s", h12, ts, lt.tm_min, ap);
      else
        std::snprintf(buf, sizeof buf, "%02d%s%02d%s%02d %s", h12, ts, lt.tm_min, ts, lt.tm_sec, ap);
    }
    text += buf;
    // A zone name depends on the date, so a bare time of day gets none.
    if (f.Zone == TZFMT_ALWAYS && !is_anyday(in)) {
      char z[16];
      if (std::strftime(z, sizeof z, "%Z", &lt) > 0) {
        text += ' ';
        text += z;
      }
    }
  }
  // The text must be shorter than outlen: a ten-character date needs 11. Nothing is written to out
  // on failure.
  if (text.size() >= outlen) return ERR_BUFFER_TOO_SMALL;
  WORD n = notes::copy_out(text, out, outlen);
  if (retlen) *retlen = n;
  return NOERROR;
}

// Ignores the format arguments. On success *Text moves past everything examined, including text
// after the date that was not parsed; on failure it stays put.
STATUS ConvertTextToTIMEDATE(const INTLFORMAT*, const TFMT*, char** Text, WORD MaxLength, TIMEDATE* r) {
  // Accepts "YYYY-MM-DD[ HH:MM[:SS]]" and "MM/DD/YYYY[ HH:MM[:SS]]" in local time.
  if (!Text || !*Text || !r) return ERR_BAD_PARAM;
  // The bounded copy gives sscanf a terminated string even when the caller's text has none within
  // MaxLength.
  std::string s(*Text, strnlen(*Text, MaxLength));
  int a = 0, b = 0, c = 0, h = 0, mi = 0, se = 0;
  int n = std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &a, &b, &c, &h, &mi, &se);
  int y, m, d;
  // Three matches make a full date, and time fields not given stay 0. "12/31/2024" stops the first
  // pattern after one number, so the slash form is tried.
  if (n >= 3) {
    y = a, m = b, d = c;
  } else {
    n = std::sscanf(s.c_str(), "%d/%d/%d %d:%d:%d", &a, &b, &c, &h, &mi, &se);
    if (n < 3) return ERR_BAD_PARAM;
    m = a, d = b, y = c;
  }
  struct tm lt {};
  lt.tm_year = y - 1900;
  lt.tm_mon = m - 1;
  lt.tm_mday = d;
  lt.tm_hour = h;
  lt.tm_min = mi;
  lt.tm_sec = se;
  // A negative value makes mktime work out whether daylight saving applies on that date.
  lt.tm_isdst = -1;
  time_t t = mktime(&lt);
  TimeFromUnix(t, 0, r);
  *Text += s.size();
  return NOERROR;
}

}  // extern "C"
