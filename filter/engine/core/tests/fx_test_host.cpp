// A host of the engine library: starts it, builds a fixed policy, filters
// the messages a test describes (header fields and content of each part)
// through the exports and prints what the engine answers.
//
// usage: fx_test_host own-db PATH          writes the own rule database
//        fx_test_host run HOME OWNDB MSGDIR...
//        fx_test_host threads HOME OWNDB MSGDIR...   eight threads and resets
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fx_core.h"
#include "policy_util.h"

using namespace fxtest;

// Start-up (or with reset, a reset) with the spam rule databases of the home.
int32_t startEngineWith(const char* home, FxLockOp lock, bool reset = false);

namespace {

// Binary mode keeps the content byte for byte. A path that cannot be opened gives an empty string,
// so a wrong FILE name in parts.txt shows up as an empty part.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps a value on one output line: each newline becomes a backslash and an n, and null becomes an
// empty string. outcomes() picks lines by how they begin, so a raw newline in a notice would cut
// off the rest of its value there.
std::string oneLine(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p; ++p) s += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return s;
}

// Saves a policy of one content rule as INI text. The other modes take this file as OWNDB and
// policy() gives its path to the "OwnSpam" rule, so own-db runs before them.
void ownDatabase(const char* path) {
  Policy p;
  p.add(content(0x70, analysis({{"lottery", 1}}, CScanPart(0, 1, 0, 0))), "Lottery");
  std::ofstream(path) << treeToIni(p.root);
}

// Adds six rules with the ids 0x40 to 0x45. runMessage() builds the same six ids and sizes its
// arrays for six, so a rule added or removed here needs a change there too.
void policy(Policy& p, const char* ownDb) {
  // Two alternatives joined by .OR., the second one non-ASCII. It is written as byte escapes so
  // that it does not depend on the encoding of this source.
  p.add(content(0x40, analysis({{"invoice .OR. \xe8\xab\x8b\xe6\xb1\x82\xe6\x9b\xb8", 1}}, CScanPart(0, 1, 0, 1), 1, " <>/.,")), "Invoice");
  CAttachFilterInfo exe(1, 1);
  basic(exe.fBasicInfo, 2, 0x41);
  exe.fLexAnalysis = analysis({}, bodyOnly(), 0);
  exe.fDataTypeConfig = CDataTypeConfig(1);
  exe.fDataTypeConfig.vec_strSubformat = fields("types", {"EXE"});
  p.add(exe, "Exe");
  p.add(sizeFilter(0x42, 1, CSizeThreshold(1, 0, 1000000)), "Big");
  p.add(spamFilter(0x43, 1, 1, ""), "Spam");
  p.add(spamFilter(0x44, 0, 0, ownDb), "OwnSpam");
  CDMgrInfo d(0);
  basic(d.fBasicInfo, 5, 0x45);
  d.fLexAnalysis = analysis({}, bodyOnly(), 0);
  d.fAnnotation = CAnnotation(0);
  d.fAnnotation.tok_wtrRichAnnotation = "Scanned.%CRLF%Kivo";
  d.fAnnotation.strCharset = "utf-8";
  p.add(d, "Disclaimer");
}

// A new Part creates its own field list and has no destructor to release it; runMessage() deletes
// the list once the part is scanned. A copied Part shares the list, so only one of the two may be
// deleted.
struct Part {
  char kind = 0;
  std::string data;
  tagFxSStr2PairLink* fields = fxCreateStr2Pair();
};

// parts.txt: "part 1|0 FILE" then "field NAME\tVALUE[\tPARAM=VALUE]..." lines.
std::vector<Part> readParts(const std::string& dir) {
  std::vector<Part> parts;
  std::ifstream in(dir + "/parts.txt");
  std::string line;
  while (std::getline(in, line)) {
    // In "part 1 body.txt" the kind is the character at position 5 and the file name starts at
    // position 7, relative to the message directory. The kind is stored as the number 1 or 0, not
    // as the digit.
    if (line.compare(0, 5, "part ") == 0) {
      parts.emplace_back();
      parts.back().kind = line[5] == '1' ? 1 : 0;
      parts.back().data = readAll(dir + "/" + line.substr(7));
    } else if (line.compare(0, 6, "field ") == 0 && !parts.empty()) {
      std::vector<std::string> cols;
      std::stringstream s(line.substr(6));
      std::string c;
      while (std::getline(s, c, '\t')) cols.push_back(c);
      // A line with nothing after "field " yields no columns, and cols[0] below needs at least
      // one.
      if (cols.empty()) continue;
      tagFxSStr2PairLink* list = parts.back().fields;
      // The index returned for the name ties the value and the parameters that follow to this
      // field.
      int i = fxAddFirst(cols[0].c_str(), list);
      fxtest::setFieldValue(list, i, cols.size() > 1 ? cols[1].c_str() : "");
      for (size_t j = 2; j < cols.size(); ++j) {
        // Splits at the first '=' only: "a=b=c" becomes the name a and the value b=c. A column
        // without '=' is skipped.
        size_t eq = cols[j].find('=');
        if (eq != std::string::npos)
          fxAddNameValue(cols[j].substr(0, eq).c_str(), cols[j].substr(eq + 1).c_str(), i, list);
      }
    }
  }
  return parts;
}

}  // namespace

