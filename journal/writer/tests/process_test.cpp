/*
 * Starts two helper processes that write to the same log directory at the same time, then checks
 * that no record was lost, doubled or mixed with another. two_processes spawns both, waits for
 * them, parses the log files and compares its counts per file with the counter file. The tests
 * differ in the level and the rotation size they hand to it.
 */
#include "jdefs.h"
#include "jtest.h"
#include "jwtest.h"
#include "vx_log_counter.h"
#include "vx_log_definition.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

static pid_t spawn(const std::vector<std::string>& args)
{
    // The pointers refer to the strings in args, which outlive the call. posix_spawn needs the
    // closing nullptr and does not search PATH, so the first string must be a path.
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

static void two_processes(int level, unsigned rotate_kb)
{
    jtest::TempDir dir;
    std::string ldf = dir.file("std.LDF");
    // Declared after dir and therefore destroyed before it, also when an ASSERT returns early: the
    // lock file goes while the log directory still exists.
    struct LockFile {
        std::string logs;
        ~LockFile() { jtest::remove_lock_file(logs, "app"); }
    } lock{dir.file("logs")};
    jtest::standard_definitions().write(ldf);
    std::string helper = std::string(getenv("KIVO_BIN")) + "/jrn_write_helper";
    std::string logs = dir.file("logs");
    const int threads = 4, count = 150;
    std::vector<pid_t> pids;
    for (const char* tag : {"A", "B"})
        pids.push_back(spawn({helper, ldf, logs, "app", std::to_string(level), std::to_string(threads),
                              std::to_string(count), tag, "text", std::to_string(rotate_kb)}));
    // Waiting starts only after both were spawned, so their writes can overlap.
    for (pid_t p : pids) {
        ASSERT_GT(p, 0);
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    std::map<std::string, int> per_file;
    for (const std::string& f : jtest::files_of(logs, "app.")) {
        if (f == "app.cnt")
            continue;
        auto lines = jtest::lines_of(jtest::read_all(logs + "/" + f));
        // Records: ENTRY_ID, LOG_LEVEL, date, time, attributes, "=".
        size_t i = 0;
        // Each pass takes one record: i stands on its ENTRY_ID line, j stops at its "=".
        while (i < lines.size()) {
            ASSERT_EQ(lines[i], "ENTRY_ID=4") << f << " line " << i;
            std::string text;
            size_t j = i + 1;
            for (; j < lines.size() && lines[j] != "="; ++j) {
                ASSERT_NE(lines[j].rfind("ENTRY_ID=", 0), 0u) << "interleaved record in " << f;
                if (lines[j].rfind("TEXT=", 0) == 0)
                    text = lines[j].substr(5);
            }
            ASSERT_LT(j, lines.size()) << "unterminated record in " << f;
            EXPECT_TRUE(seen.insert(text).second) << "duplicate " << text;
            per_file[f]++;
            i = j + 1;
        }
    }
    // 2 processes with 4 threads of 150 records give 1200 different texts.
    EXPECT_EQ(seen.size(), static_cast<size_t>(2 * threads * count));
    // The counter file agrees with the files, record for record.
    FILE* c = fopen((logs + "/app.cnt").c_str(), "rb");
    ASSERT_NE(c, nullptr);
    _vx_LOG_EntryCounterElement e;
    int total = 0;
    while (_vx_LOG_read_counter_element(c, e)) {
        char name[64];
        snprintf(name, sizeof name, "app.%04d%02d%02d.%04d", e.year, e.month, e.day, e.index);
        // Elements with year 0 have no file to compare with but still add to the total.
        if (e.year) {
            EXPECT_EQ(e.count, per_file[name]) << name;
        }
        total += e.count;
    }
    fclose(c);
    EXPECT_EQ(total, 2 * threads * count);
    if (rotate_kb) {
        EXPECT_GT(per_file.size(), 1u);
    }
}

TEST(WriterProcesses, TwoProcessesFourThreadsLevel2) { two_processes(2, 0); }
TEST(WriterProcesses, TwoProcessesFourThreadsLevel3WithRotation) { two_processes(3, 16); }
// Level 4 locks a file between processes and a mutex between threads.
TEST(WriterProcesses, TwoProcessesFourThreadsLevel4) { two_processes(4, 0); }
