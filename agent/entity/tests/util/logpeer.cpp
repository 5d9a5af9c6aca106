// A scripted management server for the log tests: attaches to the DM under
// a product name, then answers every request in turn by its script lines
//   REPLYTYPE SECURITY MSGTYPE RETURNCODE   (RETURNCODE "-": none)
// the last line repeating, and traces what it was sent:
//   TYPE  sec=S  size=FIELD  bytes=PAYLOAD  kw=..  srcid=..  doclen=N
//   logpeer PORT DMHOST TRACE SCRIPT [NAME]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "hxlclient/hxl_client.h"
#include "nbx/vx_mem.h"

namespace {

// Connects to a management port on the loopback address, declares this client, attaches under a
// product name and then loops on receive until it returns -103. Each message is traced and its
// document saved, but only one that carries a reply handle is answered and moves the script on.
// The payload is read front to back from one buffer, so the size field, the two strings and the
// document must be taken in exactly that order.
std::string text(MsgbufDesc *b) {
  char *s = nullptr;
  if (NBX_getBufString(&s, b) != 0 || s == nullptr) return "?";
  std::string r = s;
  vx_mp_free(s);
  return r;
}

// Sends 228 to the DM's token and expects 229 back. A failed exchange returns its own code;
// otherwise the int4 at the start of the reply replaces it, so attach=0 in the trace needs both to
// succeed.
int attach(const char *host, const char *name) {
  _token_in *dm = nullptr;
  int rc = MR_getDMToken(host, &dm);
  if (rc != 0) return rc;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  NBX_allocMsgbuf(&req, 256);
  NBX_putBufString(name, req);
  NBX_putBufInt2(1, req);
  NBX_putBufString("logpeer", req);
  rc = HXL_SDK_exchange(dm, 228, req, 10, 229, 1, &reply);
  NBX_freeMsgbuf(req);
  MR_freeToken(dm);
  int32_t result = rc;
  if (rc == 0 && reply != nullptr) NBX_getBufInt4(&result, reply);
  if (reply) NBX_freeMsgbuf(reply);
  return result;
}

// Declares this client the management server's, so the client library
// takes requests from any sender (121, answered 122 with a result).
int declare() {
  _token_in *d = nullptr;
  MsgbufDesc *req = nullptr, *reply = nullptr;
  int rc = HXL_SDK_daemonToken(&d);
  // Each step runs only while rc is still 0, so after an early failure some pointers are still
  // null and the frees below must test them.
  if (rc == 0) rc = NBX_allocMsgbuf(&req, 8);
  if (rc == 0) rc = HXL_SDK_exchange(d, 121, req, 10, 122, 0, &reply);
  if (d) MR_freeToken(d);
  if (req) NBX_freeMsgbuf(req);
  int32_t r = rc;
  if (rc == 0 && reply) NBX_getBufInt4(&r, reply);
  if (reply) NBX_freeMsgbuf(reply);
  if (r == 0) pl_flag = 1;
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  // argc counts the program name, so four arguments are required and NAME is optional.
  if (argc < 5) return 2;
  FILE *trace = fopen(argv[3], "a");
  if (!trace) return 2;
  std::vector<std::string> script;
  std::ifstream in(argv[4]);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) script.push_back(l);
  // An unopenable script file also yields no lines, so it ends in this default too.
  if (script.empty()) script.push_back("1702 3 MU_LOG_STATUS_REPLY 0");
  if (MR_connect("127.0.0.1", static_cast<uint16_t>(atoi(argv[1]))) != 0) return 1;
  int pl = declare();
  int a = attach(argv[2], argc > 5 ? argv[5] : "SLF_PRODUCT_QUAV");
  fprintf(trace, "ready\tattach=%d\tdeclare=%d\n", a, pl);
  // The process stays in the loop below, so without the flush a reader of the trace would not see
  // this line yet.
  fflush(trace);
  size_t next = 0;
  for (;;) {
    uint16_t type = 0, ver = 0, sec = 0;
    MsgbufDesc *buf = nullptr;
    _token_in *src = nullptr;
    _vx_handle_in *h = nullptr;
    int rc = MR_receive(1, &type, &ver, &buf, &src, &sec, &h);
    if (rc == -103) return 0;
    if (rc != 0) continue;
    const void *p = nullptr;
    uint32_t bytes = 0, size = 0;
    HXL_SDK_bufferBytes(buf, &p, &bytes);
    NBX_getBufUint4(&size, buf);
    std::string kw = text(buf), srcid = text(buf), doc = text(buf);
    fprintf(trace, "%d\tsec=%d\tsize=%u\tbytes=%u\tkw=%s\tsrcid=%s\tdoclen=%zu\n", type, sec, size, bytes,
            kw.c_str(), srcid.c_str(), doc == "?" ? 0 : doc.size());
    fflush(trace);
    // Each document whole beside the trace: TRACE.N.xml.
    static int seen = 0;
    // The count covers every message, answered or not, and restarts at 1 in each process: a second
    // run with the same TRACE appends to the trace but rewrites these files.
    std::string docPath = std::string(argv[3]) + "." + std::to_string(++seen) + ".xml";
    if (FILE *d = fopen(docPath.c_str(), "w")) {
      fputs(doc.c_str(), d);
      fclose(d);
    }
    if (h) {
      // With two script lines, requests one, two and three use entries 0, 1 and 1.
      const std::string &line = script[next < script.size() ? next : script.size() - 1];
      ++next;
      int rtype = 0, rsec = 0;
      char msgType[128] = "", code[128] = "";
      // The width 127 leaves room for the terminator; fields missing from a short line keep their
      // 0 or empty defaults.
      sscanf(line.c_str(), "%d %d %127s %127s", &rtype, &rsec, msgType, code);
      std::string reply = "<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID=''>\n"
                          "<MSG Type='" + std::string(msgType) + "'>\n<Group Type='G'>\n";
      if (strcmp(code, "-") != 0) reply += "<P Name='ReturnCode' Value='" + std::string(code) + "'/>\n";
      reply += "</Group>\n</MSG>\n</Document>\n";
      MsgbufDesc *out = nullptr;
      NBX_allocMsgbuf(&out, static_cast<uint32_t>(reply.size() + 64));
      const char *k = "SLF_PRODUCT_QUAV", *s = "server";
      // The size field counts itself and every terminator: 4 + 17 + 7 + 1, so the reply's length
      // plus 29.
      NBX_putBufUint4(static_cast<uint32_t>(4 + strlen(k) + 1 + strlen(s) + 1 + reply.size() + 1), out);
      NBX_putBufStringL(k, static_cast<uint32_t>(strlen(k) + 1), out);
      NBX_putBufStringL(s, static_cast<uint32_t>(strlen(s) + 1), out);
      NBX_putBufStringL(reply.c_str(), static_cast<uint32_t>(reply.size() + 1), out);
      MR_reply(h, static_cast<uint16_t>(rtype), 1, out, 1, static_cast<uint16_t>(rsec));
      NBX_freeMsgbuf(out);
    }
    if (buf) NBX_freeMsgbuf(buf);
    if (src) MR_freeToken(src);
  }
}
