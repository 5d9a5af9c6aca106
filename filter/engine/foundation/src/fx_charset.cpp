#include "fx/fx_charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstring>
#include <vector>

namespace {

const FxCharsetEntry kTable[] = {
    {"us-ascii", "US-ASCII", 0, 1},
    {"ascii", "US-ASCII", 0, 1},
    {"utf-8", "UTF-8", 0, 2},
    {"utf8", "UTF-8", 0, 2},
    {"utf-16", "UTF-16", 2, 2},
    {"utf-16le", "UTF-16LE", 2, 2},
    {"utf-16be", "UTF-16BE", 2, 2},
    {"iso-8859-1", "ISO-8859-1", 1, 1},
    {"iso-8859-2", "ISO-8859-2", 1, 1},
    {"iso-8859-3", "ISO-8859-3", 1, 1},
    {"iso-8859-4", "ISO-8859-4", 1, 1},
    {"iso-8859-5", "ISO-8859-5", 1, 1},
    {"iso-8859-6", "ISO-8859-6", 1, 1},
    {"iso-8859-7", "ISO-8859-7", 1, 1},
    {"iso-8859-8", "ISO-8859-8", 1, 1},
    {"iso-8859-9", "ISO-8859-9", 1, 1},
    {"iso-8859-10", "ISO-8859-10", 1, 1},
    {"iso-8859-13", "ISO-8859-13", 1, 1},
    {"iso-8859-14", "ISO-8859-14", 1, 1},
    {"iso-8859-15", "ISO-8859-15", 1, 1},
    {"iso-8859-16", "ISO-8859-16", 1, 1},
    {"windows-1250", "windows-1250", 1, 1},
    {"windows-1251", "windows-1251", 1, 1},
    {"windows-1252", "windows-1252", 1, 1},
    {"windows-1253", "windows-1253", 1, 1},
    {"windows-1254", "windows-1254", 1, 1},
    {"windows-1255", "windows-1255", 1, 1},
    {"windows-1256", "windows-1256", 1, 1},
    {"windows-1257", "windows-1257", 1, 1},
    {"windows-1258", "windows-1258", 1, 1},
    {"koi8-r", "KOI8-R", 1, 1},
    {"koi8-u", "KOI8-U", 1, 1},
    {"iso-2022-jp", "ISO-2022-JP", 2, 2},
    {"shift_jis", "windows-31j", 2, 2},
    {"shift-jis", "windows-31j", 2, 2},
    {"sjis", "windows-31j", 2, 2},
    {"windows-31j", "windows-31j", 2, 2},
    {"cp932", "windows-31j", 2, 2},
    {"euc-jp", "EUC-JP", 2, 2},
    {"gb2312", "GBK", 2, 2},
    {"gbk", "GBK", 2, 2},
    {"gb18030", "GB18030", 2, 2},
    {"big5", "Big5", 2, 2},
    {"euc-kr", "EUC-KR", 2, 2},
    {"ks_c_5601-1987", "windows-949", 2, 2},
    {"iso-2022-kr", "ISO-2022-KR", 2, 2},
};

int stricmpAscii(const char* a, const char* b) { return fx_stricmp(a, b); }

UConverter* openConv(const char* name) {
  if (!name || !*name) return nullptr;
  const FxCharsetEntry* e = fxLookupCharset(name);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* c = ucnv_open(e ? e->icuName : name, &err);
  if (U_FAILURE(err)) {
    if (c) ucnv_close(c);
    return nullptr;
  }
  return c;
}

// Decodes with the converter into UTF-16, then applies the case option.
bool toUnicode(UConverter* conv, const char* text, size_t len, int caseOption, std::vector<UChar>& out) {
  ucnv_reset(conv);
  out.assign(len * 2 + 4, 0);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv, out.data(), int32_t(out.size()), text, int32_t(len), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(size_t(n) + 1, 0);
    err = U_ZERO_ERROR;
    ucnv_reset(conv);
    n = ucnv_toUChars(conv, out.data(), int32_t(out.size()), text, int32_t(len), &err);
  }
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return false;
  out.resize(size_t(n));
  if (caseOption == FX_CASE_LOWER || caseOption == FX_CASE_UPPER) {
    std::vector<UChar> folded(out.size() * 2 + 4);
    for (int attempt = 0; attempt < 2; ++attempt) {
      err = U_ZERO_ERROR;
      int32_t m = caseOption == FX_CASE_LOWER
                      ? u_strToLower(folded.data(), int32_t(folded.size()), out.data(), int32_t(out.size()), "", &err)
                      : u_strToUpper(folded.data(), int32_t(folded.size()), out.data(), int32_t(out.size()), "", &err);
      if (err == U_BUFFER_OVERFLOW_ERROR) {
        folded.assign(size_t(m) + 1, 0);
        continue;
      }
      if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return false;
      folded.resize(size_t(m));
      out.swap(folded);
      break;
    }
  }
  return true;
}

bool fromUnicode(UConverter* conv, const std::vector<UChar>& u, cString& out) {
  ucnv_reset(conv);
  std::vector<char> buf(u.size() * 4 + 8);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_fromUChars(conv, buf.data(), int32_t(buf.size()), u.data(), int32_t(u.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    buf.assign(size_t(n) + 1, 0);
    err = U_ZERO_ERROR;
    ucnv_reset(conv);
    n = ucnv_fromUChars(conv, buf.data(), int32_t(buf.size()), u.data(), int32_t(u.size()), &err);
  }
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return false;
  out.assign(buf.data(), size_t(n));
  return true;
}

}  // namespace

