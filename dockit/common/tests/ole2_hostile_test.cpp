// Damaged and hostile compound files: refused or cut, never a crash or a hang.
#include "dxcomm/dmc_ole2.h"

#include "cfb_writer.h"
#include "ole2_walk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

namespace {

using cfbtest::getLE32;
using cfbtest::putLE16;
using cfbtest::putLE32;
using cfbtest::Writer;

// Damages compound files built in memory and checks that the reader refuses them, or reads what is
// left, within a time limit. The Writer reports where its structures landed after build(), and the
// tests overwrite words at those offsets before open() writes the image to disk. Damage to the
// header or directory is expected to fail the open, while damage to one stream's chain should fail
// that stream and leave its neighbours readable. openAndWalk() serves where the outcome may vary
// and just finishing matters.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = cfbtest::makeTempDir();
        start_ = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        cfbtest::removeTree(dir_);
        // A hang would show as a test far slower than its peers.
        EXPECT_LT(std::chrono::steady_clock::now() - start_, std::chrono::seconds(20));
    }
    DMC_2OLEHANDLE *open(const std::string &image) {
        return DMC_2OLEopen(cfbtest::writeFile(dir_, "h" + std::to_string(n_++), image).c_str());
    }
    // Opens, walks everything and closes; how many streams were read.
    int openAndWalk(const std::string &image) {
        DMC_2OLEHANDLE *h = open(image);
        // A refused file counts as a valid outcome, kept apart by -1 from a file that opened but
        // held no streams.
        if (!h) return -1;
        std::vector<ole2walk::Stream> streams;
        ole2walk::walk(h, "", &streams);
        EXPECT_EQ(DMC_2OLEclose(h), 1);
        return int(streams.size());
    }
    std::string dir_;
    int n_ = 0;
    std::chrono::steady_clock::time_point start_;
};

// Root with streams A..F in a balanced tree; the tests bend its links.
Writer sample(std::string *image) {
    Writer w;
    // The streams become directory entries 1 to 6 in this order, and their sizes differ, from 165
    // bytes for A to 170 for F.
    for (char16_t c = u'A'; c <= u'F'; ++c) w.addStream(Writer::kRoot, std::u16string(1, c), std::string(100 + c, char(c)));
    *image = w.build();
    return w;
}

TEST_F(Hostile, CyclicSiblingTreeEndsTheSearch) {
    std::string image;
    Writer w = sample(&image);
    // Every entry points back at the first child and at itself.
    int32_t first = int32_t(getLE32(image, w.dirEntryOffset(0) + 76));
    for (int id = 1; id <= 6; ++id) {
        putLE32(image, w.dirEntryOffset(id) + 68, uint32_t(first));
        putLE32(image, w.dirEntryOffset(id) + 72, uint32_t(id));
    }
    // A storage whose child is the root and whose siblings loop through it.
    Writer s;
    int st = s.addStorage(Writer::kRoot, u"Loop");
    s.addStream(st, u"x", "x");
    std::string image2 = s.build();
    // Entry 1, the storage, becomes its own left sibling. Entry 2, the stream inside it, gets the
    // storage on its right and the root on its left, so a search within "Loop" is led back out of
    // it.
    putLE32(image2, s.dirEntryOffset(st) + 68, uint32_t(st));
    putLE32(image2, s.dirEntryOffset(2) + 72, 1);
    putLE32(image2, s.dirEntryOffset(2) + 68, 0);

    for (const std::string &img : {image, image2}) {
        DMC_2OLEHANDLE *h = open(img);
        ASSERT_NE(h, nullptr);
        // A name that does not exist is the hard case: no match can end the search early, so the
        // reader itself has to stop on the loop.
        EXPECT_EQ(DMC_2OLEopenStream(h, "missing"), nullptr);
        EXPECT_EQ(DMC_2OLEopenStorage(h, "missing"), nullptr);
        // The first image has no such storage, so null is a proper result here.
        DMC_2OLEHANDLE *sub = DMC_2OLEopenStorage(h, "Loop");
        if (sub) {
            EXPECT_EQ(DMC_2OLEopenStorage(sub, "missing"), nullptr);
            EXPECT_EQ(DMC_2OLEopenStream(sub, "missing"), nullptr);
            DMC_2OLEcloseStorage(sub);
        }
        DMC_2OLEclose(h);
        openAndWalk(img);
    }
}

