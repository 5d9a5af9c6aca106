// Setting records and filter setting records: written into folders, read
// back, checked, and what the filter records ask of a message's parts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fx_filter_setting.h"
#include "fx_lock.h"
#include "fx_setting.h"
#include "fx/fx_debug.h"
#include "../../foundation/tests/test_util.h"

namespace {

// A readable form of a folder chain: kinds, names and values in slot order.
std::string dumpFolder(const tagFxSFolder* f, int depth = 0) {
  std::string s;
  for (; f; f = f->next)
    for (int i = 0; i < FX_FOLDER_SLOTS && f->child[i]; ++i) {
      const tagFxUReg* n = f->child[i];
      s += std::string(depth * 2, ' ');
      switch (n->kind) {
        case FX_NODE_FOLDER: {
          auto p = reinterpret_cast<const tagFxSFolder*>(n);
          s += std::string("folder ") + p->name + "\n" + dumpFolder(p, depth + 1);
          break;
        }
        case FX_NODE_DWORD: {
          auto p = reinterpret_cast<const tagFxSDword*>(n);
          s += std::string("dword ") + p->name + "=" + std::to_string(p->value) + "\n";
          break;
        }
        case FX_NODE_STRING: {
          auto p = reinterpret_cast<const tagFxSString*>(n);
          s += std::string("string ") + p->name + "=" + p->text + "\n";
          break;
        }
        case FX_NODE_UUID: s += "uuid " + hex(reinterpret_cast<const tagFxSUuid*>(n)->bytes, 16) + "\n"; break;
      }
    }
  return s;
}

struct Tree {
  tagFxSRoot* root = fxCreateARoot();
  tagFxSFolder* top = fxGetTheFolder(root, "fxreg");
  ~Tree() { fxDeleteARoot(root); }
  tagFxSFolder* folder(const char* name) { return fxAddAFolder(top, name); }
};

std::string written(const CSettingBase& r) {
  Tree t;
  tagFxSFolder* f = t.folder("r");
  r.GenNativeSetting(f);
  return dumpFolder(f);
}

void setBasic(CBasicInfo& b, uint32_t type) {
  b.eFilterType = type;
  for (int i = 0; i < 16; ++i) b.eUUID.bytes[i] = static_cast<unsigned char>(0xA0 + i);
  b.strSignature = "Fltx";
}

CVecSz vecSz(const char* name, std::initializer_list<const char*> items, uint32_t enable = 1) {
  CVecSz v(enable);
  v.szVecName = name;
  for (const char* i : items) v.m_vecItems.emplace_back(i);
  return v;
}

CLexAnalysis fullAnalysis() {
  CLexAnalysis a(3, 4, 2, " ,;");
  CExpression e(1, 0, 1, 5);
  e.op_wtrExpression = "money .AND. .NOT. free";
  a.f_vecExpression.m_vecItems.push_back(e);
  CExpression off(0, 1, 0, 1);
  off.op_wtrExpression = "disabled";
  a.f_vecExpression.m_vecItems.push_back(off);
  a.fScanPart = CScanPart(1, 1, 1, 0);
  a.fScanPart.f_map_strExportedFields.m_vecItems.push_back(vecSz("Subject", {}));
  a.fScanPart.f_map_strAttachFields.m_vecItems.push_back(vecSz("Content-Type", {"name"}, 0));
  a.f_map_wtrSynonyms.m_vecItems.push_back(vecSz("money", {"cash", "funds"}));
  return a;
}

}  // namespace

