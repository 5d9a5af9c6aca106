// The configuration record of a scan task, read from its document in kvconf.nsf.
#include "kvconfig.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kvconsole.h"
#include "kvdebug.h"
#include "kvengine.h"
#include "kvmsg.h"
#include "kvpending.h"
#include "kvruntime.h"
#include "kvtext.h"

// Loads a scan task's settings from the Notes database kvconf.nsf into a KonfigFelder record.
// ReadConfigDokument resets the record, compiles the caller's formula and runs NSFSearch, which
// calls print_fields for the matching document; that opens the note and hands it to readItems,
// where the helpers above it copy the items. Notes text arrives in LMBCS, and the helpers with
// Native in their name convert it for paths and plain comparisons. The globals here and g_slot are
// shared by the whole process, so two reads must not overlap. The record owns its lists, and
// free_KonfigFelder releases them at the end.
char HelpOutputString[1024];
// Holds the same path as the record's TempDirBuffer after a DetachTemp or RepDetachTemp item was
// read, or after the default directory was chosen for a task other than KV_TASK_DBSCAN.
char Mime_Temp_path[1024];
// The three slots hold the instance number that becomes the last directory level of a task's
// temporary path. -1 means no number, and dirWithSlot then appends nothing.
int32_t MailScanSlot = -1;
int32_t ReplguardSlot = -1;
int32_t DbsweepSlot = -1;
// Both are set from SelectReplication: 2 or 3 gives scan 1 and scan_all 0, 1 gives 1 and 1. With
// another value scan is 0 and scan_all keeps what the last read left in it.
int32_t scan = 0;
int32_t scan_all = 0;