TEST_F(Hostile, DeepDegenerateTreeIsBoundedForStreams) {
    Writer w;
    auto name = [](int i) {
        // Starting at 1000 gives every name four digits, so the order of the names is the order of
        // the entries along the chain built below.
        std::string a = "s" + std::to_string(1000 + i);
        return std::u16string(a.begin(), a.end());
    };
    for (int i = 0; i < 300; ++i) w.addStream(Writer::kRoot, name(i), "d");
    std::string image = w.build();
    // A chain of right siblings 300 deep.
    putLE32(image, w.dirEntryOffset(0) + 76, 1);
    for (int id = 1; id <= 300; ++id) {
        putLE32(image, w.dirEntryOffset(id) + 68, 0xFFFFFFFFu);
        putLE32(image, w.dirEntryOffset(id) + 72, id < 300 ? uint32_t(id + 1) : 0xFFFFFFFFu);
    }
    DMC_2OLEHANDLE *h = open(image);
    ASSERT_NE(h, nullptr);
    // name(i) belongs to entry i + 1. name(10) is entry 11 and is reached after ten right links,
    // while name(290) is entry 291, past the 256 levels.
    std::string shallow = cfbtest::sjisName(name(10));
    std::string deep = cfbtest::sjisName(name(290));
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, shallow.c_str());
    EXPECT_NE(st, nullptr);
    DMC_2OLEcloseStream(st);
    EXPECT_EQ(DMC_2OLEopenStream(h, deep.c_str()), nullptr);  // beyond the 256-level stack
    DMC_2OLEclose(h);
}

TEST_F(Hostile, TablesThatCannotFitTheFileAreRefused) {
    std::string image;
    sample(&image);
    // The quotient includes the header's own 512 bytes, so a count one higher cannot fit the file.
    int64_t sectors = int64_t(image.size()) / 512;
    struct Case {
        const char *what;
        int offset;
        uint32_t value;
    } cases[] = {
        {"FAT sectors beyond the file", 44, uint32_t(sectors + 1)},
        {"FAT count far beyond the file", 44, 0x00FFFFFFu},
        {"negative FAT count", 44, 0x80000000u},
        {"mini FAT sectors beyond the file", 64, uint32_t(sectors + 1)},
        {"huge mini FAT count", 64, 0x7FFFFFFFu},
        {"sector shift 0", 30, 0},
        {"sector shift 31", 30, 31},
        {"mini shift above sector shift", 32, 10},
        {"directory start beyond the FAT", 48, 0x00100000u},
        {"directory start is end of chain", 48, 0xFFFFFFFEu},
    };
    for (const Case &c : cases) {
        std::string bad = image;
        // The two shifts are 16-bit fields next to each other. A 32-bit write at 30 would also
        // overwrite the mini shift at 32, and the row would no longer test one field.
        if (c.offset == 30 || c.offset == 32)
            putLE16(bad, c.offset, uint16_t(c.value));
        else
            putLE32(bad, c.offset, c.value);
        EXPECT_EQ(open(bad), nullptr) << c.what;
    }
}

