// The file window's driver for the shared trace table: a sender reading a
// real file, a receiver writing one; packets of 100 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hxl/hxl_ft.h"
#include "window_test_drivers.h"

namespace wt {

namespace {

char *mpText(const std::string &t) {
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(t.size() + 1)));
  std::memcpy(p, t.c_str(), t.size() + 1);
  return p;
}

struct FileDriver : Driver {
  std::string dir;
  FTWindow *s = nullptr, *r = nullptr;
  explicit FileDriver(const std::string &d) : dir(d) {}
  void open(uint32_t count, uint32_t windowSize, bool, uint32_t now) override {
    close();
    const std::string in = dir + "/ft-in", out = dir + "/ft-out";
    std::string bytes;
    for (uint32_t p = 1; p <= count; ++p) bytes += payloadOf(p);
    FILE *f = fopen(in.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    for (FTWindow **w : {&s, &r}) {
      allocFTWindow(count, w);
      (*w)->peerToken = mpText("0,0,far");
      (*w)->peerHost = mpText("far");
      (*w)->senderToken = mpText("5,77,me");
      (*w)->receiverToken = mpText("6,88,far");
      (*w)->security = 1;
      (*w)->ipv4 = 1;
      (*w)->counter = 2;
      (*w)->time = 3;
      (*w)->packetSize = 100;
      (*w)->timeout = 90;
      (*w)->currentTimeout = 90;
    }
    s->fd = ::open(in.c_str(), O_RDONLY);
    s->windowSize = static_cast<uint16_t>(windowSize);
    s->deadline = now + FL_FAR_FUTURE;
    s->slots = static_cast<FTSlot *>(calloc(count ? count : 1, sizeof(FTSlot)));
    for (uint32_t i = 0; i < count; ++i) s->slots[i].length = 100;
    r->fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    r->path = mpText(out);
    r->state = 2;
    r->nextExpected = 1;
    r->deadline = now + 90;
  }
  int step(Side side, uint16_t type, uint32_t number, int32_t *result) override {
    FTEvent e{};
    e.type = type;
    e.ipv4 = 1;
    e.counter = 2;
    e.time = 3;
    e.sequence = number;
    if (type == FL_DATA) {
      NBX_allocMsgbuf(&e.buf, 102);
      NBX_putBufUint2(100, e.buf);
      const std::string p = payloadOf(number);
      NBX_putBufStringL(p.data(), 100, e.buf);
      NBX_resetMsgbufDesc(e.buf);
    }
    const int rc = side == Side::sender ? HXL_FT_send(s, &e, result) : HXL_FT_receive(r, &e, result);
    if (e.buf) NBX_freeMsgbuf(e.buf);
    return rc;
  }
  uint32_t deadline(Side side) const override { return side == Side::sender ? s->deadline : r->deadline; }
  void setState(Side side, uint16_t st) override { (side == Side::sender ? s : r)->state = st; }
  void close() override {
    freeFTWindow(s);
    freeFTWindow(r);
    s = r = nullptr;
  }
  ~FileDriver() override { close(); }
};

}  // namespace

Driver *fileDriver(const std::string &dir) { return new FileDriver(dir); }

}  // namespace wt

// ---- the file window and the module, in process ----

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "hxl/hxl_routing.h"
#include "hxl/hxl_sdk.h"
#include "nbx/nbx_errtrace.h"
#include "relay_test_util.h"

extern "C" void (*hxl_window_trace)(int file, uint16_t type, uint32_t number);

