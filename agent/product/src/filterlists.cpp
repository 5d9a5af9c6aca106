// The four filter rule lists of the configuration image: rule sets, advanced
// and general content filters and expressions of kvconf.nsf, read into the
// image and, when an image is written, re-created as new documents with new
// identifiers and every reference between them rewritten.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "configimage_fields.h"
#include "entconfig.h"

using namespace enimage;

namespace {

// arrayFor turns these values into one of the three arrays. TO_FILTERS stands for advanced and
// general filters together, as both kinds share one array.
enum Target { TO_RULESETS = 1, TO_FILTERS = 2, TO_EXPRESSIONS = 4 };

// For K_REF fields `style` names the list the identifiers point into.
const Field kRuleSetFields[] = {
    {0, 36, K_TEXT, "DocID", T_ALL, 0, 0},
    {36, 1, K_FLAG, "ActiveRule", T_ALL, 2, 0},
    {37, 8, K_DOUBLE, "Priority", T_ALL, 0, 0},
    {45, 256, K_TEXT, "FromDomain", T_ALL, 0, 0},
    {301, 256, K_LIST, "Exception", T_ALL, 0, ';'},
    {557, 256, K_TEXT, "ToDomain", T_ALL, 0, 0},
    {813, 256, K_LIST, "RecipientException", T_ALL, 0, ';'},
    {1069, 4, K_BITFIELD, "FilterRule", T_ALL, 0, 0},
    {1073, 4, K_BITFIELD, "TimeRangeDays", T_ALL, 0, 0},
    {1077, 8, K_TIME, "SendTime", T_ALL, 0, 0},
    {1085, 8, K_TIME, "SendTimeEnds", T_ALL, 0, 0},
    {1093, 4, K_NUMTEXT, "Compare", T_ALL, 0, 0},
    {1097, 4, K_NUMBER, "Limits", T_ALL, 0, 0},
    {1101, 4, K_MEASURE, "Multiplier", T_ALL, 0, 0},
    {1105, 128, K_TEXT, "textrule", T_ALL, 0, 0},
    {1233, 1024, K_LIST, "ContentFilterSelectList", T_ALL, 0, ';'},
    {2257, 1, K_FLAG, "fxspamrule", T_ALL, 2, 0},
    {2258, 4096, K_REF, "RefContent", T_ALL, TO_FILTERS, ';'},
    {6354, 1, K_ZEROFLAG, "RealTypeHelp1", T_ALL, 4, 0},
    {6355, 1024, K_LIST, "UserFileType", T_ALL, 0, ';'},
    {7379, 512, K_LIST, "RealTypeHelp2", T_ALL, 0, ';'},
    {7891, 2048, K_LIST, "RealTypeBlock", T_ALL, 0, ';'},
    {9939, 1, K_FLAG, "RealTypeHelp3", T_ALL, 2, 0},
    {9940, 1, K_FLAG, "AttbySizeYN", T_ALL, 2, 0},
    {9941, 4, K_NUMTEXT, "AttSelect", T_ALL, 0, 0},
    {9945, 4, K_NUMTEXT, "AttCompare", T_ALL, 0, 0},
    {9949, 4, K_NUMBER, "AttLimits", T_ALL, 0, 0},
    {9953, 4, K_MEASURE, "AttMultiplier", T_ALL, 0, 0},
    {9957, 1, K_FLAG, "BlockAttachAdminYN", T_ALL, 2, 0},
    {9958, 1024, K_LIST, "MessagesAttachAdmin", T_ALL, 0, 0x7F},
    {10982, 1, K_FLAG, "BlockAttachSenderYN", T_ALL, 2, 0},
    {10983, 1024, K_LIST, "MessagesAttachSender", T_ALL, 0, 0x7F},
    {12007, 1, K_FLAG, "BlockAttachRecepientYN", T_ALL, 2, 0},
    {12008, 1024, K_LIST, "MessagesAttachRecepient", T_ALL, 0, 0x7F},
    {13032, 1, K_FLAG, "AttachRecipientSubject", T_ALL, 1, 0},
    {13033, 256, K_TEXT, "AttachBlockMessage", T_ALL, 0, 0},
    {13289, 1, K_FLAG, "BlockMessageAdministratorYN", T_ALL, 2, 0},
    {13290, 256, K_LIST, "BlockMessageTextAdministrator", T_ALL, 0, 0x7F},
    {13546, 1, K_FLAG, "BlockMessageSenderYN", T_ALL, 2, 0},
    {13547, 256, K_LIST, "BlockMessageTextSender", T_ALL, 0, 0x7F},
    {13803, 1, K_FLAG, "BlockMessageRecipientYN", T_ALL, 2, 0},
    {13804, 256, K_LIST, "BlockMessageTextRecipient", T_ALL, 0, 0x7F},
    {14060, 1024, K_LIST, "Description", T_ALL, 0, 0x7F},
    {15084, 1, K_FLAG, "ActionOnBlockedMail", T_ALL, 2, 0},
    {15085, 4, K_NUMTEXT, "attachment", T_ALL, 0, 0},
};

// SelectHeader ends at offset 557 and the next field starts at 685. The 128 bytes between belong
// to no field, so they stay zero when a record is read and are ignored when one is written.
const Field kAdvancedFields[] = {
    {0, 36, K_TEXT, "DocID", T_ALL, 0, 0},
    {36, 4, K_NUMBER, "Index", T_ALL, 0, 0},
    {40, 512, K_TEXT, "ContentFilterName", T_ALL, 0, 0},
    {552, 1, K_FLAG, "MailHeaderYN", T_ALL, 2, 0},
    {553, 4, K_BITFIELD, "SelectHeader", T_ALL, 0, 0},
    {685, 1, K_FLAG, "MailBodyYN", T_ALL, 2, 0},
    {686, 1, K_FLAG, "MailAttachmentYN", T_ALL, 2, 0},
    {687, 4, K_BITFIELD, "Selectattachment", T_ALL, 0, 0},
    {691, 1, K_FLAG, "AttachmentAction", T_ALL, 2, 0},
    {692, 4, K_NUMBER, "SeverityIndex", T_ALL, 0, 0},
    {696, 1024, K_LIST, "FilterSelectList", T_ALL, 0, ';'},
    {1720, 4096, K_REF, "RefFilter", T_ALL, TO_RULESETS, ';'},
    {5816, 4096, K_LIST, "ExpressionSelectList", T_ALL, 0, ';'},
    {9912, 4096, K_REF, "RefExpression", T_ALL, TO_EXPRESSIONS, ';'},
    {14008, 4, K_NUMBER, "Frequency", T_ALL, 0, 0},
    {14012, 4, K_NUMBER, "Proximity", T_ALL, 0, 0},
};

// The fields follow each other without gaps: each offset is the previous offset plus its length,
// as in 2353 + 1024 = 3377. A changed length therefore moves the fields behind it and the record
// size.
const Field kGeneralFields[] = {
    {0, 36, K_TEXT, "DocID", T_ALL, 0, 0},
    {36, 4, K_NUMBER, "Index", T_ALL, 0, 0},
    {40, 512, K_TEXT, "ContentFilterName", T_ALL, 0, 0},
    {552, 1, K_FLAG, "SubjectLineYN", T_ALL, 2, 0},
    {553, 256, K_TEXT, "SubjectLine", T_ALL, 0, 0},
    {809, 1, K_FLAG, "SubjectMatchCaseYN", T_ALL, 2, 0},
    {810, 1, K_FLAG, "MailBodyYN", T_ALL, 2, 0},
    {811, 4, K_NUMTEXT, "MailBodySelect", T_ALL, 0, 0},
    {815, 1024, K_TEXT, "MailBody", T_ALL, 0, 0},
    {1839, 1, K_FLAG, "MailBodyMatchCaseYN", T_ALL, 2, 0},
    {1840, 1, K_FLAG, "AttachmentYN", T_ALL, 2, 0},
    {1841, 512, K_TEXT, "AttachmentName", T_ALL, 0, 0},
    {2353, 1024, K_LIST, "FilterSelectList", T_ALL, 0, ';'},
    {3377, 4096, K_REF, "RefFilter", T_ALL, TO_RULESETS, ';'},
};

// Byte 549 belongs to no field; the references start at 550.
const Field kExpressionFields[] = {
    {0, 36, K_TEXT, "DocID", T_ALL, 0, 0},
    {36, 512, K_TEXT, "Expression", T_ALL, 0, 0},
    {548, 1, K_FLAG, "CaseSensitive", T_ALL, 5, 0},
    {550, 4096, K_REF, "RefContent", T_ALL, TO_FILTERS, ';'},
};

// One record type: the Notes form, the size of its record in the image and its field table. In
// each table DocID must stay first and at offset 0, because fillDocument skips entry 0 and
// getDocId compares the start of the record.
struct Form {
  const char *name;
  int recordSize;
  const Field *fields;
  size_t count;
};

// The index is the record type, 1 to 4, as passed by the read procedures and addEntries; the empty
// entry 0 only keeps that numbering direct. The order must not change without them.
const Form kForms[5] = {
    {nullptr, 0, nullptr, 0},
    {"Filter", EN_RULESET_RECORD, kRuleSetFields, sizeof kRuleSetFields / sizeof(Field)},
    {"AdvContentFilter", EN_ADVFILTER_RECORD, kAdvancedFields, sizeof kAdvancedFields / sizeof(Field)},
    {"GenContentFilter", EN_GENFILTER_RECORD, kGeneralFields, sizeof kGeneralFields / sizeof(Field)},
    {"Expression", EN_EXPRESSION_RECORD, kExpressionFields, sizeof kExpressionFields / sizeof(Field)},
};


// Shared body of the four read procedures, run once for each document found. Each record is put at
// the head of the list, so the list ends up in the reverse of the order in which the documents
// were visited.
STATUS readRecord(void *searchContext, DWORD noteId, int type) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  _DocListInfo *list = static_cast<_DocListInfo *>(ctx->context);
  NOTEHANDLE note = NULLHANDLE;
  STATUS s = NSFNoteOpen(ctx->database, noteId, 0, &note);
  if (s != NOERROR) return s;
  const Form &form = kForms[type];
  // Zeroed memory, so bytes that no field covers have a fixed value in the image.
  char *record = static_cast<char *>(calloc(1, static_cast<size_t>(form.recordSize)));
  _DocListNode *node = record ? static_cast<_DocListNode *>(calloc(1, sizeof(_DocListNode))) : nullptr;
  if (!node) {
    free(record);
    NSFNoteClose(note);
    return NOERROR;
  }
  node->record = record;
  node->next = list->first;
  list->first = node;
  // Counted only once the node is linked, so the count that copyListInBuffer writes matches the
  // records that follow it.
  list->count++;
  for (size_t i = 0; i < form.count; i++) readField(note, form.fields[i], record);
  NSFNoteClose(note);
  return NOERROR;
}

