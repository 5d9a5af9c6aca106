// The exported interface: fixed answers, the status-word convention, the
// boundary where exceptions become codes, host locks and the tree exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fx_boundary.h"
#include "fx_core.h"
#include "fx_lock.h"
#include "../../foundation/tests/test_util.h"

// Drives the exports against an engine whose start-up fails, so message calls are judged by the
// status word they leave and the locks they take. installRecorder() passes recordLock to the
// engine once per process; after that each lock action lands in g_calls, which a test clears
// before a call and reads after it, with expectBalanced() checking the nesting. Tests that read
// g_calls therefore call installRecorder() first. The boundary and sentry tests use recorders of
// their own, and the tree test builds one tree in two ways and compares them. The function
// declared here is compiled as C, hence the C linkage.
extern "C" int fx_header_c_layout(int which);

namespace {

// One lock callback with its enums as plain numbers. Action 2 is a shared take and 3 its release;
// 4 is an exclusive take and 5 its release.
struct LockCall {
  int cls, index, action;
  std::string file;
};
std::vector<LockCall> g_calls;

// Reports success each time, so the engine carries on as if it held the lock. A null file is
// stored as "(null)", because a std::string cannot be built from a null pointer.
int recordLock(FxESync c, uint16_t i, FxELockAct a, const char* file, int) {
  g_calls.push_back({int(c), int(i), int(a), file ? file : "(null)"});
  return 0;
}

// Every take is released in reverse order, and no call names a directory.
void expectBalanced(const std::vector<LockCall>& calls) {
  // Used as a stack: a take pushes, and a release must match the top in index and have the take's
  // action plus one. Index/action 0/2, 1/4, 1/5, 0/3 passes; with the two releases swapped it
  // fails.
  std::vector<LockCall> held;
  for (const LockCall& c : calls) {
    EXPECT_EQ(c.file.find_first_of("/\\"), std::string::npos) << c.file;
    if (c.action == 2 || c.action == 4) {
      held.push_back(c);
    } else {
      // An ASSERT, because held.back() below must not be reached with an empty stack.
      ASSERT_FALSE(held.empty()) << "release without a take";
      EXPECT_EQ(held.back().index, c.index);
      EXPECT_EQ(held.back().action + 1, c.action);
      held.pop_back();
    }
  }
  EXPECT_TRUE(held.empty()) << held.size() << " locks left held";
}

// A home of its own under the build tree: start-up writes its INI file there.
tagFxSGlobalSettingInfo someGlobal() {
  // Static, so that the path behind szHome stays valid after the return. All callers share this
  // one directory.
  static TempDir home;
  tagFxSGlobalSettingInfo g{};
  g.szDefaultCharset = "utf-8";
  g.uiMaxDecomposeDepth = 5;
  g.szHome = home.path().c_str();
  return g;
}

// The recorder becomes the engine's lock callback through start-up, as a host does it.
void installRecorder() {
  // The flag is set before the attempt, so start-up is tried once per process even if a check
  // below fails.
  static bool done = false;
  if (done) return;
  done = true;
  tagFxSGlobalSettingInfo g = someGlobal();
  tagFxSRoot* extra = vxfx_createFilterSettingRoot();
  int32_t st = FX_OK;
  vxfx_startup(&g, extra, recordLock, nullptr, &st, nullptr);
  EXPECT_EQ(st, FX_E_GLOBAL_INIT);  // the filter objects cannot start in this build
  vxfx_freeFilterSetting(extra);
  // Start-up keeps the callback although it ends in a failure. The lock checks of the later tests
  // rest on this: without it g_calls would stay empty.
  ASSERT_EQ(g_fLockOp, &recordLock);
}

}  // namespace

