// The filter framework, setting extraction and the policy cache: policies
// written as the helper library writes them, compiled into records, keyword
// hash entries and result cells.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fx_extractor.h"
#include "fx_filter_base.h"
#include "fx_policy_cache.h"
#include "fx/dm_md5.h"
#include "fx/fx_debug.h"
#include "fx/fx_error.h"
#include "policy_util.h"
#include "../../foundation/tests/test_util.h"

using namespace fxtest;

namespace {

// Extraction that must fail: its error number, the list left empty.
uint32_t extractError(tagFxSRoot* root, std::vector<CSettingBase*>& list) {
  CSettingExtractor ex(false);
  try {
    ex.GetSettingList(root, list);
  } catch (const CFxError& e) {
    // The number is the short form, such as 0x1305. GetErrorCode, used further down, gives a full
    // 32-bit value such as 0x81D1130F.
    return e.GetErrorNumber();
  }
  // Also reached when GetSettingList merely returns false, since its result is not looked at. 0
  // means only that nothing was thrown.
  return 0;
}

// Passes the word both as written and in lower case. Keys are collected in a fresh vector and then
// replace the caller's, so a vector used for several lookups holds just the last result.
bool lookup(const CKeywordHash& h, uint16_t sep, uint8_t field, const char* word, std::vector<SLookupKey>* keys = nullptr) {
  std::vector<SLookupKey> k;
  std::string lower(word);
  for (char& c : lower) c = char(tolower(c));
  bool hit = h.lookupEntity(sep, field, word, lower.c_str(), k, lower.size());
  if (keys) *keys = k;
  return hit;
}

}  // namespace

// The maps are made by hand here, so the test decides which separator index and field number end
// up in the hash. Lookups then go by separator index, field byte and word.
TEST(FilterFramework, KeywordHashFieldBytesAndAnalysesThatAddNothing) {
  // Field 70 lands as 6: only the low six bits hold the field id.
  CContentFilterInfo hdr = content(1, analysis({{"alpha .OR. beta", 1}}, headerOnly(), 1, " ", {"Subject", "From"}));
  CExContentFilter ex;
  FxIdMapPair maps;
  maps.first[" "] = 0;
  // 70 is 64 + 6, so its low six bits give 6. The key is in lower case although the filter names
  // the field "Subject".
  maps.second["subject"] = 70;
  maps.second["from"] = 1;
  CKeywordHash hash;
  // The 4 is the setting index, which comes back in every key found.
  ASSERT_TRUE(ex.AddElement2Hash(&hdr, maps, 4, hash));
  std::vector<SLookupKey> keys;
  EXPECT_TRUE(lookup(hash, 0, 6, "alpha", &keys));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].uiSettingIdx, 4u);
  EXPECT_EQ(keys[0].uiExpIdx, 0u);
  EXPECT_EQ(keys[0].uiGroupIdx, 0u);
  EXPECT_TRUE(lookup(hash, 0, 6, "beta", &keys));
  // Both words belong to expression 0. .OR. splits it into groups, alpha 0 and beta 1.
  EXPECT_EQ(keys[0].uiGroupIdx, 1u);
  EXPECT_TRUE(lookup(hash, 0, 1, "beta"));
  EXPECT_FALSE(lookup(hash, 0, 70, "alpha"));
  // Header only: once per exported field, never for the body.
  EXPECT_FALSE(lookup(hash, 0, 1 << 6, "alpha"));
  // Two words for each of two fields.
  EXPECT_EQ(hash.size(), 4u);

  // A separator the map does not know fails the insertion.
  FxIdMapPair noSep;
  EXPECT_FALSE(ex.AddElement2Hash(&hdr, noSep, 0, hash));

  // Threshold 0: nothing in the hash, no hit recorded, even with expressions.
  CContentFilterInfo off = content(2, analysis({{"alpha", 1}}, everywhere(), 0, " ", {"Subject"}));
  CKeywordHash empty;
  ASSERT_TRUE(ex.AddElement2Hash(&off, maps, 0, empty));
  EXPECT_EQ(empty.size(), 0u);
  CLexResultMap map;
  ASSERT_TRUE(ex.GenResultMap(&off, 0, map, FX_PART_BODY));
  SLookupKey key{0, 0, 0, 0, 0};
  EXPECT_EQ(CLexJobWorker::AddResultByLexAnalysis(0, off.fLexAnalysis, 0, map, key, {1, 1}, FX_PART_BODY, true), 1);
  // The cell is made even at threshold 0. What the threshold stops is the recording, and the hit
  // is still answered with 1.
  ASSERT_NE(map.GetResultEntity(0, 0, 0), nullptr);
  EXPECT_TRUE(map.GetResultEntity(0, 0, 0)->empty());

  // Another kind's record: every operation answers false.
  std::vector<cString> out;
  // This is the address of the fBasicInfo member and not of the record around it, so the extractor
  // is handed an object that is no content filter.
  EXPECT_FALSE(ex.GetFilterLexSepVect(&hdr.fBasicInfo, out));
  CSizeFilterInfo size = sizeFilter(3, 2, CSizeThreshold(1, 0, 10));
  EXPECT_FALSE(ex.GenResultMap(&size, 0, map, FX_PART_BODY));
}

