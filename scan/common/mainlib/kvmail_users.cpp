// User lookups: local addresses, the direction of a mail, the user of a mail
// database (agent of the configuration database) and a database's persons.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvtext.h"
#include "notesapi.h"

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
// 0x80 up would give where char is signed.
std::string lowerText(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct AclContext {
  char* buffer;
  size_t size;
};

// Called once per ACL entry; appends the names that pass both tests to the caller's buffer. The
// buffer must already hold a terminated string, because new names go behind whatever it contains.
void LNPUBLIC kivoEnumFunc(void* param, const char* name, WORD level, ACL_PRIVILEGES*, WORD flags) {
  auto* c = static_cast<AclContext*>(param);
  if (!c || !name) return;
  // Levels 0 and 1 have neither bit and are dropped; 2 to 7 have at least one.
  if (!(level & 2) && !(level & 4)) return;
  if (!(flags & 0x20)) return;
  size_t have = std::strlen(c->buffer);
  size_t nl = std::strlen(name);
  // Leaves room for the separator and the terminator. With size 20 and 10 bytes in use, a name of
  // 7 fits and one of 8 is skipped whole; a shorter name later can still be added.
  if (have + nl + 2 >= c->size) return;
  if (have) c->buffer[have++] = '\x01';
  std::memcpy(c->buffer + have, name, nl + 1);
}

}  // namespace

// Returns 1 when the address ends in the server's own mail domain or when the lookup in $Users
// finds it, else 0. The domain test comes first and saves the lookup.
int IsLocalUser(const char* address, KonfigFelder* rec) {
  if (!address) return 0;
  char view[32], item[32];
  kvToLmbcs("$Users", view, sizeof view);
  kvToLmbcs("Domain", item, sizeof item);
  char domLmb[MAXUSERNAME] = "", dom[130] = "";
  MailGetDomainName(domLmb);
  kvToNative(domLmb, dom, sizeof dom);
  // The last '@' counts, so an earlier one in the address does not shift the domain.
  if (const char* at = std::strrchr(address, '@')) {
    char after[256];
    kvToNative(at + 1, after, sizeof after);
    if (std::strlen(after) == std::strlen(dom) && lowerText(after) == lowerText(dom)) {
      Debug_log("Domain behind %s is equal, return", address);
      return 1;
    }
  }
  WORD flags = rec && rec->NotesBuildVersion >= 166 ? 1 : 2;
  DHANDLE hResult = 0;
  // A failed lookup counts as not local, so MailDirection then treats the address as external.
  if (NAMELookup(nullptr, flags, 1, view, 1, address, 1, item, &hResult) != NOERROR) {
    Debug_log("Get error from NAMELookup return 0");
    return 0;
  }
  WORD matches = 0;
  void* p = OSLockObject(hResult);
  // If the lock gives no pointer, matches stays 0 and the address is not local.
  if (p) NAMELocateNextName(p, nullptr, &matches);
  OSUnlockObject(hResult);
  OSMemFree(hResult);
  return matches > 0 ? 1 : 0;
}

// Combines one sender bit with one recipient bit: internal to internal is 1|2 = 3, internal to
// external 1|8 = 9, external to internal 4|2 = 6, external to external 4|8 = 12.
WORD MailDirection(NOTEHANDLE hNote, KonfigFelder* rec) {
  WORD sender = 0;
  if (NSFItemIsPresent(hNote, "From", 4)) {
    // Whole: the domain is at the end of a long address.
    if (IsLocalUser(kvItemText(hNote, "From").c_str(), rec)) {
      sender = INTERN_SEND;
      Debug_log("found from is local");
    } else {
      sender = EXTERN_SEND;
      Debug_log("found from is extern");
    }
  } else {
    sender = EXTERN_SEND;  // no sender to trust: treat the mail as coming from outside
  }
  bool localRecipients;
  if (NSFItemIsPresent(hNote, "Recipients", 10)) {
    // One recipient who is not local makes the whole mail EXTERN_RECEIVE; a list without entries
    // stays local.
    localRecipients = true;
    for (const std::string& r : kvItemEntries(hNote, "Recipients"))
      if (!IsLocalUser(r.c_str(), rec)) {
        localRecipients = false;
        break;
      }
  } else {
    // Without a Recipients item the recipients follow the sender, so only 3 or 12 can result.
    localRecipients = sender == INTERN_SEND;
  }
  WORD direction = static_cast<WORD>(sender | (localRecipients ? INTERN_RECEIVE : EXTERN_RECEIVE));
  Debug_log(localRecipients ? " | INTERN_RECEIVE" : " | EXTERN_RECEIVE");
  Debug_log("direction = %d", direction);
  return direction;
}

