/*
 * Runs the server side of an SMTP dialogue as a state machine fed one line at a time. The caller
 * cuts its input with line_end(), passing the current in_data() state, and hands each line to
 * on_line(), which treats it as a command or as message text. HELO or EHLO, MAIL, RCPT and DATA
 * must come in that order, each checked against flags and lists the earlier ones set. A lone dot
 * ends the text, hands the collected message to the deliver callback and clears the transaction
 * for the next MAIL.
 */
#include "domsim_server_smtp_proto.h"

#include <string.h>
#include <strings.h>

namespace domsim_srv {

namespace {

// Bytes from 0x80 up pass, so UTF-8 text in a command is not refused; unsigned char keeps them
// from comparing as negative.
bool printable(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string upper_word(const std::string& s) {
  std::string out;
  for (char c : s) out += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// An empty address passes, because MAIL FROM:<> is the null sender used for bounces; RCPT rejects
// the empty case itself.
bool valid_address(const std::string& a) {
  if (a.size() > 320) return false;
  for (unsigned char c : a)
    if (c <= 0x20 || c == '<' || c == '>' || c == 0x7F) return false;
  return true;
}

}  // namespace

// For keyword "FROM:" and arg "from:<@a,@b:u@h> SIZE=5" the address becomes "u@h" and the
// parameters " SIZE=5", leading space included. On failure neither output is written.
bool parse_path(const std::string& arg, const char* keyword, std::string* address, std::string* params) {
  size_t klen = strlen(keyword);
  if (arg.size() < klen || strncasecmp(arg.c_str(), keyword, klen) != 0) return false;
  size_t p = klen;
  while (p < arg.size() && arg[p] == ' ') ++p;
  if (p >= arg.size() || arg[p] != '<') return false;
  size_t close = arg.find('>', p);
  if (close == std::string::npos) return false;
  std::string a = arg.substr(p + 1, close - p - 1);
  // A source route "@a,@b:user@host" keeps only its mailbox.
  if (!a.empty() && a[0] == '@') {
    size_t colon = a.find(':');
    if (colon == std::string::npos) return false;
    a = a.substr(colon + 1);
  }
  if (!valid_address(a)) return false;
  *address = a;
  *params = arg.substr(close + 1);
  return true;
}

SmtpProtocol::SmtpProtocol(std::string host, size_t max_message, Deliver deliver)
    : host_(std::move(host)), max_message_(max_message), deliver_(std::move(deliver)) {}

size_t line_end(const std::string& buf, size_t start, bool in_data, size_t* next) {
  if (in_data) {
    size_t crlf = buf.find("\r\n", start);
    if (crlf == std::string::npos) return std::string::npos;
    *next = crlf + 2;
    return crlf;
  }
  size_t nl = buf.find('\n', start);
  if (nl == std::string::npos) return std::string::npos;
  *next = nl + 1;
  // With nl equal to start the line is empty, and looking at buf[nl - 1] would read the previous
  // line or, at 0, before the buffer. For "NOOP\r\n" nl is 5 and the result 4.
  return nl > start && buf[nl - 1] == '\r' ? nl - 1 : nl;
}

std::string SmtpProtocol::greeting() const { return "220 " + host_ + " ESMTP Service ready"; }

// Ends the mail transaction only: greeted_ and helo_ survive, so a client can send another MAIL
// without a new HELO.
void SmtpProtocol::reset() {
  have_from_ = false;
  in_data_ = false;
  oversized_ = false;
  from_.clear();
  rcpts_.clear();
  data_.clear();
}

std::string SmtpProtocol::on_line(const std::string& line) {
  if (closed_) return "";
  return in_data_ ? data_line(line) : command(line);
}

std::string SmtpProtocol::data_line(const std::string& line) {
  if (line == ".") {
    in_data_ = false;
    std::string reply;
    // The size error waits for the final dot because a client reads no reply while it sends the
    // text; an earlier one would be taken as the answer to a later step.
    if (oversized_) {
      reply = "552 5.3.4 Message size exceeds fixed maximum message size";
    } else {
      std::string error;
      if (deliver_(from_, rcpts_, data_, &error))
        reply = "250 2.0.0 Message accepted for delivery";
      else if (error.size() > 4 && error[0] == '5' && error[3] == ' ')
        reply = error;  // permanent: a retry would fail the same way
      else
        reply = "451 4.3.0 Message not stored: " + error;
    }
    reset();
    return reply;
  }
  if (oversized_) return "";
  // Transparency: a leading dot was doubled by the client.
  const std::string& text = line.size() > 1 && line[0] == '.' ? line.substr(1) : line;
  // The 2 is the CR LF put back below, so it counts towards the limit. With a limit of 10 and no
  // data yet, a line of 8 characters fits exactly and one of 9 is too much.
  if (data_.size() + text.size() + 2 > max_message_) {
    oversized_ = true;
    data_.clear();
    data_.shrink_to_fit();
    return "";
  }
  data_ += text;
  data_ += "\r\n";
  return "";
}

std::string SmtpProtocol::command(const std::string& line) {
  if (line.size() > kMaxCommandLine) return "500 5.5.2 Line too long";
  if (!printable(line)) return "500 5.5.2 Syntax error, command unrecognized";
  size_t sp = line.find(' ');
  std::string verb = upper_word(line.substr(0, sp));
  std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  while (!arg.empty() && arg.back() == ' ') arg.pop_back();
  if (verb == "HELO" || verb == "EHLO") {
    if (arg.empty()) return "501 5.5.4 " + verb + " requires a domain";
    reset();
    greeted_ = true;
    helo_ = arg.substr(0, arg.find(' '));
    if (verb == "HELO") return "250 " + host_;
    // A hyphen after the code marks a reply line with more to follow, a space the last one, so a
    // new extension must go before "250 HELP". The final line end is left to the caller.
    return "250-" + host_ + " Hello " + arg + "\r\n250-SIZE " + std::to_string(max_message_) +
           "\r\n250-8BITMIME\r\n250-PIPELINING\r\n250 HELP";
  }
  if (verb == "NOOP") return "250 2.0.0 OK";
  if (verb == "RSET") {
    reset();
    return "250 2.0.0 Reset state";
  }
  if (verb == "QUIT") {
    closed_ = true;
    return "221 2.0.0 " + host_ + " closing connection";
  }
  if (verb == "HELP") return "214 2.0.0 Commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT";
  if (verb == "VRFY") return "252 2.5.2 Cannot verify the user, but will accept the message";
  if (verb == "MAIL") {
    if (!greeted_) return "503 5.5.1 Send HELO or EHLO first";
    if (have_from_) return "503 5.5.1 Sender already given";
    std::string addr, params;
    if (!parse_path(arg, "FROM:", &addr, &params)) return "501 5.5.4 Syntax: MAIL FROM:<address>";
    // SIZE=n announces the size; refuse at once what cannot fit.
    std::string up = upper_word(params);
    size_t at = up.find("SIZE=");
    if (at != std::string::npos) {
      // strtoull yields 0 for text without digits, which passes, and the largest value on
      // overflow. The announced size is only a hint; data_line() still counts the real bytes.
      unsigned long long n = strtoull(up.c_str() + at + 5, nullptr, 10);
      if (n > max_message_) return "552 5.3.4 Message size exceeds fixed maximum message size";
    }
    // Set only after every check has passed, so a refused MAIL leaves the state unchanged and the
    // client can try again.
    from_ = addr;
    have_from_ = true;
    return "250 2.1.0 Sender OK";
  }
  if (verb == "RCPT") {
    if (!have_from_) return "503 5.5.1 Need MAIL before RCPT";
    std::string addr, params;
    if (!parse_path(arg, "TO:", &addr, &params) || addr.empty()) return "501 5.5.4 Syntax: RCPT TO:<address>";
    // Recipients accepted so far stay in the list, so the client can go on to DATA for them and
    // send the rest in another transaction.
    if (rcpts_.size() >= kMaxRecipients) return "452 4.5.3 Too many recipients";
    rcpts_.push_back(addr);
    return "250 2.1.5 Recipient OK";
  }
  if (verb == "DATA") {
    if (!arg.empty()) return "501 5.5.4 DATA takes no argument";
    if (!have_from_) return "503 5.5.1 Need MAIL command";
    if (rcpts_.empty()) return "503 5.5.1 Need RCPT command";
    in_data_ = true;
    data_.clear();
    return "354 Start mail input; end with <CRLF>.<CRLF>";
  }
  return "500 5.5.1 Command unrecognized";
}

}  // namespace domsim_srv
