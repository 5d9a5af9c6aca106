/*
 * Feeds small configuration files to vx_LOG_LogConfig and checks what its lookups then return. The
 * configuration is static state shared by the whole process, so the order matters: a source is set
 * first, then read through GetConfigurationIntegerValue. The last test swaps the source while
 * other threads are looking values up.
 */
#include "jtest.h"
#include "vx_exception.h"
#include "vx_log_config.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

static void write_file(const std::string& path, const char* text)
{
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
}

TEST(Config, FileSectionsAndFallback)
{
    jtest::TempDir dir;
    std::string cfg = dir.file("jrn.cfg");
    // A lookup tries the named section and then [global]: "w" gives 0x5 = 5, while "other" has no
    // section and gets 3. The file also mixes in CRLF line ends, a key without "=", an upper-case
    // 0X and trailing text.
    write_file(cfg, "LogLevelHigh = 1\n[global]\nLogLevelLow = 3\n[w]\nLogLevelLow=0x5\n[\nLogLevelHigh = 8\n[x]\r\nPropertyMask 0X10 extra\r\n");
    vx_LOG_LogConfig::SetConfigurationSource(cfg.c_str(), vx_CONFIG_FILE);
    unsigned v = 0;
    ASSERT_TRUE(vx_LOG_LogConfig::GetConfigurationIntegerValue("w", "LogLevelLow", v));
    EXPECT_EQ(v, 5u);
    ASSERT_TRUE(vx_LOG_LogConfig::GetConfigurationIntegerValue("other", "LogLevelLow", v));
    EXPECT_EQ(v, 3u);
    // Neither LogLevelHigh line counts for "w": one stands ahead of the first section, the other
    // follows the lone "[", which ends [w].
    EXPECT_FALSE(vx_LOG_LogConfig::GetConfigurationIntegerValue("w", "LogLevelHigh", v));
    ASSERT_TRUE(vx_LOG_LogConfig::GetConfigurationIntegerValue("x", "PropertyMask", v));
    EXPECT_EQ(v, 16u);

    // Read once: later changes are seen only after a new source is set.
    write_file(cfg, "[global]\nLogLevelLow = 7\n");
    ASSERT_TRUE(vx_LOG_LogConfig::GetConfigurationIntegerValue("other", "LogLevelLow", v));
    EXPECT_EQ(v, 3u);
    vx_LOG_LogConfig::SetConfigurationSource(cfg.c_str(), vx_CONFIG_FILE);
    ASSERT_TRUE(vx_LOG_LogConfig::GetConfigurationIntegerValue("other", "LogLevelLow", v));
    EXPECT_EQ(v, 7u);
    EXPECT_THROW(vx_LOG_LogConfig::GetConfigurationIntegerValue(nullptr, "k", v), VXX_logging_illegal_argument);
}

TEST(Config, MissingSourceAndSwitches)
{
    jtest::TempDir dir;
    EXPECT_THROW(vx_LOG_LogConfig::SetConfigurationSource(dir.file("none").c_str(), vx_CONFIG_FILE),
                 VXX_logging_illegal_argument);
    vx_LOG_LogConfig::SetConfigurationSource(dir.file("later").c_str(), vx_CONFIG_FILE_MAY_NOT_EXIST);
    unsigned v;
    EXPECT_FALSE(vx_LOG_LogConfig::GetConfigurationIntegerValue("a", "b", v));
    // A missing file is not remembered as empty: once it exists, the next lookup finds b through
    // [global].
    write_file(dir.file("later"), "[global]\nb = 2\n");
    EXPECT_TRUE(vx_LOG_LogConfig::GetConfigurationIntegerValue("a", "b", v));

    EXPECT_EQ(vx_LOG_LogConfig::GetSynchronizationLevel(), 2);
    vx_LOG_LogConfig::SetSynchronizationLevel(static_cast<vx_SynchronizationLevelType>(5));
    // The out-of-range level 5 is dropped without an exception, and 2 stays in force.
    EXPECT_EQ(vx_LOG_LogConfig::GetSynchronizationLevel(), 2);
    try {
        vx_LOG_LogConfig::SetActionAttrLenExceed(2);
        FAIL();
    } catch (const VXX_logging_illegal_argument& e) {
        EXPECT_STREQ(e.get_message(), "The action when attribute exceeds limitation is invalid!\n");
    }
    vx_LOG_LogConfig::SetICUEnabled(false);
    vx_LOG_LogConfig::SetMessageCatalogPath(dir.path().c_str());
    // With ICU switched off just before, the catalog path is not taken over.
    EXPECT_STREQ(vx_LOG_LogConfig::GetMessageCatalogPath(), "");
    EXPECT_THROW(vx_LOG_LogConfig::SetCodePage(nullptr), VXX_logging_illegal_argument);
}

TEST(Config, ReplacedWhileReadersUseIt)
{
    jtest::TempDir dir;
    write_file(dir.file("a"), "[global]\nk = 1\n");
    write_file(dir.file("b"), "[global]\nk = 2\n");
    vx_LOG_LogConfig::SetConfigurationSource(dir.file("a").c_str(), vx_CONFIG_FILE);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                unsigned v = 0;
                // A failed lookup is tolerated; a value other than 1 or 2 would mean a
                // half-replaced configuration.
                if (vx_LOG_LogConfig::GetConfigurationIntegerValue("s", "k", v) && v != 1 && v != 2)
                    ++bad;
            }
        });
    for (int i = 0; i < 200; ++i)
        vx_LOG_LogConfig::SetConfigurationSource(dir.file(i % 2 ? "a" : "b").c_str(), vx_CONFIG_FILE);
    // The readers loop until this flag is set, so it has to come before the joins.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad, 0);
}
