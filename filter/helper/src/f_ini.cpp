#include "fxh/f_ini.h"

#define FXH_INI_ENUM(cls)                                                  \
  void cls::enum_section(void* context) {                                  \
    for (const auto& s : m_ini.table()) do_with_section(s.first.c_str(), context); \
  }                                                                        \
  void cls::enum_item(const char* section, void* context) {                \
    auto s = m_ini.table().find(cString(section));                         \
    if (s == m_ini.table().end()) return;                                  \
    for (const auto& it : s->second) do_with_item(it.first.c_str(), it.second.c_str(), context); \
  }

FXH_INI_ENUM(f_ini)
FXH_INI_ENUM(f_ini_ex)
FXH_INI_ENUM(f_ini_mem)

f_ini::f_ini(const char* file, bool lock, bool caseSensitive) : m_ini(file, lock, caseSensitive) {}
f_ini::~f_ini() = default;  // the core writes pending changes
void f_ini::write_str(const char* section, const char* key, const char* value) {
  m_ini.write_str(section ? section : "", key ? key : "", value ? value : "");
}

f_ini_ex::f_ini_ex(const char* file, bool lock) : m_ini(file, lock, true) {}
f_ini_ex::~f_ini_ex() = default;
void f_ini_ex::write_str(const char* section, const char* key, const char* value) {
  m_ini.write_str(section ? section : "", key ? key : "", value ? value : "");
}

f_ini_mem::f_ini_mem(const char* text, unsigned long length) : m_ini(text, text ? size_t(length) : 0) {}
f_ini_mem::~f_ini_mem() = default;
