// Dates and times of the 1900 date system: the split of a serial into its
// parts and the date tokens of the format loop.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "numfmt_internal.h"

namespace dxsheet {

namespace {

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char *const kEngMonth[12] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char *const kEngWeek[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const double kJpnDate[3] = {4595, 9856, 32516};
const int16_t kJpnYear[4] = {-33, 11, 25, 88};
const char *const kBJapanYear[4] = {"M", "T", "S", "H"};

// 1900 is given 366 days although it is not a Gregorian leap year, which matches the serial
// numbering: serial 60 is 29 February 1900 and serial 367 is 1 January 1901.
int yearLength(int y) { return (y == 1900 || (y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 366 : 365; }

// The month m is zero-based and February depends on c.leap, so caldate has to set that flag before
// it calls this.
int monthLength(const FormatContext &c, int m) { return kMonthDays[m] + (m == 1 && c.leap ? 1 : 0); }

// Prints a number of a date part, in East-Asian digits when asked.
void putNumber(FormatContext &c, int minDigits, long long v, bool two) {
  char buf[64];
  formatInt(buf, v, minDigits);
  if (c.dbnum == 1 || c.dbnum == 2) {
    if (two)
      turndbnum2(c.codepage, c.dbnum - 1, buf, sizeof buf);
    else
      turndbnum(c.codepage, c.dbnum - 1, buf, sizeof buf);
  }
  appendText(c.out, kTextMax, buf);
}

void putPlain(FormatContext &c, long long v) {
  char buf[64];
  formatInt(buf, v, 1);
  appendText(c.out, kTextMax, buf);
}

}  // namespace

// Returns false with the context untouched when the value is negative or past the last supported
// day. On entry c.ampm must be zero for a 24-hour clock or positive for a 12-hour one, because an
// afternoon hour flips its sign.
bool caldate(FormatContext &c) {
  if (c.value < 0 || c.value >= 2958466) return false;
  const double x = std::fabs(c.value);
  c.absval = x;
  long days = static_cast<long>(x);
  // Serial 1 gives 0, the Sunday entry of kEngWeek, and serial 25569 gives 4, Thursday.
  c.wday = static_cast<uint16_t>((days + 6) % 7);
  if (days > 366) {
    // From 1901 on the serials follow the Gregorian calendar (serial 25569 is
    // 1 January 1970), so the date comes from day arithmetic, not a year loop.
    const long z = days - 25569 + 719468;  // days since 1 March of year 0
    // Years here start on 1 March, which puts the leap day last, and repeat every 400 years or
    // 146097 days. z is positive for these serials, so plain integer division is enough.
    const long era = z / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    // mp counts months from March, so 10 and 11 are January and February, which belong to the next
    // calendar year. Serial 25569 gives mp 10 and yoe 369 in era 4, hence January 1970.
    const long m = mp < 10 ? mp + 3 : mp - 9;
    const long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    c.leap = yearLength(static_cast<int>(y)) == 366;
    c.year = static_cast<uint16_t>(y - 1900);
    c.month = static_cast<uint16_t>(m - 1);
    c.day = static_cast<uint16_t>(doy - (153 * mp + 2) / 5 + 1);
  } else {
    c.leap = 1;  // 1900 counts 366 days
    c.year = 0;
    int month = 0;
    // Serial 60 leaves 29 after January and stays in February; serial 0 passes through unchanged
    // as day 0 of January.
    while (month < 11 && days > monthLength(c, month)) {
      days -= monthLength(c, month);
      ++month;
    }
    c.month = static_cast<uint16_t>(month);
    c.day = static_cast<uint16_t>(days);
  }
  const double frac = x - std::floor(x);
  const int h = static_cast<int>(frac * 24);
  const double r = frac * 24 - h;
  const int minute = static_cast<int>(r * 60);
  c.seconds = (r * 60 - minute) * 60;
  int hour = h, min = minute;

  // Rounding comes before the carries because it can lift the seconds to 60, which must then move
  // through minute, hour, day, month and year instead of printing as 60.
  c.seconds = exc_round(c.seconds, c.decZeros);
  if (c.seconds >= 60) {
    c.seconds = 0;
    ++min;
  }
  if (min >= 60) {
    min = 0;
    ++hour;
  }
  if (hour >= 24) {
    hour = 0;
    ++c.day;
    c.wday = static_cast<uint16_t>((c.wday + 1) % 7);
    if (c.day > monthLength(c, c.month)) {
      c.day = 1;
      if (++c.month > 11) {
        c.month = 0;
        ++c.year;
      }
    }
  }
  // Zero stays zero when negated, so a 24-hour format skips the conversion below. Otherwise 13
  // becomes 1, and both midnight and noon show as 12.
  if (hour >= 12) c.ampm = static_cast<int8_t>(-c.ampm);
  if (c.ampm != 0) {
    if (hour >= 13) hour -= 12;
    if (hour == 0) hour = 12;
  }
  c.hour = static_cast<uint16_t>(hour);
  c.minute = static_cast<uint16_t>(min);
  return true;
}

// s[i] starts the token and n is the length of its run of equal letters. Some tokens return more
// than n because they read further ahead themselves.
size_t dateToken(FormatContext &c, size_t i, size_t n) {
  const char *s = c.sect;
  const size_t len = c.sectlen;
  const char ch = s[i];
  switch (ch) {
    case 'Y':
      if (n <= 2) {
        int y = c.year;
        while (y >= 100) y -= 100;
        putNumber(c, 2, y, false);
      } else {
        putNumber(c, 4, 1900 + c.year, false);
      }
      return n;
    case 'M':
      // M means minutes once an hour or month has been printed, or when a colon follows directly.
      // In "YYYY-MM-DD HH:MM" the first MM is the month and sets the flag, so the second is the
      // minute.
      if (c.hourOrMonth || (i + n < len && s[i + n] == ':')) {
        putNumber(c, n == 1 ? 1 : 2, c.minute, true);
        return n;
      }
      c.hourOrMonth = 1;
      if (n == 1 || n == 2) {
        putNumber(c, n == 1 ? 1 : 2, c.month + 1, true);
      } else if (n == 3) {
        appendText(c.out, kTextMax, kEngMonth[c.month], 3);
      } else if (n == 5) {
        appendText(c.out, kTextMax, kEngMonth[c.month], 1);
      } else {
        appendText(c.out, kTextMax, kEngMonth[c.month]);
      }
      return n;
    case 'D':
      if (n <= 2)
        putNumber(c, n == 1 ? 1 : 2, c.day, true);
      else if (n == 3)
        appendText(c.out, kTextMax, kEngWeek[c.wday], 3);
      else
        appendText(c.out, kTextMax, kEngWeek[c.wday]);
      return n;
    case 'H':
      c.hourOrMonth = 1;
      putNumber(c, n == 1 ? 1 : 2, c.hour, true);
      return n;
    case 'S':
      // The cast drops the fraction, which the '.' token prints separately.
      putNumber(c, n == 1 ? 1 : 2, static_cast<long long>(c.seconds), true);
      return n;
    case 'E':
    case 'e':
      if (c.codepage == 950) {
        long long y = 1900 + c.year - 1911;
        if (c.taiwanEraRun == 3)
          appendText(c.out, kTextMax, taiwanWords(3));
        else if (c.taiwanEraRun == 2)
          appendText(c.out, kTextMax, taiwanWords(2));
        if (y < 0) {
          appendText(c.out, kTextMax, taiwanWords(1));
          y = 1 - y;
        }
        if (y == 0) appendText(c.out, kTextMax, taiwanWords(0));
        putNumber(c, 1, y, true);
      } else {
        // The offset comes from a G token handled earlier: serial 36526, in 2000, has c.year 100
        // and offset 88, so E prints 12.
        putPlain(c, static_cast<long long>(c.year) - c.eraOffset);
      }
      return n;
    case 'G': {
      if (c.codepage == 950) {
        c.taiwanEraRun = static_cast<int32_t>(n);
        return n;
      }
      // k counts the era starts already reached, with the start day itself included, so three
      // boundaries select among four entries.
      int k = 0;
      while (k < 3 && kJpnDate[k] <= c.absval) ++k;
      c.eraOffset = kJpnYear[k];
      if (n == 1 && !(c.docflags & DXSHEET_DOCFLAG_BOF4))
        appendText(c.out, kTextMax, kBJapanYear[k]);
      else
        appendText(c.out, kTextMax, japanEra(k));
      return n;
    }
    case 'A':
      if (n == 1 && std::strncmp(s + i, "AM/PM", 5) == 0) {
        appendText(c.out, kTextMax, c.ampm > 0 ? "AM" : "PM");
        return 5;
      }
      if (n == 1 && std::strncmp(s + i, "A/P", 3) == 0) {
        appendText(c.out, kTextMax, c.ampm > 0 ? "AM" : "PM");
        return 3;
      }
      if (n == 3 || n == 4) appendText(c.out, kTextMax, getweek(c.codepage, c.wday, n == 3));
      return n;
    case '.': {
      appendText(c.out, kTextMax, ".");
      size_t k = 0;
      while (i + 1 + k < len && s[i + 1 + k] == '0') ++k;
      if (k > 0) {
        char buf[64];
        // The precision is capped to fit buf, yet all k zeros count as consumed. Printing starts
        // at buf + 2 to skip the leading "0.".
        const int prec = k > 30 ? 30 : static_cast<int>(k);
        std::snprintf(buf, sizeof buf, "%.*f", prec, c.seconds - std::floor(c.seconds));
        appendText(c.out, kTextMax, buf + 2, std::strlen(buf + 2));
      }
      return 1 + k;
    }
    case '[': {
      size_t e = i + 1;
      while (e < len && s[e] != ']') ++e;
      // An unclosed bracket consumes the rest of the section.
      const size_t consumed = e < len ? e + 1 - i : len - i;
      const char l = s[i + 1];
      bool same = e > i + 1;
      for (size_t k = i + 1; k < e; ++k)
        if (s[k] != l) same = false;
      // Only a run of one repeated letter can be an elapsed-time token; other bracket contents are
      // consumed without output.
      if (!same) return consumed;
      // The value stays negative for letters that have no elapsed unit, which suppresses printing.
      // A serial of 1.5 gives 36 for [H], as whole days are included.
      double v = -1;
      switch (l) {
        case 'H': v = c.absval * 24; c.hourOrMonth = 1; break;
        case 'M': v = c.absval * 1440; break;
        case 'S': v = c.absval * 86400; break;
        case 'D': v = c.absval; break;
        default: break;
      }
      if (v >= 0) putPlain(c, static_cast<long long>(v));
      return consumed;
    }
    default:
      appendText(c.out, kTextMax, s + i, n);
      return n;
  }
}

}  // namespace dxsheet
