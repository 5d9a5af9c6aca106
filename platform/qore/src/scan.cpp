// Scanning of one resource: data typing, archive decomposition through
// libarchive, OLE2 streams, limits and the per-file callback.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine.h"
#include "ole2.h"

namespace qore {

// ---- Bytes ----

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    // The old mapping is unmapped and the old temporary file removed before the new fields arrive;
    // overwriting them first would leak both.
    release();
    vec_ = std::move(o.vec_);
    map_ = o.map_;
    mapLen_ = o.mapLen_;
    tempFile_ = std::move(o.tempFile_);
    // The three forms are told apart here: a mapping wins, then an owned non-empty vector, and
    // with neither the source only borrowed, so its raw pointer is taken over. The pointer is set
    // again from vec_ because the buffer now belongs to this object.
    data_ = map_ ? static_cast<const uint8_t*>(map_) : (vec_.empty() ? o.data_ : vec_.data());
    size_ = o.size_;
    // The source must forget the mapping and the file name, or its destructor would unmap and
    // unlink what this object now owns.
    o.map_ = nullptr;
    o.mapLen_ = 0;
    o.data_ = nullptr;
    o.size_ = 0;
    o.tempFile_.clear();
  }
  return *this;
}

Bytes::~Bytes() { release(); }

// Gives up whatever is held and returns to the empty state. As each field is reset, a second call
// does nothing, which lets both the destructor and the move assignment use it. Borrowed bytes are
// only forgotten, not freed.
void Bytes::release() {
  if (map_) munmap(map_, mapLen_);
  if (!tempFile_.empty()) unlink(tempFile_.c_str());
  map_ = nullptr;
  mapLen_ = 0;
  tempFile_.clear();
  vec_.clear();
  data_ = nullptr;
  size_ = 0;
}

// A view without ownership: neither vec_ nor map_ is set, so release() frees nothing. The caller
// must keep the memory alive as long as the result is used.
Bytes Bytes::borrow(const void* p, size_t n) {
  Bytes b;
  b.data_ = static_cast<const uint8_t*>(p);
  b.size_ = n;
  return b;
}

// Takes the vector's buffer without copying. data_ is read after the move, from vec_, so that it
// points at the buffer this object owns.
Bytes Bytes::own(std::vector<uint8_t>&& v) {
  Bytes b;
  b.vec_ = std::move(v);
  b.data_ = b.vec_.data();
  b.size_ = b.vec_.size();
  return b;
}

// Returns 0 or an error code, and assigns out only on success, so a caller's earlier content
// survives a failure. Anything but a regular file is refused, since the length to map comes from
// st_size.
int Bytes::mapFile(const std::string& path, Bytes& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QR_ERR_OPEN_READ;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return QR_ERR_OPEN_READ;
  }
  Bytes b;
  // mmap refuses a length of zero, so an empty file skips the mapping and yields an empty object
  // with result 0.
  if (st.st_size > 0) {
    void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      close(fd);
      return QR_ERR_READ;
    }
    b.map_ = m;
    b.mapLen_ = size_t(st.st_size);
    b.data_ = static_cast<const uint8_t*>(m);
    b.size_ = size_t(st.st_size);
  }
  // A mapping stays valid after its descriptor is closed, so nothing needs to hold fd open.
  close(fd);
  out = std::move(b);
  return 0;
}

// ---- helpers ----

bool isOle2Type(QRDataTypePair t) {
  return t.type == QR_TYPE_WORD || t.type == QR_TYPE_EXCEL || t.type == QR_TYPE_POWERPOINT ||
         t.type == QR_TYPE_OLE2;
}

// Appends matches to out until it holds maxMatches. A compound document that parses is searched
// stream by stream and not as raw bytes, since a stream's sectors need not lie next to each other
// in the file. The macro argument is true only for streams in macro storage, and only when macros
// is set. damaged may be null.
void matchObject(const PatternSet& pat, const uint8_t* d, size_t len, QRDataTypePair type,
                 std::vector<Match>& out, size_t maxMatches, bool macros, bool* damaged) {
  if (damaged) *damaged = false;
  if (isOle2Type(type)) {
    Ole2File f;
    if (f.parse(d, len)) {
      for (auto& s : f.streams()) {
        // Checked before the read so that no further stream is assembled once the caller has
        // enough matches.
        if (out.size() >= maxMatches) return;
        auto bytes = f.read(s);
        pat.matcher.scan(bytes.data(), bytes.size(), macros && s.inMacroStorage, out, maxMatches);
      }
      return;
    }
    // Its streams cannot be told apart: the bytes are searched as they are,
    // and what lies in the streams was not seen.
    if (damaged) *damaged = true;
  }
  pat.matcher.scan(d, len, false, out, maxMatches);
}

