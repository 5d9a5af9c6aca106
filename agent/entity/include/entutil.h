// Entity services of the agent: the process's DM host and login, the cached
// token of the management server, version and time helpers, registration
// error texts, the command store.
#pragma once
#include <stdint.h>
#include <wchar.h>

#include "hxlclient/hxl_client.h"
#include "nbx/nbx_msgbuf.h"

#define EN_ERR_BUFFER_TOO_SMALL (-2301)
#define EN_ERR_NULL_BUFFER (-1016)
#define EN_ERR_LENGTH (-1009)

#ifdef __cplusplus
extern "C" {
#endif

// One message received by the agent program.
typedef struct en_message_t {
  uint16_t type;
  uint16_t version;
  MsgbufDesc *recv_buf;
  _token_in *sender;
  uint16_t security;
  _vx_handle_in *handle;
} en_message_t;

extern char g_DM_host[1025];
extern char g_DM_login[1024];
extern int32_t g_MAX_SECURITY_LEVEL;

int EN_Internal_Initial(void);
int EN_Internal_Deinitial(void);
int EN_utility_Initial(void);
int EN_utility_Deinitial(void);

int EN_utility_queryKORVA(void);
void EN_utility_setMaxSecurity(int level);
void EN_utility_setDMhost(const char *host);
// A private copy of the cached server token (released by the caller with
// MR_freeToken): 0, or -1 when none is cached. Senders use the copy, so a
// query that replaces the cache never frees a token in flight.
int EN_utility_copyServerToken(_token_in **token);

int EN_SetCurrVer(const char *menuVer, const char *productVer);
int EN_GetCurrVer(char *menuVer, int *menuLen, char *productVer, int *productLen);
int EN_GetCurrentTime(char *buf, int *len);
void EN_NBX_Free(void *p);

const char *getRegisterErrorCodeString(int code);

struct __plgl_handle;
char *__utility_RetrieveXMLMsgFromHandle(struct __plgl_handle *h);
void __utility_FreeXMLMsg(char *text);

// Registration, logon and status of entities.
int EN_createGUID(char *buf, int *len);
int EN_registerEntity(const char *configUrl, const char *authId, const char *authPassword, const char *menuVer,
                      int productType, const char *productVer, int productLang, const char *serial,
                      const char *setupTime);
int EN_unregisterEntity(void);
struct __plgl_handle;
int EN_registerAccountEntity(const char *parentGuid, const char *guid, char **certificate, const char *name,
                             const char *codepage, struct __plgl_handle *h);
int EN_registerDomainEntity(const char *parentGuid, const char *guid, char **certificate, const char *name,
                            const char *codepage, struct __plgl_handle *h);
int EN_unregisterAccountEntity(const char *guid, struct __plgl_handle *h);
int EN_unregisterDomainEntity(const char *guid, struct __plgl_handle *h);
int EN_EntityStatusUpdate(const char *guid, int status);
int EN_logonAccountEntity(const char *guid);
int EN_logonAccountEntityWithIconName(const char *guid, const char *icon);
int EN_logoffAccountEntity(const char *guid);
int EN_DebugLogonResultData(MsgbufDesc *data);
void updated_last_registration_time(void);
void updated_last_querytoken_time(void);

// Logs to the management server.
struct __plgl_handle;
int EN_sendLogEX(int productCode, const char *doc, uint16_t type, uint16_t version, uint16_t priority,
                 uint16_t security, uint16_t replySecurity, uint16_t replyType);
int EN_sendStatusLogEX(int productCode, const char *doc);
int EN_sendEventLogEX(int productCode, const char *doc);
int EN_sendEventTrackingLogEX(int productCode, const char *doc);
int EN_sendVirusLogEX(int productCode, const char *doc);
int EN_sendSecurityLogEX(int productCode, const char *doc);
int EN_sendWebSecurityLogEX(int productCode, const char *doc);
int EN_sendLogWithHandle(struct __plgl_handle *h, uint16_t type, uint16_t version, uint16_t priority,
                         uint16_t security, uint16_t replySecurity, uint16_t replyType);
int EN_sendStatusLogWithHandle(struct __plgl_handle *h);
int EN_sendEventLogWithHandle(struct __plgl_handle *h);
int EN_sendEventTrackingLogWithHandle(struct __plgl_handle *h);
int EN_sendVirusLogWithHandle(struct __plgl_handle *h);
int EN_sendSecurityLogWithHandle(struct __plgl_handle *h);
int EN_sendWebSecurityLogWithHandle(struct __plgl_handle *h);
// The reply document of a reply payload into a 40,960-byte area.
int EN_removeXMLHeader(char *dest, MsgbufDesc *reply);
int EN_CheckSendLogReturnMsg(const char *doc, uint16_t replyType);

// Requests and replies.
typedef struct NBXMsgOption {
  uint16_t type;
  uint16_t version;
  uint16_t priority;
  uint16_t security;
} NBXMsgOption;
typedef int (*EN_GLTCleanResultHandler)(en_message_t *msg, int arg);
int EN_checkMessageType(uint16_t actual, uint16_t expected, int level);
int EN_checkSecurityLevel(uint16_t actual, uint16_t expected, int level);
int EN_checkMessageVersion(uint16_t actual, uint16_t expected, int level);
int EN_watoi(const wchar_t *text, int *value);
int myCharToWchar(const char *src, wchar_t *dst, int n);
// On a stale destination *token is released and replaced by a fresh copy of
// the server token.
int EN_request(_token_in **token, const NBXMsgOption *opt, MsgbufDesc *req, int32_t timeout, MsgbufDesc **reply,
               uint16_t replyFields[4]);
int EN_checkKORVAToken(const char *caller);
// The reply record's sender is this thread's copy of the server token,
// valid until the thread's next command send; the caller does not free it.
int EN_sendCommandWithHandle(struct __plgl_handle *h, const NBXMsgOption *opt, en_message_t *reply);
int getErrorCodeFromReplyXML(const char *doc, int *code);
int EN_generateGLTCleanRequestWithHandle(struct __plgl_handle *h, int waitingTime, const wchar_t *ip,
                                         const wchar_t *virusName, const wchar_t *forceClean, char *trackingId,
                                         int *len, int (*cb)(struct __plgl_handle *, void *), void *ctx);
int EN_sendGLTCleanRequestWithHandle(struct __plgl_handle *h, int *returnCode);
int EN_generateSimpleXMLReplyWithHandle(struct __plgl_handle *h, int type, int code, const wchar_t *desc);
int EN_sendSimpleXMLReplyWithHandle(struct __plgl_handle *h, uint16_t type, uint16_t security, uint16_t priority,
                                    uint16_t version, _vx_handle_in *request);
int EN_simpleXMLReply(int productCode, const NBXMsgOption *opt, int type, int code, const wchar_t *desc,
                      _vx_handle_in *request);
void EN_setGLTCleanResultRequestHandler(EN_GLTCleanResultHandler fn);
EN_GLTCleanResultHandler EN_getGLTCleanResultRequestHandler(void);

// The command store.
int EN_getCommandFromMsgBuf(uint16_t *type, char *buf, uint32_t *len, en_message_t *msg);
int EN_SaveCommandXML(const char *trackingId, const char *xml);
int EN_GetCommandXML(const char *trackingId, char *buf, uint32_t *len);
int EN_EraseCommandXML(const char *trackingId);

#ifdef __cplusplus
}

#include <string>
#include <xercesc/sax/ErrorHandler.hpp>

std::string __utility_tranchar(const char *text);
// A document as it may be logged: the Value of every P whose Name holds
// "Password" shown as "***".
std::string EN_maskSecrets(const char *doc);
class CHxlMsgBuf;
int EN_fillMsgToBuffer(CHxlMsgBuf &buf, const char *a, const char *b, const char *doc);

// The parse-error handler of the agent's command handlers: any error or
// fatal error marks the document bad; warnings do not.
class XMLParseHandler : public xercesc::ErrorHandler {
 public:
  XMLParseHandler() : error_(false) {}
  ~XMLParseHandler() override {}
  void warning(const xercesc::SAXParseException &e) override;
  void error(const xercesc::SAXParseException &e) override;
  void fatalError(const xercesc::SAXParseException &e) override;
  void resetErrors() override { error_ = false; }
  bool isErrorOccured() const { return error_; }

 private:
  void note(const xercesc::SAXParseException &e);
  bool error_;
};
#endif
