/*
 * GoogleTest cases fix what callers may rely on in the base library: exception types, number
 * readers, strings, reader-writer lock, hash table, threaded lists and directory listing. The
 * tests build their own objects and can run in any order. Expected numbers such as capacities,
 * hash values and lock results are part of the contract, so a change in the library that moves one
 * of them shows up here. The lock test uses real threads with short sleeps, and the death tests
 * run their statements in a child process.
 */
#include "jtest.h"
#include "vx_clib.h"
#include "vx_directory.h"
#include "vx_exception.h"
#include "vx_hash.h"
#include "vx_list.h"
#include "vx_lock.h"
#include "vx_string.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

TEST(Exceptions, HandlersCatchByTree)
{
    // Anything the handler does not match leaves the test body as an uncaught exception, which
    // GoogleTest reports as a failure.
    try {
        throw VXX_logging_file_not_found("missing", 0);
    } catch (const VXX_logging_file_operation_failed& e) {
        EXPECT_STREQ(e.get_message(), "missing");
    }
    // Taking the exception by value with auto keeps its concrete type, so the throw raises exactly
    // that class and the handlers sort it by its place in the tree. They are tried from top to
    // bottom: reaching the second one means the type is not a logging exception.
    auto is_logging = [](auto ex) {
        try {
            throw ex;
        } catch (const VXX_logging_all&) {
            return true;
        } catch (const vx_EXCEPTION_base&) {
            return false;
        }
    };
    EXPECT_TRUE(is_logging(VXX_logging_misc("x", 0)));
    EXPECT_TRUE(is_logging(VXX_logging_log_device_io("x", 0)));
    EXPECT_TRUE(is_logging(VXX_logging_directory_not_found("x", 0)));
    EXPECT_FALSE(is_logging(VXX_memory_alloc(nullptr, 0)));
    EXPECT_FALSE(is_logging(VXX_semaphore_full("x", 0)));
    EXPECT_FALSE(is_logging(VXX_illegal_argument("x", 0)));
    EXPECT_FALSE(is_logging(VXX_out_of_disk_space("x", 0)));
    EXPECT_FALSE(is_logging(VXX_i18n_internal_error("x", 0)));
}

TEST(Exceptions, MessageNeverNullAndCopiesOwnText)
{
    // A null message is turned into an empty text, so callers can print the result of
    // get_message() without a null test.
    VXX_memory_alloc m(nullptr, 0);
    ASSERT_NE(m.get_message(), nullptr);
    EXPECT_STREQ(m.get_message(), "");

    char buf[32];
    strcpy(buf, "printed text");
    auto* first = new VXX_logging_misc(buf, 0);
    // Overwriting the source buffer and then deleting the first exception leaves the copy as the
    // last holder of the text. The check passes when both the constructor and the copy constructor
    // duplicate the characters instead of keeping a pointer.
    memset(buf, 'x', sizeof buf - 1);
    VXX_logging_misc copy(*first);
    delete first;
    EXPECT_STREQ(copy.get_message(), "printed text");
}

TEST(Clib, NumberReaders)
{
    // Leading zeros do not switch to octal: "000123" reads as 123. The first row is the largest
    // value 32 bits can hold.
    struct { const char* text; unsigned dec; } dec_cases[] = {
        {"4294967295", 4294967295u}, {"000123", 123u}, {"", 0u}, {"42", 42u}};
    for (auto& c : dec_cases)
        EXPECT_EQ(VX_strto4u(c.text), c.dec) << c.text;
    // The 0x prefix is optional and may be in either case. A letter outside the hex digits does
    // not give 0: "G" reads as 1, so the result cannot be used to detect bad text.
    struct { const char* text; unsigned hex; } hex_cases[] = {
        {"0x1A", 26u}, {"ff", 255u}, {"FFFFFFFF", 4294967295u}, {"G", 1u}, {"0X10", 16u}, {"", 0u}};
    for (auto& c : hex_cases)
        EXPECT_EQ(VX_hexto4u(c.text), c.hex) << c.text;
}

TEST(Clib, MkdirsAndFileTests)
{
    jtest::TempDir dir;
    std::string p = dir.file("a/b/c");
    EXPECT_EQ(VX_mkdirs(p.c_str(), 0755), 0);
    EXPECT_TRUE(VX_is_directory(dir.file("a").c_str()));
    EXPECT_TRUE(VX_is_directory(dir.file("a/b").c_str()));
    EXPECT_TRUE(VX_is_directory(p.c_str()));
    // Creating a path that already exists also returns 0, so callers need not test for it first.
    EXPECT_EQ(VX_mkdirs(p.c_str(), 0755), 0);
    EXPECT_FALSE(VX_is_file(p.c_str()));
    EXPECT_FALSE(VX_is_directory(dir.file("none").c_str()));
}