TEST(EngineInterface, FixedAnswers) {
  EXPECT_STREQ(vxfx_getProductName(), "Filtrix");
  EXPECT_EQ(vxfx_countFilters(), 6);

  // Valid indexes run from 0 to 5. 6 is the first one past the end and 65535 the largest a
  // uint16_t can hold; both give an empty name, not null.
  struct { uint16_t index; const char* name; int32_t status; } names[] = {
      {0, "CONTENT FILTER", FX_OK}, {4, "DISCLAIMER MANAGER", FX_OK}, {5, "SPAM FILTER", FX_OK},
      {6, "", FX_E_FILTER_INDEX},   {65535, "", FX_E_FILTER_INDEX},
  };
  for (const auto& c : names) {
    int32_t st = FX_OK;
    EXPECT_STREQ(vxfx_getFilterName(c.index, &st), c.name) << c.index;
    EXPECT_EQ(st, c.status) << c.index;
  }
  // Index 1 is valid, yet a failure already in the word, or no word at all, gives the empty name.
  int32_t failed = FX_E_BAD_ARGUMENT;
  EXPECT_STREQ(vxfx_getFilterName(1, &failed), "");
  EXPECT_EQ(failed, FX_E_BAD_ARGUMENT);
  EXPECT_STREQ(vxfx_getFilterName(1, nullptr), "");

  // Names match in any letter case but only in full: "content filte", one letter short, is
  // unknown. A null name gives an empty version and leaves the word alone, which the start value
  // 0x1234 makes visible.
  struct { const char* name; const char* version; int32_t status; } versions[] = {
      {"content filter", "5.200.0.1199", FX_OK},
      {"SPAM FILTER", "5.200.0.1199", FX_OK},
      {"Disclaimer Manager", "5.200.0.1199", FX_OK},
      {"x", "", FX_E_UNKNOWN_FILTER},
      {"content filte", "", FX_E_UNKNOWN_FILTER},
      {nullptr, "", 0x1234},  // untouched
  };
  for (const auto& c : versions) {
    int32_t st = c.name ? FX_OK : 0x1234;
    EXPECT_STREQ(vxfx_getFilterVersion(c.name, &st), c.version) << (c.name ? c.name : "(null)");
    EXPECT_EQ(st, c.status) << (c.name ? c.name : "(null)");
  }

  // None of the expected numbers is -1, so a place that is not written is noticed.
  int v[4] = {-1, -1, -1, -1};
  libfx_core(&v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 5);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 1199);
  // Each place may be null on its own; the others are still filled.
  libfx_core(nullptr, nullptr, nullptr, nullptr);
  int only = -1;
  libfx_core(nullptr, nullptr, nullptr, &only);
  EXPECT_EQ(only, 1199);

  EXPECT_EQ(vxfx_queryNumberOfLocks(FX_SYNC_ENGINE), 5);
  EXPECT_EQ(vxfx_queryNumberOfLocks(FX_SYNC_NONE), 0);
  EXPECT_EQ(vxfx_queryNumberOfLocks(FX_SYNC_OTHER), 0);
}

// One call of each message-level export with every argument given.
struct MessageCall {
  // The call is a plain function pointer, so the lambdas in the table cannot capture anything.
  // That is why their arguments are file statics. The status pointer is a parameter so that one
  // entry can run with a clean word, a failed word and none.
  const char* name;
  void (*call)(int32_t* st);
};

static tagFxSGlobalMsgInfo s_msg{100, 1};
static tagFxUuidStruc s_ids[2]{};
static unsigned char s_cached[2];
// 7 marks "not written". The test sets s_trig and s_idx back to it before each entry, so that a
// write by one call is not blamed on the next.
static char s_trig = 7;
static int s_idx = 7;
static uint32_t s_kb = 7, s_count = 7;
static tagFxSPairLink* s_result;
static tagFxSAnnotation** s_ann;
static tagFxSActionInfo** s_ev;
static char s_body[] = "text";

