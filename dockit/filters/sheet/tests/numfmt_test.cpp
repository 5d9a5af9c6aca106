// Rendered texts of number-format codes: (format, value, code page, flags) -> exact bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "dxsheet/numfmt.h"

namespace {

// Pins the exact bytes that FormatString writes for a format code, a value, a code page and flags.
// Most tests fill a table of rows and pass it to runTable, which renders each row and compares the
// text; the others call render or FormatString directly to check a length, an inequality or a long
// run of dates. Expected texts are bytes in the row's own code page, so East Asian results are
// spelled in hex escapes. The tests share no state and can run in any order.
struct Case {
  const char *fmt;
  double value;
  int cp;
  unsigned flags;
  const char *want;
};

// The return value must be 0 even for values that render as "#####", so that text is a normal
// result here and not an error. The code page comes before the flags in this signature, but
// FormatString takes the flags first.
std::string render(const char *fmt, double v, int cp = 1252, unsigned flags = 0) {
  char out[DXSHEET_FORMAT_OUT_MAX];
  // With the buffer full of a non-zero byte, a zero found afterwards must have been written by
  // FormatString.
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(FormatString(fmt, out, v, flags, cp), 0);
  EXPECT_NE(std::memchr(out, 0, sizeof out), nullptr);
  return out;
}

void runTable(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case &c = cases[i];
    // A non-fatal check, so one wrong row does not hide the rows after it; the message names the
    // row because the line number is the same for all of them.
    EXPECT_EQ(render(c.fmt, c.value, c.cp, c.flags), std::string(c.want))
        << "format [" << c.fmt << "] value " << c.value << " code page " << c.cp;
  }
}

// The count comes from sizeof, so t must be a real array; a pointer would give a wrong count.
#define TABLE(t) runTable(t, sizeof(t) / sizeof(t[0]))

// Pi is cut to ten significant digits, 3.141592654. Small values switch form by their digits:
// 0.00001 stays plain while 0.0000123456 turns scientific.
TEST(NumFmtGeneral, TenSignificantDigitsAndScientificEnds) {
  const Case t[] = {
      {"General", 1234.5, 1252, 0, "1234.5"},
      {"General", 0.5, 1252, 0, "0.5"},
      {"General", 2.5e11, 1252, 0, "2.5E+11"},
      {"General", 0.00001, 1252, 0, "0.00001"},
      {"General", 0.0000123456, 1252, 0, "1.23456E-05"},
      {"General", 3.14159265358979, 1252, 0, "3.141592654"},
      {"GENERAL", -42, 1252, 0, "-42"},
      {"gEnErAl", 7, 1252, 0, "7"},
      {"General", 0, 1252, 0, "0"},
      {"General", 1e200, 1252, 0, "1E+200"},
      {"@", 12.5, 1252, 0, "12.5"},
  };
  TABLE(t);
  // In parentheses the letters are date codes, not the word General.
  EXPECT_NE(render("(General)", 1234.5), "1234.5");
}

// In the first code 150 meets the first condition, -7 fails it and meets the second, and 3 falls
// through to the last section. That conditional second section keeps the minus sign, giving -7.00,
// while a plain second section drops it, so -5 under "[Red]0;[Blue]0" gives 5.
TEST(NumFmtSections, ConditionsColoursAndSigns) {
  const Case t[] = {
      {"[>100]0.0;[<=-5]0.00;0", 150, 1252, 0, "150.0"},
      {"[>100]0.0;[<=-5]0.00;0", -7, 1252, 0, "-7.00"},
      {"[>100]0.0;[<=-5]0.00;0", 3, 1252, 0, "3"},
      {"[=5]0", 5, 1252, 0, "5"},
      {"[Red]0;[Blue]0", -5, 1252, 0, "5"},
      {"[Red]0;[Blue]0", 5, 1252, 0, "5"},
      {"[Cyan]0.0", 2, 1252, 0, "2.0"},
      {"0;-0;\"zero\"", 0, 1252, 0, "zero"},
      {"0;(0);\"zero\"", -3, 1252, 0, "(3)"},
      {"[<0]\"neg \"0;0", -2, 1252, 0, "neg 2"},
      {"0.00%", 0.1234, 1252, 0, "12.34%"},
      {"0", 1e201, 1252, 0, "#####"},
      {"0.00E+00", 1e201, 1252, 0, "1.00E+201"},
      {"0_)", 5, 1252, 0, "5 "},
      {"* 0", 5, 1252, 0, " 5"},
      {"\"Total: \"0", 9, 1252, 0, "Total: 9"},
      {"0\\ \\k\\g", 9, 1252, 0, "9 KG"},
  };
  TABLE(t);
}

