// dmlited: the lightweight DM server. Joins the local relay daemon as the
// host's DM and answers the service components: attach, detach, the
// daemon's dead-connection notices, token queries, DM data, debug switching.
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "dmlite/dm_catalog.h"
#include "dmlite/dm_os.h"
#include "dmlite/dm_payload.h"
#include "dmlite/dm_pl_shm.h"
#include "dmlite/dm_queue.h"
#include "dmlite/dm_sclist.h"
#include "dmlite/dm_settings.h"
#include "dmlite/dm_util.h"
#include "fx/dm_crypt.h"
#include "hxlclient/hxl_client.h"
#include "hxlclient/hxl_roles.h"
#include "nbx/nbx_msgbuf.h"
#include "nbx/vx_mem.h"

namespace {

const int kErrNullPtr = -551;
// Handed to the list when entries are added and when they are deleted, so both calls carry the
// same text. The real credential check comes earlier, in Check_Local_Authen.
const char kNoAuthen[] = "No-Authen";

CSCObjectList* __pSCList = nullptr;
CDM_Queue* __pFastQueue = nullptr;
// The attach, detach and dead-notice handlers hold this for their whole run, and lookupToken while
// it copies a token. An entry that one of them has found therefore can't be deleted by another in
// the meantime.
OS::CCriticalSection __CSList_CS;
char __szDM_token[513];
char __szDM_Host_ID[513];
int __i4UnhandleMsgNo = 0;
// Stays set once a stop command was taken, so the polling loop disconnects for it a single time.
int gStopTaken = 0;

// ---- shared command word ----

DM_PL_shm* gShm = nullptr;
// Set by the work thread, written again by the command poller.
std::atomic<int> gLastStatus{0};

// The block is created on first use, without a lock. That works because main makes the first call,
// through setDMStatus, before it starts the threads.
DM_PL_shm& getSharedMemory() {
  if (!gShm) gShm = new DM_PL_shm(static_cast<int>(getpid()), true);
  return *gShm;
}

// Clearing the text after logging keeps the poll, which comes by every second, from repeating an
// old error.
void logPendingShmError(DM_PL_shm& s) {
  if (s.errorText()[0]) {
    DM_DEBUG(2, "%s", s.errorText());
    s.clearError();
  }
}

// Without attached memory the answer is -1000. check_PL_Command reacts to 1 alone, so the server
// keeps running and simply can't be stopped this way.
int dm_pl_getCommand() {
  DM_PL_shm& s = getSharedMemory();
  if (!s.attached()) {
    logPendingShmError(s);
    return -1000;
  }
  // Zero is the value before the first status update and is not written. Any other last status is
  // put into the block again at each poll.
  if (const int last = gLastStatus.load()) s.setStatus(last);
  return s.getCommand();
}

void dm_pl_updateStatus(int status) {
  DM_PL_shm& s = getSharedMemory();
  if (!s.attached()) {
    logPendingShmError(s);
    return;
  }
  s.setStatus(status);
  gLastStatus = status;
}

void setDMStatus(int status) { dm_pl_updateStatus(status); }

// ---- names and reporting ----

std::string typeName(unsigned type) {
  char b[128];
  dm_getMessageTypeString(static_cast<uint16_t>(type), b, sizeof b);
  return b;
}

std::string errName(int code) {
  char b[128];
  dm_getErrorString(code, b, sizeof b);
  return b;
}

// The return value is 0 in all cases, so a thread can pass it on as its own result. With seconds
// at 0, as CReceiveRequest::fail calls it, there is no real wait.
int showError(const char* call, int code, int seconds) {
  int32_t r = 0;
  MR_disconnect(&r);
  DM_DEBUG(2, " call %s failed -> %s, error code = %i", call, errName(code).c_str(), code);
  DM_DEBUG(2, "         wait for %i seconds and exit", seconds);
  tc_thread_msleep(seconds * 1000L);
  return 0;
}

void showErrorString(const char* call, int code) {
  char b[128];
  if (dm_getErrorString(code, b, sizeof b))
    DM_DEBUG(2, " Call %s failed -> %s", call, b);
  else
    DM_DEBUG(2, " Call %s failed -> return code = %i", call, code);
}

void show_Reply_Result(int type, int result) {
  std::string t = typeName(static_cast<unsigned>(type));
  char b[128];
  if (result == 0)
    DM_DEBUG(0, " > Reply %s OK", t.c_str());
  else if (dm_getErrorString(result, b, sizeof b))
    DM_DEBUG(2, " Reply %s failed : %s", t.c_str(), b);
  else
    DM_DEBUG(2, " Reply %s failed, return code = %i", t.c_str(), result);
}

// ---- answers the receive thread gives itself ----

void replyTypeVersion(CRecvData* m, uint16_t replyType, bool withLevel, uint16_t level) {
  // The body repeats the type and version of the refused message, so its sender can tell which one
  // was meant. A type 999 message of version 1 is answered with 999 and 1, followed by the
  // received level if the level was the reason.
  NBX_putBufUint2(m->type, m->reply);
  NBX_putBufUint2(m->version, m->reply);
  if (withLevel) NBX_putBufUint2(level, m->reply);
  int rc = MR_reply(m->handle, replyType, m->version, m->reply, 1, 1);
  show_Reply_Result(replyType, rc);
}

void handle_UnhandledMessage(CRecvData* m) {
  // Without a handle there is nothing to reply to, so the message is just logged.
  if (m->handle) {
    DM_DEBUG(1, " -Reply- Unhandled message, message type = %u, version = %u, reply MU_MESSAGE_TYPE_UNKNOWN",
             m->type, m->version);
    replyTypeVersion(m, 1, false, 0);
  } else {
    DM_DEBUG(1, " -Drop- Unhandled message, message type = %u, version = %u", m->type, m->version);
  }
}

void handle_WrongSecurityLevelMessage(CRecvData* m, uint16_t expected) {
  if (m->handle) {
    DM_DEBUG(2,
             " -Reply- Wrong Security Level message, message type = %u, version = %u, SL = %u, expected SL = %u, "
             "reply MU_MESSAGE_SECURITY_NOT_MATCH",
             m->type, m->version, m->security, expected);
    replyTypeVersion(m, 8, true, m->security);
  } else {
    DM_DEBUG(2, " -Drop- Wrong Security Level message, message type = %u, version = %u, SL = %u, expected SL = %u",
             m->type, m->version, m->security, expected);
  }
}

// ---- threads ----

class CDMThread : public OS::CThread {
 public:
  // The name is copied because initial_Thread_Queue_Object builds the worker names in a buffer
  // that lives for one turn of its loop.
  CDMThread(const char* name, CDM_Queue* q) : name_(name ? strdup(name) : nullptr), queue_(q) {}
  ~CDMThread() override {
    // The join has to come before the free, since a worker still logs name_ when it takes its exit
    // event.
    JoinBeforeDestroy();
    std::free(name_);
  }
  // Written by the thread itself and polled from main through allFinished, hence the atomic
  // access.
  int finished() const { return __atomic_load_n(&finished_, __ATOMIC_SEQ_CST); }

