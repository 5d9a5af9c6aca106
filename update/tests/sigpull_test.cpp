// "load sigpull" on a running stand-in server: a pattern, anti-spam rules, a
// scan engine and a newer update client come from a download directory served
// over HTTP, through the update library and the stand-in update client; they
// are installed and recorded in kvency.nsf, and the running mail scan task
// takes the pattern.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "notesapi.h"
#include "rt_util.h"
#include "../../testing/shell_quote.h"

namespace {

// One word for sh: the build path may hold spaces.
using kivotest::shq;

std::string sha(const std::string &file) {
  int rc = 0;
  std::string out = rt::capture({"/usr/bin/sha256sum", file}, &rc);
  return out.substr(0, out.find(' '));
}

void offer(const std::string &srv, const std::string &kind, const std::string &version, const std::string &file,
           const std::string &from) {
  ASSERT_EQ(system(("cp '" + from + "' '" + srv + "/" + file + "'").c_str()), 0);
  std::ofstream(srv + "/renewlink.lst", std::ios::app) << kind << " " << version << " " << file << " "
                                                       << sha(srv + "/" + file) << "\n";
}

void settings(const std::vector<std::string> &components, const std::string &location) {
  DBHANDLE db = 0;
  ASSERT_EQ(NSFDbOpen("kvconf.nsf", &db), NOERROR);
  for (NOTEID id : rt::search("kvconf.nsf", "Form = \"PatternUpdate\"")) NSFNoteDelete(db, id, 0);
  NOTEHANDLE h = 0;
  ASSERT_EQ(NSFNoteCreate(db, &h), NOERROR);
  NSFItemSetText(h, "Form", "PatternUpdate", MAXWORD);
  for (const std::string &c : components) NSFItemAppendTextList(h, "Components", c.c_str(), MAXWORD, FALSE);
  NSFItemSetText(h, "RLEdit", location.c_str(), MAXWORD);
  NSFItemSetText(h, "OS", "6", MAXWORD);
  ASSERT_EQ(NSFNoteUpdate(h, 0), NOERROR);
  NSFNoteClose(h);
  NSFDbClose(db);
}

bool has(rt::Server &srv, const std::string &line) { return srv.console().find(line) != std::string::npos; }

bool queueExists() {
  MQHANDLE q = 0;
  if (MQOpen("MQSIGPULL_QUEUE", 0, &q) != NOERROR) return false;
  MQClose(q, 0);
  return true;
}

size_t sigpullLines(rt::Server &srv) {
  std::string text = srv.console();
  size_t n = 0;
  for (size_t p = text.find("SigPull: "); p != std::string::npos; p = text.find("SigPull: ", p + 1)) n++;
  return n;
}

// The download directory served over HTTP on a free loopback port, for this
// test only (and at most five minutes).
class HttpDir {
 public:
  explicit HttpDir(const std::string &dir) {
    std::string portFile = dir + ".port";
    const char *code =
        "import functools, http.server, os, socketserver, sys\n"
        "class H(http.server.SimpleHTTPRequestHandler):\n"
        "    def log_message(self, *a): pass\n"
        "s = socketserver.TCPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
        "open(sys.argv[2] + '.t', 'w').write(str(s.server_address[1]))\n"
        "os.rename(sys.argv[2] + '.t', sys.argv[2])\n"
        "s.serve_forever()\n";
    std::vector<std::string> args{"/usr/bin/timeout", "300", "python3", "-c", code, dir, portFile};
    std::vector<char *> av;
    for (auto &a : args) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    if (posix_spawnp(&pid_, av[0], nullptr, nullptr, av.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) rt::waitFor([&] { return std::filesystem::exists(portFile); }, 10000);
    std::string port = rt::readFile(portFile);
    if (!port.empty()) url_ = "http://127.0.0.1:" + port + "/";
  }
  ~HttpDir() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string &url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// One run of the task to its end: a new outcome line and its queue gone.
bool runSigpull(rt::Server &srv) {
  size_t before = sigpullLines(srv);
  srv.command("load sigpull");
  return rt::waitFor([&] { return sigpullLines(srv) > before && !queueExists(); }, 30000);
}

// The installed pattern replaced by an older one (500) the update is to
// supersede; the update client in a directory of its own; a download
// directory offering pattern 600 (made, its file).
struct Offered {
  std::string client, download, made;
};

void offerPattern600(const rt::Installed &dir, Offered &o) {
  const std::string lists = rt::srcDir() + "/platform/qore/patterns/qpat.list";
  ASSERT_EQ(system(("rm -f '" + dir.path() + "'/qpat\\$sig.*").c_str()), 0);
  ASSERT_EQ(rt::run({rt::binDir() + "/qpatc", "--internal", "150000", "-o", dir.file("qpat$sig.500"), lists}), 0);
  o.client = dir.file("../client");
  o.download = dir.file("../download");
  ASSERT_EQ(system(("mkdir -p '" + o.client + "' '" + o.download + "' && chmod 700 '" + o.client + "' && cp '" +
                    rt::binDir() + "/librenewlink.so' '" + o.client + "/' && : > '" + o.download + "/renewlink.lst'")
                       .c_str()),
            0);
  o.made = dir.file("../qpat$sig.600");
  ASSERT_EQ(rt::run({rt::binDir() + "/qpatc", "--internal", "160000", "-o", o.made, lists}), 0);
  offer(o.download, "pattern", "600", "qpat$sig.600", o.made);
}

}  // namespace

TEST(Sigpull, PatternAndEngineThroughTheServer) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  Offered o;
  ASSERT_NO_FATAL_FAILURE(offerPattern600(dir, o));
  const std::string &client = o.client, &download = o.download, &made = o.made;
  {
    std::ofstream ini(dir.file("notes.ini"), std::ios::app);
    // The mail scan task looks for a new pattern every minute.
    ini << "KIVOPATH_RENEWLINK=" << client << "\nKVPATTERNCHECK_INTERVAL=1\n";
  }
  HttpDir http(download);
  ASSERT_FALSE(http.url().empty());
  settings({"1"}, http.url());
  setenv("RENEWLINK_DELAY_MS", "1500", 1);
  std::string trace = dir.file("../renewlink.trace");
  setenv("RENEWLINK_TRACE", trace.c_str(), 1);

