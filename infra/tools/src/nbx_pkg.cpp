// Copying the package into the install directory, the backup before an
// upgrade and the stop of the running infrastructure that precedes it. Paths
// are handed to library calls whole, never to a command interpreter.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_config.h"
#include "nbx_setup.h"

namespace fs = std::filesystem;

namespace nbx {

namespace {

const char* const kPrograms[] = {"PL", "dmlited", "hxl", "nbx", "nbx_service"};
// Files that hold keys: readable by their owner only.
const char* const kPrivateFiles[] = {"hxl_SSLpri.pem", "nbx.key", "nbxsite.key"};

// Hidden names are left out. ok tells an empty directory from one that could not be read, as both
// may return no names.
std::vector<std::string> entries(const std::string& dir, bool* ok) {
  std::vector<std::string> names;
  *ok = false;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  // readdir returns null at the end and on error alike; only errno, cleared beforehand, tells them
  // apart.
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    names.push_back(e->d_name);
  }
  *ok = errno == 0;
  closedir(d);
  return names;
}

// Copies src (a file, a symbolic link or a tree) to dst, replacing what is
// there; a file arrives whole through a rename, also over a running program.
bool copyEntry(const std::string& src, const std::string& dst) {
  struct stat st;
  // lstat, so a symbolic link is copied as a link and not as the file or tree behind it.
  if (lstat(src.c_str(), &st) != 0) return false;
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    struct stat dt;
    // A link at dst is removed even if it leads to a directory; otherwise the tree would be
    // written through it to another place.
    if (lstat(dst.c_str(), &dt) == 0 && !S_ISDIR(dt.st_mode)) {
      if (unlink(dst.c_str()) != 0) return false;
    }
    // An existing directory is merged into: it keeps its mode and any files that src does not
    // have.
    if (mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) return false;
    bool ok = false;
    std::vector<std::string> names;
    DIR* d = opendir(src.c_str());
    if (!d) return false;
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      names.push_back(e->d_name);
    }
    ok = errno == 0;
    closedir(d);
    // One failed entry does not stop the rest; the tree is copied as far as possible and the
    // result is still false.
    for (const std::string& n : names)
      if (!copyEntry(src + "/" + n, dst + "/" + n)) ok = false;
    return ok;
  }
  // The temporary name lies beside dst, so the rename stays within one directory: "/opt/nbx/PL"
  // arrives through "/opt/nbx/PL.nbxnew". A running PL keeps its old file, whereas opening that
  // file for writing would fail.
  std::string tmp = dst + ".nbxnew";
  unlink(tmp.c_str());
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
    // readlink neither terminates the text nor reports a cut, so a result that fills the space is
    // refused as possibly incomplete.
    if (n < 0 || size_t(n) >= sizeof target - 1) return false;
    target[n] = 0;
    if (symlink(target, tmp.c_str()) != 0) return false;
  } else if (S_ISREG(st.st_mode)) {
    fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      unlink(tmp.c_str());
      return false;
    }
  } else {
    return false;
  }
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Compares device and inode, which also recognises one directory under two spellings or through a
// link.
bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Every entry of the package (the current directory) not beginning with '.'.
bool copyPackageTo(const std::string& home) {
  // When nbx is started from the home directory, the files are already in place and copying them
  // onto themselves is skipped.
  if (sameDirectory(".", home)) return true;
  bool ok = false;
  std::vector<std::string> names = entries(".", &ok);
  if (!ok) return false;
  for (const std::string& n : names) {
    if (!copyEntry(n, home + "/" + n)) {
      NBXLOGA("Failed to copy", n.c_str());
      return false;
    }
  }
  return true;
}

bool removeTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is no error for remove_all, so it counts as removed.
  fs::remove_all(path, ec);
  return !ec;
}

// Names are relative to the working directory, so this may run only after finishCopy has changed
// into home. Programs that are not there are skipped.
bool setProgramModes() {
  for (const char* p : kPrograms) {
    if (access(p, F_OK) != 0) continue;
    if (chmod(p, 0755) != 0) {
      NBXLOG("system chmod 755 PL dmlited hxl nbx nbx_service");
      return false;
    }
  }
  return true;
}

bool isPrivate(const std::string& name) {
  for (const char* p : kPrivateFiles)
    if (name == p) return true;
  return false;
}

// After the copy: change into the home directory, drop the installer's
// package name and set the program modes. 0 or 15.
int finishCopy(const std::string& home) {
  if (chdir(home.c_str()) != 0) {
    NBXLOG("chdir failed!");
    return 15;
  }
  if (unlink("NBXsetup") != 0 && errno != ENOENT) {
    NBXLOG("system");
    return 15;
  }
  return setProgramModes() ? 0 : 15;
}