TEST(ClibDeath, AssertionEndsProcess)
{
    // ExitedWithCode(1) asks for a normal exit with status 1. Death by a signal, as abort() would
    // cause, does not match.
    EXPECT_EXIT(VX_assertion_violation("x > 0", "file", 7), ::testing::ExitedWithCode(1),
                "");
    // A new use count has no users, so a decrement without an earlier increment ends the process.
    EXPECT_EXIT({
        vx_UTIL_use_count c;
        c.decrement_use_count();
    }, ::testing::ExitedWithCode(1), "");
}

TEST(String, InlineAndHeapCapacity)
{
    // Capacity 0 means the text is stored inline, which works up to 64 characters. The 65th moves
    // it to a heap block of 128.
    vx_String s64(64, 'x');
    EXPECT_EQ(s64.get_capacity(), 0u);
    s64 += 'y';
    EXPECT_EQ(s64.get_capacity(), 128u);
    EXPECT_EQ(s64.get_length(), 65u);

    vx_String s(65, 'x');
    EXPECT_EQ(s.get_capacity(), 128u);
    // Assigning a shorter text keeps the heap block; the string does not go back to inline
    // storage.
    s = "abc";
    EXPECT_EQ(s.get_capacity(), 128u);
    EXPECT_EQ(s.get_length(), 3u);
    EXPECT_STREQ(s.get_string(), "abc");

    // Block sizes are multiples of 64 with room for the terminator: 127 + 1 fits 128 exactly,
    // while 128 + 1 = 129 rounds up to 192.
    EXPECT_EQ(vx_String::block_size_for(127), 128u);
    EXPECT_EQ(vx_String::block_size_for(128), 192u);

    vx_String copy(s);  // a short text copies inline whatever the source mode
    EXPECT_EQ(copy.get_capacity(), 0u);
}

TEST(String, CompareAndConcatenate)
{
    vx_String empty;
    // Null compares like an empty text: equal to an empty string and less than "a".
    EXPECT_EQ(empty.compare_string(nullptr), 0);
    EXPECT_EQ(empty.compare_string(""), 0);
    EXPECT_EQ(empty.compare_string("a"), -1);
    EXPECT_EQ(vx_String("a").compare_string(nullptr), 1);

    vx_String ab = vx_String("ab") + vx_String("cd");
    EXPECT_STREQ(ab.get_string(), "abcd");
    EXPECT_EQ(ab.get_capacity(), 0u);
    vx_String forty(40, 'q');
    // 40 + 40 = 80 characters exceed the inline limit, so the sum is built in a heap block.
    vx_String eighty = forty + forty;
    EXPECT_EQ(eighty.get_length(), 80u);
    EXPECT_EQ(eighty.get_capacity(), 128u);

    vx_String grow;
    // Appending one character at a time crosses several block limits. At the end 200 + 1 bytes
    // round up to 256, and the last character shows that the text survived the moves.
    for (int i = 0; i < 200; ++i)
        grow += static_cast<char>('a' + i % 26);
    EXPECT_EQ(grow.get_length(), 200u);
    EXPECT_EQ(grow.get_capacity(), 256u);
    EXPECT_EQ(grow.get_string()[199], static_cast<char>('a' + 199 % 26));
}

