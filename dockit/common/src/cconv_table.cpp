// Code tables: blocks of values, text table files and their compiled cache.
//
// A table is loaded at its first lookup, under the table mutex; the loaded
// flag is set (atomically) after the one attempt, whatever it found, so later
// lookups never wait or load again. The cache is a private binary copy of the
// pairs (two host-order 32-bit words each), written to a temporary file and
// renamed only once the table file was parsed whole, so a process never reads
// a torn one; it is trusted only when not older than its table file.
#include "dxcomm/cconv_engine.h"

#include "cconv_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Table files and caches larger than this are not read.
constexpr long kMaxTableFile = 256L << 20;

// Written to and read from the cache as raw memory. Its size of 8 bytes is what readCache checks
// against, so a change of layout makes existing caches unusable.
struct Record {
    uint32_t first;
    uint32_t second;
};

bool readWhole(const std::string &path, std::vector<unsigned char> *out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Only regular files have a size that can be relied on for the buffer; the limit is checked
    // before memory is taken.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxTableFile) {
        ::close(fd);
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // read may deliver less than was asked for, so the loop goes on until the buffer is full. If
    // the file became shorter meanwhile, the buffer is cut to the bytes received.
    while (got < out->size()) {
        ssize_t n = ::read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    out->resize(got);
    return true;
}

// The characters of a table file, unit by unit.
struct Reader {
    // Borrowed from the vector in parseTable, which has to outlive the reader.
    const unsigned char *data;
    size_t size;
    // Byte offset of the next unit; it moves only after a bounds check and so stays within size.
    size_t pos;
    int kind;
    int bigEndian;
};

// Fails without moving when fewer than n bytes are left, so an incomplete unit at the end is
// ignored: five bytes of two-byte units give two units.
bool unit(Reader &r, int n, uint32_t *v) {
    if (r.pos + static_cast<size_t>(n) > r.size) return false;
    *v = getEndian(r.bigEndian, r.data + r.pos, n);
    r.pos += static_cast<size_t>(n);
    return true;
}

// Next character as a 32-bit value; false at the end of the file.
bool read32(Reader &r, uint32_t *c) {
    switch (r.kind) {
    case CCONV_FILE_UCS4:
        return unit(r, 4, c);
    case CCONV_FILE_UCS2:
        return unit(r, 2, c);
    case CCONV_FILE_UTF16: {
        uint32_t u;
        if (!unit(r, 2, &u)) return false;
        if (u >= 0xD800 && u <= 0xDFFF) {
            uint32_t v;
            size_t back = r.pos;
            if (!unit(r, 2, &v)) return true;
            uint32_t hi = u, lo = v;
            // The halves of a pair are accepted in either order. D840 DC0B and DC0B D840 both give
            // 0x10000 + (0x40 << 10) + 0x0B = 0x2000B.
            if (hi >= 0xDC00) std::swap(hi, lo);
            if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) {
                *c = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                return true;
            }
            // The two units form no pair. Going back lets the second be read as a character of its
            // own.
            r.pos = back;
            *c = u;
            return true;
        }
        *c = u;
        return true;
    }
    default:
        // An unknown encoding looks like an empty file, so its table gets no records.
        return false;
    }
}

