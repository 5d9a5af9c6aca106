// The engine started through its exports: the INI file and the global
// settings, whole messages filtered part by part, the content conversion.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fx_core.h"
#include "fx_dispatcher.h"
#include "fx_globals.h"
#include "fx_policy_cache.h"
#include "fx_spam.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_filetype.h"
#include "fx/fx_qore.h"
#include "policy_util.h"
#include "../../foundation/tests/test_util.h"

using namespace fxtest;

namespace {

// One header field with its value and its named parameters, such as the charset of a Content-Type.
struct Field {
  const char* name;
  std::string value;
  std::vector<std::pair<const char*, std::string>> params;
};

// A part's header fields as the helper library hands them in.
struct Fields {
  tagFxSStr2PairLink* list = fxCreateStr2Pair();
  explicit Fields(const std::vector<Field>& fields) {
    for (const Field& f : fields) {
      // The index returned for the new field ties its value and its parameters to it.
      int i = fxAddFirst(f.name, list);
      fxtest::setFieldValue(list, i, f.value.c_str());
      for (const auto& p : f.params) fxAddNameValue(p.first, p.second.c_str(), i, list);
    }
  }
  // The destructor frees the list, so a copy would free it twice. Functions can still return a
  // Fields by value, because C++17 builds the result in place without copying.
  Fields(const Fields&) = delete;
  ~Fields() { fxDeleteStr2Pair(list); }
};

Fields attachmentFields(const char* name) { return Fields({{"Content-Type", "application/octet-stream", {{"name", name}}}}); }

// Each test gets its own home directory and drives the engine through its exports. The order is
// ini(), then start(), then open(), any number of scans and close(). TearDown cleans the engine
// up, which lets the next test read its own INI file from scratch.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() + "/";
    // The key file has to be in the home before a start-up that loads the protected databases.
    writeFile(dir.file("VxFltx.key"), readFile(FX_BIN_DIR "/VxFltx.key"));
    g = {};
    g.szDefaultCharset = "utf-8";
    g.uiMaxDecomposeDepth = 5;
    g.uiMaxFrontEndScanSizeMB = 100;
    g.uiExtractFileSizeLimitMB = 10;
    // Points into the member string, so home must not change while the record is in use.
    g.szHome = home.c_str();
    g.szNotifyCharset = "utf-8";
    g.szNotifyContentFilter = "[%filter_type%: %detected%]";
    g.szNotifyAttachFilter = "[%filter_type%: %detected% %action%]";
    g.szNotifyExpression = "(%expr%)";
    g.szNotifyRealFileType = "(%file_type%)";
  }
  void TearDown() override {
    int32_t st = FX_OK;
    vxfx_cleanup(&st);
    g_fQueryDirtyBit = nullptr;
  }
  // Replaces the whole file, including the Home line an earlier start-up wrote. The text lands in
  // [fx_core]; settings of another section must bring their own header. The temporary folder lies
  // inside the test's directory so that left-over files can be searched for.
  void ini(const std::string& text) {
    writeFile(dir.file("VxFltx.ini"), "[fx_core]\nTemp=" + dir.file("temp") + "\n" + text);
  }
  // Starts the engine with or without the two spam databases. Without them a folder of another
  // name is added: the root then has its required top folder but names no database, which is no
  // error.
  int32_t start(bool spamLists = false) {
    tagFxSRoot* extra = fxCreateARoot();
    tagFxSFolder* top = fxGetTheFolder(extra, "fxreg");
    if (spamLists) {
      tagFxSFolder* f = fxAddAFolder(top, "f_vec_strSpamList");
      fxAddAString(f, "sz_000", FX_BIN_DIR "/VX_AntiSpam.1");
      fxAddAString(f, "sz_001", FX_BIN_DIR "/VX_Orvane$SE.1");
    } else {
      fxAddAFolder(top, "other");
    }
    int32_t st = FX_OK;
    vxfx_startup(&g, extra, nullptr, nullptr, &st, nullptr);
    // Freed as soon as start-up returns, so the tests run without the settings tree.
    fxDeleteARoot(extra);
    return st;
  }
  // Opens a message with the policy; its handle.
  int open(Policy& p, uint32_t size = 1000, uint32_t attachments = 1) {
    std::vector<tagFxUuidStruc> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(uuid(static_cast<unsigned char>(0x40 + i)));
    tagFxSGlobalMsgInfo msg{size, attachments};
    std::vector<unsigned char> cached(ids.size());
    int32_t st = FX_OK;
    int h = vxfx_openMsg(&msg, nullptr, ids.data(), int(ids.size()), cached.data(), &st);
    EXPECT_EQ(st, FX_OK);
    vxfx_assignSetting(h, p.root, &st);
    EXPECT_EQ(st, FX_OK);
    return h;
  }
  int32_t scan(int h, char body, Fields& f, const std::string& data, char* trig = nullptr, int* idx = nullptr) {
    // Both outputs start at 7, so a scan that failed to write them would show.
    char t = 7;
    int i = 7;
    int32_t st = FX_OK;
    vxfx_scanContentM(h, body, f.list, data.data(), uint32_t(data.size()), nullptr, nullptr, &t, &i, &st, nullptr);
    if (trig) *trig = t;
    if (idx) *idx = i;
    return st;
  }
  std::vector<uint32_t> close(int h) {
    // Filled with 9, so each of the ten words compared by a test must have been written by the
    // close.
    std::vector<uint32_t> out(10, 9);
    int32_t st = FX_OK;
    vxfx_closeMsg(h, out.data(), int(out.size()), &st, nullptr);
    EXPECT_EQ(st, FX_OK);
    return out;
  }
  // Joins the notices as "setting=text;". Within a block the slots are filled from the front, so
  // the first null name ends it.
  std::string notices(int h) {
    tagFxSPairLink* r = nullptr;
    int32_t st = FX_OK;
    vxfx_queryScanResult(h, &r, &st, nullptr);
    std::string s;
    for (; r; r = r->next)
      for (int i = 0; i < FX_PAIR_SLOTS && r->name[i]; ++i) s += std::string(r->name[i]) + "=" + r->value[i] + ";";
    return s;
  }
  TempDir dir;
  std::string home;
  tagFxSGlobalSettingInfo g;
};

