/*
 * Calendar times are checked for range errors, day arithmetic, text parsing, printing and zone
 * changes. Results depend on the process time zone, so tests that need a certain zone call
 * pin_tz() before building a time; the setting stays in force for whatever runs next. Two helpers
 * turn a time into text and a thrown argument error into its message, which lets most cases be
 * plain string comparisons.
 */
#include "jtest.h"
#include "vx_exception.h"
#include "vx_time.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

// The buffer starts empty, so a print_out() that writes nothing gives an empty text instead of
// stray bytes.
static std::string text(const vx_Time& t)
{
    char buf[32] = "";
    t.print_out(buf, sizeof buf);
    return buf;
}

// Takes a plain function pointer, which lambdas without captures convert to. No exception gives an
// empty text; an exception of another type passes through and fails the test.
static std::string thrown(void (*fn)())
{
    try {
        fn();
    } catch (const VXX_illegal_argument& e) {
        return e.get_message();
    }
    return "";
}

TEST(Time, ComponentChecks)
{
    jtest::pin_tz("UTC");
    EXPECT_NO_THROW(vx_Time(2004, 2, 29, 0, 0, 0, 0, false));
    EXPECT_EQ(thrown([] { vx_Time(2003, 2, 29, 0, 0, 0, 0, false); }), "day argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(1969, 1, 1, 0, 0, 0, 0, false); }), "Year argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(2004, 13, 1, 0, 0, 0, 0, false); }), "month argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(2004, 4, 31, 0, 0, 0, 0, false); }), "day argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(2004, 4, 1, 24, 0, 0, 0, false); }), "hour argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(2004, 4, 1, 0, 60, 0, 0, false); }), "minute argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(2004, 4, 1, 0, 0, 60, 0, false); }), "second argument is invalid");
    EXPECT_EQ(thrown([] { vx_Time(2004, 4, 1, 0, 0, 0, 1000, false); }), "milli_second argument is invalid");
    // Zero in all fields is accepted although month 0 and day 0 are outside the calendar: it is
    // the zero time, equal in print to a default-built one.
    EXPECT_EQ(text(vx_Time(0, 0, 0, 0, 0, 0, 0, false)), "0000/00/00 00:00:00");
    EXPECT_EQ(text(vx_Time()), "0000/00/00 00:00:00");
}

TEST(Time, BeyondYear2037)
{
    jtest::pin_tz("UTC");
    // One second past the range of a signed 32-bit time: 2147483648 is 2 to the power 31.
    vx_Time t(2038, 1, 19, 3, 14, 8, 0, false);
    EXPECT_EQ(text(t), "2038/01/19 03:14:08");
    EXPECT_EQ(t.get_time_t(), 2147483648L);
    vx_Time later = t + 365u;
    EXPECT_EQ(later.get_year(), 2039);
    EXPECT_EQ(later.get_day_gap(t), 365);
}

TEST(Time, SettersRefuseAndKeepValue)
{
    vx_Time t(2003, 1, 31, 0, 0, 0, 0, false);
    // 31 January cannot become 31 February. The setter throws before changing anything, so the
    // month is still 1.
    EXPECT_THROW(t.set_month(2), VXX_illegal_argument);
    EXPECT_EQ(t.get_month(), 1);
    EXPECT_THROW(t.set_year(1969), VXX_illegal_argument);
    EXPECT_EQ(t.get_year(), 2003);
}

TEST(Time, SummerTimeKeepsGivenHour)
{
    jtest::pin_tz("EST5EDT,M3.2.0,M11.1.0");
    vx_Time t(2002, 7, 1, 12, 0, 0, 0, false);
    EXPECT_EQ(t.get_hour(), 12);
    EXPECT_EQ(t.get_dst_in_effect(), 1);
    // Half an hour before midnight exposes a wrong offset: read as standard time, it would print
    // as 00:30 on the next day.
    vx_Time late(2002, 7, 1, 23, 30, 0, 0, false);
    EXPECT_EQ(text(late), "2002/07/01 23:30:00");
}

