// The presentation filter through the kit's text interface and its own entry
// points, on presentations built here record by record.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "filter_lib_test.h"
#include "dxcomm/cconv.h"

#include <zlib.h>
#include "dxtxif.h"

namespace {

typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);
typedef int (*GetPageTextFn)(const char *, const char *, DMC_TXOPTIONS *, int32_t *, uint16_t *);

// Set while a big-endian presentation is built.
bool g_bigEndian = false;
// Writes the other way round while g_bigEndian is set, in spite of the name. The record builders
// go through this and le16, which is how one flag turns a whole deck.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[g_bigEndian ? 3 - i : i] = char(v >> (8 * i));
    return s;
}
// The braces make a string of exactly two chars, so zero bytes are kept.
std::string le16(uint16_t v) {
    return g_bigEndian ? std::string{char(v >> 8), char(v & 0xFF)} : std::string{char(v & 0xFF), char(v >> 8)};
}

// The header takes 8 bytes: version and instance in one word, the type, and the size of the data
// without the header. Offsets such as "+ 8" in the tests below step over it.
std::string rec(uint16_t verInst, uint16_t type, const std::string &data) {
    return le16(verInst) + le16(type) + le32(uint32_t(data.size())) + data;
}
// The low four bits set to 0xF mark a container, and the instance goes into the twelve bits above
// them: instance 2 gives 0x2F. The shift binds tighter than the OR, so no brackets are needed.
std::string box(uint16_t type, const std::string &data, uint16_t inst = 0) {
    return rec(uint16_t(0xF | inst << 4), type, data);
}
std::string utf16(const std::u16string &t) {
    std::string d;
    for (char16_t c : t) d += le16(uint16_t(c));
    return d;
}
// Text comes in two atoms: this one holds two bytes for each UTF-16 unit, the next one a single
// byte for each character. The decks use both, so that both readers are exercised.
std::string chars(const std::u16string &t) { return rec(0, 0x0FA0, utf16(t)); }
std::string bytes(const std::string &t) { return rec(0, 0x0FA8, t); }
// Five words, 20 bytes. The first is the persist number, through which the directory gives the
// slide's position; the fourth is the slide id, which a notes page uses to name its slide.
std::string slidePersist(uint32_t persist, uint32_t id) {
    return rec(0, 0x03F3, le32(persist) + le32(0) + le32(0) + le32(id) + le32(0));
}
// A drawing holding one text box inside a group, and a tag container whose
// text never counts.
std::string drawing(const std::string &text) {
    std::string tb = box(0xF00D, text);
    std::string shape = box(0xF004, tb);
    // Two groups lie around the shape, so the text is found only by a reader that goes down
    // through nested containers.
    std::string group = box(0xF003, box(0xF003, shape));
    // Placed beside the drawing and not inside it. Its text must not turn up in any output.
    std::string tags = box(0x1388, chars(u"hidden tag text"));
    return box(0x040C, box(0xF002, group)) + tags;
}

struct Pres {
    std::string stream;
    // Offset in the stream of the newest 0x0FF5 record. The Current User stream passes it to the
    // filter, which starts reading from there.
    uint32_t current = 0;
    std::vector<std::string> extraStreams;
    bool encrypted = false;
};

// Document (persist 1), two slides (2, 3), notes of slide 2 (4), and a
// notes page naming no slide (5).
Pres twoSlides(bool withText = true, const std::u16string &title = u"Title one", bool footers = false,
               const std::string &objectStg = "") {
    Pres p;
    // Instance 0 is the list of slides. The outline text of a slide follows its persist atom
    // directly, so position alone ties "Title one" to slide id 256 and "Title two" to 257.
    std::string slideList = box(0x0FF0,
                                slidePersist(2, 256) + (withText ? chars(title) : "") + slidePersist(3, 257) +
                                    (withText ? bytes("Title two") : ""),
                                0);
    // Instance 2 is the list of notes pages. The ids are 0 here because the link to a slide is in
    // the atom of the notes page itself.
    std::string notesList = box(0x0FF0, slidePersist(4, 0) + slidePersist(5, 0), 2);
    // The container's instance tells whose texts these are, 3 for slides and 4 for notes. The
    // instance of the string tells its role: 2 (0x20) is the footer, 1 (0x10) the header.
    std::string hf = footers ? box(0x0FD9, rec(0, 0x0FDA, le32(0)) + rec(0x20, 0x0FBA, utf16(u"Foot")), 3) +
                                   box(0x0FD9, rec(0x10, 0x0FBA, utf16(u"Hd")), 4)
                             : "";
    // Two numbers in the 0x0FC3 atom matter: 7 is the id by which slide 1 refers to the object,
    // and 6 is the persist number of its storage, the sixth record laid down below. Adding a
    // record before it would require changing the 6.
    std::string objList =
        objectStg.empty() ? "" : box(0x0409, rec(0, 0x040A, le32(1)) + rec(0, 0x0FC3, le32(1) + le32(2) + le32(7) + le32(0) + le32(6) + le32(0)));
    std::string doc = box(0x03E8, rec(1, 0x03E9, std::string(40, '\0')) + objList + hf + slideList + notesList);
    std::string ref = objectStg.empty() ? "" : rec(0, 0x0BC1, le32(7));
    // One string tests both line characters: the vertical tab starts a new line and the line feed
    // is dropped, which gives "Body A" and "BC". The reference stands in the same text box after
    // the text, so the object's text follows "BC".
    std::string s1 = box(0x03EE, drawing((withText ? chars(u"Body A\vB\nC") : "") + ref));
    std::string s2 = box(0x03EE, drawing(withText ? chars(u"Body two") : ""));
    // 257 is the id of the second slide, so this page belongs to it and its text comes out after
    // that slide.
    std::string n2 = box(0x03F0, rec(1, 0x03F1, le32(257) + le32(0)) + drawing(withText ? chars(u"Note two") : ""));
    // An id of 0 names no slide. "Orphan note" must therefore not appear, and the expected outputs
    // leave it out.
    std::string n0 = box(0x03F0, rec(1, 0x03F1, le32(0) + le32(0)) + drawing(withText ? chars(u"Orphan note") : ""));
    std::vector<uint32_t> off;
    // The order of this list sets the persist numbers, starting at 1 for the document, and the
    // numbers used above depend on it. The object comes last so that leaving it out does not shift
    // the others.
    for (const std::string *r : std::initializer_list<const std::string *>{&doc, &s1, &s2, &n2, &n0, &objectStg}) {
        if (r->empty()) continue;
        off.push_back(uint32_t(p.stream.size()));
        p.stream += *r;
    }
    // An entry packs the first persist number into the low 20 bits and the number of offsets into
    // the 12 above. Five records give 1 | 5 << 20 = 0x00500001, followed by the offsets for 1 to
    // 5.
    std::string dir = le32(1 | uint32_t(off.size()) << 20);
    for (uint32_t o : off) dir += le32(o);
    uint32_t dirAt = uint32_t(p.stream.size());
    p.stream += rec(0, 0x1772, dir);
    // Taken before the edit record is appended, so that it points at the start of that record.
    p.current = uint32_t(p.stream.size());
    // The body is 28 bytes. Its third word is the offset of the edit before this one, 0 when there
    // is none; the fourth is the offset of the directory; the fifth is the persist number of the
    // document.
    p.stream += rec(0, 0x0FF5, le32(256) + le32(0x03000000) + le32(0) + le32(dirAt) + le32(1) + le32(6) + le16(1) +
                                   le16(0));
    return p;
}