namespace {

// Travels through NSFSearch as its untyped parameter, so that print_fields knows which record to
// fill and which database to open the found note in.
struct SearchContext {
  KonfigFelder* rec;
  DBHANDLE hDb;
};

// Instance number of the read in progress. ReadConfigDokument sets it before the search, because
// readItems runs inside the search callback and gets no slot argument.
int32_t g_slot = -1;

bool has(NOTEHANDLE h, const char* item) { return kvItemExists(h, item) != 0; }

// Text of an item into dest (at most size - 1 characters); the length read.
WORD text(NOTEHANDLE h, const char* item, char* dest, size_t size) {
  dest[0] = 0;
  // The Notes call takes its buffer size as a 16-bit WORD. Without the limit a size of 65536 would
  // wrap to 0.
  WORD cap = static_cast<WORD>(size > 0xFFFF ? 0xFFFF : size);
  WORD n = NSFItemGetText(h, item, dest, cap);
  // Keeps the terminator below inside the buffer even when the reported length equals the buffer
  // size. With size 10 the highest index written is 9, so size must be at least 1.
  if (n >= size) n = static_cast<WORD>(size - 1);
  dest[n] = 0;
  return n;
}

void textNative(NOTEHANDLE h, const char* item, char* dest, size_t size) {
  // Goes through the global HelpOutputString, so at most 1023 characters of the item are
  // converted, and whatever the buffer held before is lost.
  text(h, item, HelpOutputString, size < sizeof HelpOutputString ? size : sizeof HelpOutputString);
  kvToNative(HelpOutputString, dest, size);
}

WORD entries(NOTEHANDLE h, const char* item) { return NSFItemGetTextListEntries(h, item); }

// The same limits as in text, for one entry of a text list; i counts from 0.
WORD entry(NOTEHANDLE h, const char* item, WORD i, char* dest, size_t size) {
  dest[0] = 0;
  WORD cap = static_cast<WORD>(size > 0xFFFF ? 0xFFFF : size);
  WORD n = NSFItemGetTextListEntry(h, item, i, dest, cap);
  if (n >= size) n = static_cast<WORD>(size - 1);
  dest[n] = 0;
  return n;
}

// Entries (up to 1023 characters) each followed by CR while they fit the 4096-byte member.
void joinCR(NOTEHANDLE h, const char* item, char* dest) {
  dest[0] = 0;
  WORD n = entries(h, item);
  char e[1024];
  for (WORD i = 0; i < n; ++i) {
    entry(h, item, i, e, sizeof e);
    size_t have = std::strlen(dest), add = std::strlen(e);
    // The 2 covers the CR and the terminator. An entry that doesn't fit is left out whole rather
    // than cut, and a shorter one after it may still be added.
    if (have + add + 2 > 4096) continue;
    std::memcpy(dest + have, e, add);
    dest[have + add] = '\r';
    dest[have + add + 1] = 0;
  }
}

// Entries joined with sep, trailing separator removed.
void joinSep(NOTEHANDLE h, const char* item, char* dest, size_t size, size_t entrySize, char sep) {
  dest[0] = 0;
  WORD n = entries(h, item);
  // The entry buffer is on the heap because its size is chosen by the caller. If the allocation
  // fails, dest stays an empty string.
  char* e = static_cast<char*>(std::malloc(entrySize));
  if (!e) return;
  for (WORD i = 0; i < n; ++i) {
    entry(h, item, i, e, entrySize);
    size_t have = std::strlen(dest), add = std::strlen(e);
    if (have + add + 2 > size) continue;
    std::memcpy(dest + have, e, add);
    dest[have + add] = sep;
    dest[have + add + 1] = 0;
  }
  std::free(e);
  size_t len = std::strlen(dest);
  // With the entries doc and exe and the separator |, the loop builds doc|exe| and this leaves
  // doc|exe. An empty list has no separator to remove, hence the length test.
  if (len > 0 && dest[len - 1] == sep) dest[len - 1] = 0;
}

// Looks only at the first character, so 1 and 10 both count as set, while an empty item or Y
// counts as not set.
bool flag1(NOTEHANDLE h, const char* item) {
  char b[10];
  text(h, item, b, sizeof b);
  return b[0] == '1';
}

// dest2 needs two bytes: the first byte of the converted text and a terminator. An empty item
// gives an empty string.
void oneCharNative(NOTEHANDLE h, const char* item, char* dest2) {
  char b[10];
  text(h, item, b, sizeof b);
  char n[10];
  kvToNative(b, n, sizeof n);
  dest2[0] = n[0];
  dest2[1] = 0;
}

// Unlike oneCharNative this keeps the whole converted text, up to nine characters, so dest10 must
// have room for 10 bytes.
void ynChar(NOTEHANDLE h, const char* item, char* dest10) {
  char b[10];
  text(h, item, b, sizeof b);
  kvToNative(b, dest10, 10);
}

// Accepts both kinds of slash, so a path entered in Windows style doesn't get a second separator.
// An empty string has no last character and yields false.
bool endsInSep(const char* s) {
  size_t n = std::strlen(s);
  return n > 0 && (s[n - 1] == '/' || s[n - 1] == '\\');
}

// A directory setting: separator appended, then the instance number as "%d/".
void dirWithSlot(char* dest, size_t size, const char* value, int32_t slot) {
  char base[1024];
  if (value[0] == 0) {
    // No directory configured: a folder of our own below the data directory.
    char data[512];
    // With the data directory /data and slot 3 the result is /data/kvtemp/3/. A configured /tmp/kv
    // becomes /tmp/kv/3/, or /tmp/kv/ when the slot is -1.
    kvDataDirectory(data, sizeof data);
    std::snprintf(base, sizeof base, "%s/kvtemp/", data);
  } else {
    kvCopy(base, value, sizeof base);
    if (!endsInSep(base)) kvAppend(base, "/", sizeof base);
  }
  if (slot >= 0) {
    char num[16];
    std::snprintf(num, sizeof num, "%d/", slot);
    kvAppend(base, num, sizeof base);
  }
  kvCopy(dest, base, size);
}

// For the lists whose pointer array is part of the record: only the strings are on the heap.
// Clearing the pointers and the count lets the function run again on the same list, which happens
// on each new read.
void freeStrings(char** list, int32_t* count) {
  for (int32_t i = 0; i < *count && i < KV_MAX_LIST; ++i) {
    std::free(list[i]);
    list[i] = nullptr;
  }
  *count = 0;
}

// size counts the terminator, so callers pass strlen + 1. The caller owns the copy; null means no
// memory.
char* dupN(const char* s, size_t size) {
  char* p = static_cast<char*>(std::calloc(1, size));
  if (p) kvCopy(p, s, size);
  return p;
}

// Reduces a list entry of the form path - [title] to its path, once per character set. For
// mail\a.nsf - [Office] both results are mail/a.nsf with the blank before the hyphen still at the
// end.
void cutDbSelect(const char* lmbcs, char* nativeOut, char* lmbcsOut) {
  char n[512];
  kvToNative(lmbcs, n, sizeof n);
  for (char* p = n; *p; ++p)
    if (*p == '\\') *p = '/';
  // The order matters: the title is cut off first, so that a hyphen inside the brackets can't be
  // taken for the one that separates path and title.
  if (char* b = std::strchr(n, '[')) *b = 0;
  if (char* d = std::strrchr(n, '-')) *d = 0;
  kvCopy(nativeOut, n, 257);

  char l[512];
  kvCopy(l, lmbcs, sizeof l);
  for (char* p = l; *p; ++p)
    if (*p == '\\') *p = '/';
  // The LMBCS copy is searched with the Notes NLS function, which steps by character. A byte
  // search could match inside a multi-byte character.
  BYTE* pos = reinterpret_cast<BYTE*>(l);
  static const char cut[] = "- [";
  if (NLS_find_substr(&pos, static_cast<WORD>(std::strlen(l)), reinterpret_cast<const BYTE*>(cut),
                      static_cast<WORD>(sizeof cut - 1), OSGetLMBCSCLS()) == NLS_SUCCESS &&
      pos)
    *pos = 0;
  kvCopy(lmbcsOut, l, 257);
}

// The LMBCS and native arrays run in parallel: one index names the same database in both, and one
// count serves the two.
void freeDbSelect(KonfigFelder* r) {
  for (int32_t i = 0; i < r->DBSelectCount && i < KV_MAX_LIST; ++i) {
    std::free(r->DBSelectLmbcs[i]);
    std::free(r->DBSelectNative[i]);
    r->DBSelectLmbcs[i] = r->DBSelectNative[i] = nullptr;
  }
  r->DBSelectCount = 0;
}

// Here the pointer array itself is on the heap too, sized by the item's entry count, so both the
// strings and the array have to go.
void freeBlockingExclude(KonfigFelder* r) {
  if (r->FBlockingExclude) {
    for (int32_t i = 0; i < r->FBlockingExcludeCount; ++i) std::free(r->FBlockingExclude[i]);
    std::free(r->FBlockingExclude);
  }
  r->FBlockingExclude = nullptr;
  r->FBlockingExcludeCount = 0;
}

// A second document of the task's form replaces the first's list, as it does
// its other items.
void readDbSelect(NOTEHANDLE h, KonfigFelder* r) {
  freeDbSelect(r);
  WORD n = entries(h, "DBSelectList");
  // The record's arrays have KV_MAX_LIST places; entries beyond that are ignored.
  if (n > KV_MAX_LIST) n = KV_MAX_LIST;
  for (WORD i = 0; i < n; ++i) {
    char e[256];
    entry(h, "DBSelectList", i, e, sizeof e);
    char* nat = static_cast<char*>(std::calloc(1, 257));
    char* lmb = static_cast<char*>(std::calloc(1, 257));
    // Both copies or neither: an entry with only one of them would break the shared index. free
    // accepts the null one, and the entries stored so far remain in use.
    if (!nat || !lmb) {
      std::free(nat);
      std::free(lmb);
      AddInLogMessageText("Error: malloc()", NOERROR);
      break;
    }
    cutDbSelect(e, nat, lmb);
    r->DBSelectNative[r->DBSelectCount] = nat;
    r->DBSelectLmbcs[r->DBSelectCount] = lmb;
    ++r->DBSelectCount;
  }
}

void readDisclaimer(NOTEHANDLE h, KonfigFelder* r) {
  std::free(r->Disclaimer);
  r->Disclaimer = nullptr;
  WORD n = entries(h, "Disclaimer");
  char e[1024];
  size_t sum = 0;
  // A first pass adds up the lengths so that one block can hold the whole text. Each entry counts
  // 2 extra, enough for its CR.
  for (WORD i = 0; i < n; ++i) sum += entry(h, "Disclaimer", i, e, sizeof e) + 2u;
  if (sum == 0) return;
  // The first 4 is for the leading blank and CR pairs, the second leaves room for the terminator.
  // A single entry Hi gives a sum of 4 and a block of 12 bytes, of which the text with its
  // terminator uses at most 8.
  char* d = static_cast<char*>(std::calloc(1, sum + 4 + 4));
  if (!d) return;
  std::strcpy(d, " \r \r");
  for (WORD i = 0; i < n; ++i) {
    entry(h, "Disclaimer", i, e, sizeof e);
    std::strcat(d, e);
    std::strcat(d, "\r");
  }
  size_t len = std::strlen(d);
  if (len > 0 && d[len - 1] == '\r') d[len - 1] = 0;
  r->Disclaimer = d;
  Debug_log("Disclaimer read finished");
}

// Copies the items of one configuration note into the record. Most members are written only if
// their item exists, so a missing item leaves the default from init_KonfigFelder or, where that
// sets none, the value of an earlier read. Some are reset first and say so by an assignment
// outside the test. Order counts where a later item overrides an earlier one.
void readItems(NOTEHANDLE h, KonfigFelder* r) {
  // Scratch buffer shared by the steps below; none of them may rely on what an earlier one left in
  // it.
  char b[4096];
  if (has(h, "ScannerFile")) text(h, "ScannerFile", r->ScannerFileBuffer, 10);
  if (has(h, "ScanParameter")) text(h, "ScanParameter", r->ScanParameterBuffer, 10);
  r->ScanEnable = 0;
  if (has(h, "ScanEnable")) {
    textNative(h, "ScanEnable", b, 10);
    if (std::sscanf(b, "%d", &r->ScanEnable) != 1) r->ScanEnable = 0;
  }
  if (has(h, "DetachTemp")) {
    textNative(h, "DetachTemp", b, 512);
    // Must come before the next statement, which reads MailScanSlot. Only the mail task gets a
    // numbered directory from this item; the others pass -1.
    if (r->TaskKind == KV_TASK_MAIL) MailScanSlot = g_slot;
    dirWithSlot(r->TempDirBuffer, sizeof r->TempDirBuffer, b, r->TaskKind == KV_TASK_MAIL ? MailScanSlot : -1);
    kvCopy(Mime_Temp_path, r->TempDirBuffer, sizeof Mime_Temp_path);
  }
  if (has(h, "RepDetachTemp")) {
    textNative(h, "RepDetachTemp", b, 512);
    ReplguardSlot = g_slot;
    // Comes after DetachTemp, so if a document has both items, this directory is the one that
    // stays in TempDirBuffer and Mime_Temp_path.
    dirWithSlot(r->TempDirBuffer, sizeof r->TempDirBuffer, b, ReplguardSlot);
    kvCopy(Mime_Temp_path, r->TempDirBuffer, sizeof Mime_Temp_path);
  }
  if (has(h, "MailDBFile")) text(h, "MailDBFile", r->MailDBFileBuffer, 256);
  if (has(h, "DeleteDoc")) text(h, "DeleteDoc", r->DeleteDocBuffer, 10);
  if (has(h, "ErrorLog")) text(h, "ErrorLog", r->ErrorLogBuffer, 256);
  if (has(h, "MessageString")) text(h, "MessageString", r->MessageStringBuffer, 512);
  if (has(h, "ActionOnInfectedFile")) ynChar(h, "ActionOnInfectedFile", r->ActionOnInfectedFileBuffer);
  if (has(h, "ReturnUserAdress")) text(h, "ReturnUserAdress", r->ReturnUserAdressBuffer, 256);
  if (has(h, "MessagesUserGroup")) textNative(h, "MessagesUserGroup", r->MessagesUserGroupBuffer, 1024);
  if (has(h, "OnlyNotifyNonCleanYN")) oneCharNative(h, "OnlyNotifyNonCleanYN", r->OnlyNotifyNonCleanYNBuffer);
  if (has(h, "MessagesAdmin")) joinCR(h, "MessagesAdmin", r->MessagesAdminBuffer);
  if (has(h, "MessagesSender")) {
    joinCR(h, "MessagesSender", r->MessagesSenderBuffer);
    r->pMessagesSender = r->MessagesSenderBuffer;
  }
  if (has(h, "MessagesSenderIntern")) {
    joinCR(h, "MessagesSenderIntern", r->MessagesSenderInternBuffer);
    // The pointer names the text in force. The Intern item is read second and therefore wins over
    // MessagesSender when both exist; the recipient texts and BlockMessageText work the same way.
    r->pMessagesSender = r->MessagesSenderInternBuffer;
  }
  if (has(h, "MessagesRecepient")) {
    joinCR(h, "MessagesRecepient", r->MessagesRecepientBuffer);
    r->pMessagesRecepient = r->MessagesRecepientBuffer;
  }
  if (has(h, "MessagesRecepientIntern")) {
    joinCR(h, "MessagesRecepientIntern", r->MessagesRecepientInternBuffer);
    r->pMessagesRecepient = r->MessagesRecepientInternBuffer;
  }
  if (has(h, "MessagesNotInfected")) text(h, "MessagesNotInfected", r->MessagesNotInfectedBuffer, 512);
  if (has(h, "MessagesEncrypt")) text(h, "MessagesEncrypt", r->MessagesEncryptBuffer, 512);
  // Items copied unconverted into members of 10 bytes. A member added to this table must be at
  // least that long.
  struct {
    const char* item;
    char* member;
  } tens[] = {{"MailInOutUserGroup", r->MailInOutUserGroupBuffer},
              {"MailInOutSender", r->MailInOutSenderBuffer},
              {"MailInOutRecepient", r->MailInOutRecepientBuffer},
              {"MailNotInfected", r->MailNotInfectedBuffer},
              {"MailSaveInFile", r->MailSaveInFileBuffer},
              {"MailLogFindVirus", r->MailLogFindVirusBuffer},
              {"ScanParameterAdditional", r->ScanParameterAdditionalBuffer},
              {"ScanParameterRepair", r->ScanParameterRepairBuffer}};
  for (auto& t : tens)
    if (has(h, t.item)) text(h, t.item, t.member, 10);

  scan = 0;
  if (has(h, "SelectReplication")) {
    oneCharNative(h, "SelectReplication", r->SelectReplicationBuffer);
    char c = r->SelectReplicationBuffer[0];
    if (c == '2' || c == '3') {
      scan = 1;
      scan_all = 0;
      if (has(h, "DBSelectList")) readDbSelect(h, r);
    } else if (c == '1') {
      scan = 1;
      scan_all = 1;
    }
  }
  // The first characters are enough to tell whether databases were picked from the list. If so,
  // ScanDatabase supplies the names, otherwise the typed ScanDatabaseInput does, and an empty
  // input leaves the buffer as it was.
  char first[10] = {0};
  if (has(h, "DBSelectList")) text(h, "DBSelectList", first, sizeof first);
  if (first[0]) {
    if (has(h, "ScanDatabase")) text(h, "ScanDatabase", r->ScanDatabaseBuffer, 4096);
  } else if (has(h, "ScanDatabaseInput")) {
    char f[10];
    text(h, "ScanDatabaseInput", f, sizeof f);
    if (f[0]) text(h, "ScanDatabaseInput", r->ScanDatabaseBuffer, 4096);
  }
  if (has(h, "ScanDatabaseDirectories"))
    text(h, "ScanDatabaseDirectories", r->ScanDatabaseDirectoriesBuffer, 4096);
  if (has(h, "ExcludeDatabaseDirectories"))
    joinSep(h, "ExcludeDatabaseDirectories", r->ExcludeDatabaseDirectoriesBuffer,
            sizeof r->ExcludeDatabaseDirectoriesBuffer, 512, ';');
  else
    r->ExcludeDatabaseDirectoriesBuffer[0] = 0;
  if (has(h, "ScanDirectory")) {
    char v[4096];
    text(h, "ScanDirectory", b, 4096);
    kvToNative(b, v, sizeof v);
    DbsweepSlot = g_slot;
    if (v[0]) {
      kvCopy(r->ScanDirectoryBuffer, v, sizeof r->ScanDirectoryBuffer);
      if (!endsInSep(r->ScanDirectoryBuffer)) kvAppend(r->ScanDirectoryBuffer, "/", sizeof r->ScanDirectoryBuffer);
    }
    // With an instance number the path is built again with the number at its end and also becomes
    // the temporary directory. So /scan gives /scan/ without a slot and /scan/2/ with slot 2. An
    // empty item with a slot leads to the default directory.
    if (DbsweepSlot >= 0) {
      dirWithSlot(r->ScanDirectoryBuffer, sizeof r->ScanDirectoryBuffer, v, DbsweepSlot);
      kvCopy(r->TempDirBuffer, r->ScanDirectoryBuffer, sizeof r->TempDirBuffer);
    }
  }
  if (has(h, "ScanDirsRecursive")) {
    Debug_log("ScanDirsRecursive Field");
    text(h, "ScanDirsRecursive", r->ScanDirsRecursiveBuffer, 10);
    Debug_log("ScanDirsRecursive = %s", r->ScanDirsRecursiveBuffer);
  }
  if (has(h, "MailBodyScan")) r->MailBodyScan = flag1(h, "MailBodyScan");
  if (has(h, "MacroStrip")) r->MacroStrip = flag1(h, "MacroStrip");
  if (has(h, "MacroStripYN")) r->MacroStripYN = flag1(h, "MacroStripYN");
  if (has(h, "MessagesMacroStrip")) text(h, "MessagesMacroStrip", r->MessagesMacroStripBuffer, 512);
  if (has(h, "AttachRecipientSubject")) r->AttachRecipientSubject = flag1(h, "AttachRecipientSubject");
  if (has(h, "AttachBlockMessage")) text(h, "AttachBlockMessage", r->AttachBlockMessageBuffer, 4096);
  if (has(h, "EMessage")) r->EMessage = flag1(h, "EMessage");
  if (has(h, "ERecipientSubject")) {
    WORD n = text(h, "ERecipientSubject", r->ERecipientSubjectBuffer, 4096);
    // A zero byte inside the text would end it for the C string functions. Replacing those within
    // the returned length by blanks keeps the rest visible.
    for (WORD i = 0; i < n; ++i)
      if (r->ERecipientSubjectBuffer[i] == 0) r->ERecipientSubjectBuffer[i] = ' ';
  }
  if (has(h, "AMessage")) r->AMessage = flag1(h, "AMessage");
  if (has(h, "ARecipientSubject")) {
    WORD n = text(h, "ARecipientSubject", r->ARecipientSubjectBuffer, 4096);
    for (WORD i = 0; i < n; ++i)
      if (r->ARecipientSubjectBuffer[i] == 0) r->ARecipientSubjectBuffer[i] = ' ';
  }
  if (has(h, "ZipCleaningYN")) {
    char c[2];
    oneCharNative(h, "ZipCleaningYN", c);
    r->ZipCleaningYN = c[0] == 'Y' ? 1 : 0;
    // The engine keeps its own setting, so an already open handle must be told of the change;
    // without a handle only the record is updated.
    if (r->Engine.hQR) kvEngineSetCleanZipFlag(r->Engine.hQR, r->ZipCleaningYN);
  }
  if (has(h, "CompressedScan")) {
    text(h, "CompressedScan", b, 10);
    r->CompressedScan = b[0] == 'Y' ? 1 : 0;
  }
  if (has(h, "FileType")) ynChar(h, "FileType", r->FileTypeBuffer);
  if (has(h, "FileExtensions"))
    joinSep(h, "FileExtensions", r->FileExtensionsBuffer, sizeof r->FileExtensionsBuffer, 512, '|');
  if (has(h, "FileTypeSet")) text(h, "FileTypeSet", r->FileTypeSetBuffer, 10);
  if (has(h, "RealTypeExclude")) {
    // The old list is released before its pointer is overwritten by the new one from readtypes.
    freefiletype(r->RealTypeExclude);
    r->RealTypeExclude = readtypes(h, "RealTypeExclude");
  }
  if (has(h, "FileExtensions3"))
    joinSep(h, "FileExtensions3", r->FileExtensions3Buffer, sizeof r->FileExtensions3Buffer, 4096, '|');
  struct {
    const char* item;
    char* member;
  } yn[] = {{"AdminYN", r->AdminYNBuffer},
            {"BlockAttachAdminYN", r->BlockAttachAdminYNBuffer},
            {"SenderYN", r->SenderYNBuffer},
            {"BlockAttachSenderYN", r->BlockAttachSenderYNBuffer},
            {"RecepientYN", r->RecepientYNBuffer},
            {"BlockAttachRecepientYN", r->BlockAttachRecepientYNBuffer},
            {"MessagesYN", r->MessagesYNBuffer},
            {"EncryptYN", r->EncryptYNBuffer}};
  for (auto& y : yn)
    if (has(h, y.item)) ynChar(h, y.item, y.member);
  // Without the item the member becomes empty instead of keeping its default or an earlier value.
  if (!has(h, "MessagesYN")) r->MessagesYNBuffer[0] = 0;
  // N is the result unless the item exists and begins with Y; other letters don't reach the
  // record.
  kvCopy(r->LogOnEncryptedBuffer, "N", sizeof r->LogOnEncryptedBuffer);
  if (has(h, "LogOnEncrypted")) {
    ynChar(h, "LogOnEncrypted", b);
    if (b[0] == 'Y') kvCopy(r->LogOnEncryptedBuffer, "Y", sizeof r->LogOnEncryptedBuffer);
  }
  if (has(h, "UseRTFYN")) oneCharNative(h, "UseRTFYN", r->UseRTFYNBuffer);
  if (has(h, "ActionOnVirus")) ynChar(h, "ActionOnVirus", r->ActionOnVirusBuffer);
  if (has(h, "ActionOnNonClean")) ynChar(h, "ActionOnNonClean", r->ActionOnNonCleanBuffer);
  if (has(h, "RecipientSubject")) text(h, "RecipientSubject", r->RecipientSubjectBuffer, 1024);
  if (has(h, "RecipientBody")) text(h, "RecipientBody", r->RecipientBodyBuffer, 10);

  // Emptied before the control item is looked at, so switching the control off, or removing it,
  // also drops the lines of an earlier read.
  freeStrings(r->BlockedSubjectLines, &r->BlockedSubjectCount);
  if (has(h, "SubjectLineControl")) {
    text(h, "SubjectLineControl", b, 1024);
    // A nonempty control value of whatever kind turns this list on, while FBlockingControl and
    // TrustedServerControl must begin with 1.
    if (b[0] && has(h, "BlockedSubjectLines")) {
      WORD n = entries(h, "BlockedSubjectLines");
      for (WORD i = 0; i < n && r->BlockedSubjectCount < KV_MAX_LIST; ++i) {
        entry(h, "BlockedSubjectLines", i, b, 1024);
        char* s = dupN(b, std::strlen(b) + 1);
        if (!s) break;
        r->BlockedSubjectLines[r->BlockedSubjectCount++] = s;
      }
    }
  }
  if (has(h, "UserFileType")) {
    r->UserFileTypeLmbcsBuffer[0] = 0;
    r->UserFileTypeBuffer[0] = 0;
    WORD n = entries(h, "UserFileType");
    for (WORD i = 0; i < n; ++i) {
      char e[512], nat[1024];
      entry(h, "UserFileType", i, e, sizeof e);
      kvToNative(e, nat, sizeof nat);
      // The separator follows only when kvAppend reported the entry as added, so an entry that was
      // refused leaves no stray | behind. The two buffers are judged separately and may end up
      // with different entries.
      if (kvAppend(r->UserFileTypeLmbcsBuffer, e, sizeof r->UserFileTypeLmbcsBuffer))
        kvAppend(r->UserFileTypeLmbcsBuffer, "|", sizeof r->UserFileTypeLmbcsBuffer);
      if (kvAppend(r->UserFileTypeBuffer, nat, sizeof r->UserFileTypeBuffer))
        kvAppend(r->UserFileTypeBuffer, "|", sizeof r->UserFileTypeBuffer);
    }
    for (char* m : {r->UserFileTypeLmbcsBuffer, r->UserFileTypeBuffer}) {
      size_t len = std::strlen(m);
      if (len && m[len - 1] == '|') m[len - 1] = 0;
    }
  }
  if (has(h, "FBlockingControl")) {
    Debug_log("Read FBlockingControl");
    text(h, "FBlockingControl", b, 1024);
    freeBlockingExclude(r);
    if (b[0] == '1' && has(h, "FBlockingExclude")) {
      WORD n = entries(h, "FBlockingExclude");
      // At least one element is requested, because calloc with a count of 0 may return null, which
      // would look like a lack of memory.
      r->FBlockingExclude = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
      if (r->FBlockingExclude) {
        Debug_log("Readfilter Exception filetype blocking");
        for (WORD i = 0; i < n; ++i) {
          entry(h, "FBlockingExclude", i, b, 1024);
          // Empty entries take no place, so FBlockingExcludeCount can be smaller than the item's
          // number of entries; loops over the list must use the count.
          if (!b[0]) continue;
          char* s = dupN(b, std::strlen(b) + 1);
          if (!s) break;
          r->FBlockingExclude[r->FBlockingExcludeCount++] = s;
          Debug_log("Exception: %s", s);
        }
      }
    }
  }
  if (has(h, "Filter_RulesYN")) {
    text(h, "Filter_RulesYN", b, 2);
    // A size of 2 reads a single character, and its presence alone turns the rules on. An empty or
    // missing item clears the rules already held.
    if (b[0]) {
      kvCopy(r->Filter_RulesYNBuffer, "Y", sizeof r->Filter_RulesYNBuffer);
      getfilter(h, r);
    } else {
      clearfilter(r);
      kvCopy(r->Filter_RulesYNBuffer, "N", sizeof r->Filter_RulesYNBuffer);
    }
  } else {
    clearfilter(r);
    kvCopy(r->Filter_RulesYNBuffer, "N", sizeof r->Filter_RulesYNBuffer);
  }
  if (has(h, "BlockMessageYN")) {
    text(h, "BlockMessageYN", b, 2);
    kvCopy(r->BlockMessageYNBuffer, b[0] ? "Y" : "N", sizeof r->BlockMessageYNBuffer);
  }
  if (has(h, "MessagesAttachAdmin")) joinCR(h, "MessagesAttachAdmin", r->MessagesAttachAdminBuffer);
  if (has(h, "MessagesAttachSender")) joinCR(h, "MessagesAttachSender", r->MessagesAttachSenderBuffer);
  if (has(h, "MessagesAttachRecepient")) {
    joinCR(h, "MessagesAttachRecepient", r->MessagesAttachRecepientBuffer);
    r->pMessagesAttachRecepient = r->MessagesAttachRecepientBuffer;
    // The extern text starts as a copy of the general one. The extern item below replaces it if
    // present, so this copy has to come first.
    kvCopy(r->MessagesAttachRecepientExternBuffer, r->MessagesAttachRecepientBuffer, 4096);
  }
  if (has(h, "MessagesAttachRecepientExtern"))
    joinCR(h, "MessagesAttachRecepientExtern", r->MessagesAttachRecepientExternBuffer);
  if (has(h, "MessagesAttachSender")) {
    joinCR(h, "MessagesAttachSender", r->MessagesAttachSenderBuffer2);
    r->pMessagesAttachSender = r->MessagesAttachSenderBuffer2;
  }
  if (has(h, "BlockMessageText")) {
    joinCR(h, "BlockMessageText", r->BlockMessageTextBuffer);
    r->pBlockMessageText = r->BlockMessageTextBuffer;
  }
  if (has(h, "BlockMessageTextIntern")) {
    joinCR(h, "BlockMessageTextIntern", r->BlockMessageTextInternBuffer);
    r->pBlockMessageText = r->BlockMessageTextInternBuffer;
  }
  freeStrings(r->TrustedServerList, &r->TrustedServerCount);
  if (has(h, "TrustedServerControl")) {
    text(h, "TrustedServerControl", b, 1024);
    if (b[0] == '1' && has(h, "TrustedServerList")) {
      WORD n = entries(h, "TrustedServerList");
      for (WORD i = 0; i < n && r->TrustedServerCount < KV_MAX_LIST; ++i) {
        char e[1024], nat[2048];
        entry(h, "TrustedServerList", i, e, sizeof e);
        kvToNative(e, nat, sizeof nat);
        char* s = dupN(nat, std::strlen(nat) + 1);
        if (!s) break;
        r->TrustedServerList[r->TrustedServerCount++] = s;
      }
    }
  }
  if (has(h, "OleScan")) text(h, "OleScan", r->OleScanBuffer, 2);
  if (has(h, "Scriptscanning")) oneCharNative(h, "Scriptscanning", r->ScriptscanningBuffer);
  if (has(h, "IncScanYNBuf")) oneCharNative(h, "IncScanYNBuf", r->IncScanYNBuffer);
  if (has(h, "DisclaimerYN")) ynChar(h, "DisclaimerYN", r->DisclaimerYNBuffer);
  if (has(h, "Disclaimer")) readDisclaimer(h, r);
  if (has(h, "KVSCANMEM")) {
    NUMBER num = 0;
    int mb = 0;
    if (NSFItemGetNumber(h, "KVSCANMEM", &num)) {
      // The Notes number is a floating-point value; printing it without decimals and reading it
      // back gives a whole number. A value of 8 becomes 8 * 1024 = 8192, the size in KB that
      // Init_or_ReInitScanMem expects.
      std::snprintf(b, sizeof b, "%10.0f\n", num);
      if (std::sscanf(b, "%d", &mb) != 1) mb = 0;
    }
    Init_or_ReInitScanMem(mb * 1024, r);
  }
}

// Releases what a read allocated but leaves the record usable for the next one. The lists are also
// reset to empty, so calling it twice frees nothing twice.
void freeAllocations(KonfigFelder* r) {
  freeDbSelect(r);
  if (r->FilterCount) clearfilter(r);
  // A size of 0 stands for no configured scan buffer. scanmemrealloc = 1 marks that a new buffer
  // has to be allocated before use.
  if (r->scanmemsize) {
    std::free(r->scanmembuf);
    r->scanmembuf = nullptr;
    r->scanmemlength = 0;
    r->scanmemsize = 0;
    r->scanmemrealloc = 1;
  }
  freeStrings(r->TrustedServerList, &r->TrustedServerCount);
  freeBlockingExclude(r);
  std::free(r->Disclaimer);
  r->Disclaimer = nullptr;
  // The script-scan context is freed by script_init when the settings are read again.
  if (r->SScan_Info) ScriptScanCleanErrRec(r->SScan_Info);
  freeStrings(r->BlockedSubjectLines, &r->BlockedSubjectCount);
  freefiletype(r->RealTypeExclude);
  r->RealTypeExclude = nullptr;
}

}  // namespace

