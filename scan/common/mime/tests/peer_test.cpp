// Attachments decoded by this library against Python's email package and uudeview.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "kvmime.h"
#include "mime_test_util.h"

using namespace mimetest;

namespace {

// Drops a CR only before an LF, then all LFs at the end: "a\r\nb\r\n\r\n" becomes "a\nb". A lone
// CR stays and still counts as a difference.
std::string normalizeText(std::string s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
}

// One tab-separated manifest line from the Python peer, plus the bytes of the file it names.
struct PeerItem {
    std::string file, cte, name;
    bool attached;
    std::string data;
};

enum class Match { Exact, TrailingLineEnd, Text, None };

// Tries the strictest comparison over the whole list first, so an exact match late in the list
// wins over a looser one near its start. Names are not compared, and a part is not used up by a
// match: two peer items with equal bytes can both match the same part.
Match find(const std::vector<Extracted>& ours, const std::string& data) {
    for (const auto& e : ours)
        if (e.data == data) return Match::Exact;
    for (const auto& e : ours)
        if (e.data == data + "\r\n") return Match::TrailingLineEnd;
    for (const auto& e : ours)
        if (normalizeText(e.data) == normalizeText(data)) return Match::Text;
    return Match::None;
}

bool havePeers() {
    // The shell's own exit codes answer here; both tools must be present.
    return run("/usr/bin/python3 -c 'import email' >/dev/null 2>&1") == 0 &&
           run("command -v uudeview >/dev/null 2>&1") == 0;
}

}  // namespace

// The check runs one way: what a peer decoded must turn up among our parts, while a part that only
// we extracted is not reported. Differences are collected over the whole corpus, so one bad mail
// does not hide the next.
TEST(Peers, AttachmentsMatchPythonAndUudeview) {
    ASSERT_TRUE(havePeers()) << "python3 or uudeview missing: scripts/deps installs them";
    TempDir dir;
    setKVTempDir(0, dir.file("tmp").c_str());
    std::string script = sourceDir() + "/tests/peer_mail.py";
    std::string corpus = dir.file("corpus");
    ASSERT_EQ(0, run("/usr/bin/python3 " + shq(script) + " gen " + shq(corpus)));
    std::ostringstream report;
    int failures = 0, exact = 0, listed = 0;
    for (const auto& mailName : listDir(corpus)) {
        std::string mail = corpus + "/" + mailName;
        std::string work = dir.file("w_" + mailName);
        // Each decoder gets a directory of its own, so that listing uu later shows only what
        // uudeview wrote.
        ASSERT_EQ(0, run("mkdir -p " + shq(work + "/py") + " " + shq(work + "/uu") + " " + shq(work + "/ours")));
        auto ours = extractAll(mail, work + "/ours");

        ASSERT_EQ(0, run("/usr/bin/python3 " + shq(script) + " python " + shq(mail) + " " + shq(work + "/py")));
        std::ifstream man(work + "/py/manifest");
        std::string line;
        while (std::getline(man, line)) {
            if (line.empty()) continue;
            std::istringstream ls(line);
            PeerItem it;
            std::string att;
            std::getline(ls, it.file, '\t');
            std::getline(ls, it.cte, '\t');
            std::getline(ls, att, '\t');
            // The name is read last and up to the end of the line, so it may itself contain tabs.
            std::getline(ls, it.name);
            it.attached = att == "1";
            it.data = readFile(work + "/py/" + it.file);
            Match m = find(ours, it.data);
            std::string what = mailName + " python " + it.cte + " '" + it.name + "' (" +
                               std::to_string(it.data.size()) + " bytes)";
            bool holdsBlocks = it.data.find("begin ") != std::string::npos ||
                               it.data.find("(This file must be converted with BinHex") != std::string::npos;
            // Text that looks like a uuencode or BinHex block excuses a mismatch only if the part
            // was not base64 or quoted-printable; for those two encodings the peer did decode the
            // content.
            bool decodedByPeer = it.cte == "base64" || it.cte == "quoted-printable";
            // The order of the branches matters. An attached base64 part that matches only after
            // its line ends are normalized is a failure, because binary data has to agree byte for
            // byte; a 7bit part with the same result is merely listed.
            if (m == Match::Exact) {
                ++exact;
            } else if (!decodedByPeer && holdsBlocks) {
                report << "differs " << what << ": the peer keeps the uuencode/BinHex text that we decode\n";
                ++listed;
            } else if (m == Match::None || (it.attached && it.cte == "base64")) {
                report << "FAIL   " << what << ": not decoded alike\n";
                ++failures;
            } else {
                report << "differs " << what
                       << (m == Match::TrailingLineEnd
                               ? ": ours keeps the line end before the boundary\n"
                               : ": same text, other line ends\n");
                ++listed;
            }
        }

        // The exit code is not looked at. Only the files left behind count, and a mail from which
        // uudeview gets nothing adds no comparison.
        run("uudeview -i -o -q -p " + shq(work + "/uu/") + " " + shq(mail) + " >/dev/null 2>&1");
        for (const auto& f : listDir(work + "/uu")) {
            std::string data = readFile(work + "/uu/" + f);
            Match m = find(ours, data);
            std::string what = mailName + " uudeview '" + f + "' (" + std::to_string(data.size()) + " bytes)";
            if (m == Match::Exact) {
                ++exact;
            } else if (m == Match::TrailingLineEnd || m == Match::Text) {
                // No transfer encoding is known for these files, so a difference in line ends is
                // listed and never fails.
                report << "differs " << what << ": line ends only\n";
                ++listed;
            } else {
                report << "FAIL   " << what << ": not decoded alike\n";
                ++failures;
            }
        }
    }
    std::cout << "peer comparison: " << exact << " identical, " << listed << " listed differences, "
              << failures << " failures\n"
              << report.str();
    EXPECT_EQ(0, failures) << report.str();
    // Keeps the test from passing when the corpus or the manifests are empty and nothing was
    // compared.
    EXPECT_GT(exact, 20);
    setKVTempDir(0, "");
}

