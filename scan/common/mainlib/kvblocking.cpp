// Rule evaluation of one mail before its parts are scanned: which rules
// apply, exemptions, the rule tests, the header texts for the content filter
// and the blocking stage of the mail pipeline.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvbodywalk.h"
#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmailsvc.h"
#include "kvmsg.h"
#include "kvpipeline.h"
#include "kvrules.h"
#include "kvstats.h"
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

std::string text(NOTEHANDLE h, const char* item, size_t max) {
  if (!has(h, item)) return "";
  std::vector<char> b(max + 1, 0);
  WORD n = NSFItemGetText(h, item, b.data(), static_cast<WORD>(max + 1));
  if (n > max) n = static_cast<WORD>(max);
  return std::string(b.data(), strnlen(b.data(), n));
}

// A header text read whole: a long name must not push the address or a word
// of it out of what the rules see.
constexpr size_t kHeaderText = 65000;

std::string abbreviate(const std::string& name) {
  char out[MAXUSERNAME + 1] = {0};
  WORD len = 0;
  if (DNAbbreviate(DN_ABBREV, nullptr, name.c_str(), out, sizeof out - 1, &len) != NOERROR) return name;
  return out;
}

void setBuffer(char*& buf, const std::string& s) {
  char* n = static_cast<char*>(std::realloc(buf, s.size() + 1));
  if (!n) {
    if (buf) buf[0] = 0;
    return;
  }
  buf = n;
  std::memcpy(buf, s.c_str(), s.size() + 1);
}

void setTypes(char* type, char* sub, const char* t, const char* s) {
  if (type) std::sprintf(type, "%s", t);
  if (sub) std::sprintf(sub, "%s", s);
}

bool compareSize(double s, double l, int mode) {
  switch (mode) {
    case 1:
      return s == l;
    case 2:
      return s >= l;
    default:
      return s <= l;
  }
}

struct SizeWalk {
  double sum = 0;
  bool objectsOnly = false;
};

STATUS LNPUBLIC sizeItem(WORD, WORD, char*, WORD, void* value, DWORD valueLength, void* param) {
  auto* w = static_cast<SizeWalk*>(param);
  WORD type = 0;
  if (valueLength >= sizeof(WORD)) std::memcpy(&type, value, sizeof type);
  if (type == TYPE_OBJECT) {
    if (valueLength < sizeof(WORD) + ODSLength(_FILEOBJECT)) return NOERROR;
    const void* p = static_cast<const char*>(value) + sizeof(WORD);
    FILEOBJECT fo;
    std::memset(&fo, 0, sizeof fo);
    ODSReadMemory(&p, _FILEOBJECT, &fo, 1);
    if (fo.Header.ObjectType != OBJECT_FILE) return NOERROR;
    if (w->objectsOnly &&
        ((fo.CompressionType & HOST_MASK) == HOST_STREAM || (fo.HostType & HOST_MASK) == HOST_STREAM))
      return NOERROR;
    w->sum += fo.FileSize;
  } else if (!w->objectsOnly) {
    w->sum += valueLength;
  }
  return NOERROR;
}

bool sizeOf(NOTEHANDLE h, bool objectsOnly, double* sum) {
  SizeWalk w;
  w.objectsOnly = objectsOnly;
  STATUS st = NSFItemScan(h, sizeItem, &w);
  if (st != NOERROR && ERR(st) != ERR_ITEM_NOT_FOUND) return false;
  *sum = w.sum;
  return true;
}

bool sealed(NOTEHANDLE h) {
  BOOL s = FALSE, z = FALSE;
  NSFNoteIsSignedOrSealed(h, &s, &z);
  return z != FALSE;
}

FilterRule* ruleAt(KonfigFelder* rec, int i) {
  if (!rec || i < 0 || i >= rec->FilterCount) return nullptr;
  return &KV_RULES(rec)[i];
}

bool anyMatches(NOTEHANDLE h, const char* item, const char* pattern) {
  for (auto& e : entries(h, item, kHeaderText))
    if (match(e.c_str(), pattern)) return true;
  return false;
}

}  // namespace

