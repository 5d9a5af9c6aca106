// Requests and replies with the management server: header checks, the
// payload writer, the request with its token refresh, command and clean
// requests, simple replies, and the clean-result handler registry.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <string>

#include "entholders.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entutil.h"
#include "keywords.h"
#include "nbx/vx_mem.h"

// Carries documents to and from the management server. A request is built on a handle, turned into
// XML, written into a message buffer behind its source type and id, and sent by EN_request, which
// renews the token once if the destination is refused. Replies to incoming requests take the same
// path up to the buffer but leave through MR_reply. The clean request joins these steps: send,
// check the reply's level and type, extract its document and read the return code from it.
#define LOG(level, msg, code) EN_Logger(level, __FILE__, __LINE__, __func__, msg, code)

namespace {

// Null until a handler is set, so users of the getter have to test for it.
EN_GLTCleanResultHandler p_GLTCleanResultRequestHandler = nullptr;

// The token a command's reply record names: this thread's copy, valid until
// its next command.
struct TokenDeleter {
  void operator()(_token_in *t) const { MR_freeToken(t); }
};
thread_local std::unique_ptr<_token_in, TokenDeleter> t_replyToken;

// Both targets must hold at least 128 bytes. The first failing lookup ends the function and its
// code is returned.
int rootAttributes(const char *doc, char *srcId, char *srcType) {
  unsigned int cap = 128;
  int r = EN_Get_Msg_Att(doc, L"SrcID", srcId, &cap);
  if (r != 0) return r;
  // Set again because the first lookup gets the capacity by pointer and may have changed it.
  cap = 128;
  return EN_Get_Msg_Att(doc, L"SrcType", srcType, &cap);
}

int writePayload(MsgbufDesc *b, const char *a, const char *s, const char *doc) {
  // The total counts its own 4 bytes and a terminator for each text. With texts of 2, 1 and 3
  // characters it is 4 + 3 + 2 + 4 = 13.
  const uint32_t total = static_cast<uint32_t>(4 + strlen(a) + 1 + strlen(s) + 1 + strlen(doc) + 1);
  int r = NBX_putBufUint4(total, b);
  // The first failing write stops the remaining ones, and its code is what the caller sees.
  for (const char *t : {a, s, doc})
    if (r == 0) r = NBX_putBufStringL(t, static_cast<uint32_t>(strlen(t) + 1), b);
  return r;
}

}  // namespace

// The caller picks the log level, so an expected mismatch can be kept at debug level. The two
// checks that follow work the same way with their own codes.
extern "C" int EN_checkMessageType(uint16_t actual, uint16_t expected, int level) {
  if (actual == expected) return 0;
  char line[64];
  snprintf(line, sizeof line, "Unexpected msg type (%u)", actual);
  EN_Logger(level, __FILE__, __LINE__, __func__, line, -2002);
  return -2002;
}

extern "C" int EN_checkSecurityLevel(uint16_t actual, uint16_t expected, int level) {
  const int maxSec = g_MAX_SECURITY_LEVEL;
  // The reply must carry the smaller of the expected level and the local maximum. With a maximum
  // of 3, an expected 5 is met only by 3 and an expected 2 only by 2.
  bool wrong = expected <= maxSec ? actual != expected : actual != maxSec;
  if (!wrong) return 0;
  char line[64];
  snprintf(line, sizeof line, "Unexpected msg security  (%u)", actual);
  EN_Logger(level, __FILE__, __LINE__, __func__, line, -2003);
  return -2003;
}

extern "C" int EN_checkMessageVersion(uint16_t actual, uint16_t expected, int level) {
  if (actual == expected) return 0;
  char line[64];
  snprintf(line, sizeof line, "Unexpected msg version (%u)", actual);
  EN_Logger(level, __FILE__, __LINE__, __func__, line, -2004);
  return -2004;
}

extern "C" int EN_watoi(const wchar_t *text, int *value) {
  if (text == nullptr || value == nullptr) {
    LOG(EN_LOG_FATAL, "Null input param", -2103);
    return -2103;
  }
  wchar_t *end = nullptr;
  errno = 0;
  long v = wcstol(text, &end, 10);
  // Zero is ambiguous, because wcstol also returns it when there are no digits. For "0" the end
  // pointer stands on the terminator and the value is accepted; for "abc" it stands on the first
  // letter and the text is refused.
  if (text[0] == L'\0' || (v == 0 && (end == nullptr || *end != L'\0'))) {
    LOG(EN_LOG_FATAL, "Bad format. String of integer format expected", -2001);
    return -1;
  }
  *value = static_cast<int>(v);
  return 0;
}

