// Mail addresses: address lists, the rules by which two addresses name one
// recipient, and the restoration of relayed mails' envelope recipients.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvruntime.h"
#include "kvtext.h"
#include "notesapi.h"

char RecipientsBuffer[10240];
char MQ_RecipientList[65534];
char szNotesError[256];
WORD error;

namespace {

constexpr size_t kAddr = 257;  // at most 256 bytes of an address

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"' &&
      std::count(s.begin(), s.end(), '"') == 2)
    return s.substr(1, s.size() - 2);
  return s;
}

std::string anglePart(std::string s) {
  if (!s.empty() && s.back() == '>') {
    size_t lt = s.rfind('<');
    if (lt != std::string::npos) return s.substr(lt + 1, s.size() - lt - 2);
  }
  return s;
}

std::string normalise(const std::string& s) { return unquote(trim(anglePart(unquote(trim(s))))); }

std::string cut256(const char* s) {
  std::string r(s ? s : "");
  if (r.size() > kAddr - 1) r.resize(kAddr - 1);
  return r;
}

std::string abbreviate(const std::string& s) {
  std::vector<char> out(std::min<size_t>(s.size() + kAddr, 0xFFFF), 0);
  WORD len = 0;
  if (DNAbbreviate(0, nullptr, s.c_str(), out.data(), static_cast<WORD>(out.size() - 1), &len) != NOERROR) return s;
  out[len < out.size() ? len : out.size() - 1] = 0;
  return out.data();
}

bool notesDomain(std::string& out) {
  char dom[kAddr] = "";
  if (MailGetDomainName(dom) != NOERROR) return false;
  dom[kAddr - 1] = 0;
  out = lower(dom);
  return true;
}

void consoleText(const char* lmbcs) { AddInLogMessageText("%s", NOERROR, lmbcs); }

MailUsrElement* newElement(const char* text) {
  auto* e = static_cast<MailUsrElement*>(std::calloc(1, sizeof(MailUsrElement)));
  if (!e) return nullptr;
  e->text = strdup(text);
  if (!e->text) {
    std::free(e);
    return nullptr;
  }
  return e;
}

// Reduces a local address to the Notes user name the directory knows it by.
std::string reduceLocal(std::string x, const std::string& domain, const char* kindLabel) {
  size_t pct = x.find('%');
  if (pct != std::string::npos) x[pct] = '@';
  size_t at = x.rfind('@');
  if (at != std::string::npos) x = trim(unquote(trim(x.substr(0, at))));
  auto lookup = [&](std::string name) {
    size_t slash = name.find('/');
    if (slash != std::string::npos) name.erase(slash);
    std::string q = name;
    if (!q.empty() && q[0] == '"') q.erase(0, 1);
    char full[kAddr] = "";
    if (MailLookupAddress(q.c_str(), full, sizeof full - 1) == NOERROR) {
      full[kAddr - 1] = 0;
      return lower(abbreviate(full));
    }
    return name;
  };
  if (x.find('@') == std::string::npos) return lookup(x);
  size_t last = x.rfind('@');
  int r = std::strcmp(x.c_str() + last + 1, domain.c_str());
  Debug_log("Ret: 0x%08x = strcmp(%s, %s)[%s, local_xxx]", r, x.c_str() + last + 1, domain.c_str(), kindLabel);
  if (r == 0) return lookup(x);
  return x;
}

int compareLocalParts(std::string a, std::string b) {
  size_t aa = a.rfind('@'), bb = b.rfind('@');
  if (aa != std::string::npos && bb != std::string::npos && a.substr(aa + 1) == b.substr(bb + 1)) {
    a = trim(unquote(trim(a.substr(0, aa))));
    b = trim(unquote(trim(b.substr(0, bb))));
  }
  return std::strcmp(a.c_str(), b.c_str());
}

}  // namespace

// ------------------------------------------------------------------ lists

