// A failure recorded in the error trace at the caller's file and line (not
// installed): initial (failAt) or passed on (passAt); both return the code.
#ifndef HXL_TRACE_H
#define HXL_TRACE_H

#include "nbx/nbx_errtrace.h"

namespace hxltrace {

inline int failAt(int code, const char *file, int line) {
  NBX_recordError(1, code, 0, file, line);
  return code;
}
inline int passAt(int code, const char *file, int line) {
  NBX_recordError(0, code, 0, file, line);
  return code;
}

}  // namespace hxltrace

#endif
