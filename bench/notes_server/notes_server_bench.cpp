// Queue round trip between two processes, router throughput and SMTP
// throughput of the stand-in server.  Run from build/bin (KIVO_BIN).
#include "../common/bench_load.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "notes_stat.h"
#include "server_fixture.h"

using namespace srvtest;

namespace {


// Syncs by program on this data directory (the stand-in's Database.Syncs.*)
// and the CPU seconds of a process, for the per-mail figures.
std::map<std::string, long> sync_counts() {
  std::map<std::string, long> out;
  // The lambda captures nothing so that it can serve as a plain function pointer; the map travels
  // through the context argument instead.
  StatTraverse("Database", nullptr,
               [](void* ctx, char*, char* name, WORD type, void* value) -> STATUS {
                 if (type == VT_LONG && strncmp(name, "Syncs.", 6) == 0) {
                   // The value arrives as an untyped pointer, so it is copied out rather than read
                   // through a cast that would assume its alignment.
                   int32_t v;
                   memcpy(&v, value, sizeof v);
                   (*static_cast<std::map<std::string, long>*>(ctx))[name + 6] = v;
                 }
                 // Returned for skipped statistics too, so that the traversal goes on to the next
                 // one.
                 return NOERROR;
               },
               &out);
  return out;
}

double cpu_of(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last one. In "12 (a) b) S 1" the scan starts at 'S'.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  unsigned long ut = 0, st = 0;
  // After the name: state, then fields 4..13, then utime and stime.
  if (sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  // Both times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Prints what was spent since the caller took its baseline, divided by n. With before {a: 10},
// after {a: 30, b: 5} and n = 10 it reports 2.50 syncs, a 2.00 and b 0.50; a program missing from
// before counts from zero.
void per_mail(const char* what, int n, const std::map<std::string, long>& before, double server_cpu, double own_cpu) {
  auto after = sync_counts();
  long total = 0;
  std::string by;
  for (const auto& [name, v] : after) {
    auto it = before.find(name);
    long d = v - (it == before.end() ? 0 : it->second);
    if (!d) continue;
    total += d;
    char b[96];
    snprintf(b, sizeof b, "%s%s %.2f", by.empty() ? "" : ", ", name.c_str(), double(d) / n);
    by += b;
  }
  printf("  %s: syncs per mail %.2f (%s); CPU per mail: server %.2f ms, this process %.2f ms\n", what,
         double(total) / n, by.c_str(), server_cpu * 1000.0 / n, own_cpu * 1000.0 / n);
}

void queue_round_trip() {
  DataDir d("bench_mq");
  // Both queues exist before the child is started, so its opens do not race with their creation.
  MQCreate("BENCH_PING", 0, 0);
  MQCreate("BENCH_PONG", 0, 0);
  MQHANDLE ping = 0, pong = 0;
  MQOpen("BENCH_PING", 0, &ping);
  MQOpen("BENCH_PONG", 0, &pong);
  const int n = 20000;
  // The child opens its own handles and echoes n messages. A get that fails or times out ends it
  // with code 1.
  pid_t child = spawn([&] {
    MQHANDLE a = 0, b = 0;
    MQOpen("BENCH_PING", 0, &a);
    MQOpen("BENCH_PONG", 0, &b);
    char buf[64];
    for (int i = 0; i < n; ++i) {
      WORD len = 0;
      if (MQGet(a, buf, sizeof buf, MQ_WAIT_FOR_MSG, 5000, &len) != NOERROR) return 1;
      MQPut(b, 1, buf, len, 0);
    }
    return 0;
  });
  std::vector<int64_t> times;
  char buf[64];
  for (int i = 0; i < n; ++i) {
    int64_t t0 = mono_ns();
    // 13 is the length of the text without its terminating zero. Only one message is under way at
    // a time, so the next reply on the other queue answers this one.
    MQPut(ping, 1, "4711:mail.box", 13, 0);
    WORD len = 0;
    MQGet(pong, buf, sizeof buf, MQ_WAIT_FOR_MSG, 5000, &len);
    times.push_back(mono_ns() - t0);
  }
  wait_exit(child);
  // Sorted so that the figures can be read by position: of 20000 trips, index 10000 is the median
  // and 19800 the p99.
  std::sort(times.begin(), times.end());
  printf("queue round trip (put, get, reply) between two processes: median %.1f us, p99 %.1f us (%d trips)\n",
         times[times.size() / 2] / 1000.0, times[times.size() * 99 / 100] / 1000.0, n);
}

void router_throughput() {
  DataDir d("bench_router");
  make_server_dir(d.path());
  const int n = 2000;
  DBHANDLE box = NULLHANDLE;
  NSFDbOpen("mail.box", &box);
  for (int i = 0; i < n; ++i) {
    NOTEHANDLE note = NULLHANDLE;
    NSFNoteCreate(box, &note);
    set_text(note, "Form", "Memo");
    set_text(note, "Subject", "bench " + std::to_string(i));
    set_text(note, "RoutingState", "HOLD");
    // Odd memos go to a full name and even ones to a short name, so both forms of address are
    // looked up.
    set_text_list(note, "Recipients", {i % 2 ? "Jane Doe/Acme" : "jroe"});
    NSFNoteUpdate(note, 0);
    NSFNoteClose(note);
  }
  NSFDbClose(box);
  // Held while they are written; released at once when the server runs.
  Server srv(d.path());
  std::vector<NOTEID> ids = docs("mail.box");
  // The baselines are taken once the server is up, which keeps its start-up and the writing of the
  // memos out of the figures.
  auto syncs0 = sync_counts();
  double srv0 = cpu_of(srv.pid()), own0 = cpu_of(getpid());
  const double load = benchLoadAverage();
  int64_t t0 = mono_ns();
  NSFDbOpen("mail.box", &box);
  for (NOTEID id : ids) {
    NOTEHANDLE note = NULLHANDLE;
    NSFNoteOpen(box, id, 0, &note);
    // Removing the item and updating the note releases the memo; 12 is the length of the name. The
    // server can route early memos while later ones are still being released, so the time covers
    // both.
    NSFItemDelete(note, "RoutingState", 12);
    NSFNoteUpdate(note, 0);
    NSFNoteClose(note);
  }
  NSFDbClose(box);
  // An empty mail.box is the sign that the router is done. The polling itself adds to this
  // process's CPU figure.
  eventually([] { return docs("mail.box").empty(); }, 120000);
  double s = (mono_ns() - t0) / 1e9;
  printf("router: %d one-recipient memos released and delivered in %.2f s: %.0f memos/s (target 500), load %.1f\n", n,
         s, n / s, load);
  per_mail("router", n, syncs0, cpu_of(srv.pid()) - srv0, cpu_of(getpid()) - own0);
}

// One reply, multi-line replies ("250-...") read to their last line.
std::string reply(int fd) {
  std::string out, line;
  char c;
  // Reads byte by byte so that nothing beyond the reply is taken from the socket. On a closed or
  // failed connection it returns the complete lines so far.
  while (recv(fd, &c, 1, 0) == 1) {
    line += c;
    if (c != '\n') continue;
    out += line;
    // "250-SIZE" has more lines to come, "250 OK" does not; a line too short to tell also ends the
    // reply.
    bool last = line.size() < 4 || line[3] != '-';
    line.clear();
    if (last) break;
  }
  return out;
}

void smtp_throughput() {
  DataDir d("bench_smtp");
  make_server_dir(d.path());
  Server srv(d.path(), Server::Smtp{});
  const int port = srv.smtp_port();
  int fd = -1;
  // Each try uses a fresh socket and closes it on failure; the one that connects stays open in fd
  // for the rest of the run.
  eventually([&] {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    close(fd);
    return false;
  });
  // An SMTP server speaks first. Were its greeting left unread, every later command would be
  // paired with the reply to the one before.
  reply(fd);
  auto cmd = [&](const std::string& c) {
    send(fd, c.data(), c.size(), 0);
    return reply(fd);
  };
  cmd("EHLO bench\r\n");
  const int n = 1000;
  auto syncs0 = sync_counts();
  double srv0 = cpu_of(srv.pid()), own0 = cpu_of(getpid());
  const double load = benchLoadAverage();
  int64_t t0 = mono_ns();
  // Each message costs four round trips, as cmd waits for the reply before the next send.
  for (int i = 0; i < n; ++i) {
    cmd("MAIL FROM:<bench@outside.example>\r\n");
    cmd("RCPT TO:<jane@acme.example>\r\n");
    cmd("DATA\r\n");
    cmd("Subject: small " + std::to_string(i) + "\r\n\r\nA small message.\r\n.\r\n");
  }
  // The clock stops before QUIT, so only the message exchanges are timed.
  double s = (mono_ns() - t0) / 1e9;
  cmd("QUIT\r\n");
  close(fd);
  printf("smtp: %d small messages over one connection in %.2f s: %.0f messages/s (target 200), load %.1f\n", n, s,
         n / s, load);
  per_mail("smtp (stored, routed as it goes)", n, syncs0, cpu_of(srv.pid()) - srv0, cpu_of(getpid()) - own0);
}

}  // namespace

int main() {
  queue_round_trip();
  router_throughput();
  smtp_throughput();
  return 0;
}
