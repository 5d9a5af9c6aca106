// Charset definition files and the small reader under them.
#include "dxcomm/cconv_engine.h"

#include "cconv_support.h"

#include <gtest/gtest.h>

#include <string>

using cconvtest::charsetXml;
using cconvtest::subsetXml;

namespace {

// Tests how charset definitions get from XML files into the registry, from the low-level reader up
// to the finished groups. The reader tests load a document with xmlReadFile, move through it with
// the seek calls, pull out names, attributes and links, and release it with xmlFreeDoc. The
// definition tests write files into a CharsetDir first and then create an Engine, which loads that
// directory; groups, members, ranges and sequence tables are then looked up in the registry. The
// last test does the same with the build's own charsets.
std::string text(const cconvXmlDoc &d) {
    std::string s;
    // The length counts bytes and a unit takes four. What is not ASCII shows as #, so the expected
    // strings below stay readable.
    for (int32_t i = 0; i < d.length / 4; ++i) s += d.data[i] < 0x80 ? static_cast<char>(d.data[i]) : '#';
    return s;
}

TEST(CconvXml, ReadsUtf16AndStripsDeclarationsAndCommentBodies) {
    cconvtest::CharsetDir dir;
    cconvtest::Engine engine;  // for the charset path
    dir.write("a.xml", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<a><!-- gone -->\tx</a>\n");
    cconvXmlDoc d;
    ASSERT_EQ(xmlReadFile("some/dir/A.XML", 0, 0, &d), 1);  // directory ignored, name lower-cased
    EXPECT_EQ(d.kind, 1);
    // The declaration is gone, the comment is cut down to its bare delimiters, and the CR LF pair,
    // the TAB and the final LF have come out as one space apiece.
    EXPECT_EQ(text(d), "# <a><!> x</a> ");  // the mark stays a unit
    int32_t from, to;
    d.start = 0;
    ASSERT_EQ(xmlSeekObj2(&d, "a", &from, &to), 1);
    char buf[CCONV_NAME_LEN];
    ASSERT_EQ(xmlGetName(&d, from, to, buf), 1);
    EXPECT_STREQ(buf, "<!> x");
    // A match may not end on the very last unit.
    int32_t pos;
    EXPECT_EQ(xmlSeekObj1(&d, "</a>", &pos), 1);
    EXPECT_EQ(xmlSeekObj1(&d, "</a> ", &pos), 0);
    xmlFreeDoc(&d);

    // Big-endian with a surrogate pair; a UTF-8 file does not load; a file
    // that names no encoding is read with the defaults.
    dir.writeBytes("b.xml", "\xFE\xFF" + std::string("\0U\0T\0F\0-\0" "1\0" "6\0 \xD8\x3D\xDE\x00\0z", 20) +
                                std::string(30, '\0') + "\0 ");
    ASSERT_EQ(xmlReadFile("b.xml", 0, 0, &d), 1);
    EXPECT_EQ(d.bigEndian, 1);
    ASSERT_GE(d.length / 4, 9);
    // Unit 0 is the byte order mark and units 1 to 7 spell UTF-16 and a space, so the pair D8 3D
    // DE 00 lands at 8 as a single unit.
    EXPECT_EQ(d.data[8], 0x1F600u);
    xmlFreeDoc(&d);
    dir.writeBytes("c.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?><charset/>");
    EXPECT_EQ(xmlReadFile("c.xml", 1, 0, &d), 0);
    dir.write("d.xml", "<n>plain</n>", false);
    ASSERT_EQ(xmlReadFile("d.xml", 1, 0, &d), 1);
    EXPECT_EQ(text(d), "<n>plain</n>");
    xmlFreeDoc(&d);
    EXPECT_EQ(xmlReadFile("missing.xml", 1, 0, &d), 0);
}

TEST(CconvXml, ValuesAndEntities) {
    cconvtest::CharsetDir dir;
    cconvtest::Engine engine;
    std::string longName(300, 'N');
    dir.write("v.xml",
              "<!ENTITY tbl SYSTEM \"x.tbl\"><!ENTITY tblx SYSTEM \"y.tbl\">"
              "<lang domain=\"ja\"/><code bytenum=\"1\"/><codeb basedon=\"JIS\" bytenum=\"2\"/>"
              "<name>" + longName + "</name><defined>20-7E A1</defined><t>&tbl;</t><u>& tblx ;</u> ");
    cconvXmlDoc d;
    ASSERT_EQ(xmlReadFile("v.xml", 1, 0, &d), 1);
    int32_t a, b;
    char buf[CCONV_NAME_LEN];
    ASSERT_EQ(xmlSeekObj2(&d, "lang", &a, &b), 1);
    xmlGetLang(&d, a, b, buf);
    EXPECT_STREQ(buf, "ja");
    uint16_t n;
    ASSERT_EQ(xmlSeekObj2(&d, "code", &a, &b), 1);
    xmlGetBytenum(&d, a, b, &n);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(xmlSeekObj2(&d, "codeb", &a, &b), 1);
    EXPECT_EQ(xmlGetBasedon(&d, a, b, buf), 1);
    EXPECT_STREQ(buf, "JIS");
    d.start = 0;
    ASSERT_EQ(xmlSeekObj2(&d, "name", &a, &b), 1);
    EXPECT_EQ(xmlGetName(&d, a, b, buf), 0);  // too long for its buffer: not taken, not cut
    EXPECT_STREQ(buf, "");
    ASSERT_EQ(xmlSeekObj2(&d, "t", &a, &b), 1);
    cconvTable *t = initTable(4, 1);
    ASSERT_EQ(xmlGetTable(&d, nullptr, a, b, t, nullptr), 1);
    EXPECT_STREQ(t->fileName, "x.tbl");
    // The encoding given to initTable survives; the link sets the file name.
    EXPECT_EQ(t->encoding, 1);
    ASSERT_EQ(xmlSeekObj2(&d, "u", &a, &b), 1);
    char *link = xmlGetLink(&d, a, b);
    ASSERT_NE(link, nullptr);
    // Blanks after the ampersand are dropped, but the one before the semicolon stays.
    EXPECT_STREQ(link, "tblx ");
    // Strings from xmlGetLink and xmlFindEntry belong to the caller.
    DMC_free(link);
    char *file = xmlFindEntry(&d, "tblx");
    ASSERT_NE(file, nullptr);
    // tbl is declared first and is a prefix of tblx, so getting y.tbl shows that whole names are
    // compared.
    EXPECT_STREQ(file, "y.tbl");
    DMC_free(file);
    EXPECT_EQ(xmlFindEntry(&d, "nosuch"), nullptr);
    termTable(t);
    xmlFreeDoc(&d);
}

TEST(CconvDefinitions, EmptyDirectoryLoadsNothing) {
    cconvtest::CharsetDir dir;
    cconvtest::Engine engine;
    EXPECT_EQ(engine.loaded(), 0);
    char name[CCONV_NAME_LEN];
    EXPECT_EQ(cconvEnumGroup(0, name), 0);
}

TEST(CconvDefinitions, MembersRangesAndDuplicates) {
    cconvtest::CharsetDir dir;
    dir.write("base1.set", subsetXml("BASE1", 1, "", "20-7E A1"));
    dir.write("base2.set", subsetXml("BASE2", 2));
    dir.write("diff.set",
              "<subsetb><name>DIFF</name><lang domain=\"ja\"/><codeb bytenum=\"2\" basedon=\"BASE2\"/>"
              "<defined>8140-84BE</defined></subsetb>\n");
    std::string xml = charsetXml("ORDER", "SAME", {"base1", "diff", "base2"});
    // charsetXml writes members as baseset elements. The 28 characters of the middle one are
    // swapped for a diffset element, which is what gives DIFF kind 2 below.
    xml.replace(xml.find("<baseset>&diffset;</baseset>"), 28, "<diffset>&diffset;</diffset>");
    dir.write("a-order.xml", xml);
    // Two files for one name: the first in listing order wins.
    dir.write("b-dup.xml", charsetXml("DUP", "SAME", {"base1"}));
    dir.write("c-dup.xml", charsetXml("DUP", "SAME", {"base2"}));
    // Files that cannot be read as a whole are skipped.
    dir.write("d-norule.xml", charsetXml("NORULE", "", {"base1"}));
    // A rule element with one of its two names missing drops the charset, while a charset with no
    // rule element is kept; see the checks on HALF and NORULE below.
    dir.write("e-halfrule.xml", "<charset><name>HALF</name><rule construle=\"constSAME\"/></charset>\n");
    dir.write("f-badset.xml", charsetXml("BADSET", "SAME", {"missing"}));
    dir.write("g-noname.xml", "<charset></charset>\n");
    std::string late = charsetXml("LATE", "SAME", {"base1"}, "<!ENTITY q SYSTEM \"q.tbl\">\n");
    late.replace(late.find("</charset>"), 10, "<dstable>&q;</dstable></charset>");
    dir.write("h-late.xml", late);
    // The engine has to come after the files, because it reads the directory when it starts.
    cconvtest::Engine engine;
    ASSERT_EQ(engine.loaded(), 1);
    cconvGroup *g = TheGroup(TheCreateNo("ORDER"));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(sizeArray(g->members), 3);
    const char *names[] = {"BASE1", "DIFF", "BASE2"};
    const uint16_t kinds[] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
        auto *m = static_cast<cconvBasic *>(g->members->items[i]);
        EXPECT_STREQ(m->name, names[i]);
        EXPECT_EQ(m->kind, kinds[i]);
    }
    // seqTables runs parallel to members, with one list for each, empty or not.
    EXPECT_EQ(sizeArray(g->seqTables), 3);
    auto *base1 = static_cast<cconvBasic *>(g->members->items[0]);
    EXPECT_EQ(base1->byteCount, 1);
    // 20-7E gives one range and the lone A1 another whose ends are equal.
    ASSERT_EQ(sizeArray(base1->ranges->items), 2);
    auto *r0 = static_cast<cconvLimit *>(base1->ranges->items->items[0]);
    auto *r1 = static_cast<cconvLimit *>(base1->ranges->items->items[1]);
    EXPECT_EQ(r0->first, 0x20u);
    EXPECT_EQ(r0->last, 0x7Eu);
    EXPECT_EQ(r1->first, 0xA1u);
    EXPECT_EQ(r1->last, 0xA1u);
    auto *diff = static_cast<cconvBasic *>(g->members->items[1]);
    EXPECT_STREQ(diff->basedOn, "BASE2");
    EXPECT_STREQ(diff->lang, "ja");
    // Shared sets are registered once.
    cconvGroup *dup = TheGroup(TheCreateNo("DUP"));
    ASSERT_NE(dup, nullptr);
    // The same pointer as in ORDER: b-dup.xml won over c-dup.xml, and BASE1 was built once for
    // both charsets.
    EXPECT_EQ(dup->members->items[0], base1);
    // The result is 1 for a name that is already registered, so a caller cannot tell from it that
    // the file was passed over.
    EXPECT_EQ(xmlReadXML((dir.path() + "c-dup.xml").c_str()), 1);  // counts, changes nothing
    EXPECT_EQ(dup->members->items[0], base1);
    EXPECT_EQ(TheGroup(TheCreateNo("HALF")), nullptr);
    EXPECT_EQ(TheGroup(TheCreateNo("BADSET")), nullptr);
    // Without a rule element the charset exists but converts nothing.
    ASSERT_NE(TheGroup(TheCreateNo("NORULE")), nullptr);
    auto r = cconvtest::convert("NORULE", "ORDER", "A");
    EXPECT_EQ(r.state, CCONV_UNKNOWN);
    // A sequence table outside every set element belongs to no member.
    cconvGroup *lateG = TheGroup(TheCreateNo("LATE"));
    ASSERT_NE(lateG, nullptr);
    // The list for BASE1 exists and stays empty; q.tbl was not put into it.
    EXPECT_EQ(sizeArray(static_cast<cconvArray *>(lateG->seqTables->items[0])), 0);
    // BASE1, DIFF and BASE2, although several charsets name BASE1 and the unreadable files add
    // nothing.
    EXPECT_EQ(sizeArray(TheBasicArray()), 3);
}

TEST(CconvDefinitions, BuildCharsetsCoverTheUnicodeFormsAndLatin1) {
    cconvtest::Engine engine;
    ASSERT_EQ(engine.loaded(), 1);
    struct {
        const char *name, *decoder, *encoder;
        uint16_t bytes;
        bool table;
    } cases[] = {
        {"ISO8859-1", "destSAME", "constSAME", 1, true},
        {"ISO-8859-1", "destSAME", "constSAME", 1, true},
        {"ISO-646IRV", "destSAME", "constSAME", 1, true},
        {"ISO-10646-UCS-2", "destISO-10646-UCS-2", "constISO-10646-UCS-2", 2, true},
        {"ISO-10646-UCS-4", "destISO-10646-UCS-4", "constISO-10646-UCS-4", 4, false},
        {"UTF-16", "destUTF-16", "constUTF-16", 4, false},
        {"UTF-8", "destUTF-8", "constUTF-8", 4, false},
    };
    for (auto &c : cases) {
        cconvGroup *g = TheGroup(TheCreateNo(c.name));
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_STREQ(g->decoder, c.decoder);
        EXPECT_STREQ(g->encoder, c.encoder);
        EXPECT_NE(TheRule(g->decoder), nullptr) << c.name;
        EXPECT_NE(TheRule(g->encoder), nullptr) << c.name;
        ASSERT_EQ(sizeArray(g->members), 1) << c.name;
        auto *m = static_cast<cconvBasic *>(g->members->items[0]);
        EXPECT_EQ(m->byteCount, c.bytes) << c.name;
        // toUcs is there even without a table; an empty fileName marks that case.
        EXPECT_EQ(m->toUcs->fileName[0] != 0, c.table) << c.name;
    }
    EXPECT_EQ(TheRule(""), nullptr);
    // Rule names match by case, and an empty name finds nothing rather than some default.
    EXPECT_EQ(TheRule("destsame"), nullptr);
}

}  // namespace
