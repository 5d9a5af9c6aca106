// Read-only OLE2 compound-file reader.
//
// Everything read from the file is treated as hostile: sector numbers are
// range-checked before use, chains are bounded, sibling trees are searched
// with a visited set so cycles end the search, and tables never grow beyond
// what the file itself can hold.
#include "dxcomm/dmc_ole2.h"

#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ucs2.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
const int kHeaderSize = 512;
// The header lists this many FAT sector numbers from offset 76, which fills it exactly: 76 + 4 *
// 109 = 512.
const int kHeaderDifat = 109;
const int kEntrySize = 128;
const int kStreamStackLimit = 256;

// Builds the little-endian value byte by byte, so host order and alignment don't matter. The
// shifts are done unsigned because a high top byte would overflow a signed int. Chain markers come
// out negative: FE FF FF FF is -2.
int32_t lGetLong(const unsigned char *p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

uint16_t usGetShort(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

FILE *fileOf(const DMC_2OLEHANDLE *h) { return reinterpret_cast<FILE *>(h->file); }

// The product is taken in 64 bits. It serves as the upper bound for chain lengths, since a chain
// without a cycle can't have more links than the FAT has entries.
int64_t totalFatEntries(const DMC_2OLEHANDLE *h) {
    return static_cast<int64_t>(h->fatSectorCount) * h->fatEntriesPerSector;
}

// The header takes the whole first sector, so sector s starts at (s + 1) * size.
// Sector numbers are taken unsigned: a marker never maps below the header.
int64_t sectorOffset(const DMC_2OLEHANDLE *h, int32_t s) {
    return (static_cast<int64_t>(static_cast<uint32_t>(s)) + 1) * h->sectorSize;
}

// Skips the seek when the file already stands at offset, which lets sequential reads go on using
// the stdio buffer. The cached position is shared by the file handle and all its storage handles;
// -1 means unknown. If the cache could not be allocated, each call really seeks. Code that moves
// the file by other means must reset the cache.
bool seekTo(const DMC_2OLEHANDLE *h, int64_t offset) {
    if (h->filePosition && *h->filePosition == offset) return true;
    bool ok = fseeko(fileOf(h), static_cast<off_t>(offset), SEEK_SET) == 0;
    if (h->filePosition) *h->filePosition = ok ? offset : -1;
    return ok;
}

size_t readFile(const DMC_2OLEHANDLE *h, void *buf, size_t n) {
    size_t got = std::fread(buf, 1, n, fileOf(h));
    // Only a complete read from a known position advances the cache. After a short read it becomes
    // unknown, which forces a real seek next time.
    if (h->filePosition) *h->filePosition = (got == n && *h->filePosition >= 0) ? *h->filePosition + int64_t(got) : -1;
    return got;
}

// Succeeds only for a whole sector, so one cut off by the end of the file counts as a failure.
bool readSector(const DMC_2OLEHANDLE *h, int32_t s, unsigned char *buf) {
    if (!seekTo(h, sectorOffset(h, s))) return false;
    return readFile(h, buf, h->sectorSize) == h->sectorSize;
}

void crearFatSects(DMC_2OLEHANDLE *h) {
    if (!h->fatSectors) return;
    for (int32_t i = 0; i < h->fatSectorCount; ++i) std::free(h->fatSectors[i]);
    std::free(h->fatSectors);
    h->fatSectors = nullptr;
}

// Works on a partly built handle too, because the pointers start out null and are cleared after
// release. The tables are shared with storage handles, so this belongs to the file handle alone.
void freeTables(DMC_2OLEHANDLE *h) {
    crearFatSects(h);
    std::free(h->filePosition);
    h->filePosition = nullptr;
    std::free(h->miniFat);
    h->miniFat = nullptr;
    std::free(h->dir);
    h->dir = nullptr;
}

// The sector after s, or -1 (every caller treats -1 as failure).
int32_t lGetSect(const DMC_2OLEHANDLE *h, int32_t s) {
    if (s < 0) return -1;
    int32_t e = h->fatEntriesPerSector;
    int32_t index = s / e;
    if (index >= h->fatSectorCount || !h->fatSectors[index]) return -1;
    return lGetLong(h->fatSectors[index] + 4 * (s % e));
}

// Fills the handle from the 512 header bytes and derives the sizes the rest of the reader divides
// by. Returns 0 for a wrong signature or for shifts that would break those sizes.
int iParseHeader(DMC_2OLEHANDLE *h, const unsigned char *hdr) {
    if (std::memcmp(hdr, kSignature, 8) != 0) return 0;
    h->versionMinor = hdr[26];
    h->versionMajor = hdr[27];
    h->sectorShift = usGetShort(hdr + 30);
    h->miniSectorShift = usGetShort(hdr + 32);
    h->fatSectorCount = lGetLong(hdr + 44);
    h->firstDirSector = lGetLong(hdr + 48);
    h->transactionSignature = static_cast<uint32_t>(lGetLong(hdr + 52));
    h->miniStreamCutoff = static_cast<uint32_t>(lGetLong(hdr + 56));
    h->firstMiniFatSector = lGetLong(hdr + 60);
    h->miniFatSectorCount = lGetLong(hdr + 64);
    h->firstDifatSector = lGetLong(hdr + 68);
    h->difatSectorCount = lGetLong(hdr + 72);
    // Sectors must hold whole directory entries and FAT entries per sector
    // must fit their 16-bit field; mini sectors are never larger than sectors.
    if (h->sectorShift < 7 || h->sectorShift > 16 || h->miniSectorShift > h->sectorShift) return 0;
    h->sectorSize = 1u << h->sectorShift;
    h->miniSectorSize = 1u << h->miniSectorShift;
    h->miniPerSector = 1u << (h->sectorShift - h->miniSectorShift);
    h->fatEntriesPerSector = static_cast<int16_t>(h->sectorSize / 4);
    // Stays -1 until iBldDirInfo meets the root entry; DMC_2OLEopenStream refuses mini streams as
    // long as it is -1.
    h->miniStreamStart = -1;
    return 1;
}

// The caller must keep count within both the 109 header slots and the allocated fatSectors table.
int readFatFromHeader(DMC_2OLEHANDLE *h, const unsigned char *hdr, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        int32_t s = lGetLong(hdr + 76 + 4 * i);
        if (!seekTo(h, sectorOffset(h, s))) return 0;
        auto *buf = static_cast<uint8_t *>(std::malloc(h->sectorSize));
        if (!buf) return 0;
        // Stored before the read, so that a failure leaves the buffer where freeTables finds it.
        h->fatSectors[i] = buf;
        if (readFile(h, buf, h->sectorSize) != h->sectorSize) return 0;
    }
    return 1;
}

int iBldSmallFat(DMC_2OLEHANDLE *h, const unsigned char *hdr) {
    return readFatFromHeader(h, hdr, h->fatSectorCount);
}

// Used when the FAT has more than 109 sectors. The header supplies the first 109 numbers, then
// each DIFAT sector supplies e - 1 more and keeps the number of the next DIFAT sector in its last
// entry. With 512-byte sectors and 300 FAT sectors that is 109, then 127, then the remaining 64.
int iBldDIF_Fat(DMC_2OLEHANDLE *h, const unsigned char *hdr) {
    int32_t d = h->firstDifatSector;
    if (d == DMC_OLE_FREESECT || d == DMC_OLE_ENDOFCHAIN || d == DMC_OLE_FATSECT || d == DMC_OLE_DIFSECT ||
        h->difatSectorCount < 1)
        return 0;
    if (!readFatFromHeader(h, hdr, kHeaderDifat)) return 0;
    std::vector<unsigned char> work(h->sectorSize);
    int32_t e = h->fatEntriesPerSector;
    int32_t next = kHeaderDifat;
    // Terminates: every DIFAT sector read yields e - 1 FAT sectors, and the
    // FAT sector count is bounded by the file size.
    while (next < h->fatSectorCount) {
        if (!seekTo(h, sectorOffset(h, h->firstDifatSector))) return 0;
        if (readFile(h, work.data(), h->sectorSize) != h->sectorSize) return 0;
        for (int32_t k = 0; k < e - 1 && next < h->fatSectorCount; ++k) {
            int32_t s = lGetLong(work.data() + 4 * k);
            auto *buf = static_cast<uint8_t *>(std::malloc(h->sectorSize));
            if (!buf) return 0;
            h->fatSectors[next++] = buf;
            if (!readSector(h, s, buf)) return 0;
        }
        // The header field doubles as the cursor along the DIFAT chain, so after loading it no
        // longer holds the value from the file.
        if (next < h->fatSectorCount) h->firstDifatSector = lGetLong(work.data() + 4 * (e - 1));
    }
    return 1;
}

// Follows the mini FAT's chain through the FAT, which must already be loaded, and gathers its
// sectors into one array. The entry count stays 0 until all sectors are in; with a count of 0 no
// mini chain can be followed.
int iBldMiniFat(DMC_2OLEHANDLE *h) {
    h->miniFatEntryCount = 0;
    if (h->miniFatSectorCount == 0) return 1;
    size_t bytes = static_cast<size_t>(h->miniFatSectorCount) * h->sectorSize;
    h->miniFat = static_cast<int32_t *>(std::malloc(bytes));
    if (!h->miniFat) return 0;
    int32_t e = h->fatEntriesPerSector;
    int32_t s = h->firstMiniFatSector;
    auto *raw = reinterpret_cast<unsigned char *>(h->miniFat);
    for (int32_t k = 0; k < h->miniFatSectorCount; ++k) {
        unsigned char *at = raw + static_cast<size_t>(k) * h->sectorSize;
        if (!readSector(h, s, at)) return 0;
        // Converts in place: each entry is read from the same four bytes it is written back to, so
        // no second buffer is needed.
        for (int32_t j = 0; j < e; ++j) h->miniFat[static_cast<size_t>(k) * e + j] = lGetLong(at + 4 * j);
        // If the chain ends too early, s is now a negative marker. The next readSector turns it
        // into an offset of about 2^32 sectors, where the read fails.
        s = lGetSect(h, s);
        if (s == -1) return 0;
    }
    h->miniFatEntryCount = static_cast<int32_t>(bytes / 4);
    return 1;
}

// Directory names become Shift_JIS; a unit without a code keeps its low byte.
// The field holds 31 bytes: longer names are cut on a character boundary,
// and only the 64 bytes of the name field are ever read.
void convertName(const unsigned char *entry, uint16_t nameLength, char *name) {
    // Zeroing all 32 bytes and writing at most 31 guarantees a terminator.
    std::memset(name, 0, 32);
    size_t units = nameLength / 2;
    if (units > 32) units = 32;
    size_t out = 0;
    for (size_t k = 0; k < units; ++k) {
        uint16_t unit = usGetShort(entry + 2 * k);
        if (unit == 0) break;
        uint16_t code = DMC_unicodetosjis(unit);
        if (code > 0xFF) {
            // A two-byte character needs both places: with 30 bytes used it is dropped whole
            // rather than split.
            if (out + 2 > 31) break;
            name[out++] = static_cast<char>(code >> 8);
            name[out++] = static_cast<char>(code & 0xFF);
        } else {
            if (out + 1 > 31) break;
            name[out++] = static_cast<char>(code ? code : (unit & 0xFF));
        }
    }
}

// Reads the directory in two passes: the first follows the chain to count sectors and size the
// array, the second reads the records. A record's place in h->dir equals its entry number in the
// file, which is what the sibling and child fields refer to.
int iBldDirInfo(DMC_2OLEHANDLE *h, int64_t fileSize) {
    int32_t first = h->firstDirSector;
    if (first < 0) return 0;
    // Count the chain: no more sectors than the file holds.
    int64_t limit = totalFatEntries(h) + 1;
    int64_t inFile = fileSize / h->sectorSize;
    if (inFile < limit) limit = inFile;
    int64_t sectors = 1;
    for (int32_t s = first;;) {
        int32_t n = lGetSect(h, s);
        if (n == -1) return 0;
        if (n < -1) break;
        if (n == s) return 0;
        if (++sectors > limit) return 0;
        s = n;
    }
    int32_t perSector = static_cast<int32_t>(h->sectorSize / kEntrySize);
    // With 512-byte sectors there are 4 records per sector, so a chain of 3 sectors gives 12
    // records.
    int64_t records = sectors * perSector;
    if (records > INT32_MAX) return 0;
    h->dirCount = static_cast<int32_t>(records);
    h->dir = static_cast<DMC_2OLEDIRINFO *>(std::calloc(static_cast<size_t>(records), sizeof(DMC_2OLEDIRINFO)));
    if (!h->dir) return 0;

    int32_t used = 0, sequence = 0, index = 0;
    unsigned char entry[kEntrySize];
    for (int32_t s = first;;) {
        if (!seekTo(h, sectorOffset(h, s))) return 0;
        bool parsing = true;
        for (int32_t j = 0; j < perSector; ++j) {
            if (readFile(h, entry, kEntrySize) != static_cast<size_t>(kEntrySize)) return 0;
            if (index >= h->dirCount) return 0;
            // The index advances for unused records as well. Skipping them would shift the later
            // ones and make the sibling and child numbers point to the wrong records.
            DMC_2OLEDIRINFO *r = &h->dir[index++];
            uint16_t nameLength = usGetShort(entry + 64);
            if (nameLength == 0) {
                // After a record without a name, the rest of this sector is only counted, not
                // parsed; parsing starts afresh with the next sector.
                parsing = false;
                continue;
            }
            used++;
            r->nameLength = nameLength;
            if (!parsing) continue;
            if (nameLength >= 128) return 0;
            convertName(entry, nameLength, r->name);
            r->objectType = entry[66];
            r->colour = entry[67];
            r->sequence = sequence++;
            r->leftSibling = lGetLong(entry + 68);
            r->rightSibling = lGetLong(entry + 72);
            r->child = lGetLong(entry + 76);
            // Stays -1 for storages, which have no data of their own; streams and the root get
            // their start sector below.
            r->startSector = -1;
            if (r->objectType == DMC_OLE_STORAGE || r->objectType == DMC_OLE_ROOT) {
                std::memcpy(r->classId, entry + 80, 16);
                r->stateBits = static_cast<uint32_t>(lGetLong(entry + 96));
                std::memcpy(r->created, entry + 100, 8);
                std::memcpy(r->modified, entry + 108, 8);
            }
            if (r->objectType == DMC_OLE_STREAM || r->objectType == DMC_OLE_ROOT) {
                r->startSector = lGetLong(entry + 116);
                r->size = static_cast<uint32_t>(lGetLong(entry + 120));
            }
            // The root entry's data is the container for all mini sectors, so its chain is where
            // small streams are found.
            if (r->objectType == DMC_OLE_ROOT) h->miniStreamStart = r->startSector;
        }
        int32_t n = lGetSect(h, s);
        if (n == -1) return 0;
        if (n == DMC_OLE_ENDOFCHAIN) break;
        s = n;
    }
    // The field is 16 bits wide: 70000 used entries are recorded as 65535.
    h->usedEntries = static_cast<uint16_t>(used > 0xFFFF ? 0xFFFF : used);
    return 1;
}

// Compares byte for byte, with case, against the converted Shift_JIS name. A name of 32 bytes or
// more matches nothing.
bool nameIs(const DMC_2OLEDIRINFO &r, const char *name) {
    return std::strncmp(r.name, name, sizeof(r.name)) == 0 && std::strlen(name) < sizeof(r.name);
}

// Storage lookup: preorder over the child's sibling tree (node, left subtree,
// right subtree), branches ending outside the used entries. Iterative with a
// visited set, so a cyclic tree ends instead of recursing forever.
int32_t btree(const DMC_2OLEHANDLE *h, int32_t root, const char *name) {
    int32_t used = h->usedEntries;
    if (used > h->dirCount) used = h->dirCount;
    std::vector<bool> seen(static_cast<size_t>(used));
    std::vector<int32_t> todo{root};
    while (!todo.empty()) {
        int32_t i = todo.back();
        todo.pop_back();
        // An index out of range or already seen only ends this branch; the search goes on with the
        // others. findStream is stricter.
        if (i < 0 || i >= used || seen[i]) continue;
        seen[i] = true;
        const DMC_2OLEDIRINFO &r = h->dir[i];
        if (nameIs(r, name)) return i;
        // The right sibling is pushed first so that the left one is popped first.
        todo.push_back(r.rightSibling);
        todo.push_back(r.leftSibling);
    }
    return -1;
}

// Stream lookup: the same order with a stack of at most 256 levels; an index
// outside the records fails the lookup.
int32_t findStream(const DMC_2OLEHANDLE *h, int32_t root, const char *name) {
    struct Level {
        int32_t node, left, right;
        int visiting;  // 0 none yet, 1 left, 2 right
    };
    std::vector<bool> seen(static_cast<size_t>(h->dirCount));
    Level stack[kStreamStackLimit];
    int depth = 0;
    auto enter = [&](int32_t i) -> int {  // 1 pushed, 0 skip, -1 fail, 2 found
        // -1 is the normal mark for no sibling, so it is skipped, while other indexes outside the
        // records abort the lookup.
        if (i == -1) return 0;
        if (i < 0 || i >= h->dirCount) return -1;
        if (seen[i]) return 0;
        // Marked before the name test, so a record reached again through a cycle is skipped and
        // the walk ends.
        seen[i] = true;
        if (nameIs(h->dir[i], name)) return 2;
        if (depth + 1 >= kStreamStackLimit) return -1;
        stack[depth++] = {i, h->dir[i].leftSibling, h->dir[i].rightSibling, 0};
        return 1;
    };
    int rc = enter(root);
    if (rc == 2) return root;
    if (rc < 0) return -1;
    while (depth > 0) {
        Level &top = stack[depth - 1];
        if (top.visiting == 2) {
            --depth;
            continue;
        }
        int32_t next = top.visiting == 0 ? top.left : top.right;
        // Advanced before entering the branch, so that on return to this level the other branch is
        // next. A value of 2 means both are done and the level is popped.
        top.visiting++;
        rc = enter(next);
        if (rc == 2) return next;
        if (rc < 0) return -1;
    }
    return -1;
}

// Splits one logical chain over two arrays at DMC_OLE_CHAIN_SPLIT. The caller must have allocated
// the part that index falls in.
void setChainEntry(DMC_2OLESTREAM *st, int64_t index, int32_t value) {
    if (index < DMC_OLE_CHAIN_SPLIT)
        st->chain[index] = value;
    else
        st->overflow[index - DMC_OLE_CHAIN_SPLIT] = value;
}

// Walks the stream's chain from start; with st set, stores it as well.
// Returns the chain length (without the terminator) or -1.
int64_t walkChain(const DMC_2OLEHANDLE *h, bool mini, int32_t start, DMC_2OLESTREAM *st) {
    // A stream that starts with an end marker has no sectors; its length is 0, which is not an
    // error.
    if (start == DMC_OLE_ENDOFCHAIN || start == DMC_OLE_FATSECT) return 0;
    // Bounds the walk, so a cycle running over several sectors is reported as -1 once the count
    // passes the table size.
    int64_t limit = mini ? h->miniFatEntryCount : totalFatEntries(h);
    int64_t length = 0;
    for (int32_t s = start;;) {
        int32_t n;
        if (mini) {
            // Each mini sector number is checked before it indexes the table. This also rejects a
            // negative marker other than the two accepted as the end below.
            if (s < 0 || s >= h->miniFatEntryCount) return -1;
            n = h->miniFat[s];
        } else {
            n = lGetSect(h, s);
            if (n == -1 || n == s) return -1;
        }
        if (st) setChainEntry(st, length, s);
        if (++length > limit) return -1;
        if (n == DMC_OLE_ENDOFCHAIN || n == DMC_OLE_FATSECT) break;
        s = n;
    }
    return length;
}

// Reads the entry from whichever array holds it. Since any int32_t could be a stored value, a
// missing entry is reported through ok and not through the result.
int32_t chainAt(const DMC_2OLESTREAM *st, int64_t index, bool *ok) {
    *ok = true;
    if (index < DMC_OLE_CHAIN_SPLIT) {
        if (index < st->chainLength) return st->chain[index];
    } else if (index - DMC_OLE_CHAIN_SPLIT < st->overflowLength) {
        return st->overflow[index - DMC_OLE_CHAIN_SPLIT];
    }
    *ok = false;
    return 0;
}

// Walks the chain twice, first to learn its length and then to store it, so the arrays are
// allocated once at their final size. On failure it returns 0 and leaves what it has allocated in
// st, where the caller's freeStream releases it.
int32_t iGetStreamChain(DMC_2OLESTREAM *st, const DMC_2OLEDIRINFO &r) {
    const DMC_2OLEHANDLE *h = st->handle;
    int64_t length = walkChain(h, st->mini, r.startSector, nullptr);
    if (length < 0) return 0;
    // One extra entry holds the end marker, so a seek to the very end still finds an entry. A
    // 1024-byte stream in 512-byte sectors has entries 0 and 1, and position 1024 maps to entry 2,
    // the marker.
    int64_t total = length + 1;
    if (total <= DMC_OLE_CHAIN_SPLIT) {
        st->chainLength = static_cast<int32_t>(total);
    } else {
        st->chainLength = DMC_OLE_CHAIN_SPLIT;
        st->overflowLength = static_cast<int32_t>(total - DMC_OLE_CHAIN_SPLIT);
        st->overflow = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * st->overflowLength));
        if (!st->overflow) return 0;
    }
    st->chain = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * st->chainLength));
    if (!st->chain) return 0;
    if (walkChain(h, st->mini, r.startSector, st) != length) return 0;
    setChainEntry(st, length, DMC_OLE_ENDOFCHAIN);
    if (st->mini && length > 0) {
        // Step along the mini stream's own chain once, as far as the highest
        // mini sector needs, instead of on every seek.
        int32_t highest = 0;
        bool ok;
        for (int64_t i = 0; i < length; ++i) {
            int32_t m = chainAt(st, i, &ok);
            if (m > highest) highest = m;
        }
        // Number of regular sectors the table must cover: with 8 mini sectors per sector and a
        // highest mini sector of 19, 19 / 8 + 1 = 3.
        int32_t need = static_cast<int32_t>(static_cast<uint32_t>(highest) / h->miniPerSector) + 1;
        st->miniHost = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * need));
        if (!st->miniHost) return 0;
        int32_t big = h->miniStreamStart;
        for (int32_t k = 0; k < need; ++k) {
            if (k > 0) big = lGetSect(h, big);
            if (big < 0) break;  // the mini stream ends: sectors past it fail
            st->miniHost[k] = big;
            st->miniHostLength = k + 1;
        }
    }
    return 1;
}

