// End-to-end tests of libqore through its C interface, with archives made by
// Debian's zip, tar and gzip and checked with unzip.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qore.h"
#include "../../../testing/shell_quote.h"
#include "../../../testing/compound_file.h"

namespace fs = std::filesystem;

namespace {

// The doubled backslash stands for one character, so the string is the 68 characters of the
// standard test file.
const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kCleanable = "KIVO-TEST-VIRUS-CLEANABLE-7F3A91";
const std::string kPermanent = "KIVO-TEST-VIRUS-PERMANENT-2C81D4";

// The environment wins over the path built in, so the same test program can run against binaries
// in another place.
std::string binDir() {
  const char* b = std::getenv("KIVO_BIN");
  return b ? b : QORE_BIN_DIR;
}
std::string srcDir() {
  const char* s = std::getenv("KIVO_SRC");
  return s ? s : QORE_SOURCE_DIR;
}
std::string fixture(const std::string& name) {
  return srcDir() + "/platform/qore/tests/fixtures/" + name;
}

// A file that cannot be opened gives an empty string and no failure, so a comparison with the
// expected content is what catches it.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The parentheses run the whole command chain in a subshell, so the redirection silences each part
// of it and not only the last. The result is 0 only if the chain succeeded.
int sh(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()); }
// One word for sh: the build and temporary paths may hold spaces or a $.
using kivotest::shq;
// A file: URL of an absolute path, its bytes outside the unreserved set escaped.
std::string fileUrl(const std::string& path) {
  std::string r = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      r += static_cast<char>(c);
    } else {
      // Three characters and the terminating zero; a space becomes %20.
      char e[4];
      std::snprintf(e, sizeof e, "%%%02X", c);
      r += e;
    }
  }
  return r;
}

// A copy of one callback record. The record's strings are only pointers that the engine may drop
// after the callback, so they are copied into strings here.
struct Seen {
  int status;
  int layers;
  std::vector<std::string> names;
  std::vector<std::pair<int, int>> types;
  std::string virus;
  int kind;
  int call;
  int action;
};

// Stores a record in the vector that the scan call passed as context. The last argument points to
// the action, and -1 marks a call that came without one.
int collect(QRHANDLE, QRCallbackRecord* r, int32_t call, void* user) {
  auto* v = static_cast<std::vector<Seen>*>(r->context);
  // A scan started without a context has nowhere to store its records.
  if (!v) return 0;
  Seen s{r->status, r->layerCount, {}, {}, r->virus ? r->virus->name : "", r->virus ? r->virus->kind : 0,
         call, user ? *static_cast<int32_t*>(user) : -1};
  for (int i = 0; i < r->layerCount; ++i) {
    s.names.push_back(r->layerName[i]);
    s.types.push_back({r->layerType[i], r->layerSubType[i]});
  }
  v->push_back(s);
  return 0;
}

// The callback context of QRVirusScanFile is null: collect into this list.
std::vector<Seen>* g_sink = nullptr;
// Works like collect() but fills names only; types stays empty.
int collectSink(QRHANDLE, QRCallbackRecord* r, int32_t call, void* user) {
  if (!g_sink) return 0;
  Seen s{r->status, r->layerCount, {}, {}, r->virus ? r->virus->name : "", r->virus ? r->virus->kind : 0,
         call, user ? *static_cast<int32_t*>(user) : -1};
  for (int i = 0; i < r->layerCount; ++i) s.names.push_back(r->layerName[i]);
  g_sink->push_back(s);
  return 0;
}

// Gives each test its own directory and an engine instance with the default pattern loaded.
// scanFile() and scanMemory() empty seen, run a scan through the C interface and let collect()
// fill it, so the checks on seen refer to the latest scan.
class Qore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qoretestXXXXXX").string();
    // mkdtemp() writes the final name into the string, which is why dir is set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_EQ(QRInit(0, "TEST", 0, &h), QR_OK);
    ASSERT_EQ(QRSetPatternPath(h, binDir().c_str()), QR_OK);
    ASSERT_EQ(QRReadVirusPattern(h, 0, "qpat$sig.", 0), QR_OK);
    QRSetProcessFileCallBackFunc(h, collect);
    // Temporary files of large members land in the test's own directory, where a test can count
    // what is left behind.
    QRSetTempPath(h, dir.c_str());
  }
  void TearDown() override {
    QRQuit(h);
    // The sink points at a vector local to a test, which no longer exists here.
    g_sink = nullptr;
    fs::remove_all(dir);
  }
  std::string path(const std::string& n) const { return dir + "/" + n; }

  // Scans a file through QROpenResource/QRScanResource; fills seen.
  int scanFile(const std::string& p) {
    // Returns the open error if the resource does not open, else the scan's result: the tests
    // expect 0 for clean, 1 for one infected object and a negative code for an error.
    seen.clear();
    QRResource* r = nullptr;
    int rc = QROpenResource(p.c_str(), QR_RES_FILE, 0, 0, 0, &r);
    if (rc) return rc;
    QRScanTarget t{p.c_str(), nullptr, r, QR_RES_FILE};
    rc = QRScanResource(h, &t, &seen);
    QRCloseResource(r);
    return rc;
  }
  int scanMemory(const std::string& data) {
    // The same path for a block of memory. The name mem.bin is all the engine learns about the
    // origin, and data has to live until the resource is closed.
    seen.clear();
    QRResource* r = nullptr;
    int rc = QROpenResource(data.data(), QR_RES_MEMORY, 0, 0, data.size(), &r);
    if (rc) return rc;
    QRScanTarget t{"mem.bin", nullptr, r, QR_RES_MEMORY};
    rc = QRScanResource(h, &t, &seen);
    QRCloseResource(r);
    return rc;
  }
  // The pointer leads into seen and is valid only until the next scan. With several hits it is the
  // first one reported.
  const Seen* infected() const {
    for (auto& s : seen)
      if (s.status > 0) return &s;
    return nullptr;
  }
  bool hasStatus(int st) const {
    for (auto& s : seen)
      if (s.status == st) return true;
    return false;
  }

  QRHANDLE h = 0;
  std::string dir;
  std::vector<Seen> seen;
};

// ---- pattern files ----

TEST_F(Qore, DefaultPatternAndEngineInfo) {
  QRCInfo info{};
  info.handle = h;
  ASSERT_EQ(QRGetQRCInfo(&info), QR_OK);
  EXPECT_STREQ(info.engineVersion, "6.510.1001");
  EXPECT_STREQ(info.patternVersion, "400");
  EXPECT_EQ(info.status, 0);
  EXPECT_GE(info.signatureCount, 9);
  uint32_t internal = 0;
  EXPECT_EQ(QRGetCurrentPatternFileInternalVersion(h, &internal), QR_OK);
  // Traced through the formula below: 140000 % 100000 = 40000, and 40000 / 100 = 400, the version
  // string expected above.
  EXPECT_EQ(internal, 140000u);
  // Readers take the pattern number from the internal one: it must name this file.
  EXPECT_EQ(std::to_string(internal % 100000 / 100), info.patternVersion);
  // A handle that no instance has must be refused, not answered with another instance's data.
  info.handle = 12345678;
  EXPECT_EQ(QRGetQRCInfo(&info), QR_ERR_BAD_QRC);
}

