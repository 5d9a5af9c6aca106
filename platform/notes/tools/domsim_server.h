// The server half of domsim: console, tasks, router and SMTP listener.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notes_time.h"
#include "notes_types.h"

int domsim_serve(int argc, char** argv);
int domsim_console(int argc, char** argv);
int domsim_mail(int argc, char** argv);

namespace domsim_srv {

// "--data DIR" / "--data=DIR" among the arguments; empty when missing.
std::string arg_data(int argc, char** argv);
// Makes DIR the process's data directory and initialises the API.
bool init_api(const std::string& dir, const char* prog);
std::string upper(std::string s);
std::string lower(std::string s);
std::string trim(const std::string& s);
std::string ini(const char* key);
// The server's name from notes.ini, canonical and abbreviated.
std::string server_name();
std::string server_abbrev();

// Delivers the notes of the router mailboxes to the local mail files.
class Router {
 public:
  void start();
  void stop();
  // One pass over every router mailbox; returns the notes delivered.
  int pass();

 private:
  void run();
  std::thread thread_;
  std::atomic<bool> stop_{false};
  HANDLE status_ = 0;
  // Per router mailbox: the time to search from next (changed notes only).
  std::map<std::string, TIMEDATE> since_;
  // Notes whose delivery failed for a reason that may pass, tried again
  // after a delay that doubles with each failure.
  struct Backoff {
    std::chrono::steady_clock::time_point next;
    std::chrono::seconds delay{0};
  };
  std::map<std::string, std::map<NOTEID, Backoff>> retry_;
  // Per router mailbox: mails whose copies are all on disk, still to leave
  // it, the groups they were copied in, and since when the first waits.
  struct Removal {
    std::set<NOTEID> ids;
    std::vector<int> groups;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::string, Removal> removal_;
  void remove(DBHANDLE box, const std::string& name, bool now);
};

// Inbound SMTP on a loopback port.
class SmtpListener {
 public:
  // Binds 127.0.0.1:port; false (and a console line) when it cannot.
  bool start(int port, size_t max_message);
  void stop();

 private:
  struct Session {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };
  void accept_loop();
  void reap(bool all);
  void session(Session* s);
  int listen_fd_ = -1;
  int port_ = 0;
  size_t max_message_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex sessions_mutex_;
  std::list<Session> sessions_;
  HANDLE status_ = 0;
};

// Stores one message received by SMTP in mail.box, after the trace line
// this server adds to it ("Received: from HELO ([PEER]) by HOST with ESMTP;
// date"); false on failure, with an error text that is a whole 5xx reply
// when the message can never be stored.
bool deposit_smtp_message(const std::string& helo, const std::string& peer, const std::string& host,
                          const std::string& from, const std::vector<std::string>& rcpts, const std::string& data,
                          std::string* error);

}  // namespace domsim_srv
