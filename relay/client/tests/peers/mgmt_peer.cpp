// A stand-in management server for the relay and agent tests: connects to
// the daemon of the InnerPort in NBX.cfg, declares itself the host's
// management-server client, attaches to the DM as component
// "SLF_PRODUCT_QUAV" and answers the agent's logs.
//   mgmt_peer --trace FILE [--script FILE] [--recv DIR]
// Script lines "TYPE CODE [once] [delay=S] [reply=T] [sec=L] [msg=NAME]
// [code=TEXT]" set the ReturnCode a log of TYPE is answered with; the
// options give the reply another type, security level or MSG Type, or the
// ReturnCode as a text ("-": none). Standard input: "send TYPE SECURITY
// FILE" sends the XML document in FILE as a command to the agent (known from
// its first log, or named by "to TOKEN"); "sendblock TYPE SECURITY FILE"
// sends the bytes of FILE as the block of a data command. FILE may be in
// double quotes, as std::quoted writes it, for a path with spaces. A fixed set of
// sender threads carries the commands out, up to 64 waiting for replies.
// Trace lines: a tag, then name=value fields, tab-separated.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <iomanip>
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

const char *kComponent = "SLF_PRODUCT_QUAV";
const char *kNoGuid = "000000000000-00000000-0000-0000-0000";

struct Rule {
  int32_t code;
  bool once;
  int delay;
  int reply = 0;   // 0: the log's type + 1
  int sec = -1;    // -1: the log's level
  std::string msg;   // empty: the reply type's name
  std::string text;  // empty: CODE; "-": no ReturnCode
};

std::map<int, std::vector<Rule>> rules;
std::mutex traceMutex, agentMutex, rulesMutex;
FILE *trace = nullptr;
std::string recvDir;
std::string agentToken;

Rule ruleFor(int type) {
  std::lock_guard<std::mutex> lk(rulesMutex);
  auto it = rules.find(type);
  if (it == rules.end() || it->second.empty()) return Rule{0, false, 0};
  Rule r = it->second.front();
  if (r.once) it->second.erase(it->second.begin());
  return r;
}

// Line ends and tabs of a document kept on one trace line.
std::string flat(const std::string &s) {
  std::string o;
  for (char c : s) {
    if (c == '\n') o += "\\n";
    else if (c == '\t') o += "\\t";
    else if (c != '\r') o += c;
  }
  return o;
}