// An incremental save: a new slide 2 and a directory naming only it.
void saveAgain(Pres &p, const std::u16string &body2) {
    uint32_t s2 = uint32_t(p.stream.size());
    p.stream += box(0x03EE, drawing(chars(body2)));
    uint32_t dirAt = uint32_t(p.stream.size());
    // One entry with one offset: number 3, the second slide. The numbers not listed here have to
    // be found in the directory of the earlier edit.
    p.stream += rec(0, 0x1772, le32(3 | 1u << 20) + le32(s2));
    // Read before p.current moves on. With the two lines exchanged, the new edit would name itself
    // as its predecessor and the chain would never end.
    uint32_t prev = p.current;
    p.current = uint32_t(p.stream.size());
    p.stream += rec(0, 0x0FF5, le32(256) + le32(0x03000000) + le32(prev) + le32(dirAt) + le32(1) + le32(6) +
                                   le16(1) + le16(0));
}

// A presentation of one slide record: the document, the slide, the
// persist directory naming it and the current user edit.
Pres slidePres(const std::string &slide) {
    Pres p;
    // The slide list has no outline text, so what comes out can only stem from the slide record
    // itself.
    p.stream = box(0x03E8, rec(1, 0x03E9, std::string(40, '\0')) + box(0x0FF0, slidePersist(2, 256), 0));
    uint32_t slideAt = uint32_t(p.stream.size());
    p.stream += slide;
    uint32_t dirAt = uint32_t(p.stream.size());
    // One entry for two numbers: 1 is the document at offset 0, the start of the stream, and 2 is
    // the slide behind it.
    p.stream += rec(0, 0x1772, le32(1 | 2u << 20) + le32(0) + le32(slideAt));
    p.current = uint32_t(p.stream.size());
    p.stream += rec(0, 0x0FF5, le32(256) + le32(0x03000000) + le32(0) + le32(dirAt) + le32(1) + le32(3) + le16(1) +
                                   le16(0));
    return p;
}

// The flag turns only the token and the offset; the other fields stay little-endian. The stated
// size of 20 covers the second 20, the token, the offset and eight zero bytes: 4 + 4 + 4 + 8.
std::string currentUser(uint32_t edit, bool bigEndian = false) {
    std::string token = bigEndian ? std::string("\xE3\x91\xC0\x5F", 4) : std::string("\x5F\xC0\x91\xE3", 4);
    std::string off = le32(edit);
    // Turns the offset by hand, so this must run with g_bigEndian off: with it on, le32 would
    // already have turned the bytes and they would end up little-endian again.
    if (bigEndian) off = std::string(off.rbegin(), off.rend());
    return le16(0) + le16(0x0FF6) + le32(20) + le32(20) + token + off + std::string(8, '\0');
}

class Slides : public cfbtest::FilterLibTest {
protected:
    Slides() : FilterLibTest("libdxslides.so") {}
    void SetUp() override {
        FilterLibTest::SetUp();
        if (HasFatalFailure()) return;
        getText_ = entry<GetTextFn>("GetText");
        getPage_ = entry<GetPageTextFn>("GetPageText");
        ASSERT_TRUE(getText_ && getPage_);
    }
    // Uses p.current as it is at this moment, so changes such as saveAgain have to be made before.
    // The Current User stream is the little-endian one, so a big-endian deck is put together by
    // its test.
    std::string write(const Pres &p, const std::string &name = "in.ppt") {
        cfbtest::Writer w;
        w.addStream(cfbtest::Writer::kRoot, u"Current User", currentUser(p.current));
        w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", p.stream);
        if (p.encrypted) w.addStream(cfbtest::Writer::kRoot, u"EncryptedSummary", "x");
        return put(name, w.build());
    }
    GetTextFn getText_ = nullptr;
    GetPageTextFn getPage_ = nullptr;
};

TEST_F(Slides, OutputFormsThroughTheTextInterface) {
    struct Case {
        const char *name;
        uint32_t flags;
        std::string want;
    } cases[] = {
        // The outline of each slide comes before its text boxes, in slide
        // order; a vertical tab splits a line, a line feed vanishes.
        {"plain", 0, "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n"},
        {"tags", 0x2,
         "<slide>\r\nTitle one\r\nBody A\r\nBC\r\n</slide>\r\n<slide>\r\nTitle two\r\nBody two\r\n</slide>\r\n"
         "<notes>\r\nNote two\r\n</notes>\r\n"},
        {"pages", 0x40000, "Title one\r\nBody A\r\nBC\r\n<page>\r\nTitle two\r\nBody two\r\nNote two\r\n"},
        {"lf", 0x20, "Title one\nBody A\nBC\nTitle two\nBody two\nNote two\n"},
    };
    std::string in = write(twoSlides());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir_ + "/" + c.name + ".txt";
        DMC_TXOPTIONS opt{"UTF-8", "", 0, c.flags, 0, 0, 0};
        // Four zeros here, while other tests pass a null pointer; both are accepted, and these
        // decks give the same text with either.
        uint16_t formats[4] = {0, 0, 0, 0};
        EXPECT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, formats), 0);
        EXPECT_EQ(slurp(out), c.want);
        std::string direct = dir_ + "/" + c.name + ".direct";
        // The text interface and the library's own entry point must agree on both code and text,
        // so a difference points to the layer between them.
        EXPECT_EQ(getText_(in.c_str(), direct.c_str(), &opt, formats), 0);
        EXPECT_EQ(slurp(direct), c.want);
    }
}

