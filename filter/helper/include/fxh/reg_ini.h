// The ini text form of a settings tree: one section "[top\A\B]" per folder
// that holds values, lines "name"=dword:%08x, "name"="text" and
// "eUUID"=hex:00,..,0f; the writer c_reg_2_ini and the readers
// c_ini_2_reg_mem (into a tree) and c_ini_2_map_mem (into a pair list).
// And CGenUuid, which makes filter identifiers.
#ifndef FXH_REG_INI_H
#define FXH_REG_INI_H

#include <cstdint>

#include "fx/fx_tree.h"
#include "fxh/f_ini.h"

// Writes the tree into the file (values of an existing file that the tree
// does not overwrite are kept). Nothing in the form is escaped, so a tree
// with a CR or LF in a name or text, or a "=" in a value name, is refused:
// nothing is written and ok() is false.
class c_reg_2_ini {
 public:
  c_reg_2_ini(tagFxSRoot* root, const char* file, const char* header, bool lock);
  bool ok() const { return m_ok; }
  // Whether the tree can be written in the text form.
  static bool IsWritable(const tagFxSRoot* root);

 private:
  bool m_ok = false;
};

class c_parsing_reg_2_ini : public f_ini_ex {
 public:
  c_parsing_reg_2_ini(const char* file, bool lock) : f_ini_ex(file, lock) {}
  virtual void do_with_folder(tagFxUReg* node, const char* path);
};

// Builds a new tree from the text; the caller takes m_pRoot. The tree is
// deleted with the object only when ownsRoot is set.
class c_ini_2_reg_mem {
 public:
  c_ini_2_reg_mem(const char* text, unsigned long length, bool ownsRoot);
  ~c_ini_2_reg_mem();
  c_ini_2_reg_mem(const c_ini_2_reg_mem&) = delete;
  c_ini_2_reg_mem& operator=(const c_ini_2_reg_mem&) = delete;

  tagFxSRoot* m_pRoot;
  tagFxSFolder* m_pCurFolder;
  bool m_bOwnsRoot;
};

class c_parsing_ini_2_reg_mem : public f_ini_mem {
 public:
  c_parsing_ini_2_reg_mem(const char* text, unsigned long length) : f_ini_mem(text, length) {}
  void do_with_section(const char* section, void* context) override;
  void do_with_item(const char* key, const char* value, void* context) override;
};

// Builds a new pair list: one entry per section (its path), the string and
// dword values of the section as its pairs. The list is deleted with the object.
class c_ini_2_map_mem {
 public:
  c_ini_2_map_mem(const char* text, unsigned long length);
  ~c_ini_2_map_mem();
  c_ini_2_map_mem(const c_ini_2_map_mem&) = delete;
  c_ini_2_map_mem& operator=(const c_ini_2_map_mem&) = delete;

  tagFxSStr2PairLink* m_pList;
  int m_nIndex;
};

class c_parsing_ini_2_map_mem : public f_ini_mem {
 public:
  c_parsing_ini_2_map_mem(const char* text, unsigned long length) : f_ini_mem(text, length) {}
  void do_with_section(const char* section, void* context) override;
  void do_with_item(const char* key, const char* value, void* context) override;
};

class CGenUuid {
 public:
  // A new identifier: time, random number, host id, second random number.
  // Never all zero.
  static bool CreateUuid(tagFxUuidStruc& uuid);
  // Hexadecimal digits of either case; another character counts as a 0
  // digit and ends the number. Low 32 bits.
  static uint32_t Hex2Dec(const char* text);
};

#endif
