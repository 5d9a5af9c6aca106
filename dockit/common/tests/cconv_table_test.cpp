// Code tables: blocks, the table-file reader and the compiled cache, and
// table loading from several threads at once.
#include "dxcomm/cconv_engine.h"

#include "cconv_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

using cconvtest::convert;
using cconvtest::hex;
using cconvtest::Options;
using cconvtest::unhex;

namespace {

TEST(CconvTable, BlocksAndBounds) {
    cconvTable *t = initTable(2, 1);
    ASSERT_NE(t, nullptr);
    // Starts at a nonzero value, so the zero expected for key 4 must have been stored by getTable.
    uint32_t v = 99;
    EXPECT_EQ(getTable(t, 1, &v), 0);  // empty
    ASSERT_EQ(putTable(t, 5, 0x1234), 1);
    ASSERT_EQ(putTable(t, 3, 0x4321), 1);
    EXPECT_EQ(t->lowest, 3u);
    EXPECT_EQ(t->highest, 5u);
    EXPECT_EQ(sizeArray(t->blocks), 2);
    // The return value tells only whether the key is within reach of the table; a gap between 3
    // and 5 still returns 1, with value 0.
    EXPECT_EQ(getTable(t, 4, &v), 1);  // inside a block, no mapping
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(getTable(t, 5, &v), 1);
    EXPECT_EQ(v, 0x1234u);
    EXPECT_EQ(getTable(t, 6, &v), 0);  // above the highest key
    ASSERT_EQ(putTable(t, 7, 0xABCDEF), 1);
    EXPECT_EQ(getTable(t, 7, &v), 1);
    // Only the low 16 bits are kept: 0xABCDEF & 0xFFFF is 0xCDEF.
    EXPECT_EQ(v, 0xCDEFu);  // two-byte values
    EXPECT_EQ(sizeArray(t->blocks), 2);
    EXPECT_EQ(putTable(t, 0xFFFFFFFFu, 1), 0);  // no block can hold the last key
    termTable(t);
    EXPECT_EQ(initTable(5, 1), nullptr);
}

// One charset "TT" over a two-byte set with table tt.tbl, and UTF-16.
class TableFiles : public ::testing::Test {
protected:
    // No tt.tbl is written here: each test supplies its own or leaves it missing. The fixture is
    // new for each test, so no tt.cmp carries over either.
    void SetUp() override {
        dir_.write("tt.set", cconvtest::subsetXml("TTSET", 2, "tttbl"));
        dir_.write("tt.xml", cconvtest::charsetXml("TT", "SAME", {"tt"}));
        dir_.write("ucs.set", cconvtest::subsetXml("UCSALL", 4));
        dir_.write("u16.xml", cconvtest::charsetXml("UTF-16", "UTF-16", {"ucs"}));
    }
    // Decodes the bytes from TT into UTF-16BE, in a fresh process object.
    std::string decode(const std::string &bytes) {
        // A new Engine for each call starts without tables in memory, so the result depends on
        // what tt.tbl and tt.cmp hold at that moment. The cache tests rely on this.
        cconvtest::Engine engine;
        Options opt;
        opt.src.bigEndian = 1;
        opt.dst.bigEndian = 1;
        opt.src.skipInvalid = 1;
        return hex(convert("TT", "UTF-16", bytes, opt).out);
    }
    std::string encode(const std::string &utf16be) {
        cconvtest::Engine engine;
        Options opt;
        opt.src.bigEndian = 1;
        opt.dst.bigEndian = 1;
        return hex(convert("UTF-16", "TT", utf16be, opt).out);
    }
    // One cache entry: the charset code and then its Unicode value, as two 32-bit numbers in the
    // byte order of the machine. On a little-endian one, 0x8140 and 0x3000 give 40 81 00 00 00 30
    // 00 00.
    static std::string record(uint32_t a, uint32_t b) {
        std::string r(8, '\0');
        std::memcpy(&r[0], &a, 4);
        std::memcpy(&r[4], &b, 4);
        return r;
    }
    // Moves both file times back from their present values. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    void age(const std::string &name, int seconds) {
        struct stat st;
        ASSERT_EQ(stat((dir_.path() + name).c_str(), &st), 0);
        struct utimbuf t{st.st_atime - seconds, st.st_mtime - seconds};
        ASSERT_EQ(utime((dir_.path() + name).c_str(), &t), 0);
    }
    cconvtest::CharsetDir dir_;
};

TEST_F(TableFiles, PairMapsBothWaysAndIsCached) {
    dir_.write("tt.tbl", "8140 3000\n", false);
    EXPECT_EQ(decode(unhex("81 40")), "30 00");
    EXPECT_EQ(encode(unhex("30 00")), "81 40");
    EXPECT_EQ(dir_.read("tt.cmp"), record(0x8140, 0x3000));
}