// Accepts a stream whose setup stopped halfway, since calloc left the unused pointers null.
void freeStream(DMC_2OLESTREAM *st) {
    std::free(st->miniHost);
    std::free(st->chain);
    std::free(st->overflow);
    std::free(st);
}

// Internal seek: positions the stream and the file; the position or -1.
int32_t DMC_2OLEseek(DMC_2OLESTREAM *st, int32_t offset, int origin) {
    int64_t target;
    switch (origin) {
    case 0: target = offset; break;
    case 1: target = static_cast<int64_t>(st->position) + offset; break;
    case 2: target = static_cast<int64_t>(st->size) + offset; break;
    default: return -1;
    }
    if (target < 0) target = 0;
    // Targets outside the stream are clamped, not refused: with size 1000, a seek to 5000 ends at
    // 1000.
    if (target > st->size) target = st->size;
    st->position = static_cast<int32_t>(target);
    const DMC_2OLEHANDLE *h = st->handle;
    uint32_t unit = st->mini ? h->miniSectorSize : h->sectorSize;
    bool ok;
    int32_t s = chainAt(st, target / unit, &ok);
    if (!ok) return -1;
    FILE *f = fileOf(h);
    // No sector lies at this position, so the file is placed at its end, where a read yields
    // nothing. This goes round seekTo, which is why the cached position is invalidated first.
    if (s == DMC_OLE_ENDOFCHAIN) {
        if (h->filePosition) *h->filePosition = -1;
        if (fseeko(f, 0, SEEK_END) != 0) return -1;
        return st->position;
    }
    int64_t fileOffset;
    if (!st->mini) {
        fileOffset = sectorOffset(h, s) + target % unit;
    } else {
        // A mini sector lies inside a regular sector of the mini stream. With 8 per sector and 64
        // bytes each, mini sector 19 is in host sector 2, at 3 * 64 = 192 bytes from its start. A
        // host sector missing from the table fails the seek.
        uint32_t k = static_cast<uint32_t>(s) / h->miniPerSector;
        if (s < 0 || k >= static_cast<uint32_t>(st->miniHostLength)) return -1;
        int32_t big = st->miniHost[k];
        fileOffset = sectorOffset(h, big) + static_cast<int64_t>(s % h->miniPerSector) * h->miniSectorSize +
                     target % unit;
    }
    if (!seekTo(h, fileOffset)) return -1;
    return st->position;
}

}  // namespace

