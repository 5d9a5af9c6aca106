// Content filter documents: word-list documents and expression documents
// become filters of a content rule's policy through the bridge.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvdebug.h"
#include "kvrules.h"
#include "kvtext.h"

namespace {

bool has(NOTEHANDLE h, const char* item) { return kvItemExists(h, item) != 0; }

// Returns at most max bytes, and an empty string when the item is missing, so callers cannot tell
// a missing item from an empty one.
std::string text(NOTEHANDLE h, const char* item, size_t max = 1023) {
  std::vector<char> b(max + 1, 0);
  if (!has(h, item)) return "";
  WORD n = NSFItemGetText(h, item, b.data(), static_cast<WORD>(max + 1));
  if (n > max) n = static_cast<WORD>(max);
  // The text ends at the first zero byte, even if the API reported a greater length.
  return std::string(b.data(), strnlen(b.data(), n));
}

// Returns the entries in their stored order and keeps empty ones; a missing item gives an empty
// list.
std::vector<std::string> list(NOTEHANDLE h, const char* item, size_t max = 4096) {
  std::vector<std::string> out;
  if (!has(h, item)) return out;
  WORD n = NSFItemGetTextListEntries(h, item);
  // One byte more than the length passed to the API, so a zero remains behind the longest entry.
  std::vector<char> b(max + 1);
  for (WORD i = 0; i < n; ++i) {
    std::fill(b.begin(), b.end(), 0);
    WORD l = NSFItemGetTextListEntry(h, item, i, b.data(), static_cast<WORD>(max));
    if (l > max) l = static_cast<WORD>(max);
    out.emplace_back(b.data(), strnlen(b.data(), l));
  }
  return out;
}

// Only a capital Y in first place counts: "Yes" is true, "y" and a missing item are false.
bool yes(NOTEHANDLE h, const char* item) {
  std::string t = text(h, item, 16);
  return !t.empty() && t[0] == 'Y';
}

std::string native(const std::string& l) {
  // Three bytes for each source byte, plus a reserve, leave room for text that grows in the
  // conversion.
  std::vector<char> n(l.size() * 3 + 16);
  kvToNative(l.c_str(), n.data(), n.size());
  return n.data();
}

std::string join(const std::vector<std::string>& v, char sep) {
  std::string r;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) r += sep;
    r += v[i];
  }
  return r;
}

std::string lm(const char* native) {
  char b[64];
  kvToLmbcs(native, b, sizeof b);
  return b;
}

// The MailBody entries as one keyword expression.
std::string bodyExpression(const std::vector<std::string>& entries, bool andJoin) {
  // WILD has no blanks around it because it is compared with whole words between commas; a word
  // such as " .WILD." would not match.
  const std::string AND = lm(" .AND. "), OR = lm(" .OR. "), WILD = lm(".WILD.");
  std::string e;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& s = entries[i];
    if (s.find(',') == std::string::npos) {
      // The chosen operator applies only in front of entries without a comma: "a" and "b" give "a
      // .AND. b" when andJoin is set.
      if (i) e += andJoin ? AND : OR;
      e += s;
      continue;
    }
    // An entry with commas is attached with OR even when andJoin is set: "a" and "b,c" give "a
    // .OR. b .OR. c".
    if (i) e += OR;
    std::vector<std::string> words;
    size_t from = 0;
    for (;;) {
      size_t c = s.find(',', from);
      // Empty words are kept, so "a,,b" gives three words, the middle one empty.
      words.push_back(s.substr(from, c == std::string::npos ? std::string::npos : c - from));
      if (c == std::string::npos) break;
      from = c + 1;
    }
    for (size_t k = 0; k < words.size(); ++k) {
      e += words[k];
      // Only a blank follows the wildcard word, which ties it to the next one: "x,.WILD.,y"
      // becomes "x .OR. .WILD. y".
      if (k + 1 < words.size()) e += words[k] == WILD ? std::string(" ") : OR;
    }
  }
  return e;
}

