/*
 * Keeps a calendar time as struct tm fields plus milliseconds, with gmt_ telling whether the
 * fields are GMT or local. Full dates are built through mktime or timegm, which normalise them,
 * while the single setters only check and store one field. Mode changes, day shifts and clock
 * readings go through time_t and refill the fields from it. Values with year 0 are also allowed
 * and can serve as amounts to add to a date. Parts out of range throw, whereas text of the wrong
 * shape sets the value to zero.
 */
#include "vx_time.h"
#include "vx_exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const int days_before_month[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
// End of year 9999: the last second a four-digit year can print.
static const long long max_seconds = 253402300799LL;

bool is_leap_year(unsigned short year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static void throw_arg(const char* text)
{
    throw VXX_illegal_argument(text, 0);
}

// Every time value asks for the zone, several for each log record: a local
// static costs one load once set, where call_once costs a call and more.
static void tz_init_once()
{
    static const bool done = (tzset(), true);
    (void)done;
}

void vx_Time::_my_localtime(const time_t* t, struct tm* out) { localtime_r(t, out); }
void vx_Time::_my_gmttime(const time_t* t, struct tm* out) { gmtime_r(t, out); }

// timezone counts seconds west of Greenwich without summer time, so tz_offset_ is in minutes and
// negative to the east: UTC+8 gives -28800 / 60 = -480.
void vx_Time::_get_time_zone()
{
    tz_init_once();
    tz_offset_ = static_cast<int16_t>(timezone / 60);
}

// The stored year and month have offsets, so -1900 and -1 make both read as 0. gmt_ is left as it
// was.
void vx_Time::set_zero()
{
    memset(&tm_, 0, sizeof tm_);
    tm_.tm_year = -1900;
    tm_.tm_mon = -1;
    milli_ = 0;
    dst_in_effect_ = 0;
}

vx_Time::vx_Time() : milli_(0), gmt_(false), tz_offset_(0), dst_in_effect_(0)
{
    _get_time_zone();
    set_zero();
}

vx_Time::vx_Time(long t) : milli_(0), gmt_(false), tz_offset_(0), dst_in_effect_(0)
{
    _get_time_zone();
    time_t tt = static_cast<time_t>(t);
    _my_localtime(&tt, &tm_);
    dst_in_effect_ = tm_.tm_isdst > 0 ? static_cast<uint16_t>(tm_.tm_isdst) : 0;
}

vx_Time::vx_Time(const vx_Time& other)
    : tm_(other.tm_), milli_(other.milli_), gmt_(other.gmt_), tz_offset_(0), dst_in_effect_(0)
{
    _get_time_zone();
    dst_in_effect_ = tm_.tm_isdst > 0 ? static_cast<uint16_t>(tm_.tm_isdst) : 0;
}

vx_Time& vx_Time::operator=(const vx_Time& other)
{
    if (this != &other) {
        tm_ = other.tm_;
        milli_ = other.milli_;
        gmt_ = other.gmt_;
        tz_offset_ = other.tz_offset_;
        dst_in_effect_ = other.dst_in_effect_;
    }
    return *this;
}

static void check_components(short year, short month, short day, short hour, short minute, short second,
                             short milli)
{
    // Year 0 is accepted so that a value can hold an amount, such as 0000/00/05 for five days;
    // with month 0, day 0 is allowed too. Other years have to lie between 1970 and max_year.
    if (year == 0) {
        if (month == 0) {
            if (day < 0 || day > 31)
                throw_arg("day argument is invalid");
        } else if (month >= 1 && month <= 12) {
            if (day < 1 || day > 31)
                throw_arg("day argument is invalid");
        } else {
            throw_arg("month argument is invalid");
        }
    } else if (year >= 1970 && year <= vx_Time::max_year) {
        if (month < 1 || month > 12)
            throw_arg("month argument is invalid");
        if (day < 1 || day > 31)
            throw_arg("day argument is invalid");
    } else {
        throw_arg("Year argument is invalid");
    }
    // The cast folds two tests into one: a negative hour such as -1 becomes 65535 and fails the
    // upper limit.
    if (static_cast<unsigned short>(hour) >= 24)
        throw_arg("hour argument is invalid");
    if (static_cast<unsigned short>(minute) >= 60)
        throw_arg("minute argument is invalid");
    if (static_cast<unsigned short>(second) >= 60)
        throw_arg("second argument is invalid");
    if (static_cast<unsigned short>(milli) >= 1000)
        throw_arg("milli_second argument is invalid");
    if ((month == 2 && day >= 30) || ((month == 4 || month == 6 || month == 9 || month == 11) && day >= 31) ||
        (month == 2 && day >= 29 && !is_leap_year(static_cast<unsigned short>(year))))
        throw_arg("day argument is invalid");
}

// dst_mode < 0: fields are standard time and the given hour is kept when
// summer time applies; otherwise the DST flag to normalise with.
void vx_Time::_build(short year, short month, short day, short hour, short minute, short second, short milli,
                     bool gmt, int dst_mode)
{
    check_components(year, month, day, hour, minute, second, milli);
    _get_time_zone();
    memset(&tm_, 0, sizeof tm_);
    tm_.tm_year = year - 1900;
    tm_.tm_mon = month - 1;
    tm_.tm_mday = day;
    tm_.tm_hour = hour;
    tm_.tm_min = minute;
    tm_.tm_sec = second;
    tm_.tm_isdst = dst_mode > 0 ? 1 : 0;
    milli_ = static_cast<uint16_t>(milli);
    gmt_ = gmt;
    dst_in_effect_ = 0;
    if (year == 0 && month == 0 && day == 0)
        return;
    // A year 0 value is stored as given, since mktime and timegm would read it as a real date and
    // normalise its zero month and day.
    if (year == 0)
        return;
    if (gmt) {
        struct tm t = tm_;
        time_t s = timegm(&t);
        _my_gmttime(&s, &tm_);
        return;
    }
    struct tm given = tm_;
    // This call reads the fields as standard time, so 12:00 in summer comes back as 13:00 with
    // tm_isdst 1. The second run below, with tm_isdst 1 set on the given fields, yields 12:00
    // summer time.
    mktime(&tm_);
    if (dst_mode < 0 && tm_.tm_isdst > 0) {
        // Summer time: keep the hour that was given, as summer time. An hour
        // the change skips at the start of a day would fall back into the
        // day before; it stays the first hour after the gap instead.
        struct tm standard = tm_;
        tm_ = given;
        tm_.tm_isdst = 1;
        mktime(&tm_);
        // For a change from 00:00 to 01:00, a given 00:30 read as summer time becomes 23:30 of the
        // day before. The first result, 01:30, is used instead.
        if (tm_.tm_mday != given.tm_mday)
            tm_ = standard;
    }
    dst_in_effect_ = tm_.tm_isdst > 0 ? static_cast<uint16_t>(tm_.tm_isdst) : 0;
}

vx_Time::vx_Time(short year, short month, short day, short hour, short minute, short second, short milli,
                 bool gmt)
    : milli_(0), gmt_(false), tz_offset_(0), dst_in_effect_(0)
{
    _build(year, month, day, hour, minute, second, milli, gmt, -1);
}

vx_Time::vx_Time(short year, short month, short day, short hour, short minute, short second, short milli,
                 bool gmt, bool dst)
    : milli_(0), gmt_(false), tz_offset_(0), dst_in_effect_(0)
{
    _build(year, month, day, hour, minute, second, milli, gmt, dst ? 1 : 0);
}

// Reads the same clock fields again with a fixed summer-time flag, so the hour can move: 12:00 on
// a summer-time day becomes 13:00 when dst is false. A GMT value keeps its hour.
void vx_Time::adjust_dstflag(bool dst)
{
    vx_Time t(static_cast<short>(get_year()), static_cast<short>(get_month()), static_cast<short>(get_day()),
              static_cast<short>(get_hour()), static_cast<short>(get_minute()), static_cast<short>(get_second()),
              static_cast<short>(get_milli_second()), gmt_, dst);
    *this = t;
}

// The single setters do not normalise: weekday, day of year and summer-time flag keep their old
// values.
void vx_Time::set_year(short y)
{
    if (y < 1970 && y != 0)
        throw_arg("year argument is invalid");
    tm_.tm_year = y - 1900;
}

// The new month is checked against the day now stored, so moving from 31 January to April throws.
// Set a day that fits first; the string setters use day 1.
void vx_Time::set_month(short m)
{
    int d = tm_.tm_mday;
    if (m < 1 || m > 12 || ((m == 9 || m == 11) && d >= 31) || (m == 2 && d >= 30) ||
        ((m == 4 || m == 6) && d >= 31) || (m == 2 && d >= 29 && !is_leap_year(get_year())))
        throw_arg("month argument is invalid");
    tm_.tm_mon = m - 1;
}

void vx_Time::set_day(short d)
{
    int m = tm_.tm_mon + 1;
    if (d < 1 || d > 31 || (m == 2 && d >= 30) || ((m == 4 || m == 6 || m == 9 || m == 11) && d >= 31) ||
        (m == 2 && d >= 29 && !is_leap_year(get_year())))
        throw_arg("day argument is invalid");
    tm_.tm_mday = d;
}

void vx_Time::set_hour(short h)
{
    if (static_cast<unsigned short>(h) >= 24)
        throw_arg("hour argument is invalid");
    tm_.tm_hour = h;
}

void vx_Time::set_minute(short m)
{
    if (static_cast<unsigned short>(m) >= 60)
        throw_arg("minute argument is invalid");
    tm_.tm_min = m;
}

void vx_Time::set_second(short s)
{
    if (static_cast<unsigned short>(s) >= 60)
        throw_arg("second argument is invalid");
    tm_.tm_sec = s;
}

void vx_Time::set_milli_second(short ms)
{
    if (static_cast<unsigned short>(ms) >= 1000)
        throw_arg("milli_second argument is invalid");
    milli_ = static_cast<uint16_t>(ms);
}

// The clock read for log records: many come within one second, and the
// local fields of a second stay the same while the zone tzset last set
// stays (its offset, summer-time switch and names are compared).
static void local_now(time_t now, struct tm* out)
{
    struct last_second {
        time_t second = -1;
        long zone = 0;
        int summer = 0;
        const char* names[2] = {nullptr, nullptr};
        struct tm fields = {};
    };
    // One copy per thread, so no lock is needed. The names start as null, so the first call in a
    // thread does not match and fills the cache.
    thread_local last_second c;
    if (c.second == now && c.zone == timezone && c.summer == daylight && c.names[0] == tzname[0] &&
        c.names[1] == tzname[1]) {
        *out = c.fields;
        return;
    }
    localtime_r(&now, out);
    c.second = now;
    c.zone = timezone;
    c.summer = daylight;
    c.names[0] = tzname[0];
    c.names[1] = tzname[1];
    c.fields = *out;
}

void vx_Time::get_current_time()
{
    _get_time_zone();
    time_t now = time(nullptr);
    local_now(now, &tm_);
    gmt_ = false;
    dst_in_effect_ = tm_.tm_isdst > 0 ? static_cast<uint16_t>(tm_.tm_isdst) : 0;
}

void vx_Time::get_GMT_time()
{
    _get_time_zone();
    time_t now = time(nullptr);
    _my_gmttime(&now, &tm_);
    gmt_ = true;
    dst_in_effect_ = 0;
}

time_t vx_Time::_mktime_local() const
{
    struct tm t = tm_;
    return mktime(&t);
}

void vx_Time::local_to_GMT()
{
    if (gmt_)
        return;
    // A zero value is no point in time, so only the mode changes; mktime would turn it into a real
    // date.
    if (is_zero()) {
        gmt_ = true;
        return;
    }
    time_t s = _mktime_local();
    _my_gmttime(&s, &tm_);
    gmt_ = true;
    dst_in_effect_ = 0;
}

void vx_Time::GMT_to_local()
{
    if (!gmt_)
        return;
    if (is_zero()) {
        gmt_ = false;
        return;
    }
    struct tm t = tm_;
    time_t s = timegm(&t);
    _my_localtime(&s, &tm_);
    gmt_ = false;
    dst_in_effect_ = tm_.tm_isdst > 0 ? static_cast<uint16_t>(tm_.tm_isdst) : 0;
}

long vx_Time::get_time_t() const
{
    if (!gmt_)
        return static_cast<long>(_mktime_local());
    struct tm t = tm_;
    return static_cast<long>(timegm(&t));
}

// A copy of other is brought to this object's mode, then fields are compared from year down to
// second. Milliseconds do not count, so times 800 ms apart within one second give 0.
int vx_Time::compare_time(const vx_Time& other) const
{
    vx_Time o(other);
    if (o.gmt_ != gmt_) {
        if (gmt_)
            o.local_to_GMT();
        else
            o.GMT_to_local();
    }
    const int a[6] = {get_year(), get_month(), get_day(), get_hour(), get_minute(), get_second()};
    const int b[6] = {o.get_year(), o.get_month(), o.get_day(), o.get_hour(), o.get_minute(), o.get_second()};
    for (int i = 0; i < 6; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Only the difference between two results matters. The divisions count the leap days of earlier
// years, and that of y itself is added after February: within 2024, March 1 is 59 + 1 + 1 = 61 and
// February 28 is 31 + 28 = 59, a gap of 2.
static long long day_number(int y, int m, int d)
{
    long long n = 365LL * y + (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400;
    if (m >= 1 && m <= 12)
        n += days_before_month[m - 1];
    n += d;
    if (m > 2 && is_leap_year(static_cast<unsigned short>(y)))
        n += 1;
    return n;
}

int vx_Time::get_day_gap(const vx_Time& other) const
{
    return static_cast<int>(day_number(get_year(), get_month(), get_day()) -
                            day_number(other.get_year(), other.get_month(), other.get_day()));
}

// Days are moved on the calendar so the time of day stays the same across a
// change of summer time.
static vx_Time shift_days(const vx_Time& t, unsigned n_day, bool forward)
{
    if (n_day >= 24856)
        throw VXX_illegal_argument("n_day argument is too big", 0);
    vx_Time copy(t);
    // The shift is done in local time even for a GMT value, so it is the local hour that stays the
    // same; the result goes back to GMT at the end.
    bool gmt = t.is_GMT_time_mode();
    if (gmt)
        copy.GMT_to_local();
    struct tm c = copy._calendar();
    struct tm probe = c;
    long long seconds = static_cast<long long>(mktime(&probe));
    long long delta = static_cast<long long>(n_day) * 86400LL;
    // Going back past the start of 1970 is refused as well: with seconds at 172800, two days back
    // are allowed and three are not.
    if (forward ? (max_seconds - seconds < delta) : (seconds < delta))
        throw VXX_illegal_argument("n_day argument is too big", 0);
    c.tm_mday += forward ? static_cast<int>(n_day) : -static_cast<int>(n_day);
    // mktime carries the day over, so 31 January plus 1 is day 32 and becomes 1 February. With -1
    // it works out for itself whether summer time applies on the new day.
    c.tm_isdst = -1;
    time_t s = mktime(&c);
    vx_Time moved(static_cast<long>(s));
    // The constructor from seconds sets milliseconds to 0, so they are put back.
    moved.set_milli_second(static_cast<short>(t.get_milli_second()));
    if (gmt)
        moved.local_to_GMT();
    return vx_Time(moved);
}

vx_Time operator+(const vx_Time& t, unsigned n_day) { return shift_days(t, n_day, true); }
vx_Time operator-(const vx_Time& t, unsigned n_day) { return shift_days(t, n_day, false); }

unsigned short operator-(const vx_Time& a, const vx_Time& b)
{
    // Wall-clock difference: a day across a change of summer time is still a day.
    struct tm ta = a.tm_, tb = b.tm_;
    // Only full 24-hour spans count, the sign is dropped and the result stops at 65535. From the
    // 1st at 23:00 to the 3rd at 22:00 is 47 hours, so 1 day, where get_day_gap counts 2.
    long long sa = static_cast<long long>(timegm(&ta));
    long long sb = static_cast<long long>(timegm(&tb));
    long long diff = sa > sb ? sa - sb : sb - sa;
    long long days = diff / 86400;
    return static_cast<unsigned short>(days > 65535 ? 65535 : days);
}

// Adds field by field, which suits one date and one amount with year 0. The sums for month and day
// have to be at least 1, otherwise the setters throw. The result keeps the mode of a.
vx_Time operator+(const vx_Time& a, const vx_Time& b)
{
    uint16_t ms = static_cast<uint16_t>(a.get_milli_second() + b.get_milli_second());
    uint16_t sec = static_cast<uint16_t>(a.get_second() + b.get_second());
    uint16_t min = static_cast<uint16_t>(a.get_minute() + b.get_minute());
    uint16_t hour = static_cast<uint16_t>(a.get_hour() + b.get_hour());
    uint16_t day = static_cast<uint16_t>(a.get_day() + b.get_day());
    uint16_t mon = static_cast<uint16_t>(a.get_month() + b.get_month());
    uint16_t year = static_cast<uint16_t>(a.get_year() + b.get_year());
    if (ms >= 1000) { ms -= 1000; sec++; }
    if (sec >= 60) { sec -= 60; min++; }
    if (min >= 60) { min -= 60; hour++; }
    if (hour >= 24) { hour -= 24; day++; }
    if (mon > 12) { mon -= 12; year++; }
    // Two passes, since a day carry can overflow the next month too: 2023/01/31 plus 31 days is
    // day 62, then 31 February, then 3 March.
    for (int pass = 0; pass < 2; ++pass) {
        if (day <= 28)
            continue;
        bool leap = is_leap_year(year);
        if (leap && mon == 2) {
            if (day >= 30) { day -= 29; mon++; }
        } else if ((mon == 1 || mon == 3 || mon == 5 || mon == 7 || mon == 8 || mon == 10 || mon == 12) && day >= 32) {
            day -= 31; mon++;
        } else if (mon == 2 && !leap) {
            day -= 28; mon++;
        } else if ((mon == 4 || mon == 6 || mon == 9 || mon == 11) && day >= 31) {
            day -= 30; mon++;
        }
    }
    if (mon > 12) { mon -= 12; year++; }
    vx_Time r(a);
    // Resetting the fields leaves day 0, so set_month cannot refuse the new month because of a's
    // day.
    r.set_zero();
    r.set_year(static_cast<short>(year));
    r.set_month(static_cast<short>(mon));
    r.set_day(static_cast<short>(day));
    r.set_hour(static_cast<short>(hour));
    r.set_minute(static_cast<short>(min));
    r.set_second(static_cast<short>(sec));
    r.set_milli_second(static_cast<short>(ms));
    return r;
}

// Fixed-width fields written digit by digit: these run for every log record.
static char* put_digits(char* p, unsigned v, int width)
{
    // Filled from the right with leading zeros, so 7 in width 2 gives 07. No terminator is
    // written; the caller adds it at the returned position.
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

static char* put_date(char* p, const vx_Time& t)
{
    p = put_digits(p, t.get_year() % 10000u, 4);
    *p++ = '/';
    p = put_digits(p, t.get_month() % 100u, 2);
    *p++ = '/';
    return put_digits(p, t.get_day() % 100u, 2);
}

static char* put_clock(char* p, const vx_Time& t)
{
    p = put_digits(p, t.get_hour() % 100u, 2);
    *p++ = ':';
    p = put_digits(p, t.get_minute() % 100u, 2);
    *p++ = ':';
    return put_digits(p, t.get_second() % 100u, 2);
}

void vx_Time::print_out(char* buf, unsigned size) const
{
    // The 20 bytes are 10 for the date, 1 space, 8 for the clock and the terminator. A smaller
    // buffer is left untouched.
    if (!buf || size < 20)
        return;
    char* p = put_date(buf, *this);
    *p++ = ' ';
    *put_clock(p, *this) = '\0';
}

void vx_Time::print_date_out(char* buf, unsigned size) const
{
    if (!buf || size < 11)
        return;
    *put_date(buf, *this) = '\0';
}

void vx_Time::print_time_out(char* buf, unsigned size) const
{
    if (!buf || size < 9)
        return;
    *put_clock(buf, *this) = '\0';
}

// Takes text such as 2024/03/01 12:00:00:250 as local time, or 2024/03/01 12:00:00 GMT+08:00 as
// time in the given zone. Null or a wrong shape gives the zero value. A field out of range throws
// and leaves this object unchanged, because the setters work on a copy.
void vx_Time::set_to_string_value(const char* s)
{
    size_t n = s ? strlen(s) : 0;
    if (n < 19 || s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
        set_zero();
        return;
    }
    bool has_gmt = n >= 29 && strncmp(s + 20, "GMT", 3) == 0;
    int source_offset = 0;
    if (has_gmt) {
        char hours[4] = {s[23], s[24], s[25], 0};
        // Minutes west of Greenwich, with the sign turned to match tz_offset_: GMT+08 gives -480.
        source_offset = -60 * atoi(hours);
    }
    unsigned f[7] = {0, 0, 0, 0, 0, 0, 0};
    int got = sscanf(s, "%u/%u/%u %u:%u:%u:%u", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    vx_Time work(*this);
    // The day is reset first so a valid new month is not refused because of
    // the old day.
    work.tm_.tm_mday = 1;
    work.set_year(static_cast<short>(f[0]));
    work.set_month(static_cast<short>(f[1]));
    work.set_day(static_cast<short>(f[2]));
    if (got >= 4) {
        work.set_hour(static_cast<short>(f[3]));
        work.set_minute(static_cast<short>(f[4]));
        work.set_second(static_cast<short>(f[5]));
    }
    if (got == 7)
        work.set_milli_second(static_cast<short>(f[6]));
    if (!has_gmt) {
        vx_Time r(static_cast<short>(work.get_year()), static_cast<short>(work.get_month()),
                  static_cast<short>(work.get_day()), static_cast<short>(work.get_hour()),
                  static_cast<short>(work.get_minute()), static_cast<short>(work.get_second()),
                  static_cast<short>(work.get_milli_second()), false);
        *this = r;
        return;
    }
    _get_time_zone();
    struct tm t = work.tm_;
    // tz_offset_ leaves out summer time, so mktime has to read the fields as standard time too. In
    // a UTC-5 zone, 12:00 GMT+08 is first read as 17:00 GMT; -480 - 300 = -780 minutes then bring
    // it to 04:00 GMT, the instant meant.
    t.tm_isdst = 0;
    long long seconds = static_cast<long long>(mktime(&t)) + static_cast<long long>(source_offset - tz_offset_) * 60;
    *this = vx_Time(static_cast<long>(seconds));
}

void vx_Time::set_date_to_string_value(const char* s)
{
    // A wrong shape clears the whole value, clock included. Valid text replaces the date only:
    // clock, milliseconds and mode stay, and the fields are not normalised.
    if (!s || strlen(s) != 10 || s[4] != '/' || s[7] != '/') {
        set_zero();
        return;
    }
    unsigned y = 0, m = 0, d = 0;
    if (sscanf(s, "%u/%u/%u", &y, &m, &d) != 3) {
        set_zero();
        return;
    }
    vx_Time work(*this);
    work.tm_.tm_mday = 1;
    work.set_year(static_cast<short>(y));
    work.set_month(static_cast<short>(m));
    work.set_day(static_cast<short>(d));
    *this = work;
}

// Replaces the clock fields and keeps date and milliseconds, but text of the wrong shape clears
// the date as well.
void vx_Time::set_time_to_string_value(const char* s)
{
    if (!s || strlen(s) != 8 || s[2] != ':' || s[5] != ':') {
        set_zero();
        return;
    }
    unsigned h = 0, m = 0, sec = 0;
    if (sscanf(s, "%u:%u:%u", &h, &m, &sec) != 3) {
        set_zero();
        return;
    }
    vx_Time work(*this);
    work.set_hour(static_cast<short>(h));
    work.set_minute(static_cast<short>(m));
    work.set_second(static_cast<short>(sec));
    *this = work;
}
