// The handlers of the management server's commands and notices. The XML
// commands are answered at once (ReturnCode 0), kept in the command store
// by their tracking id while the product adapter runs them, and erased.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "agenthandlers.h"
#include "agentmain.h"
#include "agentproduct.h"
#include "en_message_util.h"
#include "entconf.h"
#include "entholders.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entsendlog.h"
#include "keywords.h"
#include "nbx/vx_mem.h"

// The host change handler takes the result 1, and no other, as a well-formed host id.
extern "C" int HXL_isHostID(const char *text);

#define AG_UNIT "handleMessage"

using namespace xercesc;

namespace {

// Size of the area a command document is copied into, closing NUL included; the documents built
// for file transfers are kept within it too.
const size_t kDocBuf = 40960;

// Copies the transcoded text and gives the parser library's buffer back at once, so callers never
// hold memory that XMLString::release must free. Null becomes an empty string.
std::string text(const XMLCh *s) {
  if (!s) return std::string();
  char *t = XMLString::transcode(s);
  std::string r = t ? t : "";
  XMLString::release(&t);
  return r;
}

// A missing attribute and an empty one give the same empty string, because getAttribute returns an
// empty text for both.
std::string attr(const DOMElement *e, const char *name) {
  XMLCh *n = XMLString::transcode(name);
  std::string r = text(e->getAttribute(n));
  XMLString::release(&n);
  return r;
}

// getElementsByTagName goes through all levels, not just the direct children. Asked for P on a MSG
// element it also returns the P elements inside its Group elements. The pointers belong to the
// document and end with it.
std::vector<DOMElement *> below(const DOMElement *e, const char *tag) {
  XMLCh *t = XMLString::transcode(tag);
  DOMNodeList *l = e->getElementsByTagName(t);
  XMLString::release(&t);
  std::vector<DOMElement *> out;
  for (XMLSize_t i = 0; l && i < l->getLength(); ++i) out.push_back(static_cast<DOMElement *>(l->item(i)));
  return out;
}

std::string cfgText(const char *key) {
  char *v = nullptr;
  return EN_getConfigData(key, &v) == 0 && v ? std::string(v) : std::string();
}

std::string productKeyword(int32_t type) {
  const char *kw = getIDString_ProductType(type);
  return kw ? kw : "";
}

// A text put into a document between single quotes.
std::string xmlEscape(const std::string &in) {
  std::string out;
  for (char ch : in) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
  return out;
}

// A whole number of Entity.cfg, or the default when missing or negative.
int cfgNumber(const char *key, int dflt) {
  char *v = nullptr;
  if (EN_getConfigData(key, &v) != 0 || !v || !*v) return dflt;
  const int n = atoi(v);
  return n < 0 ? dflt : n;
}

// A wait the server asked for, in seconds: never negative, never longer
// than the agent allows.
unsigned boundedWait(int seconds) {
  const int most = cfgNumber("ENTITY_max_command_wait", 3600);
  if (seconds < 0) return 0;
  return static_cast<unsigned>(seconds > most ? most : seconds);
}

// Returns a copy taken under the lock, because dealServerHostIDChangeNotify may rewrite the array
// in another handler thread. The lock is free again before the caller starts a network call with
// the name.
std::string dmHost() {
  std::lock_guard<std::mutex> lk(g_dmhost_mutex);
  return DM_host;
}

// An empty message buffer as the payload of an error reply.
void replyEmpty(_vx_handle_in *h, CHxlMsgBuf &buf, uint16_t type, uint16_t security) {
  MR_reply(h, type, 1, static_cast<MsgbufDesc *>(*buf), 1, security);
}

// Which Group a command needs besides its plain parameters: none, the engine list, or the settings
// of the installed product.
enum class Extra { None, Engines, Conf };

// Describes one XML command, so that the frame below can serve many of them. The handlers fill it
// by position: a field moved or added here must be changed in each of them.
struct Command {
  const char *func;
  // Must equal the Type attribute of MSG exactly; a document of another command under this message
  // type is refused.
  const char *request;
  const char *reply;
  uint16_t replyType;
  // Security level handed to the check of the incoming message; replySecurity is the one the
  // acknowledgement is sent with.
  uint16_t expected;
  uint16_t replySecurity;
  // Names of the P elements to keep. One that is not listed is dropped, and Collected::get then
  // returns an empty text for it.
  std::vector<const char *> params;
  Extra extra;
};

// What the frame hands the product call.
struct Collected {
  int waitingTime = 0;
  std::map<std::string, std::string> values;
  std::vector<EngineInfo> engines;
  std::vector<ConfInfo> pairs;
  std::vector<std::string> texts;  // owners of the engine and pair texts
  std::string get(const char *name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

typedef int (*ProductCall)(const Collected &c);

// Steps of the XML command frame up to the collected parameters: the
// security check, the document out of the payload, the parse, MSG and its
// Type, the parameters and the groups. Refusals are answered here; 0 then.
int parseCommand(en_message_t *msg, const Command &cmd, CHxlMsgBuf &reply, std::vector<char> &doc,
                 std::string &shown, Collected &c, int32_t &productType) {
  const char *func = cmd.func;
  int rc = reply(0);
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "cannot alloc messagebuf", rc);
    return 0;
  }
  // Comes before the payload is read, so a message of the wrong level never reaches the XML
  // parser.
  if (EN_checkSecurityLevel(msg->security, cmd.expected, EN_LOG_INFO) != 0) {
    replyEmpty(msg->handle, reply, 8, 0);
    return 0;
  }
  doc.assign(kDocBuf, 0);
  if (EN_SENDLOG_removeXMLHeader(doc.data(), msg->recv_buf) != 0) {
    AG_LOG(EN_LOG_INFO, func, "request message format error", 0);
    replyEmpty(msg->handle, reply, 1, 1);
    return 0;
  }
  // strlen below and the command store need a NUL inside the area, even after a document that
  // filled it.
  doc[kDocBuf - 1] = 0;
  // The masked text is for the log. The product and the command store work with the real values
  // from doc.
  shown = EN_maskSecrets(doc.data());
  AG_LOG(EN_LOG_DEBUG, func, shown.c_str(), 0);