const FxCharsetEntry* fxLookupCharset(const char* name) {
  if (!name) return nullptr;
  for (const FxCharsetEntry& e : kTable)
    if (stricmpAscii(e.name, name) == 0) return &e;
  return nullptr;
}

CUtf8Converter::CUtf8Converter(const char* charset) : m_name(charset ? charset : "") {
  m_conv = openConv(charset);
  UErrorCode err = U_ZERO_ERROR;
  m_utf8 = ucnv_open("UTF-8", &err);
  if (U_FAILURE(err)) m_utf8 = nullptr;
  if (!m_utf8 && m_conv) {
    ucnv_close(m_conv);
    m_conv = nullptr;
  }
}

CUtf8Converter::~CUtf8Converter() {
  if (m_conv) ucnv_close(m_conv);
  if (m_utf8) ucnv_close(m_utf8);
}

bool CUtf8Converter::SetCharsetBaseOn(const char* charset) {
  UConverter* c = openConv(charset);
  if (m_conv) ucnv_close(m_conv);
  m_conv = m_utf8 ? c : nullptr;
  if (!m_utf8 && c) ucnv_close(c);
  m_name = charset ? charset : "";
  return m_conv != nullptr;
}

bool CUtf8Converter::toUTF8(const char* text, size_t len, cString& out, int caseOption) {
  if (!m_conv) return false;
  std::vector<UChar> u;
  if (!text) len = 0;
  if (!toUnicode(m_conv, text ? text : "", len, caseOption, u)) return false;
  return fromUnicode(m_utf8, u, out);
}

bool CUtf8Converter::toUTF8(const char* text, cString& out, int caseOption) {
  return toUTF8(text, text ? std::strlen(text) : 0, out, caseOption);
}

bool CUtf8Converter::toUTF8(cString& text, int caseOption) {
  cString out;
  if (!toUTF8(text.c_str(), text.length(), out, caseOption)) return false;
  text = out;
  return true;
}

bool CUtf8Converter::fromUTF8(cString& text, int caseOption) {
  if (!m_conv) return false;
  std::vector<UChar> u;
  if (!toUnicode(m_utf8, text.c_str(), text.length(), caseOption, u)) return false;
  cString out;
  if (!fromUnicode(m_conv, u, out)) return false;
  text = out;
  return true;
}

bool CUtf8Converter::IfNeedToConvert(const char* charset, int& convKind, int& tokKind) {
  const FxCharsetEntry* e = fxLookupCharset(charset);
  convKind = e ? e->convKind : 0;
  tokKind = e ? e->tokKind : 1;
  return convKind == 2;
}

int fx_kanji_AutoDetect(const char* text) { return fx_kanji_AutoDetect(text, text ? std::strlen(text) : 0); }

int fx_kanji_AutoDetect(const char* text, size_t len) {
  if (!text) return FX_KANJI_OTHER;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  // Escape sequences of ISO-2022-JP decide at once.
  for (size_t i = 0; i + 2 < len; ++i)
    if (p[i] == 0x1b && ((p[i + 1] == '$' && (p[i + 2] == 'B' || p[i + 2] == '@')) ||
                         (p[i + 1] == '(' && (p[i + 2] == 'J' || p[i + 2] == 'I'))))
      return FX_KANJI_JIS;
  // Walk the text as each encoding; the first that breaks is out.
  bool sjisOk = true, eucOk = true, any = false;
  size_t sjisKana = 0;  // half-width kana: rare in real Shift_JIS text
  for (size_t i = 0; i < len && sjisOk;) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xa1 && c <= 0xdf) {
      ++sjisKana;
      any = true;
      ++i;
    } else if ((c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc)) {
      any = true;
      if (i + 1 >= len) break;
      unsigned t = p[i + 1];
      if (t < 0x40 || t == 0x7f || t > 0xfc) sjisOk = false;
      i += 2;
    } else {
      sjisOk = false;
    }
  }
  for (size_t i = 0; i < len && eucOk;) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
    } else if (c == 0x8e) {
      any = true;
      if (i + 1 < len && !(p[i + 1] >= 0xa1 && p[i + 1] <= 0xdf)) eucOk = false;
      i += 2;
    } else if (c == 0x8f) {
      any = true;
      if (i + 2 < len && !(p[i + 1] >= 0xa1 && p[i + 1] <= 0xfe && p[i + 2] >= 0xa1 && p[i + 2] <= 0xfe)) eucOk = false;
      i += 3;
    } else if (c >= 0xa1 && c <= 0xfe) {
      any = true;
      if (i + 1 < len && !(p[i + 1] >= 0xa1 && p[i + 1] <= 0xfe)) eucOk = false;
      i += 2;
    } else {
      eucOk = false;
    }
  }
  if (!any) return FX_KANJI_OTHER;
  if (eucOk && (!sjisOk || sjisKana > 0)) return FX_KANJI_EUC;
  if (sjisOk) return FX_KANJI_SJIS;
  return FX_KANJI_OTHER;
}

void fx_utf8_lower(const char* text, size_t len, cString& out) {
  bool ascii = true;
  for (size_t i = 0; i < len && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  if (ascii) {
    char* p = nullptr;
    out.assign(text, len);
    p = const_cast<char*>(out.c_str());
    for (size_t i = 0; i < len; ++i)
      if (p[i] >= 'A' && p[i] <= 'Z') p[i] = char(p[i] + 32);
    return;
  }
  thread_local CUtf8Converter utf8("utf-8");
  if (!utf8.toUTF8(text, len, out, FX_CASE_LOWER)) out.assign(text, len);
}
