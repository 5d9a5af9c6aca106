// Host locks: the engine owns no mutex; a host that calls it from several
// threads hands it a callback that takes and releases numbered locks.
#ifndef FX_LOCK_H
#define FX_LOCK_H

#include "fx_core.h"
#include "fx/fx_string.h"

enum {
  FX_LOCK_ENGINE = 0,  // the engine as a whole (shared per message call)
  FX_LOCK_HANDLES = 1,
  FX_LOCK_POLICY_CACHE = 2,
  FX_LOCK_IMPORT_CACHE = 3,
  FX_LOCK_COUNT = 5,
};

// Stored by the first start-up, never replaced.
extern FxLockOp g_fLockOp;

// Holds one host lock for its scope; the release also runs when the scope
// ends by an exception. A null callback makes it inert.
class CLockSentry {
 public:
  CLockSentry(FxLockOp op, FxESync lockClass, uint16_t index, FxELockAct action, const char* file, int line);
  ~CLockSentry();
  CLockSentry(const CLockSentry&) = delete;
  CLockSentry& operator=(const CLockSentry&) = delete;

 private:
  FxLockOp m_op;
  FxESync m_class;
  uint16_t m_index;
  FxELockAct m_action;
  cString m_file;
  int m_line;
  FxELockAct m_release;
};

#define FX_LOCK_SCOPE(name, index, action) \
  CLockSentry name(g_fLockOp, FX_SYNC_ENGINE, (index), (action), __FILE__, __LINE__)

#endif