// The texts come before the first slide's title and not beside the slides, because they belong to
// the document record. With markers on, each one is followed by an empty line, unlike in the 95
// form.
TEST_F(Slides, HeadersFootersComeFirst) {
    std::string in = write(twoSlides(true, u"Title one", true));
    // Built by count and character; a literal "\0" would give an empty string and the checks for
    // NUL bytes would prove nothing.
    const std::string nul(1, '\0');
    const std::string rest = "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n";
    struct Case {
        uint32_t flags;
        std::string want;
    } cases[] = {
        {0, "Foot\r\nHd\r\n" + rest},
        {0x40000, "<SildeFooter:Foot>\r\n\r\n<NotesHeader:Hd>\r\n\r\nTitle one\r\nBody A\r\nBC\r\n<page>\r\n"
                  "Title two\r\nBody two\r\nNote two\r\n"},
        {0x80000, rest},
        {0x4000000, "Foot" + nul + "\r\nHd" + nul + "\r\nTitle one" + nul + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        std::string out = dir_ + "/hf" + std::to_string(c.flags) + ".txt";
        DMC_TXOPTIONS opt{"UTF-8", "", 0, c.flags, 0, 0, 0};
        ASSERT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 0);
        std::string got = slurp(out);
        // Compares only as many bytes as the row gives, because the last row stops after the first
        // title. Text after that point is not checked there.
        EXPECT_EQ(got.substr(0, std::min(got.size(), c.want.size())), c.want);
    }
}

// An embedded presentation's storage record, deflated (or damaged).
std::string objectStorage(bool damaged, bool withText = true) {
    Pres inner = twoSlides(withText, u"Inner title");
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"Current User", currentUser(inner.current));
    w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", inner.stream);
    std::string image = w.build();
    // An upper bound for the compressed size. compress() puts the real length into n, and the
    // resize below cuts the unused tail.
    uLongf n = compressBound(uLong(image.size()));
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &n, reinterpret_cast<const Bytef *>(image.data()), uLong(image.size()));
    z.resize(n);
    // The stated uncompressed size remains that of the real image, so the failure comes from
    // inflating and not from the size field.
    if (damaged) z = "not deflated at all, just bytes";
    // Instance 1 marks the data as compressed here: the uncompressed size comes first, then the
    // deflated compound file.
    return rec(0x10, 0x1011, le32(uint32_t(image.size())) + z);
}

// The inner text stands after slide 1's own text, where the reference is. A damaged object makes
// the call fail with 4001 unless 0x8000 is set too, which passes over it. An object that inflates
// but has no text is no failure even without that bit, and its "no text" result must not become
// that of the outer deck.
TEST_F(Slides, EmbeddedPresentationComesOutInItsPlace) {
    std::string good = write(twoSlides(true, u"Title one", false, objectStorage(false)), "obj.ppt");
    std::string bad = write(twoSlides(true, u"Title one", false, objectStorage(true)), "bad.ppt");
    std::string empty = write(twoSlides(true, u"Title one", false, objectStorage(false, false)), "empty.ppt");
    const std::string inner = "Inner title\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n";
    struct Case {
        const char *name;
        std::string in;
        uint32_t flags;
        int rc;
        std::string want;  // no output when empty
    } cases[] = {
        {"objects", good, 0x1000, 0, "Title one\r\nBody A\r\nBC\r\n" + inner + "Title two\r\nBody two\r\nNote two\r\n"},
        {"no objects", good, 0, 0, "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n"},
        {"objects refused", good, 0x2000, 3004, ""},
        {"object without text", empty, 0x1000, 0, "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n"},
        {"not inflating", bad, 0x1000, 4001, ""},
        {"not inflating, passed over", bad, 0x9000, 0, "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir_ + "/" + c.name + ".txt";
        DMC_TXOPTIONS opt{"UTF-8", "", 0, c.flags, 0, 0, 0};
        EXPECT_EQ(DMC_GetText_V3(c.in.c_str(), out.c_str(), &opt, nullptr), c.rc);
        if (c.want.empty()) {
            // A refused or failed object leaves no file at all, although slide 1 had text of its
            // own before it.
            EXPECT_FALSE(exists(out));
        } else {
            EXPECT_EQ(slurp(out), c.want);
        }
    }
    // The byte count crosses into the object: the limit holds for the whole.
    std::string out = dir_ + "/limit.txt";
    // Flags carry no limit bit; the size field alone is enough here.
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x1000, 0, 40, 0};
    EXPECT_EQ(DMC_GetText_V3(good.c_str(), out.c_str(), &opt, nullptr), 3005);
    // Slide 1 gives 23 bytes and "Inner title" with its line end 13 more, 36 in all, so the cut
    // falls after "Body" inside the object. A count that restarted for the object would let far
    // more through.
    EXPECT_EQ(slurp(out), ("Title one\r\nBody A\r\nBC\r\n" + inner).substr(0, 40));
}