// Despite its name, contentEntryCount is a bit mask with one bit for each filter added, so it runs
// 0, 1, 3, 7, while filterCount is the plain count.
void addMaskBit(FilterRule* r) {
  r->contentEntryCount = (r->contentEntryCount << 1) | 1;
  ++r->filterCount;
}

// Collects the expressions of all referenced documents into a single filter, which therefore adds
// one mask bit. Returns 546 when the first reference is missing or empty, and 65535 when a
// reference cannot be read or the bridge refuses the filter.
STATUS expressionDocument(DBHANDLE hDb, NOTEHANDLE h, FilterRule* r, int convert) {
  std::vector<std::string> refs = list(h, "RefExpression", 255);
  if (refs.empty() || refs[0].empty()) return 546;
  uint32_t scope = 0;
  int severity = 1;
  if (yes(h, "MailattachmentYN")) {
    scope |= 0x0004;
    if (yes(h, "AttachmentAction")) {
      NUMBER n = 1;
      if (has(h, "SeverityIndex") && NSFItemGetNumber(h, "SeverityIndex", &n)) {
        // Values below 1 are raised to 1, and the cast cuts off fractions, so 2.7 counts as 2.
        if (n < 1) n = 1;
        severity = static_cast<int>(n);
      }
    }
    for (auto& e : list(h, "Selectattachment")) {
      std::string v = native(e);
      if (v == "1") scope |= 0x0080;
      if (v == "2") scope |= 0x0100;
    }
  }
  if (yes(h, "MailBodyYN")) {
    scope |= 0x0002;
    r->contentNeedsBody = 1;
  }
  if (yes(h, "MailheaderYN")) {
    static const uint32_t bits[5] = {0x0001, 0x0008, 0x0010, 0x0020, 0x0040};
    for (auto& e : list(h, "SelectHeader")) {
      std::string v = native(e);
      // The length test keeps out entries such as "12". Selecting "1" and "3" adds 0x0001 and
      // 0x0010, together 0x0011.
      if (v.size() == 1 && v[0] >= '1' && v[0] <= '5') scope |= bits[v[0] - '1'];
    }
  }
  std::vector<std::string> exprs;
  // Runs parallel to exprs: every expression carries the case flag of the document it came from.
  std::vector<int> cases;
  for (auto& ref : refs) {
    UNID u;
    notes_str_to_UNID(&u, ref.c_str());
    int count = 0, cs = 0;
    char** e = readexpression(hDb, &u, &count, &cs, convert);
    // One unreadable reference gives up the whole document before a filter is added, and the
    // rule's mask is set back to 0.
    if (!e) {
      r->contentEntryCount = 0;
      return 65535;
    }
    for (int i = 0; i < count; ++i) {
      exprs.emplace_back(e[i]);
      cases.push_back(cs);
    }
    // e[0] is the start of the block that holds all the strings, so it must be freed before the
    // pointer array that leads to it.
    std::free(e[0]);
    std::free(e);
  }
  long prox = has(h, "Proximity") ? NSFItemGetLong(h, "Proximity", 0) : 0;
  long freq = has(h, "Frequency") ? NSFItemGetLong(h, "Frequency", 0) : 0;
  // A missing item and a stored 0 both fall back to the defaults, 5 for proximity and 1 for
  // frequency.
  FltxProximity pf{static_cast<int32_t>(prox ? prox : 5), static_cast<int32_t>(freq ? freq : 1)};
  std::string nameL = text(h, "ContentFilterName", 255);
  std::string name = kvLmbcsToUtf8(nameL.data(), nameL.size(), convert);
  std::vector<const char*> ptrs;
  // The pointers lead into the strings of exprs, so exprs must not change between here and the
  // bridge call.
  for (auto& s : exprs) ptrs.push_back(s.c_str());
  int rc = funcs->advcontentfilter(r->policy, scope, name.c_str(), 0, severity, static_cast<int>(ptrs.size()),
                                   ptrs.data(), cases.data(), &pf);
  if (rc != 0) return 65535;
  addMaskBit(r);
  return 0;
}

