// The type detector on files and compound files built here, the kit's
// committed fixtures and files made by LibreOffice, against Debian's file
// command where it names the same family.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "dtct_internal.h"
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxtxif.h"

namespace {

// Gives each test a temporary directory of its own and removes it afterwards, so tests may reuse
// file names such as "a.ppt".
class Detect : public ::testing::Test {
protected:
    // Runs once for the suite. The conversion rules are loaded only after startProcess has
    // succeeded.
    static void SetUpTestSuite() { ASSERT_TRUE(startProcess() && cconvLoadRule()); }
    void SetUp() override { dir_ = cfbtest::makeTempDir(); }
    void TearDown() override {
        if (!dir_.empty()) cfbtest::removeTree(dir_);
    }
    std::string put(const std::string &name, const std::string &data) { return cfbtest::writeFile(dir_, name, data); }
    // Detects path (mode 0) into d; the result.
    static int detect(const std::string &path, DMC_DTCTDESC &d) {
        // d.file still points here after the return, so a plain local would dangle. One copy per
        // thread lets the threaded test call this at the same time; the next call on the same
        // thread overwrites it.
        static thread_local DMC_DTCTFILE f;
        f = DMC_DTCTFILE{};
        // Borrowed, not copied: a caller that looks at d.file->path later must keep its string
        // alive, as EntryPoint does with csv.
        f.path = path.c_str();
        f.mode = DMC_DTCT_FILE;
        // Callers pass an uninitialised descriptor. Clearing it lets them expect empty names and
        // type 0 when nothing is recognised.
        std::memset(&d, 0, sizeof d);
        d.file = &f;
        return DMC_FileDtct(&d);
    }
    std::string dir_;
};

std::string slurpFile(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
// High byte first: 0x00051600 becomes 00 05 16 00. The brace list makes a string of exactly four
// bytes, zeros included.
std::string be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
// Low half first, so 1 becomes 01 00 00 00.
std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }
// The layout that ExlV4Country walks: type, length, body. Type 140 with a 4-byte body starts 8C 00
// 04 00. The length is cut to 16 bits, so the body must stay below 65536 bytes.
std::string record(uint16_t type, const std::string &data) { return le16(type) + le16(uint16_t(data.size())) + data; }

// A file context without a file: the tables' lookups only.
struct Bare {
    JzFileDetect *c;
    // Uses DMC_malloc because the destructor hands the context to MyMemFree. Zero filling leaves
    // info->access null, which is enough for setrc and docDescSet, as neither touches the file.
    Bare() {
        c = static_cast<JzFileDetect *>(DMC_malloc(sizeof(JzFileDetect)));
        std::memset(c, 0, sizeof *c);
        c->info = static_cast<JzFileInfo *>(DMC_malloc(sizeof(JzFileInfo)));
        std::memset(c->info, 0, sizeof *c->info);
    }
    ~Bare() { MyMemFree(c); }
};

// Checks the catalogue in both directions: listed ids must give their class and a name, and
// unlisted ids must be refused.
TEST(DetectTables, EveryIdHasItsClass) {
    // Class and the ids of its kinds of format.
    const std::map<int, std::string> classes = {
        {0, "6,22,59,71,85,122,125,130,187,195,208,320,332-334,338,340"},
        {1, "1-3,5,7,9-17,19-21,26-30,32,34-35,37-38,40,42-43,45-50,52-55,57,60-65,68,72,74-80,82,86-89,91,103,107,"
            "112,123,150,152,154-156,168,178-181,185-186,189,193,196-197,199-200,205,207,209-211,227,261,318,322,325,"
            "330-331,336,339,348,350-366"},
        {2, "44,67,69,73,81,90,92-96,105,109,124,153,176,184,188,228,231,313-314,321,324,326-327,329"},
        {3, "51,84,104,108,119,121,144,342,347"},
        {4, "4,24-25,31,33,39,56,70,118,128,133,166,191,201-204,213,215,217-218,245,247,264,272,319,323,328,341"},
        {5, "8,18,58,66,83,114,116,131,143,145-148,157,234-235,252-254,258-259,337"},
        {6, "98-99,126-127,140,212,316"},
        {7, "23,158,173,257"},
        {8, "97,115,132,135,163-164,167,175,177,183,190,192,194,198,206,233,236-244,246,262,280,302,315,335,343-345"},
        {9, "141-142,161,219,223-226,249,256"},
        {10, "100-102,117,134,136-137,174"},
        {11, "36"},
        {12, "139,149,170,172,251"},
        {13, "120,151,216"},
        {14, "162,165,171"},
        {15, "129,138"},
        {16, "41,106,110,232,250"},
        {17, "159,169"},
        {18, "111,160"},
        {19, "182"},
        {20, "214,220-222"},
        {21, "229-230,248,255"},
        {22, "113,260,263,265-271,273-279,281-301,303-304,306-312,317,346"},
        {23, "305"},
    };
    std::map<int, int> want;
    for (const auto &[cls, list] : classes) {
        std::stringstream ss(list);
        std::string item;
        while (std::getline(ss, item, ',')) {
            // "332-334" gives a = 332 and b = 334, three ids; a plain "338" has no dash, so b
            // equals a and the loop below runs once.
            size_t dash = item.find('-');
            int a = std::stoi(item.substr(0, dash)), b = dash == std::string::npos ? a : std::stoi(item.substr(dash + 1));
            for (int id = a; id <= b; ++id) want[id] = cls;
        }
    }
    // Guards the lists above. An id typed twice, or one left out, changes the number of distinct
    // keys and stops the test before misleading failures follow.
    ASSERT_EQ(want.size(), 365u);
    Bare b;
    // Starts one below the smallest listed id and ends one above the largest, 366, so both edges
    // of the table are tried as misses.
    for (int id = 0; id <= 367; ++id) {
        b.c->info->typeId = uint32_t(id);
        // No class has this value, so a setrc that returned 1 without storing a class would fail
        // the comparison below.
        b.c->info->classCode = -5;
        auto it = want.find(id);
        if (it == want.end()) {
            EXPECT_EQ(setrc(b.c), 0) << id;
            continue;
        }
        EXPECT_EQ(setrc(b.c), 1) << id;
        EXPECT_EQ(b.c->info->classCode, it->second) << id;
        EXPECT_NE(b.c->info->name[0], 0) << id;
    }
    // Names are kept in Shift_JIS.
    b.c->info->typeId = 132;
    setrc(b.c);
    // The name is spelled out as bytes, so the comparison does not depend on the encoding of this
    // source file.
    EXPECT_STREQ(b.c->info->name, "ZIP \x83\x41\x81\x5B\x83\x4A\x83\x43\x83\x75");
}

// Walks the version table through docDescSet. The same type may appear with several versions, and
// the pair has to select the right name and subtype.
TEST(DetectTables, VersionRows) {
    struct Row {
        uint32_t type;
        int32_t version;
        const char *name, *subtype;
    } rows[] = {
        {210, 0, "HTML", ""}, {200, 0, "PDF1.0", ""}, {200, 1, "PDF1.1", ""}, {200, 2, "PDF1.2", ""},
        {200, 3, "PDF1.3", ""}, {200, 4, "PDF1.4", ""}, {22, 0, "PostScript", ""}, {45, 0, "Microsoft RTF", ""},
        {304, 6, "Word Ver.6", ""}, {304, 7, "Word Ver.7(95)", ""}, {189, 6, "Word Ver.6", ""},
        {189, 7, "Word Ver.7(95)", ""}, {308, 7, "Word 97", ""}, {308, 8, "Word 98", ""},
        {308, 9, "Mac-Word 2001", ""}, {308, 2000, "Word 2000", ""}, {308, 2002, "Word XP", ""},
        {90, 4, "Excel Ver.4", ""}, {90, 5, "Excel Ver.5/7(95)", ""}, {188, 5, "Excel Ver.5/7(95)", ""},
        {321, 6, "Excel 97/2000/XP", ""}, {321, 7, "Excel 98", ""}, {321, 8, "Mac-Excel 2001", ""},
        {316, 5, "PowerPoint 95", ""}, {316, 7, "PowerPoint 97/2000/XP", ""}, {316, 9, "Mac-PowerPoint 2001", ""},
        {316, 2000, "PowerPoint 2000/XP", ""}, {81, 4, "Lotus 1-2-3 V5", ""}, {326, 0, "Lotus 1-2-3 97/98", ""},
        {326, 1, "Lotus 1-2-3 Millennium Edition", ""}, {326, 2, "Lotus 1-2-3 2000", ""},
        {278, 4, "Ichitaro V4", ""}, {278, 5, "Ichitaro V5", ""}, {278, 6, "Ichitaro V6", ""},
        {309, 7, "Ichitaro V7", ""}, {309, 8, "Ichitaro 8/9/10/11", ""},
        {270, 2, "OASYS Separated", ""}, {270, 3, "OASYS Separated", "V3"}, {270, 4, "OASYS Separated", "V4"},
        {270, 5, "OASYS Separated", "V5"}, {270, 6, "OASYS Separated", "V6"}, {270, 7, "OASYS Separated", "V7"},
        {270, 0, "OASYS Separated", ""}, {271, 2, "OASYS Separated", ""}, {271, 3, "OASYS Separated", "V3"},
        {271, 4, "OASYS Separated", "V4"}, {271, 5, "OASYS Separated", "V5"}, {271, 6, "OASYS Separated", "V6"},
        {271, 7, "OASYS Separated", "V7"}, {271, 0, "OASYS Separated", ""}, {272, 3, "OASYS Separated", "V3"},
        {272, 4, "OASYS Separated", "V4"}, {272, 5, "OASYS Separated", "V5"}, {272, 6, "OASYS Separated", "V6"},
        {272, 7, "OASYS Separated", "V7"}, {272, 0, "OASYS Separated", ""}, {274, 3, "OASYS Combined", "V3"},
        {274, 4, "OASYS Combined", "V4"}, {274, 5, "OASYS Combined", "V5"},
        {274, 6, "OASYS Combined", "V6"},  // the later 274/6 row without a subtype is never reached
        {274, 7, "OASYS Combined", "V7"}, {274, 8, "OASYS Combined", "V8"}, {346, 5, "OASYS Compound", "V5"},
        {346, 6, "OASYS Compound", "V6"}, {346, 7, "OASYS Compound", "V7"}, {346, 0, "OASYS Compound", ""},
        {273, 1, "OASYS Online", ""}, {348, 4, "Claris Works 4.0", ""}, {350, 4, "Claris Works 4.0 WP", ""},
        {351, 4, "Claris Works 4.0 SS", ""}, {352, 4, "Claris Works 4.0 DB", ""}, {353, 0, "WordPerfect 6.0", ""},
        {354, 0, "WordPerfect 7/8/9", ""}, {355, 0, "Page Maker 6.0", "WIN_V6"},
        {356, 0, "Page Maker 6.5", "WIN_V65"}, {364, 0, "Page Maker 6.0", "MAC_V6"},
        {365, 0, "Page Maker 6.5", "MAC_V65"}, {357, 0, "MS Works 2000 WPS", ""}, {358, 0, "MS Works 2000 WDB", ""},
        {359, 0, "MS Works 2000 WKS", ""}, {124, 0, "Quattro Pro for Dos", ""},
        {184, 1, "Quattro Pro for Windows", ""}, {184, 2, "Quattro Pro v6", ""}, {360, 0, "Quattro Pro v7v8", ""},
        {361, 0, "Quattro Pro v9", ""}, {362, 0, "Corel Presentations Slide Show 3.0", ""},
        {363, 0, "Corel Presentations Slide Show 7/8/9", ""},
    };
    // Notices a row dropped from or added to the list above, which the loop alone would not.
    EXPECT_EQ(sizeof rows / sizeof rows[0], 87u);  // and the never-reached 274/6 row
    Bare b;
    for (const Row &r : rows) {
        // A new descriptor per row matters: docDescSet leaves the names alone on a miss, so a
        // reused one would still show the previous row's name.
        DMC_DTCTDESC d{};
        b.c->info->typeId = r.type;
        b.c->info->version = r.version;
        EXPECT_EQ(docDescSet(&d, b.c), 1) << r.type << "/" << r.version;
        EXPECT_STREQ(d.formatName, r.name) << r.type << "/" << r.version;
        EXPECT_STREQ(d.subtype, r.subtype) << r.type << "/" << r.version;
    }
    // Near misses: type 90 has rows for 4 and 5 but not 2, type 200 stops at 4, type 61 has no row
    // at all, and type 0 is the table's end mark.
    struct Missing {
        uint32_t type;
        int32_t version;
    } missing[] = {{90, 2}, {200, 5}, {316, 6}, {61, 0}, {0, 0}};
    for (const Missing &m : missing) {
        DMC_DTCTDESC d{};
        b.c->info->typeId = m.type;
        b.c->info->version = m.version;
        EXPECT_EQ(docDescSet(&d, b.c), 0) << m.type << "/" << m.version;
        // Still empty because a miss writes no name.
        EXPECT_STREQ(d.formatName, "");
    }
    // Languages; "Word Ver.6" never says Simplified Chinese.
    const char *names[] = {"", "Japanese", "English", "Simplified Chinese", "Traditional Chinese", "Korean"};
    // The code doubles as the index into names. Code 0 stands for no language and must leave the
    // field empty.
    for (uint32_t code = 0; code <= 5; ++code) {
        DMC_DTCTDESC d{};
        b.c->info->typeId = 308;
        b.c->info->version = 8;
        b.c->language = code;
        docDescSet(&d, b.c);
        EXPECT_STREQ(d.language, names[code]);
        DMC_DTCTDESC w{};
        b.c->info->typeId = 189;
        b.c->info->version = 6;
        // Set again because docDescSet may change it: for a "Word Ver.6" row it resets code 3 to 0
        // in the context itself.
        b.c->language = code;
        docDescSet(&w, b.c);
        // Only code 3 is dropped; the other languages must come through for this type as well.
        EXPECT_STREQ(w.language, code == 3 ? "" : names[code]);
    }
}

// Letters in a cycle of 26, as 7 and 26 share no factor. Seed 1 starts "bip". A read from a wrong
// offset shows up unless it is off by a multiple of 26, and different seeds keep the samples
// apart.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
    return s;
}
// Builds a 128-byte header, with the name length at 1, the name at 2 and the two fork lengths at
// 83 and 87, high byte first. The lengths are taken as given and not compared with data, so a
// caller can claim more than the file holds.
std::string macBinary(const std::string &data, uint32_t dataLength, uint32_t rsrcLength = 0) {
    std::string h(128, '\0');
    h[1] = 4;
    h.replace(2, 4, "test");
    h.replace(83, 4, be32(dataLength));
    h.replace(87, 4, be32(rsrcLength));
    return h + data;
}