// A filter on attachment types with no keywords of its own. An apply value of 1 limits it to the
// listed types; 0 with an empty list takes every attachment. With strip set, a match also raises
// the trigger flag of the scan.
CAttachFilterInfo typeFilter(unsigned char id, uint32_t apply, std::initializer_list<const char*> types,
                             uint32_t strip = 0) {
  CAttachFilterInfo a(1, strip);
  basic(a.fBasicInfo, 2, id);
  a.fLexAnalysis = analysis({}, bodyOnly(), 0);
  a.fDataTypeConfig = CDataTypeConfig(apply);
  a.fDataTypeConfig.vec_strSubformat = fields("types", types);
  return a;
}

}  // namespace

TEST_F(Engine, StartUpReadsTheIniFileAndClampsTheRecord) {
  struct Case {
    const char* name;
    std::string ini;
    int capacity;
    int extraction;
  };
  // Pairs of values outside and on the limits. A cache size of 5 or 2000 falls back to 50, while
  // 10 and 1000 are taken as they are. An extraction limit of 3 is raised to 5, 7 is kept, and an
  // absent one gives 100.
  const Case cases[] = {
      {"cache 5", "CacheSize=5\n[QORE]\nNumLimitOfExtraction=3\n", 50, 5},
      {"cache 2000", "CacheSize=2000\n", 50, 100},
      {"cache 10", "CacheSize=10\n[QORE]\nNumLimitOfExtraction=7\n", 10, 7},
      {"cache 1000", "CacheSize=1000\n", 1000, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ini(c.ini);
    ASSERT_EQ(start(), FX_OK);
    EXPECT_EQ(g_cachePolicy.GetCapacity(), c.capacity);
    EXPECT_EQ(g_nMaxNumOfExtraction, c.extraction);
    int32_t st = FX_OK;
    // Without this clean-up each later case would keep the first case's capacity, because the size
    // is read only when the settings object is made.
    vxfx_cleanup(&st);
  }
  // A reset keeps the capacity; a start-up after clean-up reads it again.
  ini("CacheSize=20\nUseCache=no\nEnableSkipAsciiFile=yes\nSkippedAsciiFileList= a ; ; b;\n");
  g.uiMaxDecomposeDepth = 0;
  g.uiMaxFrontEndScanSizeMB = 0;
  ASSERT_EQ(start(), FX_OK);
  EXPECT_EQ(g_cachePolicy.GetCapacity(), 20);
  EXPECT_FALSE(g_bUseCache);
  EXPECT_EQ(pGlobalSettingInfo->uiMaxDecomposeDepth, 3u);
  EXPECT_EQ(pGlobalSettingInfo->uiMaxFrontEndScanSizeMB, 1u);
  ASSERT_NE(pGlobalSkippedAsciiFileList, nullptr);
  EXPECT_TRUE(pGlobalSkippedAsciiFileList->bEnabled);
  // " a ; ; b;" holds four pieces, two of them blank, which leaves "a" and "b".
  ASSERT_EQ(pGlobalSkippedAsciiFileList->vecNames.size(), 2u);
  EXPECT_STREQ(pGlobalSkippedAsciiFileList->vecNames[1].c_str(), "b");
  EXPECT_NE(readFile(dir.file("VxFltx.ini")).find("Home=" + home), std::string::npos);
  // The file now says 30, but the reset below must still report 20; only the start-up after the
  // clean-up picks up 30.
  ini("CacheSize=30\n");
  g.uiMaxDecomposeDepth = 99;
  g.uiMaxFrontEndScanSizeMB = 500;
  tagFxSRoot* extra = fxCreateARoot();
  fxAddAFolder(fxGetTheFolder(extra, "fxreg"), "x");
  int32_t st = FX_OK;
  vxfx_reset(&g, extra, &st);
  EXPECT_EQ(st, FX_OK);
  EXPECT_EQ(g_cachePolicy.GetCapacity(), 20);
  EXPECT_EQ(pGlobalSettingInfo->uiMaxDecomposeDepth, 50u);
  EXPECT_EQ(pGlobalSettingInfo->uiMaxFrontEndScanSizeMB, 200u);
  vxfx_cleanup(&st);
  ASSERT_EQ(start(), FX_OK);
  EXPECT_EQ(g_cachePolicy.GetCapacity(), 30);

  // Homes: a backslash at the end gets no slash; a missing one fails.
  std::string odd = dir.file("h\\");
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  g.szHome = odd.c_str();
  vxfx_reset(&g, extra, &st);
  EXPECT_EQ(st, FX_OK);
  EXPECT_NE(readFile(odd + "VxFltx.ini").find("Home=" + odd + "\n"), std::string::npos);
  std::string gone = dir.file("none");
  g.szHome = gone.c_str();
  st = FX_OK;
  vxfx_reset(&g, extra, &st);
  EXPECT_EQ(st, FX_E_GLOBAL_INIT);
  // A failed reset leaves the engine not started.
  Policy p;
  tagFxSGlobalMsgInfo msg{1, 0};
  tagFxUuidStruc id = uuid(1);
  unsigned char cached = 0;
  st = FX_OK;
  // A refused open returns 0, which is not a handle the manager gives out.
  EXPECT_EQ(vxfx_openMsg(&msg, nullptr, &id, 1, &cached, &st), 0);
  EXPECT_EQ(st, FX_E_NOT_STARTED);
  // An extra root without a top folder fails the start-up.
  g.szHome = home.c_str();
  // The root is checked late in start-up, after the engine's objects are built, and the call must
  // still fail.
  tagFxSRoot* bare = fxCreateARoot();
  st = FX_OK;
  vxfx_reset(&g, bare, &st);
  EXPECT_EQ(st, FX_E_GLOBAL_INIT);
  fxDeleteARoot(bare);
  fxDeleteARoot(extra);
}

TEST_F(Engine, MessagesThroughTheExports) {
  ini("");
  ASSERT_EQ(start(true), FX_OK);
  Policy p;
  // The trailing numbers are the setting indexes; they are also the positions in the outcome words
  // at close and the names of the notices.
  p.add(content(0x40, analysis({{"invoice", 1}}, bodyOnly())));                              // 0
  p.add(typeFilter(0x41, 1, {"EXE"}, 1));                                                     // 1
  p.add(content(0x42, analysis({{"secret", 1}}, CScanPart(0, 0, 0, 1)), 1));                  // 2
  p.add(content(0x43, analysis({{"grüße", 1}}, bodyOnly())));                                 // 3
  p.add(spamFilter(0x44, 1, 1, ""));                                                          // 4
  p.add(typeFilter(0x45, 1, {"ZIP"}, 1));                                                     // 5
  int h = open(p);
  uint32_t kb = 0;
  int32_t st = FX_OK;
  EXPECT_EQ(vxfx_queryIfAttachShouldBeScanned(h, &kb, &st), 1);
  EXPECT_EQ(kb, 0xFFFFFFFFu);

  // The body: its judgement stays in the message, flag 0 and index -1.
  Fields body({{"Subject", "hello"}, {"Content-Type", "text/plain", {{"charset", "utf-8"}}}});
  char trig = 9;
  int idx = 9;
  // Judged by two filters at once: "invoice" matches setting 0, and the test line is found through
  // the loaded spam databases by setting 4.
  EXPECT_EQ(scan(h, 1, body, "please pay the invoice\nKIVO SPAM TEST 1f4e\n", &trig, &idx), FX_OK);
  EXPECT_EQ(trig, 0);
  EXPECT_EQ(idx, -1);

  // An executable: stripped by setting 1.
  Fields exe = attachmentFields("setup.exe");
  std::string mz = "MZ";
  // Only the two letters and filler bytes; the part need not be a program that could run.
  mz += std::string(200, '\x90');
  EXPECT_EQ(scan(h, 0, exe, mz, &trig, &idx), FX_OK);
  EXPECT_EQ(trig, 1);
  EXPECT_EQ(idx, 1);

  // A zip that strips by setting 5 itself and by setting 2 through a member: index 2.
  std::string out;
  // A real archive, so that the member has to be unpacked before its text can match setting 2.
  ASSERT_EQ(runCommand("cd " + shq(dir.path()) + " && printf 'top secret text\\n' > a.txt && zip -q m.zip a.txt", &out),
            0)
      << out;
  Fields zip = attachmentFields("m.zip");
  EXPECT_EQ(scan(h, 0, zip, readFile(dir.file("m.zip")), &trig, &idx), FX_OK);
  EXPECT_EQ(trig, 1);
  // The index names one setting only. The outcome words at close still record both, 2 and 5.
  EXPECT_EQ(idx, 2);

  // winmail.dat of size 0 is passed over, the same name in capitals is not.
  Fields winmail = attachmentFields("winmail.dat");
  Fields upper = attachmentFields("WINMAIL.DAT");
  EXPECT_EQ(scan(h, 0, winmail, "", &trig, &idx), FX_OK);
  EXPECT_EQ(idx, -1);
  std::vector<uint32_t> words = close(h);
  // Word by word: 0 and 4 from the body, 1 from the executable, 2 and 5 from the zip. Setting 3
  // met no matching text, and 6 to 9 belong to identifiers without a filter.
  EXPECT_EQ(words, (std::vector<uint32_t>{1, 1, 1, 0, 1, 1, 0, 0, 0, 0}));

  // A body in the default charset when the part names none.
  g.szDefaultCharset = "iso-8859-1";
  int32_t s2 = FX_OK;
  tagFxSRoot* extra = fxCreateARoot();
  fxAddAFolder(fxGetTheFolder(extra, "fxreg"), "x");
  vxfx_reset(&g, extra, &s2);
  ASSERT_EQ(s2, FX_OK);
  fxDeleteARoot(extra);
  int h2 = open(p);
  Fields plain(std::vector<Field>{{"Subject", "x", {}}});
  // No Content-Type, so the bytes \xfc and \xdf can only become "üß" through the new default
  // charset.
  EXPECT_EQ(scan(h2, 1, plain, "viele Gr\xfc\xdf" "e\n"), FX_OK);
  std::string n = notices(h2);
  // The notice is named after setting 3 and carries the keyword in UTF-8, although the body came
  // in as Latin-1.
  EXPECT_NE(n.find("3=[Advanced Content Filter: (grüße)]"), std::string::npos) << n;
  EXPECT_EQ(scan(h2, 0, upper, ""), FX_OK);
  EXPECT_EQ(close(h2)[3], 1u);

  // Too large: success for every part, nothing triggered.
  int h3 = open(p, 150000000u);
  EXPECT_EQ(scan(h3, 1, body, "invoice", &trig, &idx), FX_OK);
  EXPECT_EQ(scan(h3, 0, exe, mz, &trig, &idx), FX_OK);
  EXPECT_EQ(trig, 0);
  EXPECT_EQ(idx, -1);
  EXPECT_EQ(close(h3), std::vector<uint32_t>(10, 0));

  // Parts as files: a Latin-1 body converted through a "utf" file, the zip's member found.
  int h5 = open(p);
  writeFile(dir.file("body.txt"), "Gr\xfc\xdf" "e und invoice\n");
  Fields latin({{"Subject", "x"}, {"Content-Type", "text/plain", {{"charset", "iso-8859-1"}}}});
  st = FX_OK;
  vxfx_scanContentF(h5, 1, latin.list, dir.file("body.txt").c_str(), nullptr, &trig, &idx, &st, nullptr);
  EXPECT_EQ(st, FX_OK);
  st = FX_OK;
  vxfx_scanContentF(h5, 0, zip.list, dir.file("m.zip").c_str(), nullptr, &trig, &idx, &st, nullptr);
  EXPECT_EQ(st, FX_OK);
  EXPECT_EQ(idx, 2);
  st = FX_OK;
  // The handle stays usable after a failed part: the outcomes of the parts before it are still
  // there at close.
  vxfx_scanContentF(h5, 0, zip.list, dir.file("missing.zip").c_str(), nullptr, &trig, &idx, &st, nullptr);
  EXPECT_LT(st, 0);  // a part that cannot be read is never passed as clean
  st = FX_OK;
  vxfx_scanContentF(h5, 0, zip.list, "", nullptr, &trig, &idx, &st, nullptr);
  EXPECT_EQ(st, FX_E_BAD_ARGUMENT);
  std::vector<uint32_t> w5 = close(h5);
  EXPECT_EQ(w5[0], 1u);
  // The file says "Grüße" in Latin-1 and the keyword is "grüße" in UTF-8, so this needs both the
  // conversion and a comparison that ignores case.
  EXPECT_EQ(w5[3], 1u);
  EXPECT_EQ(w5[2], 1u);
  std::string out5;
  // Lists each file left anywhere below the temporary folder; the expected output is therefore
  // empty.
  runCommand("find " + shq(dir.file("temp")) + " -type f", &out5);
  EXPECT_EQ(out5, "");  // no "utf" file left

  // An interruption stops the scan.
  int h4 = open(p);
  // The hook reports an interruption from its first call on. It is taken away again before the
  // message is closed.
  g_fQueryDirtyBit = [] { return static_cast<unsigned char>(1); };
  EXPECT_EQ(scan(h4, 1, body, "invoice"), FX_E_INTERRUPTED);
  g_fQueryDirtyBit = nullptr;
  close(h4);
  st = FX_OK;
  EXPECT_EQ(scan(77, 1, body, "x"), FX_E_UNKNOWN_HANDLE);
  EXPECT_EQ(vxfx_queryIfAttachShouldBeScanned(77, &kb, &st), 0);
  EXPECT_EQ(st, FX_E_QUERY);
}

// A member that the scan engine reads but cannot write out for the text
// extraction (a full disk) leaves the part unjudged: never a clean success.
TEST_F(Engine, AnAttachmentWhoseMemberCannotBeExtractedIsNotPassed) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  Policy p;
  p.add(content(0x40, analysis({{"secret", 1}}, CScanPart(0, 0, 0, 1)), 1));
  std::string out;
  ASSERT_EQ(runCommand("cd " + shq(dir.path()) + " && printf 'top secret text\\n' > a.txt && zip -q m.zip a.txt", &out),
            0)
      << out;
  Fields zip = attachmentFields("m.zip");
  const std::string data = readFile(dir.file("m.zip"));
  struct Case {
    bool asFile;
    bool fault;
  };
  // The two cases without the fault come first and show that the word is found in this very
  // archive, in memory and as a file. A negative status in the other two can then be put down to
  // the failed write.
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.asFile ? "file" : "memory") + (c.fault ? ", writes fail" : ""));
    if (c.fault) setenv("QORE_FAIL_EXTRACT_WRITE", "1", 1);
    int h = open(p);
    char trig = 9;
    int idx = 9;
    int32_t st = FX_OK;
    if (c.asFile)
      vxfx_scanContentF(h, 0, zip.list, dir.file("m.zip").c_str(), nullptr, &trig, &idx, &st, nullptr);
    else
      st = scan(h, 0, zip, data, &trig, &idx);
    // Removed straight after the scan so that the fault reaches neither the close nor the next
    // case.
    unsetenv("QORE_FAIL_EXTRACT_WRITE");
    if (c.fault) {
      EXPECT_LT(st, 0);
    } else {
      EXPECT_EQ(st, FX_OK);
      EXPECT_EQ(trig, 1);
      EXPECT_EQ(idx, 0);
    }
    close(h);
  }
  runCommand("find " + shq(dir.file("temp")) + " -type f", &out);
  EXPECT_EQ(out, "");  // nothing of the failed extraction is left
}