// Adds a separate filter for each part that is switched on, subject, body and attachment name, so
// one document can add up to three mask bits.
STATUS wordListDocument(NOTEHANDLE h, FilterRule* r, int convert) {
  uint32_t options = 0;
  bool haveSubject = false, haveBody = false, haveAtt = false;
  std::string subject, body, att;
  if (yes(h, "SubjectLineYN")) {
    if (yes(h, "SubjectMatchCaseYN")) options |= 0x0400;
    subject = join(list(h, "SubjectLine"), '\t');
    haveSubject = true;
  }
  if (yes(h, "MailBodyYN")) {
    if (yes(h, "MailBodyMatchCaseYN")) options |= 0x0200;
    bool andJoin = false;
    std::string sel = text(h, "MailBodySelect", 16);
    // A selection starting with 1 joins the body entries with AND and also sets 0x1000 for the
    // bridge.
    if (!sel.empty() && sel[0] == '1') {
      options |= 0x1000;
      andJoin = true;
    }
    r->contentNeedsBody = 1;
    body = bodyExpression(list(h, "MailBody"), andJoin);
    haveBody = true;
  }
  if (yes(h, "AttachmentYN")) {
    options |= 0x0004;
    att = join(list(h, "AttachmentName"), '\t');
    haveAtt = true;
  }
  std::string s8 = kvLmbcsToUtf8(subject.data(), subject.size(), convert);
  std::string b8 = kvLmbcsToUtf8(body.data(), body.size(), convert);
  std::string a8 = kvLmbcsToUtf8(att.data(), att.size(), convert);
  std::string nameL = text(h, "ContentFilterName", 255);
  std::string name = kvLmbcsToUtf8(nameL.data(), nameL.size(), convert);
  int rc = 0;
  if (!haveSubject && !haveBody && !haveAtt) {
    rc = funcs->generalfilter(r->policy, options, name.c_str(), nullptr, nullptr, nullptr);
    // A document with no part switched on still counts as a filter but gets no mask bit.
    if (rc == 0) ++r->filterCount;
    return rc == 0 ? 0 : 65535;
  }
  if (haveSubject) {
    // Each call gets only the option bits chosen for its part: with 0x1604 collected, the subject
    // call gets 0x0400, the body call 0x1600 and the attachment call 0x0404.
    rc = funcs->generalfilter(r->policy, options & 0x0400, name.c_str(), s8.c_str(), "", "");
    if (rc == 0) addMaskBit(r);
  }
  if (haveBody) {
    rc = funcs->generalfilter(r->policy, options & 0x1600, name.c_str(), "", b8.c_str(), "");
    if (rc == 0) addMaskBit(r);
    r->contentTextLists = 1;
  }
  if (haveAtt) {
    rc = funcs->generalfilter(r->policy, options & 0x0404, name.c_str(), "", "", a8.c_str());
    if (rc == 0) addMaskBit(r);
    r->contentTextLists = 1;
  }
  return rc == 0 ? 0 : 65535;
}

}  // namespace

// Reads the hex text from its end in groups of eight digits, filling Note.Innards[0] first and
// File.Innards[1] last. A short text leaves the remaining words zero: "1A2B" gives 0x1A2B in
// Note.Innards[0].
void notes_str_to_UNID(UNID* unid, const char* textL) {
  if (!unid) return;
  // Cleared before the text is checked, so a null text yields an all-zero UNID and not leftovers.
  std::memset(unid, 0, sizeof *unid);
  if (!textL) return;
  char nat[64];
  kvToNative(textL, nat, sizeof nat);
  DWORD* words[4] = {&unid->Note.Innards[0], &unid->Note.Innards[1], &unid->File.Innards[0],
                     &unid->File.Innards[1]};
  size_t end = std::strlen(nat);
  for (int w = 0; w < 4 && end > 0; ++w) {
    size_t start = end >= 8 ? end - 8 : 0;
    DWORD v = 0;
    for (size_t i = start; i < end; ++i) {
      char c = nat[i];
      // A character that is no hex digit counts as 0 and still takes up a place, so separators
      // would shift the digits before them.
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 0;
      v = (v << 4) | static_cast<DWORD>(d);
    }
    *words[w] = v;
    end = start;
  }
}

