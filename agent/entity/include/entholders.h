// Owning holders of relay resources and heap arrays: every way out of a scope
// releases what they hold.
#pragma once

#include <stdint.h>

#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

extern "C" {
typedef struct _token_in _token_in;
int32_t MR_freeToken(_token_in *token);
int32_t MR_getDMToken(const char *host, _token_in **token);
}

template <typename T>
class CAutoBuf {
 public:
  CAutoBuf() : value_(nullptr), status_(0) {}
  virtual ~CAutoBuf() { CAutoBuf::free(); }
  virtual int allocate(unsigned size) = 0;
  virtual int free() { return 0; }

  int operator()(unsigned size) {
    if (value_) status_ = free();
    if (status_ == 0) status_ = allocate(size);
    return status_;
  }
  int set(T value) {
    int r = value_ ? free() : 0;
    value_ = value;
    return r;
  }
  T &operator*() { return value_; }

  CAutoBuf(const CAutoBuf &) = delete;
  CAutoBuf &operator=(const CAutoBuf &) = delete;

 protected:
  T value_;
  int32_t status_;
};

class CHxlMsgBuf : public CAutoBuf<void *> {
 public:
  ~CHxlMsgBuf() override { CHxlMsgBuf::free(); }
  int allocate(unsigned size) override {
    MsgbufDesc *d = nullptr;
    int r = NBX_allocMsgbuf(&d, size);
    value_ = d;
    if (r != 0) return r;
    return NBX_clearBuf(d);
  }
  int free() override {
    if (!value_) return 0;
    int r = NBX_freeMsgbuf(static_cast<MsgbufDesc *>(value_));
    value_ = nullptr;
    return r;
  }
  using CAutoBuf<void *>::operator();
};

class CHxlTknBuf : public CAutoBuf<void *> {
 public:
  ~CHxlTknBuf() override { CHxlTknBuf::free(); }
  int allocate(unsigned) override { return -1; }
  int free() override {
    if (!value_) return 0;
    int r = MR_freeToken(static_cast<_token_in *>(value_));
    value_ = nullptr;
    return r;
  }
  using CAutoBuf<void *>::operator();
  // Gets the DM token of a host in place of the held one.
  int operator()(const char *host) {
    if (value_) status_ = free();
    if (status_ == 0) {
      _token_in *t = nullptr;
      status_ = MR_getDMToken(host, &t);
      value_ = t;
    }
    return status_;
  }
};

class CHxlCertificate : public CAutoBuf<char *> {
 public:
  ~CHxlCertificate() override { CHxlCertificate::free(); }
  int allocate(unsigned) override { return -1; }
  int free() override {
    if (value_) {
      vx_mp_free(value_);
      value_ = nullptr;
    }
    return 0;
  }
};

namespace OS {

// Owns an array made with new[]; copying moves the pointer.
template <typename T>
class CAutoPtr {
 public:
  explicit CAutoPtr(T *p = nullptr) : p_(p) {}
  CAutoPtr(CAutoPtr &other) : p_(other.release()) {}
  ~CAutoPtr() { delete[] p_; }
  CAutoPtr &operator=(T *p) {
    if (p != p_) {
      delete[] p_;
      p_ = p;
    }
    return *this;
  }
  T *get() const { return p_; }
  T *&operator*() { return p_; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T *p_;
};

}  // namespace OS
