// The directory lister and the file operations, against coreutils where a
// peer exists (cp -r with diff -r, find, cmp).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxupdate_kit.h"
#include "../../testing/shell_quote.h"

namespace {

std::string root() {
  const char *t = getenv("TMPDIR");
  static std::string d;
  if (d.empty()) {
    d = std::string(t ? t : "/tmp") + "/fileops-" + std::to_string(getpid()) + "/";
    mkdir(d.c_str(), 0700);
  }
  return d;
}

// One word for sh: TMPDIR may hold spaces.
using kivotest::shq;

std::string fresh(const char *name) {
  std::string d = root() + name + "/";
  EXPECT_EQ(system(("rm -rf '" + d + "'").c_str()), 0);
  mkdir(d.c_str(), 0700);
  return d;
}

void put(const std::string &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string get(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::string shell(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Recorder {
  static std::vector<std::string> log;
  static std::string skip, abortOn;
  static int cb(VxFileOpUtil::CallbackEntry *e) {
    std::string s = std::to_string(e->action) + (e->finished ? "+" : "-") + (e->source ? e->source : "");
    log.push_back(s);
    if (!e->finished && !skip.empty() && e->source && strstr(e->source, skip.c_str())) return 2;
    if (!e->finished && !abortOn.empty() && e->source && strstr(e->source, abortOn.c_str())) return 5;
    return 0;
  }
  static void reset() {
    log.clear();
    skip.clear();
    abortOn.clear();
  }
};
std::vector<std::string> Recorder::log;
std::string Recorder::skip, Recorder::abortOn;

}  // namespace

TEST(UpdateFileOps, Lister) {
  std::string d = fresh("list");
  mkdir((d + "sub").c_str(), 0700);
  put(d + "a.so", "1");
  put(d + "b.txt", "2");
  put(d + ".hidden.so", "3");
  VxDirList whole((d.substr(0, d.size() - 1)).c_str());  // a directory without its '/'
  EXPECT_EQ(whole.getFilter(), "*");
  int n = 0;
  while (whole.hasNext()) {
    EXPECT_EQ(whole.getNext().rfind(d, 0), 0u);
    n++;
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(whole.getNext(), "");
  VxDirList so((d + "*.so").c_str());
  EXPECT_EQ(so.getFileCount(), 2u);  // and sub, listed whatever the filter
  int m = 0;
  while (so.hasNext()) {
    so.getNext();
    m++;
  }
  EXPECT_EQ(m, 3);
  VxDirList missing((d + "nope/").c_str());
  EXPECT_FALSE(missing.hasNext());
  EXPECT_EQ(missing.getNext(), "");
}

TEST(UpdateFileOps, CreateDirNotifications) {
  std::string d = fresh("mk");
  Recorder::reset();
  VxFileOpUtil::CallbackEntry e{};
  e.size = sizeof e;
  std::string p = d + "a/b/c/";
  ASSERT_EQ(VxFileOpUtil::createDir(p.c_str(), Recorder::cb, &e), 0);
  EXPECT_TRUE(VxFileOpUtil::isDir(p.c_str()));
  std::vector<std::string> want = {"3-" + d + "a/b/c/", "3-" + d + "a/b/", "3-" + d + "a/",
                                   "3+" + d + "a/",     "3+" + d + "a/b/", "3+" + d + "a/b/c/"};
  // The parents above the test directory exist: their notifications come first.
  std::vector<std::string> got;
  for (const std::string &s : Recorder::log)
    if (s.find(d + "a") != std::string::npos) got.push_back(s);
  EXPECT_EQ(got, want);
  EXPECT_EQ(VxFileOpUtil::createDir(p.c_str(), nullptr, nullptr), 0);
  put(d + "file", "x");
  EXPECT_EQ(VxFileOpUtil::createDir((d + "file").c_str(), nullptr, nullptr), -5);
  EXPECT_EQ(VxFileOpUtil::createDir("", nullptr, nullptr), 0);
  EXPECT_EQ(VxFileOpUtil::createDir(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(VxFileOpUtil::createDir("/", nullptr, nullptr), 0);
  // A parent that cannot be made ends with -5 instead of retrying forever.
  EXPECT_EQ(VxFileOpUtil::createDir((d + "file/x/y/").c_str(), nullptr, nullptr), -5);
}

TEST(UpdateFileOps, Copies) {
  std::string d = fresh("copy");
  put(d + "src.txt", "hello");
  EXPECT_EQ(VxFileOpUtil::copy((d + "src.txt").c_str(), (d + "x/y/dst.txt").c_str(), false, nullptr, nullptr), 0);
  EXPECT_EQ(get(d + "x/y/dst.txt"), "hello");
  put(d + "other.txt", "other");
  EXPECT_EQ(VxFileOpUtil::copy((d + "other.txt").c_str(), (d + "x/y/dst.txt").c_str(), false, nullptr, nullptr), -6);
  EXPECT_EQ(get(d + "x/y/dst.txt"), "hello");
  EXPECT_EQ(VxFileOpUtil::copy((d + "other.txt").c_str(), (d + "x/y/dst.txt").c_str(), true, nullptr, nullptr), 0);
  EXPECT_EQ(get(d + "x/y/dst.txt"), "other");
  EXPECT_EQ(VxFileOpUtil::copy((d + "missing").c_str(), (d + "m/dst").c_str(), false, nullptr, nullptr), -2);
  EXPECT_TRUE(VxFileOpUtil::isDir((d + "m").c_str()));
  EXPECT_EQ(VxFileOpUtil::copy((d + "missing").c_str(), (d + "m/").c_str(), false, nullptr, nullptr), 0);
  // The same file under two names is refused and keeps its content.
  ASSERT_EQ(symlink((d + "src.txt").c_str(), (d + "alias.txt").c_str()), 0);
  EXPECT_EQ(VxFileOpUtil::copy((d + "src.txt").c_str(), (d + "alias.txt").c_str(), true, nullptr, nullptr), -1);
  EXPECT_EQ(VxFileOpUtil::move((d + "src.txt").c_str(), (d + "alias.txt").c_str(), true, nullptr, nullptr), -1);
  EXPECT_EQ(get(d + "src.txt"), "hello");

  std::string lib = d + "lib/";
  mkdir(lib.c_str(), 0700);
  put(lib + "a.so", "a");
  put(lib + "b.so", "b");
  put(lib + "c.txt", "c");
  mkdir((lib + "sub.so").c_str(), 0700);
  put(lib + "sub.so/inner", "i");
  EXPECT_EQ(VxFileOpUtil::copy((lib + "*.so").c_str(), (d + "out/").c_str(), false, nullptr, nullptr), 0);
  EXPECT_TRUE(exists(d + "out/a.so") && exists(d + "out/b.so"));
  EXPECT_FALSE(exists(d + "out/c.txt") || exists(d + "out/sub.so"));
  EXPECT_EQ(VxFileOpUtil::copy((lib + "*.so").c_str(), (d + "filedst").c_str(), false, nullptr, nullptr), -1);
  EXPECT_EQ(VxFileOpUtil::copy(lib.c_str(), (d + "filedst").c_str(), false, nullptr, nullptr), -1);
  EXPECT_EQ(VxFileOpUtil::xcopy((lib + "*.so").c_str(), (d + "xout/").c_str(), false, nullptr, nullptr), 0);
  EXPECT_EQ(get(d + "xout/sub.so/inner"), "i");
  EXPECT_FALSE(exists(d + "xout/c.txt"));
  EXPECT_EQ(VxFileOpUtil::copy(lib.c_str(), (d + "flat/").c_str(), false, nullptr, nullptr), 0);
  EXPECT_TRUE(exists(d + "flat/c.txt") && !exists(d + "flat/lib"));
  EXPECT_EQ(VxFileOpUtil::xcopy(lib.c_str(), (d + "deep/").c_str(), false, nullptr, nullptr), 0);
  EXPECT_EQ(get(d + "deep/lib/sub.so/inner"), "i");

  // Callbacks: 2 passes a file over, 5 stops the copy with 5.
  Recorder::reset();
  Recorder::skip = "b.so";
  VxFileOpUtil::CallbackEntry e{};
  e.size = sizeof e;
  EXPECT_EQ(VxFileOpUtil::copy((lib + "*.so").c_str(), (d + "cb/").c_str(), false, Recorder::cb, &e), 0);
  EXPECT_TRUE(exists(d + "cb/a.so"));
  EXPECT_FALSE(exists(d + "cb/b.so"));
  Recorder::reset();
  Recorder::abortOn = ".so";
  EXPECT_EQ(VxFileOpUtil::copy((lib + "*.so").c_str(), (d + "cb2/").c_str(), false, Recorder::cb, &e), 5);
  put(d + "empty", "");
  EXPECT_EQ(VxFileOpUtil::copy((d + "empty").c_str(), (d + "empty2").c_str(), false, nullptr, nullptr), 0);
  EXPECT_TRUE(exists(d + "empty2"));
  EXPECT_EQ(get(d + "empty2"), "");
}

TEST(UpdateFileOps, TreeCopyAgainstCp) {
  std::string d = fresh("tree");
  std::string src = d + "src tree/";
  ASSERT_EQ(system(("mkdir -p '" + src + "a/b/c' '" + src + "empty dir' && head -c 307200 /dev/urandom > '" + src +
                    "a/big file' && : > '" + src + "a/b/zero' && printf x > '" + src + "a/b/c/one'")
                       .c_str()),
            0);
  ASSERT_EQ(VxFileOpUtil::xcopy(src.c_str(), (d + "ours/").c_str(), false, nullptr, nullptr), 0);
  ASSERT_EQ(system(("mkdir -p '" + d + "peer' && cp -r '" + src.substr(0, src.size() - 1) + "' '" + d + "peer/'").c_str()), 0);
  EXPECT_EQ(system(("diff -r '" + d + "ours/src tree' '" + d + "peer/src tree'").c_str()), 0);

  // Size against find, comparison against cmp.
  std::string peerSize = shell("find '" + src + "' -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
  EXPECT_EQ(std::to_string(VxFileOpUtil::getDirSize(src.c_str())), peerSize);
  EXPECT_TRUE(VxFileOpUtil::comp((src + "a/big file").c_str(), (d + "ours/src tree/a/big file").c_str()));
  put(d + "x1", "abcdef");
  put(d + "x2", "abcdeg");
  put(d + "x3", "abcde");
  put(d + "e1", "");
  put(d + "e2", "");
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{{"x1", "x2"}, {"x1", "x3"}, {"e1", "e2"}, {"x1", "x1"}}) {
    bool peer = system(("cmp -s '" + d + a + "' '" + d + b + "'").c_str()) == 0;
    EXPECT_EQ(VxFileOpUtil::comp((d + a).c_str(), (d + b).c_str()), peer) << a << " " << b;
  }
  EXPECT_FALSE(VxFileOpUtil::comp((d + "x1").c_str(), (d + "nope").c_str()));
  EXPECT_TRUE(VxFileOpUtil::filesizeEqualTo((d + "e1").c_str(), 0));
  EXPECT_FALSE(VxFileOpUtil::filesizeEqualTo((d + "nope").c_str(), 0));
}

TEST(UpdateFileOps, DeletionsWalksAndMoves) {
  std::string d = fresh("del");
  EXPECT_EQ(VxFileOpUtil::unlink((d + "missing").c_str(), nullptr, nullptr), 0);
  mkdir((d + "full").c_str(), 0700);
  put(d + "full/f", "1");
  EXPECT_EQ(VxFileOpUtil::unlink((d + "full").c_str(), nullptr, nullptr), -1);
  EXPECT_TRUE(exists(d + "full/f"));
  mkdir((d + "empty").c_str(), 0700);
  EXPECT_EQ(VxFileOpUtil::unlink((d + "empty/").c_str(), nullptr, nullptr), 0);
  EXPECT_FALSE(exists(d + "empty"));

  // xunlink: every file, each directory after its contents, the top last.
  std::string t = d + "t/";
  ASSERT_EQ(system(("mkdir -p " + shq(t + "s") + " && printf 1 > " + shq(t + "f1") + " && printf 2 > " + shq(t + "s/f2")).c_str()), 0);
  Recorder::reset();
  VxFileOpUtil::CallbackEntry e{};
  e.size = sizeof e;
  EXPECT_EQ(VxFileOpUtil::xunlink(t.c_str(), Recorder::cb, &e), 0);
  EXPECT_FALSE(exists(t));
  std::vector<std::string> before;
  for (const std::string &s : Recorder::log)
    if (s[1] == '-') before.push_back(s);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before.back(), "4-" + d + "t");
  auto pos = [&](const std::string &x) { return std::find(before.begin(), before.end(), x) - before.begin(); };
  EXPECT_LT(pos("2-" + t + "s/f2"), pos("4-" + t + "s"));
  EXPECT_EQ(pos("2-" + t + "f1") < 4, true);

  // A kept file keeps its directory: -1.
  ASSERT_EQ(system(("mkdir -p " + shq(t + "s") + " && printf 1 > " + shq(t + "keep")).c_str()), 0);
  Recorder::reset();
  Recorder::skip = "keep";
  EXPECT_EQ(VxFileOpUtil::xunlink(t.c_str(), Recorder::cb, &e), -1);
  EXPECT_TRUE(exists(t + "keep"));
  Recorder::reset();

  // Links: the link goes, not what it points to; a link to an ancestor ends the walk.
  std::string outside = d + "outside/";
  ASSERT_EQ(system(("mkdir -p " + shq(outside) + " && printf x > " + shq(outside + "precious")).c_str()), 0);
  std::string l = d + "l/";
  mkdir(l.c_str(), 0700);
  ASSERT_EQ(symlink(outside.c_str(), (l + "link").c_str()), 0);
  ASSERT_EQ(symlink(d.c_str(), (l + "up").c_str()), 0);
  VxFileOpUtil::CallbackEntry w{};
  w.size = sizeof w;
  EXPECT_TRUE(VxFileOpUtil::xaccess(l.c_str(), nullptr, &w));
  EXPECT_GE(VxFileOpUtil::getDirSize(l.c_str()), 0);
  EXPECT_EQ(VxFileOpUtil::xunlink(l.c_str(), nullptr, nullptr), 0);
  EXPECT_FALSE(exists(l));
  EXPECT_EQ(get(outside + "precious"), "x");
  EXPECT_EQ(VxFileOpUtil::unlink((d + "nolink").c_str(), nullptr, nullptr), 0);

  // Walk details.
  put(d + "seven", "1234567");
  EXPECT_EQ(VxFileOpUtil::getDirSize((d + "seven").c_str()), 7);
  EXPECT_EQ(VxFileOpUtil::getDirSize((d + "missing").c_str()), -1);
  mkdir((d + "ed").c_str(), 0700);
  EXPECT_EQ(VxFileOpUtil::getDirSize((d + "ed").c_str()), 0);
  VxFileOpUtil::CallbackEntry bad{};
  EXPECT_FALSE(VxFileOpUtil::xaccess((d + "ed").c_str(), nullptr, &bad));
  EXPECT_TRUE(VxFileOpUtil::isEmptyDir((d + "ed").c_str()));
  put(d + "ed/.x", "");
  EXPECT_FALSE(VxFileOpUtil::isEmptyDir((d + "ed").c_str()));
  EXPECT_FALSE(VxFileOpUtil::isEmptyDir((d + "seven").c_str()));

  // Moves and rename.
  put(d + "m1", "new");
  put(d + "m2", "old");
  EXPECT_EQ(VxFileOpUtil::move((d + "m1").c_str(), (d + "m2").c_str(), false, nullptr, nullptr), -6);
  EXPECT_TRUE(exists(d + "m1"));
  EXPECT_EQ(VxFileOpUtil::move((d + "m1").c_str(), (d + "m2").c_str(), true, nullptr, nullptr), 0);
  EXPECT_FALSE(exists(d + "m1"));
  EXPECT_EQ(get(d + "m2"), "new");
  ASSERT_EQ(system(("mkdir -p " + shq(d + "mv/in") + " && printf 1 > " + shq(d + "mv/a") + " && printf 2 > " + shq(d + "mv/in/b")).c_str()), 0);
  EXPECT_EQ(VxFileOpUtil::move((d + "mv").c_str(), (d + "mvout/").c_str(), false, nullptr, nullptr), -1);
  EXPECT_TRUE(exists(d + "mv/a") && exists(d + "mvout/a"));
  EXPECT_EQ(VxFileOpUtil::xmove((d + "mv").c_str(), (d + "xmv/").c_str(), false, nullptr, nullptr), 0);
  EXPECT_FALSE(exists(d + "mv"));
  EXPECT_EQ(get(d + "xmv/mv/in/b"), "2");
  mkdir((d + "ra").c_str(), 0700);
  EXPECT_TRUE(VxFileOpUtil::rename((d + "ra/").c_str(), (d + "rb/").c_str()));
  EXPECT_TRUE(VxFileOpUtil::isDir((d + "rb").c_str()));
  EXPECT_FALSE(VxFileOpUtil::rename("", (d + "rc").c_str()));
}