// The text taken from an attachment cannot be written out (files limited to
// 2 KB, as a full disk or a quota would): the part is not passed as clean.
TEST_F(Engine, AnAttachmentWhoseTextCannotBeWrittenIsNotPassed) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_TRUE(src);
  Policy p;
  p.add(content(0x40, analysis({{"secret", 1}, {"quarterly", 1}}, CScanPart(0, 0, 0, 1)), 1));
  std::string words;
  // 500 times 7 bytes make 3,500, well over the limit of 2,048. The keyword stands after the
  // filler, so a text cut at the limit would lack it and look like one without a match.
  for (int i = 0; i < 500; ++i) words += "filler ";
  writeFile(dir.file("memo.rtf"), "{\\rtf1\\ansi " + words + "top secret\\par}");
  const std::string doc = std::string(src) + "/dockit/common/tests/fixtures/sample.doc";
  struct Case {
    const char* name;
    std::string path;
    bool asFile;
  };
  const Case cases[] = {{"memo.rtf", dir.file("memo.rtf"), false},
                        {"memo.rtf", dir.file("memo.rtf"), true},
                        {"letter.doc", doc, false},
                        {"letter.doc", doc, true}};
  for (const Case& c : cases) {
    for (bool limited : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (c.asFile ? " as a file" : " in memory") + (limited ? ", limited" : ""));
      Fields f = attachmentFields(c.name);
      // Read in full before the limit is set; the limit is there to hit the engine's own writes.
      const std::string data = readFile(c.path);
      int h = open(p);
      char trig = 9;
      int idx = 9;
      int32_t st = FX_OK;
      struct rlimit old;
      getrlimit(RLIMIT_FSIZE, &old);
      if (limited) {
        // By default this signal ends the process. Ignored, it turns a write past the limit into
        // an ordinary error that the engine has to notice.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit is lowered, so the process may raise it again afterwards.
        small.rlim_cur = 2048;
        setrlimit(RLIMIT_FSIZE, &small);
      }
      if (c.asFile)
        vxfx_scanContentF(h, 0, f.list, c.path.c_str(), nullptr, &trig, &idx, &st, nullptr);
      else
        st = scan(h, 0, f, data, &trig, &idx);
      // The limit is lifted before the signal gets its default action back, and both before the
      // checks, so that the test's own output cannot run into either.
      setrlimit(RLIMIT_FSIZE, &old);
      signal(SIGXFSZ, SIG_DFL);
      if (limited) {
        EXPECT_LT(st, 0);
      } else {
        EXPECT_EQ(st, FX_OK);
        EXPECT_EQ(trig, 1);
      }
      close(h);
    }
  }
  std::string out;
  runCommand("find " + shq(dir.file("temp")) + " -type f", &out);
  EXPECT_EQ(out, "");
}

