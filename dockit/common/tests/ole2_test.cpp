// Compound-file reader on files made by the test writer.
#include "dxcomm/dmc_ole2.h"

#include "cfb_writer.h"
#include "ole2_walk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using cfbtest::Writer;

// A linear congruential generator, so a seed gives the same bytes on each run and a failure can be
// repeated. Bits 16 to 23 are taken because the lowest bits of such a generator repeat after very
// few steps.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// Each test gets a directory of its own, removed afterwards. Tests that save several images under
// one name open each image before they save the next.
class Ole2Test : public ::testing::Test {
protected:
    void SetUp() override { dir_ = cfbtest::makeTempDir(); }
    void TearDown() override { cfbtest::removeTree(dir_); }
    std::string save(const std::string &image, const std::string &name = "f.cfb") {
        return cfbtest::writeFile(dir_, name, image);
    }
    std::string dir_;
};

// The unchanged image is opened at the end, which shows that the refusals come from the damage and
// not from the writer. The text case is long enough to hold a header, so its length is no reason
// to refuse it.
TEST_F(Ole2Test, RefusesWhatIsNotACompoundFile) {
    Writer w;
    w.addStream(Writer::kRoot, u"S", "data");
    std::string good = w.build();
    std::string badSig = good;
    badSig[0] = 'X';
    struct Case {
        const char *what;
        std::string image;
    } cases[] = {
        {"bad signature", badSig},
        {"shorter than 512 bytes", good.substr(0, 511)},
        {"empty", ""},
        {"text", std::string(4096, 'a')},
    };
    for (const Case &c : cases) EXPECT_EQ(DMC_2OLEopen(save(c.image).c_str()), nullptr) << c.what;
    EXPECT_EQ(DMC_2OLEopen((dir_ + "/missing").c_str()), nullptr);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(good).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DMC_2OLEclose(h), 1);
}

TEST_F(Ole2Test, CutoffSizeDecidesMiniOrRegular) {
    Writer w;
    // The two larger sizes sit on either side of the 4096-byte cutoff, where 4095 must be mini and
    // 4096 regular. One byte is the smallest stream that has any data.
    std::string regular = pattern(4096, 1), mini = pattern(4095, 2), tiny = pattern(1, 3);
    w.addStream(Writer::kRoot, u"Regular", regular);
    w.addStream(Writer::kRoot, u"Mini", mini);
    w.addStream(Writer::kRoot, u"Tiny", tiny);
    w.addStream(Writer::kRoot, u"Empty", "");
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *name;
        const std::string *data;
        int mini;
    } cases[] = {{"Regular", &regular, 0}, {"Mini", &mini, 1}, {"Tiny", &tiny, 1}};
    for (const Case &c : cases) {
        DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, c.name);
        ASSERT_NE(st, nullptr) << c.name;
        // Checked apart from the content, since correct bytes alone would not show which of the
        // two storage areas the reader chose.
        EXPECT_EQ(st->mini, c.mini) << c.name;
        EXPECT_EQ(ole2walk::readAll(st), *c.data) << c.name;
        EXPECT_EQ(DMC_2OLEcloseStream(st), 1);
    }
    // A stream of no length is still a stream: it opens, and its first read returns 0. A name that
    // does not exist gives a null handle instead.
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "Empty");
    ASSERT_NE(st, nullptr);
    char b[4];
    EXPECT_EQ(DMC_2OLEreadStream(st, b, 4), 0);
    DMC_2OLEcloseStream(st);
    EXPECT_EQ(DMC_2OLEopenStream(h, "Nope"), nullptr);
    EXPECT_EQ(DMC_2OLEclose(h), 1);
}

TEST_F(Ole2Test, ControlUnitNamesKeepTheirByte) {
    Writer w;
    w.addStream(Writer::kRoot, u"\u0005SummaryInformation", "summary");
    w.addStream(Writer::kRoot, u"\u0001CompObj", "compobj");
    w.addStream(Writer::kRoot, u"\u6587\u66F8", "kanji");   // Shift_JIS 95 B6 8F 91
    w.addStream(Writer::kRoot, u"caf\u00E9", "accent");     // no code: low byte kept
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    // The \x01 literal is split because a hex escape takes in all the hex digits that follow, and
    // the C of CompObj is one. \x05 needs no split, as S is not a hex digit.
    struct Case {
        const char *name, *data;
    } cases[] = {{"\x05SummaryInformation", "summary"},
                 {"\x01" "CompObj", "compobj"},
                 {"\x95\xB6\x8F\x91", "kanji"},
                 {"caf\xE9", "accent"}};
    for (const Case &c : cases) {
        DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, c.name);
        ASSERT_NE(st, nullptr) << c.data;
        EXPECT_EQ(ole2walk::readAll(st), c.data);
        DMC_2OLEcloseStream(st);
    }
    // The leading control byte is part of the name, so a lookup without it must fail.
    EXPECT_EQ(DMC_2OLEopenStream(h, "SummaryInformation"), nullptr);
    DMC_2OLEclose(h);
}

