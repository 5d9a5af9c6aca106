// Digit layouts (plain, scientific, fraction) and the digit tokens.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "numfmt_internal.h"

namespace dxsheet {

namespace {

constexpr double kMargin = 0.00000001;

void stripTrailingZeros(char *buf) {
  char *dot = std::strchr(buf, '.');
  if (!dot) return;
  size_t n = std::strlen(buf);
  while (n > static_cast<size_t>(dot - buf) + 1 && buf[n - 1] == '0') buf[--n] = 0;
}

// Digits after "0." of a fraction printed with `prec` decimals, trailing zeros dropped.
void decimalsOf(double frac, int prec, const char *fmt, char *part, int maxDigits) {
  char buf[kTextMax];
  std::snprintf(buf, sizeof buf, fmt, prec, frac);
  stripTrailingZeros(buf);
  const char *dot = std::strchr(buf, '.');
  part[0] = 0;
  if (dot) appendText(part, kTextMax, dot + 1, static_cast<size_t>(maxDigits));
}

int64_t pow10i(int p) {
  int64_t v = 1;
  for (int k = 0; k < p; ++k) v *= 10;
  return v;
}

// One step of the search: the denominator candidate of numerator m.
struct Candidate {
  int64_t d;
  double err;
};

Candidate candidate(double g, int64_t m) {
  const double t = g * static_cast<double>(m);
  const double fl = std::floor(t);
  const double d = (t - fl <= fl + 1 - t) ? fl : fl + 1;
  // A small fraction times a numerator near the limit can pass what an
  // int64 holds; such a denominator is past every limit.
  const int64_t di = d < 9.0e18 ? static_cast<int64_t>(d) : INT64_MAX;
  return {di, std::fabs(t - d) / d};
}

}  // namespace

void layoutPlain(FormatContext &c) {
  if (c.value < 0 && !c.signDone) {
    std::memmove(c.sect + 1, c.sect, c.sectlen + 1u);
    c.sect[0] = '-';
    ++c.sectlen;
    c.signDone = 1;
  }
  double p = 1.0;
  for (int k = 0; k < c.decDigits; ++k) p *= 10.0;
  const double scaled = std::floor(std::fabs(c.value) * p + 0.5);
  if (scaled < 4503599627370496.0) {  // 2^52
    // Within 15 significant digits the rounded value's digits are those of
    // the integer scaled/p, which is what printing it would give.
    const long long n = static_cast<long long>(scaled);
    long long pi = 1;
    for (int k = 0; k < c.decDigits; ++k) pi *= 10;
    if (n / pi != 0) formatInt(c.part[0], n / pi, 1);
    if (c.decDigits) {
      char *d = c.part[1];
      formatInt(d, n % pi, c.decDigits);
      size_t len = static_cast<size_t>(c.decDigits);
      while (len > 0 && d[len - 1] == '0') --len;
      d[len] = 0;
    }
    return;
  }
  const double x = scaled / p;
  const double ip = std::floor(x);
  if (ip != 0) std::snprintf(c.part[0], kTextMax, "%1.0f", ip);
  if (c.decDigits) decimalsOf(x - ip, c.decDigits, "%.*f", c.part[1], c.decDigits);
}

void layoutScientific(FormatContext &c) {
  const int k = c.intZeros ? c.intZeros : (c.intDigits ? 1 : 0);
  const double p = std::pow(10.0, k);
  double x = 0;
  int e = 0;
  if (c.value != 0) {
    x = std::fabs(c.value);
    while (x >= p) {
      x /= 10;
      ++e;
    }
    while (x < p / 10) {
      x *= 10;
      --e;
    }
  }
  x = exc_round(x, c.decDigits);
  if (x >= p && c.value != 0) {
    x /= 10;
    ++e;
  }
  const double ip = std::floor(x);
  std::snprintf(c.part[0], kTextMax, "%1.0f", (c.value < 0 && !c.signDone) ? -ip : ip);
  if (c.decDigits) decimalsOf(x - ip, c.decDigits, "%1.*f", c.part[1], c.decDigits);
  std::snprintf(c.part[2], kTextMax, "%s%02i", e < 0 ? "-" : "", e < 0 ? -e : e);
}

// The plain search: numerators 1, 2, ... until the denominator reaches 10^places.
int64_t fractionSearchLiteral(double f, int places, int64_t *numer) {
  const int64_t limit = pow10i(places);
  const double g = 1 / f;
  double best = 1.0;
  int64_t keptD = 0;
  *numer = 0;
  for (int64_t m = 1; m < limit; ++m) {
    const Candidate cd = candidate(g, m);
    if (cd.d >= limit) break;
    if (cd.err + kMargin < best) {
      *numer = m;
      keptD = cd.d;
      best = cd.err;
    }
  }
  return keptD;
}

// The same result from the continued fraction of f: after a short plain
// start, a better fraction can only be a convergent or an intermediate
// fraction, and along one run of intermediate fractions the error falls
// steadily, so each next improvement is found by bisection.
int64_t fractionSearch(double f, int places, int64_t *numer) {
  const int64_t limit = pow10i(places);
  const double g = 1 / f;
  double best = 1.0;
  int64_t keptD = 0;
  *numer = 0;
  constexpr int64_t kPlainStart = 64;
  int64_t m = 1;
  for (; m <= kPlainStart && m < limit; ++m) {
    const Candidate cd = candidate(g, m);
    if (cd.d >= limit) return keptD;
    if (cd.err + kMargin < best) {
      *numer = m;
      keptD = cd.d;
      best = cd.err;
    }
  }
  if (m >= limit) return keptD;

  // f is a binary fraction N / 2^E, so its continued fraction is exact in integers.
  int exp2 = 0;
  const double mant = std::frexp(f, &exp2);  // f = mant * 2^exp2, 0.5 <= mant < 1
  using u128 = unsigned __int128;
  u128 num = static_cast<u128>(std::ldexp(mant, 53));
  int shift = 53 - exp2;
  if (shift > 120) return keptD;  // not reached: f >= 1e-6 here
  u128 den = static_cast<u128>(1) << shift;
  // Numerators of the convergents: h(-1) = 1, h(-2) = 0 (of f = num/den).
  int64_t hPrev2 = 0, hPrev1 = 1;
  // f < 1, so the first partial quotient is 0 and convergent 0 is 0/1.
  {
    const u128 a0 = num / den;
    const u128 r = num - a0 * den;
    num = den;
    den = r;
    const int64_t h0 = static_cast<int64_t>(a0) * hPrev1 + hPrev2;
    hPrev2 = hPrev1;
    hPrev1 = h0;
  }
  while (den != 0) {
    const u128 a = num / den;
    const u128 r = num - a * den;
    num = den;
    den = r;
    // Run of numerators hPrev2 + j * hPrev1, j = 1 .. a (j = a is the next convergent).
    const int64_t base = hPrev2, step = hPrev1;
    if (step == 0) {  // the run of convergent 1 is the single numerator 1
      hPrev2 = hPrev1;
      hPrev1 = base;
      continue;
    }
    // Past this j the numerator, and so the denominator, reaches the limit.
    const int64_t jCap = (limit - base) / step + 1;
    const bool capped = a > static_cast<u128>(jCap);
    const int64_t maxJ = capped ? jCap : static_cast<int64_t>(a);
    int64_t jLo = 1;
    int64_t jHi = maxJ;
    // Only numerators beyond the plain start are new.
    if (!capped && base + jHi * step <= kPlainStart) {
      hPrev2 = hPrev1;
      hPrev1 = base + jHi * step;
      continue;
    }
    while (jLo <= jHi && base + jLo * step <= kPlainStart) ++jLo;
    // The run ends where the denominator reaches the limit.
    bool ends = false;
    if (candidate(g, base + jHi * step).d >= limit || base + jHi * step >= limit) {
      ends = true;
      int64_t lo = jLo - 1, hi = jHi;  // last j with d < limit lies in [lo, hi)
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t mm = base + mid * step;
        if (mm < limit && candidate(g, mm).d < limit)
          lo = mid;
        else
          hi = mid;
      }
      jHi = lo;
    }
    while (jLo <= jHi) {
      // First j in [jLo, jHi] that improves on the best by the margin.
      const auto improves = [&](int64_t j) { return candidate(g, base + j * step).err + kMargin < best; };
      if (!improves(jHi)) break;
      int64_t lo = jLo - 1, hi = jHi;
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (improves(mid))
          hi = mid;
        else
          lo = mid;
      }
      const int64_t mm = base + hi * step;
      const Candidate cd = candidate(g, mm);
      *numer = mm;
      keptD = cd.d;
      best = cd.err;
      jLo = hi + 1;
    }
    if (ends || capped) return keptD;
    hPrev2 = hPrev1;
    hPrev1 = base + maxJ * step;
    if (hPrev1 >= limit) return keptD;
  }
  return keptD;
}

