// Inbound SMTP of domsim serve against a real client (swaks).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include "server_fixture.h"

using namespace srvtest;

namespace {

// Sends mail to a running server on the loopback address, through swaks or a raw socket, and
// checks the reply codes as well as what arrives in the mail files. The order is the same
// throughout: make the data directory, fill it, then start the server on a free port. Raw sessions
// read one reply line for the greeting and one for each command, so a missing read would shift the
// later checks onto the wrong reply. Accepted mail passes through mail.box before it reaches a
// mail file, so tests poll for deliveries and pause briefly before checking that nothing came.
int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  // A reply that doesn't come within 10 seconds makes recv fail, so a silent server fails the
  // check in place of hanging the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Takes one byte at a time so that nothing beyond the newline is consumed: the server may send
// several replies together, and the next call has to begin at the next one. A closed or silent
// connection gives whatever was read so far, possibly nothing.
std::string read_reply(int fd) {
  std::string out;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    out += c;
    if (c == '\n') break;
  }
  return out;
}

std::string swaks() { return access("/usr/bin/swaks", X_OK) == 0 ? "/usr/bin/swaks" : ""; }

}  // namespace

TEST(SmtpListener, SwaksMessagesLandAndGarbageIsRefused) {
  ASSERT_FALSE(swaks().empty()) << "swaks is not installed: scripts/deps installs it";
  DataDir d("smtp");
  make_server_dir(d.path());
  Server srv(d.path(), Server::Smtp{});
  const int port = srv.smtp_port();
  ASSERT_TRUE(srv.up()) << srv.output();
  std::string out;
  ASSERT_EQ(0, run({swaks(), "--server", "127.0.0.1", "--port", std::to_string(port), "--from", "ext@outside.example",
                    "--to", "jane@acme.example", "--header", "Subject: swaks one", "--body", "first body"},
                   &out))
      << out;
  // swaks ends when the server has accepted the mail; delivery into the mail file follows later.
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 1; }));
  NOTEID id = docs("mail/jdoe.nsf")[0];
  EXPECT_EQ("swaks one", item_text("mail/jdoe.nsf", id, "Subject"));
  EXPECT_EQ("ext@outside.example", item_text("mail/jdoe.nsf", id, "SMTPOriginator"));
  EXPECT_EQ("1", item_text("mail/jdoe.nsf", id, "$NoteHasNativeMIME").substr(0, 1)) << "stored as native MIME";

  // 50 recipients and a 10 MB body.
  std::string body_file = d.path() + "/big.txt";
  // With CRLF a line is 78 bytes, well within SMTP's line limit. The loop stops at 134433 lines,
  // or 10485774 bytes, the first multiple of 78 to reach 10 MB.
  std::string line(76, 'b');
  std::string big;
  while (big.size() < 10u * 1024 * 1024) big += line + "\r\n";
  write_file(body_file, big);
  std::string to = "jane@acme.example,john@acme.example";
  // user0 to user47 are 48 addresses, which with the two local ones make 50. The console check
  // below looks for the last of them.
  for (int i = 0; i < 48; ++i) to += ",user" + std::to_string(i) + "@elsewhere.example";
  ASSERT_EQ(0, run({swaks(), "--server", "127.0.0.1", "--port", std::to_string(port), "--from", "ext@outside.example",
                    "--to", to, "--header", "Subject: big one", "--body", "@" + body_file},
                   &out))
      << out.substr(0, 2000);
  ASSERT_TRUE(eventually([] { return docs("mail/jdoe.nsf").size() == 2 && docs("mail/jroe.nsf").size() == 1; }, 30000));
  // Waits until the outside recipients are dealt with too, so that the log read next holds their
  // lines.
  ASSERT_TRUE(eventually([] { return docs("mail.box").empty(); }));
  std::string console = read_file(d.path() + "/console.log");
  EXPECT_NE(std::string::npos, console.find("to user47@elsewhere.example")) << "non-delivery of the unknown ones";

  // Garbage gets 5xx and stores nothing.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ("220", read_reply(fd).substr(0, 3));
  const char junk[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 tls hello?\r\nGET / HTTP/1.0\r\nDATA\r\n";
  // The length comes from sizeof because the junk contains zero bytes, where strlen would stop. It
  // holds three CRLF lines and so gets three replies: two lines that are no command, then a DATA
  // without a sender or recipient before it.
  ASSERT_EQ(static_cast<ssize_t>(sizeof junk - 1), send(fd, junk, sizeof junk - 1, 0));
  EXPECT_EQ("500", read_reply(fd).substr(0, 3));
  EXPECT_EQ("500", read_reply(fd).substr(0, 3));
  EXPECT_EQ("503", read_reply(fd).substr(0, 3));
  close(fd);
  // Nothing signals that a mail was not stored, so the server gets a moment in which a wrongly
  // accepted one would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(docs("mail.box").empty());
  EXPECT_EQ(2u, docs("mail/jdoe.nsf").size());
}