// Makes a context without running a detector, so a test can look at the buffers or call one
// detector by itself. The path is kept as a member because f.path points into it for as long as
// the context lives.
struct Access {
    std::string path;
    DMC_DTCTFILE f{};
    JzFileDetect *c = nullptr;
    explicit Access(const std::string &p, int mode = DMC_DTCT_FILE, DMC_2OLEHANDLE *h = nullptr) : path(p) {
        f.path = path.c_str();
        f.mode = mode;
        f.compound = h;
        c = JzFileDetectCreateFor(&f);
    }
    ~Access() { MyMemFree(c); }
    // Built from pointer and length, so zero bytes in the data survive. It uses bufferLength, as
    // headLength stops at 1024.
    std::string head() const { return std::string(reinterpret_cast<const char *>(c->head), size_t(c->bufferLength)); }
    std::string tail() const { return std::string(reinterpret_cast<const char *>(c->tail), size_t(c->tailLength)); }
};

// Covers what the context loads from plain files, wrapped files, embedded objects and files that
// cannot be read, before any detector looks at it.
TEST_F(Detect, HeadAndTailOfFilesAndContainers) {
    std::string small = pattern(300, 1), big = pattern(5000, 2), fork = pattern(2000, 3);
    {
        Access a(put("small", small));
        EXPECT_EQ(a.c->bufferLength, 300);
        EXPECT_EQ(a.c->headLength, 300);
        EXPECT_EQ(a.c->fileSize, 300);
        // 300 bytes are fewer than the 512 of the tail, so the tail is the whole file.
        EXPECT_EQ(a.tail(), small);
    }
    {
        Access a(put("big", big));
        // The three lengths part ways here: the buffer is full at 4096, headLength stays at 1024,
        // and fileSize keeps the real 5000. The tail covers offsets 4488 to 4999.
        EXPECT_EQ(a.c->bufferLength, 4096);
        EXPECT_EQ(a.c->headLength, 1024);
        EXPECT_EQ(a.c->fileSize, 5000);
        EXPECT_EQ(a.head(), big.substr(0, 4096));
        EXPECT_EQ(a.tail(), big.substr(5000 - 512));
    }
    {
        Access a(put("mac", macBinary(fork, 2000)));
        const DMC_DTCTCONTAINER &k = a.c->info->container;
        EXPECT_EQ(k.kind, DMC_DTCT_MACBINARY);
        EXPECT_EQ(k.dataOffset, 128);
        EXPECT_EQ(k.dataLength, 2000);
        EXPECT_EQ(a.head(), fork);
        EXPECT_EQ(a.c->headLength, 1024);
        // Positions count from the start of the fork: its last 512 bytes begin at fork offset
        // 1488, which is 1616 in the file. The header must not leak into head or tail.
        EXPECT_EQ(a.tail(), fork.substr(2000 - 512));
        EXPECT_EQ(a.c->head[2000], 0) << "bytes past the fork read as zeros";
    }
    // Headers that do not fit their file. The first claims 128 + 1500 + 1000 = 2628 bytes in a
    // file of 2128, so it must be treated as an ordinary file.
    struct NoContainer {
        const char *name;
        std::string data;
    } none[] = {
        {"forks past the file", macBinary(fork, 1500, 1000)},
        {"WANG header larger than the file",
         "REF LIST" + std::string(6, '\0') + le16(1) + std::string(2, '\0') + le16(1) + std::string(982, 'w')},
    };
    for (const auto &n : none) {
        Access a(put("none", n.data));
        EXPECT_EQ(a.c->info->container.kind, DMC_DTCT_NONE) << n.name;
        // With no container accepted the buffer starts at byte 0, so the count includes the header
        // bytes.
        EXPECT_EQ(a.c->bufferLength, int32_t(n.data.size())) << n.name;
    }
    {
        std::string single = be32(0x00051600) + std::string(18, '\0') + be32(0) + pattern(100, 4);
        Access a(put("single", single));
        // The kind is reported from the leading bytes although the entry count is zero, so both
        // fork lengths have to stay 0.
        EXPECT_EQ(a.c->info->container.kind, DMC_DTCT_APPLESINGLE);
        EXPECT_EQ(a.c->info->container.dataLength, 0);
        EXPECT_EQ(a.c->info->container.resourceLength, 0);
    }
    {
        // Huge forks: no read outside the file, a failed read, no crash.
        std::string single = be32(0x00051600) + std::string(18, '\0') + be32(2) + be32(1) + be32(0x7FFFFF00) +
                             be32(0x7FFFFFFF) + be32(2) + be32(0xFFFFFFF0) + be32(0xFFFFFFFF) + pattern(64, 5);
        // The first entry's offset and length, 0x7FFFFF00 and 0x7FFFFFFF, add up to more than a
        // signed 32-bit value can hold. The second pair even exceeds an unsigned one, so a sum
        // that wrapped round could look as if it fitted.
        Access a(put("huge", single));
        EXPECT_EQ(a.c->info->container.kind, DMC_DTCT_APPLESINGLE);
        EXPECT_EQ(a.c->bufferLength, 0);
        // The same mark as for a missing file; oawDOCCheck tests it to decide whether to try the
        // lower-case name.
        EXPECT_EQ(a.c->info->classCode, -1);
    }
    {
        // An embedded object's "Contents".
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"Contents", big);
        std::string path = put("object.cfb", w.build());
        DMC_2OLEHANDLE *h = DMC_2OLEopen(path.c_str());
        ASSERT_TRUE(h);
        {
            Access a("", DMC_DTCT_OBJECT, h);
            // For an object fileSize is the 4096 bytes buffered, not the stream's 5000, unlike for
            // a plain file. The tail is nevertheless taken from the real end of the stream.
            EXPECT_EQ(a.c->fileSize, 4096);
            EXPECT_EQ(a.head(), big.substr(0, 4096));
            EXPECT_EQ(a.tail(), big.substr(5000 - 512));
            EXPECT_EQ(a.f.stream, nullptr) << "the stream is closed again";
        }
        // The handle belongs to the caller. A context that had closed it, or left a stream open in
        // it, must not spoil this close, so the block above ends the context first.
        EXPECT_EQ(DMC_2OLEclose(h), 1);
    }
    {
        // Even a missing file yields a context, so a.c may be used here; the failure shows in
        // classCode.
        Access a(dir_ + "/missing");
        EXPECT_EQ(a.c->info->classCode, -1);
        EXPECT_EQ(a.c->bufferLength, 0);
    }
}

