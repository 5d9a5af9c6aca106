// The flat send-log interface over the log builder and the handle senders.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <string>

#include "entconf.h"
#include "entholders.h"
#include "entlogdoc.h"
#include "entlogger.h"
#include "entsendlog.h"
#include "entthread.h"
#include "entutil.h"
#include "keywords.h"
#include "nbx/vx_mem.h"

// Takes log fields as plain C values, fills a temporary handle with them and passes it to the
// handle sender for that kind of log, whose code goes back to the caller. EN_sendGenericLog works
// differently: it wraps a ready document in a message buffer, sends it through MR_request and
// checks the reply itself. For that it needs a server token, which is kept in KORVA_token under
// token_lock, fetched on first need and fetched again after a destination error. The host must
// therefore be set before the first generic send.
#define LOG(level, msg, code) EN_Logger(level, __FILE__, __LINE__, __func__, msg, code)

namespace {

// Owned here and null until a query has delivered a token. Requests work on a copy made by
// copyToken, so a refresh can free this one while a request is still running.
_token_in *KORVA_token = nullptr;
// Room for 1023 characters and the terminator; EN_SENDLOG_queryKORVA hands it to MR_queryToken.
char DM_host[1024] = "";
int MAX_SECURITY_LEVEL = 5;
// Guards KORVA_token. It is ready without a run-time setup, and it is not recursive, so code that
// holds it must not call copyToken or EN_SENDLOG_queryKORVA.
pthread_mutex_t token_lock = PTHREAD_MUTEX_INITIALIZER;

// A narrow text as a wide one of the current locale; null for a null,
// empty or unconvertible text (the builder then leaves the value out).
struct Wide {
  explicit Wide(const char *s) {
    if (s == nullptr || *s == '\0') return;
    // With a null target mbstowcs only counts: the result is the number of wide characters without
    // the terminator, or (size_t)-1 when the bytes are not valid in the current locale.
    size_t n = mbstowcs(nullptr, s, 0);
    if (n == static_cast<size_t>(-1)) return;
    // One element more than counted, so that the second pass also has room to write the
    // terminator. A text of 5 characters gets 6 elements.
    p.reset(new wchar_t[n + 1]);
    mbstowcs(p.get(), s, n + 1);
  }
  // Lets an object be passed straight to the builders and tested for null. The pointer is only
  // lent and dies with the object, so the senders keep their conversions in named locals.
  operator const wchar_t *() const { return p.get(); }
  std::unique_ptr<wchar_t[]> p;
};

// Writes the entry line when constructed and the exit line through out(). A return that bypasses
// out() leaves no exit line in the log, so the public senders wrap their results in it. The stored
// name pointer stays valid because __func__ is a static array.
struct Call {
  explicit Call(const char *fn) : fn_(fn) {
    EN_Logger(EN_LOG_INFO, __FILE__, __LINE__, fn_, "Call-in for 2.1 send log api.", 0);
  }
  // Hands the code back unchanged, so it can sit inside a return statement.
  int out(int r) {
    EN_Logger(EN_LOG_INFO, __FILE__, __LINE__, fn_, "Call-out for 2.1 send log api.", r);
    return r;
  }
  const char *fn_;
};

// Owns one log handle for the length of a call and frees it on each way out. Creation can fail, so
// h must be tested before use. Do not copy an object of this type, since both copies would free
// the same handle.
struct Handle {
  explicit Handle(int code) : h(EN_CreateHandler(code)) {}
  ~Handle() {
    if (h) EN_FreeHandler(h);
  }
  __plgl_handle *h;
};

// A private copy of this library's token, made under its lock.
int copyToken(_token_in **out) {
  *out = nullptr;
  // Held until the function returns, so a refresh cannot free the token while it is being turned
  // into text.
  mtx_sentry lock(&token_lock);
  if (KORVA_token == nullptr) return -1;
  char *text = nullptr;
  // The copy is made by writing the token as text and parsing that text into a new token, which
  // shares nothing with the original and belongs to the caller.
  if (MR_Token2Str(KORVA_token, &text) != 0 || text == nullptr) return -1;
  int r = MR_Str2Token(text, out);
  // The text is only needed for the parse, so it is released before the result is looked at.
  vx_mp_free(text);
  return r == 0 ? 0 : -1;
}

}  // namespace

