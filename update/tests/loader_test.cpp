// The update client loader, its self-update and the entry table, against the
// stand-in client in a directory of the test's own.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "vxupdate_kit.h"
#include "vxupdate_loader.h"
#include "../../testing/shell_quote.h"

namespace {

std::string bin() { return getenv("KIVO_BIN") ? getenv("KIVO_BIN") : "bin"; }

std::string fresh(const char *name) {
  const char *t = getenv("TMPDIR");
  std::string d = std::string(t ? t : "/tmp") + "/loader-" + std::to_string(getpid()) + "-" + name;
  EXPECT_EQ(system(("rm -rf '" + d + "' && mkdir -p '" + d + "' && chmod 700 '" + d + "'").c_str()), 0);
  return d;
}

std::string get(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void put(const std::string &p, const std::string &text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

int sh(const std::string &cmd) { return system(cmd.c_str()); }
// One word for sh: the build path may hold spaces.
using kivotest::shq;

std::string sha(const std::string &file) {
  FILE *p = popen(("sha256sum '" + file + "' | cut -d' ' -f1").c_str(), "r");
  char buf[128] = "";
  if (p && fgets(buf, sizeof buf, p)) buf[strcspn(buf, "\n")] = 0;
  if (p) pclose(p);
  return buf;
}

void install(const std::string &from, const std::string &to) {
  ASSERT_EQ(sh("cp '" + from + "' '" + to + "' && chmod 755 '" + to + "'"), 0);
}

// A source directory offering these files.
std::string server(const char *name, const std::string &list) {
  std::string d = fresh(name);
  put(d + "/renewlink.lst", list);
  return d;
}

void addOffer(const std::string &srv, const std::string &kind, const std::string &version, const std::string &file,
              const std::string &content) {
  put(srv + "/" + file, content);
  std::ofstream(srv + "/renewlink.lst", std::ios::app) << kind << " " << version << " " << file << " " << sha(srv + "/" + file)
                                                       << "\n";
}

void offerClient(const std::string &srv, bool sign) {
  std::string file = srv + "/client2.so";
  install(bin() + "/renewlink_next/librenewlink.so", file);
  if (sign)
    ASSERT_EQ(sh("openssl pkeyutl -sign -rawin -inkey " + shq(RL_TEST_KEY) + " -in " + shq(file) + " -out " +
                 shq(file + ".sig")),
              0);
  else
    put(file + ".sig", std::string(64, 'x'));
  std::ofstream(srv + "/renewlink.lst", std::ios::app) << "client 2 client2.so " << sha(file) << "\n";
}

typedef void (*CleanInfo)();
typedef uint32_t (*SetPattern)(uint32_t, const char *);
typedef uint32_t (*SetEnginestr)(uint32_t, const char *);
typedef int (*Load)(char *, int, int);
typedef double (*LoadEngine)(char *, int, int);
typedef int (*Activate)(const char *, const char *, const char *, const char *);
typedef int (*Activateproxy)(const char *, uint32_t, const char *, const char *);
typedef int (*NoArg)();
typedef int (*RLInint)(const char *);

struct Table {
  void *slot[20];
  Table() { MainEntryPoint(slot); }
  template <typename F>
  F at(int i) {
    return reinterpret_cast<F>(slot[i]);
  }
};

}  // namespace

TEST(UpdateLoader, LoadingRules) {
  VxuLoaderFinal(0);
  std::string empty = fresh("empty");
  EXPECT_EQ(VxuLoaderInit(empty.c_str()), 0);
  // Wrappers of the 53 group: 53, nothing stays loaded (the last directory given is used, never "./").
  EXPECT_EQ(VxuUpdate(nullptr, nullptr, nullptr, 0, nullptr, 0, 0), 53);
  EXPECT_EQ(VxuClearCache(nullptr, nullptr, nullptr, nullptr), 53);
  EXPECT_EQ(VxuGetVersion(), 0u);
  tag_Version z = VxuMakeVersionBuild("6.5.1");
  EXPECT_EQ(z.version, 0u);
  EXPECT_EQ(VxuSetProperty("RenewlinkPath", "/x"), 0);

  // Current missing, ".old" present: loaded, and the old copy is the current one now.
  std::string d = fresh("old");
  install(bin() + "/librenewlink.so", d + "/librenewlink.old.so");
  EXPECT_EQ(VxuLoaderInit(d.c_str()), 1);
  EXPECT_TRUE(get(d + "/librenewlink.so") == get(d + "/librenewlink.old.so"));
  EXPECT_EQ(VxuGetVersion(), 1u);
  // The property wrappers forward only to a loaded client.
  EXPECT_EQ(VxuSetProperty("RenewlinkPath", d.c_str()), 1);
  VxuLoaderFinal(0);
  EXPECT_EQ(VxuSetPropertyEx(nullptr, "RenewlinkPath", d.c_str()), 0);

  // A client without one of the 31 names is not kept.
  std::string p = fresh("partial");
  install(bin() + "/renewlink_partial/librenewlink.so", p + "/librenewlink.so");
  EXPECT_EQ(VxuLoaderInit(p.c_str()), 0);
  EXPECT_EQ(VxuGetVersion(), 0u);

  // A client file or directory that others may write is not loaded.
  ASSERT_EQ(unlink((d + "/librenewlink.old.so").c_str()), 0);
  ASSERT_EQ(chmod((d + "/librenewlink.so").c_str(), 0777), 0);
  EXPECT_EQ(VxuLoaderInit(d.c_str()), 0);
  ASSERT_EQ(chmod((d + "/librenewlink.so").c_str(), 0755), 0);
  ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  EXPECT_EQ(VxuLoaderInit(d.c_str()), 0);
  ASSERT_EQ(chmod(d.c_str(), 0700), 0);
  EXPECT_EQ(VxuLoaderInit(d.c_str()), 1);
  // A wrapper after an explicit load keeps it loaded.
  EXPECT_EQ(VxuGetVersion(), 1u);
  EXPECT_EQ(VxuGetVersion(), 1u);
  VxuLoaderFinal(0);
}

TEST(UpdateLoader, SelfUpdate) {
  for (bool sign : {true, false}) {
    VxuLoaderFinal(0);
    std::string d = fresh(sign ? "self-signed" : "self-unsigned");
    install(bin() + "/librenewlink.so", d + "/librenewlink.so");
    std::string v1 = get(d + "/librenewlink.so");
    std::string srv = server(sign ? "srv-signed" : "srv-unsigned", "");
    offerClient(srv, sign);
    addOffer(srv, "pattern", "600", "qpat$sig.600", "pattern six hundred");
    ASSERT_EQ(VxuLoaderInit(d.c_str()), 1);
    VxuSourceInfo src{};
    std::string s = srv;
    src.server = &s[0];
    VxuItem item{};
    item.itemClass = 3;
    item.typeOrId = 1;
    item.current = tag_Version{500, 0, 0};
    int r = VxuUpdateEx(&item, 1, &src, 0, 0, 0, nullptr);
    EXPECT_FALSE(access((d + "/librenewlink.new.so").c_str(), F_OK) == 0);
    if (sign) {
      // The new client ran the call again and got the pattern.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(item.newVersion.version, 600u);
      EXPECT_TRUE(get(d + "/librenewlink.old.so") == v1);
      EXPECT_TRUE(get(d + "/librenewlink.so") == get(srv + "/client2.so"));
      EXPECT_EQ(get(d + "/3/1/qpat$sig.600"), "pattern six hundred");
    } else {
      // Not signed with the pinned key: never loaded, deleted, the current one stays.
      EXPECT_EQ(r, 49);
      EXPECT_TRUE(get(d + "/librenewlink.so") == v1);
    }
    VxuLoaderFinal(0);
  }
}

// A disk that fills up while the loader writes a client file: whatever it
// could not write, a whole client is in place and loads after it.
TEST(UpdateLoader, ASelfUpdateOnAFullDiskLeavesAWholeClient) {
  signal(SIGXFSZ, SIG_IGN);
  for (const char *room : {"0", "100000"}) {
    SCOPED_TRACE(room);
    VxuLoaderFinal(0);
    std::string d = fresh((std::string("full-") + room).c_str());
    install(bin() + "/librenewlink.so", d + "/librenewlink.so");
    const std::string v1 = get(d + "/librenewlink.so");
    std::string srv = server((std::string("srv-full-") + room).c_str(), "");
    offerClient(srv, true);
    const std::string v2 = get(srv + "/client2.so");
    ASSERT_EQ(VxuLoaderInit(d.c_str()), 1);
    VxuSourceInfo src{};
    std::string s = srv;
    src.server = &s[0];
    VxuItem item{};
    item.itemClass = 3;
    item.typeOrId = 1;
    item.current = tag_Version{500, 0, 0};
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    setenv("RENEWLINK_DISK_FULL_AFTER", room, 1);
    VxuUpdateEx(&item, 1, &src, 0, 0, 0, nullptr);
    unsetenv("RENEWLINK_DISK_FULL_AFTER");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    VxuLoaderFinal(0);
    std::string now = get(d + "/librenewlink.so");
    EXPECT_TRUE(now == v1 || now == v2) << "a client of " << now.size() << " bytes";
    EXPECT_EQ(VxuLoaderInit(d.c_str()), 1);
    EXPECT_EQ(VxuGetVersion(), now == v2 ? 2u : 1u);
    VxuLoaderFinal(0);
  }
  // The old copy put back over a missing current one, on a full disk: the
  // current one is whole or still missing, and the old copy loads.
  for (rlim_t room : {rlim_t(0), rlim_t(100000)}) {
    SCOPED_TRACE(room);
    VxuLoaderFinal(0);
    std::string d = fresh(("back-" + std::to_string(room)).c_str());
    install(bin() + "/librenewlink.so", d + "/librenewlink.old.so");
    struct rlimit before, full;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    full = before;
    full.rlim_cur = room;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    int loaded = VxuLoaderInit(d.c_str());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_EQ(loaded, 1);
    VxuLoaderFinal(0);
    EXPECT_TRUE(access((d + "/librenewlink.so").c_str(), F_OK) != 0 ||
                get(d + "/librenewlink.so") == get(d + "/librenewlink.old.so"))
        << "a client of " << get(d + "/librenewlink.so").size() << " bytes";
    EXPECT_EQ(VxuLoaderInit(d.c_str()), 1);
    EXPECT_EQ(VxuGetVersion(), 1u);
    VxuLoaderFinal(0);
  }
}

// A directory named by more than the loader can hold, or whose file names
// would not fit, is refused: no client is loaded from elsewhere instead.
TEST(UpdateLoader, DirectoryTooLongIsRefused) {
  VxuLoaderFinal(0);
  std::string a = fresh("long-a");
  install(bin() + "/librenewlink.so", a + "/librenewlink.so");
  ASSERT_EQ(mkdir((a + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(VxuLoaderInit(a.c_str()), 1);
  VxuLoaderFinal(0);

  // Cut to the loader's 1,023 characters this name reads as a itself.
  std::string dots = a;
  while (dots.size() < 1100) dots += "/.";
  std::string cutToA = dots + "/empty";
  struct stat st;
  ASSERT_EQ(stat(cutToA.c_str(), &st), 0);
  EXPECT_EQ(VxuLoaderInit(cutToA.c_str()), 0);
  EXPECT_EQ(VxuGetVersion(), 0u);
  VxuLoaderFinal(0);

  // A directory of 1,010 characters: the full names of its client files do
  // not fit in 1,024, so none may be opened (nor a name left from before).
  ASSERT_EQ(VxuLoaderInit(a.c_str()), 1);
  VxuLoaderFinal(0);
  std::string deep = a + "/empty";
  while (deep.size() < 1010) {
    std::string part(std::min<size_t>(200, 1010 - deep.size() - 1), 'd');
    if (part.empty()) break;
    deep += "/" + part;
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep.size();
  }
  ASSERT_EQ(deep.size(), 1010u);
  EXPECT_EQ(VxuLoaderInit(deep.c_str()), 0);
  EXPECT_EQ(VxuGetVersion(), 0u);
  VxuLoaderFinal(0);
}

TEST(UpdateEntry, TableSlots) {
  VxuLoaderFinal(0);
  Table t;
  t.at<CleanInfo>(0)();
  t.at<CleanInfo>(0)();  // twice is harmless
  std::string d = fresh("entry");
  install(bin() + "/librenewlink.so", d + "/librenewlink.so");
  ASSERT_EQ(t.at<RLInint>(18)(d.c_str()), 1);

  std::string longText(256, '1');
  t.at<SetPattern>(1)(7, longText.c_str());
  EXPECT_EQ(info.patternType, 7u);
  EXPECT_EQ(info.patternVersion, 0u);
  t.at<SetPattern>(1)(3, "2.507");
  EXPECT_EQ(PVersion.version, 507u);

  t.at<Activate>(15)("", nullptr, "", "pw");
  ASSERT_NE(srcInfo.server, nullptr);
  EXPECT_STREQ(srcInfo.server, "");
  EXPECT_EQ(srcInfo.user, nullptr);
  EXPECT_STREQ(srcInfo.password, "pw");
  t.at<Activateproxy>(13)("proxy", 3128, "u", "p");
  EXPECT_EQ(srcInfo.useProxy, 1u);
  t.at<NoArg>(14)();

  // The client sees the flags; nothing newer gives 0, a failure -1 and its text.
  std::string trace = d + "/trace";
  setenv("RENEWLINK_TRACE", trace.c_str(), 1);
  std::string srv = server("srv-entry", "");
  t.at<Activate>(15)(srv.c_str(), nullptr, nullptr, nullptr);
  char err[128] = "";
  EXPECT_EQ(t.at<Load>(8)(err, sizeof err, 0), 4);
  EXPECT_EQ(srcInfo.direct1, 1u);
  EXPECT_EQ(srcInfo.direct2, 0u);
  EXPECT_EQ(destInfo.direct1, 1u);
  EXPECT_EQ(destInfo.direct2, 1u);
  EXPECT_EQ(info.size, 40u);
  EXPECT_EQ(t.at<Load>(8)(err, sizeof err, 1), 4);
  EXPECT_EQ(t.at<Load>(9)(err, sizeof err, 0), 0);
  std::string tr = get(trace);
  EXPECT_NE(tr.find("VxuUpdate flags=0x3100"), std::string::npos) << tr;
  EXPECT_NE(tr.find("VxuUpdate flags=0x13100"), std::string::npos) << tr;
  // A file whose checksum differs from the list's is refused.
  put(srv + "/renewlink.lst", "pattern 900 p900 0000\n");
  put(srv + "/p900", "x");
  EXPECT_EQ(t.at<Load>(9)(err, sizeof err, 0), -1);
  EXPECT_NE(std::string(err).find("checksum"), std::string::npos) << err;
  // Only a plain file name is taken: one leading out of the download places is not.
  std::string outside = "loader-" + std::to_string(getpid()) + "-outside";
  put(srv + "/../" + outside, "x");
  mkdir((srv + "/sub").c_str(), 0700);
  put(srv + "/sub/p902", "y");
  put(srv + "/renewlink.lst", "pattern 901 ../" + outside + " " + sha(srv + "/../" + outside) + "\npattern 902 sub/p902 " +
                                  sha(srv + "/sub/p902") + "\n");
  EXPECT_EQ(t.at<Load>(9)(err, sizeof err, 0), 0) << err;
  struct stat st;
  EXPECT_NE(stat((d + "/3/" + outside).c_str(), &st), 0);
  EXPECT_NE(stat((d + "/3/3/sub/p902").c_str(), &st), 0);
  unlink((srv + "/../" + outside).c_str());

  // Engine versions as numbers: {7, 100} is 7.1, {7, 510} 7.51.
  put(srv + "/renewlink.lst", "");
  addOffer(srv, "engine", "7.100", "libqore_next.so", "engine 7.1");
  t.at<SetEnginestr>(3)(0x20000, "6.510.1527");
  EXPECT_DOUBLE_EQ(t.at<LoadEngine>(10)(err, sizeof err, 0), 7.1);
  put(srv + "/renewlink.lst", "");
  addOffer(srv, "engine", "7.510.2", "libqore_next2.so", "engine 7.51");
  EXPECT_DOUBLE_EQ(t.at<LoadEngine>(10)(err, sizeof err, 0), 7.51);
  EXPECT_DOUBLE_EQ(t.at<LoadEngine>(10)(err, sizeof err, 0), 0.0);  // nothing newer now
  unsetenv("RENEWLINK_TRACE");
  t.at<CleanInfo>(0)();
  EXPECT_EQ(srcInfo.server, nullptr);
  t.at<NoArg>(19)();
}

TEST(UpdateEntry, OverHttp) {
  VxuLoaderFinal(0);
  std::string d = fresh("http");
  install(bin() + "/librenewlink.so", d + "/librenewlink.so");
  std::string srv = server("srv-http", "");
  addOffer(srv, "pattern", "650", "qpat$sig.650", "over http");
  // A server on a free loopback port, for this test only.
  std::string portFile = srv + ".port";
  std::string cmd = "cd '" + srv + "' && (timeout 60 python3 -c \"import http.server,socketserver,sys\n"
                    "h=http.server.SimpleHTTPRequestHandler\nh.log_message=lambda *a:None\n"
                    "s=socketserver.TCPServer(('127.0.0.1',0),h)\nopen('" + portFile + "','w').write(str(s.server_address[1]))\n"
                    "s.serve_forever()\" >/dev/null 2>&1 &)";
  ASSERT_EQ(sh(cmd), 0);
  std::string port;
  for (int i = 0; i < 100 && port.empty(); i++) {
    usleep(50000);
    port = get(portFile);
  }
  ASSERT_FALSE(port.empty());
  Table t;
  t.at<CleanInfo>(0)();
  ASSERT_EQ(t.at<RLInint>(18)(d.c_str()), 1);
  std::string url = "http://127.0.0.1:" + port + "/";
  t.at<Activate>(15)(url.c_str(), nullptr, nullptr, nullptr);
  t.at<SetPattern>(1)(1, "500");
  char err[128] = "";
  EXPECT_EQ(t.at<Load>(9)(err, sizeof err, 0), 650) << err;
  EXPECT_EQ(get(d + "/3/1/qpat$sig.650"), "over http");
  sh("pkill -f '" + portFile + "' || true");
  t.at<CleanInfo>(0)();
  t.at<NoArg>(19)();
}
