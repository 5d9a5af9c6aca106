// Time restrictions: the readable form ("ALLON", "ALLOFF" or slots such as
// MON:8-12,14 joined by tabs) and the engine's 42-letter week form.
#include <cstdlib>
#include <cstring>

#include "fxh/filter_option.h"

namespace {

// As atol: blanks, a sign and the leading digits; no digits read as 0.
// Out-of-range texts clamp instead of overflowing.
long readNumber(const char* text) { return std::strtol(text, nullptr, 10); }

void setHour(unsigned char* day, int h) { day[h / 8] |= (unsigned char)(1u << (h % 8)); }
bool hourSet(const unsigned char* day, int h) { return (day[h / 8] >> (h % 8)) & 1u; }

}  // namespace

cString CFilterOption::ConvertHelpTime2NativeTime(const char* help) {
  tagFxUWeek week;
  std::memset(week.bytes, 0, sizeof week.bytes);
  if (!help) help = "";
  if (fx_stricmp(help, m_szAllOn) == 0) {
    std::memset(week.bytes, 0xFF, sizeof week.bytes);
  } else if (fx_stricmp(help, m_szAllOff) != 0) {
    const char* p = help;
    for (;;) {
      const char* t = std::strchr(p, '\t');
      OrTimeSlot(t ? cString(p, size_t(t - p)) : cString(p), week);
      if (!t) break;
      p = t + 1;
    }
  }
  cString out;
  CSimpleEncoder::toEncodedString(week.bytes, sizeof week.bytes, out);
  return out;
}

void CFilterOption::OrTimeSlot(const cString& slot, tagFxUWeek& week) {
  size_t colon = slot.find(':');
  if (colon == fxString::npos) return;
  cString dayName(slot.substr(0, colon));
  int d = -1;
  for (int i = 0; i < 7; ++i)
    if (fx_stricmp(dayName.c_str(), m_szDateTable[i]) == 0) d = i;
  if (d < 0) return;
  unsigned char day[3] = {0, 0, 0};
  const char* p = slot.c_str() + colon + 1;
  for (;;) {
    const char* c = std::strchr(p, ',');
    OrTimePeriod(c ? cString(p, size_t(c - p)) : cString(p), day);
    if (!c) break;
    p = c + 1;
  }
  for (int i = 0; i < 3; ++i) week.bytes[3 * d + i] |= day[i];
}

void CFilterOption::OrTimePeriod(const cString& period, unsigned char* day) {
  size_t dash = period.find('-');
  long start, end;
  if (dash == fxString::npos) {
    start = end = readNumber(period.c_str());
  } else {
    start = readNumber(cString(period.substr(0, dash)).c_str());
    end = readNumber(period.c_str() + dash + 1);
  }
  if (end < start || (unsigned long)start > 23 || (unsigned long)end > 23) return;
  for (long h = start; h <= end; ++h) setHour(day, int(h));
}

cString CFilterOption::GenHelpTimePeriod(const unsigned char* day) {
  cString out, run;
  int h = 0;
  while (h < 24) {
    if (!hourSet(day, h)) {
      ++h;
      continue;
    }
    int first = h;
    while (h + 1 < 24 && hourSet(day, h + 1)) ++h;
    if (!out.empty()) out += m_szTimeSep;
    if (first == h)
      run.format("%d", first);
    else
      run.format("%d%s%d", first, m_szPeriodSep, h);
    out += run;
    ++h;
  }
  return out;
}

cString CFilterOption::ConvertNativeTime2HelpTime(const char* native) {
  tagFxUWeek week;
  std::memset(week.bytes, 0, sizeof week.bytes);
  CSimpleEncoder::fromEncodedString(cString(native ? native : ""), week.bytes, sizeof week.bytes);
  bool all = true;
  for (unsigned char b : week.bytes) all &= b == 0xFF;
  if (all) return cString(m_szAllOn);
  cString out;
  for (int d = 0; d < 7; ++d) {
    cString periods = GenHelpTimePeriod(week.bytes + 3 * d);
    if (periods.empty()) continue;
    if (!out.empty()) out += m_szExpSep;
    out += m_szDateTable[d];
    out += m_szDateSep;
    out += periods;
  }
  return out.empty() ? cString(m_szAllOff) : out;
}
