// Cleaning: signature bytes overwritten in place, macro streams of OLE2
// documents emptied, archives rewritten with their members cleaned.
#include <archive.h>
#include <archive_entry.h>

#include <cstring>

#include "engine.h"
#include "ole2.h"

namespace qore {

namespace {

// Handed to every signature scan below as the limit on matches collected at one time.
constexpr size_t kMaxCleanMatches = 4096;
// Success is reported only by a round whose scan finds nothing, so every overwrite is followed by
// a rescan. With 8 rounds, at most seven can change bytes and still end in 0; a match in the
// eighth gives QR_ERR_CANNOT_CLEAN.
constexpr int kRounds = 8;

// Macro findings pass even when their signature is not cleanable, because cleanOle2 deals with
// them by emptying the macro storages, not by overwriting the signature.
bool anyNotCleanable(const std::vector<Match>& m) {
  for (auto& x : m)
    if (!x.sig->cleanable && x.sig->kind != QR_KIND_MACRO) return true;
  return false;
}

// Overwrites the matched bytes of a plain object.
int cleanPlain(const PatternSet& pat, std::vector<uint8_t>& data, QRDataTypePair t, int& cleaned) {
  bool changed = false;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Match> m;
    pat.matcher.scan(data.data(), data.size(), false, m, kMaxCleanMatches);
    if (m.empty()) {
      // The counter goes up once per object, not per match: five matches removed over two rounds
      // add 1.
      if (changed) ++cleaned;
      return 0;
    }
    if (anyNotCleanable(m)) return QR_ERR_CANNOT_CLEAN;
    // Zeroing keeps the buffer length, so offsets elsewhere in the object still hold. The length
    // is the number of signature elements, counted from the match position.
    for (auto& x : m) std::memset(data.data() + x.pos, 0, x.sig->elems.size());
    changed = true;
  }
  (void)t;
  return QR_ERR_CANNOT_CLEAN;
}

// Cleans an OLE2 document: macro findings strip the macro storages, other
// cleanable findings are overwritten inside their stream.
int cleanOle2(const PatternSet& pat, std::vector<uint8_t>& data, int& cleaned) {
  bool changed = false;
  for (int round = 0; round < kRounds; ++round) {
    // Parsed again in each round, since the previous one altered the bytes the structures were
    // read from.
    Ole2File f;
    // The -1 makes cleanBuffer fall back to cleanPlain. It is returned only while the data is
    // untouched; after a change, a failed parse is an error.
    if (!f.parse(data.data(), data.size())) return changed ? QR_ERR_DAMAGED : -1;
    bool found = false, macro = false;
    for (auto& s : f.streams()) {
      auto bytes = f.read(s);
      std::vector<Match> m;
      pat.matcher.scan(bytes.data(), bytes.size(), s.inMacroStorage, m, kMaxCleanMatches);
      if (m.empty()) continue;
      found = true;
      // Earlier streams may already be overwritten at this point, so after an error the buffer can
      // hold partial edits.
      if (anyNotCleanable(m)) return QR_ERR_CANNOT_CLEAN;
      for (auto& x : m) {
        // Inside a macro storage any kind of match leads to stripping. The strip itself waits
        // until all streams have been scanned.
        if (x.sig->kind == QR_KIND_MACRO || s.inMacroStorage) {
          macro = true;
          continue;
        }
        // Map the stream range onto the file through the stream's extents.
        size_t pos = x.pos, left = x.sig->elems.size(), base = 0;
        // A match can cross extents. With extents (1024, 512) and (4096, 512), a 20-byte match at
        // stream position 500 zeroes 12 bytes at file offset 1524; pos becomes 512, left 8, and
        // the second extent gets 8 bytes at 4096.
        for (auto [off, n] : s.extents) {
          if (left == 0) break;
          if (pos < base + n) {
            size_t in = pos - base, take = std::min<size_t>(n - in, left);
            std::memset(data.data() + off + in, 0, take);
            pos += take;
            left -= take;
          }
          base += n;
        }
      }
    }
    if (!found) {
      if (changed) ++cleaned;
      return 0;
    }
    if (macro) f.stripMacros(data.data());
    changed = true;
  }
  return QR_ERR_CANNOT_CLEAN;
}

// The entry is an owned clone with no destructor to release it. Once one exists, cleanArchive must
// reach its final archive_entry_free loop, which is why errors there set rc instead of returning.
struct Member {
  struct archive_entry* entry;
  std::vector<uint8_t> data;
};

// libarchive takes the return value as the number of bytes accepted, so returning n reports the
// whole block as consumed.
int appendOut(struct archive*, void* user, const void* buf, size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(user);
  auto* p = static_cast<const uint8_t*>(buf);
  v->insert(v->end(), p, p + n);
  return int(n);
}
la_ssize_t writeOut(struct archive* a, void* user, const void* buf, size_t n) {
  return appendOut(a, user, buf, n);
}

// Works in three passes: load all members into memory, clean each through cleanBuffer one level
// deeper, then write a new archive if any member changed. data is replaced only after the whole
// write succeeded.
int cleanArchive(Instance& inst, std::vector<uint8_t>& data, QRDataTypePair t,
                 const std::string& name, int depth, int& cleaned, bool& rewritten) {
  auto in = openArchive(t, data.data(), data.size());
  if (!in) return QR_ERR_CANNOT_CLEAN;
  struct archive* a = in->get();
  std::vector<Member> members;
  int rc = 0;
  int format = 0, filter = ARCHIVE_FILTER_NONE;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings are tolerated, worse results are not. One encrypted entry fails the whole archive,
    // as its content cannot be checked.
    if (r < ARCHIVE_WARN || archive_entry_is_encrypted(e)) {
      rc = QR_ERR_CANNOT_CLEAN;
      break;
    }
    // libarchive settles the format while reading a header, so it is queried here and not straight
    // after opening.
    format = archive_format(a);
    filter = in->filter();
    // The reader reuses its entry object for the next header, hence the clone.
    Member m{archive_entry_clone(e), {}};
    if (archive_entry_filetype(e) == AE_IFREG) {
      std::vector<uint8_t> chunk(64 * 1024);
      for (;;) {
        la_ssize_t n = archive_read_data(a, chunk.data(), chunk.size());
        if (n == 0) break;
        // Tested before appending, so a member never grows past the limit; zero or less means no
        // limit. With a limit of 100000, a first chunk of 65536 fits and a second of 34465 fails.
        if (n < 0 || (inst.sizeLimit > 0 && m.data.size() + size_t(n) > uint64_t(inst.sizeLimit))) {
          rc = QR_ERR_CANNOT_CLEAN;
          break;
        }
        m.data.insert(m.data.end(), chunk.begin(), chunk.begin() + n);
      }
    }
    // Stored even when reading failed, so that its entry is released at the end.
    members.push_back(std::move(m));
    if (rc) break;
  }
  if (in->damaged()) rc = QR_ERR_CANNOT_CLEAN;
  // The reader was opened on data's memory and has to go before data is replaced.
  in.reset();