TEST(Time, DayGapsAcrossDaylightSavingChange)
{
    jtest::pin_tz("EST5EDT,M4.1.0,M10.5.0");
    // Summer time starts 2002-04-07 02:00: that day has 23 hours.
    vx_Time before(2002, 4, 6, 0, 0, 0, 0, false);
    vx_Time after(2002, 4, 8, 0, 0, 0, 0, false);
    // The two midnights are 47 hours apart, yet they count as 2 days. The operator ignores
    // direction, while get_day_gap() further down is signed.
    EXPECT_EQ(after - before, 2);
    EXPECT_EQ(before - after, 2);
    EXPECT_EQ(after.get_day_gap(before), 2);
    // Shifting moves the calendar day and keeps the hour. Adding 48 hours instead would end at
    // 01:00 on 8 April.
    vx_Time moved = before + 2u;
    EXPECT_EQ(text(moved), "2002/04/08 00:00:00");
    vx_Time back = after - 2u;
    EXPECT_EQ(text(back), "2002/04/06 00:00:00");

    vx_Time a(2004, 3, 1, 0, 0, 0, 0, false), b(2003, 12, 31, 0, 0, 0, 0, false);
    // From 31 December to 1 March of a leap year: 1 day to New Year, 31 for January and 29 for
    // February make 61.
    EXPECT_EQ(a.get_day_gap(b), 61);
    EXPECT_EQ(b.get_day_gap(a), -61);
}

// Where summer time starts at midnight, midnight of that day does not exist:
// a time built for it stays on its own day, the first hour after the gap.
TEST(Time, MidnightThatSummerTimeSkipsStaysOnItsDay)
{
    struct Case {
        const char* zone;
        short y, m, d;
    } cases[] = {
        {"<-04>4<-03>,M9.1.0/0,M4.1.0/0", 2026, 9, 6},
        {"<-04>4<-03>,M9.1.0/0,M4.1.0/0", 2027, 9, 5},
        {"<-03>3<-02>,M3.5.0/0,M10.5.0/1", 2028, 3, 26},
    };
    for (const Case& c : cases) {
        jtest::pin_tz(c.zone);
        // Asks for the hour that does not exist. Falling back by an hour would give 23:00 on the
        // day before, and the day check would fail.
        vx_Time day(c.y, c.m, c.d, 0, 0, 0, 0, false);
        EXPECT_EQ(day.get_day(), c.d) << c.zone << " " << text(day);
        vx_Time next(c.y, c.m, static_cast<short>(c.d + 1), 0, 0, 0, 0, false);
        // The gap stays 1 although the shortened day has only 23 hours.
        EXPECT_EQ(next.get_day_gap(day), 1) << c.zone << " " << text(day);
        vx_Time noon(c.y, c.m, c.d, 12, 0, 0, 0, false);
        // Position 11 is where the clock part begins, after the ten characters of the date and a
        // space.
        EXPECT_EQ(text(noon).substr(11), "12:00:00");
    }
}

TEST(Time, DayShiftLimits)
{
    jtest::pin_tz("UTC");
    vx_Time t(2004, 5, 5, 10, 0, 0, 0, false);
    EXPECT_EQ(text(t - 0u), text(t));
    // 24856 days are 2147558400 seconds, more than a signed 32-bit number holds (2147483647). The
    // next check is refused for going back before 1970.
    EXPECT_EQ(thrown([] { vx_Time x(2004, 5, 5, 10, 0, 0, 0, false); (void)(x + 24856u); }),
              "n_day argument is too big");
    EXPECT_EQ(thrown([] { vx_Time x(1970, 1, 5, 10, 0, 0, 0, false); (void)(x - 10u); }),
              "n_day argument is too big");
}

TEST(Time, ReadingTexts)
{
    jtest::pin_tz("UTC");
    vx_Time t;
    t.set_to_string_value("2002/11/28 09:58:08:123");
    EXPECT_EQ(text(t), "2002/11/28 09:58:08");
    EXPECT_EQ(t.get_milli_second(), 123);
    // A text without milliseconds leaves the earlier 123 in place.
    t.set_to_string_value("2002/11/28 09:58:08");
    EXPECT_EQ(t.get_milli_second(), 123);
    // Wrong separators and a null text both reset the value to the zero time; neither throws.
    t.set_to_string_value("2002-11-28 09:58:08");
    EXPECT_EQ(text(t), "0000/00/00 00:00:00");
    t.set_to_string_value(nullptr);
    EXPECT_EQ(text(t), "0000/00/00 00:00:00");

    // The zone in the text is converted to the local one: 09:58:08 at nine hours east is 00:58:08
    // in UTC.
    t.set_to_string_value("2002/11/28 09:58:08 GMT+09:00");
    EXPECT_EQ(text(t), "2002/11/28 00:58:08");

    vx_Time d(2004, 1, 31, 5, 6, 7, 0, false);
    d.set_date_to_string_value("2004/02/29");
    EXPECT_EQ(text(d), "2004/02/29 05:06:07");
    d.set_time_to_string_value("23:59:58");
    EXPECT_EQ(text(d), "2004/02/29 23:59:58");
    // A malformed clock text clears the date as well, not just the time of day.
    d.set_time_to_string_value("23-59-58");
    EXPECT_TRUE(d.is_zero());
}

