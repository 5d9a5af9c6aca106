// Service components attached to the DM server: name bound to the token text
// of the relay connection that attached it.
#pragma once
#include <cstdint>

#include "dmlite/dm_os.h"

class CSCObject {
 public:
  CSCObject(const char* name, const char* token, const char* authen, int16_t type);
  CSCObject* CheckName(const char* name);
  CSCObject* CheckTokenString(const char* token);
  CSCObject* CheckAuthen(const char* authen);

  char name[33];
  char token[513];
  char authen[65];
  int16_t type;  // 1 VXS server component, 2 other service component
};

class CSCObjectList {
 public:
  explicit CSCObjectList(int capacity);
  ~CSCObjectList();
  CSCObjectList(const CSCObjectList&) = delete;
  CSCObjectList& operator=(const CSCObjectList&) = delete;

  CSCObject* mf_FindSCByName(const char* name);
  CSCObject* FindSCByName(const char* name);
  CSCObject* FindSCByTokenString(const char* token);
  CSCObject* GetSCObject(int index);
  // 0, -504 full, -503 name present. Concurrent adders serialise themselves.
  int AddSCObject(const char* name, const char* token, const char* authen, int16_t type);
  // 0, -521 not found, -505 authen text differs.
  int DeleteSCObject(const char* name, const char* authen);
  int Count() const { return count_; }
  int Capacity() const { return capacity_; }

 private:
  OS::CRWLock lock_;
  int capacity_;
  int count_ = 0;
  CSCObject** items_;
};
