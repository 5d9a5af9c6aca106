// Ini text of the helper library: f_ini (a file, optional lock file, optional
// folding of section names and keys), f_ini_ex (a file, never folded, with an
// optional header line) and f_ini_mem (text in memory). All three keep their
// tables in the engine's ini core, so there is one syntax and one writer; they
// add enumeration through two virtual callbacks.
#ifndef FXH_F_INI_H
#define FXH_F_INI_H

#include "fx/fx_ini.h"

#define FXH_INI_CLASS_COMMON                                                                \
 public:                                                                                    \
  void analyze_line(cString& section, const char* line) { m_ini.analyze_line(section, line); } \
  const char* read_str(const char* section, const char* key, const char* def) const {     \
    return m_ini.read_str(section, key, def);                                               \
  }                                                                                         \
  void enum_section(void* context);                                                         \
  void enum_item(const char* section, void* context);                                       \
  virtual void do_with_section(const char* section, void* context) {}                       \
  virtual void do_with_item(const char* key, const char* value, void* context) {}           \
  const CFxIni::Table& table() const { return m_ini.table(); }

class f_ini {
  FXH_INI_CLASS_COMMON
  // Loads the file; with lock, loading and writing hold "<file>.lock".
  f_ini(const char* file, bool lock, bool caseSensitive);
  virtual ~f_ini();
  f_ini(const f_ini&) = delete;
  f_ini& operator=(const f_ini&) = delete;
  void write_str(const char* section, const char* key, const char* value);
  bool dirty() const { return m_ini.dirty(); }
  // false when the file could not be written.
  bool flush() { return m_ini.flush(); }

 private:
  CFxIni m_ini;
};

class f_ini_ex {
  FXH_INI_CLASS_COMMON
  f_ini_ex(const char* file, bool lock);
  virtual ~f_ini_ex();
  f_ini_ex(const f_ini_ex&) = delete;
  f_ini_ex& operator=(const f_ini_ex&) = delete;
  void write_str(const char* section, const char* key, const char* value);
  bool dirty() const { return m_ini.dirty(); }
  // The first line written, when not empty.
  void set_header(const char* header) { m_ini.set_header(header); }
  bool flush() { return m_ini.flush(); }

 private:
  CFxIni m_ini;
};

class f_ini_mem {
  FXH_INI_CLASS_COMMON
  // The text needs no terminating zero and is not kept.
  f_ini_mem(const char* text, unsigned long length);
  virtual ~f_ini_mem();
  f_ini_mem(const f_ini_mem&) = delete;
  f_ini_mem& operator=(const f_ini_mem&) = delete;
  void write_str(const char* section, const char* key, const char* value) { m_ini.write_str(section, key, value); }
  void flush() {}

 private:
  CFxIni m_ini;
};

#undef FXH_INI_CLASS_COMMON

#endif