// Puts the streams side by side in the root storage, in the order given.
std::string compound(const std::vector<std::pair<std::u16string, std::string>> &streams) {
    cfbtest::Writer w;
    for (const auto &[name, data] : streams) w.addStream(cfbtest::Writer::kRoot, name, data);
    return w.build();
}
// 1024 zero bytes with four of them chosen by the caller. The cases below vary just these to reach
// different types and versions.
std::string wordStream(unsigned char b0, unsigned char b1, unsigned char b4, unsigned char b5) {
    std::string s(1024, '\0');
    s[0] = char(b0);
    s[1] = char(b1);
    s[4] = char(b4);
    s[5] = char(b5);
    return s;
}
// A 1024-byte header with just enough fields set for autoOAWFMT to accept it; the case "OASYS
// format file" expects type 270, version 2, from it.
std::string oawFormat() {
    std::string s(1024, '\0');
    s[61] = s[62] = 1;
    s[65] = s[69] = 1;
    s[72] = 1;
    return s;
}

// Sends whole files through DMC_FileDtct, so a case covers the choice of detector, the detector
// itself and both table lookups.
TEST_F(Detect, DetectorsByFixture) {
    // An rc of 0 arises in two ways. Type 22 has a version row and its class is 0. Type 61 is of
    // class 1 but has no version row, so DMC_FileDtct returns 0 and formatName stays empty. An rc
    // of -1 comes with type 0.
    struct Case {
        const char *name;
        std::string file, data;
        int rc;
        uint32_t type;
        int32_t version;
        const char *formatName;
        // Null leaves the language unchecked, while "" demands that none is named, as for the
        // version 6 document whose code 3 docDescSet drops.
        const char *language = nullptr;
    } cases[] = {
        {"presentation before word processor", "a.ppt",
         compound({{u"WordDocument", wordStream(0xEC, 0xA5, 0xC1, 0)}, {u"PowerPoint Document", "x"},
                   {u"Current User", std::string(40, 'c')}}),
         6, 316, 7, "PowerPoint 97/2000/XP"},
        {"20-byte current user", "b.ppt",
         compound({{u"PowerPoint Document", "x"}, {u"Current User", std::string(20, 'c')}}), 6, 316, 5,
         "PowerPoint 95"},
        {"word XP", "c.doc", compound({{u"WordDocument", wordStream(0xEC, 0xA5, 0x35, 0x40)}}), 22, 308, 2002,
         "Word XP"},
        {"word 6 in Simplified Chinese", "d.doc", compound({{u"WordDocument", wordStream(0x99, 0xA6, 0, 0)}}), 1, 189,
         6, "Word Ver.6", ""},
        {"workbook without a BOF of 97", "e.xls",
         compound({{u"Workbook", record(0x0809, std::string(16, '\0')) + record(140, le16(81) + le16(81))}}), 2, 321,
         7, "Excel 98", "Japanese"},
        {"workbook saved on Windows", "f.xls",
         compound({{u"Workbook", record(2057, std::string(8, '\0') + le32(1) + le32(0)) + record(140, le16(1) + le16(1))}}),
         2, 321, 6, "Excel 97/2000/XP", "English"},
        {"spreadsheet version 2", "g.xls", std::string("\x09\x00\x04\x00\x00\x00\x00\x00", 8) + std::string(200, '\0'),
         0, 90, 2, ""},
        {"PDF 1.4", "h.pdf", "%PDF-1.4\n%\xE2\xE3\n1 0 obj\n", 1, 200, 4, "PDF1.4"},
        {"PDF 1.5 is not named", "i.pdf", "%PDF-1.5\n1 0 obj\n", -1, 0, 0, ""},
        {"encapsulated PostScript", "j.eps",
         "\xC5\xD0\xD3\xC6" + std::string(26, '\0') + "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n", 0, 22, 0,
         "PostScript"},
        {"PostScript", "k.eps", "\xC5\xD0\xD3\xC6" + std::string(26, '\0') + "%!PS-Adobe-3.0\n%%Pages: 1\n", 0, 61, 0,
         ""},
        {"rich text, lower case", "l.rtf", "{\\rtf1\\ansi\\ansicpg1252\\deff0 hello}", 1, 45, 0, "Microsoft RTF",
         "English"},
        // Recognised, but no version row: 0.
        {"Japanese rich text", "m.rtf", "{\\rtf1\\jis\\ansicpg932 x}", 0, 261, 0, ""},
        {"DOCTYPE HTML, text first, .html name", "o.html", "hello <!DOCTYPE html>\n<html>", 1, 210, 0, "HTML"},
        {".html without accepted tags", "r.html", "just words, no tags at all", -1, 0, 0, ""},
        {"72-character tag name", "s.txt", "<" + std::string(72, 'B') + ">x", -1, 0, 0, ""},
        {"plain ASCII lines are no OASYS text", "t.doc", "line one\r\nline two\r\n", -1, 0, 0, ""},
        {"OASYS format file", "u.dat", oawFormat(), 22, 270, 2, "OASYS Separated"},
        {"09 goes to the spreadsheet detector only", "v.dat", "\x09" + oawFormat().substr(1, 2) + "\x01" + oawFormat().substr(4), -1,
         0, 0, ""},
        {"CSV by name", "w.csv", "a,b\n1,2\n", 1, 0, 0, "CSV"},
        {"XML", "x.dat", "<?xml version=\"1.0\"?><a/>", 1, 0, 0, "XML"},
        {"XSL as UTF-16", "y.dat", std::string("\xFF\xFE<\0?\0x\0m\0l\0 \0?\0>\0<\0x\0s\0l\0:\0", 28), 1, 0, 0, "XSL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DMC_DTCTDESC d;
        int rc = detect(put(c.file, c.data), d);
        EXPECT_EQ(rc, c.rc);
        // Type and version are compared for failures too, so a detector that gives up must not
        // leave half a result behind.
        EXPECT_EQ(d.typeId, c.type);
        EXPECT_EQ(d.version, c.version);
        EXPECT_STREQ(d.formatName, c.formatName);
        if (c.language) {
            EXPECT_STREQ(d.language, c.language);
        }
    }
}

// Files reach the HTML detector by an .htm/.html name or a leading "<HTML";
// its own rules, on other names, seen through the detector alone.
TEST_F(Detect, HtmlDetector) {
    // The expected answer is autoSGML's own, not a class code. Text before a DOCTYPE HTML gives
    // 209 for a .txt name but 210 for .HTM, so the detector looks at the name as well. In the
    // 71-character case the unknown name is passed over and the <p> after it decides.
    struct Case {
        const char *name, *file;
        std::string text;
        int answer;
        uint32_t type;
    } cases[] = {
        {"DOCTYPE HTML, < first", "n.txt", "<!DOCTYPE html>\n<html><body>x</body></html>", 1, 210},
        {"DOCTYPE HTML, text first", "o.txt", "hello <!DOCTYPE html>\n<html>", 1, 209},
        {"DOCTYPE HTML, text first, .htm name", "o.HTM", "hello <!DOCTYPE html>\n<html>", 1, 210},
        {"another DOCTYPE", "p.sgml", "<!DOCTYPE book>\n<book>x</book>", 1, 209},
        {"bookmark file", "q.txt", "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL>", 1, 0},
        {"tags, < first", "r.txt", "<p>para</p>", 1, 210},
        {"tags, text first", "s.txt", "x <p>para</p>", 0, 0},
        {"unknown tags only", "t.html", "<foo><bar>", 0, 0},
        {"a comment alone", "u.html", "<!-- note --> text", 1, 210},
        {"72-character name", "v.html", "<" + std::string(72, 'B') + ">x", 0, 0},
        {"71-character unknown name", "w.html", "<" + std::string(71, 'B') + "><p>", 1, 210},
        {"tag name to the end", "x.html", "<p", 0, 0},
        {"UTF-16 with a mark", "y.txt", std::string("\xFF\xFE<\0p\0>\0x\0<\0/\0p\0>\0", 18), 1, 210},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Access a(put(c.file, c.text));
        // Called directly because DtctFileType would send few of these names and leading bytes to
        // this detector.
        EXPECT_EQ(autoSGML(a.c), c.answer);
        EXPECT_EQ(a.c->info->typeId, c.type);
    }
}

// Checks what a caller of DMC_FileDtct sees: results for missing input, the fields left in the
// descriptor, and wrapped files.
TEST_F(Detect, EntryPoint) {
    DMC_DTCTDESC d{};
    // The zeroed descriptor has a null file member, so the call returns before any context is
    // made.
    EXPECT_EQ(DMC_FileDtct(&d), -1) << "no access record";
    // A missing CSV file is still named by its extension.
    const std::string csv = dir_ + "/x.csv";
    // detectFormat finds nothing in an unreadable file, and dtctCSV then answers from the name, so
    // a result other than -1 does not prove that the file exists.
    EXPECT_EQ(detect(csv, d), 1);
    EXPECT_STREQ(d.formatName, "CSV");
    ASSERT_TRUE(d.file) << "the access record stays for another call";
    EXPECT_STREQ(d.file->path, csv.c_str());
    EXPECT_EQ(d.typeId, 0u);
    EXPECT_STREQ(d.subtype, "");
    EXPECT_STREQ(d.language, "");
    // The fields that dtctCSV has no value for must come back empty rather than hold leftovers.
    EXPECT_EQ(d.container.kind, 0);
    // MacBinary around a PDF: 26, the descriptor of the PDF.
    std::string pdf = "%PDF-1.3\n" + pattern(600, 6);
    // Type 200 is of class 1, and DMC_FileDtct replaces that with 26 for the wrapper. The caller
    // learns the inner format from typeId, which is why it is checked next.
    EXPECT_EQ(detect(put("wrapped.bin", macBinary(pdf, uint32_t(pdf.size()))), d), 26);
    EXPECT_EQ(d.typeId, 200u);
    EXPECT_EQ(d.version, 3);
    EXPECT_STREQ(d.formatName, "PDF1.3");
    EXPECT_EQ(d.container.kind, DMC_DTCT_MACBINARY);
    EXPECT_EQ(d.container.dataOffset, 128);
    EXPECT_EQ(d.container.dataLength, int32_t(pdf.size()));
    // MacBinary around a compound file: read through a private copy that is
    // gone afterwards.
    std::string cfb = compound({{u"PowerPoint Document", "x"}, {u"Current User", std::string(30, 'c')}});
    // The 30-byte "Current User" stream leads to version 7 here, whereas 20 bytes lead to version
    // 5 in the cases above.
    EXPECT_EQ(detect(put("wrapped.ppt", macBinary(cfb, uint32_t(cfb.size()))), d), 26);
    EXPECT_EQ(d.typeId, 316u);
    EXPECT_EQ(d.version, 7);
    // docDescSet copies the container record before DMC_FileDtct does its own removal. An empty
    // name here therefore means the copy was dropped earlier, while the detector was finishing,
    // and the caller has no file to clean up.
    EXPECT_STREQ(d.container.tempName, "");
}

// Runs complete documents rather than the minimal streams built above, so the detectors meet the
// other streams a real file has.
TEST_F(Detect, KitFixtures) {
    struct Case {
        const char *file;
        int rc;
        uint32_t type;
        int32_t version;
        const char *formatName;
    } cases[] = {
        {"sample.doc", 22, 308, 8, "Word 98"},
        {"sample.ppt", 6, 316, 7, "PowerPoint 97/2000/XP"},
        // LibreOffice leaves the BOF's saved-on-Windows bit clear.
        {"sample.xls", 2, 321, 7, "Excel 98"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        DMC_DTCTDESC d;
        EXPECT_EQ(detect(std::string(DXCOMM_FIXTURES) + "/" + c.file, d), c.rc);
        EXPECT_EQ(d.typeId, c.type);
        EXPECT_EQ(d.version, c.version);
        EXPECT_STREQ(d.formatName, c.formatName);
    }
}

// Every file of the fixture directories with its serial result.
std::vector<std::string> fixtureFiles() {
    std::vector<std::string> out;
    for (std::string dir : {std::string(DXCOMM_FIXTURES), std::string(DXDETECT_SOURCE_DIR) + "/tests/fixtures"}) {
        DIR *d = opendir(dir.c_str());
        // A directory that cannot be opened is passed over, so the list may come back shorter
        // without an error.
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // The length test has to come before substr: for a 2-byte name, size() - 3 would wrap
            // to a huge position and substr would throw. The dot test also drops "." and "..".
            if (name[0] == '.' || name.size() < 4 || name.substr(name.size() - 3) == ".sh" ||
                name.substr(name.size() - 3) == ".py")
                continue;
            out.push_back(dir + "/" + name);
        }
        closedir(d);
    }
    return out;
}

// Takes one result per file in a single thread, then has 8 threads repeat all files 20 times and
// compares. State shared between calls would show up as a differing result.
TEST_F(Detect, NoStateBetweenCallsAcrossThreads) {
    std::vector<std::string> files = fixtureFiles();
    // Made here as well: a MacBinary copy (a private temporary file on the
    // way) and an embedded-object-free workbook.
    std::string cfb = slurpFile(std::string(DXCOMM_FIXTURES) + "/sample.ppt");
    files.push_back(put("wrapped.ppt", macBinary(cfb, uint32_t(cfb.size()))));
    files.push_back(put("x.csv", "a,b\n"));
    std::map<std::string, std::tuple<int, uint32_t, int32_t, std::string>> serial;
    for (const std::string &f : files) {
        DMC_DTCTDESC d;
        int rc = detect(f, d);
        // Keeps formatName as a string of its own, since d ends with this round of the loop.
        serial[f] = {rc, d.typeId, d.version, d.formatName};
    }
    // The process's private directory of temporary files.
    char probe[DMC_TMPNAM_LEN];
    // Asks for a temporary name just to learn the directory, then removes the file so that it is
    // not counted. Cutting at the last slash leaves the directory.
    ASSERT_TRUE(DMC_ASC_tmpnam(probe));
    DMC_ASC_remove(probe);
    std::string tmp(probe);
    tmp.resize(tmp.rfind('/'));
    // Entries starting with a dot are left out, which also drops "." and "..". A directory that
    // cannot be opened counts as 0.
    auto count = [&] {
        int n = 0;
        if (DIR *d = opendir(tmp.c_str())) {
            while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        return n;
    };
    int before = count();
    std::vector<std::thread> threads;
    // One counter per thread, so no lock is needed. The vector gets its full size here and must
    // not grow while the threads run.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (const std::string &f : files) {
                    DMC_DTCTDESC d;
                    int rc = detect(f, d);
                    // The serial loop has entered every f as a key. With a key missing, operator[]
                    // would insert into the map while other threads read it.
                    if (serial[f] != std::make_tuple(rc, d.typeId, d.version, std::string(d.formatName)))
                        ++mismatches[size_t(t)];
                }
        });
    // All threads must have ended before the mismatches are read and the directory is counted;
    // until then a wrapped file's private copy may still be there.
    for (auto &t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << t;
    EXPECT_EQ(count(), before) << "a temporary file was left";
}

