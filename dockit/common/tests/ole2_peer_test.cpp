// Every stream of real office files, and of large-sector and DIFAT files
// from the test writer, read byte for byte as the peer reader (olefile,
// run through Debian's python3) reads them.
#include "dxcomm/dmc_ole2.h"

#include "cfb_writer.h"
#include "ole2_walk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A non-empty KIVO_SRC in the environment wins over the source root compiled in, so a test binary
// can run against a tree that has moved. An empty value counts as unset.
std::string srcDir() {
    const char *s = std::getenv("KIVO_SRC");
    return s && *s ? s : DXCOMM_SOURCE_ROOT;
}

// Takes four hex digits per UTF-16 unit, low byte first, so "4100" becomes U+0041 and "8765"
// becomes U+6587. A tail of fewer than four digits is dropped.
std::u16string fromHex(const std::string &hex) {
    std::u16string out;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4) {
        unsigned lo = unsigned(std::stoul(hex.substr(i, 2), nullptr, 16));
        unsigned hi = unsigned(std::stoul(hex.substr(i + 2, 2), nullptr, 16));
        out += char16_t(lo | (hi << 8));
    }
    return out;
}

struct PeerStream {
    std::vector<std::string> names;  // Shift_JIS form
    std::string data;
};

// The script leaves one manifest line per stream in out, holding number, path and size split by
// tabs, and the bytes themselves in a file named s plus the number. Names are hex within the path,
// so a control unit, tab or slash in a name cannot upset the splitting.
std::vector<PeerStream> peerDump(const std::string &file, const std::string &out) {
    std::string cmd = "/usr/bin/python3 '" + srcDir() + "/dockit/common/tests/peer/olefile_dump.py' '" + file +
                      "' '" + out + "'";
    int rc = std::system(cmd.c_str());
    // gtest's ASSERT macros need a function that returns void, so a failed run is recorded here
    // and parsing goes on.
    EXPECT_EQ(rc, 0) << cmd << " (needs python3-olefile)";
    std::vector<PeerStream> streams;
    std::istringstream manifest(cfbtest::readFile(out + "/manifest"));
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string n, path, size;
        std::getline(fields, n, '\t');
        std::getline(fields, path, '\t');
        std::getline(fields, size, '\t');
        PeerStream s;
        std::istringstream parts(path);
        std::string part;
        while (std::getline(parts, part, '/')) s.names.push_back(cfbtest::sjisName(fromHex(part)));
        s.data = cfbtest::readFile(out + "/s" + n);
        // Checks the dump against its own manifest first, so a short file is not taken for a
        // difference in the reader under test.
        EXPECT_EQ(s.data.size(), std::stoul(size));
        streams.push_back(std::move(s));
    }
    return streams;
}

// Opens the path through the storages and reads the stream whole.
bool readByPath(DMC_2OLEHANDLE *h, const std::vector<std::string> &names, std::string *data) {
    std::vector<DMC_2OLEHANDLE *> opened;
    DMC_2OLEHANDLE *cur = h;
    bool ok = true;
    // The last name is the stream and the ones before it are storages. A single name skips this
    // loop and is opened straight from h.
    for (size_t i = 0; i + 1 < names.size() && ok; ++i) {
        cur = DMC_2OLEopenStorage(cur, names[i].c_str());
        ok = cur != nullptr;
        if (ok) opened.push_back(cur);
    }
    if (ok) {
        DMC_2OLESTREAM *st = DMC_2OLEopenStream(cur, names.back().c_str());
        ok = st != nullptr;
        if (ok) {
            *data = ole2walk::readAll(st);
            DMC_2OLEcloseStream(st);
        }
    }
    // Innermost storage first, because a storage refuses to close while something below it is
    // open. This runs after a failed open too, and h stays with the caller.
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) EXPECT_EQ(DMC_2OLEcloseStorage(*it), 1);
    return ok;
}

void compareWithPeer(const std::string &file) {
    SCOPED_TRACE(file);
    std::string out = cfbtest::makeTempDir();
    std::vector<PeerStream> peer = peerDump(file, out);
    cfbtest::removeTree(out);
    // With no peer streams the loop below would have nothing to compare.
    ASSERT_FALSE(peer.empty());

    DMC_2OLEHANDLE *h = DMC_2OLEopen(file.c_str());
    ASSERT_NE(h, nullptr);
    std::map<std::string, std::string> byPath;
    for (const PeerStream &s : peer) {
        std::string joined;
        for (const auto &n : s.names) joined += (joined.empty() ? "" : "/") + n;
        std::string data;
        ASSERT_TRUE(readByPath(h, s.names, &data)) << joined;
        EXPECT_EQ(data.size(), s.data.size()) << joined;
        // EXPECT_TRUE on the comparison keeps kilobytes of binary data out of a failure message.
        EXPECT_TRUE(data == s.data) << joined;
        byPath[joined] = s.data;
    }
    // Our own walk finds the same streams and nothing else.
    std::vector<ole2walk::Stream> ours;
    ole2walk::walk(h, "", &ours);
    // Equal counts, together with the lookup of each path below, rule out extra streams as well as
    // lost ones.
    EXPECT_EQ(ours.size(), peer.size());
    for (const auto &s : ours) {
        auto it = byPath.find(s.path);
        ASSERT_NE(it, byPath.end()) << s.path;
        EXPECT_TRUE(it->second == s.data) << s.path;
    }
    EXPECT_EQ(DMC_2OLEclose(h), 1);
}

TEST(Ole2Peer, OfficeFilesFromTheFixtures) {
    for (const char *name : {"sample.doc", "sample.xls", "sample.ppt"})
        compareWithPeer(srcDir() + "/dockit/common/tests/fixtures/" + name);
}

TEST(Ole2Peer, WriterFilesWithLargeSectorsAndDifat) {
    std::string dir = cfbtest::makeTempDir();
    std::string big(30000, '\0');
    // The i / 256 term shifts the pattern from block to block. Byte 0 is 0 and byte 512 is 2, so
    // 512-byte sectors read in the wrong order do not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 256);
    for (int shift : {9, 12}) {
        cfbtest::Writer w(shift);
        int s = w.addStorage(cfbtest::Writer::kRoot, u"\u6587\u66F8");
        w.addStream(s, u"Data", big);
        w.addStream(s, u"\u0005SummaryInformation", big.substr(0, 700));
        // 4096 bytes is the first size kept in regular sectors, and the 4095 bytes of the next
        // stream still go to the mini stream.
        w.addStream(cfbtest::Writer::kRoot, u"Edge", big.substr(0, 4096));
        w.addStream(cfbtest::Writer::kRoot, u"Edge-1", big.substr(0, 4095));
        // The header has room for 109 FAT sector numbers. The other 151 need two DIFAT sectors, as
        // a 512-byte one holds 127.
        if (shift == 9) w.setMinFatSectors(260);
        compareWithPeer(cfbtest::writeFile(dir, "w" + std::to_string(shift) + ".cfb", w.build()));
    }
    cfbtest::removeTree(dir);
}

}  // namespace