int hexValue(uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Next hexadecimal number; "<" to ">" is skipped. A run of digits keeps its
// last eight. A number that ends the file counts too.
bool hex32(Reader &r, uint32_t *number) {
    uint32_t c;
    while (read32(r, &c)) {
        if (c == '<') {
            // A "<" that is not closed consumes the rest of the file, and the outer loop then ends
            // without a number.
            while (read32(r, &c) && c != '>') {
            }
            continue;
        }
        int d = hexValue(c);
        // Everything that is not a digit separates numbers. A prefix as in "0x8140" would
        // therefore yield the number 0 and then 8140, so table files have to give bare digits.
        if (d < 0) continue;
        uint32_t v = static_cast<uint32_t>(d);
        for (;;) {
            // Remembered so that a "<" directly after a number is seen again by the next call and
            // starts its skipped part.
            size_t here = r.pos;
            if (!read32(r, &c)) break;
            d = hexValue(c);
            if (d < 0) {
                r.pos = here;  // read the separator again
                break;
            }
            v = (v << 4) | static_cast<uint32_t>(d);
        }
        *number = v;
        return true;
    }
    return false;
}

// Takes the numbers two by two; a last number without a partner is dropped. Only an unreadable
// file gives false, while a file without numbers is a valid empty table.
bool parseTable(const cconvTable *t, const std::string &path, std::vector<Record> *records) {
    std::vector<unsigned char> data;
    if (!readWhole(path, &data)) return false;
    Reader r{data.data(), data.size(), 0, t->encoding, t->bigEndian};
    Record rec;
    while (hex32(r, &rec.first) && hex32(r, &rec.second)) records->push_back(rec);
    return true;
}

// Writes the cache beside the table under a temporary name and renames it.
void writeCache(const std::string &cache, const std::vector<Record> &records) {
    // The temporary file lies in the directory of the cache because a rename replaces a file
    // atomically only within one file system. mkstemp writes the chosen name into tmp, which the
    // rename and the cleanup then use.
    std::string tmp = cache + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    // Failing to write a cache is not reported: the records are already in memory, and the next
    // process parses the table file again.
    if (fd < 0) return;
    const auto *bytes = reinterpret_cast<const unsigned char *>(records.data());
    size_t size = records.size() * sizeof(Record), done = 0;
    bool ok = true;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // mkstemp creates the file for its owner only; processes of other users need to read the cache
    // too.
    if (fchmod(fd, 0644) != 0) ok = false;
    // Some write errors are reported only by close, so its result counts before the file gets its
    // final name.
    if (::close(fd) != 0) ok = false;
    if (!ok || std::rename(tmp.c_str(), cache.c_str()) != 0) ::unlink(tmp.c_str());
}

// Equal times count as new enough, so a cache written within the same clock step as its table is
// used.
bool newerOrSame(const struct stat &a, const struct stat &b) {
    if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
    return a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// The table file has to exist even when a cache does, since its time decides whether the cache is
// used. An empty cache is valid and stands for a table without records.
bool readCache(const std::string &path, const std::string &cache, std::vector<Record> *records) {
    struct stat ts, cs;
    if (stat(path.c_str(), &ts) != 0 || stat(cache.c_str(), &cs) != 0) return false;
    if (!S_ISREG(cs.st_mode) || cs.st_size % 8 != 0 || !newerOrSame(cs, ts)) return false;
    std::vector<unsigned char> data;
    // The size is tested again because the file may have been replaced between stat and this read.
    if (!readWhole(cache, &data) || data.size() % 8 != 0) return false;
    records->resize(data.size() / 8);
    if (!data.empty()) std::memcpy(records->data(), data.data(), data.size());
    return true;
}

// One file serves both directions. For the pair 8140 3000, a table with a nonzero direction maps
// 0x8140 to 0x3000, and one with direction 0 maps 0x3000 to 0x8140. When a key repeats, the later
// record replaces the earlier one; if memory runs out, the entries stored so far remain.
void fill(cconvTable *t, const std::vector<Record> &records) {
    for (const Record &rec : records) {
        uint32_t key = t->direction ? rec.first : rec.second;
        uint32_t value = t->direction ? rec.second : rec.first;
        if (!putTable(t, key, value)) break;
    }
}

// Lookups index a flat copy of the values when the key range is small; the
// blocks stay what the table is.
void buildIndex(cconvTable *t) {
    constexpr uint32_t kMaxFlat = 0x10000;
    // Caps the copy at 65536 entries, or 256 KiB. Keys from 0x20 to 0x7E need 0x7E - 0x20 + 1 =
    // 95.
    if (t->lowest == 0 || t->highest - t->lowest >= kMaxFlat) return;
    uint32_t n = t->highest - t->lowest + 1;
    auto *flat = static_cast<uint32_t *>(DMC_calloc(n, sizeof(uint32_t)));
    // Without the copy, getTable searches the blocks, which is slower but finds the same values.
    if (!flat) return;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = 0;
        const cconvArray *blocks = t->blocks;
        uint32_t key = t->lowest + i;
        // Blocks may overlap, because putTable starts a new one at whatever key has no block yet.
        // The first match in list order is the one putTable writes to, so this loop and getTable
        // must keep that order.
        for (uint16_t b = 0; b < blocks->count; ++b) {
            const auto *blk = static_cast<const cconvBlock *>(blocks->items[b]);
            if (key >= blk->first && key < blk->end) {
                v = getMem(blk->values + static_cast<size_t>(key - blk->first) * blk->width, blk->width);
                break;
            }
        }
        flat[i] = v;
    }
    t->flat = flat;
}

// Loads the tables (one or two naming the same file) that are not loaded yet.
// Runs under the table mutex.
void loadLocked(cconvTable *const *tables, int n) {
    // Checked again under the mutex: another thread may have loaded the tables after load()
    // looked.
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (tables[i] && tables[i]->fileName[0] && !__atomic_load_n(&tables[i]->loaded, __ATOMIC_ACQUIRE)) any = true;
    }
    if (!any) return;
    // The first table with a file name supplies path, encoding and byte order for both, so the two
    // must agree in these.
    const cconvTable *named = nullptr;
    for (int i = 0; i < n && !named; ++i)
        if (tables[i] && tables[i]->fileName[0]) named = tables[i];
    char path[4 * CCONV_NAME_LEN], cache[4 * CCONV_NAME_LEN];
    std::vector<Record> records;
    if (tablePaths(named, path, cache, sizeof path)) {
        if (!readCache(path, cache, &records)) {
            records.clear();
            if (parseTable(named, path, &records)) writeCache(cache, records);
        }
    }
    for (int i = 0; i < n; ++i) {
        cconvTable *t = tables[i];
        // A table that is already loaded may be in use by other threads without a lock and must
        // not be filled again.
        if (!t || !t->fileName[0] || __atomic_load_n(&t->loaded, __ATOMIC_ACQUIRE)) continue;
        t->loadCounter++;
        fill(t, records);
        // Has to follow fill: putTable changes only the blocks, and once the flat copy exists
        // lookups no longer see such changes.
        buildIndex(t);
        // Set last, with release order. A thread that sees the flag through an acquire load also
        // sees the finished blocks and index.
        __atomic_store_n(&t->loaded, 1, __ATOMIC_RELEASE);
    }
}