struct Line {
  std::string text;
  explicit Line(const std::string &tag) : text(tag) {}
  Line &f(const char *name, const std::string &v) {
    text += std::string("\t") + name + "=" + flat(v);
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
  if (NBX_getBufString(&s, b) != 0) return "";
  std::string r = s;
  vx_mp_free(s);
  return r;
}

// The agent message payload: u32 total size, product keyword, source id, document.
MsgbufDesc *agentPayload(const std::string &product, const std::string &src, const std::string &doc) {
  MsgbufDesc *b = nullptr;
  NBX_allocMsgbuf(&b, static_cast<uint32_t>(doc.size() + 512));
  NBX_putBufUint4(static_cast<uint32_t>(4 + product.size() + 1 + src.size() + 1 + doc.size() + 1), b);
  NBX_putBufString(product.c_str(), b);
  NBX_putBufString(src.c_str(), b);
  NBX_putBufString(doc.c_str(), b);
  return b;
}

const char *replyName(int type) {
  switch (type) {
    case 1502: return "MU_LOG_EVENT_REPLY";
    case 1504: return "MU_LOG_EVENT_TRACKING_ID_REPLY";
    case 1702: return "MU_LOG_STATUS_REPLY";
    case 1704: return "MU_LOG_VIRUS_REPLY";
    case 1706: return "MU_LOG_SECURITY_REPLY";
    default: return "MU_LOG_WEB_SECURITY_REPLY";
  }
}

void answerLog(uint16_t type, uint16_t sec, MsgbufDesc *b, const std::string &src, _vx_handle_in *h) {
  const void *raw = nullptr;
  uint32_t bytes = 0;
  HXL_SDK_bufferBytes(b, &raw, &bytes);
  uint32_t size = 0;
  NBX_getBufUint4(&size, b);
  const std::string product = str(b), srcId = str(b), doc = str(b);
  {
    std::lock_guard<std::mutex> lk(agentMutex);
    if (agentToken.empty()) agentToken = src;
  }
  const Rule r = ruleFor(type);
  Line("log").f("type", type).f("src", src).f("sec", sec).f("size", static_cast<long>(size))
      .f("bytes", static_cast<long>(bytes)).f("product", product).f("srcid", srcId).f("document", doc).write();
  if (r.delay > 0) sleep(static_cast<unsigned>(r.delay));
  const int reply = r.reply ? r.reply : type + 1;
  const std::string code = r.text.empty() ? std::to_string(r.code) : r.text;
  const std::string xml = std::string("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='") + kComponent +
                          "' SrcID='" + kNoGuid + "' DstType='" + product + "' DstID='" + srcId +
                          "' Version='2.0'>\n<MSG Type='" + (r.msg.empty() ? replyName(reply) : r.msg) + "'>\n" +
                          (code == "-" ? "" : "<P Name='ReturnCode' Value='" + code + "'/>\n") +
                          "</MSG>\n</Document>\n";
  MsgbufDesc *out = agentPayload(kComponent, kNoGuid, xml);
  const int rc = MR_reply(h, static_cast<uint16_t>(reply), 1, out, 1, r.sec >= 0 ? static_cast<uint16_t>(r.sec) : sec);
  if (rc != 0) Line("reply_failed").f("type", reply).f("rc", rc).write();
  NBX_freeMsgbuf(out);
}

// After the sender's token: the copy's path, the sender's token again, the block.
void fileReceived(MsgbufDesc *b) {
  const std::string path = str(b), sender = str(b);
  uint16_t type = 0, ver = 0;
  NBX_getBufUint2(&type, b);
  NBX_getBufUint2(&ver, b);
  uint32_t rest = 0;
  NBX_getBufLen(b, &rest);
  std::string copy = "-";
  if (!recvDir.empty()) {
    const size_t slash = path.rfind('/');
    copy = recvDir + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    std::ifstream in(path, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  Line("351").f("sender", sender).f("path", path).f("copy", copy).f("type", type).f("ver", ver).f("block", static_cast<long>(rest))
      .write();
}

void command(int type, int sec, std::string file, bool raw, int version) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream doc;
  doc << in.rdbuf();
  std::string to;
  {
    std::lock_guard<std::mutex> lk(agentMutex);
    to = agentToken;
  }
  _token_in *t = nullptr;
  if (to.empty() || MR_Str2Token(to.c_str(), &t) != 0) {
    Line("reply").f("request", type).f("rc", NBX_ERR_NOT_CONNECTED).write();
    return;
  }
  MsgbufDesc *b = nullptr, *reply = nullptr;
  if (raw) {
    // The file is the block itself: its length, then its bytes.
    const std::string block = doc.str();
    NBX_allocMsgbuf(&b, static_cast<uint32_t>(block.size() + 8));
    NBX_putBufUint4(static_cast<uint32_t>(block.size()), b);
    if (!block.empty()) NBX_putBufStringL(block.data(), static_cast<uint32_t>(block.size()), b);
  } else {
    b = agentPayload(kComponent, kNoGuid, doc.str());
  }
  uint16_t rs = 0, rt = 0, rv = 0;
  const int rc = MR_request(t, static_cast<uint16_t>(type), static_cast<uint16_t>(version), b, 1,
                            static_cast<uint16_t>(sec), 300, &rs, &rt, &rv, &reply);
  Line l("reply");
  l.f("request", type).f("rc", rc).f("type", rt).f("sec", rs);
  if (rc == 0 && reply) {
    uint32_t size = 0;
    NBX_getBufUint4(&size, reply);
    const std::string product = str(reply), srcId = str(reply);
    l.f("size", static_cast<long>(size)).f("product", product).f("srcid", srcId).f("document", str(reply));
    // What follows the document (data id, blob, return code), in hex.
    uint32_t n = 0;
    void *rest = nullptr;
    if (NBX_getBufLen(reply, &n) == 0 && n > 0 && NBX_getBufStringL(&rest, n, reply) == 0) {
      std::string h;
      char x[3];
      for (uint32_t i = 0; i < n; ++i) {
        snprintf(x, sizeof x, "%02x", static_cast<unsigned char *>(rest)[i]);
        h += x;
      }
      l.f("rest", h);
      vx_mp_free(rest);
    }
  }
  l.write();
  NBX_freeMsgbuf(b);
  if (reply) NBX_freeMsgbuf(reply);
  MR_freeToken(t);
}

// Commands from standard input, carried out by a fixed set of senders: as
// many may wait for their replies at once, without a thread for each.
struct Job {
  int type, sec;
  std::string file;
  bool raw;
  int version;
};
std::deque<Job> jobs;
std::mutex jobsMutex;
std::condition_variable jobsReady;
constexpr int kSenders = 64;

void sender() {
  for (;;) {
    Job j;
    {
      std::unique_lock<std::mutex> lk(jobsMutex);
      jobsReady.wait(lk, [] { return !jobs.empty(); });
      j = std::move(jobs.front());
      jobs.pop_front();
    }
    command(j.type, j.sec, j.file, j.raw, j.version);
  }
}

void receiveLoop() {
  for (;;) {
    uint16_t type = 0, ver = 0, sec = 0;
    MsgbufDesc *b = nullptr;
    _token_in *src = nullptr;
    _vx_handle_in *h = nullptr;
    const int rc = MR_receive(-1, &type, &ver, &b, &src, &sec, &h);
    if (rc == NBX_ERR_CONNECTION_BROKEN) {
      Line("broken").write();  // flushed
      // Not exit(): its destructors would destroy the senders' condition
      // variable under them, and that waits for its waiters for ever.
      _exit(0);
    }
    if (rc != 0) continue;
    char *srcText = nullptr;
    if (src) MR_Token2Str(src, &srcText);
    const std::string from = srcText ? srcText : "-";
    if (h && (type == 1501 || type == 1503 || type == 1701 || type == 1703 || type == 1705 || type == 1707)) {
      answerLog(type, sec, b, from, h);
    } else if (type == AP_FILE_SENT_STATUS) {
      int32_t status = 0;
      NBX_getBufInt4(&status, b);
      const std::string path = str(b);
      Line("352").f("status", status).f("path", path).f("dest", str(b)).write();
    } else if (type == AP_FILE_RECEIVED_NOTIFY) {
      fileReceived(b);
    } else {
      uint32_t n = 0;
      NBX_getBufLen(b, &n);
      Line("message").f("type", type).f("src", from).f("request", h ? 1 : 0).f("size", static_cast<long>(n)).write();
    }
    vx_mp_free(srcText);
    if (src) MR_freeToken(src);
    NBX_freeMsgbuf(b);
  }
}

}  // namespace

int main(int argc, char **argv) {
  peer::Options opt;
  if (!peer::parseOptions(argc, argv, "mgmt_peer", true, &opt)) return 2;
  if (opt.recv) recvDir = opt.recv;
  trace = fopen(opt.trace, "a");
  if (!trace) return 2;
  if (opt.script)
    peer::loadScript(opt.script, [](int type, int32_t code, std::istringstream &w) {
      Rule r{code, false, 0};
      std::string o;
      while (w >> o) {
        if (o == "once") r.once = true;
        else if (o.rfind("delay=", 0) == 0) r.delay = atoi(o.c_str() + 6);
        else if (o.rfind("reply=", 0) == 0) r.reply = atoi(o.c_str() + 6);
        else if (o.rfind("sec=", 0) == 0) r.sec = atoi(o.c_str() + 4);
        else if (o.rfind("msg=", 0) == 0) r.msg = o.substr(4);
        else if (o.rfind("code=", 0) == 0) r.text = o.substr(5);
      }
      rules[type].push_back(r);
    });
  if (peer::connectDaemon(false) != 0) return 1;
  int32_t result = -1;
  if (NBX_PL_declarePL(&result) != 0 || result != 0) {
    fprintf(stderr, "mgmt_peer: the daemon refused the declaration (%d)\n", result);
    return 1;
  }
  int32_t attached = -1;
  const int arc = NBX_AP_attach(kComponent, 1, "", "", 30, &attached);
  Line("ready").f("token", peer::selfToken()).f("attach", arc).f("result", attached).write();
  std::thread(receiveLoop).detach();
  for (int i = 0; i < kSenders; ++i) std::thread(sender).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream w(line);
    std::string cmd, file;
    int type = 0, sec = 0;
    int version = 1;
    if (line.rfind("to ", 0) == 0) {
      std::lock_guard<std::mutex> lk(agentMutex);
      agentToken = line.substr(3);
    } else if (w >> cmd >> type >> sec >> std::quoted(file) && (cmd == "send" || cmd == "sendblock")) {
      if (!(w >> version)) version = 1;
      {
        std::lock_guard<std::mutex> lk(jobsMutex);
        jobs.push_back(Job{type, sec, file, cmd == "sendblock", version});
      }
      jobsReady.notify_one();
    }
  }
  // Standard input closed: keep serving until ended by the test.
  for (;;) pause();
}
