// Files of the engine: the temporary-file helper, media objects and their
// sentry, line and block read buffers over memory or a file, a write buffer
// over caller memory, binary buffers and text outputs.
#ifndef FX_FILE_H
#define FX_FILE_H

#include <cstddef>
#include <cstdio>

#include "fx/fx_string.h"

class CFileHandler {
 public:
  // Directory in which temporary files are made; default "./temp".
  static fxString m_strTempPath;

  static bool CheckIfPathExist(const char* path);
  // A new empty file (created exclusively, 0600) named prefix + random
  // characters in this process's private 0700 directory inside
  // m_strTempPath; "" when ten attempts fail.
  static fxString makeTemp(const char* prefix);
  // The same with "." + suffix at the end of the name.
  static fxString makeTemp(const char* prefix, const char* suffix);
  // The private directory itself ("" when it cannot be made).
  static fxString privateTempDir();
  static long getTextFileSize(const char* path);
  // Writes all n bytes to fd, then closes it (also on failure); false when
  // a write or the close fails.
  static bool writeAllAndClose(int fd, const void* data, size_t n);
};

// While it lives, this thread's temporary files go to a private directory
// of their own under base instead of m_strTempPath, which stays as it is;
// the directory is removed at the end when it is empty.
class CTempPathScope {
 public:
  explicit CTempPathScope(const char* base);
  ~CTempPathScope();
  CTempPathScope(const CTempPathScope&) = delete;
  CTempPathScope& operator=(const CTempPathScope&) = delete;
};

enum { FX_MEDIA_MEMORY = 1, FX_MEDIA_FILE = 2 };

class CMediaBase {
 public:
  virtual ~CMediaBase() = default;
  // The file name, or the content address of a memory media.
  virtual const char* GetMediaName() const = 0;
  virtual size_t GetMediaSize() const = 0;
  virtual int GetMediaType() const = 0;
};

class CMemoryMedia : public CMediaBase {
 public:
  // The content is the caller's; a converting sentry frees it with free().
  CMemoryMedia(void* address, size_t size) : m_addr(address), m_size(size) {}
  const char* GetMediaName() const override { return static_cast<const char*>(m_addr); }
  size_t GetMediaSize() const override { return m_size; }
  int GetMediaType() const override { return FX_MEDIA_MEMORY; }
  void* GetAddress() const { return m_addr; }

 private:
  void* m_addr;
  size_t m_size;
};

class CFileMedia : public CMediaBase {
 public:
  explicit CFileMedia(const char* fileName) : m_name(fileName) {}
  const char* GetMediaName() const override { return m_name.c_str(); }
  size_t GetMediaSize() const override;
  int GetMediaType() const override { return FX_MEDIA_FILE; }

 private:
  fxString m_name;
};

// Owns a media object; when converted, at its end frees a memory media's
// content or removes a file media's file; then deletes the media.
class CMediaSentry {
 public:
  CMediaSentry(CMediaBase* media, bool converted) : m_media(media), m_converted(converted) {}
  ~CMediaSentry();
  CMediaSentry(const CMediaSentry&) = delete;
  CMediaSentry& operator=(const CMediaSentry&) = delete;
  CMediaBase* get() const { return m_media; }

 private:
  CMediaBase* m_media;
  bool m_converted;
};

// Line and block reading. A line is the text up to a line feed, without it;
// a last line without one counts.
class CReadBufferBase {
 public:
  virtual ~CReadBufferBase() = default;
  bool GetLine(cString& line);
  // origin as fseek: SEEK_SET, SEEK_CUR, SEEK_END. false when out of range.
  bool SeekTo(long offset, int origin);
  // Up to count bytes from the position; the number read.
  size_t ReadData(cString& out, size_t count);
  bool IsEOC();
  // True for a buffer that holds its whole content in memory.
  virtual bool IsWholeInMemory() const = 0;
  // Reads the next block; false at the end of the content.
  virtual bool RefillBlockData() = 0;
  const char* GetBlockBegin() const { return m_block; }
  size_t GetBlockDataSize() const { return m_blockLen; }