// Sets the defaults before a read. The caller must have KonfigRead at 0 in a new record, since its
// value decides between wiping the record and releasing its contents.
void init_KonfigFelder(KonfigFelder* r) {
  if (r->KonfigRead == 0) {
    // Wipes TaskKind as well, which is why ReadConfigDokument saves it before the call and
    // restores it afterwards.
    std::memset(r, 0, sizeof *r);
    r->FBlockingExclude = nullptr;
    r->scanmembuf = nullptr;
    r->scanmemrealloc = 1;
    r->TrustedServerCount = 0;
    r->Mail_Number_Of_Mailboxes = -1;
    r->FBlockingExcludeCount = 0;
  } else {
    freeAllocations(r);
  }
  r->testblockrules = 0;
  for (char* m : {r->FileTypeBuffer, r->AdminYNBuffer, r->MessagesYNBuffer, r->SenderYNBuffer, r->RecepientYNBuffer})
    kvCopy(m, "0", 10);
  kvCopy(r->LogOnEncryptedBuffer, "N", 10);
  kvCopy(r->ActionOnVirusBuffer, "P", 10);
  kvCopy(r->ActionOnInfectedFileBuffer, "N", 10);
  kvToLmbcs("kvvlog.nsf", r->ErrorLogBuffer, sizeof r->ErrorLogBuffer);
  // Has to be 0 before the search: ReadConfigDokument takes a value still at 0 afterwards as proof
  // that no document matched.
  r->ConfigNoteID = 0;
  r->ZipCleaningYN = 0;
  r->MacroStrip = 0;
  r->MacroStripYN = 0;
  r->MailBodyScan = 0;
  r->AttachRecipientSubject = 0;
  r->EMessage = 0;
  r->AttachBlockMessageBuffer[0] = 0;
  r->ERecipientSubjectBuffer[0] = 0;
  kvToLmbcs("kvquar.nsf", r->QuarantineDbBuffer, sizeof r->QuarantineDbBuffer);
  kvCopy(r->Filter_RulesYNBuffer, "N", 2);
  r->OutputLevel = 2;
  kvCopy(r->IncScanYNBuffer, "N", 2);
  r->Disclaimer = nullptr;
  for (char* m : {r->USActionMaxExtractBuffer, r->USActionPasswordBuffer, r->USActionEncryptedBuffer,
                  r->USActionMaxCompressedBuffer, r->USActionOtherBuffer})
    kvCopy(m, "P", 2);
  for (char* m : {r->USAdminYNBuffer, r->USSenderYNBuffer, r->USRecipientYNBuffer}) kvCopy(m, "N", 2);
  r->USMessagesAdminBuffer[0] = r->USMessagesSenderBuffer[0] = r->USMessagesRecipientBuffer[0] = 0;
  r->USCollectedTexts[0] = r->USLastGroupText[0] = 0;
  r->USMaxFileSize = 0;
  r->USMaxCompressionlevel = 0;
  // Users of the active texts never see a null pointer.
  if (!r->pMessagesSender) r->pMessagesSender = r->MessagesSenderBuffer;
  if (!r->pMessagesRecepient) r->pMessagesRecepient = r->MessagesRecepientBuffer;
  if (!r->pBlockMessageText) r->pBlockMessageText = r->BlockMessageTextBuffer;
  if (!r->pMessagesAttachSender) r->pMessagesAttachSender = r->MessagesAttachSenderBuffer2;
  if (!r->pMessagesAttachRecepient) r->pMessagesAttachRecepient = r->MessagesAttachRecepientBuffer;
}