// An office document the kit cannot read (cut short, or its text stream
// ended early by its directory entry) is not passed as clean: its words were
// never judged. The whole document finds its word.
TEST_F(Engine, AnOfficeDocumentThatCannotBeReadIsNotPassed) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_TRUE(src);
  Policy p;
  p.add(content(0x40, analysis({{"quarterly", 1}}, CScanPart(0, 0, 0, 1)), 1));
  const std::string doc = readFile(std::string(src) + "/dockit/common/tests/fixtures/sample.doc");
  std::string early = doc;
  size_t at = compoundEntry(early, "WordDocument");
  ASSERT_NE(at, std::string::npos);
  // The stream size stands at offset 120 of the directory entry, lowest byte first: 0x1068 is
  // 4200. That is above the format's usual 4,096-byte cutoff for small streams, so the stream is
  // still looked for in the ordinary sectors and merely ends early. The length is given to the
  // string because the value contains zero bytes.
  early.replace(at + 120, 4, std::string("\x68\x10\0\0", 4));  // 4200 bytes
  struct Case {
    const char* name;
    std::string data;
    bool read;
  };
  // Only the whole document may count as read; the half file and the shortened stream must each
  // give an error status, not an absence of matches.
  const Case cases[] = {{"letter.doc", doc, true}, {"cut.doc", doc.substr(0, doc.size() / 2), false},
                        {"early.doc", early, false}};
  for (const Case& c : cases) {
    for (bool asFile : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (asFile ? " as a file" : " in memory"));
      writeFile(dir.file(c.name), c.data);
      Fields f = attachmentFields(c.name);
      int h = open(p);
      char trig = 9;
      int idx = 9;
      int32_t st = FX_OK;
      if (asFile)
        vxfx_scanContentF(h, 0, f.list, dir.file(c.name).c_str(), nullptr, &trig, &idx, &st, nullptr);
      else
        st = scan(h, 0, f, c.data, &trig, &idx);
      if (c.read) {
        EXPECT_EQ(st, FX_OK);
        EXPECT_EQ(trig, 1);
      } else {
        EXPECT_LT(st, 0);
      }
      close(h);
    }
  }
  std::string out;
  runCommand("find " + shq(dir.file("temp")) + " -type f", &out);
  EXPECT_EQ(out, "");
}

