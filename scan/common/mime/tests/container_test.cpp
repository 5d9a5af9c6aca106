/*
 * Checks the mail container from recognition to rewriting: KV_IS_SMTPMail tells what kind of mail
 * a file or buffer is, KV_bOpen splits it into numbered parts, and parts are extracted, replaced
 * or deleted before KV_bAssemble writes a new mail. Most rewriting tests read the new file as text
 * and then open it again to see that its parts are still right. Some tests take away file size or
 * descriptors by lowering a limit of the process around the calls under test, and restore it
 * before results are checked. The last tests hold the recognition of files against a plain line
 * loop, over many generated inputs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "kvmime.h"
#include "mime_test_util.h"

using namespace mimetest;

namespace {

// A text body and two base64 parts, "ONE ONE ONE" and "TWO TWO", with text before the first
// boundary and after the last. It has bare LF line ends, while assembled mails have CR LF, so
// comparisons go through toCrlf.
const char* kMultipart =
    "From: a@example.com\n"
    "To: b@example.com\n"
    "Subject: three parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ\"\n"
    "\n"
    "preamble\n"
    "--XYZ\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "hello body\n"
    "--XYZ\n"
    "Content-Type: application/octet-stream; name=\"one.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "Content-Disposition: attachment; filename=\"one.bin\"\n"
    "\n"
    "T05FIE9ORSBPTkU=\n"
    "--XYZ\n"
    "Content-Type: application/octet-stream; name=\"two.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "VFdPIFRXTw==\n"
    "--XYZ--\n"
    "epilogue\n";

// Each test gets its own directory, with the library's temporary directory set inside it before a
// mail is opened, and kMultipart already written as mail.eml. Tests that need another mail
// overwrite that file.
class Container : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = dir.file("kvtmp");
        setKVTempDir(0, tmp.c_str());
        mail = dir.file("mail.eml");
        writeFile(mail, kMultipart);
    }
    void TearDown() override { setKVTempDir(0, ""); }
    std::string extract(KV_MAILFILE* h, int n) {
        // The counter keeps names apart when the same part number is extracted twice in a test,
        // for instance from the mail and from its rewritten copy.
        std::string t = dir.file("x" + std::to_string(n) + "_" + std::to_string(seq++));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns a string.
        EXPECT_EQ(1, KV_bExtract(h, n, t.c_str(), nullptr));
        return readFile(t);
    }
    TempDir dir;
    std::string tmp, mail;
    int seq = 0;
};

}  // namespace

TEST(KvIsSmtpMail, BufferCases) {
    std::string plain = "Received: from x by y\r\nTo: someone@example.com\r\n\r\n";
    // Without a path the buffer is judged. The answer is 2 for a plain mail, 1 for one with MIME
    // or an encoded block, and 0 for no mail.
    EXPECT_EQ(2, KV_IS_SMTPMail(nullptr, plain.data(), static_cast<long>(plain.size())));
    std::string ctl = plain;
    // Position 10 lies inside the Received line: one control character in the header is enough to
    // refuse the text.
    ctl.insert(10, 1, '\x01');
    EXPECT_EQ(0, KV_IS_SMTPMail(nullptr, ctl.data(), static_cast<long>(ctl.size())));
    EXPECT_EQ(0, KV_IS_SMTPMail(nullptr, plain.data(), 0));
    // Neither header names a MIME type; the line "--frontier--" at the end, shaped like a closing
    // boundary, makes this a MIME mail.
    std::string tail = "Subject: no content type here, only a long enough header line....\n"
                       "X-Filler: abcdefghijklmnopqrstuvwxyz0123456789\n\n"
                       "some text\n--frontier--\n";
    ASSERT_GT(tail.size(), 100u);
    EXPECT_EQ(1, KV_IS_SMTPMail(nullptr, tail.data(), static_cast<long>(tail.size())));
    std::string uu = "Subject: x\n\nbegin 644 a.txt\n#86)C\n`\nend\n";
    EXPECT_EQ(1, KV_IS_SMTPMail(nullptr, uu.data(), static_cast<long>(uu.size())));
    std::string bh = "Subject: x\n\n(This file must be converted with BinHex 4.0)\n\n:abc\n";
    EXPECT_EQ(1, KV_IS_SMTPMail(nullptr, bh.data(), static_cast<long>(bh.size())));
    // Received and Subject alone do not make a mail. The accepted text above has a To line.
    std::string noto = "Received: from x\nSubject: y\n\nbody\n";
    EXPECT_EQ(0, KV_IS_SMTPMail(nullptr, noto.data(), static_cast<long>(noto.size())));
}

TEST_F(Container, FileTestAndParts) {
    EXPECT_EQ(1, KV_IS_SMTPMail(mail.c_str(), nullptr, 0));
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_TRUE(h);
    ASSERT_EQ(3, KV_nCountAttachments(h));
    EXPECT_EQ(1, KV_IsBody(h, 0));
    EXPECT_EQ(0, KV_IsBody(h, 1));
    char lmb[1100], nat[600], ext[600];
    // KV_GetFileName fills two buffers, the name in LMBCS and the name in the native character
    // set; both have to be supplied.
    KV_GetFileName(h, 1, lmb, nat);
    EXPECT_STREQ("one.bin", nat);
    KV_GetFileNameExt(h, 2, ext);
    EXPECT_STREQ("bin", ext);
    EXPECT_EQ("hello body", extract(h, 0));  // the last line end belongs to the boundary
    EXPECT_EQ("ONE ONE ONE", extract(h, 1));
    EXPECT_EQ("TWO TWO", extract(h, 2));
    EXPECT_EQ(0, KV_IsEncrypted(h));
    EXPECT_EQ(0, KV_IsMalformed(h));
    KV_bClose(h);
}

TEST_F(Container, UntouchedAssemblyIsIdenticalWithCrlf) {
    // The same mail with LF and with CR LF has to give the same output, so line ends are
    // normalised on the way while nothing else changes.
    for (const std::string& text : {std::string(kMultipart), toCrlf(kMultipart)}) {
        writeFile(mail, text);
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
        ASSERT_TRUE(h);
        std::string out = dir.file("out.eml");
        ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
        EXPECT_EQ(toCrlf(kMultipart), readFile(out));
        KV_bClose(h);
    }
}

TEST_F(Container, ReplaceLastPartWritesClosingBoundary) {
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_TRUE(h);
    std::string repl = dir.file("clean.bin");
    writeFile(repl, "CLEANED DATA");
    ASSERT_EQ(1, KV_bReplace(h, 0, 2, repl.c_str()));
    std::string out = dir.file("out.eml");
    // KV_bReplace does not touch the mail file; the change appears in what KV_bAssemble writes to
    // another path.
    ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
    KV_bClose(h);
    std::string text = readFile(out);
    // the encoded replacement, then the closing boundary and the epilogue
    EXPECT_NE(std::string::npos, text.find("Q0xFQU5FRCBEQVRB\r\n"));
    EXPECT_EQ(std::string::npos, text.find("VFdPIFRXTw=="));
    size_t enc = text.find("Q0xFQU5FRCBEQVRB");
    // The line after the last part is the closing boundary, so it has to be written after the new
    // data, and the epilogue after it. Without it the rewritten mail would have no end to its last
    // part.
    size_t close = text.find("--XYZ--\r\nepilogue\r\n");
    ASSERT_NE(std::string::npos, close);
    EXPECT_LT(enc, close);
    // opened again, the mail holds the replacement
    KV_MAILFILE* h2 = KV_bOpen(out.c_str(), 1);
    ASSERT_EQ(3, KV_nCountAttachments(h2));
    EXPECT_EQ("CLEANED DATA", extract(h2, 2));
    EXPECT_EQ("ONE ONE ONE", extract(h2, 1));
    KV_bClose(h2);
}

TEST_F(Container, DeleteMiddlePartWritesNextBoundary) {
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_TRUE(h);
    // Deleting takes away the part's headers, its data and one boundary line. What is left must
    // have exactly one boundary between the body and two.bin: a second one would add an empty
    // part, none would join the two.
    ASSERT_EQ(1, KV_bDelete(h, 1));
    std::string out = dir.file("out.eml");
    ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
    KV_bClose(h);
    std::string text = readFile(out);
    EXPECT_EQ(std::string::npos, text.find("one.bin"));
    EXPECT_NE(std::string::npos,
              text.find("hello body\r\n--XYZ\r\nContent-Type: application/octet-stream; name=\"two.bin\""));
    KV_MAILFILE* h2 = KV_bOpen(out.c_str(), 1);
    ASSERT_EQ(2, KV_nCountAttachments(h2));
    // Parts are numbered by their place in the mail, so two.bin, part 2 before, is part 1 in the
    // new one.
    EXPECT_EQ("TWO TWO", extract(h2, 1));
    KV_bClose(h2);
}

TEST_F(Container, DeleteLastPartKeepsClosingBoundary) {
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_EQ(1, KV_bDelete(h, 2));
    std::string out = dir.file("out.eml");
    ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
    KV_bClose(h);
    std::string text = readFile(out);
    // The last remaining part has to be followed by the closing form of the boundary, which stood
    // behind the deleted part.
    EXPECT_NE(std::string::npos, text.find("T05FIE9ORSBPTkU=\r\n--XYZ--\r\nepilogue"));
}

TEST_F(Container, BadPartIndexChangesNothing) {
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_TRUE(h);
    std::string repl = dir.file("r");
    writeFile(repl, "R");
    std::string t = dir.file("t");
    // The valid numbers are 0 to 2, so 3 is the first one past the end.
    for (int n : {3, 99, -1}) {
        EXPECT_EQ(0, KV_bExtract(h, n, t.c_str(), nullptr));
        EXPECT_EQ(0, KV_bReplace(h, 0, n, repl.c_str()));
        EXPECT_EQ(0, KV_bDelete(h, n));
        EXPECT_EQ(0, KV_IsBody(h, n));
        EXPECT_EQ(0, KV_IsMalformed2(h, n));
    }
    std::string out = dir.file("out.eml");
    ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
    // The calls refused above must leave no trace: the mail is assembled as if they had not been
    // made.
    EXPECT_EQ(toCrlf(kMultipart), readFile(out));
    EXPECT_EQ(0, KV_bAssemble(h, mail.c_str()));  // never over the mail being read
    KV_bClose(h);
    // A null handle is answered with 0 by these two calls, so a caller may pass on the result of a
    // failed open.
    EXPECT_EQ(0, KV_bClose(nullptr));
    EXPECT_EQ(0, KV_nCountAttachments(nullptr));
}

TEST_F(Container, TemporaryFilesArePrivateAndRemovedOnClose) {
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_TRUE(h);
    struct stat st {};
    ASSERT_EQ(0, stat(tmp.c_str(), &st));
    // The directory and its files hold decoded mail content, so only the owner may have access:
    // 0700 for the directory, 0600 for each file.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    auto files = listDir(tmp);
    ASSERT_GE(files.size(), 3u);
    // The name is KIVO and 16 hex digits; the last 8 differ from one name to the next, as the test
    // of the names below shows.
    std::regex name("KIVO[0-9a-f]{8}[0-9a-f]{8}");
    for (const auto& f : files) {
        EXPECT_TRUE(std::regex_match(f, name)) << f;
        ASSERT_EQ(0, stat((tmp + "/" + f).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << f;
    }
    std::string repl = dir.file("r");
    writeFile(repl, "R");
    KV_bReplace(h, 1, 0, repl.c_str());
    // The replacement is kept in a further temporary file until the mail is assembled or closed,
    // and KV_bClose has to remove that one too.
    EXPECT_GT(listDir(tmp).size(), files.size());
    EXPECT_EQ(1, KV_bClose(h));
    EXPECT_TRUE(listDir(tmp).empty());
    EXPECT_TRUE(exists(repl));  // the caller's file stays
}

TEST_F(Container, TempFileNames) {
    char a[300], b[300];
    ASSERT_EQ(1, getKVTempFileName(a, sizeof a));
    ASSERT_EQ(1, getKVTempFileName(b, sizeof b));
    // Two names in a row agree in everything but their last 8 characters.
    EXPECT_EQ(0, strncmp(a, b, strlen(a) - 8));
    EXPECT_STRNE(a + strlen(a) - 8, b + strlen(b) - 8);
    // The 5 characters after the directory are the slash and KIVO.
    EXPECT_EQ(tmp + "/KIVO", std::string(a).substr(0, tmp.size() + 5));
    // A buffer that cannot hold the whole name gives 0; a cut name could be that of another file.
    EXPECT_EQ(0, getKVTempFileName(a, 5));
    EXPECT_EQ(0, getKVTempFileName(nullptr, 10));
    EXPECT_EQ(-1, setKVTempDir(0, nullptr));
    std::string slash = tmp + "/";
    // A slash at the end of the directory must not be doubled in the names made from it.
    setKVTempDir(0, slash.c_str());
    ASSERT_EQ(1, getKVTempFileName(a, sizeof a));
    EXPECT_EQ(std::string::npos, std::string(a).find("//"));
}

TEST_F(Container, NamesAndCharsets) {
    writeFile(mail,
              "To: x@example.com\n"
              "Content-Type: multipart/mixed;\n"
              "\tboundary=\"==b==\"\n"
              "\n"
              "--==b==\n"
              "Content-Type: text/plain; charset=\"ISO-2022-JP\"\n"
              "\n"
              "text\n"
              "--==b==\n"
              "Content-Type: application/octet-stream\n"
              "Content-Transfer-Encoding: base64\n"
              "\n"
              "QUJD\n"
              "--==b==\n"
              "Content-Type: application/octet-stream; name=\"type-name.dat\"\n"
              "Content-Disposition: attachment; filename=\"disp-name.dat\"\n"
              "Content-Transfer-Encoding: base64\n"
              "\n"
              "QUJD\n"
              "--==b==\n"
              "Content-Type: application/octet-stream;\n"
              " name=\"a long name\n"
              " continued.txt\"\n"
              "Content-Transfer-Encoding: quoted-printable\n"
              "\n"
              "x=3Dy\n"
              "--==b==--\n");
    // The four parts are the body with a charset, a part with no name, one named twice and one
    // whose quoted name runs over a line end. The boundary itself contains "=" signs and has to be
    // taken from inside its quotes.
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_EQ(4, KV_nCountAttachments(h));
    EXPECT_STREQ("ISO-2022-JP", KV_GetPart(h, 0)->charset);
    char cs[32];
    std::string t = dir.file("t0");
    ASSERT_EQ(1, KV_bExtract(h, 0, t.c_str(), cs));
    // The last argument of KV_bExtract receives the part's charset; elsewhere null is passed when
    // it is not wanted.
    EXPECT_STREQ("ISO-2022-JP", cs);
    char lmb[1100], nat[600];
    KV_GetFileName(h, 1, lmb, nat);
    // A part without any name is still given one, so callers have something to show.
    EXPECT_STREQ("noname", nat);
    KV_GetFileName(h, 2, lmb, nat);
    // The filename of Content-Disposition goes before the name of Content-Type.
    EXPECT_STREQ("disp-name.dat", nat);
    KV_GetFileName(h, 3, lmb, nat);
    // The line end and the blank that starts the continued line both fall away, so the two halves
    // meet without a gap.
    EXPECT_STREQ("a long namecontinued.txt", nat);
    EXPECT_EQ("x=y", extract(h, 3));
    KV_bClose(h);
}

// A name given only as a parameter value with its charset, whole or in
// numbered pieces, is the part's name as a mail program shows it.
TEST_F(Container, NamesGivenAsParameterValuesWithACharset) {
    // The cases fix the rules for such names: %XX is decoded and then converted from the charset
    // given before the first quote mark. Pieces are joined by number and not by place, so
    // filename*1 before filename*0 gives "run.scr", and joining stops at the first missing number.
    // A value without a charset is not used, and a plain filename goes first.
    struct Case {
        const char* name;
        std::string headers;
        const char* want;  // native
    } cases[] = {
        {"whole", "Content-Disposition: attachment; filename*=utf-8''r%C3%BCn%2Escr", "r\xc3\xbc" "n.scr"},
        {"typeName", "Content-Type: application/octet-stream; name*=iso-8859-1'de'r%FCn.scr", "r\xc3\xbc" "n.scr"},
        {"pieces", "Content-Disposition: attachment;\n filename*0*=utf-8''r%C3%BCn;\n filename*1=\".scr\"",
         "r\xc3\xbc" "n.scr"},
        {"piecesOnOneLine", "Content-Disposition: attachment; filename*1=\"n.scr\"; filename*0=\"ru\"", "run.scr"},
        {"missingPiece", "Content-Disposition: attachment; filename*0=\"run\"; filename*2=\".scr\"", "run"},
        {"noCharset", "Content-Disposition: attachment; filename*=run.scr", "noname"},
        {"plainNameFirst", "Content-Disposition: attachment; filename=\"plain.txt\"; filename*=utf-8''run.scr",
         "plain.txt"},
    };
    for (const auto& c : cases) {
        // A text part comes first, so that the part under test is number 1 and is not taken for
        // the body.
        writeFile(mail, "To: x@example.com\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
                        "Content-Type: text/plain\n\nhello\n--b\n" +
                            c.headers + "\nContent-Transfer-Encoding: base64\n\nQUJD\n--b--\n");
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
        ASSERT_EQ(2, KV_nCountAttachments(h)) << c.name;
        char lmb[1100], nat[600];
        KV_GetFileName(h, 1, lmb, nat);
        EXPECT_STREQ(c.want, nat) << c.name;
        KV_bClose(h);
    }
}

TEST_F(Container, NestedMultipartIsOnePartThatOpensAgain) {
    writeFile(mail,
              "To: x@example.com\n"
              "Content-Type: multipart/mixed; boundary=outer\n"
              "\n"
              "--outer\n"
              "Content-Type: text/plain\n"
              "\n"
              "top text\n"
              "--outer\n"
              "Content-Type: multipart/mixed;\n"
              " boundary=\"inner\"\n"
              "\n"
              "--inner\n"
              "Content-Type: application/octet-stream; name=\"deep.bin\"\n"
              "Content-Transfer-Encoding: base64\n"
              "\n"
              "REVFUA==\n"
              "--inner--\n"
              "\n"
              "--outer--\n");
    // The outer mail lists the inner multipart as a single part, without the inner attachment. To
    // reach that one, a caller extracts the part, tests the file and opens it as a mail in its
    // turn.
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_EQ(2, KV_nCountAttachments(h));
    // The part names no transfer encoding, and 7-bit is taken for it.
    EXPECT_EQ(MM_7BIT, KV_GetPart(h, 1)->encoding);
    std::string inner = dir.file("inner.eml");
    ASSERT_EQ(1, KV_bExtract(h, 1, inner.c_str(), nullptr));
    KV_bClose(h);
    // The extracted file has to begin with the part's own Content-Type line. It carries the inner
    // boundary, and without it the file could not be split again.
    EXPECT_EQ(0u, readFile(inner).find("Content-Type: multipart/mixed;\r\n boundary=\"inner\"\r\n"));
    ASSERT_EQ(1, KV_IS_SMTPMail(inner.c_str(), nullptr, 0));
    KV_MAILFILE* h2 = KV_bOpen(inner.c_str(), 1);
    ASSERT_EQ(1, KV_nCountAttachments(h2));
    EXPECT_EQ("DEEP", extract(h2, 0));
    KV_bClose(h2);
}

// An attached mail in base64 or quoted-printable is the mail once decoded,
// so it opens again and its own parts are reached.
TEST_F(Container, EncodedAttachedMailIsDecodedAndOpensAgain) {
    const std::string inner =
        "From: c@example.com\r\n"
        "Subject: inner\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"in\"\r\n"
        "\r\n"
        "--in\r\n"
        "Content-Type: application/octet-stream; name=\"deep.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "\r\n"
        "REVFUA==\r\n"
        "--in--\r\n";
    struct Case {
        const char* name;
        const char* headers;
        std::string body;
        int encoding;
    };
    std::string qp;
    // Encodes the inner mail as quoted-printable. CR and LF are written as =0D and =0A, so the
    // line ends of the inner mail survive as data and the only real line breaks are soft ones.
    for (char c : inner) {
        if (c == '=' || c == '\r' || c == '\n') {
            char b[4];
            snprintf(b, sizeof b, "=%02X", static_cast<unsigned char>(c));
            qp += b;
        } else {
            qp += c;
        }
        // Before the first break rfind gives npos, and the unsigned subtraction then yields size +
        // 1, the same measure as on later lines, where the break itself is counted. A line is cut
        // at 70 characters or more; an escape can take it from 69 to 72, and the "=" makes 73,
        // within the 76 that the format allows.
        if (qp.size() - qp.rfind('\n') > 70) qp += "=\n";
    }
    // The same inner mail in each case: base64 with and without a name and in another letter case,
    // and quoted-printable with the encoding before and after the type.
    const std::vector<Case> cases = {
        {"base64", "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n",
         "RnJvbTogY0BleGFtcGxlLmNvbQ0KU3ViamVjdDogaW5uZXINCk1JTUUtVmVyc2lvbjogMS4wDQpD\n"
         "b250ZW50LVR5cGU6IG11bHRpcGFydC9taXhlZDsgYm91bmRhcnk9ImluIg0KDQotLWluDQpDb250\n"
         "ZW50LVR5cGU6IGFwcGxpY2F0aW9uL29jdGV0LXN0cmVhbTsgbmFtZT0iZGVlcC5iaW4iDQpDb250\n"
         "ZW50LVRyYW5zZmVyLUVuY29kaW5nOiBiYXNlNjQNCg0KUkVWRlVBPT0NCi0taW4tLQ0K\n",
         MM_BASE64},
        {"base64 named", "Content-Type: message/rfc822; name=\"fwd.eml\"\nContent-Transfer-Encoding: Base64\n",
         "RnJvbTogY0BleGFtcGxlLmNvbQ0KU3ViamVjdDogaW5uZXINCk1JTUUtVmVyc2lvbjogMS4wDQpD\n"
         "b250ZW50LVR5cGU6IG11bHRpcGFydC9taXhlZDsgYm91bmRhcnk9ImluIg0KDQotLWluDQpDb250\n"
         "ZW50LVR5cGU6IGFwcGxpY2F0aW9uL29jdGV0LXN0cmVhbTsgbmFtZT0iZGVlcC5iaW4iDQpDb250\n"
         "ZW50LVRyYW5zZmVyLUVuY29kaW5nOiBiYXNlNjQNCg0KUkVWRlVBPT0NCi0taW4tLQ0K\n",
         MM_BASE64},
        {"quoted-printable", "Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n", qp + "\n",
         MM_QUOTED_PRINTABLE},
        {"encoding named first", "Content-Transfer-Encoding: quoted-printable\nContent-Type: message/rfc822\n",
         qp + "\n", MM_QUOTED_PRINTABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(mail, std::string("To: x@example.com\n"
                                    "Content-Type: multipart/mixed; boundary=outer\n"
                                    "\n"
                                    "--outer\n"
                                    "Content-Type: text/plain\n"
                                    "\n"
                                    "top text\n"
                                    "--outer\n") +
                            c.headers + "\n" + c.body + "--outer--\n");
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
        ASSERT_EQ(2, KV_nCountAttachments(h));
        EXPECT_EQ(c.encoding, KV_GetPart(h, 1)->encoding);
        std::string file = dir.file("inner.eml");
        ASSERT_EQ(1, KV_bExtract(h, 1, file.c_str(), nullptr));
        KV_bClose(h);
        // The file starts with the header of the inner mail, not with the headers of the part that
        // carried it.
        EXPECT_EQ(0u, readFile(file).find("From: c@example.com\r\nSubject: inner\r\n")) << readFile(file);
        ASSERT_NE(0, KV_IS_SMTPMail(file.c_str(), nullptr, 0));
        KV_MAILFILE* h2 = KV_bOpen(file.c_str(), 1);
        ASSERT_EQ(1, KV_nCountAttachments(h2));
        EXPECT_EQ("DEEP", extract(h2, 0));
        KV_bClose(h2);
    }
}

TEST_F(Container, PlainMailAndSinglePartMime) {
    writeFile(mail, "Received: from a\nTo: b@example.com\n\nline one\nline two\n");
    int kind = KV_IS_SMTPMail(mail.c_str(), nullptr, 0);
    // A plain mail is kind 2, and the kind found is passed on to KV_bOpen. Its whole body is the
    // one part.
    ASSERT_EQ(2, kind);
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), kind);
    ASSERT_EQ(1, KV_nCountAttachments(h));
    EXPECT_EQ(1, KV_IsBody(h, 0));
    EXPECT_EQ("line one\r\nline two\r\n", extract(h, 0));
    KV_bClose(h);

    writeFile(mail,
              "To: b@example.com\n"
              "Content-Type: application/octet-stream; name=\"single.bin\"\n"
              "Content-Transfer-Encoding: base64\n"
              "\n"
              "U0lOR0xF\n");
    h = KV_bOpen(mail.c_str(), 1);
    // A MIME mail with one encoded body and no boundary gives two parts. The decoded data is part
    // 0, part 1 is not a body, and the mail is reported as malformed.
    ASSERT_EQ(2, KV_nCountAttachments(h));
    EXPECT_EQ("SINGLE", extract(h, 0));
    EXPECT_EQ(1, KV_IsMalformed(h));
    EXPECT_EQ(0, KV_IsBody(h, 1));
    KV_bClose(h);
}

TEST_F(Container, EncryptedAndPartialFlags) {
    struct Case {
        const char* ct;
        int encrypted, partial;
    } cases[] = {
        {"Content-Type: multipart/encrypted; boundary=b", 1, 0},
        {"Content-Type: application/pgp-encrypted", 1, 0},
        {"Content-Type: application/pkcs7-mime; name=smime.p7m", 1, 0},
        {"Content-Type: message/partial; id=1; number=1", 0, 1},
        {"Content-Type: multipart/mixed; boundary=b", 0, 0},
    };
    for (const auto& c : cases) {
        // The lines after the header are the same for all types, so the flags can only come from
        // the Content-Type.
        writeFile(mail, std::string("To: x@example.com\n") + c.ct + "\n\n--b\n\nx\n--b--\n");
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
        ASSERT_TRUE(h);
        EXPECT_EQ(c.encrypted, KV_IsEncrypted(h)) << c.ct;
        EXPECT_EQ(c.partial, KV_IsPartial(h)) << c.ct;
        KV_bClose(h);
    }
}

TEST_F(Container, ReplaceWithTheExtractedFileItself) {
    // a cleaned file is often the very file the part was extracted to
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_TRUE(h);
    std::string part = dir.file("one.bin");
    ASSERT_EQ(1, KV_bExtract(h, 1, part.c_str(), nullptr));
    // The file holds new content when it is handed back, so the replacement has to be read from it
    // now and not taken from anything kept since the extraction.
    writeFile(part, "CLEANED ONE");
    ASSERT_EQ(1, KV_bReplace(h, 0, 1, part.c_str()));
    std::string out = dir.file("out.eml");
    ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
    KV_bClose(h);
    EXPECT_EQ("CLEANED ONE", readFile(part));  // the caller's file is left alone
    KV_MAILFILE* h2 = KV_bOpen(out.c_str(), 1);
    ASSERT_EQ(3, KV_nCountAttachments(h2));
    EXPECT_EQ("CLEANED ONE", extract(h2, 1));
    EXPECT_EQ("TWO TWO", extract(h2, 2));
    KV_bClose(h2);
}

TEST_F(Container, NamesFromTheMailCannotBreakRewrittenHeaders) {
    writeFile(mail,
              "To: x@example.com\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
              "Content-Type: text/plain; name=evil\"name.txt\nContent-Transfer-Encoding: quoted-printable\n\n"
              "text=\n--b--\n");
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), 1);
    ASSERT_EQ(1, KV_nCountAttachments(h));
    std::string repl = dir.file("r");
    writeFile(repl, "R");
    // With 1 as the second argument the part is written as base64 under new headers, which repeat
    // the name found in the mail. A quote mark in it would end the quoted value early, so it is
    // written as an underscore.
    ASSERT_EQ(1, KV_bReplace(h, 1, 0, repl.c_str()));  // new part headers are written
    std::string out = dir.file("out.eml");
    ASSERT_EQ(1, KV_bAssemble(h, out.c_str()));
    KV_bClose(h);
    std::string text = readFile(out);
    EXPECT_NE(std::string::npos, text.find(" name=\"evil_name.txt\"\r\n"));
    EXPECT_NE(std::string::npos, text.find("Content-Transfer-Encoding: base64\r\n"));
}

// The file form of the test reads past the header lines only for the few
// markers that make a file a mail; where they stand in the file (deep in a
// large body, across the 4 KB line pieces, behind a NUL or a bare CR) must
// not change the answer.
namespace {

// Plain base64 with padding. The line grows by 4 characters at a time, so the test for 76 is met
// exactly, after 57 source bytes.
std::string base64Lines(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Three bytes are packed into 24 bits and read out as four groups of 6. Missing bytes at
        // the end count as zero, and their characters are replaced by "=".
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
        line += t[(v >> 18) & 63];
        line += t[(v >> 12) & 63];
        line += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        line += i + 2 < in.size() ? t[v & 63] : '=';
        if (line.size() >= 76) {
            out += line + "\n";
            line.clear();
        }
    }
    return out + (line.empty() ? "" : line + "\n");
}

// Encodes 45 bytes a line, as a count character and 60 data characters, and closes with the zero
// line and "end". The begin line with the name is left to the caller.
std::string uuLines(const std::string& in) {
    // Zero is written as a backquote and not as a blank, so no line ends in blanks that could be
    // lost.
    auto enc = [](unsigned v) { return static_cast<char>(v ? v + 32 : '`'); };
    std::string out;
    for (size_t i = 0; i < in.size(); i += 45) {
        size_t n = std::min<size_t>(45, in.size() - i);
        out += enc(static_cast<unsigned>(n));
        for (size_t j = 0; j < n; j += 3) {
            unsigned a = static_cast<unsigned char>(in[i + j]);
            // The last group of a line is filled with zeros; the count at the start of the line
            // tells the decoder how many bytes are real.
            unsigned b = j + 1 < n ? static_cast<unsigned char>(in[i + j + 1]) : 0;
            unsigned c = j + 2 < n ? static_cast<unsigned char>(in[i + j + 2]) : 0;
            out += enc(a >> 2);
            out += enc(((a << 4) | (b >> 4)) & 63);
            out += enc(((b << 2) | (c >> 6)) & 63);
            out += enc(c & 63);
        }
        out += "\n";
    }
    return out + "`\nend\n";
}

// The file's BinHex 4.0 text, under the name big.bin.
std::string binhexText(const std::string& data) {
    TempDir work;
    std::string in = work.file("big.bin"), out = work.file("big.hqx");
    writeFile(in, data);
    // An encoder error gives an empty text, so the mail built from it has no block and the test
    // fails on its parts.
    if (encode_binhex4(in.c_str(), "big.bin", out.c_str()) < 0) return "";
    return readFile(out);
}

}  // namespace

// A part whose decoded file cannot be written whole (the disk full part way)
// is not extracted: its cut file never stands for the part.
TEST_F(Container, APartTheDiskCutShortIsNotExtracted) {
    // No runs of one byte: BinHex would pack them small.
    std::string payload;
    // 7 and 26 have no common factor, so neighbouring letters differ and all 26 occur. At 600 KB
    // the decoded file is well over the limit of 256 KB set below.
    for (size_t i = 0; payload.size() < 600 * 1024; ++i) payload += static_cast<char>('a' + (i * 7) % 26);
    payload += "the end";
    const struct {
        const char* name;
        std::string mail;
    } cases[] = {
        {"base64", "From: a@example.com\nTo: b@example.com\nSubject: big\nMIME-Version: 1.0\n"
                   "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\n"
                   "Content-Type: text/plain\n\nhello\n--XYZ\n"
                   "Content-Type: application/octet-stream; name=\"big.bin\"\n"
                   "Content-Transfer-Encoding: base64\n\n" +
                       base64Lines(payload) + "--XYZ--\n"},
        {"uuencode", "From: a@example.com\nTo: b@example.com\nSubject: big\n\nsee attached\n\nbegin 644 big.bin\n" +
                         uuLines(payload)},
        {"BinHex", "From: a@example.com\nTo: b@example.com\nSubject: big\n\nsee attached\n\n" + binhexText(payload)},
    };
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    // Writing past the size limit raises SIGXFSZ, which would end the process. With the signal
    // ignored the write fails with an error instead, much as on a full disk.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (full ? ", disk full" : ", room enough"));
            writeFile(mail, c.mail);
            std::string target = dir.file(std::string("part_") + c.name + (full ? "_full" : ""));
            struct rlimit small = was;
            // Only the soft limit is lowered. The hard limit stays as it was, so the process may
            // raise the soft one again.
            small.rlim_cur = 256 * 1024;
            if (full) {
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
            }
            // The limit is in force for opening and for extracting, so whichever of the two writes
            // the decoded file runs into it. The mail itself was written before.
            KV_MAILFILE* h = KV_bOpen(mail.c_str(), KV_IS_SMTPMail(mail.c_str(), nullptr, 0));
            int extracted = -1;
            int attached = -1;  // the one part that is no body
            // h is tested here because no assertion may leave the loop while the limit is low.
            for (int n = 0; h && n < KV_nCountAttachments(h); ++n)
                if (!KV_IsBody(h, n)) attached = n;
            if (attached >= 0) extracted = KV_bExtract(h, attached, target.c_str(), nullptr);
            // Restored before the first assertion: a failing ASSERT returns at once and would
            // leave the limit to the tests that follow.
            setrlimit(RLIMIT_FSIZE, &was);
            ASSERT_TRUE(h);
            KV_bClose(h);
            EXPECT_EQ(extracted, full ? 0 : 1);
            if (!full) {
                // Compared inside EXPECT_TRUE, so that a failure does not print 600 KB twice.
                EXPECT_TRUE(readFile(target) == payload);
            }
        }
    }
    signal(SIGXFSZ, oldHandler);
}

// A replacement that cannot be read, or whose encoded form the disk cuts
// short, replaces nothing: the part would go out empty (the warning picture
// lost) while the caller takes it as replaced.
TEST_F(Container, AReplacementThatCannotBeEncodedWholeReplacesNothing) {
    const std::string small = "From: a@example.com\nTo: b@example.com\nSubject: s\n";
    // keepForm is passed as the second argument of KV_bReplace: 0 leaves the part in its present
    // form, 1 has it rewritten as base64. Each form has its own way of encoding the replacement,
    // and each has to report its failure.
    const struct {
        const char* name;
        std::string mail;
        int keepForm;
    } forms[] = {
        {"base64", kMultipart, 0},
        {"7bit kept", kMultipart, 0},
        {"7bit as base64", kMultipart, 1},
        {"uuencode", small + "\nsee attached\n\nbegin 644 a.bin\n" + uuLines("old part data"), 0},
        {"BinHex", small + "\nsee attached\n\n" + binhexText("old part data"), 0},
    };
    std::string unreadable = dir.file("picture_dir");
    // A directory stands for the unreadable file. It cannot be read as data even by a privileged
    // user, for whom a file without read permission would be no obstacle.
    ASSERT_EQ(0, mkdir(unreadable.c_str(), 0700));
    std::string large = dir.file("large.bin");
    std::string data;
    // 400 KB is over the 256 KB limit before encoding, and base64, uuencode and BinHex make these
    // run-free letters longer still.
    for (size_t i = 0; data.size() < 400 * 1024; ++i) data += static_cast<char>('a' + (i * 7) % 26);
    writeFile(large, data);
    struct rlimit was {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    for (const auto& f : forms) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (full ? ", disk full" : ", unreadable"));
            writeFile(mail, f.mail);
            KV_MAILFILE* h = KV_bOpen(mail.c_str(), KV_IS_SMTPMail(mail.c_str(), nullptr, 0));
            ASSERT_TRUE(h);
            // the base64 attachment, else the mail's first part
            int n = std::string(f.name) == "base64" ? 1 : 0;
            std::string before = dir.file("before.eml");
            // The mail is assembled once before the attempt, to have something to compare with.
            // Both copies come from the same handle, so a difference can only stem from the
            // refused replacement.
            ASSERT_EQ(1, KV_bAssemble(h, before.c_str()));
            struct rlimit cut = was;
            cut.rlim_cur = 256 * 1024;
            if (full) {
                ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
            }
            int replaced = KV_bReplace(h, f.keepForm, n, (full ? large : unreadable).c_str());
            // The limit is lifted before the second assembly, which has to be complete to be
            // compared.
            setrlimit(RLIMIT_FSIZE, &was);
            EXPECT_EQ(0, replaced);
            std::string after = dir.file("after.eml");
            ASSERT_EQ(1, KV_bAssemble(h, after.c_str()));
            KV_bClose(h);
            EXPECT_TRUE(readFile(before) == readFile(after)) << "the part was changed";
        }
    }
    signal(SIGXFSZ, oldHandler);
}

// A part whose temporary file cannot be made (no file descriptor left, a
// full directory) is still one of the mail's parts, one that cannot be
// extracted: it never drops out of the parts that are scanned.
TEST_F(Container, APartWithoutATemporaryFileIsListedNotExtracted) {
    const std::string nested = "From: a@example.com\nTo: b@example.com\nSubject: nested\nMIME-Version: 1.0\n"
                               "Content-Type: multipart/mixed; boundary=\"OUT\"\n\n--OUT\n"
                               "Content-Type: text/plain\n\nouter body\n--OUT\n"
                               "Content-Type: multipart/alternative; boundary=\"IN\"\n\n--IN\n"
                               "Content-Type: text/plain\n\ninner text\n--IN--\n--OUT--\n";
    // The nested mail is included because its multipart part is collected in another way than a
    // plain one, yet must be counted under the same shortage.
    for (const std::string& m : {std::string(kMultipart), nested}) {
        SCOPED_TRACE(m.substr(m.find("Subject:"), 24));
        writeFile(mail, m);
        int mode = KV_IS_SMTPMail(mail.c_str(), nullptr, 0);
        KV_MAILFILE* whole = KV_bOpen(mail.c_str(), mode);
        ASSERT_TRUE(whole);
        // The number of parts with enough descriptors is the yardstick for the count under
        // shortage.
        int parts = KV_nCountAttachments(whole);
        KV_bClose(whole);
        ASSERT_GT(parts, 1);
        // Room for the mail file alone: no descriptor is left for a part's file.
        int lowest = open("/dev/null", O_RDONLY);
        ASSERT_GE(lowest, 0);
        close(lowest);
        struct rlimit was {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
        struct rlimit few = was;
        // A new file gets the lowest free number, and the limit is one above the highest number
        // allowed. If 5 is the lowest free one, a limit of 6 lets the mail file have 5, and the
        // next open fails.
        few.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), mode);
        // Lifted before the extraction, so the 0 expected there is due to the part having no
        // temporary file and not to a lack of descriptors at that moment.
        setrlimit(RLIMIT_NOFILE, &was);
        ASSERT_TRUE(h);
        EXPECT_EQ(KV_nCountAttachments(h), parts);
        for (int n = 0; n < KV_nCountAttachments(h); ++n) {
            std::string t = dir.file("p" + std::to_string(n));
            EXPECT_EQ(0, KV_bExtract(h, n, t.c_str(), nullptr)) << n;
            // Not even an empty file may be left, since a caller could take it for the part.
            EXPECT_FALSE(exists(t)) << n;
        }
        KV_bClose(h);
    }
}

// A part sent encoded must be decoded to be scanned: a mail whose header
// names a transfer encoding that needs decoding is a MIME mail, of whatever
// content type; one that needs none stays a plain mail.
// A uuencoded or BinHex part decoded when it is extracted: with no file to
// decode it into, it is not extracted (it must not be taken for a part whose
// file was written).
TEST_F(Container, AnEncodedBlockWithNoFileToDecodeIntoIsNotExtracted) {
    const std::string uu = "To: b@example.com\nSubject: uu\n\nsee\n\nbegin 644 a.txt\n#86)C\n`\nend\n";
    const std::string bh = "To: b@example.com\nSubject: bh\n\nsee\n\n"
                           "(This file must be converted with BinHex 4.0)\n\n:abc:\n";
    for (const std::string& m : {uu, bh}) {
        SCOPED_TRACE(m.substr(m.find("Subject:"), 12));
        writeFile(mail, m);
        // Opened with enough descriptors, unlike in the test above: here only the extraction meets
        // the shortage.
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), KV_IS_SMTPMail(mail.c_str(), nullptr, 0));
        ASSERT_TRUE(h);
        int n = 0;
        // The block is found by its encoding, so the test does not depend on whether it or the
        // text around it comes first.
        while (n < KV_nCountAttachments(h) && KV_GetPart(h, n)->encoding != MM_UUENCODED &&
               KV_GetPart(h, n)->encoding != MM_BINHEX)
            ++n;
        ASSERT_LT(n, KV_nCountAttachments(h));
        // Room for the mail file alone: none is left for the decoded file.
        int lowest = open("/dev/null", O_RDONLY);
        ASSERT_GE(lowest, 0);
        close(lowest);
        struct rlimit was {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
        struct rlimit few = was;
        few.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        std::string t = dir.file("decoded");
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        int extracted = KV_bExtract(h, n, t.c_str(), nullptr);
        // The descriptors come back before anything is checked, because a failing check and the
        // look for the target may need files themselves.
        setrlimit(RLIMIT_NOFILE, &was);
        EXPECT_EQ(0, extracted);
        EXPECT_FALSE(exists(t));
        KV_bClose(h);
    }
}

TEST(KvIsSmtpMail, EncodedSinglePartIsMime) {
    const std::string head = "From: a@example.com\r\nTo: b@example.com\r\nSubject: one part\r\nMIME-Version: 1.0\r\n";
    struct Case {
        const char* headers;
        int expected;
    };
    // The encoding is recognised in any letter case, after extra blanks, behind a comment in
    // parentheses and before or after the type. 7bit, or no encoding at all, leaves the mail at
    // kind 2.
    const Case cases[] = {
        {"Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n", 1},
        {"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: BASE64\r\n", 1},
        {"Content-Transfer-Encoding:  quoted-printable\r\nContent-Type: text/plain\r\n", 1},
        {"Content-Type: application/x-msdownload\r\nContent-Transfer-Encoding: (sent as) base64\r\n", 1},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n", 2},
        {"Content-Type: text/plain\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        std::string mail = head + c.headers + "\r\nWDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJ\r\n";
        // The buffer form and the file form of the test go different ways, so each case is put to
        // both and must get the same answer.
        EXPECT_EQ(c.expected, KV_IS_SMTPMail(nullptr, mail.data(), static_cast<long>(mail.size())));
        TempDir dir;
        std::string path = dir.file("mail.eml");
        writeFile(path, mail);
        EXPECT_EQ(c.expected, KV_IS_SMTPMail(path.c_str(), nullptr, 0));
    }
    // Only the mail's own header counts: a body line of that form is text.
    std::string body = head + "Content-Type: text/plain\r\n\r\nContent-Transfer-Encoding: base64\r\n";
    // The blank line ends the header, so the encoding named after it is part of the body and the
    // mail stays plain.
    EXPECT_EQ(2, KV_IS_SMTPMail(nullptr, body.data(), static_cast<long>(body.size())));
}

// The transfer encoding of a mail's own header decodes its one part also
// where it stands before the type or alone, and past header lines a strict
// reading refuses (8-bit text, a mailbox's "From " line).
TEST_F(Container, AMailsOwnTransferEncodingDecodesItsOnePartWhereverItStands) {
    const std::string b64 = "\nU0lOR0xF\n";  // SINGLE
    struct Case {
        const char* name;
        std::string text;
        int kind;
        bool decoded;
    };
    // kind is the expected answer of the recognition, and decoded tells whether some part must
    // come out as SINGLE. In "7bit first" two encodings are named and the first one holds, so the
    // base64 text stays as it is. The last case opens with a line that is no header, so the file
    // is not a mail.
    const Case cases[] = {
        {"encoding alone", "Content-Transfer-Encoding: base64\n" + b64, 1, true},
        {"encoding before the type",
         "To: b@example.com\nContent-Transfer-Encoding: base64\nContent-Type: application/octet-stream\n" + b64, 1,
         true},
        {"quoted-printable alone", "To: b@example.com\nContent-Transfer-Encoding: quoted-printable\n\nSIN=\nGLE\n", 1,
         true},
        {"8-bit subject first",
         "Subject: Gr\xc3\xbc\xc3\x9f" "e\nTo: b@example.com\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n" +
             b64,
         1, true},
        {"mailbox line first",
         "From a@example.com Mon Jan  1 00:00:00 2026\nTo: b@example.com\nContent-Type: text/plain\n"
         "Content-Transfer-Encoding: base64\n" + b64,
         1, true},
        // the first of two rules, wherever they stand
        {"7bit first",
         "To: b@example.com\nContent-Transfer-Encoding: 7bit\nContent-Transfer-Encoding: base64\n"
         "Content-Type: application/octet-stream\n" + b64,
         1, false},
        {"no header before it", "hello there\nContent-Transfer-Encoding: base64\n" + b64, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(mail, c.text);
        int kind = KV_IS_SMTPMail(mail.c_str(), nullptr, 0);
        EXPECT_EQ(c.kind, kind);
        if (kind == 0) {
            // A file that is no mail has nothing to open; the recognition was the whole test.
            continue;
        }
        KV_MAILFILE* h = KV_bOpen(mail.c_str(), kind);
        ASSERT_NE(h, nullptr);
        bool decoded = false;
        for (int n = 0; n < KV_nCountAttachments(h); ++n) {
            // Looks for the decoded text at the start of a part, in all parts, so neither the
            // number of parts nor a line end behind the text matters.
            if (extract(h, n).rfind("SINGLE", 0) == 0) decoded = true;
        }
        EXPECT_EQ(c.decoded, decoded);
        KV_bClose(h);
    }
}

TEST(KvIsSmtpMail, FileMarkersAnywhere) {
    TempDir dir;
    std::string filler;  // base64-like lines, none a marker, none starting with c/b
    // 40000 lines of 38 bytes are about 1.5 MB, so a marker behind them is found only if the
    // search goes through the whole file and not just its beginning.
    for (int i = 0; i < 40000; ++i) filler += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\r\n";
    // The first line is not a header, so the file cannot pass as a mail by its header and only the
    // markers decide.
    const std::string head = "not a header line at all\r\n";
    // Cut to length in the cases below. A long line is read in pieces of 4094 characters, and each
    // piece counts as a line: after 4094 letters "begin" starts a new piece and is found, after
    // 4095 it stands one place further in and is not.
    std::string longLine(5000, 'x');
    struct Case {
        const char* name;
        std::string body;
        int want;
    };
    const std::string bh = "(This file must be converted with BinHex 4.0)";
    // The rules in short: "begin" needs a blank or tab behind it and the first column before it,
    // where a bare CR also starts a line. The content type must be a word of its own at the start
    // of the line and name one of a few types. The BinHex line counts once the next text after it
    // begins with a colon. What follows a NUL in a line is not seen, and a piece that starts with
    // a NUL ends the read.
    std::vector<Case> cases = {
        {"nothing", head + filler, 0},
        {"uu deep", head + filler + "begin 644 a.bin\r\nM86)C\r\nend\r\n" + filler, 1},
        {"uu tab", head + filler + "begin\t644 a.bin\n" + filler, 1},
        {"begin without room", head + filler + "begin\n" + filler, 0},
        {"begin not at line start", head + filler + " begin 644 a\n" + filler, 0},
        {"begin after a bare CR", head + filler + "xx\rbegin 644 a\r" + filler, 1},
        {"content type deep", head + filler + "  Content-TYPE:  Multipart/Mixed; boundary=x\n" + filler, 1},
        {"content type after semicolon", head + filler + ";Content-type:;message/partial\n" + filler, 1},
        {"content type other", head + filler + "Content-type: text/plain\n" + filler, 0},
        {"content type not first", head + filler + "x Content-type: multipart/mixed\n" + filler, 0},
        {"content type glued", head + filler + "Content-type:multipart/mixed\n" + filler, 0},
        {"binhex", head + filler + bh + "\r\n\r\n\r\n:abcd\r\n" + filler, 1},
        {"binhex inside a line", head + filler + "see " + bh + " below\n \t\n  :abcd\n" + filler, 1},
        {"binhex broken by text", head + filler + bh + "\nnot data\n:abcd\n" + filler, 0},
        {"binhex then begin", head + filler + bh + "\nbegin 6\n" + filler, 1},
        {"marker behind a NUL", head + filler + std::string("x\0", 2) + "begin 644 a\n" + filler, 0},
        {"content type behind a NUL", head + filler + "Content-type: " + std::string("\0", 1) + "multipart/mixed\n" + filler, 0},
        {"binhex behind a NUL", head + filler + "x" + std::string("\0", 1) + bh + "\n:ab\n" + filler, 0},
        {"begin as a 4 KB piece", head + longLine.substr(0, 4094) + "begin 644 a\n" + filler, 1},
        {"begin one byte later", head + longLine.substr(0, 4095) + "begin 644 a\n" + filler, 0},
        {"binhex across pieces", head + longLine.substr(0, 4070) + bh + "\n:ab\n" + filler, 0},
        {"empty piece ends the read", head + longLine.substr(0, 4094) + std::string("\0", 1) + longLine.substr(0, 4093) +
             "begin 644 a\n" + filler, 0},
        {"closing boundary at the end", head + filler + "--frontier--\r\n", 1},
        {"uu at the very end", head + filler + "begin 644 a", 1},
    };
    for (const Case& c : cases) {
        std::string p = dir.file("m.txt");
        writeFile(p, c.body);
        EXPECT_EQ(c.want, KV_IS_SMTPMail(p.c_str(), nullptr, 0)) << c.name;
    }
}

namespace {

// The line loop the block search stands in for: lines as fgets_Ascii cuts
// them, each marker rule applied to every line after the first.
int markersLineByLine(const std::string& path) {
    // The slow and simple statement of the marker rules, against which the fast search is
    // measured. A change to the rules in the library has to be made here as well.
    const std::string binhex = "(This file must be converted with BinHex 4.0)";
    VX_FB* fb = vx_OpenFB(path.c_str(), "rb");
    // -1 is neither 0 nor 1, so a file that could not be opened does not pass for an answer.
    if (!fb) return -1;
    char tmp[4096];
    int found = 0, binhexHeader = 0;
    auto token = [](const std::string& s, size_t from, const char* seps, size_t* after) {
        // Works like one step of strtok: separators are skipped, then the word runs to the next
        // separator or the end. after tells the caller where to go on, and an empty word means the
        // line is used up.
        size_t b = s.find_first_not_of(seps, from);
        if (b == std::string::npos) b = s.size();
        size_t e = std::min(s.find_first_of(seps, b), s.size());
        *after = e;
        return s.substr(b, e - b);
    };
    // The first line is read and dropped; the marker rules start with the second.
    if (fgets_Ascii_to_EBCDIC(tmp, sizeof tmp, fb)) {
        while (!found && fgets_Ascii_to_EBCDIC(tmp, sizeof tmp, fb)) {
            std::string line = tmp;
            // A line that is empty as a C string began with a NUL, since even an empty text line
            // holds its line end. The read stops there.
            if (line.empty()) break;
            size_t after = 0;
            if (binhexHeader) {
                std::string t = token(line, 0, " \t\n\r", &after);
                // Blank lines keep the wait for the colon going. The first word ends it, whether
                // it begins with a colon or not.
                if (!t.empty()) {
                    if (t[0] == ':') found = 1;
                    binhexHeader = 0;
                }
            }
            // Set after the check above, so the BinHex line is not judged as its own successor,
            // and a second one starts the wait anew.
            if (line.find(binhex) != std::string::npos) binhexHeader = 1;
            if (line.rfind("begin ", 0) == 0 || line.rfind("begin\t", 0) == 0) found = 1;
            std::string t1 = token(line, 0, " ;\t\r\n", &after);
            // The whole word is compared, so "Content-type:multipart/mixed" without a blank does
            // not count. Letter case does not matter.
            if (strcasecmp(t1.c_str(), "Content-type:") == 0) {
                std::string t2 = token(line, after, " ;\t\r\n", &after);
                for (const char* v : {"application/octet-stream", "multipart/mixed", "multipart/alternative",
                                      "message/partial"})
                    if (strcasecmp(t2.c_str(), v) == 0) found = 1;
            }
        }
    }
    vx_CloseFB(fb);
    return found;
}

}  // namespace

// Markers, line ends, NULs and parentheses strewn over every offset of the
// search's 16-byte blocks and the 4 KB line pieces: the block search answers
// as the line loop does.
TEST(KvIsSmtpMail, BlockSearchAnswersAsTheLineLoop) {
    TempDir dir;
    // Whole markers, their beginnings, near misses and separators. Put together at random they
    // also form markers across two pieces, such as "begin" followed by a blank filler.
    const std::vector<std::string> pieces = {
        "begin 644 a\n", "begin\t6\r\n", "begin\n", "begin", " begin 6\n", "Content-Type: multipart/mixed\n",
        ";content-type:\tapplication/octet-stream;x\r\n", "CONTENT-TYPE: text/plain\n", "Content-type:message/partial\n",
        " \tcOnTeNt-TyPe: Multipart/Alternative", "(This file must be converted with BinHex 4.0)", "(This file must be",
        "((", "(", ":abc\n", " :x", "\n", "\r", "\r\n", std::string(1, '\0'), "  \t", ";", "x", "c", "b", "\x85\xff"};
    // A fixed seed gives the same files on every run, so the case number in a failure message is
    // enough to find the file again.
    unsigned seed = 12345;
    auto rnd = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, so the upper ones are used.
        return (seed >> 8) % n;
    };
    int withMarker = 0, without = 0;
    for (int i = 0; i < 800; ++i) {
        std::string body = "not a header line at all\r\n";
        for (unsigned k = rnd(30) + 1; k > 0; --k) {
            if (rnd(4) == 0) {
                // filler that moves what follows across block and piece edges
                size_t len = rnd(8) == 0 ? 4000 + rnd(200) : rnd(40);
                body += std::string(len, rnd(2) ? 'q' : ' ');
            } else {
                body += pieces[rnd(static_cast<unsigned>(pieces.size()))];
            }
        }
        body += "\nend of it\n";  // the closing-boundary test at the end finds nothing
        std::string p = dir.file("b.txt");
        writeFile(p, body);
        int want = markersLineByLine(p);
        // Stops at the first difference, printing the body with its control characters made
        // visible.
        ASSERT_EQ(want, KV_IS_SMTPMail(p.c_str(), nullptr, 0)) << "case " << i << ": " << ::testing::PrintToString(body);
        (want ? withMarker : without)++;
    }
    // both answers were put to the test
    EXPECT_GT(withMarker, 100);
    EXPECT_GT(without, 100);
}

// Files full of the bytes a marker begins with ("be", "(T", "co" in any
// case) and of its near misses, with a marker or a part of one anywhere,
// across every offset of the quick look's 32-byte blocks: the search
// answers as the line loop does, also where the quick look finds nothing.
TEST(KvIsSmtpMail, QuickLookForMarkersAnswersAsTheLineLoop) {
    TempDir dir;
    // One of these is put into each file. Some are complete markers, others lack a character, a
    // colon or the right version number, so the quick look finds a candidate that the full rules
    // must then refuse.
    const std::vector<std::string> planted = {
        "", "", "begin 644 a\n", "\nbegin\tx\n", "begin", "beginx ", "\n begin 6\n", "\r\nCoNtEnT-tYpE: multipart/mixed\n",
        "\ncontent-type: text/plain\n", "content-type:", "\ncontent-typ: multipart/mixed\n", "\nContent-Type multipart/mixed\n",
        "\n(This file must be converted with BinHex 4.0)\n:abc\n", "(This file must be converted with BinHex 4.1)\n:x\n",
        "(This file must be converted with BinHex 4.0)", "\n;\tcontent-type:message/partial\r"};
    // The NUL is added as a string of its own, because a literal would end at it.
    const std::string alphabet = std::string("beT(cCoO \t;:xyz-") + std::string(1, '\0') + "\x85";
    unsigned seed = 777;
    auto rnd = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    int withMarker = 0, without = 0;
    for (int i = 0; i < 600; ++i) {
        std::string body = "not a header line at all\r\n";
        // One file in four has 5000 to 7999 random characters and so runs over the edge of a line
        // piece; the others stay under 300.
        const size_t len = rnd(4) == 0 ? 5000 + rnd(3000) : rnd(300);
        for (size_t k = 0; k < len; ++k) {
            unsigned r = rnd(64);
            // Two values in 64 make a line end, so lines are about 32 characters long on average;
            // the others pick from the alphabet.
            body += r < 2 ? (r ? '\n' : '\r') : alphabet[r % alphabet.size()];
        }
        const std::string& p = planted[rnd(static_cast<unsigned>(planted.size()))];
        // The first line is 26 bytes long, so the marker lands anywhere from directly behind it to
        // the end of the random text, but never in the line that the search skips.
        body.insert(26 + rnd(static_cast<unsigned>(len) + 1), p);
        body += "\n" + std::string(120, 'q') + "\nend of it\n";  // no closing boundary in the last bytes
        std::string f = dir.file("q.txt");
        writeFile(f, body);
        int want = markersLineByLine(f);
        ASSERT_EQ(want, KV_IS_SMTPMail(f.c_str(), nullptr, 0)) << "case " << i << ": " << ::testing::PrintToString(body);
        (want ? withMarker : without)++;
    }
    // A lower bar than for the files without a marker, since many of the planted texts are near
    // misses or land inside a line, where they do not count.
    EXPECT_GT(withMarker, 50);
    EXPECT_GT(without, 100);
}
