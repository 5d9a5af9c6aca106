/*
 * Checks the decoders and encoders for quoted-printable, base64, uuencode and BinHex, partly by
 * direct calls but mostly through whole mails. The fixture writes a mail text to a temporary
 * directory, opens it, extracts one part to a file and reads that file back, so finding a block
 * and decoding it are tested together. For BinHex, a small writer and reader below build and take
 * apart the format step by step, to be held against what the library reads and writes. Whether a
 * part decoded completely, and a second BinHex fork, are asked of the open mail after the
 * extraction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "kvmime.h"
#include "mime_test_util.h"

using namespace mimetest;

namespace {

std::string qp(const std::string& line) {
    // The decoded line can be longer than its source, since a line without a soft break gets CR
    // LF: "=ZZ" is 3 bytes in and 5 out. The extra room covers this.
    std::vector<char> out(line.size() + 4);
    int n = DecodeQuotedPrintableLine(line.c_str(), static_cast<int>(line.size()), out.data());
    return std::string(out.data(), static_cast<size_t>(n));
}

// The BinHex checksum: a 16-bit register that starts at 0, takes the data bit by bit from the low
// end and is folded with 0x1021 whenever a 1 leaves at the top.
uint16_t binhexCrc(const std::string& data) {
    uint16_t crc = 0;
    auto feed = [&](unsigned char c) {
        for (int i = 7; i >= 0; --i) {
            // The top bit is noted before the shift, because the cast to 16 bits drops it.
            bool top = crc & 0x8000;
            crc = static_cast<uint16_t>((crc << 1) | ((c >> i) & 1));
            if (top) crc ^= 0x1021;
        }
    };
    for (unsigned char c : data) feed(c);
    // Bits enter at the low end, so 16 zero bits are needed to push the last data bits through the
    // register. No data at all gives 0.
    feed(0);
    feed(0);
    return crc;
}

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// A BinHex 4.0 text without run-length coding (no 0x90 bytes in the inputs).
std::string makeBinHex(const std::string& name, const std::string& data, const std::string& rsrc,
                       bool breakCrc = false) {
    // The header is the name length in one byte, the name, a zero byte, type and creator, two flag
    // bytes and both fork lengths with the high byte first. With a name of n bytes it is 20 + n
    // bytes long.
    std::string h;
    h += static_cast<char>(name.size());
    h += name;
    h += std::string(1, '\0') + "TEXTttxt" + std::string(2, '\0');
    h += be32(static_cast<uint32_t>(data.size())) + be32(static_cast<uint32_t>(rsrc.size()));
    auto crc = [&](const std::string& s) {
        uint16_t c = binhexCrc(s);
        // XOR with a non-zero value changes the sum whatever it was, so the result is sure to be
        // wrong.
        if (breakCrc) c ^= 0x5555;
        return std::string{static_cast<char>(c >> 8), static_cast<char>(c)};
    };
    // Header, data fork and resource fork each carry their own checksum, and an empty fork still
    // has one.
    std::string stream = h + crc(h) + data + crc(data) + rsrc + crc(rsrc);
    std::string text = ":";
    uint32_t accu = 0;
    int bits = 0;
    // Starts at 1 because the opening colon counts towards the 64 characters of the first line.
    int col = 1;
    auto put = [&](int v) {
        text += tr[v & 63];
        if (++col == 64) {
            text += "\n";
            col = 0;
        }
    };
    for (unsigned char c : stream) {
        accu = (accu << 8) | c;
        bits += 8;
        // Up to 4 bits can be waiting when a byte arrives, and 4 + 8 = 12 gives two characters at
        // once. Older bits left in accu do no harm, since put masks with 63.
        while (bits >= 6) {
            put(static_cast<int>(accu >> (bits - 6)));
            bits -= 6;
        }
    }
    // The rest is moved to the top of a last group and filled with zeros: 2 waiting bits are
    // shifted left by 4.
    if (bits) put(static_cast<int>(accu << (6 - bits)));
    return "(This file must be converted with BinHex 4.0)\n\n" + text + ":\n";
}

// The 8-bit stream of a BinHex text before run-length expansion.
std::string binhexStream(const std::string& text) {
    // The encoded text runs from the first colon to the second; the introducing line holds no
    // colon itself.
    size_t a = text.find(':');
    size_t b = text.find(':', a + 1);
    std::string out;
    uint32_t accu = 0;
    int bits = 0;
    for (size_t i = a + 1; i < b; ++i) {
        const char* p = strchr(tr, text[i]);
        // Line ends are not in the alphabet and are passed over. The second test is needed because
        // strchr also finds the terminating NUL of the alphabet.
        if (!p || !text[i]) continue;
        accu = (accu << 6) | static_cast<uint32_t>(p - tr);
        bits += 6;
        if (bits >= 8) {
            out += static_cast<char>(accu >> (bits - 8));
            bits -= 8;
        }
    }
    return out;
}

// Undoes the run-length coding: a byte followed by 0x90 and n stands for n copies in all, and 0x90
// followed by 0 for the byte 0x90 itself.
std::string rleExpand(const std::string& s) {
    std::string out;
    int last = -1;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0x90 && i + 1 < s.size()) {
            unsigned char n = static_cast<unsigned char>(s[++i]);
            if (n == 0) {
                out += '\x90';
                last = 0x90;
            } else if (last >= 0) {
                // The byte was already written once when it was read, so n - 1 copies are added:
                // 41 90 2D gives 1 + 44 = 45 letters A.
                out.append(n - 1u, static_cast<char>(last));
            }
            continue;
        }
        out += static_cast<char>(c);
        last = c;
    }
    return out;
}

class Codec : public ::testing::Test {
protected:
    void SetUp() override { setKVTempDir(0, dir.file("tmp").c_str()); }
    void TearDown() override { setKVTempDir(0, ""); }
    // Opens a mail text, extracts part n.
    std::string part(const std::string& text, int n, int* count = nullptr, KV_MAILPART* copy = nullptr,
                     int* whole = nullptr) {
        std::string m = dir.file("m" + std::to_string(seq));
        writeFile(m, text);
        // A text that is not recognised as a mail is still opened, as kind 1, so that the decoder
        // is tested apart from the recognition.
        int kind = KV_IS_SMTPMail(m.c_str(), nullptr, 0);
        KV_MAILFILE* h = KV_bOpen(m.c_str(), kind ? kind : 1);
        if (count) *count = KV_nCountAttachments(h);
        std::string t = dir.file("p" + std::to_string(seq++));
        std::string r = KV_bExtract(h, n, t.c_str(), nullptr) ? readFile(t) : "<none>";
        // Asked after KV_bExtract and before KV_bClose, because a block may be decoded only when
        // it is extracted.
        if (whole) *whole = KV_IsDecodedWhole(h, n);
        if (copy && KV_GetPart(h, n)) {
            KV_MAILPART* p = KV_GetPart(h, n);
            // The values are copied while the mail is open, since the part belongs to the handle.
            // Only these four fields are filled in; the others in copy are left as they were.
            memcpy(copy->rawName, p->rawName, sizeof p->rawName);
            memcpy(copy->nativeName, p->nativeName, sizeof p->nativeName);
            copy->uuBeginLine = p->uuBeginLine;
            copy->encoding = p->encoding;
        }
        KV_bClose(h);
        return r;
    }
    TempDir dir;
    int seq = 0;
};

// Everything up to the blank line of a base64 part. A test appends the encoded lines and, where it
// wants one, the closing boundary.
const char* kB64Head =
    "To: x@example.com\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
    "Content-Type: application/octet-stream; name=f\nContent-Transfer-Encoding: base64\n\n";

}  // namespace

TEST(QuotedPrintable, Lines) {
    // The last "=" is a soft break and suppresses the CR LF that a complete line gets, as in the
    // next case.
    EXPECT_EQ("A=", qp("A=3D="));
    EXPECT_EQ("ab\r\n", qp("=61=62"));
    EXPECT_EQ("\xe9t\xe9\r\n", qp("=E9t=e9"));
    // An escape without two hex digits is kept as text.
    EXPECT_EQ("=ZZ\r\n", qp("=ZZ"));
    EXPECT_EQ("x\r\n", qp("x \t "));
    EXPECT_EQ("soft", qp("soft="));
}

// The loop at the end compares nothing; reading too far there would show as a crash or under a
// memory checker.
TEST_F(Codec, InlineBase64JunkAndPadding) {
    // junk characters are skipped
    EXPECT_EQ("ABCDEF", part(std::string(kB64Head) + "QU!JD*REVG\n--b--\n", 0));
    // missing padding: the pending bytes at the end of the part
    EXPECT_EQ("AB", part(std::string(kB64Head) + "QUI\n--b--\n", 0));
    // an invalid last character of a line counts as "="
    EXPECT_EQ("ABCDEF", part(std::string(kB64Head) + "QUJDRA!\nRUY=\n--b--\n", 0));
    // "=" ends the line
    EXPECT_EQ("AB", part(std::string(kB64Head) + "QUI=QUJD\n--b--\n", 0));
    // odd lengths never read beyond the data
    for (int n = 1; n < 9; ++n) part(std::string(kB64Head) + std::string(static_cast<size_t>(n), 'Q') + "\n", 0);
}

// A base64 part is whole when every character of its text went into the
// decoded bytes; what did decode is extracted either way.
TEST_F(Codec, InlineBase64CutIsExtractedAsNotWhole) {
    struct Case {
        const char* what;
        const char* body;
        const char* data;
        int whole;
    };
    // Two characters carry 12 bits, one byte and 4 bits over. In "RA" those 4 bits are zero, so
    // "D" is complete; in "RB" they are 0001, the start of a lost byte, so the part is not whole.
    // A single "R" has only 6 bits and gives no byte.
    const Case cases[] = {
        {"padded", "QUJD\nRA==\n--b--\n", "ABCD", 1},
        {"no padding", "QUJDRA\n--b--\n", "ABCD", 1},
        {"junk and line ends", "QU!JD\r\nQQ==\r\n--b--\n", "ABCA", 1},
        {"no closing boundary", "QUJD\n", "ABC", 1},
        {"one character of a group left", "QUJDR\n--b--\n", "ABC", 0},
        {"cut inside a group", "QUJDRB\n--b--\n", "ABCD", 0},
        {"cut, no closing boundary", "QUJDR", "ABC", 0},
        {"data after the padding", "QUI=QUJD\n--b--\n", "AB", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a value that is neither answer, so a result that was not set fails the test.
        int whole = -1;
        EXPECT_EQ(c.data, part(std::string(kB64Head) + c.body, 0, nullptr, nullptr, &whole));
        EXPECT_EQ(c.whole, whole);
    }
}

TEST_F(Codec, Base64FileRoundTrip) {
    std::string src = dir.file("src");
    std::string data;
    // The multiplier is odd, so each stretch of 256 bytes holds every byte value once.
    for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
    writeFile(src, data);
    std::string enc = dir.file("enc");
    EncodeBase64(src.c_str(), enc.c_str(), 1);
    std::string text = readFile(enc);
    size_t first = text.find("\r\n");
    // 60 characters are 45 source bytes a line.
    EXPECT_EQ(60u, first);
    EXPECT_EQ("\r\n\r\n", text.substr(text.size() - 4));
    // Decodes in place: the file named is read and then holds the result.
    ASSERT_EQ(0, DecodeBase64File(enc.c_str()));
    EXPECT_EQ(data, readFile(enc));
    EXPECT_EQ(-1, DecodeBase64File(nullptr));
    EXPECT_EQ(-1, DecodeBase64File(dir.file("missing").c_str()));

    std::string q = dir.file("q");
    writeFile(q, "caf=E9 ok=\nnext line\n");
    ASSERT_EQ(0, DecodeQuotedPrintableFile(q.c_str()));
    EXPECT_EQ("caf\xe9 oknext line\r\n", readFile(q));
}

TEST_F(Codec, UuencodeBeginLines) {
    KV_MAILPART info;
    // "#" is 35 - 32 = 3 bytes, and "86)C" holds them: "abc". The backquote line has count 0 and
    // ends the data. Tabs separate the fields here, and the name may contain a blank.
    std::string mail = "Subject: uu\n\ntext before\nbegin\t644\tfile one.txt\n#86)C\n`\nend\nafter\n";
    int count = 0;
    EXPECT_EQ("abc", part(mail, 0, &count, &info));
    EXPECT_EQ(2, count);  // the block and the text around it
    EXPECT_STREQ("file one.txt", info.nativeName);
    EXPECT_EQ(MM_UUENCODED, info.encoding);

    // no mode: the name is all that follows, mode 666
    EXPECT_EQ("abc", part("Subject: uu\n\nbegin noname.bin\n#86)C\n`\nend\n", 0, nullptr, &info));
    EXPECT_STREQ("noname.bin", info.nativeName);

    // a line longer than its count says is skipped, the rest decoded
    std::string longLine = "#86)C" + std::string(40, 'M');
    EXPECT_EQ("abcabc", part("Subject: uu\n\nbegin 600 x\n#86)C\n" + longLine + "\n#86)C\n`\nend\n", 0));

    // the text part keeps the lines outside the block
    std::string body = part(mail, 1);
    EXPECT_EQ("text before\r\nafter\r\n", body);
}

TEST_F(Codec, UuencodeRoundTrip) {
    std::string src = dir.file("src");
    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>(i & 0xFF);
    writeFile(src, data);
    std::string enc = dir.file("enc");
    encode_uu(src.c_str(), enc.c_str());
    std::string text = readFile(enc);
    // "M" is 32 + 45, a full line. 1000 bytes make 22 such lines and one of 10.
    EXPECT_EQ('M', text[0]);
    EXPECT_EQ("`\r\n", text.substr(text.size() - 3));
    // encode_uu writes data lines and the zero line only, so the begin and end lines are added
    // here.
    EXPECT_EQ(data, part("Subject: x\n\nbegin 644 d.bin\n" + text + "end\n", 0));
}

TEST_F(Codec, BinHexForks) {
    std::string data = "data fork contents";
    std::string mail = "Subject: bh\n\n" + makeBinHex("df.txt", data, "") + "trailer\n";
    KV_MAILPART info;
    EXPECT_EQ(data, part(mail, 0, nullptr, &info));
    EXPECT_STREQ("df.txt", info.rawName);
    // with a resource fork, the fork is what comes out
    EXPECT_EQ("RESOURCE", part("Subject: bh\n\n" + makeBinHex("rf", data, "RESOURCE"), 0));
    // data opening and closing on one line
    std::string one = makeBinHex("s", "hi", "");
    for (auto& c : one)
        if (c == '\n') c = ' ';
    // The introducing line has to stand on a line of its own, so it is put back after all line
    // ends were turned into blanks.
    one = "(This file must be converted with BinHex 4.0)\n\n" + one.substr(one.find(':'));
    one.pop_back();
    EXPECT_EQ("hi", part("Subject: bh\n\n" + one + "\n", 0));
    // CRCs are not checked: a wrong one still decodes, bounded
    EXPECT_EQ(data, part("Subject: bh\n\n" + makeBinHex("bad", data, "", true), 0));
}

// Every non-empty fork is had as a file: the part is the resource fork when
// there is one, the data fork beside it is given as the other fork.
TEST_F(Codec, BinHexEveryNonEmptyForkIsExtracted) {
    struct Case {
        std::string data, rsrc, part;
        const char* other;
    };
    const Case cases[] = {
        {"data fork contents", "R", "R", "data fork contents"},
        {"data fork contents", "", "data fork contents", nullptr},
        {"", "RESOURCE", "RESOURCE", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data + "/" + c.rsrc);
        std::string m = dir.file("m" + std::to_string(seq));
        writeFile(m, "Subject: bh\n\n" + makeBinHex("f.bin", c.data, c.rsrc) + "trailer\n");
        int kind = KV_IS_SMTPMail(m.c_str(), nullptr, 0);
        KV_MAILFILE* h = KV_bOpen(m.c_str(), kind ? kind : 1);
        ASSERT_NE(h, nullptr);
        std::string t = dir.file("p" + std::to_string(seq++));
        ASSERT_EQ(1, KV_bExtract(h, 0, t.c_str(), nullptr));
        EXPECT_EQ(c.part, readFile(t));
        // Gives the path of a file holding the second fork, or null when only one fork has data.
        const char* other = KV_GetOtherFork(h, 0);
        if (c.other) {
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(c.other, readFile(other));
        } else {
            EXPECT_EQ(other, nullptr);
        }
        // The path is copied because the string belongs to the mail; after KV_bClose the copy
        // serves to see that the file is gone.
        std::string kept = other ? other : "";
        KV_bClose(h);
        if (!kept.empty()) {
            EXPECT_NE(0, access(kept.c_str(), F_OK)) << "the fork file outlives the mail";
        }
    }
}

// A block cut short or broken part-way gives what did decode, told as not whole.
TEST_F(Codec, ABlockCutShortIsExtractedAsNotWhole) {
    // the BinHex text closed after `keep` encoded characters
    auto cut = [](const std::string& bh, size_t keep) {
        // Line ends are left out before counting, so keep stands for an exact number of bytes: 4
        // characters are 3 bytes.
        size_t a = bh.find(':');
        std::string enc;
        for (size_t i = a + 1; i < bh.size() && bh[i] != ':'; ++i)
            if (bh[i] != '\n') enc += bh[i];
        return bh.substr(0, a) + ":" + enc.substr(0, keep) + ":\n";
    };
    const std::string data = "data fork contents";
    struct Case {
        const char* what;
        std::string block;
        std::string part;
        const char* other;
        int whole;
    };
    // The header of f.bin is 25 bytes and 2 of checksum. 48 characters are 36 bytes, which leaves
    // 9 of the data fork, "data fork". 68 characters are 51 bytes: 27, then 18 of data and 2 of
    // checksum, then 4 of the resource fork, "RESO".
    const Case cases[] = {
        {"binhex whole", makeBinHex("f.bin", data, ""), data, nullptr, 1},
        {"data fork cut", cut(makeBinHex("f.bin", data, ""), 48), "data fork", nullptr, 0},
        {"resource fork cut", cut(makeBinHex("f.bin", data, "RESOURCE FORK"), 68), "RESO", data.c_str(), 0},
        {"uu whole", "begin 644 a.txt\n#86)C\n`\nend\n", "abc", nullptr, 1},
        {"uu without end", "begin 644 a.txt\n#86)C\n`\n", "abc", nullptr, 0},
        {"uu line shorter than its count", "begin 644 a.txt\nM86)C\n`\nend\n", "", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string m = dir.file("m" + std::to_string(seq));
        writeFile(m, "Subject: cut\n\n" + c.block);
        KV_MAILFILE* h = KV_bOpen(m.c_str(), 1);
        ASSERT_NE(h, nullptr);
        // The block counts as part 0 and the text around it as part 1, though no text line stands
        // outside the block.
        ASSERT_EQ(KV_nCountAttachments(h), 2);
        std::string t = dir.file("p" + std::to_string(seq++));
        ASSERT_EQ(1, KV_bExtract(h, 0, t.c_str(), nullptr));
        EXPECT_EQ(c.part, readFile(t));
        EXPECT_EQ(c.whole, KV_IsDecodedWhole(h, 0));
        const char* other = KV_GetOtherFork(h, 0);
        EXPECT_EQ(c.other ? c.other : "<none>", other ? readFile(other) : "<none>");
        KV_bClose(h);
    }
}

TEST_F(Codec, BinHexEncoderLayout) {
    std::string src = dir.file("src");
    // 258 is 0x0102, which shows the byte order of the length field. Alternating letters leave no
    // runs, so the data fork is stored byte for byte.
    std::string data(258, 'x');
    for (int i = 0; i < 258; i += 2) data[static_cast<size_t>(i)] = 'y';
    writeFile(src, data);
    std::string enc = dir.file("enc");
    ASSERT_EQ(0, encode_binhex4(src.c_str(), "fork.txt", enc.c_str()));
    std::string text = readFile(enc);
    EXPECT_EQ(0u, text.find("\r\n(This file must be converted with BinHex 4.0)\r\n\r\n:"));
    std::string s = rleExpand(binhexStream(text));
    // name length, name, version, type, creator, flags, data length, resource length
    ASSERT_GT(s.size(), 30u);
    EXPECT_EQ(8, s[0]);
    EXPECT_EQ("fork.txt", s.substr(1, 8));
    EXPECT_EQ(std::string("\0xxxxxxxx\0\0", 11), s.substr(9, 11));
    EXPECT_EQ(std::string("\x00\x00\x01\x02", 4), s.substr(20, 4));
    EXPECT_EQ(std::string(4, '\0'), s.substr(24, 4));
    // The data starts at 30: 28 bytes of header for an 8-letter name, then 2 of checksum.
    EXPECT_EQ(data, s.substr(30, 258));
    // lines of 64 characters, the opening colon counted
    size_t pos = text.find(':');
    size_t nl = text.find("\r\n", pos);
    EXPECT_EQ(64u, nl - pos);
    // decoded again
    std::string mail = dir.file("bh.eml");
    EXPECT_EQ(data, part("Subject: x\n\n" + text, 0));

    // a run of 300 bytes: 255 + 45
    writeFile(src, std::string(300, 'A'));
    ASSERT_EQ(0, encode_binhex4(src.c_str(), "run", enc.c_str()));
    s = binhexStream(readFile(enc));
    EXPECT_NE(std::string::npos, s.find("A\x90\xff" "A\x90\x2d"));
    EXPECT_EQ(std::string(300, 'A'), part("Subject: x\n\n" + readFile(enc), 0));

    // the marker byte itself is escaped
    writeFile(src, std::string("\x90\x90\x90z", 4));
    ASSERT_EQ(0, encode_binhex4(src.c_str(), "m", enc.c_str()));
    EXPECT_EQ(std::string("\x90\x90\x90z", 4), part("Subject: x\n\n" + readFile(enc), 0));

    EXPECT_EQ(-1, encode_binhex4(src.c_str(), "n", ""));
    // The codes tell the failures apart: -3 when the source is missing, -2 when the target cannot
    // be created.
    EXPECT_EQ(-3, encode_binhex4(dir.file("missing").c_str(), "n", enc.c_str()));
    EXPECT_EQ(-2, encode_binhex4(src.c_str(), "n", dir.file("no/such/dir").c_str()));
}

TEST_F(Codec, ReplaceKeepsTheBlockForm) {
    std::string repl = dir.file("r");
    writeFile(repl, "NEW CONTENT");
    struct Case {
        std::string mail;
        const char* form;
    } cases[] = {
        {"Subject: uu\n\nbefore\nbegin 644 a.txt\n#86)C\n`\nend\nafter\n", "begin 644 a.txt"},
        {"Subject: bh\n\nbefore\n" + makeBinHex("b.txt", "old", "") + "after\n",
         "(This file must be converted with BinHex 4.0)"},
    };
    for (auto& c : cases) {
        std::string m = dir.file("rm");
        writeFile(m, c.mail);
        KV_MAILFILE* h = KV_bOpen(m.c_str(), 1);
        // The second argument 0 asks for the part's present form, and the third is the part
        // number.
        ASSERT_EQ(1, KV_bReplace(h, 0, 0, repl.c_str()));
        std::string out = dir.file("ro");
        ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
        KV_bClose(h);
        std::string text = readFile(out);
        EXPECT_EQ(0u, text.find("Subject: "));
        EXPECT_NE(std::string::npos, text.find(c.form));
        EXPECT_NE(std::string::npos, text.find("\r\nafter\r\n"));
        // The text has to start directly after the blank line: the place of "before", less the
        // place of the blank line and its 4 bytes, is 0.
        EXPECT_EQ(0u, text.find("before\r\n", text.find("\r\n\r\n") + 4) - text.find("\r\n\r\n") - 4);
        EXPECT_EQ("NEW CONTENT", part(text, 0)) << text;
    }
}
