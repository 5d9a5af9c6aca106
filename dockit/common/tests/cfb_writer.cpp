/*
 * Builds a compound file image in memory from a tree of storages and streams, with helpers for
 * little-endian fields, temporary files and Shift-JIS names. Adding a node returns its id, which
 * indexes nodes_ and is also its directory entry number. build first allots every sector, in the
 * order streams, mini stream, mini FAT, directory, FAT, DIFAT, and only then writes bytes, because
 * the header and tables need the final sector numbers. The entry offset functions use the sector
 * lists that build fills, so call them after it; with putLE32 they let a test change a single
 * field of the image.
 */
#include "cfb_writer.h"

#include "dxcomm/dmc_ucs2.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <ftw.h>
#include <unistd.h>

namespace cfbtest {

namespace {

// Marks that stand in a table where a sector number would: free, end of chain, sector used by the
// FAT, sector used by the DIFAT. kEnd is also the start value of an empty stream.
const uint32_t kFree = 0xFFFFFFFFu, kEnd = 0xFFFFFFFEu, kFatSect = 0xFFFFFFFDu, kDifSect = 0xFFFFFFFCu;

// Folds a to z only; other characters compare by their code unit.
char16_t upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

// Directory order of a compound file: the shorter name comes first whatever its letters, so "B"
// precedes "aa", and only equal lengths are compared by folded letters. Names that differ just in
// ASCII case count as equal.
bool lessName(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return upper(a[i]) < upper(b[i]);
    }
    return false;
}

// Rounds up: 513 bytes in sectors of 512 give 2, and 0 bytes give 0.
uint32_t ceilDiv(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

}  // namespace

// Overwrites in place, so the image must already reach offset + 4.
void putLE32(std::string &image, int64_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = char((value >> (8 * i)) & 0xFF);
}

void putLE16(std::string &image, int64_t offset, uint16_t value) {
    image[offset] = char(value & 0xFF);
    image[offset + 1] = char(value >> 8);
}

uint32_t getLE32(const std::string &image, int64_t offset) {
    uint32_t v = 0;
    // Without the uint8_t cast a byte of 0x80 or more could be sign-extended and set all the
    // higher bits.
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(image[offset + i])) << (8 * i);
    return v;
}

// A shift of 9 gives sectors of 512 bytes, 12 gives 4096. The root is node 0, so 0 is the parent
// id for top-level entries.
Writer::Writer(int sectorShift) : shift_(sectorShift), ssz_(1u << sectorShift) {
    Node root;
    root.name = u"Root Entry";
    root.type = 5;
    nodes_.push_back(root);
}

int Writer::addStorage(int parent, const std::u16string &name) {
    Node n;
    n.name = name;
    n.type = 1;
    nodes_.push_back(n);
    int id = int(nodes_.size()) - 1;
    // The parent is reached by index after the push_back, which may have moved the nodes in
    // memory.
    nodes_[parent].kids.push_back(id);
    return id;
}

int Writer::addStream(int parent, const std::u16string &name, std::string data) {
    Node n;
    n.name = name;
    n.type = 2;
    n.data = std::move(data);
    nodes_.push_back(n);
    int id = int(nodes_.size()) - 1;
    nodes_[parent].kids.push_back(id);
    return id;
}

// Takes an id, and so a directory slot, but joins no parent's kids, so no tree link leads to it.
int Writer::addUnused() {
    nodes_.push_back(Node());
    return int(nodes_.size()) - 1;
}

void Writer::setClassId(int id, const std::string &clsid16) { nodes_[id].clsid = clsid16; }

// Turns a sorted list of siblings into a balanced binary tree and returns its top. With four kids
// the third is the top, the second hangs left of it with the first below, and the fourth hangs
// right. An empty list gives -1, which is written as 0xFFFFFFFF, the mark for no link.
int32_t Writer::buildTree(std::vector<int> kids) {
    if (kids.empty()) return -1;
    size_t mid = kids.size() / 2;
    int node = kids[mid];
    nodes_[node].left = buildTree(std::vector<int>(kids.begin(), kids.begin() + mid));
    nodes_[node].right = buildTree(std::vector<int>(kids.begin() + mid + 1, kids.end()));
    return node;
}

int64_t Writer::dirEntryOffset(int id) const {
    uint32_t per = ssz_ / 128;
    // With 512-byte sectors there are 4 entries in each, so id 5 is the second entry of the second
    // directory sector.
    return sectorOffset(dirSectors_[id / per]) + int64_t(id % per) * 128;
}

int64_t Writer::fatEntryOffset(int32_t sector) const {
    uint32_t e = ssz_ / 4;
    // With 512-byte sectors each FAT sector covers 128 sectors, so sector 130 is found 8 bytes
    // into the second one.
    return sectorOffset(fatSectors_[sector / e]) + int64_t(sector % e) * 4;
}

int64_t Writer::miniFatEntryOffset(int32_t miniSector) const {
    uint32_t e = ssz_ / 4;
    return sectorOffset(miniFatSectors_[miniSector / e]) + int64_t(miniSector % e) * 4;
}

