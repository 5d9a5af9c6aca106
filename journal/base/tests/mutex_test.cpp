/*
 * Named locks are tested between real processes made with fork(): a semaphore kind, opened with a
 * typed null pointer, and a lock-file kind, opened with the number 3. Parent and child open the
 * lock by the same name and pass single bytes through pipes where the order of steps matters.
 * Return codes depend on the kind, so compare them with care: a successful Wait gives 0 for a
 * semaphore but 1 for a lock file. Names come from a helper, and the tests remove what they
 * create.
 */
#include "jtest.h"
#include "vx_mutex.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(NamedMutex, NameHash)
{
    // Short names follow hash * 37 + character: 97 * 37 + 98 = 3687, then 3687 * 37 + 99 = 136518.
    // Processes meet at the same lock through this number, so it must not change.
    EXPECT_EQ(vx_LOG_CNamedMutex::my_hashcode("a"), 97);
    EXPECT_EQ(vx_LOG_CNamedMutex::my_hashcode("abc"), 136518);
    EXPECT_EQ(vx_LOG_CNamedMutex::my_hashcode("abcdefghijklmnopqr"), 67822089);
    EXPECT_EQ(vx_LOG_CNamedMutex::my_hashcode(""), 0);
    std::string long_name(300, 'n');
    vx_LOG_CNamedMutex m(long_name.c_str(), static_cast<void*>(nullptr));
    EXPECT_TRUE(m.Ok());
    EXPECT_LE(strlen(m.GetID()), 11u);
    m.Destroy(long_name.c_str());
}

// Read-modify-write of a counter file under the lock, from two processes.
static void bump(const std::string& file, vx_LOG_CNamedMutex& m, int n)
{
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(m.Wait(), m.GetKind() == 3 ? 1u : 0u);
        FILE* f = fopen(file.c_str(), "r+");
        int v = 0;
        if (fscanf(f, "%d", &v) != 1)
            v = 0;
        // C requires repositioning between reading and writing on an update stream. The old digits
        // are overwritten in place, which is enough because the counter never gets shorter.
        rewind(f);
        fprintf(f, "%d\n", v + 1);
        // Closing flushes the new value. Releasing the lock before this would let the other
        // process read the old number and lose an increment.
        fclose(f);
        m.Release();
    }
}

static void two_process_exclusion(bool file_kind)
{
    jtest::TempDir dir;
    std::string name = jtest::unique_name("excl");
    std::string counter = dir.file("counter");
    FILE* f = fopen(counter.c_str(), "w");
    fprintf(f, "0\n");
    fclose(f);
    const int n = 300;
    // Forking before either lock is opened makes each process find it by name instead of
    // inheriting an open object.
    pid_t pid = fork();
    if (pid == 0) {
        vx_LOG_CNamedMutex m(name.c_str(), file_kind ? 3 : 0);
        vx_LOG_CNamedMutex* mp = &m;
        std::unique_ptr<vx_LOG_CNamedMutex> sem;
        if (!file_kind) {
            sem.reset(new vx_LOG_CNamedMutex(name.c_str(), static_cast<void*>(nullptr)));
            mp = sem.get();
        }
        bump(counter, *mp, n);
        // _exit() skips the destructors and the rest of the test run in the child, so the
        // temporary directory stays there for the parent.
        _exit(0);
    }
    std::unique_ptr<vx_LOG_CNamedMutex> m(file_kind ? new vx_LOG_CNamedMutex(name.c_str(), 3)
                                                    : new vx_LOG_CNamedMutex(name.c_str(), static_cast<void*>(nullptr)));
    ASSERT_TRUE(m->Ok());
    bump(counter, *m, n);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    f = fopen(counter.c_str(), "r");
    int v = 0;
    ASSERT_EQ(fscanf(f, "%d", &v), 1);
    fclose(f);
    // Two processes add 300 each, so 600 is expected; a smaller value means that increments
    // overlapped.
    EXPECT_EQ(v, 2 * n);
    if (file_kind) {
        vx_LOG_CFileLock l(name.c_str());
        l.unlink();
    } else {
        m->Destroy(name.c_str());
    }
}

TEST(NamedMutex, TwoProcessesExcludeEachOtherSemaphore) { two_process_exclusion(false); }
TEST(NamedMutex, TwoProcessesExcludeEachOtherLockFile) { two_process_exclusion(true); }