int bnamematcheswithexception(const char* name, const char* domain, char** list, int count) {
  if (!name || !list) return 0;
  std::string ab = abbreviate(name);
  for (int i = 0; i < count; ++i) {
    const char* e = list[i];
    if (!e) continue;
    std::string full = e;
    if (domain && domain[0] && std::strlen(e) + std::strlen(domain) + 2 <= 1024) full = std::string(e) + "@" + domain;
    if (match(name, e) || match(name, full.c_str()) || match(ab.c_str(), e) || match(ab.c_str(), full.c_str()))
      return 1;
  }
  return 0;
}

int isexception(NOTEHANDLE h, int i, KonfigFelder* rec) {
  FilterRule* r = ruleAt(rec, i);
  if (!r || (!r->senderExceptionCount && !r->recipientExceptionCount)) return 0;
  char domain[MAXENVVALUE + 1] = {0};
  OSGetEnvironmentString("Domain", domain, MAXENVVALUE);
  std::string from = text(h, "From", kHeaderText);
  if (!from.empty() && bnamematcheswithexception(from.c_str(), domain, r->senderExceptions, r->senderExceptionCount))
    return 1;
  for (const char* item : {"Recipients", "SendTo", "CopyTo"})
    for (auto& e : entries(h, item, kHeaderText)) {
      if (e.empty()) continue;
      if (!bnamematcheswithexception(e.c_str(), domain, r->recipientExceptions, r->recipientExceptionCount))
        return 0;
    }
  return 1;
}

void readheader(NOTEHANDLE h, int convert) {
  if (!funcs) return;
  std::string subject;
  if (has(h, "Subject")) {
    std::string s = text(h, "Subject", 65000);
    if (!s.empty()) {
      std::vector<char> b(s.size() * 3 + 3, 0);
      WORD len = 0;
      MailGetMessageItem(h, MAIL_SUBJECT_ITEM_NUM, b.data(), static_cast<WORD>(std::min<size_t>(b.size() - 1, 65535)),
                         &len);
      size_t n = s.size();
      for (size_t k = 0; k <= n && k < b.size(); ++k)
        if (b[k] == 0) b[k] = ' ';
      subject.assign(b.data(), std::min(n + 1, b.size()));
    }
  }
  setBuffer(currentMailSubject, kvLmbcsToUtf8(subject.data(), subject.size(), convert));
  bool mime = has(h, "$NoteHasNativeMIME");
  std::string to;
  for (auto& e : entries(h, has(h, "SendTo") ? "SendTo" : "Recipients", kHeaderText)) {
    if (e.empty()) continue;
    to += abbreviate(e) + "\n";
  }
  setBuffer(currentMailTo, kvLmbcsToUtf8(to.data(), to.size(), convert));
  std::string cc;
  for (auto& e : entries(h, "CopyTo", kHeaderText)) {
    if (e.empty()) continue;
    cc += abbreviate(e) + "\n";
  }
  setBuffer(currentMailCC, kvLmbcsToUtf8(cc.data(), cc.size(), convert));
  std::string from = text(h, "From", kHeaderText);
  if (mime && !from.empty()) from = abbreviate(from);
  setBuffer(currentMailFrom, kvLmbcsToUtf8(from.data(), from.size(), convert));
}

int blockmail(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) {
  KIVO_SendBlockWarning(h, rec, i);
  return -1;
}

int checksizmail(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) {
  FilterRule* r = ruleAt(rec, i);
  double s = 0;
  if (!r || !sizeOf(h, false, &s)) return 0;
  if (!compareSize(s, r->MaxMailSize, r->mailSizeMode)) return 0;
  KIVO_SendBlockWarning(h, rec, i);
  return -1;
}

double kvMailSize(NOTEHANDLE h) {
  double s = 0;
  return sizeOf(h, false, &s) ? s : 0;
}