 protected:
  virtual bool seekAbsolute(size_t offset) = 0;
  virtual size_t totalSize() const = 0;
  const char* m_block = nullptr;
  size_t m_blockLen = 0;
  size_t m_blockStart = 0;  // offset of the block in the content
  size_t m_pos = 0;         // position inside the block
};

class CMemReadBuffer : public CReadBufferBase {
 public:
  // The memory is not copied and needs no terminating zero.
  CMemReadBuffer(const void* address, size_t length);
  bool IsWholeInMemory() const override { return true; }
  bool RefillBlockData() override { return false; }

 protected:
  bool seekAbsolute(size_t offset) override;
  size_t totalSize() const override { return m_blockLen; }
};

class CFileReadBuffer : public CReadBufferBase {
 public:
  static constexpr size_t kBlock = 4096;
  // Throws CFxError 0x18 ("file open error") when the file cannot be opened.
  explicit CFileReadBuffer(const char* fileName);
  ~CFileReadBuffer() override;
  bool IsWholeInMemory() const override { return false; }
  bool RefillBlockData() override;

 protected:
  bool seekAbsolute(size_t offset) override;
  size_t totalSize() const override { return m_size; }

 private:
  FILE* m_fp;
  size_t m_size = 0;
  char m_data[kBlock];
};

// Writes into caller memory, never a terminating zero.
class CMemWriteBuffer {
 public:
  CMemWriteBuffer(void* address, size_t size) : m_p(static_cast<char*>(address)), m_size(size) {}
  bool SeekTo(size_t offset);
  // Appends the text (and "\r\n" when asked); false, writing nothing, when
  // that would not leave at least one byte of the buffer free.
  bool WriteLine(const char* text, bool lineEnd);
  size_t GetDataSize() const { return m_pos; }

 private:
  char* m_p;
  size_t m_size;
  size_t m_pos = 0;
};

// Text outputs.
class f_write_text {
 public:
  virtual ~f_write_text() = default;
  virtual bool write(const char* text) = 0;
};

class f_write_text_file : public f_write_text {
 public:
  explicit f_write_text_file(const char* path);
  ~f_write_text_file() override;
  bool is_open() const { return m_fp != nullptr; }
  bool write(const char* text) override;

 private:
  FILE* m_fp;
};

class f_write_text_stdout : public f_write_text {
 public:
  bool write(const char* text) override;
};

// Binary buffers over memory (growing) or a file.
class CBinWriteBuffer {
 public:
  CBinWriteBuffer();                          // memory
  explicit CBinWriteBuffer(const char* path);  // file, created 0600 (truncated)
  ~CBinWriteBuffer();
  CBinWriteBuffer(const CBinWriteBuffer&) = delete;
  CBinWriteBuffer& operator=(const CBinWriteBuffer&) = delete;
  bool IsOpen() const { return m_fp || !m_file; }
  bool Write(const void* data, size_t len);
  const char* GetData() const { return m_mem.c_str(); }
  size_t GetSize() const { return m_file ? m_written : m_mem.length(); }
  // A new file (exclusive, 0600) in the private temporary directory named
  // prefix + random characters + "." + suffix; "" when none can be made.
  static fxString getTempFileName(const char* prefix, const char* suffix);

 private:
  bool m_file;
  FILE* m_fp = nullptr;
  size_t m_written = 0;
  fxString m_mem;
};

class CBinReadBuffer {
 public:
  CBinReadBuffer(const void* address, size_t size);
  explicit CBinReadBuffer(const char* path);  // throws CFxError 0x18 when it cannot be opened
  ~CBinReadBuffer();
  CBinReadBuffer(const CBinReadBuffer&) = delete;
  CBinReadBuffer& operator=(const CBinReadBuffer&) = delete;
  size_t Read(void* out, size_t len);

 private:
  FILE* m_fp = nullptr;
  const unsigned char* m_p = nullptr;
  size_t m_size = 0, m_pos = 0;
};

#endif