extern "C" int myCharToWchar(const char *src, wchar_t *dst, int n) {
  if (src == nullptr || dst == nullptr || n < 1) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  for (int i = 0; i < n; ++i) {
    // Widens byte by byte without regard to the locale, which suits plain ASCII such as ids. The
    // cast to unsigned char keeps bytes above 127 from becoming negative.
    dst[i] = static_cast<wchar_t>(static_cast<unsigned char>(src[i]));
    if (src[i] == '\0') break;
  }
  // Cuts a text that is too long: with n = 4, "abcdef" becomes "abc".
  dst[n - 1] = L'\0';
  return 0;
}

int EN_fillMsgToBuffer(CHxlMsgBuf &buf, const char *a, const char *b, const char *doc) {
  if (a == nullptr || b == nullptr || doc == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  if (*buf == nullptr) return -2205;
  return writePayload(static_cast<MsgbufDesc *>(*buf), a, b, doc);
}

// The token is passed by address because a refresh frees it and stores a new one there. The caller
// must go on with, and later free, whatever the pointer holds on return. In replyFields, entry 0
// receives the type, 1 the version and 3 the security level; entry 2 is left alone.
extern "C" int EN_request(_token_in **token, const NBXMsgOption *opt, MsgbufDesc *req, int32_t timeout,
                          MsgbufDesc **reply, uint16_t replyFields[4]) {
  if (token == nullptr || *token == nullptr || opt == nullptr || req == nullptr || reply == nullptr ||
      replyFields == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  int code = 0, query = 0;
  // At most two sends of the same buffer. Only a destination error leads to another round; success
  // and other errors return at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    code = MR_request(*token, opt->type, opt->version, req, opt->priority, opt->security, timeout, &replyFields[3],
                      &replyFields[0], &replyFields[1], reply);
    char line[64];
    snprintf(line, sizeof line, "iRet of MR_request=%d", code);
    LOG(code == 0 ? EN_LOG_DEBUG : EN_LOG_FATAL, line, code);
    if (code != NBX_ERR_DESTINATION_ERROR) {
      if (code == NBX_ERR_HOST_OFFHOUR) LOG(EN_LOG_DEBUG, "Entity in offhour, cannot send this message", code);
      return code;
    }
    // A stale destination: the next attempt goes to a fresh copy of the token.
    query = EN_utility_queryKORVA();
    _token_in *fresh = nullptr;
    // The old token is given up only when a new one is in hand. If the query or the copy fails,
    // the next attempt uses the old one again.
    if (query == 0 && EN_utility_copyServerToken(&fresh) == 0) {
      MR_freeToken(*token);
      *token = fresh;
    }
  }
  // Both attempts were refused. A failure of the latest query is reported in preference to the
  // destination error, since it tells more about the cause.
  if (query != 0) {
    if (query == NBX_ERR_HOST_OFFHOUR) LOG(EN_LOG_DEBUG, "Entity in offhour, cannot send this message", query);
    return query;
  }
  return NBX_ERR_DESTINATION_ERROR;
}

// Makes sure that a token exists, not that the server still accepts it; a stale one is found out
// by EN_request. The copy is made only as a test and freed at once.
extern "C" int EN_checkKORVAToken(const char *caller) {
  if (caller == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -1);
    return -1;
  }
  _token_in *t = nullptr;
  if (EN_utility_copyServerToken(&t) == 0) {
    MR_freeToken(t);
    return 0;
  }
  int q = EN_utility_queryKORVA();
  if (q != 0) EN_Logger(EN_LOG_FATAL, __FILE__, __LINE__, caller, "Query KORVA token fail!", q);
  return q;
}