extern "C" void EN_SENDLOG_initial(void) {}
// Nothing that takes token_lock may run after this, which rules out both a query and a generic
// send.
extern "C" void EN_SENDLOG_destroy(void) { EN_mutex_destroy(&token_lock); }

// A null host leaves the earlier one in place, and a longer text is cut to 1023 characters. The
// token already held is not dropped, so the new host first matters at the next query.
extern "C" void EN_SENDLOG_setDMhost(const char *host) {
  if (host) snprintf(DM_host, sizeof DM_host, "%s", host);
}

extern "C" void EN_SENDLOG_setMaxSecurity(int level) { MAX_SECURITY_LEVEL = level; }

extern "C" int EN_SENDLOG_queryKORVA(void) {
  int ret = 0;
  int32_t result = 0;
  {
    // The inner block ends the lock before the results are logged. The query itself runs under it,
    // so copyToken waits until the new token is in place.
    mtx_sentry lock(&token_lock);
    if (KORVA_token) {
      MR_freeToken(KORVA_token);
      // Cleared before the query, so that a failed one does not leave a pointer to freed memory
      // behind. With no token stored, the next generic send runs the query again.
      KORVA_token = nullptr;
    }
    ret = MR_queryToken(DM_host, "SLF_PRODUCT_QUAV", 90, &result, &KORVA_token);
  }
  // There are two codes to check: the value returned by the call and the result it writes. Either
  // one being -533 gives -2207, so ret 0 with result -533 does too, while ret 0 with another
  // non-zero result falls through to the general -1 below. This test has to come first, or the
  // general one would swallow it.
  if (ret == -533 || result == -533) {
    LOG(EN_LOG_FATAL, "Entity be purged, force stop! Will re-register when next start", -533);
    return -2207;
  }
  if (ret != 0 || result != 0) {
    char line[128];
    snprintf(line, sizeof line, "MR_queryToken(QUAV_SC_ID) failed,ret=[%d]. result_code=[%d]", ret, result);
    LOG(EN_LOG_FATAL, line, ret);
    return -1;
  }
  LOG(EN_LOG_DEBUG, "refresh KORVA server token", 0);
  return 0;
}

extern "C" char *EN_SENDLOG_tranchar(char *dest, const char *src) {
  if (dest == nullptr) return dest;
  std::string t = __utility_tranchar(src);
  memcpy(dest, t.c_str(), t.size() + 1);
  return dest;
}

// Passes both arguments through, giving callers of this interface the same conversion that
// EN_sendGenericLog applies to its reply.
extern "C" int EN_SENDLOG_removeXMLHeader(char *dest, MsgbufDesc *reply) { return EN_removeXMLHeader(dest, reply); }