// Follows the headers of a new-format (ASCII hex) cpio stream as libarchive
// reads them. Its reader holds a member's whole name in memory at once, and
// the header's 32-bit name size comes from the mail, so one hostile header
// made it ask for 4 GiB. The reader is given the stream only up to such a
// header: the members before it are still read, then the archive is damaged.
class CpioNameGuard {
 public:
  // One mebibyte, 1048576 bytes. A name of exactly this size still passes; header() refuses only
  // larger ones.
  static constexpr uint64_t kMaxName = 1 << 20;
  // Six magic characters and thirteen fields of eight hex digits: 6 + 13 * 8 = 110.
  static constexpr size_t kHeader = 110;

  // How many of these n bytes may reach the reader: all of them, unless a
  // header with too long a name begins before their end.
  size_t feed(const uint8_t* p, size_t n) {
    if (failed_) return 0;
    uint64_t start = fed_;
    fed_ += n;
    if (state_ == kOff) return n;
    // Member data is passed over without being copied into pending_. With skip_ at 100000 and a
    // block of 65536 bytes, the whole block is consumed, skip_ falls to 34464 and run() has
    // nothing to do.
    if (state_ == kSkip && pending_.empty()) {
      size_t k = size_t(std::min<uint64_t>(skip_, n));
      skip_ -= k;
      at_ += k;
      p += k;
      n -= k;
      if (skip_ == 0) state_ = kAtHeader;
    }
    pending_.insert(pending_.end(), p, p + n);
    run();
    // n may have been lowered above, so the full length of this block is taken from the stream
    // offsets instead.
    if (!failed_) return size_t(fed_ - start);
    // On failure at_ is the offset of the refused header's first byte. If the block began at 65536
    // and the header at 65600, 64 bytes pass. If the header began in an earlier block, nothing of
    // this one does.
    return at_ > start ? size_t(at_ - start) : 0;
  }
  bool failed() const { return failed_; }

 private:
  void run() {
    // Each state either consumes bytes and moves on, or returns to wait for the next feed(). What
    // it could not use stays in pending_, so a header or name split across two blocks is seen
    // whole.
    for (;;) {
      size_t have = pending_.size();
      switch (state_) {
        case kStart:
          if (have < 6) return;
          if (std::memcmp(pending_.data(), "07070", 5) != 0 || (pending_[5] != '1' && pending_[5] != '2')) {
            // Another format, or a cpio variant with short size fields.
            state_ = kOff;
            pending_.clear();
            return;
          }
          state_ = kAtHeader;
          break;
        case kAtHeader:
          if (have < kHeader) return;
          if (!isHeader(pending_.data())) {
            state_ = kSearch;  // the reader searches on for a header too
            break;
          }
          if (!header()) return;
          break;
        case kSearch: {
          size_t found = have;
          for (size_t i = 0; i + kHeader <= have; ++i) {
            // The length given to memchr stops at the last position where a full header still
            // fits, so isHeader() below never reads past the end of pending_.
            const void* m = std::memchr(pending_.data() + i, '0', have - kHeader + 1 - i);
            if (!m) break;
            i = size_t(static_cast<const uint8_t*>(m) - pending_.data());
            if (isHeader(pending_.data() + i)) {
              found = i;
              break;
            }
          }
          if (found == have) {
            // The last 109 bytes may be the start of a header that the next block completes, so
            // they are kept. With 300 bytes pending, 191 are dropped; with 50, none are.
            drop(have - std::min(have, kHeader - 1));
            return;
          }
          drop(found);
          state_ = kAtHeader;
          break;
        }
        case kName:
          // The ten characters of the trailer name and its terminating zero make 11. The state is
          // entered only for a name size of 11, and the bytes are looked at without being dropped,
          // because skip_ still counts them.
          if (have < 11) return;
          if (std::memcmp(pending_.data(), "TRAILER!!!", 11) == 0) {
            // The reader stops at the trailer; what follows is never parsed.
            state_ = kOff;
            pending_.clear();
            return;
          }
          state_ = kSkip;
          break;
        case kSkip: {
          size_t k = size_t(std::min<uint64_t>(skip_, have));
          drop(k);
          skip_ -= k;
          if (skip_ > 0) return;
          state_ = kAtHeader;
          break;
        }
        case kOff: return;
      }
    }
  }
  // Needs kHeader readable bytes at h. Beyond the magic all 104 field characters must be hex
  // digits, which hex8() relies on.
  static bool isHeader(const uint8_t* h) {
    if (std::memcmp(h, "07070", 5) != 0 || (h[5] != '1' && h[5] != '2')) return false;
    for (size_t i = 6; i < kHeader; ++i)
      if (!std::isxdigit(h[i])) return false;
    return true;
  }
  // Reads eight hex digits, which isHeader() must have accepted before. Or-ing with 0x20 turns
  // capitals into small letters, so F and f both give 15; 0000001A gives 1 * 16 + 10 = 26.
  static uint64_t hex8(const uint8_t* h) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v * 16 + uint64_t(std::isdigit(h[i]) ? h[i] - '0' : (h[i] | 0x20) - 'a' + 10);
    return v;
  }
  bool header() {
    // The name size is the twelfth field, at 6 + 11 * 8 = 94, and the file size the seventh, at 6
    // + 6 * 8 = 54.
    uint64_t name = hex8(pending_.data() + 94);
    uint64_t size = hex8(pending_.data() + 54);
    if (name > kMaxName) {
      // Returns without dropping the header, so at_ keeps pointing at it and feed() can cut the
      // stream there. The flag is not cleared again.
      failed_ = true;
      return false;
    }
    drop(kHeader);
    // Header and name end on a 4-byte boundary, and so does the data.
    skip_ = name + ((2 - name) & 3) + size + ((0 - size) & 3);
    // For a name size of 11 and 5 data bytes the padding is 3 and 3, so skip_ is 11 + 3 + 5 + 3 =
    // 22; header and name then end at 110 + 14 = 124, a multiple of 4. A name size of 11 goes to
    // kName first, since only that length can be the trailer.
    state_ = name == 11 ? kName : skip_ ? kSkip : kAtHeader;
    return true;
  }
  // The one place where pending_ loses bytes from its front during a walk, so at_ moves with it;
  // feed() computes the cut from at_.
  void drop(size_t k) {
    pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(k));
    at_ += k;
  }

  enum { kStart, kAtHeader, kSearch, kName, kSkip, kOff } state_ = kStart;
  std::vector<uint8_t> pending_;  // bytes from at_ on, not yet followed
  uint64_t at_ = 0;               // stream offset of pending_[0]
  // Bytes offered to feed() so far, including those held back after a failure in the same block.
  uint64_t fed_ = 0;
  // Bytes of name, data and padding left before the next header is expected.
  uint64_t skip_ = 0;
  bool failed_ = false;
};

