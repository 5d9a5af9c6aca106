// Block warnings, the per-part analysis of the rules still pending for a
// mail, the hand-over of a rule's attachment texts, and the user-visible
// name of an attachment.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvcdrec.h"
#include "kvrules.h"
#include "kvtext.h"

namespace {

bool has(NOTEHANDLE h, const char* item) { return kvItemExists(h, item) != 0; }

std::vector<std::string> entries(NOTEHANDLE h, const char* item, size_t max) {
  std::vector<std::string> out;
  if (!has(h, item)) return out;
  WORD n = NSFItemGetTextListEntries(h, item);
  std::vector<char> b(max + 1);
  for (WORD i = 0; i < n; ++i) {
    WORD l = NSFItemGetTextListEntry(h, item, i, b.data(), static_cast<WORD>(max));
    if (l > max) l = static_cast<WORD>(max);
    out.emplace_back(b.data(), strnlen(b.data(), l));
  }
  return out;
}

std::string firstEntry(NOTEHANDLE h, const char* item, size_t max) {
  std::vector<std::string> e = entries(h, item, max);
  return e.empty() ? std::string() : e[0];
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An addressee outside the local Notes and Internet domains.
bool outside(const std::string& address, KonfigFelder* rec) {
  size_t at = address.rfind('@');
  // A Notes name without a domain part belongs to this domain.
  if (address.empty() || at == std::string::npos) return false;
  char dom[MAXENVVALUE + 1] = {0};
  if (OSGetEnvironmentString("KVINTERNET_LOCALDOMAIN", dom, MAXENVVALUE) && dom[0] &&
      lowered(address.substr(at + 1)) == lowered(dom))
    return false;
  return IsLocalUser(address.c_str(), rec) == 0;
}

void send(std::vector<std::string>& to, const std::string& subject, const std::string& body, KonfigFelder* rec) {
  if (to.empty()) return;
  std::vector<char*> ptrs;
  for (auto& s : to) ptrs.push_back(const_cast<char*>(s.c_str()));
  SendMailRecipients r;
  std::memset(&r, 0, sizeof r);
  r.recipients = ptrs.data();
  r.recipientCount = static_cast<int32_t>(ptrs.size());
  r.sendTo = ptrs.data();
  r.sendToCount = static_cast<int32_t>(ptrs.size());
  char rtf[sizeof rec->UseRTFYNBuffer];
  std::memcpy(rtf, rec->UseRTFYNBuffer, sizeof rtf);
  rec->UseRTFYNBuffer[0] = 0;
  std::string b = body.substr(0, 65000);
  SendMail(&r, b.c_str(), static_cast<WORD>(b.size()), subject.c_str(), rec, nullptr);
  std::memcpy(rec->UseRTFYNBuffer, rtf, sizeof rtf);
}

std::string prodinfo(const KonfigFelder* rec) {
  std::vector<char> b(4096, 0);
  gen_prodinfo(b.data(), static_cast<int>(b.size()), rec);
  return b.data();
}

FilterRule* ruleAt(KonfigFelder* rec, int i) {
  if (!rec || i < 0 || i >= rec->FilterCount || !rec->FilterRules) return nullptr;
  return &KV_RULES(rec)[i];
}

}  // namespace

int KIVO_SendBlockWarning(NOTEHANDLE h, KonfigFelder* rec, int ruleNo) {
  const char *recipientText = nullptr, *senderText = nullptr, *adminText = nullptr, *description = nullptr;
  if (ruleNo >= 0) {
    FilterRule* r = ruleAt(rec, ruleNo);
    if (!r) return 0;
    recipientText = r->recipientText;
    senderText = r->senderText;
    adminText = r->adminText;
    description = r->description;
  } else {
    recipientText = (MailDirection(h, rec) & INTERN_SEND) ? rec->BlockMessageTextInternBuffer
                                                           : rec->BlockMessageTextBuffer;
    adminText = rec->MessagesAdminBuffer;
  }
  if (recipientText && !recipientText[0]) recipientText = nullptr;
  if (adminText && !adminText[0]) adminText = nullptr;
  if (!recipientText && !senderText && !adminText) return 0;

  std::string addr;
  bool found = false;
  for (const char* item : {"SMTPOriginator", "ReplyTo", "From", "Principal"}) {
    if (!has(h, item)) continue;
    // Whole: the address is at the end of a long "name <address>".
    addr = firstEntry(h, item, 65000);
    found = true;
    break;
  }
  if (!found) return 0;
  if (!addr.empty() && addr.back() == '>') {
    size_t lt = addr.rfind('<');
    if (lt != std::string::npos) addr = addr.substr(lt + 1, addr.size() - lt - 2);
  }
  if (has(h, "FromDomain")) addr += "@" + firstEntry(h, "FromDomain", 255);
  kvCopy(AbsenderBuffer, addr.c_str(), sizeof AbsenderBuffer);
  std::string subject = firstEntry(h, "Subject", 1024);
  std::string desc = description ? description : "";
  std::string info = prodinfo(rec);

  if (senderText) {
    std::string body = std::string(ReadErrorString(rec->TaskKind + 22)) + "\r";
    // A sender outside the local domains is not shown who else got the mail.
    if (!outside(AbsenderBuffer, rec))
      for (auto& e : entries(h, "Recipients", 1024)) body += e + "\r";
    if (!desc.empty()) body += desc + "\r";
    body += info;
    std::vector<std::string> to{AbsenderBuffer};
    send(to, subject + " " + senderText, body, rec);
  }

  if (recipientText) {
    std::vector<std::string> local, outer;
    auto add = [&](const char* item) {
      // Whole: whether an addressee is outside is told by its end.
      for (auto& e : entries(h, item, 65000)) {
        if (e.empty()) continue;
        (outside(e, rec) ? outer : local).push_back(e);
      }
    };
    add(has(h, "Recipients") ? "Recipients" : "SendTo");
    add("CopyTo");
    if (local.empty() && outer.empty()) {
      Debug_log("KIVO_SendBlockWarning NO Recipient to send to ???");
    } else {
      std::string body = std::string(AbsenderBuffer) + "\r";
      if (!desc.empty()) body += desc + "\r";
      body += info;
      std::string subj = subject + " " + recipientText;
      send(local, subj, body, rec);
      // Each outside addressee gets a mail of its own, naming nobody else.
      for (auto& o : outer) {
        std::vector<std::string> one{o};
        send(one, subj, body, rec);
      }
    }
  }

  if (adminText && rec->MessagesUserGroupBuffer[0]) {
    std::vector<std::string> to;
    std::string g = rec->MessagesUserGroupBuffer;
    size_t from = 0;
    for (;;) {
      size_t c = g.find(',', from);
      std::string n = g.substr(from, c == std::string::npos ? std::string::npos : c - from);
      while (!n.empty() && n.front() == ' ') n.erase(0, 1);
      while (!n.empty() && n.back() == ' ') n.pop_back();
      if (!n.empty()) {
        std::vector<char> l(n.size() * 3 + 8);
        kvToLmbcs(n.c_str(), l.data(), l.size());
        to.emplace_back(l.data());
      }
      if (c == std::string::npos) break;
      from = c + 1;
    }
    std::string body = std::string(AbsenderBuffer) + "\r" + desc + "\r" + info;
    send(to, subject + " " + adminText, body, rec);
  }
  return 0;
}

int blockcopycreate(int rule, KonfigFelder* rec) {
  if (!rec || rule < 1 || rule > rec->FilterCount || !rec->FilterRules) return 0;
  return KV_RULES(rec)[rule - 1].copyOnBlock ? 1 : 0;
}

void copytonotify(KonfigFelder* rec, const FilterRule* r) {
  if (!rec || !r) return;
  if (r->attachBlockMessage[0]) {
    kvCopy(rec->AttachBlockMessageBuffer, r->attachBlockMessage, sizeof rec->AttachBlockMessageBuffer);
    rec->AttachRecipientSubject = 1;
  } else {
    rec->AttachRecipientSubject = 0;
  }
  if (r->attachSenderText[0]) {
    kvCopy(rec->MessagesAttachSenderBuffer, r->attachSenderText, sizeof rec->MessagesAttachSenderBuffer);
    kvCopy(rec->MessagesAttachSenderBuffer2, r->attachSenderText, sizeof rec->MessagesAttachSenderBuffer2);
    rec->pMessagesAttachSender = const_cast<char*>(r->attachSenderText);
    kvCopy(rec->BlockAttachSenderYNBuffer, "1", sizeof rec->BlockAttachSenderYNBuffer);
  } else {
    kvCopy(rec->BlockAttachSenderYNBuffer, "0", sizeof rec->BlockAttachSenderYNBuffer);
  }
  if (r->attachRecipientText[0]) {
    kvCopy(rec->MessagesAttachRecepientBuffer, r->attachRecipientText, sizeof rec->MessagesAttachRecepientBuffer);
    kvCopy(rec->MessagesAttachRecepientExternBuffer, r->attachRecipientText,
           sizeof rec->MessagesAttachRecepientExternBuffer);
    kvCopy(rec->BlockAttachRecepientYNBuffer, "1", sizeof rec->BlockAttachRecepientYNBuffer);
  } else {
    kvCopy(rec->BlockAttachRecepientYNBuffer, "0", sizeof rec->BlockAttachRecepientYNBuffer);
  }
  if (r->attachAdminText[0]) {
    kvCopy(rec->MessagesAttachAdminBuffer, r->attachAdminText, sizeof rec->MessagesAttachAdminBuffer);
    kvCopy(rec->BlockAttachAdminYNBuffer, "1", sizeof rec->BlockAttachAdminYNBuffer);
  } else {
    kvCopy(rec->BlockAttachAdminYNBuffer, "0", sizeof rec->BlockAttachAdminYNBuffer);
  }
}

int checkfilterft(FilterRule* r, const FilterRuleTarget* part, double s, KonfigFelder* rec) {
  if (!r || !part) return 0;
  double L = r->attSizeLimit;
  if (L != 0) {
    if (r->attSizeScope == 1) {
      if (attaccumulated == 1) return 1;
    } else {
      bool m = r->attSizeMode == 1 ? s == L : r->attSizeMode == 2 ? s > L : s < L;
      if (m) return 1;
    }
  }
  if (s != 0 && r->fileTypes) {
    if (r->fileTypes[0].type == 0 && r->fileTypes[0].subtype == 0) return 1;
    if (part->name && part->name[0] && rec->Engine.hQR) {
      char nat[1024];
      kvToNative(part->name, nat, sizeof nat);
      uint16_t kind = 0;
      int32_t t = 0, st = 0;
      int m = FileTypeMatches(rec, part->kind == 2 ? 2 : 1, part->length, part->data, r->fileTypes, &kind, &t, &st,
                              nat);
      if (m > 0) return m;
    }
  }
  std::string types = r->userFileTypesLmbcs;
  size_t from = 0;
  while (!types.empty()) {
    size_t bar = types.find('|', from);
    std::string p = types.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
    if (!p.empty() && match(part->name ? part->name : "", p.c_str())) return 1;
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  return 0;
}

int32_t FilterRuleAnalyseMatches(NOTEHANDLE h, int32_t partKind, FilterRuleTarget* part, WORD* action,
                                 KonfigFelder* rec, char* blockType, char* blockSubtype) {
  if (action) *action = 0;
  if (!part || !rec || document_resent(h)) return 0;
  if (!filtertodo) return 0;
  auto types = [&](const char* t, const char* s, uint16_t a) {
    if (blockType) std::sprintf(blockType, "%s", t);
    if (blockSubtype) std::sprintf(blockSubtype, "%s", s);
    if (action) *action = a;
  };
  for (int32_t i = 0; i < rec->FilterCount; ++i) {
    FilterRule* r = filtertodo[i];
    if (!r) continue;
    double size = 0;
    if (part->kind == 2) {
      size = part->length;
    } else {
      struct stat st;
      if (!part->data || stat(static_cast<const char*>(part->data), &st) != 0) return -1;
      size = static_cast<double>(st.st_size);
    }
    if (partKind == 2 && r->digits[2] && checkfilterft(r, part, size, rec)) {
      if (!r->attachmentOnly) {
        types("FB", "FM", 1);
      } else {
        copytonotify(rec, r);
        types("AB", "FF", 2);
      }
      return i + 1;
    }
    if (size == 0) return 0;
    if (r->digits[8]) {
      if (!part->name || !part->name[0]) return -2;
      FilterRuleTarget p = *part;
      if (rec->Engine.hQR) {
        static const KvFileType none[1] = {{-2, -2}};
        char nat[1024];
        kvToNative(part->name, nat, sizeof nat);
        uint16_t kind = 0;
        int32_t t = 0, st = 0;
        FileTypeMatches(rec, part->kind == 2 ? 2 : 1, part->length, part->data, r->fileTypes ? r->fileTypes : none,
                        &kind, &t, &st, nat);
        if ((kind == KV_DOC_ARCHIVE || kind == KV_DOC_OFFICE || t == 7 || t == 6008) && p.charset &&
            std::strcmp(p.charset, "us-ascii") == 0)
          p.charset = nullptr;
      }
      int c = call_filtrix(h, i, rec, partKind, 0, &p);
      if (c == 0) continue;
      if (c < 0) return 0;
      if (c >= 2 && r->contentTextLists) {
        types("FB", "FN", 1);
      } else if (c == 1 && partKind == 1) {
        types("FB", "FN", 1);
      } else if (!r->attachmentOnly) {
        types("FB", "FN", 1);
      } else {
        copytonotify(rec, r);
        types("FB", "FE", 2);
      }
      return i + 1;
    }
  }
  return 0;
}

namespace {

struct NameSearch {
  std::string wanted;
  std::string result;
  bool found = false;
  bool stop = false;
  bool native = false;  // a MIME part's name, UTF-8; else LMBCS
};

// UTF-8 text cut before the first character that does not fit whole.
void copyWholeNative(char* out, const std::string& s, size_t size) {
  size_t n = std::min(s.size(), size - 1);
  // n is the first byte left out: a continuation byte means its character
  // began before the cut.
  for (int back = 0; n < s.size() && n > 0 && back < 3 && (s[n] & 0xC0) == 0x80; ++back) --n;
  if (n < s.size() && (s[n] & 0xC0) == 0x80) n = std::min(s.size(), size - 1);  // not UTF-8 after all
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

void mimePart(NameSearch* s, const char* value, DWORD len) {
  if (len < sizeof(WORD) + ODSLength(_MIME_PART)) return;
  const void* p = value + sizeof(WORD);
  MIME_PART mp;
  std::memset(&mp, 0, sizeof mp);
  ODSReadMemory(&p, _MIME_PART, &mp, 1);
  if (mp.wVersion != MIME_PART_VERSION || mp.cPartType != MIME_PART_BODY || !(mp.dwFlags & MIME_PART_BODY_IN_DBOBJECT))
    return;
  const char* data = static_cast<const char*>(p);
  size_t avail = len - sizeof(WORD) - ODSLength(_MIME_PART);
  size_t total = mp.wByteCount;
  size_t skip = static_cast<size_t>(mp.wBoundaryLen) + mp.wHeadersLen;
  if (total > avail || skip > total) return;  // lengths beyond the item: unreadable
  std::string object(data + skip, std::min<size_t>(total - skip, 4095));
  object = object.c_str();
  if (strcasecmp(object.c_str(), s->wanted.c_str()) != 0) return;
  s->found = true;
  s->result = s->wanted.substr(0, 255);
  std::string after(data + mp.wBoundaryLen, total - mp.wBoundaryLen);
  std::vector<char> nat(after.size() * 3 + 16);
  kvToNative(after.c_str(), nat.data(), nat.size());
  std::string t = nat.data();
  size_t at = t.find("name=");
  if (at == std::string::npos) return;
  size_t fn = t.find("filename=", at + 1);
  size_t from = fn != std::string::npos ? fn + 9 : at + 5;
  std::string rest = t.substr(from);
  size_t ew = rest.find("=?");
  if (ew != std::string::npos && ew <= 1) {
    size_t end = rest.find("?=\"\r\n\r\n", ew);
    if (end != std::string::npos) rest = rest.substr(end + 7);
  }
  if (!rest.empty() && rest[0] == '"') rest.erase(0, 1);
  size_t stopAt = rest.find_first_of("\"\r\n");
  s->result = rest.substr(0, stopAt);
  s->native = true;
  s->stop = true;
}

// A damaged record makes the whole item unreadable: no name comes from it.
void richText(NameSearch* s, const unsigned char* v, DWORD len) {
  const unsigned char* recs = v + sizeof(WORD);
  size_t n = len - sizeof(WORD);
  KvCDRec r;
  for (size_t pos = 0;; pos = r.next) {
    KvCDStep step = kvCDNext(recs, n, pos, &r);
    if (step != KvCDStep::Record) return;
    if (r.type != SIG_CD_HOTSPOTBEGIN && r.type != SIG_CD_V4HOTSPOTBEGIN) continue;
    const void* p = recs + pos;
    CDHOTSPOTBEGIN hb;
    ODSReadMemory(&p, _CDHOTSPOTBEGIN, &hb, 1);
    size_t off = ODSLength(_CDHOTSPOTBEGIN);
    if (hb.DataLength > r.length - off) return;
    std::string d(reinterpret_cast<const char*>(recs + pos + off), hb.DataLength);
    size_t nul = d.find('\0');
    if (nul != std::string::npos && d.substr(0, nul) == s->wanted) {
      std::string ext = d.substr(nul + 1);
      s->result = ext.c_str();
      s->found = true;
      s->stop = true;
      return;
    }
  }
}

STATUS LNPUBLIC nameItem(WORD, WORD, char*, WORD, void* value, DWORD len, void* param) {
  auto* s = static_cast<NameSearch*>(param);
  if (s->stop || len < sizeof(WORD)) return NOERROR;
  WORD type = 0;
  std::memcpy(&type, value, sizeof type);
  if (type == TYPE_MIME_PART) mimePart(s, static_cast<const char*>(value), len);
  if (type == TYPE_COMPOSITE) richText(s, static_cast<const unsigned char*>(value), len);
  return NOERROR;
}

}  // namespace

int32_t GetExternalFileName(NOTEHANDLE h, const char* internalName, char* out, int32_t outSize) {
  if (!out || outSize <= 0) return 0;
  out[0] = 0;
  if (!internalName) return 0;
  NameSearch s;
  s.wanted = internalName;
  NSFItemScan(h, nameItem, &s);
  if (s.found && s.native)
    copyWholeNative(out, s.result.c_str(), static_cast<size_t>(outSize));
  else if (s.found)
    kvCopyWhole(out, s.result.c_str(), static_cast<size_t>(outSize));
  return static_cast<int32_t>(std::strlen(out));
}