TEST_F(Slides, WordArtTextUpToItsLimit) {
    struct Case {
        const char *name;
        std::u16string art;
        std::string want;
    } cases[] = {
        {"short", u"Art words", "Art words\r\n"},
        {"600 bytes", std::u16string(299, u'x'), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The terminating zero unit belongs to the stored length. 299 letters thus make 300 units,
        // or 600 bytes, more than the 512 the reader takes, and "Art words" makes 20.
        std::string text = utf16(c.art) + le16(0);
        // Two properties: an unrelated one, then the text length (192).
        std::string opt = rec(uint16_t(3 | 2 << 4), 0xF00B, le16(0x0080) + le32(5) + le16(192) + le32(uint32_t(text.size())) + text);
        // The options record lies directly in the shape, without a text box, so the words can come
        // from the property text alone.
        std::string slide = box(0x03EE, box(0x040C, box(0xF002, box(0xF004, opt))));
        // A presentation of one slide holding only the shape.
        Pres one = slidePres(slide);
        std::string in = write(one, std::string("art") + (c.want.empty() ? "0" : "1") + ".ppt");
        std::string out = dir_ + "/art.txt";
        DMC_TXOPTIONS o{"UTF-8", "", 0, 0, 0, 0, 0};
        // Text over the limit is dropped and not cut short. As the slide holds nothing else, the
        // result is 3003, "no text", and not an error of its own.
        EXPECT_EQ(getText_(in.c_str(), out.c_str(), &o, nullptr), c.want.empty() ? 3003 : 0);
        // The first case leaves its text in art.txt, so the second also shows that a run without
        // text does not leave the old content behind.
        EXPECT_EQ(exists(out) ? slurp(out) : "", c.want);
    }
}

TEST_F(Slides, NewerSaveReplacesOnlyWhatItChanged) {
    Pres p = twoSlides();
    saveAgain(p, u"Body two, edited");
    std::string in = write(p);
    std::string out = dir_ + "/out.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    ASSERT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 0);
    // The title of slide two and the note come from the first save: the second directory lists
    // just the slide's drawing record. A reader using only the newest directory would not even
    // find the document.
    EXPECT_EQ(slurp(out), "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two, edited\r\nNote two\r\n");
}

TEST_F(Slides, OutcomesAndNoOutputOnFailure) {
    Pres loop = twoSlides();
    // The edit names itself as the one before.
    loop.stream.replace(loop.current + 8 + 8, 4, le32(loop.current));
    Pres cut = twoSlides();
    // Leaves the header and 4 of the 28 body bytes, so the header can be read but the record it
    // announces is not all there.
    cut.stream.resize(cut.current + 12);
    Pres badLen = twoSlides();
    // The document is the first record, so its size field lies at offset 4. The value fits a
    // signed 32-bit number but is close to the top, so adding an offset to it could overflow.
    badLen.stream.replace(4, 4, le32(0x7FFFFFF0));  // document longer than the stream
    Pres empty = twoSlides(false);
    Pres enc = twoSlides();
    struct Case {
        const char *name;
        std::string path;
        int rc;
    } cases[] = {
        {"looping edits", write(loop, "loop.ppt"), 3002},
        {"cut edit", write(cut, "cut.ppt"), 3002},
        {"record past stream", write(badLen, "len.ppt"), 3002},
        {"no text", write(empty, "empty.ppt"), 3003},
        {"not compound", put("plain.txt", "just some text, not a compound file"), 22},
    };
    for (const Case &c : cases) {
        // Each case runs with and without 0x20000, and the outcome must not depend on it.
        for (uint32_t flags : {0u, 0x20000u}) {
            SCOPED_TRACE(std::string(c.name) + (flags ? " with the step guard" : ""));
            std::string out = dir_ + "/" + c.name + ".txt";
            DMC_TXOPTIONS opt{"UTF-8", "", 0, flags, 0, 0, 0};
            EXPECT_EQ(getText_(c.path.c_str(), out.c_str(), &opt, nullptr), c.rc);
            EXPECT_FALSE(exists(out));
        }
    }
    // Encrypted: the current-user token is there, so only a store without it
    // and with the encrypted summary reads as encrypted.
    cfbtest::Writer w;
    // Twenty letters in place of the record: the token is absent, and that together with the
    // summary stream gives 3001. With the token present the file would be taken for an ordinary
    // presentation.
    w.addStream(cfbtest::Writer::kRoot, u"Current User", std::string(20, 'x'));
    w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", enc.stream);
    w.addStream(cfbtest::Writer::kRoot, u"EncryptedSummary", "x");
    std::string encPath = put("enc.ppt", w.build());
    cfbtest::Writer o;
    o.addStream(cfbtest::Writer::kRoot, u"Other", "nothing here");
    std::string other = put("other.doc", o.build());
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    std::string out = dir_ + "/x.txt";
    EXPECT_EQ(getText_(encPath.c_str(), out.c_str(), &opt, nullptr), 3001);
    // The two routes differ for a compound file that holds no presentation: the filter itself
    // answers 3002 and the text interface 3003.
    EXPECT_EQ(getText_(other.c_str(), out.c_str(), &opt, nullptr), 3002);
    EXPECT_EQ(DMC_GetText_V3(other.c_str(), out.c_str(), &opt, nullptr), 3003);
    EXPECT_EQ(DMC_GetText_V3((dir_ + "/missing.ppt").c_str(), out.c_str(), &opt, nullptr), 23);
    // Looked at once after four failing calls on one path, so a file left by any of them would
    // show.
    EXPECT_FALSE(exists(out));
}

// An odd limit makes the difference visible: UTF-16 units take two bytes each, so at most 10 of
// the 11 bytes can be used and an odd file size would mean half a unit.
TEST_F(Slides, SizeLimitNeverSplitsACharacter) {
    std::string in = write(twoSlides());
    for (const char *cs : {"UTF-16", "UTF-8"}) {
        SCOPED_TRACE(cs);
        std::string out = dir_ + "/lim" + cs + ".txt";
        DMC_TXOPTIONS opt{cs, "", 0, 0, 0, 11, 0};
        EXPECT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 3005);
        std::string got = slurp(out);
        EXPECT_LE(got.size(), 11u);
        EXPECT_GT(got.size(), 0u);
        if (std::string(cs) == "UTF-16") {
            EXPECT_EQ(got.size() % 2, 0u);
        }
    }
}