static const MessageCall kMessageCalls[] = {
    {"openMsg", [](int32_t* st) { EXPECT_EQ(vxfx_openMsg(&s_msg, nullptr, s_ids, 2, s_cached, st), 0); }},
    {"assignSetting",
     [](int32_t* st) {
       tagFxSRoot* r = vxfx_createFilterSettingRoot();
       vxfx_assignSetting(1, r, st);
       vxfx_freeFilterSetting(r);
     }},
    {"scanContentF",
     [](int32_t* st) {
       tagFxSStr2PairLink* info = fxCreateStr2Pair();
       vxfx_scanContentF(1, 1, info, "part.txt", nullptr, &s_trig, &s_idx, st, nullptr);
       fxDeleteStr2Pair(info);
     }},
    {"scanContentM",
     [](int32_t* st) {
       tagFxSStr2PairLink* info = fxCreateStr2Pair();
       vxfx_scanContentM(1, 0, info, s_body, 4, nullptr, nullptr, &s_trig, &s_idx, st, nullptr);
       fxDeleteStr2Pair(info);
     }},
    {"queryIfAttachShouldBeScanned", [](int32_t* st) { EXPECT_EQ(vxfx_queryIfAttachShouldBeScanned(1, &s_kb, st), 0); }},
    {"queryScanResult", [](int32_t* st) { vxfx_queryScanResult(1, &s_result, st, nullptr); }},
    {"queryAnnotations", [](int32_t* st) { vxfx_queryAnnotations(1, &s_ann, &s_count, st, nullptr); }},
    {"queryEvents", [](int32_t* st) { vxfx_queryEvents(1, &s_ev, &s_count, st, nullptr); }},
    {"closeMsg",
     [](int32_t* st) {
       uint32_t out[3] = {9, 9, 9};
       vxfx_closeMsg(1, out, 3, st, nullptr);
     }},
};

// Runs each entry three times. With a clean word the call takes the engine lock, finds no started
// engine and says so; with a failed word only the close gets as far as the lock; with no word none
// does.
TEST(EngineInterface, MessageCallsBeforeStartUp) {
  installRecorder();
  for (const MessageCall& c : kMessageCalls) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    s_trig = 7;
    s_idx = 7;
    int32_t st = FX_OK;
    c.call(&st);
    EXPECT_EQ(st, FX_E_NOT_STARTED);
    EXPECT_EQ(s_trig, 7);  // nothing scanned
    EXPECT_EQ(s_idx, 7);
    expectBalanced(g_calls);
    if (std::strcmp(c.name, "checkSpamDBValidity") != 0) {
      // the engine lock, shared, for the whole call
      ASSERT_EQ(g_calls.size(), 2u);
      EXPECT_EQ(g_calls[0].cls, 1);
      EXPECT_EQ(g_calls[0].index, 0);
      EXPECT_EQ(g_calls[0].action, 2);
      EXPECT_EQ(g_calls[1].action, 3);
    }

    // A failure already in the word stays; nothing runs (the close alone
    // runs, and never overwrites it).
    g_calls.clear();
    st = FX_E_BAD_ARGUMENT;
    c.call(&st);
    EXPECT_EQ(st, FX_E_BAD_ARGUMENT);
    // The two calls are the take and the release of the engine lock.
    if (std::strcmp(c.name, "closeMsg") == 0)
      EXPECT_EQ(g_calls.size(), 2u);
    else
      EXPECT_TRUE(g_calls.empty());

    // No status word: nothing at all.
    g_calls.clear();
    c.call(nullptr);
    EXPECT_TRUE(g_calls.empty());
  }
}

