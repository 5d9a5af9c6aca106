#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dxcomm/dmc_prop.h"
#include "fx/fx_charset.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_filetype.h"
#include "fx/fx_qore.h"
#include "fx_library.h"

namespace {

// The document kit's text interface, looked up at run time.  The pointer
// has the function's own type: a call through another is undefined.
typedef int (*DmcGetTextV3)(const char* input, const char* output, DMC_TXOPTIONS* options, uint16_t* formats);

std::mutex g_dxMutex;
bool g_dxTried = false;
void* g_dxLib = nullptr;
DmcGetTextV3 g_dxGetText = nullptr;

const long kTextLimit = 10L * 1024 * 1024;  // bytes of text taken from one document

bool readWhole(const SEntityTypeInfo& m, std::string& out) {
  if (m.bInMemory) {
    if (!m.pData) return false;
    out.assign(static_cast<const char*>(m.pData), m.nSize);
    return true;
  }
  FILE* f = std::fopen(m.strPath.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}

// The charset a text shows of itself: a byte order mark, or the zero bytes
// of UTF-16 text without one (8-bit text holds none); null when it shows none.
const char* ownCharset(const unsigned char* u, size_t n) {
  if (n >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) return "utf-8";
  if (n >= 2 && u[0] == 0xFF && u[1] == 0xFE) return "utf-16le";
  if (n >= 2 && u[0] == 0xFE && u[1] == 0xFF) return "utf-16be";
  size_t pairs = n / 2, zeroEven = 0, zeroOdd = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    zeroEven += u[i] == 0;
    zeroOdd += u[i + 1] == 0;
  }
  if (pairs < 2) return nullptr;
  if (zeroEven == 0 && zeroOdd * 2 >= pairs) return "utf-16le";
  if (zeroOdd == 0 && zeroEven * 2 >= pairs) return "utf-16be";
  return nullptr;
}

const char* ownCharset(const SEntityTypeInfo& m) {
  unsigned char head[4096];
  size_t n = 0;
  if (m.bInMemory) {
    if (!m.pData) return nullptr;
    n = m.nSize < sizeof head ? m.nSize : sizeof head;
    std::memcpy(head, m.pData, n);
  } else if (FILE* f = std::fopen(m.strPath.c_str(), "rb")) {
    n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  return ownCharset(head, n);
}

bool writeText(const cString& path, const char* p, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  return CFileHandler::writeAllAndClose(fd, p, n);
}

// Engine types of files that carry the compound-file signature: the three
// office documents and any other compound document.
bool isCompoundType(int qt) { return qt == 1 || qt == 2 || qt == 4 || qt == 26; }

cString extensionOf(const cString& name) {
  size_t dot = name.find_last_of(".");
  size_t slash = name.find_last_of("/\\");
  if (dot == fxString::npos || (slash != fxString::npos && slash > dot)) return cString();
  return cString(name.substr(dot + 1));
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool isSkippedDestination(const std::string& w) {
  static const char* const kSkip[] = {"fonttbl",  "colortbl",   "stylesheet", "info",         "pict",
                                      "listtable", "listoverridetable", "rsidtbl", "generator", "themedata",
                                      "colorschememapping", "datastore", "latentstyles", "xmlnstbl", "filetbl",
                                      "revtbl",   "fldinst",    "objdata",    "bin",          "pgdsctbl"};
  for (const char* s : kSkip)
    if (w == s) return true;
  return false;
}

}  // namespace

bool fxRtfToText(const char* data, size_t len, cString& out) {
  out.clear();
  if (!data) return false;
  struct State {
    bool skip;
    int uc;
  };
  std::vector<State> stack;
  State cur{false, 1};
  std::string text, pending;  // pending: bytes in the ANSI code page
  int codePage = 1252;
  uint32_t highSurrogate = 0;
  int fallbackLeft = 0;
  auto flush = [&]() {
    if (pending.empty()) return;
    char cp[24];
    std::snprintf(cp, sizeof cp, "windows-%d", codePage);
    CUtf8Converter conv(codePage == 932 ? "shift_jis" : cp);
    cString u;
    if (conv.IsUsable() && conv.toUTF8(pending.data(), pending.size(), u, FX_CASE_KEEP))
      text.append(u.c_str(), u.length());
    else
      text += pending;
    pending.clear();
  };
  auto emitByte = [&](char c) {
    if (cur.skip) return;
    if (fallbackLeft > 0) {
      --fallbackLeft;
      return;
    }
    pending += c;
  };
  size_t i = 0;
  while (i < len) {
    char c = data[i];
    if (c == '{') {
      if (stack.size() < 1000) stack.push_back(cur);
      fallbackLeft = 0;
      ++i;
    } else if (c == '}') {
      if (!stack.empty()) {
        cur = stack.back();
        stack.pop_back();
      }
      fallbackLeft = 0;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= len) break;
      char n = data[i + 1];
      if (n == '\\' || n == '{' || n == '}') {
        emitByte(n);
        i += 2;
      } else if (n == '\'') {
        auto hexv = [](char h) {
          return h >= '0' && h <= '9' ? h - '0' : ((h | 32) >= 'a' && (h | 32) <= 'f') ? (h | 32) - 'a' + 10 : -1;
        };
        int hi = i + 2 < len ? hexv(data[i + 2]) : -1, lo = i + 3 < len ? hexv(data[i + 3]) : -1;
        if (hi >= 0 && lo >= 0) emitByte(char(hi * 16 + lo));
        i += 4;
      } else if (n == '*') {
        cur.skip = true;
        i += 2;
      } else if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z')) {
        size_t j = i + 1;
        std::string word;
        while (j < len && ((data[j] >= 'a' && data[j] <= 'z') || (data[j] >= 'A' && data[j] <= 'Z')) && word.size() < 32)
          word += data[j++];
        bool hasParam = false;
        long param = 0;
        bool neg = false;
        if (j < len && data[j] == '-') {
          neg = true;
          ++j;
        }
        int digits = 0;
        while (j < len && data[j] >= '0' && data[j] <= '9' && digits < 10) {
          param = param * 10 + (data[j++] - '0');
          hasParam = true;
          ++digits;
        }
        if (neg) param = -param;
        if (j < len && data[j] == ' ') ++j;
        i = j;
        if (word == "bin" && hasParam && param > 0) {  // binary data follows
          i += size_t(param) < len - i ? size_t(param) : len - i;
          continue;
        }
        if (isSkippedDestination(word)) {
          cur.skip = true;
          continue;
        }
        if (cur.skip) continue;
        if (word == "ansicpg" && hasParam) {
          flush();
          codePage = int(param);
        } else if (word == "uc" && hasParam) {
          cur.uc = param < 0 ? 0 : (param > 10 ? 10 : int(param));
        } else if (word == "u" && hasParam) {
          flush();
          uint32_t v = uint32_t(param < 0 ? param + 65536 : param) & 0xFFFF;
          if (v >= 0xD800 && v <= 0xDBFF) {
            highSurrogate = v;
          } else if (v >= 0xDC00 && v <= 0xDFFF && highSurrogate) {
            appendUtf8(text, 0x10000 + ((highSurrogate - 0xD800) << 10) + (v - 0xDC00));
            highSurrogate = 0;
          } else if (v < 0xD800 || v > 0xDFFF) {
            appendUtf8(text, v);
            highSurrogate = 0;
          }
          fallbackLeft = cur.uc;
        } else if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
          flush();
          text += '\n';
        } else if (word == "tab" || word == "cell") {
          flush();
          text += '\t';
        }
      } else {
        if (!cur.skip) {
          if (n == '~') emitByte(' ');
          else if (n == '_') emitByte('-');
          else if (n == '\n' || n == '\r') {
            flush();
            text += '\n';
          }
        }
        i += 2;
      }
    } else if (c == '\r' || c == '\n') {
      ++i;
    } else {
      emitByte(c);
      ++i;
    }
  }
  flush();
  out.assign(text.data(), text.size());
  return true;
}