  XercesDOMParser parser;
  // No DTD is checked; what counts is that the document is well-formed and holds the elements
  // looked for below.
  parser.setValidationScheme(XercesDOMParser::Val_Never);
  // Tag names are compared as they are written, with any prefix.
  parser.setDoNamespaces(false);
  parser.setCreateEntityReferenceNodes(false);
  parser.setLoadExternalDTD(false);
  parser.setDisableDefaultEntityResolution(true);
  // A command document names no outside files and expands no entity bombs.
  SecurityManager limits;
  parser.setSecurityManager(&limits);
  XMLParseHandler handler;
  parser.setErrorHandler(&handler);
  MemBufInputSource src(reinterpret_cast<const XMLByte *>(doc.data()), std::strlen(doc.data()), "");
  try {
    parser.parse(src);
  } catch (const XMLException &e) {
    char line[1024];
    std::snprintf(line, sizeof line, "Error during parsing: %s", text(e.getMessage()).c_str());
    AG_LOG(EN_LOG_INFO, func, line, 0);
  } catch (const DOMException &e) {
    AG_LOG(EN_LOG_INFO, func, "DOM Error during parse", e.code);
  }
  DOMDocument *d = parser.getDocument();
  // The handler's flag is needed beside the null tests, because after a parse error the parser can
  // still hold a partly built document.
  if (handler.isErrorOccured() || !d || !d->getDocumentElement()) {
    AG_LOG(EN_LOG_INFO, func, shown.c_str(), 1);
    replyEmpty(msg->handle, reply, 1, 1);
    return 0;
  }
  std::vector<DOMElement *> msgs;
  {
    XMLCh *t = XMLString::transcode("MSG");
    DOMNodeList *l = d->getElementsByTagName(t);
    XMLString::release(&t);
    for (XMLSize_t i = 0; l && i < l->getLength(); ++i) msgs.push_back(static_cast<DOMElement *>(l->item(i)));
  }
  if (msgs.empty()) {
    AG_LOG(EN_LOG_INFO, func, "format error: request message do not exist MSG tag", 1);
    replyEmpty(msg->handle, reply, 1, 1);
    return 0;
  }
  // One command per document: further MSG elements are ignored.
  DOMElement *m = msgs.front();
  const std::string type = attr(m, "Type");
  if (type != cmd.request) {
    AG_LOG(EN_LOG_INFO, func, type.c_str(), 1);
    replyEmpty(msg->handle, reply, 1, 1);
    return 0;
  }
  // The list also contains the P elements inside groups, which the comparison with params sorts
  // out. When a wanted name occurs more than once the last value stays.
  for (DOMElement *p : below(m, "P")) {
    const std::string name = attr(p, "Name");
    for (const char *want : cmd.params) {
      if (name != want) continue;
      const std::string value = attr(p, "Value");
      // Waiting times are reduced to a plain number here: 30s is kept as 30, and a text without
      // leading digits as 0. A missing one is an empty text, which atoi below turns into 0 as
      // well.
      if (name == "WaitingTime" || name == "Duration") c.values[name] = std::to_string(atoi(value.c_str()));
      else c.values[name] = value;
      break;
    }
  }
  c.waitingTime = atoi(c.get("WaitingTime").c_str());
  if (cmd.extra == Extra::Engines) {
    std::vector<DOMElement *> groups = below(m, "Group");
    if (groups.empty()) {
      AG_LOG(EN_LOG_INFO, func, "format error: request message do not exist Group tag", 1);
      replyEmpty(msg->handle, reply, 1, 1);
      return 0;
    }
    // Only the first group is looked at, so the engine list has to come first.
    if (attr(groups.front(), "Type") != "ScanEngineInfo") {
      AG_LOG(EN_LOG_INFO, func, "cannot find ScanEngineInfo", 1);
      replyEmpty(msg->handle, reply, 1, 1);
      return 0;
    }
    std::vector<DOMElement *> ps = below(groups.front(), "P");
    c.texts.reserve(ps.size());
    for (DOMElement *p : ps) {
      c.texts.push_back(attr(p, "Value"));
      c.engines.push_back(EngineInfo{getID_EngineType(attr(p, "Name").c_str()), nullptr});
    }
    // Done after the last push_back, when the strings no longer move. For an empty version the
    // pointer leads to the closing NUL.
    for (size_t i = 0; i < c.engines.size(); ++i) c.engines[i].version = &c.texts[i][0];
  } else if (cmd.extra == Extra::Conf) {
    std::vector<DOMElement *> groups = below(m, "Group");
    AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getProductName]", 0);
    // The product type is asked for here because it decides which group applies: a document may
    // carry settings for several products, and the one whose Type is this product's keyword is
    // taken.
    EN_getProductName(&productType);
    const std::string own = productKeyword(productType);
    DOMElement *mine = nullptr;
    // There is no break, so of two groups with the same Type the later one is used.
    for (DOMElement *g : groups)
      if (attr(g, "Type") == own) mine = g;
    if (!mine) {
      AG_LOG(EN_LOG_INFO, func, "cannot find product specific setting", 1);
      replyEmpty(msg->handle, reply, 1, 1);
      return 0;
    }
    std::vector<DOMElement *> ps = below(mine, "P");
    c.texts.reserve(ps.size() * 2);
    for (DOMElement *p : ps) {
      c.texts.push_back(attr(p, "Name"));
      c.texts.push_back(attr(p, "Value"));
    }
    // Names lie at even places and values at odd ones: pair 1 uses texts 2 and 3. The reserve
    // above was for twice the number of elements for the same reason.
    for (size_t i = 0; i < ps.size(); ++i) c.pairs.push_back(ConfInfo{&c.texts[2 * i][0], &c.texts[2 * i + 1][0]});
  }
  return 1;
}

// The acknowledgement: ReturnCode 0 under the given product keyword. The
// send's result, logged when it failed.
int acknowledge(en_message_t *msg, const Command &cmd, CHxlMsgBuf &reply, const std::string &kw,
                const std::string &guid, const char *failText) {
  const char *func = cmd.func;
  std::string answer = "<?xml version='1.0' encoding='UTF-8'?>\n";
  char line[1024];
  std::snprintf(line, sizeof line, "<Document SrcType='%s' SrcID='%s' DstType='%s' DstID='%s' Version='%s'>\n",
                xmlEscape(kw).c_str(), xmlEscape(guid).c_str(), "SLF_PRODUCT_QUAV",
                "000000000000-00000000-0000-0000-0000", "2.0");
  answer += line;
  answer += std::string("<MSG Type='") + cmd.reply + "'>\n<P Name='ReturnCode' Value='0'/>\n</MSG>\n</Document>\n";
  AG_LOG(EN_LOG_DEBUG, func, answer.c_str(), 0);
  MsgbufDesc *out = static_cast<MsgbufDesc *>(*reply);
  // Unlike the blocks of en_message_util this total includes the four bytes of the length field
  // itself. A keyword of 2, a GUID of 1 and an answer of 100 characters give 4 + 3 + 2 + 101 =
  // 110.
  const uint32_t total = static_cast<uint32_t>(4 + kw.size() + 1 + guid.size() + 1 + answer.size() + 1);
  int rc = NBX_putBufUint4(total, out);
  // Each step runs only if the one before succeeded, so a half-filled buffer is not sent, and rc
  // keeps the first error.
  if (rc == 0) rc = NBX_putBufStringL(kw.c_str(), static_cast<uint32_t>(kw.size() + 1), out);
  if (rc == 0) rc = NBX_putBufStringL(guid.c_str(), static_cast<uint32_t>(guid.size() + 1), out);
  if (rc == 0) rc = NBX_putBufStringL(answer.c_str(), static_cast<uint32_t>(answer.size() + 1), out);
  if (rc == 0) rc = MR_reply(msg->handle, cmd.replyType, 1, out, 1, cmd.replySecurity);
  if (rc != 0) AG_LOG(EN_LOG_INFO, func, failText, rc);
  return rc;
}