TEST_F(Slides, PageTextCountsAndPicks) {
    std::string in = write(twoSlides());
    std::string out = dir_ + "/page.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    // 0 asks for the number of slides, which comes back in the same variable. The notes page
    // without a slide does not add to it.
    int32_t page = 0;
    EXPECT_EQ(getPage_(in.c_str(), out.c_str(), &opt, &page, nullptr), 0);
    EXPECT_EQ(page, 2);
    EXPECT_FALSE(exists(out));
    page = 2;
    EXPECT_EQ(getPage_(in.c_str(), out.c_str(), &opt, &page, nullptr), 0);
    // A picked page brings its outline title and its notes with it, although these are stored
    // outside the slide's own record.
    EXPECT_EQ(slurp(out), "Title two\r\nBody two\r\nNote two\r\n");
    page = 3;
    // Takes a new file name because page.txt still holds page 2, which would make the check for
    // absent output fail.
    EXPECT_EQ(getPage_(in.c_str(), (dir_ + "/p3.txt").c_str(), &opt, &page, nullptr), 3003);
    EXPECT_FALSE(exists(dir_ + "/p3.txt"));
}

TEST_F(Slides, LatinOutputMarksWhatItCannotHold) {
    std::string in = write(twoSlides(true, u"日本語 A"));
    std::string out = dir_ + "/latin.txt";
    DMC_TXOPTIONS opt{"ISO8859-1", "", 0, 0, 0, 0, 0};
    ASSERT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 0);
    // One question mark for each Japanese character, not for each of its bytes: three marks, a
    // blank, the A and the line end make 7 bytes.
    EXPECT_EQ(slurp(out).substr(0, 7), "??? A\r\n");
}

TEST_F(Slides, SamplePresentationGivesItsSlideTexts) {
    std::string in = std::string(DXCOMM_SOURCE_ROOT) + "/dockit/common/tests/fixtures/sample.ppt";
    std::string out = dir_ + "/sample.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, nullptr), 0);
    std::string got = slurp(out);
    size_t a = got.find("Slide 1 title スライド 1\r\n");
    size_t b = got.find("Point one of slide 1\r\n");
    size_t c = got.find("Point two 要点 1\r\n");
    EXPECT_NE(a, std::string::npos) << got;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // npos is the largest value, so "b before c" would also hold if the third text were not found.
    // The first two need no such check of their own, as the comparisons fail for them.
    EXPECT_NE(c, std::string::npos);
}

// The text of twoSlides() with its default arguments and no flags. Tests that store the same deck
// in another way compare with this, so it has to change together with that builder.
const char kPlain[] = "Title one\r\nBody A\r\nBC\r\nTitle two\r\nBody two\r\nNote two\r\n";

TEST_F(Slides, BigEndianPresentation) {
    g_bigEndian = true;
    Pres p = twoSlides();
    // Switched off before currentUser() runs, which turns its own fields, and before the next
    // test, since this fixture's SetUp does not reset the flag.
    g_bigEndian = false;
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"Current User", currentUser(p.current, true));
    w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", p.stream);
    std::string in = put("big.ppt", w.build());
    std::string out = dir_ + "/big.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    EXPECT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, nullptr), 0);
    EXPECT_EQ(slurp(out), kPlain);
}

TEST_F(Slides, PersistEntriesOfSeveralOffsets) {
    // A last save whose directory lists (2: two offsets), (4: two offsets)
    // and (9: three offsets), the document being persist id 10: the second
    // offset of the last entry.
    Pres p = twoSlides();
    // The word at offset 12 of the edit's body is the directory's position; 8 more bytes step over
    // the record header.
    uint32_t dirAt = cfbtest::getLE32(p.stream, p.current + 8 + 12);
    std::vector<uint32_t> off;  // document, slide 1, slide 2, notes, orphan notes
    // Steps over the directory's header (8) and its single entry word (4). The offsets follow in
    // persist order, so off[0] is the document and off[4] the notes page without a slide.
    for (int i = 0; i < 5; ++i) off.push_back(cfbtest::getLE32(p.stream, dirAt + 8 + 4 + 4 * i));
    // Numbers 2 and 3 are the slides, 4 and 5 the notes pages, and 9 to 11 a filler, the document
    // and another filler. Nothing refers to 9 or 11, so their offsets beyond the stream must do no
    // harm.
    std::string dir = le32(2 | 2u << 20) + le32(off[1]) + le32(off[2]) + le32(4 | 2u << 20) + le32(off[3]) +
                      le32(off[4]) + le32(9 | 3u << 20) + le32(0xFFFFFF) + le32(off[0]) + le32(0xFFFFFF);
    uint32_t newDir = uint32_t(p.stream.size());
    p.stream += rec(0, 0x1772, dir);
    p.current = uint32_t(p.stream.size());
    // The previous edit is given as 0, so the older directory is out of reach and the new one has
    // to supply every record. The document's number is 10, which proves it is taken from here and
    // not assumed to be 1.
    p.stream += rec(0, 0x0FF5, le32(256) + le32(0x03000000) + le32(0) + le32(newDir) + le32(10) + le32(11) + le16(1) +
                                   le16(0));
    std::string in = write(p, "entries.ppt");
    std::string out = dir_ + "/entries.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    EXPECT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 0);
    EXPECT_EQ(slurp(out), kPlain);
}

// Presentations embedded in each other, 'depth' of them below this one.
std::string nestedStorage(int level, int depth) {
    // Built from the inside out: the innermost presentation is finished and compressed first. At
    // level == depth the string is empty, and twoSlides then leaves out both the object list and
    // the reference.
    std::string inner = level < depth ? nestedStorage(level + 1, depth) : "";
    std::u16string title = u"Level ";
    for (char ch : std::to_string(level)) title += char16_t(ch);
    Pres p = twoSlides(true, title, false, inner);
    cfbtest::Writer w;
    w.addStream(cfbtest::Writer::kRoot, u"Current User", currentUser(p.current));
    w.addStream(cfbtest::Writer::kRoot, u"PowerPoint Document", p.stream);
    std::string image = w.build();
    uLongf n = compressBound(uLong(image.size()));
    std::string z(n, '\0');
    compress(reinterpret_cast<Bytef *>(&z[0]), &n, reinterpret_cast<const Bytef *>(image.data()), uLong(image.size()));
    z.resize(n);
    return rec(0x10, 0x1011, le32(uint32_t(image.size())) + z);
}