  rt::Server srv(dir);
  ASSERT_TRUE(srv.started());
  ASSERT_TRUE(srv.loadScanner()) << srv.console();
  auto scannerStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt::waitFor([&] { return has(srv, "Kivo: new virus pattern loaded, version 1.500.00"); }, 10000))
      << srv.console();
  srv.command("load sigpull");
  // The task's queue exists while it runs, and goes with it.
  EXPECT_TRUE(rt::waitFor(queueExists, 10000));
  EXPECT_TRUE(rt::waitFor([] { return !queueExists(); }, 30000));
  EXPECT_TRUE(rt::waitFor([&] { return srv.console().find("SigPull: pattern 600 installed") != std::string::npos; },
                          10000))
      << srv.console();
  EXPECT_TRUE(rt::readFile(dir.file("qpat$sig.600")) == rt::readFile(made));
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"Patternfile\"", "patternnumber"), std::vector<std::string>{"600"});

  // Nothing newer: nothing changes.
  unsetenv("RENEWLINK_DELAY_MS");
  struct stat before;
  ASSERT_EQ(stat(dir.file("qpat$sig.600").c_str(), &before), 0);
  ASSERT_TRUE(runSigpull(srv));
  EXPECT_NE(srv.console().find("SigPull: no newer pattern than 600"), std::string::npos) << srv.console();
  struct stat after;
  ASSERT_EQ(stat(dir.file("qpat$sig.600").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"Patternfile\"", "patternnumber").size(), 1u);

  // Anti-spam rules, asked for with the pattern as the adapter does: only
  // the rule files take them, though their number is above the pattern's.
  std::string rules = dir.file("kivo/scanengine");
  offer(download, "pattern", "700", "VX_AntiSpam.700", rt::binDir() + "/VX_AntiSpam.1");
  settings({"1", "3"}, http.url());
  ASSERT_TRUE(runSigpull(srv));
  EXPECT_TRUE(has(srv, "SigPull: no newer pattern than 600")) << srv.console();
  EXPECT_TRUE(has(srv, "SigPull: anti-spam rules VX_AntiSpam.700 installed")) << srv.console();
  EXPECT_TRUE(has(srv, "SigPull: no newer anti-spam rules than VX_Orvane$SE.1")) << srv.console();
  EXPECT_FALSE(std::filesystem::exists(dir.file("qpat$sig.700")));
  EXPECT_TRUE(rt::readFile(rules + "/VX_AntiSpam.700") == rt::readFile(rt::binDir() + "/VX_AntiSpam.1"));
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"SpamDB\"", "spamdbnumber"), std::vector<std::string>{"700"});
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"Patternfile\"", "patternnumber"), std::vector<std::string>{"600"});

  // The next engine, newer than the one installed (6.510.1001); then nothing
  // newer, as the engine in place now tells its own version.
  offer(download, "engine", "6.600.1002", "libqore_next.so", rt::binDir() + "/libqore_next.so");
  settings({"2"}, http.url());
  ASSERT_TRUE(runSigpull(srv));
  EXPECT_TRUE(has(srv, "SigPull: scan engine 6.600 installed")) << srv.console();
  EXPECT_TRUE(rt::readFile(dir.file("kivo/scanengine/libqore.so")) == rt::readFile(rt::binDir() + "/libqore_next.so"));
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"ScanEngine\"", "SEVersion"), std::vector<std::string>{"6.600"});
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"ScanEngine\"", "OS"), std::vector<std::string>{"6"});
  ASSERT_TRUE(runSigpull(srv));
  EXPECT_TRUE(has(srv, "SigPull: no newer scan engine")) << srv.console();
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"ScanEngine\"", "SEVersion").size(), 1u);

  // A signed newer update client takes the place of the current one.
  std::string next = download + "/client2.so";
  ASSERT_EQ(system(("cp '" + rt::binDir() + "/renewlink_next/librenewlink.so' '" + next +
                    "' && openssl pkeyutl -sign -rawin -inkey " + shq(RL_TEST_KEY) + " -in '" + next + "' -out '" + next +
                    ".sig'")
                       .c_str()),
            0);
  std::ofstream(download + "/renewlink.lst", std::ios::app) << "client 2 client2.so " << sha(next) << "\n";
  settings({"1"}, http.url());
  ASSERT_TRUE(runSigpull(srv));
  EXPECT_TRUE(rt::readFile(client + "/librenewlink.so") == rt::readFile(next));
  EXPECT_TRUE(rt::readFile(client + "/librenewlink.old.so") == rt::readFile(rt::binDir() + "/librenewlink.so"));
  EXPECT_FALSE(std::filesystem::exists(client + "/librenewlink.new.so"));
  // The new client carried out the request.
  std::string text = srv.console();
  EXPECT_EQ(text.rfind("SigPull: no newer pattern than 600"), text.rfind("SigPull: ")) << text;
  std::string calls = rt::readFile(trace);
  EXPECT_NE(calls.find("client=1"), std::string::npos) << calls;
  EXPECT_EQ(calls.substr(calls.rfind("client=")), "client=2\n") << calls;

  // The running mail scan task takes the new pattern at its next check.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(scannerStart + std::chrono::seconds(110) -
                                                                    std::chrono::steady_clock::now());
  EXPECT_TRUE(rt::waitFor([&] { return has(srv, "Kivo: new virus pattern loaded, version 1.600.00"); },
                          static_cast<int>(std::max<long>(left.count(), 1000))))
      << srv.console();
}

