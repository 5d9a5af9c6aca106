// The scan engine bound at run time, decomposition of a file or buffer into
// its members through it, and text extraction from the members.
#ifndef FX_QORE_H
#define FX_QORE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fx/fx_string.h"

// The engine's records of the members of a decomposed file.
struct SEntityInfo {
  bool bInMemory = false;
  bool bSecond = false;
  cString strName;      // display name (the member's name in its archive)
  cString strPath;      // file holding the bytes ("" for memory)
  const void* pData = nullptr;
  size_t nSize = 0;
  bool operator<(const SEntityInfo& o) const;
  bool operator==(const SEntityInfo& o) const;
};

struct SEntityIndexInfo : SEntityInfo {
  int nIndex = 0;
  bool operator<(const SEntityIndexInfo& o) const;
  bool operator==(const SEntityIndexInfo& o) const;
};

struct SEntityTypeInfo : SEntityInfo {
  int nTrueFileType = -1;  // row of the file-type table
  int nQoreType = -1, nQoreSubType = -1;
  int nDepth = 0;          // 0 the analysed content, n a member at nesting n
  bool operator<(const SEntityTypeInfo& o) const;
  bool operator==(const SEntityTypeInfo& o) const;
};

struct SEntityTextInfo {
  bool bInMemory = false;
  bool bSecond = false;
  cString strName;
  cString strFileName;  // the text ("" when the entity gives none)
  const void* pAddress = nullptr;
  size_t nSize = 0;
  int nTrueFileTypeId = -1;
  cString strCharset;
  bool operator<(const SEntityTextInfo& o) const;
  bool operator==(const SEntityTextInfo& o) const;
};

// The engine's functions used here, and its version.
class CQoreWrapper {
 public:
  CQoreWrapper();
  ~CQoreWrapper();
  // The engine version text ("" when no engine is loaded); returns out.
  cString& getVersion(cString& out);
  bool IsLoaded() const { return m_lib != nullptr; }

  struct Fns;  // the bound functions, with the engine header's prototypes
  std::unique_ptr<Fns> m_fns;
  void* m_lib = nullptr;
  uint32_t m_master = 0;  // instance holding the loaded pattern
};

class CDynamicQore {
 public:
  CDynamicQore() = default;
  ~CDynamicQore();
  // Loads the library ("": libqore.so on the search path) and binds its
  // functions; patterns are taken from patternDir (null: the library's
  // directory). false, with GetLastError 0x81D1130B, when it cannot be loaded.
  // Patterns from patternDir, else beside the library, else from fallbackDir.
  bool InitDynamicQore(const char* path, const char* patternDir = nullptr, const char* fallbackDir = nullptr);
  void UninitDynamicQore();
  CQoreWrapper* getQoreRoot() { return &m_wrapper; }
  int32_t GetLastError() const { return m_lastError; }
  std::mutex& Mutex() { return m_mu; }

 private:
  CQoreWrapper m_wrapper;
  int32_t m_lastError = 0;
  std::mutex m_mu;
};

// Host interruption query: true asks to stop the work in hand.
typedef unsigned char (*FxQueryDirtyBit)(void);

extern CDynamicQore g_objDynamicQore;
extern int g_nMaxNumOfExtraction;   // most archive members taken in one part
extern FxQueryDirtyBit g_fQueryDirtyBit;

class CFileAnalyzer {
 public:
  // Decomposes a file (bTempFile: the file is the caller's temporary copy)
  // or a buffer. The status word is left alone when negative on entry
  // (nothing is done); set negative on failure. An interruption throws
  // CFxError 0x1808 (status 0x81D11808) after releasing what was made.
  CFileAnalyzer(int32_t& status, const char* displayName, const char* path, bool bTempFile);
  CFileAnalyzer(int32_t& status, const char* displayName, const void* address, size_t size);
  // Releases the decomposition and every extracted file.
  ~CFileAnalyzer();
  CFileAnalyzer(const CFileAnalyzer&) = delete;
  CFileAnalyzer& operator=(const CFileAnalyzer&) = delete;

  // The analysed content first, then the members with their files.
  void getMemberList(std::vector<SEntityTypeInfo>& out) const;
  const char* GetPrivateDir() const { return m_dir.c_str(); }

  // Limits of every decomposition: nesting (engine layers, 0..20) and the
  // largest member in bytes (0: none).
  static int s_nMaxDepth;
  static int64_t s_nMaxMemberSize;

  struct Scan;  // one decomposition in progress

 private:
  void run(int32_t& status, const char* displayName, const char* path, const void* address, size_t size);
  void release();

  std::vector<SEntityTypeInfo> m_members;
  cString m_dir;
  uint32_t m_handle = 0;
};

class CTextExtractor {
 public:
  // charset: the attachment's character set, given to its text entities.
  CTextExtractor(int32_t& status, const char* charset, CFileAnalyzer* analyzer);
  // Removes the text files it made.
  ~CTextExtractor();
  CTextExtractor(const CTextExtractor&) = delete;
  CTextExtractor& operator=(const CTextExtractor&) = delete;

  // One entry per entity, the attachment first; with bExtractText the
  // entries of plain text, HTML, RTF and office documents name a file with
  // their text (office documents through the document kit's text interface).
  // A text that cannot be written out sets the status negative and ends the
  // list there.
  void extractText(std::vector<SEntityTextInfo>& out, bool bExtractText, bool bSecond);

  // The document kit's text interface, bound by name at first use (null
  // path: "libdxtxif.so" on the search path). false when it is not there.
  static bool BindTextInterface(const char* path = nullptr);

 private:
  void fail(const SEntityTypeInfo& m, int rc);

  int32_t* m_status;
  cString m_charset;
  CFileAnalyzer* m_analyzer;
  std::vector<cString> m_made;
};

// RTF to UTF-8 text: control words dropped, \'hh (in the document's ANSI
// code page) and \uN decoded, paragraphs as line ends.
bool fxRtfToText(const char* data, size_t len, cString& out);

#endif