TEST_F(Hostile, LongNamesAreCutOrRefused) {
    Writer w;
    int id = w.addStream(Writer::kRoot, u"short", "s");
    std::string image = w.build();
    int64_t e = w.dirEntryOffset(id);
    // 31 kanji are 62 bytes of Shift_JIS: the name is cut to 15 of them.
    for (int k = 0; k < 31; ++k) putLE16(image, e + 2 * k, 0x4E9C);
    putLE16(image, e + 62, 0);
    // The length is in bytes and counts the terminator: (31 + 1) * 2 = 64, the full field.
    putLE16(image, e + 64, 64);
    DMC_2OLEHANDLE *h = open(image);
    ASSERT_NE(h, nullptr);
    std::string cut;
    for (int k = 0; k < 15; ++k) cut += "\x88\x9F";
    EXPECT_EQ(std::string(h->dir[id].name), cut);
    // Lookup goes by the name as kept, so the cut form finds the stream.
    DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, cut.c_str());
    EXPECT_NE(st, nullptr);
    DMC_2OLEcloseStream(st);
    DMC_2OLEclose(h);

    // A stored length past the 64-byte field reads the field only.
    std::string over = image;
    for (int k = 0; k < 32; ++k) putLE16(over, e + 2 * k, 'n');
    // 100 bytes would be 50 units, but the field holds 32. All of them are set to 'n' with no
    // terminator, and the reader still has to end the name after 31.
    putLE16(over, e + 64, 100);
    h = open(over);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h->dir[id].name), std::string(31, 'n'));
    DMC_2OLEclose(h);

    std::string refused = image;
    // Unlike 100 above, a length of 128 makes the whole file refused.
    putLE16(refused, e + 64, 128);
    EXPECT_EQ(open(refused), nullptr);
}

TEST_F(Hostile, LoopingChains) {
    Writer w;
    int big = w.addStream(Writer::kRoot, u"Big", std::string(5000, 'b'));
    int mini = w.addStream(Writer::kRoot, u"Mini", std::string(300, 'm'));
    w.addStream(Writer::kRoot, u"Other", std::string(200, 'o'));
    std::string image = w.build();
    // Big is over the 4096 cutoff and takes ten 512-byte sectors, so bs + 9 is its last. Mini is
    // below it and takes five 64-byte mini sectors, so ms + 4 is its last.
    int32_t bs = w.startSector(big), ms = w.startSector(mini);

    std::string selfLoop = image;  // a sector naming itself
    putLE32(selfLoop, w.fatEntryOffset(bs), uint32_t(bs));
    std::string longLoop = image;  // the last sector back to the first
    putLE32(longLoop, w.fatEntryOffset(bs + 9), uint32_t(bs));
    std::string miniLoop = image;
    putLE32(miniLoop, w.miniFatEntryOffset(ms + 4), uint32_t(ms));
    std::string miniOut = image;
    putLE32(miniOut, w.miniFatEntryOffset(ms + 1), 0x00FFFFFFu);
    std::string intoFree = image;
    putLE32(intoFree, w.fatEntryOffset(bs + 3), 0xFFFFFFFFu);

    // The file itself still opens: the damage shows when Big is opened, and Mini does not depend
    // on Big's chain.
    for (const std::string *img : {&selfLoop, &longLoop, &intoFree}) {
        DMC_2OLEHANDLE *h = open(*img);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(DMC_2OLEopenStream(h, "Big"), nullptr);
        DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "Mini");
        EXPECT_NE(st, nullptr);
        DMC_2OLEcloseStream(st);
        DMC_2OLEclose(h);
    }
    // The same check one level down: both edits hit Mini's own chain in the mini FAT, so Other
    // must still read back in full.
    for (const std::string *img : {&miniLoop, &miniOut}) {
        DMC_2OLEHANDLE *h = open(*img);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(DMC_2OLEopenStream(h, "Mini"), nullptr);
        DMC_2OLESTREAM *st = DMC_2OLEopenStream(h, "Other");
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(ole2walk::readAll(st), std::string(200, 'o'));
        DMC_2OLEcloseStream(st);
        DMC_2OLEclose(h);
    }

    // The mini stream's own chain loops: the walk reads what it can.
    std::string hostLoop = image;
    putLE32(hostLoop, w.fatEntryOffset(w.miniStreamStart()), uint32_t(w.miniStreamStart()));
    // The result is left unchecked, since how much can be read is not fixed; the walk just has to
    // end.
    openAndWalk(hostLoop);

    // Directory chain naming itself, or running in a circle.
    std::string dirSelf = image;
    int32_t d = w.dirSectors()[0];
    putLE32(dirSelf, w.fatEntryOffset(d), uint32_t(d));
    EXPECT_EQ(open(dirSelf), nullptr);
    Writer many;
    // With the root that makes 13 entries, four to a 512-byte sector, so the directory spans four
    // sectors and the third can point back to the first.
    for (int i = 0; i < 12; ++i) many.addStream(Writer::kRoot, u"s" + std::u16string(1, char16_t('a' + i)), "x");
    std::string dirLoop = many.build();
    ASSERT_GE(many.dirSectors().size(), 3u);
    putLE32(dirLoop, many.fatEntryOffset(many.dirSectors()[2]), uint32_t(many.dirSectors()[0]));
    EXPECT_EQ(open(dirLoop), nullptr);
}