TEST_F(Ole2Test, ManyFatSectorsGoThroughTheDifatChain) {
    Writer w;
    std::string data = pattern(70000, 4);
    w.addStream(Writer::kRoot, u"Big", data);
    w.setMinFatSectors(300);  // 109 in the header, the rest in two DIFAT sectors
    std::string image = w.build();
    // 300 less the 109 in the header leaves 191. A 512-byte DIFAT sector holds 127 numbers and the
    // link to the next, so the second one takes the last 64.
    ASSERT_EQ(w.difatSectors().size(), 2u);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(image).c_str());
    ASSERT_NE(h, nullptr);
    // The count covers the header's numbers and those from the chain together.
    EXPECT_EQ(h->fatSectorCount, 300);
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "Big");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(ole2walk::readAll(st), data);
    DMC_2OLEcloseStream(st);
    DMC_2OLEclose(h);

    // Without a usable DIFAT start or count the file is refused.
    for (auto patch : {std::pair<int, uint32_t>{68, 0xFFFFFFFEu}, {68, 0xFFFFFFFFu}, {72, 0u}}) {
        // Each case patches a fresh copy, so one bad field at a time causes the refusal.
        std::string bad = image;
        // Header offset 68 holds the first DIFAT sector and offset 72 their number. 0xFFFFFFFE
        // marks the end of a chain and 0xFFFFFFFF a free sector, and neither can be a start.
        cfbtest::putLE32(bad, patch.first, patch.second);
        EXPECT_EQ(DMC_2OLEopen(save(bad, "bad").c_str()), nullptr) << patch.first;
    }
    // With 109 FAT sectors or fewer the DIFAT fields are never looked at.
    Writer small;
    small.addStream(Writer::kRoot, u"S", "x");
    // 109 fills the header's list exactly, the largest count that needs no DIFAT sector.
    small.setMinFatSectors(109);
    std::string s = small.build();
    cfbtest::putLE32(s, 68, 0xFFFFFFFFu);
    cfbtest::putLE32(s, 72, 0);
    h = DMC_2OLEopen(save(s, "small").c_str());
    ASSERT_NE(h, nullptr);
    DMC_2OLEclose(h);
}

// Builds ObjectPool/_123/Inner beside a stream in the root, then tries to close handles too early
// at each level. A refused close must leave its handle usable, since the test goes on working with
// it.
TEST_F(Ole2Test, OpenCountsGuardTheClose) {
    Writer w;
    int st1 = w.addStorage(Writer::kRoot, u"ObjectPool");
    int st2 = w.addStorage(st1, u"_123");
    w.addStream(st2, u"Inner", "inner data");
    w.addStream(Writer::kRoot, u"Top", "top");
    w.setClassId(st2, std::string("0123456789abcdef"));
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);

    DMC_2OLESTREAM *top = DMC_2OLEopenStream(h, "Top");
    ASSERT_NE(top, nullptr);
    // One open stream is enough to hold the file, and the refusal has a code of its own, while
    // storages and streams answer 0.
    EXPECT_EQ(DMC_2OLEclose(h), DMC_OLE_IN_USE);
    EXPECT_EQ(DMC_2OLEcloseStream(top), 1);

    // A stream inside a child storage is not found from the parent.
    EXPECT_EQ(DMC_2OLEopenStream(h, "Inner"), nullptr);
    DMC_2OLEHANDLE *pool = DMC_2OLEopenStorage(h, "ObjectPool");
    ASSERT_NE(pool, nullptr);
    // A storage looks among its direct children, so Inner, two levels down from the root, is not
    // found from ObjectPool either.
    EXPECT_EQ(DMC_2OLEopenStream(pool, "Inner"), nullptr);
    DMC_2OLEHANDLE *obj = DMC_2OLEopenStorage(pool, "_123");
    ASSERT_NE(obj, nullptr);
    unsigned char clsid[16];
    EXPECT_EQ(DMC_2OLEGetClassID(obj, clsid), 1);
    // The 16 bytes come back in stored order, with no swapping of the GUID's fields.
    EXPECT_EQ(std::memcmp(clsid, "0123456789abcdef", 16), 0);
    DMC_2OLESTREAM *inner = DMC_2OLEopenStream(obj, "Inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(ole2walk::readAll(inner), "inner data");

    EXPECT_EQ(DMC_2OLEcloseStorage(obj), 0);  // stream still open
    // A stream opened through a nested storage also counts against the file handle.
    EXPECT_EQ(DMC_2OLEclose(h), DMC_OLE_IN_USE);
    EXPECT_EQ(DMC_2OLEcloseStream(inner), 1);
    EXPECT_EQ(DMC_2OLEcloseStorage(pool), 0);  // obj still open
    // Each handle kind is closed by its own call only.
    EXPECT_EQ(DMC_2OLEclose(obj), 0);
    EXPECT_EQ(DMC_2OLEcloseStorage(h), 0);
    // With the stream closed, the call refused above succeeds. Handles are then released from the
    // inside out, obj before pool before h.
    EXPECT_EQ(DMC_2OLEcloseStorage(obj), 1);
    EXPECT_EQ(DMC_2OLEcloseStorage(pool), 1);
    EXPECT_EQ(DMC_2OLEcloseStream(nullptr), 0);
    EXPECT_EQ(DMC_2OLEclose(h), 1);
}