void fraction(FormatContext &c, int64_t fixedDen, int places) {
  const double av = std::fabs(c.value);
  const double w = std::trunc(av);
  const double f = av - w;
  c.whole = w;
  if (fixedDen > 0) {
    const double t = static_cast<double>(fixedDen) * f;
    const double fl = std::floor(t);
    const double n = (t - fl < fl + 1 - t) ? fl : fl + 1;
    c.numer = static_cast<int64_t>(n);
    c.denom = fixedDen;
    c.improper = w * static_cast<double>(fixedDen) + n;
  } else if (f < 0.000001) {
    c.denom = 1;
    c.numer = 0;
    c.improper = w;
  } else {
    int64_t m = 0;
    const int64_t d = fractionSearch(f, places, &m);
    if (d == 0) {
      c.denom = 1;
      c.numer = 0;
      c.improper = w;
    } else {
      c.numer = m;
      c.denom = d;
      c.improper = w * static_cast<double>(d) + static_cast<double>(m);
    }
  }
}

void layoutFraction(FormatContext &c) {
  fraction(c, c.denom, c.decDigits);
  const bool neg = c.value < 0 && !c.signDone;
  const double den = static_cast<double>(c.denom);
  if (c.wholeDigits > 0) {
    const double w = std::trunc(c.improper / den);
    const double shown = c.improper - w * den;
    std::snprintf(c.part[0], kTextMax, "%s%.0f", (neg && w != 0) ? "-" : "", w);
    if (std::strcmp(c.part[0], "0") == 0 && shown != 0) c.part[0][0] = 0;
    if (shown != 0)
      std::snprintf(c.part[1], kTextMax, "%s%.0f", (c.part[0][0] == 0 && neg) ? "-" : "", shown);
    if (shown != 0) std::snprintf(c.part[2], kTextMax, "%lld", static_cast<long long>(c.denom));
    c.numerShown = shown;
    c.numerPlaces = c.intDigits - c.wholeDigits;
    c.intDigits = c.wholeDigits;
  } else {
    std::snprintf(c.part[0], kTextMax, "%s%.0f", neg ? "-" : "", c.improper);
    std::snprintf(c.part[2], kTextMax, "%lld", static_cast<long long>(c.denom));
    c.numerShown = c.improper;
  }
}