// Sends one ready document and waits for the answer. It returns -2201 for an unknown product, -1
// for a null document, -2202 when no usable token is at hand, -2203 when the request fails, -2204
// when the reply does not fit, -2205 when no buffer can be had, and 0 once the reply text is in
// replyDoc.
extern "C" int EN_sendGenericLog(int productCode, uint16_t type, uint16_t replyType, uint16_t security,
                                 uint16_t replySecurity, const char *doc, char *replyDoc) {
  Call c(__func__);
  const char *kw = getIDString_ProductType(productCode);
  if (kw == nullptr) {
    LOG(EN_LOG_FATAL, "Cannot identify product", -2201);
    return c.out(-2201);
  }
  if (doc == nullptr) return c.out(-1);
  char *g = nullptr;
  // A missing guid is not an error: the source id is then an empty text and the log is sent all
  // the same.
  std::string srcId = EN_getConfigData("ENTITY_guid", &g) == 0 && g ? g : "";
  _token_in *server = nullptr;
  if (copyToken(&server) != 0) {
    // Reached when no token is stored yet or it could not be copied. One query is made and the
    // copy is tried once more; failure of either step ends the call.
    if (EN_SENDLOG_queryKORVA() != 0 || copyToken(&server) != 0) {
      LOG(EN_LOG_FATAL, "", -2202);
      return c.out(-2202);
    }
  }
  CHxlTknBuf dest;
  dest.set(server);
  CHxlMsgBuf req;
  // The 128 spare bytes cover what the other two lengths leave out: 4 for the size field, 3 for
  // the terminators and the product keyword. That leaves 121 characters for the keyword.
  if (req(static_cast<unsigned>(strlen(doc) + srcId.size() + 128)) != 0) {
    LOG(EN_LOG_FATAL, "NBX_allocMsgbuf() failed", -2205);
    return c.out(-2205);
  }
  // The document goes to the log only in the form EN_maskSecrets returns.
  LOG(EN_LOG_DEBUG, EN_maskSecrets(doc).c_str(), 0);
  EN_fillMsgToBuffer(req, kw, srcId.c_str(), doc);
  uint16_t rsec = 0, rtype = 0, rver = 0;
  MsgbufDesc *rb = nullptr;
  // The lock is not held here, because the request uses the private token copy. A slow server
  // therefore does not hold up other threads that need the token.
  int code = MR_request(static_cast<_token_in *>(*dest), type, 1, static_cast<MsgbufDesc *>(*req), 5, security, 300,
                        &rsec, &rtype, &rver, &rb);
  CHxlMsgBuf reply;
  // Handed to the holder before the code is examined, so none of the returns below has to deal
  // with the reply buffer.
  reply.set(rb);
  req.free();
  if (code == NBX_ERR_DESTINATION_ERROR) {
    // The token is refreshed for later calls, but this document is not sent again. The caller gets
    // -2202 and has to repeat the call, which then copies the new token.
    EN_SENDLOG_queryKORVA();
    return c.out(-2202);
  }
  // Gives the caller the same -2203 as other request failures; only the log level and text set the
  // off-hour case apart.
  if (code == NBX_ERR_HOST_OFFHOUR) {
    LOG(EN_LOG_DEBUG, "Entity in offhour, cannot send any log out", code);
    return c.out(-2203);
  }
  if (code != 0) {
    LOG(EN_LOG_INFO, "MR_request() failed", code);
    return c.out(-2203);
  }
  // From here on the server has answered. A -2204 says the reply could not be used, not that the
  // request failed to go out.
  if (rtype != replyType) {
    LOG(EN_LOG_INFO, "return message type error", rtype);
    return c.out(-2204);
  }
  const int maxSec = MAX_SECURITY_LEVEL;
  if ((replySecurity < maxSec && rsec != replySecurity) || (replySecurity > maxSec && rsec != maxSec)) {
    LOG(EN_LOG_INFO, "return message security level error", rsec);
    return c.out(-2204);
  }
  if (replyDoc == nullptr || rb == nullptr || EN_SENDLOG_removeXMLHeader(replyDoc, rb) != 0) {
    LOG(EN_LOG_INFO, "return message format error", -2204);
    return c.out(-2204);
  }
  return c.out(0);
}

// Builds the status log in three steps on one handle: the main record, one entry per engine, then
// the registration values. The send comes last because it works from what the handle holds by
// then.
extern "C" int EN_sendStatusLog(int productCode, const char *computerName, const char *productVersion,
                                int platformCode, int languageCode, const char *logTime, int timeZone,
                                int daylightSaving, int realtimeScan, const char *patternNumber, int totalVirusCount,
                                int unhandledVirusCount, const char *recordedSince, const char *serialNumber,
                                const char *setupTime, int engineCount, const EN_EngineEntry *engines) {
  Call c(__func__);
  Handle h(productCode);
  if (!h.h) return c.out(-1);
  Wide cn(computerName), pv(productVersion), lt(logTime), pn(patternNumber), rs(recordedSince), sn(serialNumber),
      st(setupTime);
  // The runs of null and -1 fill builder fields that this interface has no parameters for.
  EN_generateStatusLogEX(h.h, cn, pv, platformCode, languageCode, lt, timeZone, daylightSaving, realtimeScan, pn,
                         totalVirusCount, unhandledVirusCount, rs, nullptr, nullptr, nullptr, -1, -1, nullptr,
                         nullptr, nullptr, -1, nullptr, nullptr, nullptr, -1, nullptr, nullptr, nullptr);
  // A null array or a count of zero or less adds no engines.
  for (int i = 0; engines && i < engineCount; ++i) {
    const wchar_t *kw = wgetIDString_EngineType(engines[i].engineType);
    Wide ver(engines[i].engineVersion);
    // An engine with an unknown type or without a usable version is passed over, and the others
    // are still added.
    if (kw && ver) EN_AddEngineInfo(h.h, kw, ver, nullptr);
  }
  EN_AddRegistrationInfo(h.h, L"EI_SerialNumber", sn);
  EN_AddRegistrationInfo(h.h, L"EI_SetupTime", st);
  return c.out(EN_sendStatusLogWithHandle(h.h));
}