// Either table may be null; if both are given they must name the same file. The test before the
// lock spares loaded tables the mutex.
void load(cconvTable *a, cconvTable *b) {
    bool needA = a && a->fileName[0] && !__atomic_load_n(&a->loaded, __ATOMIC_ACQUIRE);
    bool needB = b && b->fileName[0] && !__atomic_load_n(&b->loaded, __ATOMIC_ACQUIRE);
    if (!needA && !needB) return;
    std::lock_guard<std::mutex> lock(cconvTableMutex());
    cconvTable *both[2] = {a, b};
    loadLocked(both, 2);
}

}  // namespace

extern "C" {

// Values are handled as 32-bit numbers, which limits the width to four bytes. The caller owns the
// table and releases it with termTable.
cconvTable *initTable(uint16_t width, int32_t direction) {
    if (width < 1 || width > 4) return nullptr;
    auto *t = static_cast<cconvTable *>(DMC_calloc(1, sizeof(cconvTable)));
    if (!t) return nullptr;
    t->blocks = initArray();
    if (!t->blocks) {
        DMC_free(t);
        return nullptr;
    }
    t->direction = direction;
    t->width = width;
    // The first load raises the counter to 0.
    t->loadCounter = -1;
    return t;
}

int termTable(cconvTable *t) {
    if (!t) return 0;
    for (int i = 0; i < sizeArray(t->blocks); ++i) termBlock(static_cast<cconvBlock *>(t->blocks->items[i]));
    termArray(t->blocks);
    DMC_free(t->flat);
    DMC_free(t);
    return 0;
}

// Frees the tables as well as the list, so none of them may be used or released elsewhere
// afterwards.
void termTableArray(cconvArray *list) {
    for (int i = 0; i < sizeArray(list); ++i) termTable(static_cast<cconvTable *>(list->items[i]));
    termArray(list);
}

// The values start as zero, which the converters take as "no mapping". The block belongs to the
// caller until it has been added to a table.
cconvBlock *initBlock(uint32_t first, uint16_t width) {
    uint32_t size = TheBlockSize();
    auto *b = static_cast<cconvBlock *>(DMC_malloc(sizeof(cconvBlock)));
    if (!b) return nullptr;
    b->values = static_cast<unsigned char *>(DMC_calloc(size, width));
    if (!b->values) {
        DMC_free(b);
        return nullptr;
    }
    // Computed in 64 bits, because a first key near the top would wrap in 32. The end is exclusive
    // and held at 0xFFFFFFFF.
    uint64_t end = static_cast<uint64_t>(first) + size;
    b->first = first;
    b->end = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(end);
    b->width = width;
    return b;
}

int termBlock(cconvBlock *b) {
    if (!b) return 0;
    DMC_free(b->values);
    DMC_free(b);
    return 0;
}

// A result of 1 means that the key lies in a covered range, not that it has a mapping: unset keys
// give the value 0. For a gap between blocks the flat copy gives 1 and 0, while the block search
// gives 0 and leaves value alone. Callers should preset value to 0 and test it.
int getTable(const cconvTable *t, uint32_t key, uint32_t *value) {
    if (!t || key < t->lowest || key > t->highest) return 0;
    if (t->flat) {
        *value = t->flat[key - t->lowest];
        return 1;
    }
    const cconvArray *blocks = t->blocks;
    for (uint16_t i = 0; i < blocks->count; ++i) {
        const auto *b = static_cast<const cconvBlock *>(blocks->items[i]);
        if (key >= b->first && key < b->end) {
            *value = getMem(b->values + static_cast<size_t>(key - b->first) * b->width, b->width);
            return 1;
        }
    }
    return 0;
}

int putTable(cconvTable *t, uint32_t key, uint32_t value) {
    if (!t) return 0;
    cconvBlock *found = nullptr;
    for (int i = 0; i < sizeArray(t->blocks) && !found; ++i) {
        auto *b = static_cast<cconvBlock *>(t->blocks->items[i]);
        if (key >= b->first && key < b->end) found = b;
    }
    if (!found) {
        found = initBlock(key, t->width);
        if (!found) return 0;
        // A new block starts at key, so only 0xFFFFFFFF, which no exclusive end can cover, fails
        // the first test.
        if (key >= found->end || !addArray(t->blocks, found)) {
            termBlock(found);
            return 0;
        }
    }
    putMem(found->values + static_cast<size_t>(key - found->first) * found->width, value, found->width);
    if (t->lowest == 0) {
        t->lowest = t->highest = key;
    } else {
        if (key < t->lowest) t->lowest = key;
        if (key > t->highest) t->highest = key;
    }
    return 1;
}

// Loads what is still missing and returns the flag of toCode alone: 0 when toCode is null or names
// no file, even if toUcs was loaded. A table without a file name has nothing to load and counts as
// ready.
int loadTableFile(cconvTable *toUcs, cconvTable *toCode) {
    bool readyUcs = !toUcs || !toUcs->fileName[0] || __atomic_load_n(&toUcs->loaded, __ATOMIC_ACQUIRE);
    bool readyCode = !toCode || !toCode->fileName[0] || __atomic_load_n(&toCode->loaded, __ATOMIC_ACQUIRE);
    if (readyUcs && readyCode) return toCode ? __atomic_load_n(&toCode->loaded, __ATOMIC_ACQUIRE) : 0;
    // Different files need separate calls, because loadLocked fills both tables from one list of
    // records. With the same name, one read serves both.
    if (toUcs && toCode && std::strcmp(toUcs->fileName, toCode->fileName) != 0) {
        load(toUcs, nullptr);
        load(nullptr, toCode);
    } else {
        load(toUcs, toCode);
    }
    return toCode ? __atomic_load_n(&toCode->loaded, __ATOMIC_ACQUIRE) : 0;
}

// Only the base name and extension are lowered, not the directories: "ABC.TXT" gives "abc.txt" and
// the cache "abc.cmp". The extension is not part of the cache name, so tables in one directory
// need different base names.
int tablePaths(const cconvTable *t, char *path, char *cache, size_t size) {
    if (!t || !t->fileName[0]) return 0;
    cconvPathParts parts;
    splitPath(t->fileName, &parts);
    byteLow(parts.base);
    byteLow(parts.ext);
    std::string dir = std::string(TheCharsetPath()) + parts.root + parts.dir;
    std::string p = dir + parts.base + parts.ext;
    std::string c = dir + parts.base + ".cmp";
    // size holds for each buffer and includes the final zero. Both names are checked before either
    // is copied, so on failure the buffers stay unchanged.
    if (p.size() >= size || c.size() >= size) return 0;
    std::memcpy(path, p.c_str(), p.size() + 1);
    std::memcpy(cache, c.c_str(), c.size() + 1);
    return 1;
}

}  // extern "C"
