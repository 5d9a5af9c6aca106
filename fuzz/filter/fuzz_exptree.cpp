// Keyword expressions: parse, evaluate over hits made from the input, print.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fx/fx_exptree.h"

// Byte 0 supplies the parser's flag, byte 1 shapes both the hits and the evaluation arguments, and
// the rest is the expression.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  CExpTree t(text.c_str(), data[0] & 1);
  t.AddSynonyms("a", {cString("b"), cString("c")});
  CKwordOccrVect occ;
  // Two bits of data[1], shifted by the keyword index, give one to four hits: with 6, keyword 0
  // gets three and keyword 1 gets four.
  for (size_t i = 0; i < t.m_vecKeyword.size() && i < 64; ++i)
    for (unsigned k = 0; k <= (data[1] >> (i % 8) & 3); ++k) occ.AddKwordOccrInfo({unsigned(i), 0}, {int(k), int(i * 3 + k)});
  t.EvaluateTree(occ, data[1] & 7, data[1] >> 4, 1);
  cString s;
  CExpTree::ConcatenateExp(s, t.GetRoot());
  CExpTree::GetErrorPossibleData(s, t.GetRoot());
  return 0;
}