extern "C" int EN_sendEventLog(int productCode, const char *computerName, const char *productVersion,
                               int platformCode, int languageCode, int severityCode, int componentCode,
                               const char *logTime, int timeZone, int daylightSaving, const char *reasonCode,
                               int reasonCodeSource, int eventType, const char *errorDescription) {
  Call c(__func__);
  Handle h(productCode);
  if (!h.h) return c.out(-1);
  Wide cn(computerName), pv(productVersion), lt(logTime), rc(reasonCode), ed(errorDescription);
  // Severity and component come before the time in this interface but after daylightSaving in the
  // builder. They are plain ints like their neighbours, so a swapped pair would compile without
  // complaint.
  EN_generateEventLogEX(h.h, cn, pv, platformCode, languageCode, lt, timeZone, daylightSaving, severityCode,
                        componentCode, rc, reasonCodeSource, eventType, ed, nullptr, nullptr);
  return c.out(EN_sendEventLogWithHandle(h.h));
}

// Works like EN_sendEventLog, with three more texts: the tracking id, the original message and the
// command status code. It uses the tracking builder and the tracking sender, which have to be
// changed as a pair.
extern "C" int EN_sendTrackIDLog(int productCode, const char *computerName, const char *productVersion,
                                 int platformCode, int languageCode, int severityCode, int componentCode,
                                 const char *logTime, int timeZone, int daylightSaving, const char *reasonCode,
                                 int reasonCodeSource, int eventType, const char *errorDescription,
                                 const char *trackingID, const char *originalMessage, const char *commandStatusCode) {
  Call c(__func__);
  Handle h(productCode);
  if (!h.h) return c.out(-1);
  Wide cn(computerName), pv(productVersion), lt(logTime), rc(reasonCode), ed(errorDescription), ti(trackingID),
      om(originalMessage), cs(commandStatusCode);
  EN_generateEventTrackingLogEX(h.h, cn, pv, platformCode, languageCode, lt, timeZone, daylightSaving, severityCode,
                                componentCode, rc, reasonCodeSource, eventType, ed, ti, om, cs, nullptr, nullptr);
  return c.out(EN_sendEventTrackingLogWithHandle(h.h));
}

namespace {
// Fills a handle that the caller created and will send. Keeping the long builder call in one place
// means that the plain, filter, mail, directory and file logs share one argument order.
int virusLog(__plgl_handle *h, const char *computerName, const char *productVersion, int platformCode,
             int languageCode, int severityCode, int componentCode, const char *logTime, int timeZone,
             int daylightSaving, const char *reasonCode, int reasonCodeSource, int functionCode, int virusLogType,
             const char *virusName, int moreThanOne, int firstAction, int firstResult, int secondAction,
             int secondResult, const char *fileName, const char *filePath, const char *fileInCompressed,
             const char *infectionSource, const char *infectionDestination, int engineType,
             const char *engineVersion, const char *patternNumber) {
  Wide cn(computerName), pv(productVersion), lt(logTime), rc(reasonCode), vn(virusName), fn(fileName), fp(filePath),
      fc(fileInCompressed), is(infectionSource), id(infectionDestination), ev(engineVersion), pn(patternNumber);
  // The time group moves ahead of severity and component here, as in the event log. The last two
  // builder arguments have no counterpart in this interface and stay null.
  return EN_generateVirusLogEX(h, cn, pv, platformCode, languageCode, lt, timeZone, daylightSaving, severityCode,
                               componentCode, rc, reasonCodeSource, functionCode, virusLogType, vn, moreThanOne,
                               firstAction, firstResult, secondAction, secondResult, fn, fp, fc, is, id, engineType,
                               ev, pn, nullptr, nullptr);
}
}  // namespace