// A presentation of the 95 form in storage 'at'.
void addSlides95(cfbtest::Writer &w, int at, const std::string &text) {
    auto u32 = [](uint32_t v) { return le32(v); };
    // A 16-byte header of four 32-bit fields, type, 0, body size and 0, followed by the body. For
    // the 14 letters of "Embedded words" the atom is 30 bytes long.
    auto atom = [&](uint32_t type, const std::string &b) { return u32(type) + u32(0) + u32(uint32_t(b.size())) + u32(0) + b; };
    // The same header with 0xFFFF in the second field, around other records. Its size field covers
    // their headers too: the box around the 30-byte atom states 30 and is 46 bytes long.
    auto box = [&](uint32_t type, const std::string &b) { return u32(type) + u32(0xFFFF) + u32(uint32_t(b.size())) + u32(0) + b; };
    std::string header(60, '\0');
    header.replace(47, 4, "\x5F\xC0\x91\xE3", 4);
    // 20 bytes is the length that the case "20-byte current user" maps to version 5.
    w.addStream(at, u"Current User", std::string(20, '\0'));
    w.addStream(at, u"Header", header);
    w.addStream(at, u"PowerPoint Document",
                box(1006, atom(1007, u32(0)) + box(4064, atom(2030, text))) + atom(1002, ""));
}