// The three process-wide arrays of a re-creation.
_FilteringDocArrayInfo ruleSets, contentFilters, expressions;
// Held by recreateBlockingStructure from start to end. The helpers and getDocId use the arrays
// without locking; taking this mutex again in one of them would deadlock, as it is not recursive.
std::mutex arraysMutex;

_FilteringDocArrayInfo *arrayFor(int target) {
  return target == TO_RULESETS ? &ruleSets : target == TO_FILTERS ? &contentFilters : &expressions;
}

void emptyArrays() {
  for (_FilteringDocArrayInfo *a : {&ruleSets, &contentFilters, &expressions}) {
    // Only the entries are freed: their record pointers lead into the caller's image, which this
    // code does not own.
    free(a->entries);
    a->entries = nullptr;
    a->count = 0;
  }
}

// Sets up `count` entries of one type behind `at`; false when out of memory.
bool addEntries(_FilteringDocArrayInfo *array, const char *at, int64_t count, int type) {
  if (count == 0) return true;
  size_t have = static_cast<size_t>(array->count);
  // New entries go behind those already there, which lets general filters follow advanced ones in
  // one array. The block may move, so no reference to an entry may be kept across a call.
  void *p = realloc(array->entries, (have + static_cast<size_t>(count)) * sizeof(_FilteringDocEntry));
  if (!p) return false;
  array->entries = static_cast<_FilteringDocEntry *>(p);
  for (int64_t i = 0; i < count; i++) {
    _FilteringDocEntry &e = array->entries[have + static_cast<size_t>(i)];
    // A zeroed entry means no document yet: an empty id makes getDocId return null, and a null
    // note makes the second pass skip the entry.
    memset(&e, 0, sizeof e);
    e.type = type;
    // Points into the image without copying, so the image must outlive the entry. Entry i of a
    // type stands i record sizes behind the first.
    e.record = at + i * kForms[type].recordSize;
  }
  array->count = static_cast<int>(have + static_cast<size_t>(count));
  return true;
}