TEST(RWLock, TenReadersWhileWriterWaitsThenEleventhWaits)
{
    vx_LOG_CRWLock lock;
    ASSERT_TRUE(lock.Ok());
    ASSERT_EQ(lock.StartReading(), 0u);
    // The flags are atomic because the main thread reads them while the other threads may be
    // writing.
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        lock.StartWriting();
        writer_done = true;
        lock.EndWriting();
    });
    // Let the writer start waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    ASSERT_FALSE(writer_done);
    // The read taken before the writer came and these nine make ten held together. The message
    // counts from 2, because grant 1 is that first read.
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(lock.StartReading(), 0u) << "grant " << i + 2;
    // 10 grants since the writer arrived: the next one must wait.
    EXPECT_EQ(lock.TryReading(), 2u);
    std::atomic<bool> eleventh{false};
    // StartReading() blocks here, so it needs its own thread; the main thread must stay free to
    // give back the reads.
    std::thread reader([&] {
        lock.StartReading();
        eleventh = true;
        lock.EndReading();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(eleventh);
    // One EndReading() for each of the ten grants. The joins have to come afterwards: the writer
    // cannot finish while a read is held, and joining it first would hang.
    for (int i = 0; i < 10; ++i)
        lock.EndReading();
    writer.join();
    reader.join();
    EXPECT_TRUE(writer_done);
    EXPECT_TRUE(eleventh);
}

TEST(RWLock, TryAndUnlockResults)
{
    vx_LOG_CRWLock lock;
    // Releasing a read that nobody holds returns 2, the same number the Try calls use for a busy
    // lock.
    EXPECT_EQ(lock.EndReading(), 2u);
    ASSERT_EQ(lock.StartReading(), 0u);
    // The lock does not look at who holds it: a thread's own read refuses its write attempt, and
    // its own write refuses a read below.
    EXPECT_EQ(lock.TryWriting(), 2u);
    EXPECT_EQ(lock.EndReading(), 0u);
    ASSERT_EQ(lock.StartWriting(), 0u);
    EXPECT_EQ(lock.TryReading(), 2u);
    EXPECT_EQ(lock.EndWriting(), 0u);
    {
        vx_THREAD_global_lock g;
    }
    vx_LOG_CCriticalSection cs;
    EXPECT_EQ(cs.Enter(), 0u);
    EXPECT_EQ(cs.Leave(), 0u);
}

TEST(Hash, StringHashAndTable)
{
    // 683 equals doubling the running value and adding the next character: 97, then 194 + 98 =
    // 292, then 584 + 99 = 683. The large modulus leaves it unreduced.
    EXPECT_EQ(VX_hash("abc", 100000u), 683u);
    EXPECT_EQ(VX_hash("", 7u), 0u);

    // Modulo 7, keys 3 and 10 share slot 3. The walk order 10, 3, 4 shows the newer entry ahead of
    // the older one in a slot. Adding 3 again replaces its value with 31 and creates no second
    // entry.
    vx_MISC_hash_tbl<unsigned, int> t(7);
    t.add_entry(3, 30);
    t.add_entry(10, 100);
    t.add_entry(4, 40);
    t.add_entry(3, 31);
    vx_MISC_hash_tbl_walker<unsigned, int> w(t);
    unsigned k;
    int v;
    std::vector<unsigned> order;
    while (w.next(k, v))
        order.push_back(k);
    EXPECT_EQ(order, (std::vector<unsigned>{10, 3, 4}));
    int got = 0;
    EXPECT_TRUE(t.find_entry(3u, got));
    EXPECT_EQ(got, 31);
    w.reset();
    EXPECT_TRUE(w.next(k, v));

    // Many keys in few slots: every one is found, removals leave the rest.
    vx_MISC_hash_tbl<vx_String, unsigned> s(3);
    for (unsigned i = 0; i < 500; ++i)
        s.add_entry(vx_String(("key" + std::to_string(i)).c_str()), i);
    for (unsigned i = 0; i < 500; ++i) {
        // This form of find_entry returns a pointer to the stored value, or null for a missing
        // key; the form above copies the value out and returns a bool.
        unsigned* p = s.find_entry(vx_String(("key" + std::to_string(i)).c_str()));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, i);
    }
    for (unsigned i = 0; i < 500; i += 2)
        EXPECT_TRUE(s.remove_entry(vx_String(("key" + std::to_string(i)).c_str())));
    for (unsigned i = 0; i < 500; ++i)
        EXPECT_EQ(s.find_entry(vx_String(("key" + std::to_string(i)).c_str())) != nullptr, i % 2 == 1);
    s.add_entry(vx_String(""), 7);
    EXPECT_NE(s.find_entry(vx_String()), nullptr);

    vx_MISC_hash_tbl<unsigned, int> empty(5);
    vx_MISC_hash_tbl_walker<unsigned, int> we(empty);
    EXPECT_FALSE(we.next(k, v));
}

// The entry is a member that joins the list during construction and carries a pointer back to its
// Item. That is why walkers return the owner, which the tests cast to Item*.
struct Item {
    int value;
    vx_MISC_thread_entry entry;
    Item(int v, vx_MISC_thread_list& l) : value(v), entry(this, l) {}
};

