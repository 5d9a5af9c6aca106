// Outbreak-prevention rule sets in kvconf.nsf: a rule-set document of form
// Filter marked OPP, with up to three general content filters linked both
// ways, built value by value and then written as a whole.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "entalert.h"
#include "entconfig.h"
#include "entscan.h"
#include "entsettings.h"

namespace {

const int kSubject = 8000, kBody = 8001, kAttachment = 8002;
const STATUS kNoMemory = 263, kBadUnid = 551, kNotFound = 546, kEmptyId = 1361;

WORD len(const char *s) { return static_cast<WORD>(strlen(s)); }

STATUS text(NOTEHANDLE note, const char *item, const char *value) {
  return SetTextItemValue(note, item, value, len(value), OS_TRANSLATE_NATIVE_TO_LMBCS);
}

STATUS wide(NOTEHANDLE note, const char *item, const wchar_t *value) {
  return SetTextItemValue(note, item, value, static_cast<WORD>(wcslen(value) * sizeof(wchar_t)),
                          EN_XLATE_WIDE_TO_LMBCS);
}

STATUS wideList(NOTEHANDLE note, const char *item, const wchar_t *value) {
  return SetTextListItemValue(note, item, value, static_cast<WORD>(wcslen(value) * sizeof(wchar_t)), ';',
                              EN_XLATE_WIDE_TO_LMBCS);
}

STATUS append(NOTEHANDLE note, const char *item, const char *value) {
  return AppendTextListItemValue(note, item, value, len(value), OS_TRANSLATE_NATIVE_TO_LMBCS);
}

std::string readText(NOTEHANDLE note, const char *item, WORD size = 4096) {
  std::vector<char> buf(size + 1, 0);
  if (GetItemValue(note, item, buf.data(), size, ';', OS_TRANSLATE_LMBCS_TO_NATIVE) != NOERROR) return "";
  return std::string(buf.data());
}

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t a = 0;
  while (a <= s.size()) {
    size_t b = s.find(';', a);
    if (b == std::string::npos) b = s.size();
    if (b > a) out.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return out;
}

std::string unidText(NOTEHANDLE note) {
  ORIGINATORID oid;
  memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  UNIVERSALNOTEID unid;
  unid.File = oid.File;
  unid.Note = oid.Note;
  char t[40] = {0};
  convertUNIDToString(&unid, t);
  return t;
}

STATUS openByUnid(DBHANDLE db, const std::string &id, NOTEHANDLE *note) {
  if (id.empty()) return kEmptyId;
  UNIVERSALNOTEID unid;
  memset(&unid, 0, sizeof unid);
  convertStringToUNID(id.c_str(), &unid);
  return NSFNoteOpenByUNID(db, reinterpret_cast<UNID *>(&unid), 0, note);
}

void freeChain(_OPP *h) {
  while (h) {
    _OPP *next = h->next;
    if (h->note) NSFNoteClose(h->note);
    free(h);
    h = next;
  }
}

_OPP *filterOf(_OPP *h, int kind) {
  for (_OPP *e = h->next; e; e = e->next)
    if (e->kind == kind) return e;
  return nullptr;
}

STATUS createGeneralContentFilterDoc(_OPP *h, int kind, _OPP **out) {
  _OPP *e = static_cast<_OPP *>(calloc(1, sizeof(_OPP)));
  if (!e) return kNoMemory;
  STATUS s = NSFNoteCreate(h->database, &e->note);
  if (s == NOERROR) s = text(e->note, "Form", "GenContentFilter");
  if (s == NOERROR) s = text(e->note, "OPP", "OPP");
  if (s != NOERROR) {
    if (e->note) NSFNoteClose(e->note);
    free(e);
    return s;
  }
  e->database = h->database;
  e->kind = kind;
  e->next = h->next;
  h->next = e;
  *out = e;
  return NOERROR;
}

STATUS addFilter(_OPP *h, int kind, const wchar_t *words) {
  _OPP *e = filterOf(h, kind);
  STATUS s = NOERROR;
  if (!e && (s = createGeneralContentFilterDoc(h, kind, &e)) != NOERROR) return s;
  const wchar_t *name = nullptr;
  if (kind == kBody) {
    s = wideList(e->note, "MailBody", words);
    if (s == NOERROR) s = text(e->note, "MailBodyYN", "Y");
    if (s == NOERROR) s = text(e->note, "MailBodySelect", "2");
    name = wOPPBodyFilterDocName;
  } else if (kind == kSubject) {
    s = wideList(e->note, "SubjectLine", words);
    if (s == NOERROR) s = text(e->note, "SubjectLineYN", "Y");
    name = wOPPSubjectFilterDocName;
  } else {
    s = wideList(e->note, "AttachmentName", words);
    if (s == NOERROR) s = text(e->note, "AttachmentYN", "Y");
    name = wOPPAttachmentFilterDocName;
  }
  if (s == NOERROR) s = wide(e->note, "ContentFilterName", name ? name : L"");
  return s;
}

STATUS setBlockList(_OPP *h, const char *item, const wchar_t *list) {
  if (!*list) return NOERROR;
  STATUS s = append(h->note, "FilterRule", "2");
  if (s == NOERROR) s = text(h->note, "Select6", "2");
  if (s == NOERROR) s = wideList(h->note, item, list);
  return s;
}

// The mail configuration's rule-set switch: on, the old text kept.
struct Switch {
  std::string old;
  bool seen = false;
};

STATUS enableFilteringProc(void *searchContext, DWORD noteId) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  Switch *sw = static_cast<Switch *>(ctx->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(ctx->database, noteId, 0, &note);
  if (s != NOERROR) return s;
  if (!sw->seen) {
    sw->old = readText(note, "Filter_RulesYN", 64);
    sw->seen = true;
  }
  s = text(note, "Filter_RulesYN", "1");
  if (s == NOERROR) s = NSFNoteUpdate(note, UPDATE_FORCE);
  NSFNoteClose(note);
  return s;
}

STATUS restoreFilteringProc(void *searchContext, DWORD noteId) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  const std::string *old = static_cast<const std::string *>(ctx->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(ctx->database, noteId, 0, &note);
  if (s != NOERROR) return s;
  if (readText(note, "Filter_RulesYN", 64) != *old) {
    s = old->empty() ? text(note, "Filter_RulesYN", "") : text(note, "Filter_RulesYN", old->c_str());
    if (s == NOERROR) s = NSFNoteUpdate(note, UPDATE_FORCE);
  }
  NSFNoteClose(note);
  return s;
}

STATUS removeExpressionDoc(DBHANDLE db, const std::string &id) {
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = openByUnid(db, id, &note);
  if (s != NOERROR) return s;
  NOTEID noteId = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &noteId);
  NSFNoteClose(note);
  return NSFNoteDelete(db, noteId, UPDATE_FORCE);
}