// Gives the note its form and its new identifier; the rest is written once
// every document has one, so references in any direction find their target.
STATUS createDocument(DBHANDLE db, _FilteringDocEntry &e) {
  NOTEHANDLE note = NULLHANDLE;
  const STATUS s = NSFNoteCreate(db, &note);
  if (s != NOERROR) return s;
  const char *form = kForms[e.type].name;
  SetTextItemValue(note, "Form", form, static_cast<WORD>(strlen(form)), OS_TRANSLATE_NATIVE_TO_LMBCS);
  ORIGINATORID oid;
  memset(&oid, 0, sizeof oid);
  // NSFNoteCreate has already given the note its originator ID. Its File and Note parts are the
  // universal ID, so DocID can be known before the note is saved.
  NSFNoteGetInfo(note, _NOTE_OID, &oid);
  UNIVERSALNOTEID unid;
  unid.File = oid.File;
  unid.Note = oid.Note;
  convertUNIDToString(&unid, e.id);
  SetTextItemValue(note, "DocID", e.id, static_cast<WORD>(strlen(e.id)), OS_TRANSLATE_NATIVE_TO_LMBCS);
  // The note stays open and unsaved until fillDocument writes, saves and closes it.
  e.note = note;
  return NOERROR;
}

void writeReferences(NOTEHANDLE note, const Field &f, const char *record) {
  // The field is split in a copy: the identifiers stay inside their field.
  std::string text(record + f.offset, fieldText(record + f.offset, f.length));
  // An identifier without a new counterpart is left out. If A and C have new documents and B has
  // none, "A;B;C" becomes a list of the two new identifiers for A and C, in that order.
  std::vector<std::string> ids;
  char *position = nullptr;
  for (char *t = strtokEx(&text[0], ";", &position); t; t = strtokEx(nullptr, ";", &position)) {
    const char *id = getDocId(0, arrayFor(f.style), t);
    if (id) ids.emplace_back(id);
  }
  // The values are appended one by one below, so an item left in place would keep its old entries
  // in front of them.
  DeleteItem(note, f.item);
  // With nothing to refer to, the item is still written, with one empty value, so that it exists
  // on the document.
  if (ids.empty()) {
    AppendTextListItemValue(note, f.item, "", 0, OS_TRANSLATE_NATIVE_TO_LMBCS);
    return;
  }
  for (const std::string &id : ids)
    AppendTextListItemValue(note, f.item, id.data(), static_cast<WORD>(id.size()), OS_TRANSLATE_NATIVE_TO_LMBCS);
}

