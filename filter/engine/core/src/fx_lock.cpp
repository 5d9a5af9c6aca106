#include "fx_lock.h"

#include "fx/fx_error.h"

FxLockOp g_fLockOp = nullptr;

CLockSentry::CLockSentry(FxLockOp op, FxESync lockClass, uint16_t index, FxELockAct action, const char* file,
                         int line)
    : m_op(op), m_class(lockClass), m_index(index), m_action(action), m_file(fx_base_name(file)), m_line(line) {
  m_release = action == FX_LOCK_SHARED      ? FX_LOCK_RELEASE_SHARED
              : action == FX_LOCK_EXCLUSIVE ? FX_LOCK_RELEASE_EXCLUSIVE
                                            : FX_LOCK_RELEASE;
  if (m_op) m_op(m_class, m_index, m_action, m_file.c_str(), m_line);
}

CLockSentry::~CLockSentry() {
  if (m_op) m_op(m_class, m_index, m_release, m_file.c_str(), m_line);
}