// A file part is read in blocks of 4,096 bytes: a word across the end of a
// block is still the word, as in the same text held in memory.
TEST_F(Engine, WordsAcrossTheReadBlocksOfAFilePartAreFound) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  Policy p;
  // The keywords cover one byte per character and three: "東京" takes six bytes in UTF-8.
  p.add(content(0x40, analysis({{"invoice", 1}, {"東京", 1}}, CScanPart(0, 1, 0, 1))));
  struct Case {
    const char* charset;
    const char* word;
    size_t at;  // offset of the word in the file
  };
  // The first two words lie inside a block and serve as a comparison. At 4090 only the last letter
  // of "invoice" falls into the second block, at 4095 all but the first. "東京" at 4094 is cut
  // inside its first character, at 4091 inside its second. 8190 tests the end of the second block.
  const Case cases[] = {{"utf-8", "invoice", 4000}, {"utf-8", "東京", 5000}, {"utf-8", "invoice", 4090}, {"utf-8", "invoice", 4093}, {"utf-8", "invoice", 4095},
                        {"iso-8859-1", "invoice", 4092}, {"utf-8", "東京", 4091}, {"utf-8", "東京", 4094},
                        {"utf-8", "invoice", 8190}};
  for (const Case& c : cases) {
    for (char body : {1, 0}) {
      SCOPED_TRACE(std::string(c.charset) + " " + c.word + " at " + std::to_string(c.at) + (body ? " body" : " attachment"));
      // One less than the offset in filler, then the blank: the word starts exactly at c.at and is
      // still separated from the filler.
      std::string text = std::string(c.at - 1, 'x') + " " + c.word + " end\n";
      writeFile(dir.file("part.txt"), text);
      Fields f = body ? Fields({{"Subject", "x"}, {"Content-Type", "text/plain", {{"charset", c.charset}}}})
                      : Fields({{"Content-Type", "text/plain", {{"name", "notes.txt"}, {"charset", c.charset}}}});
      int h = open(p);
      char trig = 9;
      int idx = 9;
      int32_t st = FX_OK;
      vxfx_scanContentF(h, body, f.list, dir.file("part.txt").c_str(), nullptr, &trig, &idx, &st, nullptr);
      EXPECT_EQ(st, FX_OK);
      // The status alone proves little here, since a torn word also gives a success; the outcome
      // word tells whether it was found.
      EXPECT_EQ(close(h)[0], 1u);
    }
  }
}

// A part file that opens but cannot be read (here a directory: every read
// fails) is not taken for an empty part.
TEST_F(Engine, APartThatCannotBeReadIsNotPassed) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  Policy p;
  p.add(content(0x40, analysis({{"invoice", 1}}, CScanPart(0, 1, 0, 1))));
  // A directory can be opened for reading, but reading from it fails, so the error shows up only
  // after the open has succeeded.
  mkdir(dir.file("part.dir").c_str(), 0700);
  for (const char* charset : {"utf-8", "iso-8859-1"}) {
    for (char body : {1, 0}) {
      SCOPED_TRACE(std::string(charset) + (body ? " body" : " attachment"));
      Fields f = body ? Fields({{"Subject", "x"}, {"Content-Type", "text/plain", {{"charset", charset}}}})
                      : Fields({{"Content-Type", "text/plain", {{"name", "notes.txt"}, {"charset", charset}}}});
      int h = open(p);
      char trig = 9;
      int idx = 9;
      int32_t st = FX_OK;
      vxfx_scanContentF(h, body, f.list, dir.file("part.dir").c_str(), nullptr, &trig, &idx, &st, nullptr);
      EXPECT_LT(st, 0);
      close(h);
    }
  }
  std::string out;
  runCommand("find " + shq(dir.file("temp")) + " -type f", &out);
  EXPECT_EQ(out, "");
}