TEST_F(Hostile, LoopingDifatChain) {
    Writer w;
    w.addStream(Writer::kRoot, u"S", std::string(3000, 's'));
    // The header lists 109 FAT sectors. The other 291 go into DIFAT sectors of 127 entries each,
    // which takes three.
    w.setMinFatSectors(400);
    std::string image = w.build();
    ASSERT_GE(w.difatSectors().size(), 3u);
    int32_t d0 = w.difatSectors()[0];
    // The first DIFAT sector names itself as the next one.
    putLE32(image, w.sectorOffset(d0) + 508, uint32_t(d0));
    DMC_2OLEHANDLE *h = open(image);
    // Either outcome is accepted here, as long as the open returns.
    if (h) DMC_2OLEclose(h);
    // The cut falls 100 bytes into the first DIFAT sector, so the list of FAT sectors is
    // incomplete and the open must fail.
    std::string cut = image.substr(0, size_t(w.sectorOffset(d0)) + 100);
    EXPECT_EQ(open(cut), nullptr);
}

TEST_F(Hostile, TruncatedFiles) {
    Writer w;
    w.addStream(Writer::kRoot, u"Big", std::string(9000, 'b'));
    w.addStream(Writer::kRoot, u"Mini", std::string(900, 'm'));
    std::string image = w.build();
    // Steps of half a sector cut both on sector borders and in the middle of sectors, starting
    // with the bare header.
    for (size_t len = 512; len < image.size(); len += 256) openAndWalk(image.substr(0, len));
}

// Deterministic byte damage over the structures of a small file.
TEST_F(Hostile, RandomDamage) {
    Writer w;
    int s = w.addStorage(Writer::kRoot, u"Sub");
    w.addStream(s, u"Inner", std::string(5000, 'i'));
    w.addStream(Writer::kRoot, u"\u0005SummaryInformation", std::string(400, 's'));
    w.addStream(Writer::kRoot, u"WordDocument", std::string(4200, 'w'));
    std::string image = w.build();
    // The fixed seed makes each run produce the same damage, so a failing round can be repeated.
    // Adding or reordering draws changes all the rounds after it.
    std::mt19937 rng(20);
    std::vector<int64_t> hot = {0, 44, 48, 60, 64, 68, 72, 76};
    for (int32_t d : w.dirSectors()) hot.push_back(w.sectorOffset(d));
    for (int32_t f : w.fatSectors()) hot.push_back(w.sectorOffset(f));
    for (int round = 0; round < 1500; ++round) {
        // Each round starts from the intact image, so damage never adds up beyond its own one to
        // four edits.
        std::string bad = image;
        int edits = 1 + int(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            int64_t base = hot[rng() % hot.size()];
            int64_t at = base + int64_t(rng() % 512);
            // The 512-byte window may reach past the end of the image, and such an edit is
            // dropped.
            if (at >= int64_t(bad.size())) continue;
            // About a third of the edits write 0xFF, the byte that free and end-of-chain marks are
            // largely made of; the others take the low byte of a new draw.
            bad[size_t(at)] = char(rng() % 3 == 0 ? 0xFF : rng());
        }
        openAndWalk(bad);
    }
}

}  // namespace