int KIVO_MakeMailUsrElementList(NOTEHANDLE hNote, MailUsrElement** head, const char* item) {
  if (!head || !item || !*item) return -1;
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD len = 0;
  if (NSFItemInfo(hNote, item, static_cast<WORD>(std::strlen(item)), &bhItem, &type, &bhValue, &len) != NOERROR)
    return -1;
  // Whole: the entries are written back into the mail.
  std::vector<std::string> values = kvItemEntries(hNote, item);
  if (values.empty()) values.push_back(kvItemText(hNote, item));
  MailUsrElement* first = nullptr;
  MailUsrElement** tail = &first;
  for (const std::string& value : values) {
    const char* buf = value.c_str();
    if (!buf[0]) {
      KIVO_FreeMailUsrList(&first);
      return -1;
    }
    MailUsrElement* e = newElement(buf);
    if (!e) {
      consoleText("Error: malloc()");
      KIVO_FreeMailUsrList(&first);
      return -1;
    }
    Debug_log("Get %s: %s", item, buf);
    *tail = e;
    tail = &e->next;
  }
  KIVO_FreeMailUsrList(head);
  *head = first;
  return 0;
}

void KIVO_FreeMailUsrList(MailUsrElement** head) {
  if (!head) return;
  while (*head) {
    MailUsrElement* next = (*head)->next;
    std::free((*head)->text);
    std::free(*head);
    *head = next;
  }
}

int KIVO_TrimRedundantElement(MailUsrElement* head) {
  if (!head) return -1;
  for (MailUsrElement* e = head; e; e = e->next) {
    MailUsrElement* prev = e;
    for (MailUsrElement* o = e->next; o;) {
      if (KIVO_ComperMailAddr(e->text, o->text) == 0) {
        Debug_log("Trim: %s", o->text);
        prev->next = o->next;
        std::free(o->text);
        std::free(o);
        o = prev->next;
      } else {
        prev = o;
        o = o->next;
      }
    }
  }
  return 0;
}

int KIVO_ReplaceAssignElement(MailUsrElement** head, const char* address, MailUsrElement* replacement) {
  if (!head || !*head || !(*head)->text || !(*head)->text[0] || !address || !replacement ||
      !replacement->text || !replacement->text[0])
    return -1;
  Debug_log("Call: KIVO_ReplaceAssignElement(0x%08lx, %s, 0x%08lx)", reinterpret_cast<unsigned long>(head), address,
            reinterpret_cast<unsigned long>(replacement));
  MailUsrElement** link = head;
  while (*link) {
    MailUsrElement* e = *link;
    if (KIVO_ComperMailAddr(e->text, address) != 0) {
      link = &e->next;
      continue;
    }
    Debug_log("Find Replace Element [%s : %s]", e->text, address);
    MailUsrElement* copy = nullptr;
    MailUsrElement** ct = &copy;
    for (MailUsrElement* r = replacement; r; r = r->next) {
      MailUsrElement* n = newElement(r->text ? r->text : "");
      if (!n) {
        consoleText("Error: malloc()");
        KIVO_FreeMailUsrList(&copy);
        return -1;
      }
      *ct = n;
      ct = &n->next;
    }
    *ct = e->next;  // the copies are not compared again
    *link = copy;
    link = ct;
    std::free(e->text);
    std::free(e);
  }
  return 0;
}

int KIVO_DeleteAssElement(MailUsrElement** head, MailUsrElement* other) {
  if (!head || !*head || !other) return -1;
  MailUsrElement** link = head;
  while (*link) {
    MailUsrElement* e = *link;
    bool hit = false;
    for (MailUsrElement* o = other; o && !hit; o = o->next) hit = KIVO_ComperMailAddr(e->text, o->text) == 0;
    if (hit) {
      Debug_log("Delete %s", e->text);
      *link = e->next;
      std::free(e->text);
      std::free(e);
    } else {
      link = &e->next;
    }
  }
  return 0;
}

// ------------------------------------------------------------------ comparison