int32_t startEngineWith(const char* home, FxLockOp lock, bool reset) {
  // One static struct is rewritten by each call, so calls must not overlap. threads() keeps to
  // this: it starts the engine before its reset thread exists, and from then on only that thread
  // calls here.
  static tagFxSGlobalSettingInfo g{};
  g.szDefaultCharset = "utf-8";
  g.uiMaxDecomposeDepth = 5;
  g.uiMaxFrontEndScanSizeMB = 50;
  g.uiExtractFileSizeLimitMB = 20;
  g.szHome = home;
  g.szNotifyCharset = "utf-8";
  g.szNotifyContentFilter = "%filter_type%: %detected%";
  g.szNotifyAttachFilter = "%filter_type%: %detected% [%action%]";
  g.szNotifySizeFilter = "%filter_type%: %detected%";
  g.szNotifyAttachSize = "%attachment% is %attach_size%.";
  g.szNotifyRealFileType = "%attachment% is %file_type%.";
  g.szNotifyExpression = "%expr% in %entity%.";
  tagFxSRoot* extra = vxfx_createFilterSettingRoot();
  tagFxSFolder* lists = vxfx_addAFolder(vxfx_getTheFolder(extra, "fxreg"), "f_vec_strSpamList");
  std::string bin = std::string(home) + "/";
  vxfx_addAString(lists, "sz_000", (bin + "VX_AntiSpam.1").c_str());
  vxfx_addAString(lists, "sz_001", (bin + "VX_Orvane$SE.1").c_str());
  int32_t st = FX_OK;
  // Only start-up takes the lock callback; vxfx_reset has no such argument, which is why the reset
  // thread can pass null for it.
  if (reset)
    vxfx_reset(&g, extra, &st);
  else
    vxfx_startup(&g, extra, lock, nullptr, &st, nullptr);
  vxfx_freeFilterSetting(extra);
  return st;
}