// Each case spoils one argument. The engine is not started here either, yet the answer is
// FX_E_BAD_ARGUMENT and not FX_E_NOT_STARTED: arguments are checked first, before the lock is
// taken and the engine's state is looked at.
TEST(EngineInterface, ArgumentErrorsBeforeAnyLock) {
  installRecorder();
  tagFxSStr2PairLink* info = fxCreateStr2Pair();
  uint32_t out[2];
  // Unlike MessageCall this holds a std::function, because some of the lambdas capture info and
  // out.
  struct { const char* name; std::function<void(int32_t*)> call; } cases[] = {
      {"open, count 0", [&](int32_t* st) { EXPECT_EQ(vxfx_openMsg(&s_msg, nullptr, s_ids, 0, s_cached, st), 0); }},
      {"open, count -1", [&](int32_t* st) { EXPECT_EQ(vxfx_openMsg(&s_msg, nullptr, s_ids, -1, s_cached, st), 0); }},
      {"open, no ids", [&](int32_t* st) { EXPECT_EQ(vxfx_openMsg(&s_msg, nullptr, nullptr, 1, s_cached, st), 0); }},
      {"open, no flags", [&](int32_t* st) { EXPECT_EQ(vxfx_openMsg(&s_msg, nullptr, s_ids, 1, nullptr, st), 0); }},
      {"open, no message", [&](int32_t* st) { EXPECT_EQ(vxfx_openMsg(nullptr, nullptr, s_ids, 1, s_cached, st), 0); }},
      {"assign, no root", [&](int32_t* st) { vxfx_assignSetting(1, nullptr, st); }},
      {"scanF, no info", [&](int32_t* st) { vxfx_scanContentF(1, 1, nullptr, "f", nullptr, &s_trig, &s_idx, st, nullptr); }},
      {"scanF, no file", [&](int32_t* st) { vxfx_scanContentF(1, 1, info, nullptr, nullptr, &s_trig, &s_idx, st, nullptr); }},
      {"scanF, no flag", [&](int32_t* st) { vxfx_scanContentF(1, 1, info, "f", nullptr, nullptr, &s_idx, st, nullptr); }},
      {"scanF, no index", [&](int32_t* st) { vxfx_scanContentF(1, 1, info, "f", nullptr, &s_trig, nullptr, st, nullptr); }},
      {"scanM, no address", [&](int32_t* st) { vxfx_scanContentM(1, 0, info, nullptr, 4, nullptr, nullptr, &s_trig, &s_idx, st, nullptr); }},
      {"query attach, no kb", [&](int32_t* st) { vxfx_queryIfAttachShouldBeScanned(1, nullptr, st); }},
      {"result, no place", [&](int32_t* st) { vxfx_queryScanResult(1, nullptr, st, nullptr); }},
      {"annotations, no count", [&](int32_t* st) { vxfx_queryAnnotations(1, &s_ann, nullptr, st, nullptr); }},
      {"events, no array", [&](int32_t* st) { vxfx_queryEvents(1, nullptr, &s_count, st, nullptr); }},
      {"close, length 0", [&](int32_t* st) { vxfx_closeMsg(1, out, 0, st, nullptr); }},
      {"close, no array", [&](int32_t* st) { vxfx_closeMsg(1, nullptr, 2, st, nullptr); }},
      {"spam db, no dir", [&](int32_t* st) { vxfx_checkSpamDBValidity("x", nullptr, st); }},
      {"startup, no root", [&](int32_t* st) { tagFxSGlobalSettingInfo g = someGlobal(); vxfx_startup(&g, nullptr, nullptr, nullptr, st, nullptr); }},
      {"reset, no settings", [&](int32_t* st) { vxfx_reset(nullptr, nullptr, st); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls.clear();
    int32_t st = FX_OK;
    c.call(&st);
    EXPECT_EQ(st, FX_E_BAD_ARGUMENT);
    EXPECT_TRUE(g_calls.empty());
  }
  // The close's argument error is written whatever the word held.
  int32_t st = FX_E_NOT_STARTED;
  vxfx_closeMsg(1, nullptr, 1, &st, nullptr);
  EXPECT_EQ(st, FX_E_BAD_ARGUMENT);
  fxDeleteStr2Pair(info);
}

TEST(EngineInterface, StartResetCleanupTakeTheEngineLockExclusively) {
  installRecorder();
  tagFxSGlobalSettingInfo g = someGlobal();
  tagFxSRoot* extra = vxfx_createFilterSettingRoot();
  g_calls.clear();
  int32_t st = FX_OK;
  vxfx_reset(&g, extra, &st);
  EXPECT_EQ(st, FX_E_GLOBAL_INIT);
  // Other locks may be taken in between, so only the first and last calls are pinned down: an
  // exclusive take of lock 0 and its release. The ASSERT protects front() and back() from an empty
  // list.
  ASSERT_GE(g_calls.size(), 2u);
  EXPECT_EQ(g_calls.front().index, 0);
  EXPECT_EQ(g_calls.front().action, 4);
  EXPECT_EQ(g_calls.back().index, 0);
  EXPECT_EQ(g_calls.back().action, 5);
  expectBalanced(g_calls);

  // A second start-up keeps the first callback.
  vxfx_startup(&g, extra, [](FxESync, uint16_t, FxELockAct, const char*, int) { return 0; }, nullptr,
               (st = FX_OK, &st), nullptr);
  EXPECT_EQ(g_fLockOp, &recordLock);

  g_calls.clear();
  st = FX_OK;
  vxfx_cleanup(&st);
  EXPECT_EQ(st, FX_OK);
  // Clean-up runs whatever the word holds, but writes no success over a failure.
  st = FX_E_NOT_STARTED;
  vxfx_cleanup(&st);  // runs, keeps the failure
  EXPECT_EQ(st, FX_E_NOT_STARTED);
  size_t engine = 0;
  // Counts takes and releases of lock 0: two clean-ups with one take and one release each make 4.
  for (const LockCall& c : g_calls) engine += c.index == 0;
  EXPECT_EQ(engine, 4u);  // each clean-up holds the engine lock exclusively
  expectBalanced(g_calls);
  // A null status word is accepted. This comes after the count, which covers only the two calls
  // above.
  vxfx_cleanup(nullptr);
  vxfx_freeFilterSetting(extra);
}

TEST(EngineInterface, NothingEscapesTheBoundary) {
  TempDir dir;
  EXPECT_TRUE(inChild([&] {
    if (chdir(dir.path().c_str()) != 0) return false;
    // The log path is relative, so the change of directory comes first and the trace lands in the
    // temporary directory, where readFile() looks for it. The INI file is in place before tracing
    // is switched on.
    writeFile("VxFltx.ini", "[debug]\nlog_path=./trace.log\n");
    vxfx_debugFlag(1, 80, nullptr, nullptr, nullptr, nullptr);
    std::vector<LockCall> calls;
    // FxLockOp is a plain function pointer, so the lambda cannot capture calls. It reaches the
    // vector through this static, which has to be set before the first sentry is made.
    static std::vector<LockCall>* s_rec;
    s_rec = &calls;
    FxLockOp rec = [](FxESync c, uint16_t i, FxELockAct a, const char* f, int) {
      s_rec->push_back({int(c), int(i), int(a), f});
      return 0;
    };
    // A thrown bool stands for a type the boundary has no code for; it gets the same code as a
    // failed allocation. The last row shows that the body's own result passes through unchanged.
    struct { const char* name; std::function<void()> fault; int32_t code; } cases[] = {
        {"engine error", [] { FX_THROW(0x1305); }, FX_E_EXTRACT},
        {"allocation", [] { throw std::bad_alloc(); }, FX_E_NO_MEMORY},
        {"a bool", [] { throw false; }, FX_E_NO_MEMORY},
        {"none", [] {}, FX_OK},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      calls.clear();
      int32_t code = fxGuarded([&]() -> int32_t {
        // Both locks are held when the fault strikes. Unwinding destroys inner before outer, so
        // the recorder sees 0/2, 1/4, 1/5, 0/3, the same four calls as on a normal return.
        CLockSentry outer(rec, FX_SYNC_ENGINE, 0, FX_LOCK_SHARED, __FILE__, __LINE__);
        CLockSentry inner(rec, FX_SYNC_ENGINE, 1, FX_LOCK_EXCLUSIVE, __FILE__, __LINE__);
        c.fault();
        return FX_OK;
      });
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(calls.size(), 4u);
      expectBalanced(calls);
    }
    std::string log = readFile("trace.log");
    EXPECT_NE(log.find("file: interface_test.cpp, line: "), std::string::npos) << log;
    // The logged code carries the thrown number in its low half: 0x81d10000 + 0x1305 = 0x81d11305.
    EXPECT_NE(log.find(", error: 81d11305"), std::string::npos) << log;
    // Switched off, nothing more is written.
    vxfx_debugFlag(0, 80, nullptr, nullptr, nullptr, nullptr);
    // Throws a different number, 0x1306, because the log still holds the entry for 0x1305 and a
    // second one could not be told from it.
    fxGuarded([]() -> int32_t { FX_THROW(0x1306); });
    EXPECT_EQ(readFile("trace.log").find("81d11306"), std::string::npos);
    // The outer EXPECT_TRUE sees only this result, so failed expectations inside the lambda have
    // to be folded into it.
    return !::testing::Test::HasFailure();
  }));
}

TEST(LockSentry, ReleasesWithTheMatchingAction) {
  std::vector<LockCall> calls;
  static std::vector<LockCall>* s_rec;
  s_rec = &calls;
  FxLockOp rec = [](FxESync c, uint16_t i, FxELockAct a, const char* f, int) {
    s_rec->push_back({int(c), int(i), int(a), f});
    return 0;
  };
  // A take of 2 is released with 3 and a take of 4 with 5; any other action tried here is released
  // with 1. The file name is cut after the last slash or backslash, whichever comes later:
  // "a/b\z.cpp" gives "z.cpp" and "dir/" gives an empty name.
  struct { int take, release; const char* file; const char* kept; } cases[] = {
      {2, 3, "/src/filter/engine/x.cpp", "x.cpp"},
      {4, 5, "c:\\build\\y.cpp", "y.cpp"},
      {1, 1, "a/b\\z.cpp", "z.cpp"},
      {3, 1, "plain.cpp", "plain.cpp"},
      {5, 1, "", ""},
      {0, 1, "dir/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    calls.clear();
    {
      // The sentry takes the lock when it is made and releases it at the end of this inner block,
      // so one call is expected inside and two after it.
      CLockSentry s(rec, FX_SYNC_ENGINE, 3, FxELockAct(c.take), c.file, 42);
      ASSERT_EQ(calls.size(), 1u);
    }
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].action, c.take);
    EXPECT_EQ(calls[1].action, c.release);
    EXPECT_EQ(calls[1].index, 3);
    EXPECT_EQ(calls[0].file, c.kept);
    EXPECT_EQ(calls[1].file, c.kept);
  }
  // Left by a throw.
  calls.clear();
  try {
    // The throw leaves the try block with the sentry alive; its destructor makes the second call
    // before the handler is entered.
    CLockSentry s(rec, FX_SYNC_ENGINE, 2, FX_LOCK_EXCLUSIVE, __FILE__, __LINE__);
    throw CFxError(0x1312, __FILE__, __LINE__);
  } catch (const CFxError&) {
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].action, 5);
  // Inert without a callback.
  calls.clear();
  { CLockSentry s(nullptr, FX_SYNC_ENGINE, 0, FX_LOCK_SHARED, __FILE__, __LINE__); }
  EXPECT_TRUE(calls.empty());
}

