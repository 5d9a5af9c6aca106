/*
 * Checks the text-log naming, path, debug-log and attribute-text helpers by calling them directly
 * and comparing exact results. Files are touched in two places: the debug-log test works in a
 * temporary directory, and the write-error test uses a device whose writes fail. The number
 * formatting is held against snprintf over fixed and generated values, so printf's output is the
 * reference there.
 */
#include "jtest.h"
#include "vx_log_types.h"
#include "vx_log_util.h"
#include "vx_exception.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

TEST(Util, TextLogNames)
{
    // The name comes from new[], so each result is released with delete[] before n is reused. The
    // last number is padded to four digits, 12 becoming 0012, and a null directory leaves out the
    // leading path and slash.
    char* n = make_text_log_filename("app", 2004, 3, 7, 12, "/var/log");
    EXPECT_STREQ(n, "/var/log/app.20040307.0012");
    delete[] n;
    n = make_text_log_filename("app", 2004, 3, 7, 12, nullptr);
    EXPECT_STREQ(n, "app.20040307.0012");
    delete[] n;

    unsigned short y = 0, m = 0, d = 0, i = 0;
    // On a match the four parts of the name come back through the pointers; the calls below pass
    // null for parts they do not need.
    EXPECT_EQ(is_a_valid_text_log("app.20040307.0012", "app", &y, &m, &d, &i), 1);
    EXPECT_EQ(y, 2004);
    EXPECT_EQ(m, 3);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(i, 12);
    // Each name breaks one rule: a last number with fewer than four digits, a non-digit in the
    // date, and text after the last number.
    for (const char* bad : {"app.20040307.12", "app.2004030x.0012", "app.20040307.0012.bak"})
        EXPECT_EQ(is_a_valid_text_log(bad, "app", nullptr, nullptr, nullptr, nullptr), 0) << bad;
    // The program name must match as a whole, so "ap" does not accept a log of "app".
    EXPECT_EQ(is_a_valid_text_log("app.20040307.0012", "ap", nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(Util, PathHelpers)
{
    char buf[1025];
    strcpy(buf, "/var/log/a.b");
    // The buffer is changed in place, and dots are replaced as well as slashes.
    remove_pathname_dir_separators(buf);
    EXPECT_STREQ(buf, "_var_log_a_b");
    char out[1025];
    // The double slash and "." vanish, "x/.." cancels out and the trailing slash is dropped,
    // leaving /var/log/y.
    get_fullpath("/var//log/./x/../y/", out);
    EXPECT_STREQ(out, "/var/log/y");
    // The root comes back as an empty string, and ".." above the root stays at the root.
    get_fullpath("/", out);
    EXPECT_STREQ(out, "");
    get_fullpath("/../a", out);
    EXPECT_STREQ(out, "/a");
    char lock[256];
    get_plockname("dir", "prefix", lock);
    EXPECT_STREQ(lock, "dir_prefix");
    // A 400-character directory overfills the 256-byte buffer, so the result is cut to 255
    // characters and a NUL.
    std::string long_first(400, 'd');
    get_plockname(long_first.c_str(), "p", lock);
    EXPECT_EQ(strlen(lock), 255u);
    EXPECT_STREQ(GetJRNVersion(), "1.1.1.1104");
}

TEST(Util, DebugLogLevels)
{
    jtest::TempDir dir;
    // The debug log is opened by a bare file name, so the working directory decides where it
    // appears.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EnableDebugLog(0);
    LogDebugMessage(1, "%s:%d nothing\n", "t", 1);
    EXPECT_NE(access("jrn_debug.log", F_OK), 0);
    // 10 is not taken as a level; the level still reads 0 afterwards.
    EnableDebugLog(10);
    EXPECT_EQ(GetDebugLogLevel(), 0u);
    EnableDebugLog(3);
    // A message is written when its level is not above the current one: 3 passes at level 3, 4
    // does not.
    LogDebugMessage(3, "%s:%d shown\n", "t", 2);
    LogDebugMessage(4, "%s:%d hidden\n", "t", 3);
    FILE* f = fopen("jrn_debug.log", "r");
    ASSERT_NE(f, nullptr);
    char line[256] = "";
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_NE(strstr(line, "(pid="), nullptr);
    EXPECT_NE(strstr(line, "t:2 shown"), nullptr);
    // The level outlives the test, so it is set back to 0 for the tests that follow.
    EnableDebugLog(0);
}

TEST(Types, CodesNamesAndText)
{
    // Lookup by name is case-sensitive, and 0 is the answer for an unknown name. Code 25 lies just
    // past TypeGUID, the last one tested, and has no name.
    EXPECT_EQ(_vx_LOG_get_attribute_type_code("TypeGUID"), 24);
    EXPECT_EQ(_vx_LOG_get_attribute_type_code("typeguid"), 0);
    EXPECT_STREQ(_vx_LOG_get_attribute_type_string(25), "TypeUnknown");
    EXPECT_TRUE(is_signed_integer_attribute(1));
    EXPECT_FALSE(is_string_attribute(15));
    EXPECT_TRUE(is_string_attribute(24));
    char b[32];
    my_itoa(b, 0);
    EXPECT_STREQ(b, "0");
    my_itoa(b, static_cast<int>(static_cast<signed char>(-128)));
    EXPECT_STREQ(b, "-128");
    my_itoa(b, 4294967295u);
    EXPECT_STREQ(b, "4294967295");
    // The smallest int has no positive counterpart, so code that negates first and then prints
    // digits would overflow here.
    my_itoa(b, static_cast<int>(0x80000000u));
    EXPECT_STREQ(b, "-2147483648");
    b[0] = 0;
    printf_out_attribute_value(b, 1.5);
    EXPECT_STREQ(b, "1.500000");
}

// A value of type Float8 prints as "%f" does, also where the shortcut for
// whole millionths ends (2^52 millionths) and for values just off them.
TEST(Types, Float8TextIsPrintfsAcrossTheWholeMillionthsShortcut)
{
    // The fixed values sit on edges: half a millionth, where rounding decides the last digit,
    // 4294.967296, which is 2^32 millionths, and 4503599627.370496, which is 2^52 millionths.
    std::vector<double> values = {0.0, -0.0, 1e-6, -1e-6, 5e-7, -5e-7, 1.5e-6, 0.1, -0.1, 0.3, 2.675, 1e9 + 0.25,
                                  4294.967295, 4294.967296, 4294967295.5, 4294967296.0, 4503599627.370495,
                                  -4503599627.370495, 4503599627.370496, 4503599627.370497, 9007199254.740991,
                                  1e15, 123456789012.345678};
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(28);
    for (int i = 0; i < 20000; ++i) {
        // The modulus is 2^53 and 2^52 is taken off, so k runs from -2^52 to 2^52 - 1.
        long long k = static_cast<long long>(rng() % 9007199254740992ull) - 4503599627370496ll;
        values.push_back(static_cast<double>(k) / 1e6);             // near whole millionths
        values.push_back(static_cast<double>(k >> (rng() % 50)) * 0.5);  // halves of every size
        double any;
        // Random bits read as a double reach exponents that the scaled values miss; memcpy
        // reinterprets them without breaking aliasing rules. NaN, infinities and very large values
        // are filtered out below.
        uint64_t bits = rng();
        memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any) && std::fabs(any) < 1e30)
            values.push_back(any);
        // One representable step towards zero puts the value just off a whole millionth.
        values.push_back(std::nextafter(static_cast<double>(k) / 1e6, 0.0));
    }
    int wrong = 0;
    for (double v : values) {
        char got[512] = "", want[512];
        printf_out_attribute_value(got, v);
        snprintf(want, sizeof want, "%f", v);
        // The count goes up for every mismatch, but only the first ten are printed, so a broad
        // failure stays readable.
        if (strcmp(got, want) != 0 && ++wrong <= 10)
            ADD_FAILURE() << "got " << got << " want " << want;
    }
    EXPECT_EQ(wrong, 0);
}

TEST(Types, WriteErrorsAreSeenAtOnce)
{
    // On Linux, writes to /dev/full fail with "no space left on device".
    FILE* f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // Without a buffer the three bytes reach the device during the call; with one, the error could
    // stay hidden until a flush or fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    EXPECT_THROW(_VX_fprintf(f, "abc", 3), VXX_out_of_disk_space);
    fclose(f);
}