// Each file installed is on disk before its number is recorded: the update
// client's download and the task's copy into the data directory are each
// synced under their temporary name, renamed over the name, and the folder
// synced after the rename.  Seen through a shim preloaded into the server
// and its tasks that traces the syncs and renames.
TEST(Sigpull, InstalledFilesReachDiskBeforeTheyAreRecorded) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  Offered o;
  ASSERT_NO_FATAL_FAILURE(offerPattern600(dir, o));
  const std::string &client = o.client, &download = o.download, &made = o.made;
  std::ofstream(dir.file("notes.ini"), std::ios::app) << "KIVOPATH_RENEWLINK=" << client << "\n";
  HttpDir http(download);
  ASSERT_FALSE(http.url().empty());
  settings({"1"}, http.url());

  std::string trace = dir.file("../sync.trace");
  const char *asan = std::getenv("ASAN_OPTIONS");
  std::string asanOptions = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  setenv("SYNC_TRACE_FILE", trace.c_str(), 1);
  // The loader splits LD_PRELOAD at spaces, so no path: the bare name is
  // found in bin through the programs' run path.
  setenv("LD_PRELOAD", "libsync_trace_shim.so", 1);
  setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
  {
    rt::Server srv(dir);
    unsetenv("LD_PRELOAD");
    unsetenv("SYNC_TRACE_FILE");
    if (asan) setenv("ASAN_OPTIONS", asan, 1); else unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(srv.started());
    ASSERT_TRUE(runSigpull(srv));
    ASSERT_TRUE(has(srv, "SigPull: pattern 600 installed")) << srv.console();
  }
  EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"Patternfile\"", "patternnumber"), std::vector<std::string>{"600"});

  // Each line: the process, the step, its paths.
  struct Step {
    std::string pid, what, rest;
  };
  std::vector<Step> steps;
  {
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) {
      size_t a = l.find(' '), b = a == std::string::npos ? a : l.find(' ', a + 1);
      if (b != std::string::npos) steps.push_back({l.substr(0, a), l.substr(a + 1, b - a - 1), l.substr(b + 1)});
    }
  }
  const std::string name = "/qpat$sig.600";
  const std::string installed = std::filesystem::canonical(dir.path()).string() + name;
  std::vector<std::string> placed;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step &s = steps[i];
    if (s.what != "rename" || s.rest.size() < name.size() ||
        s.rest.compare(s.rest.size() - name.size(), name.size(), name) != 0)
      continue;
    // "<from><tab><to>", the target being the file itself.
    size_t split = s.rest.find('\t');
    ASSERT_NE(split, std::string::npos) << s.rest;
    std::string from = s.rest.substr(0, split), to = s.rest.substr(split + 1);
    placed.push_back(to);
    EXPECT_EQ(from.rfind(to + ".", 0), 0u) << "a temporary name beside it: " << s.rest;
    bool synced = false;
    for (size_t j = 0; j < i; ++j) synced = synced || (steps[j].what == "sync" && steps[j].rest == from);
    EXPECT_TRUE(synced) << "its data synced before the rename: " << s.rest;
    // The process's next sync is of the folder, before anything else of it
    // (the record of the number) reaches disk.
    std::string next;
    for (size_t j = i + 1; j < steps.size() && next.empty(); ++j)
      if (steps[j].pid == s.pid && steps[j].what == "sync") next = steps[j].rest;
    EXPECT_EQ(next, to.substr(0, to.size() - name.size())) << "its folder synced next: " << s.rest;
  }
  // The client's download, then the task's copy of it into the data directory.
  ASSERT_EQ(placed.size(), 2u) << rt::readFile(trace);
  EXPECT_EQ(placed[1], installed);
  EXPECT_EQ(placed[0].rfind(std::filesystem::canonical(client).string() + "/", 0), 0u) << placed[0];
  EXPECT_TRUE(rt::readFile(installed) == rt::readFile(made));
}