ArchiveIn::ArchiveIn() : guard_(std::make_unique<CpioNameGuard>()) {}

ArchiveIn::~ArchiveIn() {
  // The member reader goes first because it is the one that pulls its input from stream_ through
  // readGuarded().
  if (members_) archive_read_free(members_);
  if (stream_) archive_read_free(stream_);
}

// Stays false for archives opened directly from memory, whose bytes do not pass through the guard.
bool ArchiveIn::damaged() const { return guard_->failed(); }

// With a separate decompressor the member reader sees plain bytes and knows of no compression, so
// stream_ has to be asked.
int ArchiveIn::filter() const { return archive_filter_code(stream_ ? stream_ : members_, 0); }

// The libarchive read callback: returns the number of bytes at *out, 0 at the end of input and -1
// on error. The block must stay valid until the next call, which buf_ and the caller's memory both
// do.
la_ssize_t ArchiveIn::readGuarded(struct archive* a, void* self, const void** out) {
  auto* in = static_cast<ArchiveIn*>(self);
  // Past a bad header the reader finds the stream's end: an error here
  // would also end the format search, which reads ahead.
  if (in->guard_->failed()) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (in->stream_) {
    la_ssize_t got = archive_read_data(in->stream_, in->buf_.data(), in->buf_.size());
    if (got < 0) {
      const char* msg = archive_error_string(in->stream_);
      // The error is copied to the member reader because readMember() looks only at that one's
      // text to choose its error code.
      archive_set_error(a, archive_errno(in->stream_), "%s", msg ? msg : "decompression failed");
      return -1;
    }
    p = in->buf_.data();
    n = size_t(got);
  } else {
    p = in->mem_;
    n = in->memLen_;
    // The whole memory block is handed over in one call; the next call then finds a length of 0,
    // which is the end of the stream.
    in->memLen_ = 0;
  }
  n = in->guard_->feed(p, n);
  *out = p;
  return la_ssize_t(n);
}

