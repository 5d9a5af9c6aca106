// Inbound SMTP listener on the loopback interface.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "domsim_server.h"
#include "domsim_server_smtp_proto.h"
#include "notes_addin.h"

namespace domsim_srv {

namespace {

constexpr size_t kMaxSessions = 64;
constexpr size_t kMaxLine = 1024 * 1024;  // a data line longer than this is cut off

// send() may take only part of the string, so the loop resumes at off until the whole of s is
// handed over. MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that
// would by default end the process.
bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool SmtpListener::start(int port, size_t max_message) {
  port_ = port;
  max_message_ = max_message;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Never anything but loopback.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0) {
    AddInLogMessageText("SMTP Server: unable to listen on 127.0.0.1 port %d: %s", 0, port, strerror(errno));
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  status_ = AddInCreateStatusLine("SMTP Server");
  std::string text = "Listening for connect requests on TCP Port:" + std::to_string(port);
  AddInSetStatusLine(status_, text.c_str());
  AddInLogMessageText("SMTP Server: Listening on 127.0.0.1 port %d", 0, port);
  thread_ = std::thread(&SmtpListener::accept_loop, this);
  return true;
}

// The order matters: joining the accept thread first means no session can be added after
// reap(true) has emptied the list, and the listening socket is closed only once that thread no
// longer polls it.
void SmtpListener::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  reap(true);
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (status_) AddInDeleteStatusLine(status_);
  status_ = 0;
}

void SmtpListener::reap(bool all) {
  std::lock_guard<std::mutex> g(sessions_mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Shutting the socket down wakes a blocked recv(), so the join below does not wait out the 300
    // second receive timeout.
    if (all && !it->done) shutdown(it->fd, SHUT_RDWR);
    if (all || it->done) {
      // The descriptor is closed only after the join; otherwise its number could go to a new
      // connection while the session still uses it. session() itself does not take
      // sessions_mutex_, which is what allows joining under the lock.
      it->thread.join();
      close(it->fd);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

void SmtpListener::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long stop_ goes unnoticed here and lets finished sessions be
    // reaped even when nobody connects.
    int ready = poll(&p, 1, 100);
    reap(false);
    if (ready <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(sessions_mutex_);
    if (sessions_.size() >= kMaxSessions) {
      send_all(fd, "421 4.3.2 Too many connections, try later\r\n");
      close(fd);
      continue;
    }
    sessions_.emplace_back();
    // The thread keeps this pointer until it ends, so sessions_ must keep element addresses stable
    // while others are added or erased. fd is set before the thread starts because session() reads
    // it first.
    Session* s = &sessions_.back();
    s->fd = fd;
    s->thread = std::thread(&SmtpListener::session, this, s);
  }
}

void SmtpListener::session(Session* sess) {
  int fd = sess->fd;
  timeval tv{300, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string host = server_abbrev();
  for (auto& c : host)
    if (c == ' ' || c == '/') c = '.';
  char peer[INET_ADDRSTRLEN] = "127.0.0.1";
  sockaddr_in pa{};
  socklen_t pl = sizeof pa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&pa), &pl) == 0) inet_ntop(AF_INET, &pa.sin_addr, peer, sizeof peer);
  const SmtpProtocol* self = nullptr;
  SmtpProtocol proto(host, max_message_,
                     [&](const std::string& from, const std::vector<std::string>& rcpts, const std::string& data,
                         std::string* error) {
                       return deposit_smtp_message(self->helo(), peer, host, from, rcpts, data, error);
                     });
  // The delivery callback needs the HELO name from the very object it is passed to, so it goes
  // through self, which is set here before on_line() can trigger a delivery.
  self = &proto;
  bool ok = send_all(fd, proto.greeting() + "\r\n");
  std::string buf, line;
  std::string out;
  char chunk[65536];
  bool too_long = false;
  while (ok && !proto.closed() && !stop_) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    out.clear();
    for (;;) {
      size_t next = 0;
      // in_data() is asked anew for each line, since a DATA command earlier in the same chunk
      // changes what ends the next line.
      size_t end = line_end(buf, start, proto.in_data(), &next);
      if (end == std::string::npos) break;
      if (too_long) {
        too_long = false;  // the rest of a line that was cut off
      } else {
        std::string reply = proto.on_line(buf.substr(start, end - start));
        if (!reply.empty()) out += reply + "\r\n";
      }
      start = next;
      if (proto.closed()) break;
    }
    buf.erase(0, start);
    if (buf.size() > kMaxLine) {
      // In command mode the 2000 filler characters exceed kMaxCommandLine (1000) and so draw the
      // 500 reply; inside DATA the first 1 MiB goes in as the line's text. too_long then drops
      // what follows up to the line end.
      std::string reply = proto.on_line(proto.in_data() ? buf.substr(0, kMaxLine) : std::string(2000, 'x'));
      if (!reply.empty()) out += reply + "\r\n";
      // A CR at the end may be the first half of the line end.
      bool cr = buf.back() == '\r';
      buf.clear();
      if (cr) buf = "\r";
      too_long = true;
    }
    if (!out.empty()) ok = send_all(fd, out);
  }
  shutdown(fd, SHUT_RDWR);
  sess->done = true;
}

}  // namespace domsim_srv