TEST(SmtpListener, OversizedMessageGets552AndListenerIsLoopbackOnly) {
  DataDir d("smtp");
  make_server_dir(d.path(), "SMTPMaxMessageSizeKB=1\n");
  Server srv(d.path(), Server::Smtp{});
  const int port = srv.smtp_port();
  ASSERT_TRUE(srv.up()) << srv.output();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  read_reply(fd);
  std::string msg = "HELO t\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<jane@acme.example>\r\nDATA\r\n";
  send(fd, msg.data(), msg.size(), 0);
  // One reply each for HELO, MAIL, RCPT and DATA; the greeting was read before.
  for (int i = 0; i < 4; ++i) read_reply(fd);
  std::string data;
  // 100 lines of 72 bytes make 7200 bytes, far above the 1 KB limit set in notes.ini. The 221
  // after the 552 shows that the session goes on after the refusal and QUIT is read as a command.
  for (int i = 0; i < 100; ++i) data += std::string(70, 'z') + "\r\n";
  data += ".\r\nQUIT\r\n";
  send(fd, data.data(), data.size(), 0);
  EXPECT_EQ("552", read_reply(fd).substr(0, 3));
  EXPECT_EQ("221", read_reply(fd).substr(0, 3));
  close(fd);
  EXPECT_TRUE(docs("mail.box").empty());
  EXPECT_TRUE(docs("mail/jdoe.nsf").empty());
  // Bound to 127.0.0.1 only: the wildcard address of the port is free.
  std::string listen_info = read_file("/proc/net/tcp");
  char hexport[64];
  snprintf(hexport, sizeof hexport, ":%04X 00000000:0000 0A", static_cast<unsigned>(port) & 0xFFFFu);
  EXPECT_NE(std::string::npos, listen_info.find(std::string("0100007F") + hexport)) << "listens on 127.0.0.1";
  EXPECT_EQ(std::string::npos, listen_info.find(std::string("00000000") + hexport)) << "not on every address";
}

// A bare LF "." line inside DATA is data: one DATA delivers one message that
// holds the whole text, never a hidden second one.
TEST(SmtpListener, BareLfDotLinesCannotSmuggleASecondMessage) {
  DataDir d("smtp");
  make_server_dir(d.path());
  Server srv(d.path(), Server::Smtp{});
  const int port = srv.smtp_port();
  ASSERT_TRUE(srv.up()) << srv.output();
  // A whole mail dialogue with bare LF line ends. A server that took the dot line before it as the
  // end of DATA would run these lines as commands and send John a mail. Only the last line ends in
  // CRLF, so that the dot added after it forms the real end of the data.
  const std::string hidden =
      "MAIL FROM:<evil@outside.example>\nRCPT TO:<john@acme.example>\nDATA\nSubject: hidden\n\nsmuggled-text\r\n";
  // The forms differ in what stands before the dot line: a bare LF in the first, a CRLF in the
  // second.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"one", "\r\n\n.\n"},
      {"two", "\r\n.\n"},
  };
  size_t expected = 0;
  for (const auto& [tag, end] : forms) {
    SCOPED_TRACE(tag);
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    read_reply(fd);
    std::string msg = "HELO t\r\nMAIL FROM:<a@outside.example>\r\nRCPT TO:<jane@acme.example>\r\nDATA\r\n";
    send(fd, msg.data(), msg.size(), 0);
    for (int i = 0; i < 4; ++i) read_reply(fd);
    std::string data = "Subject: outer " + tag + "\r\n\r\nfirst-text" + end + hidden + ".\r\nQUIT\r\n";
    send(fd, data.data(), data.size(), 0);
    // One 250 for the whole text and then the answer to QUIT. Had the hidden lines run as
    // commands, their replies would come here before the 221.
    EXPECT_EQ("250", read_reply(fd).substr(0, 3));
    EXPECT_EQ("221", read_reply(fd).substr(0, 3));
    close(fd);
    ++expected;
    // An empty mail.box also means that nothing for John is still on its way, so his mail file can
    // be checked right after the loop.
    ASSERT_TRUE(eventually([&] { return docs("mail/jdoe.nsf").size() == expected && docs("mail.box").empty(); }));
    std::string dump;
    run({bin("domsim"), "dump", "--data", d.path(), "mail/jdoe.nsf"}, &dump);
    // The hidden text must have stayed in the delivered mail as data, not been dropped.
    EXPECT_NE(std::string::npos, dump.find("smuggled-text")) << dump;
  }
  EXPECT_TRUE(docs("mail/jroe.nsf").empty()) << "the hidden recipient got nothing";
  // Data that never ends is dropped when the client goes away.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  read_reply(fd);
  // Ends in a bare LF dot line, so the server is still reading data when the socket closes. If
  // that line ended the mail, Jane would have three documents, not two.
  std::string msg = "HELO t\r\nMAIL FROM:<a@outside.example>\r\nRCPT TO:<jane@acme.example>\r\nDATA\r\nSubject: cut\r\n\r\nx\n.\n";
  send(fd, msg.data(), msg.size(), 0);
  for (int i = 0; i < 4; ++i) read_reply(fd);
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(docs("mail.box").empty());
  EXPECT_EQ(expected, docs("mail/jdoe.nsf").size());
}