// The XML command frame: check, parse, reply, record, product call, erase.
int xmlCommand(en_message_t *msg, const Command &cmd, ProductCall call, const char *callName) {
  const char *func = cmd.func;
  CHxlMsgBuf reply;
  int32_t productType = 0;
  if (cmd.extra != Extra::Conf) {
    AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getProductName]", 0);
    const int pr = EN_getProductName(&productType);
    if (cmd.extra == Extra::Engines) AG_LOG(EN_LOG_INFO, func, "[After product api:EN_getProductName]", pr);
  }
  std::vector<char> doc;
  std::string shown;
  Collected c;
  if (!parseCommand(msg, cmd, reply, doc, shown, c, productType)) return 0;
  const std::string guid = cfgText("ENTITY_guid");
  // The result is used for the log lines below and does not stop the command: the adapter is
  // called even if the server could not be reached with the answer.
  const int rc = acknowledge(msg, cmd, reply, productKeyword(productType), guid, "Can not MR_reply() to sender");

  const std::string tracking = c.get("ELF_TrackingID");
  std::string trace = "Before EN_SaveCommandXML(TrackingID='" + tracking + "', request_string='" + shown + "')";
  if (trace.size() > 131071) trace.resize(131071);
  AG_LOG(EN_LOG_DEBUG, func, trace.c_str(), rc);
  // Stored before the product call and erased after it, so the document can be found under its
  // tracking id for as long as the adapter works on it. The stored text is the unmasked one.
  EN_SaveCommandXML(tracking.c_str(), doc.data());
  // Before has six letters, so this turns the same line into its After form.
  trace.replace(0, 6, "After");
  AG_LOG(EN_LOG_DEBUG, func, trace.c_str(), rc);

  const int pc = call(c);
  if (pc != 0) AG_LOG(EN_LOG_INFO, func, callName, pc);
  trace = "Before EN_EraseCommandXML(TrackingID='" + tracking + "')";
  AG_LOG(EN_LOG_DEBUG, func, trace.c_str(), pc);
  EN_EraseCommandXML(tracking.c_str());
  trace.replace(0, 6, "After");
  AG_LOG(EN_LOG_DEBUG, func, trace.c_str(), pc);
  return 1;
}

const char *W = "WaitingTime";
const char *T = "ELF_TrackingID";

// The strings returned by get() live until the call is over, so their pointers hold during the
// product call and no longer. The other call functions work in the same way.
int callPattern(const Collected &c) {
  return EN_updatePattern(c.waitingTime, c.get("PatternNumber").c_str(), c.get("BigPatternUrl").c_str(),
                          c.get("SmallPatternUrl").c_str(), c.get("PackageUrl").c_str(), c.get(T).c_str());
}
// The adapter's signature wants a non-const array. The vector belongs to a non-const object of
// xmlCommand, so even a write through this pointer is defined. With no engines the count is 0 and
// the pointer may be null.
int callEngine(const Collected &c) {
  return EN_updateScanEngine(c.waitingTime, static_cast<int>(c.engines.size()),
                             const_cast<EngineInfo *>(c.engines.data()), c.get("PackageUrl").c_str(),
                             c.get(T).c_str());
}
int callProgram(const Collected &c) {
  return EN_upgradeProduct(c.waitingTime, c.get("ProgramVersion").c_str(), c.get("PackageUrl").c_str(),
                           c.get(T).c_str());
}
int callStartRT(const Collected &c) { return EN_startRealtimeScan(c.waitingTime, c.get(T).c_str()); }
int callStopRT(const Collected &c) { return EN_stopRealtimeScan(c.waitingTime, c.get(T).c_str()); }
int callStartNow(const Collected &c) {
  return EN_startScanNow(c.waitingTime, c.get("ServerName").c_str(), c.get(T).c_str());
}
int callStopNow(const Collected &c) {
  return EN_stopScanNow(c.waitingTime, c.get("ServerName").c_str(), c.get(T).c_str());
}
int callBlock(const Collected &c) {
  return EN_setBlockConfPair(c.waitingTime, static_cast<int>(c.pairs.size()), const_cast<ConfInfo *>(c.pairs.data()),
                             c.get(T).c_str());
}
int callScanNowConf(const Collected &c) {
  return EN_setScanNowConfPair(c.waitingTime, static_cast<int>(c.pairs.size()),
                               const_cast<ConfInfo *>(c.pairs.data()), c.get(T).c_str());
}
int callRealTimeConf(const Collected &c) {
  return EN_setRealTimeConfPair(c.waitingTime, static_cast<int>(c.pairs.size()),
                                const_cast<ConfInfo *>(c.pairs.data()), c.get(T).c_str());
}

}  // namespace

// Answers with an empty message of type 1. The receive thread calls it for types that neither its
// table nor the adapter knows. The result is 1 even when the reply failed, which is just logged.
extern "C" int dealUnknownMessage(en_message_t *msg) {
  MsgbufDesc *empty = nullptr;
  int rc = NBX_allocMsgbuf(&empty, 0);
  if (rc == 0) rc = MR_reply(msg->handle, 1, 1, empty, 1, 1);
  if (empty) NBX_freeMsgbuf(empty);
  if (rc != 0) {
    char line[1024];
    std::snprintf(line, sizeof line, "Can not MR_reply(msg_type=%d) to sender", msg->type);
    AG_LOG(EN_LOG_INFO, "dealUnknownMessage", line, rc);
  }
  return 1;
}