TEST_F(Qore, NewestPatternAndCorruptPatterns) {
  std::string qpatc = binDir() + "/qpatc";
  std::string list = srcDir() + "/platform/qore/patterns/qpat.list";
  // Three good patterns whose versions differ in length. Compared as text, 998 would come after
  // 1002.
  for (auto [ver, internal] : {std::pair{"998", 99800}, {"1001", 100100}, {"1002", 100200}})
    ASSERT_EQ(sh(shq(qpatc) + " --internal " + std::to_string(internal) + " -o " + shq(path("qpat$sig.") + ver) + " " +
                 shq(list)),
              0);
  writeFile(path("qpat$sig.1003x"), "not a pattern");  // not a version
  QRHANDLE p;
  // A second instance, so that the loads and failures here do not touch the pattern of the
  // fixture's instance.
  ASSERT_EQ(QRInit(0, "P", 0, &p), QR_OK);
  ASSERT_EQ(QRSetPatternPath(p, dir.c_str()), QR_OK);
  char ver[QR_VERSION_MAX] = "x";
  ASSERT_EQ(QRFindNewestPattern(p, dir.c_str(), "qpat$sig.", ver), QR_OK);
  EXPECT_STREQ(ver, "1002");  // numeric order: 1002 > 998
  ASSERT_EQ(QRReadVirusPattern(p, 0, "qpat$sig.", 0), QR_OK);
  uint32_t internal = 0;
  QRGetCurrentPatternFileInternalVersion(p, &internal);
  EXPECT_EQ(internal, 100200u);

  std::string good = readFile(path("qpat$sig.1002"));
  struct Corruption {
    const char* what;
    std::string data;
  };
  std::string flipBody = good, flipHeader = good, badMagic = good;
  // One flipped bit near the end lies in the body, while the one at offset 12 lies in the header,
  // so both checks are exercised separately.
  flipBody[good.size() - 3] ^= 0x40;
  flipHeader[12] ^= 0x01;  // internal version, covered by the header CRC
  badMagic[0] = 'X';
  std::vector<Corruption> cases = {{"body byte", flipBody}, {"header field", flipHeader},
                                   {"magic", badMagic}, {"truncated", good.substr(0, good.size() - 5)},
                                   {"header only", good.substr(0, 20)}, {"empty", ""},
                                   {"trailing bytes", good + "x"}};
  // Each damaged form replaces the newest file. Both the loader and the file check must refuse it,
  // and the loader must not fall back to 1001 by itself.
  for (auto& c : cases) {
    writeFile(path("qpat$sig.1002"), c.data);
    EXPECT_EQ(QRReadVirusPattern(p, 0, "qpat$sig.", 0), QR_ERR_BAD_PATTERN) << c.what;
    EXPECT_EQ(QRCheckPatternFile(path("qpat$sig.1002").c_str()), QR_ERR_BAD_PATTERN) << c.what;
  }
  // The loaded pattern stays in use after a failed read.
  QRGetCurrentPatternFileInternalVersion(p, &internal);
  EXPECT_EQ(internal, 100200u);
  // As the tasks do: the corrupt newest file goes, the next one loads.
  unlink(path("qpat$sig.1002").c_str());
  // A null directory makes the search use the path set with QRSetPatternPath() above.
  ASSERT_EQ(QRFindNewestPattern(p, nullptr, "qpat$sig.", ver), QR_OK);
  EXPECT_STREQ(ver, "1001");
  EXPECT_EQ(QRReadVirusPattern(p, 0, "qpat$sig.", 0), QR_OK);

  // Unused patterns: all but the newest and the loaded one go.
  EXPECT_EQ(QRDeleteUnusedPattern(p, dir.c_str(), "qpat$sig.", 1), 1);
  // Of the two valid files left, 1001 is both the newest and the loaded one, so only 998 is
  // deleted and the count is 1.
  EXPECT_TRUE(fs::exists(path("qpat$sig.1001")));
  EXPECT_FALSE(fs::exists(path("qpat$sig.998")));
  QRQuit(p);

  QRHANDLE empty;
  QRInit(0, "E", 0, &empty);
  // An existing but empty directory, so the error is about the missing pattern and not about the
  // path.
  fs::create_directory(path("none"));
  QRSetPatternPath(empty, path("none").c_str());
  EXPECT_EQ(QRFindNewestPattern(empty, nullptr, "qpat$sig.", ver), QR_ERR_NO_PATTERN);
  // ver still held 1001 from the search before; a failed search has to clear it.
  EXPECT_STREQ(ver, "");
  EXPECT_EQ(QRReadVirusPattern(empty, 0, "qpat$sig.", 0), QR_ERR_NO_PATTERN);
  QRQuit(empty);
}

TEST_F(Qore, MatcherEdgeCases) {
  // Anchors that are suffixes or prefixes of each other, wildcards before
  // the anchor, fixed offsets and matches at the very ends of the data.
  writeFile(path("edge.list"),
            "Outer|virus|yes|*|text:ABCDEFGH\n"
            "Suffix|virus|yes|*|text:CDEF\n"
            "WildHead|virus|yes|*|hex:?? ?? 51 52 53 54\n"
            "AtTen|virus|yes|10|text:OFFSET\n"
            "Repeat|virus|yes|*|text:aab\n");
  // The list is compiled by the real pattern compiler, so the test covers its output and the
  // matcher together.
  ASSERT_EQ(sh(shq(binDir() + "/qpatc") + " --internal 7 -o " + shq(path("qpat$sig.7")) + " " + shq(path("edge.list"))), 0);
  QRHANDLE e;
  ASSERT_EQ(QRInit(0, "EDGE", 0, &e), QR_OK);
  QRSetPatternPath(e, dir.c_str());
  ASSERT_EQ(QRReadVirusPattern(e, 0, "qpat$sig.", 0), QR_OK);
  QRSetProcessFileCallBackFunc(e, collect);
  // The scan helpers use h, so swapping makes them run with the edge patterns. It is swapped back
  // before the end, or TearDown() would quit the wrong instance.
  std::swap(h, e);
  struct Case {
    std::string data;
    const char* found;  // null: clean
  };
  // Where two signatures fit, the one whose last byte comes first is reported: in ABCDEFGH the
  // text CDEF ends after 6 bytes and the whole after 8. In aaab the third a must fall back to the
  // state for aa, not to the start, or the b would find no match. The hex bytes 51 to 54 are QRST.
  std::vector<Case> cases = {
      {"ABCDEFGH", "Suffix"},             // the shorter anchor ends first
      {"xxCDEFxx", "Suffix"},
      {"ABCDEFG", "Suffix"},
      {"QRST", nullptr},                  // the wildcards need two bytes before
      {"..QRST", "WildHead"},
      {"0123456789OFFSET", "AtTen"},
      {"012345678OFFSET", nullptr},       // one byte early
      {"0123456789OFFSE", nullptr},       // cut short
      {"aaab", "Repeat"},                 // failure link inside a run
      {"aabaab", "Repeat"},
      {"ab", nullptr},
  };
  for (auto& c : cases) {
    int rc = scanMemory(c.data);
    if (!c.found) {
      EXPECT_EQ(rc, 0) << c.data;
      continue;
    }
    EXPECT_EQ(rc, 1) << c.data;
    // An assertion, as the next line goes through the pointer.
    ASSERT_NE(infected(), nullptr) << c.data;
    EXPECT_EQ(infected()->virus, c.found) << c.data;
  }
  // Cleaning overwrites every match, overlapping ones included.
  writeFile(path("multi"), "ABCDEFGH aab ..QRST");
  // Outer and Suffix overlap in the first word. If only the first match were overwritten, a
  // remaining one would show in the scan below.
  int32_t cleaned = 0;
  EXPECT_EQ(QRCleanVirus(h, path("multi").c_str(), 0, 0, &cleaned), QR_OK);
  EXPECT_EQ(scanFile(path("multi")), 0);
  std::swap(h, e);
  QRQuit(e);
}

TEST_F(Qore, PatternListErrorsAreReported) {
  std::string qpatc = binDir() + "/qpatc";
  // In order: an empty text, an unknown kind, a flag that is neither yes nor no, a bad hex digit,
  // wildcards without a fixed byte, a name too long for the record and a line with fields missing.
  // Each is compiled alone, so one refusal cannot hide another.
  for (const char* bad : {"Name|virus|no|*|text:", "Name|bogus|no|*|text:abc", "Name|virus|maybe|*|text:abc",
                          "Name|virus|no|*|hex:4G", "Name|virus|no|*|hex:?? ??", "TooLongNameForTheRecord|virus|no|*|text:x",
                          "Name|virus|no"}) {
    writeFile(path("bad.list"), std::string(bad) + "\n");
    EXPECT_NE(sh(shq(qpatc) + " -o " + shq(path("out")) + " " + shq(path("bad.list"))), 0) << bad;
  }
}

// ---- detection ----

TEST_F(Qore, EicarAsFileAndInMemory) {
  writeFile(path("eicar.com"), kEicar);
  EXPECT_EQ(scanFile(path("eicar.com")), 1);
  ASSERT_NE(infected(), nullptr);
  EXPECT_EQ(infected()->virus, "Eicar_test_file");
  EXPECT_EQ(infected()->kind, QR_KIND_TEST);
  EXPECT_EQ(infected()->layers, 0);

  // Line ends after the test string must not prevent the detection.
  EXPECT_EQ(scanMemory(kEicar + "\r\n"), 1);
  ASSERT_NE(infected(), nullptr);
  EXPECT_EQ(infected()->virus, "Eicar_test_file");

  // The test file only counts at the start of an object.
  EXPECT_EQ(scanMemory("prefix " + kEicar), 0);
  EXPECT_EQ(scanMemory("an ordinary text file\n"), 0);
  EXPECT_EQ(scanMemory(""), 0);
  // Even an empty object gets exactly one record, with status 0, so a caller sees a result for
  // each scan.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, 0);
}