// Returns null for empty input, for types that are not opened here and for input the reader
// refuses. The bytes at d are not copied for the memory readers, so they must outlive the result.
std::unique_ptr<ArchiveIn> openArchive(QRDataTypePair t, const uint8_t* d, size_t len, bool rawOnly) {
  if (len == 0) return nullptr;
  auto in = std::make_unique<ArchiveIn>();
  struct archive* a = archive_read_new();
  // Handed over at once, so that each early return below also frees the reader.
  in->members_ = a;
  // gzip, bzip2, xz: a tar or cpio inside, else one raw stream. These and
  // cpio are read through the guard, the compressed ones decompressed by a
  // reader of their own first.
  bool compressed = false, guarded = false;
  switch (t.type) {
    case QR_TYPE_COMPRESSED:
      switch (t.subType) {
        case QR_SUB_ZIP: archive_read_support_format_zip(a); break;
        case QR_SUB_TAR: archive_read_support_format_tar(a); break;
        case QR_SUB_7Z: archive_read_support_format_7zip(a); break;
        default: compressed = true;
      }
      break;
    case QR_TYPE_XZ: compressed = true; break;
    case QR_TYPE_DATA:  // uuencoded
      // The filters stack, so a uuencoded compressed tar opens in one go. The raw format catches
      // an encoded plain file, which then appears as a single member.
      archive_read_support_filter_uu(a);
      archive_read_support_filter_all(a);
      archive_read_support_format_tar(a);
      archive_read_support_format_raw(a);
      break;
    case QR_TYPE_OOXML:
    case QR_TYPE_JAR: archive_read_support_format_zip(a); break;
    case QR_TYPE_RAR:
      archive_read_support_format_rar(a);
      archive_read_support_format_rar5(a);
      break;
    case QR_TYPE_CAB: archive_read_support_format_cab(a); break;
    case QR_TYPE_LZH: archive_read_support_format_lha(a); break;
    case QR_TYPE_CPIO:
      archive_read_support_format_cpio(a);
      guarded = true;
      break;
    case QR_TYPE_ISO9660: archive_read_support_format_iso9660(a); break;
    default: return nullptr;
  }
  if (compressed) {
    in->stream_ = archive_read_new();
    archive_read_support_filter_all(in->stream_);
    archive_read_support_format_raw(in->stream_);
    struct archive_entry* e = nullptr;
    // The raw reader shows the decompressed data as one entry, and its header has to be read
    // before archive_read_data() in the callback can deliver anything.
    if (archive_read_open_memory(in->stream_, d, len) != ARCHIVE_OK ||
        archive_read_next_header(in->stream_, &e) != ARCHIVE_OK)
      return nullptr;
    in->buf_.resize(64 * 1024);
    // With rawOnly set the decompressed bytes are one member whatever they look like. object()
    // asks for this when the tar reader found no header at all.
    if (!rawOnly) {
      archive_read_support_format_tar(a);
      archive_read_support_format_cpio(a);
    }
    archive_read_support_format_raw(a);
  } else if (guarded) {
    in->mem_ = d;
    in->memLen_ = len;
  } else {
    if (archive_read_open_memory(a, d, len) != ARCHIVE_OK) return nullptr;
    return in;
  }
  // The object's heap address is the callback's context. It stays the same when the unique_ptr is
  // returned by move.
  if (archive_read_open(a, in.get(), nullptr, ArchiveIn::readGuarded, nullptr) != ARCHIVE_OK) return nullptr;
  return in;
}

// Finds a name for a single unnamed member: the one stored in a gzip header, then the one on a
// uuencode begin line, then the container's name without its compression suffix. The result is
// never empty.
std::string rawMemberName(const uint8_t* d, size_t len, const std::string& container) {
  // gzip: FLG bit 3 = original name follows the 10-byte header (after FEXTRA).
  if (len > 10 && d[0] == 0x1F && d[1] == 0x8B && (d[3] & 0x08)) {
    size_t p = 10;
    if (d[3] & 0x04) {
      if (p + 2 > len) return "data";
      // The extra field is preceded by its length in two bytes, low byte first. With bytes 05 00
      // the name starts at 10 + 2 + 5 = 17.
      p += 2 + size_t(d[p] | d[p + 1] << 8);
    }
    std::string n;
    while (p < len && d[p] && n.size() < 255) n += char(d[p++]);
    if (!n.empty() && p < len) return n;
  }
  if (len > 6 && std::memcmp(d, "begin ", 6) == 0) {
    // For a line starting with begin 644 a.txt the loop passes the mode and stops at the space at
    // offset 9, so the name is read from offset 10 to the line's end.
    size_t p = 6;
    while (p < len && d[p] != ' ' && d[p] != '\n') ++p;
    ++p;
    std::string n;
    while (p < len && d[p] != '\n' && d[p] != '\r' && n.size() < 255) n += char(d[p++]);
    if (!n.empty()) return n;
  }
  std::string base = container;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  for (const char* suf : {".gz", ".bz2", ".xz", ".uue", ".uu", ".z", ".Z"}) {
    size_t n = std::strlen(suf);
    // The name must be longer than the suffix, so a file called just .gz does not become an empty
    // name but ends up as .gz.data.
    if (base.size() > n && base.compare(base.size() - n, n, suf) == 0) return base.substr(0, base.size() - n);
  }
  size_t n = base.size();
  if (n > 4 && base.compare(n - 4, 4, ".tgz") == 0) return base.substr(0, n - 4) + ".tar";
  return base.empty() ? "data" : base + ".data";
}