namespace {

// Same shape: kinds, names, values, child order, continuation chains.
void expectSameFolder(const tagFxSFolder* a, const tagFxSFolder* b) {
  // Goes on while either chain has a folder left, so the check below catches unequal lengths
  // before a null pointer is followed. Chains of two and three folders fail on the third step.
  for (; a || b; a = a->next, b = b->next) {
    ASSERT_TRUE(a && b) << "chains of different length";
    EXPECT_STREQ(a->name, b->name);
    for (int i = 0; i < FX_FOLDER_SLOTS; ++i) {
      const tagFxUReg* x = a->child[i];
      const tagFxUReg* y = b->child[i];
      // Compares slot by slot, so the same children in a different order do not match.
      ASSERT_EQ(!x, !y) << "slot " << i;
      if (!x) continue;
      // The kind decides which struct both nodes are cast to, so a mismatch has to stop here.
      ASSERT_EQ(x->kind, y->kind);
      switch (x->kind) {
        case FX_NODE_FOLDER:
          // A failed ASSERT in the nested call ends only that call; this level goes on with its
          // next slot.
          expectSameFolder(reinterpret_cast<const tagFxSFolder*>(x), reinterpret_cast<const tagFxSFolder*>(y));
          break;
        case FX_NODE_DWORD: {
          auto p = reinterpret_cast<const tagFxSDword*>(x), q = reinterpret_cast<const tagFxSDword*>(y);
          EXPECT_STREQ(p->name, q->name);
          EXPECT_EQ(p->value, q->value);
          break;
        }
        case FX_NODE_STRING: {
          auto p = reinterpret_cast<const tagFxSString*>(x), q = reinterpret_cast<const tagFxSString*>(y);
          EXPECT_STREQ(p->name, q->name);
          EXPECT_STREQ(p->text, q->text);
          break;
        }
        case FX_NODE_UUID:
          // The 16 bytes are raw data and may contain zeros, so they are compared as memory and
          // not as a string.
          EXPECT_EQ(0, std::memcmp(reinterpret_cast<const tagFxSUuid*>(x)->bytes,
                                   reinterpret_cast<const tagFxSUuid*>(y)->bytes, 16));
          break;
      }
    }
  }
}

}  // namespace

