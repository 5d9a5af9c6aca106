// Engine type pairs: exclusion tables, archives, office documents, macro-strip rule.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kvdebug.h"
#include "kvengine.h"
#include "kvtext.h"
#include "qorebind.h"

// Builds tables of type/subtype pairs from a note's text list and looks up in them what the engine
// reports for a file or buffer. readtypes sizes a table with init_filetypes and fills it through
// add_filetype; FileTypeMatches then searches it. A table has one slot more than its entries and
// its slots start as {-2,-2}, so the search stops at the first type below -1 and needs no count.
// The caller owns the table and gives it back through freefiletype. The last functions walk a
// linked list of virus entries and, when macro stripping is enabled, pick out those named as
// macros.
KvFileType* init_filetypes(int count, KvFileType* old) {
  freefiletype(old);
  if (count <= 0) return nullptr;
  auto* t = static_cast<KvFileType*>(std::malloc(sizeof(KvFileType) * static_cast<size_t>(count + 1)));
  if (!t) return nullptr;
  for (int i = 0; i <= count; ++i) t[i] = {-2, -2};
  return t;
}

void freefiletype(KvFileType* table) { std::free(table); }

// "7,12" gives {7,12} and "20" gives {20,0}; a leading comma returns -1. The caller must keep
// index below the count it gave to init_filetypes.
int add_filetype(int index, KvFileType* table, const char* entry) {
  if (!entry || !entry[0]) return 0;
  const char* comma = std::strchr(entry, ',');
  if (comma == entry) return -1;
  table[index].type = std::atoi(entry);
  table[index].subtype = comma ? std::atoi(comma + 1) : 0;
  return 0;
}

KvFileType* readtypes(NOTEHANDLE h, const char* item) {
  if (!kvItemExists(h, item)) return nullptr;
  Debug_log("field RealType found");
  WORD n = NSFItemGetTextListEntries(h, item);
  if (n == 0) return nullptr;
  KvFileType* t = init_filetypes(n, nullptr);
  if (!t) return nullptr;
  for (WORD i = 0; i < n; ++i) {
    char raw[512] = {0}, nat[512];
    NSFItemGetTextListEntry(h, item, i, raw, 511);
    kvToNative(raw, nat, sizeof nat);
    // One malformed entry discards the whole table, and FileTypeMatches answers the resulting null
    // with 0.
    if (add_filetype(i, t, nat) == -1) {
      freefiletype(t);
      return nullptr;
    }
  }
  return t;
}

int IsTypeArchive(int32_t type, int32_t subtype) {
  bool a = type == 15 || type == 20 || type == 25 || type == 2000 || type == 2003 || type == 4003 || type == 4030 ||
           (type == 5 && (subtype == 1 || subtype == 2)) || (type == 7 && subtype >= 10 && subtype <= 14);
  Debug_log(a ? "The resource is an archive" : "The resource is not an archive");
  return a ? 1 : 0;
}

int IsOfficeDocument(int32_t type) { return type == 1 || type == 2 || type == 4 || type == 26 ? 1 : 0; }

static bool endsWithCom(const char* name) {
  if (!name) return false;
  size_t n = std::strlen(name);
  return n >= 4 && strcasecmp(name + n - 4, ".com") == 0;
}

