// The SMTP conversation of the inbound listener, line by line, without I/O.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace domsim_srv {

class SmtpProtocol {
 public:
  // deliver stores one message; it returns false and an error text when it cannot.  An error text that
  // is a whole permanent reply ("554 5.6.0 ...") is sent as it stands; any
  // other is a transient failure (451).
  using Deliver = std::function<bool(const std::string& from, const std::vector<std::string>& rcpts,
                                     const std::string& data, std::string* error)>;
  SmtpProtocol(std::string host, size_t max_message, Deliver deliver);

  // The greeting sent on connect.
  std::string greeting() const;
  // One received line without its line end; returns the reply (may be empty
  // inside DATA).  closed() is true after QUIT.
  std::string on_line(const std::string& line);
  bool closed() const { return closed_; }
  bool in_data() const { return in_data_; }
  // The name the client gave in HELO or EHLO.
  const std::string& helo() const { return helo_; }

  static constexpr size_t kMaxCommandLine = 1000;
  static constexpr size_t kMaxRecipients = 1000;

 private:
  std::string command(const std::string& line);
  std::string data_line(const std::string& line);
  void reset();

  std::string host_;
  size_t max_message_;
  Deliver deliver_;
  bool greeted_ = false;
  std::string helo_;
  bool have_from_ = false;
  bool in_data_ = false;
  bool oversized_ = false;
  bool closed_ = false;
  std::string from_;
  std::vector<std::string> rcpts_;
  std::string data_;
};

// Where the line of buf that begins at start ends (its line end not
// counted), npos while it is incomplete; *next is where the following line
// begins.  Inside DATA only CR LF ends a line: a bare LF is data, so "\n.\n"
// never ends a message.  Command lines end at LF, with or without CR.
size_t line_end(const std::string& buf, size_t start, bool in_data, size_t* next);

// The address inside "FROM:<a@b>" / "TO:<a@b>" and the parameters after it;
// false when it is malformed.
bool parse_path(const std::string& arg, const char* keyword, std::string* address, std::string* params);

}  // namespace domsim_srv
