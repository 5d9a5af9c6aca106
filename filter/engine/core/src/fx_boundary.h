// Where engine errors become status codes: nothing thrown inside an export
// crosses the C boundary.
#ifndef FX_BOUNDARY_H
#define FX_BOUNDARY_H

#include <cstdint>
#include <new>

#include "fx/fx_debug.h"
#include "fx/fx_error.h"

// Runs work (returning a status code); an engine error gives its code with
// a level-20 trace line, any other exception "no memory". Locks the work
// takes are scoped inside it, so they are released before the code returns.
template <typename Work>
int32_t fxGuarded(Work&& work) noexcept {
  try {
    return work();
  } catch (const CFxError& e) {
    FX_TRACE(FXDBG_ERROR, "file: %s, line: %d, error: %x", e.GetFileName(), e.GetLine(),
             unsigned(e.GetErrorCode()));
    return e.GetErrorCode();
  } catch (...) {
    FX_TRACE(FXDBG_ERROR, "unexpected failure, error: %x", unsigned(FX_STATUS(FXERR_NO_MEMORY)));
    return FX_STATUS(FXERR_NO_MEMORY);
  }
}

#endif