// The listener answers 250 only once the mail's note is on disk: a mail
// whose commit fails to sync (the stand-in's switch, in the server's
// process only: its first commit is this mail's) gets a 4xx for the sender
// to try again, and leaves nothing in mail.box or a mail file.
TEST(SmtpListener, AMailWhoseCommitIsNotOnDiskGetsATransientFailure) {
  DataDir d("smtp");
  make_server_dir(d.path());
  // The child inherits the environment at its spawn, so the switch is set before the constructor.
  // It is unset only afterwards, because the constructor may start the server more than once.
  ASSERT_EQ(0, setenv("NOTESSIM_FAIL_LOG_SYNC", "1", 1));
  Server srv(d.path(), Server::Smtp{});
  unsetenv("NOTESSIM_FAIL_LOG_SYNC");
  const int port = srv.smtp_port();
  ASSERT_TRUE(srv.up()) << srv.output();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  read_reply(fd);
  const std::string msg = "HELO t\r\nMAIL FROM:<a@outside.example>\r\nRCPT TO:<jane@acme.example>\r\nDATA\r\n";
  send(fd, msg.data(), msg.size(), 0);
  for (int i = 0; i < 4; ++i) read_reply(fd);
  const std::string data = "Subject: not kept\r\n\r\nbody\r\n.\r\nQUIT\r\n";
  send(fd, data.data(), data.size(), 0);
  // 451 is a transient code, so the sender keeps the mail and tries again; a 250 here would lose
  // it.
  EXPECT_EQ("451", read_reply(fd).substr(0, 3));
  EXPECT_EQ("221", read_reply(fd).substr(0, 3));
  close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(docs("mail.box").empty());
  EXPECT_TRUE(docs("mail/jdoe.nsf").empty());
}

// A port taken between its choice and the listener's bind is noticed from the
// server's own console and the server started again on another port; a
// server that fails otherwise is started once.
TEST(SmtpListener, OnlyAPortTakenBeforeTheListenerBindsItIsChosenAgain) {
  DataDir d("smtp");
  make_server_dir(d.path());
  const std::string consoleLog = d.path() + "/console.log";
  // Another process's listener on the port the first start is given.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so the kernel picks a free port, and getsockname reads it back. The
  // socket stays open until the port choice is over, which makes the server's own bind to that
  // port fail.
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(held, 1));
  ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&a), &len));
  const int heldPort = ntohs(a.sin_port);
  std::unique_ptr<Server> srv;
  std::vector<int> given;
  auto startWith = [&](const std::string& dir) {
    // dir is captured by value because the argument is a temporary that is gone when the returned
    // function runs.
    return [&, dir](int port) {
      // Stops the previous server before the next one starts on the same directory and port
      // setting.
      srv.reset();
      given.push_back(port);
      // The first start gets the held port in place of the one offered; later starts get the
      // offered one, so the second can succeed.
      OSSetEnvironmentInt("SMTPListenerPort", given.size() == 1 ? heldPort : port);
      srv = std::make_unique<Server>(dir);
    };
  };
  auto console = [&] { return read_file(consoleLog); };
  auto running = [&] { return srv->running(); };
  int port = kivotest::domsimSmtpOnFreePort(startWith(d.path()), console, running);
  close(held);
  // One failed start and one repeat. The returned port must be the second one offered, where the
  // connection below finds the listener.
  ASSERT_EQ(2u, given.size()) << console();
  EXPECT_EQ(given[1], port);
  EXPECT_NE(std::string::npos, console().find("unable to listen on 127.0.0.1 port " + std::to_string(heldPort)))
      << console();
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ("220", read_reply(fd).substr(0, 3));
  close(fd);
  srv.reset();
  // Ended before it listened: its own failure.
  given.clear();
  // The directory does not exist, so serve.out can't be opened there and no server gets to run.
  // The result is 0 after a single start, since no port was found taken.
  EXPECT_EQ(0, kivotest::domsimSmtpOnFreePort(startWith(d.path() + "/missing"), console, running));
  EXPECT_EQ(1u, given.size());
}