TEST(Time, GmtTextUnderEastZone)
{
    // POSIX zone strings count west as positive, so JST-9 lies nine hours east of Greenwich. The
    // offset checked at the end has the same sign, in minutes: -9 * 60 = -540.
    jtest::pin_tz("JST-9");
    vx_Time t;
    t.set_to_string_value("2002/11/28 09:58:08 GMT+09:00");
    EXPECT_EQ(text(t), "2002/11/28 09:58:08");
    vx_Time g(t);
    g.local_to_GMT();
    EXPECT_EQ(text(g), "2002/11/28 00:58:08");
    // Switching to GMT changes the fields but not the moment, so both compare equal.
    EXPECT_EQ(g.compare_time(t), 0);
    g.GMT_to_local();
    EXPECT_EQ(text(g), "2002/11/28 09:58:08");
    EXPECT_EQ(t.get_time_zone_offset(), -540);
}

TEST(Time, PrintingAndComparison)
{
    vx_Time t(2002, 11, 28, 9, 58, 8, 250, false);
    // The text has 19 characters and needs 20 bytes with its terminator. A buffer that is too
    // small is left untouched, not filled with a cut-off text.
    char small[19];
    memset(small, 'z', sizeof small);
    t.print_out(small, 19);
    EXPECT_EQ(small[0], 'z');
    char ok[20];
    t.print_out(ok, 20);
    EXPECT_STREQ(ok, "2002/11/28 09:58:08");
    char date[11], clock[9];
    t.print_date_out(date, sizeof date);
    t.print_time_out(clock, sizeof clock);
    EXPECT_STREQ(date, "2002/11/28");
    EXPECT_STREQ(clock, "09:58:08");

    vx_Time u(2002, 11, 28, 9, 58, 8, 999, false);
    // Comparison stops at whole seconds: 250 and 999 milliseconds count as equal.
    EXPECT_EQ(t.compare_time(u), 0);
    vx_Time v;
    v = t;
    EXPECT_EQ(v.get_milli_second(), 250);
    EXPECT_LT(vx_Time(2002, 11, 28, 9, 58, 7, 0, false), t);

    // The second operand acts as a duration of one day and one millisecond. 999 + 1 carries
    // through to midnight, and 31 January becomes 1 February.
    vx_Time sum = vx_Time(2004, 1, 30, 23, 59, 59, 999, false) + vx_Time(0, 0, 1, 0, 0, 0, 1, false);
    EXPECT_EQ(text(sum), "2004/02/01 00:00:00");
}

// The current time read again within one second after the zone changed is
// in the new zone: the fields of a second are reused only while the zone
// stays the same.
TEST(Time, CurrentTimeFollowsAZoneChangeWithinTheSecond)
{
    struct zone {
        const char* tz;
        long offset;  // seconds east of UTC
    };
    const zone zones[] = {{"UTC", 0}, {"JST-9", 9 * 3600}, {"EST5", -5 * 3600}, {"UTC", 0}, {"<+0530>-5:30", 19800}};
    // Reuse within a second is tested only if the zones are read before the clock ticks. A pass
    // that crosses a second is repeated, up to five times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t start = time(nullptr);
        for (const zone& z : zones) {
            jtest::pin_tz(z.tz);
            vx_Time t;
            t.get_current_time();
            time_t now = time(nullptr);
            // The fields, read as UTC, lie the zone's offset ahead of the clock.
            vx_Time as_utc(t.get_year(), t.get_month(), t.get_day(), t.get_hour(), t.get_minute(), t.get_second(),
                           0, true);
            long ahead = static_cast<long>(as_utc.get_time_t() - now);
            // Allows one second, because the clock may tick between the two readings.
            EXPECT_LE(std::labs(ahead - z.offset), 1) << z.tz;
        }
        if (time(nullptr) == start)
            break;  // every zone was read within one second
    }
    jtest::pin_tz("UTC");
}
