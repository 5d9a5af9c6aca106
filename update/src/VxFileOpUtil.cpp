// Path rules, the directory lister and the file operations of the update
// library's kit. Deletions and walks never follow symbolic links: a link is
// deleted or visited as itself, so they stay inside their tree and end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "vxupdate_kit.h"

namespace {

// Copies, moves, deletes, measures and compares files and directory trees. The walks first bring
// paths to '/' separators, and a trailing slash marks a directory. VxDirList expands a directory
// or pattern into a fixed list of names, which the walks hand item by item to copyOne or
// unlinkOne, starting again for subdirectories. An optional Entry record passes through an
// operation and tells its callback about the steps; the answer continues, skips or aborts.
// Copying, creating and deleting return 0 on success, and the first nonzero result ends the walk.
constexpr size_t kBlock = 262144;
using Entry = VxFileOpUtil::CallbackEntry;
using Callback = int (*)(Entry *);

std::string str(const char *s) { return s ? std::string(s) : std::string(); }

// Removes one slash and leaves "/" alone. lstat follows a link whose path ends in a slash, so
// "link/" would otherwise be judged as the directory behind it.
void dropTrailingSep(std::string &p) {
  if (p.size() > 1 && p.back() == '/') p.pop_back();
}

// Uses lstat, so a link to a directory gives false here where isDir gives true. xcopy and xunlink
// descend by this answer.
bool isRealDir(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Before an action: 0 go on, 2 skip (reported as 0 by the caller), else abort.
int before(Callback cb, Entry *e, const char *source, const char *target, uint32_t action) {
  // Without a record the callback is not called, even when one was passed.
  if (!e) return 0;
  e->source = source;
  e->target = target;
  e->action = action;
  e->finished = 0;
  return cb ? cb(e) : 0;
}

int after(Callback cb, Entry *e) {
  if (!e) return 0;
  e->finished = 1;
  if (!cb) return 0;
  int r = cb(e);
  // The work is already done, so 2 has nothing left to skip and counts as 0; another nonzero
  // answer is returned and stops a walk after this item.
  return (r == 0 || r == 2) ? 0 : r;
}

int writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked: if 100000 of 262144 go out, the next round sends the
    // other 162144. An interrupted call wrote nothing and is repeated.
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Results: -1 for a missing name or the same file twice, -2 source not opened, -3 no buffer or
// read error, -4 write error, -5 target is a directory or cannot be created, -6 target exists and
// overwrite is false. Other nonzero values come from the callback.
int copyOne(const char *source, const char *destination, bool overwrite, Callback cb, Entry *e) {
  if (!source || !*source || !destination || !*destination) return -1;
  if (e) {
    e->source = source;
    e->target = destination;
    e->finished = 0;
  }
  if (VxFileOpUtil::isDir(destination)) return -5;
  uint32_t action = VxFileOpUtil::copyNew;
  int probe = open(destination, O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    struct stat ds, ss;
    // Device and inode together identify a file, so hard links, symbolic links and different
    // spellings of one path are all caught.
    bool same = fstat(probe, &ds) == 0 && stat(source, &ss) == 0 && ds.st_dev == ss.st_dev && ds.st_ino == ss.st_ino;
    close(probe);
    // The same file under two names: copying would truncate it first.
    if (same) return -1;
    if (!overwrite) return -6;
    action = VxFileOpUtil::copyOverwrite;
  }
  // Asked before the target is opened for writing, so a skip or an abort leaves an existing target
  // unchanged.
  int r = before(cb, e, source, destination, action);
  if (r == 2) return 0;
  if (r != 0) return r;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -2;
  // O_TRUNC empties an existing target at once, so this waits until the source has opened: a
  // missing source returns -2 with the target intact.
  int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    close(in);
    return -5;
  }
  // A failed allocation gives null instead of throwing, so both descriptors are still closed below
  // before -3 is returned.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBlock]);
  int result = buf ? 0 : -3;
  while (result == 0) {
    ssize_t n = read(in, buf.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -3;
      break;
    }
    if (n == 0) break;
    if (writeAll(out, buf.get(), static_cast<size_t>(n)) != 0) result = -4;
  }
  close(in);
  // Delayed write errors can surface at close, which then makes the result -4; an earlier error
  // keeps its own code.
  if (close(out) != 0 && result == 0) result = -4;
  if (result != 0) return result;
  return after(cb, e);
}

// Removes one name. A link to a directory is not a real directory, so it goes through the unlink
// call; rmdir takes an empty directory only, which is why xunlink clears the contents first.
int unlinkOne(const char *path, Callback cb, Entry *e) {
  if (!path || !*path) return -1;
  bool dir = isRealDir(path);
  int r = before(cb, e, path, nullptr, dir ? VxFileOpUtil::removeDirectory : VxFileOpUtil::deleteFile);
  if (r == 2) return 0;
  if (r != 0) return r;
  int sys = dir ? rmdir(path) : ::unlink(path);
  if (e) e->finished = 1;
  if (sys != 0) return -1;
  return after(cb, e);
}

// createDir with a budget of parent retries: one per path level.
int createDirAt(const char *path, Callback cb, Entry *e, int budget) {
  if (!path) return -1;
  // An empty path stands for the current directory, so there is nothing to create.
  if (!*path) return 0;
  std::string work = path;
  dropTrailingSep(work);
  std::string parent = VxFileOpUtil::getDirName(work.c_str());
  int r = before(cb, e, path, nullptr, VxFileOpUtil::createDirectory);
  if (r == 2) return 0;
  if (r != 0) return r;
  if (work == "/") return 0;
  bool triedParent = false;
  // The deepest directory is tried first and parents only on ENOENT. For "a/b/c" with just "a"
  // present, "c" fails, the call for "a/b/" succeeds, and the second try makes "c".
  for (;;) {
    if (mkdir(work.c_str(), 0775) == 0) break;
    if (errno == EEXIST) {
      // An existing directory is a success, also when another process made it in the meantime; a
      // file of that name gives -5.
      if (VxFileOpUtil::isDir(work.c_str())) break;
      return -5;
    }
    if (errno == ENOENT && !triedParent && budget > 0 && !parent.empty()) {
      triedParent = true;
      // A callback abort in a parent comes out as -5. A skipped parent returns 0 but stays
      // missing, so the retry fails and also ends in -5.
      if (createDirAt(parent.c_str(), cb, e, budget - 1) != 0) return -5;
      continue;
    }
    return -5;
  }
  // The calls for the parents reused the record, so it is set back to this path before the closing
  // callback.
  if (e) {
    e->source = path;
    e->target = nullptr;
    e->action = VxFileOpUtil::createDirectory;
  }
  return after(cb, e);
}

// Counts slashes plus one, an upper bound for the parents to create: "a/b/c" gives 3.
int levels(const std::string &p) {
  int n = 1;
  for (char c : p)
    if (c == '/') n++;
  return n;
}

// Serves copy and xcopy. With both directories present, xcopy of "/s/pkg" to "/d" fills "/d/pkg/",
// while copy puts the files of "/s/pkg" straight into "/d/" and passes over subdirectories.
int copyTree(const char *source, const char *destination, bool overwrite, Callback cb, Entry *e, bool recursive) {
  if (!source || !*source || !destination || !*destination) return -1;
  std::string src = source, dst = destination;
  normalizeSeptor(src);
  normalizeSeptor(dst);
  if (!VxFileOpUtil::isDirName(src.c_str()) && VxFileOpUtil::isDir(src.c_str())) src += "/";
  // A target that does not exist yet and has no trailing slash is taken as a file name; xcopy of a
  // directory to such a target returns -1.
  if (!VxFileOpUtil::isDirName(dst.c_str()) && VxFileOpUtil::isDir(dst.c_str())) dst += "/";
  if (recursive && VxFileOpUtil::isDirName(src.c_str())) {
    if (!VxFileOpUtil::isDirName(dst.c_str())) return -1;
    dst += getLastDirName(src.c_str());
    int r = VxFileOpUtil::createDir(dst.c_str(), cb, e);
    if (r != 0) return r;
  }
  if (VxFileOpUtil::isDirName(dst.c_str())) {
    if (!VxFileOpUtil::isDir(dst.c_str())) {
      int r = VxFileOpUtil::createDir(dst.c_str(), cb, e);
      if (r != 0) return r;
    }
    // A plain file works here too: "/s/a.txt" lists "/s/" with the filter "a.txt". A pattern
    // without matches copies nothing and returns 0.
    VxDirList list(src.c_str());
    std::string filter = list.getFilter();
    while (list.hasNext()) {
      std::string item = list.getNext();
      if (VxFileOpUtil::isDir(item.c_str())) {
        // A link to a directory is not descended into: one to an ancestor
        // would copy without end.
        if (!recursive || !isRealDir(item)) continue;
        std::string name = VxFileOpUtil::getFileName(item.c_str());
        // The lister returns directories whatever their name, so the filter has to be applied to
        // them here.
        if (!_fnmatch(filter.c_str(), name.c_str())) continue;
        // The target is passed without the subdirectory's name, because the nested call appends it
        // itself.
        int r = VxFileOpUtil::xcopy(item.c_str(), dst.c_str(), overwrite, cb, e);
        if (r != 0) return r;
        continue;
      }
      std::string target = dst + VxFileOpUtil::getFileName(item.c_str());
      int r = copyOne(item.c_str(), target.c_str(), overwrite, cb, e);
      if (r != 0) return r;
    }
    return 0;
  }
  // Several files or a directory cannot become one named file.
  if (isWildcardName(src.c_str()) || VxFileOpUtil::isDirName(src.c_str())) return -1;
  std::string parent = VxFileOpUtil::getDirName(dst.c_str());
  if (!parent.empty()) {
    int r = VxFileOpUtil::createDir(parent.c_str(), cb, e);
    if (r != 0) return r;
  }
  return copyOne(src.c_str(), dst.c_str(), overwrite, cb, e);
}

int cbGetDirSize(Entry *e) {
  // Directories arrive with a size of 0, so the size can be added without looking at the action.
  if (e && e->context) *static_cast<uint32_t *>(e->context) += e->fileSize;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
bool isPathSeparator(char c) { return c == '/'; }

// Looks for the same two characters that _fnmatch treats as wildcards; there are no bracket sets
// or escapes.
bool isWildcardName(const char *name) {
  if (!name) return false;
  for (const char *p = name; *p; p++)
    if (*p == '?' || *p == '*') return true;
  return false;
}

void normalizeSeptor(std::string &path) {
  // In some double-byte character sets the second byte of a character equals a backslash; changing
  // it would damage the name.
  for (size_t i = 0; i < path.size(); i++)
    if (path[i] == '\\' && !IsTrailingByteOfDBC(path.c_str(), path.c_str() + i)) path[i] = '/';
}

// Keeps the trailing slash so the result can be appended to a target directory: "a/b/" and
// "a/b/file" both give "b/". "/" and "/file" give an empty string.
std::string getLastDirName(const char *path) {
  if (!path || !*path) return std::string();
  std::string p = path;
  size_t k = p.rfind('/');
  if (k == std::string::npos || k == 0) return std::string();
  size_t j = k == 0 ? std::string::npos : p.rfind('/', k - 1);
  size_t from = j == std::string::npos ? 0 : j + 1;
  return p.substr(from, k - from + 1);
}

// Compares bytes, so matching is case-sensitive and a '?' takes one byte, not one multi-byte
// character.
bool _charequal(char a, char b) { return a == b; }

bool _fnmatch(const char *pattern, const char *name) {
  // Iterative with one backtrack point per star: the same matches as the
  // recursive rule, without its depth or its exponential cost.
  const char *p = pattern, *n = name, *star = nullptr, *mark = nullptr;
  // Matching "*.so" against "a.b.so": the star first takes "a", then the 's' fails on "b", so the
  // star grows to "a.b" and ".so" fits the rest.
  while (*n) {
    if (*p == '*') {
      star = p++;
      mark = n;
    } else if (*p == '?' || (*p && _charequal(*p, *n))) {
      p++;
      n++;
    } else if (star) {
      // The latest star takes one more byte and matching resumes right behind it.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  // Leftover pattern means the name was too short: "ab?" does not match "ab", while "ab*" does.
  return *p == 0;
}

// ---------------------------------------------------------------------------
VxDirList::VxDirList(const char *pattern) {
  std::string p = str(pattern);
  if (!VxFileOpUtil::isDirName(p.c_str()) && VxFileOpUtil::isDir(p.c_str())) p += "/";
  normalizeSeptor(p);
  dir = VxFileOpUtil::getDirName(p.c_str());
  filter = VxFileOpUtil::getFileName(p.c_str());
  if (filter.empty()) filter = "*";
  cursor = 0;
  // The names are all read here, so callers may delete or create entries while they iterate.
  _init();
}

VxDirList::~VxDirList() {}

void VxDirList::_init() {
  DIR *d = opendir(dir.empty() ? "./" : dir.c_str());
  // A directory that cannot be opened gives an empty list and no error.
  if (!d) return;
  while (struct dirent *ent = readdir(d)) {
    const char *nm = ent->d_name;
    // Following these two entries would loop in the directory or climb out of it.
    if (!strcmp(nm, ".") || !strcmp(nm, "..")) continue;
    std::string full = dir + nm;
    // Directories are kept even when they miss the filter, so callers that act on them match
    // again. Names starting with a dot also match "*", unlike in a shell.
    if (VxFileOpUtil::isDir(full.c_str()) || _fnmatch(filter.c_str(), nm)) names.emplace_back(nm);
  }
  closedir(d);
}

bool VxDirList::hasNext() const { return cursor < names.size(); }

std::string VxDirList::getNext() {
  if (cursor >= names.size()) return std::string();
  // The directory part is empty or ends in a slash, so the name can simply be appended.
  return dir + names[cursor++];
}

std::string VxDirList::getFilter() const { return filter; }

// Checks the types at the time of the call and does not move the cursor; links to directories are
// not counted.
unsigned VxDirList::getFileCount() const {
  unsigned n = 0;
  for (const std::string &nm : names)
    if (!VxFileOpUtil::isDir((dir + nm).c_str())) n++;
  return n;
}

// ---------------------------------------------------------------------------
bool VxFileOpUtil::isDirName(const char *path) { return path && *path && path[strlen(path) - 1] == '/'; }

// "a/b" gives "a/", but "a/b/" gives itself, so createDirAt drops the trailing slash before asking
// for the parent.
std::string VxFileOpUtil::getDirName(const char *path) {
  if (!path || !*path) return std::string();
  std::string p = path;
  size_t k = p.rfind('/');
  if (k == std::string::npos) return std::string();
  // "/" and "/name" name the root directory, not the current one.
  if (k == 0) return "/";
  return p.substr(0, k + 1);
}

std::string VxFileOpUtil::getFileName(const char *path) {
  if (!path || !*path) return std::string();
  const char *s = strrchr(path, '/');
  return s ? std::string(s + 1) : std::string(path);
}

// Follows links, so a link to a directory counts as one; isRealDir makes the distinction.
bool VxFileOpUtil::isDir(const char *path) {
  if (!path || !*path) return false;
  std::string p = path;
  dropTrailingSep(p);
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int VxFileOpUtil::createDir(const char *path, Callback cb, Entry *e) {
  return createDirAt(path, cb, e, path ? levels(path) : 0);
}

int VxFileOpUtil::copy(const char *source, const char *destination, bool overwrite, Callback cb, Entry *e) {
  return copyTree(source, destination, overwrite, cb, e, false);
}

int VxFileOpUtil::xcopy(const char *source, const char *destination, bool overwrite, Callback cb, Entry *e) {
  return copyTree(source, destination, overwrite, cb, e, true);
}

// Deletes a file, a link, an empty directory or the matches of a pattern. A directory that still
// has contents gives -1, and a name that matches nothing gives 0.
int VxFileOpUtil::unlink(const char *path, Callback cb, Entry *e) {
  if (!path || !*path) return -1;
  std::string p = path;
  normalizeSeptor(p);
  dropTrailingSep(p);
  struct stat st;
  // Must come before the listing: VxDirList would follow a link to a directory and list the
  // contents of its target.
  if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return unlinkOne(p.c_str(), cb, e);
  if (isRealDir(p)) return unlinkOne(p.c_str(), cb, e);
  VxDirList list(p.c_str());
  std::string filter = list.getFilter();
  while (list.hasNext()) {
    std::string item = list.getNext();
    // Without this second match, "*.tmp" would also try to remove subdirectories of other names.
    if (isDir(item.c_str()) && !_fnmatch(filter.c_str(), getFileName(item.c_str()).c_str())) continue;
    int r = unlinkOne(item.c_str(), cb, e);
    if (r != 0) return r;
  }
  return 0;
}

int VxFileOpUtil::xunlink(const char *path, Callback cb, Entry *e) {
  if (!path || !*path) return -1;
  std::string p = path;
  normalizeSeptor(p);
  std::string top = p;
  dropTrailingSep(top);
  // A link named by the path goes as itself; its target is not touched.
  struct stat st;
  if (lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return unlinkOne(top.c_str(), cb, e);
  VxDirList list(p.c_str());
  std::string filter = list.getFilter();
  while (list.hasNext()) {
    std::string item = list.getNext();
    int r;
    if (isRealDir(item)) {
      if (!_fnmatch(filter.c_str(), getFileName(item.c_str()).c_str())) continue;
      r = xunlink(item.c_str(), cb, e);
    } else {
      // This case is a link to a directory, which the lister also returns unfiltered; it is
      // removed as a link.
      if (isDir(item.c_str()) && !_fnmatch(filter.c_str(), getFileName(item.c_str()).c_str())) continue;
      r = unlinkOne(item.c_str(), cb, e);
    }
    if (r != 0) return r;
  }
  // Comes last because rmdir needs the directory to be empty by now.
  if (isRealDir(top)) return unlinkOne(top.c_str(), cb, e);
  return 0;
}

// Copies and then deletes, so it also works across file systems, and a failed copy leaves the
// source. A callback that skips the copy is asked again for the delete and must skip that too to
// keep the source.
int VxFileOpUtil::move(const char *source, const char *destination, bool overwrite, Callback cb, Entry *e) {
  int r = copy(source, destination, overwrite, cb, e);
  if (r != 0) return r;
  return unlink(source, cb, e);
}

int VxFileOpUtil::xmove(const char *source, const char *destination, bool overwrite, Callback cb, Entry *e) {
  int r = xcopy(source, destination, overwrite, cb, e);
  if (r != 0) return r;
  return xunlink(source, cb, e);
}

// Visits each directory before its contents. The record is required and its size field must match
// the structure; the callback's return value is ignored, so it cannot stop the walk.
bool VxFileOpUtil::xaccess(const char *path, Callback cb, Entry *e) {
  if (!path || !*path || !e || e->size != sizeof(Entry)) return false;
  std::string p = path;
  normalizeSeptor(p);
  std::string top = p;
  dropTrailingSep(top);
  struct stat st;
  if (!isRealDir(top)) {
    if (lstat(top.c_str(), &st) != 0) return false;
    e->source = p.c_str();
    e->target = nullptr;
    e->action = visitFile;
    e->fileSize = static_cast<uint32_t>(st.st_size);
    e->modifyTime = static_cast<uint32_t>(st.st_mtime);
    if (cb) cb(e);
    return true;
  }
  if (!isDirName(p.c_str())) p += "/";
  VxDirList list(p.c_str());
  while (list.hasNext()) {
    std::string item = list.getNext();
    if (lstat(item.c_str(), &st) != 0) return false;
    bool dir = S_ISDIR(st.st_mode);  // a link to a directory is visited as a file
    e->source = item.c_str();
    e->target = nullptr;
    e->modifyTime = static_cast<uint32_t>(st.st_mtime);
    e->action = dir ? visitDirectory : visitFile;
    e->fileSize = dir ? 0 : static_cast<uint32_t>(st.st_size);
    if (cb) cb(e);
    // A callback can keep the walk out of a directory by changing the action field. The dir test
    // prevents descending into a file whose action was changed.
    if (e->action == visitDirectory && dir && !xaccess(item.c_str(), cb, e)) return false;
  }
  return true;
}

int VxFileOpUtil::getDirSize(const char *path) {
  if (!path || !*path) return -1;
  uint32_t total = 0;
  Entry e{};
  // xaccess refuses a record without this size.
  e.size = sizeof(Entry);
  e.context = &total;
  if (!xaccess(path, cbGetDirSize, &e)) return -1;
  return static_cast<int>(total);
}

// False also covers a file that cannot be opened or a failed allocation, so it does not prove a
// difference.
bool VxFileOpUtil::comp(const char *first, const char *second) {
  if (!first || !*first || !second || !*second) return false;
  std::string a = first, b = second;
  normalizeSeptor(a);
  normalizeSeptor(b);
  FILE *fa = fopen(a.c_str(), "rb");
  if (!fa) return false;
  FILE *fb = fopen(b.c_str(), "rb");
  if (!fb) {
    fclose(fa);
    return false;
  }
  // Unequal lengths settle the answer without reading any contents; two empty files are equal and
  // skip the loop.
  bool equal = fseeko(fa, 0, SEEK_END) == 0 && fseeko(fb, 0, SEEK_END) == 0 && ftello(fa) == ftello(fb);
  off_t size = ftello(fa);
  if (equal) {
    rewind(fa);
    rewind(fb);
    std::unique_ptr<char[]> ba(new (std::nothrow) char[kBlock]), bb(new (std::nothrow) char[kBlock]);
    off_t done = 0;
    equal = ba && bb;
    while (equal && done < size) {
      size_t na = fread(ba.get(), 1, kBlock, fa), nb = fread(bb.get(), 1, kBlock, fb);
      // The zero check ends the loop when a file shrinks while being read; otherwise the count
      // would stop advancing.
      if (na != nb || na == 0 || memcmp(ba.get(), bb.get(), na) != 0) equal = false;
      done += static_cast<off_t>(na);
    }
  }
  fclose(fa);
  fclose(fb);
  return equal;
}

bool VxFileOpUtil::filesizeEqualTo(const char *path, unsigned size) {
  if (!path || !*path) return false;
  std::string p = path;
  normalizeSeptor(p);
  FILE *f = fopen(p.c_str(), "rb");
  if (!f) return false;
  bool eq = fseeko(f, 0, SEEK_END) == 0 && ftello(f) == static_cast<off_t>(size);
  fclose(f);
  return eq;
}

// The added slash selects the filter "*", so any entry, hidden ones included, makes the directory
// non-empty.
bool VxFileOpUtil::isEmptyDir(const char *path) {
  if (!isDir(path)) return false;
  std::string p = path;
  if (!isDirName(p.c_str())) p += "/";
  VxDirList list(p.c_str());
  return !list.hasNext();
}

bool VxFileOpUtil::rename(const char *from, const char *to) {
  if (!from || !*from || !to || !*to) return false;
  std::string a = from, b = to;
  normalizeSeptor(a);
  normalizeSeptor(b);
  dropTrailingSep(a);
  dropTrailingSep(b);
  // The qualifier selects the system call; the bare name would call this method again. An existing
  // target file is replaced in one step, but a move to another file system fails.
  return ::rename(a.c_str(), b.c_str()) == 0;
}
