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
//   flood ID req|send N   (a thread sending to the daemon until stopflood,
//   ignoring failures; requests wait N seconds)      stopflood
// Entity role (GUID: "guid own|foreign|random" picks the one used):
//   reg HOST TIMEOUT   unreg HOST TIMEOUT   logon HOST CERT TIMEOUT
//   logoff HOST CERT TIMEOUT   slave HOST TIMEOUT   hbmode MODE INTERVAL
//   hb   mgmt HOST TIMEOUT   records   sendfile DEST PATH TYPE SEC PAYLOAD
//   (PATH may be in double quotes, as std::quoted writes it, for a path with spaces)
// Service component and management-server client:
//   attach ID TYPE TIMEOUT   detach ID TIMEOUT   declare_pl   pltoken HOST   plcheck TOKEN
//   aprequest HOST ID TYPE PRIO SEC TIMEOUT PAYLOAD
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxlclient/hxl_roles.h"

namespace {

std::mutex outMutex;
std::vector<std::thread> requests;
std::vector<std::thread> flooders;
std::atomic<bool> flooding{false};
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

// The library's flags change under other threads; read them as it writes them.
int load(const int &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

std::string selfText() {
  HXL_mutex_lock(&self_token_mutex);
  std::string s = self_token_str ? self_token_str : "-";
  HXL_mutex_unlock(&self_token_mutex);
  return s;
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

unsigned char guid[16];

std::string hexBytes(const void *p, size_t n) {
  std::string s;
  char x[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(x, sizeof x, "%02x", static_cast<const unsigned char *>(p)[i]);
    s += x;
  }
  return s;
}

void pickGuid(const std::string &kind) {
  tagVX_GUID g;
  dm_createGuid(&g);
  if (kind == "foreign") g.data[5] ^= 0x5A;  // another machine's id of the same type
  if (kind == "random") {
    g.data[0] = 'T';
    g.data[1] = 'Z';
  }
  memcpy(guid, g.data, 16);
}

std::string records() {
  HXL_mutex_lock(&global_var_mutex);
  std::string s = "records hb=" + std::to_string(hb_mode) + "/" + std::to_string(hb_interval) +
                  " count=" + std::to_string(magnt_host_count);
  HXL_mutex_unlock(&global_var_mutex);
  for (int i = 0; i < HXL_MAGNT_HOST_MAX; ++i) {
    _magnt_host_in &h = magnt_host[i];
    HXL_mutex_lock(&h.mutex);
    int em = 0, no = 0;
    for (int j = 0; j < HXL_LIST_MAX; ++j) {
      if (h.ui2EmergencyMsgList[j]) ++em;
      if (h.ui2NormalMsgList[j]) ++no;
    }
    char r[600];
    snprintf(r, sizeof r, " r%d=%s,%s,%d,%d,%d,%s,%d,%d,%d,%d", i, h.main_host ? h.main_host : "-",
             h.standby_host ? h.standby_host : "-", h.main_active, h.standby_active, h.logged_on,
             h.certificate ? h.certificate : "-", h.ui2WorkHourPolicy[0], h.ui2WorkHourPolicy[1], em, no);
    HXL_mutex_unlock(&h.mutex);
    s += r;
  }
  return s + " selfguid=" + hexBytes(self_guid, 16);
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
      snprintf(out, sizeof out, "connect rc=%d self=%s", rc, selfText().c_str());
      say(out);
    } else if (cmd == "declare_dm") {
      int32_t result = 7;
      const int rc = NBX_DM_declareDM(&result);
      snprintf(out, sizeof out, "declare_dm rc=%d result=%d dm=%d self=%s", rc, result, load(dm_flag),
               selfText().c_str());
      say(out);
    } else if (cmd == "guid") {
      std::string kind;
      in >> kind;
      pickGuid(kind);
      say("guid " + hexBytes(guid, 16));
    } else if (cmd == "reg") {
      std::string host;
      int timeout = 0;
      in >> host >> timeout;
      MsgbufDesc *data = bufOf("aa01"), *msg = bufOf("bb0203"), *reply = nullptr;
      char *cert = nullptr;
      int32_t result = 7;
      const int rc = NBX_EN_registerEntity(host.c_str(), "admin", "", "SLF_PRODUCT_QUAV", "PRODUCT", guid, data, msg,
                                           timeout, &cert, &result, &reply);
      snprintf(out, sizeof out, "reg rc=%d result=%d cert=%s data=", rc, result, cert ? cert : "-");
      say(out + hexOf(reply));
      vx_mp_free(cert);
      if (reply) NBX_freeMsgbuf(reply);
      NBX_freeMsgbuf(data);
      NBX_freeMsgbuf(msg);
    } else if (cmd == "unreg") {
      std::string host;
      int timeout = 0;
      in >> host >> timeout;
      int32_t result = 7;
      const int rc = NBX_EN_unregisterEntity(host.c_str(), "admin", "", "SLF_PRODUCT_QUAV", guid, "bye", timeout,
                                             &result);
      snprintf(out, sizeof out, "unreg rc=%d result=%d", rc, result);
      say(out);
    } else if (cmd == "logon" || cmd == "logoff") {
      std::string host, cert;
      int timeout = 0;
      in >> host >> cert >> timeout;
      int32_t result = 7;
      MsgbufDesc *data = nullptr;
      const int rc = cmd == "logon" ? NBX_EN_logonEntity(host.c_str(), cert.c_str(), timeout, guid, &result, &data)
                                    : NBX_EN_logoffEntity(host.c_str(), cert.c_str(), timeout, guid, &result);
      snprintf(out, sizeof out, "%s rc=%d result=%d data=", cmd.c_str(), rc, result);
      say(out + hexOf(data));
      if (data) NBX_freeMsgbuf(data);
    } else if (cmd == "slave") {
      std::string host;
      int timeout = 0;
      in >> host >> timeout;
      char *other = nullptr;
      int32_t active = 7;
      const int rc = HXL_queryAGSlaveHost(host.c_str(), timeout, &other, &active);
      snprintf(out, sizeof out, "slave rc=%d other=%s active=%d", rc, other && other[0] ? other : "-", active);
      say(out);
      vx_mp_free(other);
    } else if (cmd == "hbmode") {
      int mode = 0, interval = 0;
      in >> mode >> interval;
      int32_t result = 7;
      const int rc = MR_EN_setHeartbeatMode(guid, static_cast<uint16_t>(mode), interval, &result);
      snprintf(out, sizeof out, "hbmode rc=%d result=%d", rc, result);
      say(out);
    } else if (cmd == "hb") {
      snprintf(out, sizeof out, "hb rc=%d", MR_EN_sendHeartbeat());
      say(out);
    } else if (cmd == "mgmt") {
      std::string host;
      int timeout = 0;
      in >> host >> timeout;
      uint16_t count = 7;
      MsgbufDesc *list = nullptr;
      const int rc = NBX_EN_queryManagementSystem(host.c_str(), timeout, &count, &list);
      snprintf(out, sizeof out, "mgmt rc=%d count=%d list=", rc, count);
      say(out + hexOf(list));
      if (list) NBX_freeMsgbuf(list);
    } else if (cmd == "dmreply") {
      int slot = 0;
      std::string kind;
      in >> slot >> kind;
      _vx_handle_in *h = slots.count(slot) ? slots[slot] : nullptr;
      int rc = 0;
      if (kind == "hostreg") {
        MsgbufDesc *a = bufOf("-"), *b = bufOf("-"), *c = bufOf("-");
        for (uint16_t v : {540, 1020, 0, 0, 0, 0}) NBX_putBufUint2(v, a);
        rc = NBX_DM_replyHostRegistration(h, 0, 60, a, b, c);
        NBX_freeMsgbuf(a);
        NBX_freeMsgbuf(b);
        NBX_freeMsgbuf(c);
      } else if (kind == "token") {
        rc = NBX_DM_replyTokenQuery(h, -521, nullptr);
      } else {
        rc = NBX_DM_replyAttachment(h, -507);
      }
      snprintf(out, sizeof out, "dmreply rc=%d", rc);
      say(out);
    } else if (cmd == "attach" || cmd == "detach") {
      std::string id;
      int type = 0, timeout = 0;
      in >> id;
      if (cmd == "attach") in >> type;
      in >> timeout;
      int32_t result = 7;
      const int rc = cmd == "attach" ? NBX_AP_attach(id.c_str(), static_cast<uint16_t>(type), "", "", timeout, &result)
                                     : NBX_AP_detach(id.c_str(), timeout, &result);
      snprintf(out, sizeof out, "%s rc=%d result=%d sc=%d", cmd.c_str(), rc, result, load(sc_flag));
      say(out);
    } else if (cmd == "aprequest") {
      std::string host, id, payload;
      int type, prio, sec, timeout;
      in >> host >> id >> type >> prio >> sec >> timeout >> payload;
      MsgbufDesc *b = bufOf(payload), *reply = nullptr;
      uint16_t rs = 0, rt = 0, rv = 0;
      const auto u = [](int v) { return static_cast<uint16_t>(v); };
      const int rc = NBX_AP_request(host.c_str(), id.c_str(), u(type), 1, b, u(prio), u(sec), timeout, &rs, &rt, &rv,
                                    &reply);
      snprintf(out, sizeof out, "aprequest rc=%d type=%d sec=%d payload=", rc, rt, rs);
      say(out + hexOf(reply));
      NBX_freeMsgbuf(b);
      if (reply) NBX_freeMsgbuf(reply);
    } else if (cmd == "declare_pl") {
      int32_t result = 7;
      const int rc = NBX_PL_declarePL(&result);
      snprintf(out, sizeof out, "declare_pl rc=%d result=%d pl=%d", rc, result, load(pl_flag));
      say(out);
    } else if (cmd == "pltoken") {
      std::string host;
      in >> host;
      _token_in *t = nullptr;
      const int rc = NBX_PL_getPLToken(host.c_str(), &t);
      char *text = nullptr;
      if (t) MR_Token2Str(t, &text);
      snprintf(out, sizeof out, "pltoken rc=%d token=%s", rc, text ? text : "-");
      say(out);
      vx_mp_free(text);
      if (t) MR_freeToken(t);
    } else if (cmd == "plcheck") {
      std::string text;
      in >> text;
      _token_in *t = nullptr;
      MR_Str2Token(text.c_str(), &t);
      int32_t pl = 7, local = 7;
      const int rc1 = NBX_PL_checkPLToken(t, &pl), rc2 = NBX_PL_checkLocalToken(t, &local);
      snprintf(out, sizeof out, "plcheck rc=%d pl=%d localrc=%d local=%d", rc1, pl, rc2, local);
      say(out);
      if (t) MR_freeToken(t);
    } else if (cmd == "records") {
      say(records());
    } else if (cmd == "dmflag") {
      int v = 0;
      in >> v;
      __atomic_store_n(&dm_flag, v, __ATOMIC_RELEASE);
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
    } else if (cmd == "recvbg") {
      // MR_receive on a thread of its own; a request is answered at once with
      // the next type and its own payload.
      int id = 0, timeout = 0;
      in >> id >> timeout;
      requests.emplace_back([id, timeout] {
        uint16_t type = 0, ver = 0, sec = 0;
        MsgbufDesc *b = nullptr;
        _token_in *src = nullptr;
        _vx_handle_in *h = nullptr;
        const int rc = MR_receive(timeout, &type, &ver, &b, &src, &sec, &h);
        int rrc = 1;
        if (h) rrc = MR_replyIn(h, static_cast<uint16_t>(type + 1), 1, b, 1, 1);
        char line[200];
        snprintf(line, sizeof line, "recvbg %d rc=%d type=%d ver=%d replied=%d payload=", id, rc, type, ver, rrc);
        say(line + hexOf(b));
        if (src) MR_freeToken(src);
        if (b) NBX_freeMsgbuf(b);
      });
    } else if (cmd == "flood") {
      int id = 0, secs = 1;
      std::string how;
      in >> id >> how >> secs;
      flooding = true;
      flooders.emplace_back([id, how, secs] {
        long ok = 0, failed = 0;
        for (uint32_t n = 0; flooding; ++n) {
          _token_in *t = tokenOf("daemon");
          MsgbufDesc *b = nullptr;
          NBX_allocMsgbuf(&b, 16);
          NBX_putBufInt4(id, b);
          NBX_putBufUint4(n, b);
          int rc = -1;
          if (t && how == "req") {
            uint16_t rs = 0, rt = 0, rv = 0;
            MsgbufDesc *reply = nullptr;
            rc = MR_requestIn(t, 1001, 1, b, 1, 1, secs, &rs, &rt, &rv, &reply);
            if (reply) NBX_freeMsgbuf(reply);
          } else if (t) {
            rc = MR_sendMessageIn(t, 1000, 1, b, 1, 1);
          }
          NBX_freeMsgbuf(b);
          if (t) MR_freeToken(t);
          if (rc == 0) ++ok;
          else {
            ++failed;
            usleep(1000);
          }
        }
        say("flood " + std::to_string(id) + " ok=" + std::to_string(ok) + " failed=" + std::to_string(failed));
      });
    } else if (cmd == "stopflood") {
      flooding = false;
      for (auto &t : flooders) t.join();
      flooders.clear();
      say("stopflood");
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
    } else if (cmd == "sendfile") {
      int type, sec;
      std::string dest, path, payload;
      in >> dest >> std::quoted(path) >> type >> sec >> payload;
      _token_in *t = tokenOf(dest);
      MsgbufDesc *b = bufOf(payload);
      const int rc = MR_sendFile(t, path.c_str(), static_cast<uint16_t>(type), 3, b, static_cast<uint16_t>(sec));
      snprintf(out, sizeof out, "sendfile rc=%d", rc);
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
      snprintf(out, sizeof out, "disconnect rc=%d result=%d connected=%d took=%.1f", rc, result, load(connected_flag),
               now() - t0);
      say(out);
    } else if (cmd == "queue") {
      std::string types;
      const int n = queueLength(&types);
      snprintf(out, sizeof out, "queue n=%d types=%s", n, types.empty() ? "-" : types.c_str());
      say(out);
    } else if (cmd == "state") {
      HXL_mutex_lock(&self_token_mutex);
      snprintf(out, sizeof out, "state connected=%d sockfd=%d flags=%d%d%d self=%s", load(connected_flag), load(sockfd),
               load(dm_flag), load(pl_flag), load(sc_flag), self_token_str ? self_token_str : "-");
      HXL_mutex_unlock(&self_token_mutex);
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
  flooding = false;
  for (auto &t : flooders) t.join();
  return 0;
}
