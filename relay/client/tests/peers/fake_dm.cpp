// A stand-in DM for the relay and agent tests: connects to the daemon of
// the InnerPort in NBX.cfg, declares itself the host's DM and answers what
// a DM is asked, at the levels of the host's MaxSecurity, writing one trace
// line per message received.
//   fake_dm --trace FILE [--script FILE]
// Script lines "TYPE CODE [once] [delay=S]" give the result that requests of
// TYPE are answered with (once: the next one only; delay: seconds to wait).
// Trace lines: the type, then the fields as name=value, tab-separated; the
// document of a registration (220) is kept whole in TRACE.220.N.xml.
// FAKE_DM_WORKHOURS="B0 B1 B2 B3 B4 B5" sets the logon data's work-hour
// bounds (minutes of the day; all 0 by default: work all day).
// Standard input: "hostid OLD NEW" tells the daemon that this DM's host id
// OLD is now NEW (308); its answer is traced as "309 result=R".
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_config.h"
#include "nbx/vx_mem.h"
#include "peer_common.h"

namespace {

struct Rule {
  int32_t code;
  bool once;
  int delay;
};

std::map<int, std::vector<Rule>> rules;
FILE *trace = nullptr;
std::mutex traceMutex;
std::string traceName;

struct Component {
  std::string token;
  int16_t type;
};
std::map<std::string, Component> components;

// The scripted result of a request type (0 unless a rule says otherwise).
int32_t resultFor(int type) {
  auto it = rules.find(type);
  if (it == rules.end() || it->second.empty()) return 0;
  Rule r = it->second.front();
  if (r.once) it->second.erase(it->second.begin());
  if (r.delay > 0) sleep(static_cast<unsigned>(r.delay));
  return r.code;
}

std::string hex(const void *p, size_t n) {
  std::string s;
  char x[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(x, sizeof x, "%02x", static_cast<const unsigned char *>(p)[i]);
    s += x;
  }
  return s;
}

struct Line {
  std::string text;
  explicit Line(int type) : text(std::to_string(type)) {}
  explicit Line(const char *tag) : text(tag) {}
  Line &f(const char *name, const std::string &v) {
    text += std::string("\t") + name + "=" + v;
    return *this;
  }
  Line &f(const char *name, long v) { return f(name, std::to_string(v)); }
  void write() {
    std::lock_guard<std::mutex> lk(traceMutex);
    fprintf(trace, "%s\n", text.c_str());
    fflush(trace);
  }
};

std::string str(MsgbufDesc *b) {
  char *s = nullptr;
  if (NBX_getBufString(&s, b) != 0) return "?";
  std::string r = s;
  vx_mp_free(s);
  return r;
}

std::string bytes(MsgbufDesc *b, uint32_t n) {
  void *p = nullptr;
  if (NBX_getBufStringL(&p, n, b) != 0) return "?";
  std::string r = hex(p, n);
  vx_mp_free(p);
  return r;
}

uint32_t u32(MsgbufDesc *b) {
  uint32_t v = 0;
  NBX_getBufUint4(&v, b);
  return v;
}

MsgbufDesc *newBuf() {
  MsgbufDesc *b = nullptr;
  NBX_allocMsgbuf(&b, 256);
  return b;
}

// The logon data: heartbeat mode 1 every 60 s, work all day, both lists empty.
MsgbufDesc *logonData() {
  MsgbufDesc *b = newBuf();
  NBX_putBufUint2(1, b);
  NBX_putBufUint4(60, b);
  unsigned bounds[6] = {0, 0, 0, 0, 0, 0};
  if (const char *w = getenv("FAKE_DM_WORKHOURS"))
    sscanf(w, "%u %u %u %u %u %u", &bounds[0], &bounds[1], &bounds[2], &bounds[3], &bounds[4], &bounds[5]);
  for (unsigned v : bounds) NBX_putBufUint2(static_cast<uint16_t>(v), b);
  NBX_putBufUint2(HXL_LIST_EMERGENCY, b);
  NBX_putBufUint2(0, b);
  NBX_putBufUint2(HXL_LIST_NORMAL, b);
  NBX_putBufUint2(0, b);
  return b;
}

void replyWith(_vx_handle_in *h, uint16_t type, MsgbufDesc *b) {
  MR_replyIn(h, type, 1, b, HXL_SDK_getMsgPriority(type), HXL_SDK_getMsgSecurity(type));
  NBX_freeMsgbuf(b);
}

void handle(uint16_t type, MsgbufDesc *b, const std::string &src, _vx_handle_in *h) {
  Line l(type);
  l.f("src", src);
  switch (type) {
    case 201: {  // host registration
      l.f("host", str(b)).write();
      MsgbufDesc *a = newBuf(), *e1 = newBuf(), *e2 = newBuf();
      for (int i = 0; i < 6; ++i) NBX_putBufUint2(0, a);
      NBX_DM_replyHostRegistration(h, resultFor(type), 60, a, e1, e2);
      NBX_freeMsgbuf(a);
      NBX_freeMsgbuf(e1);
      NBX_freeMsgbuf(e2);
      return;
    }
    case 203:    // the daemon unregisters from this host
    case 210:    // the daemon's heartbeat with the entities' states
    case 237: {  // the daemon asks whether this host still knows it
      l.write();
      MsgbufDesc *r = newBuf();
      NBX_putBufInt4(resultFor(type), r);
      replyWith(h, type == 203 ? 204 : type == 210 ? 301 : 311, r);
      return;
    }
    case 220: {  // entity registration
      l.f("login", str(b)).f("password_len", static_cast<long>(str(b).size())).f("mgmt", str(b)).f("product", str(b));
      const std::string guid = bytes(b, 16);
      l.f("guid", guid).f("hxlguid", bytes(b, 16));
      // The registration data, then the document with its length.
      int16_t kind = 0;
      int32_t one = 0;
      NBX_getBufInt2(&kind, b);
      l.f("kind", kind).f("parent", bytes(b, 16)).f("name", str(b)).f("version", str(b)).f("menu", str(b));
      NBX_getBufInt4(&one, b);
      l.f("one", one).f("codepage", str(b)).f("extra", str(b));
      const uint32_t docLen = u32(b);
      const std::string doc = str(b);
      static int regs = 0;
      const std::string docPath = traceName + ".220." + std::to_string(++regs) + ".xml";
      if (FILE *d = fopen(docPath.c_str(), "w")) {
        fputs(doc.c_str(), d);
        fclose(d);
      }
      l.f("doc_len", static_cast<long>(docLen)).f("document", docPath).write();
      MsgbufDesc *d = newBuf();
      NBX_putBufString("reg-data", d);
      NBX_DM_replyEntityRegistration(h, ("CERT-" + guid).c_str(), resultFor(type), d);
      NBX_freeMsgbuf(d);
      return;
    }
    case 222:
      l.f("login", str(b)).f("password_len", static_cast<long>(str(b).size())).f("mgmt", str(b));
      l.f("guid", bytes(b, 16)).f("message", str(b)).write();
      NBX_DM_replyEntityUnregistration(h, resultFor(type));
      return;
    case 224: {
      // The certificate is a secret: only its length is traced.
      l.f("certificate_len", static_cast<long>(str(b).size())).f("guid", bytes(b, 16)).write();
      MsgbufDesc *d = logonData();
      NBX_DM_replyEntityLogon(h, resultFor(type), d);
      NBX_freeMsgbuf(d);
      return;
    }
    case 226:
      l.f("certificate_len", static_cast<long>(str(b).size())).f("guid", bytes(b, 16)).write();
      NBX_DM_replyEntityLogoff(h, resultFor(type));
      return;
    case 228: {  // attach a component under its id
      const std::string id = str(b);
      int16_t kind = 0;
      NBX_getBufInt2(&kind, b);
      l.f("id", id).f("attach_type", kind).f("user", str(b)).write();
      int32_t rc = resultFor(type);
      if (rc == 0) {
        if (id.size() > 32) rc = DM_ERR_SC_ID_TOO_LONG;
        else if (id.empty()) rc = DM_ERR_SC_ID_CANNOT_BE_EMPTY_STRING;
        else if (kind != 1 && kind != 2) rc = DM_ERR_WRONG_ATTACH_TYPE;
        else components[id] = Component{src, kind};
      }
      NBX_DM_replyAttachment(h, rc);
      return;
    }
    case 230: {
      const std::string id = str(b);
      l.f("id", id).write();
      int32_t rc = resultFor(type);
      if (rc == 0) {
        if (id.size() > 32) rc = DM_ERR_SC_ID_TOO_LONG;
        else if (id.empty()) rc = DM_ERR_SC_ID_CANNOT_BE_EMPTY_STRING;
        else if (!components.count(id)) rc = DM_ERR_SC_NOT_FOUND;
        else if (components[id].token != src) rc = DM_ERR_DETACH_WRONG_SC;
        else components.erase(id);
      }
      NBX_DM_replyDetachment(h, rc);
      return;
    }
    case 232: {
      l.write();
      MsgbufDesc *d = newBuf();
      NBX_DM_replyManagementSystemQuery(h, 0, d);
      NBX_freeMsgbuf(d);
      return;
    }
    case 234: {  // the token a component attached with
      const std::string name = str(b);
      l.f("name", name).write();
      int32_t rc = resultFor(type);
      _token_in *t = nullptr;
      if (rc == 0 && (!components.count(name) || MR_Str2Token(components[name].token.c_str(), &t) != 0)) rc = DM_ERR_SC_NOT_FOUND;
      NBX_DM_replyTokenQuery(h, rc, t);
      if (t) MR_freeToken(t);
      return;
    }
    case 236: {  // an entity logs on again after its host became unreachable
      l.f("certificate_len", static_cast<long>(str(b).size())).f("guid", bytes(b, 16)).write();
      MsgbufDesc *d = newBuf();
      NBX_putBufInt4(resultFor(type), d);
      replyWith(h, 310, d);
      return;
    }
    case 667: {  // entity data: one result per entity
      const uint32_t mask = u32(b), count = u32(b);
      l.f("mask", static_cast<long>(mask)).f("count", static_cast<long>(count));
      const int32_t rc = resultFor(type);
      MsgbufDesc *d = newBuf();
      NBX_putBufInt4(0, d);
      NBX_putBufUint4(count, d);
      for (uint32_t i = 0; i < count && i < 1000; ++i) {
        void *g = nullptr;
        if (NBX_getBufStringL(&g, 16, b) != 0) break;
        const uint32_t status = u32(b);
        l.f("guid", hex(g, 16)).f("status", static_cast<long>(status));
        NBX_putBufStringL(g, 16, d);
        NBX_putBufInt4(rc, d);
        vx_mp_free(g);
      }
      if (mask == 49152) l.f("icon", str(b));
      l.write();
      replyWith(h, 668, d);
      return;
    }
    default: {
      const void *p = nullptr;
      uint32_t n = 0;
      HXL_SDK_bufferBytes(b, &p, &n);
      l.f("size", static_cast<long>(n)).write();
      return;
    }
  }
}

// The daemon learns that this DM moved from host id `from` to `to`.
void hostIdChanged(const std::string &from, const std::string &to) {
  _token_in *d = nullptr;
  MsgbufDesc *b = newBuf(), *reply = nullptr;
  int32_t result = -1;
  int rc = HXL_SDK_daemonToken(&d);
  if (rc == 0) rc = NBX_putBufString(from.c_str(), b);
  if (rc == 0) rc = NBX_putBufString(to.c_str(), b);
  uint16_t rs = 0, rt = 0, rv = 0;
  if (rc == 0)
    rc = MR_request(d, 308, 1, b, HXL_SDK_getMsgPriority(308), HXL_SDK_getMsgSecurity(308), 30, &rs, &rt, &rv, &reply);
  if (rc == 0 && reply) NBX_getBufInt4(&result, reply);
  Line(309).f("rc", rc).f("type", rt).f("result", result).write();
  NBX_freeMsgbuf(b);
  if (reply) NBX_freeMsgbuf(reply);
  if (d) MR_freeToken(d);
}

void commandLoop() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream w(line);
    std::string cmd, from, to;
    if (w >> cmd >> from >> to && cmd == "hostid") hostIdChanged(from, to);
  }
}

}  // namespace