 protected:
  void setFinished() { __atomic_store_n(&finished_, 1, __ATOMIC_SEQ_CST); }
  char* name_;
  CDM_Queue* queue_;
  int finished_ = 0;
};

class CReceiveRequest : public CDMThread {
 public:
  using CDMThread::CDMThread;
  // Joining here and not just in the base class matters: once the base destructor runs, the
  // derived part is gone, and a thread still inside Run would be using a destroyed object.
  ~CReceiveRequest() override { JoinBeforeDestroy(); }
  int Run() override;
  void AddExitMessageToQueue();

 private:
  // Common way out for the receive thread once it is connected. The workers are told to exit
  // first, then the thread counts as finished, and showError disconnects last. main may begin the
  // cleanup before showError returns, but the destructor's join makes it wait.
  int fail(const char* call, int code) {
    AddExitMessageToQueue();
    setFinished();
    return showError(call, code, 0);
  }
};

class CResponseRequest : public CDMThread {
 public:
  CResponseRequest(const char* name, CDM_Queue* q) : CDMThread(name, q) {}
  ~CResponseRequest() override { JoinBeforeDestroy(); }
  int Run() override;

 private:
  bool dm_ReplyInt4(CRecvData* m, uint16_t replyType, int32_t value);
  void handle_DM_SC_ATTACH_REQUEST(CRecvData* m, CSCObjectList* list);
  void handle_DM_SC_DETACH_REQUEST(CRecvData* m, CSCObjectList* list);
  void handle_DM_SC_DEAD_NOTIFY_REQUEST(CRecvData* m, CSCObjectList* list);
  void handle_DM_QUERY_TOKEN_REQUEST(CRecvData* m, CSCObjectList* list);
  void handle_DM_CGI_QUERY_TOKEN_REQUEST(CRecvData* m, CSCObjectList* list);
  void handle_DM_QUERY_DM_DATA_REQUEST(CRecvData* m);
  void handle_MU_TURN_ON_TURN_OFF_DM_DEBUG_REQUEST(CRecvData* m);
};

CReceiveRequest* __pReceiveRequest_T = nullptr;
// The length matches the limit of 200 that read_NBX_Config_File puts on the thread number. Slots
// start as null, so free_Thread_Queue_Object can also delete those that were never filled.
CResponseRequest* __pResponseRequest_T[200];

void CReceiveRequest::AddExitMessageToQueue() {
  // Queues one exit event per worker, because a worker deletes the event it takes and ends. With 4
  // threads, 3 events would leave one worker waiting and allFinished would stay false.
  for (int i = 0; i < __i4Fast_Queue_Thread_No; ++i) {
    CDMEvent* e = new CDMEvent(CDMEvent::kExit);
    // An ordinary message is dropped when the queue is full, but an exit event must get through,
    // so the put is repeated every 100 ms until the workers have made room.
    while (!queue_->putQueueObject(&e)) {
      DM_DEBUG(0, " > XXXX Sleep(100)");
      tc_thread_msleep(100);
    }
  }
}

// Must list the same types as the switch in CResponseRequest::Run. A type added only there would
// never reach a worker, because the receive thread would answer it as unhandled.
bool isWorkerType(uint16_t t) {
  switch (t) {
    case 212: case 228: case 230: case 234: case 511: case 513: case 695: return true;
    default: return false;
  }
}

// Joins the relay step by step (security level, connection, declaration as DM, own token) and then
// receives without end. The loop can be left only through an error, so a normal stop relies on
// check_PL_Command calling MR_disconnect and MR_receive failing because of it.
int CReceiveRequest::Run() {
  DM_DEBUG(0, " Start Receive-Request thread:");
  int rc = MR_setMaxSecurityLevel(__u2MaxSL);
  if (rc != 0) {
    // The exit events are queued before the five-second wait, so the workers can finish while this
    // thread sleeps.
    AddExitMessageToQueue();
    DM_DEBUG(2, " call MR_setMaxSecurityLevel() failed -> %s", errName(rc).c_str());
    DM_DEBUG(2, "      wait for 5 seconds and exit.");
    tc_thread_msleep(5000);
    setFinished();
    return 0;
  }
  DM_DEBUG(0, " MR_setMaxSecurityLevel(%u) OK", __u2MaxSL);
  rc = MR_connect(__szHXL_Host, __u2HXL_Inner_Port);
  if (rc != 0) {
    AddExitMessageToQueue();
    DM_DEBUG(2, " call MR_connect() failed -> error code = %i, %s", rc, errName(rc).c_str());
    DM_DEBUG(2, "      wait for 5 seconds and exit.");
    tc_thread_msleep(5000);
    setFinished();
    return 0;
  }
  DM_DEBUG(0, " MR_connect() OK");
  DM_DEBUG(0, " Call NBX_DM_declareDM() ...");
  int32_t answer = 0;
  rc = NBX_DM_declareDM(&answer);
  // Two things can go wrong: the call itself (rc) or the answer it brought back. If both are
  // non-zero, rc is the one reported.
  if (rc != 0 || answer != 0) return fail("NBX_DM_declareDM()", rc != 0 ? rc : answer);
  DM_DEBUG(0, " Declare as DM successfully");

  _token_in* self = nullptr;
  char* text = nullptr;
  char* host = nullptr;
  if ((rc = MR_getSelfToken(&self)) != 0) return fail("MR_getSelfToken()", rc);
  if ((rc = MR_Token2Str(self, &text)) != 0) {
    MR_freeToken(self);
    return fail("MR_Token2Str()", rc);
  }
  // From here on an early return has to give back what the earlier calls returned: the token
  // through MR_freeToken and the text through vx_mp_free.
  if ((rc = MR_getHost(self, &host)) != 0) {
    MR_freeToken(self);
    vx_mp_free(text);
    return fail("MR_getHost()", rc);
  }
  std::snprintf(__szDM_token, sizeof __szDM_token, "%s", text);
  std::snprintf(__szDM_Host_ID, sizeof __szDM_Host_ID, "%s", host);
  DM_DEBUG(0, " DM token = %s", __szDM_token);
  DM_DEBUG(0, " DM host id = %s", __szDM_Host_ID);
  MR_freeToken(self);
  vx_mp_free(text);
  vx_mp_free(host);
  // Reported only after the declaration succeeded and the own token and host are known, just
  // before the first receive.
  setDMStatus(NBXPL_SERVICE_ALIVE);

  for (;;) {
    CRecvData* m = new CRecvData;
    // From here on the event carries the message, so the early exits below release the event and
    // do not touch m separately.
    CDMEvent* ev = new CDMEvent(CDMEvent::kMessage, m);
    // The reply buffer is made before the receive, so a handler that answers finds it ready in
    // m->reply.
    if ((rc = NBX_allocMsgbuf(&m->reply, 2048)) != 0) {
      freeDMEvent(ev);
      return fail("NBX_allocMsgbuf()", rc);
    }
    DM_DEBUG(0, " Call MR_receive() ...>");
    rc = MR_receive(-1, &m->type, &m->version, &m->request, &m->sender, &m->security, &m->handle);
    if (rc != 0) {
      freeDMEvent(ev);
      return fail("MR_receive()", rc);
    }
    if (m->type == 3) {
      char dest[513];
      dm_readDeadToken(m->request, dest);
      DM_DEBUG(1, " receive message MU_DESTINATION_ERROR and drop");
      DM_DEBUG(1, "    Dest token = [%s]", dest);
      freeDMEvent(ev);
      continue;
    }
    // The expected level depends on the message type and the configured maximum. The comparison is
    // for equality, so a level that is too high is refused just like one that is too low.
    uint16_t expected = dm_getAdjustSecurityLevel(m->type, __u2MaxSL);
    if (m->security != expected) {
      handle_WrongSecurityLevelMessage(m, expected);
      freeDMEvent(ev);
      continue;
    }
    // Attach and detach compare this text with the stored tokens, so a message whose sender can't
    // be turned into text goes no further.
    if (MR_Token2Str(m->sender, &m->senderText) != 0 || !m->senderText) {
      DM_DEBUG(2, " Call MR_Token2Str() failed");
      freeDMEvent(ev);
      continue;
    }
    // After a successful put the event belongs to the worker that takes it, which may already have
    // deleted it. Nothing here may use ev or m from then on.
    if (isWorkerType(m->type)) {
      // A full queue drops the message without an answer.
      if (!queue_->putQueueObject(&ev)) freeDMEvent(ev);
      continue;
    }
    dm_ftime(&ev->startTime);
    // A queue id of -1 marks an event that never went through the queue. Its sequence number comes
    // from a counter that this thread alone increments.
    ev->queueId = -1;
    ev->sequence = __i4UnhandleMsgNo++;
    char b[128];
    if (dm_getMessageTypeString(m->type, b, sizeof b))
      DM_DEBUG(0, " -Recv- Message: %2d, Ver: %d, %s", m->type, m->version, b);
    else
      DM_DEBUG(1, " -Recv- Message: %2d, Ver: %d, unknown message", m->type, m->version);
    DM_DEBUG(0, " > Sender token: %s", m->senderText);
    handle_UnhandledMessage(m);
    delete ev;
  }
}

// ---- workers ----

// Both configured credentials must be set: an empty ID or password never matches.
bool Check_Local_Authen(const char* id, const char* password) {
  if (!id || !password) return false;
  if (!__szQuery_Attach_Authen_ID[0] || !__szQuery_Attach_Authen_PWD[0]) {
    DM_DEBUG(2, " Local ID or password is not configured");
    return false;
  }
  if (std::strcmp(id, __szQuery_Attach_Authen_ID) != 0) {
    DM_DEBUG(2, " Authen_ID = [%s]", __szQuery_Attach_Authen_ID);
    DM_DEBUG(2, " Attach ID = [%s]", id);
    return false;
  }
  // Both sides are plain text by now: the configured password was deciphered when the settings
  // were read, and the received one by decryptPassword.
  if (std::strcmp(password, __szQuery_Attach_Authen_PWD) != 0) {
    DM_DEBUG(2, " Password does not match");
    return false;
  }
  return true;
}

// Deciphers in place; anything but a good enciphered text becomes empty.
void decryptPassword(char* p) {
  if (dm_decryptString(p) != 0) p[0] = '\0';
}

// Appends the value to m->reply and sends it, so a handler should call this once per message; a
// second call would add to the body already there.
bool CResponseRequest::dm_ReplyInt4(CRecvData* m, uint16_t replyType, int32_t value) {
  NBX_putBufInt4(value, m->reply);
  int rc = MR_reply(m->handle, replyType, m->version, m->reply, 1, dm_getOriginalMsgSecurityLevel(replyType));
  show_Reply_Result(replyType, rc);
  return rc == 0;
}

void replyAttach(CRecvData* m, int32_t code) {
  // The result of the reply call is reported just for a granted attach. After a refusal the log
  // says "done" whatever rc is.
  int rc = NBX_DM_replyAttachment(m->handle, code);
  if (code == 0) {
    if (rc == 0)
      DM_DEBUG(0, " > Call NBX_DM_replyAttachment() OK");
    else
      showErrorString("NBX_DM_replyAttachment()", rc);
  } else {
    DM_DEBUG(0, " > call NBX_DM_replyAttachment() done");
  }
}

void replyDetach(CRecvData* m, int32_t code) {
  int rc = NBX_DM_replyDetachment(m->handle, code);
  if (code == 0) {
    if (rc == 0)
      DM_DEBUG(0, " > Call NBX_DM_replyDetachment() OK");
    else
      showErrorString("NBX_DM_replyDetachment()", rc);
  }
}

void CResponseRequest::handle_DM_SC_ATTACH_REQUEST(CRecvData* m, CSCObjectList* list) {
  // Held from before the name lookup until after the list dump, so that finding, replacing and
  // adding an entry is one step for the other handlers that take this lock.
  OS::CCriticalSectionSentry guard(__CSList_CS);
  DmAttachRequest req;
  bool ok = dm_readAttach(m->request, &req);
  char* name = req.name;
  char* id = req.id;
  char* pwd = req.password;
  const int16_t type = req.type;
  if (!ok) {
    OPENSSL_cleanse(req.password, sizeof req.password);
    DM_DEBUG(2, " > call NBX_DM_replyAttachment(): return DM_ERR_NULL_PTR");
    replyAttach(m, kErrNullPtr);
    return;
  }
  DM_DEBUG(0, " > User ID  = %s", id);
  // From here req.password holds plain text. It is wiped on both ways on: in the refusal of a
  // wrong type, and right after the credential check.
  decryptPassword(pwd);
  if (type != 1 && type != 2) {
    OPENSSL_cleanse(req.password, sizeof req.password);
    DM_DEBUG(2, " > call NBX_DM_replyAttachment(): return DM_ERR_WRONG_ATTACH_TYPE");
    replyAttach(m, -507);
    return;
  }
  // With the switch on, the credentials are not looked at. The token check further down then
  // protects a name already in use.
  bool authOk = __bSC_Attach_Authen_Off || Check_Local_Authen(id, pwd);
  OPENSSL_cleanse(req.password, sizeof req.password);
  if (!authOk) {
    DM_DEBUG(2, " call NBX_DM_replyAttachment(): return DM_ERR_CHECK_ID_PASSWORD_FAILED");
    replyAttach(m, -506);
    return;
  }
  int len = static_cast<int>(std::strlen(name));
  // A name of exactly 32 characters passes; 33 gives -502.
  if (len > 32) {
    DM_DEBUG(2, " > Attach SC [%s] to DM failed, SC id length = %i > %i", name, len, 32);
    DM_DEBUG(2, " > call NBX_DM_replyAttachment(): return DM_ERR_SC_ID_TOO_LONG");
    replyAttach(m, -502);
    return;
  }
  if (len == 0) {
    DM_DEBUG(2, " > Attach SC [%s] to DM failed, SC id length = %i", name, len);
    DM_DEBUG(2, " > call NBX_DM_replyAttachment(): return DM_ERR_SC_ID_CANNOT_BE_EMPTY_STRING");
    replyAttach(m, -559);
    return;
  }
  // With authentication on, valid credentials may take a name over from another connection: the
  // old entry goes and the sender's token takes its place. With it off, the same happens only if
  // the stored token equals the sender's, and otherwise the answer is -503.
  if (CSCObject* old = list->FindSCByName(name)) {
    // Without authentication a name is no proof: only its own connection
    // may attach it again.
    if (__bSC_Attach_Authen_Off && std::strcmp(old->token, m->senderText) != 0) {
      DM_DEBUG(2, " > call NBX_DM_replyAttachment(): return DM_ERR_SC_ALREADY_EXIST");
      replyAttach(m, -503);
      return;
    }
    // The pointer in old must not be used after this call.
    list->DeleteSCObject(name, kNoAuthen);
    DM_DEBUG(1, " > Same SC id found, the old one will be replaced");
  }
  int c = list->AddSCObject(name, m->senderText, kNoAuthen, type);
  if (c != 0) {
    DM_DEBUG(2, " > call NBX_DM_replyAttachment(): return %i", c);
    replyAttach(m, c);
    return;
  }
  DM_DEBUG(0, type == 1 ? " > Attach VXS %s OK" : " > Attach SC %s OK", name);
  replyAttach(m, 0);
  DM_DEBUG(0, " > Start dump all VXS and SC ----------");
  // Runs after the reply, so the sender doesn't wait for the dump. The lock is still held, which
  // keeps the other list handlers from changing entries during the walk.
  for (int i = 0; i < list->Count(); ++i) {
    CSCObject* e = list->GetSCObject(i);
    if (e) DM_DEBUG(0, e->type == 1 ? "   %3d VXS ID=%s, Token=%s" : "   %3d SC  ID=%s, Token=%s", i, e->name, e->token);
  }
  DM_DEBUG(0, " > End dump all VXS and SC ------------");
}

void CResponseRequest::handle_DM_SC_DETACH_REQUEST(CRecvData* m, CSCObjectList* list) {
  OS::CCriticalSectionSentry guard(__CSList_CS);
  // Holds up to 41 characters, more than the 32 allowed, so that an over-long name can still be
  // recognised by its length and refused.
  char name[42];
  if (!dm_readName(m->request, name)) {
    replyDetach(m, kErrNullPtr);
    return;
  }
  int len = static_cast<int>(std::strlen(name));
  if (len > 32) {
    DM_DEBUG(2, " > Detach SC [%s] failed, SC id length = %i > %i", name, len, 32);
    replyDetach(m, -502);
    return;
  }
  if (len == 0) {
    DM_DEBUG(2, " > Detach SC [%s] failed, SC id length = %i", name, len);
    replyDetach(m, -559);
    return;
  }
  CSCObject* e = list->FindSCByName(name);
  if (!e) {
    DM_DEBUG(2, " > Detach SC [%s] failed, SC not found", name);
    replyDetach(m, -521);
    return;
  }
  // A name can be detached only over the connection that attached it: the stored token must equal
  // the sender's, otherwise the answer is -520.
  if (std::strcmp(e->token, m->senderText) != 0) {
    DM_DEBUG(2, " > Detach SC [%s] failed, SC id not match SC token", name);
    replyDetach(m, -520);
    return;
  }
  // Copied now because the final log line needs the type after the entry has been deleted.
  int type = e->type;
  int c = list->DeleteSCObject(name, kNoAuthen);
  if (c != 0) {
    replyDetach(m, c);
    DM_DEBUG(2, " > Detach VXS/SC %s failed, return code = %i", name, c);
    return;
  }
  replyDetach(m, 0);
  DM_DEBUG(0, type == 1 ? " > Detach VXS %s OK" : " > Detach SC %s OK", name);
}

// Sends one request and waits for its reply. If the reply holds a number, that number replaces the
// result of the call: a request that went through but was answered with -521 returns -521. buf
// remains the caller's to free.
int dm_Send_Notify_Request_1(const char* tokenText, uint16_t type, MsgbufDesc* buf, uint16_t* replyType,
                             int timeoutSeconds) {
  _token_in* tok = nullptr;
  int rc = MR_Str2Token(tokenText, &tok);
  // Returns before replyType is written, so the caller has to give that variable a starting value.
  if (rc != 0) return rc;
  uint16_t rs = 0, rt = 0, rv = 0;
  MsgbufDesc* reply = nullptr;
  rc = MR_request(tok, type, 1, buf, 1, dm_getOriginalMsgSecurityLevel(type), timeoutSeconds, &rs, &rt, &rv,
                  &reply);
  int32_t v = 0;
  if (reply && NBX_getBufInt4(&v, reply) == 0) rc = v;
  if (replyType) *replyType = rt;
  MR_freeToken(tok);
  if (reply) NBX_freeMsgbuf(reply);
  return rc;
}

// Tells the attached entries of type 1 which names are gone. The caller must hold __CSList_CS,
// since the list is walked here. Receivers are asked one after another with a limit of 10 seconds
// each, so the lock may be held for about 30 seconds if three of them stay silent.
void notify_All_VXS_SC_dead(CSCObjectList* list, CSCObjectList* removed) {
  for (int i = 0; i < list->Count(); ++i) {
    CSCObject* e = list->GetSCObject(i);
    if (!e || e->type != 1) continue;
    // One buffer for each receiver: a sent buffer is not reused.
    MsgbufDesc* b = nullptr;
    if (NBX_allocMsgbuf(&b, 2048) != 0) return;
    // The body is the number of names followed by the names: for A and B it reads 2, "A", "B".
    NBX_putBufInt4(removed->Count(), b);
    for (int k = 0; k < removed->Count(); ++k) NBX_putBufString(removed->GetSCObject(k)->name, b);
    uint16_t rt = 0;
    int rc = dm_Send_Notify_Request_1(e->token, 442, b, &rt, 10);
    NBX_freeMsgbuf(b);
    // rt is still 0 if no request could be sent, so that case is logged here too, besides the
    // error code below.
    if (rt != 443) DM_DEBUG(2, " > Reply message type is not DM_SC_DEAD_NOTIFY_REPLY: %s", typeName(rt).c_str());
    if (rc != 0)
      DM_DEBUG(2, " > notify %s SC disconnect failed, error code = %i", e->name, rc);
    else
      DM_DEBUG(0, " > notify %s SC disconnect OK", e->name);
  }
}

void CResponseRequest::handle_DM_SC_DEAD_NOTIFY_REQUEST(CRecvData* m, CSCObjectList* list) {
  OS::CCriticalSectionSentry guard(__CSList_CS);
  char token[513];
  if (!dm_readDeadToken(m->request, token)) {
    dm_ReplyInt4(m, 303, kErrNullPtr);
    return;
  }
  // Collects the removed entries, because their names are needed after they have left the main
  // list. It gets the same capacity as that list, so even a connection that owned every entry
  // fits.
  CSCObjectList removed(__i4Max_SC_No);
  // Doesn't stop at the first match, since one connection may have attached several names. Walking
  // from the end keeps the indexes still to be visited valid even if the list closes the gap after
  // a deletion.
  for (int i = list->Count() - 1; i >= 0; --i) {
    CSCObject* e = list->GetSCObject(i);
    if (!e || std::strcmp(e->token, token) != 0) continue;
    DM_DEBUG(0, " > %s disconnect from HXL", e->name);
    // DeleteSCObject gets a copy of the name, so the text it works with does not belong to the
    // entry being deleted.
    std::string name = e->name;
    removed.AddSCObject(e->name, e->token, kNoAuthen, e->type);
    list->DeleteSCObject(name.c_str(), kNoAuthen);
  }
  // Answered before the notifications go out, so the sender of the notice doesn't have to wait for
  // the other components.
  dm_ReplyInt4(m, 303, 0);
  notify_All_VXS_SC_dead(list, &removed);
}

// The token text of an attached name, copied while the list cannot change.
int lookupToken(CSCObjectList* list, const char* name, std::string* token) {
  OS::CCriticalSectionSentry guard(__CSList_CS);
  CSCObject* e = list->FindSCByName(name);
  if (!e) return -521;
  *token = e->token;
  return 0;
}

void CResponseRequest::handle_DM_QUERY_TOKEN_REQUEST(CRecvData* m, CSCObjectList* list) {
  // The asking side must itself be attached, which is decided by its connection's token; otherwise
  // the answer is -533.
  if (!list->FindSCByTokenString(m->senderText)) {
    NBX_DM_replyTokenQuery(m->handle, -533, nullptr);
    DM_DEBUG(2, " > Query SC token failed, return DM_ERR_NOT_IN_MANAGEMENT_DOMAIN");
    return;
  }
  char name[42];
  if (!dm_readName(m->request, name)) {
    NBX_DM_replyTokenQuery(m->handle, kErrNullPtr, nullptr);
    DM_DEBUG(2, " > Query SC token failed, return code = %i", kErrNullPtr);
    return;
  }
  int code = std::strlen(name) > 32 ? -502 : 0;
  std::string token;
  // Hands back a copy of the token, so the text stays valid here even if the component detaches
  // before the reply is sent.
  if (code == 0) code = lookupToken(list, name, &token);
  if (code != 0) {
    NBX_DM_replyTokenQuery(m->handle, code, nullptr);
    DM_DEBUG(2, " > Query SC [%s] token failed, return code = %i", name, code);
    return;
  }
  DM_DEBUG(0, " > Query SC [%s] token OK, token = [%s]", name, token.c_str());
  _token_in* tok = nullptr;
  int rc = MR_Str2Token(token.c_str(), &tok);
  if (rc == 0) rc = NBX_DM_replyTokenQuery(m->handle, 0, tok);
  if (rc == 0)
    DM_DEBUG(0, " > Call NBX_DM_replyTokenQuery() OK");
  else
    showErrorString("NBX_DM_replyTokenQuery()", rc);
  if (tok) MR_freeToken(tok);
}

void CResponseRequest::handle_DM_CGI_QUERY_TOKEN_REQUEST(CRecvData* m, CSCObjectList* list) {
  DmCredentials cred;
  char* id = cred.id;
  char* pwd = cred.password;
  char name[42];
  // The name appears in the failure log below even when the credentials were refused and it was
  // never read, so it has to be a valid string from the start.
  name[0] = '\0';
  int result = 0;
  std::string token;
  if (!dm_readCredentials(m->request, &cred)) {
    result = kErrNullPtr;
  } else {
    DM_DEBUG(0, " > User ID  = %s", id);
    decryptPassword(pwd);
    // The first step that fails decides the result: a refused ID gives -506, and the name is then
    // neither read nor looked up.
    if (!__bCGI_Query_Authen_Off && !Check_Local_Authen(id, pwd)) result = -506;
  }
  // The branches above have no early return, so this single wipe covers the unreadable, refused
  // and accepted cases.
  OPENSSL_cleanse(cred.password, sizeof cred.password);
  if (result == 0) {
    if (!dm_readName(m->request, name))
      result = kErrNullPtr;
    else if (std::strlen(name) > 32)
      result = -502;
    else
      result = lookupToken(list, name, &token);
  }
  // Success and failure have the same layout, a number and then a string, so the receiver can read
  // both fields in either case.
  NBX_putBufInt4(result, m->reply);
  if (result == 0) {
    NBX_putBufString(token.c_str(), m->reply);
    DM_DEBUG(0, " CGI Query SC [%s] token OK, token = [%s]", name, token.c_str());
  } else {
    NBX_putBufString("", m->reply);
    DM_DEBUG(2, " CGI Query SC [%s] token Failed, error code = [%i]", name, result);
  }
  int rc = MR_reply(m->handle, 512, m->version, m->reply, 1, 2);
  show_Reply_Result(512, rc);
}

void CResponseRequest::handle_DM_QUERY_DM_DATA_REQUEST(CRecvData* m) {
  // The reply is a fixed sequence of one 4-byte and two 2-byte numbers. The receiver has to read
  // them in this order, so order and widths are part of the message format.
  NBX_putBufInt4(2, m->reply);
  NBX_putBufUint2(1, m->reply);
  NBX_putBufUint2(110, m->reply);
  int rc = MR_reply(m->handle, 514, m->version, m->reply, 1, 2);
  show_Reply_Result(514, rc);
}

void CResponseRequest::handle_MU_TURN_ON_TURN_OFF_DM_DEBUG_REQUEST(CRecvData* m) {
  DmDebugRequest req;
  bool ok = dm_readDebugSwitch(m->request, &req);
  char* id = req.id;
  char* pwd = req.password;
  // A bit mask that sets both outputs at once: 2 is the message output on stdout and 1 the log
  // file. A value of 3 turns both on, 2 turns the messages on and the file off, and 0 turns both
  // off.
  const int32_t sw = req.switches;
  if (!ok) {
    OPENSSL_cleanse(req.password, sizeof req.password);
    dm_ReplyInt4(m, 696, kErrNullPtr);
    return;
  }
  decryptPassword(pwd);
  // Unlike attach and the CGI query, this request has no switch that skips the credential check.
  bool authOk = Check_Local_Authen(id, pwd);
  OPENSSL_cleanse(req.password, sizeof req.password);
  int result = 0;
  if (!authOk) {
    DM_DEBUG(2, " Turn on/off debug function failed, id/password not match");
    result = -506;
  } else {
    // When turning on, the switch is set before the line is logged; when turning off, the line is
    // logged first. Either way the confirmation can still reach the output it speaks of.
    if (sw & 2) {
      enableDebugMsg(1);
      DM_DEBUG(0, " Turn on debug message OK !");
    } else {
      DM_DEBUG(0, " Turn off debug message OK !");
      enableDebugMsg(0);
    }
    if (sw & 1) {
      enableDebugFile(1);
      DM_DEBUG(0, " Turn on debug log OK !");
    } else {
      DM_DEBUG(0, " Turn off debug log OK !");
      enableDebugFile(0);
    }
  }
  dm_ReplyInt4(m, 696, result);
}

int CResponseRequest::Run() {
  DM_DEBUG(0, "Start Response-Request thread:");
  for (;;) {
    DM_DEBUG(0, " <<... call getQueueObject()");
    CDMEvent* ev = nullptr;
    int before = 0, after = 0;
    // A get that brings no event just leads to another try; the thread ends through an exit event
    // alone.
    if (!queue_->getQueueObject(&ev, &before, &after) || !ev) continue;
    dm_ftime(&ev->startTime);
    DM_DEBUG(0, "   before get queue size = %i, after get queue size = %i", before, after);
    if (ev->kind == CDMEvent::kExit) {
      DM_DEBUG(0, " ++<Q%i.%i> Thread [%s] exit", ev->queueId, ev->sequence, name_ ? name_ : "");
      delete ev;
      setFinished();
      return 1;
    }
    CRecvData* m = ev->message;
    if (!m) {
      delete ev;
      continue;
    }
    char b[128];
    if (dm_getMessageTypeString(m->type, b, sizeof b))
      DM_DEBUG(0, " ++<Q%i.%i> Message: %2d, Ver: %u, %s", ev->queueId, ev->sequence, m->type, m->version, b);
    else
      DM_DEBUG(0, " ++<Q%i.%i> Message: %2d, Ver: %u, unknown message", ev->queueId, ev->sequence, m->type,
               m->version);
    DM_DEBUG(0, " > Sender token: [%s]", m->senderText ? m->senderText : "");
    // isWorkerType lets the same seven types into the queue, so the default branch is reached only
    // if the two lists no longer agree.
    switch (m->type) {
      case 212: handle_DM_SC_DEAD_NOTIFY_REQUEST(m, __pSCList); break;
      case 228: handle_DM_SC_ATTACH_REQUEST(m, __pSCList); break;
      case 230: handle_DM_SC_DETACH_REQUEST(m, __pSCList); break;
      case 234: handle_DM_QUERY_TOKEN_REQUEST(m, __pSCList); break;
      case 511: handle_DM_CGI_QUERY_TOKEN_REQUEST(m, __pSCList); break;
      case 513: handle_DM_QUERY_DM_DATA_REQUEST(m); break;
      case 695: handle_MU_TURN_ON_TURN_OFF_DM_DEBUG_REQUEST(m); break;
      default: handle_UnhandledMessage(m);
    }
    DM_DEBUG(0, " > Message %u, [%s] done", m->type, typeName(m->type).c_str());
    // The worker owns the event it took and deletes it here, so a handler must not keep pointers
    // into m after it returns.
    delete ev;
  }
}

// ---- process ----

bool dumpVersion(int argc, char** argv) {
  if (argc >= 2 && (!std::strcmp(argv[1], "-v") || !std::strcmp(argv[1], "-V"))) {
    std::printf("NBX-DM version: %s, build: %s\n", "1.11", "1021");
    return true;
  }
  return false;
}

bool initial_LWDM() {
  __pSCList = new (std::nothrow) CSCObjectList(__i4Max_SC_No);
  if (!__pSCList) {
    DM_DEBUG(2, " new CSCObjectList() failed, __i4Max_SC_No = %i", __i4Max_SC_No);
    return false;
  }
  return true;
}

bool dump_DM_Capacity() {
  DM_DEBUG(0, "%s", std::string(61, '-').c_str());
  DM_DEBUG(0, " Light-weight dmfulld starts ...");
  DM_DEBUG(0, " >> DM capacity %s", std::string(45, '>').c_str());
  DM_DEBUG(0, "  > Max service component no. : %i", __i4Max_SC_No);
  DM_DEBUG(0, "  > Fast queue thread no.     : %i", __i4Fast_Queue_Thread_No);
  DM_DEBUG(0, "  > Fast queue size           : %i", __i4Fast_Queue_Size);
  DM_DEBUG(0, "  %s", std::string(59, '>').c_str());
  DM_DEBUG(0, "%s", "");
  return true;
}

bool initial_Thread_Queue_Object() {
  // The queue's elements are event pointers, not events, which is why putQueueObject and
  // getQueueObject are given the address of a pointer.
  __pFastQueue = new (std::nothrow) CDM_Queue("FAST_Q", 1, __i4Fast_Queue_Size, sizeof(CDMEvent*));
  if (!__pFastQueue) return false;
  __pReceiveRequest_T = new (std::nothrow) CReceiveRequest("Receive_T", __pFastQueue);
  if (!__pReceiveRequest_T) return false;
  for (int i = 0; i < __i4Fast_Queue_Thread_No; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Response_T_%03i", i + 1);
    __pResponseRequest_T[i] = new (std::nothrow) CResponseRequest(name, __pFastQueue);
    if (!__pResponseRequest_T[i]) return false;
  }
  // The thread objects all exist before the first thread starts, and the receiver starts last, so
  // workers are there to take the first message.
  for (int i = 0; i < __i4Fast_Queue_Thread_No; ++i)
    if (__pResponseRequest_T[i]->CreateThread() != 0) return false;
  if (__pReceiveRequest_T->CreateThread() != 0) return false;
  DM_DEBUG(0, "Wait for jobs ...");
  return true;
}

// Deleting a thread object joins its thread. The receiver goes first and the queue last, because
// the threads use the queue until they end.
void free_Thread_Queue_Object() {
  delete __pReceiveRequest_T;
  __pReceiveRequest_T = nullptr;
  for (int i = 0; i < __i4Fast_Queue_Thread_No; ++i) {
    delete __pResponseRequest_T[i];
    __pResponseRequest_T[i] = nullptr;
  }
  delete __pFastQueue;
  __pFastQueue = nullptr;
}

void check_PL_Command() {
  if (gStopTaken) return;
  // The value 1 is the stop command. The disconnect sets off the shutdown: the receive thread
  // fails, queues the exit events, the workers end, and allFinished then lets main leave its loop.
  if (dm_pl_getCommand() == 1) {
    DM_DEBUG(0, "!!");
    DM_DEBUG(0, "!! ShutDown, get stop request from PL");
    DM_DEBUG(0, "!!");
    gStopTaken = 1;
    int32_t r = 0;
    MR_disconnect(&r);
  }
}

bool allFinished() {
  // A missing thread object counts as not finished, so true means that the receiver and the
  // configured number of workers have all ended their work.
  if (!__pReceiveRequest_T || !__pReceiveRequest_T->finished()) return false;
  for (int i = 0; i < __i4Fast_Queue_Thread_No; ++i)
    if (!__pResponseRequest_T[i] || !__pResponseRequest_T[i]->finished()) return false;
  return true;
}

void removeSharedMemory() {
  delete gShm;
  gShm = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit values are the reverse of the usual shell custom: 1 after printing the version and after
  // a normal run, 0 when the start fails.
  if (dumpVersion(argc, argv)) return 1;
  // Times are 64-bit: the server runs in 2038 and later.
  double t0 = 0;
  dm_ftime(&t0);
  if (!read_NBX_Config_File()) DM_DEBUG(1, "Read NBX configuration data failed! Use default values");
  DM_DEBUG(0, "%s", std::string(61, '~').c_str());
  setDMStatus(NBXPL_SERVICE_STARTING);
  // The block has to outlive main, which writes its last status just before returning; exit then
  // runs this handler.
  std::atexit(removeSharedMemory);
  if (!initial_LWDM()) {
    DM_DEBUG(2, "initial_LWDM() failed !!");
    tc_thread_msleep(5000);
    setDMStatus(NBXPL_SERVICE_STOP);
    return 0;
  }
  double t1 = 0;
  dm_ftime(&t1);
  DM_DEBUG(0, " initial time = %f", t1 - t0);
  dump_DM_Capacity();
  if (!initial_Thread_Queue_Object()) {
    DM_DEBUG(2, " initial_Thread_Queue_Object() failed !!\n");
    free_Thread_Queue_Object();
    setDMStatus(NBXPL_SERVICE_STOP);
    return 0;
  }
  for (;;) {
    // One poll per second, so a stop command takes up to about a second to be noticed, and so does
    // the end of the threads.
    check_PL_Command();
    tc_thread_msleep(1000);
    if (allFinished()) break;
  }
  DM_DEBUG(0, " > Free all resource");
  // The threads must be gone before the list is deleted, because the workers' handlers use
  // __pSCList.
  free_Thread_Queue_Object();
  delete __pSCList;
  __pSCList = nullptr;
  DM_DEBUG(0, " > Terminate main()");
  setDMStatus(NBXPL_SERVICE_STOP);
  return 1;
}