// Runs the agent GetProfName of kvconf.nsf on the note and takes what it prints as the user. The
// database path passed in is not used.
STATUS GetUserOfDbFile(const char*, char* buffer, int32_t size, KonfigFelder*, NOTEHANDLE hNote) {
  char dbName[100];
  kvToLmbcs("kvconf.nsf", dbName, sizeof dbName);
  DBHANDLE hDb = 0;
  STATUS s = NSFDbOpen(dbName, &hDb);
  if (s != NOERROR) return ERR(s);
  // Failures after the open report NOERROR with an empty buffer, so callers must look at the
  // buffer too. Only a failed open returns an error, and it leaves the buffer untouched.
  auto fail = [&]() {
    if (buffer && size > 0) buffer[0] = 0;
    return NOERROR;
  };
  char agent[100];
  kvToLmbcs("GetProfName", agent, sizeof agent);
  NOTEID id = 0;
  s = NIFFindDesignNote(hDb, agent, NOTE_CLASS_FILTER, &id);
  // A shared agent is preferred; a private one is tried only when that is not found.
  if (s != NOERROR) s = NIFFindPrivateDesignNote(hDb, agent, NOTE_CLASS_FILTER, &id);
  if (s != NOERROR) {
    NSFDbClose(hDb);
    return fail();
  }
  HAGENT hAgent = nullptr;
  HAGENTCTX hCtx = nullptr;
  if (AgentOpen(hDb, id, &hAgent) != NOERROR) {
    NSFDbClose(hDb);
    return fail();
  }
  if (AgentCreateRunContext(hAgent, nullptr, 0, &hCtx) != NOERROR) {
    AgentClose(hAgent);
    NSFDbClose(hDb);
    return fail();
  }
  // The order counts: the agent needs its document and the memory redirection before it runs, and
  // || stops at the first failure.
  if (AgentSetDocumentContext(hCtx, hNote) != NOERROR || AgentRedirectStdout(hCtx, AGENT_REDIR_MEMORY) != NOERROR ||
      AgentRun(hAgent, hCtx, 0, 0) != NOERROR) {
    AgentDestroyRunContext(hCtx);
    AgentClose(hAgent);
    NSFDbClose(hDb);
    return fail();
  }
  if (buffer && size > 0) buffer[0] = 0;
  DHANDLE hOut = 0;
  DWORD outLen = 0;
  AgentQueryStdoutBuffer(hCtx, &hOut, &outLen);
  if (hOut && outLen && buffer && size > 0) {
    const char* p = static_cast<const char*>(OSLockObject(hOut));
    // Keeps one byte for the terminator: with size 10, at most 9 bytes of output are copied.
    size_t n = outLen < static_cast<DWORD>(size - 1) ? outLen : static_cast<size_t>(size - 1);
    if (p) std::memcpy(buffer, p, n);
    buffer[n] = 0;
    OSUnlockObject(hOut);
  }
  // The output was copied out above, before its run context goes; then agent and database are
  // closed, in reverse order of opening.
  AgentDestroyRunContext(hCtx);
  AgentClose(hAgent);
  NSFDbClose(hDb);
  // Drops the last character, whatever it is: a printed name with a closing newline loses just the
  // newline. The test for an empty string keeps the index from going below zero.
  if (buffer && size > 0 && buffer[0]) buffer[std::strlen(buffer) - 1] = 0;
  return NOERROR;
}

STATUS GetAdminOfDbFile(const char* dbPath, char* buffer, WORD size, void*, void*) {
  if (!dbPath || !buffer || size == 0) return ERR_BAD_PARAM;
  DBHANDLE hDb = 0;
  STATUS s = NSFDbOpen(dbPath, &hDb);
  if (s != NOERROR) return ERR(s);
  DHANDLE hAcl = 0;
  s = NSFDbReadACL(hDb, &hAcl);
  if (s != NOERROR) {
    NSFDbClose(hDb);
    return ERR(s);
  }
  // Lives on the stack, which is enough because the enumeration calls kivoEnumFunc before it
  // returns.
  AclContext c{buffer, size};
  ACLEnumEntries(hAcl, kivoEnumFunc, &c);
  OSMemFree(hAcl);
  NSFDbClose(hDb);
  return NOERROR;
}