// The reverse direction: the same payload goes through our three encoders, and uudeview has to
// restore it.
TEST(Peers, UudeviewDecodesOurEncoders) {
    ASSERT_TRUE(havePeers()) << "uudeview missing: scripts/deps installs it";
    TempDir dir;
    std::string src = dir.file("payload.bin");
    std::string data;
    // The shifted term makes neighbouring 256-byte blocks differ: byte 0 is 0, byte 256 is 2. A
    // lost or repeated block therefore shows up.
    for (int i = 0; i < 70000; ++i) data += static_cast<char>((i * 31 + (i >> 7)) & 0xFF);
    // 0x90 is the run marker of BinHex 4.0, so these bytes need escaping, and a run of 600 does
    // not fit one count byte. The three q's add a short run at the very end.
    data += std::string(600, '\x90') + std::string(3, 'q');
    writeFile(src, data);
    std::string bh = dir.file("bh.txt"), uu = dir.file("uu.txt"), b64 = dir.file("b64.txt");
    ASSERT_EQ(0, encode_binhex4(src.c_str(), "payload.bin", bh.c_str()));
    encode_uu(src.c_str(), uu.c_str());
    // The argument is complete before writeFile truncates the file, which is why the same path can
    // be read and rewritten in one statement.
    writeFile(uu, "begin 644 payload.uu\r\n" + readFile(uu) + "end\r\n");
    EncodeBase64(src.c_str(), b64.c_str(), 1);
    writeFile(b64, "To: a@example.com\r\nMIME-Version: 1.0\r\nContent-Type: application/octet-stream; "
                   "name=\"payload.b64\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + readFile(b64));
    for (const auto& f : {bh, uu, b64}) {
        std::string out = dir.file("out_" + f.substr(f.rfind('/') + 1));
        ASSERT_EQ(0, run("mkdir -p " + shq(out) + " && uudeview -i -o -q -p " + shq(out + "/") + " " + shq(f) + " >/dev/null 2>&1"));
        auto files = listDir(out);
        ASSERT_EQ(1u, files.size()) << f;
        // Compared inside EXPECT_TRUE, so a mismatch prints the path and not 70603 bytes of binary
        // data.
        EXPECT_TRUE(readFile(out + "/" + files[0]) == data) << f;
    }
}