TEST_F(Ole2Test, ReadsAndSeeksInsideAStream) {
    Writer w;
    // 5000 bytes lie in regular sectors and 300 in the mini stream, so the same steps run over
    // both ways of locating data.
    std::string big = pattern(5000, 5), small = pattern(300, 6);
    w.addStream(Writer::kRoot, u"Big", big);
    w.addStream(Writer::kRoot, u"Small", small);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    for (const auto &[name, data] : {std::pair<const char *, std::string>{"Big", big}, {"Small", small}}) {
        SCOPED_TRACE(name);
        DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, name);
        ASSERT_NE(st, nullptr);
        int32_t size = int32_t(data.size());
        // Larger than either stream, so the 8000-byte request further down is cut short by the end
        // of the stream and not by the buffer.
        std::string buf(8000, '\0');
        // Past the end: the remainder, then nothing.
        EXPECT_EQ(DMC_2OLEseekStream(st, size - 10, 0), size - 10);
        // A short count is no error: 100 bytes are asked for with 10 left. At the end the next
        // read gives 0, which is what stops readAll.
        EXPECT_EQ(DMC_2OLEreadStream(st, buf.data(), 100), 10);
        EXPECT_EQ(buf.substr(0, 10), data.substr(size - 10));
        EXPECT_EQ(DMC_2OLEreadStream(st, buf.data(), 100), 0);
        EXPECT_EQ(DMC_2OLEreadStream(st, buf.data(), 0), 0);
        // Origins.
        EXPECT_EQ(DMC_2OLEseekStream(st, 0, 2), size);
        EXPECT_EQ(DMC_2OLEseekStream(st, -5, 2), size - 5);
        EXPECT_EQ(DMC_2OLEseekStream(st, 3, 0), 3);
        // Origins 0, 1 and 2 are start, current position and end, as in fseek, but the result is
        // the new position. From 3, four bytes on is 7.
        EXPECT_EQ(DMC_2OLEseekStream(st, 4, 1), 7);
        EXPECT_EQ(DMC_2OLEreadStream(st, buf.data(), 9), 9);
        EXPECT_EQ(buf.substr(0, 9), data.substr(7, 9));
        // An unknown origin gives -1, which no valid position can equal.
        EXPECT_EQ(DMC_2OLEseekStream(st, 1, 7), -1);
        // Out of range clamps to the stream.
        EXPECT_EQ(DMC_2OLEseekStream(st, size + 100, 0), size);
        // Clamping makes a seek before the start return 0, so the full read that follows begins at
        // the first byte.
        EXPECT_EQ(DMC_2OLEseekStream(st, -100, 0), 0);
        EXPECT_EQ(DMC_2OLEreadStream(st, buf.data(), 8000), size);
        EXPECT_EQ(buf.substr(0, size_t(size)), data);
        // Unbuffered reads from the stream position.
        DMC_2OLEseekStream(st, 0, 0);
        EXPECT_EQ(DMC_2OLEread(st, buf.data(), 100), 100);
        EXPECT_EQ(buf.substr(0, 100), data.substr(0, 100));
        DMC_2OLEcloseStream(st);
    }
    DMC_2OLEclose(h);
}

