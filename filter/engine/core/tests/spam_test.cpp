// Spam rule databases made as the product's are (the text zipped, then
// protected under a key) and loaded into the engine's tables, rolled back,
// imported and checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fx_extractor.h"
#include "fx_lock.h"
#include "fx_policy_cache.h"
#include "fx_spam.h"
#include "fx/fx_debug.h"
#include "fx/fx_des.h"
#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_qore.h"
#include "policy_util.h"
#include "../../foundation/tests/test_util.h"

using namespace fxtest;

namespace {

// Drives CSpamFileProcessor with files built in a temporary directory: a script turns rule text
// into a protected database, and a load must publish its result through globals such as
// g_pairSpamInfoIdMap, g_hashSpamInfo and g_pAhoScan. Those globals outlive a test, so the fixture
// resets them before and after. The tests follow a file through loading, the validity check, the
// step back to lower version numbers and the import made while settings are extracted, comparing
// exact error numbers as well as success.
const char kKey[] = "TestKey1";

class SpamDb : public ::testing::Test {
 protected:
  // The key file goes into the directory g_strFxHome names, where unprotecting looks for it unless
  // an INI names another.
  void SetUp() override {
    CFileHandler::m_strTempPath = dir.file("temp").c_str();
    ASSERT_TRUE(g_objDynamicQore.InitDynamicQore(""));
    g_strFxHome = (dir.path() + "/").c_str();
    writeFile(dir.file("VxFltx.key"), kKey);
    CSpamFileProcessor::ResetTables(false);
  }
  // The tables are emptied while the dynamic Qore is still up, the reverse of SetUp. g_fLockOp is
  // cleared because one test installs a recorder that later tests must not inherit.
  void TearDown() override {
    CSpamFileProcessor::ResetTables(false);
    g_strFxHome = "";
    g_fLockOp = nullptr;
    g_objDynamicQore.UninitDynamicQore();
  }
  // A protected database holding the text.
  std::string make(const std::string& name, const std::string& text, const char* key = kKey) {
    // Each text gets its own number, so several databases can be made in one test without sharing
    // a source file.
    std::string src = dir.file("src-" + std::to_string(++m_count) + ".txt");
    writeFile(src, text);
    std::string out = dir.file(name), log;
    // EXPECT is used because ASSERT needs a function returning void. The script's error output is
    // merged into log and shown on failure.
    EXPECT_EQ(runCommand("python3 " + shq(FX_MKSPAMDB) + " " + shq(src) + " " + shq(out) + " " + shq(key) + " 2>&1", &log),
              0)
        << log;
    return out;
  }
  // The text protected without the archive around it.
  std::string protectPlain(const std::string& name, const std::string& text) {
    std::string src = dir.file("plain-" + name);
    writeFile(src, text);
    std::string out = dir.file(name);
    // Exactly 8 key bytes are read, so kKey may not become shorter. The result unprotects
    // correctly but holds no archive, which separates that failure from a wrong key.
    EXPECT_TRUE(fxDesEncrypt(src.c_str(), out.c_str(), reinterpret_cast<const unsigned char*>(kKey), false));
    return out;
  }
  // Nothing unpacked stays behind.
  void expectTempEmpty() {
    std::string out;
    runCommand("find " + shq(dir.file("temp")) + " -type f", &out);
    EXPECT_EQ(out, "");
  }
  TempDir dir;
  int m_count = 0;
};

// A rule database: a content filter reading whole attachments and a
// standard filter.
std::string ruleText(const char* word = "lottery") {
  // The word sits in the content filter, so a changed word tells two databases apart by lookup.
  // The content filter is added first and the standard one second; later checks rely on that order
  // and on the count of 2.
  Policy p;
  p.add(content(0x10, analysis({{word, 1}}, everywhere())), "Kw");
  p.add(standard(0x20, analysis({{"winner", 1}}, headerOnly(), 1, " ", {"Subject"}), analysis({}, bodyOnly(), 0),
                 analysis({}, bodyOnly(), 0)),
        "Std");
  return treeToIni(p.root);
}

bool hashHas(const CKeywordHash& h, uint8_t field, const char* word) {
  std::vector<SLookupKey> keys;
  // The keys found are dropped; only the yes or no counts.
  return h.lookupEntity(0, field, word, word, keys, std::strlen(word));
}

}  // namespace

