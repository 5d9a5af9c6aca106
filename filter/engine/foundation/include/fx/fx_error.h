// The engine's exception and its status words: 0x01D10000 is success,
// 0x81D10000 with an error number in the low bits a failure.
#ifndef FX_ERROR_H
#define FX_ERROR_H

#include <cstdint>
#include <exception>

#define FX_STATUS_OK ((int32_t)0x01D10000)
#define FX_STATUS_FAIL_BASE ((int32_t)0x81D10000u)
#define FX_STATUS(err) ((int32_t)(0x81D10000u | (uint32_t)(err)))

// Error numbers used by the foundation.
enum {
  FXERR_NO_MEMORY = 0x05,
  FXERR_BAD_ARGUMENT = 0x08,
  FXERR_NO_TEMP_NAME = 0x17,
  FXERR_FILE_OPEN = 0x18,
  FXERR_MALFORMED_TEXT = 0x1305,
  FXERR_QORE_LOAD = 0x130B,
  FXERR_INTERRUPTED = 0x1808,
};

class CFxError : public std::exception {
 public:
  // file: only what follows its last '/' or '\' is kept. text: what() gives.
  CFxError(uint32_t err, const char* file, int line, const char* text = nullptr);
  int32_t GetErrorCode() const { return FX_STATUS(m_err); }
  uint32_t GetErrorNumber() const { return m_err; }
  const char* GetFileName() const { return m_file; }
  int GetLine() const { return m_line; }
  const char* what() const noexcept override { return m_text; }

 private:
  uint32_t m_err;
  int m_line;
  char m_file[128];
  char m_text[96];
};

#define FX_THROW(err) throw CFxError((err), __FILE__, __LINE__)

// The last path component of a source file name ('/' or '\').
const char* fx_base_name(const char* path);

#endif
