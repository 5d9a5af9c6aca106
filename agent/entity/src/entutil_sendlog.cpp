// Logs to the management server: the request payload, the send to a copy
// of the cached server token with its refresh on a stale destination, and
// the checks of the reply.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include "entholders.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entutil.h"
#include "keywords.h"
#include "nbx/vx_mem.h"

using namespace xercesc;

#define LOG(level, msg, code) EN_Logger(level, __FILE__, __LINE__, __func__, msg, code)

namespace {

constexpr size_t kReplyArea = 40960;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value of every P whose Name holds "Password", as "***". The tag is
// read attribute by attribute: a value may hold '>' and '=' may have blanks
// around it. A value without its closing quote is masked to the end.
std::string masked(const char *doc) {
  std::string s = doc ? doc : "";
  size_t pos = 0;
  while ((pos = s.find("<P", pos)) != std::string::npos) {
    size_t i = pos + 2, valueAt = std::string::npos, valueEnd = std::string::npos;
    bool secret = false;
    while (i < s.size() && s[i] != '>') {
      if (blank(s[i]) || s[i] == '/') {
        i++;
        continue;
      }
      size_t n = i;
      while (i < s.size() && !blank(s[i]) && s[i] != '=' && s[i] != '>') i++;
      const std::string name = s.substr(n, i - n);
      while (i < s.size() && blank(s[i])) i++;
      if (i >= s.size() || s[i] != '=') continue;
      i++;
      while (i < s.size() && blank(s[i])) i++;
      if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) continue;
      const char q = s[i++];
      size_t e = s.find(q, i);
      if (e == std::string::npos) e = s.size();
      if (name == "Name" && s.substr(i, e - i).find("Password") != std::string::npos) secret = true;
      if (name == "Value") {
        valueAt = i;
        valueEnd = e;
      }
      i = e < s.size() ? e + 1 : e;
    }
    if (secret && valueAt != std::string::npos) {
      s.replace(valueAt, valueEnd - valueAt, "***");
      i = valueAt + 3 + (i - valueEnd);
    }
    pos = i;
  }
  return s;
}

struct XmlText {
  explicit XmlText(const XMLCh *x) : p(x ? XMLString::transcode(x) : nullptr) {}
  ~XmlText() {
    if (p) XMLString::release(&p);
  }
  std::string str() const { return p ? p : ""; }
  char *p;
};

struct LogKind {
  uint16_t type, priority, security, replySecurity, replyType;
};
constexpr LogKind kStatus{1701, 3, 3, 3, 1702}, kEvent{1501, 1, 5, 5, 1502}, kTracking{1503, 1, 5, 5, 1504},
    kVirus{1703, 5, 3, 3, 1704}, kSecurity{1705, 5, 3, 3, 1706}, kWebSecurity{1707, 5, 3, 3, 1708};

void putUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The root's SrcID of any length, cut to 127 bytes on a character boundary.
int sourceId(const char *doc, char out[128]) {
  std::unique_ptr<wchar_t[]> w(new wchar_t[128]);
  unsigned int cap = 128;
  int r = EN_Get_Msg_AttW(doc, L"SrcID", w.get(), &cap);
  if (r == -1009 && cap > 128) {
    w.reset(new wchar_t[cap]);
    r = EN_Get_Msg_AttW(doc, L"SrcID", w.get(), &cap);
  }
  if (r != 0) return r;
  std::string text;
  for (const wchar_t *p = w.get(); *p; ++p) {
    size_t before = text.size();
    putUtf8(text, static_cast<uint32_t>(*p));
    if (text.size() > 127) {
      text.resize(before);
      break;
    }
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace

std::string EN_maskSecrets(const char *doc) { return masked(doc); }

extern "C" int EN_removeXMLHeader(char *dest, MsgbufDesc *reply) {
  if (dest) dest[0] = '\0';
  if (reply == nullptr) return -1;
  int sum = 0;
  uint32_t size = 0;
  sum += NBX_getBufUint4(&size, reply);
  char *a = nullptr, *b = nullptr, *doc = nullptr;
  if (sum == 0) sum += NBX_getBufString(&a, reply);
  if (sum == 0) sum += NBX_getBufString(&b, reply);
  if (sum == 0) sum += NBX_getBufString(&doc, reply);
  if (a) vx_mp_free(a);
  if (b) vx_mp_free(b);
  if (sum != 0 || doc == nullptr) {
    if (doc) vx_mp_free(doc);
    return sum != 0 ? sum : -1;
  }
  LOG(EN_LOG_DEBUG, masked(doc).c_str(), 0);
  size_t n = strlen(doc);
  int r = 0;
  if (dest == nullptr || n >= kReplyArea) r = -1;
  else memcpy(dest, doc, n + 1);
  vx_mp_free(doc);
  return r;
}

extern "C" int EN_CheckSendLogReturnMsg(const char *doc, uint16_t replyType) {
  std::string in = "call-in [Reply XML From PL = {" + masked(doc) + "}, Reply MsgType From PL = " +
                   std::to_string(replyType) + "]";
  LOG(EN_LOG_DEBUG, in.c_str(), 0);
  if (doc == nullptr) return 0;
  int result = 0;
  try {
    // Secured: no DTD, no outside entity, expansions bounded.
    SecurityManager security;
    security.setEntityExpansionLimit(1000);
    XercesDOMParser parser;
    XMLParseHandler handler;
    parser.setErrorHandler(&handler);
    parser.setValidationScheme(XercesDOMParser::Val_Never);
    parser.setDoNamespaces(false);
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setSecurityManager(&security);
    parser.setCreateEntityReferenceNodes(false);
    MemBufInputSource src(reinterpret_cast<const XMLByte *>(doc), strlen(doc), "reply");
    parser.parse(src);
    DOMDocument *d = parser.getDocument();
    if (handler.isErrorOccured() || d == nullptr) {
      std::string line = "Parsing reply XML From PL = {" + masked(doc) + "} error!";
      LOG(EN_LOG_FATAL, line.c_str(), -2204);
      return -2204;
    }
    const std::u16string msgTag = u"MSG", pTag = u"P", typeAttr = u"Type", nameAttr = u"Name",
                         valueAttr = u"Value";
    DOMNodeList *msgs = d->getElementsByTagName(msgTag.c_str());
    if (msgs == nullptr || msgs->getLength() == 0) {
      LOG(EN_LOG_INFO, "format error: return message do not exist MSG tag", -2204);
      return -2204;
    }
    DOMElement *msg = static_cast<DOMElement *>(msgs->item(0));
    const char *want = getIDString_Message(replyType);
    std::string type = XmlText(msg->getAttribute(typeAttr.c_str())).str();
    if (want == nullptr || type != want) {
      LOG(EN_LOG_INFO, type.c_str(), -2204);
      return -2204;
    }
    DOMNodeList *ps = msg->getElementsByTagName(pTag.c_str());
    for (XMLSize_t i = 0; ps && i < ps->getLength(); ++i) {
      DOMElement *p = static_cast<DOMElement *>(ps->item(i));
      if (XmlText(p->getAttribute(nameAttr.c_str())).str() != "ReturnCode") continue;
      std::string v = XmlText(p->getAttribute(valueAttr.c_str())).str();
      if (v != "0") {
        std::string line = "server send error code [" + v + "]";
        LOG(EN_LOG_INFO, line.c_str(), -2204);
        result = -2204;
        break;
      }
    }
  } catch (...) {
    LOG(EN_LOG_FATAL, "Parsing reply XML From PL error!", -2204);
    return -2204;
  }
  LOG(EN_LOG_DEBUG, "call-out", result);
  return result;
}

extern "C" int EN_sendLogEX(int productCode, const char *doc, uint16_t type, uint16_t version, uint16_t priority,
                            uint16_t security, uint16_t replySecurity, uint16_t replyType) {
  if (doc == nullptr) {
    LOG(EN_LOG_FATAL, "Empty log format!!!", -1);
    return -1;
  }
  char line[256];
  snprintf(line, sizeof line,
           "parm[uiMsg_type=%d, uiMsg_version=%d, uiPriority=%d, uiSecure_level=%d, "
           "uiReturn_msg_secure_level=%d, uiReturn_msg_type=%d]",
           type, version, priority, security, replySecurity, replyType);
  LOG(EN_LOG_DEBUG, line, 0);
  LOG(EN_LOG_INFO, masked(doc).c_str(), 0);
  const char *kw = getIDString_ProductType(productCode);
  if (kw == nullptr) return -1;

  // The source id: the root's SrcID, cut to 127 bytes.
  char srcId[128] = "";
  int r = sourceId(doc, srcId);
  if (r != 0) return r;

  _token_in *server = nullptr;
  if (EN_utility_copyServerToken(&server) != 0) {
    int q = EN_utility_queryKORVA();
    if (q != 0 || EN_utility_copyServerToken(&server) != 0) {
      LOG(EN_LOG_FATAL, "Query KORVA token fail!", q);
      return q != 0 ? q : -1;
    }
  }
  CHxlTknBuf dest;
  dest.set(server);

  CHxlMsgBuf req;
  if (req(static_cast<unsigned>(strlen(doc) + strlen(kw) + strlen(srcId) + 64)) != 0) {
    LOG(EN_LOG_FATAL, "NBX_allocMsgbuf() failed", -2205);
    return -2205;
  }
  MsgbufDesc *b = static_cast<MsgbufDesc *>(*req);
  const uint32_t total = static_cast<uint32_t>(4 + strlen(kw) + 1 + strlen(srcId) + 1 + strlen(doc) + 1);
  NBX_putBufUint4(total, b);
  NBX_putBufStringL(kw, static_cast<uint32_t>(strlen(kw) + 1), b);
  NBX_putBufStringL(srcId, static_cast<uint32_t>(strlen(srcId) + 1), b);
  NBX_putBufStringL(doc, static_cast<uint32_t>(strlen(doc) + 1), b);

  uint16_t rsec = 0, rtype = 0, rver = 0;
  CHxlMsgBuf reply;
  int code = 0;
  for (int requery = 0;;) {
    MsgbufDesc *rb = nullptr;
    code = MR_request(static_cast<_token_in *>(*dest), type, version, b, priority, security, 300, &rsec, &rtype,
                      &rver, &rb);
    reply.set(rb);
    snprintf(line, sizeof line, "iRet=%d", code);
    LOG(code == 0 ? EN_LOG_DEBUG : EN_LOG_FATAL, line, code);
    if (code != NBX_ERR_DESTINATION_ERROR) break;
    code = EN_utility_queryKORVA();
    ++requery;
    if (code != 0 || requery >= 2) break;
    _token_in *fresh = nullptr;
    if (EN_utility_copyServerToken(&fresh) != 0) break;
    dest.set(fresh);
  }
  if (code == NBX_ERR_HOST_OFFHOUR) {
    LOG(EN_LOG_DEBUG, "Entity in offhour, cannot send any log out", code);
    return code;
  }
  if (code != 0) {
    LOG(EN_LOG_FATAL, "MR_request() failed", code);
    return code;
  }
  if (rtype != replyType) {
    LOG(EN_LOG_INFO, "return message type error", rtype);
    return -2204;
  }
  const int maxSec = g_MAX_SECURITY_LEVEL;
  if ((replySecurity < maxSec && rsec != replySecurity) || (replySecurity > maxSec && rsec != maxSec)) {
    LOG(EN_LOG_INFO, "return message security level error", rsec);
    return -2204;
  }
  std::unique_ptr<char[]> area(new char[kReplyArea]);
  if (*reply == nullptr || EN_removeXMLHeader(area.get(), static_cast<MsgbufDesc *>(*reply)) != 0) {
    LOG(EN_LOG_INFO, "return message format error", -2204);
    return -2204;
  }
  return EN_CheckSendLogReturnMsg(area.get(), replyType);
}

#define KIND_SENDERS(NAME, KIND)                                                                          \
  extern "C" int EN_send##NAME##LogEX(int productCode, const char *doc) {                                 \
    return EN_sendLogEX(productCode, doc, KIND.type, 1, KIND.priority, KIND.security, KIND.replySecurity, \
                        KIND.replyType);                                                                  \
  }                                                                                                       \
  extern "C" int EN_send##NAME##LogWithHandle(__plgl_handle *h) {                                         \
    char line[64];                                                                                        \
    snprintf(line, sizeof line, "pHandler = %lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h))); \
    LOG(EN_LOG_INFO, line, 0);                                                                            \
    if (h) {                                                                                              \
      snprintf(line, sizeof line, "pHandler->m_iProductCode = %d", h->m_iProductCode);                   \
      LOG(EN_LOG_DEBUG, line, 0);                                                                         \
    }                                                                                                     \
    return EN_sendLogWithHandle(h, KIND.type, 1, KIND.priority, KIND.security, KIND.replySecurity,        \
                                KIND.replyType);                                                          \
  }

extern "C" int EN_sendLogWithHandle(__plgl_handle *h, uint16_t type, uint16_t version, uint16_t priority,
                                    uint16_t security, uint16_t replySecurity, uint16_t replyType) {
  if (h == nullptr || getIDString_ProductType(h->m_iProductCode) == nullptr) return -1;
  char *doc = __utility_RetrieveXMLMsgFromHandle(h);
  if (doc == nullptr) return -2002;
  int r = EN_sendLogEX(h->m_iProductCode, doc, type, version, priority, security, replySecurity, replyType);
  __utility_FreeXMLMsg(doc);
  return r;
}

KIND_SENDERS(Status, kStatus)
KIND_SENDERS(Event, kEvent)
KIND_SENDERS(EventTracking, kTracking)
KIND_SENDERS(Virus, kVirus)
KIND_SENDERS(Security, kSecurity)
KIND_SENDERS(WebSecurity, kWebSecurity)