TEST_F(SpamDb, RuleDatabaseAndContentListLoad) {
  // The name only contains VX_AntiSpam and does not begin with it, so the text is read as rules
  // and not as a pattern list.
  std::string db = make("myVX_AntiSpam", ruleText());
  std::shared_ptr<InfoIdMapPair> before = g_pairSpamInfoIdMap;
  ASSERT_TRUE(CSpamFileProcessor::LoadSpamListFile(db.c_str()));
  ASSERT_EQ(g_pairSpamInfoIdMap->first.size(), 2u);
  EXPECT_TRUE(hashHas(*g_hashSpamInfo, 1 << 6, "lottery"));
  EXPECT_TRUE(hashHas(*g_hashSpamInfo, 0, "winner"));
  // The content filter looks everywhere, so attachments are needed, without a size limit and
  // without skipping their content.
  EXPECT_EQ(g_spamAttachNeedToBeScanned, 1u);
  EXPECT_EQ(g_spamScanSize, 0xFFFFFFFFu);
  EXPECT_FALSE(g_spamSkipAttachContent);
  EXPECT_TRUE(before->first.empty());  // what was held before is untouched
  expectTempEmpty();

  // A second good database replaces the first; a message holding the first keeps it.
  std::shared_ptr<InfoIdMapPair> held = g_pairSpamInfoIdMap;
  std::shared_ptr<CKeywordHash> heldHash = g_hashSpamInfo;
  ASSERT_TRUE(CSpamFileProcessor::LoadSpamListFile(make("rules.2", ruleText("jackpot")).c_str()));
  EXPECT_TRUE(hashHas(*g_hashSpamInfo, 1 << 6, "jackpot"));
  // A load replaces the tables and does not merge into them.
  EXPECT_FALSE(hashHas(*g_hashSpamInfo, 1 << 6, "lottery"));
  EXPECT_TRUE(hashHas(*heldHash, 1 << 6, "lottery"));
  EXPECT_EQ(held->first.size(), 2u);

  // A failed load leaves the last good one in force.
  Policy bad;
  bad.add(spamFilter(0x30, 1, 0, ""), "Spam");
  EXPECT_FALSE(CSpamFileProcessor::LoadSpamListFile(make("rules.3", treeToIni(bad.root)).c_str()));
  EXPECT_TRUE(hashHas(*g_hashSpamInfo, 1 << 6, "jackpot"));
  // The scan size must survive along with the tables: a refused database may not change only some
  // of the globals.
  EXPECT_EQ(g_spamScanSize, 0xFFFFFFFFu);

  // Content-scan lists add their patterns to the automaton, whatever the names' case.
  for (const char* name : {"VX_AntiSpam.3", "vx_antispam_x"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(CSpamFileProcessor::IsForContnetScan(name));
    // The pattern contains the list's name, so each list adds a different one and the search below
    // can tell which matched.
    ASSERT_TRUE(CSpamFileProcessor::LoadSpamListFile(make(name, std::string("pattern ") + name + "\n").c_str()));
  }
  // Only the start of the last path component decides, ignoring case, and a backslash separates
  // too. Here "my" stands in front; vx_antispa is one letter short.
  EXPECT_FALSE(CSpamFileProcessor::IsForContnetScan("myVX_AntiSpam"));
  EXPECT_TRUE(CSpamFileProcessor::IsForContnetScan("c:\\db\\VX_ANTISPAM.7"));
  EXPECT_FALSE(CSpamFileProcessor::IsForContnetScan("vx_antispa"));
  KEYWORD_MATCH_SET* set = nullptr;
  g_pAhoScan->AhoCorasickStringSearch("see pattern vx_antispam_x here", false, false, &set);
  ASSERT_NE(set, nullptr);
  EXPECT_STREQ(set->pKeyword, "pattern vx_antispam_x");
  // The caller owns the match set and hands it back here.
  CAhoCorasickImp::FreeKeywordMatchSet(set);
  EXPECT_EQ(g_contentAttachNeedToBeScanned, 0u);
  // An empty or null path counts as success with nothing to load, so blank list entries do not
  // stop a start.
  EXPECT_TRUE(CSpamFileProcessor::LoadSpamListFile(""));
  EXPECT_TRUE(CSpamFileProcessor::LoadSpamListFile(nullptr));
  expectTempEmpty();
}

TEST_F(SpamDb, FilesThatDoNotLoad) {
  std::string good = make("good.1", ruleText());
  std::string cut = dir.file("cut.1");
  // A protected file is 1 + 8k bytes long; without its last 3 bytes it no longer is, so it is
  // refused.
  writeFile(cut, readFile(good).substr(0, readFile(good).size() - 3));
  std::string count = dir.file("count.1");
  std::string c = readFile(good);
  // Byte 0 says how many bytes of the last 8-byte block count, so 9 is impossible even though the
  // file's length still fits.
  c[0] = 9;
  writeFile(count, c);
  Policy withSpam;
  withSpam.add(spamFilter(0x30, 1, 0, ""), "Spam");
  struct Case {
    const char* name;
    std::string path;
    uint32_t error;
  };
  // The numbers separate the stages: 0x18 the file cannot be opened, 0x1309 unprotecting or
  // unpacking fails, 0x1305 the unpacked text is refused.
  const Case cases[] = {
      {"missing", dir.file("none.1"), 0x18},
      {"a directory", dir.path(), 0x18},
      {"decrypts to plain text", protectPlain("plain.1", ruleText()), 0x1309},
      {"another key", make("other.1", ruleText(), "OtherKey"), 0x1309},
      {"a cut block", cut, 0x1309},
      {"count byte above 8", count, 0x1309},
      {"an anti-spam folder inside", make("spam.1", treeToIni(withSpam.root)), 0x1305},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint32_t err = 0;
    try {
      // One failure is seen three ways: this call throws, LoadSpamListFile returns false, and
      // CheckSpamFileValidity gives a status word, 0x1309 becoming 0x81D11309. Were nothing
      // thrown, err would stay 0 and match no case.
      CSpamFileProcessor::ProcessSpamListFile(k.path.c_str());
    } catch (const CFxError& e) {
      err = e.GetErrorNumber();
    }
    EXPECT_EQ(err, k.error);
    EXPECT_FALSE(CSpamFileProcessor::LoadSpamListFile(k.path.c_str()));
    EXPECT_EQ(CSpamFileProcessor::CheckSpamFileValidity(k.path.c_str()), FX_STATUS(k.error));
  }
  EXPECT_TRUE(g_pairSpamInfoIdMap->first.empty());
  expectTempEmpty();

  // Without a key file nothing unprotects.
  unlink(dir.file("VxFltx.key").c_str());
  // The key is read again for each check, not remembered: the cases above unprotected files with
  // it, and removing the file is enough to fail this one.
  EXPECT_EQ(CSpamFileProcessor::CheckSpamFileValidity(good.c_str()), FX_STATUS(0x1309));
  // The key file the INI names.
  writeFile(dir.file("other.key"), kKey);
  // The name has no directory and is found under g_strFxHome.
  writeFile(dir.file("VxFltx.ini"), "[fx_core]\nSpamDBKeyFile=other.key\n");
  EXPECT_EQ(CSpamFileProcessor::CheckSpamFileValidity(good.c_str()), FX_STATUS_OK);
}

TEST_F(SpamDb, ValidityOfListsRulesAndTheBuildsDatabases) {
  Policy empty;
  struct Case {
    const char* name;
    std::string path;
    int32_t status;
  };
  // The name picks the check. A VX_AntiSpam list may hold odd bytes or nothing at all, while other
  // names need rules that parse and contain a folder. Both kinds must be archives.
  const Case cases[] = {
      {"content-scan list", make("VX_AntiSpam.2", "one\n\x01\x02 anything\n"), FX_STATUS_OK},
      {"empty content-scan list", make("VX_AntiSpam.4", ""), FX_STATUS_OK},
      {"good rule database", make("VX_Orvane$SE.2", ruleText()), FX_STATUS_OK},
      {"malformed rule database", make("VX_Orvane$SE.3", "[fxreg\\x]\n\"a\"=dword:1\n"), FX_STATUS(0x1305)},
      {"rule text without a folder", make("rules.9", "nothing here\n"), FX_STATUS(0x1305)},
      {"not an archive", protectPlain("VX_AntiSpam.5", "a\n"), FX_STATUS(0x1309)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CSpamFileProcessor::CheckSpamFileValidity(k.path.c_str()), k.status);
  }
  EXPECT_EQ(g_pAhoScan->PatternCount(), 0u);  // a check loads nothing
  expectTempEmpty();

  // The build's databases under the build's key file.
  g_strFxHome = FX_BIN_DIR "/";
  for (const char* name : {"VX_AntiSpam.1", "VX_Orvane$SE.1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CSpamFileProcessor::CheckSpamFileValidity((std::string(FX_BIN_DIR "/") + name).c_str()), FX_STATUS_OK);
  }
  struct stat st;
  ASSERT_EQ(stat(FX_BIN_DIR "/VxFltx.key", &st), 0);
  // The mask drops the file type bits; only the owner may read or write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(CSpamFileProcessor::LoadSpamListFile(FX_BIN_DIR "/VX_Orvane$SE.1"));
  EXPECT_EQ(g_pairSpamInfoIdMap->first.size(), 1u);
}

TEST_F(SpamDb, RollBackToOlderVersions) {
  std::string rules = ruleText();
  make("db.3", rules);
  // Version 2 is left out on purpose: the search going down from 5 must stop at 3, so db.2 may not
  // appear in the trace.
  make("db.1", rules);
  writeFile(dir.file("bad.2"), "not protected");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    bool starts;
    std::vector<std::string> trace;  // in order
    std::vector<std::string> absent;
  };
  // The version is the number after the dot in the last path component, lowered by one for each
  // try. From db.5 it tries 4, then 3; from version 1 nothing lower remains.
  const Case cases[] = {
      {"5 and 4 fail, 3 loads",
       {"", dir.file("db.5")},
       true,
       {"roll back to " + dir.file("db.4"), "fail to roll back " + dir.file("db.4"), "roll back to " + dir.file("db.3")},
       {"fail to roll back " + dir.file("db.3"), "db.2"}},
      {"version 1 fails at once", {dir.file("bad.1")}, false, {}, {"roll back"}},
      {"no dot fails at once", {dir.file("nodot")}, false, {}, {"roll back"}},
      {"a dot in a directory is no version", {dir.file("v.3/nodot")}, false, {}, {"roll back"}},
      {"no older version loads", {dir.file("bad.2")}, false, {"roll back to " + dir.file("bad.1")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // InitDebug makes the log once per process, so each case needs a process of its own. The
    // verdict comes back as the returned bool, which is why every check is also folded into ok.
    EXPECT_TRUE(inChild([&] {
      if (chdir(dir.path().c_str()) != 0) return false;
      writeFile("trace.ini", "[debug]\nlog_path=./trace.log\n");
      // The cases share one directory, and lines left by an earlier case could satisfy this one.
      unlink("trace.log");
      InitDebug("./trace.ini");
      SetFlag(1, 50);
      Policy g;
      tagFxSFolder* lists = fxAddAFolder(g.top, "f_vec_strSpamList");
      int i = 0;
      for (const std::string& p : c.paths) fxAddAString(lists, ("sz_" + std::to_string(i++)).c_str(), p.c_str());
      uint32_t err = 0;
      try {
        CSpamFileProcessor::LoadGlobalSpamLists(g.root);
      } catch (const CFxError& e) {
        err = e.GetErrorNumber();
      }
      std::string log = readFile("trace.log");
      // A start that should fail must fail with 0x1302, not with just any error.
      bool ok = (err == 0) == c.starts && (c.starts || err == 0x1302);
      EXPECT_TRUE(ok) << std::hex << err;
      size_t at = 0;
      for (const std::string& t : c.trace) {
        // Searching from the previous hit enforces the order. After a miss the position stays, so
        // the remaining lines are still looked for.
        size_t f = log.find("[SpamDB roll back] " + t, at);
        EXPECT_NE(f, std::string::npos) << t << "\n" << log;
        ok = ok && f != std::string::npos;
        at = f == std::string::npos ? at : f;
      }
      for (const std::string& t : c.absent) {
        EXPECT_EQ(log.find(t), std::string::npos) << t << "\n" << log;
        ok = ok && log.find(t) == std::string::npos;
      }
      if (c.starts) ok = ok && g_pairSpamInfoIdMap->first.size() == 2;
      return ok;
    }));
  }
}

TEST_F(SpamDb, AttachmentNeedOfARecordList) {
  CContentFilterInfo whole = content(1, analysis({{"x", 1}}, everywhere()));
  CSizeFilterInfo size15 = sizeFilter(2, 1, CSizeThreshold(1, 0, 5000));  // 15 KB
  CSizeFilterInfo size1 = sizeFilter(3, 1, CSizeThreshold(1, 1, 100));    // 1 KB
  CContentFilterInfo bodyOnlyFilter = content(4, analysis({{"x", 1}}, bodyOnly()));
  struct Case {
    const char* name;
    std::vector<CSettingBase*> records;
    bool skipIn;
    int need;
    uint32_t kb;
    bool skipOut;
  };
  // Sizes combine to the largest, 1 and 15 giving 15. A whole-attachment filter overrides them
  // with 0xFFFFFFFF and clears the skip flag, which is otherwise left as it came in.
  const Case cases[] = {
      {"none", {}, true, 0, 0, true},
      {"largest of the sizes", {&size1, &size15, &bodyOnlyFilter}, true, 1, 15, true},
      {"whole attachments win", {&size15, &whole, &size1}, true, 1, 0xFFFFFFFFu, false},
      {"skipContent is never set", {&size15}, false, 1, 15, false},
      {"not a filter record", {&whole.fBasicInfo}, true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at 77 shows that the size is written even when the result is 0.
    uint32_t kb = 77;
    bool skip = c.skipIn;
    EXPECT_EQ(CSpamFileProcessor::QueryAttachNeedToBeScanned(c.records, kb, skip), c.need);
    EXPECT_EQ(kb, c.kb);
    EXPECT_EQ(skip, c.skipOut);
  }
}

TEST_F(SpamDb, OwnDatabaseImportedOncePerStartUp) {
  std::string plain = dir.file("own.ini");
  writeFile(plain, ruleText("casino"));
  std::string prot = make("own.db", ruleText("bingo"));
  g_fLockOp = recordLock;
  // An own database may be plain rule text or a protected archive; both must import alike.
  for (const std::string& path : {plain, prot}) {
    SCOPED_TRACE(path);
    CSpamFileProcessor::ResetTables(false);
    Policy p;
    p.add(spamFilter(0x40, 0, 0, path.c_str()), "A");
    p.add(content(0x50, analysis({{"x", 1}}, bodyOnly())), "C");
    p.add(spamFilter(0x40, 0, 0, path.c_str()), "B");
    InfoIdMapPair bundle;
    CSettingExtractor ex(false);
    takeLockCalls();
    ASSERT_TRUE(ex.GetSettingList(p.root, bundle.first));
    // One pair of calls for each spam filter: the second goes through the lock too, although its
    // file is already cached.
    EXPECT_EQ(takeLockCalls(), "(1,3,4)(1,3,5)(1,3,4)(1,3,5)");
    auto a = dynamic_cast<CSpamFilterInfo*>(bundle.first[0]);
    auto b = dynamic_cast<CSpamFilterInfo*>(bundle.first[2]);
    ASSERT_TRUE(a && b && a->m_import);
    // Both filters name the same path, so they share one set of tables instead of importing it
    // twice.
    EXPECT_EQ(a->m_import, b->m_import);
    EXPECT_EQ(g_cacheImportFile.size(), 1u);
    EXPECT_TRUE(hashHas(a->m_import->hash, 1 << 6, path == plain ? "casino" : "bingo"));
    uint32_t kb = 0;
    bool skip = true;
    // The answer comes from the imported rules, whose content filter reads whole attachments.
    EXPECT_EQ(a->IfAttachNeedToScan(kb, skip), 1);
    EXPECT_EQ(kb, 0xFFFFFFFFu);
    bool need = false;
    EXPECT_TRUE(a->IfExtractTxtIsNeeded(need));
    // Its standard rules go into the message's criteria, once: the second
    // filter sharing them fails the insertion.
    FxCriteriaMap criteria;
    std::vector<CSettingBase*> one{a};
    ASSERT_TRUE(ex.AddCriteria2Map(one, criteria));
    EXPECT_EQ(criteria.size(), 1u);
    // Index 1 is the standard filter, since ruleText adds it second.
    EXPECT_EQ(criteria.begin()->first, a->m_import->pair.first[1]);
    EXPECT_THROW(ex.AddCriteria2Map(bundle.first, criteria), CFxError);
    // Emptying the cache leaves the records' tables alive.
    std::weak_ptr<FxRuleTables> w = a->m_import;
    // The weak pointer watches without owning. After the cache lets go, the two records still hold
    // the tables; deleting the records releases them.
    CSpamFileProcessor::EmptyImportCache();
    EXPECT_FALSE(w.expired());
    CSettingExtractor::DeleteSettingVect(bundle.first);
    EXPECT_TRUE(w.expired());
  }
  expectTempEmpty();

  // A missing own database fails the extraction, nothing left over.
  Policy p;
  // A good record comes first, so the failure at the second has something to discard.
  p.add(content(0x50, analysis({{"x", 1}}, bodyOnly())), "C");
  p.add(spamFilter(0x41, 0, 0, dir.file("gone.db").c_str()), "S");
  std::vector<CSettingBase*> list;
  CSettingExtractor ex(false);
  uint32_t err = 0;
  try {
    ex.GetSettingList(p.root, list);
  } catch (const CFxError& e) {
    err = e.GetErrorNumber();
  }
  EXPECT_EQ(err, 0x18u);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(g_cacheImportFile.empty());
  // The two calls take 14 characters and up to 16 are compared, so a third call would show. The
  // lock pair is complete even though the import throws.
  EXPECT_EQ(takeLockCalls().substr(0, 16), "(1,3,4)(1,3,5)");
}