// Reply type 1102 is the request's 1101 plus one, a pattern the other XML commands follow too. The
// table entry is a static local: it is built on the first call, and the language makes that a
// single initialization even when two handler threads arrive together.
extern "C" int dealUpdatePatternRequest(en_message_t *msg) {
  static const Command c{"dealUpdatePatternRequest", "MU_CMD_DEPLOY_AV_PATTERN_REQUEST",
                         "SC_CMD_DEPLOY_AV_PATTERN_REPLY", 1102, 5, 5,
                         {W, "PatternNumber", "BigPatternUrl", "SmallPatternUrl", "PackageUrl", T}, Extra::None};
  return xmlCommand(msg, c, callPattern, "EN_updatePattern()");
}
// The engines are not in the parameter list because their names vary; Extra::Engines collects them
// from the group, and a request without that group is refused.
extern "C" int dealUpdateEngineRequest(en_message_t *msg) {
  static const Command c{"dealUpdateEngineRequest", "MU_CMD_DEPLOY_AV_ENGINE_REQUEST", "SC_CMD_DEPLOY_AV_ENGINE_REPLY",
                         1104, 5, 5, {W, "PackageUrl", T}, Extra::Engines};
  return xmlCommand(msg, c, callEngine, "EN_updateScanEngine()");
}
extern "C" int dealUpdateProductRequest(en_message_t *msg) {
  static const Command c{"dealUpdateProductRequest", "MU_CMD_DEPLOY_PROGRAM_REQUEST", "SC_CMD_DEPLOY_PROGRAM_REPLY",
                         1106, 5, 5, {W, "ProgramVersion", "PackageUrl", T}, Extra::None};
  return xmlCommand(msg, c, callProgram, "EN_upgradeProduct()");
}
// Starting and stopping the real-time scan take no parameters beyond the wait and the tracking id.
extern "C" int dealStartRealtimeScanRequest(en_message_t *msg) {
  static const Command c{"dealStartRealtimeScanRequest", "EN_CMD_START_REALTIME_SCAN_REQUEST",
                         "SC_CMD_START_REALTIME_SCAN_REPLY", 1006, 5, 5, {W, T}, Extra::None};
  return xmlCommand(msg, c, callStartRT, "EN_startRealtimeScan()");
}
extern "C" int dealStopRealtimeScanRequest(en_message_t *msg) {
  static const Command c{"dealStopRealtimeScanRequest", "EN_CMD_STOP_REALTIME_SCAN_REQUEST",
                         "SC_CMD_STOP_REALTIME_SCAN_REPLY", 1008, 5, 5, {W, T}, Extra::None};
  return xmlCommand(msg, c, callStopRT, "EN_stopRealtimeScan()");
}
// ServerName is passed on as received; a request without it reaches the adapter with an empty
// name.
extern "C" int dealStartScanNowRequest(en_message_t *msg) {
  static const Command c{"dealStartScanNowRequest", "EN_CMD_START_SCAN_NOW_REQUEST", "SC_CMD_START_SCAN_NOW_REPLY",
                         1002, 5, 5, {W, "ServerName", T}, Extra::None};
  return xmlCommand(msg, c, callStartNow, "EN_startScanNow()");
}
extern "C" int dealStopScanNowRequest(en_message_t *msg) {
  static const Command c{"dealStopScanNowRequest", "EN_CMD_STOP_SCAN_NOW_REQUEST", "SC_CMD_STOP_SCAN_NOW_REPLY", 1004,
                         5, 5, {W, "ServerName", T}, Extra::None};
  return xmlCommand(msg, c, callStopNow, "EN_stopScanNow()");
}
// The three configuration handlers differ in their Type texts, reply types and the adapter entry;
// the pairs come from the group of this product, and a request without one is refused.
extern "C" int dealBlockConfRequest(en_message_t *msg) {
  static const Command c{"dealBlockConfRequest", "EN_CMD_START_BLOCKING_NOW_REQUEST", "SC_CMD_START_BLOCKING_NOW_REPLY",
                         1010, 5, 5, {W, T}, Extra::Conf};
  return xmlCommand(msg, c, callBlock, "EN_setBlockConfPair()");
}
extern "C" int dealScanNowConfRequest(en_message_t *msg) {
  static const Command c{"dealScanNowConfRequest", "EN_CMD_SCAN_NOW_CONFIGURATION_REQUEST",
                         "SC_CMD_SCAN_NOW_CONFIGURATION_REPLY", 1012, 5, 5, {W, T}, Extra::Conf};
  return xmlCommand(msg, c, callScanNowConf, "EN_setScanNowConfPair()");
}
extern "C" int dealRealTimeScanConfRequest(en_message_t *msg) {
  static const Command c{"dealRealTimeScanConfRequest", "EN_CMD_REALTIME_SCAN_CONFIGURATION_REQUEST",
                         "SC_CMD_REALTIME_SCAN_CONFIGURATION_REPLY", 1014, 5, 5, {W, T}, Extra::Conf};
  return xmlCommand(msg, c, callRealTimeConf, "EN_setRealTimeConfPair()");
}

namespace {

// The start of the data, alert, status and debug handlers: the reply buffer
// and the security check (a refusal answered with the request's own buffer).
bool commonStart(en_message_t *msg, const char *func, CHxlMsgBuf &reply, uint16_t expected) {
  const int rc = reply(0);
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "cannot alloc messagebuf", rc);
    return false;
  }
  if (EN_checkSecurityLevel(msg->security, expected, EN_LOG_INFO) != 0) {
    EN_ReplyMsgErr(msg->handle, msg->recv_buf, 8, 1, 0);
    msg->recv_buf = nullptr;
    return false;
  }
  return true;
}

// The keyword and GUID name this agent as the source in replies. Either may come back empty, for
// an unknown type or a missing configuration entry.
void productAndGuid(const char *func, int32_t &type, std::string &kw, std::string &guid) {
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getProductName]", 0);
  EN_getProductName(&type);
  kw = productKeyword(type);
  guid = cfgText("ENTITY_guid");
}

// The command document of a data command into a 40,960-byte area. The
// reader starts at the beginning of the buffer it is given, and a received
// buffer begins with the relay's header: it reads a copy of the payload.
int commandDocument(en_message_t *msg, std::vector<char> &doc) {
  doc.assign(kDocBuf, 0);
  uint32_t n = 0;
  if (!msg->recv_buf || NBX_getBufLen(msg->recv_buf, &n) != 0 || n == 0) return -1;
  void *bytes = nullptr;
  if (NBX_getBufStringL(&bytes, n, msg->recv_buf) != 0 || !bytes) return -1;
  CHxlMsgBuf copy;
  int rc = copy(n);
  if (rc == 0) rc = NBX_putBufStringL(bytes, n, static_cast<MsgbufDesc *>(*copy));
  vx_mp_free(bytes);
  if (rc != 0) return rc;
  // A shallow copy that shares the sender and handle with the original; only its buffer is
  // replaced. It must not be given to free_message, because the real message still owns the
  // sender.
  en_message_t payload = *msg;
  payload.recv_buf = static_cast<MsgbufDesc *>(*copy);
  uint16_t type = 0;
  uint32_t len = kDocBuf;
  rc = EN_getCommandFromMsgBuf(&type, doc.data(), &len, &payload);
  doc[kDocBuf - 1] = 0;
  return rc;
}

// The three text areas must be 256 bytes long, as the last byte of each is set to NUL here
// whatever the adapter wrote.
int statusInfo(const char *func, int32_t &type, char *ver, int32_t &lang, char *serial, char *setup) {
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getStatusInfo]", 0);
  const int rc = EN_getStatusInfo(&type, ver, &lang, serial, setup);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_getStatusInfo]", rc);
  ver[255] = serial[255] = setup[255] = 0;
  return rc;
}

// The payload of a file transfer: total length, product keyword, GUID, document.
int notice(MsgbufDesc *out, const std::string &kw, const std::string &guid, const std::string &doc) {
  const uint32_t total = static_cast<uint32_t>(4 + kw.size() + 1 + guid.size() + 1 + doc.size() + 1);
  int rc = NBX_putBufUint4(total, out);
  if (rc == 0) rc = NBX_putBufStringL(kw.c_str(), static_cast<uint32_t>(kw.size() + 1), out);
  if (rc == 0) rc = NBX_putBufStringL(guid.c_str(), static_cast<uint32_t>(guid.size() + 1), out);
  if (rc == 0) rc = NBX_putBufStringL(doc.c_str(), static_cast<uint32_t>(doc.size() + 1), out);
  return rc;
}

