// The fast fraction search gives what the plain numerator loop gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "dxsheet/numfmt.h"
#include "numfmt_internal.h"

namespace {

using dxsheet::fractionSearch;
using dxsheet::fractionSearchLiteral;

void expectSame(double f, int places) {
  int64_t m1 = 0, m2 = 0;
  const int64_t d1 = fractionSearchLiteral(f, places, &m1);
  const int64_t d2 = fractionSearch(f, places, &m2);
  ASSERT_EQ(d1, d2) << "f=" << f << " places=" << places << " literal " << m1 << "/" << d1 << " fast " << m2 << "/" << d2;
  ASSERT_EQ(m1, m2) << "f=" << f << " places=" << places;
}

TEST(NumFmtFractionSearch, EqualsThePlainLoopOnRandomValues) {
  std::mt19937_64 rng(20261227);
  std::uniform_real_distribution<double> u(0.000001, 1.0);
  for (int places = 1; places <= 4; ++places) {
    const int n = 25000;
    for (int i = 0; i < n; ++i) expectSame(u(rng), places);
  }
}

TEST(NumFmtFractionSearch, EqualsThePlainLoopNearSimpleFractions) {
  // Values just beside p/q are where long runs of intermediate fractions and
  // near-ties of the denominator rule live.
  const double offsets[] = {0, 1e-12, -1e-12, 1e-9, -1e-9, 3e-8, -3e-8, 1e-6, -1e-6, 1e-4, -1e-4};
  for (int q = 1; q <= 40; ++q)
    for (int p = 0; p <= q; ++p)
      for (double off : offsets) {
        const double f = static_cast<double>(p) / q + off;
        if (f < 0.000001 || f >= 1) continue;
        for (int places = 1; places <= 4; ++places) expectSame(f, places);
      }
  for (double f : {0.000001, 0.0000011, 0.001234, 0.5, 0.999999, 0.3819660112501051, 0.7071067811865476,
                   0.1415926535897932, 0.5772156649015329})
    for (int places = 1; places <= 6; ++places) expectSame(f, places);
}

// A small fraction with fifteen places: the search's candidates near the
// limit have denominators past what an int64 holds.
TEST(NumFmtFractionSearch, CandidatesPastTheIntegerRangeEndTheSearch) {
  for (double f : {6.579230813413219e-05, 0.0000011, 0.00001234567}) {
    int64_t m = 0;
    const int64_t d = fractionSearch(f, 15, &m);
    ASSERT_GT(d, 0) << f;
    EXPECT_LT(d, 1000000000000000LL) << f;
    EXPECT_LT(std::fabs(static_cast<double>(m) / static_cast<double>(d) - f), f * 1e-7) << f;
    int64_t m10 = 0;
    EXPECT_EQ(fractionSearch(f, 10, &m10), d) << f;
    EXPECT_EQ(m10, m) << f;
  }
}

std::string render(const char *fmt, double v) {
  char out[DXSHEET_FORMAT_OUT_MAX];
  FormatString(fmt, out, v, 0, 1252);
  return out;
}

TEST(NumFmtFractionSearch, TenPlaceholdersEndQuickly) {
  const auto start = std::chrono::steady_clock::now();
  // 0.1415926535... : the best fraction with denominators below 10^10.
  const std::string pi = render("# ?????????\?/??????????", 3.14159265358979);
  const std::string third = render("# ?????????\?/??????????", 3 + 1.0 / 3);
  const std::string half = render("?????????\?/??????????", 0.5);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 2000);
  int64_t m = 0;
  const int64_t d = fractionSearch(3.14159265358979 - 3, 10, &m);
  EXPECT_GT(d, 0);
  EXPECT_LT(std::fabs(static_cast<double>(m) / d - (3.14159265358979 - 3)), 1e-9);
  EXPECT_EQ(third, "3          1/3         ");  // numerator and denominator padded to ten places
  EXPECT_EQ(half, "         1/2         ");
  EXPECT_NE(pi.find('/'), std::string::npos);
}

}  // namespace
