// Key=value files, profile files with [sections], UTF-16 line files.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "entproduct.h"
#include "kit_replace.h"

namespace {

// Case-insensitive prefix test for "key=" and "[section]". Since the "=" belongs to the prefix,
// "Port=" doesn't match "PortMax=5"; nothing is trimmed, so "Port =5" doesn't match either.
bool beginsWith(const std::string &line, const std::string &prefix) {
  return line.size() >= prefix.size() && strncasecmp(line.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Reads every line (any length), line feeds removed.
bool readLines(FILE *f, std::vector<std::string> &lines) {
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string l(buf, static_cast<size_t>(n));
    // The last line may lack its line feed. A CR is left in place and becomes part of the value.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(std::move(l));
  }
  // getline returns -1 at the end of the file and on an error; ferror tells them apart.
  bool ok = !ferror(f);
  free(buf);
  return ok;
}

// Cuts to size - 1 bytes and terminates: "abcdef" with size 4 becomes "abc".
void copyCut(char *out, size_t size, const std::string &v) {
  if (size == 0) return;
  size_t n = v.size() < size - 1 ? v.size() : size - 1;
  memcpy(out, v.data(), n);
  out[n] = 0;
}

// Replaces the file by the given lines (kit::replaceFile).
int replaceFile(const char *path, const struct stat &old, const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &l : lines) {
    text += l;
    text += '\n';
  }
  return kit::replaceFile(path, &old, text);
}

// A new file, private to its owner.
int createNew(const char *path, const std::string &text) {
  // O_EXCL makes this fail with EEXIST if another process created the file after the caller's
  // stat, instead of overwriting it.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno ? errno : EIO;
  if (close(fd) != 0 && !err) err = errno;
  return err;
}

// Takes mode and owner from the open file, so they belong to the very file whose lines were read.
// A read error must fail here, because a rewrite from partial lines would lose the rest.
bool openForRewrite(const char *path, std::vector<std::string> &lines, struct stat &st) {
  FILE *f = fopen(path, "r");
  if (!f) return false;
  bool ok = fstat(fileno(f), &st) == 0 && readLines(f, lines);
  fclose(f);
  return ok;
}

}  // namespace

int kit::replaceFile(const char *path, const struct stat *old, const std::string &text) {
  std::string p = path;
  size_t slash = p.rfind('/');
  // The temporary file has to lie in the same directory, since rename can't cross file systems.
  // "/etc/a.cfg" gives "/etc/cfgXXXXXX", a bare "a.cfg" gives "./cfgXXXXXX".
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash + 1);
  if (dir.empty()) dir = "/";
  std::string tmpl = dir + (dir.back() == '/' ? "" : "/") + "cfgXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkstemp(name.data());  // O_EXCL, mode 0600
  if (fd < 0) return errno == EINVAL ? -1 : errno;
  int err = 0;
  const char *w = text.data();
  size_t left = text.size();
  // write may take just part of the data or be interrupted; the loop goes on behind what was
  // written.
  while (left > 0 && !err) {
    ssize_t k = write(fd, w, left);
    if (k < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    w += k;
    left -= static_cast<size_t>(k);
  }
  // The mask drops the file type bits: st_mode 0100640 becomes 0640.
  if (!err && fchmod(fd, old ? old->st_mode & 07777 : 0644) != 0) err = errno;
  if (!err && old && fchown(fd, old->st_uid, old->st_gid) != 0) err = errno;
  // The data must be on disk before the rename, or a crash could leave the name pointing at an
  // incomplete file.
  if (!err && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && !err) err = errno;
  if (!err && rename(name.data(), path) != 0) err = errno;
  // On an error path still names the old file, so removing the temporary one is all the clean-up
  // needed.
  if (err) unlink(name.data());
  return err;
}

// The first matching line wins, and a value too long for the buffer is cut. Returns -1 for a
// missing file or key and leaves value untouched.
extern "C" int getConfigValue(const char *file, const char *key, char *value, int size) {
  if (!file || !key || !value || size <= 0) return -1;
  FILE *f = fopen(file, "r");
  if (!f) return -1;
  std::vector<std::string> lines;
  readLines(f, lines);
  fclose(f);
  std::string k = std::string(key) + "=";
  for (const std::string &l : lines)
    if (beginsWith(l, k)) {
      copyCut(value, static_cast<size_t>(size), l.substr(k.size()));
      return 0;
    }
  return -1;
}

// Rewrites the file with the key set, or removed when value is null. A key that occurs twice is
// changed or removed in both places; a new one goes to the end. Returns 0 or an error from the
// helpers.
extern "C" int setConfigValue(const char *file, const char *key, const char *value) {
  if (!file || !key) return EINVAL;
  std::string k = std::string(key) + "=";
  struct stat st;
  if (stat(file, &st) != 0 && errno == ENOENT) return createNew(file, value ? k + value + "\n" : std::string());
  std::vector<std::string> lines;
  if (!openForRewrite(file, lines, st)) return errno ? errno : EIO;
  std::vector<std::string> out;
  bool met = false;
  for (const std::string &l : lines) {
    if (!beginsWith(l, k)) {
      out.push_back(l);
      continue;
    }
    met = true;
    if (value) out.push_back(k + value);
  }
  if (!met && value) out.push_back(k + value);
  return replaceFile(file, st, out);
}

