/*
 * Builds error records in fixed-size buffers: long text is cut, folders are dropped from the file
 * name, and a hexadecimal status replaces absent text.
 */
#include "fx/fx_error.h"

#include <cstdio>
#include <cstring>

const char* fx_base_name(const char* path) {
  if (!path) return "";
  // Both slash kinds count, so "a\b/c.cpp" gives "c.cpp".
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') b = p + 1;
  return b;
}

CFxError::CFxError(uint32_t err, const char* file, int line, const char* text) : m_err(err), m_line(line) {
  std::snprintf(m_file, sizeof m_file, "%s", fx_base_name(file));
  if (text)
    std::snprintf(m_text, sizeof m_text, "%s", text);
  else
    std::snprintf(m_text, sizeof m_text, "fx error 0x%08x", unsigned(FX_STATUS(err)));
}