// The single byte A3 in the bracket becomes a two-byte character in the three East Asian code
// pages and stays as it is in 1252. The expected literals are split before "1,234" because a hex
// escape would otherwise take in the digit 1.
TEST(NumFmtSections, CurrencyBracketPoundByCodePage) {
  EXPECT_EQ(render("[$\xA3]#,##0", 1234, 932), "\x81\x92" "1,234");
  EXPECT_EQ(render("[$\xA3]#,##0", 1234, 936), "\xA1\xEA" "1,234");
  EXPECT_EQ(render("[$\xA3]#,##0", 1234, 950), "\xA2\x47" "1,234");
  EXPECT_EQ(render("[$\xA3]#,##0", 1234, 1252), "\xA3" "1,234");
  EXPECT_EQ(render("[$EUR-407] 0.00", 3.5), "EUR 3.50");
}

TEST(NumFmtDigits, PlaceholdersAndGrouping) {
  const Case t[] = {
      {"#,##0.00", 1234.5, 1252, 0, "1,234.50"},
      {"#,##0.00", -1234.5, 1252, 0, "-1,234.50"},
      {"0.00", 0.5, 1252, 0, "0.50"},
      {"#.00", 0.5, 1252, 0, ".50"},
      {"000", 5, 1252, 0, "005"},
      {"0", 12345, 1252, 0, "12345"},
      {"#,##0", 1234567, 1252, 0, "1,234,567"},
      {"#,##0", 123, 1252, 0, "123"},
      {"#,##0", 0, 1252, 0, "0"},
      {"0.0??", 1.5, 1252, 0, "1.5  "},
      {"#", 0, 1252, 0, ""},
  };
  TABLE(t);
}

// Rounding can carry into the exponent: 9.999 at two decimals becomes 10.00, which is written
// 1.00E+01.
TEST(NumFmtDigits, Scientific) {
  const Case t[] = {
      {"0.00E+00", 12345, 1252, 0, "1.23E+04"},
      {"0.00E+00", 0, 1252, 0, "0.00E+00"},
      {"0.00E+00", 0.000123, 1252, 0, "1.23E-04"},
      {"0.00E+00", 9.999, 1252, 0, "1.00E+01"},
      {"##0.0E+0", 12345, 1252, 0, "1.2E+04"},
      {"0.00E+00", -12345, 1252, 0, "-1.23E+04"},
  };
  TABLE(t);
}

TEST(NumFmtFractions, SearchedAndFixedDenominators) {
  const Case t[] = {
      {"# ?/?", 3.5, 1252, 0, "3 1/2"},
      {"# ?/?", 0.5, 1252, 0, " 1/2"},
      {"# ?/?", -3.5, 1252, 0, "-3 1/2"},
      {"# ?/?", 2.97, 1252, 0, "3   "},
      {"# ?/?", 0.1, 1252, 0, "0   "},
      {"# ?/?", 3.05, 1252, 0, "3   "},
      {"# ?\?/??", 3.3125, 1252, 0, "3  5/16"},
      {"# ?\?/??", 3.5, 1252, 0, "3  1/2 "},
      {"?/?", 3.5, 1252, 0, "7/2"},
      {"# ?/8", 3.3, 1252, 0, "3 2/8"},
      {"# ?/8", 3.0, 1252, 0, "3  "},
      {"# ?/?;# ?/?", -3.5, 1252, 0, "3 1/2"},
  };
  TABLE(t);
}

// Serial 60 is the 29 February 1900 that the real calendar lacks, so 61 is 1 March. The valid
// range ends at 2958465; one more, or a negative value, gives "#####". Times round to the shown
// unit and wrap, so 0.99999999 reads 0:00:00, while a bracketed unit counts on: 1.5 days are 36
// hours or 2160 minutes.
TEST(NumFmtDates, SerialsRoundingAndClock) {
  const Case t[] = {
      {"yyyy/m/d", 1, 1252, 0, "1900/1/1"},
      {"yyyy/m/d", 60, 1252, 0, "1900/2/29"},
      {"yyyy/m/d", 61, 1252, 0, "1900/3/1"},
      {"yyyy/m/d", 0, 1252, 0, "1900/1/0"},
      {"yyyy/m/d", 2958465.99999, 1252, 0, "9999/12/31"},
      {"yyyy/m/d", 2958466, 1252, 0, "#####"},
      {"yyyy/m/d", -1, 1252, 0, "#####"},
      {"yyyy/m/d h:mm", 37449.5, 1252, 0, "2002/7/12 12:00"},
      {"h:mm:ss", 0.99999999, 1252, 0, "0:00:00"},
      {"h:mm AM/PM", 0.5, 1252, 0, "12:00 PM"},
      {"h:mm AM/PM", 0, 1252, 0, "12:00 AM"},
      {"h:mm AM/PM", 0.75, 1252, 0, "6:00 PM"},
      {"h:mm A/P", 0.75, 1252, 0, "6:00 PM"},
      {"h:mm a/p", 0.25, 1252, 0, "6:00 AM"},
      {"mm:ss", 0.0104166, 1252, 0, "15:00"},
      {"mm:ss.0", 1.5 / 86400, 1252, 0, "00:01.5"},
      {"[h]:mm:ss", 1.5, 1252, 0, "36:00:00"},
      {"[mm]", 1.5, 1252, 0, "2160"},
      {"d-mmm-yy", 37449, 1252, 0, "12-Jul-02"},
      {"mmmmm", 37449, 1252, 0, "J"},
      {"mmmm", 37449, 1252, 0, "July"},
      {"dddd", 37449, 1252, 0, "Friday"},
      {"ddd", 37449, 1252, 0, "Fri"},
  };
  TABLE(t);
}