std::string documentHead(const std::string &kw, const std::string &guid) {
  char line[1024];
  std::snprintf(line, sizeof line, "<Document SrcType='%s' SrcID='%s' DstType='%s' DstID='%s' Version='%s'>\n",
                xmlEscape(kw).c_str(), xmlEscape(guid).c_str(), "SLF_PRODUCT_QUAV",
                "000000000000-00000000-0000-0000-0000", "2.0");
  return std::string("<?xml version='1.0' encoding='UTF-8'?>\n") + line;
}

std::string logFileName() {
  char *v = nullptr;
  return EN_getConfigData("LOG_filename", &v) == 0 && v ? std::string(v) : std::string("Agent_debug.log");
}

// Returns 1 when MR_sendFile accepted the file and 0 on each earlier or later failure; upload
// turns that into the status of the tracking log. Also called to send the file again after a
// failure notice, so the document is built from the current product status each time.
int sendProductProfile(_token_in *token) {
  const char *func = "sendProductProfile";
  CHxlMsgBuf buf;
  int rc = buf(0);
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "cannot alloc messagebuf", rc);
    return 0;
  }
  const std::string guid = cfgText("ENTITY_guid");
  int32_t type = 0, lang = 0;
  char ver[256] = "", serial[256] = "", setup[256] = "";
  if ((rc = statusInfo(func, type, ver, lang, serial, setup)) != 0) return 0;
  char line[1024];
  std::snprintf(line, sizeof line, "Get Status Info[ProductName=%d, ProductVersion=%s, SerialNumber=%s, SetupTime=%s]",
                type, ver, serial, setup);
  AG_LOG(EN_LOG_DEBUG, func, line, rc);
  char menu[10] = "";
  // An adapter that can't tell its menu version is reported with 1.0.
  if (EN_getCurrentMenuVersion(menu) != 0) std::snprintf(menu, sizeof menu, "1.0");
  menu[sizeof menu - 1] = 0;
  std::snprintf(line, sizeof line, "[szMenuBuf=%s, length of szMenuBuf=%d]", menu, static_cast<int>(std::strlen(menu)));
  AG_LOG(EN_LOG_DEBUG, func, line, 0);
  const std::string kw = productKeyword(type);
  const char *langKw = getIDString_ProductLanguage(lang);
  std::vector<char> doc(kDocBuf, 0);
  std::snprintf(doc.data(), kDocBuf,
                "<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='%s' SrcID='%s' DstType='%s' DstID='%s' "
                "Version='%s'>\n<MSG Type='SC_UPLOAD_FILE_PRODUCT_UI_REQUEST'>\n<P Name='ProductVersion' "
                "Value='%s'/>\n<P Name='ProductLanguage' Value='%s'/>\n<P Name='Filename' Value='%s'/>\n<P "
                "Name='MenuVersion' Value='%s'/>\n</MSG>\n</Document>\n",
                xmlEscape(kw).c_str(), xmlEscape(guid).c_str(), "SLF_PRODUCT_QUAV",
                "000000000000-00000000-0000-0000-0000", "2.0", xmlEscape(ver).c_str(),
                xmlEscape(langKw ? langKw : "").c_str(), "ProductUI.zip", xmlEscape(menu).c_str());
  AG_LOG(EN_LOG_DEBUG, func, doc.data(), 0);
  MsgbufDesc *out = static_cast<MsgbufDesc *>(*buf);
  rc = notice(out, kw, guid, doc.data());
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s", g_stragentmainPath.c_str(), "ProductUI.zip");
  if (rc == 0) rc = MR_sendFile(token, path, 2501, 1, out, 3);
  int result = 1;
  if (rc != 0) {
    const std::string t = std::string("Cannot send product profile[") + path + "] to server";
    AG_LOG(EN_LOG_INFO, func, t.c_str(), rc);
    result = 0;
  }
  AG_LOG(EN_LOG_DEBUG, func, rc == 0 ? "EN_SEND_PROFILE_SUCCESS" : "EN_SEND_PROFILE_ERROR", rc);
  return result;
}

// Returns 1 on every path, so a failure shows in the log and not in the result. The log is
// announced as a single part, number 1 of 1, with the agent's GUID as session id.
int sendDebugFile(_token_in *token) {
  const char *func = "sendDebugFile";
  CHxlMsgBuf buf;
  int rc = buf(0);
  if (rc != 0) {
    AG_LOG(EN_LOG_FATAL, func, "cannot alloc messagebuf", rc);
    return 1;
  }
  const std::string name = logFileName(), guid = cfgText("ENTITY_guid");
  int32_t type = 0, lang = 0;
  char ver[256] = "", serial[256] = "", setup[256] = "";
  if ((rc = statusInfo(func, type, ver, lang, serial, setup)) != 0) return 1;
  char line[512];
  std::snprintf(line, sizeof line, "Get Status Info[ProductName=%d, ProductVersion=%s, SerialNumber=%s, SetupTime=%s]",
                type, ver, serial, setup);
  AG_LOG(EN_LOG_DEBUG, func, line, rc);
  const std::string kw = productKeyword(type);
  std::string doc = documentHead(kw, guid);
  doc += "<MSG Type='MU_DEBUG_LOG_FILE_NOTIFICATION_REQUEST'>\n<P Name='TargetGroup' Value='Agent'/>\n"
         "<P Name='Total' Value='1'/>\n<P Name='SequenceNumber' Value='1'/>\n";
  doc += "<P Name='DebugLogSessionID' Value='" + xmlEscape(guid) + "'/>\n";
  doc += "<P Name='Filename' Value='" + xmlEscape(name) + "'/>\n</MSG>\n</Document>\n";
  // Keeps the text and its NUL within the 40,960 bytes used for documents.
  if (doc.size() >= kDocBuf) doc.resize(kDocBuf - 1);
  AG_LOG(EN_LOG_DEBUG, func, doc.c_str(), 0);
  MsgbufDesc *out = static_cast<MsgbufDesc *>(*buf);
  rc = notice(out, kw, guid, doc);
  if (rc == 0) rc = MR_sendFile(token, EN_Logger_getLogPath(), 2503, 1, out, 3);
  if (rc != 0) AG_LOG(EN_LOG_INFO, func, "Cannot send debug log file to server", rc);
  return 1;
}

// The command tracking log of an upload.
void uploadTracking(bool profile, int32_t type, const char *ver, int32_t lang, const std::string &tracking,
                    const char *status) {
  char host[1024];
  // With the zero fill and one byte held back the name is ended even if gethostname had to cut it.
  std::memset(host, 0, sizeof host);
  gethostname(host, sizeof host - 1);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[80];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %X", &tm);
  // localtime_r is not required to set timezone, so tzset must run before it is read.
  tzset();
  // Minutes for both logs: one field, one unit.
  const long zone = timezone / 60;
  std::string desc = "send debug log";
  if (profile) {
    char *v = nullptr;
    desc = EN_getConfigData("ENTITY_SendPrfileString", &v) == 0 && v ? v : "send profile";
  }
  EN_sendTrackIDLog(type, host, ver, 5, lang, 1, 10, stamp, static_cast<int>(zone), tm.tm_isdst > 0 ? 1 : 0, nullptr,
                    10, 0x04000001, desc.c_str(), tracking.c_str(),
                    profile ? "EN_CMD_GET_PRODUCT_PROFILE_REQUEST" : "MU_CMD_GET_DEBUG_LOG_REQUEST", status);
}