extern "C" {

// Loads in order of dependence: header, FAT, then mini FAT and directory, whose chains are both
// followed through the FAT. Returns a handle placed at the root storage, or null with everything
// released. The caller ends it with DMC_2OLEclose.
DMC_2OLEHANDLE *DMC_2OLEopen(const char *path) {
    auto *h = static_cast<DMC_2OLEHANDLE *>(std::calloc(1, sizeof(DMC_2OLEHANDLE)));
    if (!h) return nullptr;
    h->file = DMC_FileOpen(path, "rb");
    if (!h->file) {
        std::free(h);
        return nullptr;
    }
    // A larger stdio buffer: sectors are read in sequence far more often than not.
    std::setvbuf(fileOf(h), nullptr, _IOFBF, 16 * 1024);
    h->filePosition = static_cast<int64_t *>(std::malloc(sizeof(int64_t)));
    if (h->filePosition) *h->filePosition = -1;
    auto fail = [h]() -> DMC_2OLEHANDLE * {
        freeTables(h);
        DMC_FileClose(h->file);
        std::free(h);
        return nullptr;
    };
    unsigned char hdr[kHeaderSize];
    if (DMC_FileRead(hdr, 1, kHeaderSize, h->file) != static_cast<size_t>(kHeaderSize)) return fail();
    if (!iParseHeader(h, hdr)) return fail();
    long fileSize = DMC_FileTellSize(h->file);
    if (fileSize < 0) return fail();
    // The header read and the size query did not go through the cache, so it is set by hand. It is
    // right because DMC_FileTellSize goes back to the position after the header.
    if (h->filePosition) *h->filePosition = kHeaderSize;
    // Every FAT and mini FAT sector is a sector of the file.
    if (static_cast<uint64_t>(static_cast<uint32_t>(h->fatSectorCount)) * h->sectorSize >
            static_cast<uint64_t>(fileSize) ||
        static_cast<uint64_t>(static_cast<uint32_t>(h->miniFatSectorCount)) * h->sectorSize >
            static_cast<uint64_t>(fileSize) ||
        h->sectorSize > static_cast<uint64_t>(fileSize))
        return fail();
    if (h->fatSectorCount > 0) {
        h->fatSectors = static_cast<uint8_t **>(std::calloc(static_cast<size_t>(h->fatSectorCount), sizeof(uint8_t *)));
        if (!h->fatSectors) return fail();
    }
    int ok = h->fatSectorCount <= kHeaderDifat ? iBldSmallFat(h, hdr) : iBldDIF_Fat(h, hdr);
    if (!ok) return fail();
    if (!iBldMiniFat(h)) return fail();
    if (!iBldDirInfo(h, fileSize)) return fail();
    int32_t root = -1;
    int32_t scan = h->usedEntries < h->dirCount ? h->usedEntries : h->dirCount;
    for (int32_t i = 0; i < scan; ++i) {
        if (std::strcmp(h->dir[i].name, "Root Entry") == 0 || h->dir[i].objectType == DMC_OLE_ROOT) {
            root = i;
            break;
        }
    }
    // A root without children has nothing to open, so such a file is refused.
    if (root < 0 || h->dir[root].child == -1) return fail();
    h->currentStorage = root;
    return h;
}

int DMC_2OLEclose(DMC_2OLEHANDLE *h) {
    // A storage handle shares its file's tables: freeing them here would
    // pull them from under the file handle.
    if (!h || h->parent) return 0;
    // openCount covers open streams and storages directly under this handle. While one is open
    // nothing is released and the handle stays valid.
    if (h->openCount != 0) return DMC_OLE_IN_USE;
    freeTables(h);
    DMC_FileClose(h->file);
    std::free(h);
    return 1;
}

// Returns a copy of the handle with the found entry as its current storage. File, tables and
// position cache are shared with the parent, not duplicated, so the parent must outlive it; the
// parent's openCount enforces this in DMC_2OLEclose and DMC_2OLEcloseStorage.
DMC_2OLEHANDLE *DMC_2OLEopenStorage(DMC_2OLEHANDLE *h, const char *name) {
    if (!h || !name) return nullptr;
    if (h->currentStorage < 0 || h->currentStorage >= h->dirCount) return nullptr;
    int32_t child = h->dir[h->currentStorage].child;
    if (child == -1) return nullptr;
    int32_t match = btree(h, child, name);
    if (match < 0) return nullptr;
    auto *s = static_cast<DMC_2OLEHANDLE *>(std::malloc(sizeof(DMC_2OLEHANDLE)));
    if (!s) return nullptr;
    *s = *h;
    s->openCount = 0;
    s->parent = h;
    s->currentStorage = match;
    h->openCount++;
    return s;
}

int DMC_2OLEcloseStorage(DMC_2OLEHANDLE *s) {
    if (!s || !s->parent) return 0;  // a file handle is closed with DMC_2OLEclose
    // Streams or storages opened through s still point to it, so it can't be freed before they are
    // closed.
    if (s->openCount > 0) return 0;
    if (s->parent) s->parent->openCount--;
    std::free(s);
    return 1;
}

// Finds the entry below the current storage, resolves its whole sector chain and places the stream
// at 0. The stream keeps a pointer to h, and is released with DMC_2OLEcloseStream.
DMC_2OLESTREAM *DMC_2OLEopenStream(DMC_2OLEHANDLE *h, const char *name) {
    if (!h || !name) return nullptr;
    if (h->currentStorage < 0 || h->currentStorage >= h->dirCount) return nullptr;
    int32_t child = h->dir[h->currentStorage].child;
    if (child == -1) return nullptr;
    int32_t match = findStream(h, child, name);
    if (match < 0) return nullptr;
    const DMC_2OLEDIRINFO &r = h->dir[match];
    if (r.objectType != DMC_OLE_STREAM) return nullptr;
    // Positions are 32-bit; no stream of a readable file is that large.
    if (r.size > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    auto *st = static_cast<DMC_2OLESTREAM *>(std::calloc(1, sizeof(DMC_2OLESTREAM)));
    if (!st) return nullptr;
    st->handle = h;
    st->size = static_cast<int32_t>(r.size);
    // Size alone decides where the data lives: with a cutoff of 4096, 4095 bytes are in mini
    // sectors and 4096 bytes in regular ones.
    st->mini = r.size < h->miniStreamCutoff ? 1 : 0;
    st->cursor = st->buffer;
    if (st->mini && h->miniStreamStart == -1) {
        freeStream(st);
        return nullptr;
    }
    if (!iGetStreamChain(st, r) || DMC_2OLEseek(st, 0, 0) < 0) {
        freeStream(st);
        return nullptr;
    }
    // Counted only after everything has succeeded, so the failure paths above have nothing to
    // undo.
    h->openCount++;
    return st;
}

int DMC_2OLEcloseStream(DMC_2OLESTREAM *st) {
    if (!st || !st->handle) return 0;
    st->handle->openCount--;
    freeStream(st);
    return 1;
}

// Reads directly from the file at st->position, without using the stream's buffer. Returns the
// bytes read, which may be fewer than asked for at the end of the stream or when a seek or read
// fails.
int32_t DMC_2OLEread(DMC_2OLESTREAM *st, void *buffer, int32_t count) {
    if (!st || !buffer || count <= 0) return 0;
    if (static_cast<int64_t>(st->position) + count >= st->size) count = st->size - st->position;
    if (count <= 0) return 0;
    const DMC_2OLEHANDLE *h = st->handle;
    uint32_t unit = st->mini ? h->miniSectorSize : h->sectorSize;
    auto *out = static_cast<unsigned char *>(buffer);
    int32_t total = 0;
    while (count > 0) {
        int32_t pos = st->position;
        if (DMC_2OLEseek(st, pos, 0) < 0) break;
        // The first chunk runs only to the end of the current unit: position 100 in a 512-byte
        // sector leaves 412 bytes.
        int32_t chunk = static_cast<int32_t>(unit - static_cast<uint32_t>(pos) % unit);
        if (!st->mini) {
            // Sectors that follow each other in the file are read in one go.
            int64_t index = pos / unit;
            bool ok;
            int32_t s = chainAt(st, index, &ok);
            while (chunk < count) {
                int32_t next = chainAt(st, ++index, &ok);
                // Extends the chunk while the next sector number is exactly one higher. The end
                // marker, a gap or the end of the chain stops it, and the outer loop seeks again.
                if (!ok || s < 0 || next != s + 1) break;
                s = next;
                chunk += static_cast<int32_t>(unit);
            }
        }
        if (chunk > count) chunk = count;
        size_t got = readFile(h, out, static_cast<size_t>(chunk));
        if (got == 0) break;
        // Advances by what was really read, so after a short read the next round continues at the
        // right byte.
        st->position = pos + static_cast<int32_t>(got);
        out += got;
        total += static_cast<int32_t>(got);
        count -= static_cast<int32_t>(got);
    }
    return total;
}

// Buffered reading on top of DMC_2OLEread. While data is buffered, st->position is the end of the
// buffered block, so the caller's place is position - buffered. DMC_2OLEseekStream relies on this
// too, so a direct DMC_2OLEread in between would upset both.
int32_t DMC_2OLEreadStream(DMC_2OLESTREAM *st, void *buffer, int32_t count) {
    if (!st || !buffer || count <= 0) return 0;
    auto *out = static_cast<unsigned char *>(buffer);
    int32_t copied = 0;
    while (copied < count) {
        if (st->buffered <= 0) {
            if (DMC_2OLEseek(st, st->position, 0) < 0) break;
            int32_t got = DMC_2OLEread(st, st->buffer, DMC_OLE_STREAM_BUFFER);
            st->cursor = st->buffer;
            st->buffered = 0;
            if (got <= 0) break;
            st->buffered = got;
        }
        int32_t n = count - copied;
        if (n > st->buffered) n = st->buffered;
        std::memcpy(out + copied, st->cursor, static_cast<size_t>(n));
        st->cursor += n;
        st->buffered -= n;
        copied += n;
    }
    return copied;
}

int32_t DMC_2OLEseekStream(DMC_2OLESTREAM *st, int32_t offset, int origin) {
    if (!st) return -1;
    // Relative seeks start from the caller's place, not from the file position, which is ahead by
    // the unread bytes.
    int64_t current = static_cast<int64_t>(st->position) - st->buffered;
    int64_t target;
    switch (origin) {
    case 0: target = offset; break;
    case 1: target = current + offset; break;
    case 2: target = static_cast<int64_t>(st->size) + offset; break;
    default: return -1;
    }
    int64_t filled = (st->cursor - st->buffer) + st->buffered;
    int64_t start = static_cast<int64_t>(st->position) - filled;
    // A target inside the buffered block only moves the cursor and needs no file access. With
    // position 1000 and 300 bytes loaded the block starts at 700; target 800 puts the cursor at
    // 100 and leaves 200 bytes.
    if (target >= start && target <= st->position) {
        st->cursor = st->buffer + (target - start);
        st->buffered = static_cast<int32_t>(st->position - target);
        return static_cast<int32_t>(target);
    }
    // The buffer no longer matches the new position and is dropped before the real seek, so the
    // next read refills it.
    st->buffered = 0;
    st->cursor = st->buffer;
    // The sum may exceed 32 bits, and the inner seek takes an int32_t. Limiting it here keeps the
    // direction, and the inner seek then clamps it to the stream.
    if (target < INT32_MIN) target = INT32_MIN;
    if (target > INT32_MAX) target = INT32_MAX;
    return DMC_2OLEseek(st, static_cast<int32_t>(target), 0);
}

// Copies the 16 bytes in file order for the storage the handle stands on.
int DMC_2OLEGetClassID(DMC_2OLEHANDLE *h, void *classId) {
    if (!h || !classId) return 0;
    if (h->currentStorage < 0 || h->currentStorage >= h->dirCount) return 0;
    std::memcpy(classId, h->dir[h->currentStorage].classId, 16);
    return 1;
}

}  // extern "C"
