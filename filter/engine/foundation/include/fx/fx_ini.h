// INI files: one parser and table (comments in column 1 only, the first of
// two equal keys wins, sections and keys written in byte order), with an
// optional lock file "<ini>.lock"; the process's current INI file; and
// c_ini_2_reg, which reads the ini text form of a settings tree from a file.
#ifndef FX_INI_H
#define FX_INI_H

#include <map>
#include <vector>

#include "fx/fx_string.h"
#include "fx/fx_tree.h"

class CFxIni {
 public:
  typedef std::map<cString, cString> Items;
  typedef std::map<cString, Items> Table;

  // Loads the file (missing or unreadable: empty). With lock, loading and
  // writing hold an exclusive record lock on "<path>.lock" (made 0600).
  // Unless caseSensitive, section names and keys read from the file and the
  // names given to read_str are folded to lower case.
  CFxIni(const char* path, bool lock, bool caseSensitive);
  // Parses text held in memory; no file behind it.
  CFxIni(const char* text, size_t len);
  // Writes the changes made with write_str when there are any.
  ~CFxIni();
  CFxIni(const CFxIni&) = delete;
  CFxIni& operator=(const CFxIni&) = delete;

  void analyze_line(cString& section, const char* line);
  // Stored exactly as given; changes the table only when the value differs.
  void write_str(const char* section, const char* key, const char* value);
  // The stored value, or def; valid until the object changes.
  const char* read_str(const char* section, const char* key, const char* def) const;
  const Table& table() const { return m_table; }
  bool dirty() const { return !m_pending.empty(); }
  // A first line written before the sections (with an own line end) when not empty.
  void set_header(const char* header) { m_header = header ? header : ""; }
  // Writes this object's changes: under the lock the file is read again,
  // only these changes are applied, and when that alters the file it is
  // replaced through a temporary file in its directory (fsync, rename).
  // false when it could not be written.
  bool flush();
  const char* path() const { return m_path.c_str(); }

 private:
  void parseText(const char* text, size_t len, Table& into) const;
  bool loadFile(Table& into) const;
  void lockFile();
  void unlockFile();
  static bool storeItem(Table& t, const cString& section, const cString& key, const cString& value);

  Table m_table;
  Table* m_into = &m_table;  // where analyze_line stores
  struct Change {
    cString section, key, value;
  };
  std::vector<Change> m_pending;
  cString m_path;
  cString m_lockPath;
  cString m_header;
  int m_lockFd = -1;
  bool m_hasFile;
  bool m_caseSensitive;
};

// The process's current INI file (the engine's "VxFltx.ini").
bool InitializeIni(const char* path);
// The value, or def when the file, section or key is absent.
cString ReadIniString(const char* section, const char* key, const char* def);
bool WriteIniString(const char* section, const char* key, const char* value);
void UninitiailizeIni();

// Reads the ini text form of a settings tree from a file into a new tree
// (root first member; a missing file gives a root without top folder).
class c_ini_2_reg {
 public:
  explicit c_ini_2_reg(const char* path);
  ~c_ini_2_reg();
  c_ini_2_reg(const c_ini_2_reg&) = delete;
  c_ini_2_reg& operator=(const c_ini_2_reg&) = delete;

  tagFxSRoot* m_pRoot;

  // The same from text in memory into an existing root.
  static void fill(tagFxSRoot* root, const CFxIni& ini);
};

#endif