TEST(SettingRecords, EachKindWrittenAndReadBackIsEqualAndWellFormed) {
  struct Kind {
    const char* name;
    std::function<CSettingBase*()> full;   // every value set
    std::function<CSettingBase*()> empty;  // default-made
  } kinds[] = {
      {"basic", [] { auto r = new CBasicInfo; setBasic(*r, 3); return r; }, [] { return new CBasicInfo; }},
      {"annotation", [] { auto r = new CAnnotation(1); r->tok_wtrRichAnnotation = "-- scanned --"; r->strCharset = "utf-8"; return r; },
       [] { return new CAnnotation; }},
      {"size threshold", [] { return new CSizeThreshold(1, 2, 0xABCDE); }, [] { return new CSizeThreshold; }},
      {"data type config", [] { auto r = new CDataTypeConfig(2); r->vec_strSubformat = vecSz("types", {"ZIP", "EXE"}); return r; },
       [] { return new CDataTypeConfig; }},
      {"lexical analysis", [] { return new CLexAnalysis(fullAnalysis()); }, [] { return new CLexAnalysis; }},
      {"content filter", [] { auto r = new CContentFilterInfo(1); setBasic(r->fBasicInfo, 1); r->fLexAnalysis = fullAnalysis(); return r; },
       [] { return new CContentFilterInfo; }},
      {"attachment filter",
       [] { auto r = new CAttachFilterInfo(3, 0); setBasic(r->fBasicInfo, 2); r->fLexAnalysis = fullAnalysis();
            r->fDataTypeConfig = CDataTypeConfig(1); r->fDataTypeConfig.vec_strSubformat = vecSz("t", {"DOC"}); return r; },
       [] { return new CAttachFilterInfo; }},
      {"standard filter",
       [] { auto r = new CStandardFilterInfo; setBasic(r->fBasicInfo, 3); r->fSubjectAnalysis = fullAnalysis();
            r->fContentAnalysis = fullAnalysis(); r->fAttachAnalysis = CLexAnalysis(0, 0, 0, "");
            r->fAttachAnalysis.fScanPart = CScanPart(0, 0, 0, 0); r->fSizeThreshold = CSizeThreshold(1, 0, 5000); return r; },
       [] { return new CStandardFilterInfo; }},
      {"size filter",
       [] { auto r = new CSizeFilterInfo(1, 1); setBasic(r->fBasicInfo, 4); r->strTimeRestriction = "AAPPAA";
            r->fSizeThreshold = CSizeThreshold(1, 1, 100); return r; },
       [] { return new CSizeFilterInfo; }},
      {"disclaimer",
       [] { auto r = new CDMgrInfo(2); setBasic(r->fBasicInfo, 5); r->fLexAnalysis = fullAnalysis();
            r->fAnnotation = CAnnotation(0); r->fAnnotation.tok_wtrRichAnnotation = "note"; r->fAnnotation.strCharset = "iso-2022-jp"; return r; },
       [] { return new CDMgrInfo; }},
      {"anti-spam",
       [] { auto r = new CSpamFilterInfo; setBasic(r->m_info.fBasicInfo, 6); r->m_info.bEnableOrvaneProvided = 1;
            r->m_info.bEnableContentScan = 0; r->m_info.strImportPath = ""; return r; },
       [] { return new CSpamFilterInfo; }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::unique_ptr<CSettingBase> full(k.full());
    EXPECT_TRUE(full->IsWellFormed());
    Tree t;
    tagFxSFolder* f = t.folder("f_000");
    full->GenNativeSetting(f);
    std::unique_ptr<CSettingBase> back(k.empty());
    EXPECT_FALSE(back->IsWellFormed());
    EXPECT_EQ(*back + *f, back.get());
    EXPECT_TRUE(back->IsWellFormed());
    EXPECT_EQ(written(*back), written(*full));
    EXPECT_EQ(back->m_eSettingType, full->m_eSettingType);
    full->GenNativeSetting(nullptr);  // writes nothing, no crash
  }
}

TEST(SettingRecords, DefaultsHoldTheMarkers) {
  EXPECT_EQ(CSettingBase::m_uiIvalid, 0xFFFFFFFFu);
  CLexAnalysis a;
  EXPECT_EQ(a.uiSearchThreshold, 0xFFFFFFFFu);
  EXPECT_STREQ(a.wtrSeparator.c_str(), ">>~%^_^%~<<");
  EXPECT_EQ(a.fScanPart.bScanAttachment, 0xFFFFFFFFu);
  CBasicInfo b;
  EXPECT_STREQ(b.strSignature.c_str(), ">>~%^_^%~<<");
  CAnnotation n(1);
  EXPECT_STREQ(n.strCharset.c_str(), "");
  CSizeFilterInfo s;
  EXPECT_STREQ(s.strTimeRestriction.c_str(), ">>~%^_^%~<<");
  EXPECT_EQ(s.m_eSettingType, 14u);
  CVecSz v;
  EXPECT_TRUE(CVecExp().IsWellFormed());
  EXPECT_TRUE(CMapSz().IsWellFormed());
  v.bEnableVecName = 0;
  v.szVecName = "";
  EXPECT_TRUE(v.IsWellFormed());
}

// Each case in its own process: the trace log is made once per process.
TEST(SettingRecords, LoadingAndCheckingEdgeCases) {
  struct Case {
    const char* name;
    std::function<bool(tagFxSFolder*)> run;  // true when the record answered as expected
    const char* trace;                        // a line the check must write, or null
  } cases[] = {
      {"bEnable stored as a string",
       [](tagFxSFolder* f) {
         fxAddAString(f, "bEnable", "1");
         fxAddAnUint(f, "bCaseSensitive", "0");
         fxAddAnUint(f, "bEnableSynonym", "0");
         fxAddAnUint(f, "uiWeight", "1");
         fxAddAString(f, "op_wtrExpression", "x");
         CExpression e;
         e + *f;
         return e.bEnable == 0xFFFFFFFFu && !e.IsWellFormed();
       },
       "missing [bEnable]"},
      {"signature differing in case",
       [](tagFxSFolder* f) {
         CBasicInfo b;
         setBasic(b, 1);
         b.GenNativeSetting(f);
         tagFxSString* sig = reinterpret_cast<tagFxSString*>(f->child[0]);
         sig->text[0] = 'f';  // "fltx"
         CBasicInfo r;
         r + *f;
         return r.eFilterType == 1 && !r.IsWellFormed();
       },
       "error occurs in [Fltx]"},
      {"nil UUID",
       [](tagFxSFolder* f) {
         CBasicInfo b;
         b.eFilterType = 2;
         b.GenNativeSetting(f);
         CBasicInfo r;
         r + *f;
         return !r.IsWellFormed();
       },
       "error occurs in [eUUID]"},
      {"content filter without bStripWhenTrigger",
       [](tagFxSFolder* f) {
         CContentFilterInfo c(1);
         setBasic(c.fBasicInfo, 1);
         c.fLexAnalysis = fullAnalysis();
         c.GenNativeSetting(f);
         CContentFilterInfo r;
         // rename the dword so that its key is absent
         for (int i = FX_FOLDER_SLOTS - 1; i >= 0; --i)
           if (f->child[i] && f->child[i]->kind == FX_NODE_DWORD) {
             tagFxSDword* d = reinterpret_cast<tagFxSDword*>(f->child[i]);
             d->name[0] = 'X';
             break;
           }
         r + *f;
         return !r.IsWellFormed() && r.fLexAnalysis.IsWellFormed();
       },
       "missing [bStripWhenTrigger]"},
      {"size filter without bStripWhenTrigger",
       [](tagFxSFolder*) {
         CSizeFilterInfo s(1, 0xFFFFFFFFu);
         setBasic(s.fBasicInfo, 4);
         s.strTimeRestriction = "";
         s.fSizeThreshold = CSizeThreshold(1, 0, 10);
         return !s.IsWellFormed() && (s.bStripWhenTrigger = 0, s.IsWellFormed());
       },
       "error occurs in [bStripWhenTrigger]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EXPECT_TRUE(inChild([&] {
      if (chdir(dir.path().c_str()) != 0) return false;
      writeFile("VxFltx.ini", "[debug]\nlog_path=./trace.log\n");
      InitDebug("./VxFltx.ini");
      SetFlag(1, 40);
      Tree t;
      bool ok = c.run(t.folder("f"));
      std::string log = readFile("trace.log");
      EXPECT_TRUE(ok);
      if (c.trace) { EXPECT_NE(log.find(c.trace), std::string::npos) << log; }
      return ok && (!c.trace || log.find(c.trace) != std::string::npos);
    }));
  }
}