void groupDigits(FormatContext &c) {
  char buf[kTextMax];
  const char *s = c.out;
  size_t digits = 0;
  for (size_t i = 0; s[i]; ++i)
    if (s[i] >= '0' && s[i] <= '9') ++digits;
  size_t o = 0, seen = 0;
  for (size_t i = 0; s[i] && o + 2 < sizeof buf; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      const size_t right = digits - seen;  // this digit and those after it
      if (seen > 0 && right % 3 == 0) buf[o++] = ',';
      ++seen;
    }
    buf[o++] = s[i];
  }
  buf[o] = 0;
  std::memcpy(c.out, buf, o + 1);
}

void digitToken(FormatContext &c, DigitWalk &w, char ph) {
  const char pad[2] = {ph == '0' ? '0' : ph == '?' ? ' ' : '\0', 0};
  if (c.slashes && w.literalDigit) {
    const char self[2] = {ph, 0};
    appendText(c.out, kTextMax, self);
    return;
  }
  if (c.slashes && c.wholeDigits > 0 && w.part == 0 && w.placesLeft <= 0)
    w = {1, 0, static_cast<int>(std::strlen(c.part[1])), c.numerPlaces, w.literalDigit};
  const char *p = c.part[w.part];
  if (c.points && w.part == 1) {
    if (p[w.pos])
      appendText(c.out, kTextMax, p + w.pos++, 1);
    else
      appendText(c.out, kTextMax, pad);
    return;
  }
  if (w.digitsLeft <= 0 || w.placesLeft > w.digitsLeft) {
    appendText(c.out, kTextMax, pad);
  } else {
    const int k = w.digitsLeft - w.placesLeft + 1;
    appendText(c.out, kTextMax, p + w.pos, static_cast<size_t>(k));
    w.pos += static_cast<size_t>(k);
    w.digitsLeft = w.placesLeft - 1;
  }
  --w.placesLeft;
  if (w.placesLeft <= 0 && c.commas >= 1 && c.commas <= 19) {
    groupDigits(c);
    c.commas = 20;
  }
}

}  // namespace dxsheet