namespace {

std::vector<std::pair<uint16_t, uint32_t>> g_segs;
time_t g_t = 3000000;

FTEvent *event(uint16_t type, uint32_t counter, uint32_t number, uint32_t count, const std::string &body) {
  auto *e = static_cast<FTEvent *>(vx_mp_malloc(sizeof(FTEvent)));
  std::memset(e, 0, sizeof *e);
  e->type = type;
  e->ipv4 = 9;
  e->counter = counter;
  e->time = 33;
  e->sequence = number;
  e->count = count;
  if (!body.empty()) {
    NBX_allocMsgbuf(&e->buf, static_cast<uint32_t>(body.size()));
    NBX_putBufStringL(body.data(), static_cast<uint32_t>(body.size()), e->buf);
    NBX_resetMsgbufDesc(e->buf);
  }
  return e;
}

std::string beginBody(const std::string &receiver, uint16_t packet, const std::string &user = "") {
  std::string b = receiver + '\0' + "010609000005" + "00000077" + "far" + '\0';
  b += std::string{0, 0, static_cast<char>(packet >> 8), static_cast<char>(packet & 0xFF), 0, 0, 0, 90};
  return b + user;
}

std::string dataBody(const std::string &bytes, int claimed = -1) {
  const auto n = static_cast<uint16_t>(claimed < 0 ? bytes.size() : claimed);
  return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + bytes;
}

void freeEv(FTEvent *e) {
  if (e->buf) NBX_freeMsgbuf(e->buf);
  vx_mp_free(e);
}

class FileTransfer : public ::testing::Test {
 protected:
  relaytest::CfgDir dir;
  char warnName[32] = "HXL_warning.log";
  int pair[2] = {-1, -1};
  std::string receiver;
  void SetUp() override {
    dir.set("DebugLogPath=" + dir.path + "\n");
    ASSERT_EQ(0, HXL_openWarningLog(warnName));
    ASSERT_EQ(0, wt::commonSetUp());
    static const bool queues = [] {
      // the module's queues without its threads: the tests are the threads
      return HXL_initMsgQueue(&FTqueue_send) == 0 && HXL_initMsgQueue(&FTqueue_recv) == 0 &&
             HXL_timed_pv_init(&FTqueue_send_pv, FL_QUEUE_CAPACITY, 0) == 0 &&
             HXL_timed_pv_init(&FTqueue_recv_pv, FL_QUEUE_CAPACITY, 0) == 0;
    }();
    ASSERT_TRUE(queues);
    hxl_ft_clock = [] { return g_t; };
    hxl_window_trace = [](int, uint16_t t, uint32_t n) { g_segs.emplace_back(t, n); };
    hxl_route_resolve = [](const char *, uint32_t *a, int, int *n) {
      a[0] = htonl(0x7F000002);
      *n = 1;
      return 0;
    };
    pthread_mutex_lock(&save_file_path_mutex);
    free(save_file_path);
    save_file_path = strdup((dir.path + "/save").c_str());
    pthread_mutex_unlock(&save_file_path_mutex);
    mkdir((dir.path + "/save").c_str(), 0700);
    // the receiving program: a connected local client
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    pthread_mutex_lock(&sockfd_list_mutex);
    HXL_addLocalConn(pair[0], 0, nullptr);
    pthread_mutex_unlock(&sockfd_list_mutex);
    char t[64];
    std::snprintf(t, sizeof t, "010609%06d%08dme", pair[0], 1234);
    receiver = t;
    g_segs.clear();
  }
  void TearDown() override {
    pthread_mutex_lock(&save_file_path_mutex);
    free(save_file_path);
    save_file_path = nullptr;
    pthread_mutex_unlock(&save_file_path_mutex);
    HXL_removeLocalConn(pair[0]);
    while (FTqueue_send_pv.cur_size > 0) {
      void *e = nullptr;
      HXL_timed_pv_v_lock(&FTqueue_send_pv, 1);
      HXL_getMsgQueue(&e, nullptr, nullptr, &FTqueue_send);
      HXL_timed_pv_v_unlock(&FTqueue_send_pv);
      freeEv(static_cast<FTEvent *>(e));
    }
    ::close(pair[0]);
    ::close(pair[1]);
    for (FTWindow **head : {&ftSendWindows, &ftRecvWindows})
      while (*head) {
        FTWindow *w = *head;
        *head = w->next;
        freeFTWindow(w);
      }
    hxl_window_trace = nullptr;
    hxl_ft_clock = nullptr;
    hxl_route_resolve = nullptr;
    wt::drainQueue();
    HXL_closeWarningLog();
    clearErrStack();
  }
  std::string warnings() const { return relaytest::readFile(dir / warnName); }
  int pass(FTEvent *e) {
    const int rc = FT_receivePass(e);
    freeEv(e);
    return rc;
  }
  // The frames the receiving program got, as raw bytes.
  std::string frames() {
    std::string out;
    char b[65536];
    for (;;) {
      const ssize_t n = recv(pair[1], b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(b, static_cast<size_t>(n));
    }
    return out;
  }
};

// A received file: BEGIN opens it (0600) in the save directory under a dot
// name, DATA lands at its offset once, FINISH gives it its received name and
// announces it; count 0 closes at once.
TEST_F(FileTransfer, ReceivedFilesAndDuplicates) {
  ASSERT_EQ(0, pass(event(FL_BEGIN, 1, 0, 2, beginBody(receiver, 4, "ud"))));
  ASSERT_NE(nullptr, ftRecvWindows);
  const std::string path = dir.path + "/save/recvfile-9133", partial = ftRecvWindows->path;
  EXPECT_EQ(dir.path + "/save/.recvfile-9133.part", partial);
  EXPECT_FALSE(std::filesystem::exists(path));
  struct stat st;
  ASSERT_EQ(0, lstat(partial.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, pass(event(FL_BEGIN, 1, 0, 2, beginBody(receiver, 4))));
  EXPECT_NE(std::string::npos, warnings().find("File Transfer: Drop a duplicate BEGIN"));
  ASSERT_EQ(0, pass(event(FL_DATA, 1, 2, 2, dataBody("WXYZ"))));
  ASSERT_EQ(0, pass(event(FL_DATA, 1, 2, 2, dataBody("wxyz"))));  // again: written once
  // refused: longer than a packet, longer than its body, empty
  ASSERT_EQ(0, pass(event(FL_DATA, 1, 1, 2, dataBody("ABCDE"))));
  ASSERT_EQ(0, pass(event(FL_DATA, 1, 1, 2, dataBody("AB", 4))));
  ASSERT_EQ(0, pass(event(FL_DATA, 1, 1, 2, dataBody(""))));
  EXPECT_EQ(4, ftRecvWindows->state);  // still receiving: none of them counts
  ASSERT_EQ(0, pass(event(FL_DATA, 1, 1, 2, dataBody("ABCD"))));
  EXPECT_EQ(9, ftRecvWindows->state);
  EXPECT_EQ("", frames());
  EXPECT_FALSE(std::filesystem::exists(path));  // every position came, but no FINISH yet
  ASSERT_EQ(0, pass(event(FL_FINISH, 1, 0, 2, "")));
  EXPECT_EQ(nullptr, ftRecvWindows);
  EXPECT_EQ("ABCDWXYZ", relaytest::readFile(path));
  EXPECT_FALSE(std::filesystem::exists(partial));
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string f = frames();
  EXPECT_NE(std::string::npos, f.find(path + '\0'));
  EXPECT_EQ("ud", f.substr(f.size() - 2));
  // a DATA of no window
  ASSERT_EQ(0, pass(event(FL_DATA, 77, 1, 2, dataBody("ABCD"))));
  EXPECT_NE(std::string::npos, warnings().find("File Transfer: Drop a strange segment(type=202)"));
  // the same window id again: a new name, the announced file kept
  ASSERT_EQ(0, pass(event(FL_BEGIN, 1, 0, 0, beginBody(receiver, 4))));
  ASSERT_NE(nullptr, ftRecvWindows);
  EXPECT_EQ(9, ftRecvWindows->state);  // empty: the FINISH completes it
  ASSERT_EQ(0, pass(event(FL_FINISH, 1, 0, 0, "")));
  EXPECT_NE(std::string::npos, frames().find(path + "-1" + '\0'));
  EXPECT_EQ("", relaytest::readFile(path + "-1"));
  EXPECT_TRUE(std::filesystem::exists(path + "-1"));
  EXPECT_EQ("ABCDWXYZ", relaytest::readFile(path));
}

// A copy for a program on this host has its received name only once it is
// whole: while the source is still being read nothing else is under it.
TEST_F(FileTransfer, LocalCopyTakesItsNameOnlyWhenWhole) {
  int src[2];
  ASSERT_EQ(0, pipe(src));
  FTWindow *w = nullptr;
  ASSERT_EQ(0, allocFTWindow(0, &w));
  w->fd = src[0];
  w->path = wt::mpText("/the/sent/file");
  w->senderToken = wt::mpText(receiver);
  w->receiverToken = wt::mpText(receiver);
  w->ipv4 = 9;
  w->counter = 90;
  w->time = 33;
  int rc = -1;
  std::thread copier([&] { rc = HXL_FT_copyLocal(w); });
  ASSERT_EQ(10, write(src[1], "0123456789", 10));
  const std::string save = dir.path + "/save";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::is_empty(save) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto &e : std::filesystem::directory_iterator(save)) {
    EXPECT_NE(0u, e.path().filename().string().rfind("recvfile-", 0)) << e.path();
  }
  ::close(src[1]);
  copier.join();
  EXPECT_EQ(0, rc);
  const std::string path = save + "/recvfile-99033";
  EXPECT_EQ("0123456789", relaytest::readFile(path));
  EXPECT_NE(std::string::npos, frames().find(path + '\0'));
  size_t files = 0;
  for (const auto &e : std::filesystem::directory_iterator(save)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(1u, files);
  EXPECT_STREQ("/the/sent/file", w->path);
  freeFTWindow(w);
  clearErrStack();
}

// Hostile BEGINs: nothing is allocated or created.
TEST_F(FileTransfer, BeginsThatCannotBeServedAreDropped) {
  struct Case {
    const char *what;
    uint32_t count;
    std::string body;
    const char *warning;
  } cases[] = {
      {"packet size 0", 1, beginBody(receiver, 0), "File Transfer: Drop a strange segment(type=200)"},
      {"4 GiB", 65538, beginBody(receiver, 65535), "File Transfer: Drop a strange segment(type=200)"},
      {"cut short", 1, beginBody(receiver, 4).substr(0, 20), "File Transfer: Drop a strange segment(type=200)"},
      {"receiver not connected", 1, beginBody("010609000999" "00000001" "me", 4), "not connected"},
      {"receiver token unreadable", 1, beginBody("junk", 4), "not connected"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(0, pass(event(FL_BEGIN, 5, 0, c.count, c.body))) << c.what;
    EXPECT_EQ(nullptr, ftRecvWindows) << c.what;
    EXPECT_NE(std::string::npos, warnings().find(c.warning)) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path + "/save"));
  // just below 4 GiB is a transfer
  ASSERT_EQ(0, pass(event(FL_BEGIN, 6, 0, 65537, beginBody(receiver, 65535))));  // 4 GiB - 1
  EXPECT_NE(nullptr, ftRecvWindows);
}

// A BEGIN may announce billions of one-byte positions: each DATA in order is
// answered without walking the positions still missing.
TEST_F(FileTransfer, AnswersDoNotWalkTheAnnouncedPositions) {
  ASSERT_EQ(0, pass(event(FL_BEGIN, 7, 0, 1u << 26, beginBody(receiver, 1))));
  ASSERT_NE(nullptr, ftRecvWindows);
  g_segs.clear();
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t p = 1; p <= 200; ++p) ASSERT_EQ(0, pass(event(FL_DATA, 7, p, 1u << 26, dataBody("x"))));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(201u, ftRecvWindows->nextExpected);
  ASSERT_EQ(200u, g_segs.size());
  EXPECT_EQ(std::make_pair(uint16_t{FL_ACK}, 200u), g_segs.back());
  // one ahead of the gap: the gap is asked for; filled: all acknowledged
  ASSERT_EQ(0, pass(event(FL_DATA, 7, 203, 1u << 26, dataBody("x"))));
  ASSERT_EQ(0, pass(event(FL_DATA, 7, 201, 1u << 26, dataBody("x"))));
  EXPECT_EQ(std::make_pair(uint16_t{FL_NACK}, 202u), g_segs.back());
  ASSERT_EQ(0, pass(event(FL_DATA, 7, 202, 1u << 26, dataBody("x"))));
  EXPECT_EQ(std::make_pair(uint16_t{FL_ACK}, 203u), g_segs.back());
}

// What a receiving window answers to DATA out of order, twice, refused or
// never sent, and the file it leaves. A step is a DATA position ("x" before
// it: a DATA longer than a packet), "T" the timer or "F" the FINISH; each
// step's answers follow it. Packets of 4 bytes, the last one shorter.
TEST_F(FileTransfer, ReceiverAnswersOutOfOrderDuplicateAndMissingData) {
  struct Case {
    const char *what;
    uint32_t count, size;
    std::vector<std::pair<std::string, std::string>> steps;
    bool kept;  // announced; otherwise given up and removed
  } cases[] = {
      {"in order", 3, 10, {{"1", "A1"}, {"2", "A2"}, {"3", "A3"}, {"F", "FA"}}, true},
      {"reversed", 4, 16, {{"4", "N1"}, {"3", ""}, {"2", ""}, {"1", "A4"}, {"F", "FA"}}, true},
      {"duplicates",
       3,
       12,
       {{"1", "A1"}, {"1", "A1"}, {"3", "N2"}, {"3", ""}, {"2", "A3"}, {"2", "A3"}, {"3", "A3"}, {"F", "FA"}},
       true},
      {"three gaps",
       7,
       25,
       {{"2", "N1"}, {"4", ""}, {"6", ""}, {"1", "N3"}, {"3", "N5"}, {"7", "N5"}, {"7", ""}, {"5", "A7"}, {"F", "FA"}},
       true},
      {"a merged run ahead",
       6,
       24,
       {{"5", "N1"}, {"3", ""}, {"4", ""}, {"6", ""}, {"2", ""}, {"1", "A6"}, {"F", "FA"}},
       true},
      {"refused, outside, then sent",
       2,
       7,
       {{"0", ""}, {"3", ""}, {"x1", ""}, {"x2", "N1"}, {"1", "A1"}, {"2", "A2"}, {"F", "FA"}},
       true},
      {"each gap has its own retries",
       4,
       16,
       {{"2", "N1"}, {"T", "N1"}, {"T", "N1"}, {"1", "A2"}, {"4", "N3"}, {"T", "N3"}, {"T", "N3"}, {"3", "A4"},
        {"T", "A4"}, {"3", "A4"}, {"F", "FA"}},
       true},
      {"missing for good", 3, 12, {{"2", "N1"}, {"3", ""}, {"T", "N1"}, {"T", "N1"}, {"T", ""}}, false},
  };
  uint32_t counter = 40;
  for (const auto &c : cases) {
    ++counter;
    std::string want;
    for (uint32_t p = 1; p <= c.count; ++p)
      want += std::string(p < c.count ? 4 : c.size - 4 * (c.count - 1), static_cast<char>('A' + p));
    ASSERT_EQ(0, pass(event(FL_BEGIN, counter, 0, c.count, beginBody(receiver, 4)))) << c.what;
    ASSERT_NE(nullptr, ftRecvWindows) << c.what;
    const std::string partial = ftRecvWindows->path;
    const std::string path = dir.path + "/save/recvfile-9" + std::to_string(counter) + "33";
    for (const auto &[step, answers] : c.steps) {
      g_segs.clear();
      if (step == "T" || step == "F") {
        ASSERT_EQ(0, pass(event(step == "T" ? FL_TIMER : FL_FINISH, counter, 0, c.count, ""))) << c.what;
      } else {
        const bool refused = step[0] == 'x';
        const auto p = static_cast<uint32_t>(std::stoul(step.substr(refused ? 1 : 0)));
        const size_t at = 4 * (size_t(p) - 1);
        const std::string bytes = refused ? std::string(5, 'r') : p >= 1 && p <= c.count ? want.substr(at, 4) : "zzzz";
        ASSERT_EQ(0, pass(event(FL_DATA, counter, p, c.count, dataBody(bytes)))) << c.what;
      }
      std::string got;
      for (const auto &[type, n] : g_segs)
        got += std::string(got.empty() ? "" : " ") +
               (type == FL_ACK ? "A" + std::to_string(n) : type == FL_NACK ? "N" + std::to_string(n)
                              : type == FL_FINISHACK ? "FA" : "?" + std::to_string(type));
      EXPECT_EQ(answers, got) << c.what << ", after " << step;
    }
    EXPECT_EQ(nullptr, ftRecvWindows) << c.what;
    if (c.kept) {
      EXPECT_EQ(want, relaytest::readFile(path)) << c.what;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(partial)) << c.what;
  }
}

// Only the last position may be shorter than a packet: a short DATA anywhere
// else would leave a hole in the file, so it is refused and asked for again.
TEST_F(FileTransfer, ShortDataBeforeTheLastPositionIsRefused) {
  struct Case {
    uint32_t count, shortAt;
  } cases[] = {{3, 1}, {3, 2}, {2, 1}};
  uint32_t counter = 80;
  for (const auto &c : cases) {
    ++counter;
    std::string want;
    for (uint32_t p = 1; p <= c.count; ++p) want += std::string(p < c.count ? 4 : 3, static_cast<char>('A' + p));
    ASSERT_EQ(0, pass(event(FL_BEGIN, counter, 0, c.count, beginBody(receiver, 4)))) << c.shortAt;
    ASSERT_NE(nullptr, ftRecvWindows);
    const size_t at = 4 * (size_t(c.shortAt) - 1);
    ASSERT_EQ(0, pass(event(FL_DATA, counter, c.shortAt, c.count, dataBody(want.substr(at, 2)))));
    for (uint32_t p = 1; p <= c.count; ++p) {
      if (p != c.shortAt) {
        ASSERT_EQ(0, pass(event(FL_DATA, counter, p, c.count, dataBody(want.substr(4 * (size_t(p) - 1), 4)))));
      }
    }
    ASSERT_NE(nullptr, ftRecvWindows);
    EXPECT_EQ(4, ftRecvWindows->state) << c.count << "/" << c.shortAt;
    ASSERT_EQ(0, pass(event(FL_FINISH, counter, 0, c.count, "")));
    EXPECT_EQ("", frames()) << c.count << "/" << c.shortAt;
    // sent whole, it completes the file
    ASSERT_EQ(0, pass(event(FL_DATA, counter, c.shortAt, c.count, dataBody(want.substr(at, 4)))));
    ASSERT_EQ(0, pass(event(FL_FINISH, counter, 0, c.count, "")));
    EXPECT_EQ(nullptr, ftRecvWindows);
    const std::string f = frames();
    const std::string path = dir.path + "/save/recvfile-9" + std::to_string(counter) + "33";
    EXPECT_NE(std::string::npos, f.find(path)) << c.count << "/" << c.shortAt;
    EXPECT_EQ(want, relaytest::readFile(path)) << c.count << "/" << c.shortAt;
  }
}

// The address space this process has reserved, in bytes.
uint64_t reservedBytes() {
  std::istringstream in(relaytest::readFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// A peer's BEGIN announcing billions of tiny positions reserves nothing for
// them: what a receiving window keeps grows with the DATA that came, and
// the transfer goes on as any other, up to its last position.
TEST_F(FileTransfer, BillionsOfAnnouncedPositionsCostOnlyWhatCame) {
  struct Case {
    uint16_t packet;
    uint32_t count;
  } cases[] = {{1, 0xFFFFFFFFu}, {2, 0x7FFFFFFFu}};
  uint32_t counter = 60;
  for (const auto &c : cases) {
    ++counter;
    const uint64_t before = reservedBytes();
    ASSERT_EQ(0, pass(event(FL_BEGIN, counter, 0, c.count, beginBody(receiver, c.packet)))) << c.count;
    ASSERT_NE(nullptr, ftRecvWindows) << c.count;
    const std::string path = ftRecvWindows->path;
    const std::string one(c.packet, 'o'), last(c.packet, 'L');
    g_segs.clear();
    // the last position first, then a spread of positions far apart, from the top
    ASSERT_EQ(0, pass(event(FL_DATA, counter, c.count, c.count, dataBody(last))));
    for (uint32_t k = 1; k <= 5000; ++k)
      ASSERT_EQ(0, pass(event(FL_DATA, counter, c.count - 2 * k, c.count, dataBody(one))));
    ASSERT_EQ(0, pass(event(FL_DATA, counter, 1, c.count, dataBody(one))));
    ASSERT_EQ(0, pass(event(FL_DATA, counter, 2, c.count, dataBody(one))));
    ASSERT_EQ(0, pass(event(FL_DATA, counter, c.count - 1, c.count, dataBody(one))));  // past the gap again
    EXPECT_LT(reservedBytes(), before + (512u << 20)) << c.count;
    ASSERT_EQ(4u, g_segs.size());
    EXPECT_EQ(std::make_pair(uint16_t{FL_NACK}, 1u), g_segs[0]);
    EXPECT_EQ(std::make_pair(uint16_t{FL_NACK}, 2u), g_segs[1]);
    EXPECT_EQ(std::make_pair(uint16_t{FL_NACK}, 3u), g_segs[2]);
    EXPECT_EQ(std::make_pair(uint16_t{FL_NACK}, 3u), g_segs[3]);
    EXPECT_EQ(3u, ftRecvWindows->nextExpected);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_LE(0, fd);
    std::string head(2 * c.packet, '\0'), tail(2 * c.packet, '\0');
    EXPECT_EQ(ssize_t(head.size()), pread(fd, head.data(), head.size(), 0));
    const off_t end = off_t(c.packet) * (c.count - 2);
    EXPECT_EQ(ssize_t(tail.size()), pread(fd, tail.data(), tail.size(), end));
    ::close(fd);
    EXPECT_EQ(one + one, head);
    EXPECT_EQ(one + last, tail);
    // given up at last: the file goes
    for (int t = 0; t < 4; ++t) ASSERT_EQ(0, pass(event(FL_TIMER, counter, 0, c.count, "")));
    EXPECT_EQ(nullptr, ftRecvWindows);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// A link planted at the received name is neither followed nor replaced.
TEST_F(FileTransfer, PlantedLinkIsNotFollowed) {
  const std::string victim = dir.path + "/victim";
  relaytest::writeFile(victim, "keep");
  // at the name it is written under and at the one it is received as
  const std::string links[] = {dir.path + "/save/.recvfile-9233.part", dir.path + "/save/recvfile-9233"};
  for (const auto &l : links) {
    ASSERT_EQ(0, symlink(victim.c_str(), l.c_str()));
  }
  ASSERT_EQ(0, pass(event(FL_BEGIN, 2, 0, 1, beginBody(receiver, 4))));
  ASSERT_NE(nullptr, ftRecvWindows);
  EXPECT_EQ(dir.path + "/save/.recvfile-9233-1.part", ftRecvWindows->path);
  ASSERT_EQ(0, pass(event(FL_DATA, 2, 1, 1, dataBody("evil"))));
  ASSERT_EQ(0, pass(event(FL_FINISH, 2, 0, 1, "")));
  EXPECT_EQ("keep", relaytest::readFile(victim));
  for (const auto &l : links) {
    struct stat st;
    EXPECT_TRUE(lstat(l.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << l;
  }
  EXPECT_EQ("evil", relaytest::readFile(dir.path + "/save/recvfile-9233-1"));
  EXPECT_NE(std::string::npos, frames().find(dir.path + "/save/recvfile-9233-1" + '\0'));
  // a directory name that leaves no room
  pthread_mutex_lock(&save_file_path_mutex);
  free(save_file_path);
  save_file_path = strdup(("/" + std::string(260, 'd')).c_str());
  pthread_mutex_unlock(&save_file_path_mutex);
  ASSERT_NE(0, pass(event(FL_BEGIN, 3, 0, 1, beginBody(receiver, 4))));
  EXPECT_EQ(nullptr, ftRecvWindows);
  clearErrStack();
}

// The local request: the file opened for the client's user, packets sized
// from the file, a file that shrinks under the transfer fails with -122.
TEST_F(FileTransfer, SendingWindowsFromTheRequest) {
  // a real loopback connection, as a client's
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a));
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a));
  const int s = accept(l, nullptr, nullptr);
  struct Case {
    size_t size;
    std::vector<uint16_t> lengths;
  } cases[] = {{0, {}}, {8192, {4096, 4096}}, {4097, {4096, 1}}};
  const std::string sender = "010609000044" "00000077" "me";
  uint32_t last = 0;
  for (const auto &k : cases) {
    const std::string file = dir.path + "/f" + std::to_string(k.size);
    relaytest::writeFile(file, std::string(k.size, 'q'));
    MsgbufDesc *m = nullptr;
    NBX_allocMsgbuf(&m, 256);
    NBX_putBufString("010609000001" "00000002" "far", m);
    NBX_putBufString(sender.c_str(), m);
    NBX_putBufString(file.c_str(), m);
    NBX_putBufStringL("ud", 2, m);
    NBX_resetMsgbufDesc(m);
    ASSERT_EQ(0, HXL_receiveSendFile(m, 0, s, sender.c_str())) << k.size;
    NBX_freeMsgbuf(m);
    FTWindow *w = ftSendWindows;
    while (w && w->next) w = w->next;
    ASSERT_NE(nullptr, w);
    EXPECT_NE(last, w->counter);
    last = w->counter;
    EXPECT_STREQ("far", w->peerHost);
    EXPECT_STREQ("010609000000" "00000000" "far", w->peerToken);
    ASSERT_EQ(k.lengths.size(), w->count) << k.size;
    for (size_t i = 0; i < k.lengths.size(); ++i) EXPECT_EQ(k.lengths[i], w->slots[i].length) << k.size;
  }
  // START of the last (4,097 bytes) opens it; the file then shrinks
  FTWindow *w = ftSendWindows->next->next;
  int32_t res = 0;
  FTEvent *e = event(FL_START, 0, 0, 0, "");
  ASSERT_EQ(0, HXL_FT_send(w, e, &res));
  EXPECT_EQ(301, res);
  EXPECT_EQ(0, w->state);
  ASSERT_EQ(0, truncate((dir.path + "/f4097").c_str(), 4096));
  e->type = FL_BEGINACK;
  EXPECT_EQ(NBX_ERR_FILE_READ, HXL_FT_send(w, e, &res));
  freeEv(e);
  // an empty file's window closes after its BEGIN
  FTWindow *empty = ftSendWindows;
  e = event(FL_START, 0, 0, 0, "");
  ASSERT_EQ(0, HXL_FT_send(empty, e, &res));
  EXPECT_EQ(10, empty->state);
  e->type = FL_BEGINACK;
  g_segs.clear();
  ASSERT_EQ(0, HXL_FT_send(empty, e, &res));
  EXPECT_EQ(301, res);
  ASSERT_EQ(1u, g_segs.size());
  EXPECT_EQ(FL_FINISH, g_segs[0].first);
  freeEv(e);
  // a file of 4 GiB is refused at the request (sparse: nothing is written)
  const std::string huge = dir.path + "/huge";
  relaytest::writeFile(huge, "");
  ASSERT_EQ(0, truncate(huge.c_str(), 1ll << 32));
  for (const std::string &f : {huge}) {
    MsgbufDesc *m = nullptr;
    NBX_allocMsgbuf(&m, 256);
    NBX_putBufString("010609000001" "00000002" "far", m);
    NBX_putBufString(sender.c_str(), m);
    NBX_putBufString(f.c_str(), m);
    NBX_resetMsgbufDesc(m);
    EXPECT_EQ(NBX_ERR_FILE_SEEK, HXL_receiveSendFile(m, 0, s, sender.c_str()));
    NBX_freeMsgbuf(m);
  }
  ::unlink(huge.c_str());
  // a request naming another program as its sender is refused
  MsgbufDesc *m = nullptr;
  NBX_allocMsgbuf(&m, 256);
  NBX_putBufString("010609000001" "00000002" "far", m);
  NBX_putBufString("010609000045" "00000077" "me", m);
  NBX_putBufString((dir.path + "/f8192").c_str(), m);
  NBX_resetMsgbufDesc(m);
  EXPECT_EQ(NBX_ERR_INVALID_SENDER, HXL_receiveSendFile(m, 0, s, sender.c_str()));
  NBX_freeMsgbuf(m);
  clearErrStack();
  ::close(c);
  ::close(s);
  ::close(l);
}

}  // namespace
