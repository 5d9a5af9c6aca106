// Filter rule documents of kvconf.nsf: reading them into the rule table of
// the configuration record, setting up the content policy of content rules,
// sorting by priority, and freeing the table again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvmsg.h"
#include "kvrules.h"
#include "kvtext.h"

// Loads the active rule documents of a database into a table held by the configuration record.
// readfilter clears the old table, lets NSFSearch call findfilter to add a slot per active
// document, then reopens the notes so that readRule can fill the slots, with readContentRule
// building the policy of content rules. Finally it sorts by priority and shuts the filter engine
// down if no rule has content entries. The table has one spare slot behind the last rule, which
// serves as swap space and must be zero again afterwards, because clearfilter releases it like a
// rule. Rules own their texts, lists, type tables and policies.
FilterRule** filtertodo = nullptr;
int32_t FilterPendingCount = 0;
int32_t attaccumulated = 0;
char AbsenderBuffer[1024];
char* currentMailSubject = nullptr;
char* currentMailTo = nullptr;
char* currentMailCC = nullptr;
char* currentMailFrom = nullptr;

namespace {

bool has(NOTEHANDLE h, const char* item) { return kvItemExists(h, item) != 0; }

// The result ends at the first zero byte or after max bytes, whichever comes first. The extra
// zeroed byte keeps the buffer terminated.
std::string text(NOTEHANDLE h, const char* item, size_t max) {
  std::vector<char> b(max + 1, 0);
  WORD n = NSFItemGetText(h, item, b.data(), static_cast<WORD>(std::min<size_t>(max + 1, 65535)));
  if (n > max) n = static_cast<WORD>(max);
  return std::string(b.data(), strnlen(b.data(), n));
}

// A missing item gives an empty vector, but empty entries are kept, so positions still match the
// item; readContentRule relies on this when it tests its first reference.
std::vector<std::string> list(NOTEHANDLE h, const char* item, size_t max = 4096) {
  std::vector<std::string> out;
  if (!has(h, item)) return out;
  WORD n = NSFItemGetTextListEntries(h, item);
  std::vector<char> b(max + 1);
  for (WORD i = 0; i < n; ++i) {
    std::fill(b.begin(), b.end(), 0);
    WORD l = NSFItemGetTextListEntry(h, item, i, b.data(), static_cast<WORD>(max));
    if (l > max) l = static_cast<WORD>(max);
    out.emplace_back(b.data(), strnlen(b.data(), l));
  }
  return out;
}

// Returns 0 for a missing or empty item, so a comparison with 'Y' or a digit treats an absent
// field as not set.
char first(NOTEHANDLE h, const char* item) {
  if (!has(h, item)) return 0;
  std::string t = text(h, item, 16);
  return t.empty() ? 0 : t[0];
}

char firstNative(NOTEHANDLE h, const char* item) {
  if (!has(h, item)) return 0;
  std::string t = text(h, item, 1023);
  char nat[2048];
  kvToNative(t.c_str(), nat, sizeof nat);
  return nat[0];
}

// Entries joined with CR, the last one dropped; null when there is nothing.
char* heapText(NOTEHANDLE h, const char* item) {
  std::vector<std::string> e = list(h, item);
  size_t size = 1;
  for (auto& s : e) size += s.size() + 2;
  std::string j;
  for (auto& s : e) {
    j += s;
    j += '\r';
  }
  if (!j.empty()) j.pop_back();
  if (j.empty()) return nullptr;
  // The entries "a" and "b" become "a\rb" plus the terminator. The caller owns the block; freeRule
  // or the next readRule on the slot frees it.
  char* r = static_cast<char*>(std::malloc(std::max(size, j.size() + 1)));
  if (!r) return nullptr;
  std::memcpy(r, j.c_str(), j.size() + 1);
  return r;
}

// Attachment texts: entries with CR while they stay below 1022 characters.
void boundedText(NOTEHANDLE h, const char* item, char* dest) {
  dest[0] = 0;
  size_t len = 0;
  for (auto& s : list(h, item)) {
    // Stops at the first entry that does not fit, so later, shorter ones are dropped too. At most
    // 1021 characters, one CR and the terminator are written, so dest needs 1023 bytes. Unlike
    // heapText, the last CR stays.
    if (len + s.size() >= 1022) break;
    std::memcpy(dest + len, s.data(), s.size());
    len += s.size();
    dest[len++] = '\r';
    dest[len] = 0;
  }
}

// Pointer and count are references, so the owner's fields are reset and a repeated call does
// nothing.
void freeList(char**& l, int32_t& count) {
  if (l) {
    for (int32_t i = 0; i < count; ++i) std::free(l[i]);
    std::free(l);
  }
  l = nullptr;
  count = 0;
}

void readList(NOTEHANDLE h, const char* item, char**& l, int32_t& count) {
  freeList(l, count);
  std::vector<std::string> e = list(h, item);
  if (e.empty()) return;
  l = static_cast<char**>(std::calloc(e.size(), sizeof(char*)));
  if (!l) return;
  for (auto& s : e) {
    if (s.empty()) continue;
    char* d = static_cast<char*>(std::malloc(s.size() + 1));
    if (!d) continue;
    std::memcpy(d, s.c_str(), s.size() + 1);
    // count advances only for stored copies, so the array has no gaps and may be shorter than the
    // item. If no entry was stored, the array is released again.
    l[count++] = d;
  }
  if (count == 0) freeList(l, count);
}

// filterCount goes back to 0 together with the policy, since readContentRule compares it before
// and after each document to see whether filters were added.
void releasePolicy(FilterRule* r) {
  if (r->policy && funcs) funcs->freepol(r->policy);
  r->policy = nullptr;
  r->filterCount = 0;
}

// Each released pointer is set to null, so this also works on a zeroed slot and can run twice on
// the same rule. The slot itself belongs to the table.
void freeRule(FilterRule* r) {
  freefiletype(r->fileTypes);
  r->fileTypes = nullptr;
  for (char** t : {&r->recipientText, &r->senderText, &r->adminText, &r->description}) {
    std::free(*t);
    *t = nullptr;
  }
  freeList(r->senderExceptions, r->senderExceptionCount);
  freeList(r->recipientExceptions, r->recipientExceptionCount);
  releasePolicy(r);
  std::free(r->contentMasks);
  std::free(r->contentMatch);
  r->contentMasks = r->contentMatch = nullptr;
  r->contentEntryCount = 0;
}

void consoleCode(STATUS code) {
  char t[256];
  kvErrorText(code, t, sizeof t);
  // The text is passed as an argument, not as the format, so a percent sign in it is printed as it
  // is.
  AddInLogMessageText("%s", NOERROR, t);
}

// Digit d selects entry d of the table: a set digit 1 binds checksizmail, while digit 9 has no
// routine. Call this again whenever digits change, or a routine stays bound for a cleared digit.
void bindRoutines(FilterRule* r) {
  static const FilterRuleRoutine table[10] = {blockmail, checksizmail, filetype,  in_encrypt,        out_encrypt,
                                              timemail,  lowmail,      inner_encrypt, call_filtrix_rule, nullptr};
  for (int d = 0; d < 10; ++d) r->routines[d] = r->digits[d] ? table[d] : nullptr;
}

// A content rule: its policy, the anti-spam entry and the content documents.
void readContentRule(DBHANDLE hDb, NOTEHANDLE h, KonfigFelder* rec, int idx) {
  FilterRule* r = &KV_RULES(rec)[idx];
  if (!Filtrixinitialized) block_initfltx(rec);
  // The flag is tested again because block_initfltx may not have set it. In that case the rule
  // loses digit 8 and its policy but keeps its other digits.
  if (!Filtrixinitialized) {
    Log_Message_Allways(ReadErrorString(rec->TaskKind + 40));
    releasePolicy(r);
    r->digits[8] = 0;
    bindRoutines(r);
    return;
  }
  releasePolicy(r);
  r->policy = allocfiltrix();
  r->contentNeedsBody = 0;
  bool spam = firstNative(h, "fxspamrule") == 'Y';
  STATUS spamStatus = 0;
  if (spam) {
    r->contentNeedsBody = 1;
    loadspamdb = 1;
    int lr = 0;
    // The database is loaded only if it is not there yet. A non-zero result ends up in spamStatus,
    // which disables the content part further down.
    if (!spamdbloaded) lr = local_reload_spamdb();
    if (lr == 0) {
      char name[32];
      kvToLmbcs("fxspamrule", name, sizeof name);
      if (funcs->generalfilter(r->policy, 0, name, nullptr, nullptr, nullptr) != 0)
        spamStatus = 457;
      else
        ++r->filterCount;
    } else {
      spamStatus = static_cast<STATUS>(lr);
    }
  }
  std::vector<std::string> refs = list(h, "RefContent", 255);
  // The anti-spam filter takes a slot of its own ahead of the documents. The additional element in
  // the allocations keeps their size above zero when there are no references.
  size_t slots = refs.size() + (spam ? 1 : 0);
  std::free(r->contentMasks);
  std::free(r->contentMatch);
  r->contentMasks = static_cast<uint8_t*>(std::calloc(slots + 1, 1));
  r->contentMatch = static_cast<uint8_t*>(std::calloc(slots + 1, 1));
  r->contentEntryCount = 0;
  int32_t appended = 0;
  if (!r->contentMasks || !r->contentMatch) {
    // Without both arrays no document is read, so appended stays 0 and the policy is released at
    // the end.
    refs.clear();
  } else if (spam) {
    r->contentMasks[appended++] = 1;
  }
  bool remembered = false;
  STATUS err = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    // An empty first reference means no content document was chosen. That is status 519 unless the
    // anti-spam filter can stand alone; a document read successfully later resets it.
    if (i == 0 && refs[i].empty()) {
      remembered = true;
      err = spam ? 0 : 519;
      continue;
    }
    r->contentEntryCount = 0;  // the mask under construction
    int32_t before = r->filterCount;
    STATUS st = readfiltrix(hDb, refs[i].c_str(), rec, idx);
    remembered = true;
    if (st == 0) {
      err = 0;
      // A document that added no filter gets no entry, so contentMasks and contentMatch hold one
      // element per contributing document, after the anti-spam one.
      if (r->filterCount > before) {
        int32_t mask = r->contentEntryCount;
        // A document that only added the anti-spam filter keeps that filter's place.
        if (mask == 0) mask = 1;
        r->contentMasks[appended] = static_cast<uint8_t>(mask);
        r->contentMatch[appended] = 0;
        ++appended;
      }
    } else {
      consoleCode(st);
      // With the anti-spam part in order or unused, a failing document is reported and skipped,
      // and the rule goes on with the others.
      err = spamStatus == 0 ? 0 : st;
    }
  }
  // During the loop this field served as scratch space for the mask, so the real number of entries
  // can be stored only now.
  r->contentEntryCount = appended;
  if ((spamStatus != 0 || (remembered && err != 0)) && r->policy) {
    releasePolicy(r);
    r->digits[8] = 0;
    if (spamStatus) consoleCode(spamStatus);
    if (remembered && err) consoleCode(err);
  }
  // A policy without entries has nothing to check, so digit 8 is cleared and the bindRoutines call
  // below unbinds call_filtrix_rule.
  if (appended == 0) {
    releasePolicy(r);
    r->digits[8] = 0;
  }
  bindRoutines(r);
}