// Performs each step twice, once through an export and once through the tree function, and then
// compares the two trees.
TEST(EngineInterface, TreeExportsBuildWhatTheTreeFunctionsBuild) {
  tagFxSRoot* viaExports = vxfx_createFilterSettingRoot();
  tagFxSRoot* direct = fxCreateARoot();
  ASSERT_TRUE(viaExports && direct);
  tagFxSFolder* e = vxfx_getTheFolder(viaExports, "fxreg");
  tagFxSFolder* d = fxGetTheFolder(direct, "fxreg");
  ASSERT_TRUE(e && d);
  tagFxSFolder* ef = vxfx_addAFolder(e, "f_000");
  tagFxSFolder* df = fxAddAFolder(d, "f_000");
  EXPECT_EQ(vxfx_addAnUint(ef, "eFilterType", "6"), 1);
  EXPECT_TRUE(fxAddAnUint(df, "eFilterType", "6"));
  EXPECT_EQ(vxfx_addAString(ef, "strSignature", "Fltx"), 1);
  EXPECT_TRUE(fxAddAString(df, "strSignature", "Fltx"));
  const char* id = "01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10";
  EXPECT_EQ(vxfx_addAnUuid(ef, "eUUID", id), 1);
  EXPECT_TRUE(fxAddAnUuid(df, "eUUID", id));
  // Text that is not a uuid is refused by both ways, with 0 and with false. The comparison below
  // also shows that the refusal leaves both trees alike.
  EXPECT_EQ(vxfx_addAnUuid(ef, "eUUID", "zz"), 0);
  EXPECT_FALSE(fxAddAnUuid(df, "eUUID", "zz"));
  // With eFilterType, strSignature and eUUID added before, f_000 ends up with 28 entries.
  for (int i = 0; i < 25; ++i) {  // into continuation folders
    std::string n = "sz_" + std::to_string(i);
    EXPECT_EQ(vxfx_addAString(ef, n.c_str(), "v"), 1);
    EXPECT_TRUE(fxAddAString(df, n.c_str(), "v"));
  }
  // Starts at "fxreg"; f_000 and its continuation folders are reached by recursion.
  expectSameFolder(e, d);
  // The search returns the very folder that was added, and null for a name that is not there.
  EXPECT_EQ(vxfx_findChildFolder(e, "f_000"), ef);
  EXPECT_EQ(vxfx_findChildFolder(e, "f_001"), nullptr);
  vxfx_freeFilterSetting(nullptr);
  // Each tree is released by the same family of functions that created it.
  vxfx_freeFilterSetting(viaExports);
  fxDeleteARoot(direct);
}

// The numbers must match the cases in header_c_test.c; an unknown one returns -1, which no size or
// offset equals. The two offsets catch a field that has moved while the size of its struct stayed
// the same.
TEST(EngineInterface, PublicHeaderHasTheSameLayoutsInC) {
  EXPECT_EQ(fx_header_c_layout(0), int(sizeof(tagFxSGlobalSettingInfo)));
  EXPECT_EQ(fx_header_c_layout(1), int(sizeof(tagFxSPairLink)));
  EXPECT_EQ(fx_header_c_layout(2), int(sizeof(tagFxSStr2PairLink)));
  EXPECT_EQ(fx_header_c_layout(3), int(offsetof(tagFxSStr2PairLink, param)));
  EXPECT_EQ(fx_header_c_layout(4), int(sizeof(tagFxUuidStruc)));
  EXPECT_EQ(fx_header_c_layout(5), int(offsetof(tagFxSGlobalSettingInfo, szNotifyExpression)));
  EXPECT_EQ(fx_header_c_layout(6), int(sizeof(tagFxSActionInfo)));
}
