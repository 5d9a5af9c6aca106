#include "dmlite/dm_sclist.h"

#include <cstring>

namespace {
void copyField(char* dst, size_t cap, const char* src) {
  std::memset(dst, 0, cap);
  if (src) std::strncpy(dst, src, cap - 1);
}
}  // namespace

CSCObject::CSCObject(const char* n, const char* t, const char* a, int16_t ty) : type(ty) {
  copyField(name, sizeof name, n);
  copyField(token, sizeof token, t);
  copyField(authen, sizeof authen, a);
}

CSCObject* CSCObject::CheckName(const char* n) { return n && !std::strcmp(n, name) ? this : nullptr; }
CSCObject* CSCObject::CheckTokenString(const char* t) { return t && !std::strcmp(t, token) ? this : nullptr; }
CSCObject* CSCObject::CheckAuthen(const char* a) { return a && !std::strcmp(a, authen) ? this : nullptr; }

CSCObjectList::CSCObjectList(int capacity) : capacity_(capacity < 0 ? 0 : capacity) {
  items_ = new CSCObject*[capacity_ > 0 ? capacity_ : 1]();
}

CSCObjectList::~CSCObjectList() {
  for (int i = 0; i < count_; ++i) delete items_[i];
  delete[] items_;
  count_ = 0;
}

CSCObject* CSCObjectList::mf_FindSCByName(const char* name) {
  if (!items_ || !name) return nullptr;
  for (int i = 0; i < count_; ++i)
    if (items_[i]->CheckName(name)) return items_[i];
  return nullptr;
}

CSCObject* CSCObjectList::FindSCByName(const char* name) {
  OS::CReaderSentry r(lock_);
  return mf_FindSCByName(name);
}

CSCObject* CSCObjectList::FindSCByTokenString(const char* token) {
  if (!items_ || !token) return nullptr;
  OS::CReaderSentry r(lock_);
  for (int i = 0; i < count_; ++i)
    if (items_[i]->CheckTokenString(token)) return items_[i];
  return nullptr;
}

CSCObject* CSCObjectList::GetSCObject(int index) {
  OS::CReaderSentry r(lock_);
  if (index < 0 || index >= count_) return nullptr;
  return items_[index];
}

int CSCObjectList::AddSCObject(const char* name, const char* token, const char* authen, int16_t type) {
  if (count_ >= capacity_) return -504;
  OS::CWriterSentry w(lock_);
  // The name is compared as it will be stored (cut to 32 characters).
  CSCObject* entry = new CSCObject(name, token, authen, type);
  if (mf_FindSCByName(entry->name)) {
    delete entry;
    return -503;
  }
  items_[count_++] = entry;
  return 0;
}

int CSCObjectList::DeleteSCObject(const char* name, const char* authen) {
  OS::CWriterSentry w(lock_);
  int i = 0;
  while (i < count_ && !items_[i]->CheckName(name)) ++i;
  if (i == count_) return -521;
  if (!items_[i]->CheckAuthen(authen)) return -505;
  delete items_[i];
  for (; i + 1 < count_; ++i) items_[i] = items_[i + 1];
  items_[--count_] = nullptr;
  return 0;
}