int KIVO_DistKindOfMailAddr(const char* address, int32_t* kind) {
  if (!address || !kind) return -1;
  *kind = 0;
  std::string a = lower(address);
  char inet[kAddr] = "";
  if (!OSGetEnvironmentString("KVINTERNET_LOCALDOMAIN", inet, kAddr - 1) || !inet[0]) return -1;
  std::string local = lower(inet);
  std::string domain;
  if (!notesDomain(domain)) return -1;
  a = normalise(a);
  size_t at = a.rfind('@');
  if (at != std::string::npos) {
    std::string d = a.substr(at + 1);
    if (d == local)
      *kind = local_inet;
    else if (d == domain)
      *kind = local_notes;
    else {
      std::string rest = a.substr(0, at);
      *kind = (rest.find('@') != std::string::npos || rest.find('%') != std::string::npos) ? other_inet : other_both;
    }
  } else {
    size_t pct = a.find('%');
    if (pct == std::string::npos)
      *kind = local_notes;
    else
      *kind = a.substr(pct + 1) == domain ? local_notes : other_notes;
  }
  Debug_log("Ret: 0 = KIVO_DistKindOfMailAddr(%s, 0x%08x)", address, static_cast<unsigned>(*kind));
  return 0;
}

int32_t KIVO_ComperMailAddr(const char* pa, const char* pb) {
  if (!pa || !pb || !*pa || !*pb) return -1;
  Debug_log("Comper %s <-> %s", pa, pb);
  std::string domain;
  if (!notesDomain(domain)) return -1;
  // Whole: of a long "name <address>" only the address is compared.
  auto norm = [](const char* s) { return lower(abbreviate(normalise(s))); };
  std::string a = norm(pa), b = norm(pb);
  int32_t ka = 0, kb = 0;
  if (KIVO_DistKindOfMailAddr(a.c_str(), &ka) != 0 || KIVO_DistKindOfMailAddr(b.c_str(), &kb) != 0) return -1;
  int32_t r = -1;
  bool localA = ka == local_inet || ka == local_notes;
  bool localB = kb == local_inet || kb == local_notes;
  if (localA && localB) {
    const char* label = ka == local_inet ? "local_inet" : "local_notes";
    std::string x = reduceLocal(a, domain, label), y = reduceLocal(b, domain, label);
    r = std::strcmp(x.c_str(), y.c_str());
    Debug_log("Ret: 0x%08x = strcmp(%s, %s)[%s, local_XXX]", static_cast<unsigned>(r), x.c_str(), y.c_str(), label);
  } else if ((ka == other_inet && kb == other_inet) || (ka == other_both && kb == other_both)) {
    r = compareLocalParts(a, b);
    Debug_log("Ret: 0x%08x = strcmp(%s, %s)[%s, %s]", static_cast<unsigned>(r), a.c_str(), b.c_str(),
              ka == other_inet ? "other_inet" : "other_both", ka == other_inet ? "other_inet" : "other_both");
  } else if (ka == other_notes && kb == other_notes) {
    size_t p = a.rfind('%'), q = b.rfind('%');
    if (p != std::string::npos) a[p] = '@';
    if (q != std::string::npos) b[q] = '@';
    r = compareLocalParts(a, b);
    Debug_log("Ret: 0x%08x = strcmp(%s, %s)[other_notes, other_notes]", static_cast<unsigned>(r), a.c_str(), b.c_str());
  }
  Debug_log("Ret: 0x%08x = KIVO_ComperMailAddr(%s, %s)", static_cast<unsigned>(r), a.c_str(), b.c_str());
  return r;
}