TEST(NumFmtDates, EverySerialIsTheCalendarDay) {
  // Walk the calendar day by day from 1900 (with its 29 February) to 9999.
  int y = 1900, m = 1, d = 1;
  const int mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  char fmt[] = "yyyy/m/d";
  for (int serial = 1; serial <= 2958465; ++serial) {
    // The calendar steps on for each serial, but the text is compared for the first 399, the last
    // 465 and every 53rd between, which keeps the run short.
    if (serial % 53 == 0 || serial < 400 || serial > 2958000) {
      char want[64], out[DXSHEET_FORMAT_OUT_MAX];
      std::snprintf(want, sizeof want, "%d/%d/%d", y, m, d);
      FormatString(fmt, out, serial, 0, 1252);
      ASSERT_STREQ(out, want) << "serial " << serial;
    }
    // By the Gregorian rule 1900 is no leap year; it is forced here to match serial 60.
    const bool leap = y == 1900 || (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The day is raised before the test, so 28 February 1900 moves to 29 (not above 28 + 1) and
    // the next step, 30, rolls over to 1 March.
    if (++d > mdays[m - 1] + (m == 2 && leap ? 1 : 0)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
}

// The same code gives different text by code page: 2002 is year 91 in 950, counted from 1911, and
// 936 turns the slashes of yyyy/m/d into dashes.
TEST(NumFmtDates, ErasAndLanguages) {
  const Case t[] = {
      {"ggge", 32516, 932, 0, "\x95\xbd\x90\xac" "1"},           // Heisei 1
      {"ggge", 32515, 932, 0, "\x8f\xba\x98\x61" "64"},          // Showa 64
      {"g", 32516, 932, 0, "H"},
      {"g", 32516, 932, DXSHEET_DOCFLAG_BOF4, "\x95\xbd\x90\xac"},
      {"e", 37449, 932, 0, "102"},
      {"ggge", 37449, 950, 0, "\xa4\xa4\xb5\xd8\xa5\xc1\xb0\xea" "91"},  // Republic year 91
      {"gge", 37449, 950, 0, "\xa5\xc1\xb0\xea" "91"},
      {"e", 37449, 950, 0, "91"},
      {"ggge", 1, 950, 0, "\xa4\xa4\xb5\xd8\xa5\xc1\xb0\xea\xab\x65" "12"},  // before the Republic
      {"yyyy/m/d", 37449, 936, 0, "2002-7-12"},
      {"aaaa", 37449, 936, 0, "\xd0\xc7\xc6\xda\xce\xe5"},
      {"aaa", 37449, 936, 0, "\xce\xe5"},
      {"aaaa", 37449, 949, 0, "\xb1\xdd\xbf\xe4\xc0\xcf"},
      {"aaa", 37449, 949, 0, "\xb1\xdd"},
      {"h:mm \xc9\xcf\xce\xe7/\xcf\xc2\xce\xe7", 0.25, 936, 0, "6:00 \xc9\xcf\xce\xe7"},
      {"h:mm \xc9\xcf\xce\xe7/\xcf\xc2\xce\xe7", 0.75, 936, 0, "6:00 \xcf\xc2\xce\xe7"},
  };
  TABLE(t);
}

// General spells a number with unit characters, while a digit placeholder turns 2002 into four
// separate digits. Above the largest unit the count is written digit by digit: 1e17 is 100000
// times 10^12, so a one and five zeros stand before the unit.
TEST(NumFmtDbnum, SpelledAndDigitForms) {
  const Case t[] = {
      {"[DBNum1]General", 12345, 932, 0, "\x88\xea\x96\x9c\x93\xf1\x90\xe7\x8e\x4f\x95\x53\x8e\x6c\x8f\x5c\x8c\xdc"},
      {"[DBNum1]General", 2002, 932, 0, "\x93\xf1\x90\xe7\x93\xf1"},
      {"[DBNum1]General", 100000000, 932, 0, "\x88\xea\x89\xad"},
      {"[DBNum1]General", 10, 932, 0, "\x88\xea\x8f\x5c"},
      {"[DBNum1]General", 1.05, 932, 0, "\x88\xea.\x81\x5a\x8c\xdc"},
      {"[DBNum1]General", 0.5, 932, 0, ".\x8c\xdc"},
      {"[DBNum1]General", -3, 932, 0, "-\x8e\x4f"},
      {"[DBNum1]General", 0, 932, 0, ""},
      {"[DBNum1]General", 12345, 936, 0, "\xd2\xbb\xcd\xf2\xb6\xfe\xc7\xa7\xc8\xfd\xb0\xd9\xcb\xc4\xca\xae\xce\xe5"},
      {"[DBNum1]General", 12345, 950, 0, "\xa4\x40\xb8\x55\xa4\x47\xa4\x64\xa4\x54\xa6\xca\xa5\x7c\xa4\x51\xa4\xad"},
      {"[DBNum2]General", 12345, 932, 0, "\x88\xeb\xe4\xdd\x93\xf3\xe8\x94\x8e\x51\x95\x53\x8e\x6c\x8f\x45\x8c\xdc"},
      {"[DBNum1]0", 2002, 932, 0, "\x93\xf1\x81\x5a\x81\x5a\x93\xf1"},
      {"[DBNum1]yyyy", 37449, 932, 0, "\x93\xf1\x81\x5a\x81\x5a\x93\xf1"},
      {"[DBNum1]dd", 37449, 932, 0, "\x8f\x5c\x93\xf1"},
      {"[DBNum1]dd", 37442, 932, 0, "\x81\x5a\x8c\xdc"},
      {"[DBNum1]General", 1e17, 932, 0, "\x88\xea\x81\x5a\x81\x5a\x81\x5a\x81\x5a\x81\x5a\x92\x9b"},
      {"[DBNum1]General", 5, 949, 0, "\x8c\xdc"},
      {"[DBNum2]General", 5, 949, 0, "\x8c\xdc"},
      {"[DBNum3]0", 25, 932, 0, "25"},
  };
  TABLE(t);
}

// A1 is a single-byte character in 932 but a lead byte in 936. Code page 1252 shares index 0 with
// 932.
TEST(NumFmtDbnum, LeadBytesAndLanguages) {
  EXPECT_EQ(ismblead(932, 0x81), 1);
  EXPECT_EQ(ismblead(932, 0xA1), 0);
  EXPECT_EQ(ismblead(936, 0xA1), 1);
  EXPECT_EQ(ismblead(1252, 0x81), 0);
  EXPECT_EQ(getcodenum(932), 0);
  EXPECT_EQ(getcodenum(936), 1);
  EXPECT_EQ(getcodenum(950), 2);
  EXPECT_EQ(getcodenum(949), 3);
  EXPECT_EQ(getcodenum(1252), 0);
}

TEST(NumFmtBounds, LongAndHostileFormatsStayInTheirBuffers) {
  // A 255-byte literal with DBNUM doubling, and a longer code that is cut.
  std::string lit = "[DBNum1]\"" + std::string(240, '7') + "\"0";
  // Doubling makes 480 bytes of the 240 digits alone, so the output must be cut, and an odd length
  // would mean a split character.
  std::string out = render(lit.c_str(), 123456789, 932);
  EXPECT_LE(out.size(), 255u);
  EXPECT_EQ(out.size() % 2, 0u);  // whole two-byte characters only
  std::string longFmt(1000, '0');
  EXPECT_LE(render(longFmt.c_str(), 5).size(), 255u);
  std::string commas = "#" + std::string(300, ',') + "0";
  // Cut at 255 bytes the code keeps only commas; above 19 of them no grouping runs.
  EXPECT_EQ(render(commas.c_str(), 1234567), "1234567");
  EXPECT_EQ(render("0", 1e200).size(), 200u);  // the double below 1e200
  // 200 digits need 66 commas, 266 bytes in all, so the text is cut at 255.
  EXPECT_EQ(render("#,##0", 1e200).size(), 255u);
  EXPECT_EQ(render("0.00", std::numeric_limits<double>::quiet_NaN()), "#####");
  EXPECT_EQ(render("0.00E+00", std::numeric_limits<double>::infinity()), "#####");
  EXPECT_EQ(render("0.00E+00%", 1.7e307), "#####");  // the percent overflows the double
  EXPECT_EQ(render("0.00E+00%", 1e300), "1.00E+302%");
  EXPECT_EQ(render("[", 1), "");
  EXPECT_EQ(render("\"open", 1), "open");
  EXPECT_EQ(render("0.0;", -1), "");
}

}  // namespace