// Shared path of both uploads: check and parse, answer, wait, get a token, send the file, report
// by tracking id. The waits happen in the handler's own thread, which keeps one of the receive
// loop's 25 units for all that time.
int upload(en_message_t *msg, const Command &cmd, bool profile) {
  const char *func = cmd.func;
  CHxlMsgBuf reply;
  std::vector<char> doc;
  std::string shown;
  Collected c;
  int32_t unused = 0;
  if (!parseCommand(msg, cmd, reply, doc, shown, c, unused)) return 0;
  const std::string guid = cfgText("ENTITY_guid");
  int32_t type = 0, lang = 0;
  char ver[256] = "", serial[256] = "", setup[256] = "";
  // Asked for before the answer, since the acknowledgement carries the product keyword. If it
  // fails the request ends here without an acknowledgement.
  const int st = statusInfo(func, type, ver, lang, serial, setup);
  if (st != 0) return 0;
  char line[512];
  std::snprintf(line, sizeof line, "Get Status Info[ProductName=%d, ProductVersion=%s, SerialNumber=%s, SetupTime=%s]",
                type, ver, serial, setup);
  AG_LOG(EN_LOG_DEBUG, func, line, st);
  acknowledge(msg, cmd, reply, productKeyword(type), guid, "Cannot MR_reply() to sender");
  // The answer is already out, so the server does not wait along with this thread.
  sleep(boundedWait(c.waitingTime));
  if (!profile) {
    // The level goes up first and the thread then waits for Duration, so that the log to be sent
    // holds detailed lines from that span.
    EN_Logger_setLogLevel(EN_LOG_DEBUG);
    sleep(boundedWait(atoi(c.get("Duration").c_str())));
  }
  // Starts as a failure, so a query that returns without filling it in is not taken for a success.
  // Both the call and the server's result must be 0.
  int32_t result = -1;
  CHxlTknBuf token;
  _token_in *t = nullptr;
  const int rc = MR_queryToken(dmHost().c_str(), "SLF_PRODUCT_QUAV", 90, &result, &t);
  token.set(t);
  if (rc != 0 || result != 0) {
    char err[1024];
    std::snprintf(err, sizeof err,
                  profile ? "MR_queryToken(QUAV_SC_ID) failed, cannot send profile. ret=[%d]. result_code=[%d]"
                          : "MR_queryToken(QUAV_SC_ID) failed,ret=[%d]. result_code=[%d]",
                  rc, result);
    AG_LOG(EN_LOG_FATAL, func, err, rc);
    return 0;
  }
  const char *status = "CTS_Success";
  if (profile) status = sendProductProfile(t) == 1 ? "CTS_Success" : "CTS_Failure";
  else sendDebugFile(t);
  uploadTracking(profile, type, ver, lang, c.get(T), status);
  return 1;
}

}  // namespace

extern "C" int dealUploadProfileRequest(en_message_t *msg) {
  static const Command c{"dealUploadProfileRequest", "EN_CMD_GET_PRODUCT_PROFILE_REQUEST",
                         "SC_CMD_GET_PRODUCT_PROFILE_REPLY", 1212, 0, 0, {W, T}, Extra::None};
  return upload(msg, c, true);
}

// Besides the waiting time it accepts Duration, the number of seconds to collect debug lines
// before the file is sent.
extern "C" int dealGetDebugFileRequest(en_message_t *msg) {
  static const Command c{"dealGetDebugFileRequest", "MU_CMD_GET_DEBUG_LOG_REQUEST", "SC_CMD_GET_DEBUG_LOG_REPLY", 1054,
                         5, 5, {W, "Duration", T}, Extra::None};
  return upload(msg, c, false);
}

namespace {

// Failure notices in a row for one file and one destination.
std::mutex g_resendMutex;
// Shared by the handler threads, hence the mutex. The key is the file path, a line feed and the
// token text, so the same file sent to two destinations is counted twice.
std::map<std::string, int> g_resends;

// Counts the failure and then compares: with the default of 3 the first three notices each allow
// another try and the fourth does not. A configured 0 turns resending off.
bool mayResend(const std::string &key) {
  std::lock_guard<std::mutex> lk(g_resendMutex);
  return ++g_resends[key] <= cfgNumber("ENTITY_max_file_resend", 3);
}

// Dropping the count after a success makes the limit apply to failures in a row, not to the total
// over the agent's life.
void sentWell(const std::string &key) {
  std::lock_guard<std::mutex> lk(g_resendMutex);
  g_resends.erase(key);
}

}  // namespace

// The fields must be read in the order they were sent: status, path, token text. A status of 0
// clears the count; another one sends the file again, built anew, to the token from the notice.
// The result is 0 for a malformed notice or a token that can't be read.
extern "C" int dealFileSentResultNotify(en_message_t *msg) {
  const char *func = "dealFileSentResultNotify";
  int32_t status = 0;
  char *path = nullptr, *tokenText = nullptr;
  if (NBX_getBufInt4(&status, msg->recv_buf) != 0 || NBX_getBufString(&path, msg->recv_buf) != 0 ||
      NBX_getBufString(&tokenText, msg->recv_buf) != 0) {
    AG_LOG(EN_LOG_INFO, func, "request message format error", 0);
    vx_mp_free(path);
    vx_mp_free(tokenText);
    return 0;
  }
  char line[1024];
  int result = 1;
  const std::string key = std::string(path) + "\n" + tokenText;
  if (status == 0) {
    std::snprintf(line, sizeof line, "previous (%s) file sent success", path);
    AG_LOG(EN_LOG_DEBUG, func, line, 0);
    sentWell(key);
  } else if (!mayResend(key)) {
    std::snprintf(line, sizeof line, "previous (%s) file sent error, not sent again", path);
    AG_LOG(EN_LOG_INFO, func, line, status);
  } else {
    std::snprintf(line, sizeof line, "previous (%s) file sent error, try to resend", path);
    AG_LOG(EN_LOG_DEBUG, func, line, status);
    CHxlTknBuf token;
    _token_in *t = nullptr;
    if (MR_Str2Token(tokenText, &t) != 0 || !t) {
      AG_LOG(EN_LOG_DEBUG, func, "cannot translate token string to correct token format", 0);
      result = 0;
    } else {
      token.set(t);
      // The debug log is recognized by its full current path, the profile by its file name
      // anywhere in the path. Any other file is logged and not sent again.
      if (std::strcmp(path, EN_Logger_getLogPath()) == 0) {
        sendDebugFile(t);
      } else if (std::strstr(path, "ProductUI.zip")) {
        sendProductProfile(t);
      } else {
        std::snprintf(line, sizeof line, "unknown file result (%s)", path);
        AG_LOG(EN_LOG_INFO, func, line, 0);
      }
    }
  }
  vx_mp_free(path);
  vx_mp_free(tokenText);
  return result;
}