STATUS removeContentFilterDoc(DBHANDLE db, const std::string &id) {
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = openByUnid(db, id, &note);
  if (s != NOERROR) return s;
  if (readText(note, "Form", 64) == "AdvContentFilter")
    for (const std::string &e : split(readText(note, "RefExpression"))) removeExpressionDoc(db, e);
  NOTEID noteId = 0;
  NSFNoteGetInfo(note, _NOTE_ID, &noteId);
  NSFNoteClose(note);
  return NSFNoteDelete(db, noteId, UPDATE_FORCE);
}

bool isOutbreakRuleSet(NOTEHANDLE note) {
  double priority = -1;
  return GetFloatItemValueEx(note, "Priority", &priority) == NOERROR && priority == 0;
}

STATUS removeRulesetDoc(DBHANDLE db, NOTEID noteId) {
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(db, noteId, 0, &note);
  if (s != NOERROR) return s;
  bool outbreak = isOutbreakRuleSet(note);
  STATUS last = NOERROR;
  if (outbreak) {
    for (const std::string &id : split(readText(note, "RefContent"))) last = removeContentFilterDoc(db, id);
    if (IsItemExist(note, "Filter_RulesYN")) {
      std::string old = readText(note, "Filter_RulesYN", 64);
      if (old != "-1") {
        int rc = processDocEx(&old, restoreFilteringProc, EN_KVCONF_DB, "Form='MailConfiguration'", nullptr,
                              nullptr, 1);
        if (rc != 0 && rc != EN_NO_DOCUMENT) last = static_cast<STATUS>(rc & 0xFFFF);
      }
    }
  }
  NSFNoteClose(note);
  if (outbreak) last = NSFNoteDelete(db, noteId, UPDATE_FORCE);
  return last;
}

}  // namespace