// A bound of the send window as a time of day. One that carries a date is
// the local time it shows on that date, as the window is compared with the
// local time of day; its GMT ticks would move the window by the zone.
TIMEDATE timeOfDay(TIMEDATE t) {
  if ((t.Innards[1] & ANYDAY) != ANYDAY && t.Innards[0] != ALLDAY) {
    TIME tm;
    std::memset(&tm, 0, sizeof tm);
    tm.GM = t;
    // The ticks are hundredths of a second since midnight: 08:30:00 local gives (8*3600 + 30*60) *
    // 100 = 3060000. If the conversion fails, the original ticks remain.
    if (!TimeGMToLocal(&tm))
      t.Innards[0] = static_cast<DWORD>((tm.hour * 3600 + tm.minute * 60 + tm.second) * 100 + tm.hundredth);
  }
  t.Innards[1] = ANYDAY;
  return t;
}

void readRule(DBHANDLE hDb, NOTEHANDLE h, KonfigFelder* rec, int idx) {
  FilterRule* r = &KV_RULES(rec)[idx];
  kvCopy(r->fromDomain, text(h, "fromDomain", 288).c_str(), sizeof r->fromDomain);
  kvCopy(r->toDomain, text(h, "toDomain", 288).c_str(), sizeof r->toDomain);
  long pr = has(h, "Priority") ? NSFItemGetLong(h, "Priority", -1) : -1;
  // A missing or negative priority becomes 65535, the largest value, which sorts the rule towards
  // the end.
  r->priority = pr >= 0 ? static_cast<uint16_t>(pr % 65536) : 65535;
  if (has(h, "Filterrule")) {
    for (int d = 0; d < 10; ++d) r->digits[d] = 0;
    // Only the first character of an entry counts, and several entries can set several digits.
    for (auto& e : list(h, "Filterrule"))
      if (!e.empty() && e[0] >= '0' && e[0] <= '9') r->digits[e[0] - '0'] = 1;
    bindRoutines(r);
    // Held mails of a send-window rule wait for the window when released.
    r->releaseMarker = r->digits[5] ? 1 : 0;
  }
  TIMEDATE t;
  if (has(h, "SendTime") && NSFItemGetTime(h, "SendTime", &t)) {
    r->sendStart = timeOfDay(t);
  }
  if (has(h, "SendTimeEnds") && NSFItemGetTime(h, "SendTimeEnds", &t)) {
    r->sendEnd = timeOfDay(t);
  }
  r->weekdayMask = 0;
  for (auto& e : list(h, "TimeRangeDays")) {
    if (e.empty() || e[0] == 0) continue;
    unsigned char c = static_cast<unsigned char>(e[0]);
    // '6' sets bit 0, and '0' to '5' set bits 1 to 6, so '0' gives 2 and '5' gives 64. With no day
    // chosen the mask becomes 127, which has all seven bits set.
    if (c == '6')
      r->weekdayMask |= 1;
    else
      r->weekdayMask |= static_cast<int32_t>(1u << ((c - '0' + 1) % 32));
  }
  if (r->weekdayMask == 0) r->weekdayMask = 127;
  char c = first(h, "Compare");
  r->mailSizeMode = (c >= '0' && c <= '2') ? c - '0' : 0;
  r->MaxMailSize = 0.0;
  NUMBER num = 0;
  if (has(h, "Limits") && NSFItemGetNumber(h, "Limits", &num)) r->MaxMailSize = num;
  c = first(h, "Multiplier");
  // The limit is stored in bytes: 2 with 'M' becomes 2097152. Without 'K' or 'M' the number is
  // taken as it stands.
  if (c == 'K') r->MaxMailSize *= 1024;
  if (c == 'M') r->MaxMailSize *= 1024.0 * 1024.0;
  r->attSizeLimit = 0.0;
  if (first(h, "AttbySizeYN") == 'Y') {
    if (has(h, "AttLimits") && NSFItemGetNumber(h, "AttLimits", &num)) r->attSizeLimit = num;
    c = first(h, "AttSelect");
    if (c == '1') r->attSizeScope = 0;
    if (c == '2') r->attSizeScope = 1;
    c = first(h, "AttCompare");
    r->attSizeMode = (c >= '0' && c <= '2') ? c - '0' : 0;
    c = first(h, "AttMultiplier");
    if (c == 'K') r->attSizeLimit *= 1024;
    if (c == 'M') r->attSizeLimit *= 1024.0 * 1024.0;
  }
  r->attachBlockMessage[0] = 0;
  if (first(h, "AttachRecipientSubject") == '1')
    kvCopy(r->attachBlockMessage, text(h, "AttachBlockMessage", 1023).c_str(), sizeof r->attachBlockMessage);
  r->attachAdminText[0] = r->attachRecipientText[0] = r->attachSenderText[0] = 0;
  if (first(h, "BlockAttachAdminYN") == 'Y') boundedText(h, "MessagesAttachAdmin", r->attachAdminText);
  if (first(h, "BlockAttachRecepientYN") == 'Y') boundedText(h, "MessagesAttachRecepient", r->attachRecipientText);
  if (first(h, "BlockAttachSenderYN") == 'Y') boundedText(h, "MessagesAttachSender", r->attachSenderText);
  // The old texts are freed first because the fields below are filled only if their switch is 'Y';
  // otherwise they must be null.
  for (char** t : {&r->recipientText, &r->senderText, &r->adminText, &r->description}) {
    std::free(*t);
    *t = nullptr;
  }
  if (first(h, "BlockMessageRecipientYN") == 'Y') r->recipientText = heapText(h, "BlockMessageTextRecipient");
  if (first(h, "BlockMessageAdministratorYN") == 'Y') r->adminText = heapText(h, "BlockMessageTextAdministrator");
  if (first(h, "BlockMessageSenderYN") == 'Y') r->senderText = heapText(h, "BlockMessageTextSender");
  r->description = heapText(h, "Description");
  r->copyOnBlock = first(h, "ActionOnBlockedMail") == 'Y' ? 1 : 0;
  // This has to follow the reading of Filterrule: readContentRule may clear digit 8 and bind the
  // routines again, which reading the digits afterwards would undo.
  if (firstNative(h, "Select5") == '8')
    readContentRule(hDb, h, rec, idx);
  else
    releasePolicy(r);
  readList(h, "RecipientException", r->recipientExceptions, r->recipientExceptionCount);
  readList(h, "Exception", r->senderExceptions, r->senderExceptionCount);
  if (has(h, "RealTypeBlock")) {
    freefiletype(r->fileTypes);
    r->fileTypes = readtypes(h, "RealTypeBlock");
  }
  r->realType = firstNative(h, "RealTypeHelp3") == 'Y' ? 1 : 0;
  // A first pair of 0/0, as the entry "0" produces, switches realType on even without the 'Y' in
  // RealTypeHelp3.
  if (r->fileTypes && r->fileTypes[0].type == 0 && r->fileTypes[0].subtype == 0) r->realType = 1;
  std::string lm, nat;
  for (auto& e : list(h, "UserFileType", 511)) {
    char n[2048];
    kvToNative(e.c_str(), n, sizeof n);
    // Entries that would not fit the fields are left out whole.
    if (lm.size() + e.size() + 1 >= KV_RULE_FILETYPES || nat.size() + std::strlen(n) + 1 >= KV_RULE_FILETYPES)
      continue;
    // Both strings grow together, so the LMBCS and native lists keep the same entries in the same
    // order, separated by '|'.
    lm += e + "|";
    nat += std::string(n) + "|";
  }
  if (!lm.empty()) lm.pop_back();
  if (!nat.empty()) nat.pop_back();
  kvCopy(r->userFileTypesLmbcs, lm.c_str(), sizeof r->userFileTypesLmbcs);
  kvCopy(r->userFileTypesNative, nat.c_str(), sizeof r->userFileTypesNative);
  std::string att = text(h, "attachment", 1023);
  char an[2048];
  kvToNative(att.c_str(), an, sizeof an);
  r->attachmentOnly = an[0] == '2' ? 1 : 0;
}

