// Fuzz target: runs of segments of both windows through their parsers and
// the real engines. Each record is one op byte, a 2-byte big-endian length
// and that many bytes: bit 0 of the op picks the file window (26-byte header,
// through the file-transfer module) over the message window (22-byte
// header, through the fragmentation layer); bit 1 rewrites the record's
// window id to that of this input's sending window, so that answers reach
// the senders. Receiving windows are made by the input's BEGINs; a program
// with socket 1000 is "connected" so that file BEGINs may name it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "hxl/hxl_e2e.h"
#include "hxl/hxl_fl.h"
#include "hxl/hxl_ft.h"
#include "hxl/hxl_global.h"
#include "hxl/hxl_pqueue.h"
#include "hxl/hxl_routing.h"
#include "hxl/hxl_sdk.h"
#include "nbx/nbx_errtrace.h"
#include "nbx/vx_mem.h"

namespace {

std::string g_dir;

template <class T>
T *pop(HXL_msg_queue *q, HXL_timed_pv *pv) {
  if (pv->cur_size == 0) return nullptr;
  void *e = nullptr;
  HXL_timed_pv_v_lock(pv, 1);
  HXL_getMsgQueue(&e, nullptr, nullptr, q);
  HXL_timed_pv_v_unlock(pv);
  return static_cast<T *>(e);
}

template <class T>
void freeEv(T *s) {
  if (s->buf) NBX_freeMsgbuf(s->buf);
  vx_mp_free(s);
}

char *strdup_vx(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *p = static_cast<char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
  std::memcpy(p, s, n);
  return p;
}

bool setUp() {
  const char *base = std::getenv("TMPDIR");
  std::string buf = std::string(base && *base ? base : "/tmp") + "/fuzzseg.XXXXXX";
  if (!mkdtemp(buf.data())) return false;
  g_dir = buf;
  std::atexit([] { std::filesystem::remove_all(g_dir); });
  save_file_path = strdup(g_dir.c_str());
  self_hostID = strdup("me");
  self_token_str = strdup("010609000000" "00000000" "me");
  hxl_route_resolve = [](const char *, uint32_t *a, int, int *n) {
    a[0] = 0x0200007F;
    *n = 1;
    return 0;
  };
  pthread_mutex_lock(&sockfd_list_mutex);
  HXL_addLocalConn(1000, 0, nullptr);
  pthread_mutex_unlock(&sockfd_list_mutex);
  setE2EThreadCount(1);
  return HXL_initMsgQueue(&notify_queue) == 0 && HXL_initMsgQueue(&ASMqueue) == 0 &&
         HXL_timed_pv_init(&notify_queue_pv, FL_QUEUE_CAPACITY, 0) == 0 &&
         HXL_timed_pv_init(&ASMqueue_pv, FL_QUEUE_CAPACITY, 0) == 0 && HXL_initMsgQueue(&FTqueue_send) == 0 &&
         HXL_initMsgQueue(&FTqueue_recv) == 0 && HXL_timed_pv_init(&FTqueue_send_pv, FL_QUEUE_CAPACITY, 0) == 0 &&
         HXL_timed_pv_init(&FTqueue_recv_pv, FL_QUEUE_CAPACITY, 0) == 0 && HXL_initPriQueue() == 0 &&
         HXL_initE2E() == 0;
}

// This input's senders: a message of three segments and a file of three packets.
void openSenders() {
  static std::string msg(250, 'm');
  fl_seg_size = 120;
  MsgbufDesc *d = nullptr;
  NBX_attachMsgbufDesc(&d, msg.data(), static_cast<uint32_t>(msg.size()));
  HXL_disassemble("hop", "far", 0, 1, 1, 1, 1, 1, 0, 0xFFFFFFFFu, d);
  void *a;
  uint32_t l;
  NBX_detachMsgbufDesc(d, &a, &l);
  FTWindow *w = nullptr;
  allocFTWindow(3, &w);
  w->slots = static_cast<FTSlot *>(std::calloc(3, sizeof(FTSlot)));
  const std::string path = g_dir + "/send";
  FILE *f = std::fopen(path.c_str(), "wb");
  std::fwrite(msg.data(), 1, 250, f);
  std::fclose(f);
  w->fd = ::open(path.c_str(), O_RDONLY);
  w->peerHost = strdup_vx("far");
  w->peerToken = strdup_vx("010609000000" "00000000" "far");
  w->senderToken = strdup_vx("010609001000" "00000001" "me");
  w->receiverToken = strdup_vx("010609000007" "00000001" "far");
  w->ipv4 = 1;
  w->counter = 2;
  w->time = 3;
  w->packetSize = 100;
  w->timeout = w->currentTimeout = 90;
  w->windowSize = 2;
  w->deadline = FL_FAR_FUTURE;
  w->slots[0].length = w->slots[1].length = 100;
  w->slots[2].length = 50;
  w->next = ftSendWindows;
  ftSendWindows = w;
}

void drain() {
  while (FLSegment *s = pop<FLSegment>(&ASMqueue, &ASMqueue_pv)) {
    FL_receivePass(s);
    freeEv(s);
  }
  while (FLSegment *s = pop<FLSegment>(&notify_queue, &notify_queue_pv)) {
    FL_sendPass(s);
    freeEv(s);
  }
  while (FTEvent *e = pop<FTEvent>(&FTqueue_recv, &FTqueue_recv_pv)) {
    FT_receivePass(e);
    freeEv(e);
  }
  while (FTEvent *e = pop<FTEvent>(&FTqueue_send, &FTqueue_send_pv)) {
    FT_sendPass(e);
    freeEv(e);
  }
  QNode *q = nullptr;
  while (pqueueCounter.cur_size && HXL_dequeue(&q) == 0 && q) HXL_freeQNode(q);
  clearErrStack();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = setUp();
  if (!ready) return 0;
  openSenders();
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    const size_t n = (size_t(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    if (n == 0 || pos + n > size) break;
    auto *b = static_cast<unsigned char *>(vx_mp_malloc(static_cast<uint32_t>(n)));
    std::memcpy(b, data + pos, n);
    pos += n;
    const bool file = op & 1;
    if ((op & 2) && n >= 18) {
      uint32_t id[3] = {1, 2, 3};
      if (!file && sendWindows) {
        id[0] = sendWindows->ipv4;
        id[1] = sendWindows->counter;
        id[2] = sendWindows->time;
      }
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) b[6 + 4 * i + k] = static_cast<unsigned char>(id[i] >> (24 - 8 * k));
    }
    MsgbufDesc *d = nullptr;
    if (NBX_attachMsgbufDesc(&d, b, static_cast<uint32_t>(n)) != 0) {
      vx_mp_free(b);
      continue;
    }
    if (file) {
      HXL_receiveFileTransferMsg(d);
      NBX_freeMsgbuf(d);
    } else {
      HXL_assemble(d, 0);  // takes d
    }
    drain();
  }
  for (FTWindow **head : {&ftSendWindows, &ftRecvWindows})
    while (*head) {
      FTWindow *w = *head;
      *head = w->next;
      if (head == &ftRecvWindows && w->path) ::unlink(w->path);
      freeFTWindow(w);
    }
  for (FLWindow **head : {&sendWindows, &recvWindows})
    while (*head) {
      FLWindow *w = *head;
      unlinkFLWindow(w, head);
      freeFLWindow(w);
    }
  // announced files (the notice fails here) are removed by the module; be sure
  for (const auto &e : std::filesystem::directory_iterator(g_dir))
    if (e.path().filename() != "send") std::filesystem::remove(e.path());
  return 0;
}