bool CTextExtractor::BindTextInterface(const char* path) {
  std::lock_guard<std::mutex> lk(g_dxMutex);
  if (path) {
    if (g_dxLib) dlclose(g_dxLib);
    g_dxLib = nullptr;
    g_dxGetText = nullptr;
    g_dxTried = false;
  }
  if (!g_dxTried) {
    g_dxTried = true;
    const char* name = path ? path : "libdxtxif.so";
    g_dxLib = fxOpenLibrary(name);
    if (g_dxLib) g_dxGetText = reinterpret_cast<DmcGetTextV3>(dlsym(g_dxLib, "DMC_GetText_V3"));
  }
  return g_dxGetText != nullptr;
}

CTextExtractor::CTextExtractor(int32_t& status, const char* charset, CFileAnalyzer* analyzer)
    : m_status(&status), m_charset(charset ? charset : ""), m_analyzer(analyzer) {
  if (status >= 0 && !analyzer) status = FX_STATUS(FXERR_BAD_ARGUMENT);
}

CTextExtractor::~CTextExtractor() {
  for (const cString& f : m_made) unlink(f.c_str());
}

// A text that could not be taken for a reason of this side (no temporary
// file, a write that failed): the part is not judged on what was taken.
void CTextExtractor::fail(const SEntityTypeInfo& m, int rc) {
  FX_TRACE(FXDBG_ERROR, "text of [%s] not taken: %d", m.strName.c_str(), rc);
  *m_status = FX_STATUS(FXERR_FILE_OPEN);
}