struct FindCtx {
  DBHANDLE hDb;
  KonfigFelder* rec;
};

}  // namespace

// Without a noteids item the present table is left alone. Otherwise it is replaced by zeroed
// slots, one per entry plus the spare one that clearfilter also visits.
void getfilter(NOTEHANDLE hNote, KonfigFelder* rec) {
  if (!rec || !has(hNote, "noteids")) return;
  clearfilter(rec);
  WORD n = NSFItemGetTextListEntries(hNote, "noteids");
  if (n) {
    void* t = std::calloc(static_cast<size_t>(n) + 1, sizeof(FilterRule));
    if (!t) return;
    rec->FilterRules = t;
    rec->FilterCount = n;
  }
}

void clearfilter(KonfigFelder* rec) {
  if (!rec) return;
  if (rec->FilterCount || rec->FilterRules) {
    FilterRule* rules = KV_RULES(rec);
    if (rules)
      for (int32_t i = 0; i <= rec->FilterCount; ++i) freeRule(&rules[i]);
    std::free(rec->FilterRules);
    rec->FilterRules = nullptr;
    std::free(filtertodo);
    filtertodo = nullptr;
  }
  rec->FilterCount = 0;
}

// Search callback. It returns NOERROR even when a note cannot be opened or memory runs out, so
// that one document does not end the search; such a document just gets no slot.
STATUS LNPUBLIC findfilter(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH m;
  std::memcpy(&m, pMatch, sizeof m);
  if (!(m.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<FindCtx*>(pctx);
  KonfigFelder* rec = ctx->rec;
  NOTEHANDLE h = 0;
  if (NSFNoteOpen(ctx->hDb, m.ID.NoteID, 0, &h) != NOERROR) return NOERROR;
  if (has(h, "ActiveRule") && first(h, "ActiveRule") == 'Y') {
    // With 3 rules present this makes room for 5: the new rule in slot 3 and the spare in slot 4,
    // both zeroed below. realloc may move the table, so pointers into it must be fetched again. If
    // it fails, the old table stays valid.
    void* t = std::realloc(rec->FilterRules, (static_cast<size_t>(rec->FilterCount) + 2) * sizeof(FilterRule));
    if (t) {
      rec->FilterRules = t;
      FilterRule* rules = KV_RULES(rec);
      std::memset(&rules[rec->FilterCount], 0, 2 * sizeof(FilterRule));
      rules[rec->FilterCount].noteId = m.ID.NoteID;
      ++rec->FilterCount;
    }
  }
  NSFNoteClose(h);
  return NOERROR;
}

void readfilter(DBHANDLE hDb, KonfigFelder* rec) {
  if (!rec) return;
  clearfilter(rec);
  rec->FilterCount = 0;
  FindCtx ctx{hDb, rec};
  // Finding and reading are separate passes: the table stops moving once the search is over, so
  // readRule can work on fixed slots.
  STATUS st = NSFSearch(hDb, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, findfilter, &ctx, nullptr);
  if (st != NOERROR) {
    clearfilter(rec);
    return;
  }
  std::free(filtertodo);
  filtertodo = static_cast<FilterRule**>(std::calloc(static_cast<size_t>(rec->FilterCount) + 1, sizeof(FilterRule*)));
  FilterRule* rules = KV_RULES(rec);
  for (int32_t i = 0; i < rec->FilterCount; ++i) {
    NOTEHANDLE h = 0;
    if (NSFNoteOpen(hDb, rules[i].noteId, 0, &h) != NOERROR) return;
    readRule(hDb, h, rec, i);
    NSFNoteClose(h);
  }
  FilterRule* spare = &rules[rec->FilterCount];
  // Exchange sort, lowest priority value first. The structures are swapped as raw bytes, so
  // ownership of their pointers moves with them. Equal priorities may change places: 5a, 5b, 1
  // ends as 1, 5b, 5a.
  for (int32_t i = 0; i < rec->FilterCount; ++i)
    for (int32_t j = i; j < rec->FilterCount; ++j)
      if (rules[j].priority < rules[i].priority) {
        std::memcpy(spare, &rules[i], sizeof *spare);
        std::memcpy(&rules[i], &rules[j], sizeof *spare);
        std::memcpy(&rules[j], spare, sizeof *spare);
      }
  // After a swap the spare slot holds the same pointers as a real rule. Without this reset
  // clearfilter would free them twice.
  std::memset(spare, 0, sizeof *spare);
  bool anyContent = false;
  for (int32_t i = 0; i < rec->FilterCount; ++i)
    if (rules[i].contentEntryCount > 0) anyContent = true;
  if (!anyContent && Filtrixinitialized) end_fltx();
}