// Final release, including the script-scan context that freeAllocations only resets. That call
// uses the context, so it must come before script_free. With KonfigRead back at 0 the record can
// be initialised as new.
void free_KonfigFelder(KonfigFelder* r) {
  if (!r) return;
  freeAllocations(r);
  script_free(r->SScan_Info);
  r->SScan_Info = nullptr;
  std::free(r->scanmembuf);
  r->scanmembuf = nullptr;
  r->scanmemlength = 0;
  r->scanmemsize = 0;
  r->scanmemrealloc = 1;
  r->KonfigRead = 0;
}

// Records the new size and discards a buffer of another size, but allocates nothing itself;
// scanmemrealloc tells the user of the buffer to do that. An unchanged size keeps the present
// buffer.
void Init_or_ReInitScanMem(int32_t sizeKB, KonfigFelder* r) {
  Debug_log("scanmemsize changed from %d to %d", r->scanmemsize, sizeKB);
  if (sizeKB != r->scanmemsize) {
    Debug_log("scanmemsize changed to %d", sizeKB);
    bool hadOld = r->scanmemsize != 0;
    r->scanmemsize = sizeKB;
    r->scanmemrealloc = 1;
    if (hadOld) {
      r->scanmemlength = 0;
      std::free(r->scanmembuf);
    }
    r->scanmembuf = nullptr;
  }
  // While block rules are being tested no scan buffer is kept, whatever size was asked for.
  if (r->testblockrules) {
    std::free(r->scanmembuf);
    r->scanmembuf = nullptr;
    r->scanmemrealloc = 1;
    r->scanmemlength = 0;
    r->scanmemsize = 0;
  }
}

