// A client of the relay daemon driven by commands on standard input, one
// result line on standard output per command, for the message tests.
//   hxlc_peer
// Commands (DEST: a token text, "dm:HOST", "dm" for the DM of the own host,
// "daemon"; PAYLOAD: hex bytes or "-" for none; FORM: "pub" or "in"):
//   connect HOST|- PORT          declare_dm        dmflag N       maxsec N
//   req ID FORM DEST TYPE PRIO SEC TIMEOUT PAYLOAD   (on a thread of its own)
//   send FORM DEST TYPE PRIO SEC PAYLOAD     recv TIMEOUT
//   reply FORM SLOT TYPE PRIO SEC PAYLOAD    tamper SLOT digest|a3|late
//   fake                          disconnect        queue      state   wait
//   sleep MS                      quit
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxlclient/hxl_client.h"

namespace {

std::mutex outMutex;
std::vector<std::thread> requests;
std::map<int, _vx_handle_in *> slots;
int nextSlot = 0;

void say(const std::string &line) {
  std::lock_guard<std::mutex> lk(outMutex);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string hexOf(MsgbufDesc *b) {
  if (!b) return "-";
  void *cur = nullptr;
  uint32_t n = 0;
  NBX_getBufCurAddr(b, &cur);
  NBX_getBufLen(b, &n);
  std::string s;
  char x[3];
  for (uint32_t i = 0; i < n; ++i) {
    snprintf(x, sizeof x, "%02x", static_cast<unsigned char *>(cur)[i]);
    s += x;
  }
  return s.empty() ? "-" : s;
}

MsgbufDesc *bufOf(const std::string &hex) {
  MsgbufDesc *b = nullptr;
  NBX_allocMsgbuf(&b, 64);
  if (hex == "-") return b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    NBX_putBufUchar1(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)), b);
  return b;
}

_token_in *tokenOf(const std::string &dest) {
  _token_in *t = nullptr;
  if (dest == "daemon") {
    HXL_mutex_lock(&hxl_token_mutex);
    if (hxl_token_str) MR_Str2Token(hxl_token_str, &t);
    HXL_mutex_unlock(&hxl_token_mutex);
  } else if (dest == "dm") {
    MR_getDMToken("localhost", &t);
  } else if (dest.rfind("dm:", 0) == 0) {
    MR_getDMToken(dest.c_str() + 3, &t);
  } else {
    MR_Str2Token(dest.c_str(), &t);
  }
  return t;
}

double now() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

void request(int id, std::string form, std::string dest, int type, int prio, int sec, int timeout,
             std::string payload) {
  _token_in *t = tokenOf(dest);
  MsgbufDesc *b = bufOf(payload);
  uint16_t rs = 0, rt = 0, rv = 0;
  MsgbufDesc *reply = nullptr;
  const double t0 = now();
  const auto u = [](int v) { return static_cast<uint16_t>(v); };
  const int rc = form == "pub" ? MR_request(t, u(type), 1, b, u(prio), u(sec), timeout, &rs, &rt, &rv, &reply)
                               : MR_requestIn(t, u(type), 1, b, u(prio), u(sec), timeout, &rs, &rt, &rv, &reply);
  char line[256];
  snprintf(line, sizeof line, "req %d rc=%d type=%d ver=%d sec=%d took=%.1f payload=", id, rc, rt, rv, rs,
           now() - t0);
  say(line + hexOf(reply));
  if (reply) NBX_freeMsgbuf(reply);
  NBX_freeMsgbuf(b);
  if (t) MR_freeToken(t);
}

