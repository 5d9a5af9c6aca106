// Trace and info-line helpers the transport's files share (not installed).
#ifndef HXL_RSC_UTIL_H
#define HXL_RSC_UTIL_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "hxl/hxl_global.h"
#include "hxl_trace.h"

namespace hxlrsc {

inline void infoAt(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void infoAt(const char *file, int line, const char *fmt, ...) {
  if (!HXL_infoLogOpen()) return;  // nothing to format for
  char text[700];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  HXL_logInfoIn(text, file, line);
}

// A host id as the logs show it.
inline const char *shown(const char *hostID, char *buf, size_t cap) {
  if (!hostID) return "?";
  HXL_maskHostID(hostID, buf, cap);
  return buf;
}

}  // namespace hxlrsc

#define FAIL(c) hxltrace::failAt((c), __FILE_NAME__, __LINE__)
#define PASS(c) hxltrace::passAt((c), __FILE_NAME__, __LINE__)
#define RINFO(...) hxlrsc::infoAt(__FILE_NAME__, __LINE__, __VA_ARGS__)

#endif