namespace {

// Run mode works on a single thread, so the engine gets no lock callback.
int32_t startEngine(const char* home) { return startEngineWith(home, nullptr); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// At most 4095 characters are kept; a longer line loses its end, the newline included.
std::string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Takes one message through its whole life: open, assign the policy, scan each part, query, close.
// The result is text, so threads() can compare two runs as strings; n only labels the first line.
std::string runMessage(const std::string& dir, Policy& p, int n) {
  std::string o;
  std::vector<Part> parts = readParts(dir);
  uint32_t size = 0, attachments = 0;
  for (const Part& part : parts) {
    // Parts of kind 0 count as attachments. A 1200-byte part of kind 1 and a 300-byte part of kind
    // 0 give size 1500 and attachments 1.
    size += uint32_t(part.data.size());
    attachments += part.kind ? 0 : 1;
  }
  tagFxUuidStruc ids[6];
  for (int i = 0; i < 6; ++i) ids[i] = uuid(static_cast<unsigned char>(0x40 + i));
  tagFxSGlobalMsgInfo msg{size, attachments};
  unsigned char cached[6];
  // This word passes through open, assign, the queries and the close. Once it holds a failure the
  // later calls leave it and do nothing, except the close, which still runs, so the last line
  // shows the first failure.
  int32_t st = FX_OK;
  int h = vxfx_openMsg(&msg, nullptr, ids, 6, cached, &st);
  vxfx_assignSetting(h, p.root, &st);
  o += format("message %d open %08x cached %d\n", n, unsigned(st), cached[0]);
  for (size_t i = 0; i < parts.size(); ++i) {
    // The 9s are markers: a scan that writes neither value prints "strip 9 index 9".
    char trig = 9;
    int idx = 9;
    // Each part has its own status, so a part that fails does not keep the next one from being
    // scanned.
    int32_t ps = FX_OK;
    const std::string& d = parts[i].data;
    static const char kNone = 0;
    vxfx_scanContentM(h, parts[i].kind, parts[i].fields, d.empty() ? &kNone : d.data(), uint32_t(d.size()), nullptr,
                      nullptr, &trig, &idx, &ps, nullptr);
    o += format("part %zu status %08x strip %d index %d\n", i, unsigned(ps), trig, idx);
    fxDeleteStr2Pair(parts[i].fields);
  }
  tagFxSPairLink* res = nullptr;
  vxfx_queryScanResult(h, &res, &st, nullptr);
  // The pairs come in linked blocks of FX_PAIR_SLOTS; a null name ends a block early.
  for (; res; res = res->next)
    for (int i = 0; i < FX_PAIR_SLOTS && res->name[i]; ++i)
      o += format("notice %s=%s\n", res->name[i], oneLine(res->value[i]).c_str());
  tagFxSActionInfo** ev = nullptr;
  uint32_t count = 0;
  vxfx_queryEvents(h, &ev, &count, &st, nullptr);
  for (uint32_t i = 0; i < count; ++i)
    o += format("event %u/%d/%s/%s\n", ev[i]->eOutcome, ev[i]->iSettingIdx, ev[i]->szPart, ev[i]->szDetail);
  tagFxSAnnotation** an = nullptr;
  vxfx_queryAnnotations(h, &an, &count, &st, nullptr);
  for (uint32_t i = 0; i < count; ++i)
    o += format("annotation %u %s\n", an[i]->uiSettingIdx, oneLine(an[i]->szAnnotation).c_str());
  uint32_t out[6];
  vxfx_closeMsg(h, out, 6, &st, nullptr);
  o += format("outcomes %u%u%u%u%u%u status %08x\n", out[0], out[1], out[2], out[3], out[4], out[5], unsigned(st));
  return o;
}

// Host locks: lock 0 a reader-writer lock, the others mutexes.
pthread_rwlock_t g_engineLock = PTHREAD_RWLOCK_INITIALIZER;
// One slot for each engine lock index, 0 to 4, matching the 5 that vxfx_queryNumberOfLocks
// reports. Slot 0 stays idle because hostLock() sends index 0 to g_engineLock.
pthread_mutex_t g_locks[5] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

int hostLock(FxESync cls, uint16_t index, FxELockAct action, const char*, int) {
  if (cls != FX_SYNC_ENGINE || index >= 5) return -1;
  // Message calls hold lock 0 shared and let go on return, while start-up, reset and clean-up hold
  // it exclusively. Workers can thus scan side by side, and a reset can fall between two calls of
  // one open message.
  if (index == 0) {
    if (action == FX_LOCK_SHARED) return pthread_rwlock_rdlock(&g_engineLock);
    if (action == FX_LOCK_EXCLUSIVE) return pthread_rwlock_wrlock(&g_engineLock);
    return pthread_rwlock_unlock(&g_engineLock);
  }
  // A mutex has no shared mode, so a shared take shuts out other threads as well.
  if (action == FX_LOCK_SHARED || action == FX_LOCK_EXCLUSIVE) return pthread_mutex_lock(&g_locks[index]);
  return pthread_mutex_unlock(&g_locks[index]);
}

// Outcome lines only: notices and events are the same text whichever thread made them.
std::string outcomes(const std::string& run) {
  std::string o;
  std::stringstream s(run);
  std::string line;
  while (std::getline(s, line))
    if (line.compare(0, 5, "part ") == 0 || line.compare(0, 9, "outcomes ") == 0 || line.compare(0, 7, "notice ") == 0)
      o += line + "\n";
  return o;
}

// Runs each message alone for a reference, then has eight workers repeat them for six rounds while
// another thread resets the engine. The answers have to stay the same.
int threads(const char* home, const char* ownDb, int argc, char** argv) {
  if (startEngineWith(home, hostLock) != FX_OK) return 1;
  Policy p;
  policy(p, ownDb);
  std::vector<std::string> single;
  for (int i = 0; i < argc; ++i) single.push_back(outcomes(runMessage(argv[i], p, i)));
  std::atomic<bool> stop{false};
  std::atomic<int> resets{0}, bad{0};
  std::thread resetter([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (startEngineWith(home, nullptr, true) != FX_OK) ++bad;
      ++resets;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round)
        for (int i = 0; i < argc; ++i) {
          // Thread t starts at message t % argc, so different messages overlap: with three
          // messages, thread 4 goes 1, 2, 0.
          int m = (i + t) % argc;
          std::string got = outcomes(runMessage(argv[m], p, m));
          // Every difference is counted but only the first is printed. Failed resets use the same
          // counter, so after one of those no difference is printed.
          if (got != single[size_t(m)] && bad++ == 0)
            std::fprintf(stderr, "first difference, message %d:\n%s----\n%s", m, single[size_t(m)].c_str(), got.c_str());
        }
    });
  // The order matters: workers end, at least two resets are waited for, then the resetter is
  // stopped and joined. Without that join a reset could run during or after vxfx_cleanup.
  for (std::thread& w : workers) w.join();
  while (resets < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  resetter.join();
  int32_t st = FX_OK;
  vxfx_cleanup(&st);
  std::printf("threads resets %d differences %d\n", int(resets), int(bad));
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "own-db") == 0) {
    ownDatabase(argv[2]);
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "threads") == 0) return threads(argv[2], argv[3], argc - 4, argv + 4);
  if (argc < 4 || std::strcmp(argv[1], "run") != 0) {
    std::fprintf(stderr, "usage: fx_test_host own-db PATH | run HOME OWNDB MSGDIR...\n");
    return 2;
  }
  // The second round starts the engine again after a clean-up in the same process. The exit code
  // reflects start-up only; a failure inside a message shows in the printed text.
  for (int round = 1; round <= 2; ++round) {
    int32_t st = startEngine(argv[2]);
    std::printf("startup %d %08x\n", round, unsigned(st));
    if (st != FX_OK) return 1;
    Policy p;
    policy(p, argv[3]);
    for (int i = 4; i < argc; ++i) std::fputs(runMessage(argv[i], p, i - 3).c_str(), stdout);
    st = FX_OK;
    vxfx_cleanup(&st);
    std::printf("cleanup %08x\n", unsigned(st));
  }
  return 0;
}
