// What the stand-in server stores of an inbound SMTP message, and how it
// answers one it can never store; domsim mail with compressed attachments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "notesapi.h"
#include "server_fixture.h"

using namespace srvtest;

namespace {

// One SMTP session on the port; the reply lines' codes in order.
std::vector<std::string> session(int port, const std::string& text) {
  // Sends the whole text without waiting for replies, then reads them all. A failed connection
  // gives an empty list, and a session that breaks off gives the codes read so far, so the
  // caller's comparison fails in both cases.
  std::vector<std::string> codes;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return codes;
  }
  // A server that stops answering ends the read loop after 20 seconds instead of hanging the test.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  // send may take only part of the text. MSG_NOSIGNAL turns a connection closed by the server into
  // an error return instead of a SIGPIPE that would kill the test.
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string line;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    // In a multi-line reply every line but the last has '-' after the code. Only the last one,
    // with a space there, is counted, so EHLO gives a single 250.
    if (line.size() >= 4 && line[3] == ' ') codes.push_back(line.substr(0, 3));
    if (line.rfind("221", 0) == 0) break;
    line.clear();
  }
  close(fd);
  return codes;
}

// data must end in CR LF, or the dot added here would not stand on a line of its own.
std::string envelope(const std::string& data) {
  return "EHLO client.example\r\nMAIL FROM:<ext@outside.example>\r\nRCPT TO:<jane@acme.example>\r\nDATA\r\n" + data +
         ".\r\nQUIT\r\n";
}

TEST(SmtpStore, MessagesThatCanNeverBeStoredGet5xxAndStoredOnesTheirReceivedItem) {
  DataDir d("smtpstore");
  make_server_dir(d.path());
  Server srv(d.path(), Server::Smtp{});
  const int port = srv.smtp_port();
  ASSERT_TRUE(srv.up()) << srv.output();

  // Retrying these would fail the same way for days: the sender is told so.
  std::string deep = "Subject: deep\r\nMIME-Version: 1.0\r\n";
  // Each round opens a multipart inside the part before it, with boundaries b0 to b79, and none is
  // closed: 80 levels around one text part.
  for (int i = 0; i < 80; ++i)
    deep += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) +
            "\r\n";
  deep += "Content-Type: text/plain\r\n\r\ninside\r\n";
  struct {
    const char* name;
    std::string data;
  } permanent[] = {
      {"a header line too long to store", "Subject: long\r\nX-Long: " + std::string(70000, 'h') + "\r\n\r\nbody\r\n"},
      {"nesting too deep", deep},
  };
  for (auto& c : permanent) {
    SCOPED_TRACE(c.name);
    auto codes = session(port, envelope(c.data));
    // The codes are the greeting, EHLO, MAIL, RCPT, DATA, the final dot and QUIT. The 554 comes at
    // the dot, and the session still answers QUIT.
    EXPECT_EQ((std::vector<std::string>{"220", "250", "250", "250", "354", "554", "221"}), codes);
  }
  EXPECT_TRUE(docs("mail.box").empty());

  auto codes = session(port, envelope("Subject: traced\r\n\r\nhello\r\n"));
  // Index 5 is the reply to the final dot. A shorter list compares as "" instead of being read
  // past its end.
  EXPECT_EQ("250", codes.size() > 5 ? codes[5] : "");
  // The 250 does not mean that the note is in the mail file yet, so the test waits for it.
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 1; }));
  std::string received = item_text("mail/jdoe.nsf", docs("mail/jdoe.nsf")[0], "Received");
  EXPECT_EQ(0u, received.find("from client.example ([127.0.0.1]) by Srv.Acme with ESMTP; ")) << received;
  EXPECT_NE(std::string::npos, received.find(" +0000")) << received;
}

TEST(DomsimMail, CompressStoresTheAttachmentCompressed) {
  DataDir d("mailcompress");
  make_server_dir(d.path());
  std::string file = d.path() + "/report.txt";
  std::string content;
  for (int i = 0; i < 400; ++i) content += "quarterly figures, line " + std::to_string(i) + "\n";
  write_file(file, content);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    std::vector<std::string> args{bin("domsim"), "mail", "--data", d.path(), "--from", "Jane Doe/Acme", "--to",
                                  "John Roe/Acme", "--attach", file};
    if (compress) args.push_back("--compress");
    std::string out;
    ASSERT_EQ(0, run(args, &out)) << out;
    // The new note's id is the number after "note " in the output, five characters on.
    NOTEID id = static_cast<NOTEID>(std::stoul(out.substr(out.find("note ") + 5)));
    DBHANDLE db = NULLHANDLE;
    ASSERT_EQ(NOERROR, NSFDbOpen("mail.box", &db));
    NOTEHANDLE n = NULLHANDLE;
    ASSERT_EQ(NOERROR, NSFNoteOpen(db, id, 0, &n));
    BLOCKID item{};
    char name[256] = {0};
    DWORD size = 0;
    ASSERT_TRUE(MailGetMessageAttachmentInfo(n, 0, &item, name, &size, nullptr, nullptr, nullptr, nullptr));
    WORD type = 0;
    BLOCKID value{};
    DWORD len = 0;
    NSFItemQuery(n, item, nullptr, 0, nullptr, nullptr, &type, &value, &len);
    const char* p = static_cast<const char*>(OSLockBlockPtr(value));
    ASSERT_NE(p, nullptr);
    // The item's value begins with its type word; the file object record comes after it.
    const void* q = p + sizeof(WORD);
    FILEOBJECT fo;
    ODSReadMemory(&q, _FILEOBJECT, &fo, 1);
    EXPECT_EQ(compress ? COMPRESS_HUFF : COMPRESS_NONE, fo.CompressionType & COMPRESS_MASK);
    std::string extracted = d.path() + "/extracted.txt";
    // Extraction has to give back the original bytes whether or not they were stored compressed.
    ASSERT_EQ(NOERROR, NSFNoteExtractFile(n, item, extracted.c_str(), nullptr));
    EXPECT_EQ(content, read_file(extracted));
    NSFNoteClose(n);
    NSFDbClose(db);
  }
}

}  // namespace