TEST(NamedMutex, KilledHolderFreesLock)
{
    std::string name = jtest::unique_name("kill");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        vx_LOG_CNamedMutex m(name.c_str(), static_cast<void*>(nullptr));
        m.Wait();
        char c = 'x';
        // The byte is sent after Wait() has returned, so the parent knows the lock is held once
        // its read completes.
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    vx_LOG_CNamedMutex m(name.c_str(), static_cast<void*>(nullptr));
    ASSERT_TRUE(m.Ok());
    EXPECT_EQ(m.TryWait(), 2u);
    // SIGKILL gives the child no chance to call Release(); the lock has to come free through the
    // process ending.
    kill(pid, SIGKILL);
    auto start = std::chrono::steady_clock::now();
    waitpid(pid, nullptr, 0);
    bool got = false;
    // Polls for up to a second, measured from the kill, instead of expecting the lock to be free
    // at once.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        if (m.TryWait() == 0) {
            got = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(got);
    m.Release();
    EXPECT_EQ(m.Destroy(name.c_str()), 0u);
    close(ready[0]);
    close(ready[1]);
}

TEST(NamedMutex, DestroyLeavesSetToOtherUsersAndRemovedSetIsReopened)
{
    std::string name = jtest::unique_name("destroy");
    vx_LOG_CNamedMutex a(name.c_str(), static_cast<void*>(nullptr));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        vx_LOG_CNamedMutex b(name.c_str(), static_cast<void*>(nullptr));
        char c = 'x';
        // Reports that the set is open, then keeps the process alive until the parent has tried to
        // destroy it.
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(a.Destroy(name.c_str()), 2u);  // the child still uses it
    if (write(done[1], &c, 1) != 1)
        FAIL();
    waitpid(pid, nullptr, 0);
    // The set is removed while this object still holds it open: the next
    // Wait reopens it instead of failing.
    EXPECT_EQ(a.Destroy(name.c_str()), 0u);
    EXPECT_EQ(a.Wait(), 0u);
    // A second attempt through the same object is refused too: the lock is not recursive.
    EXPECT_EQ(a.TryWait(), 2u);
    EXPECT_EQ(a.Release(), 0u);
    EXPECT_EQ(a.Destroy(name.c_str()), 0u);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

TEST(NamedMutex, WrongKindAndNullStream)
{
    // An unknown kind does not throw. Callers must test Ok(), because the 1 that Wait() returns
    // here is also the success value of a lock file.
    vx_LOG_CNamedMutex m("whatever", 4);
    EXPECT_FALSE(m.Ok());
    EXPECT_EQ(m.Wait(), 1u);
    EXPECT_STREQ(m.GetID(), "");
    EXPECT_EQ(vx_LOG_CFileLock::lockfile(nullptr), 0);
}

TEST(NamedMutex, LockFileRefusesPlantedLink)
{
    std::string name = jtest::unique_name("planted");
    jtest::TempDir dir;
    std::string victim = dir.file("victim");
    FILE* f = fopen(victim.c_str(), "w");
    fputs("precious", f);
    fclose(f);
    char path[256];
    // Rebuilds the lock file's path from the name hash. The cast prints a negative hash as plain
    // hex digits.
    snprintf(path, sizeof path, "/tmp/.jrnflock%x", static_cast<unsigned>(vx_LOG_CNamedMutex::my_hashcode(name.c_str())));
    // symlink() fails if the path exists, so a leftover file has to go first.
    unlink(path);
    ASSERT_EQ(symlink(victim.c_str(), path), 0);
    vx_LOG_CNamedMutex m(name.c_str(), 3);
    EXPECT_FALSE(m.Ok());
    unlink(path);
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    // Still the 8 bytes of "precious": the refused open neither emptied nor changed the target.
    EXPECT_EQ(st.st_size, 8);

    // An existing lock file keeps its content: it is not truncated.
    vx_LOG_CNamedMutex ok(name.c_str(), 3);
    ASSERT_TRUE(ok.Ok());
    // The lock-file kind answers TryWait() with 3 even though the lock is free; Wait() then takes
    // it.
    EXPECT_EQ(ok.TryWait(), 3u);
    EXPECT_EQ(ok.Wait(), 1u);
    EXPECT_EQ(ok.Release(), 1u);
    unlink(path);
}