extern "C" int EN_sendVirusLog(int productCode, const char *computerName, const char *productVersion,
                               int platformCode, int languageCode, int severityCode, int componentCode,
                               const char *logTime, int timeZone, int daylightSaving, const char *reasonCode,
                               int reasonCodeSource, int functionCode, int virusLogType, const char *virusName,
                               int moreThanOne, int firstAction, int firstResult, int secondAction, int secondResult,
                               const char *fileName, const char *filePath, const char *fileInCompressed,
                               const char *infectionSource, const char *infectionDestination, int engineType,
                               const char *engineVersion, const char *patternNumber) {
  Call c(__func__);
  Handle h(productCode);
  if (!h.h) return c.out(-1);
  virusLog(h.h, computerName, productVersion, platformCode, languageCode, severityCode, componentCode, logTime,
           timeZone, daylightSaving, reasonCode, reasonCodeSource, functionCode, virusLogType, virusName, moreThanOne,
           firstAction, firstResult, secondAction, secondResult, fileName, filePath, fileInCompressed,
           infectionSource, infectionDestination, engineType, engineVersion, patternNumber);
  return c.out(EN_sendVirusLogWithHandle(h.h));
}

// A filter log is a virus log in other clothes: the policy item takes the place of the virus name,
// and the log type is fixed at 4.
extern "C" int EN_sendFilterLog(int productCode, const char *computerName, const char *productVersion,
                                int platformCode, int languageCode, int severityCode, int componentCode,
                                const char *logTime, int timeZone, int daylightSaving, const char *policyItem,
                                const char *policyContent, int moreThanOne, int firstAction, int firstResult,
                                const char *fileName, const char *filePath, const char *fileInCompressed,
                                const char *infectionSource, const char *infectionDestination) {
  Call c(__func__);
  Handle h(productCode);
  if (!h.h) return c.out(-1);
  // Values a filter log does not have are passed as null or 0: the reason code, its source, the
  // function code, the second action and result, and the engine details.
  virusLog(h.h, computerName, productVersion, platformCode, languageCode, severityCode, componentCode, logTime,
           timeZone, daylightSaving, nullptr, 0, 0, 4, policyItem, moreThanOne, firstAction, firstResult, 0, 0,
           fileName, filePath, fileInCompressed, infectionSource, infectionDestination, 0, nullptr, nullptr);
  Wide pc(policyContent);
  // The policy content has no slot in the builder call, so it is added as a named parameter,
  // before the send.
  EN_AddLogParameter(h.h, L"VLF_PolicyContent", pc);
  return c.out(EN_sendVirusLogWithHandle(h.h));
}

namespace {
// A virus log with the parameters of its kind added after the builder's.
int virusKind(int productCode, const char *const base[], const int nums[], const wchar_t *const names[],
              const char *const extra[], int extraCount) {
  Handle h(productCode);
  if (!h.h) return -1;
  // The indexes are a contract with VIRUS_BASE: base holds 12 texts and nums 15 numbers, each in
  // the order listed there. For instance base[2] is the log time and nums[14] the engine type.
  // Moving an entry in one place without the other puts values into the wrong fields with no
  // compile error.
  virusLog(h.h, base[0], base[1], nums[0], nums[1], nums[2], nums[3], base[2], nums[4], nums[5], base[3], nums[6],
           nums[7], nums[8], base[4], nums[9], nums[10], nums[11], nums[12], nums[13], base[5], base[6], base[7],
           base[8], base[9], nums[14], base[10], base[11]);
  // names[i] belongs to extra[i], and extraCount must not exceed the length of either array. A
  // null or empty text is still passed on, as a null value.
  for (int i = 0; i < extraCount; ++i) {
    Wide v(extra[i]);
    EN_AddLogParameter(h.h, names[i], v);
  }
  return EN_sendVirusLogWithHandle(h.h);
}
}  // namespace

// The parameters common to the mail, directory and file senders. VIRUS_BASE picks them up by name,
// so a renamed parameter has to be changed in both macros.
#define VIRUS_ARGS                                                                                                 \
  int productCode, const char *computerName, const char *productVersion, int platformCode, int languageCode,      \
      int severityCode, int componentCode, const char *logTime, int timeZone, int daylightSaving,                 \
      const char *reasonCode, int reasonCodeSource, int functionCode, int virusLogType, const char *virusName,     \
      int moreThanOne, int firstAction, int firstResult, int secondAction, int secondResult, const char *fileName, \
      const char *filePath, const char *fileInCompressed, const char *infectionSource,                             \
      const char *infectionDestination, int engineType, const char *engineVersion, const char *patternNumber