namespace {

// Compares the part after the last dot in lower case, so the list must hold lower-case entries. A
// name without a dot matches nothing.
bool extIn(const std::string& name, std::initializer_list<const char*> list) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext;
  for (char c : name.substr(dot + 1)) ext += char(tolower(uint8_t(c)));
  for (auto e : list)
    if (ext == e) return true;
  return false;
}

}  // namespace

// The filter for archive members when not all of them are to be processed. It goes by name alone,
// so a member without an extension is passed over.
bool defaultNeedProcess(const std::string& name) {
  return extIn(name, {"exe", "com", "dll", "sys", "scr", "pif", "bat", "cmd", "vbs", "vbe", "js",
                      "jse", "wsf", "hta", "doc", "dot", "docm", "xls", "xlt", "xlsm", "ppt",
                      "pps", "pptm", "rtf", "htm", "html", "eml", "msg", "zip", "gz", "tgz",
                      "tar", "7z", "bz2", "xz", "rar", "cab", "lzh", "arj", "jar", "cpio", "iso",
                      "uue", "hqx", "ocx", "cpl", "lnk", "ps1"});
}

namespace {

constexpr size_t kChunk = 64 * 1024;
// The ratio limit is not applied until a container has produced more than this one mebibyte, so
// small files that compress very well are not refused.
constexpr uint64_t kRatioFloor = 1u << 20;

// One walk through a resource. object() types the bytes, and archiveMembers() or embeddedStreams()
// push a layer for each item inside and call object() again. names_, types_ and paths_ are pushed
// and popped together, and their length equals the current depth; the resource itself has depth 0
// and no layer.
class Walker {
 public:
  Walker(Instance& inst, const std::string& top, void* ctx)
      : inst_(inst), pat_(inst.pattern.get()), top_(top), ctx_(ctx) {}

  void object(const uint8_t* d, size_t len, int depth);
  ScanResult result;

 private:
  void report(int status, const QRVirusInfo* v);
  void embeddedStreams(const uint8_t* d, size_t len, int depth);
  int archiveMembers(struct archive* a, const uint8_t* d, size_t len, int depth, int* headers = nullptr);
  int readMember(struct archive* a, Bytes& out, uint64_t& containerOut, size_t containerLen,
                 bool& ratioHit);
  void keep(const std::string& name, const Bytes& data);

