// The presentation filter on presentations of the 95 form, built here
// record by record: through the kit's text interface and the filter's own
// entry points.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "filter_lib_test.h"
#include "dxcomm/cconv.h"
#include "dxtxif.h"

namespace {

// Nothing checks these types against the library when the test is built: SetUp fetches the entry
// points by name, so a changed signature there has to be repeated here.
typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);
typedef int (*GetPageTextFn)(const char *, const char *, DMC_TXOPTIONS *, int32_t *, uint16_t *);

// The builders read this while they assemble bytes, so it must be set before a deck is built;
// changing it later does not touch finished strings.
bool g_big = false;  // records of the next presentation built big-endian

// Byte i of the value goes to position i, or to 3 - i for big-endian. 1006 is 0x3EE and becomes EE
// 03 00 00 or 00 00 03 EE.
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[g_big ? 3 - i : i] = char(v >> (8 * i));
    return s;
}
// A record starts with 16 bytes: type, a word that is 0 for an atom, the body size and the
// reserved word. The size leaves out the header itself, so text("ab") is 18 bytes long and states
// 2.
std::string atom(uint32_t type, const std::string &body, uint32_t reserved = 0) {
    return u32(type) + u32(0) + u32(uint32_t(body.size())) + u32(reserved) + body;
}
// The second word 0xFFFF sets a container apart from an atom. Its size covers the children with
// their headers: a box around text("ab") states 18 and takes 34 bytes.
std::string box(uint32_t type, const std::string &body) {
    return u32(type) + u32(0xFFFF) + u32(uint32_t(body.size())) + u32(0) + body;
}
std::string text(const std::string &t) { return atom(2030, t); }
// The word in the 1007 atom decides the kind: 0 makes an ordinary slide, -1 the master slide,
// whose text is left out and which is not counted as a page.
std::string slide(int32_t first, const std::string &body) { return box(1006, atom(1007, u32(uint32_t(first))) + body); }
std::string textBox(const std::string &body) { return box(4064, body); }
// Both are ordinary text records and differ only in the reserved word, 48 or 7. Inside notes that
// word chooses between footer and header; on a slide both come out as footers when markers are on.
std::string headerFooter(const std::string &foot, const std::string &head) {
    return box(4057, atom(2030, foot, 48) + atom(2030, head, 7));
}
std::string notes(int32_t first, const std::string &body) { return box(1008, atom(1009, u32(uint32_t(first))) + body); }
std::string end() { return atom(1002, ""); }
// '|' stands for a NUL byte.
std::string nul(std::string s) {
    for (char &c : s)
        if (c == '|') c = '\0';
    return s;
}

// Two slides and a master slide; notes on the second slide.
std::string deck() {
    // The master slide sits between the two ordinary ones, so a reader that counted it would put
    // the page marker in the wrong place and report three pages.
    std::string s;
    s += slide(0, textBox(text("A\vB") + atom(4026, "That\x92s fine")) + headerFooter("Foot", "Head"));
    s += slide(-1, textBox(text("Master")));
    s += slide(0, textBox(text("Second")) + textBox(text("More")));
    s += notes(0, text("Note one") + headerFooter("NFoot", "NHead"));
    return s + end();
}

// The form is recognised by four bytes at offset 47 of this stream. Their order also tells the
// byte order of the records, so header and records have to be built under the same g_big.
std::string header95() {
    std::string h(60, '\0');
    const char *tok = g_big ? "\xE3\x91\xC0\x5F" : "\x5F\xC0\x91\xE3";
    h.replace(47, 4, tok, 4);
    return h;
}

// A storage holding a 95-form presentation.
void addPresentation(cfbtest::Writer &w, int parent, const std::string &stream) {
    // Both small streams are needed for the form to be recognised. The content of this one does
    // not matter here: twenty zero bytes are enough. The parent may be the root or a storage,
    // which is how an embedded presentation is made.
    w.addStream(parent, u"Current User", std::string(20, '\0'));
    w.addStream(parent, u"Header", header95());
    w.addStream(parent, u"PowerPoint Document", stream);
}