TEST_F(TableFiles, ReaderSkipsMarkupAndKeepsTheLastPair) {
    // Comments in angle brackets, any separators, lower-case digits, a run of
    // over 64 digits (its last eight count) and a last number that ends the file.
    std::string digits(70, '0');
    // Digits 62 to 69 become 00008141, so the run of 70 is read as 0x8141.
    digits.replace(62, 8, "00008141");
    // Were 1234 read out of the comment, every number after it would move to the other side of its
    // pair.
    dir_.write("tt.tbl", "<a comment 1234>8140,3000;\t" + digits + " 3001\r\n8142 30a2", false);
    EXPECT_EQ(decode(unhex("81 40 81 41 81 42")), "30 00 30 01 30 A2");
}

TEST_F(TableFiles, HexPrefixesMapNothingUsable) {
    dir_.write("tt.tbl", "0x8140 0x3000\n", false);
    EXPECT_EQ(decode(unhex("81 40")), "");
    EXPECT_EQ(encode(unhex("30 00")), "");
    // The x ends a number, so the text reads as 0, 8140, 0, 3000 and pairs up as (0, 8140) and (0,
    // 3000).
    EXPECT_EQ(dir_.read("tt.cmp"), record(0, 0x8140) + record(0, 0x3000));
}

TEST_F(TableFiles, CacheIsRebuiltWhenMissingTornOrStale) {
    dir_.write("tt.tbl", "8140 3000\n", false);
    const std::string good = record(0x8140, 0x3000);
    EXPECT_EQ(decode(unhex("81 40")), "30 00");
    ASSERT_EQ(dir_.read("tt.cmp"), good);
    // A cache not older than its table is what a later process reads.
    dir_.writeBytes("tt.cmp", record(0x8140, 0x4E00));
    // 4E00 appears only in the planted cache, while the table says 3000, so the output shows which
    // file was read.
    EXPECT_EQ(decode(unhex("81 40")), "4E 00");
    struct {
        const char *what;
        std::string cache;  // empty: deleted
        int ageSeconds;
    } cases[] = {{"deleted", "", 0}, {"torn", record(0x8140, 0x4E00).substr(0, 7), 0},
                 {"stale", record(0x8140, 0x4E00), 100}};
    for (auto &c : cases) {
        if (c.cache.empty()) {
            std::remove((dir_.path() + "tt.cmp").c_str());
        } else {
            dir_.writeBytes("tt.cmp", c.cache);
            if (c.ageSeconds) age("tt.cmp", c.ageSeconds);
        }
        EXPECT_EQ(decode(unhex("81 40")), "30 00") << c.what;
        // The rebuilt cache must also be written back, not just used in memory.
        EXPECT_EQ(dir_.read("tt.cmp"), good) << c.what;
    }
}

TEST_F(TableFiles, MissingTableLeavesNoCacheAndMapsNothing) {
    EXPECT_EQ(decode(unhex("81 40")), "");
    EXPECT_FALSE(dir_.exists("tt.cmp"));
    // Its codes are not taken for themselves either.
    EXPECT_EQ(encode(unhex("81 40")), "");
}

TEST_F(TableFiles, OneLoadForManyThreads) {
    std::string table;
    for (unsigned i = 0; i < 3000; ++i) {
        char line[32];
        // Codes run from 8140 to 8CF7 and values from 4E00 to 59B7, one to one, so the round trip
        // below can restore the input exactly.
        std::snprintf(line, sizeof line, "%04X %04X\n", 0x8140 + i, 0x4E00 + i);
        table += line;
    }
    dir_.write("tt.tbl", table, false);
    std::string input;
    // Every seventh code is used, 429 in all, each with its high byte first.
    for (unsigned i = 0; i < 3000; i += 7) {
        input += static_cast<char>((0x8140 + i) >> 8);
        input += static_cast<char>((0x8140 + i) & 0xFF);
    }
    // One Engine serves all the threads: it is made before the first starts and outlives the
    // joins.
    cconvtest::Engine engine;
    std::atomic<int> ready{0};
    std::vector<std::string> out(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // The threads wait for each other here, so that their first conversions, and with them
            // the table loads, overlap as much as possible.
            ready++;
            while (ready < 8) std::this_thread::yield();
            Options opt;
            opt.src.bigEndian = 1;
            opt.dst.bigEndian = 1;
            std::string there = convert("TT", "UTF-16", input, opt).out;
            // Each thread writes only its own element of a vector that is already at full size, so
            // no lock is needed.
            out[t] = convert("UTF-16", "TT", there, opt).out;
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(out[t], input) << t;
    cconvBasic *set = TheBasicNo(TheCreateNo("TTSET"));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->toUcs->loadCounter, 0);  // one attempt each
    EXPECT_EQ(set->toCode->loadCounter, 0);
    // Exactly 3000 records of 8 bytes: a second writer appending to the cache would make it
    // longer.
    EXPECT_EQ(dir_.read("tt.cmp").size(), 3000u * 8);
}

}  // namespace
