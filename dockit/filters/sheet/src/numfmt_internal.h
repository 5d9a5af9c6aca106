// Working record and internal steps of the number-format renderer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dxsheet/numfmt.h"

namespace dxsheet {

// Texts of the working record; every write is bounded by these sizes.
constexpr size_t kSectMax = 256;
constexpr size_t kTextMax = 512;

// The scalar fields come first so that preparing a call clears them in one
// step; the texts are made empty by their first byte.
struct FormatContext {
  uint32_t docflags;
  uint16_t sectlen;
  // Fraction results (wider than the cell formats need so no search overflows).
  double whole;
  int64_t numer;
  int64_t denom;      // fixed denominator of the section, then the fraction's
  double improper;
  double value;
  double absval;
  double seconds;
  int8_t ampm;
  int32_t commas, percents, points;
  int32_t signDone;
  int32_t slashes;
  int32_t isDate;
  int32_t expCount, textCount;
  int32_t hourOrMonth;
  int32_t general;
  int32_t intZeros, decZeros, decDigits, intDigits, expZeros, expDigits, wholeZeros, wholeDigits;
  uint16_t year, month, day, hour, minute, wday, leap;
  int32_t dbnum;
  int32_t codepage;
  int32_t eraOffset;
  // Analysis results the token loop needs.
  int32_t malformed;
  int32_t overflow;
  int32_t numerPlaces;     // integer placeholders of the numerator (fraction with a whole part)
  double numerShown;       // numerator written (fraction with a whole part)
  int32_t taiwanEraRun;    // length of the last G run (code page 950)
  // Texts.
  char sect[kSectMax + 2];  // the plain layout may put a minus sign in front
  char out[kTextMax];
  char part[3][kTextMax];
};

// Writes v (|v| < 2^63) in decimal, at least minDigits digits; returns the length.
size_t formatInt(char *dst, long long v, int minDigits);

// Appends bytes to a NUL-terminated text of capacity `cap`, never past it.
void appendText(char *dst, size_t cap, const char *src, size_t n);
inline void appendText(char *dst, size_t cap, const char *src);

double exc_round(double x, int n);

// DBNUM digit forms.
void turndbnum(int32_t codepage, int form, char *text, size_t cap);
void turndbnum2(int32_t codepage, int form, char *text, size_t cap);
void getdbnum(int32_t codepage, int form, double value, char *out, size_t cap);
void adigit(int set, int mode, int position, int digit, char *out, size_t cap, int *groupFlag);

// Dates.
const char *getweek(int32_t codepage, int weekday, int shortName);
const char *getdbampm(int32_t codepage);
const char *getcampm(int32_t codepage, int afternoon);
const char *japanEra(int k);           // Shift_JIS name of era k (0 Meiji .. 3 Heisei)
const char *taiwanWords(int which);    // Big5: 3 full era words, 2 short, 1 "before", 0 the 1911 word
bool caldate(FormatContext &c);   // false: out of range
// Handles the date token at sect[i] (run length n); returns the characters consumed.
size_t dateToken(FormatContext &c, size_t i, size_t n);

// Digit layouts and their tokens.
void layoutPlain(FormatContext &c);
void layoutScientific(FormatContext &c);
void fraction(FormatContext &c, int64_t fixedDen, int places);
void layoutFraction(FormatContext &c);
int64_t fractionSearchLiteral(double f, int places, int64_t *numer);
int64_t fractionSearch(double f, int places, int64_t *numer);

struct DigitWalk {
  int part;
  size_t pos;
  int digitsLeft;
  int placesLeft;
  bool literalDigit;
};
void digitToken(FormatContext &c, DigitWalk &w, char ph);
void groupDigits(FormatContext &c);

inline void appendText(char *dst, size_t cap, const char *src) {
  size_t n = 0;
  while (src[n]) ++n;
  appendText(dst, cap, src, n);
}

}  // namespace dxsheet