// Checks that DMC_GetOleText picks its filter by the detected type, and that detection leaves the
// caller's storages usable. Two objects lie in one pool: "_1" has text to extract, "_2" can be
// recognised but not read.
TEST_F(Detect, TextInterfaceChoosesByType) {
    cfbtest::Writer w;
    int pool = w.addStorage(cfbtest::Writer::kRoot, u"ObjectPool");
    int obj = w.addStorage(pool, u"_1");
    addSlides95(w, obj, "Embedded words");
    // Only the detector knows this one for a presentation.
    int old = w.addStorage(pool, u"_2");
    w.addStream(old, u"PowerPoint", "old form");
    // Not used for detection; it is read back at the end to show that the root handle still works.
    w.addStream(cfbtest::Writer::kRoot, u"Other", "still readable");
    std::string path = put("host.cfb", w.build());
    DMC_2OLEHANDLE *root = DMC_2OLEopen(path.c_str());
    ASSERT_TRUE(root);
    DMC_2OLEHANDLE *poolH = DMC_2OLEopenStorage(root, "ObjectPool");
    ASSERT_TRUE(poolH);
    std::string out = dir_ + "/out.txt";
    // Both objects write to this one file, so its final content also shows whether the failing
    // calls on "_2" added anything.
    intptr_t file = DMC_FileOpen(out.c_str(), "wb");
    ASSERT_TRUE(file);
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    DMC_TXCONTEXT ctx{};
    {
        DMC_2OLEHANDLE *o = DMC_2OLEopenStorage(poolH, "_1");
        ASSERT_TRUE(o);
        DMC_DTCTFILE access{};
        access.compound = o;
        access.mode = DMC_DTCT_OBJECT;
        DMC_DTCTDESC d{};
        d.file = &access;
        // Detection comes first and extraction follows on the same handle, so the detector has to
        // leave the storage open and its streams readable.
        EXPECT_EQ(DMC_FileDtct(&d), 6);
        EXPECT_EQ(d.typeId, 316u);
        EXPECT_EQ(DMC_GetOleText(o, file, &opt, &ctx), 0);
        EXPECT_EQ(DMC_2OLEcloseStorage(o), 1);
    }
    for (const char *sw : {"0", "1"}) {
        // "0" leaves the detector in use and "1" switches it off, so the value counts and not the
        // mere presence of the variable. It takes effect between two calls in one process.
        setenv("DXTXIF_NO_DETECTOR", sw, 1);
        DMC_2OLEHANDLE *o = DMC_2OLEopenStorage(poolH, "_2");
        // Opened anew in each round, because the round ends by closing it.
        ASSERT_TRUE(o);
        // Typed 212, the presentation filter reads it (and finds no
        // presentation); by streams alone no filter does.
        EXPECT_EQ(DMC_GetOleText(o, file, &opt, &ctx), *sw == '0' ? 3002 : 4001) << sw;
        EXPECT_EQ(DMC_2OLEcloseStorage(o), 1);
    }
    // The environment belongs to the whole process; left set, it would change the tests that
    // follow.
    unsetenv("DXTXIF_NO_DETECTOR");
    DMC_FileClose(file);
    // Exactly the text of "_1" and one line end. The file had to be closed first so that
    // everything written has reached it.
    EXPECT_EQ(slurpFile(out), "Embedded words\r\n");
    // The caller's compound file is whole and nothing is left open in it.
    DMC_2OLESTREAM *s = DMC_2OLEopenStream(root, "Other");
    ASSERT_TRUE(s);
    char buf[32] = {0};
    // 32 bytes are asked for and the stream has 14, so the count is that of the bytes there. The
    // zero-filled buffer keeps the text terminated for the comparison below.
    EXPECT_EQ(DMC_2OLEreadStream(s, buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "still readable");
    DMC_2OLEcloseStream(s);
    // Closed from the inside out: the stream, then the pool, then the root it was opened from.
    EXPECT_EQ(DMC_2OLEcloseStorage(poolH), 1);
    EXPECT_EQ(DMC_2OLEclose(root), 1);
}

// The same choice by type for a file given by its path. The return code tells whether a filter was
// chosen and found nothing, 3002, or none was chosen, 3003.
TEST_F(Detect, TextInterfaceFileByType) {
    // A file only the detector types as a presentation.
    std::string path = put("old.ppt", compound({{u"PowerPoint", "old form"}}));
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    std::string out = dir_ + "/old.txt";
    for (const char *sw : {"0", "1"}) {
        setenv("DXTXIF_NO_DETECTOR", sw, 1);
        EXPECT_EQ(DMC_GetText_V3(path.c_str(), out.c_str(), &opt, nullptr), *sw == '0' ? 3002 : 3003) << sw;
        struct stat st;
        // stat has to fail: a failed conversion must not leave even an empty file at the output
        // path.
        EXPECT_NE(stat(out.c_str(), &st), 0) << "no output left";
    }
    unsetenv("DXTXIF_NO_DETECTOR");
    std::string ppt = std::string(DXCOMM_FIXTURES) + "/sample.ppt";
    // The same output path now succeeds, after the switch is unset and with the file absent from
    // the failed rounds.
    EXPECT_EQ(DMC_GetText_V3(ppt.c_str(), out.c_str(), &opt, nullptr), 0);
    EXPECT_NE(slurpFile(out).find("Slide 1 title"), std::string::npos);
}

// Returns what the command prints to standard output, without trailing newlines and blanks. If the
// command cannot be started the result is empty, which the caller takes as a failure.
std::string run(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The family Debian's file command names (by MIME type) and the types of
// ours that belong to it.
TEST_F(Detect, AgreesWithTheFileCommand) {
    // One MIME type covers several of our types, so agreement means that the detected type is one
    // of the list, not that a particular one was found.
    const std::map<std::string, std::vector<uint32_t>> family = {
        {"application/msword", {308, 189, 304}}, {"application/vnd.ms-powerpoint", {316, 212}},
        {"application/vnd.ms-excel", {321, 188, 90, 327}}, {"text/rtf", {45, 261}},
        {"application/pdf", {200}}, {"text/html", {210, 209}},
    };
    std::string fx = std::string(DXDETECT_SOURCE_DIR) + "/tests/fixtures/", kit = std::string(DXCOMM_FIXTURES) + "/";
    std::string zipDir = dir_ + "/z";
    // The steps are joined with &&, so a missing tool makes the whole command fail and the
    // assertion below stops the test. gzip gets -k because tar still needs a.txt afterwards.
    std::string made = "mkdir -p '" + zipDir + "' && cd '" + zipDir + "' && printf 'some text\\n' > a.txt && zip -q a.zip a.txt && gzip -k a.txt && tar cf a.tar a.txt";
    ASSERT_EQ(std::system(made.c_str()), 0);
    struct Case {
        std::string path;
        const char *disagreement;  // why ours names nothing, or null
    } cases[] = {
        {kit + "sample.doc", nullptr}, {kit + "sample.ppt", nullptr}, {kit + "sample.xls", nullptr},
        {fx + "doc.rtf", nullptr}, {fx + "doc14.pdf", nullptr}, {fx + "doc.html", nullptr},
        {fx + "sheet95.xls", nullptr}, {fx + "sheet.csv", nullptr},
        {fx + "doc15.pdf", "PDF after 1.4 is not named"},
        {zipDir + "/a.zip", "no detector for zip"}, {zipDir + "/a.txt.gz", "no detector for gzip"},
        {zipDir + "/a.tar", "no detector for tar"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // -b leaves the file name out of the output, so the string can be used as a key of family
        // as it is.
        std::string mime = run("file -b --mime-type '" + c.path + "'");
        ASSERT_FALSE(mime.empty()) << "the file command gave nothing";
        DMC_DTCTDESC d;
        int rc = detect(c.path, d);
        // Known differences are asserted too, as exactly -1. A detector added for one of these
        // formats will fail here until its row is changed.
        if (c.disagreement) {
            EXPECT_EQ(rc, -1) << c.disagreement << " (file: " << mime << ")";
            continue;
        }
        // The MIME type cannot tell a CSV file from other text, and dtctCSV sets no typeId, so
        // this case is compared by format name instead of through family.
        if (mime == "text/plain") {
            EXPECT_EQ(rc, 1);
            EXPECT_STREQ(d.formatName, "CSV");
            continue;
        }
        auto it = family.find(mime);
        // Must stop the test here, because it->second is read below and the end iterator has none.
        ASSERT_NE(it, family.end()) << "no family for " << mime;
        EXPECT_NE(rc, -1);
        bool member = false;
        for (uint32_t t : it->second) member = member || t == d.typeId;
        EXPECT_TRUE(member) << mime << " vs type " << d.typeId;
    }
}

// Takes an embedded document from the pool of a finished file, detects it, extracts its text, and
// then shows that the surrounding document can still be read.
TEST_F(Detect, ObjectPoolOfALibreOfficeDocument) {
    std::string doc = std::string(DXWORDS_FIXTURES) + "/object.doc";
    DMC_2OLEHANDLE *root = DMC_2OLEopen(doc.c_str());
    ASSERT_TRUE(root);
    DMC_2OLEHANDLE *pool = DMC_2OLEopenStorage(root, "ObjectPool");
    ASSERT_TRUE(pool);
    DMC_2OLEHANDLE *obj = DMC_2OLEopenStorage(pool, "_2147483647");
    ASSERT_TRUE(obj);
    DMC_DTCTFILE access{};
    access.compound = obj;
    access.mode = DMC_DTCT_OBJECT;
    DMC_DTCTDESC d{};
    d.file = &access;
    // The class of type 308. An object read through a storage handle gets the same class as a
    // document file on disk.
    EXPECT_EQ(DMC_FileDtct(&d), 22);
    EXPECT_EQ(d.typeId, 308u);
    std::string out = dir_ + "/object.txt";
    intptr_t file = DMC_FileOpen(out.c_str(), "wb");
    ASSERT_TRUE(file);
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    DMC_TXCONTEXT ctx{};
    // Uses the handle that was just given to the detector, so it also fails if detection closed
    // the storage.
    EXPECT_EQ(DMC_GetOleText(obj, file, &opt, &ctx), 0);
    DMC_FileClose(file);
    EXPECT_FALSE(slurpFile(out).empty());
    // Everything opened on the way is closed again; the document is usable.
    EXPECT_EQ(DMC_2OLEcloseStorage(obj), 1);
    DMC_2OLESTREAM *s = DMC_2OLEopenStream(root, "WordDocument");
    ASSERT_TRUE(s);
    unsigned char b[2];
    // Opened from the root after the object is closed, so the read shows that closing the inner
    // storage did not affect the outer one.
    EXPECT_EQ(DMC_2OLEreadStream(s, b, 2), 2);
    DMC_2OLEcloseStream(s);
    EXPECT_EQ(DMC_2OLEcloseStorage(pool), 1);
    EXPECT_EQ(DMC_2OLEclose(root), 1);
}

// Damaged or exaggerated input. What matters is that a call returns with a result in range and no
// temporary name; the exact type is checked for one file at the end.
TEST_F(Detect, HostileInputs) {
    std::string ppt = slurpFile(std::string(DXCOMM_FIXTURES) + "/sample.ppt");
    std::string longLine = compound({{u"OasysStreamFileList", "first\r\n" + std::string(256, 'L') + "\r\nFileType=2\r\n"},
                                     {u"data", std::string(600, 'd')}});
    // The counterpart with lines of normal length, so that both the long line and the ordinary
    // path through the stream list are run.
    std::string okList = compound({{u"OasysStreamFileList", "first\r\nFileList=0123data\r\nFileType=2\r\n"},
                                   {u"data", std::string(600, 'd')}});
    // The sizes aim at the limits. Two forks of 0x7FFFFFF0 exceed 32 bits signed when added, one
    // header claims the full presentation where 2000 bytes follow, and a 5000-character tag name
    // runs past the 4096-byte buffer.
    struct Case {
        const char *name;
        std::string file, data;
    } cases[] = {
        {"compound cut after its header", "a.ppt", ppt.substr(0, 600)},
        {"compound cut in its directory", "b.ppt", ppt.substr(0, ppt.size() / 2)},
        {"MacBinary with huge forks", "c.bin", macBinary(pattern(300, 7), 0x7FFFFFF0, 0x7FFFFFF0)},
        {"MacBinary fork claims more than there is", "d.bin", macBinary(ppt.substr(0, 2000), uint32_t(ppt.size()))},
        {"OASYS stream list with a 256-byte line", "e.cfb", longLine},
        {"OASYS stream list", "f.cfb", okList},
        {"HTML with a 72-character tag", "g.html", "<" + std::string(72, 'T') + "><" + std::string(300, 'U')},
        {"HTML tag running to the end", "h.html", "<" + std::string(5000, 'V')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DMC_DTCTDESC d;
        int rc = detect(put(c.file, c.data), d);
        // -1 is nothing found, the catalogue's classes go from 0 to 23, and 26 is a wrapped file.
        EXPECT_TRUE(rc >= -1 && rc <= 26) << rc;
        EXPECT_STREQ(d.container.tempName, "");
    }
    DMC_DTCTDESC d;
    // Uses the file the loop left in the directory. The 256-byte line must not keep the list from
    // being recognised: type 346 belongs to class 22.
    EXPECT_EQ(detect(dir_ + "/e.cfb", d), 22);
    EXPECT_EQ(d.typeId, 346u);
}

}  // namespace