// Trailing slashes go first: "/opt/nbx/" gives "nbx", where a plain search for the last slash
// would give an empty name.
std::string lastComponent(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Puts the backed-up home directory back in place of a half-copied one.
void restoreHome(const std::string& home, const std::string& saved) {
  // The home is removed before copying back, so files that only the failed package brought do not
  // remain. This relies on saved being complete, which upgradeCopy checks before it touches home.
  if (!removeTree(home) || !copyEntry(saved, home))
    NBXLOGA("Failed to restore the installation from", saved.c_str());
  else
    NBXLOGA("Installation restored from", saved.c_str());
}

int upgradeCopy(std::string home) {
  // Only one backup is kept; the former one goes before the new one is made.
  if (!removeTree(g.backupDir)) NBXLOG("no NBX backup to be removed!");
  if (make_dir(g.backupDir.c_str()) != 0) {
    NBXLOG("make_dir failed!");
    return 18;
  }
  const std::string saved = g.backupDir + "/" + lastComponent(home);
  if (!copyEntry(home, saved)) {
    NBXLOG("system");
    return 18;
  }
  const std::string backedUp = home;
  if (g.oldGeneration) {
    home = g.installPath = g.oldHome;
    // Cleared so that setInstallCfg does not restore a CFGFILE over the entries copyOldNBXCfg has
    // already brought in.
    g.cfgFile.clear();
    if (make_dir(home.c_str()) != 0 || setInstallCfg() != 0) {
      NBXLOG("setInstallCfg failed!");
      return 25;
    }
  }
  if (!copyPackageTo(home)) {
    NBXLOG("system");
    // The backup belongs to the directory it was taken from. If home has moved to a different
    // g.oldHome, that directory was not touched by the copy and needs no restoring.
    if (home == backedUp) restoreHome(home, saved);
    return 15;
  }
  return finishCopy(home);
}

int freshCopy(const std::string& home) {
  if (!copyPackageTo(home)) {
    NBXLOG("system");
    return 15;
  }
  int rc = finishCopy(home);
  if (rc != 0) return rc;
  bool ok = false;
  std::vector<std::string> names = entries(".", &ok);
  if (!ok) {
    NBXLOG("system chmod 644 *");
    return 15;
  }
  for (const std::string& n : names) {
    struct stat st;
    // chmod follows links, so a link is skipped to leave its target's mode alone.
    if (lstat(n.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    mode_t m = S_ISDIR(st.st_mode) ? 0755 : isPrivate(n) ? 0600 : 0644;
    if (chmod(n.c_str(), m) != 0) {
      NBXLOG("system chmod 644 *");
      return 15;
    }
  }
  // Needed again although finishCopy has done it, because the loop has just set the programs to
  // 0644.
  if (!setProgramModes()) return 15;
  for (const std::string& d : {home + "/DbgLog", g.installPath + "/Download"}) {
    if (chmod(d.c_str(), 0755) != 0) {
      NBXLOGA("system chmod 755", d.c_str());
      return 15;
    }
  }
  char dir[1024];
  if (NBX_findCfgDir(dir, sizeof dir) != 0) {
    NBXLOG("Config PATH does not exists in hintfile and environment");
    return 15;
  }
  std::string cfg = std::string(dir) + "/NBX.cfg";
  // Comes after the loop, which would have given NBX.cfg 0644 if the configuration directory is
  // the home itself.
  if (chmod(cfg.c_str(), 0640) != 0) {
    NBXLOGA("system chmod 640", cfg.c_str());
    return 15;
  }
  return 0;
}

}  // namespace

// Mode 2 is an upgrade and any other value a fresh copy; installNBX passes 1 and updateNBX passes
// 2.
int copyNBXPackage(int mode) {
  std::string home;
  int rc = nbxs::homeDirectory(home);
  if (rc != 0) return rc;
  return mode == 2 ? upgradeCopy(home) : freshCopy(home);
}

int updateNBX() {
  uint16_t port = 0;
  if (int rc = nbxs::daemonPort(port)) return rc;
  // A daemon that accepts the connection is taken as running and is asked to stop; if none
  // answers, the copy starts at once. A failed stop request ends the upgrade before any file is
  // touched.
  if (MR_connect("localhost", port) == 0) {
    NBXLOG("connect ok!");
    int r = nbxs::sendStopRequest(g.jobId);
    if (r != 0) return r;
    // A fixed pause between the stop request and the copy, giving the running programs time to
    // end.
    sleep(5);
  }
  int r = copyNBXPackage(2);
  if (r != 0) {
    NBXLOG("copyNBXPackage failed!");
    return r;
  }
  return 0;
}

}  // namespace nbx
