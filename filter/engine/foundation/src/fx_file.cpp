/*
 * Provides temporary files, media clean-up and buffered reading and writing over memory or files.
 * Temporary files go into a private directory made on first use, one per process or one per thread
 * inside a CTempPathScope. Text readers share the logic of CReadBufferBase, which walks through
 * the current block and asks the derived class for the next one when it is used up. Readers throw
 * CFxError when a file cannot be opened, while writers stay without a stream and report failure on
 * each write of data.
 */
#include "fx/fx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "fx/fx_error.h"

fxString CFileHandler::m_strTempPath("./temp");

namespace {

// Guards the process-wide directory state below; the thread_local override needs no lock.
std::mutex g_tempMutex;
fxString g_tempBase;  // m_strTempPath the private directory was made in
fxString g_tempDir;
// The process that made g_tempDir. After a fork the child sees a different id and makes its own
// directory.
pid_t g_tempPid = 0;
thread_local bool t_override = false;
thread_local fxString t_overrideBase;
thread_local fxString t_overrideDir;

void randomChars(char* out, size_t n) {
  static const char kSet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (uint64_t(getpid()) << 32)};
  for (size_t i = 0; i < n; ++i) out[i] = kSet[rng() % (sizeof kSet - 1)];
}

// Creates each level in turn: "a/b/c" makes "a", "a/b" and "a/b/c". An existing name is accepted
// on the way, even a plain file, so the final stat checks that the result is a directory.
bool makeDirs(const fxString& path) {
  fxString cur;
  const char* p = path.c_str();
  for (size_t i = 0; p[i]; ++i) {
    cur += p[i];
    if (p[i + 1] == '/' || p[i + 1] == 0) {
      if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void removePrivateDir() {
  std::lock_guard<std::mutex> lk(g_tempMutex);
  // The id test keeps a forked child from removing its parent's directory at exit.
  if (!g_tempDir.empty() && g_tempPid == getpid()) rmdir(g_tempDir.c_str());  // only when empty
}

// Replacing slashes keeps the file name within the chosen directory.
fxString safePrefix(const char* prefix) {
  fxString p(prefix ? prefix : "");
  for (size_t i = 0; i < p.length(); ++i)
    if (p[i] == '/') p.replace(i, 1, "_");
  return p;
}

}  // namespace

bool CFileHandler::CheckIfPathExist(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the directory in use, or makes one if there is none or it no longer fits. An empty
// string means failure.
fxString CFileHandler::privateTempDir() {
  if (t_override) {
    if (!t_overrideDir.empty()) {
      struct stat st;
      // The directory may have been deleted or replaced since the last call. lstat does not follow
      // a symbolic link, so a link put in its place is not accepted.
      if (lstat(t_overrideDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid())
        return t_overrideDir;
    }
    t_overrideDir.clear();
    fxString base = t_overrideBase.empty() ? fxString(".") : t_overrideBase;
    if (!makeDirs(base)) return fxString();
    char pid[24];
    fx_itoa(long(getpid()), pid, 10);
    std::string tmpl = std::string(base.c_str()) + "/fx." + pid + ".XXXXXX";
    if (mkdtemp(&tmpl[0])) t_overrideDir = tmpl.c_str();
    return t_overrideDir;
  }
  std::lock_guard<std::mutex> lk(g_tempMutex);
  // Comparing the base makes a change of m_strTempPath take effect at the next call.
  if (!g_tempDir.empty() && g_tempPid == getpid() && g_tempBase == m_strTempPath) {
    struct stat st;
    if (lstat(g_tempDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return g_tempDir;
  }
  static bool registered = false;
  g_tempDir.clear();
  fxString base = m_strTempPath.empty() ? fxString(".") : m_strTempPath;
  if (!makeDirs(base)) return fxString();
  fxString tmpl = base + "/fx.";
  char pid[24];
  fx_itoa(long(getpid()), pid, 10);
  tmpl += pid;
  tmpl += ".XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable copy.
  char* buf = static_cast<char*>(std::malloc(tmpl.length() + 1));
  if (!buf) return fxString();
  std::memcpy(buf, tmpl.c_str(), tmpl.length() + 1);
  if (mkdtemp(buf)) {  // 0700
    g_tempDir = buf;
    g_tempBase = m_strTempPath;
    g_tempPid = getpid();
    // Making the directory again must not register the exit handler twice.
    if (!registered) {
      registered = true;
      std::atexit(removePrivateDir);
    }
  }
  std::free(buf);
  return g_tempDir;
}

// Redirects temporary files of the current thread only; the directory is made when first needed.
// The destructor clears the override instead of restoring an earlier one, so scopes on one thread
// must not be nested.
CTempPathScope::CTempPathScope(const char* base) {
  t_override = true;
  t_overrideBase = base ? base : "";
  t_overrideDir.clear();
}

CTempPathScope::~CTempPathScope() {
  // rmdir only succeeds once the files made in it have been deleted.
  if (!t_overrideDir.empty()) rmdir(t_overrideDir.c_str());
  t_override = false;
  t_overrideBase.clear();
  t_overrideDir.clear();
}

fxString CFileHandler::makeTemp(const char* prefix) { return makeTemp(prefix, nullptr); }

// Creates an empty file and returns its name; deleting it is up to the caller. O_EXCL refuses a
// name already in use, and the loop then tries another, up to ten times. An empty string means
// failure.
fxString CFileHandler::makeTemp(const char* prefix, const char* suffix) {
  fxString pre = safePrefix(prefix);
  for (int attempt = 0; attempt < 10; ++attempt) {
    fxString dir = privateTempDir();
    if (dir.empty()) continue;
    char rnd[9] = {};
    randomChars(rnd, 8);
    fxString name = dir + "/" + pre + rnd;
    if (suffix) {
      name += ".";
      name += safePrefix(suffix);
    }
    int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return name;
    }
  }
  return fxString();
}

// Takes over fd and closes it on every path. write may accept only part of the data, so the loop
// goes on with the rest. The result of close counts too, since some file systems report write
// errors only there.
bool CFileHandler::writeAllAndClose(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return close(fd) == 0;
}

long CFileHandler::getTextFileSize(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  return long(st.st_size);
}

// 0 means either an empty file or one that cannot be examined.
size_t CFileMedia::GetMediaSize() const {
  struct stat st;
  return stat(m_name.c_str(), &st) == 0 ? size_t(st.st_size) : 0;
}

// Owns the media object and, if it was converted, also the malloc memory or the file behind it.
// These have to go first, because the address and name are read from the object.
CMediaSentry::~CMediaSentry() {
  if (!m_media) return;
  if (m_converted) {
    if (m_media->GetMediaType() == FX_MEDIA_MEMORY)
      std::free(static_cast<CMemoryMedia*>(m_media)->GetAddress());
    else if (m_media->GetMediaType() == FX_MEDIA_FILE)
      unlink(m_media->GetMediaName());
  }
  delete m_media;
}

// Tells whether the content is used up. It may load the next block to find out.
bool CReadBufferBase::IsEOC() {
  if (m_pos < m_blockLen) return false;
  return !RefillBlockData();
}

// Joins a line that spans several blocks. The line feed is dropped but a carriage return before it
// stays. An empty line gives true, as does a last line without a line feed; false means nothing
// was left.
bool CReadBufferBase::GetLine(cString& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (m_pos >= m_blockLen && !RefillBlockData()) return any;
    const char* start = m_block + m_pos;
    size_t left = m_blockLen - m_pos;
    const void* lf = std::memchr(start, '\n', left);
    any = true;
    if (lf) {
      size_t n = size_t(static_cast<const char*>(lf) - start);
      line.append(start, n);
      m_pos += n + 1;
      return true;
    }
    line.append(start, left);
    m_pos = m_blockLen;
  }
}

// Returns fewer than count bytes only when the content ends.
size_t CReadBufferBase::ReadData(cString& out, size_t count) {
  out.clear();
  while (out.length() < count) {
    if (m_pos >= m_blockLen && !RefillBlockData()) break;
    size_t take = m_blockLen - m_pos;
    if (take > count - out.length()) take = count - out.length();
    out.append(m_block + m_pos, take);
    m_pos += take;
  }
  return out.length();
}

bool CReadBufferBase::SeekTo(long offset, int origin) {
  long base = 0;
  if (origin == SEEK_CUR)
    base = long(m_blockStart + m_pos);
  else if (origin == SEEK_END)
    base = long(totalSize());
  long target = base + offset;
  // A target equal to the size is allowed and stands for the end.
  if (target < 0 || size_t(target) > totalSize()) return false;
  return seekAbsolute(size_t(target));
}

// The whole memory is a single block that is used in place, so it must outlive the reader.
CMemReadBuffer::CMemReadBuffer(const void* address, size_t length) {
  m_block = static_cast<const char*>(address);
  m_blockLen = address ? length : 0;
}

bool CMemReadBuffer::seekAbsolute(size_t offset) {
  m_pos = offset;
  return true;
}

CFileReadBuffer::CFileReadBuffer(const char* fileName) {
  m_fp = fileName ? std::fopen(fileName, "rb") : nullptr;
  if (!m_fp) throw CFxError(FXERR_FILE_OPEN, __FILE__, __LINE__, "file open error");
  struct stat st;
  if (fstat(fileno(m_fp), &st) == 0) m_size = size_t(st.st_size);
  m_block = m_data;
}

CFileReadBuffer::~CFileReadBuffer() { std::fclose(m_fp); }

namespace {

// Where a full block is to end so that no word is cut: after its last line
// feed, else after its last blank, tab or carriage return, else before a
// UTF-8 character it does not hold whole; n when none of these is found.
size_t blockCut(const char* p, size_t n) {
  for (size_t i = n; i > 0; --i)
    if (p[i - 1] == '\n') return i;
  for (size_t i = n; i > 0; --i)
    if (p[i - 1] == ' ' || p[i - 1] == '\t' || p[i - 1] == '\r') return i;
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(p[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    // If the last character needs more bytes than the block holds, the cut goes before it: a final
    // 0xE2 announces 3 bytes but has 1, so the result is n - 1. back < n prevents an empty block.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back && back < n ? n - back : n;
  }
  return n;
}

}  // namespace

bool CFileReadBuffer::RefillBlockData() {
  // The offset after the current block, taken before its fields change. After a seek the block
  // length is 0, so this is the seek target.
  size_t next = m_blockStart + m_blockLen;
  size_t n = std::fread(m_data, 1, kBlock, m_fp);
  // A read that fails is no end of the content.
  if (n == 0 && std::ferror(m_fp)) throw CFxError(FXERR_FILE_OPEN, __FILE__, __LINE__, "file read error");
  if (n == 0) return false;
  if (n == kBlock) {
    // The rest is read again with the next block.
    size_t cut = blockCut(m_data, n);
    // The file position moves back over the part cut off. If that fails the whole block is kept,
    // so no bytes are lost.
    if (cut < n && std::fseek(m_fp, -long(n - cut), SEEK_CUR) == 0) n = cut;
  }
  m_blockStart = next;
  m_blockLen = n;
  m_pos = 0;
  return true;
}

bool CFileReadBuffer::seekAbsolute(size_t offset) {
  if (std::fseek(m_fp, long(offset), SEEK_SET) != 0) return false;
  m_blockStart = offset;
  // An empty block forces a refill at the next read.
  m_blockLen = 0;
  m_pos = 0;
  return true;
}

bool CMemWriteBuffer::SeekTo(size_t offset) {
  if (offset > m_size) return false;
  m_pos = offset;
  return true;
}

bool CMemWriteBuffer::WriteLine(const char* text, bool lineEnd) {
  size_t n = text ? std::strlen(text) : 0;
  size_t need = n + (lineEnd ? 2 : 0);
  // The line is written whole or not at all, and at least one byte must remain free: with 10
  // bytes, 7 characters plus the line end fit, 8 do not. Testing m_pos first keeps the subtraction
  // from wrapping.
  if (!m_p || m_pos > m_size || need >= m_size - m_pos) return false;
  if (n) std::memcpy(m_p + m_pos, text, n);
  if (lineEnd) std::memcpy(m_p + m_pos + n, "\r\n", 2);
  m_pos += need;
  return true;
}

f_write_text_file::f_write_text_file(const char* path) {
  m_fp = nullptr;
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    m_fp = fdopen(fd, "w");
    // fdopen takes over fd only when it succeeds.
    if (!m_fp) close(fd);
  }
}

f_write_text_file::~f_write_text_file() {
  if (m_fp) std::fclose(m_fp);
}

bool f_write_text_file::write(const char* text) {
  return m_fp && text && std::fputs(text, m_fp) >= 0;
}

bool f_write_text_stdout::write(const char* text) { return text && std::fputs(text, stdout) >= 0; }

CBinWriteBuffer::CBinWriteBuffer() : m_file(false) {}

CBinWriteBuffer::CBinWriteBuffer(const char* path) : m_file(true) {
  int fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
  if (fd >= 0) {
    m_fp = fdopen(fd, "wb");
    if (!m_fp) close(fd);
  }
}

CBinWriteBuffer::~CBinWriteBuffer() {
  if (m_fp) std::fclose(m_fp);
}

// Collects in memory or writes to the file, as the constructor decided. A file that could not be
// opened makes this fail instead of falling back to memory.
bool CBinWriteBuffer::Write(const void* data, size_t len) {
  if (!len) return true;
  if (!data) return false;
  if (!m_file) {
    m_mem.append(static_cast<const char*>(data), len);
    return true;
  }
  if (!m_fp || std::fwrite(data, 1, len, m_fp) != len) return false;
  m_written += len;
  return true;
}

fxString CBinWriteBuffer::getTempFileName(const char* prefix, const char* suffix) {
  return CFileHandler::makeTemp(prefix, suffix ? suffix : "");
}

CBinReadBuffer::CBinReadBuffer(const void* address, size_t size)
    : m_p(static_cast<const unsigned char*>(address)), m_size(address ? size : 0) {}

CBinReadBuffer::CBinReadBuffer(const char* path) {
  m_fp = path ? std::fopen(path, "rb") : nullptr;
  if (!m_fp) throw CFxError(FXERR_FILE_OPEN, __FILE__, __LINE__, "file open error");
}

CBinReadBuffer::~CBinReadBuffer() {
  if (m_fp) std::fclose(m_fp);
}

size_t CBinReadBuffer::Read(void* out, size_t len) {
  if (!out || !len) return 0;
  if (m_fp) return std::fread(out, 1, len, m_fp);
  // m_pos never passes m_size, so the subtraction cannot wrap; at the end take is 0.
  size_t take = m_size - m_pos < len ? m_size - m_pos : len;
  if (take) std::memcpy(out, m_p + m_pos, take);
  m_pos += take;
  return take;
}