TEST_F(Qore, EachSignatureKindIsFoundAndDescribed) {
  struct Case {
    std::string text, name;
    int kind;
    const char* description;
    const char* cleanable;
  };
  // The description and the cleanable text are the two entries that the information query must
  // return for each name.
  std::vector<Case> cases = {
      {kCleanable, "KVTest.Clean", QR_KIND_VIRUS, "Virus", "Cleanable"},
      {kPermanent, "KVTest.NoClean", QR_KIND_VIRUS, "Virus", "NotCleanable"},
      {"KIVO-TEST-TROJAN-5E0B77", "KVTest.Trojan", QR_KIND_TROJAN, "Trojan", "NotCleanable"},
      {"KIVO-TEST-WORM-A41C09", "KVTest.Worm", QR_KIND_WORM, "Worm", "NotCleanable"},
      {"KIVO-TEST-MASSMAILER-33D2E8", "KVTest.MassMail", QR_KIND_MASSMAIL, "MassMail", "NotCleanable"},
      {"KIVO-TEST-JOKE-PROGRAM-C07F15", "KVTest.Joke", QR_KIND_JOKE, "Joke", "NotCleanable"},
      {"KIVO-WILD\x01\xfe-TEST-9D6B", "KVTest.Wild", QR_KIND_VIRUS, "Virus", "Cleanable"},
  };
  for (auto& c : cases) {
    // Bytes on both sides show that these signatures match anywhere, unlike the test file.
    EXPECT_EQ(scanMemory("some bytes before " + c.text + " and after"), 1) << c.name;
    ASSERT_NE(infected(), nullptr) << c.name;
    EXPECT_EQ(infected()->virus, c.name);
    EXPECT_EQ(infected()->kind, c.kind);

    QRVirusQuery q{};
    std::snprintf(q.text, sizeof q.text, "%s", c.name.c_str());
    // The query runs in three steps chosen by the second argument: -1 finds the id for a name, -2
    // gives the number of entries for that id, and -3 fills an array of that many. Only the first
    // array element needs the id.
    ASSERT_EQ(QRGetVirusInfo(h, -1, &q, 0), 1) << c.name;
    int32_t id = q.id;
    QRVirusQuery count{};
    count.id = id;
    int n = QRGetVirusInfo(h, -2, &count, 0);
    ASSERT_EQ(n, 2);
    QRVirusQuery entries[2]{};
    entries[0].id = id;
    ASSERT_EQ(QRGetVirusInfo(h, -3, entries, 0), 2);
    EXPECT_STREQ(entries[0].text, c.description);
    EXPECT_STREQ(entries[1].text, c.cleanable);
  }
  // A wildcard signature needs its fixed parts.
  EXPECT_EQ(scanMemory("KIVO-WILD\x01\xfe-TEST-9D6C"), 0);
  // An unknown name gives 0, which is not an error code.
  QRVirusQuery unknown{};
  std::snprintf(unknown.text, sizeof unknown.text, "NoSuchVirus");
  EXPECT_EQ(QRGetVirusInfo(h, -1, &unknown, 0), 0);
}

TEST_F(Qore, EicarInZipInTarGzWithLayerNames) {
  fs::create_directories(path("src"));
  writeFile(path("src/eicar.com"), kEicar);
  writeFile(path("src/readme.txt"), "nothing here\n");
  // The plain text file beside the test file shows that clean members do not disturb the result.
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q inner.zip eicar.com readme.txt"), 0);
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && tar czf ../outer.tar.gz inner.zip readme.txt"), 0);

  EXPECT_EQ(scanFile(path("outer.tar.gz")), 1);
  const Seen* v = infected();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->virus, "Eicar_test_file");
  // The tar.gz counts as one container, not as a gzip layer with a tar layer inside. That leaves
  // the zip as layer 1 and its member as layer 2.
  ASSERT_EQ(v->layers, 2);
  EXPECT_EQ(v->names[0], "inner.zip");
  EXPECT_EQ(v->names[1], "eicar.com");
  EXPECT_EQ(v->types[0], std::make_pair(int(QR_TYPE_COMPRESSED), int(QR_SUB_ZIP)));
  // Members come before their archive; the resource itself comes last.
  EXPECT_EQ(seen.back().layers, 0);
  EXPECT_EQ(seen.back().status, 0);

  // Decompress layer 1: the tar.gz is opened, the zip inside it is not.
  QRSetDecompressLayer(h, 1);
  EXPECT_EQ(scanFile(path("outer.tar.gz")), QR_ERR_DECOMPRESS_LAYER);
  EXPECT_EQ(infected(), nullptr);
  // Looks for the zip's own record, since the return value alone does not say which object was
  // refused.
  bool zipRefused = false;
  for (auto& s : seen)
    if (s.layers == 1 && s.names[0] == "inner.zip" && s.status == QR_ERR_DECOMPRESS_LAYER) zipRefused = true;
  EXPECT_TRUE(zipRefused);

  // Extraction off: archives are searched as plain bytes only.
  QRSetDecompressLayer(h, 20);
  QRSetExtractArchiveFlag(h, 0);
  EXPECT_EQ(scanFile(path("outer.tar.gz")), 0);
  // One record: the archive itself, with no members.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(Qore, GzipMemberTakesTheOriginalName) {
  writeFile(path("note.txt"), "x " + kCleanable);
  ASSERT_EQ(sh("cd " + shq(dir) + " && gzip -k note.txt"), 0);
  // Scanned from memory on purpose: the resource is then called mem.bin, so the name note.txt can
  // come only from the gzip header.
  EXPECT_EQ(scanMemory(readFile(path("note.txt.gz"))), 1);
  ASSERT_NE(infected(), nullptr);
  ASSERT_EQ(infected()->layers, 1);
  EXPECT_EQ(infected()->names[0], "note.txt");
}

TEST_F(Qore, SevenZipArchivesAreDecomposed) {
  // Room for the whole archive, which libarchive writes into this buffer; used receives its real
  // length.
  std::vector<uint8_t> out(1 << 20);
  size_t used = 0;
  struct archive* w = archive_write_new();
  archive_write_set_format_7zip(w);
  ASSERT_EQ(archive_write_open_memory(w, out.data(), out.size(), &used), ARCHIVE_OK);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "docs/trojan.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  std::string body = std::string(3000, 'a') + "KIVO-TEST-TROJAN-5E0B77";
  // The size must be known before the header is written.
  archive_entry_set_size(e, la_int64_t(body.size()));
  archive_write_header(w, e);
  archive_write_data(w, body.data(), body.size());
  archive_entry_free(e);
  archive_write_close(w);
  archive_write_free(w);
  std::string seven(reinterpret_cast<char*>(out.data()), used);

  // The type is checked first, so a failure below points at the decomposition and not at the
  // typing.
  QRDataTypePair t{};
  ASSERT_EQ(QRDataType(h, seven.data(), seven.size(), &t), QR_OK);
  EXPECT_EQ(t.type, QR_TYPE_COMPRESSED);
  EXPECT_EQ(t.subType, QR_SUB_7Z);
  EXPECT_EQ(scanMemory(seven), 1);
  ASSERT_NE(infected(), nullptr);
  EXPECT_EQ(infected()->virus, "KVTest.Trojan");
  EXPECT_EQ(infected()->names.at(0), "docs/trojan.bin");

  // Cut anywhere, the archive gives an error or a clean result, never a crash.
  for (size_t cut = 1; cut < seven.size(); cut += 7) {
    int rc = scanMemory(seven.substr(0, cut));
    EXPECT_TRUE(rc <= 1) << cut;
  }
}

TEST_F(Qore, TruncatedArchivesGiveErrorCodes) {
  fs::create_directories(path("src"));
  std::string big;
  // The multiplication spreads the numbers over the lines, so the text does not shrink to almost
  // nothing and the cuts below fall into real compressed data.
  for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + " of the report\n";
  writeFile(path("src/report.txt"), big);
  // The signature sits at the very end of the second member, so the intact archive is reported
  // only if it was read through.
  writeFile(path("src/tail.txt"), big + kPermanent);
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q ../a.zip report.txt tail.txt && tar czf ../a.tar.gz report.txt tail.txt"), 0);
  for (const char* name : {"a.zip", "a.tar.gz"}) {
    std::string whole = readFile(path(name));
    EXPECT_EQ(scanMemory(whole), 1) << name;
    int errors = 0;
    // A cut of 30 bytes takes away the zip's 22-byte end record or the gzip trailer, and 40 bytes
    // hardly hold more than a first header.
    for (size_t cut : {whole.size() / 2, whole.size() - 30, size_t(40), whole.size() * 3 / 4}) {
      int rc = scanMemory(whole.substr(0, cut));
      EXPECT_LE(rc, 1) << name << " cut at " << cut;
      // A cut archive may still give a hit or a clean result from what is readable, but if there
      // is an error it must be this one, and at least one of the four cuts must give it.
      if (rc < 0) {
        ++errors;
        EXPECT_EQ(rc, QR_ERR_ARCHIVE_CORRUPT) << name << " cut at " << cut;
      }
    }
    EXPECT_GT(errors, 0) << name;
  }
}