int checkattsum(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) {
  FilterRule* r = ruleAt(rec, i);
  double s = 0;
  if (!r || !sizeOf(h, true, &s)) return 0;
  return compareSize(s, r->attSizeLimit, r->attSizeMode) ? -1 : 0;
}

int filetype(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) {
  FilterRule* r = ruleAt(rec, i);
  ++FilterPendingCount;
  return r && r->realType == 1 && has(h, "$OLEOBJINFO") ? 1 : 0;
}

static int encryptTest(NOTEHANDLE h, int i, KonfigFelder* rec, int kind) {
  if (!sealed(h)) return 0;
  WORD dir = MailDirection(h, rec);
  bool fits = kind == 3 ? (dir & EXTERN_SEND) != 0
                        : kind == 4 ? (dir & EXTERN_RECEIVE) != 0 : (dir & (EXTERN_SEND | EXTERN_RECEIVE)) == 0;
  if (!fits) return 0;
  KIVO_SendBlockWarning(h, rec, i);
  return -1;
}

int in_encrypt(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) { return encryptTest(h, i, rec, 3); }
int out_encrypt(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) { return encryptTest(h, i, rec, 4); }
int inner_encrypt(NOTEHANDLE h, int i, KonfigFelder* rec, int, int, int) { return encryptTest(h, i, rec, 7); }

int lowmail(NOTEHANDLE h, int, KonfigFelder*, int, int, int) {
  NSFItemSetText(h, "DeliveryPriority", "L", 1);
  return 0;
}

int Block(NOTEHANDLE h, KonfigFelder* rec, uint16_t* flags, int32_t* realType, char* blockType, char* blockSubtype) {
  uint16_t f = 0;
  if (flags) *flags = 0;
  if (realType) *realType = 0;
  if (document_resent(h)) return 0;
  FilterPendingCount = 0;
  if (rec->FilterCount) readheader(h, rec->NotesBuildVersion >= 166 ? 1 : 0);
  attaccumulated = 0;
  if (filtertodo)
    for (int32_t i = 0; i < rec->FilterCount; ++i) filtertodo[i] = nullptr;
  if (!rec->FilterCount || !rec->FilterRules) return 0;
  for (int32_t i = 0; i < rec->FilterCount; ++i) {
    FilterRule* r = &KV_RULES(rec)[i];
    bool applies = anyMatches(h, "Recipients", r->toDomain) || anyMatches(h, "SendTo", r->toDomain) ||
                   anyMatches(h, "CopyTo", r->toDomain);
    if (!applies && has(h, "From")) applies = match(text(h, "From", kHeaderText).c_str(), r->fromDomain) != 0;
    if (has(h, "From")) kvCopy(AbsenderBuffer, text(h, "From", 1023).c_str(), sizeof AbsenderBuffer);
    if (!applies || isexception(h, i, rec)) continue;
    auto run = [&](int d) { return r->digits[d] && r->routines[d] ? r->routines[d](h, i, rec, 0, 0, 0) : 0; };
    if (run(0)) {
      setTypes(blockType, blockSubtype, "FB", "FA");
      return i + 1;
    }
    if (run(1)) {
      setTypes(blockType, blockSubtype, "FB", "FS");
      return i + 1;
    }
    if (r->attSizeLimit != 0 && r->attSizeScope == 1 && checkattsum(h, i, rec, 0, 0, 0)) {
      if (r->attachmentOnly) {
        attaccumulated = 1;
        f |= 0x0004;
        if (filtertodo) filtertodo[i] = r;
      } else {
        KIVO_SendBlockWarning(h, rec, i);
        setTypes(blockType, blockSubtype, "AB", "FM");
        if (flags) *flags = f;
        return i + 1;
      }
    }
    if (r->digits[2]) {
      if (run(2)) {
        if (r->attachmentOnly) {
          copytonotify(rec, r);
        } else {
          KIVO_SendBlockWarning(h, rec, i);
          setTypes(blockType, blockSubtype, "AB", "FM");
          if (flags) *flags = f;
          return i + 1;
        }
      }
      if (r->realType && realType) *realType = 1;
      f |= 0x0004;
      if (filtertodo) filtertodo[i] = r;
    }
    if (run(3)) {
      setTypes(blockType, blockSubtype, "BI", "FI");
      if (flags) *flags = f;
      return i + 1;
    }
    if (run(4)) {
      setTypes(blockType, blockSubtype, "BO", "FO");
      if (flags) *flags = f;
      return i + 1;
    }
    if (run(5)) {
      if (flags) *flags = f;
      return -1;
    }
    run(6);
    if (run(7)) {
      setTypes(blockType, blockSubtype, "BW", "FW");
      if (flags) *flags = f;
      return i + 1;
    }
    if (r->digits[8]) {
      for (int32_t e = 0; e < r->contentEntryCount; ++e) r->contentMatch[e] = 0;
      int c = call_filtrix(h, i, rec, 0, 0, nullptr);
      if (c > 0) {
        KIVO_SendBlockWarning(h, rec, i);
        setTypes(blockType, blockSubtype, "FB", "FN");
        if (flags) *flags = f;
        return i + 1;
      }
      if (c < 0) Debug_log("Filtrix had the error %d", c);
      if (r->contentNeedsBody) f |= 0x0001;
      f |= 0x0002;
      if (filtertodo) filtertodo[i] = r;
      ++FilterPendingCount;
    }
  }
  if (flags) *flags = f;
  return 0;
}

