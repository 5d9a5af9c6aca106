// Entity services of the agent: the process's DM host and login, the cached
// token of the management server, version and time helpers, registration
// error texts, the command store.
#pragma once
#include <stdint.h>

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
int EN_EntityStatusUpdate(const char *guid, int status);
int EN_logonAccountEntity(const char *guid);
int EN_logonAccountEntityWithIconName(const char *guid, const char *icon);
int EN_logoffAccountEntity(const char *guid);
int EN_DebugLogonResultData(MsgbufDesc *data);
void updated_last_registration_time(void);
void updated_last_querytoken_time(void);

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
