/*
 * Feeds malformed and oversized mails through a whole cycle of detecting, opening, extracting,
 * deleting, assembling and closing. The helper churn runs the cycle and returns the part count, or
 * -1 when the mail cannot be opened. Most expectations are bounds on that count, as the point is
 * that the library gets through the input. The fixture adds checks on leftover files and running
 * time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kvmime.h"
#include "mime_test_util.h"

using namespace mimetest;

namespace {

// Opens, extracts every part, assembles and closes; returns the part count.
int churn(const TempDir& dir, const std::string& text) {
    std::string m = dir.file("bad.eml");
    writeFile(m, text);
    int kind = KV_IS_SMTPMail(m.c_str(), nullptr, 0);
    KV_IS_SMTPMail(nullptr, text.data(), static_cast<long>(text.size()));
    // A mail that was not recognised is opened as kind 1, so that the parser still gets to see it.
    KV_MAILFILE* h = KV_bOpen(m.c_str(), kind ? kind : 1);
    if (!h) return -1;
    int n = KV_nCountAttachments(h);
    for (int i = 0; i < n; ++i) {
        std::string t = dir.file("bad.part");
        KV_bExtract(h, i, t.c_str(), nullptr);
    }
    // Deleting comes after the extraction, so that assembling runs on a mail with a part removed.
    if (n > 0) KV_bDelete(h, 0);
    std::string out = dir.file("bad.out");
    KV_bAssemble(h, out.c_str());
    KV_bClose(h);
    return n;
}

class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        setKVTempDir(0, dir.file("tmp").c_str());
        start = std::chrono::steady_clock::now();
    }
    void TearDown() override {
        // churn has closed its mail by now, so a file still in this directory was left behind by
        // the library.
        EXPECT_TRUE(listDir(dir.file("tmp")).empty()) << "temporary files left";
        setKVTempDir(0, "");
        auto took = std::chrono::steady_clock::now() - start;
        // The limit covers the whole test body, including those that call churn many times.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 20);
    }
    TempDir dir;
    std::chrono::steady_clock::time_point start;
};

}  // namespace

TEST_F(BadInput, UnterminatedBoundaries) {
    std::string m = "To: x@example.com\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
                    "Content-Type: application/octet-stream; name=a\nContent-Transfer-Encoding: base64\n\n"
                    "QUJD\nQUJD\n";
    EXPECT_EQ(1, churn(dir, m));
    EXPECT_GE(churn(dir, "To: x@example.com\nContent-Type: multipart/mixed; boundary=\"\n\n--\n--\n"), 0);
    EXPECT_GE(churn(dir, "To: x@example.com\nContent-Type: multipart/mixed; boundary=\n\n--\nx\n"), 0);
}

TEST_F(BadInput, TenThousandNestedParts) {
    std::string m = "To: x@example.com\nContent-Type: multipart/mixed; boundary=b0\n\n";
    for (int i = 0; i < 10000; ++i)
        m += "--b" + std::to_string(i) + "\nContent-Type: multipart/mixed; boundary=b" +
             std::to_string(i + 1) + "\n\n";
    m += "--b10000\nContent-Type: application/octet-stream; name=deep\n"
         "Content-Transfer-Encoding: base64\n\nREVFUA==\n";
    for (int i = 10000; i >= 0; --i) m += "--b" + std::to_string(i) + "--\n";
    int n = churn(dir, m);
    // The mail nests 10001 multiparts, yet at most three parts may be reported.
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3);
}

TEST_F(BadInput, ManySiblingParts) {
    std::string m = "To: x@example.com\nContent-Type: multipart/mixed; boundary=s\n\n";
    for (int i = 0; i < 2000; ++i) m += "--s\nContent-Type: text/plain\n\nx\n";
    m += "--s--\n";
    EXPECT_EQ(2000, churn(dir, m));
}

TEST_F(BadInput, MegabyteHeaderLine) {
    std::string m = "To: x@example.com\nSubject: " + std::string(1 << 20, 'A') +
                    "\nContent-Type: multipart/mixed; boundary=" + std::string(100000, 'B') + "\n\n";
    EXPECT_GE(churn(dir, m), 0);
    std::string m2 = "To: x@example.com\nContent-Type: multipart/mixed; boundary=q\n\n--q\n"
                     "Content-Type: application/octet-stream; name=\"" +
                     std::string(1 << 20, 'N') + "\"\nContent-Transfer-Encoding: base64\n\nQUJD\n--q--\n";
    EXPECT_GE(churn(dir, m2), 1);
}

TEST_F(BadInput, Base64OddLengthsAndBinaryJunk) {
    std::string head = "To: x@example.com\nContent-Type: multipart/mixed; boundary=q\n\n--q\n"
                       "Content-Type: application/octet-stream; name=a\nContent-Transfer-Encoding: base64\n\n";
    // Lengths 0 to 11 cover each remainder of a division by four several times; even the empty
    // body has to count as a part.
    for (int n = 0; n < 12; ++n) EXPECT_EQ(1, churn(dir, head + std::string(static_cast<size_t>(n), 'x') + "\n--q--\n"));
    std::string junk;
    // 131 is odd, so the product runs through all 256 byte values, zero and line breaks included.
    for (int i = 0; i < 20000; ++i) junk += static_cast<char>((i * 131) & 0xFF);
    EXPECT_GE(churn(dir, head + junk), 0);
}

TEST_F(BadInput, UuencodeLinesLongerThanTheirCount) {
    std::string m = "Subject: uu\n\nbegin 644 x\n";
    // "!" announces one byte, yet 3000 characters follow; the line of 8000 below is also longer
    // than the 4096-byte buffer of decode_uu.
    for (int i = 0; i < 100; ++i) m += "!" + std::string(3000, 'M') + "\n";
    m += std::string(8000, 'M') + "\n`\nend\n";
    EXPECT_GE(churn(dir, m), 1);
    // "end is near" is no end mark, since the filter compares the whole line; the block stays open
    // until the mail ends.
    EXPECT_GE(churn(dir, "Subject: uu\n\nbegin 644 x\nM\n \nend is near\n"), 0);
    EXPECT_GE(churn(dir, "Subject: uu\n\nbegin\n"), 0);
}

TEST_F(BadInput, BinHexBrokenHeaders) {
    std::string h = "Subject: bh\n\n(This file must be converted with BinHex 4.0)\n\n";
    EXPECT_GE(churn(dir, h + ":!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!:\n"), 1);
    EXPECT_GE(churn(dir, h + ":" + std::string(5000, 'r') + "\n"), 1);  // no closing colon
    // The banner line alone already adds the part, so one is expected although no data follows.
    EXPECT_GE(churn(dir, h + "no colon at all\n"), 1);
    // declared lengths far beyond the data
    EXPECT_GE(churn(dir, h + ":" + std::string(40, 'r') + ":\n"), 1);
}
