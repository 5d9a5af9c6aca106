// Internal state of the engine: instances, scanning and cleaning.
#pragma once

#include <archive.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pattern.h"
#include "qore.h"

namespace qore {

struct Instance {
  QRHANDLE handle = 0;
  std::string name;
  std::shared_ptr<const PatternSet> pattern;
  std::string patternPath = ".";
  QRProcessFileFunc callback = nullptr;
  QRPreExtractFunc preExtract = nullptr;
  QRPostExtractFunc postExtract = nullptr;
  int32_t action = QR_ACTION_NONE;
  int32_t processAll = 1, processAllInArc = 1, allSubDirs = 1, extractArchive = 1;
  int32_t cleanZip = 0, scanMacro = 1, scanMemory = 0, extractAmg = 0, debug = 0, logFlag = 0;
  int32_t confChanged = 0;
  int64_t sizeLimit = 0;                  // 0 = none
  int64_t memoryLimit = 64ll << 20;       // larger members go to a temporary file
  int32_t countLimit = 0;                 // 0 = none
  int32_t ratioLimit = 1000;              // 0 = none
  int32_t layers = QR_MAX_LAYERS;
  std::string tempPath, logPath, extractPath;
  int32_t keepExtracted = 0;
  uint64_t extractedSerial = 0;
  std::vector<std::string> extractedFiles;
  QRScanTask task{};
};

std::shared_ptr<Instance> findInstance(QRHANDLE h);
const char* engineVersion();
std::string defaultTempPath();

// A read-only byte range that owns its storage (memory, a mapped file or a
// mapped temporary file that is removed when released).
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  Bytes(Bytes&& o) noexcept { *this = std::move(o); }
  Bytes& operator=(Bytes&& o) noexcept;
  ~Bytes();
  static Bytes borrow(const void* p, size_t n);
  static Bytes own(std::vector<uint8_t>&& v);
  static int mapFile(const std::string& path, Bytes& out);  // 0 or a QR_ERR_* code
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  void setTempPath(std::string p) { tempFile_ = std::move(p); }
  bool inMemory() const { return map_ == nullptr; }

 private:
  void release();
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t> vec_;
  void* map_ = nullptr;
  size_t mapLen_ = 0;
  std::string tempFile_;
};

QRDataTypePair classify(const uint8_t* d, size_t len);
// Extensions scanned when the process-all flags are off.
bool defaultNeedProcess(const std::string& name);
bool isDecomposable(QRDataTypePair t);
const char* typeName(int type, int sub);

// One recorded finding of a scan, for the cleaning pass and the callbacks.
struct Finding {
  std::vector<std::string> layerNames;
  std::vector<QRDataTypePair> layerTypes;
  QRVirusInfo virus{};
};

struct ScanResult {
  int firstError = 0;
  int infected = 0;
  std::vector<Finding> findings;
};

// Scans data as the resource named name, calling the instance's hooks.
ScanResult scanBytes(Instance& inst, const Bytes& data, const std::string& name, void* context);

// Matches in one object (leaf or OLE2 document, no archive members).
// Macro signatures count only when macros is set. damaged, when given, is
// set for an OLE2 document whose streams could not be read.
void matchObject(const PatternSet& pat, const uint8_t* d, size_t len, QRDataTypePair type,
                 std::vector<Match>& out, size_t maxMatches, bool macros = true, bool* damaged = nullptr);

class CpioNameGuard;

// An archive open for reading its members through get(). Compressed streams
// and cpio archives reach the member reader through a check of their cpio
// headers; a compressed one is decompressed by a reader of its own first.
class ArchiveIn {
 public:
  ArchiveIn();
  ArchiveIn(const ArchiveIn&) = delete;
  ArchiveIn& operator=(const ArchiveIn&) = delete;
  ~ArchiveIn();
  struct archive* get() const { return members_; }
  // The compression filter the stream was read through (ARCHIVE_FILTER_NONE
  // when none).
  int filter() const;
  // The stream was cut short before a header that may not be read.
  bool damaged() const;
  // The members come through a decompressor (gzip, bzip2, xz).
  bool compressed() const { return stream_ != nullptr; }

 private:
  friend std::unique_ptr<ArchiveIn> openArchive(QRDataTypePair, const uint8_t*, size_t, bool);
  static la_ssize_t readGuarded(struct archive* a, void* self, const void** out);
  struct archive* members_ = nullptr;
  struct archive* stream_ = nullptr;  // the decompressor, when there is one
  const uint8_t* mem_ = nullptr;      // else the bytes not yet handed on
  size_t memLen_ = 0;
  std::unique_ptr<CpioNameGuard> guard_;
  std::vector<uint8_t> buf_;
};

// Reader set up for the formats of type t (null when t is not decomposable
// or the data does not open). rawOnly: a compressed stream is read as one
// file, never as a tar or cpio inside.
std::unique_ptr<ArchiveIn> openArchive(QRDataTypePair t, const uint8_t* d, size_t len, bool rawOnly = false);
// Name of a raw (single-stream) member: the gzip header's name, else the
// container name without its compression suffix.
std::string rawMemberName(const uint8_t* d, size_t len, const std::string& container);
bool isOle2Type(QRDataTypePair t);

// Cleans data in place or rewrites it. Returns 0 (cleaned or clean),
// QR_ERR_CANNOT_CLEAN, or another error; cleaned counts cleaned objects.
int cleanBuffer(Instance& inst, std::vector<uint8_t>& data, const std::string& name, int depth,
                int& cleaned, bool& rewritten);

}  // namespace qore