TEST_F(Engine, ContentConversionAndPositions) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  CFilterDispatcher& d = *pGlobalDisp;
  // converted tells whether ConvertContent2UTF8 made new media for the text, tokenise whether the
  // text is to be scanned in token form. The two are independent: UTF-8 in memory stays as it is
  // and is still tokenised.
  struct Case {
    const char* name;
    const char* charset;
    bool file;
    std::string text;
    bool converted, tokenise;
    std::string result;  // "" when not converted
  };
  std::string sjis, euc;
  // The octal escapes are the UTF-8 bytes of three Japanese characters; iconv turns them into the
  // two encodings, which are then passed under a wrong label.
  ASSERT_EQ(runCommand("printf '\\346\\227\\245\\346\\234\\254\\350\\252\\236\\n' | iconv -f utf-8 -t shift_jis", &sjis), 0);
  ASSERT_EQ(runCommand("printf '\\346\\227\\245\\346\\234\\254\\350\\252\\236\\n' | iconv -f utf-8 -t euc-jp", &euc), 0);
  // As UTF-16 this line takes 6,000 bytes, more than one read block of 4,096.
  std::string longLine(3000, 'x');
  // Latin-1 text as UTF-16 units; a line-feed unit is not a line feed byte.
  auto u16 = [](const std::string& latin1, bool big) {
    std::string out;
    for (char c : latin1) out += big ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  // The expected results differ by kind of media. Text converted in memory loses trailing blanks
  // and empty lines and ends each line in a line feed, so "x\ny" gains a final one. Text converted
  // through a file keeps its line ends: "\r\n" stays and "z" gets nothing added. The two
  // mislabelled Japanese texts must come out right in spite of their labels.
  const Case cases[] = {
      {"utf-16le in memory", "utf-16le", false, "\xff\xfe" + u16("caf\xe9  \r\n\r\nend\n", false), true, true,
       "caf\xc3\xa9\nend\n"},
      {"utf-16be in memory", "utf-16be", false, u16("x\ny", true), true, true, "x\ny\n"},
      {"utf-16 without a mark is big-endian", "utf-16", false, u16("ok\n", true), true, true, "ok\n"},
      {"utf-16 with a little-endian mark as a file", "utf-16", true, "\xff\xfe" + u16("a\r\n\xe9\n", false), true,
       true, "a\r\n\xc3\xa9\n"},
      {"utf-16be as a file", "utf-16be", true, u16(longLine + "\nz", true), true, true, longLine + "\nz"},
      {"7-bit latin-1 in memory", "iso-8859-1", false, "plain text\n", false, false, ""},
      {"7-bit latin-1 as a file", "iso-8859-1", true, "plain text\n", true, true, "plain text\n"},
      {"utf-8 in memory", "utf-8", false, "caf\xc3\xa9\n", false, true, ""},
      {"latin-1 lines trimmed", "iso-8859-1", false, "caf\xe9  \n\n\r\nend\t\n", true, true, "caf\xc3\xa9\nend\n"},
      {"shift_jis labelled iso-2022-jp", "iso-2022-jp", false, sjis, true, true, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n"},
      {"euc-jp labelled shift_jis", "shift_jis", false, euc, true, true, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\n"},
      {"a 3,000-byte line of a file", "iso-8859-1", true, longLine + "\xe9\n", true, true, longLine + "\xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir.file("part.txt");
    writeFile(src, c.text);
    // A block with no zero byte after it: nothing past it is read.
    char* block = static_cast<char*>(std::malloc(c.text.size()));
    std::memcpy(block, c.text.data(), c.text.size());
    std::unique_ptr<CMediaBase> in(c.file ? static_cast<CMediaBase*>(new CFileMedia(src.c_str()))
                                          : new CMemoryMedia(block, c.text.size()));
    bool converted = false, tokenise = false;
    CMediaBase* out = d.ConvertContent2UTF8(in.get(), cString(c.charset), converted, tokenise);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(converted, c.converted);
    EXPECT_EQ(tokenise, c.tokenise);
    std::string got;
    std::string made;
    if (out->GetMediaType() == FX_MEDIA_MEMORY) {
      got.assign(static_cast<CMemoryMedia*>(out)->GetAddress() ? static_cast<const char*>(static_cast<CMemoryMedia*>(out)->GetAddress()) : "", out->GetMediaSize());
    } else {
      // Name and contents are taken while the media exists; the sentry below ends its life, and
      // with a converted part the file goes too.
      made = out->GetMediaName();
      got = readFile(made);
    }
    if (c.converted) {
      EXPECT_EQ(got, c.result);
    }
    { CMediaSentry holder(out, converted); }
    if (!made.empty() && made != src) {
      EXPECT_NE(access(made.c_str(), F_OK), 0);  // the "utf" file is gone
    }
    std::free(block);
  }
  // A byte above 7 bits, so the charset really has to be looked up. Plain 7-bit text can be left
  // unconverted, as one case above shows, and would then say nothing about the unknown name.
  char high[1] = {'\xe9'};
  CMemoryMedia bad(high, 1);
  bool cv, tk;
  EXPECT_THROW(
      {
        CMediaBase* m = d.ConvertContent2UTF8(&bad, cString("no-such-charset-x"), cv, tk);
        delete m;
      },
      CFxError);
}

TEST_F(Engine, AResetUnderAnOpenMessageChangesNothingItUses) {
  ini("");
  ASSERT_EQ(start(true), FX_OK);
  // A rule database of the spam filter's own, written from a small policy that looks for "prize".
  // It is imported separately from the global databases.
  std::string own = dir.file("own.ini");
  {
    Policy o;
    o.add(content(0x60, analysis({{"prize", 1}}, CScanPart(0, 1, 0, 1))), "Prize");
    writeFile(own, treeToIni(o.root));
  }
  Policy p;
  p.add(content(0x40, analysis({{"invoice", 1}}, bodyOnly())));
  p.add(spamFilter(0x41, 1, 1, ""));
  p.add(spamFilter(0x42, 0, 0, own.c_str()));
  p.add(typeFilter(0x43, 1, {"EXE"}, 1));
  Fields body({{"Subject", "offer"}, {"Content-Type", "text/plain", {{"charset", "utf-8"}}}});
  Fields exe = attachmentFields("setup.exe");
  std::string mz = "MZ" + std::string(100, '\x90');
  // Sends the same message each time, optionally with a reset between the body and the attachment,
  // and returns notices, events and outcome words as one string for comparison.
  auto run = [&](bool reset) {
    int h = open(p);
    EXPECT_EQ(scan(h, 1, body, "the invoice\nKIVO SPAM TEST 1f4e\nwin a prize\n"), FX_OK);
    if (reset) {
      tagFxSRoot* extra = fxCreateARoot();
      tagFxSFolder* f = fxAddAFolder(fxGetTheFolder(extra, "fxreg"), "f_vec_strSpamList");
      // The reset loads one database while the message was opened with two, so the engine's tables
      // really change under the open message.
      fxAddAString(f, "sz_000", FX_BIN_DIR "/VX_AntiSpam.1");
      int32_t st = FX_OK;
      vxfx_reset(&g, extra, &st);
      EXPECT_EQ(st, FX_OK);
      fxDeleteARoot(extra);
    }
    char trig = 0;
    int idx = -1;
    EXPECT_EQ(scan(h, 0, exe, mz, &trig, &idx), FX_OK);
    EXPECT_EQ(idx, 3);
    std::string n = notices(h);
    tagFxSActionInfo** ev = nullptr;
    uint32_t count = 0;
    int32_t st = FX_OK;
    vxfx_queryEvents(h, &ev, &count, &st, nullptr);
    for (uint32_t i = 0; i < count; ++i)
      n += std::to_string(ev[i]->eOutcome) + "/" + std::to_string(ev[i]->iSettingIdx) + "/" + ev[i]->szDetail + ";";
    std::vector<uint32_t> w = close(h);
    for (uint32_t x : w) n += std::to_string(x);
    return n;
  };
  std::string plain = run(false);
  // The content filter, both spam filters and the type filter.
  EXPECT_EQ(plain.substr(plain.size() - 10), "1111000000") << plain;
  // This message also takes its policy from the cache filled by the first run, so equality covers
  // both the cached policy and the reset.
  std::string cachedReset = run(true);
  EXPECT_EQ(cachedReset, plain);
}

TEST_F(Engine, PositionsLocksAndTheWinmailRule) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  // A header field of two lines of three words: line 2, word 12, in both forms.
  Policy p;
  p.add(content(0x40, analysis({{"alpha .NEAR. beta", 1}}, CScanPart(1, 1, 0, 0), 1, " ", {"Subject"})));
  p.add(typeFilter(0x41, 0, {}, 1));  // every attachment, stripped
  int h = open(p);
  CClassifyInfo* info = pGlobalHandleMgr->GetClassifyInfoByHandle(h);
  ASSERT_NE(info, nullptr);
  CFilterDispatcher& d = *pGlobalDisp;
  // A result map of the test's own. What the direct calls below find goes into it and not into the
  // message's outcome.
  CLexResultMap map;
  pGlobalSettingExt->GenLexResultMap(info->Settings(), map, FX_PART_HEADER);
  const InfoIdMapPair& bundle = *info->m_pSettingBundle;
  CFilterDispatcher::Target t{FX_TARGET_POLICY, &bundle.first, &bundle.second.first, info->m_pKeywordHash.get(),
                              &map, nullptr, -1};
  // Both forms of the scan have to give the same positions. The map is emptied after each round so
  // that matches of the first do not count for the second.
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "token form" : "text form");
    // Carried from line to line by the calls; started afresh for each form.
    FxPositions pos{{0, tagMatchInfo{0, 0}}};
    CTokenParser parser("", 0, "", false, false);
    CUtf8Converter conv("utf-8");
    for (const char* line : {"one two alpha", "beta five six"}) {
      if (token) {
        parser.ResetContent(line, std::strlen(line), true);
        d.ScanningOneLine(*info, t, parser, conv, pos, 0, FX_PART_HEADER, true, true);
      } else {
        d.ScanningOneLine(*info, t, line, std::strlen(line), pos, 0, FX_PART_HEADER, true, true);
      }
    }
    // Each three-word line moves the word count on by six here, so the second line starts at word
    // 7 and the total is 12, not 6.
    EXPECT_EQ(pos[0].nLine, 2);
    EXPECT_EQ(pos[0].nWord, 12);
    CKwordOccrVect* cell = map.GetResultEntity(0, 0, 0);
    ASSERT_NE(cell, nullptr);
    // The .NEAR. expression leaves one entry per operand, first "alpha" and then "beta"; the
    // distance is judged from their word numbers.
    ASSERT_EQ(cell->size(), 2u);
    EXPECT_EQ((*cell)[0].m_vecMatch.back().nWord, 3);  // alpha
    EXPECT_EQ((*cell)[1].m_vecMatch.back().nWord, 7);  // beta: 6 after the first line, then the first word
    EXPECT_EQ((*cell)[1].m_vecMatch.back().nLine, 1);
    map.ClearResult();
  }

  // .NEAR. across a line end of the body; one scan call's locks.
  g_fLockOp = recordLock;
  takeLockCalls();
  Fields body({{"Subject", "x"}, {"Content-Type", "text/plain", {{"charset", "iso-8859-1"}}}});
  EXPECT_EQ(scan(h, 1, body, "first alpha\nbeta last\n"), FX_OK);
  std::string locks = takeLockCalls();
  // Each recorded call is seven characters long: 21 characters are the first three calls, and the
  // last seven are the release of lock 0. The calls in between are left open.
  EXPECT_EQ(locks.substr(0, 21), "(1,0,2)(1,1,4)(1,1,5)");
  EXPECT_EQ(locks.substr(locks.size() - 7), "(1,0,3)");
  EXPECT_EQ(scan(99, 1, body, "x"), FX_E_UNKNOWN_HANDLE);
  EXPECT_EQ(takeLockCalls(), "(1,0,2)(1,1,4)(1,1,5)(1,0,3)");  // also when the scan fails
  g_fLockOp = nullptr;

  // winmail.dat: passed over only when empty and named exactly so.
  char trig = 0;
  int idx = -1;
  Fields winmail = attachmentFields("winmail.dat");
  EXPECT_EQ(scan(h, 0, winmail, "", &trig, &idx), FX_OK);
  EXPECT_EQ(idx, -1);
  // With contents, the same name is an ordinary attachment and setting 1 takes it.
  EXPECT_EQ(scan(h, 0, winmail, "TNEF content", &trig, &idx), FX_OK);
  EXPECT_EQ(idx, 1);
  Fields upper = attachmentFields("WINMAIL.DAT");
  idx = -1;
  EXPECT_EQ(scan(h, 0, upper, "", &trig, &idx), FX_OK);
  EXPECT_EQ(idx, 1);
  // Word 0 can come only from the body sent through scan(): "alpha" ends its first line and "beta"
  // begins the second.
  EXPECT_EQ(close(h)[0], 1u);
}