STATUS fillDocument(_FilteringDocEntry &e) {
  const Form &form = kForms[e.type];
  for (size_t i = 1; i < form.count; i++) {  // DocID is the new identifier
    const Field &f = form.fields[i];
    if (f.kind == K_REF) {
      writeReferences(e.note, f, e.record);
      continue;
    }
    writeField(e.note, f, e.record);
    // Only rule sets carry the further items below, which are derived from fields of the record
    // and have no table entry of their own.
    if (e.type != 1) continue;
    if (strcmp(f.item, "ContentFilterSelectList") == 0) {
      SetTextListItemValue(e.note, "ContentFilterSelect", e.record + f.offset,
                           static_cast<WORD>(fieldText(e.record + f.offset, f.length)), ';', EN_XLATE_NONE);
    } else if (strcmp(f.item, "FilterRule") == 0) {
      const int rule = load32(e.record + f.offset);
      // 0x98 keeps bits 3, 4 and 7 of the rule. A rule of 0x118 gives EncryptRule 0x18, and as its
      // bit 0x100 is set, Select5 is written as well.
      SetBitFieldItemValue(e.note, "EncryptRule", rule & 0x98);
      if (rule & 0x100) SetTextItemValue(e.note, "Select5", "8", 1, OS_TRANSLATE_NATIVE_TO_LMBCS);
    }
  }
  const STATUS s = NSFNoteUpdate(e.note, UPDATE_FORCE);
  // The handle is closed whether or not the save worked, so a failed save leaks no note.
  NSFNoteClose(e.note);
  e.note = NULLHANDLE;
  return s;
}

STATUS removeDocProc(void *searchContext, DWORD noteId) {
  EN_SearchContext *ctx = static_cast<EN_SearchContext *>(searchContext);
  return NSFNoteDelete(ctx->database, noteId, UPDATE_FORCE);
}

}  // namespace