// One member of a new-format cpio archive; nameSize overrides the header's
// name size field.
std::string newcMember(const std::string& name, const std::string& data, long nameSize = -1) {
  // 110 characters and the terminating zero written by snprintf.
  char h[111];
  // Six characters of magic and thirteen fields of eight hex digits. The mode 0100644 is a regular
  // file, and the name size counts the terminating zero. A negative nameSize means the true size.
  std::snprintf(h, sizeof h, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08lX%08X", 1u, 0100644u, 0u, 0u, 1u,
                0u, unsigned(data.size()), 0u, 0u, 0u, 0u, nameSize < 0 ? long(name.size() + 1) : nameSize, 0u);
  std::string m(h, 110);
  // The name is padded counting from the start of the header: for x that is 110 + 2 = 112, already
  // a multiple of 4, so no padding is added.
  m += name;
  m += '\0';
  while (m.size() % 4) m += '\0';
  m += data;
  while (m.size() % 4) m += '\0';
  return m;
}
// The entry with this reserved name ends a cpio archive.
std::string newcTrailer() { return newcMember("TRAILER!!!", ""); }

// Returns the number after the key in the process status, in kB, or -1 if there is no such line.
long vmKb(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

TEST_F(Qore, CpioNameSizesPastMemoryEndTheArchiveBeforeTheReaderAllocates) {
  // The reader holds a name whole, so a 0xFFFFFFFF name size in a header
  // from the mail made it ask for 4 GiB. Scan and clean run in a child so
  // that its peak address space can be read.
  auto scanInChild = [&](const std::string& data, int& rc, long& grownKb) {
    // The child's results come back through a pipe, because changes to its variables are not
    // visible in the parent.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      writeFile(path("c.bin"), data);
      // Measured after the file is written, so the growth covers the scan and the cleaning only.
      long before = vmKb("VmSize:");
      long out[2] = {scanMemory(data), 0};
      int32_t cleaned = 0;
      QRCleanVirus(h, path("c.bin").c_str(), 0, 0, &cleaned);
      out[1] = vmKb("VmPeak:") - before;
      ssize_t w = write(fds[1], out, sizeof out);
      // Leaves without running destructors or the test's teardown, which would delete the
      // directory the parent still uses.
      _exit(w == sizeof out ? 0 : 1);
    }
    // The parent must close its copy of the writing end, or read() would wait for ever if the
    // child died without writing.
    close(fds[1]);
    long in[2] = {0, 0};
    ssize_t r = read(fds[0], in, sizeof in);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed wrote nothing, so the short read is what shows the crash.
    ASSERT_EQ(r, ssize_t(sizeof in));
    rc = int(in[0]);
    grownKb = in[1];
  };
  auto gz = [&](const std::string& data) {
    // Packs the archive with gzip, so that the same stream also reaches the guard through the
    // decompressing reader, in blocks instead of in one piece.
    writeFile(path("a.cpio"), data);
    EXPECT_EQ(sh("gzip -c " + shq(path("a.cpio")) + " > " + shq(path("a.cpio.gz"))), 0);
    return readFile(path("a.cpio.gz"));
  };
  // The name is really one character long; only the size field in the header claims 4294967295
  // bytes.
  const std::string hostile = newcMember("x", "", 0xFFFFFFFFL);
  const std::string eicar = newcMember("docs/e.com", kEicar);
  struct Case {
    const char* what;
    std::string cpio;
    // The expected return value stands apart from found, because an archive that is both infected
    // and damaged returns the error while its infected member is still reported.
    int rc;
    bool found;    // the test file reported
    bool corrupt;  // the archive reported damaged
  } cases[] = {
      {"well formed", newcMember("a.txt", "plain text") + eicar + newcTrailer(), 1, true, false},
      // A member's data is skipped, as the reader skips it: a header inside
      // it is never parsed.
      {"a hostile header inside a member's data",
       newcMember("h.bin", "data: " + hostile + "tail") + eicar + newcTrailer(), 1, true, false},
      {"a hostile header after the trailer", eicar + newcTrailer() + hostile + std::string(64, '\0'), 1, true,
       false},
      {"a hostile first header", hostile + std::string(500, '\0'), QR_ERR_ARCHIVE_CORRUPT, false, true},
      {"a hostile header after a member", eicar + hostile + std::string(500, '\0'), QR_ERR_ARCHIVE_CORRUPT, true,
       true},
      // The reader searches on past bytes that are no header.
      {"a hostile header after garbage", newcMember("a.txt", "x") + std::string(300, 'g') + hostile + eicar,
       QR_ERR_ARCHIVE_CORRUPT, false, true},
  };
  for (auto& c : cases) {
    // Plain and compressed input take different ways into the reader but must give the same
    // results.
    for (bool compressed : {false, true}) {
      std::string data = compressed ? gz(c.cpio) : c.cpio;
      int rc = 0;
      long grown = 0;
      scanInChild(data, rc, grown);
      std::string label = std::string(c.what) + (compressed ? ", gzip" : "");
      EXPECT_EQ(rc, c.rc) << label;
      // 256 << 10 KiB is 256 MiB: ample for a normal scan and far below the 4 GiB that the size
      // field asks for.
      EXPECT_LT(grown, 256L << 10) << label << ": address space grew by " << grown << " KiB";
      // The parent scans too, for the records.
      scanMemory(data);
      // The child's records stay in the child, so these checks use the second scan in this
      // process.
      EXPECT_EQ(hasStatus(QR_ERR_ARCHIVE_CORRUPT), c.corrupt) << label;
      EXPECT_EQ(infected() != nullptr, c.found) << label;
    }
  }
}

// ---- limits ----

// A compressed file whose text begins with a block of zeros, as a tar's end
// does: the tar reader takes it for an empty tar, and then the whole text is
// one file, scanned to its end.
TEST_F(Qore, ACompressedFileThatBeginsWithZerosIsScannedWhole) {
  // Two zero blocks of 512 bytes, which is how a tar marks its end. The signature comes after
  // them, so it is found only if the reading goes on.
  const std::string text = std::string(1024, '\0') + kPermanent + "\n";
  writeFile(path("zeros.txt"), text);
  // Each tool gives another type or subtype, and all of them go through the decompressing reader.
  for (const char* tool : {"gzip", "bzip2", "xz"}) {
    SCOPED_TRACE(tool);
    ASSERT_EQ(sh(std::string("cd ") + shq(dir) + " && " + tool + " -c zeros.txt > packed"), 0);
    EXPECT_GT(scanFile(path("packed")), 0);
    ASSERT_NE(infected(), nullptr);
    EXPECT_EQ(infected()->virus, "KVTest.NoClean");
  }
  // A tar that is one still gives its members.
  ASSERT_EQ(sh("cd " + shq(dir) + " && tar cf t.tar zeros.txt && gzip -f t.tar"), 0);
  EXPECT_GT(scanFile(path("t.tar.gz")), 0);
  ASSERT_NE(infected(), nullptr);
  // One layer shows that the tar was read as members; its file begins with zeros too, but the tar
  // header stands before them.
  EXPECT_EQ(infected()->layers, 1);
}

TEST_F(Qore, ZipBombNestingAndRatioStopAtTheLimits) {
  // 25 zips nested in each other, the test file in the innermost.
  writeFile(path("l0"), kEicar);
  // Each step packs the file of the step before; zip adds the suffix, so only the first input has
  // none.
  for (int i = 1; i <= 25; ++i)
    ASSERT_EQ(sh("cd " + shq(dir) + " && zip -q -j l" + std::to_string(i) + " l" + std::to_string(i - 1) +
                 (i > 1 ? ".zip" : "")),
              0);
  // With a limit of 20, l25.zip is at depth 0 and l5.zip, at depth 20, is the one refused. The
  // test file lies deeper and is not reached.
  EXPECT_EQ(scanFile(path("l25.zip")), QR_ERR_DECOMPRESS_LAYER);
  EXPECT_EQ(infected(), nullptr);
  QRSetDecompressLayer(h, 99);  // more than 20 is 20
  EXPECT_EQ(QRGetDecompressLayer(h), QR_MAX_LAYERS);

  // 40 MB of zeros compress about a thousandfold.
  {
    std::ofstream z(path("zeros.bin"), std::ios::binary);
    std::string mb(1 << 20, '\0');
    for (int i = 0; i < 40; ++i) z << mb;
  }
  // The unpacked file is removed so that it does not appear in the directory count at the end.
  ASSERT_EQ(sh("cd " + shq(dir) + " && zip -q -9 bomb.zip zeros.bin && rm zeros.bin"), 0);
  // The result is an error for the archive long before the 40 MB are unpacked.
  QRSetExtractFileRatioLimit(h, 100);
  EXPECT_EQ(scanFile(path("bomb.zip")), QR_ERR_EXTRACT_RATIO);
  // The size limit stops the member first when it is lower.
  QRSetExtractFileSizeLimit(h, 1 << 20);
  EXPECT_EQ(QRGetExtractFileSizeLimit(h), 1 << 20);
  EXPECT_EQ(scanFile(path("bomb.zip")), QR_ERR_EXTRACT_SIZE);
  EXPECT_TRUE(hasStatus(QR_ERR_EXTRACT_SIZE));
  // No limits: the member is read (through a temporary file) and is clean.
  QRSetExtractFileSizeLimit(h, -1);
  QRSetExtractFileRatioLimit(h, 0);
  // With 4 MiB of memory allowed, the 40 MiB member has to move to a temporary file.
  QRSetMemoryDecompressSize(h, 4 << 20);
  EXPECT_EQ(scanFile(path("bomb.zip")), 0);
  // The 27 files are l0, the 25 nested zips and bomb.zip; a temporary file left over would raise
  // the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 27);  // no temp left
}