STATUS LNPUBLIC print_fields(void* pctx, SEARCH_MATCH* pMatch, void*) {
  SEARCH_MATCH match;
  // The match is copied out because the memory NSFSearch passes need not be aligned for the
  // structure.
  std::memcpy(&match, pMatch, sizeof match);
  // The search can also report notes that don't match the formula; these are passed over without
  // ending it.
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  auto* ctx = static_cast<SearchContext*>(pctx);
  KonfigFelder* r = ctx->rec;
  // Noted before the note is opened. If the open fails, the error returned here ends the search
  // and reaches ReadConfigDokument as the result of NSFSearch.
  r->ConfigNoteID = match.ID.NoteID;
  NOTEHANDLE h = 0;
  STATUS st = NSFNoteOpen(ctx->hDb, match.ID.NoteID, 0, &h);
  if (st != NOERROR) return ERR(st);
  readItems(h, r);
  // The call takes the address of a pointer. Giving it a copy keeps r itself unchanged for the
  // calls that follow.
  KonfigFelder* rp = r;
  kivoReadKonfigForQoreReturn(h, &rp);
  kivoReadKonfigActiveAction(h, r);
  kvDumpKonfigFelder(r);
  st = NSFNoteClose(h);
  return ERR(st);
}

// One console line: the task, the database and why it could not be read.
static STATUS configFailed(uint16_t kind, const char* dbName, STATUS st) {
  char t[256];
  kvErrorText(st, t, sizeof t);
  char line[700];
  std::snprintf(line, sizeof line, "%s %.255s: %s", ReadErrorString(kind + 41), dbName, t);
  // The finished line is passed as an argument and not as the format, so a percent sign in a
  // database name or error text is printed as it is.
  AddInLogMessageText("%s", NOERROR, line);
  return ERR(st);
}