// The adapter is asked even when no data id could be read, then with an empty one. Its result goes
// to the log, and the server gets whatever document and blob it supplied.
extern "C" int dealGetDataRequest(en_message_t *msg) {
  const char *func = "dealGetDataRequest";
  CHxlMsgBuf reply;
  if (!commonStart(msg, func, reply, 0)) return 0;
  int32_t type = 0;
  std::string kw, guid;
  productAndGuid(func, type, kw, guid);
  std::string dataId;
  EN_CopyDataIDFromMsgBuf(msg->recv_buf, dataId);
  uint32_t len = 0;
  char *replyDoc = nullptr, *blob = nullptr;
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_getData_Request]", 0);
  const int rc = EN_getData_Request(dataId.c_str(), &len, &replyDoc, &blob);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_getData_Request]", rc);
  // Missing parts become an empty text and a length of 0, so the length in the reply always
  // matches the blob sent with it.
  const int sent = EN_SendPLGetDataMsgReply(msg->handle, kw, guid, replyDoc ? replyDoc : "", dataId,
                                            blob ? len : 0, reinterpret_cast<const unsigned char *>(blob));
  if (sent != 0) AG_LOG(EN_LOG_INFO, func, "Can not MR_reply() to sender", sent);
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_freeBuf]", 0);
  // Both buffers came from the adapter and go back through its own release call. That must come
  // after the reply, which copies from them.
  if (replyDoc) EN_freeBuf(replyDoc);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_freeBuf]", 0);
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_freeBuf]", 0);
  if (blob) EN_freeBuf(blob);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_freeBuf]", 0);
  return 1;
}

// The server gets its answer, with code 0, before the adapter sees the data; the adapter's result
// is logged afterwards. The blob is held by a local, so the adapter must copy what it wants to
// keep.
extern "C" int dealSetDataRequest(en_message_t *msg) {
  const char *func = "dealSetDataRequest";
  CHxlMsgBuf reply;
  if (!commonStart(msg, func, reply, 0)) return 0;
  int32_t type = 0;
  std::string kw, guid;
  productAndGuid(func, type, kw, guid);
  std::string dataId, xml;
  uint32_t len = 0;
  OS::CAutoPtr<unsigned char> blob;
  const int got = EN_CopyBlobFromMsgBuf(msg->recv_buf, dataId, xml, len, blob);
  // A blob that was not taken has no length either.
  if (!blob.get()) len = 0;
  char line[1024];
  std::snprintf(line, sizeof line, "Request Message from PL[%s].[Blob length=%u]", xml.c_str(), len);
  AG_LOG(EN_LOG_INFO, func, line, got);
  std::string answer;
  const int sent = EN_SendPLSetDataMsgReply(msg->handle, kw, guid, answer, 0);
  if (sent != 0) AG_LOG(EN_LOG_INFO, func, "Can not MR_reply() to sender", sent);
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_setData_Request]", 0);
  const int rc = EN_setData_Request(dataId.c_str(), len, xml.c_str(), reinterpret_cast<const char *>(blob.get()));
  std::snprintf(line, sizeof line,
                "[After product api:EN_setData_Request(pszDataIDBuf=%ld,uiRequestBufLen=%u,pszRequestXml=%ld,"
                "apRequestDataBlob=%ld)].",
                reinterpret_cast<long>(dataId.c_str()), len, reinterpret_cast<long>(xml.c_str()),
                reinterpret_cast<long>(blob.get()));
  AG_LOG(EN_LOG_INFO, func, line, rc);
  return 1;
}

extern "C" int dealHandleGenericCommandRequest(en_message_t *msg) {
  const char *func = "dealHandleGenericCommandRequest";
  CHxlMsgBuf reply;
  if (!commonStart(msg, func, reply, 0)) return 0;
  int32_t type = 0;
  std::string kw, guid;
  productAndGuid(func, type, kw, guid);
  std::string answer;
  // Sent before the document is read, so a document that turns out unreadable is recorded in the
  // log and causes no second reply.
  const int sent = EN_SendGenericCommandReply(msg->handle, kw, guid, answer);
  if (sent != 0) AG_LOG(EN_LOG_INFO, func, "Can not MR_reply() to sender", sent);
  std::vector<char> doc;
  if (commandDocument(msg, doc) != 0) {
    AG_LOG(EN_LOG_INFO, func, "request message format error", 0);
    return 0;
  }
  AG_LOG(EN_LOG_DEBUG, func, "Before EN_handleGenericCommand", 0);
  // The log gets the masked copy, the adapter the real text.
  AG_LOG(EN_LOG_DEBUG, func, EN_maskSecrets(doc.data()).c_str(), 0);
  EN_handleGenericCommand(doc.data());
  AG_LOG(EN_LOG_DEBUG, func, "After EN_handleGenericCommand", 0);
  return 1;
}

namespace {

// Unlike the generic command it goes on when the document can't be read: the adapter then gets an
// empty text and a waiting time of 0. The server is answered with 0 before the adapter is called.
int redAlert(en_message_t *msg, bool start) {
  const char *func = start ? "dealHandleStartRedAlert" : "dealHandleStopRedAlert";
  AG_LOG(EN_LOG_INFO, func, "step in.", 0);
  CHxlMsgBuf reply;
  if (!commonStart(msg, func, reply, 0)) return 0;
  int32_t type = 0;
  std::string kw, guid;
  productAndGuid(func, type, kw, guid);
  std::vector<char> doc;
  const bool got = commandDocument(msg, doc) == 0;
  // A failed read may have left part of a text behind, so the area is cleared again.
  if (!got) doc.assign(kDocBuf, 0);
  AG_LOG(EN_LOG_INFO, func, ("Received command XML string" + EN_maskSecrets(doc.data())).c_str(), 0);
  int waiting = 0;
  wchar_t wbuf[128];
  std::memset(wbuf, 0, sizeof wbuf);
  if (got) {
    unsigned int cap = 128;
    EN_LookUpParameter(doc.data(), L"WaitingTime", wbuf, &cap);
    wbuf[127] = 0;
  }
  // A missing or unreadable waiting time counts as no wait. The buffer was zeroed above, so there
  // is a valid text to convert even if the lookup was skipped.
  if (EN_watoi(wbuf, &waiting) != 0) waiting = 0;
  const int sent = start ? EN_SendPLStartRedAlertReply(msg->handle, kw, guid, 0)
                         : EN_SendPLStopRedAlertReply(msg->handle, kw, guid, 0);
  if (sent != 0) AG_LOG(EN_LOG_INFO, func, "Can not MR_reply() to sender", sent);
  AG_LOG(EN_LOG_INFO, func, start ? "[Before product api:EN_startRedAlert]" : "[Before product api:EN_stopRedAlert]", 0);
  const int rc = start ? EN_startRedAlert(waiting, doc.data()) : EN_stopRedAlert(waiting, doc.data());
  AG_LOG(EN_LOG_INFO, func, start ? "[After product api:EN_startRedAlert]" : "[After product api:EN_stopRedAlert]", rc);
  AG_LOG(EN_LOG_INFO, func, "step out.", 0);
  return 1;
}

// The reply of a marshalled request: one signed 32-bit 0.
void replyZero(en_message_t *msg, CHxlMsgBuf &reply, uint16_t type, uint16_t security) {
  MsgbufDesc *out = static_cast<MsgbufDesc *>(*reply);
  if (NBX_putBufInt4(0, out) == 0) MR_reply(msg->handle, type, 1, out, 1, security);
}

// Handlers that call this return without a reply when the version is not 1.
bool versionOne(en_message_t *msg, const char *func) {
  if (msg->version == 1) return true;
  AG_LOG(EN_LOG_INFO, func, "wrong message version", msg->version);
  return false;
}

// The confirmation, type 5 for on and 7 for off, goes out before the level changes. A request of
// the wrong version changes nothing.
int debugSwitch(en_message_t *msg, bool on) {
  const char *func = on ? "dealHandleTurnOnDebugRequest" : "dealHandleTurnOffDebugRequest";
  AG_LOG(EN_LOG_INFO, func, "step in.", 0);
  CHxlMsgBuf reply;
  if (!commonStart(msg, func, reply, 2)) return 0;
  if (!versionOne(msg, func)) return 0;
  replyZero(msg, reply, on ? 5 : 7, 2);
  AG_LOG(EN_LOG_INFO, func, "[Before EN_Logger_setLogLevel]", 0);
  EN_Logger_setLogLevel(on ? EN_LOG_DEBUG : -1);
  AG_LOG(EN_LOG_INFO, func, "[After EN_Logger_setLogLevel]", 0);
  AG_LOG(EN_LOG_INFO, func, "step out.", 0);
  return 1;
}

}  // namespace

