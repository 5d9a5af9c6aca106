// Broken-down date and time to the millisecond, in local time or GMT.
#ifndef VX_TIME_H
#define VX_TIME_H

#include <cstdint>
#include <ctime>

// Holds a calendar time as a struct tm plus milliseconds, a flag for GMT or local time, a zone
// offset and a daylight-saving value. The getters turn the tm conventions into ordinary numbers.
// The comparison operators all reduce to the sign of compare_time, so they cannot disagree with
// one another. A special zero value, recognised by is_zero, lies outside the real calendar.
bool is_leap_year(unsigned short year);

class vx_Time {
public:
    // Years the value accepts; the seconds count is 64-bit.
    static const short max_year = 9999;

    vx_Time();
    // Explicit, so that a plain number in a comparison or a sum is not silently turned into a
    // time.
    explicit vx_Time(long t);
    vx_Time(const vx_Time& other);
    vx_Time(short year, short month, short day, short hour, short minute, short second,
            short milli_second, bool gmt);
    vx_Time(short year, short month, short day, short hour, short minute, short second,
            short milli_second, bool gmt, bool dst);
    vx_Time& operator=(const vx_Time& other);

    void adjust_dstflag(bool dst);

    // tm counts years from 1900: a stored 100 reads as 2000.
    unsigned short get_year() const { return static_cast<unsigned short>(tm_.tm_year + 1900); }
    // tm counts months from 0: a stored 0 reads as 1.
    unsigned short get_month() const { return static_cast<unsigned short>(tm_.tm_mon + 1); }
    unsigned short get_day() const { return static_cast<unsigned short>(tm_.tm_mday); }
    unsigned short get_hour() const { return static_cast<unsigned short>(tm_.tm_hour); }
    unsigned short get_minute() const { return static_cast<unsigned short>(tm_.tm_min); }
    unsigned short get_second() const { return static_cast<unsigned short>(tm_.tm_sec); }
    unsigned short get_milli_second() const { return milli_; }
    bool is_GMT_time_mode() const { return gmt_; }
    short get_time_zone_offset() const { return tz_offset_; }  // minutes west of GMT
    unsigned short get_dst_in_effect() const { return dst_in_effect_; }

    void set_year(short y);
    void set_month(short m);
    void set_day(short d);
    void set_hour(short h);
    void set_minute(short m);
    void set_second(short s);
    void set_milli_second(short ms);

    void get_current_time();
    void get_GMT_time();
    void local_to_GMT();
    void GMT_to_local();
    long get_time_t() const;

    int compare_time(const vx_Time& other) const;
    int get_day_gap(const vx_Time& other) const;

    bool operator==(const vx_Time& o) const { return compare_time(o) == 0; }
    bool operator!=(const vx_Time& o) const { return compare_time(o) != 0; }
    bool operator<(const vx_Time& o) const { return compare_time(o) < 0; }
    bool operator>(const vx_Time& o) const { return compare_time(o) > 0; }
    bool operator<=(const vx_Time& o) const { return compare_time(o) <= 0; }
    bool operator>=(const vx_Time& o) const { return compare_time(o) >= 0; }

    void print_out(char* buf, unsigned size) const;
    void print_date_out(char* buf, unsigned size) const;
    void print_time_out(char* buf, unsigned size) const;
    void set_to_string_value(const char* s);
    void set_date_to_string_value(const char* s);
    void set_time_to_string_value(const char* s);
    void set_zero();
    // These are the stored values for which the getters give year, month and day 0: -1900 + 1900,
    // -1 + 1 and 0. Real dates have no month 0 or day 0, so none can match. The time of day is not
    // looked at.
    bool is_zero() const { return tm_.tm_year == -1900 && tm_.tm_mon == -1 && tm_.tm_mday == 0; }

    void _get_time_zone();
    static void _my_localtime(const time_t* t, struct tm* out);
    static void _my_gmttime(const time_t* t, struct tm* out);

    // This is a reference into the object, so it shows later changes and must not outlive the
    // value.
    const struct tm& _calendar() const { return tm_; }

private:
    friend vx_Time operator+(const vx_Time& t, unsigned n_day);
    friend vx_Time operator-(const vx_Time& t, unsigned n_day);
    // The result is unsigned and 16 bits wide: it carries no sign and cannot exceed 65535.
    friend unsigned short operator-(const vx_Time& a, const vx_Time& b);
    friend vx_Time operator+(const vx_Time& a, const vx_Time& b);
    void _build(short year, short month, short day, short hour, short minute, short second,
                short milli_second, bool gmt, int dst_mode);
    time_t _mktime_local() const;

    struct tm tm_;
    // Kept beside tm_ because struct tm stops at whole seconds.
    uint16_t milli_;
    bool gmt_;
    int16_t tz_offset_;
    uint16_t dst_in_effect_;
};

vx_Time operator+(const vx_Time& t, unsigned n_day);
vx_Time operator-(const vx_Time& t, unsigned n_day);
unsigned short operator-(const vx_Time& a, const vx_Time& b);
vx_Time operator+(const vx_Time& a, const vx_Time& b);

#endif
