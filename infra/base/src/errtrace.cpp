// Per-thread error stacks in one process-wide list under one mutex.
#include "nbx/nbx_errtrace.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nbx/nbx_errcodes.h"
#include "nbx/vx_mem.h"

namespace {

struct ErrStack_ListNode {
  int32_t thread;
  uint16_t sequence;
  ErrStack_Node* top;
  int32_t inherited;
  ErrStack_ListNode* next;
  ErrStack_ListNode* prev;
};

struct EsList {
  ErrStack_ListNode* head = nullptr;
  ErrStack_ListNode* tail = nullptr;
  uint16_t counter = 0;
  FILE* log = nullptr;
  int pid = 0;
  uint32_t generation = 0;
  // Statically initialised, so recording works even before initErrTrace.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};

EsList es_list;

// The stack of the calling thread; thread-local so that a thread that reuses
// the id of an ended one never sees the records the ended one left behind.
// A stack belongs to the generation of the list it was made in; emptying the
// list (initErrTrace, closeErrTrace) frees every stack and starts a new one.
thread_local ErrStack_ListNode* t_stack = nullptr;
thread_local uint32_t t_generation = 0;

struct CodeName {
  int32_t code;
  const char* name;
};

#define N(c) {c, #c}
const CodeName kNames[] = {
    N(NBX_ERROR), N(NBX_ERR_BUF_INVALID), N(NBX_ERR_BUF_DESC_INVALID),
    N(NBX_ERR_BUF_MEM_REALLOC_FAILED), N(NBX_ERR_BUF_MEM_AllOC_FAILED), N(NBX_ERR_BUF_GET_ONLY),
    N(NBX_ERR_BUF_PUT_ONLY), N(NBX_ERR_BUF_LIMIT_VIOLATION), N(NBX_ERR_TIMEOUT),
    N(NBX_ERR_ILLEGAL_PARAM), N(NBX_ERR_NOT_IMPLEMENTED), N(NBX_ERR_CONNECTION_BROKEN),
    N(NBX_ERR_NOT_CONNECTED), N(NBX_ERR_MULTI_CONNECTED), N(NBX_ERR_RES_UNAVAILABLE),
    N(NBX_ERR_HXL_UNREACHABLE), N(NBX_ERR_REPLY_MSG_MISMATCH), N(NBX_ERR_HOST_OFFHOUR),
    N(NBX_ERR_MSG_FILTERED), N(NBX_ERR_ILLEGAL_HOST), N(NBX_ERR_ILLEGAL_GUID),
    N(NBX_ERR_NO_MAGNT_HOST), N(NBX_ERR_TOO_MANY_MAGNT_HOSTS), N(NBX_ERR_TOO_MANY_ENTITIES),
    N(NBX_ERR_TOO_MANY_SC), N(NBX_ERR_HOST_REG), N(NBX_ERR_ILLEGAL_ENTITY), N(NBX_ERR_ILLEGAL_SC),
    N(NBX_ERR_HOST_UNREACHABLE), N(NBX_ERR_FILE_OPEN), N(NBX_ERR_FILE_READ), N(NBX_ERR_FILE_WRITE),
    N(NBX_ERR_FILE_SEEK), N(NBX_ERR_NOT_DIRECTORY_MODULE), N(NBX_ERR_NOT_SERVICE_COMPONENT),
    N(NBX_ERR_DESTINATION_ERROR), N(NBX_ERR_MULTI_ATTACHMENT), N(NBX_ERR_PROHIBIT_MSG_TYPE),
    N(NBX_ERR_INVALID_SENDER), N(NBX_ERR_CONNECT_REJECTED), N(NBX_ERR_MSG_SECURITY_NOT_MATCH),
    N(NBX_ERR_LOCAL_HXL_INTERNAL), N(DM_ERR_ENTITY_NOT_EXIST), N(DM_ERR_AGENT_NOT_EXIST),
    N(DM_ERR_SC_ID_TOO_LONG), N(DM_ERR_CHECK_ID_PASSWORD_FAILED), N(DM_ERR_WRONG_ATTACH_TYPE),
    N(DM_ERR_DETACH_WRONG_SC), N(DM_ERR_SC_NOT_FOUND), N(DM_ERR_CERTIFICATION), N(DM_ERR_ENTITY_PURGED),
    N(DM_ERR_SC_ID_CANNOT_BE_EMPTY_STRING),
    N(NBX_ERR_QUEUEEMPTY), N(NBX_ERR_QUEUENOTFOUND), N(NBX_ERR_E2E_NO_ASYM_KEY),
    N(NBX_ERR_E2E_GEN_ASYM_KEY), N(NBX_ERR_E2E_GEN_SYM_KEY), N(NBX_ERR_E2E_ENCRYPT),
    N(NBX_ERR_E2E_DECRYPT), N(NBX_ERR_E2E_HDR_CKSUM), N(NBX_ERR_E2E_MSG_DIGEST),
    N(NBX_ERR_E2E_HDR_MISMATCH), N(NBX_ERR_E2E_IMPORT_ASYM_KEY), N(NBX_ERR_E2E_REMOVE_ASYM_KEY),
    N(NBX_ERR_E2E_OPENSSL), N(NBX_ERR_NAME_RESOLVE_FAILED), N(NBX_ERR_ROUTE_NAME_CACHE),
    N(NBX_ERR_PQUEUE_INSERTQN_FAILED), N(NBX_ERR_PQUEUE_DELETEQN_FAILED), N(NBX_ERR_RSC_INIT_FAILED),
    N(NBX_ERR_RSC_HDRFMT_ERROR), N(NBX_ERR_SOCKET_INIT_FAILED), N(NBX_ERR_SOCKET_CONNECT_FAILED),
    N(NBX_ERR_NEGO_SEND_FAILED), N(NBX_ERR_NEGO_RECV_FAILED), N(NBX_ERR_TCP_SEND_FAILED),
    N(NBX_ERR_UDP_SEND_FAILED), N(NBX_ERR_TCP_RECV_FAILED), N(NBX_ERR_UDP_RECV_FAILED),
    N(NBX_ERR_UDP_RECVPEEK_FAILED), N(NBX_ERR_SOCKET_SELECT_FAILED), N(NBX_ERR_SOCKET_ACCEPT_FAILED),
    N(NBX_ERR_SOCKET_CLOSE_FAILED), N(NBX_ERR_SSL_INIT_FAILED), N(NBX_ERR_MEM_ALLOC_FAILED),
    N(NBX_ERR_MEM_REALLOC_FAILED), N(NBX_ERR_THREAD_HANDLE_INVALID), N(NBX_ERR_MUTEX_INIT),
    N(NBX_ERR_MUTEX_LOCK), N(NBX_ERR_MUTEX_UNLOCK), N(NBX_ERR_MUTEX_DESTROY), N(NBX_ERR_PV_INIT),
    N(NBX_ERR_PV_LOCK), N(NBX_ERR_PV_UNLOCK), N(NBX_ERR_PV_DESTROY), N(NBX_ERR_EVENT_INIT),
    N(NBX_ERR_EVENT_LOCK), N(NBX_ERR_EVENT_UNLOCK), N(NBX_ERR_EVENT_DESTROY),
};
#undef N
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 99, "code list");

void writeStack(const ErrStack_ListNode* s);
void freeEntries(ErrStack_Node* n);

int32_t ErrTrace_thread_self() { return static_cast<int32_t>(syscall(SYS_gettid)); }

int fatal(int line, int code) {
  std::printf("Fatal Error -- %s: %d\n", __FILE_NAME__, line);
  std::fflush(stdout);
  hxl_disable_errlog = 1;
  return code;
}

int ErrTrace_mutex_lock() {
  if (pthread_mutex_lock(&es_list.mutex) != 0) return fatal(__LINE__, NBX_ERR_MUTEX_LOCK);
  return 0;
}

int ErrTrace_mutex_unlock() {
  if (pthread_mutex_unlock(&es_list.mutex) != 0) return fatal(__LINE__, NBX_ERR_MUTEX_UNLOCK);
  return 0;
}

// Called under the mutex.
ErrStack_ListNode* findListNode() {
  return (t_stack && t_generation == es_list.generation) ? t_stack : nullptr;
}

// Called under the mutex: frees every stack and starts a new generation.
void dropAllStacks(bool write) {
  ErrStack_ListNode* s = es_list.head;
  while (s) {
    ErrStack_ListNode* next = s->next;
    if (write) writeStack(s);
    freeEntries(s->top);
    vx_mp_free(s);
    s = next;
  }
  es_list.head = es_list.tail = nullptr;
  ++es_list.generation;
}

ErrStack_Node* newNode(int32_t code, const char* location) {
  auto* n = static_cast<ErrStack_Node*>(vx_mp_malloc(sizeof(ErrStack_Node)));
  if (!n) return nullptr;
  const char* loc = location ? location : "";
  size_t len = std::strlen(loc);
  n->location = static_cast<char*>(vx_mp_malloc(uint32_t(len + 1)));
  if (!n->location) {
    vx_mp_free(n);
    return nullptr;
  }
  std::memcpy(n->location, loc, len + 1);
  n->time = static_cast<int32_t>(std::time(nullptr));
  n->code = code;
  n->next = nullptr;
  return n;
}

void freeEntries(ErrStack_Node* n) {
  while (n) {
    ErrStack_Node* next = n->next;
    vx_mp_free(n->location);
    vx_mp_free(n);
    n = next;
  }
}

void unlinkStack(ErrStack_ListNode* s) {
  if (s->prev) s->prev->next = s->next; else es_list.head = s->next;
  if (s->next) s->next->prev = s->prev; else es_list.tail = s->prev;
  s->next = s->prev = nullptr;
}

void pushHead(ErrStack_ListNode* s) {
  s->prev = nullptr;
  s->next = es_list.head;
  if (es_list.head) es_list.head->prev = s;
  es_list.head = s;
  if (!es_list.tail) es_list.tail = s;
}

// Called under the mutex.
void writeErrStackNode(const ErrStack_Node* n, uint16_t seq, int32_t thread) {
  if (!hxl_errlog) return;
  FILE* out = es_list.log ? es_list.log : stderr;
  time_t t = n->time;
  struct tm tmv;
  localtime_r(&t, &tmv);
  char codeText[128];
  std::snprintf(codeText, sizeof codeText, "(seq#:%05d) %d:%s", seq, n->code, getErrCodeString(n->code));
  std::fprintf(out, "%02d-%02d %02d:%02d:%02d, %d:%d, [Error], %s, %s\n", tmv.tm_mon + 1, tmv.tm_mday,
               tmv.tm_hour, tmv.tm_min, tmv.tm_sec, es_list.pid, thread, codeText, n->location);
  std::fflush(out);
}

void writeStack(const ErrStack_ListNode* s) {
  for (const ErrStack_Node* n = s->top; n; n = n->next) writeErrStackNode(n, s->sequence, s->thread);
}

void startStack(ErrStack_Node* entry, int32_t inherited) {
  if (ErrTrace_mutex_lock() != 0) {
    freeEntries(entry);
    return;
  }
  ErrStack_ListNode* s = findListNode();
  if (s) {
    freeEntries(s->top);
    s->top = nullptr;
    unlinkStack(s);
  } else {
    s = static_cast<ErrStack_ListNode*>(vx_mp_malloc(sizeof(ErrStack_ListNode)));
    if (!s) {
      ErrTrace_mutex_unlock();
      freeEntries(entry);
      return;
    }
    s->thread = ErrTrace_thread_self();
    s->next = s->prev = nullptr;
    t_stack = s;
    t_generation = es_list.generation;
  }
  pushHead(s);
  s->sequence = es_list.counter++;
  s->top = entry;
  s->inherited = inherited;
  ErrTrace_mutex_unlock();
}

}  // namespace