TEST(Lists, SafeWalkerSurvivesRemoval)
{
    // Declared before the items, the list is destroyed after them, so their entries still have a
    // list to leave.
    vx_MISC_thread_list list;
    Item a(1, list), b(2, list), c(3, list);
    EXPECT_EQ(list.get_length(), 3u);
    {
        vx_MISC_thread_safe_walker w(list);
        EXPECT_EQ(static_cast<Item*>(w._next()), &a);
        EXPECT_EQ(static_cast<Item*>(w._next()), &b);
        // Removes the element the walker has just returned; the next step must still find c.
        b.entry.unthread();
        EXPECT_EQ(static_cast<Item*>(w._next()), &c);
    }
    // The argument goes in front of the entry the call is made on, so b returns to its place
    // between a and c.
    c.entry._thread_before(b.entry);  // A, B, C again
    {
        vx_MISC_thread_safe_walker w(list);
        w._next();
        w._next();
        b.entry.unthread();
        EXPECT_EQ(static_cast<Item*>(w._prev()), &a);
    }
    {
        // Destroying the element the walker stands on is safe too.
        vx_MISC_thread_safe_walker w(list);
        // The list holds a and c at this point, so d is third. Deleting it also destroys its
        // entry, which has to leave the list by itself.
        auto* d = new Item(4, list);
        w._next();
        w._next();
        EXPECT_EQ(static_cast<Item*>(w._next()), d);
        delete d;
        EXPECT_EQ(w._next(), nullptr);
    }
}

TEST(Lists, WalkTwoThenWrapAndListMoves)
{
    vx_MISC_thread_list list;
    Item a(1, list), b(2, list);
    vx_MISC_thread_safe_walker w(list);
    EXPECT_EQ(w._next(), &a);
    EXPECT_EQ(w._next(), &b);
    // Null marks the end once; the following call starts again at the head.
    EXPECT_EQ(w._next(), nullptr);
    EXPECT_EQ(w._next(), &a);

    vx_MISC_thread_list other;
    list._thread_list_at_tail(other);
    EXPECT_EQ(list.get_length(), 2u);
    EXPECT_EQ(other._unthread_head(), nullptr);
    Item c(3, other);
    // Moving a list relinks the entries themselves, so c is found through the same entry object,
    // now at the head.
    list._thread_list_at_head(other);
    EXPECT_EQ(other.get_length(), 0u);
    EXPECT_EQ(list._find_member(&c), &c.entry);
    EXPECT_EQ(list._unthread_head(), &c);
}

struct Counted : vx_UTIL_use_count_with_delete {
    static int deleted;
    ~Counted() override { ++deleted; }
};
int Counted::deleted = 0;

TEST(Lists, UseCountDeletesOnLastUser)
{
    // There is no delete here: the second decrement brings the count back to zero and destroys the
    // object, which therefore has to come from new.
    auto* c = new Counted;
    c->increment_use_count();
    c->increment_use_count();
    c->decrement_use_count();
    EXPECT_EQ(Counted::deleted, 0);
    c->decrement_use_count();
    EXPECT_EQ(Counted::deleted, 1);
}

TEST(Directory, SortedListingBothWays)
{
    jtest::TempDir dir;
    for (const char* n : {"b.log", "a.log", "c.log"}) {
        FILE* f = fopen(dir.file(n).c_str(), "w");
        fclose(f);
    }
    vx_UTIL_directory d;
    ASSERT_EQ(d.open(dir.path().c_str()), 0);
    std::vector<std::string> names;
    // An empty string ends the listing. The files were created out of order, so the expected order
    // comes from sorting.
    for (vx_String n = d.read(); !n.is_empty(); n = d.read())
        names.push_back(n.get_string());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.log", "b.log", "c.log"}));
    EXPECT_TRUE(d.read().is_empty());
    ASSERT_EQ(d.reverse_open(dir.path().c_str()), 0);
    EXPECT_STREQ(d.reverse_read().get_string(), "c.log");
    // A failed open returns the errno value itself, and reading afterwards yields an empty name
    // rather than entries of the earlier directory.
    EXPECT_EQ(d.open(dir.file("missing").c_str()), ENOENT);
    EXPECT_TRUE(d.read().is_empty());

    vx_MISC_pathname p1, p2, p3;
    EXPECT_TRUE(p1 == p2);
    p3.set("/x");
    EXPECT_FALSE(p1 == p3);
    EXPECT_FALSE(p3 == p1);
    p2 = p3;
    EXPECT_TRUE(p2 == p3);
}