class Slides95 : public cfbtest::FilterLibTest {
protected:
    Slides95() : FilterLibTest("libdxslides.so") {}
    void SetUp() override {
        // OutputForms ends with the flag set to true, and the other tests build their records
        // without setting it, so each test has to start from little-endian.
        g_big = false;
        FilterLibTest::SetUp();
        // An ASSERT that fails in the base SetUp leaves only that function. Without this check the
        // lookups below would go on with a library that did not load.
        if (HasFatalFailure()) return;
        getText_ = entry<GetTextFn>("GetText");
        getPage_ = entry<GetPageTextFn>("GetPageText");
        ASSERT_TRUE(getText_ && getPage_);
    }
    // The name matters when two files are needed at once: a test that still reads the first one
    // passes another name for the second.
    std::string write(const std::string &stream, const std::string &name = "in.ppt") {
        cfbtest::Writer w;
        addPresentation(w, cfbtest::Writer::kRoot, stream);
        return put(name, w.build());
    }
    // Text of in through the text interface, checked against the filter's
    // own entry point.
    int extract(const std::string &in, uint32_t flags, std::string &got, uint16_t language = 2000,
                const char *charset = "UTF-8", int32_t limit = 0) {
        // A new number for each extraction keeps the result of an earlier one from being taken for
        // this one.
        std::string out = dir_ + "/out" + std::to_string(++n_) + ".txt";
        DMC_TXOPTIONS opt{charset, "", 0, flags, 0, limit, 0};
        // The third entry carries the language, which selects the charset the one-byte texts are
        // decoded from.
        uint16_t formats[4] = {0, 0, language, 0};
        int rc = DMC_GetText_V3(in.c_str(), out.c_str(), &opt, formats);
        // The marker keeps "no file written" apart from "an empty file", which slurp alone would
        // show as the same empty string.
        got = exists(out) ? slurp(out) : "<no output>";
        std::string direct = dir_ + "/direct" + std::to_string(n_) + ".txt";
        // The same options go straight to the filter, so each test that uses this helper also
        // shows that the text interface changes neither the code nor the text.
        EXPECT_EQ(getText_(in.c_str(), direct.c_str(), &opt, formats), rc);
        EXPECT_EQ(exists(direct) ? slurp(direct) : "<no output>", got);
        return rc;
    }
    GetTextFn getText_ = nullptr;
    GetPageTextFn getPage_ = nullptr;
    int n_ = 0;
};

// Flag 0x80000 drops the notes together with the header and footer texts, but leaves the page
// marker of 0x40000 in place. The expected texts are the same for both byte orders.
TEST_F(Slides95, OutputForms) {
    struct Case {
        const char *name;
        uint32_t flags;
        std::string want;
    } cases[] = {
        // The master slide gives nothing; a vertical tab splits a line and
        // the container adds its own line end; 0x92 between ASCII letters is
        // an apostrophe. Header/footer texts follow their slide's body.
        {"plain", 0, "A\r\nB\r\nThat's fine\r\nFoot\r\nHead\r\nSecond\r\nMore\r\nNote one\r\nNFoot\r\nNHead\r\n"},
        // Markers: "<page>" from the second slide on, once per slide; field
        // 48 makes a notes footer.
        {"markers", 0x40000,
         "A\r\nB\r\nThat's fine\r\n<SlideFooter:Foot>\r\n<SlideFooter:Head>\r\n<page>\r\nSecond\r\nMore\r\n"
         "Note one\r\n<NotesFooter:NFoot>\r\n<NotesHeader:NHead>\r\n"},
        {"tags", 0x2,
         "<slide>A\r\nB\r\nThat's fine\r\n<headerfooter>Foot</headerfooter>\r\n<headerfooter>Head</headerfooter>\r\n"
         "<slide>Second\r\nMore\r\n<notes>Note one\r\n<headerfooter>NFoot</headerfooter>\r\n"
         "<headerfooter>NHead</headerfooter>\r\n"},
        {"body only", 0x80000, "A\r\nB\r\nThat's fine\r\nSecond\r\nMore\r\n"},
        // Page markers are no header text.
        {"body only with markers", 0x80000 | 0x40000, "A\r\nB\r\nThat's fine\r\n<page>\r\nSecond\r\nMore\r\n"},
        {"lf", 0x20, "A\nB\nThat's fine\nFoot\nHead\nSecond\nMore\nNote one\nNFoot\nNHead\n"},
        {"nul before line ends", 0x4000000,
         nul("A|\r\nB|\r\nThat's fine|\r\nFoot|\r\nHead|\r\nSecond|\r\nMore|\r\nNote one|\r\nNFoot|\r\nNHead|\r\n")},
    };
    for (bool big : {false, true}) {
        // Has to come before the call of deck(), which encodes its numbers at once.
        g_big = big;
        std::string in = write(deck(), big ? "big.ppt" : "little.ppt");
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big-endian" : ""));
            std::string got;
            EXPECT_EQ(extract(in, c.flags, got), 0);
            EXPECT_EQ(got, c.want);
        }
    }
}

