/*
 * Drives _vx_LOG_EntryCounter, which keeps counts per date and index in a .cnt file, and checks
 * the outcome by reading that file back. The records are read with _vx_LOG_read_counter_element
 * and not through the counter object, so the tests see what really reached the disk. Record order
 * matters in the checks, because updates happen in place and freed slots are used again.
 */
#include "jtest.h"
#include "vx_log_counter.h"
#include "vx_log_definition.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

static std::vector<_vx_LOG_EntryCounterElement> records(const std::string& path)
{
    std::vector<_vx_LOG_EntryCounterElement> out;
    FILE* f = fopen(path.c_str(), "rb");
    _vx_LOG_EntryCounterElement e;
    // Reading stops at the first element that cannot be read; a file that does not open gives an
    // empty vector.
    while (f && _vx_LOG_read_counter_element(f, e))
        out.push_back(e);
    if (f)
        fclose(f);
    return out;
}

TEST(Counter, AppendThenUpdateInPlaceAndReuse)
{
    jtest::TempDir dir;
    _vx_LOG_EntryCounter c;
    ASSERT_EQ(c.OpenEntryCounterFile((dir.path() + "//").c_str(), "app"), 0);
    std::string path = dir.file("app.cnt");
    ASSERT_EQ(c.IncreaseCount(2004, 3, 7, 1), 0);
    auto r = records(path);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size, 32);
    EXPECT_EQ(r[0].count, 1);
    ASSERT_EQ(c.IncreaseCount(2004, 3, 7, 1), 0);
    r = records(path);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].count, 2);
    // A new day with the same index gets its own record.
    c.IncreaseCount(2004, 3, 8, 1);
    // No record exists for this date and index, so the update appends one that starts at 40.
    c.UpdateEntryCount(2004, 3, 9, 2, 40);
    r = records(path);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].day, 8);
    EXPECT_EQ(r[2].count, 40);
    // Freed records are reused.
    c.DeleteEntryElement(2004, 3, 7, 1);
    c.IncreaseCount(2004, 4, 1, 1);
    r = records(path);
    ASSERT_EQ(r.size(), 3u);
    // The new April record sits in slot 0, which the deletion freed, so the file still has three
    // records.
    EXPECT_EQ(r[0].month, 4);

    // A second counter object (another process) sees the changes.
    _vx_LOG_EntryCounter other;
    other.OpenEntryCounterFile(dir.path().c_str(), "app");
    other.IncreaseCount(2004, 4, 1, 1);
    // The count goes 1, 2, 3 across both objects, which works only if each increase starts from
    // the value in the file.
    c.IncreaseCount(2004, 4, 1, 1);
    EXPECT_EQ(records(path)[0].count, 3);
}

TEST(Counter, RangeDeleteComparesWholeDates)
{
    jtest::TempDir dir;
    _vx_LOG_EntryCounter c;
    c.OpenEntryCounterFile(dir.path().c_str(), "p");
    c.IncreaseCount(2004, 1, 20, 1);
    c.IncreaseCount(2004, 2, 4, 1);
    c.IncreaseCount(2004, 2, 3, 1);
    c.IncreaseCount(2004, 1, 4, 1);
    vx_Time from(2004, 1, 5, 0, 0, 0, 0, false), to(2004, 2, 3, 0, 0, 0, 0, false);
    // A range whose start lies after its end is refused with -1, and the four records stay for the
    // next call.
    EXPECT_EQ(c.DeleteEntryElement(to, from), -1);
    EXPECT_EQ(c.DeleteEntryElement(from, to), 0);
    auto r = records(dir.file("p.cnt"));
    ASSERT_EQ(r.size(), 4u);
    // A freed record keeps its place in the file and is marked by year 0, so the size stays 4. Day
    // 20 is greater than the end day 3, yet January 20 is inside the range: the month has to be
    // weighed before the day.
    EXPECT_EQ(r[0].year, 0);  // 2004-01-20 lies inside the range
    EXPECT_EQ(r[1].day, 4);   // 2004-02-04 is after it
    EXPECT_EQ(r[2].year, 0);  // 2004-02-03 is its last day
    EXPECT_EQ(r[3].day, 4);   // 2004-01-04 is before it
}

TEST(Counter, ReadOnlyCounterChangesNothing)
{
    jtest::TempDir dir;
    {
        _vx_LOG_EntryCounter c;
        c.OpenEntryCounterFile(dir.path().c_str(), "ro");
        c.IncreaseCount(2004, 1, 1, 0);
    }
    std::string path = dir.file("ro.cnt");
    chmod(path.c_str(), 0444);
    if (geteuid() == 0) {
        // Root writes a read-only file anyway: a child without the override
        // capability sees the file as everyone else does.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct d[2] = {};
            // The current sets are read first so that one bit can be cleared and the other
            // capabilities stay as they are.
            if (syscall(SYS_capget, &h, d) != 0)
                _exit(10);
            d[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
            d[0].permitted &= ~(1u << CAP_DAC_OVERRIDE);
            if (syscall(SYS_capset, &h, d) != 0)
                _exit(11);
            _vx_LOG_EntryCounter c;
            c.OpenEntryCounterFile(dir.path().c_str(), "ro");
            if (c.IsWritable())
                _exit(1);
            // A counter that cannot write still reports success, so callers see no error.
            if (c.IncreaseCount(2004, 1, 1, 0) != 0)
                _exit(2);
            // The child leaves through _exit, which runs no destructors and does not return into
            // the test framework.
            _exit(records(path)[0].count == 1 ? 0 : 3);
        }
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0) << "1 writable, 2 counted, 3 file changed, 10/11 capabilities";
        // The parent still has the override capability, so the direct checks below would not hold
        // for it.
        return;
    }
    _vx_LOG_EntryCounter c;
    c.OpenEntryCounterFile(dir.path().c_str(), "ro");
    EXPECT_FALSE(c.IsWritable());
    EXPECT_EQ(c.IncreaseCount(2004, 1, 1, 0), 0);
    EXPECT_EQ(records(path)[0].count, 1);
}

TEST(Counter, DamagedRecordSizeEndsScan)
{
    jtest::TempDir dir;
    std::string path = dir.file("d.cnt");
    FILE* f = fopen(path.c_str(), "wb");
    // The size field says 7 where a good record has 32. The scan ends here and the new record
    // takes this place: one record remains, with size 32 and a count that starts at 1.
    _vx_LOG_EntryCounterElement bad = {7, 2004, 1, 1, 0, 5, {0, 0}};
    _vx_LOG_write_counter_element(f, bad);
    fclose(f);
    _vx_LOG_EntryCounter c;
    c.OpenEntryCounterFile(dir.path().c_str(), "d");
    EXPECT_EQ(c.IncreaseCount(2004, 1, 1, 0), 0);
    auto r = records(path);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size, 32);
    EXPECT_EQ(r[0].count, 1);
}