// An offered engine is installed only when it is the engine offered: a file
// that does not load as an engine, or that tells another version, is
// refused, the engine in place stays and nothing is recorded; a file left in
// the client's download folder (the cut download of a run that crashed),
// however new its time, is never taken for the one just downloaded.
TEST(Sigpull, OnlyTheOfferedEngineIsInstalled) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  const std::string client = dir.file("../client"), download = dir.file("../download");
  const std::string folder = client + "/2/131072";
  ASSERT_EQ(system(("mkdir -p '" + folder + "' '" + download + "' && chmod 700 '" + client + "' && cp '" +
                    rt::binDir() + "/librenewlink.so' '" + client + "/'")
                       .c_str()),
            0);
  std::ofstream(dir.file("notes.ini"), std::ios::app) << "KIVOPATH_RENEWLINK=" << client << "\n";
  const std::string engine = dir.file("kivo/scanengine/libqore.so");
  const std::string current = rt::readFile(engine), next = rt::readFile(rt::binDir() + "/libqore_next.so");
  ASSERT_FALSE(current.empty());
  const std::string cut = dir.file("../libqore_cut.so");
  std::ofstream(cut, std::ios::binary) << next.substr(0, 64 * 1024);
  HttpDir http(download);
  ASSERT_FALSE(http.url().empty());
  settings({"2"}, http.url());
  rt::Server srv(dir);
  ASSERT_TRUE(srv.started());

  struct Case {
    const char *what, *from, *file;
    bool stale;  // a file of an earlier download, dated later, in the download folder
    bool installed;
  } cases[] = {
      {"a cut library", "cut", "engine_cut.so", false, false},
      {"the engine in place, offered as the next one", "current", "engine_same.so", false, false},
      {"the next engine beside an earlier download", "next", "engine_next.so", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string from = std::string(c.from) == "cut" ? cut
                       : std::string(c.from) == "current" ? rt::binDir() + "/libqore.so"
                                                          : rt::binDir() + "/libqore_next.so";
    std::ofstream(download + "/renewlink.lst", std::ios::trunc).close();
    offer(download, "engine", "6.600.1002", c.file, from);
    if (c.stale) {
      ASSERT_EQ(system(("cp '" + cut + "' '" + folder + "/engine_next.so.part.4242' && touch -d '+1 hour' '" +
                        folder + "/engine_next.so.part.4242'")
                           .c_str()),
                0);
    }
    ASSERT_TRUE(runSigpull(srv));
    std::string text = srv.console();
    if (c.installed) {
      EXPECT_TRUE(has(srv, "SigPull: scan engine 6.600 installed")) << text;
      EXPECT_TRUE(rt::readFile(engine) == next);
      EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"ScanEngine\"", "SEVersion"), std::vector<std::string>{"6.600"});
    } else {
      EXPECT_EQ(text.rfind("SigPull: scan engine 6.600 could not be installed"), text.rfind("SigPull: ")) << text;
      EXPECT_TRUE(rt::readFile(engine) == current);
      EXPECT_TRUE(rt::texts("kvency.nsf", "Form = \"ScanEngine\"", "SEVersion").empty());
    }
  }
}