// Returns the length of the string put in out, from the file or from def. With neither, the result
// is 0 and out is unchanged.
extern "C" unsigned getProfileValue(const char *section, const char *key, const char *def, char *out, unsigned size,
                                    const char *file) {
  auto fallback = [&]() -> unsigned {
    if (!def || !out || size == 0) return 0;
    copyCut(out, size, def);
    return static_cast<unsigned>(strlen(out));
  };
  if (!section || !key || !file) return fallback();
  FILE *f = fopen(file, "r");
  if (!f) return fallback();
  std::vector<std::string> lines;
  readLines(f, lines);
  fclose(f);
  std::string header = std::string("[") + section + "]", k = std::string(key) + "=";
  size_t i = 0;
  while (i < lines.size() && !beginsWith(lines[i], header)) i++;
  // Steps past the header. Without a match i was already lines.size(), so the loop doesn't run and
  // the default is used.
  for (i++; i < lines.size(); i++) {
    if (beginsWith(lines[i], k)) {
      if (!out || size == 0) return 0;
      copyCut(out, size, lines[i].substr(k.size()));
      return static_cast<unsigned>(strlen(out));
    }
    // The next section ends the search, so a key of the same name there isn't taken.
    if (!lines[i].empty() && lines[i][0] == '[') break;
  }
  return fallback();
}

// Returns the length of the key line with its line feed: Port and "5" make "Port=5", thus 7. A
// removal returns 0 just as a failure does, so 0 alone doesn't tell them apart.
extern "C" unsigned setProfileValue(const char *section, const char *key, const char *value, const char *file) {
  if (!section || !key || !file) return 0;
  std::string header = std::string("[") + section + "]", k = std::string(key) + "=";
  std::string keyLine = value ? k + value : std::string();
  unsigned written = value ? static_cast<unsigned>(keyLine.size() + 1) : 0;
  struct stat st;
  if (stat(file, &st) != 0 && errno == ENOENT)
    return createNew(file, header + "\n" + (value ? keyLine + "\n" : std::string())) == 0 ? written : 0;
  std::vector<std::string> lines;
  if (!openForRewrite(file, lines, st)) return 0;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < lines.size() && !beginsWith(lines[i], header)) out.push_back(lines[i++]);
  if (i == lines.size()) {
    out.push_back(header);
    if (value) out.push_back(keyLine);
  } else {
    out.push_back(lines[i++]);
    bool done = false;
    for (; i < lines.size() && !done; i++) {
      if (beginsWith(lines[i], k)) {
        if (value) out.push_back(keyLine);
        done = true;
      } else if (!lines[i].empty() && lines[i][0] == '[') {
        // The section ended without the key, so the new line goes in directly before the next
        // header.
        if (value) out.push_back(keyLine);
        out.push_back(lines[i]);
        done = true;
      } else {
        out.push_back(lines[i]);
      }
    }
    if (!done && value) out.push_back(keyLine);
    // Everything behind the change is copied as it is, including a second line with the same key.
    for (; i < lines.size(); i++) out.push_back(lines[i]);
  }
  return replaceFile(file, st, out) == 0 ? written : 0;
}

// Swaps the two bytes in place, 12 34 becoming 34 12. Working on bytes, it needs no alignment.
extern "C" void repackShortInteger(void *twoBytes) {
  unsigned char *b = static_cast<unsigned char *>(twoBytes);
  unsigned char t = b[0];
  b[0] = b[1];
  b[1] = t;
}

// Reads one line of little-endian UTF-16, its LF included and CRs dropped. buf needs room for max
// + 1 elements, as the terminator follows up to max units. Each unit fills one wchar_t, so
// surrogate pairs stay two elements.
extern "C" wchar_t *getUnicodeString(wchar_t *buf, int max, FILE *stream) {
  if (!buf || !stream || max <= 0) return nullptr;
  long pos = ftell(stream);
  if (pos < 0) return nullptr;
  // At the start of the file the first two bytes, the place of a byte order mark, are skipped.
  if (pos == 0 || pos == 1) {
    if (fseek(stream, 2, SEEK_SET) != 0) return nullptr;
    pos = 2;
  }
  int stored = 0;
  long taken = 0;  // bytes consumed behind pos
  bool done = false;
  unsigned char block[2048];
  while (!done) {
    size_t n = fread(block, 1, sizeof block, stream);
    if (n < 2) break;
    size_t units = n / 2;
    for (size_t u = 0; u < units; u++) {
      unsigned char pair[2] = {block[2 * u], block[2 * u + 1]};
      uint16_t v = static_cast<uint16_t>(pair[0] | (pair[1] << 8));
      // Counted before the CR test, because the final seek must also pass over dropped units.
      taken += 2;
      if (v == 13) continue;
      buf[stored++] = static_cast<wchar_t>(v);
      if (v == 10 || stored == max) {
        done = true;
        break;
      }
    }
    if (n < sizeof block) break;
  }
  // Next call goes on behind the last unit taken.
  if (fseek(stream, pos + taken, SEEK_SET) != 0) return nullptr;
  if (stored == 0) return nullptr;
  buf[stored] = 0;
  return buf;
}

// The thread is detached, so it can't be joined, and arg must stay valid for as long as the
// routine uses it. The routine may already be running before id is set.
extern "C" int EN_thread_create_X(void *(*routine)(void *), void *arg, pthread_t *id) {
  if (!routine) return -101;
  pthread_t t;
  if (pthread_create(&t, nullptr, routine, arg) != 0) return -106;
  if (pthread_detach(t) != 0) return -106;
  if (id) *id = t;
  return 0;
}