TEST(FilterFramework, HitsReachTheirCellsOnlyForTheirAnalysisAndPart) {
  CContentFilterInfo hdr = content(1, analysis({{"alpha", 1}, {"beta", 1}}, headerOnly()));
  CExContentFilter ex;
  CLexResultMap header, body;
  // Cells are made only in the map of a part the analysis reads. For this header-only filter the
  // header map gets one cell per expression and the body map stays without any.
  ASSERT_TRUE(ex.GenResultMap(&hdr, 2, header, FX_PART_HEADER));
  ASSERT_TRUE(ex.GenResultMap(&hdr, 2, body, FX_PART_BODY));
  EXPECT_NE(header.GetResultEntity(2, 0, 1), nullptr);
  EXPECT_EQ(body.GetResultEntity(2, 0, 0), nullptr);
  const CLexAnalysis& a = hdr.fLexAnalysis;
  // result and recorded are separate because 1 does not mean that a hit was stored. Three rows
  // answer 1 and store nothing, as the hit is simply not meant for this analysis. 0 is kept for a
  // part or cell that does not exist.
  struct Case {
    const char* name;
    // The first three numbers are the setting, the lexical type and the expression.
    SLookupKey key;
    uint32_t part;
    bool isMessage;
    char result;
    size_t recorded;  // occurrences in cell [2][0][1] afterwards
  };
  const Case cases[] = {
      {"header hit of the message", {2, 0, 1, 0, 0}, FX_PART_HEADER, true, 1, 1},
      {"lexical type 1 is another analysis's", {2, 1, 1, 0, 0}, FX_PART_HEADER, true, 1, 0},
      {"attachment header: not read", {2, 0, 1, 0, 0}, FX_PART_HEADER, false, 1, 0},
      {"body hit ignored", {2, 0, 1, 0, 0}, FX_PART_BODY, true, 1, 0},
      {"unknown scan part", {2, 0, 1, 0, 0}, 7, true, 0, 0},
      {"expression without a cell", {2, 0, 5, 0, 0}, FX_PART_HEADER, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header map is shared by all rows, so each one starts from empty cells.
    header.ClearResult();
    CLexResultMap& map = c.part == FX_PART_BODY ? body : header;
    EXPECT_EQ(CLexJobWorker::AddResultByLexAnalysis(2, a, 0, map, c.key, {3, 7}, c.part, c.isMessage), c.result);
    // The count is read from the header map in every row, also when the hit went to the body map.
    CKwordOccrVect* cell = header.GetResultEntity(2, 0, 1);
    ASSERT_NE(cell, nullptr);
    size_t n = 0;
    for (const CKwordOccr& o : *cell) n += o.m_vecMatch.size();
    EXPECT_EQ(n, c.recorded);
  }
  // ClearResult keeps the cells: a later hit lands without creating it again.
  header.ClearResult();
  ASSERT_NE(header.GetResultEntity(2, 0, 1), nullptr);
  EXPECT_EQ(CLexJobWorker::AddResultByLexAnalysis(2, a, 0, header, {2, 0, 1, 0, 0}, {1, 2}, FX_PART_HEADER, true), 1);
  ASSERT_EQ(header.GetResultEntity(2, 0, 1)->size(), 1u);
  EXPECT_EQ((*header.GetResultEntity(2, 0, 1))[0].m_vecMatch[0].nWord, 2);
  // Asking for a setting or lexical type that is not there gives null and does not create a cell.
  EXPECT_EQ(header.GetResultEntity(9, 0, 0), nullptr);
  EXPECT_EQ(header.GetResultEntity(2, 3, 0), nullptr);

  // The size extractor creates nothing; a standard record in the map twice throws.
  CSizeFilterInfo size = sizeFilter(3, 2, CSizeThreshold(1, 0, 10));
  CExSizeFilter sx;
  CLexResultMap none;
  // True without any cell: having no keywords is not a failure.
  EXPECT_TRUE(sx.GenResultMap(&size, 0, none, FX_PART_BODY));
  EXPECT_EQ(none.GetResultEntity(0, 0, 0), nullptr);
  CStandardFilterInfo st = standard(4, analysis({{"s", 1}}, headerOnly()), analysis({{"c", 1}}, bodyOnly()),
                                    analysis({}, everywhere()));
  CExStandardFilter stx;
  FxCriteriaMap criteria;
  // The map is keyed by the record's address, so adding the same object a second time is a
  // duplicate.
  EXPECT_TRUE(stx.AddCriteria2Map(&st, criteria));
  EXPECT_EQ(criteria.count(&st), 1u);
  try {
    stx.AddCriteria2Map(&st, criteria);
    ADD_FAILURE() << "no error";
  } catch (const CFxError& e) {
    // The constant does not fit a signed 32-bit int and is therefore unsigned. The cast gives both
    // sides the same type.
    EXPECT_EQ(e.GetErrorCode(), int32_t(0x81D1130F));
  }
  // Standard cells: content type 0, subject 1, attachment (no expressions) none.
  CLexResultMap sm;
  ASSERT_TRUE(stx.GenResultMap(&st, 1, sm, FX_PART_HEADER));
  EXPECT_NE(sm.GetResultEntity(1, 1, 0), nullptr);
  // The content analysis does have an expression, but it reads the body, so its cell is missing
  // from the header map.
  EXPECT_EQ(sm.GetResultEntity(1, 0, 0), nullptr);
  EXPECT_EQ(sm.GetResultEntity(1, 2, 0), nullptr);
}

TEST(SettingExtraction, PolicyTreesIntoRecordsMapsAndHash) {
  CSettingExtractor ex(false);
  {
    Policy p;
    std::vector<CSettingBase*> list;
    // A policy without filters is valid: extraction, maps and hash all succeed and come out empty.
    ASSERT_TRUE(ex.GetSettingList(p.root, list));
    EXPECT_TRUE(list.empty());
    InfoIdMapPair bundle;
    ASSERT_TRUE(ex.GetIdMapPair(bundle.first, bundle.second));
    CKeywordHash hash;
    ASSERT_TRUE(ex.MakeHashTable(bundle, hash));
    EXPECT_TRUE(bundle.second.first.empty() && bundle.second.second.empty());
    EXPECT_EQ(hash.size(), 0u);
  }
  {
    // Eleven filters, the eleventh in the continuation folder; two of one
    // separator set and UUID stay two records in order; another set gets 1.
    Policy p;
    // Filter i looks for the word "word" + i, so a word found in the hash tells which record it
    // came from, and word5 in record 5 shows that order is kept.
    for (int i = 0; i < 10; ++i)
      p.add(content(1, analysis({{("word" + std::to_string(i)).c_str(), 1}}, CScanPart(1, 1, 0, 0), 1, " ,",
                                {"Subject"})));
    p.add(standard(2, analysis({{"subj", 1}}, headerOnly(), 1, ";", {"Subject"}), analysis({{"body", 1}}, bodyOnly(), 1, " ,"),
                   analysis({}, bodyOnly(), 0, " ,")));
    InfoIdMapPair bundle;
    ASSERT_TRUE(ex.GetSettingList(p.root, bundle.first));
    ASSERT_EQ(bundle.first.size(), 11u);
    auto c5 = dynamic_cast<CContentFilterInfo*>(bundle.first[5]);
    ASSERT_NE(c5, nullptr);
    EXPECT_STREQ(c5->fLexAnalysis.f_vecExpression.m_vecItems[0].op_wtrExpression.c_str(), "word5");
    EXPECT_NE(dynamic_cast<CStandardFilterInfo*>(bundle.first[10]), nullptr);
    ASSERT_TRUE(ex.GetIdMapPair(bundle.first, bundle.second));
    // Indices are given in order of first appearance: " ," from the first content filter gets 0,
    // and ";" from the standard filter gets 1. The standard filter's other two analyses use " ,"
    // again and add nothing.
    EXPECT_EQ(bundle.second.first.size(), 2u);
    EXPECT_EQ(bundle.second.first[" ,"], 0u);
    EXPECT_EQ(bundle.second.first[";"], 1u);
    EXPECT_EQ(bundle.second.second.size(), 1u);
    EXPECT_EQ(bundle.second.second["subject"], 0u);
    CKeywordHash hash;
    ASSERT_TRUE(ex.MakeHashTable(bundle, hash));
    std::vector<SLookupKey> keys;
    // 1 << 6 is the field byte under which body words are filed. Header words are filed under
    // their field number instead, here 0 for subject.
    EXPECT_TRUE(lookup(hash, 0, 1 << 6, "word7", &keys));
    EXPECT_EQ(keys[0].uiSettingIdx, 7u);
    EXPECT_TRUE(lookup(hash, 1, 0, "subj", &keys));  // subject analysis, exported field 0
    EXPECT_EQ(keys[0].uiSettingIdx, 10u);
    EXPECT_EQ(keys[0].uiLexType, 1u);
    CLexResultMap body;
    ASSERT_TRUE(ex.GenLexResultMap(bundle.first, body, FX_PART_BODY));
    EXPECT_NE(body.GetResultEntity(9, 0, 0), nullptr);
    EXPECT_NE(body.GetResultEntity(10, 0, 0), nullptr);
    // The subject analysis reads the header only, so lexical type 1 has no cell in the body map.
    EXPECT_EQ(body.GetResultEntity(10, 1, 0), nullptr);
    FxCriteriaMap criteria;
    ASSERT_TRUE(ex.AddCriteria2Map(bundle.first, criteria));
    // Only standard filters have criteria to gather, so ten of the eleven records add nothing.
    EXPECT_EQ(criteria.size(), 1u);
    EXPECT_EQ(criteria.begin()->first, bundle.first[10]);
  }
}

// Every row puts its fault after a good record, so the extractor has already filled part of the
// list when it fails. The empty list afterwards shows that this part is undone, not merely that
// nothing was started.
TEST(SettingExtraction, BadTreesFailWholeAndLeaveNothing) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*build)(Policy&);
  };
  const Case cases[] = {
      {"a dword in the top folder", [](Policy& p) { fxAddAnUint(p.top, "stray", "1"); }},
      {"fBasicInfo in the continuation folder",
       [](Policy& p) {
         tagFxSFolder* f = fxAddAFolder(p.top, "late");
         // Ten values fill the folder, so what the record writes next lands in the continuation
         // folder.
         for (int i = 0; i < 10; ++i) fxAddAnUint(f, ("k" + std::to_string(i)).c_str(), "1");
         CContentFilterInfo c = content(9, analysis({{"x", 1}}, bodyOnly()));
         c.GenNativeSetting(f);
       }},
      {"an unknown kind",
       [](Policy& p) {
         CContentFilterInfo c = content(9, analysis({{"x", 1}}, bodyOnly()));
         // The rest of the record stays that of a content filter, so the kind is the only thing
         // wrong with it.
         c.fBasicInfo.eFilterType = 9;
         p.add(c);
       }},
      {"a record not well formed",
       [](Policy& p) {
         CContentFilterInfo c = content(9, analysis({{"x", 1}}, bodyOnly()));
         tagFxSFolder* f = p.add(c);
         // Changes the first letter of each number's name, so the expected names are no longer
         // found. The kind is checked before the cast, as a folder slot can hold other node types,
         // and the walk stops at the first empty slot.
         for (int i = 0; i < FX_FOLDER_SLOTS && f->child[i]; ++i)
           if (f->child[i]->kind == FX_NODE_DWORD) reinterpret_cast<tagFxSDword*>(f->child[i])->name[0] = 'x';
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p;
    p.add(content(1, analysis({{"first", 1}}, bodyOnly())));  // extracted before the fault
    c.build(p);
    p.add(content(2, analysis({{"after", 1}}, bodyOnly())));
    std::vector<CSettingBase*> list;
    EXPECT_EQ(extractError(p.root, list), 0x1305u);
    EXPECT_TRUE(list.empty());
  }
  // An anti-spam folder to an extractor made without that kind.
  Policy p;
  p.add(spamFilter(3, 1, 0, ""));
  std::vector<CSettingBase*> list;
  CSettingExtractor noSpam(true);
  EXPECT_THROW(noSpam.GetSettingList(p.root, list), CFxError);
  EXPECT_TRUE(list.empty());
  CSettingExtractor withSpam(false);
  ASSERT_TRUE(withSpam.GetSettingList(p.root, list));
  EXPECT_EQ(list.size(), 1u);
  // After success the records belong to the caller, who frees them here. After a failure the list
  // is empty and there is nothing to free.
  CSettingExtractor::DeleteSettingVect(list);
  // A null root is answered with false and not with an exception.
  EXPECT_FALSE(withSpam.GetSettingList(nullptr, list));

  // A root not named "fxreg" is refused with a trace.
  TempDir dir;
  // The working directory and the debug settings are changed for the whole process, so this runs
  // in a child. A failed EXPECT in there does not reach this test, which is why the log check is
  // repeated in the value returned.
  EXPECT_TRUE(inChild([&] {
    if (chdir(dir.path().c_str()) != 0) return false;
    writeFile("VxFltx.ini", "[debug]\nlog_path=./trace.log\n");
    InitDebug("./VxFltx.ini");
    SetFlag(1, 40);
    Policy q;
    std::strcpy(q.root->name, "other");
    std::vector<CSettingBase*> l;
    CSettingExtractor e(false);
    bool refused = !e.GetSettingList(q.root, l);
    std::string log = readFile("trace.log");
    EXPECT_NE(log.find("error occurs in [fxreg]"), std::string::npos) << log;
    return refused && log.find("error occurs in [fxreg]") != std::string::npos;
  }));
}

TEST(PolicyCache, KeysOrderAndDigest) {
  std::vector<tagFxUuidStruc> ids;
  // The largest seed is 64 * 3 = 192, which fits a byte, so no two ids share a seed.
  for (int i = 0; i < 65; ++i) ids.push_back(uuid(static_cast<unsigned char>(i * 3)));
  tagFxCacheKey k65, kTwo, kSwapped;
  ASSERT_TRUE(CPolicyCache::CalCacheKey(ids.data(), 65, k65));
  unsigned char want[16];
  DM_MD5_CTX ctx;
  dm_MD5_Init(&ctx);
  dm_MD5_Update(&ctx, ids.data(), 65 * 16);  // 1,040 bytes: the heap buffer
  dm_MD5_Final(want, &ctx);
  // The key is the plain MD5 of the ids laid end to end, 16 bytes each.
  EXPECT_EQ(hex(k65.bytes, 16), hex(want, 16));
  ASSERT_TRUE(CPolicyCache::CalCacheKey(ids.data(), 2, kTwo));
  dm_MD5_Init(&ctx);
  dm_MD5_Update(&ctx, ids.data(), 32);
  dm_MD5_Final(want, &ctx);
  EXPECT_EQ(hex(kTwo.bytes, 16), hex(want, 16));
  // The same two ids in the other order must give another key, so the order in which a caller
  // lists its policies matters.
  std::swap(ids[0], ids[1]);
  ASSERT_TRUE(CPolicyCache::CalCacheKey(ids.data(), 2, kSwapped));
  EXPECT_FALSE(kTwo == kSwapped);

  // First word descending, then ascending.
  auto key = [](uint32_t w0, uint32_t w1) {
    tagFxCacheKey k{};
    for (int i = 0; i < 4; ++i) {
      k.bytes[i] = static_cast<unsigned char>(w0 >> (24 - 8 * i));
      k.bytes[4 + i] = static_cast<unsigned char>(w1 >> (24 - 8 * i));
    }
    return k;
  };
  // The values also tell signed from unsigned: read as signed, 0x80000000 would be the smaller one
  // here and in the next check, and both would fail.
  EXPECT_TRUE(key(0x80000000u, 0) < key(0x7FFFFFFFu, 0));
  EXPECT_TRUE(key(5, 1) < key(5, 0x80000000u));
  EXPECT_FALSE(key(5, 1) < key(5, 1));
}

TEST(PolicyCache, CapacityEvictionReleaseAndLocks) {
  g_fLockOp = recordLock;
  CPolicyCache cache;
  EXPECT_EQ(cache.GetCapacity(), 50);
  cache.SetCapacity(10);
  // Keys 0 to 9 fill the cache, key 10 is the one that does not fit, and key 11 is never added.
  std::vector<tagFxCacheKey> keys(12);
  // Weak pointers watch the tables without keeping them alive, so expired() tells when the cache
  // has let go.
  std::vector<std::weak_ptr<FxRuleTables>> tables;
  for (int i = 0; i < 12; ++i) {
    tagFxUuidStruc id = uuid(static_cast<unsigned char>(i));
    ASSERT_TRUE(CPolicyCache::CalCacheKey(&id, 1, keys[size_t(i)]));
  }
  takeLockCalls();
  for (int i = 0; i < 10; ++i) {
    auto t = std::make_shared<FxRuleTables>();
    tables.push_back(t);
    tagFxPolicyCacheItem item;
    // Both pointers share ownership of the one t. When the loop body ends, the cache holds the
    // only references to it.
    item.pBundle = std::shared_ptr<InfoIdMapPair>(t, &t->pair);
    item.pHash = std::shared_ptr<CKeywordHash>(t, &t->hash);
    item.nRefCount = 1;
    item.vecSpamIndex = {i};
    ASSERT_NE(cache.AddCacheItem(keys[size_t(i)], item), nullptr);
  }
  // Throwing away the earlier calls first makes this exact: ten adds, each with one lock and one
  // unlock.
  EXPECT_EQ(takeLockCalls().size(), 10 * std::string("(1,2,4)(1,2,5)").size());
  tagFxPolicyCacheItem eleventh;
  eleventh.nRefCount = 1;
  EXPECT_EQ(cache.AddCacheItem(keys[10], eleventh), nullptr);  // all referenced
  EXPECT_EQ(cache.size(), 10u);

  // Unknown key, or an entry already at 0: nothing changes.
  cache.ReleasePolicyCacheItem(keys[11]);
  cache.ReleasePolicyCacheItem(keys[3]);
  // The first release took the count from 1 to 0, and this one must not take it to -1. The lookup
  // below adds one reference and finds 1, which it would not from -1.
  cache.ReleasePolicyCacheItem(keys[3]);
  tagFxCacheKey k;
  tagFxUuidStruc id3 = uuid(3);
  tagFxPolicyCacheItem* hit = cache.GetPolicyCacheItem(&id3, 1, k);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->nRefCount, 1);
  EXPECT_EQ(hit->vecSpamIndex, std::vector<int>{3});
  cache.ReleasePolicyCacheItem(keys[3]);
  // The next add evicts the entry at count 0 and frees its tables.
  EXPECT_NE(cache.AddCacheItem(keys[10], eleventh), nullptr);
  EXPECT_TRUE(tables[3].expired());
  EXPECT_FALSE(tables[4].expired());
  tagFxUuidStruc id3again = uuid(3);
  EXPECT_EQ(cache.GetPolicyCacheItem(&id3again, 1, k), nullptr);

  // Two handles adding one key: the second gets null and keeps its own.
  cache.ReleasePolicyCacheItem(keys[4]);
  auto own = std::make_shared<FxRuleTables>();
  tagFxPolicyCacheItem second;
  second.pBundle = std::shared_ptr<InfoIdMapPair>(own, &own->pair);
  second.nRefCount = 1;
  EXPECT_EQ(cache.AddCacheItem(keys[10], second), nullptr);
  EXPECT_EQ(second.pBundle.get(), &own->pair);

  // A handle still holding a cleared entry's tables keeps them.
  std::shared_ptr<InfoIdMapPair> held;
  tagFxUuidStruc id5 = uuid(5);
  // The copied pointer keeps the tables alive apart from the entry it came from.
  held = cache.GetPolicyCacheItem(&id5, 1, k)->pBundle;
  takeLockCalls();
  // Clears entries whatever their count. Entry 6 still has its reference, yet its tables are gone,
  // while those of entry 5 last until held is reset.
  cache.ClearPolicyCache();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(tables[5].expired());
  EXPECT_TRUE(tables[6].expired());
  held.reset();
  EXPECT_TRUE(tables[5].expired());

  // Every operation takes and releases lock (1, 2), also on a throw.
  cache.ReleasePolicyCacheItem(keys[0]);
  // One pair is from the clear and one from the release, which takes the lock even though the
  // cache is empty. size() in between adds no call.
  EXPECT_EQ(takeLockCalls(), "(1,2,4)(1,2,5)(1,2,4)(1,2,5)");
  EXPECT_THROW(cache.GetPolicyCacheItem(nullptr, 1, k), CFxError);
  EXPECT_EQ(takeLockCalls(), "");  // the key fails before the lock
  // The hook is global, so it is taken out again for the tests that follow.
  g_fLockOp = nullptr;
}