extern "C" {

int hxl_disable_errlog = 0;
int hxl_errlog = 0;

const char* getErrCodeString(int32_t code) {
  for (const CodeName& c : kNames)
    if (c.code == code) return c.name;
  return "????????????????";
}

void initErrTrace(void) {
  if (hxl_disable_errlog) return;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  if (ErrTrace_mutex_lock() != 0) return;
  dropAllStacks(false);
  es_list.counter = static_cast<uint16_t>(std::rand() & 0xFFFF);
  if (es_list.log && es_list.log != stderr) std::fclose(es_list.log);
  es_list.log = nullptr;
  hxl_errlog = 0;
  es_list.pid = static_cast<int>(getpid());
  ErrTrace_mutex_unlock();
}

int openErrLog(const char* path) {
  if (hxl_disable_errlog) return 0;
  if (ErrTrace_mutex_lock() != 0) return NBX_ERROR;
  if (!es_list.pid) es_list.pid = static_cast<int>(getpid());
  int rc = 0;
  if (!path) {
    if (es_list.log && es_list.log != stderr) std::fclose(es_list.log);
    es_list.log = stderr;
    hxl_errlog = 1;
  } else {
    FILE* f = std::fopen(path, "a");
    if (!f) {
      rc = NBX_ERROR;
    } else {
      if (es_list.log && es_list.log != stderr) std::fclose(es_list.log);
      es_list.log = f;
      hxl_errlog = 1;
    }
  }
  ErrTrace_mutex_unlock();
  return rc;
}

int closeErrLog(void) {
  if (hxl_disable_errlog) return 0;
  if (ErrTrace_mutex_lock() != 0) return NBX_ERROR;
  hxl_errlog = 0;
  int rc = 0;
  if (es_list.log && es_list.log != stderr) rc = std::fclose(es_list.log);
  es_list.log = nullptr;
  ErrTrace_mutex_unlock();
  return rc;
}

void setInitialError(int32_t code, const char* location) {
  if (hxl_disable_errlog) return;
  if (code == 0) {
    if (ErrTrace_mutex_lock() != 0) return;
    ErrStack_ListNode* s = findListNode();
    if (s) {
      freeEntries(s->top);
      unlinkStack(s);
      vx_mp_free(s);
      t_stack = nullptr;
    }
    ErrTrace_mutex_unlock();
    return;
  }
  ErrStack_Node* entry = newNode(code, location);
  if (!entry) return;
  startStack(entry, 0);
}

void setInherentError(int32_t code, const char* location) {
  if (hxl_disable_errlog) return;
  ErrStack_Node* entry = newNode(code, location);
  if (!entry) return;
  if (ErrTrace_mutex_lock() != 0) {
    freeEntries(entry);
    return;
  }
  ErrStack_ListNode* s = findListNode();
  if (!s) {
    // Starts the stack; an explicit code here is one a later -1 takes over.
    ErrTrace_mutex_unlock();
    startStack(entry, code == -1 ? 0 : code);
    return;
  }
  if (!s->top) {
    ErrTrace_mutex_unlock();
    freeEntries(entry);
    return;
  }
  if (code == -1 && s->inherited != 0) {
    entry->code = s->inherited;
  } else {
    s->inherited = code;
  }
  entry->next = s->top;
  s->top = entry;
  ErrTrace_mutex_unlock();
}

ErrStack_Node* getTopError(void) {
  if (hxl_disable_errlog) return nullptr;
  if (ErrTrace_mutex_lock() != 0) return nullptr;
  ErrStack_ListNode* s = findListNode();
  ErrStack_Node* copy = nullptr;
  if (s && s->top) {
    copy = newNode(s->top->code, s->top->location);
    if (copy) copy->time = s->top->time;
  }
  ErrTrace_mutex_unlock();
  return copy;
}

void freeErrStackNode(ErrStack_Node* node) {
  if (!node) return;
  vx_mp_free(node->location);
  vx_mp_free(node);
}

int32_t getTopErrorCode(void) {
  if (hxl_disable_errlog) return 0;
  if (ErrTrace_mutex_lock() != 0) return 0;
  ErrStack_ListNode* s = findListNode();
  int32_t code = (s && s->top) ? s->top->code : 0;
  ErrTrace_mutex_unlock();
  return code;
}

void printTopError(void) {
  if (hxl_disable_errlog) return;
  if (ErrTrace_mutex_lock() != 0) return;
  ErrStack_ListNode* s = findListNode();
  if (s && s->top) writeErrStackNode(s->top, s->sequence, s->thread);
  ErrTrace_mutex_unlock();
}

void printErrStack(void) {
  if (hxl_disable_errlog) return;
  if (ErrTrace_mutex_lock() != 0) return;
  ErrStack_ListNode* s = findListNode();
  if (s) writeStack(s);
  ErrTrace_mutex_unlock();
}

void printAllErrStack(void) {
  if (hxl_disable_errlog) return;
  if (ErrTrace_mutex_lock() != 0) return;
  for (ErrStack_ListNode* s = es_list.head; s; s = s->next) writeStack(s);
  ErrTrace_mutex_unlock();
}

void clearErrStack(void) { setInitialError(0, nullptr); }

void printErrThrID(void) {
  if (hxl_disable_errlog) return;
  if (ErrTrace_mutex_lock() != 0) return;
  for (ErrStack_ListNode* s = es_list.head; s; s = s->next) std::printf("%d\n", s->thread);
  std::fflush(stdout);
  ErrTrace_mutex_unlock();
}

void closeErrTrace(void) {
  if (hxl_disable_errlog) return;
  if (ErrTrace_mutex_lock() != 0) return;
  dropAllStacks(true);
  if (es_list.log && es_list.log != stderr) std::fclose(es_list.log);
  es_list.log = nullptr;
  hxl_errlog = 0;
  ErrTrace_mutex_unlock();
}

void NBX_recordError(int initial, int32_t code, int sysErr, const char* file, int line) {
  if (hxl_disable_errlog) return;
  char loc[512];
  if (sysErr)
    std::snprintf(loc, sizeof loc, "System_Error_Code=%d, [%s(%d)]", sysErr, file ? file : "", line);
  else
    std::snprintf(loc, sizeof loc, "[%s(%d)]", file ? file : "", line);
  if (initial)
    setInitialError(code, loc);
  else
    setInherentError(code, loc);
}
}