  bool changed = false;
  for (size_t i = 0; rc == 0 && i < members.size(); ++i) {
    auto& m = members[i];
    if (archive_entry_filetype(m.entry) != AE_IFREG) continue;
    bool sub = false;
    const char* p = archive_entry_pathname(m.entry);
    int r = cleanBuffer(inst, m.data, p ? p : name, depth + 1, cleaned, sub);
    if (r != 0) rc = r;
    changed |= sub;
  }

  // Only formats that can be written back are cleaned.
  int baseFormat = format & ARCHIVE_FORMAT_BASE_MASK;
  bool writable = baseFormat == ARCHIVE_FORMAT_ZIP || baseFormat == ARCHIVE_FORMAT_TAR ||
                  baseFormat == ARCHIVE_FORMAT_RAW || baseFormat == ARCHIVE_FORMAT_7ZIP ||
                  baseFormat == ARCHIVE_FORMAT_CPIO;
  writable &= filter == ARCHIVE_FILTER_NONE || filter == ARCHIVE_FILTER_GZIP ||
              filter == ARCHIVE_FILTER_BZIP2 || filter == ARCHIVE_FILTER_XZ;
  // Checked only after cleaning: an archive in an unwritable format still returns 0 when none of
  // its members needed a change.
  if (rc == 0 && changed && !writable) rc = QR_ERR_CANNOT_CLEAN;