TEST(SettingRecords, ListsKeysAndContinuations) {
  // The later szVecName wins; sz_000 and an oddly named string are both items.
  Tree t;
  tagFxSFolder* f = t.folder("v");
  fxAddAString(f, "szVecName", "first");
  fxAddAString(f, "sz_000", "a");
  fxAddAString(f, "szVecName", "Second");
  fxAddAString(f, "whatever", "b");
  fxAddAnUint(f, "bEnableVecName", "1");
  fxAddAnUint(f, "other", "7");
  CVecSz v;
  v.m_vecItems.emplace_back("stale");
  v + *f;
  EXPECT_STREQ(v.szVecName.c_str(), "Second");
  ASSERT_EQ(v.m_vecItems.size(), 2u);
  EXPECT_STREQ(v.m_vecItems[0].c_str(), "a");
  EXPECT_STREQ(v.m_vecItems[1].c_str(), "b");

  // Keys past ten children lie in continuation folders.
  tagFxSFolder* g = t.folder("thr");
  for (int i = 0; i < 23; ++i) fxAddAnUint(g, ("pad" + std::to_string(i)).c_str(), "1");
  fxAddAnUint(g, "bEnableThreshold", "1");
  fxAddAnUint(g, "eCompare", "3");
  fxAddAnUint(g, "uiThreshold", "1f4");
  ASSERT_NE(g->next, nullptr);
  CSizeThreshold s;
  s + *g;
  EXPECT_EQ(s.bEnableThreshold, 1u);
  EXPECT_EQ(s.eCompare, 3u);
  EXPECT_EQ(s.uiThreshold, 500u);
}