TEST_F(Qore, CountLimitAndExtractHooks) {
  fs::create_directories(path("src"));
  for (int i = 0; i < 6; ++i) writeFile(path("src/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  writeFile(path("src/eicar.com"), kEicar);
  // The test file is packed last, so the count limit keeps it from being reached.
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q ../six.zip f0.txt f1.txt f2.txt f3.txt f4.txt f5.txt eicar.com"), 0);
  QRSetExtractFileCountLimit(h, 3);
  // f0, f1 and f2 are scanned and the fourth member stops the walk, so nothing infected is seen
  // but the scan does not count as clean.
  EXPECT_EQ(scanFile(path("six.zip")), QR_ERR_EXTRACT_COUNT);
  EXPECT_EQ(infected(), nullptr);
  QRSetExtractFileCountLimit(h, 0);

  // Static, because the hooks are plain function pointers and a lambda that captures cannot become
  // one.
  static std::vector<std::string> pre, post;
  pre.clear();
  post.clear();
  QRSetPreExtractArchFunc(h, [](QRHANDLE, char* name, void*, void*) {
    pre.push_back(name);
    // Returning 1 makes the engine skip the member; any other member is taken.
    return std::strcmp(name, "eicar.com") == 0 ? 1 : 0;
  });
  QRSetPostExtractArchFunc(h, [](QRHANDLE, char* name, void*, void*) {
    post.push_back(name);
    return 0;
  });
  EXPECT_EQ(scanFile(path("six.zip")), 0);
  // The first hook sees all seven members, the skipped one included.
  EXPECT_EQ(pre.size(), 7u);
  EXPECT_EQ(post.size(), 6u);  // the skipped member is neither scanned nor reported
  QRSetPreExtractArchFunc(h, nullptr);
  QRSetPostExtractArchFunc(h, nullptr);
  // Without the hooks the same archive is infected again, which shows that the clean result came
  // from the skipping.
  EXPECT_EQ(scanFile(path("six.zip")), 1);
}

// Builds a zip in memory with libarchive, which writes the names as given, so a test can use names
// with parent directories in them.
std::string zipWith(const std::vector<std::pair<std::string, std::string>>& members) {
  // The archive has to fit into this buffer of 1 MiB.
  std::vector<uint8_t> out(1 << 20);
  size_t used = 0;
  struct archive* w = archive_write_new();
  archive_write_set_format_zip(w);
  archive_write_open_memory(w, out.data(), out.size(), &used);
  for (auto& [name, body] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, la_int64_t(body.size()));
    archive_write_header(w, e);
    archive_write_data(w, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return std::string(reinterpret_cast<char*>(out.data()), used);
}

std::vector<std::string> g_extracted;
// Keeps only records that have a path; the archive itself and members that were not kept come
// without one.
int collectExtracted(QRHANDLE, QRCallbackRecord* r, int32_t, void*) {
  if (r->extractedPath) g_extracted.push_back(r->extractedPath);
  return 0;
}

TEST_F(Qore, KeptMembersLandInTheExtractPathUnderSafeNames) {
  std::string zip = zipWith({{"../../outside/evil name.txt", "first member"},
                             {"docs/report.txt", "second " + kCleanable}});
  fs::create_directories(path("x"));
  // The list is global and could hold paths from an earlier scan.
  g_extracted.clear();
  QRSetProcessFileCallBackFunc(h, collectExtracted);
  QRSetExtractPath(h, path("x").c_str());
  EXPECT_EQ(scanMemory(zip), 1);
  EXPECT_TRUE(g_extracted.empty());  // not kept unless asked
  QRSetKeepDecompressFileFlag(h, 1);
  EXPECT_EQ(scanMemory(zip), 1);
  ASSERT_EQ(g_extracted.size(), 2u);
  // The parent must be the extract path itself: directories in a member's name are dropped, not
  // created.
  for (auto& p : g_extracted) EXPECT_EQ(fs::path(p).parent_path(), fs::path(path("x"))) << p;
  EXPECT_EQ(readFile(g_extracted[0]), "first member");
  // Of the first name only the last part remains, with the space replaced by an underscore, behind
  // the engine's own prefix.
  EXPECT_NE(g_extracted[0].find("evil_name.txt"), std::string::npos);
  EXPECT_EQ(readFile(g_extracted[1]), "second " + kCleanable);
  EXPECT_FALSE(fs::exists(path("outside")));
  EXPECT_FALSE(fs::exists(dir + "/../outside"));
  // The return value is the number of files removed, here the two kept by the second scan.
  EXPECT_EQ(QRRemoveAllTempFile(h), 2);
  EXPECT_TRUE(fs::is_empty(path("x")));
}

TEST_F(Qore, EncryptedZipMemberIsReported) {
  writeFile(path("secret.txt"), kEicar);
  ASSERT_EQ(sh("cd " + shq(dir) + " && zip -q -P pw enc.zip secret.txt"), 0);
  // The header marks the member as encrypted, so it is refused unread; the result is the password
  // error and not a detection.
  EXPECT_EQ(scanFile(path("enc.zip")), QR_ERR_ZIP_PASSWORD);
  EXPECT_TRUE(hasStatus(QR_ERR_ZIP_PASSWORD));
}

// ---- cleaning ----

TEST_F(Qore, CleanablePlainFileKeepsItsSize) {
  // Two matches in one file: cleaned is 1 below because it counts the object and not the matches.
  std::string body = "head " + kCleanable + " middle " + kCleanable + " tail";
  writeFile(path("c.bin"), body);
  int32_t cleaned = -1;
  EXPECT_EQ(QRCleanVirus(h, path("c.bin").c_str(), 0, 0, &cleaned), QR_OK);
  EXPECT_EQ(cleaned, 1);
  std::string after = readFile(path("c.bin"));
  // Cleaning overwrites in place, so the length and the bytes before the match must not change.
  EXPECT_EQ(after.size(), body.size());
  EXPECT_EQ(after.substr(0, 5), "head ");
  EXPECT_EQ(scanFile(path("c.bin")), 0);

  // One signature that cannot be cleaned is enough to refuse the file as a whole; the cleanable
  // one beside it is not touched either.
  writeFile(path("p.bin"), "x " + kPermanent + " y " + kCleanable);
  EXPECT_EQ(QRCleanVirus(h, path("p.bin").c_str(), 0, 0, &cleaned), QR_ERR_CANNOT_CLEAN);
  EXPECT_EQ(readFile(path("p.bin")), "x " + kPermanent + " y " + kCleanable);  // untouched

  writeFile(path("e.com"), kEicar);
  EXPECT_EQ(QRCleanVirus(h, path("e.com").c_str(), 0, 0, &cleaned), QR_ERR_CANNOT_CLEAN);
}

TEST_F(Qore, ZipMemberIsCleanedAndTheZipStillOpens) {
  fs::create_directories(path("src"));
  writeFile(path("src/doc.txt"), "report text " + kCleanable + " end\n");
  writeFile(path("src/other.txt"), "harmless\n");
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q ../c.zip doc.txt other.txt"), 0);
  // A second infected copy for the scan-and-clean flow further down, since c.zip is cleaned first.
  ASSERT_EQ(sh("cp " + shq(path("c.zip")) + " " + shq(path("d.zip"))), 0);

  int32_t cleaned = 0;
  // Without the clean-zip flag members are not cleaned.
  EXPECT_EQ(QRCleanVirus(h, path("c.zip").c_str(), 0, 0, &cleaned), QR_ERR_CANNOT_CLEAN);
  QRSetCleanZipFlag(h, 1);
  EXPECT_EQ(QRCleanVirus(h, path("c.zip").c_str(), 0, 0, &cleaned), QR_OK);
  EXPECT_EQ(cleaned, 1);
  // unzip checks the checksums of all members, so a rewritten member with an old checksum would
  // fail here.
  EXPECT_EQ(sh("unzip -tq " + shq(path("c.zip"))), 0);
  EXPECT_EQ(sh("cd " + shq(dir) + " && mkdir out && cd out && unzip -q ../c.zip"), 0);
  EXPECT_EQ(readFile(path("out/other.txt")), "harmless\n");
  std::string doc = readFile(path("out/doc.txt"));
  // The cleaned member keeps its length inside the archive too.
  EXPECT_EQ(doc.size(), std::string("report text " + kCleanable + " end\n").size());
  EXPECT_EQ(doc.substr(0, 12), "report text ");
  EXPECT_EQ(scanFile(path("c.zip")), 0);

  // The archive-cleaning flow: scan with the clean action, second callback,
  // counters of the scan task.
  QRHANDLE c;
  ASSERT_EQ(QRInit(0, "VIZAZORA", 0, &c), QR_OK);
  // Takes the pattern from the instance h: its handle is passed and no file name.
  QRReadVirusPattern(c, int32_t(h), nullptr, 0);
  QRSetVirusAction(c, QR_ACTION_CLEAN);
  QRSetCleanZipFlag(c, 1);
  std::vector<Seen> calls;
  // QRVirusScanFile() gives the callback no context, so the records go to this list.
  g_sink = &calls;
  QRSetProcessFileCallBackFunc(c, collectSink);
  QRResetScanCounter(c);
  EXPECT_EQ(QRVirusScanFile(c, path("d.zip").c_str(), 0), 1);
  // After a successful action the callback comes a second time for the same member, now with call
  // number 2, status 0 and the action taken.
  bool second = false;
  for (auto& s : calls)
    if (s.call == 2) {
      second = true;
      EXPECT_EQ(s.status, 0);
      EXPECT_EQ(s.action, QR_ACTION_CLEAN);
      EXPECT_EQ(s.names.at(0), "doc.txt");
    }
  EXPECT_TRUE(second);
  QRScanTask st{};
  QRGetScanTaskStatus(c, &st);
  // The hit is counted as infected and as cleaned; cleaning does not take it back out of the first
  // counter.
  EXPECT_EQ(st.infected, 1);
  EXPECT_EQ(st.cleaned, 1);
  EXPECT_EQ(sh("unzip -tq " + shq(path("d.zip"))), 0);
  QRQuit(c);
}

TEST_F(Qore, NonCleanableZipMemberLeavesTheArchiveAlone) {
  fs::create_directories(path("src"));
  writeFile(path("src/a.txt"), "one " + kCleanable);
  writeFile(path("src/b.txt"), "two " + kPermanent);
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q ../m.zip a.txt b.txt"), 0);
  // Compared byte for byte below: if one member cannot be cleaned, the archive must not be
  // rewritten for the other.
  std::string before = readFile(path("m.zip"));
  QRSetCleanZipFlag(h, 1);
  int32_t cleaned = 0;
  EXPECT_EQ(QRCleanVirus(h, path("m.zip").c_str(), 0, 0, &cleaned), QR_ERR_CANNOT_CLEAN);
  EXPECT_EQ(readFile(path("m.zip")), before);
}

TEST_F(Qore, CleanedTarGzMemberIsRewritten) {
  fs::create_directories(path("src"));
  writeFile(path("src/x.txt"), "data " + kCleanable);
  writeFile(path("src/y.txt"), "plain");
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && tar czf ../t.tar.gz x.txt y.txt"), 0);
  QRSetCleanZipFlag(h, 1);
  int32_t cleaned = 0;
  // The archive has to come back as a gzip-compressed tar, which the system's tar then unpacks.
  EXPECT_EQ(QRCleanVirus(h, path("t.tar.gz").c_str(), 0, 0, &cleaned), QR_OK);
  EXPECT_EQ(sh("cd " + shq(dir) + " && mkdir t && tar xzf t.tar.gz -C t"), 0);
  EXPECT_EQ(readFile(path("t/y.txt")), "plain");
  EXPECT_EQ(scanFile(path("t.tar.gz")), 0);
}

// ---- OLE2 documents and macros ----

TEST_F(Qore, MacroVirusOnlyInsideTheMacroStorage) {
  EXPECT_EQ(scanFile(fixture("plain.doc")), 0);
  // The signature bytes in an ordinary stream are not a macro virus.
  EXPECT_EQ(scanFile(fixture("notes.doc")), 0);
  EXPECT_EQ(scanFile(fixture("macro.doc")), 1);
  ASSERT_NE(infected(), nullptr);
  EXPECT_EQ(infected()->virus, "W97M_KVTest");
  EXPECT_EQ(infected()->kind, QR_KIND_MACRO);
  EXPECT_EQ(infected()->layers, 0);  // streams are not archive layers
  // With the macro flag off the same document is clean, so the hit above came from the macro
  // search.
  QRSetScanMacroFlag(h, 0);
  EXPECT_EQ(scanFile(fixture("macro.doc")), 0);
}

// A compound document whose sectors or directory cannot be followed is not
// clean: what its streams hold was never seen. A signature in its bytes as
// they are is still found.
TEST_F(Qore, ACompoundDocumentThatCannotBeReadIsDamagedNotClean) {
  std::string doc = readFile(fixture("plain.doc"));
  // Makes sure that both cuts below really shorten the document.
  ASSERT_GT(doc.size(), 2048u);
  EXPECT_EQ(scanMemory(doc), 0);
  for (size_t cut : {doc.size() / 2, size_t(1024)}) {
    // The start still types as a compound document, but it does not parse, so the result is
    // damaged and not 0.
    EXPECT_EQ(scanMemory(doc.substr(0, cut)), QR_ERR_DAMAGED) << cut;
    // With the signature appended, the search over the raw bytes finds it, and the hit takes the
    // place of the damage code.
    EXPECT_EQ(scanMemory(doc.substr(0, cut) + "KIVO-TEST-VIRUS-PERMANENT-2C81D4"), 1) << cut;
  }
}

// What a compound document embeds in a stream (another compound document,
// an archive) is scanned as a member of it, named by the stream.
TEST_F(Qore, ObjectsEmbeddedInTheStreamsOfACompoundDocumentAreScanned) {
  fs::create_directories(path("src"));
  writeFile(path("src/eicar.com"), kEicar);
  std::string filler;
  // The generator's bytes hardly compress, so the zip stays several thousand bytes long. The
  // unsigned arithmetic wraps, which makes the content the same on each run.
  for (uint32_t x = 1; filler.size() < 6000; x = x * 1103515245u + 12345u) filler.push_back(char(x >> 16));
  writeFile(path("src/filler.bin"), filler);
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q inner.zip eicar.com filler.bin"), 0);
  // The test file counts only at the start of an object, so a hit here also shows that each stream
  // is searched on its own.
  std::string doc = kvtest::compoundFile({{"Contents", kEicar}});
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> names;  // of the layers down to the virus
  };
  const std::vector<Case> cases = {
      {"document in a document", kvtest::compoundFile({{"Inner", doc}}), {"Inner"}},
      {"zip in a document", kvtest::compoundFile({{"Package", readFile(path("src/inner.zip"))}}),
       {"Package", "eicar.com"}},
      {"zip in a document in a document",
       kvtest::compoundFile({{"Outer", kvtest::compoundFile({{"Package", readFile(path("src/inner.zip"))}})}}),
       {"Outer", "Package", "eicar.com"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanMemory(c.data), 1) << c.what;
    const Seen* v = infected();
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_EQ(v->virus, "Eicar_test_file") << c.what;
    // The whole chain is compared, so an extra or missing layer fails as well as a wrong name.
    EXPECT_EQ(v->names, c.names) << c.what;
  }
  // A document holding only a clean document is clean.
  EXPECT_EQ(scanMemory(kvtest::compoundFile({{"Inner", kvtest::compoundFile({{"Contents", "figures"}})}})), 0);
}

TEST_F(Qore, MacroStripInstanceFindsGenericMacrosAndStrips) {
  QRHANDLE strip;
  ASSERT_EQ(QRInit(0, "KIVO_STRIP", 0, &strip), QR_OK);
  QRSetPatternPath(strip, binDir().c_str());
  // Here -1 takes the place of the 0 used elsewhere, and the two patterns are in use together
  // afterwards, as the count shows.
  ASSERT_EQ(QRReadVirusPattern(strip, -1, "qpat$sig.", 0), QR_OK);
  ASSERT_EQ(QRReadVirusPattern(strip, -1, "macr$gen.", 0), QR_OK);
  int both = QRGetDetectableVirusNumber(strip);
  // The macro pattern adds exactly one signature to those of the virus pattern.
  EXPECT_EQ(both, QRGetDetectableVirusNumber(h) + 1);
  // A new pattern read again replaces its earlier signatures, as on a pattern update.
  ASSERT_EQ(QRReadVirusPattern(strip, -1, "qpat$sig.", 0), QR_OK);
  ASSERT_EQ(QRReadVirusPattern(strip, -1, "macr$gen.", 0), QR_OK);
  // An unchanged count shows that reading again replaced the signatures and did not append them.
  EXPECT_EQ(QRGetDetectableVirusNumber(strip), both);
  QRVirusQuery q{};
  std::snprintf(q.text, sizeof q.text, "GenericMac");
  EXPECT_EQ(QRGetVirusInfo(strip, -1, &q, 0), 1);
  std::snprintf(q.text, sizeof q.text, "Eicar_test_file");
  EXPECT_EQ(QRGetVirusInfo(strip, -1, &q, 0), 1);
  EXPECT_EQ(QRGetVirusInfo(h, -1, &q, 0), 1);
  std::snprintf(q.text, sizeof q.text, "GenericMac");
  EXPECT_EQ(QRGetVirusInfo(h, -1, &q, 0), 0);  // not in the virus pattern

  std::string doc = path("macro.doc");
  // A copy, because cleaning writes to the file and the fixture serves other tests.
  ASSERT_EQ(sh("cp " + shq(fixture("macro.doc")) + " " + shq(doc)), 0);
  size_t size = fs::file_size(doc);
  int32_t cleaned = 0;
  EXPECT_EQ(QRCleanVirus(strip, doc.c_str(), 0, 0, &cleaned), QR_OK);
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(fs::file_size(doc), size);
  // Scans with the stripping instance first, then with the normal one. The handles must be back in
  // place before strip is closed at the end.
  std::swap(h, strip);
  EXPECT_EQ(scanFile(doc), 0);  // neither the generic nor the specific signature
  std::swap(h, strip);
  EXPECT_EQ(scanFile(doc), 0);
  QRDataTypePair t{};
  std::string bytes = readFile(doc);
  QRDataType(h, bytes.data(), bytes.size(), &t);
  // After the stripping the file still has to be recognised as a word document.
  EXPECT_EQ(t.type, QR_TYPE_WORD);
  QRQuit(strip);

  // A real word processor still opens the stripped document and finds its text.
  ASSERT_EQ(sh("command -v soffice"), 0) << "LibreOffice's writer is not installed: scripts/deps installs it";
  // Home directory and profile are placed in the test directory, so the run neither uses nor
  // changes the user's own settings. The time limit ends a converter that hangs.
  ASSERT_EQ(sh("cd " + shq(dir) + " && HOME=" + shq(dir) + " timeout 120 soffice " + shq("-env:UserInstallation=" + fileUrl(dir + "/lo")) +
               " --headless --convert-to txt:Text --outdir " + shq(dir) + " " + shq(doc)),
            0);
  EXPECT_NE(readFile(path("macro.txt")).find("Quarterly report"), std::string::npos);
}

TEST_F(Qore, MacroDocumentInsideAZipIsStrippedAndRepacked) {
  ASSERT_EQ(sh("cp " + shq(fixture("macro.doc")) + " " + shq(path("memo.doc")) + " && cd " + shq(dir) + " && zip -q docs.zip memo.doc"), 0);
  EXPECT_EQ(scanFile(path("docs.zip")), 1);
  ASSERT_NE(infected(), nullptr);
  EXPECT_EQ(infected()->virus, "W97M_KVTest");
  ASSERT_EQ(infected()->layers, 1);
  // The layer's type is that of the member itself, a word document, and not the type of the zip
  // around it.
  EXPECT_EQ(infected()->types[0], std::make_pair(int(QR_TYPE_WORD), 0));
  QRSetCleanZipFlag(h, 1);
  int32_t cleaned = 0;
  EXPECT_EQ(QRCleanVirus(h, path("docs.zip").c_str(), 0, 0, &cleaned), QR_OK);
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(scanFile(path("docs.zip")), 0);
  EXPECT_EQ(sh("cd " + shq(dir) + " && mkdir u && cd u && unzip -q ../docs.zip"), 0);
  // Stripping overwrites in the document, so its unpacked size equals the fixture's.
  EXPECT_EQ(fs::file_size(path("u/memo.doc")), fs::file_size(fixture("macro.doc")));
}

// ---- data typing ----

TEST_F(Qore, DataTypes) {
  fs::create_directories(path("src"));
  writeFile(path("src/a.txt"), "hello\n");
  ASSERT_EQ(sh("cd " + shq(path("src")) + " && zip -q ../a.zip a.txt && tar cf ../a.tar a.txt && gzip -c a.txt > ../a.gz && "
               "bzip2 -c a.txt > ../a.bz2 && xz -c a.txt > ../a.xz"),
            0);
  // The smallest file that counts as PE here: the byte at 0x3C gives the offset 0x80, where the
  // signature stands. Its length of 4 is passed explicitly, since the literal holds zeros.
  std::string pe(512, '\0');
  pe.replace(0, 2, "MZ");
  pe[0x3C] = char(0x80);
  pe.replace(0x80, 4, std::string("PE\0\0", 4));
  // Two characters and 12 bytes make the 14-byte file header; after it comes the size of the info
  // header, 0x28 or 40.
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string(40, '\0');
  struct Case {
    std::string what, data;
    int type, sub;
  };
  std::vector<Case> cases = {
      {"word", readFile(fixture("plain.doc")), QR_TYPE_WORD, 0},
      {"excel", readFile(fixture("book.xls")), QR_TYPE_EXCEL, 0},
      {"powerpoint", readFile(fixture("deck.ppt")), QR_TYPE_POWERPOINT, 0},
      {"zip", readFile(path("a.zip")), QR_TYPE_COMPRESSED, QR_SUB_ZIP},
      {"gzip", readFile(path("a.gz")), QR_TYPE_COMPRESSED, QR_SUB_GZIP},
      {"tar", readFile(path("a.tar")), QR_TYPE_COMPRESSED, QR_SUB_TAR},
      {"bzip2", readFile(path("a.bz2")), QR_TYPE_COMPRESSED, QR_SUB_BZIP2},
      {"xz", readFile(path("a.xz")), QR_TYPE_XZ, 0},
      {"dos exe", "MZ" + std::string(100, '\x90'), QR_TYPE_EXE, QR_SUB_EXE_DOS},
      {"pe exe", pe, QR_TYPE_EXE, QR_SUB_EXE_PE},
      {"elf", "\x7F" "ELF\x02\x01\x01" + std::string(50, '\0'), QR_TYPE_ELF, 0},
      {"pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n", QR_TYPE_PDF, 0},
      {"rtf", "{\\rtf1\\ansi hello}", QR_TYPE_RTF, 0},
      {"html", "  <!DOCTYPE html><html><body>x</body></html>", QR_TYPE_HTML, 0},
      {"text", "just some words\r\nand a second line\n", QR_TYPE_TEXT, 0},
      {"mail", "Received: from a\r\nFrom: a@b.c\r\nSubject: hi\r\n\r\nbody", QR_TYPE_MAIL, 0},
      {"uuencode", "begin 644 a.txt\nM86)C\n`\nend\n", QR_TYPE_DATA, QR_SUB_UUENCODE},
      {"binhex", "(This file must be converted with BinHex 4.0)\n:abc", QR_TYPE_DATA, QR_SUB_BINHEX},
      {"png", "\x89PNG\r\n\x1A\n" + std::string(20, '\0'), QR_TYPE_IMAGE, QR_SUB_PNG},
      {"gif", "GIF89a" + std::string(20, '\0'), QR_TYPE_IMAGE, QR_SUB_GIF},
      {"jpeg", "\xFF\xD8\xFF\xE0" + std::string(20, '\0'), QR_TYPE_IMAGE, QR_SUB_JPEG},
      {"bmp", bmp, QR_TYPE_IMAGE, QR_SUB_BMP},
      {"binary", std::string("\x01\x02\x00\x03\xff\xfe", 6) + std::string(100, '\x07'), QR_TYPE_DATA, QR_SUB_DATA},
      {"empty", "", QR_TYPE_DATA, QR_SUB_DATA},
  };
  for (auto& c : cases) {
    // Starts with values that no type uses, so a call that returns success without writing the
    // result fails the checks.
    QRDataTypePair t{-9, -9};
    ASSERT_EQ(QRDataType(h, c.data.data(), c.data.size(), &t), QR_OK);
    EXPECT_EQ(t.type, c.type) << c.what;
    EXPECT_EQ(t.subType, c.sub) << c.what;
    // Each type and subtype in the table must also have a description.
    EXPECT_STRNE(QRGetDataTypeInfo(t.type, t.subType), "") << c.what;
  }
  // The same through a file resource.
  QRResource* r = nullptr;
  ASSERT_EQ(QROpenResource(fixture("plain.doc").c_str(), QR_RES_FILE, 0, 0, 0, &r), QR_OK);
  ASSERT_EQ(QRDataTypeFD(h, r), QR_OK);
  EXPECT_EQ(r->dataType, QR_TYPE_WORD);
  EXPECT_EQ(r->dataSubType, 0);
  QRCloseResource(r);
  EXPECT_EQ(QROpenResource(path("missing").c_str(), QR_RES_FILE, 0, 0, 0, &r), QR_ERR_OPEN_READ);
  // 7 is neither the file nor the memory kind of resource.
  EXPECT_EQ(QROpenResource("x", 7, 0, 0, 1, &r), QR_ERR_INVALID_RESOURCE);
}

// ---- directories, files, the second engine and the bound names ----

TEST_F(Qore, ScanDirWithHooksAndWildcards) {
  fs::create_directories(path("tree/sub"));
  writeFile(path("tree/a.com"), kEicar);
  writeFile(path("tree/b.txt"), "clean");
  writeFile(path("tree/sub/c.com"), kEicar);
  // Static, since the hooks are plain functions without a capture; set to zero because statics
  // outlive one run of the test.
  static int befores, afters;
  befores = afters = 0;
  auto before = [](QRDirRecord* r) {
    ++befores;
    // Returning 1 for the directory keeps the walk out of it, and with it away from the second
    // infected file.
    return std::strstr(r->path, "/sub") && r->fileKind == QR_FILE_DIRECTORY ? 1 : 0;
  };
  auto after = [](QRDirRecord*) {
    ++afters;
    return 0;
  };
  EXPECT_EQ(QRScanDir(h, path("tree").c_str(), nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(QRScanDir(h, path("tree").c_str(), before, after, nullptr), 1);  // sub skipped
  // Called for a.com, b.txt and sub. The second hook does not run for the skipped sub, so it
  // counts 2.
  EXPECT_EQ(befores, 3);
  EXPECT_EQ(afters, 2);
  // The pattern selects b.txt only, so neither infected file is scanned.
  EXPECT_EQ(QRScanDir(h, path("tree/*.txt").c_str(), nullptr, nullptr, nullptr), 0);
  // The low 16 bits hold the kind of file; they are masked out before comparing.
  EXPECT_EQ(QRFileType(path("tree").c_str()) & 0xFFFF, QR_FILE_DIRECTORY);
  EXPECT_EQ(QRFileType(path("tree/b.txt").c_str()) & 0xFFFF, QR_FILE_REGULAR);
  EXPECT_LT(QRFileType(path("nope").c_str()), 0);
}

TEST_F(Qore, FileHelpers) {
  writeFile(path("f"), "0123456789");
  int fd = QROpenFile(path("f").c_str(), 0);
  // Real descriptors lie above the three standard ones, and a failed open gives 0, as the missing
  // file below shows.
  ASSERT_GT(fd, 2);
  EXPECT_EQ(QRSizeOfFile(fd), 10);
  EXPECT_EQ(QRCloseFile(fd), QR_OK);
  EXPECT_EQ(QROpenFile(path("missing").c_str(), 0), 0);
  EXPECT_EQ(QRCopyFile(path("f").c_str(), path("g").c_str()), QR_OK);
  EXPECT_EQ(readFile(path("g")), "0123456789");
  EXPECT_EQ(QRCopyFile(path("missing").c_str(), path("g").c_str()), QR_ERR_OPEN_READ);
  EXPECT_EQ(QRCopyFile(path("f").c_str(), path("no/such/dir").c_str()), QR_ERR_OPEN_WRITE);
  char out[64];
  EXPECT_EQ(QRMergeDir("/base", "rel/x", out, sizeof out), QR_OK);
  EXPECT_STREQ(out, "/base/rel/x");
  EXPECT_EQ(QRMergeDir("/base", "/abs", out, sizeof out), QR_OK);
  EXPECT_STREQ(out, "/abs");
  // The result /base/x needs 7 characters and a terminating zero, so 4 bytes are too few.
  EXPECT_EQ(QRMergeDir("/base", "x", out, 4), QR_ERR_BUFFER_SHORT);
  // An array and not a pointer to a literal, because the characters are replaced in place.
  char conv[] = "a/b/c";
  EXPECT_STREQ(QRConvertCharacter(conv, '/', '\\'), "a\\b\\c");
  QRSetLogFlag(h, 1);
  QRSetLogFilePath(h, path("engine.log").c_str());
  EXPECT_EQ(QRLog(h, "VIZAZORA", "SNTG", "target"), QR_OK);
  EXPECT_NE(readFile(path("engine.log")).find("VIZAZORA SNTG target"), std::string::npos);
}

// The list of names is generated text included into the initialiser, and the test below looks each
// of them up in the library.
const char* kBoundNames[] = {
#include "bound_names.inc"
};

TEST_F(Qore, EveryBoundNameIsExportedAndTheSecondCopyHasItsOwnVersion) {
  // Both engine copies export the same names. RTLD_LOCAL keeps them apart, and dlsym() with a
  // handle looks into the chosen library.
  void* lib = dlopen((binDir() + "/libqore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  size_t n = 0;
  for (const char* name : kBoundNames) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
    ++n;
  }
  // A fixed count, so that a list that lost entries does not pass unnoticed.
  EXPECT_EQ(n, 251u);
  auto scanBP = reinterpret_cast<int (*)(void)>(dlsym(lib, "QRScanBP"));
  ASSERT_NE(scanBP, nullptr);
  // A function that is exported but not implemented must return this code when it is called.
  EXPECT_EQ(scanBP(), QR_ERR_NOT_SUPPORTED);
  dlclose(lib);

  void* next = dlopen((binDir() + "/libqore_next.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(next, nullptr) << dlerror();
  // The types come from the declarations in the header, so a changed signature also changes these
  // casts.
  auto init = reinterpret_cast<decltype(&QRInit)>(dlsym(next, "QRInit"));
  auto info = reinterpret_cast<decltype(&QRGetQRCInfo)>(dlsym(next, "QRGetQRCInfo"));
  auto quit = reinterpret_cast<decltype(&QRQuit)>(dlsym(next, "QRQuit"));
  QRHANDLE x;
  ASSERT_EQ(init(0, "KIVO", 0, &x), QR_OK);
  QRCInfo i{};
  i.handle = x;
  ASSERT_EQ(info(&i), QR_OK);
  EXPECT_STREQ(i.engineVersion, "6.600.1002");
  // No pattern was read in this instance; the information call itself succeeds and reports that in
  // the status.
  EXPECT_EQ(i.status, QR_ERR_NO_PATTERN);
  quit(x);
  dlclose(next);
  // Versions are compared number by number: 10.0 is newer than 9.99 although it sorts before it as
  // text, and a further part makes a version newer than its equal beginning. Equal versions are
  // not newer.
  EXPECT_EQ(QRIsNewerEngine("6.600.1002", "6.510.1001"), 1);
  EXPECT_EQ(QRIsNewerEngine("6.510.1001", "6.600.1002"), 0);
  EXPECT_EQ(QRIsNewerEngine("6.510.1001", "6.510.1001"), 0);
  EXPECT_EQ(QRIsNewerEngine("6.510.1001.1", "6.510.1001"), 1);
  EXPECT_EQ(QRIsNewerEngine("10.0", "9.99"), 1);
}

TEST_F(Qore, BadHandlesAndParameters) {
  // Unknown handles must come back as an error and not reach any instance.
  EXPECT_EQ(QRSetDecompressLayer(987654, 3), QR_ERR_BAD_QRC);
  EXPECT_EQ(QRQuit(987654), QR_ERR_BAD_QRC);
  EXPECT_EQ(QRInit(0, "x", 0, nullptr), QR_ERR_PARAM);
  EXPECT_EQ(QRSetVirusAction(h, 4), QR_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QRSetExtractFileSizeLimit(h, -5), QR_ERR_NOT_SUPPORTED);
  EXPECT_EQ(QRScanResource(h, nullptr, nullptr), QR_ERR_PARAM);
  EXPECT_EQ(QRCloseResource(nullptr), QR_ERR_BAD_HANDLE);
  // The settings made in SetUp() have raised the flag already; after the reset it stays 0 until
  // the next setter raises it.
  EXPECT_EQ(QRGetConfChangeFlag(h), 1);
  QRResetConfChangeFlag(h);
  EXPECT_EQ(QRGetConfChangeFlag(h), 0);
  QRSetProcessAllFileInArcFlag(h, 1);
  EXPECT_EQ(QRGetConfChangeFlag(h), 1);
  // With all files processed the unknown extension does not matter; with the flag off the
  // extension list decides, and it ignores case.
  EXPECT_EQ(QRArchFileNeedProcess(h, "x.unknownext"), 1);
  QRSetProcessAllFileInArcFlag(h, 0);
  EXPECT_EQ(QRArchFileNeedProcess(h, "x.unknownext"), 0);
  EXPECT_EQ(QRArchFileNeedProcess(h, "x.EXE"), 1);
}

}  // namespace
