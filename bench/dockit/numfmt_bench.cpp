// Renders per second on one core for common number formats. No Debian
// program renders these codes on its own, so there is no peer to print.
#include <chrono>
#include <cstdio>

#include "dxsheet/numfmt.h"

namespace {

double rate(const char *fmt, double base, int n) {
  char out[DXSHEET_FORMAT_OUT_MAX];
  volatile unsigned sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    FormatString(fmt, out, base + i * 0.37, 0, 1252);
    sink = sink + static_cast<unsigned char>(out[0]);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return n / s;
}

}  // namespace

int main() {
  std::printf("%-28s %14s\n", "format", "renders/s");
  std::printf("%-28s %14.0f\n", "#,##0.00", rate("#,##0.00", 1234.5, 3000000));
  std::printf("%-28s %14.0f\n", "yyyy/m/d h:mm:ss", rate("yyyy/m/d h:mm:ss", 37449.123, 2000000));
  std::printf("%-28s %14.0f\n", "General", rate("General", 3.14159, 2000000));
  std::printf("%-28s %14.0f\n", "# ?/?", rate("# ?/?", 3.1, 1000000));
  std::printf("%-28s %14.0f\n", "# ?????????\?/??????????", rate("# ?????????\?/??????????", 3.1, 200000));
  return 0;
}