  if (rc == 0 && changed) {
    std::vector<uint8_t> out;
    struct archive* w = archive_write_new();
    switch (baseFormat) {
      case ARCHIVE_FORMAT_ZIP: archive_write_set_format_zip(w); break;
      case ARCHIVE_FORMAT_TAR: archive_write_set_format_pax_restricted(w); break;
      case ARCHIVE_FORMAT_7ZIP: archive_write_set_format_7zip(w); break;
      case ARCHIVE_FORMAT_CPIO: archive_write_set_format_cpio_newc(w); break;
      default: archive_write_set_format_raw(w);
    }
    if (filter == ARCHIVE_FILTER_GZIP) archive_write_add_filter_gzip(w);
    if (filter == ARCHIVE_FILTER_BZIP2) archive_write_add_filter_bzip2(w);
    if (filter == ARCHIVE_FILTER_XZ) archive_write_add_filter_xz(w);
    // Keeps libarchive from padding the last block with zeros up to the full block size.
    archive_write_set_bytes_in_last_block(w, 1);
    if (archive_write_open(w, &out, nullptr, writeOut, nullptr) != ARCHIVE_OK) rc = QR_ERR_WRITE;
    for (size_t i = 0; rc == 0 && i < members.size(); ++i) {
      auto& m = members[i];
      // A nested archive may have a different length after being rewritten, and the header must
      // state the size of the data that follows.
      if (archive_entry_filetype(m.entry) == AE_IFREG) archive_entry_set_size(m.entry, la_int64_t(m.data.size()));
      if (archive_write_header(w, m.entry) < ARCHIVE_WARN) {
        rc = QR_ERR_WRITE;
        break;
      }
      if (!m.data.empty() &&
          archive_write_data(w, m.data.data(), m.data.size()) != la_ssize_t(m.data.size()))
        rc = QR_ERR_WRITE;
    }
    // Closing flushes what is still pending, such as the ZIP central directory, into out. It must
    // precede the move, and an earlier error code is kept.
    if (archive_write_close(w) != ARCHIVE_OK && rc == 0) rc = QR_ERR_WRITE;
    archive_write_free(w);
    if (rc == 0) {
      data = std::move(out);
      rewritten = true;
    }
  }
  for (auto& m : members) archive_entry_free(m.entry);
  return rc;
}

}  // namespace

int cleanBuffer(Instance& inst, std::vector<uint8_t>& data, const std::string& name, int depth,
                int& cleaned, bool& changed) {
  changed = false;
  const PatternSet* pat = inst.pattern.get();
  if (!pat) return QR_ERR_NO_PATTERN;
  QRDataTypePair t = classify(data.data(), data.size());
  // depth counts from the outermost object. With layers at 2 and a start at 0, depths 0 and 1 are
  // opened, and an archive at depth 2 is treated as plain bytes.
  if (isDecomposable(t) && inst.extractArchive && depth < inst.layers) {
    if (!inst.cleanZip) {
      // Without the clean-zip flag an infected member cannot be cleaned.
      Instance probe = inst;
      // Changes are made on the copy, so the caller's callbacks and extraction settings stay as
      // they were.
      probe.callback = nullptr;
      probe.preExtract = nullptr;
      probe.postExtract = nullptr;
      probe.keepExtracted = 0;
      auto r = scanBytes(probe, Bytes::borrow(data.data(), data.size()), name, nullptr);
      return r.infected ? QR_ERR_CANNOT_CLEAN : 0;
    }
    return cleanArchive(inst, data, t, name, depth, cleaned, changed);
  }
  int local = 0, rc = -1;
  if (isOle2Type(t)) rc = cleanOle2(*pat, data, local);
  // rc is still -1 either because the data is not OLE2 or because it could not be parsed as such;
  // both end in the plain overwrite.
  if (rc == -1) rc = cleanPlain(*pat, data, t, local);
  cleaned += local;
  changed = local > 0;
  return rc;
}

}  // namespace qore