// Fills r for the kind of task in r->TaskKind, which the caller sets beforehand. On failure the
// database is closed and the Notes status returned. KonfigRead becomes 1 only after a document was
// found and read, and script settings come last.
STATUS ReadConfigDokument(const char* formula, KonfigFelder* r, int32_t slot, int32_t scriptKind) {
  g_slot = slot;
  uint16_t kind = r->TaskKind;
  char dbName[1024];
  kvToLmbcs("kvconf.nsf", dbName, sizeof dbName);
  init_KonfigFelder(r);
  r->TaskKind = kind;
  r->Engine.messageBase = kind;

  DBHANDLE hDb = 0;
  STATUS st = NSFDbOpen(dbName, &hDb);
  if (st != NOERROR) return configFailed(kind, dbName, st);
  NSFDbGetBuildVersion(hDb, &r->NotesBuildVersion);

  FORMULAHANDLE hFormula = 0;
  WORD flen = 0, line = 0, col = 0, off = 0, len = 0;
  STATUS cerr = 0;
  st = NSFFormulaCompile(nullptr, 0, formula, static_cast<WORD>(std::strlen(formula)), &hFormula, &flen, &cerr, &line,
                         &col, &off, &len);
  if (st != NOERROR) {
    NSFDbClose(hDb);
    AddInLogMessageText("%s", NOERROR, formula);
    Debug_log("Error compiling");
    return ERR(st);
  }
  SearchContext ctx{r, hDb};
  st = NSFSearch(hDb, hFormula, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, print_fields, &ctx, nullptr);
  // Freed before the status is checked, so that the failing path releases the compiled formula
  // too.
  OSMemFree(hFormula);
  if (st != NOERROR) {
    NSFDbClose(hDb);
    Debug_log("Error nsfsearch");
    return configFailed(kind, dbName, st);
  }
  // Without its document the task has nothing to scan by: the defaults
  // would pass every mail.
  if (r->ConfigNoteID == 0) {
    NSFDbClose(hDb);
    Debug_log("No configuration document");
    return configFailed(kind, dbName, ERR_NOTE_NOT_FOUND);
  }
  // Without a DetachTemp item the task still gets a private directory below the data directory.
  if (r->TempDirBuffer[0] == 0) {
    // Mail and replication tasks get their instance number in the path; the others share the
    // directory without a number.
    int32_t s = kind == KV_TASK_MAIL ? slot : (kind == KV_TASK_REPL ? slot : -1);
    dirWithSlot(r->TempDirBuffer, sizeof r->TempDirBuffer, "", s);
    if (kind != KV_TASK_DBSCAN) kvCopy(Mime_Temp_path, r->TempDirBuffer, sizeof Mime_Temp_path);
  }
  kvEnsureTempDir(r->TempDirBuffer);

  enableDetachagent(hDb);
  kivoget_filtrix_version(r->FiltrixVersion, 256, r->SpamDbNumber, 256);
  // KonfigRead is still 0 during the first read, so the rules are loaded here only when settings
  // are read again. Readfilter_SEPath loads them separately, under the same conditions on task
  // kind and rules flag.
  if (kind != KV_TASK_REPL && kind != KV_TASK_DBSCAN && r->Filter_RulesYNBuffer[0] == 'Y' && r->KonfigRead == 1)
    readfilter(hDb, r);
  r->KonfigRead = 1;
  long level = OSGetEnvironmentLong("KvOutputLevel");
  // OSGetEnvironmentLong returns 0 for a variable that isn't set, so 0 can't be chosen as a level
  // and means the default of 2.
  r->OutputLevel = level == 0 ? 2 : static_cast<int32_t>(level);
  Debug_log("readfilter ends");
  Log_Message_InfoVerbose(ReadErrorString(kind + 38), r);

  // Takes the previous context and returns the one to use. A null result is only printed: the read
  // goes on without script-scan settings and can still succeed.
  r->SScan_Info = script_init(r->SScan_Info);
  if (!r->SScan_Info) {
    std::printf("Not Enough Memory for KonfigFelder.SScan_Info pointer\n");
  } else {
    *reinterpret_cast<DBHANDLE*>(r->SScan_Info) = hDb;
    // The caller's scriptKind counts only for tasks other than mail, replication and database
    // scan. For a database scan the formula text decides: 4001 if it contains
    // PrescheduledConfiguration, otherwise 4000.
    int ssKind = scriptKind;
    if (kind == KV_TASK_MAIL || kind == KV_TASK_REPL)
      ssKind = kind;
    else if (kind == KV_TASK_DBSCAN)
      ssKind = std::strstr(formula, "PrescheduledConfiguration") ? 4001 : 4000;
    ReadSSConfig(r->SScan_Info, ssKind);
    r->SScan_Mode = ScriptScanMode(r->SScan_Info);
  }
  st = NSFDbClose(hDb);
  if (st != NOERROR) {
    // The record is already filled and KonfigRead is 1 at this point, although the caller gets an
    // error.
    Debug_log("End of read configdocument with unsuccessful close of database");
    return ERR(st);
  }
  Debug_log("Regular end of read configdocument");
  return NOERROR;
}