int KC_BlockingStage(DBHANDLE hDb, NOTEID noteId, NOTEHANDLE h, KonfigFelder* rec, int32_t* oleCheck,
                     char* blockCode, char* ruleActionCode) {
  int state = 0;
  if (rec->Filter_RulesYNBuffer[0] == 'Y') {
    uint16_t f = 0;
    int32_t ole = 0;
    state = Block(h, rec, &f, &ole, blockCode, ruleActionCode);
    if (oleCheck) *oleCheck = ole;
    if (f & 0x0001) vxSetR5MailStructFilterRuleConcernBodyFlag(1);
  }
  if (rec->BlockedSubjectCount) {
    std::string subject = text(h, "Subject", kHeaderText);
    for (int32_t i = 0; i < rec->BlockedSubjectCount; ++i)
      if (rec->BlockedSubjectLines[i] && match(subject.c_str(), rec->BlockedSubjectLines[i])) state = -1;
  }
  if (state > 0) {
    BOOL sg = FALSE, sl = FALSE;
    NSFNoteIsSignedOrSealed(h, &sg, &sl);
    if (sl) IsEncryted = 1;
    KIVO_Stats_Add_blocked_mails();
    Debug_log("RemoveOID 470 for %s", AbsenderBuffer);
    char message[1024];
    kvCopy(message, ReadErrorString(97), sizeof message);
    auto* info = static_cast<VirusArrEntry*>(std::calloc(1, sizeof(VirusArrEntry)));
    if (info) kvCopy(info->name, ReadErrorString(50), sizeof info->name);
    VirusArrEntry* saved = virInfo;
    virInfo = info;
    if (blockcopycreate(state, rec) && !schon_kreiert) {
      Debug_log("CopyVirusToErrorLog");
      CopyVirusToErrorLog(hDb, noteId, AbsenderBuffer, h, rec);
      schon_kreiert = 1;
      if (blockCode && !blockCode[0]) std::strcpy(blockCode, "CB");
      setze_felder(1, rec, 1, blockCode ? blockCode : "CB");
    }
    char* own = nullptr;
    const char* recipients = LMBCSRecipientsBuffer ? LMBCSRecipientsBuffer : (own = GetRecipientsBuffer(h));
    CreateErrorDokument("", AbsenderBuffer, recipients ? recipients : "", message, h, rec, nullptr,
                        ruleActionCode ? ruleActionCode : "", schon_kreiert);
    std::free(own);
    virInfo = saved;
    std::free(info);
  }
  if (state != 0) {
    Debug_log("test for remove");
    Debug_log("yes, remove");
  }
  return state;
}
