// Agent entity set-up and removal, and the progress reports the set-up
// operations hand to their caller.
#pragma once

#include "entproduct.h"

extern "C" {

typedef struct LogInfo {
  int code;
  void *user;
  int result;
  char *text1;
  char *text2;
} LogInfo;

// Answers 0 to let a wait go on; non-zero repeats the report at once.
typedef int (*LogRoutine)(const LogInfo &info);
int defaultLogRoutine(const LogInfo &info);

typedef struct _EntityConfigInfo {
  char cfgPath[1024];
  char entityName[64];
  char regName[16];
  char account[64];
  int logLevel;
  char keyFile[1024];
  char keyFilePsw[128];
} _EntityConfigInfo;

#define EN_SET_ACCOUNT 0x2
#define EN_SET_NAME 0x4
#define EN_SET_KEYFILE 0x8
#define EN_SET_KEYPSW 0x10
#define EN_SET_LOGLEVEL 0x20

#define EN_ERR_NO_ENTITY_CFG_IN_PATH 0x70010005
#define EN_ERR_NO_ENTITY_CFG 0x70010007
#define EN_ERR_ENCRYPT 0x70010008
#define EN_ERR_NEED_ACCOUNT 0x70010009
#define EN_ERR_NOTHING_TO_DO 0x7001000a

int configurePLAgentEntity(_ProgramInfo *program, _EntityConfigInfo *config, int flags, LogRoutine log, void *user);
int removePLAgentEntity(_ProgramInfo *program, _EntityConfigInfo *config, int unregister, LogRoutine log,
                        void *user);
int readEntityConfig(_EntityConfigInfo *config);
int saveEntityConfig(_EntityConfigInfo *config);
int addEntityToNBXService(_EntityInfo *entity, char *programDir, LogRoutine log, void *user);
int removeEntityFromNBXService(_EntityInfo *entity, LogRoutine log, void *user);
int isEntityAddedToNBXService(_EntityInfo *entity);
int isAgentRegisteredToPLServer(_EntityInfo *entity);
int unregisterAgentFromPLServer(_EntityInfo *entity, LogRoutine log, void *user);
int checkRegistrationResult(_EntityInfo *entity, char *message, int size, LogRoutine log, void *user);
void removeEntityFiles(char *entityDir, int withConfig);
void *addProduct(void *context);
void *removeProduct(void *context);
}

// ---------------------------------------------------------------------------
// Server public key and connection settings.
extern "C" {

typedef struct _ConnectInfo {
  char host[256];
  unsigned short port;
} _ConnectInfo;

typedef struct _ProxyInfo {
  char host[256];
  unsigned short port;
  unsigned short type;  // 0 SOCKS, 2 HTTP
  char user[64];
  char password[128];
} _ProxyInfo;

typedef struct _IPAddrList {
  unsigned count;
  unsigned addr[64];  // network byte order, ascending as unsigned numbers
} _IPAddrList;

#define EN_SET_KEYFILE_IMPORT 0x200
#define EN_SET_KEY_DOWNLOAD 0x400
#define EN_SET_HOSTNAME 0x800
#define EN_SET_ADDRESSES 0x1000
#define EN_SET_INBOUND 0x2000
#define EN_SET_OUTBOUND 0x4000

#define EN_ERR_BAD_PORT 0x7001000b
#define EN_ERR_BAD_PROXY_TYPE 0x7001000c
#define EN_ERR_TOO_MANY_FIELDS 0x7001000d
#define EN_ERR_NO_FIELD 0x7001000e
#define EN_ERR_BAD_RESPONSE 0x7001000f

// A downloaded key is imported only when its SHA-256 (hex) equals this;
// without it the download's fingerprint is printed and nothing imported.
void setServerKeyFingerprint(const char *hex);
int setPublicKey(int flags, _ConnectInfo *server, char *keyFile, LogRoutine log, void *user);
int downloadKeyFile(char *host, unsigned short port, char *outFile);
// The reply of a key download held in buf: the key file written to outFile.
int readKeyReply(const char *buf, size_t n, const char *outFile);
int convertKeyFile(char *outFile, char *inFile);
// "<host/ip>[:<port>[,HTTP|SOCKS[,<user>[,@<file>|@-]]]]" and "<host/ip>:<port>".
int splitOptionToProxyInfo(const char *text, _ProxyInfo *proxy);
int splitOptionToConnectInfo(const char *text, _ConnectInfo *conn);
int importKeyFile(char *homeDir, char *keyFile);
int setDefaultParam(unsigned *innerPort, unsigned *outerPort, LogRoutine log, void *user);
int setInboundPath(int flags, int mode, _ConnectInfo *firewall, _ProxyInfo *proxy, char *addrList,
                   unsigned short port, LogRoutine log, void *user);
int setOutgoingPath(int flags, int mode, _ProxyInfo *proxy, LogRoutine log, void *user);
int getIPAddrList(_IPAddrList *list);
int checkIPAddrList(_IPAddrList *local, char *addrList, _IPAddrList *chosen);
int compareIPAddr(const void *a, const void *b);
int getHostName(char *out, unsigned size);
}