extern "C" int dealHandleStartRedAlert(en_message_t *msg) { return redAlert(msg, true); }
extern "C" int dealHandleStopRedAlert(en_message_t *msg) { return redAlert(msg, false); }
extern "C" int dealHandleTurnOnDebugRequest(en_message_t *msg) { return debugSwitch(msg, true); }
extern "C" int dealHandleTurnOffDebugRequest(en_message_t *msg) { return debugSwitch(msg, false); }

// Replies first and then tells the adapter about the change. Only after that is the service status
// read, so the update carries the new state: 100 for a status of 0, and 101 for the rest.
extern "C" int dealHandleDMEntityUpdateStatusRequest(en_message_t *msg) {
  const char *func = "dealHandleDMEntityUpdateStatusRequest";
  AG_LOG(EN_LOG_INFO, func, "step in.", 0);
  CHxlMsgBuf reply;
  if (!commonStart(msg, func, reply, 2)) return 0;
  if (!versionOne(msg, func)) return 0;
  replyZero(msg, reply, 678, 2);
  AG_LOG(EN_LOG_INFO, func, "[Before product api:EN_entityStatuChanged]", 0);
  EN_entityStatuChanged();
  g_service_status = EN_getProductServiceStatus();
  const std::string guid = cfgText("ENTITY_guid");
  EN_EntityStatusUpdate(guid.c_str(), g_service_status == 0 ? 100 : 101);
  AG_LOG(EN_LOG_INFO, func, "[After product api:EN_entityStatuChanged]", 0);
  AG_LOG(EN_LOG_INFO, func, "step out.", 0);
  return 1;
}

// A notice, so no reply is sent. The result is 0 when the check or the reading fails, and 1
// otherwise, even if the notice did not concern this agent's host.
extern "C" int dealServerHostIDChangeNotify(en_message_t *msg) {
  const char *func = "dealServerHostIDChangeNotify";
  if (EN_checkSecurityLevel(msg->security, 2, EN_LOG_INFO) != 0) return 0;
  char *before = nullptr, *after = nullptr;
  if (NBX_getBufString(&before, msg->recv_buf) != 0 || NBX_getBufString(&after, msg->recv_buf) != 0) {
    vx_mp_free(before);
    vx_mp_free(after);
    return 0;
  }
  bool changed = false;
  {
    // Only a well-formed host id that fits replaces the agent's; every copy
    // changes together, so no library asks the old host afterwards.
    std::lock_guard<std::mutex> lk(g_dmhost_mutex);
    // The old id must be the host in use now, so a late or repeated notice can't undo a newer
    // change. The length test leaves room for the NUL, so at most 1023 characters are accepted.
    if (std::strcmp(before, DM_host) == 0 && std::strlen(after) < sizeof DM_host && HXL_isHostID(after) == 1) {
      std::snprintf(DM_host, sizeof DM_host, "%s", after);
      EN_SENDLOG_setDMhost(DM_host);
      EN_utility_setDMhost(DM_host);
      changed = true;
    }
  }
  // The wait and the queries run after the lock is released; holding it through the delay, 30
  // seconds by default, would block each thread that calls dmHost.
  if (changed) {
    sleep(static_cast<unsigned>(cfgNumber("ENTITY_hostid_change_delay", 30)));
    EN_SENDLOG_queryKORVA();
    EN_utility_queryKORVA();
    AG_LOG(EN_LOG_DEBUG, func, "change server hostid", 0);
  }
  vx_mp_free(before);
  vx_mp_free(after);
  return 1;
}

// Every outcome is answered with type 6008: -1 with a reason when no handler is registered or the
// security check fails, else 0. The handler is looked up before the security check, so without one
// the answer is the same at any level. The handler runs after the reply, and it runs even if the
// reply failed.
extern "C" int dealHandleGLTCleanResultRequest(en_message_t *msg) {
  const char *func = "dealHandleGLTCleanResultRequest";
  AG_LOG(EN_LOG_INFO, func, "before calling EN_getProductName", 0);
  int32_t type = 0;
  EN_getProductName(&type);
  AG_LOG(EN_LOG_INFO, func, "after calling EN_getProductName", type);
  AG_LOG(EN_LOG_INFO, func, "step in.", 0);
  const NBXMsgOption opt{6008, 1, 1, 5};
  EN_GLTCleanResultHandler handler = EN_getGLTCleanResultRequestHandler();
  if (!handler) {
    AG_LOG(EN_LOG_DEBUG, func, "No handler for GLTCleanResultRequest", 0);
    EN_simpleXMLReply(type, &opt, 6008, -1, L"Service not provided", msg->handle);
    return 0;
  }
  if (EN_checkSecurityLevel(msg->security, 5, EN_LOG_INFO) != 0) {
    EN_simpleXMLReply(type, &opt, 6008, -1, L"Unexpected security level", msg->handle);
    return 0;
  }
  const int rc = EN_simpleXMLReply(type, &opt, 6008, 0, nullptr, msg->handle);
  if (rc != 0) AG_LOG(EN_LOG_FATAL, func, "Cannot reply to KORVA, -100 will appear in KORVA", rc);
  AG_LOG(EN_LOG_INFO, func, "[Before EN_GLTCleanResultReply]", 0);
  handler(msg, 0);
  AG_LOG(EN_LOG_INFO, func, "[After EN_GLTCleanResultReply]", 0);
  AG_LOG(EN_LOG_INFO, func, "step out.", 0);
  return 1;
}
