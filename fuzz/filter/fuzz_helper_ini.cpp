// The helper library's ini text readers: the plain reader with its
// enumeration, the tree reader and the list reader; the tree read is then
// checked for the text form.
#include <cstddef>
#include <cstdint>

#include "fxh/f_ini.h"
#include "fxh/reg_ini.h"

namespace {
class Walk : public f_ini_mem {
 public:
  Walk(const char* t, unsigned long n) : f_ini_mem(t, n) { enum_section(nullptr); }
  void do_with_section(const char* s, void*) override { enum_item(s, nullptr); }
  void do_with_item(const char* k, const char* v, void*) override { sum += k[0] + v[0]; }
  unsigned sum = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Walk w(text, size);
  c_ini_2_reg_mem tree(text, size, true);
  c_reg_2_ini::IsWritable(tree.m_pRoot);
  c_ini_2_map_mem list(text, size);
  return 0;
}