TEST_F(Ole2Test, SeekBackInsideTheBufferReadsNothingAgain) {
    Writer w;
    std::string data = pattern(6000, 7);
    w.addStream(Writer::kRoot, u"S", data);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "S");
    ASSERT_NE(st, nullptr);
    char buf[2048];
    ASSERT_EQ(DMC_2OLEreadStream(st, buf, 1500), 1500);  // buffer now holds 1024..2047
    // The handle keeps its C stream as an integer, so it is cast back to watch the file position.
    FILE *f = reinterpret_cast<FILE *>(h->file);
    long before = std::ftell(f);
    EXPECT_EQ(DMC_2OLEseekStream(st, 1100, 0), 1100);
    EXPECT_EQ(DMC_2OLEseekStream(st, -50, 1), 1050);
    // An unmoved file position shows that both seeks were settled within the buffer. 1100 and 1050
    // both lie in 1024..2047.
    EXPECT_EQ(std::ftell(f), before);
    // Bytes 1050 to 1949 also end inside that range, and they must match the pattern from the
    // position the seeks set.
    ASSERT_EQ(DMC_2OLEreadStream(st, buf, 900), 900);
    EXPECT_EQ(std::string(buf, 900), data.substr(1050, 900));
    // Outside the buffered data the file is sought again.
    EXPECT_EQ(DMC_2OLEseekStream(st, 10, 0), 10);
    ASSERT_EQ(DMC_2OLEreadStream(st, buf, 20), 20);
    EXPECT_EQ(std::string(buf, 20), data.substr(10, 20));
    DMC_2OLEcloseStream(st);
    DMC_2OLEclose(h);
}

// A 512-byte directory sector holds four 128-byte entries. Entries 0 to 3 share the first one, so
// unused entry 2 hides entry 3, while entries 4 to 6 in the next sector stay visible.
TEST_F(Ole2Test, UnusedEntryHidesTheRestOfItsSector) {
    Writer w;
    w.addStream(Writer::kRoot, u"Before", "b");
    w.addUnused();
    int after = w.addStream(Writer::kRoot, u"After", "a");
    w.addStream(Writer::kRoot, u"P1", "1");
    w.addStream(Writer::kRoot, u"P2", "2");
    w.addStream(Writer::kRoot, u"NextSector", "n");  // entry 6: second directory sector
    // The layout depends on the unused record taking a number of its own.
    ASSERT_EQ(after, 3);
    std::string image = w.build();
    // Link the tree so that the hidden entry is a leaf.
    auto link = [&](int id, int32_t left, int32_t right) {
        cfbtest::putLE32(image, w.dirEntryOffset(id) + 68, uint32_t(left));
        cfbtest::putLE32(image, w.dirEntryOffset(id) + 72, uint32_t(right));
    };
    // The root's child is entry 1, its right sibling is 6, and 6 has 3 on the left and 4 on the
    // right, followed by 5. With After as a leaf, losing it cuts off no other entry.
    cfbtest::putLE32(image, w.dirEntryOffset(0) + 76, 1);
    link(1, -1, 6);
    link(6, 3, 4);
    link(3, -1, -1);
    link(4, -1, 5);
    link(5, -1, -1);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(image).c_str());
    ASSERT_NE(h, nullptr);
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "Before");
    EXPECT_NE(st, nullptr);
    DMC_2OLEcloseStream(st);
    EXPECT_EQ(DMC_2OLEopenStream(h, "After"), nullptr);
    st = DMC_2OLEopenStream(h, "NextSector");
    EXPECT_NE(st, nullptr);
    DMC_2OLEcloseStream(st);
    EXPECT_EQ(h->usedEntries, 6);
    DMC_2OLEclose(h);
}