// Loads the filter rules through a database connection of its own. Where the task kind has no
// rules or they are switched off, it returns NOERROR without opening anything.
STATUS Readfilter_SEPath(KonfigFelder* r) {
  if (r->TaskKind == KV_TASK_REPL || r->TaskKind == KV_TASK_DBSCAN || r->Filter_RulesYNBuffer[0] != 'Y')
    return NOERROR;
  char dbName[64];
  kvToLmbcs("kvconf.nsf", dbName, sizeof dbName);
  DBHANDLE hDb = 0;
  STATUS st = NSFDbOpen(dbName, &hDb);
  if (st != NOERROR) return configFailed(r->TaskKind, dbName, st);
  readfilter(hDb, r);
  NSFDbClose(hDb);
  return NOERROR;
}

// Reads one item by its native name and leaves the text in LMBCS. Returns the length in bytes,
// where 0 can mean a missing item, an empty one or an unusable buffer; with a usable buffer dest
// is then an empty string.
int kivoReadTextfield(NOTEHANDLE h, const char* itemNative, char* dest, int size) {
  Debug_log("kivoReadTextfield %s", itemNative);
  // Checked first because size is signed: a negative value would turn into a huge one in the
  // conversion to size_t below.
  if (!dest || size <= 0) return 0;
  dest[0] = 0;
  char item[4096];
  kvToLmbcs(itemNative, item, sizeof item);
  if (!has(h, item)) {
    Debug_log("Field not found %s", itemNative);
    return 0;
  }
  text(h, item, dest, static_cast<size_t>(size));
  Debug_log("The content of the textfield is %s", dest);
  return static_cast<int>(std::strlen(dest));
}

// As kivoReadTextfield, but the text is converted to the native character set, and the length
// returned is that of the converted text.
int kivoReadTextfield_nn(NOTEHANDLE h, const char* itemNative, char* dest, int size) {
  Debug_log("kivoReadTextfield_nn %s", itemNative);
  if (!dest || size <= 0) return 0;
  dest[0] = 0;
  char item[256];
  kvToLmbcs(itemNative, item, sizeof item);
  if (!has(h, item)) {
    Debug_log("Field not found %s", itemNative);
    return 0;
  }
  // Conversion can change the length, so the LMBCS text goes into a buffer of its own. At most
  // 4095 bytes of the item are considered, however large dest is.
  char raw[4096];
  text(h, item, raw, sizeof raw);
  kvToNative(raw, dest, static_cast<size_t>(size));
  Debug_log("The content of the textfield is %s", dest);
  return static_cast<int>(std::strlen(dest));
}