TEST_F(Slides, NestingDeeperThanTwentyIsRefused) {
    // The outer deck is level 0 and the nested ones are levels 1 to 22, two more than are let
    // through.
    std::string in = write(twoSlides(true, u"Level 0", false, nestedStorage(1, 22)), "nested.ppt");
    std::string out = dir_ + "/nested.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x1000, 0, 0, 0};
    // Without 0x8000 the refusal at level 21 travels up through the levels and the whole document
    // fails.
    EXPECT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, nullptr), 4001);
    EXPECT_FALSE(exists(out));
    // Passing over failing objects: levels 0 to 20 come out, no deeper one.
    opt.flags = 0x9000;
    EXPECT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, nullptr), 0);
    std::string got = slurp(out);
    for (int level = 0; level <= 22; ++level) {
        // The line end belongs to the search text; without it "Level 2" would also be found in
        // "Level 20".
        bool found = got.find("Level " + std::to_string(level) + "\r\n") != std::string::npos;
        EXPECT_EQ(found, level <= 20) << level;
    }
}

// Returns what the command printed. A program that is not installed also ends in an empty string,
// because popen starts the shell and not the program itself; the callers therefore assert that
// something came back.
std::string command(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}
// Carriage returns are dropped and line feeds split, so texts with either line end compare equal.
// Empty lines are kept, and so is a last line without a line feed: "a\r\nb" gives "a" and "b".
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : text) {
        if (ch == '\r') continue;
        if (ch == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The kit's sample: the slides' drawing texts as an independent record walk
// over the stream (python3-olefile) reads them, nothing of the masters.
TEST_F(Slides, SampleAgainstARecordWalk) {
    std::string root = DXCOMM_SOURCE_ROOT;
    std::string in = root + "/dockit/common/tests/fixtures/sample.ppt";
    // The quotes keep paths with blanks in one piece for the shell.
    std::string peer = command("/usr/bin/python3 '" + root + "/dockit/filters/slides/tests/fixtures/slide_texts.py' '" +
                               in + "'");
    // Fatal on purpose: without the peer's text there is nothing to compare with, and the message
    // names the likely cause.
    ASSERT_FALSE(peer.empty()) << "the record walk gave nothing (python3-olefile missing?)";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    std::string out = dir_ + "/sample.txt", direct = dir_ + "/sample.direct";
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, nullptr), 0);
    ASSERT_EQ(getText_(in.c_str(), direct.c_str(), &opt, nullptr), 0);
    EXPECT_EQ(slurp(out), slurp(direct));
    // Whole lists are compared, so an extra, lost or displaced line fails as well as a wrong one.
    EXPECT_EQ(lines(slurp(out)), lines(peer));
}

// A deck LibreOffice wrote: every text its script put in, slides in order,
// then the notes; every line catppt prints is there too.
TEST_F(Slides, LibreOfficeDeck) {
    std::string in = std::string(DXCOMM_SOURCE_ROOT) + "/dockit/filters/slides/tests/fixtures/deck.ppt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0, 0, 0, 0};
    std::string out = dir_ + "/deck.txt";
    ASSERT_EQ(DMC_GetText_V3(in.c_str(), out.c_str(), &opt, nullptr), 0);
    std::string got = slurp(out);
    std::vector<std::string> want;
    for (int s = 1; s <= 3; ++s) {
        std::string n = std::to_string(s);
        for (const std::string &t : {"Title " + n + " 表題 " + n, "Outline point " + n + ".1", "要点 " + n + ".2 です",
                                     "Box text " + n})
            want.push_back(t);
    }
    for (int s = 1; s <= 3; ++s) want.push_back("Speaker note " + std::to_string(s) + " ノート");
    // Each search starts after the end of the last hit, which makes the loop check the order too.
    // After a miss the position stays where it was, so one lost text does not drag the following
    // ones along.
    size_t at = 0;
    for (const std::string &t : want) {
        size_t p = got.find(t, at);
        EXPECT_NE(p, std::string::npos) << t << " missing or out of order";
        if (p != std::string::npos) at = p + t.size();
    }
    std::string peer = command("catppt -d utf-8 '" + in + "' 2>/dev/null");
    ASSERT_FALSE(peer.empty()) << "catppt gave nothing (catdoc missing?)";
    // Taken by value because it is trimmed below. The cast to uint8_t there matters where char is
    // signed: UTF-8 bytes from 0x80 up would count as negative and be cut off like blanks.
    for (std::string l : lines(peer)) {
        // catppt parts slides with form feeds.
        while (!l.empty() && uint8_t(l.back()) <= ' ') l.pop_back();
        while (!l.empty() && uint8_t(l.front()) <= ' ') l.erase(0, 1);
        if (!l.empty()) {
            EXPECT_NE(got.find(l), std::string::npos) << "catppt line missing: " << l;
        }
    }
}

TEST_F(Slides, StringsOnSlidesAndInBinaryTags) {
    // A slide's own footer string, a binary tag's strings (its instance-2
    // one left out) and a tag container, whose text never counts.
    std::string body = rec(0x20, 0x0FBA, utf16(u"Own footer")) +
                       box(0x138B, rec(0, 0x0FBA, utf16(u"Tag text")) + rec(0x20, 0x0FBA, utf16(u"Tag name"))) +
                       box(0x1388, rec(0, 0x0FBA, utf16(u"Hidden")));
    // The records lie directly in the slide container with no drawing around them. Instance 2 is
    // printed on the slide itself as its footer, while in the binary tag the same instance is a
    // name and is left out.
    Pres one = slidePres(box(0x03EE, body));
    std::string in = write(one, "strings.ppt");
    std::string out = dir_ + "/strings.txt";
    DMC_TXOPTIONS o{"UTF-8", "", 0, 0, 0, 0, 0};
    EXPECT_EQ(getText_(in.c_str(), out.c_str(), &o, nullptr), 0);
    EXPECT_EQ(slurp(out), "Own footer\r\nTag text\r\n");
}