// The byte 0x92 turns into an apostrophe only with at least four bytes before it and at least
// three after it. In "abcd" + 0x92 + "efgh" it stands at index 4 and qualifies; after "abc" it
// stands at index 3 and stays. The literals are split because letters such as d and e would
// otherwise be read as part of the hex escape.
TEST_F(Slides95, ApostropheOnlyInsideTheText) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"abcd\x92" "efgh", "abcd'efgh"},
        {"abc\x92" "defgh", "abc\xC2\x92" "defgh"},    // among the first four bytes
        {"abcdefg\x92" "hi", "abcdefg\xC2\x92" "hi"},  // among the last three
        {"a\xE9" "cd\x92" "efgh", "a\xC3\xA9" "cd\xC2\x92" "efgh"},  // a byte above 0x7F three before
    };
    for (const Case &c : cases) {
        std::string in = write(slide(0, textBox(text(c.in))) + end());
        std::string got;
        // Language 1000 decodes each byte as one Latin character, so a 0x92 that is not replaced
        // shows up as C2 92. Read as Japanese it would be the first half of a two-byte character.
        EXPECT_EQ(extract(in, 0, got, 1000), 0);
        EXPECT_EQ(got, c.want + "\r\n");
    }
}

// The values 7 and 0 decode like 2000, so Japanese is what these two fall back to. The same four
// bytes give two characters under each of the three.
TEST_F(Slides95, DocumentCharsetFromTheLanguage) {
    struct Case {
        uint16_t language;
        std::string bytes, want;
    } cases[] = {
        {2000, "\x93\xFA\x96\x7B", "日本"},
        {7, "\x93\xFA\x96\x7B", "日本"},
        {0, "\x93\xFA\x96\x7B", "日本"},
        {5000, "\xC7\xD1", "한"},
        {1000, "caf\xE9", "café"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        std::string in = write(slide(0, textBox(text(c.bytes))) + end());
        std::string got;
        EXPECT_EQ(extract(in, 0, got, c.language), 0);
        EXPECT_EQ(got, c.want + "\r\n");
    }
    // Latin output: one "?" for each character it cannot hold.
    std::string in = write(slide(0, textBox(text("\x93\xFA\x96\x7B" "x"))) + end());
    std::string got;
    EXPECT_EQ(extract(in, 0, got, 2000, "ISO8859-1"), 0);
    EXPECT_EQ(got.substr(got.size() - 3), "x\r\n");
}

TEST_F(Slides95, UnicodeOutputAndSizeLimit) {
    std::string in = write(slide(0, textBox(text("Hello world"))) + end());
    std::string got;
    EXPECT_EQ(extract(in, 0, got, 2000, "ISO-10646-UCS-2"), 0);
    ASSERT_GE(got.size(), 2u);
    std::string bom = got.substr(0, 2);
    EXPECT_TRUE(bom == "\xFF\xFE" || bom == "\xFE\xFF") << "no byte order mark";
    // Eleven letters with CR and LF make 13 units of two bytes, and the mark adds 2: 28 bytes.
    EXPECT_EQ(got.size(), 2u + 2 * 13);
    // A mark alone is no text.
    std::string empty = write(slide(0, textBox(text(""))) + end(), "empty.ppt");
    // The byte order mark must not count as text: otherwise this deck would return 0 and leave a
    // file of two bytes.
    EXPECT_EQ(extract(empty, 0, got, 2000, "ISO-10646-UCS-2"), 3003);
    EXPECT_EQ(got, "<no output>");
    // A limit of 11 bytes: the mark and four whole characters, output kept.
    EXPECT_EQ(extract(in, 0x400000, got, 2000, "ISO-10646-UCS-2", 11), 3005);
    // The mark takes 2 bytes and four characters take 8. A fifth would end at 12, beyond the limit
    // of 11, so the file stops at 10.
    EXPECT_EQ(got.size(), 10u);
}

TEST_F(Slides95, PageMode) {
    std::string in = write(deck());
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x40000, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 2000, 0};
    std::string out = dir_ + "/page.txt";
    // Works both ways: 0 asks for the number of pages, which is put here without writing a file,
    // and a positive number picks that page.
    int32_t page = 0;
    EXPECT_EQ(getPage_(in.c_str(), out.c_str(), &opt, &page, formats), 0);
    EXPECT_EQ(page, 2);  // the master slide is no page
    EXPECT_FALSE(exists(out));
    page = 2;
    EXPECT_EQ(getPage_(in.c_str(), out.c_str(), &opt, &page, formats), 0);
    // No page marker in page mode; the slide's notes follow it.
    EXPECT_EQ(slurp(out), "Second\r\nMore\r\nNote one\r\n<NotesFooter:NFoot>\r\n<NotesHeader:NHead>\r\n");
    page = 1;
    EXPECT_EQ(getPage_(in.c_str(), out.c_str(), &opt, &page, formats), 0);
    EXPECT_EQ(slurp(out), "A\r\nB\r\nThat's fine\r\n<SlideFooter:Foot>\r\n<SlideFooter:Head>\r\n");
    page = 3;
    EXPECT_EQ(getPage_(in.c_str(), out.c_str(), &opt, &page, formats), 3003);
    EXPECT_EQ(page, -1);
    // The file held the text of page 1 before this call, so its absence shows that a failing call
    // also clears away earlier output under the same name.
    EXPECT_FALSE(exists(out));
}

