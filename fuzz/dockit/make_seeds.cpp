// Writes the writer-made seeds of corpus/ole2 (the office seeds are copies of
// the test fixtures): ole2_fuzz_seeds DIR
#include "cfb_writer.h"
#include <string>
using namespace cfbtest;
// Builds four compound files in memory, each in its own Writer, and writes them into the directory
// given as the first argument, which must be present.
int main(int, char **argv) {
    std::string out = argv[1];
    {
        Writer w;
        int s = w.addStorage(Writer::kRoot, u"ObjectPool");
        int t = w.addStorage(s, u"_1");
        w.addStream(t, u"\u0001Ole", std::string(20, 'o'));
        w.addStream(t, u"Contents", std::string(5000, 'c'));
        w.addStream(Writer::kRoot, u"\u0005SummaryInformation", std::string(200, 's'));
        w.addStream(Writer::kRoot, u"WordDocument", std::string(4096, 'w'));
        // 4095 and 4096 bytes sit on either side of the format's usual cutoff, below which a
        // stream is kept in the mini stream.
        w.addStream(Writer::kRoot, u"1Table", std::string(4095, 't'));
        writeFile(out, "storages.cfb", w.build());
    }
    {
        // The argument is a sector shift: 1 << 12 gives 4096-byte sectors.
        Writer w(12);
        w.addStream(Writer::kRoot, u"Big", std::string(9000, 'b'));
        w.addStream(Writer::kRoot, u"Mini", std::string(100, 'm'));
        writeFile(out, "sector4096.cfb", w.build());
    }
    {
        Writer w;
        w.addStream(Writer::kRoot, u"S", std::string(600, 's'));
        // The header has room for 109 FAT sector numbers, so 112 forces the rest into a DIFAT
        // sector.
        w.setMinFatSectors(112);
        writeFile(out, "difat.cfb", w.build());
    }
    {
        Writer w;
        for (char16_t c = u'A'; c <= u'F'; ++c) w.addStream(Writer::kRoot, std::u16string(1, c), std::string(70, char(c)));
        std::string img = w.build();
        // Offset 72 of a directory entry holds its right sibling, so each of the six entries
        // becomes its own sibling and a tree walk without cycle detection would not end.
        for (int id = 1; id <= 6; ++id) putLE32(img, w.dirEntryOffset(id) + 72, uint32_t(id));
        writeFile(out, "cyclic.cfb", img);
    }
}