TEST_F(Slides, DebugLogOnRequest) {
    std::string in97 = write(twoSlides(), "log97.ppt");
    struct Case {
        const char *name;
        uint32_t flags;
        std::string want;  // the log's text; empty: no log
    } cases[] = {
        // Every atom read is logged with its size: the user edit, the
        // directory, the slide list's atoms and each notes page's atom.
        {"log97", 0x10000,
         "dxslides gettext().\r\ncheck file finish 97.\r\nAllocate memory 28 bytes\r\nAllocate memory 24 bytes\r\n"
         "Allocate memory 20 bytes\r\nAllocate memory 20 bytes\r\nAllocate memory 20 bytes\r\nAllocate memory 8 bytes\r\n"
         "Allocate memory 20 bytes\r\nAllocate memory 8 bytes\r\ninitDocument return 0.\r\ngetPPToutline return 0.\r\n"
         "getPPTtext return 0.\r\n"},
        {"quiet97", 0, ""},
    };
    // The sizes can be traced to the builders: 28 for the edit, 24 for the directory (one entry
    // word and five offsets), 20 for each persist atom and 8 for each notes atom. Changing
    // twoSlides() or the order of reading changes this log.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir_ + "/" + c.name + ".txt", log = dir_ + "/" + c.name + "ppt.log";
        DMC_TXOPTIONS opt{"UTF-8", "", 0, c.flags, 0, 0, 0};
        EXPECT_EQ(getText_(in97.c_str(), out.c_str(), &opt, nullptr), 0);
        EXPECT_EQ(slurp(out), kPlain);
        // Without the flag no log file may be created, not even an empty one.
        if (c.want.empty()) {
            EXPECT_FALSE(exists(log));
        } else {
            EXPECT_EQ(slurp(log), c.want);
        }
    }
    // A failing document logs where it stopped.
    Pres loop = twoSlides();
    loop.stream.replace(loop.current + 8 + 8, 4, le32(loop.current));
    std::string bad = write(loop, "logbad.ppt");
    std::string out = dir_ + "/bad.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x10000, 0, 0, 0};
    EXPECT_EQ(getText_(bad.c_str(), out.c_str(), &opt, nullptr), 3002);
    // The edit is read once, 28 bytes, and the loop is noticed before it is read again or the
    // directory is touched. That is why no further size is logged.
    EXPECT_EQ(slurp(dir_ + "/badppt.log"),
              "dxslides gettext().\r\ncheck file finish 97.\r\nAllocate memory 28 bytes\r\ninitDocument return 3002.\r\n");
}

}  // namespace

namespace {

// One slide whose text box holds 'body' (records).
Pres oneSlide(const std::string &body) {
    // The plain route to a text box, without groups or tags, so that the records in body are the
    // sole source of text.
    return slidePres(box(0x03EE, box(0x040C, box(0xF002, box(0xF004, box(0xF00D, body))))));
}

// The engine converting little-endian UCS-2 text into charset in one run,
// with the filter's settings: substitutes '?', nothing it refuses.
std::string engineText(const char *charset, int bigEndian, const std::vector<uint16_t> &units) {
    cconvContext cc{};
    cconvDstOption dst{};
    // Has an effect for the two-byte charsets; the input below stays little-endian either way.
    dst.bigEndian = bigEndian;
    dst.substitute = 1;
    dst.singleSubstitute = '?';
    dst.doubleSubstitute = '?';
    dst.lineBreakStyle = CCONV_LB_CRLF;
    // The text in brackets cannot match what the filter writes, so a charset that the engine does
    // not know shows up as a difference and not as two equal empty results.
    if (cconvInitConvert(&cc, &dst, charset) != CCONV_OK) return "(no conversion)";
    cconvSrcOption src{};
    src.skipInvalid = 1;
    if (cconvChgCharset(&cc, &src, "ISO-10646-UCS-2") != CCONV_OK) return "(no source)";
    std::string in;
    for (uint16_t c : units) in += std::string{char(c & 0xFF), char(c >> 8)};
    cc.input = reinterpret_cast<const unsigned char *>(in.data());
    cc.inputLen = int32_t(in.size());
    std::string out;
    unsigned char buf[4096];
    // The bound ends the loop even if the engine stops making progress.
    for (int guard = 0; guard < 10000000; ++guard) {
        cc.output = buf;
        cc.outputPos = 0;
        cc.outputCap = int32_t(sizeof buf);
        int st = cconvConvert(&cc);
        // The bytes are taken before the state is looked at, because a call that stops early has
        // usually produced output up to that point, and the next round reuses the buffer.
        out.append(reinterpret_cast<char *>(buf), cc.outputPos);
        // Neither state ends the text: a full buffer has just been emptied, and after a character
        // without a counterpart the engine is simply called again.
        if (st == CCONV_FULL || st == CCONV_UNMAPPABLE) continue;
        // Steps over one two-byte unit and goes on, so a lone surrogate costs only itself. At the
        // end of the input there is nothing to step over, and the loop ends.
        if (st == CCONV_INVALID && cc.inputPos < uint32_t(cc.inputLen)) {
            cc.inputPos += 2;
            continue;
        }
        break;
    }
    cc.output = buf;
    cc.outputPos = 0;
    cc.outputCap = int32_t(sizeof buf);
    cconvTermConvert(&cc);
    return out;
}

}  // namespace