char* GetRecipientsBuffer(NOTEHANDLE hNote) {
  // sizes in size_t: a long recipient list must not wrap a 16-bit sum
  size_t total = 1;
  WORD n = NSFItemGetTextListEntries(hNote, "Recipients");
  for (WORD i = 0; i < n; ++i) {
    char buf[256];
    WORD got = NSFItemGetTextListEntry(hNote, "Recipients", i, buf, sizeof buf - 1);
    total += static_cast<size_t>(got) + 1;
  }
  if (n == 0 && NSFItemIsPresent(hNote, "Recipients", 10)) total += 1024;
  // the entries were read cut to 255 bytes: measure the whole value instead
  BLOCKID bhItem, bhValue;
  WORD type = 0;
  DWORD vlen = 0;
  if (NSFItemInfo(hNote, "Recipients", 10, &bhItem, &type, &bhValue, &vlen) == NOERROR && vlen + 1 > total)
    total = static_cast<size_t>(vlen) + 1;
  if (total > 0xFFFF) total = 0xFFFF;  // the text conversion's own limit
  char* out = static_cast<char*>(std::calloc(total, 1));
  if (!out) return nullptr;
  char name[32], sep[4];
  kvToLmbcs("Recipients", name, sizeof name);
  kvToLmbcs(",", sep, sizeof sep);
  if (NSFItemIsPresent(hNote, name, static_cast<WORD>(std::strlen(name))))
    NSFItemConvertToText(hNote, name, out, static_cast<WORD>(total - 1), sep[0]);
  return out;
}

// ------------------------------------------------------------------ relay

namespace {

struct QueueMatch {
  std::string prefix;  // "<32 hex digits>:"
};

STATUS LNPUBLIC takeOwnMessage(const char* entry, WORD length, WORD, void* ctx) {
  auto* m = static_cast<QueueMatch*>(ctx);
  if (length >= m->prefix.size() && strncasecmp(entry, m->prefix.c_str(), m->prefix.size()) == 0)
    return ERR_MQSCAN_DEQUEUE;
  return NOERROR;
}

}  // namespace

