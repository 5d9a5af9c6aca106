// A small compound-file writer for the tests: builds an image in memory from
// a tree of storages and streams, and tells where its structures landed so
// that tests can damage them on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cfbtest {

class Writer {
public:
    explicit Writer(int sectorShift = 9);

    static constexpr int kRoot = 0;
    int addStorage(int parent, const std::u16string &name);
    int addStream(int parent, const std::u16string &name, std::string data);
    // A free directory slot at this point of the directory order.
    int addUnused();
    void setClassId(int id, const std::string &clsid16);
    void setMiniCutoff(uint32_t cutoff) { cutoff_ = cutoff; }
    // At least this many FAT sectors (the extra ones hold free entries).
    void setMinFatSectors(int n) { minFat_ = n; }

    std::string build();

    // Layout of the last build.
    uint32_t sectorSize() const { return ssz_; }
    int64_t sectorOffset(int32_t s) const { return int64_t(s + 1) * ssz_; }
    int64_t dirEntryOffset(int id) const;
    int64_t fatEntryOffset(int32_t sector) const;
    int64_t miniFatEntryOffset(int32_t miniSector) const;
    int32_t startSector(int id) const { return nodes_[id].start; }
    const std::vector<int32_t> &dirSectors() const { return dirSectors_; }
    const std::vector<int32_t> &fatSectors() const { return fatSectors_; }
    const std::vector<int32_t> &difatSectors() const { return difatSectors_; }
    int32_t miniStreamStart() const { return nodes_[0].start; }

private:
    struct Node {
        std::u16string name;
        int type = 0;  // 0 unused, 1 storage, 2 stream, 5 root
        std::string data;
        std::vector<int> kids;
        std::string clsid = std::string(16, '\0');
        int32_t left = -1, right = -1, child = -1;
        int32_t start = -2;
        bool mini = false;
    };
    int32_t buildTree(std::vector<int> kids);

    int shift_;
    uint32_t ssz_;
    uint32_t cutoff_ = 4096;
    int minFat_ = 0;
    std::vector<Node> nodes_;
    std::vector<int32_t> dirSectors_, fatSectors_, difatSectors_, miniFatSectors_;
};

void putLE32(std::string &image, int64_t offset, uint32_t value);
void putLE16(std::string &image, int64_t offset, uint16_t value);
uint32_t getLE32(const std::string &image, int64_t offset);
// Writes the image to dir/name and returns the path.
std::string writeFile(const std::string &dir, const std::string &name, const std::string &image);
// The whole file ("" where it cannot be read).
std::string readFile(const std::string &path);
// A fresh private directory for one test.
std::string makeTempDir();
void removeTree(const std::string &dir);
// The Shift_JIS form of a UTF-16 name as the reader keeps it.
std::string sjisName(const std::u16string &name);

}  // namespace cfbtest