// Every character the slides can hold comes out as the engine converts the
// whole text in one run, in every output charset, also where characters are
// converted once and reused.
TEST_F(Slides, EveryCharacterAsTheEngineConvertsIt) {
    std::vector<std::vector<uint16_t>> lines;
    std::vector<uint16_t> line;
    // Counts in 32 bits: a 16-bit counter would wrap from 0xFFFF to 0 and the loop would not end.
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        // 0x0A is dropped and 0x0B splits the line in the filter, so the plain engine run could
        // not match them. Surrogates are added below, where their neighbours can be chosen.
        if (c == 0x0A || c == 0x0B || c == 0x0D || (c >= 0xD800 && c <= 0xDFFF)) continue;
        line.push_back(uint16_t(c));
        // clear() after the move is needed because a moved-from vector is valid but has no defined
        // content.
        if (line.size() == 1500) lines.push_back(std::move(line)), line.clear();
    }
    // The rest: 65536 codes less 3 and 2048 surrogates are 63485, which makes 42 full lines and
    // one of 485 units.
    lines.push_back(line);
    // A surrogate pair, and surrogates standing alone.
    lines.push_back({'a', 0xD83D, 0xDE00, 'b'});
    lines.push_back({'c', 0xD800, 'd', 0xDC00, 0x3042});
    // Text repeated, so the reused conversions are what is written.
    lines.push_back(lines[0]);
    lines.push_back({'A', 0x3042, 0xFF71, 0x00E9, 0x4E9C, 'z'});
    std::string body;
    std::vector<uint16_t> all;
    for (const auto &l : lines) {
        std::string d;
        // Written as raw units and not through utf16(), so that unpaired surrogates pass
        // unchanged.
        for (uint16_t c : l) d += le16(c);
        body += rec(0, 0x0FA0, d);
        all.insert(all.end(), l.begin(), l.end());
        // The filter ends each text record with CR LF, so the engine's input needs the same after
        // each line. One continuous run also carries shift states across lines, as in ISO-2022-JP.
        all.push_back('\r');
        all.push_back('\n');
    }
    std::string in = write(oneSlide(body), "every.ppt");
    struct Case {
        const char *charset;
        int bigEndian;
    } cases[] = {{"UTF-8", 0},      {"ISO8859-1", 0},       {"WINDOWS31J", 0},      {"Shift_JIS", 0},
                 {"EUC-JP", 0},     {"ChineseGBK", 0},      {"ChineseBIG5", 0},     {"KoreanKSC", 0},
                 {"UTF-16", 0},     {"UTF-16", 1},          {"ISO-10646-UCS-2", 0}, {"ISO-10646-UCS-2", 1},
                 {"ISO-2022-JP", 0}, {"EUC-JP-FIX", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.charset) + (c.bigEndian ? " big-endian" : ""));
        std::string out = dir_ + "/every-" + c.charset + std::to_string(c.bigEndian) + ".txt";
        // The third field asks for the byte order of the output; the presentation itself stays
        // little-endian.
        DMC_TXOPTIONS opt{c.charset, "", c.bigEndian, 0, 0, 0, 0};
        ASSERT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 0);
        std::string want = engineText(c.charset, c.bigEndian, all);
        std::string got = slurp(out);
        EXPECT_EQ(got.size(), want.size());
        // Found by hand so that a failure prints 24 bytes around the first difference, from up to
        // 8 bytes before it, and not the whole output.
        if (got != want) {
            size_t at = 0;
            while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
            ADD_FAILURE() << "first difference at byte " << at << ": got "
                          << testing::PrintToString(got.substr(at > 8 ? at - 8 : 0, 24)) << ", want "
                          << testing::PrintToString(want.substr(at > 8 ? at - 8 : 0, 24));
        }
    }
}

// The line-end form is the first of the form bits set; the two separator
// forms come out as the output charset writes them.
TEST_F(Slides, LineEndFormsAndNulBytes) {
    std::string in = write(oneSlide(rec(0, 0x0FA0, utf16(u"A\vB"))), "ends.ppt");
    const std::string nul(1, '\0');
    struct Case {
        // 0x4000000 puts a NUL before the ends of tag lines too, while 0x8000000 leaves these
        // alone and marks the text lines.
        uint32_t flags;
        const char *charset;
        std::string want;
    } cases[] = {
        {0, "UTF-8", "A\r\nB\r\n"},
        {0x8, "UTF-8", "A\r\nB\r\n"},
        {0x10, "UTF-8", "A\rB\r"},
        {0x20, "UTF-8", "A\nB\n"},
        {0x28, "UTF-8", "A\r\nB\r\n"},
        {0x30, "UTF-8", "A\rB\r"},
        {0x40, "UTF-8", "A\xE2\x80\xA8" "B\xE2\x80\xA8"},
        {0x80, "UTF-8", "A\xE2\x80\xA9" "B\xE2\x80\xA9"},
        {0xC0, "UTF-8", "A\xE2\x80\xA8" "B\xE2\x80\xA8"},
        {0x40, "ISO8859-1", "A\r\nB\r\n"},
        {0x40, "ISO-10646-UCS-2", std::string("A\0\x28\x20" "B\0\x28\x20", 8)},
        {0x20, "ISO-10646-UCS-2", std::string("A\0\n\0B\0\n\0", 8)},
        // NUL bytes before every line end, or before paragraph ends only.
        {0x4000000, "UTF-8", "A" + nul + "\r\nB" + nul + "\r\n"},
        {0x8000000, "UTF-8", "A" + nul + "\r\nB" + nul + "\r\n"},
        {0x8000002, "UTF-8", "<slide>\r\nA" + nul + "\r\nB" + nul + "\r\n</slide>\r\n"},
        {0x4000002, "UTF-8", "<slide>" + nul + "\r\nA" + nul + "\r\nB" + nul + "\r\n</slide>" + nul + "\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.charset);
        // The charset is part of the name because several rows share the same flags.
        std::string out = dir_ + "/ends" + std::to_string(c.flags) + c.charset + ".txt";
        DMC_TXOPTIONS opt{c.charset, "", 0, c.flags, 0, 0, 0};
        ASSERT_EQ(getText_(in.c_str(), out.c_str(), &opt, nullptr), 0);
        EXPECT_EQ(slurp(out), c.want);
    }
    // Header and footer texts and strings of binary tags end plainly: no NUL
    // with the paragraph flag.
    std::string hf = write(twoSlides(true, u"Title one", true), "endshf.ppt");
    std::string out = dir_ + "/endshf.txt";
    DMC_TXOPTIONS opt{"UTF-8", "", 0, 0x8000000, 0, 0, 0};
    ASSERT_EQ(getText_(hf.c_str(), out.c_str(), &opt, nullptr), 0);
    // Twenty bytes reach exactly to the first NUL: 6 for the footer line, 4 for the header line, 9
    // for the title and the NUL itself.
    EXPECT_EQ(slurp(out).substr(0, 20), "Foot\r\nHd\r\nTitle one" + nul);
    std::string tag = write(oneSlide(box(0x138B, rec(0, 0x0FBA, utf16(u"Tag\vtext")))), "endstag.ppt");
    out = dir_ + "/endstag.txt";
    ASSERT_EQ(getText_(tag.c_str(), out.c_str(), &opt, nullptr), 0);
    // The two line ends of one string differ: the one made from the vertical tab gets the NUL, the
    // one that closes the tag string does not.
    EXPECT_EQ(slurp(out), "Tag" + nul + "\r\ntext\r\n");
}