int main(int argc, char **argv) {
  peer::Options opt;
  if (!peer::parseOptions(argc, argv, "fake_dm", false, &opt)) return 2;
  traceName = opt.trace;
  trace = fopen(opt.trace, "a");
  if (!trace) return 2;
  if (opt.script)
    peer::loadScript(opt.script, [](int type, int32_t code, std::istringstream &w) {
      Rule r{code, false, 0};
      std::string o;
      while (w >> o) {
        if (o == "once") r.once = true;
        else if (o.rfind("delay=", 0) == 0) r.delay = atoi(o.c_str() + 6);
      }
      rules[type].push_back(r);
    });
  if (peer::connectDaemon(true) != 0) return 1;
  int32_t result = -1;
  if (NBX_DM_declareDM(&result) != 0 || result != 0) {
    fprintf(stderr, "fake_dm: the daemon refused the DM declaration (%d)\n", result);
    return 1;
  }
  Line("ready").f("token", peer::selfToken()).write();
  std::thread(commandLoop).detach();
  for (;;) {
    uint16_t type = 0, ver = 0, sec = 0;
    MsgbufDesc *b = nullptr;
    _token_in *src = nullptr;
    _vx_handle_in *h = nullptr;
    const int rc = MR_receive(-1, &type, &ver, &b, &src, &sec, &h);
    if (rc == NBX_ERR_CONNECTION_BROKEN) return 0;
    if (rc != 0) continue;
    char *srcText = nullptr;
    if (src) MR_Token2Str(src, &srcText);
    handle(type, b, srcText ? srcText : "-", h);
    vx_mp_free(srcText);
    if (src) MR_freeToken(src);
    NBX_freeMsgbuf(b);
  }
}