extern "C" {

int createExpressionDoc(void) { return 0; }

STATUS startnewOPPRuleset(_OPP **handle, NOTEID *noteId) {
  if (!handle) return ERR_BAD_PARAM;
  *handle = nullptr;
  _OPP *h = static_cast<_OPP *>(calloc(1, sizeof(_OPP)));
  if (!h) return kNoMemory;
  STATUS s = OpenDatabase(EN_KVCONF_DB, 1, &h->database);
  if (s == NOERROR) s = NSFNoteCreate(h->database, &h->note);
  if (s == NOERROR) s = text(h->note, "Form", "Filter");
  if (s == NOERROR) s = SetIntegerItemValue(h->note, "Priority", 0);
  if (s == NOERROR) s = text(h->note, "FromDomain", "*");
  if (s == NOERROR) s = text(h->note, "ToDomain", "*");
  if (s == NOERROR) s = text(h->note, "ActiveRule", "");
  if (s == NOERROR) s = text(h->note, "OPP", "OPP");
  if (s == NOERROR) s = NSFNoteUpdate(h->note, UPDATE_NOREVISION);
  if (s == NOERROR) NSFNoteGetInfo(h->note, _NOTE_ID, &h->noteId);
  if (s != NOERROR) {
    if (h->note) NSFNoteClose(h->note);
    if (h->database) NSFDbClose(h->database);
    free(h);
    return s;
  }
  if (noteId) *noteId = h->noteId;
  *handle = h;
  return NOERROR;
}

STATUS startchangeOPPRuleset(_OPP **handle, NOTEID noteId) {
  if (!handle) return ERR_BAD_PARAM;
  *handle = nullptr;
  _OPP *h = static_cast<_OPP *>(calloc(1, sizeof(_OPP)));
  if (!h) return kNoMemory;
  STATUS s = OpenDatabase(EN_KVCONF_DB, 1, &h->database);
  if (s == NOERROR) s = NSFNoteOpen(h->database, noteId, 0, &h->note);
  if (s == NOERROR && !isOutbreakRuleSet(h->note)) s = kBadUnid;
  if (s == NOERROR) {
    h->noteId = noteId;
    for (const std::string &id : split(readText(h->note, "RefContent"))) {
      NOTEHANDLE f = NULLHANDLE;
      s = openByUnid(h->database, id, &f);
      if (s != NOERROR) break;
      int kind = readText(f, "MailBodyYN", 8)[0] == 'Y'      ? kBody
                 : readText(f, "SubjectLineYN", 8)[0] == 'Y' ? kSubject
                 : readText(f, "AttachmentYN", 8)[0] == 'Y'  ? kAttachment
                                                             : 0;
      if (!kind) {
        NSFNoteClose(f);
        s = kNotFound;
        break;
      }
      _OPP *e = static_cast<_OPP *>(calloc(1, sizeof(_OPP)));
      if (!e) {
        NSFNoteClose(f);
        s = kNoMemory;
        break;
      }
      e->database = h->database;
      e->note = f;
      e->kind = kind;
      NSFNoteGetInfo(f, _NOTE_ID, &e->noteId);
      e->next = h->next;
      h->next = e;
    }
  }
  if (s != NOERROR) {
    DBHANDLE db = h->database;
    freeChain(h);
    if (db) NSFDbClose(db);
    return s;
  }
  *handle = h;
  return NOERROR;
}

STATUS changeOPPvalue(_OPP *h, int id, const void *value) {
  if (!h || !value || id < 1 || id > 12) return NOERROR;
  const wchar_t *w = static_cast<const wchar_t *>(value);
  int n = *static_cast<const int *>(value);
  switch (id) {
    case OPP_ACTIVE: return text(h->note, "ActiveRule", n ? "Y" : "");
    case OPP_BACKUP: return text(h->note, "ActionOnBlockedMail", n ? "Y" : "");
    case OPP_FROM_DOMAIN: return wide(h->note, "FromDomain", w);
    case OPP_TO_DOMAIN: return wide(h->note, "ToDomain", w);
    case OPP_ALERT_ID: return wide(h->note, "OppAlertId", w);
    case OPP_EXPIRATION: return SetTimeItemValue(h->note, "OppRuleExpiration", static_cast<const TIMEDATE *>(value));
    case OPP_ACTION: return n == 1 || n == 2 ? text(h->note, "attachment", n == 1 ? "1" : "2") : NOERROR;
    case OPP_REAL_TYPES: return setBlockList(h, "RealTypeBlock", w);
    case OPP_FILE_NAMES: return setBlockList(h, "UserFileType", w);
    case OPP_BODY: return addFilter(h, kBody, w);
    case OPP_SUBJECT: return addFilter(h, kSubject, w);
    case OPP_ATTACHMENT_NAMES: return addFilter(h, kAttachment, w);
  }
  return NOERROR;
}

STATUS endOPPRuleset(_OPP *h) {
  if (!h) return kNoMemory;
  std::string unid = unidText(h->note);
  ORIGINATORID oid;
  memset(&oid, 0, sizeof oid);
  NSFNoteGetInfo(h->note, _NOTE_OID, &oid);
  STATUS s = NOERROR, lost = NOERROR;
  if (oid.File.Innards[0] == 0 && oid.File.Innards[1] == 0) s = kBadUnid;
  if (s == NOERROR) {
    DeleteItem(h->note, "RefContent");
    DeleteItem(h->note, "ContentFilterSelectList");
    if (h->next) {
      std::string from = readText(h->note, "FromDomain", 1024), to = readText(h->note, "ToDomain", 1024);
      double priority = 0;
      GetFloatItemValueEx(h->note, "Priority", &priority);
      char p[32];
      snprintf(p, sizeof p, "%g", priority);
      text(h->note, "Select5", "8");
      append(h->note, "FilterRule", "8");
      for (_OPP *e = h->next; e; e = e->next) {
        text(e->note, "RefFilter", unid.c_str());
        text(e->note, "FilPriority", p);
        text(e->note, "FilFromDomain", from.c_str());
        text(e->note, "FilToDomain", to.c_str());
        STATUS u = NSFNoteUpdate(e->note, UPDATE_FORCE);
        if (u != NOERROR) {
          // Left out of the rule set: the rule set is not what was asked for.
          if (lost == NOERROR) lost = u;
          continue;
        }
        append(h->note, "RefContent", unidText(e->note).c_str());
        append(h->note, "ContentFilterSelect", readText(e->note, "ContentFilterName", 256).c_str());
        NSFNoteClose(e->note);
        e->note = NULLHANDLE;
      }
    }
    Switch sw;
    int rc = processDocEx(&sw, enableFilteringProc, EN_KVCONF_DB, "Form='MailConfiguration'", nullptr, nullptr, 1);
    if (rc == 0 && sw.seen) text(h->note, "Filter_RulesYN", sw.old.c_str());
    s = NSFNoteUpdate(h->note, UPDATE_FORCE);
    if (s == NOERROR) s = lost;
  }
  DBHANDLE db = h->database;
  freeChain(h);
  if (db) NSFDbClose(db);
  return s;
}

STATUS abortOPPRuleset(_OPP *h) {
  if (!h) return NOERROR;
  DBHANDLE db = h->database;
  freeChain(h);
  if (db) NSFDbClose(db);
  return NOERROR;
}

STATUS removeOPPRuleset(NOTEID noteId) {
  DBHANDLE db = NULLHANDLE;
  STATUS s = OpenDatabase(EN_KVCONF_DB, 1, &db);
  if (s != NOERROR) return s;
  s = removeRulesetDoc(db, noteId);
  NSFDbClose(db);
  return s;
}

}  // extern "C"