extern "C" int EN_sendCommandWithHandle(__plgl_handle *h, const NBXMsgOption *opt, en_message_t *out) {
  if (h == nullptr || opt == nullptr || out == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  std::unique_ptr<char, void (*)(char *)> doc(__utility_RetrieveXMLMsgFromHandle(h), __utility_FreeXMLMsg);
  if (!doc) {
    LOG(EN_LOG_FATAL, "Fail to convert XML from DOM objects!", -2002);
    return -2002;
  }
  char srcId[128] = "", srcType[128] = "";
  // The source id and type are taken from the document itself, so the payload head agrees with the
  // XML behind it.
  int r = rootAttributes(doc.get(), srcId, srcType);
  if (r != 0) return r;
  LOG(EN_LOG_INFO, EN_maskSecrets(doc.get()).c_str(), 0);
  r = EN_checkKORVAToken("EN_sendCommandWithHandle");
  if (r != 0) return r;
  _token_in *server = nullptr;
  if (EN_utility_copyServerToken(&server) != 0) return -1;
  CHxlMsgBuf req;
  // Each of the two attribute arrays has 128 bytes, so with the size field and the last terminator
  // the payload needs at most 4 + 128 + 128 + 1 = 261 bytes beyond the document, within the 300
  // added here.
  if (req(static_cast<unsigned>(strlen(doc.get()) + 300)) != 0) {
    MR_freeToken(server);
    LOG(EN_LOG_FATAL, "NBX_allocMsgbuf() failed", -2205);
    return -2205;
  }
  EN_fillMsgToBuffer(req, srcType, srcId, doc.get());
  uint16_t fields[4] = {0, 0, 0, 0};
  MsgbufDesc *reply = nullptr;
  r = EN_request(&server, opt, static_cast<MsgbufDesc *>(*req), 300, &reply, fields);
  if (r == 0) {
    out->type = fields[0];
    out->version = fields[1];
    out->security = fields[3];
    out->recv_buf = reply;
    out->handle = nullptr;
    // The token moves to the thread's slot, which frees the one from the previous command. The
    // sender field set next only borrows it, so callers must neither free it nor keep it past
    // their next command. The reply buffer, by contrast, becomes the caller's.
    t_replyToken.reset(server);
    out->sender = server;
  } else {
    if (reply) NBX_freeMsgbuf(reply);
    MR_freeToken(server);
  }
  return r;
}

extern "C" int getErrorCodeFromReplyXML(const char *doc, int *code) {
  if (doc == nullptr || code == nullptr) {
    LOG(EN_LOG_FATAL, "Null pointer input", -2103);
    return -2103;
  }
  wchar_t value[128];
  unsigned int cap = 128;
  int r = EN_LookUpParameter(doc, L"ReturnCode", value, &cap);
  if (r != 0) {
    LOG(EN_LOG_FATAL, "Cannot get 'ReturnCode' parameter from XML", r);
    return r;
  }
  // The number found goes to code, while the return value only says whether it could be found and
  // read.
  return EN_watoi(value, code);
}

extern "C" int EN_generateGLTCleanRequestWithHandle(__plgl_handle *h, int waitingTime, const wchar_t *ip,
                                                    const wchar_t *virusName, const wchar_t *forceClean,
                                                    char *trackingId, int *len, EN_LogCallback cb, void *ctx) {
  LOG(EN_LOG_INFO, "Call-in", 0);
  if (!h || !ip || !virusName || !forceClean || !trackingId || !len) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  // On entry len is the capacity of trackingId; it is then passed to EN_createGUID by address.
  if (*len > 0) memset(trackingId, 0, static_cast<size_t>(*len));
  int r = EN_createGUID(trackingId, len);
  if (r != 0) {
    LOG(EN_LOG_FATAL, "EN_createGUID failed", r);
    return r;
  }
  // Enough for the longest int: "-2147483648" takes 11 characters and a terminator.
  wchar_t wait[20];
  swprintf(wait, 20, L"%d", waitingTime);
  wchar_t id[40];
  myCharToWchar(trackingId, id, 40);
  const wchar_t *type = wgetIDString_Message(6001);
  EN_AddLogType(h, type);
  EN_AddLogParameter(h, L"WaitingTime", wait);
  EN_AddLogParameter(h, L"IP", ip);
  EN_AddLogParameter(h, L"VirusName", virusName);
  EN_AddLogParameter(h, L"ForceCleanFlag", forceClean);
  EN_AddLogParameter(h, L"ELF_TrackingID_IPSI", id);
  if (cb)
    while (cb(h, ctx) != 0) {
    }
  LOG(EN_LOG_INFO, "Call-out", 0);
  return 0;
}

extern "C" int EN_sendGLTCleanRequestWithHandle(__plgl_handle *h, int *returnCode) {
  if (h == nullptr || returnCode == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  LOG(EN_LOG_INFO, "Call-in", 0);
  NBXMsgOption opt{6001, 1, 1, 5};
  en_message_t reply{};
  int r = EN_sendCommandWithHandle(h, &opt, &reply);
  if (r != 0) {
    LOG(EN_LOG_FATAL, "send command failure", r);
    return r;
  }
  CHxlMsgBuf rb;
  // Handed to the holder before the checks, so the early returns need no cleanup of their own.
  rb.set(reply.recv_buf);
  r = EN_checkSecurityLevel(reply.security, 5, EN_LOG_DEBUG);
  if (r == 0) r = EN_checkMessageType(reply.type, 6002, EN_LOG_DEBUG);
  if (r != 0) return r;
  std::unique_ptr<char[]> area(new char[40960]);
  uint32_t len = 40960;
  uint16_t type = 0;
  r = EN_getCommandFromMsgBuf(&type, area.get(), &len, &reply);
  // A reply document that does not fit in 40960 bytes with its terminator ends here too, as a
  // buffer that is too small.
  if (r != 0) {
    LOG(EN_LOG_FATAL, "get XML reply failure", r);
    return r;
  }
  r = getErrorCodeFromReplyXML(area.get(), returnCode);
  LOG(EN_LOG_INFO, "Call-out", r);
  return r;
}

extern "C" int EN_generateSimpleXMLReplyWithHandle(__plgl_handle *h, int type, int code, const wchar_t *desc) {
  if (h == nullptr) return -2103;
  // Looked up before the handle is touched, so an unknown type leaves it unchanged.
  const wchar_t *kw = wgetIDString_Message(type);
  if (kw == nullptr) {
    char line[64];
    snprintf(line, sizeof line, "Invalid Message Type: %d", type);
    LOG(EN_LOG_FATAL, line, -1);
    return -1;
  }
  EN_AddLogType(h, kw);
  wchar_t c[20];
  swprintf(c, 20, L"%d", code);
  EN_AddLogParameter(h, L"ReturnCode", c);
  // A description given with code 0 is ignored, as there is no error to describe.
  if (code != 0 && desc != nullptr) EN_AddLogParameter(h, L"ErrorDescription", desc);
  return 0;
}

extern "C" int EN_sendSimpleXMLReplyWithHandle(__plgl_handle *h, uint16_t type, uint16_t security,
                                               uint16_t priority, uint16_t version, _vx_handle_in *request) {
  if (h == nullptr || request == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  std::unique_ptr<char, void (*)(char *)> doc(__utility_RetrieveXMLMsgFromHandle(h), __utility_FreeXMLMsg);
  if (!doc) {
    LOG(EN_LOG_FATAL, "Fail to convert XML from DOM objects!", -2002);
    return -2002;
  }
  char srcId[128] = "", srcType[128] = "";
  int r = rootAttributes(doc.get(), srcId, srcType);
  if (r != 0) return r;
  // MR_reply gets no token, yet a failed check still stops the reply before anything is sent.
  r = EN_checkKORVAToken("EN_sendSimpleXMLReplyWithHandle");
  if (r != 0) return r;
  CHxlMsgBuf buf;
  if (buf(static_cast<unsigned>(strlen(doc.get()) + 300)) != 0) {
    LOG(EN_LOG_FATAL, "NBX_allocMsgbuf() failed", -2205);
    return -2205;
  }
  EN_fillMsgToBuffer(buf, srcType, srcId, doc.get());
  LOG(EN_LOG_INFO, EN_maskSecrets(doc.get()).c_str(), 0);
  r = MR_reply(request, type, version, static_cast<MsgbufDesc *>(*buf), priority, security);
  if (r != 0) LOG(EN_LOG_FATAL, "MR_reply() failed", r);
  // A failed reply is reported, not taken for a success.
  return r;
}

extern "C" int EN_simpleXMLReply(int productCode, const NBXMsgOption *opt, int type, int code, const wchar_t *desc,
                                 _vx_handle_in *request) {
  if (opt == nullptr || request == nullptr) {
    LOG(EN_LOG_FATAL, "Null input parameter", -2103);
    return -2103;
  }
  __plgl_handle *h = EN_CreateHandler(productCode);
  if (h == nullptr) {
    LOG(EN_LOG_FATAL, "Cannot create msg handle", -1);
    return -1;
  }
  int r = EN_generateSimpleXMLReplyWithHandle(h, type, code, desc);
  // opt->type goes into the message header, while type chose the keyword inside the document. The
  // reply is sent only if it could be built, and the handle is freed in both cases.
  if (r == 0) r = EN_sendSimpleXMLReplyWithHandle(h, opt->type, opt->security, opt->priority, opt->version, request);
  EN_FreeHandler(h);
  return r;
}

// Replaces the earlier handler; passing null removes it.
extern "C" void EN_setGLTCleanResultRequestHandler(EN_GLTCleanResultHandler fn) { p_GLTCleanResultRequestHandler = fn; }
extern "C" EN_GLTCleanResultHandler EN_getGLTCleanResultRequestHandler(void) { return p_GLTCleanResultRequestHandler; }