// Without separators of its own a filter still splits words at blanks, in
// the token form as in the text form: a keyword between blanks is found.
TEST_F(Engine, BlanksSeparateWordsInBothFormsWithoutSeparators) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  Policy p;
  // The keyword is three Japanese characters in UTF-8, and the empty string leaves the filter
  // without separators of its own.
  p.add(content(0x40, analysis({{"\xe8\xab\x8b\xe6\xb1\x82\xe6\x9b\xb8", 1}}, CScanPart(1, 1, 0, 0), 1, "",
                               {"Subject"})));
  int h = open(p);
  CClassifyInfo* info = pGlobalHandleMgr->GetClassifyInfoByHandle(h);
  ASSERT_NE(info, nullptr);
  CFilterDispatcher& d = *pGlobalDisp;
  CLexResultMap map;
  pGlobalSettingExt->GenLexResultMap(info->Settings(), map, FX_PART_HEADER);
  const InfoIdMapPair& bundle = *info->m_pSettingBundle;
  CFilterDispatcher::Target t{FX_TARGET_POLICY, &bundle.first, &bundle.second.first, info->m_pKeywordHash.get(),
                              &map, nullptr, -1};
  // A blank before the keyword and a tab after it; both have to end a word.
  const char* line = "a \xe8\xab\x8b\xe6\xb1\x82\xe6\x9b\xb8\tb";
  for (bool token : {false, true}) {
    SCOPED_TRACE(token ? "token form" : "text form");
    FxPositions pos{{0, tagMatchInfo{0, 0}}};
    CTokenParser parser("", 0, "", false, false);
    CUtf8Converter conv("utf-8");
    if (token) {
      parser.ResetContent(line, std::strlen(line), true);
      d.ScanningOneLine(*info, t, parser, conv, pos, 0, FX_PART_HEADER, true, false);
    } else {
      d.ScanningOneLine(*info, t, line, std::strlen(line), pos, 0, FX_PART_HEADER, true, false);
    }
    // Three words on the line give a count of three, with the keyword as word 2. The last argument
    // is false here, and the line adds no more than its words.
    EXPECT_EQ(pos[0].nWord, 3);
    CKwordOccrVect* cell = map.GetResultEntity(0, 0, 0);
    ASSERT_NE(cell, nullptr);
    ASSERT_EQ(cell->size(), 1u);
    EXPECT_EQ((*cell)[0].m_vecMatch.back().nWord, 2);
    map.ClearResult();
  }
  close(h);
}