TEST_F(Ole2Test, LongChainsSpillIntoTheOverflowArray) {
    Writer w;
    // The 17 extra bytes start one more sector, so the chain has DMC_OLE_CHAIN_SPLIT + 41 sectors.
    // The first array takes DMC_OLE_CHAIN_SPLIT of them.
    std::string data = pattern(size_t(DMC_OLE_CHAIN_SPLIT + 40) * 512 + 17, 8);
    w.addStream(Writer::kRoot, u"Long", data);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "Long");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->chainLength, DMC_OLE_CHAIN_SPLIT);
    EXPECT_EQ(st->overflowLength, 42);  // 41 sectors and the terminator
    EXPECT_EQ(ole2walk::readAll(st), data);
    // The last 600 bytes are 17 in the final sector, 512 in the one before and 71 in the one
    // before that. A seek must therefore find its sector in the overflow part and read on across
    // two boundaries.
    int32_t at = int32_t(data.size()) - 600;
    EXPECT_EQ(DMC_2OLEseekStream(st, at, 0), at);
    char buf[700];
    EXPECT_EQ(DMC_2OLEreadStream(st, buf, 700), 600);
    EXPECT_EQ(std::string(buf, 600), data.substr(size_t(at)));
    DMC_2OLEcloseStream(st);
    DMC_2OLEclose(h);
}

// 4096-byte sectors: the header takes the whole first sector.
TEST_F(Ole2Test, LargeSectorFiles) {
    Writer w(12);
    // 20000 bytes take five sectors of 4096, while 1000 bytes stay below the cutoff and go to the
    // mini stream.
    std::string big = pattern(20000, 9), mini = pattern(1000, 10);
    int s = w.addStorage(Writer::kRoot, u"Sub");
    w.addStream(s, u"Big", big);
    w.addStream(Writer::kRoot, u"Mini", mini);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->sectorSize, 4096u);
    std::vector<ole2walk::Stream> streams;
    ole2walk::walk(h, "", &streams);
    ASSERT_EQ(streams.size(), 2u);
    // Matched by path, so the test does not depend on the order in which the walk meets the
    // streams.
    for (auto &st : streams) EXPECT_EQ(st.data, st.path == "Mini" ? mini : big) << st.path;
    DMC_2OLEclose(h);
}

}  // namespace

namespace {

// Streams of one file share its position: reading them in turns, through
// the file handle and a storage handle, still gives each its own bytes.
TEST_F(Ole2Test, InterleavedStreamsOfOneFile) {
    Writer w;
    // A and B are above the cutoff and C is below it, so regular and mini reads take turns on the
    // same file.
    std::string a = pattern(9000, 11), b = pattern(7000, 12), c = pattern(3000, 13);
    w.addStream(Writer::kRoot, u"A", a);
    int s = w.addStorage(Writer::kRoot, u"S");
    w.addStream(s, u"B", b);
    w.addStream(Writer::kRoot, u"C", c);
    DMC_2OLEHANDLE *h = DMC_2OLEopen(save(w.build()).c_str());
    ASSERT_NE(h, nullptr);
    DMC_2OLEHANDLE *sub = DMC_2OLEopenStorage(h, "S");
    ASSERT_NE(sub, nullptr);
    DMC_2OLESTREAM *sa = DMC_2OLEopenStream(h, "A"), *sb = DMC_2OLEopenStream(sub, "B"),
                   *sc = DMC_2OLEopenStream(h, "C");
    ASSERT_TRUE(sa && sb && sc);
    std::string ra, rb, rc;
    char buf[700];
    // A runs out in round 18, after 17 * 511 = 8687 bytes, and then returns 0. B has 340 bytes
    // left after the loop, and C ends exactly at 20 * 150 = 3000.
    for (int round = 0; round < 20; ++round) {
        int32_t n = DMC_2OLEreadStream(sa, buf, 511);
        ra.append(buf, size_t(n));
        // B is read with the unbuffered call between buffered reads of A and C, so each call has
        // to find its own place in the file again.
        n = DMC_2OLEread(sb, buf, 333);
        rb.append(buf, size_t(n));
        n = DMC_2OLEreadStream(sc, buf, 150);
        rc.append(buf, size_t(n));
    }
    ra += ole2walk::readAll(sa);
    rc += ole2walk::readAll(sc);
    // B is finished with the same unbuffered call, where readAll would switch to the buffered one.
    for (int32_t n; (n = DMC_2OLEread(sb, buf, sizeof buf)) > 0;) rb.append(buf, size_t(n));
    EXPECT_TRUE(ra == a);
    EXPECT_TRUE(rb == b);
    EXPECT_TRUE(rc == c);
    DMC_2OLEcloseStream(sa);
    DMC_2OLEcloseStream(sb);
    DMC_2OLEcloseStream(sc);
    EXPECT_EQ(DMC_2OLEcloseStorage(sub), 1);
    EXPECT_EQ(DMC_2OLEclose(h), 1);
}

}  // namespace