TEST(SettingRecords, ExpressionsSeparatorsAndFieldNames) {
  struct { std::vector<std::pair<uint32_t, const char*>> exps; bool trees; bool hasNot; } lists[] = {
      {{{0, "a .NOT. b"}, {0, "c"}}, false, false},
      {{{1, "a .AND. b"}, {1, "x .AND. .NOT. y"}}, true, true},
      {{{1, "a .OR. b"}}, true, false},
  };
  for (const auto& l : lists) {
    CVecExp src;
    for (const auto& e : l.exps) {
      CExpression x(e.first, 0, 0, 1);
      x.op_wtrExpression = e.second;
      src.m_vecItems.push_back(x);
    }
    Tree t;
    tagFxSFolder* f = t.folder("e");
    src.GenNativeSetting(f);
    CVecExp r;
    r + *f;
    ASSERT_EQ(r.m_vecItems.size(), l.exps.size());
    for (const CExpression& e : r.m_vecItems) EXPECT_EQ(e.GetTree() != nullptr, l.trees);
    EXPECT_EQ(r.bHasNotOperator, l.hasNot);
  }

  CLexAnalysis a(1, 1, 1, ";, ;");
  Tree t;
  tagFxSFolder* f = t.folder("a");
  a.GenNativeSetting(f);
  CLexAnalysis r;
  r + *f;
  EXPECT_STREQ(r.wtrSeparator.c_str(), " ,;");

  // Synonyms join the expressions that allow them.
  CLexAnalysis syn = fullAnalysis();
  Tree t2;
  tagFxSFolder* f2 = t2.folder("s");
  syn.GenNativeSetting(f2);
  CLexAnalysis rs;
  rs + *f2;
  ASSERT_NE(rs.f_vecExpression.m_vecItems[0].GetTree(), nullptr);
  size_t leaves = 0;
  for (const auto& group : rs.f_vecExpression.m_vecItems[0].GetTree()->m_vecKeyword) leaves += group.size();
  EXPECT_EQ(leaves, 4u);  // money + cash + funds, free

  struct { CVecSz v; std::vector<std::string> want; } fields[] = {
      {vecSz("Received", {"from", ""}, 0), {"received/from"}},
      {vecSz("Subject", {}, 1), {"subject"}},
      {vecSz("Content-Type", {"NAME", "charset"}, 1), {"content-type", "content-type/name", "content-type/charset"}},
  };
  for (const auto& c : fields) {
    std::vector<cString> out{cString("stale")};
    c.v.GetFieldVect(out);
    std::vector<std::string> got;
    for (const cString& s : out) got.push_back(s.c_str());
    EXPECT_EQ(got, c.want);
  }
  CScanPart p(1, 0, 0, 0);
  p.f_map_strExportedFields.m_vecItems.push_back(vecSz("Subject", {}, 1));
  p.f_map_strAttachFields.m_vecItems.push_back(vecSz("X", {}, 1));
  std::vector<cString> out;
  p.GetFieldVect(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_STREQ(out[0].c_str(), "subject");
}

TEST(SettingRecords, EncoderAndIdentifierOrder) {
  struct { const char* text; uint32_t capacity; uint32_t result; int first; } dec[] = {
      {"AB", 4, 1, 0x01}, {"ABC", 4, 1, 0x01}, {"AB", 0, 0xFFFFFFFFu, -1}, {"PPAA", 2, 2, 0xFF},
      {"PPAA", 1, 0xFFFFFFFFu, -1}, {"", 0, 0, -1}, {"a", 1, 0, 0},
  };
  for (const auto& c : dec) {
    SCOPED_TRACE(c.text);
    unsigned char buf[8];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(CSimpleEncoder::fromEncodedString(cString(c.text), buf, c.capacity), c.result);
    if (c.first >= 0) { EXPECT_EQ(buf[0], c.first); }
    if (c.capacity == 0) { EXPECT_EQ(buf[0], 0x55); }  // nothing written
  }
  unsigned char null_buf = 0;
  EXPECT_EQ(CSimpleEncoder::fromEncodedString(cString("AB"), nullptr, 4), 0xFFFFFFFFu);
  cString enc("stale");
  EXPECT_FALSE(CSimpleEncoder::toEncodedString(nullptr, 1, enc));
  EXPECT_STREQ(enc.c_str(), "");
  const unsigned char bytes[] = {0x01, 0xFF, 0x00, 0x7E};
  EXPECT_TRUE(CSimpleEncoder::toEncodedString(bytes, 4, enc));
  EXPECT_STREQ(enc.c_str(), "ABPPAAHO");
  unsigned char back[4];
  EXPECT_EQ(CSimpleEncoder::fromEncodedString(enc, back, 4), 4u);
  EXPECT_EQ(0, std::memcmp(back, bytes, 4));
  (void)null_buf;

  auto id = [](uint32_t d1, uint16_t d2, unsigned char last) {
    tagFxUuidStruc u{};
    u.bytes[0] = d1 >> 24, u.bytes[1] = d1 >> 16, u.bytes[2] = d1 >> 8, u.bytes[3] = d1;
    u.bytes[4] = d2 >> 8, u.bytes[5] = d2;
    u.bytes[15] = last;
    return u;
  };
  struct { tagFxUuidStruc a, b; bool less; } order[] = {
      {id(2, 0, 0), id(1, 0, 0), true},
      {id(1, 0, 0), id(2, 0, 0), false},
      {id(0x80000000u, 0, 0), id(1, 0, 0), true},  // unsigned
      {id(1, 1, 0), id(1, 2, 0), true},
      {id(1, 0x100, 0), id(1, 2, 0), false},
      {id(1, 1, 1), id(1, 1, 2), true},
      {id(1, 1, 1), id(1, 1, 1), false},
  };
  for (const auto& c : order) EXPECT_EQ(c.a < c.b, c.less);
  EXPECT_TRUE(id(1, 1, 1) == id(1, 1, 1));
  EXPECT_FALSE(id(1, 1, 1) == id(1, 1, 2));
}

namespace {

CLexAnalysis analysis(uint32_t threshold, uint32_t headInfo, uint32_t attachment) {
  CLexAnalysis a(threshold, 1, 1, " ");
  a.fScanPart = CScanPart(1, 1, headInfo, attachment);
  return a;
}

}  // namespace

TEST(FilterRecords, WhatEachFilterNeeds) {
  struct Case {
    const char* name;
    std::function<CBasicBase*()> make;
    uint32_t kbIn;  // what the caller set
    int result;
    uint32_t kb;
    bool skip;  // after starting at true
    bool text;
  } cases[] = {
      {"size on attachment size, less than 100", [] { auto r = new CSizeFilterInfo(1, 0); r->fSizeThreshold = CSizeThreshold(1, 1, 100); return r; }, 7, 1, 1, true, false},
      {"size on attachment size, less than 101", [] { auto r = new CSizeFilterInfo(1, 0); r->fSizeThreshold = CSizeThreshold(1, 1, 101); return r; }, 7, 1, 10, true, false},
      {"size, greater than 5000", [] { auto r = new CSizeFilterInfo(1, 0); r->fSizeThreshold = CSizeThreshold(1, 0, 5000); return r; }, 7, 1, 15, true, false},
      {"size on message size", [] { auto r = new CSizeFilterInfo(2, 0); r->fSizeThreshold = CSizeThreshold(1, 0, 5000); return r; }, 7, 0, 0, true, false},
      {"size, threshold off", [] { auto r = new CSizeFilterInfo(1, 0); r->fSizeThreshold = CSizeThreshold(0, 0, 5000); return r; }, 7, 0, 0, true, false},
      {"standard, less than 1000",
       [] { auto r = new CStandardFilterInfo; r->fSubjectAnalysis = analysis(1, 0, 0); r->fContentAnalysis = analysis(0, 0, 0);
            r->fAttachAnalysis = analysis(0, 0, 0); r->fSizeThreshold = CSizeThreshold(1, 1, 1000); return r; }, 7, 1, 1, true, false},
      {"standard, less than 1001",
       [] { auto r = new CStandardFilterInfo; r->fSubjectAnalysis = analysis(1, 0, 0); r->fContentAnalysis = analysis(0, 0, 0);
            r->fAttachAnalysis = analysis(0, 0, 0); r->fSizeThreshold = CSizeThreshold(1, 1, 1001); return r; }, 7, 1, 11, true, false},
      {"standard, subject off with whole attachments, content on",
       [] { auto r = new CStandardFilterInfo; r->fSubjectAnalysis = analysis(0, 0, 1); r->fContentAnalysis = analysis(2, 0, 0);
            r->fAttachAnalysis = analysis(0, 0, 0); r->fSizeThreshold = CSizeThreshold(0, 0, 0); return r; }, 7, 1, 0xFFFFFFFFu, false, false},
      {"standard, all off",
       [] { auto r = new CStandardFilterInfo; r->fSubjectAnalysis = analysis(0, 1, 1); r->fContentAnalysis = analysis(0, 0, 0);
            r->fAttachAnalysis = analysis(0, 0, 0); r->fSizeThreshold = CSizeThreshold(1, 0, 0); return r; }, 7, 0, 0, true, false},
      {"standard, no threshold nor head info",
       [] { auto r = new CStandardFilterInfo; r->fSubjectAnalysis = analysis(1, 0, 0); r->fContentAnalysis = analysis(0, 0, 0);
            r->fAttachAnalysis = analysis(0, 0, 0); r->fSizeThreshold = CSizeThreshold(0, 0, 0); return r; }, 7, 0, 0, true, false},
      {"standard, attachment analysis reads them",
       [] { auto r = new CStandardFilterInfo; r->fSubjectAnalysis = analysis(0, 0, 0); r->fContentAnalysis = analysis(0, 0, 0);
            r->fAttachAnalysis = analysis(5, 0, 1); r->fSizeThreshold = CSizeThreshold(0, 0, 0); return r; }, 7, 1, 0xFFFFFFFFu, false, true},
      {"content, threshold 0", [] { auto r = new CContentFilterInfo(0); r->fLexAnalysis = analysis(0, 1, 1); return r; }, 7, 0, 0, true, false},
      {"content, whole attachments", [] { auto r = new CContentFilterInfo(0); r->fLexAnalysis = analysis(1, 0, 1); return r; }, 7, 1, 0xFFFFFFFFu, false, true},
      {"content, head information", [] { auto r = new CContentFilterInfo(0); r->fLexAnalysis = analysis(1, 1, 0); return r; }, 7, 1, 1, true, false},
      {"content, neither", [] { auto r = new CContentFilterInfo(0); r->fLexAnalysis = analysis(1, 0, 0); return r; }, 7, 0, 0, true, false},
      {"disclaimer, whole attachments", [] { auto r = new CDMgrInfo(0); r->fLexAnalysis = analysis(1, 0, 1); return r; }, 7, 1, 0xFFFFFFFFu, false, true},
      {"attachment, analysis off", [] { auto r = new CAttachFilterInfo(1, 0); r->fLexAnalysis = analysis(0, 1, 1); return r; }, 7, 0, 7, true, false},
      {"attachment, head only", [] { auto r = new CAttachFilterInfo(1, 0); r->fLexAnalysis = analysis(1, 0, 0); return r; }, 7, 1, 1, true, false},
      {"attachment, whole", [] { auto r = new CAttachFilterInfo(1, 0); r->fLexAnalysis = analysis(1, 0, 1); return r; }, 7, 1, 0xFFFFFFFFu, false, true},
      {"anti-spam settings alone", [] { auto r = new CSpamFilterInfoEx; r->bEnableOrvaneProvided = 1; return r; }, 7, 0, 7, true, false},
      {"anti-spam, no rule database loaded", [] { auto r = new CSpamFilterInfo; r->m_info.bEnableOrvaneProvided = 1; r->m_info.bEnableContentScan = 1; return r; }, 7, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CBasicBase> r(c.make());
    uint32_t kb = c.kbIn;
    bool skip = true;
    EXPECT_EQ(r->IfAttachNeedToScan(kb, skip), c.result);
    EXPECT_EQ(kb, c.kb);
    EXPECT_EQ(skip, c.skip);
    bool need = !c.text;
    EXPECT_EQ(r->IfExtractTxtIsNeeded(need), c.text);
    if (dynamic_cast<CSpamFilterInfoEx*>(r.get()) == nullptr) { EXPECT_EQ(need, c.text); }
    bool p = true, s = true, i = true;
    EXPECT_TRUE(r->IfSpamEnabled(p, s, i));
    if (!dynamic_cast<CSpamFilterInfoEx*>(r.get()) && !dynamic_cast<CSpamFilterInfo*>(r.get())) {
      EXPECT_FALSE(p || s || i);
    }
  }
}

TEST(FilterRecords, SpamChecksInUse) {
  struct { uint32_t provided, content; const char* path; bool p, s, i; } cases[] = {
      {1, 0, "/x/own.db", true, false, false},
      {1, 1, "", true, true, false},
      {0, 1, "/x/own.db", false, false, true},
      {0, 1, "", false, false, false},
  };
  for (const auto& c : cases) {
    CSpamFilterInfo r;
    r.m_info.bEnableOrvaneProvided = c.provided;
    r.m_info.bEnableContentScan = c.content;
    r.m_info.strImportPath = c.path;
    bool p, s, i;
    EXPECT_TRUE(r.IfSpamEnabled(p, s, i));
    EXPECT_EQ(p, c.p);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(i, c.i);
  }
  // Without an own database to import, loading takes no lock (the import's
  // lock is tested with the spam rule databases).
  static std::vector<int> s_actions;
  s_actions.clear();
  FxLockOp saved = g_fLockOp;
  g_fLockOp = [](FxESync, uint16_t index, FxELockAct action, const char*, int) {
    s_actions.push_back(index * 10 + int(action));
    return 0;
  };
  {
    Tree t;
    tagFxSFolder* f = t.folder("spam");
    CSpamFilterInfo loaded;
    loaded + *f;
  }
  g_fLockOp = saved;
  EXPECT_EQ(s_actions, std::vector<int>{});

  // Type and identifier come from the basic information.
  CSpamFilterInfo r;
  setBasic(r.m_info.fBasicInfo, 6);
  EXPECT_EQ(r.GetFilterType(), 6u);
  EXPECT_EQ(r.GetUUID().bytes[0], 0xA0);
  CSizeFilterInfo s;
  setBasic(s.fBasicInfo, 4);
  EXPECT_EQ(s.GetFilterType(), 4u);
}