int queueLength(std::string *types) {
  HXL_timed_pv_rv_lock(&SDKqueue_pv_r, 5);
  int n = 0;
  for (HXL_msg_node *p = SDKqueue.head; p; p = p->next, ++n)
    *types += std::to_string(static_cast<SDK_queue_elem *>(p->element)->type) + ",";
  HXL_timed_pv_rv2_unlock(&SDKqueue_pv_r, 0);
  return n;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    char out[512];
    if (cmd == "connect") {
      std::string host;
      int port = 0;
      in >> host >> port;
      const int rc = MR_connect(host == "-" ? nullptr : host.c_str(), static_cast<uint16_t>(port));
      snprintf(out, sizeof out, "connect rc=%d self=%s", rc, self_token_str ? self_token_str : "-");
      say(out);
    } else if (cmd == "declare_dm") {
      _token_in *d = tokenOf("daemon");
      MsgbufDesc *b = bufOf("-"), *reply = nullptr;
      uint16_t rs = 0, rt = 0, rv = 0;
      int rc = MR_requestIn(d, 105, 1, b, HXL_SDK_getMsgPriority(105), HXL_SDK_getMsgSecurity(105), -1, &rs, &rt,
                            &rv, &reply);
      int32_t result = -1;
      if (rc == 0) NBX_getBufInt4(&result, reply);
      if (rc == 0 && result == 0) {
        HXL_mutex_lock(&self_token_mutex);
        dm_flag = 1;
        self_token->id = -1;
        self_token->pid = -1;
        vx_mp_free(self_token_str);
        self_token_str = nullptr;
        MR_Token2Str(self_token, &self_token_str);
        HXL_mutex_unlock(&self_token_mutex);
      }
      snprintf(out, sizeof out, "declare_dm rc=%d result=%d self=%s", rc, result, self_token_str ? self_token_str : "-");
      say(out);
      NBX_freeMsgbuf(b);
      if (reply) NBX_freeMsgbuf(reply);
      MR_freeToken(d);
    } else if (cmd == "dmflag") {
      in >> dm_flag;
      say("dmflag");
    } else if (cmd == "maxsec") {
      int n = 0;
      in >> n;
      snprintf(out, sizeof out, "maxsec rc=%d", MR_setMaxSecurityLevel(static_cast<uint16_t>(n)));
      say(out);
    } else if (cmd == "req") {
      int id, type, prio, sec, timeout;
      std::string form, dest, payload;
      in >> id >> form >> dest >> type >> prio >> sec >> timeout >> payload;
      requests.emplace_back(request, id, form, dest, type, prio, sec, timeout, payload);
    } else if (cmd == "wait") {
      for (auto &t : requests) t.join();
      requests.clear();
      say("wait");
    } else if (cmd == "send") {
      int type, prio, sec;
      std::string form, dest, payload;
      in >> form >> dest >> type >> prio >> sec >> payload;
      _token_in *t = tokenOf(dest);
      MsgbufDesc *b = bufOf(payload);
      const auto u = [](int v) { return static_cast<uint16_t>(v); };
      const int rc = form == "pub" ? MR_sendMessage(t, u(type), 1, b, u(prio), u(sec))
                                   : MR_sendMessageIn(t, u(type), 1, b, u(prio), u(sec));
      snprintf(out, sizeof out, "send rc=%d host=%s", rc, t ? t->host_id : "-");
      say(out);
      NBX_freeMsgbuf(b);
      if (t) MR_freeToken(t);
    } else if (cmd == "recv") {
      int timeout = 0;
      in >> timeout;
      uint16_t type = 0, ver = 0, sec = 0;
      MsgbufDesc *b = nullptr;
      _token_in *src = nullptr;
      _vx_handle_in *h = nullptr;
      const double t0 = now();
      const int rc = MR_receive(timeout, &type, &ver, &b, &src, &sec, &h);
      char *srcText = nullptr;
      if (src) MR_Token2Str(src, &srcText);
      int slot = -1;
      if (h) {
        slot = nextSlot++;
        slots[slot] = h;
      }
      snprintf(out, sizeof out, "recv rc=%d type=%d ver=%d sec=%d src=%s slot=%d took=%.1f payload=", rc, type, ver,
               sec, srcText ? srcText : "-", slot, now() - t0);
      say(out + hexOf(b));
      vx_mp_free(srcText);
      if (src) MR_freeToken(src);
      if (b) NBX_freeMsgbuf(b);
    } else if (cmd == "reply") {
      int slot, type, prio, sec;
      std::string form, payload;
      in >> form >> slot >> type >> prio >> sec >> payload;
      MsgbufDesc *b = bufOf(payload);
      _vx_handle_in *h = slots.count(slot) ? slots[slot] : nullptr;
      const auto u = [](int v) { return static_cast<uint16_t>(v); };
      const int rc = form == "pub" ? MR_reply(h, u(type), 1, b, u(prio), u(sec))
                                   : MR_replyIn(h, u(type), 1, b, u(prio), u(sec));
      snprintf(out, sizeof out, "reply rc=%d", rc);
      say(out);
      NBX_freeMsgbuf(b);
    } else if (cmd == "tamper") {
      int slot;
      std::string how;
      in >> slot >> how;
      _vx_handle_in *h = slots[slot];
      if (how == "digest") h->digest[3] ^= 1;
      if (how == "undigest") h->digest[3] ^= 1;
      if (how == "a3") reinterpret_cast<unsigned char *>(h)[0] = 0xA3;
      if (how == "una3") reinterpret_cast<unsigned char *>(h)[0] = 1;
      say("tamper");
    } else if (cmd == "fake") {
      // A handle the library never handed out, stamped like a real one.
      static _vx_handle_in made;
      static char text[] = "010609000007000000010127.0.0.1:4000";
      made.handle_ver = 1;
      made.src_token_str = text;
      HXL_packHandleMd5(&made);
      MsgbufDesc *b = bufOf("-");
      snprintf(out, sizeof out, "fake rc=%d", MR_replyIn(&made, 1000, 1, b, 1, 1));
      say(out);
      NBX_freeMsgbuf(b);
    } else if (cmd == "disconnect") {
      int32_t result = 7;
      const double t0 = now();
      const int rc = MR_disconnect(&result);
      snprintf(out, sizeof out, "disconnect rc=%d result=%d connected=%d took=%.1f", rc, result, connected_flag,
               now() - t0);
      say(out);
    } else if (cmd == "queue") {
      std::string types;
      const int n = queueLength(&types);
      snprintf(out, sizeof out, "queue n=%d types=%s", n, types.empty() ? "-" : types.c_str());
      say(out);
    } else if (cmd == "state") {
      snprintf(out, sizeof out, "state connected=%d sockfd=%d flags=%d%d%d self=%s", connected_flag, sockfd, dm_flag,
               pl_flag, sc_flag, self_token_str ? self_token_str : "-");
      say(out);
    } else if (cmd == "sleep") {
      int ms = 0;
      in >> ms;
      usleep(static_cast<useconds_t>(ms) * 1000);
      say("sleep");
    } else if (cmd == "quit") {
      break;
    }
  }
  for (auto &t : requests) t.join();
  return 0;
}