// A pattern that is not whole is neither installed nor recorded, and the
// pattern in place stays: one cut on its way (its checksum differs from the
// list's) and one whose checksum matches but which the engine cannot read.
TEST(Sigpull, APatternThatIsNotWholeIsNotInstalled) {
  rt::Installed dir;
  ASSERT_EQ(dir.installRc(), 0) << dir.installOut();
  Offered o;
  ASSERT_NO_FATAL_FAILURE(offerPattern600(dir, o));
  std::ofstream(dir.file("notes.ini"), std::ios::app) << "KIVOPATH_RENEWLINK=" << o.client << "\n";
  HttpDir http(o.download);
  ASSERT_FALSE(http.url().empty());
  settings({"1"}, http.url());
  rt::Server srv(dir);
  ASSERT_TRUE(srv.started());
  const std::string served = o.download + "/qpat$sig.600", whole = rt::readFile(o.made);
  const std::string installed500 = rt::readFile(dir.file("qpat$sig.500"));

  struct Case {
    const char *what, *line;
    bool listedAsServed;  // the list's checksum is that of the file served
  } cases[] = {
      {"cut on its way", "SigPull: pattern update failed", false},
      {"unreadable", "SigPull: pattern 600 could not be installed", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(o.download + "/renewlink.lst", std::ios::trunc).close();
    offer(o.download, "pattern", "600", "qpat$sig.600", o.made);
    std::ofstream(served, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    if (c.listedAsServed)
      std::ofstream(o.download + "/renewlink.lst", std::ios::trunc) << "pattern 600 qpat$sig.600 " << sha(served) << "\n";
    auto recorded = rt::texts("kvency.nsf", "Form = \"Patternfile\"", "patternnumber");
    ASSERT_TRUE(runSigpull(srv));
    std::string text = srv.console();
    EXPECT_EQ(text.rfind(c.line), text.rfind("SigPull: ")) << text;
    EXPECT_FALSE(std::filesystem::exists(dir.file("qpat$sig.600")));
    EXPECT_TRUE(rt::readFile(dir.file("qpat$sig.500")) == installed500);
    EXPECT_EQ(rt::texts("kvency.nsf", "Form = \"Patternfile\"", "patternnumber"), recorded);
  }
}