int32_t check_relay(NOTEHANDLE hNote, KonfigFelder* rec) {
  if (!rec) return 0;
  if (rec->NotesBuildVersion >= 166) return rec->ScanEnable;
  Debug_log("OSGetEnvironmentString");
  char relay[30] = "";
  if (!OSGetEnvironmentString("KVRELAY_USER", relay, 29) || !relay[0]) kvCopy(relay, "kivo_router", sizeof relay);
  std::string relayUser = lower(relay);
  if (!NSFItemIsPresent(hNote, "Recipients", 10)) {
    Debug_log("not found");
    return rec->ScanEnable;
  }
  char first[sizeof RecipientsBuffer];
  WORD got = NSFItemGetTextListEntry(hNote, "Recipients", 0, first, sizeof first - 1);
  if (got == 0) got = NSFItemGetText(hNote, "Recipients", first, sizeof first - 1);
  first[got < sizeof first ? got : sizeof first - 1] = 0;
  kvToNative(first, RecipientsBuffer, sizeof RecipientsBuffer);
  if (char* lt = std::strchr(RecipientsBuffer, '<')) {
    std::string inner = cut256(lt + 1);
    if (inner.find('>') != std::string::npos && !inner.empty()) inner.pop_back();
    kvCopy(RecipientsBuffer, inner.c_str(), sizeof RecipientsBuffer);
  }
  Debug_log("Recipient1 = %s", RecipientsBuffer);
  if (std::strlen(RecipientsBuffer) >= 3 && strncasecmp(RecipientsBuffer, "CN=", 3) == 0) {
    Debug_log("Recipient for DNAbbreviate = %s", first);
    char abbr[kAddr] = "";
    WORD len = 0;
    error = DNAbbreviate(0, nullptr, first, abbr, sizeof abbr - 1, &len);
    abbr[len < sizeof abbr ? len : sizeof abbr - 1] = 0;
    kvToNative(abbr, RecipientsBuffer, sizeof RecipientsBuffer);
    Debug_log("Recipient after DNAbbreviate = %s", RecipientsBuffer);
  }
  if (std::strlen(RecipientsBuffer) > relayUser.size()) RecipientsBuffer[relayUser.size()] = 0;
  Debug_log("Recipient compare = %s", RecipientsBuffer);
  Debug_log("Relayuser compare = %s", relayUser.c_str());
  if (strcasecmp(RecipientsBuffer, relayUser.c_str()) != 0) return rec->ScanEnable;

  Debug_log("Relayuser FOUND 1");
  // Only the queue message of this very mail: the hook puts its universal id first.
  char unid[40] = "";
  PrintOid(hNote, unid, 0);
  QueueMatch match{std::string(unid) + ":"};
  std::memset(MQ_RecipientList, 0, sizeof MQ_RecipientList);
  WORD msgLen = 0;
  STATUS s = MQScan(kivo_router_queue, MQ_RecipientList, sizeof MQ_RecipientList - 1, 0, takeOwnMessage, &match,
                    &msgLen);
  if (s != NOERROR || msgLen < match.prefix.size()) {
    error = s != NOERROR ? s : ERR_MQ_EMPTY;
    OSLoadString(nullptr, ERR(error), szNotesError, sizeof szNotesError - 1);
    if (s != ERR_MQ_EMPTY) consoleText(szNotesError);
    Debug_log("check_relay: no queue message for %s, mail left as it is", unid);
    return rec->ScanEnable;
  }
  MQ_RecipientList[msgLen < sizeof MQ_RecipientList ? msgLen : sizeof MQ_RecipientList - 1] = 0;

  MailUsrElement* envelope = nullptr;
  MailUsrElement** et = &envelope;
  std::string list(MQ_RecipientList + match.prefix.size());
  size_t start = 0;
  while (start <= list.size()) {
    size_t semi = list.find(';', start);
    std::string piece = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    start = semi == std::string::npos ? list.size() + 1 : semi + 1;
    if (piece.empty()) continue;
    MailUsrElement* e = newElement(piece.c_str());
    if (!e) {
      consoleText("Error: malloc()");
      break;
    }
    Debug_log("Envelope To: %s", piece.c_str());
    *et = e;
    et = &e->next;
  }

  const char* names[4] = {"Recipients", "SendTo", "CopyTo", "BlindCopyTo"};
  MailUsrElement* lists[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 0; i < 4; ++i) {
    int r = KIVO_MakeMailUsrElementList(hNote, &lists[i], names[i]);
    if (r != 0) {
      Debug_log("Error: %d = KIVO_MakeMailUsrElementList(0x%08x, 0x%08lx, %s)", r, static_cast<unsigned>(hNote),
                reinterpret_cast<unsigned long>(&lists[i]), names[i]);
      KIVO_FreeMailUsrList(&lists[i]);
    }
  }
  MailUsrElement*& recips = lists[0];
  MailUsrElement*& bcc = lists[3];
  auto note = [](int r, const char* what) {
    if (r != 0) Debug_log("Ret: %d = %s", r, what);
  };
  if (bcc) {
    note(KIVO_TrimRedundantElement(bcc), "KIVO_TrimRedundantElement()");
    note(KIVO_ReplaceAssignElement(&bcc, relay, envelope), "KIVO_ReplaceAssignElement()");
    if (lists[1]) KIVO_DeleteAssElement(&bcc, lists[1]);
    if (lists[2]) KIVO_DeleteAssElement(&bcc, lists[2]);
  }
  if (recips) {
    note(KIVO_TrimRedundantElement(recips), "KIVO_TrimRedundantElement()");
    note(KIVO_ReplaceAssignElement(&recips, relay, envelope), "KIVO_ReplaceAssignElement()");
    if (recips) KIVO_TrimRedundantElement(recips);
  }
  for (int i : {0, 3}) {
    const char* item = names[i];
    WORD nl = static_cast<WORD>(std::strlen(item));
    if (NSFItemIsPresent(hNote, item, nl)) NSFItemDelete(hNote, item, nl);
    bool firstEntry = true;
    for (MailUsrElement* e = lists[i]; e; e = e->next) {
      WORD tl = static_cast<WORD>(std::strlen(e->text));
      if (firstEntry)
        NSFItemCreateTextList(hNote, item, e->text, tl);
      else
        NSFItemAppendTextList(hNote, item, e->text, tl, TRUE);
      firstEntry = false;
      Debug_log("Apply True %s : %s", item, e->text);
    }
  }
  for (auto& l : lists) KIVO_FreeMailUsrList(&l);
  KIVO_FreeMailUsrList(&envelope);
  return rec->ScanEnable;
}