  Instance& inst_;
  const PatternSet* pat_;
  std::string top_;
  void* ctx_;
  std::vector<std::string> names_;
  std::vector<QRDataTypePair> types_;
  std::vector<std::string> paths_;  // extracted file of each layer, or empty
  // Counts members over the whole walk and not per archive, so nesting does not get round the
  // count limit.
  int extracted_ = 0;
  // Set when the count limit is hit; the loops of the outer layers see it and take no further
  // member.
  bool stopped_ = false;
  uint64_t inMemory_ = 0;  // member bytes held in memory by the layers above
};

// Records the outcome for the object named by the current layers. A positive status needs v, which
// is copied into the finding; a negative one is an error, of which the first is kept. Members are
// reported before their container, so an inner error comes first.
void Walker::report(int status, const QRVirusInfo* v) {
  auto& t = inst_.task;
  ++t.scannedFiles;
  if (status > 0) {
    ++t.infected;
    ++result.infected;
    Finding f;
    f.layerNames = names_;
    f.layerTypes = types_;
    f.virus = *v;
    result.findings.push_back(std::move(f));
  } else if (status < 0) {
    ++t.errors;
    if (result.firstError == 0) result.firstError = status;
  }
  if (!inst_.callback) return;
  QRCallbackRecord rec;
  std::memset(&rec, 0, sizeof rec);
  rec.status = status;
  rec.layerCount = int32_t(names_.size());
  rec.context = ctx_;
  for (size_t i = 0; i < names_.size() && i < QR_MAX_LAYERS; ++i) {
    // These pointers lead into names_, which is popped after the report, so a callback has to copy
    // the names it wants to keep.
    rec.layerName[i] = names_[i].c_str();
    rec.layerType[i] = types_[i].type;
    rec.layerSubType[i] = types_[i].subType;
  }
  rec.virus = status > 0 ? v : nullptr;
  rec.fileName = top_.c_str();
  // Only the innermost layer's path is given, and only if keep() wrote the file completely.
  if (!paths_.empty() && !paths_.back().empty()) rec.extractedPath = paths_.back().c_str();
  int32_t action = QR_ACTION_NONE;
  inst_.callback(inst_.handle, &rec, 1, &action);
}

void Walker::object(const uint8_t* d, size_t len, int depth) {
  QRDataTypePair t = classify(d, len);
  // Replaces the provisional type the caller pushed. At depth 0 there is no layer to fill.
  if (depth > 0) types_.back() = t;
  if (isDecomposable(t) && inst_.extractArchive) {
    // With a limit of 1 an archive at depth 0 is opened, while an archive found in it, at depth 1,
    // is reported and left closed.
    if (depth >= inst_.layers) {
      report(QR_ERR_DECOMPRESS_LAYER, nullptr);
      return;
    }
    if (auto in = openArchive(t, d, len)) {
      ++inst_.task.archives;
      int headers = 0;
      int st = archiveMembers(in->get(), d, len, depth, &headers);
      // A text that begins with a zero block is an empty tar to the tar
      // reader, which then never reads on: the text is one file.
      if (st == 0 && headers == 0 && in->compressed() &&
          (archive_format(in->get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR) {
        in = openArchive(t, d, len, true);
        st = in ? archiveMembers(in->get(), d, len, depth) : QR_ERR_ARCHIVE_CORRUPT;
      }
      // The guard ends the stream as if it were complete, so the reader itself sees no error; the
      // damage has to be added here.
      if (st == 0 && in && in->damaged()) st = QR_ERR_ARCHIVE_CORRUPT;
      // Reader and buffers are freed before the callback runs.
      in.reset();
      report(st, nullptr);
      return;
    }
    // Not readable as an archive after all: a damaged one is reported, its
    // bytes are still searched below.
  }
  // Embedded objects are walked and reported first; the document's own streams are searched
  // afterwards by matchObject().
  if (isOle2Type(t) && inst_.extractArchive) embeddedStreams(d, len, depth);
  std::vector<Match> m;
  bool damaged = false;
  // One match is enough to report the object, so the search stops at the first.
  if (pat_) matchObject(*pat_, d, len, t, m, 1, inst_.scanMacro != 0, &damaged);
  if (m.empty()) {
    report(isDecomposable(t) && inst_.extractArchive ? QR_ERR_ARCHIVE_CORRUPT : damaged ? QR_ERR_DAMAGED : 0, nullptr);
    return;
  }
  QRVirusInfo v{};
  v.id = int32_t(m[0].sig->id);
  v.kind = m[0].sig->kind;
  v.virusType = m[0].sig->kind;
  v.cleanable = m[0].sig->cleanable || m[0].sig->kind == QR_KIND_MACRO;
  std::snprintf(v.name, sizeof v.name, "%s", m[0].sig->name.c_str());
  v.value = int32_t(m[0].pos);
  report(1, &v);
}

// A stream of a compound document that is itself a compound document or an
// archive (an embedded object) is scanned as a member of it, one layer down.
void Walker::embeddedStreams(const uint8_t* d, size_t len, int depth) {
  Ole2File f;
  // A document that does not parse is left to matchObject() in object(), which sets the damaged
  // flag.
  if (!f.parse(d, len)) return;
  for (const Ole2Stream& s : f.streams()) {
    if (stopped_) return;
    std::vector<uint8_t> bytes = f.read(s);
    QRDataTypePair st = classify(bytes.data(), bytes.size());
    // Ordinary streams make no layer; they are searched as part of the document itself.
    if (!isOle2Type(st) && !isDecomposable(st)) continue;
    names_.push_back(s.path);
    types_.push_back(st);
    paths_.emplace_back();
    // object() checks the depth only for archives, so documents nested in documents need this
    // check to end. With a limit of 20, a stream of a document at depth 19 is reported and not
    // entered.
    if (depth + 1 >= inst_.layers)
      report(QR_ERR_DECOMPRESS_LAYER, nullptr);
    else
      object(bytes.data(), bytes.size(), depth + 1);
    names_.pop_back();
    types_.pop_back();
    paths_.pop_back();
  }
}

// Fault switch for tests, read only here: QORE_FAIL_EXTRACT_WRITE set and not
// empty makes every write of an extracted member fail as on a full disk (the
// member kept in the extract path and a large member's temporary file).
static ssize_t extractWrite(int fd, const void* p, size_t n) {
  const char* f = std::getenv("QORE_FAIL_EXTRACT_WRITE");
  if (f && *f) {
    errno = ENOSPC;
    return -1;
  }
  return write(fd, p, n);
}

// Reads the current member into out, in memory or through a temporary file, and returns 0 or an
// error code. containerOut runs on over all members of the container, so many small members add up
// against the ratio. After an error, what was read into memory is still handed out.
int Walker::readMember(struct archive* a, Bytes& out, uint64_t& containerOut, size_t containerLen,
                       bool& ratioHit) {
  std::vector<uint8_t> buf;
  int fd = -1;
  std::string tmp;
  uint64_t total = 0;
  int status = 0;
  std::vector<uint8_t> chunkBuf(kChunk);
  uint8_t* chunk = chunkBuf.data();
  for (;;) {
    la_ssize_t n = archive_read_data(a, chunk, kChunk);
    if (n == 0) break;
    if (n < 0) {
      const char* msg = archive_error_string(a);
      // The first letter is left out so that both capitalised and lower-case messages match.
      status = (msg && (strstr(msg, "nsupported") || strstr(msg, "not supported")))
                   ? QR_ERR_COMPRESSION
                   : QR_ERR_ARCHIVE_CORRUPT;
      if (msg && (strstr(msg, "ncrypt") || strstr(msg, "assphrase"))) status = QR_ERR_ENCRYPTED;
      break;
    }
    total += uint64_t(n);
    containerOut += uint64_t(n);
    // Tested before the chunk is stored, so neither memory nor file grows past the limit.
    if (inst_.sizeLimit > 0 && total > uint64_t(inst_.sizeLimit)) {
      status = QR_ERR_EXTRACT_SIZE;
      break;
    }
    // For a container of 40000 bytes and a limit of 100 the reading stops once 4000100 bytes have
    // come out: 4000100 / 100 = 40001, which is more than 40000.
    if (inst_.ratioLimit > 0 && containerOut > kRatioFloor &&
        containerOut / uint64_t(inst_.ratioLimit) > containerLen) {
      ratioHit = true;
      status = QR_ERR_EXTRACT_RATIO;
      break;
    }
    // The bytes held by the outer layers count too. Once fd is open this test is skipped and the
    // rest of the member goes to the file.
    if (fd < 0 && inMemory_ + buf.size() + size_t(n) > uint64_t(inst_.memoryLimit)) {
      // Large member: continue in a temporary file that is mapped afterwards.
      std::string dir = inst_.tempPath.empty() ? defaultTempPath() : inst_.tempPath;
      tmp = dir + "/qoreXXXXXX";
      fd = mkstemp(tmp.data());
      if (fd < 0) {
        status = QR_ERR_OPEN_WRITE;
        break;
      }
      // What was buffered so far goes to the file first, so the file holds the member from its
      // first byte.
      if (!buf.empty() && extractWrite(fd, buf.data(), buf.size()) != ssize_t(buf.size())) {
        status = QR_ERR_WRITE;
        break;
      }
      buf.clear();
      buf.shrink_to_fit();
    }
    if (fd >= 0) {
      if (extractWrite(fd, chunk, size_t(n)) != n) {
        status = QR_ERR_WRITE;
        break;
      }
    } else {
      buf.insert(buf.end(), chunk, chunk + n);
    }
  }
  if (fd >= 0) {
    close(fd);
    // A damaged member's readable part is still wanted by archiveMembers(); for the other errors
    // the file is removed and out is left as it was.
    if (status == 0 || status == QR_ERR_ARCHIVE_CORRUPT) {
      int rc = Bytes::mapFile(tmp, out);
      // From here on out owns the file and removes it when it is released.
      out.setTempPath(tmp);
      if (rc != 0) {
        unlink(tmp.c_str());
        status = rc;
      }
    } else {
      unlink(tmp.c_str());
    }
  } else {
    out = Bytes::own(std::move(buf));
  }
  return status;
}

// Writes a member into the extract path under a name of our own: member
// names come from the archive and must not choose the path.
void Walker::keep(const std::string& name, const Bytes& data) {
  size_t slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  std::string safe;
  for (char c : base) {
    if (safe.size() >= 64) break;
    safe += (isalnum(uint8_t(c)) || c == '.' || c == '-' || c == '_') ? c : '_';
  }
  // A leading dot would make a hidden file, and a name of two dots would mean the parent, so both
  // get an underscore in front.
  if (safe.empty() || safe[0] == '.') safe = "_" + safe;
  // Process id and serial number keep two members with the same name apart.
  std::string path = inst_.extractPath + "/qx" + std::to_string(getpid()) + "_" +
                     std::to_string(++inst_.extractedSerial) + "_" + safe;
  // O_EXCL makes the open fail if the path exists, even as a link, so no existing file is written
  // over.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = extractWrite(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  // An incomplete copy is deleted and the layer's path stays empty; the member is still scanned
  // from data.
  if (done != data.size()) {
    unlink(path.c_str());
    return;
  }
  inst_.extractedFiles.push_back(path);
  paths_.back() = path;
}

// Walks the members and returns the status of the archive itself. Damage, an unsupported method
// and the count and ratio limits end up there, while an encrypted or oversized member is only
// reported on its own layer.
int Walker::archiveMembers(struct archive* a, const uint8_t* d, size_t len, int depth, int* headers) {
  int status = 0;
  uint64_t produced = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated, as the entry is still usable; anything worse ends the archive.
    if (r < ARCHIVE_WARN) {
      status = QR_ERR_ARCHIVE_CORRUPT;
      break;
    }
    // Counts directories and links too, so that 0 means that the reader found no entry of any
    // kind.
    if (headers) ++*headers;
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    if (stopped_) break;
    const char* p = archive_entry_pathname(e);
    std::string name = p ? p : "";
    // A raw stream has no member name of its own, so one is derived from the container: the
    // resource at depth 0, else the layer this archive was found in.
    if (archive_format(a) == ARCHIVE_FORMAT_RAW) name = rawMemberName(d, len, depth == 0 ? top_ : names_.back());
    // The hooks take a writable char pointer, so they get a copy, which is filled again before the
    // second hook.
    char hookName[1024];
    std::snprintf(hookName, sizeof hookName, "%s", name.c_str());
    if (inst_.preExtract && inst_.preExtract(inst_.handle, hookName, nullptr, nullptr) == 1) continue;
    if (!inst_.processAllInArc && !defaultNeedProcess(name)) continue;
    // Skipped members are not counted. With a limit of 3 the fourth counted member stops the walk
    // before it is read.
    if (inst_.countLimit > 0 && ++extracted_ > inst_.countLimit) {
      stopped_ = true;
      status = QR_ERR_EXTRACT_COUNT;
      break;
    }
    names_.push_back(name);
    // Placeholder until object() types the data; a member that is refused unread is reported with
    // it.
    types_.push_back({-1, -1});
    paths_.emplace_back();
    int member = 0;
    if (archive_entry_is_encrypted(e)) {
      member = archive_format(a) == ARCHIVE_FORMAT_ZIP ? QR_ERR_ZIP_PASSWORD : QR_ERR_ENCRYPTED;
    } else if (inst_.sizeLimit > 0 && archive_entry_size_is_set(e) &&
               archive_entry_size(e) > inst_.sizeLimit) {
      member = QR_ERR_EXTRACT_SIZE;
    }
    bool ratioHit = false;
    if (member == 0) {
      Bytes data;
      member = readMember(a, data, produced, len, ratioHit);
      if (member == 0 && inst_.keepExtracted && !inst_.extractPath.empty()) keep(name, data);
      if (member == 0) {
        // The memory limit holds for all nesting levels together.
        uint64_t held = data.inMemory() ? data.size() : 0;
        inMemory_ += held;
        object(data.data(), data.size(), depth + 1);
        inMemory_ -= held;
      } else if (member == QR_ERR_ARCHIVE_CORRUPT || member == QR_ERR_COMPRESSION) {
        // What could be read of a damaged member is still searched.
        std::vector<Match> m;
        // Searched first without a report: object() would report a damaged member without a match
        // as clean. Only with a match is it walked, and otherwise the damage is reported.
        if (pat_ && data.size()) matchObject(*pat_, data.data(), data.size(),
                                             classify(data.data(), data.size()), m, 1, inst_.scanMacro != 0);
        if (!m.empty()) {
          object(data.data(), data.size(), depth + 1);
        } else {
          report(member, nullptr);
        }
        if (status == 0) status = member;
      } else {
        report(member, nullptr);
      }
    } else {
      report(member, nullptr);
    }
    if (inst_.postExtract) {
      std::snprintf(hookName, sizeof hookName, "%s", name.c_str());
      inst_.postExtract(inst_.handle, hookName, nullptr, nullptr);
    }
    names_.pop_back();
    types_.pop_back();
    paths_.pop_back();
    // Acted on only after the layer is popped, so that the archive's own report names the right
    // object.
    if (ratioHit) {
      status = QR_ERR_EXTRACT_RATIO;
      break;
    }
    // The reader's position cannot be relied on after damage. An unsupported method, in contrast,
    // lets the loop go on to the next member.
    if (member == QR_ERR_ARCHIVE_CORRUPT) break;
  }
  return status;
}

}  // namespace

// Walks one resource from depth 0. The name is what callbacks receive as the file name, and it
// also serves to name the content of a compressed file.
ScanResult scanBytes(Instance& inst, const Bytes& data, const std::string& name, void* context) {
  Walker w(inst, name, context);
  w.object(data.data(), data.size(), 0);
  return std::move(w.result);
}

}  // namespace qore
