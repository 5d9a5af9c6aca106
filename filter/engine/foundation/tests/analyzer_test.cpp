/*
 * Tests the archive analyzer, the text extractor and the RTF reader against real files made with
 * zip, tar and python3, and against document fixtures found through KIVO_SRC. The usual path is to
 * build a CFileAnalyzer over a file, check the status it shares with the caller, then read its
 * member list or hand it to a CTextExtractor. Limits, the temp path, the interruption hook and the
 * engine are process-wide, so the fixture sets them before each of its tests. Several tests let an
 * object go out of scope and then check that its files went with it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fx/fx_error.h"
#include "fx/fx_file.h"
#include "fx/fx_filetype.h"
#include "fx/fx_qore.h"
#include "test_util.h"

namespace {

// Used as g_fQueryDirtyBit; the non-zero answer asks the analyzer to stop.
unsigned char stopNow() { return 1; }

// Gives each test its own directory and a loaded engine.
class Analyzer : public ::testing::Test {
 protected:
  void SetUp() override {
    CFileHandler::m_strTempPath = dir.file("temp").c_str();
    ASSERT_TRUE(g_objDynamicQore.InitDynamicQore(""));
    // Tests change these globals, so they are set anew each time and a lowered limit cannot reach
    // the next test.
    g_nMaxNumOfExtraction = 100;
    CFileAnalyzer::s_nMaxDepth = 20;
    // Zero does not shut members out: the nested archive test expects all of them under this
    // setting.
    CFileAnalyzer::s_nMaxMemberSize = 0;
    g_fQueryDirtyBit = nullptr;
  }
  void TearDown() override {
    // Cleared here too, because a test that fails early may leave its hook in place.
    g_fQueryDirtyBit = nullptr;
    g_objDynamicQore.UninitDynamicQore();
  }
  // Runs a shell line in the fixture directory.
  void sh(const std::string& cmd) {
    std::string out;
    // A failed ASSERT returns from this helper only; the calling test runs on. The command's error
    // output is merged in so that it shows in the message.
    ASSERT_EQ(runCommand("cd " + shq(dir.path()) + " && " + cmd + " 2>&1", &out), 0) << cmd << "\n" << out;
  }
  // Makes two levels: inner.zip is at depth 1 in outer.tar.gz, and the three texts are at depth 2.
  void nested() {
    writeFile(dir.file("a.txt"), "alpha text\n");
    writeFile(dir.file("b.txt"), "beta text\n");
    writeFile(dir.file("c.txt"), "gamma text\n");
    sh("zip -q inner.zip a.txt b.txt c.txt && tar czf outer.tar.gz inner.zip");
  }
  // For failure messages, in the form "outer.tar.gz@0 inner.zip@1 ".
  static std::string listing(const std::vector<SEntityTypeInfo>& m) {
    std::string s;
    for (const auto& e : m) s += std::string(e.strName.c_str()) + "@" + std::to_string(e.nDepth) + " ";
    return s;
  }
  // Leaves out entry 0, the analyzed file itself, and sorts the rest so that a comparison does not
  // depend on extraction order.
  static std::vector<std::string> names(const std::vector<SEntityTypeInfo>& m) {
    std::vector<std::string> out;
    for (size_t i = 1; i < m.size(); ++i) out.push_back(m[i].strName.c_str());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
};

}  // namespace

// Does without the fixture because it needs to start with no engine loaded. A failed load must
// leave its code in GetLastError, and an analyzer built in that state must report the same code.
TEST(ScanEngine, LoadAndVersion) {
  TempDir dir;
  EXPECT_FALSE(g_objDynamicQore.InitDynamicQore((dir.path() + "/libnone.so").c_str()));
  EXPECT_EQ(static_cast<uint32_t>(g_objDynamicQore.GetLastError()), 0x81D1130Bu);
  cString v;
  EXPECT_STREQ(g_objDynamicQore.getQoreRoot()->getVersion(v).c_str(), "");
  int32_t status = FX_STATUS_OK;
  CFileAnalyzer none(status, "x", "y", false);
  EXPECT_EQ(static_cast<uint32_t>(status), 0x81D1130Bu);
  ASSERT_TRUE(g_objDynamicQore.InitDynamicQore(""));
  EXPECT_STREQ(g_objDynamicQore.getQoreRoot()->getVersion(v).c_str(), "6.510.1001");
  // There is no TearDown here to unload the engine.
  g_objDynamicQore.UninitDynamicQore();
}

TEST_F(Analyzer, NestedArchiveMembersAndCleanup) {
  nested();
  // The list and the private directory's name are kept outside the block, so the paths can be
  // tested after the analyzer is destroyed.
  std::vector<SEntityTypeInfo> m;
  std::string privateDir;
  {
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, "outer.tar.gz", dir.file("outer.tar.gz").c_str(), false);
    ASSERT_EQ(status, FX_STATUS_OK);
    a.getMemberList(m);
    privateDir = a.GetPrivateDir();
    // The five are the outer file, inner.zip and three texts.
    ASSERT_EQ(m.size(), 5u) << listing(m);  // gzip and tar are one layer
    EXPECT_STREQ(m[0].strName.c_str(), "outer.tar.gz");
    EXPECT_STREQ(m[0].strPath.c_str(), dir.file("outer.tar.gz").c_str());
    EXPECT_STREQ(CFileTypeInfo::row(m[0].nTrueFileType)->name, "GZIP");
    EXPECT_EQ(m[0].nDepth, 0);
    int texts = 0;
    for (size_t i = 1; i < m.size(); ++i) {
      // find returning 0 means the path begins with the private directory.
      EXPECT_EQ(m[i].strPath.find(privateDir.c_str()), 0u) << m[i].strPath.c_str();
      EXPECT_EQ(access(m[i].strPath.c_str(), R_OK), 0);
      std::string name = m[i].strName.c_str();
      if (name == "b.txt") {
        EXPECT_EQ(readFile(m[i].strPath.c_str()), "beta text\n");
        EXPECT_EQ(m[i].nDepth, 2);
        EXPECT_STREQ(CFileTypeInfo::row(m[i].nTrueFileType)->name, "TEXT");
      }
      // Adds 1 for a five-character name ending in ".txt", so a.txt, b.txt and c.txt give 3.
      texts += name.size() == 5 && name.substr(1) == ".txt";
      if (name == "inner.zip") {
        EXPECT_STREQ(CFileTypeInfo::row(m[i].nTrueFileType)->name, "ZIP");
      }
    }
    EXPECT_EQ(texts, 3);
  }
  for (size_t i = 1; i < m.size(); ++i) EXPECT_NE(access(m[i].strPath.c_str(), F_OK), 0);
  EXPECT_NE(access(privateDir.c_str(), F_OK), 0);
  EXPECT_EQ(access(dir.file("outer.tar.gz").c_str(), F_OK), 0);  // the caller's file stays
}

// Tries the count, depth and size limits in turn, putting each of the first two back before the
// next so that only one is in force.
TEST_F(Analyzer, Limits) {
  // The names run from m100.txt to m119.txt, all matched by m1*.txt.
  for (int i = 0; i < 20; ++i) writeFile(dir.file("m" + std::to_string(100 + i) + ".txt"), "member\n");
  sh("zip -q many.zip m1*.txt");
  g_nMaxNumOfExtraction = 5;
  {
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, "many.zip", dir.file("many.zip").c_str(), false);
    std::vector<SEntityTypeInfo> m;
    a.getMemberList(m);
    EXPECT_EQ(status, FX_STATUS_OK);
    // The archive's own entry does not count towards the limit of 5. Reaching the limit cuts the
    // list short but is no error.
    EXPECT_EQ(m.size(), 1u + 5u);
  }
  g_nMaxNumOfExtraction = 100;
  nested();
  CFileAnalyzer::s_nMaxDepth = 1;
  {
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, "outer.tar.gz", dir.file("outer.tar.gz").c_str(), false);
    std::vector<SEntityTypeInfo> m;
    a.getMemberList(m);
    for (const auto& e : m) EXPECT_LE(e.nDepth, 1) << e.strName.c_str();
    EXPECT_EQ(m.size(), 2u) << listing(m);  // the archive and the zip inside it, not opened
  }
  CFileAnalyzer::s_nMaxDepth = 20;
  writeFile(dir.file("big.txt"), std::string(5000, 'x'));
  writeFile(dir.file("small.txt"), "tiny\n");
  // With -0 the members are stored uncompressed, so big.txt takes its full 5000 bytes in the
  // archive too.
  sh("zip -q -0 sizes.zip big.txt small.txt");
  CFileAnalyzer::s_nMaxMemberSize = 1000;
  {
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, "sizes.zip", dir.file("sizes.zip").c_str(), false);
    std::vector<SEntityTypeInfo> m;
    a.getMemberList(m);
    // Of 5000 and 5 bytes, only the second is within 1000. The large member is left out of the
    // list altogether.
    EXPECT_EQ(names(m), (std::vector<std::string>{"small.txt"}));
  }
}

TEST_F(Analyzer, HostileNamesStayInsideAndInterruption) {
  // Python's zipfile is used because writestr keeps the climbing and the absolute name as given.
  sh("python3 -c \"import zipfile; z=zipfile.ZipFile('evil.zip','w'); z.writestr('../../x','escape'); "
     "z.writestr('/abs/y','abs'); z.close()\"");
  std::string outside = dir.path() + "/temp/../../x";
  {
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, "evil.zip", dir.file("evil.zip").c_str(), false);
    std::vector<SEntityTypeInfo> m;
    a.getMemberList(m);
    // Both members are still extracted, under paths inside the private directory, rather than
    // dropped.
    ASSERT_EQ(m.size(), 3u);
    for (size_t i = 1; i < m.size(); ++i) {
      std::string p = m[i].strPath.c_str();
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(p.rfind(a.GetPrivateDir(), 0), 0u) << p;
      EXPECT_EQ(p.find(".."), std::string::npos) << p;
    }
    // From a directory directly in temp, ../../x would land on x in the fixture directory; from
    // temp itself, on x one level above. Both places are checked, and the absolute path as well.
    EXPECT_NE(access(dir.file("x").c_str(), F_OK), 0);
    EXPECT_NE(access((dir.path() + "/../x").c_str(), F_OK), 0);
    EXPECT_NE(access("/abs/y", F_OK), 0);
  }
  nested();
  // Set only after the archive is made. The analyzer's constructor does the extraction, so the
  // interruption is thrown from there.
  g_fQueryDirtyBit = stopNow;
  int32_t status = FX_STATUS_OK;
  try {
    CFileAnalyzer a(status, "outer.tar.gz", dir.file("outer.tar.gz").c_str(), false);
    ADD_FAILURE() << "no interruption";
  } catch (const CFxError& e) {
    EXPECT_EQ(static_cast<uint32_t>(e.GetErrorCode()), 0x81D11808u);
  }
  // The code reaches the caller both in the exception and in the status variable, which outlives
  // the failed construction.
  EXPECT_EQ(static_cast<uint32_t>(status), 0x81D11808u);
  g_fQueryDirtyBit = nullptr;
  // A negative status on entry: nothing is done.
  int32_t failed = FX_STATUS(0x17);
  CFileAnalyzer idle(failed, "outer.tar.gz", dir.file("outer.tar.gz").c_str(), false);
  std::vector<SEntityTypeInfo> m;
  idle.getMemberList(m);
  EXPECT_TRUE(m.empty());
  // The earlier error must come through unchanged, not be replaced by success.
  EXPECT_EQ(failed, FX_STATUS(0x17));
}

// Covers the three outcomes for a member: plain text passed on in its own charset, RTF turned into
// UTF-8, and a picture that gives a type but no text file.
TEST_F(Analyzer, ExtractText) {
  writeFile(dir.file("note.txt"), "plain words\n");
  writeFile(dir.file("doc.rtf"),
            "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}{\\*\\generator x;}\\f0 Gr\\'fc\\'dfe "
            "\\b bold\\b0\\par \\u26481?\\u20140?\\par}");
  writeFile(dir.file("pic.bin"), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0'));
  sh("zip -q mixed.zip note.txt doc.rtf pic.bin");
  int32_t status = FX_STATUS_OK;
  CFileAnalyzer a(status, "mixed.zip", dir.file("mixed.zip").c_str(), false);
  ASSERT_EQ(status, FX_STATUS_OK);
  std::vector<SEntityTextInfo> texts;
  std::string rtfFile;
  {
    CTextExtractor x(status, "iso-8859-1", &a);
    x.extractText(texts, true, false);
    // One entry for the archive and one for each of the three members.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_STREQ(texts[0].strName.c_str(), "mixed.zip");
    EXPECT_STREQ(CFileTypeInfo::row(texts[0].nTrueFileTypeId)->name, "ZIP");
    EXPECT_STREQ(texts[0].strFileName.c_str(), "");  // an archive gives no text of its own
    for (size_t i = 1; i < texts.size(); ++i) {
      std::string n = texts[i].strName.c_str();
      const char* type = CFileTypeInfo::row(texts[i].nTrueFileTypeId)->name;
      if (n == "note.txt") {
        EXPECT_STREQ(type, "TEXT");
        EXPECT_STREQ(texts[i].strCharset.c_str(), "iso-8859-1");
        EXPECT_EQ(readFile(texts[i].strFileName.c_str()), "plain words\n");
      } else if (n == "doc.rtf") {
        EXPECT_STREQ(type, "RTF");
        EXPECT_STREQ(texts[i].strCharset.c_str(), "utf-8");
        // Remembered so that its removal can be checked once the extractor is gone.
        rtfFile = texts[i].strFileName.c_str();
        EXPECT_EQ(readFile(rtfFile), "Grüße bold\n東京\n");
      } else {
        EXPECT_EQ(n, "pic.bin");
        EXPECT_STREQ(type, "PNG");
        EXPECT_STREQ(texts[i].strFileName.c_str(), "");
      }
    }
    std::vector<SEntityTextInfo> typed;
    // With the first flag false the same four entries come back, but no text files are named.
    x.extractText(typed, false, false);
    ASSERT_EQ(typed.size(), 4u);
    for (const auto& t : typed) EXPECT_STREQ(t.strFileName.c_str(), "");
  }
  EXPECT_NE(access(rtfFile.c_str(), F_OK), 0);  // the extractor's own files go with it

  // A buffer: the attachment in memory comes first.
  std::string body = "just text in memory\n";
  int32_t st2 = FX_STATUS_OK;
  // The cast picks the constructor that takes a buffer; a plain char pointer could be taken for a
  // path.
  CFileAnalyzer mem(st2, "body.txt", static_cast<const void*>(body.data()), body.size());
  CTextExtractor mx(st2, "us-ascii", &mem);
  std::vector<SEntityTextInfo> mt;
  mx.extractText(mt, true, false);
  ASSERT_EQ(mt.size(), 1u);
  EXPECT_TRUE(mt[0].bInMemory);
  // The entry points at the caller's own bytes and not at a copy, so body has to outlive its use.
  EXPECT_EQ(mt[0].pAddress, static_cast<const void*>(body.data()));
  EXPECT_EQ(mt[0].nSize, body.size());
}

TEST(Rtf, Reader) {
  struct Case {
    const char* rtf;
    const char* text;
  } cases[] = {
      {"{\\rtf1 Hello\\par World}", "Hello\nWorld"},
      {"{\\rtf1\\ansicpg1251 \\'cf\\'f0\\'e8}", "При"},
      {"{\\rtf1\\uc2 \\u8364??x}", "€x"},
      {"{\\rtf1 \\u-10179?\\u-8704?}", "😀"},
      {"{\\rtf1 a\\{b\\}c\\\\d}", "a{b}c\\d"},
      {"{\\rtf1{\\*\\unknown hidden}{\\pict 0123}shown}", "shown"},
      {"{\\rtf1 tab\\tab end\\'4", "tab\tend"},
      {"\\", ""},
  };
  for (const Case& c : cases) {
    cString out;
    EXPECT_TRUE(fxRtfToText(c.rtf, strlen(c.rtf), out));
    // Built with the length, so a stray zero byte in the output would not go unnoticed.
    EXPECT_EQ(std::string(out.c_str(), out.length()), c.text) << c.rtf;
  }
}

// The text of a document kit fixture shown under the given name, taken
// through the kit's text interface beside the program: one UTF-8 text of
// the given true type (null: any), whose file is gone afterwards.
static void officeText(const char* fixture, const char* shown, const char* type, std::string& text) {
  const char* src = std::getenv("KIVO_SRC");
  // KIVO_SRC must name the source tree that holds the fixtures; without it the test fails rather
  // than being skipped.
  ASSERT_TRUE(src);
  std::string path = std::string(src) + "/dockit/common/tests/fixtures/" + fixture;
  ASSERT_TRUE(CTextExtractor::BindTextInterface());
  int32_t status = FX_STATUS_OK;
  CFileAnalyzer a(status, shown, path.c_str(), false);
  ASSERT_EQ(status, FX_STATUS_OK);
  // Declared outside the block so that the file can be looked for after the extractor has removed
  // it.
  std::string made;
  {
    CTextExtractor x(status, "us-ascii", &a);
    std::vector<SEntityTextInfo> texts;
    x.extractText(texts, true, false);
    ASSERT_EQ(texts.size(), 1u);
    if (type) {
      EXPECT_STREQ(CFileTypeInfo::row(texts[0].nTrueFileTypeId)->name, type);
    }
    EXPECT_STREQ(texts[0].strCharset.c_str(), "utf-8");
    made = texts[0].strFileName.c_str();
    // Read while the extractor still lives, because its destructor deletes the file.
    text = readFile(made);
  }
  EXPECT_NE(access(made.c_str(), F_OK), 0);
}

// The presentation's slide texts.
TEST_F(Analyzer, OfficeDocumentText) {
  std::string text;
  // A fatal failure in officeText returns only from that function; this macro makes the test stop
  // as well.
  ASSERT_NO_FATAL_FAILURE(officeText("sample.ppt", "talk.ppt", "PPT", text));
  EXPECT_NE(text.find("Slide 1 title スライド 1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Point two 要点 1\r\n"), std::string::npos);
}

// A word-processor document takes the same road to the word-processor filter.
TEST_F(Analyzer, WordDocumentText) {
  std::string text;
  // The null type leaves the detected type unchecked for this document.
  ASSERT_NO_FATAL_FAILURE(officeText("sample.doc", "letter.doc", nullptr, text));
  EXPECT_NE(text.find("Paragraph 1 of the sample document. 日本語の段落 1 です。 Quarterly figures follow.\r\n"),
            std::string::npos) << text;
  // A paragraph far from the start shows that the text is not just an opening excerpt.
  EXPECT_NE(text.find("Paragraph 60 of the sample document."), std::string::npos);
}

// The kit's text interface cannot be loaded: an office document's text is
// not taken, and the member fails rather than passing as one without text.
TEST_F(Analyzer, OfficeDocumentWithoutTheTextInterfaceFails) {
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_TRUE(src);
  // The binding is shared by the whole process, so the destructor restores it even when an ASSERT
  // leaves the test early.
  struct Rebind {
    ~Rebind() { CTextExtractor::BindTextInterface("libdxtxif.so"); }
  } rebind;
  ASSERT_FALSE(CTextExtractor::BindTextInterface(dir.file("no/libdxtxif.so").c_str()));
  for (const char* fixture : {"sample.doc", "sample.ppt"}) {
    SCOPED_TRACE(fixture);
    std::string path = std::string(src) + "/dockit/common/tests/fixtures/" + fixture;
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, fixture, path.c_str(), false);
    // Opening the file succeeds without the interface; the error arises only in extractText,
    // through the status both objects share.
    ASSERT_EQ(status, FX_STATUS_OK);
    CTextExtractor x(status, "us-ascii", &a);
    std::vector<SEntityTextInfo> texts;
    x.extractText(texts, true, false);
    EXPECT_LT(status, 0);
  }
}

// Office documents the kit knows but cannot read (cut short, a stream that
// its directory entry ends early, a stream the document needs gone) fail the
// member as a kit that cannot be loaded does: their words were never judged.
// A compound file holding no document, and a format the kit does not take,
// stay members without text.
TEST_F(Analyzer, OfficeDocumentsTheKitCannotReadFail) {
  const char* src = std::getenv("KIVO_SRC");
  ASSERT_TRUE(src);
  ASSERT_TRUE(CTextExtractor::BindTextInterface());
  auto fixture = [&](const char* name) {
    return readFile(std::string(src) + "/dockit/common/tests/fixtures/" + name);
  };
  const std::string doc = fixture("sample.doc"), xls = fixture("sample.xls"), ppt = fixture("sample.ppt");
  // The helpers take the file by value, so each case alters its own copy of the fixture.
  auto cut = [](std::string f) {
    f.resize(f.size() / 2);
    return f;
  };
  auto endedEarly = [](std::string f, const char* stream) {
    size_t at = compoundEntry(f, stream);
    if (at == std::string::npos) return std::string();
    // A compound file keeps a stream's size at offset 120 of its directory entry, low byte first:
    // 0x1068 is 4200. The explicit length 4 is needed because the literal contains zero bytes.
    f.replace(at + 120, 4, std::string("\x68\x10\0\0", 4));  // 4200 bytes
    return f;
  };
  auto renamed = [](std::string f, const char* stream) {
    size_t at = compoundEntry(f, stream);
    if (at == std::string::npos) return std::string();
    // Changing the first letter of the stored name, "1Table" to "XTable" for instance, hides the
    // stream while its data stays in place.
    f[at] = 'X';
    return f;
  };
  // Builds a small zip laid out like a .docx with a word in it, for the format that must pass
  // without text.
  sh("mkdir -p x/word && echo '<Types/>' > 'x/[Content_Types].xml' && "
     "echo '<w:document>secret</w:document>' > x/word/document.xml && cd x && zip -q -r ../plan.docx .");
  struct Case {
    const char* name;
    std::string data;
    bool fails;
  };
  // The flag says whether extraction must end in a negative status. Losing WordDocument leaves no
  // document to read, so it counts as a member without text, whereas losing 1Table leaves one that
  // cannot be read.
  const Case cases[] = {
      {"cut.doc", cut(doc), true},
      {"cut.xls", cut(xls), true},
      {"cut.ppt", cut(ppt), true},
      {"early.doc", endedEarly(doc, "WordDocument"), true},
      {"early.xls", endedEarly(xls, "Workbook"), true},
      {"early.ppt", endedEarly(ppt, "PowerPoint Document"), true},
      {"notable.doc", renamed(doc, "1Table"), true},
      {"nouser.ppt", renamed(ppt, "Current User"), true},
      {"nodocument.doc", renamed(doc, "WordDocument"), false},
      {"plan.docx", readFile(dir.file("plan.docx")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The helpers return an empty string when the stream is not found, so an unsuitable fixture is
    // caught here instead of passing as a damaged file.
    ASSERT_FALSE(c.data.empty());
    writeFile(dir.file(c.name), c.data);
    int32_t status = FX_STATUS_OK;
    CFileAnalyzer a(status, c.name, dir.file(c.name).c_str(), false);
    ASSERT_EQ(status, FX_STATUS_OK);
    CTextExtractor x(status, "us-ascii", &a);
    std::vector<SEntityTextInfo> texts;
    x.extractText(texts, true, false);
    if (c.fails) {
      EXPECT_LT(status, 0);
      // After a failure the contents of the list are not examined.
      continue;
    }
    EXPECT_EQ(status, FX_STATUS_OK);
    ASSERT_FALSE(texts.empty());
    EXPECT_STREQ(texts[0].strFileName.c_str(), "");  // the document itself
  }
}