// Declares the local arrays base and nums that virusKind reads by index. The macro already ends
// with a semicolon, which is why its uses have none.
#define VIRUS_BASE                                                                                                \
  const char *const base[] = {computerName,    productVersion,  logTime,         reasonCode,                     \
                              virusName,       fileName,        filePath,        fileInCompressed,               \
                              infectionSource, infectionDestination, engineVersion, patternNumber};              \
  const int nums[] = {platformCode,  languageCode, severityCode, componentCode, timeZone,                         \
                      daylightSaving, reasonCodeSource, functionCode, virusLogType, moreThanOne,                  \
                      firstAction,   firstResult,  secondAction, secondResult,  engineType};

extern "C" int EN_sendMailVirusLog(VIRUS_ARGS, const char *protocol, const char *subject, const char *deliverTime,
                                   const char *storageGroup, const char *databaseName, const char *folderName,
                                   const char *messageId) {
  Call c(__func__);
  VIRUS_BASE
  const wchar_t *const names[] = {L"MVL_Protocol",     L"MVL_Subject",      L"MVL_DeliverTime", L"MVL_StorageGroup",
                                  L"MVL_DataBaseName", L"MVL_FolderName",   L"MVL_MessageID"};
  // Same order as names above, and the count of 7 passed below has to follow any change to the two
  // lists.
  const char *const extra[] = {protocol, subject, deliverTime, storageGroup, databaseName, folderName, messageId};
  return c.out(virusKind(productCode, base, nums, names, extra, 7));
}

extern "C" int EN_sendDirectoryVirusLog(VIRUS_ARGS, const char *clientIp, const char *resultCode) {
  Call c(__func__);
  VIRUS_BASE
  const wchar_t *const names[] = {L"DVL_ClientIPAddress", L"DVL_ResultCode"};
  // Two entries matching the two names above; virusKind is told the count separately.
  const char *const extra[] = {clientIp, resultCode};
  return c.out(virusKind(productCode, base, nums, names, extra, 2));
}

extern "C" int EN_sendFileVirusLog(VIRUS_ARGS, const char *infectTarget, const char *loginUser) {
  Call c(__func__);
  VIRUS_BASE
  const wchar_t *const names[] = {L"FVL_InfectTarget", L"FVL_LoginUser"};
  // The target and the login user, in the order of their names above.
  const char *const extra[] = {infectTarget, loginUser};
  return c.out(virusKind(productCode, base, nums, names, extra, 2));
}

// Has its own builder and sender and does not pass through virusLog. Besides the usual head fields
// it carries the filter, the policy, the message and the quarantine area values.
extern "C" int EN_sendSecurityLog(int productCode, const char *computerName, const char *productVersion,
                                  int platformCode, int languageCode, int severityCode, int componentCode,
                                  const char *logTime, int timeZone, int daylightSaving, const char *reasonCode,
                                  int reasonCodeSource, int filterAction, int filterResult, int messageAction,
                                  const char *fileName, const char *sender, const char *recipient,
                                  const char *subject, const char *qAreaPath, const char *qAreaEntity,
                                  const char *policyName, const char *policyContent, int filterType,
                                  const char *filterName, const char *filterContent, const char *violation,
                                  const char *protocolName, int deliverySeconds, const char *mailId,
                                  const char *qAreaName) {
  Call c(__func__);
  Handle h(productCode);
  if (!h.h) return c.out(-1);
  Wide cn(computerName), pv(productVersion), lt(logTime), rc(reasonCode), fn(fileName), se(sender), re(recipient),
      su(subject), qp(qAreaPath), qe(qAreaEntity), pn(policyName), pc(policyContent), fi(filterName),
      fc(filterContent), vd(violation), pr(protocolName), mi(mailId), qn(qAreaName);
  // filterType sits between the policy and filter texts, and deliverySeconds between the protocol
  // and the mail id. The texts around them all have the same type, so their order must be checked
  // by eye against the builder.
  EN_generateSecurityLogEX(h.h, cn, pv, platformCode, languageCode, lt, timeZone, daylightSaving, severityCode,
                           componentCode, rc, reasonCodeSource, filterAction, filterResult, messageAction, fn, se, re,
                           su, qp, qe, pn, pc, filterType, fi, fc, vd, pr, deliverySeconds, mi, qn, nullptr, nullptr);
  return c.out(EN_sendSecurityLogWithHandle(h.h));
}