// Returns the 1-based position of the matching pair, 0 for no match or no table, and a negative
// value for a bad mode or a failed open. The output pointers may be null and are written only once
// the resource has been classified.
int FileTypeMatches(KonfigFelder* rec, int mode, uint32_t length, const void* item, const KvFileType* table,
                    uint16_t* docKind, int32_t* type, int32_t* subtype, const char* displayName) {
  if (!table) return 0;
  if (mode != 1 && mode != 2) return -1;
  QRResource* res = nullptr;
  int32_t t = -1, s = -1;
  int64_t size = 0;
  if (mode == 1) {
    int r = QRCALL(QROpenResource, item, QR_RES_FILE, 0, 0, static_cast<size_t>(0), &res);
    if (r != 0 || !res) {
      Debug_log("Open resource on disc for scanengine was not successful");
      // An engine code of 7 or -7 comes back as -7, and success without a resource as -1, so an
      // error cannot be mistaken for a table position.
      return r > 0 ? -r : (r ? r : -1);
    }
    QRCALL(QRDataTypeFD, rec->Engine.hQR, res);
    t = res->dataType;
    s = res->dataSubType;
    size = res->size;
    QRCALL(QRCloseResource, res);
  } else {
    int r = QRCALL(QROpenResource, item, QR_RES_MEMORY, 0, 0, static_cast<size_t>(length), &res);
    if (r != 0 || !res) {
      Debug_log("Open resource in memory for scanengine was not successful");
      return r > 0 ? -r : (r ? r : -1);
    }
    QRDataTypePair pair{-1, -1};
    QRCALL(QRDataType, rec->Engine.hQR, item, static_cast<size_t>(length), &pair);
    t = pair.type;
    s = pair.subType;
    size = length;
    QRCALL(QRCloseResource, res);
  }
  // Type 5 is kept only for a .com name of at most 65536 bytes: "A.COM" with 1200 bytes stays type
  // 5, with 70000 bytes it becomes -1/-1. A table entry "-1,-1" still matches such unclassified
  // data.
  if (t == 5) {
    if (size <= 65536 && endsWithCom(displayName)) {
      if (mode == 1)
        Debug_log("The target file %s match extension com.", displayName);
      else
        Debug_log("The target buffer match extension com.");
    } else {
      if (mode == 1)
        Debug_log("The target file %s can not be classified by QORE.", displayName ? displayName : "");
      else
        Debug_log("The target buffer can not be classified by QORE.");
      t = s = -1;
    }
  }
  if (type) *type = t;
  if (subtype) *subtype = s;
  uint16_t kind = IsTypeArchive(t, s) ? KV_DOC_ARCHIVE : KV_DOC_OTHER;
  if (IsOfficeDocument(t)) kind = KV_DOC_OFFICE;
  if (docKind) *docKind = kind;
  for (int i = 0; table[i].type >= -1; ++i)
    if (table[i].type == t && table[i].subtype == s) return i + 1;
  return 0;
}

int _IsOfficeStripVirus(const char* name, const KonfigFelder* rec) {
  if (rec->MacroStrip < 1) {
    Debug_log("Macro stripping is not enabled");
    return 0;
  }
  Debug_log("Macro stripping is enabled");
  if (name && std::strstr(name, "GenericMac")) {
    Debug_log("Macro was found");
    return 1;
  }
  Debug_log("Virus and not a macro was found");
  return 0;
}

// Keeps the first macro entry and frees the later ones, so the head pointer does not change. The
// result is 1 if a macro entry was found, even if nothing was removed.
int RemoveStripVirus(VirusArrEntry** head, const KonfigFelder* rec) {
  if (!head || !*head) return 0;
  int any = 0;
  VirusArrEntry* first = nullptr;
  for (VirusArrEntry** p = head; *p;) {
    VirusArrEntry* e = *p;
    if (_IsOfficeStripVirus(e->nativeName, rec)) {
      any = 1;
      if (!first) {
        first = e;
      } else {
        *p = e->next;
        std::free(e);
        // The link p already points at the successor here; advancing would skip that entry.
        continue;
      }
    }
    p = &e->next;
  }
  return any;
}

int IsOnlyStripVirus(VirusArrEntry** head, const KonfigFelder* rec) {
  // An empty list yields 0, so 1 means at least one entry exists and all are macros.
  if (!head || !*head) return 0;
  for (VirusArrEntry* e = *head; e; e = e->next)
    if (!_IsOfficeStripVirus(e->nativeName, rec)) return 0;
  return 1;
}