void CTextExtractor::extractText(std::vector<SEntityTextInfo>& out, bool bExtractText, bool bSecond) {
  out.clear();
  if (*m_status < 0 || !m_analyzer) return;
  std::vector<SEntityTypeInfo> members;
  m_analyzer->getMemberList(members);
  for (const SEntityTypeInfo& m : members) {
    if (g_fQueryDirtyBit && g_fQueryDirtyBit()) {
      *m_status = FX_STATUS(FXERR_INTERRUPTED);
      throw CFxError(FXERR_INTERRUPTED, __FILE__, __LINE__);
    }
    SEntityTextInfo t;
    t.bInMemory = m.bInMemory;
    t.bSecond = bSecond;
    t.strName = m.strName;
    t.pAddress = m.pData;
    t.nSize = m.nSize;
    t.nTrueFileTypeId = m.nTrueFileType;
    t.strCharset = m_charset;
    if (!m.bInMemory) t.strFileName = m.strPath;
    const tagFxFileTypeRow* row = CFileTypeInfo::row(m.nTrueFileType);
    int qt = row ? row->qoreType : -1;
    bool give = false;
    if (bExtractText) {
      cString ext = extensionOf(m.strName);
      if (qt == 18 || qt == 5 || qt == -1) {
        give = CFileTypeInfo::isTextFile(m.nTrueFileType, ext.c_str());
        if (give)
          if (const char* own = ownCharset(m)) t.strCharset = own;
      } else if (qt == 11 || qt == 13) {
        give = true;  // HTML and mail text as they are
      } else if (qt == 10) {
        std::string raw;
        cString text;
        cString file = CFileHandler::makeTemp("rtf");
        if (!file.empty()) m_made.push_back(file);
        if (file.empty() || !readWhole(m, raw) || !fxRtfToText(raw.data(), raw.size(), text) ||
            !writeText(file, text.c_str(), text.length())) {
          fail(m, 0);
          return;
        }
        t.bInMemory = false;
        t.pAddress = nullptr;
        t.strFileName = file;
        t.nSize = text.length();
        t.strCharset = "utf-8";
        give = true;
      } else if (row && row->hasText && row->typeCode == 2) {
        // Without the kit the document's text is not had: a fault of this side.
        if (!BindTextInterface()) {
          fail(m, 0);
          return;
        }
        cString tmpIn;
        if (m.bInMemory) {  // the kit reads files
          tmpIn = CFileHandler::makeTemp("dxi");
          if (!tmpIn.empty()) m_made.push_back(tmpIn);
          if (tmpIn.empty() || !writeText(tmpIn, static_cast<const char*>(m.pData), m.nSize)) {
            fail(m, 0);
            return;
          }
        }
        const char* in = m.bInMemory ? tmpIn.c_str() : m.strPath.c_str();
        cString file = CFileHandler::makeTemp("dxt");
        if (file.empty()) {
          fail(m, 0);
          return;
        }
        m_made.push_back(file);
        // The text of embedded documents too; one that fails to give its
        // text does not take the document's own text with it.
        DMC_TXOPTIONS opt = {"UTF-8", "", 0, 0x1000 | 0x8000, 0, kTextLimit, 0};
        uint16_t formats[4] = {0, 0, 0, 0};
        int rc = g_dxGetText(in, file.c_str(), &opt, formats);
        // No memory, an input that does not open, an output not written:
        // faults of this side, not of the document.
        if (rc == 12 || rc == 23 || rc == 24) {
          fail(m, rc);
          return;
        }
        // A document the kit took up but could not read (a short read, a
        // seek or conversion fault, a malformed document, its loop guard
        // met), or a compound file it cannot open as one (cut short, its
        // tables or a stream broken): its words are not had, so the part is
        // not judged clean. A format the kit does not take stays without text.
        if (rc == 25 || rc == 3000 || rc == 3002 || rc == 3006 || (rc == 22 && isCompoundType(qt))) {
          fail(m, rc);
          return;
        }
        struct stat st;
        if ((rc == 0 || rc == 3005) && stat(file.c_str(), &st) == 0 && st.st_size > 0) {
          t.bInMemory = false;
          t.pAddress = nullptr;
          t.strFileName = file;
          t.nSize = size_t(st.st_size);
          t.strCharset = "utf-8";
          give = true;
        } else {
          FX_TRACE(FXDBG_EVENT, "no text from [%s]: %d", m.strName.c_str(), rc);
        }
      }
    }
    if (!give) {  // typed only: no text to scan
      t.strFileName.clear();
      t.pAddress = nullptr;
    }
    out.push_back(t);
  }
}