std::string Writer::build() {
    const uint32_t e = ssz_ / 4;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].type == 1 || nodes_[i].type == 5) {
            std::vector<int> kids = nodes_[i].kids;
            // buildTree keeps the order it is given, so the sort is what makes a search by name
            // work.
            std::sort(kids.begin(), kids.end(),
                      [this](int a, int b) { return lessName(nodes_[a].name, nodes_[b].name); });
            nodes_[i].child = buildTree(kids);
        }
    }

    std::vector<uint32_t> fat;  // grows as sectors are allocated
    auto allocChain = [&](uint32_t count) -> int32_t {
        if (count == 0) return int32_t(kEnd);
        int32_t first = int32_t(fat.size());
        // Chains are always contiguous: 3 sectors starting at 10 get the entries 11, 12 and kEnd.
        // The sector lists and writeChain count on this when they add an index to the first
        // sector.
        for (uint32_t i = 0; i < count; ++i) fat.push_back(i + 1 < count ? uint32_t(first) + i + 1 : kEnd);
        return first;
    };

    // Regular streams, then the mini stream.
    std::string mini;
    std::vector<uint32_t> minifat;
    for (auto &n : nodes_) {
        if (n.type != 2) continue;
        // A stream of exactly cutoff_ bytes goes to regular sectors; only shorter ones go to the
        // mini stream.
        n.mini = n.data.size() < cutoff_;
        if (n.data.empty()) {
            n.start = int32_t(kEnd);
        } else if (!n.mini) {
            n.start = allocChain(ceilDiv(n.data.size(), ssz_));
        } else {
            // Mini sectors are 64 bytes, so a stream of 100 bytes takes two.
            uint32_t count = ceilDiv(n.data.size(), 64);
            n.start = int32_t(minifat.size());
            for (uint32_t i = 0; i < count; ++i)
                minifat.push_back(i + 1 < count ? uint32_t(n.start) + i + 1 : kEnd);
            mini += n.data;
            // Padding to whole mini sectors keeps the data of mini sector k at byte k * 64 for the
            // next stream.
            mini.resize(minifat.size() * 64, '\0');
        }
    }
    // The root entry owns the mini stream, which itself lies in regular sectors.
    nodes_[0].start = mini.empty() ? int32_t(kEnd) : allocChain(ceilDiv(mini.size(), ssz_));
    int32_t miniFatStart = allocChain(ceilDiv(minifat.size() * 4, ssz_));
    uint32_t miniFatCount = ceilDiv(minifat.size() * 4, ssz_);
    miniFatSectors_.clear();
    for (uint32_t i = 0; i < miniFatCount; ++i) miniFatSectors_.push_back(miniFatStart + int32_t(i));
    uint32_t dirCount = ceilDiv(nodes_.size() * 128, ssz_);
    int32_t dirStart = allocChain(dirCount);
    dirSectors_.clear();
    for (uint32_t i = 0; i < dirCount; ++i) dirSectors_.push_back(dirStart + int32_t(i));

    uint32_t data = uint32_t(fat.size());
    // The FAT must also describe its own sectors and those of the DIFAT, so its size depends on
    // itself, and nf grows until everything fits. With 128 entries per sector, 127 data sectors
    // need one FAT sector, but 128 need two, as 128 + 1 exceeds 128.
    uint32_t nf = std::max<uint32_t>(1, uint32_t(minFat_)), nd = 0;
    for (;;) {
        // The header lists 109 FAT sectors. Each DIFAT sector lists e - 1 more and keeps its last
        // slot for the link to the next.
        nd = nf > 109 ? ceilDiv(nf - 109, e - 1) : 0;
        if (uint64_t(nf) * e >= data + nf + nd) break;
        ++nf;
    }
    fatSectors_.clear();
    difatSectors_.clear();
    for (uint32_t i = 0; i < nf; ++i) {
        fatSectors_.push_back(int32_t(fat.size()));
        fat.push_back(kFatSect);
    }
    for (uint32_t i = 0; i < nd; ++i) {
        difatSectors_.push_back(int32_t(fat.size()));
        fat.push_back(kDifSect);
    }
    // Taken before the padding below: the free entries that fill up the last FAT sector have no
    // sector in the image.
    uint32_t total = uint32_t(fat.size());
    fat.resize(size_t(nf) * e, kFree);

    // One sector more than allotted, because the header takes up the first.
    std::string image(size_t(total + 1) * ssz_, '\0');
    // Header.
    const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i) image[i] = char(sig[i]);
    putLE16(image, 24, 0x3E);
    putLE16(image, 26, shift_ == 12 ? 4 : 3);
    putLE16(image, 28, 0xFFFE);
    putLE16(image, 30, uint16_t(shift_));
    // The mini sector shift: 1 << 6 is the 64 used above.
    putLE16(image, 32, 6);
    // The count of directory sectors is stored only with 4096-byte sectors; the older layout
    // requires 0 here.
    putLE32(image, 40, shift_ == 12 ? dirCount : 0);
    putLE32(image, 44, nf);
    putLE32(image, 48, uint32_t(dirStart));
    putLE32(image, 56, cutoff_);
    putLE32(image, 60, miniFatCount ? uint32_t(miniFatStart) : kEnd);
    putLE32(image, 64, miniFatCount);
    putLE32(image, 68, nd ? uint32_t(difatSectors_[0]) : kEnd);
    putLE32(image, 72, nd);
    for (uint32_t i = 0; i < 109; ++i) putLE32(image, 76 + 4 * i, i < nf ? uint32_t(fatSectors_[i]) : kFree);
    // DIFAT sectors.
    uint32_t nextFat = 109;
    for (uint32_t d = 0; d < nd; ++d) {
        int64_t off = sectorOffset(difatSectors_[d]);
        for (uint32_t k = 0; k < e - 1; ++k)
            putLE32(image, off + 4 * k, nextFat < nf ? uint32_t(fatSectors_[nextFat++]) : kFree);
        putLE32(image, off + 4 * (e - 1), d + 1 < nd ? uint32_t(difatSectors_[d + 1]) : kEnd);
    }
    // FAT.
    for (uint32_t i = 0; i < nf; ++i)
        for (uint32_t k = 0; k < e; ++k) putLE32(image, sectorOffset(fatSectors_[i]) + 4 * k, fat[i * e + k]);
    // Mini FAT.
    for (size_t i = 0; i < size_t(miniFatCount) * e; ++i)
        putLE32(image, sectorOffset(miniFatStart + int32_t(i / e)) + 4 * (i % e), i < minifat.size() ? minifat[i] : kFree);
    // Stream data.
    auto writeChain = [&](int32_t start, const std::string &bytes) {
        // The last piece may be short. Replacing n bytes by n bytes keeps the image length, and
        // the rest of the sector stays zero.
        for (size_t i = 0; i < bytes.size(); i += ssz_) {
            size_t n = std::min<size_t>(ssz_, bytes.size() - i);
            image.replace(size_t(sectorOffset(start + int32_t(i / ssz_))), n, bytes, i, n);
        }
    };
    for (auto &n : nodes_)
        if (n.type == 2 && !n.mini && !n.data.empty()) writeChain(n.start, n.data);
    if (!mini.empty()) writeChain(nodes_[0].start, mini);
    // Directory.
    for (size_t id = 0; id < dirCount * (ssz_ / 128); ++id) {
        int64_t off = sectorOffset(dirStart + int32_t(id / (ssz_ / 128))) + int64_t(id % (ssz_ / 128)) * 128;
        putLE32(image, off + 68, kFree);
        putLE32(image, off + 72, kFree);
        putLE32(image, off + 76, kFree);
        if (id >= nodes_.size() || nodes_[id].type == 0) continue;
        const Node &n = nodes_[id];
        // The name field has 64 bytes, so 31 units and a terminator fit. The length counts the
        // terminator and is in bytes: "Root Entry" gives 22.
        size_t units = std::min<size_t>(n.name.size(), 31);
        for (size_t k = 0; k < units; ++k) putLE16(image, off + 2 * k, uint16_t(n.name[k]));
        putLE16(image, off + 64, uint16_t((units + 1) * 2));
        image[off + 66] = char(n.type);
        image[off + 67] = 1;
        putLE32(image, off + 68, uint32_t(n.left));
        putLE32(image, off + 72, uint32_t(n.right));
        putLE32(image, off + 76, uint32_t(n.child));
        // clsid has to be exactly 16 bytes here, as any other length would shift everything after
        // it.
        if (n.type != 2) image.replace(size_t(off + 80), 16, n.clsid);
        putLE32(image, off + 116, uint32_t(n.start));
        // For the root this is the size of the mini stream with its padding.
        uint32_t size = n.type == 5 ? uint32_t(mini.size()) : uint32_t(n.data.size());
        putLE32(image, off + 120, n.type == 1 ? 0 : size);
        // Replaces the start written above, since a storage has no data of its own.
        if (n.type == 1) putLE32(image, off + 116, 0);
    }
    return image;
}

std::string writeFile(const std::string &dir, const std::string &name, const std::string &image) {
    std::string path = dir + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(image.data(), std::streamsize(image.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string makeTempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/dxcomm-test-XXXXXX";
    // mkdtemp writes the unique name over the X characters in templ itself.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    return templ;
}

void removeTree(const std::string &dir) {
    // FTW_DEPTH visits the contents before their directory, which remove needs to find empty.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Stops at the first NUL. Codes above 0xFF are written as two bytes, high byte first.
std::string sjisName(const std::u16string &name) {
    std::string out;
    for (char16_t u : name) {
        if (u == 0) break;
        uint16_t c = DMC_unicodetosjis(u);
        if (c > 0xFF) {
            out += char(c >> 8);
            out += char(c & 0xFF);
        } else {
            // When the conversion gives 0, the low byte of the character is used instead, so
            // U+0141 would come out as 41.
            out += char(c ? c : (u & 0xFF));
        }
    }
    return out;
}

}  // namespace cfbtest
