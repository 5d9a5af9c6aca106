// Number-format renderer: section choice, analysis, the token loop, the
// General format and the final clean-up.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "numfmt_internal.h"

namespace dxsheet {

namespace {

// The names are matched byte for byte in capitals, which works because set() has already
// capitalised everything outside quotes and currency brackets.
const char *const kColours[8] = {"BLACK", "WHITE", "RED", "GREEN", "BLUE", "YELLOW", "MAGENTA", "CYAN"};
// The order must match the enum below, since the index found here is the op that conditionHolds()
// switches on.
const char *const kConditions[6] = {">=", "<=", "==", "<>", "<", ">"};
enum { kGE, kLE, kEQ, kNE, kLT, kGT };

bool isDateLetter(char ch) {
  switch (ch) {
    case 'D': case 'G': case 'H': case 'M': case 'W': case 'Y': case 'S':
    case 'd': case 'g': case 'h': case 'm': case 'w': case 'y': case 's':
      return true;
    default:
      return false;
  }
}

bool isColourName(const char *s, size_t n) {
  for (const char *c : kColours)
    if (std::strlen(c) == n && std::memcmp(c, s, n) == 0) return true;
  return false;
}

bool conditionHolds(int op, double v, double t) {
  switch (op) {
    case kGE: return v >= t;
    case kLE: return v <= t;
    case kEQ: return v == t;
    case kNE: return v != t;
    case kLT: return v < t;
    case kGT: return v > t;
  }
  return false;
}

// Copies the format code, capitalising a-z outside quotes and currency brackets.
void set(FormatContext &c, const char *fmt, double value, uint32_t flags, int32_t cp) {
  // Just the fields ahead of sect are zeroed. The text buffers keep their old bytes, so out and
  // the three parts each need a NUL in front, because appendText() finds its write position with
  // strlen.
  std::memset(&c, 0, offsetof(FormatContext, sect));
  c.out[0] = c.part[0][0] = c.part[1][0] = c.part[2][0] = 0;
  c.docflags = flags;
  c.value = value;
  c.codepage = cp;
  size_t n = 0;
  bool inQuote = false, inCurrency = false;
  // The cut at 255 bytes is what lets the later steps use scratch arrays of kSectMax without
  // checking for room.
  for (size_t i = 0; fmt[i] && n < 255; ++i) {
    char ch = fmt[i];
    if (inCurrency) {
      if (ch == ']') inCurrency = false;
    } else if (inQuote) {
      if (ch == '"') inQuote = false;
    } else if (ch == '"') {
      inQuote = true;
    } else if (ch == '[' && fmt[i + 1] == '$') {
      // From "[$" to the next ']' the bytes are copied as they are, so a currency text keeps its
      // lower-case letters.
      inCurrency = true;
    } else if (ch >= 'a' && ch <= 'z') {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
    c.sect[n++] = ch;
  }
  c.sect[n] = 0;
  c.sectlen = static_cast<uint16_t>(n);
}

// One semicolon-separated section, as a half-open byte range of getfmt()'s scratch text. An op of
// -1 means it has no condition.
struct Section {
  size_t start, end;
  int op;
  double threshold;
};

// Chooses the section that applies to the value; brackets that are
// conditions, colours or DBNUM markers leave the text here.
void getfmt(FormatContext &c) {
  const char *s = c.sect;
  const size_t len = c.sectlen;
  // The code is rebuilt here without the brackets that are dropped, so section offsets refer to
  // this copy and not to c.sect.
  char scratch[kSectMax];
  size_t o = 0;
  Section secs[4] = {};
  int n = 0;
  secs[0] = {0, 0, -1, 0.0};
  size_t i = 0;
  bool stopped = false;
  while (i < len) {
    char ch = s[i];
    if (ch == ';') {
      // The end is taken before the ';' is written and the next start after it, so the separator
      // belongs to neither section.
      secs[n].end = o;
      scratch[o++] = ';';
      ++i;
      ++n;
      secs[n] = {o, o, -1, 0.0};
      // A third ';' ends the scan. The fourth entry stays empty and the text behind that ';' is
      // not read.
      if (n == 3) {
        stopped = true;
        break;
      }
      continue;
    }
    if (ch == '[') {
      if (i + 1 < len && s[i + 1] == '$') {
        // Only the '[' is copied here. The rest of the currency bracket then passes through the
        // loop as ordinary characters and reaches currencyText() later.
        scratch[o++] = '[';
        ++i;
        continue;
      }
      // The whole run of comparison signs must equal an operator, so "<=" is not taken for "<".
      // For "[>=100]" the run is two long, op becomes kGE and the threshold 100.
      size_t j = i + 1;
      while (j < len && (s[j] == '>' || s[j] == '<' || s[j] == '=')) ++j;
      int op = -1;
      for (int k = 0; k < 6; ++k)
        if (std::strlen(kConditions[k]) == j - (i + 1) && std::memcmp(kConditions[k], s + i + 1, j - (i + 1)) == 0)
          op = k;
      if (op >= 0) {
        char num[kSectMax];
        size_t nl = 0;
        while (j < len && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.' || s[j] == '-' || s[j] == '+'))
          num[nl++] = s[j++];
        num[nl] = 0;
        secs[n].op = op;
        secs[n].threshold = nl ? std::strtod(num, nullptr) : 0.0;
        while (j < len && s[j] != ']') ++j;
        i = j < len ? j + 1 : len;
        continue;
      }
      // Three letters is the shortest colour name. Only the leading letters are compared, so a
      // bracket with digits after the name is dropped too.
      if (len - (i + 1) >= 3) {
        size_t k = i + 1;
        while (k < len && ((s[k] >= 'A' && s[k] <= 'Z') || (s[k] >= 'a' && s[k] <= 'z'))) ++k;
        if (isColourName(s + i + 1, k - (i + 1))) {
          while (k < len && s[k] != ']') ++k;
          i = k < len ? k + 1 : len;
          continue;
        }
      }
      size_t e = i + 1;
      while (e < len && s[e] != ']') ++e;
      const size_t blen = e - (i + 1);
      if (blen == 6 && std::memcmp(s + i + 1, "DBNUM", 5) == 0 && s[i + 6] >= '1' && s[i + 6] <= '3') {
        c.dbnum = s[i + 6] - '0';
        i = e < len ? e + 1 : len;
        // A bracket directly behind the DBNUM marker is skipped unread: "[DBNUM1][$-804]0" leaves
        // just "0".
        if (i < len && s[i] == '[') {
          while (i < len && s[i] != ']') ++i;
          if (i < len) ++i;
        }
        continue;
      }
      // Any other bracket stays; the token loop writes nothing for it.
      size_t stop = e < len ? e + 1 : len;
      std::memcpy(scratch + o, s + i, stop - i);
      o += stop - i;
      i = stop;
      continue;
    }
    scratch[o++] = ch;
    ++i;
  }
  if (!stopped) secs[n].end = o;

  int pick = 0;
  bool anyCondition = false;
  for (int k = 0; k <= n && k < 3; ++k)
    if (secs[k].op >= 0) anyCondition = true;
  // A single section is used for any value, even when it carries a condition that does not hold.
  if (n == 0) {
    pick = 0;
  } else if (!anyCondition) {
    // With two sections zero goes to the first; with three or more it goes to the third.
    if (n == 1) {
      pick = c.value < 0 ? 1 : 0;
    } else {
      pick = c.value > 0 ? 0 : c.value < 0 ? 1 : 2;
    }
    // Both places that set signDone are reached only with a value below zero.
    if (pick == 1) c.signDone = 1;
  } else {
    // The first condition that holds wins, even over an earlier section without one; failing that,
    // the first section without a condition is taken. With "[>100]A;[<0]B;C", 150 picks A, -1
    // picks B and 50 picks C.
    pick = -1;
    for (int k = 0; k <= n; ++k) {
      if (secs[k].op >= 0 && conditionHolds(secs[k].op, c.value, secs[k].threshold)) {
        pick = k;
        if (secs[k].op == kLT && secs[k].threshold == 0.0) c.signDone = 1;
        break;
      }
    }
    if (pick < 0)
      for (int k = 0; k <= n; ++k)
        if (secs[k].op < 0) {
          pick = k;
          break;
        }
    // Every section has a condition and none holds, so the first one is used.
    if (pick < 0) pick = 0;
  }
  // The chosen section replaces the full code in c.sect. From here on gettype() and tokenLoop()
  // see nothing of the other sections.
  const size_t sl = secs[pick].end - secs[pick].start;
  std::memcpy(c.sect, scratch + secs[pick].start, sl);
  c.sect[sl] = 0;
  c.sectlen = static_cast<uint16_t>(sl);
}

// Counts the section's placeholders and codes.
void gettype(FormatContext &c) {
  const char *s = c.sect;
  const size_t len = c.sectlen;
  if (std::strcmp(s, "GENERAL") == 0) {
    c.general = 1;
    return;
  }
  // Collects the digits of a fixed denominator: "# ?/25" gives 25.
  char fixedDen[kSectMax];
  size_t fdl = 0;
  bool literal = false;
  const char *marker = getdbampm(c.codepage);
  const size_t markerLen = std::strlen(marker);
  for (size_t i = 0; i < len; ++i) {
    const char ch = s[i];
    if (ch == '[') {
      if (i + 1 < len && s[i + 1] == '$') {
        while (i < len && s[i] != ']') ++i;
        continue;
      }
      size_t e = i + 1;
      while (e < len && s[e] != ']') ++e;
      // The first character inside the bracket decides, so "[H]:MM" counts as a date.
      if (i + 1 < e && isDateLetter(s[i + 1])) c.isDate = 1;
      if (isColourName(s + i + 1, e - (i + 1))) c.isDate = 0;
      i = e;
      continue;
    }
    if (ch == '"') {
      ++i;
      while (i < len && s[i] != '"') ++i;
      continue;
    }
    switch (ch) {
      case '\\':
        // The escaped character is stepped over, so a date letter or placeholder behind a
        // backslash is not counted.
        literal = true;
        ++i;
        break;
      case '0':
      case '?':
      case '#':
        // Once a fixed denominator has begun, '0' is one of its digits and not a placeholder, so
        // "?/100" gives 100.
        if (ch == '0' && fdl > 0) {
          fixedDen[fdl++] = '0';
          break;
        }
        // A literal between placeholders splits whole number from numerator, so the counts so far
        // are saved. In "# ?/25" the '#' is saved as one whole digit when '?' arrives; intDigits
        // ends as 2 and wholeDigits as 1.
        if (!c.points && !c.slashes && !c.expCount && literal) {
          c.wholeZeros = c.intZeros;
          c.wholeDigits = c.intDigits;
          literal = false;
        }
        // '0' and '?' share the zero counters. Places after '.' and after '/' share the decimal
        // counters, so in a fraction decDigits describes the denominator.
        if (c.expCount)
          ++(ch == '#' ? c.expDigits : c.expZeros);
        else if (c.points || c.slashes)
          ++(ch == '#' ? c.decDigits : c.decZeros);
        else
          ++(ch == '#' ? c.intDigits : c.intZeros);
        break;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        fixedDen[fdl++] = ch;
        break;
      case '.': ++c.points; break;
      case '/': ++c.slashes; break;
      case '%': ++c.percents; break;
      case '@': ++c.textCount; break;
      case ',':
        ++c.commas;
        literal = true;
        break;
      case 'E':
      case 'e':
        // Only a signed E is an exponent, and its sign is skipped with it; any other E makes the
        // section a date.
        if (i + 1 < len && (s[i + 1] == '+' || s[i + 1] == '-')) {
          ++c.expCount;
          ++i;
        } else {
          c.isDate = 1;
        }
        break;
      case 'A':
      case 'a':
        c.isDate = 1;
        if (std::strncmp(s + i, "AM/PM", 5) == 0 || std::strncmp(s + i, "am/pm", 5) == 0) {
          c.ampm = 1;
          // With the loop's own step this passes all five characters, which keeps the marker's '/'
          // out of the slash count.
          i += 4;
        } else if (std::strncmp(s + i, "A/P", 3) == 0 || std::strncmp(s + i, "a/p", 3) == 0) {
          c.ampm = 1;
          i += 2;
        }
        break;
      default:
        if (isDateLetter(ch)) {
          // The length test below matters for an empty marker, because comparing zero characters
          // would match everywhere.
          c.isDate = 1;
        } else if (markerLen && std::strncmp(s + i, marker, markerLen) == 0) {
          c.isDate = 1;
          c.ampm = 1;
          i += markerLen - 1;
        } else {
          literal = true;
        }
    }
  }
  const bool anyPlaceholder =
      c.intZeros + c.intDigits + c.decZeros + c.decDigits + c.expZeros + c.expDigits > 0;
  // Must be worked out before the zero counters are added in below, since only '#' is meant to
  // count here.
  const bool digitPlaceholder = c.intDigits + c.decDigits + c.expDigits > 0;
  if ((c.textCount && (c.points || c.isDate || c.percents || c.slashes || c.expCount || anyPlaceholder)) ||
      (c.isDate && c.percents) || (c.points && c.slashes && digitPlaceholder)) {
    c.malformed = 1;
    return;
  }
  // From here on the Digits counters hold the total of both placeholder kinds.
  c.decDigits += c.decZeros;
  c.intDigits += c.intZeros;
  c.expDigits += c.expZeros;
  c.wholeDigits += c.wholeZeros;
  if (fdl) {
    fixedDen[fdl] = 0;
    // More digits than a denominator can have are kept to the first 15.
    if (fdl > 15) fixedDen[15] = 0;
    c.denom = std::strtoll(fixedDen, nullptr, 10);
  }
  // Limits integer digits plus decimals to 15, about what a double can hold. For 1234.5 the loop
  // gives k = 4, leaving at most 11 decimals; a percent leaves 9, because outfmt() multiplies by
  // 100 later.
  if (c.decDigits) {
    int k = 0;
    if (c.expCount) {
      k = 1;
    } else {
      double x = std::fabs(c.value);
      while (x > 1.0) {
        x = std::floor(x) / 10;
        ++k;
      }
    }
    if (c.percents) k += 2;
    if (c.decDigits + k > 15) c.decDigits = 15 - k < 0 ? 0 : 15 - k;
  }
}

// General: up to ten significant digits, scientific beyond 1e11 or below 1e-4.
void genout(FormatContext &c) {
  if (c.dbnum == 1 || c.dbnum == 2) {
    getdbnum(c.codepage, c.dbnum - 1, c.value, c.out, kTextMax);
    return;
  }
  char buf[kTextMax];
  const double x = std::fabs(c.value);
  // A small value stays in fixed form when nine decimals hold it exactly, so zero and 0.00005 are
  // not shown as exponents.
  if (x > 1e11 || (x < 0.0001 && exc_round(x, 9) != x)) {
    std::snprintf(buf, sizeof buf, "%1.*E", 5, c.value);
    char *e = std::strchr(buf, 'E');
    char exp[16];
    // The exponent is saved first because it is written back over its old place once the zeros are
    // gone: "1.50000E+12" becomes "1.5E+12".
    std::snprintf(exp, sizeof exp, "%s", e);
    char *m = e;
    while (m > buf && m[-1] == '0') --m;
    if (m > buf && m[-1] == '.') --m;
    // A three-digit exponent loses a leading zero; two digits stay.
    if (std::strlen(exp) == 5 && exp[2] == '0') std::memmove(exp + 2, exp + 3, 3);
    std::snprintf(m, sizeof buf - static_cast<size_t>(m - buf), "%s", exp);
  } else {
    // Each integer digit past the first costs one decimal, so 123.45 gets 7. Near 1e11 the count
    // would reach -1, hence the clamp.
    int d = 9;
    double p = 10;
    while (x > p) {
      p *= 10;
      --d;
    }
    if (d < 0) d = 0;
    // Rounding the absolute value and restoring the sign afterwards makes halves move away from
    // zero for negative values too.
    double r = exc_round(x, d);
    if (c.value < 0) r = -r;
    std::snprintf(buf, sizeof buf, "%1.*f", d, r);
    // Without decimals the trailing zeros belong to the number itself, as in 100, and must stay.
    if (d) {
      size_t n = std::strlen(buf);
      while (n > 0 && buf[n - 1] == '0') buf[--n] = 0;
      if (n > 0 && buf[n - 1] == '.') buf[--n] = 0;
    }
  }
  c.out[0] = 0;
  appendText(c.out, kTextMax, buf);
}

// Expects i on the '[' of "[$" and moves it past the ']'. Text up to '-' or ']' is written and the
// rest skipped, so "[$USD-409]" gives "USD".
void currencyText(FormatContext &c, size_t &i) {
  const char *s = c.sect;
  const size_t len = c.sectlen;
  size_t j = i + 2;
  // The cast is needed because a plain char may be signed and would then never equal 0xA3.
  if (j < len && static_cast<unsigned char>(s[j]) == 0xA3) {
    switch (c.codepage) {
      case 932: appendText(c.out, kTextMax, "\x81\x92"); break;
      case 936: appendText(c.out, kTextMax, "\xA1\xEA"); break;
      case 950: appendText(c.out, kTextMax, "\xA2\x47"); break;
      default: appendText(c.out, kTextMax, "\xA3"); break;
    }
    ++j;
  }
  size_t k = j;
  while (k < len && s[k] != '-' && s[k] != ']') ++k;
  appendText(c.out, kTextMax, s + j, k - j);
  while (k < len && s[k] != ']') ++k;
  i = k < len ? k + 1 : len;
}

void tokenLoop(FormatContext &c) {
  const char *s = c.sect;
  const size_t len = c.sectlen;
  const char *marker = getdbampm(c.codepage);
  const size_t markerLen = std::strlen(marker);
  // Follows the digits of one part at a time; '.', '/' and 'E' restart it on the next part. The
  // layout functions must have filled the parts before this.
  DigitWalk w{0, 0, static_cast<int>(std::strlen(c.part[0])), c.intDigits, false};
  c.out[0] = 0;
  c.eraOffset = 0;
  size_t i = 0;
  while (i < len) {
    const char ch = s[i];
    size_t run = 1;
    while (i + run < len && s[i + run] == ch) ++run;
    switch (ch) {
      case '"': {
        size_t j = i + 1;
        while (j < len && s[j] != '"') ++j;
        appendText(c.out, kTextMax, s + i + 1, j - i - 1);
        i = j < len ? j + 1 : len;
        continue;
      }
      case '\\': {
        // Each pair of backslashes writes one, and an odd one left over escapes the next
        // character.
        for (size_t k = 0; k < run / 2; ++k) appendText(c.out, kTextMax, "\\");
        i += run;
        if (run % 2 && i < len) {
          appendText(c.out, kTextMax, s + i, 1);
          ++i;
        }
        continue;
      }
      case '_':
        // The character after '_' is consumed and a single space stands in for it, whatever its
        // width.
        appendText(c.out, kTextMax, " ");
        i = i + 2 < len ? i + 2 : len;
        continue;
      case '[':
        if (i + 1 < len && s[i + 1] == '$') {
          currencyText(c, i);
        } else if (c.isDate) {
          i += dateToken(c, i, 1);
        } else {
          while (i < len && s[i] != ']') ++i;
          if (i < len) ++i;
        }
        continue;
      case '0':
      case '#':
      case '?':
        digitToken(c, w, ch);
        ++i;
        continue;
      case ',':
        i += run;
        continue;
      case '.':
        if (c.isDate) {
          i += dateToken(c, i, 1);
          continue;
        }
        appendText(c.out, kTextMax, ".");
        w = {1, 0, static_cast<int>(std::strlen(c.part[1])), c.decDigits, w.literalDigit};
        ++i;
        continue;
      case '/':
        if (c.isDate) {
          appendText(c.out, kTextMax, (c.codepage == 936 || c.codepage == 949) ? "-" : "/");
          ++i;
          continue;
        }
        w = {2, 0, static_cast<int>(std::strlen(c.part[2])), c.decDigits, w.literalDigit};
        // An empty third part leaves the slash out as well.
        if (c.part[2][0]) appendText(c.out, kTextMax, "/");
        if (i + 1 < len && s[i + 1] == '?') w.placesLeft = w.digitsLeft;
        ++i;
        continue;
      case 'E':
      case 'e':
        if (c.isDate) {
          i += dateToken(c, i, run);
          continue;
        }
        appendText(c.out, kTextMax, "E");
        w = {2, 0, static_cast<int>(std::strlen(c.part[2])), c.expDigits, w.literalDigit};
        ++i;
        continue;
      default:
        break;
    }
    if (c.isDate && std::strchr("YMDHSGA", ch)) {
      i += dateToken(c, i, run);
      continue;
    }
    if (markerLen && std::strncmp(s + i, marker, markerLen) == 0) {
      appendText(c.out, kTextMax, getcampm(c.codepage, c.ampm > 0 ? 0 : 1));
      i += markerLen;
      continue;
    }
    if (c.slashes && !c.isDate && ch >= '1' && ch <= '9') {
      w.literalDigit = true;
      size_t j = i;
      while (j < len && s[j] >= '1' && s[j] <= '9') ++j;
      // With no numerator shown beside a whole number, the fixed denominator is dropped, zeros
      // included. Otherwise only digits 1 to 9 are written here; a following '0' goes through
      // digitToken(), with literalDigit set.
      if (c.numerShown == 0 && c.wholeDigits > 0) {
        while (j < len && s[j] >= '0' && s[j] <= '9') ++j;
      } else {
        appendText(c.out, kTextMax, s + i, j - i);
      }
      i = j;
      continue;
    }
    appendText(c.out, kTextMax, s + i, run);
    i += run;
  }
}

void outfmt(FormatContext &c) {
  // The order is fixed: choose the section, count its codes, lay out the digits, then write the
  // tokens.
  getfmt(c);
  gettype(c);
  // Returning before the percent scaling means General output always shows the value as it was
  // passed in.
  if (c.general || c.textCount || c.malformed) {
    genout(c);
    return;
  }
  if (c.percents) c.value *= 100;
  // A percent can carry a finite value past the largest double.
  if (!std::isfinite(c.value) || (!c.expCount && std::fabs(c.value) > 1e200)) {
    c.overflow = 1;
    return;
  }
  if (c.isDate) {
    if (!caldate(c)) {
      c.overflow = 1;
      return;
    }
  } else if (c.expCount) {
    layoutScientific(c);
  } else if (c.slashes) {
    layoutFraction(c);
  } else {
    layoutPlain(c);
  }
  tokenLoop(c);
  // Percent, exponent and fraction results keep their digits; dates and plain numbers are
  // converted.
  if (!c.percents && !c.expCount && !c.slashes && (c.dbnum == 1 || c.dbnum == 2))
    turndbnum(c.codepage, c.dbnum - 1, c.out, kTextMax);
}

// Drops quotes and the fill star, merges "E+-", and cuts the text at 255
// bytes on a character boundary.
void cleanup(const FormatContext &c, char *dst) {
  const char *s = c.out;
  const size_t cap = DXSHEET_FORMAT_OUT_MAX - 1;
  size_t o = 0;
  size_t i = 0;
  bool inQuote = false;
  while (s[i]) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // Copying both bytes together keeps a trail byte from being read as a quote, star or E, and
    // keeps the cut from splitting a character.
    if (ismblead(c.codepage, b) && s[i + 1]) {
      if (o + 2 > cap) break;
      dst[o++] = s[i];
      dst[o++] = s[i + 1];
      i += 2;
      continue;
    }
    if (b == '"') {
      inQuote = !inQuote;
      ++i;
      continue;
    }
    if (!inQuote) {
      if (b == '*') {
        ++i;
        continue;
      }
      // The format supplies the '+' and a negative exponent its own '-', so "1.5E+-03" becomes
      // "1.5E-03".
      if ((b == 'E' || b == 'e') && s[i + 1] == '+' && s[i + 2] == '-') {
        if (o + 2 > cap) break;
        dst[o++] = s[i];
        dst[o++] = '-';
        i += 3;
        continue;
      }
    }
    if (o + 1 > cap) break;
    dst[o++] = s[i++];
  }
  dst[o] = 0;
}

}  // namespace

// dst must already be NUL-terminated and cap is its full size. Text that does not fit is dropped
// without notice.
void appendText(char *dst, size_t cap, const char *src, size_t n) {
  size_t len = std::strlen(dst);
  if (len + 1 >= cap) return;
  if (n > cap - 1 - len) n = cap - 1 - len;
  std::memcpy(dst + len, src, n);
  dst[len + n] = 0;
}

// Returns the length without the NUL. The sign comes before the padding, so -5 with three digits
// gives "-005". dst may need 25 bytes: 23 digits, sign and NUL.
size_t formatInt(char *dst, long long v, int minDigits) {
  char tmp[24];
  size_t n = 0;
  // Negating as unsigned also works for the lowest long long, which has no positive counterpart.
  unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < static_cast<size_t>(minDigits) && n < sizeof tmp - 1) tmp[n++] = '0';
  size_t o = 0;
  if (v < 0) dst[o++] = '-';
  while (n) dst[o++] = tmp[--n];
  dst[o] = 0;
  return o;
}

// Halves go up, not away from zero: 2.5 gives 3 but -2.5 gives -2, so genout() passes absolute
// values.
double exc_round(double x, int n) {
  double p = 1.0;
  for (int k = 0; k < n; ++k) p *= 10.0;
  return std::floor(x * p + 0.5) / p;
}

}  // namespace dxsheet

extern "C" int32_t FormatString(const char *fmt, char *out, double value, uint32_t docflags, int32_t codepage) {
  using namespace dxsheet;
  if (!out) return 0;
  // A cell without a finite value has nothing a format can show.
  if (!fmt || !std::isfinite(value)) {
    std::snprintf(out, DXSHEET_FORMAT_OUT_MAX, "%s", fmt ? "#####" : "");
    return 0;
  }
  FormatContext c;
  set(c, fmt, value, docflags, codepage);
  outfmt(c);
  // Overflow shows only in the text, since the return value is 0 on every path.
  if (c.overflow) {
    std::snprintf(out, DXSHEET_FORMAT_OUT_MAX, "#####");
    return 0;
  }
  cleanup(c, out);
  return 0;
}