TEST_F(Engine, EightProcessesStartingAtOnce) {
  ini("AntiSpamCaseSensitive=no\n[QORE]\nNumLimitOfExtraction=50\n");
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = fork();
    // The child leaves through _exit, which skips the destructors and the fixture's TearDown;
    // otherwise the first child to finish could remove the directory its siblings still use. Its
    // exit code carries the result of the start-up.
    if (pid == 0) _exit(start() == FX_OK ? 0 : 1);
    kids.push_back(pid);
  }
  // All children are waited for before the file is read, so no write can still be under way.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text = readFile(dir.file("VxFltx.ini"));
  EXPECT_NE(text.find("Home=" + home + "\n"), std::string::npos) << text;
  // The first and the last "Home=" are the same place, so there is exactly one. Each start-up
  // writes this line, and eight at once must neither repeat it nor lose the settings that were
  // there before.
  EXPECT_EQ(text.find("Home="), text.rfind("Home=")) << text;
  EXPECT_NE(text.find("AntiSpamCaseSensitive=no"), std::string::npos) << text;
  EXPECT_NE(text.find("NumLimitOfExtraction=50"), std::string::npos) << text;
  EXPECT_NE(text.find("[QORE]"), std::string::npos) << text;
}

// A document embedded in an office document is judged with it: the word
// stands only in the text of the object inside the word-processor file.
TEST_F(Engine, TheTextOfAnEmbeddedDocumentIsJudged) {
  ini("");
  ASSERT_EQ(start(), FX_OK);
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_TRUE(src);
  Policy p;
  p.add(content(0x40, analysis({{"inner", 1}}, CScanPart(0, 0, 0, 1)), 1));
  const std::string doc = std::string(src) + "/dockit/filters/words/tests/fixtures/object.doc";
  // The part is announced as report.doc while the file on disk has another name; the header field
  // is what supplies the attachment's name.
  Fields f = attachmentFields("report.doc");
  int h = open(p);
  char trig = 9;
  int idx = 9;
  int32_t st = FX_OK;
  vxfx_scanContentF(h, 0, f.list, doc.c_str(), nullptr, &trig, &idx, &st, nullptr);
  EXPECT_EQ(st, FX_OK);
  // The keyword was asked for in attachments only, and the filter strips, so the flag shows that
  // the embedded text was reached.
  EXPECT_EQ(trig, 1);
  close(h);
}
