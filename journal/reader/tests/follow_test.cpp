// A reader follows a writer process that rotates its files while writing.
#include "jdefs.h"
#include "jtest.h"
#include "vx_log_reader.h"

#include <chrono>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

TEST(Follow, ReaderKeepsUpWithRotatingWriter)
{
    jtest::TempDir dir;
    std::string ldf = dir.file("std.LDF");
    jtest::standard_definitions().write(ldf);
    vx_LOG_LogConfig::SetDefinitionPath(ldf.c_str());
    std::string logs = dir.file("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    std::string helper = std::string(getenv("KIVO_BIN")) + "/jrn_write_helper";
    const int count = 300;
    std::vector<std::string> args = {helper, ldf, logs, "app", "2", "1", std::to_string(count), "F", "text", "2", "1"};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn.
    // The null entry added below ends the list.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

    // The writer may not have created a file yet, so a false from Next means "nothing so far" and
    // not the end.
    vx_LOG_TextLogCursor cursor(logs.c_str(), "app", 0, false);
    vx_LOG_LogEntry e;
    int expected = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool writer_done = false;
    while (expected < count && std::chrono::steady_clock::now() < deadline) {
        if (cursor.Next(e)) {
            // COUNT must run 0, 1, 2 and so on, which catches lost, repeated and reordered records
            // across file changes.
            ASSERT_EQ(e.GetAttrib4u("COUNT"), static_cast<unsigned>(expected)) << "out of order";
            ++expected;
            continue;
        }
        if (!writer_done) {
            int status;
            // Seeing the exit does not end the loop: one more Next runs first, picking up records
            // written between the last empty read and the exit.
            writer_done = waitpid(pid, &status, WNOHANG) == pid;
        } else {
            break;  // writer gone and nothing more to read
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Reaps the child if the loop ended before its exit was seen.
    if (!writer_done)
        waitpid(pid, nullptr, 0);
    EXPECT_EQ(expected, count);
    struct stat st;
    EXPECT_EQ(stat((logs + "/app.cnt").c_str(), &st), 0);
}