extern "C" {

int readDocsToList(_DocListInfo *list, const char *form, int recordSize, EN_DOCPROC procedure) {
  if (!list || !form || !procedure) return EN_NOTES_FAILURE + ERR_BAD_PARAM;
  // The list is reset without freeing, so a list that still holds nodes must go through freeList
  // first. recordSize must be the size kForms has for the type the procedure reads, because
  // copyListInBuffer later copies that many bytes from each record.
  list->count = 0;
  list->first = nullptr;
  list->recordSize = recordSize;
  char formula[128];
  // Selects documents of the form that have no OPP item; removeBlockingStructure uses the same
  // condition, so both work on the same documents.
  snprintf(formula, sizeof formula, "(Form='%s')&@IsUnavailable(%s)", form, "OPP");
  return processDocEx(list, procedure, "kvconf.nsf", formula, nullptr, nullptr, 1);
}

STATUS readRuleSetProc(void *searchContext, DWORD noteId) { return readRecord(searchContext, noteId, 1); }
STATUS readAdvancedFilterProc(void *searchContext, DWORD noteId) { return readRecord(searchContext, noteId, 2); }
STATUS readGeneralFilterProc(void *searchContext, DWORD noteId) { return readRecord(searchContext, noteId, 3); }
STATUS readExpressionProc(void *searchContext, DWORD noteId) { return readRecord(searchContext, noteId, 4); }

// Writes a 4-byte count and then the records, and returns the position behind them, so that lists
// can be written one after another. The caller provides 4 + count * recordSize bytes: three
// records of 100 bytes take 304.
char *copyListInBuffer(char *to, _DocListInfo *list) {
  store32(to, list->count);
  to += 4;
  for (_DocListNode *n = list->first; n; n = n->next) {
    memcpy(to, n->record, static_cast<size_t>(list->recordSize));
    to += list->recordSize;
  }
  return to;
}

// Frees the nodes and their records but not the list structure, which is left empty and can be
// used again.
void freeList(_DocListInfo *list) {
  if (!list) return;
  while (list->first) {
    _DocListNode *n = list->first;
    list->first = n->next;
    free(n->record);
    free(n);
    list->count--;
  }
  list->count = 0;
}

int removeBlockingStructure(unsigned short) {
  char formula[160];
  snprintf(formula, sizeof formula, "(Form='%s'|Form='%s'|Form='%s'|Form='%s')&@IsUnavailable(%s)", "Filter",
           "AdvContentFilter", "GenContentFilter", "Expression", "OPP");
  return processDocEx(nullptr, removeDocProc, "kvconf.nsf", formula, nullptr, nullptr, 1);
}

const char *getDocId(unsigned short, _FilteringDocArrayInfo *array, const char *oldId) {
  if (!array || !oldId) return nullptr;
  for (int i = 0; i < array->count; i++) {
    _FilteringDocEntry &e = array->entries[i];
    const char *docId = e.record;  // the record's first field
    // The field holds at most 35 characters and need not end in a NUL, hence the bounded
    // comparison. The length test rejects an identifier of, say, 40 characters whose first 35
    // equal a full field. Case matters.
    if (strncmp(docId, oldId, 35) != 0 || strlen(oldId) != fieldText(docId, 36)) continue;
    // Points into the entry, so it is valid only until the arrays are emptied or grown. The first
    // match decides, even when its document could not be created.
    return e.id[0] ? e.id : nullptr;
  }
  return nullptr;
}

// Expects the lists in the order rule sets, advanced filters, general filters, expressions, each
// with its count in front as copyListInBuffer writes it. Returns 0 or the first error met.
int recreateBlockingStructure(const char *lists) {
  std::lock_guard<std::mutex> lock(arraysMutex);
  DBHANDLE db = NULLHANDLE;
  STATUS s = OpenDatabase("kvconf.nsf", 1, &db);
  if (s != NOERROR) return static_cast<int>(EN_NOTES_FAILURE + s);
  emptyArrays();
  int result = removeBlockingStructure(db);
  // Finding nothing to remove is normal for an empty database. After any other failure no entries
  // are set up, so both passes below have nothing to do and no new documents are mixed with the
  // old ones.
  if (result == EN_NO_DOCUMENT) result = 0;
  if (result == 0) {
    const char *at = lists;
    // The count is taken as unsigned and widened, so it cannot turn negative and the offsets are
    // computed in 64 bits. With 2 rule sets the next count stands 4 + 2 * EN_RULESET_RECORD bytes
    // from the start.
    const int64_t rules = static_cast<uint32_t>(load32(at));
    at += 4;
    if (!addEntries(&ruleSets, at, rules, 1)) result = EN_ERR_NO_MEMORY;
    at += rules * EN_RULESET_RECORD;
    if (result == 0) {
      const int64_t advanced = static_cast<uint32_t>(load32(at));
      const char *advancedAt = at + 4;
      const char *generalCount = advancedAt + advanced * EN_ADVFILTER_RECORD;
      const int64_t general = static_cast<uint32_t>(load32(generalCount));
      const char *generalAt = generalCount + 4;
      // Both kinds go into one array because a RefContent identifier may name either; the type of
      // the entry tells them apart when the document is written.
      if (!addEntries(&contentFilters, advancedAt, advanced, 2) ||
          !addEntries(&contentFilters, generalAt, general, 3)) {
        free(contentFilters.entries);
        contentFilters.entries = nullptr;
        contentFilters.count = 0;
        result = EN_ERR_NO_MEMORY;
      }
      at = generalAt + general * EN_GENFILTER_RECORD;
      if (result == 0) {
        const int64_t count = static_cast<uint32_t>(load32(at));
        if (!addEntries(&expressions, at + 4, count, 4)) result = EN_ERR_NO_MEMORY;
      }
    }
  }
  // A document not created or not saved is lost (the old ones are gone):
  // the others are still written, but the write is not done.
  for (_FilteringDocArrayInfo *a : {&ruleSets, &contentFilters, &expressions})
    for (int i = 0; i < a->count; i++) {
      // This pass must finish for all three arrays before the next one starts: rule sets refer to
      // filters, and filters refer back to rule sets.
      const STATUS created = createDocument(db, a->entries[i]);
      if (created != NOERROR && result == 0) result = static_cast<int>(EN_NOTES_FAILURE + created);
    }
  for (_FilteringDocArrayInfo *a : {&ruleSets, &contentFilters, &expressions})
    for (int i = 0; i < a->count; i++) {
      if (!a->entries[i].note) continue;
      const STATUS saved = fillDocument(a->entries[i]);
      if (saved != NOERROR && result == 0) result = static_cast<int>(EN_NOTES_FAILURE + saved);
    }
  // The entries point into the caller's image, so none may remain after the return.
  emptyArrays();
  NSFDbClose(db);
  return result;
}

// strchr also finds the terminating NUL of the set, so without the test of c the end of a text
// would count as a delimiter.
int isCharOneOfSet(char c, const char *set) { return set && c && strchr(set, c) ? 1 : 0; }

// Works like strtok_r: it writes NULs into the text and keeps its place in *position. Runs of
// delimiters count as one, so ";A;;B" gives "A", then "B", then null, and never an empty token.
char *strtokEx(char *text, const char *delimiters, char **position) {
  if (!position) return nullptr;
  char *p = text ? text : *position;
  if (!p) return nullptr;
  while (*p && isCharOneOfSet(*p, delimiters)) p++;
  // The position stays on the final NUL, so further calls keep returning null.
  if (!*p) {
    *position = p;
    return nullptr;
  }
  char *token = p;
  while (*p && !isCharOneOfSet(*p, delimiters)) p++;
  if (*p) {
    *p = 0;
    *position = p + 1;
  } else {
    *position = p;
  }
  return token;
}

// The text needs room for 33 bytes: four groups of 8 hex digits and the NUL. Innards[1] comes
// before Innards[0], so File words of 1 and 0xA, in index order, start the text with
// 0000000A00000001.
void convertUNIDToString(const UNIVERSALNOTEID *unid, char *text) {
  if (!unid || !text) return;
  snprintf(text, 33, "%.8X%.8X%.8X%.8X", static_cast<unsigned>(unid->File.Innards[1]),
           static_cast<unsigned>(unid->File.Innards[0]), static_cast<unsigned>(unid->Note.Innards[1]),
           static_cast<unsigned>(unid->Note.Innards[0]));
}

void convertStringToUNID(const char *text, UNIVERSALNOTEID *unid) {
  if (!text || !unid) return;
  DWORD *words[4] = {&unid->File.Innards[1], &unid->File.Innards[0], &unid->Note.Innards[1],
                     &unid->Note.Innards[0]};
  for (int i = 0; i < 4; i++) {
    char group[9] = {0};
    // strnlen keeps the copy inside a short text and within 8 digits per group. With 10 characters
    // the second group gets the last two, and the remaining groups are empty and become 0.
    size_t n = strnlen(text, static_cast<size_t>(i) * 8 + 8);
    if (n > static_cast<size_t>(i) * 8) memcpy(group, text + i * 8, n - static_cast<size_t>(i) * 8);
    *words[i] = static_cast<DWORD>(strtoul(group, nullptr, 16));
  }
}

}  // extern "C"
