// The SMTP conversation of the inbound listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tools/domsim_server_smtp_proto.h"

using domsim_srv::SmtpProtocol;

namespace {

// Drives SmtpProtocol one line at a time, without a socket, and checks its reply codes and what it
// hands to the store callback. Session points that callback at a list of Stored records, so a test
// can compare the replies with the messages that were accepted. Most tests pass lines already
// stripped of their ends; the last one cuts a raw byte stream with line_end, whose rule for a line
// depends on whether the protocol is inside DATA.
struct Stored {
  std::string from;
  std::vector<std::string> rcpts;
  std::string data;
};

// The callback captures this, so a Session must stay where it was built: a copy's protocol would
// still store into the original. stored is declared before proto and therefore outlives it.
struct Session {
  std::vector<Stored> stored;
  SmtpProtocol proto;
  explicit Session(size_t max = 1 << 20)
      : proto("srv.acme", max, [this](const std::string& f, const std::vector<std::string>& r, const std::string& d,
                                      std::string*) {
          stored.push_back({f, r, d});
          return true;
        }) {}
  // substr on an empty reply gives an empty string, so a line that is not answered compares equal
  // to "".
  std::string code(const std::string& line) { return proto.on_line(line).substr(0, 3); }
};

}  // namespace

TEST(SmtpProtocol, CommandRepliesAndOrdering) {
  struct Case {
    std::string line;
    const char* reply;
  };
  Session s;
  // One session runs through all the cases, so each reply depends on the lines before it. DATA
  // gets 503 while no recipient was accepted, and again after RSET, which drops the envelope. The
  // 501 and 500 replies leave the open transaction as it was.
  const Case cases[] = {
      {"MAIL FROM:<a@b>", "503"},  {"HELO", "501"},           {"EHLO client.example", "250"},
      {"RCPT TO:<x@y>", "503"},    {"DATA", "503"},           {"MAIL FROM:a@b", "501"},
      {"MAIL FROM:<a@b>", "250"},  {"MAIL FROM:<c@d>", "503"}, {"DATA", "503"},
      {"RCPT TO:<>", "501"},       {"RCPT TO:<x y@z>", "501"}, {"RCPT TO:<x@y>", "250"},
      {"rcpt to: <@relay:z@y>", "250"}, {"NOOP", "250"},       {"VRFY x", "252"},
      {"BDAT 10", "500"},          {"\x01\x02\xff garbage", "500"}, {std::string(1200, 'A'), "500"},
      {"RSET", "250"},             {"DATA", "503"},           {"QUIT", "221"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply, s.code(c.line)) << c.line;
  EXPECT_TRUE(s.proto.closed());
  EXPECT_TRUE(s.stored.empty());
}

TEST(SmtpProtocol, MessageIsStoredWithDotsUnstuffedAndEnvelopeKept) {
  Session s;
  s.code("EHLO c");
  // The SIZE parameter must not become part of the stored sender.
  s.code("MAIL FROM:<sender@x.example> SIZE=100");
  for (int i = 0; i < 50; ++i) EXPECT_EQ("250", s.code("RCPT TO:<u" + std::to_string(i) + "@acme.example>"));
  EXPECT_EQ("354", s.code("DATA"));
  EXPECT_EQ("", s.proto.on_line("Subject: hi"));
  s.proto.on_line("");
  s.proto.on_line("..leading dot");
  s.proto.on_line("body");
  EXPECT_EQ("250", s.code("."));
  ASSERT_EQ(1u, s.stored.size());
  EXPECT_EQ("sender@x.example", s.stored[0].from);
  EXPECT_EQ(50u, s.stored[0].rcpts.size());
  EXPECT_EQ("Subject: hi\r\n\r\n.leading dot\r\nbody\r\n", s.stored[0].data);
  // The next transaction starts clean.
  EXPECT_EQ("503", s.code("RCPT TO:<a@b>"));
}

TEST(SmtpProtocol, OversizedMessagesAreRefusedWith552) {
  // The limit is 100 bytes. A declared size of 5000 is refused at MAIL already, which opens no
  // transaction, so the next MAIL is a first one.
  Session s(100);
  s.code("HELO c");
  EXPECT_EQ("552", s.code("MAIL FROM:<a@b> SIZE=5000"));
  s.code("MAIL FROM:<a@b>");
  s.code("RCPT TO:<c@d>");
  s.code("DATA");
  // Ten lines of 30 bytes make 300, past the limit without any declared size. The refusal is given
  // only at the final dot.
  for (int i = 0; i < 10; ++i) s.proto.on_line(std::string(30, 'x'));
  EXPECT_EQ("552", s.code("."));
  EXPECT_TRUE(s.stored.empty());
  // The session goes on.
  s.code("MAIL FROM:<a@b>");
  s.code("RCPT TO:<c@d>");
  s.code("DATA");
  // Five bytes and a line end fit in 100, so this passes only if the count of the refused message
  // was dropped.
  s.proto.on_line("small");
  EXPECT_EQ("250", s.code("."));
  EXPECT_EQ(1u, s.stored.size());
}

TEST(SmtpProtocol, StoreFailureIsATemporaryError) {
  SmtpProtocol p("h", 1000, [](const std::string&, const std::vector<std::string>&, const std::string&,
                               std::string* e) {
    *e = "disk full";
    return false;
  });
  p.on_line("HELO c");
  p.on_line("MAIL FROM:<a@b>");
  p.on_line("RCPT TO:<c@d>");
  p.on_line("DATA");
  // The callback's text ends up in the reply, and a 4xx code tells the sender to try again later.
  EXPECT_EQ("451 4.3.0 Message not stored: disk full", p.on_line("."));
}

namespace {

// Feeds a byte stream as the listener does; returns the reply codes.
std::vector<std::string> feed(Session& s, const std::string& bytes) {
  std::vector<std::string> codes;
  size_t start = 0, next = 0;
  for (;;) {
    // in_data() has to be asked anew for each line: handling DATA changes which bytes end the next
    // one. An unfinished tail gives npos and is not fed.
    size_t end = domsim_srv::line_end(bytes, start, s.proto.in_data(), &next);
    if (end == std::string::npos || s.proto.closed()) break;
    std::string r = s.proto.on_line(bytes.substr(start, end - start));
    if (!r.empty()) codes.push_back(r.substr(0, 3));
    start = next;
  }
  return codes;
}

}  // namespace

// Only CR LF "." CR LF ends the data: a bare LF cannot end one message and
// start a hidden second one inside the same DATA.
TEST(SmtpProtocol, DataEndsOnlyOnCrLfDotCrLf) {
  const std::string env = "HELO c\r\nMAIL FROM:<a@b.example>\r\nRCPT TO:<x@acme.example>\r\nDATA\r\n";
  const std::string hidden = "MAIL FROM:<evil@b.example>\nRCPT TO:<y@acme.example>\nDATA\nSubject: hidden\n\nsecond\r\n";
  struct Case {
    const char* name;
    std::string data;    // what follows DATA up to the real end
    std::string stored;  // a leading dot of a data line is unstuffed
  };
  // In the first case the data line begins with a bare LF, so its dot is not a leading one and
  // stays. In the second the line begins with the dot, which is unstuffed: ".\nMAIL..." is stored
  // as "\nMAIL...".
  const Case cases[] = {
      {"blank line then dot-LF", "Subject: outer\r\n\r\nfirst\r\n\n.\n" + hidden,
       "Subject: outer\r\n\r\nfirst\r\n\n.\n" + hidden},
      {"dot-LF after CRLF", "Subject: outer\r\n\r\nfirst\r\n.\n" + hidden, "Subject: outer\r\n\r\nfirst\r\n\n" + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    std::vector<std::string> codes = feed(s, env + c.data + ".\r\nQUIT\r\n");
    // Six codes for HELO, MAIL, RCPT, DATA, the final dot and QUIT. Hidden commands that took
    // effect would add more.
    EXPECT_EQ((std::vector<std::string>{"250", "250", "250", "354", "250", "221"}), codes);
    ASSERT_EQ(1u, s.stored.size());
    EXPECT_EQ(c.stored, s.stored[0].data) << "bare LFs are kept as data";
    EXPECT_EQ((std::vector<std::string>{"x@acme.example"}), s.stored[0].rcpts);
  }
  // Command lines still end at a bare LF, and data that never ends is not stored.
  Session s;
  EXPECT_EQ((std::vector<std::string>{"250", "250", "250", "354"}),
            feed(s, "HELO c\nMAIL FROM:<a@b.example>\nRCPT TO:<x@acme.example>\nDATA\nbody\n.\n"));
  EXPECT_TRUE(s.stored.empty());
  EXPECT_TRUE(s.proto.in_data());
}