// A child larger than its container is an error, 3002, because the container's extent can no
// longer be trusted: the child states 400 bytes inside a box of 36. A record running past the end
// of the stream merely ends the reading, and the text found so far is kept with result 0. A slide
// without its 1007 atom gives no text.
TEST_F(Slides95, Outcomes) {
    struct Case {
        const char *name;
        std::string stream;
        int rc;
    } cases[] = {
        {"only the master slide", slide(-1, textBox(text("Master"))) + end(), 3003},
        {"no slides", end(), 3003},
        {"child past its container", box(1006, atom(1007, u32(0)) + u32(4064) + u32(0xFFFF) + u32(400) + u32(0)) +
                                         std::string(40, 'x') + end(),
         3002},
        {"record past the stream", slide(0, textBox(text("ok"))) + u32(2030) + u32(0) + u32(9999) + u32(0), 0},
        {"slide without its atom", box(1006, textBox(text("x"))) + end(), 3003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = write(c.stream);
        std::string got;
        EXPECT_EQ(extract(in, 0, got), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(got, "<no output>");
        }
    }
    // The notes of a master slide's document still come out.
    std::string in = write(slide(-1, textBox(text("Master"))) + notes(0, text("Kept note")) + end());
    std::string got;
    EXPECT_EQ(extract(in, 0, got), 0);
    EXPECT_EQ(got, "Kept note\r\n");
}

TEST_F(Slides95, FormProbe) {
    // An empty header string leaves the stream out altogether, which is not the same as a Header
    // stream without the token: the first is used for the encrypted case, the second for "no
    // form".
    auto file = [&](bool currentUser, const std::string &header, bool encrypted, const char *name) {
        cfbtest::Writer w;
        if (currentUser) w.addStream(cfbtest::Writer::kRoot, u"Current User", std::string(20, '\0'));
        if (!header.empty()) w.addStream(cfbtest::Writer::kRoot, u"Header", header);
        if (encrypted) w.addStream(cfbtest::Writer::kRoot, u"EncryptedSummary", "x");
        w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", slide(0, textBox(text("T"))) + end());
        return put(name, w.build());
    };
    struct Case {
        const char *name;
        std::string path;
        // 3001 is expected where Header is absent and the encrypted summary is present. The token
        // alone does not make the form: without the Current User stream the result is 3002.
        int rc;
    } cases[] = {
        {"95 form", file(true, header95(), false, "a.ppt"), 0},
        {"encrypted", file(true, "", true, "b.ppt"), 3001},
        {"no form", file(true, std::string(60, 'h'), false, "c.ppt"), 3002},
        {"no current user", file(false, header95(), false, "d.ppt"), 3002},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        EXPECT_EQ(extract(c.path, 0, got), c.rc);
        if (c.rc) {
            EXPECT_EQ(got, "<no output>");
        }
    }
}

TEST_F(Slides95, EmbeddedObjects) {
    // A slide with an object whose storage holds another presentation.
    auto object = [](const std::string &storage) {
        // The 4026 atom holds the name of the storage that contains the object, here "Obj1" or
        // "Missing". The same atom type in a text box carries plain text, so its meaning depends
        // on the container.
        return box(4044, atom(4045, u32(1)) + box(4100, atom(4026, storage)));
    };
    cfbtest::Writer w;
    addPresentation(w, cfbtest::Writer::kRoot,
                    slide(0, textBox(text("Before")) + object("Obj1") + textBox(text("After"))) +
                        slide(0, object("Missing") + textBox(text("Not reached"))) +
                        slide(0, textBox(text("Last"))) + end());
    // The returned number serves as parent for the inner streams, which places a complete second
    // presentation under the name the first slide refers to.
    int st = w.addStorage(cfbtest::Writer::kRoot, u"Obj1");
    addPresentation(w, st, slide(0, textBox(text("Inner"))) + end());
    std::string in = put("objects.ppt", w.build());
    struct Case {
        uint32_t flags;
        int rc;
        std::string want;
    } cases[] = {
        {0x1000, 0, "Before\r\nInner\r\nAfter\r\nLast\r\n"},  // a missing storage ends only its slide
        {0, 0, "Before\r\nAfter\r\nNot reached\r\nLast\r\n"},
        {0x2000, 3004, "<no output>"},
        {0x3000, 0, "Before\r\nInner\r\nAfter\r\nLast\r\n"},
    };
    // With 0x1000 the inner text appears where the object stands, between "Before" and "After".
    // Without it the storage is not looked up, so the absent one does no harm and "Not reached" is
    // printed. 0x2000 turns the presence of objects into 3004, but loses to 0x1000 when both are
    // set.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        std::string got;
        EXPECT_EQ(extract(in, c.flags, got), c.rc);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Slides95, DebugLogOnRequest) {
    std::string in = write(deck());
    std::string out = dir_ + "/logged.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x10000, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 2000, 0};
    // The log ends with "return 1" although the call returns 0: the reader's own value is logged,
    // not the outcome code.
    EXPECT_EQ(getText_(in.c_str(), out.c_str(), &opt, formats), 0);
    // The log's name is the output path without its extension plus "ppt.log", so logged.txt gives
    // loggedppt.log in the same directory.
    EXPECT_EQ(slurp(dir_ + "/loggedppt.log"),
              "dxslides gettext().\r\ncheck file finish 95.\r\nRead DocStream95 return 1.\r\n");
}

}  // namespace