// Returns an array of pointers into one shared block; the caller frees element 0 and then the
// array. Null means that the document did not open, has no expressions or memory ran out. Both
// output pointers may be null.
char** readexpression(DBHANDLE hDb, const UNID* unid, int* count, int* caseFlag, int convert) {
  if (count) *count = 0;
  if (caseFlag) *caseFlag = 0;
  NOTEHANDLE h = 0;
  if (NSFNoteOpenByUNID(hDb, unid, 0, &h) != NOERROR) return nullptr;
  std::vector<std::string> e = list(h, "Expression");
  if (caseFlag) *caseFlag = yes(h, "CaseSensitive") ? 1 : 0;
  NSFNoteClose(h);
  if (e.empty()) return nullptr;
  std::vector<std::string> u;
  size_t total = 0;
  for (auto& s : e) {
    u.push_back(kvLmbcsToUtf8(s.data(), s.size(), convert));
    // Room for the terminating zero of each string, which also keeps the total above 0 when all of
    // them are empty.
    total += u.back().size() + 1;
  }
  char* block = static_cast<char*>(std::malloc(total));
  char** ptrs = static_cast<char**>(std::calloc(u.size(), sizeof(char*)));
  if (!block || !ptrs) {
    std::free(block);
    std::free(ptrs);
    return nullptr;
  }
  size_t at = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    ptrs[i] = block + at;
    std::memcpy(block + at, u[i].c_str(), u[i].size() + 1);
    at += u[i].size() + 1;
  }
  if (count) *count = static_cast<int>(u.size());
  return ptrs;
}

// The form decides the reader: GenContentFilter in any letter case is a word list, and every other
// form is treated as an expression document.
STATUS readoneerule(DBHANDLE hDb, NOTEHANDLE hNote, FilterRule* r, int convert) {
  if (!funcs || !r) return 65535;
  // Cleared for each document, so after several of them the flag tells about the last one read.
  r->contentTextLists = 0;
  std::string form = native(text(hNote, "Form", 255));
  if (strcasecmp(form.c_str(), "GenContentFilter") == 0) return wordListDocument(hNote, r, convert);
  return expressionDocument(hDb, hNote, r, convert);
}

// Adds one content document to the given rule. Bad arguments, an engine that is not ready and a
// document that does not open all return 0, so the caller sees an error only when a document was
// opened and could not be turned into filters.
STATUS readfiltrix(DBHANDLE hDb, const char* entry, KonfigFelder* rec, int rule) {
  if (!entry || !entry[0] || !rec || rule < 0 || rule >= rec->FilterCount) return 0;
  // The engine is set up on first use. The flag is tested again afterwards, because a return of 0
  // alone is not taken as proof that it is ready.
  if (!Filtrixinitialized && block_initfltx(rec) != 0) return 0;
  if (!Filtrixinitialized) return 0;
  UNID u;
  notes_str_to_UNID(&u, entry);
  NOTEHANDLE h = 0;
  STATUS st = NSFNoteOpenByUNID(hDb, &u, 0, &h);
  if (st != NOERROR) {
    char t[256];
    kvErrorText(st, t, sizeof t);
    AddInLogMessageText("%s", NOERROR, t);
    return 0;
  }
  FilterRule* r = &KV_RULES(rec)[rule];
  // The policy is allocated once for the rule, so the filters of further documents are added to
  // the same one.
  if (!r->policy) r->policy = allocfiltrix();
  STATUS res = readoneerule(hDb, h, r, rec->NotesBuildVersion >= 166 ? 1 : 0);
  // The general failure value becomes 457, while 546 for a missing reference passes through
  // unchanged.
  if (res == 65535) res = 457;
  if (res) {
    // The name is read from the open note, so this has to come before NSFNoteClose.
    std::string name = text(h, "ContentFilterName", 255);
    if (!name.empty()) AddInLogMessageText("%s", NOERROR, name.c_str());
  }
  NSFNoteClose(h);
  return res;
}
