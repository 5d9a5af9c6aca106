// Rich text: CD record walk, text conversion and compound text.
#include "internal.h"

namespace notes {

std::string composite_text(const char* data, size_t len, std::string_view delim, WORD, bool strip_tabs) {
  std::string out;
  size_t pos = 0;
  bool first_par = true;
  while (pos + 2 <= len) {
    WORD sig = rd16(data + pos);
    size_t rl, hl;
    if ((sig & 0xFF00) == 0xFF00) {
      if (pos + 4 > len) break;
      rl = rd16(data + pos + 2);
      hl = 4;
    } else if ((sig & 0xFF00) == 0) {
      if (pos + 6 > len) break;
      rl = rd32(data + pos + 2);
      hl = 6;
    } else {
      rl = sig >> 8;
      hl = 2;
    }
    if (rl < hl || pos + rl > len) break;
    if (sig == SIG_CD_PARAGRAPH || (sig & 0xFF) == 0x81) {
      if (!first_par) out.append(delim);
      first_par = false;
    } else if (sig == SIG_CD_TEXT && rl >= 8) {
      for (size_t i = pos + 8; i < pos + rl; ++i) {
        char c = data[i];
        if (strip_tabs && c == '\t') continue;
        out.push_back(c == 0 ? ' ' : c);
      }
    }
    pos += rl + (rl & 1);
  }
  return out;
}

}  // namespace notes
