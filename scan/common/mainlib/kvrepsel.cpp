// Which databases the replication scan watches: read from the
// "ReplicationConfiguration" document of kvconf.nsf, again only when the
// configuration database changed.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvdbscan.h"
#include "kvtext.h"

// Loads the replication selection from the configuration database into globals and answers, path
// by path, whether a database is to be scanned. initialize() compares the modification time and,
// on a change, runs a search whose callback l_print_fields sets the mode flag, scan and scan_all
// and has readList fill the list. test_for_scan() reads only that state, so initialize() has to
// come first.
char Replik_Flag[10];
uint32_t Anzahl_Datenbanken = 0;
// Both arrays share one index: the native form is used for comparing, the other holds the same
// entry in LMBCS. The strings are owned here and released by freeEntries.
char* Daten_Banken[1024];
char* Daten_Banken_LMB[1024];
TIMEDATE data_td_dst_last;
// Counts readings that were started, including those whose search fails.
int32_t kvRepSelReadings = 0;

namespace {

char Form_name[256];
char full_path[256];
DBHANDLE hDB = 0;
// Entries allocated by the last reading (a single first value included).
uint32_t g_allocated = 0;

// Goes by g_allocated, not Anzahl_Datenbanken, because a single value occupies slot 0 while the
// count stays 0.
void freeEntries() {
  for (uint32_t i = 0; i < g_allocated && i < 1024; ++i) {
    std::free(Daten_Banken[i]);
    std::free(Daten_Banken_LMB[i]);
  }
  std::memset(Daten_Banken, 0, sizeof Daten_Banken);
  std::memset(Daten_Banken_LMB, 0, sizeof Daten_Banken_LMB);
  g_allocated = 0;
  Anzahl_Datenbanken = 0;
}

// Backslashes after the first character become '/'; a "- [" title is cut off.
bool readEntry(const char* lmbcs, uint32_t i) {
  char* lmb = static_cast<char*>(std::calloc(1, 257));
  char* nat = static_cast<char*>(std::calloc(1, 257));
  if (!lmb || !nat) {
    std::free(lmb);
    std::free(nat);
    return false;
  }
  kvCopy(lmb, lmbcs, 257);
  for (char* p = lmb + (lmb[0] ? 1 : 0); *p; ++p)
    if (*p == '\\') *p = '/';
  char dash[8];
  kvToLmbcs("- [", dash, sizeof dash);
  // "mail\a.nsf- [Title]" ends up as "mail/a.nsf". The native copy is made afterwards, so both
  // forms carry the same edits.
  if (char* cut = std::strstr(lmb, dash)) *cut = 0;
  kvToNative(lmb, nat, 257);
  Daten_Banken_LMB[i] = lmb;
  Daten_Banken[i] = nat;
  return true;
}

void readList(NOTEHANDLE h) {
  freeEntries();
  WORD n = NSFItemGetTextListEntries(h, "DBSelectList");
  uint32_t count = n > 1024 ? 1024 : n;
  char buf[257];
  // With the count left at 0 nothing is listed: mode '2' then selects no database and mode '3'
  // selects every one.
  if (count == 0) {
    // A single value takes no part in the selection.
    buf[0] = 0;
    NSFItemGetText(h, "DBSelectList", buf, 256);
    if (readEntry(buf, 0)) g_allocated = 1;
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    std::memset(buf, 0, sizeof buf);
    NSFItemGetTextListEntry(h, "DBSelectList", static_cast<WORD>(i), buf, 256);
    // Stopping at the first failed entry leaves no gap, and the count below covers just the stored
    // ones.
    if (!readEntry(buf, i)) break;
    g_allocated = i + 1;
  }
  Anzahl_Datenbanken = g_allocated;
}

bool has(NOTEHANDLE h, const char* item) {
  return NSFItemIsPresent(h, item, static_cast<WORD>(std::strlen(item))) != 0;
}

// Called by NSFSearch for each note found, with the address of hDB as p. An error returned here
// ends up in initialize(), which then arranges a new reading.
STATUS LNPUBLIC l_print_fields(void* p, SEARCH_MATCH* m, void*) {
  SEARCH_MATCH match;
  std::memcpy(&match, m, sizeof match);
  if (!(match.SERetFlags & SE_FMATCH)) return NOERROR;
  NOTEHANDLE h = 0;
  STATUS s = NSFNoteOpen(*static_cast<DBHANDLE*>(p), match.ID.NoteID, 0, &h);
  if (s != NOERROR) return ERR(s);
  if (!has(h, "Form")) {
    NSFNoteClose(h);
    return NOERROR;
  }
  char lmb[256] = {0};
  NSFItemGetText(h, "Form", lmb, 255);
  kvToNative(lmb, Form_name, sizeof Form_name);
  if (strcasecmp(Form_name, "ReplicationConfiguration") == 0) {
    if (has(h, "SelectReplication")) {
      char v[10] = {0};
      NSFItemGetText(h, "SelectReplication", v, 9);
      kvToNative(v, Replik_Flag, sizeof Replik_Flag);
    }
    scan = 0;
    // '1' scans everything, '2' only listed databases, '3' all but the listed ones; other values
    // leave scan at 0. Modes '2' and '3' need a DBSelectList item.
    if (Replik_Flag[0] == '2' || Replik_Flag[0] == '3') {
      scan = 1;
      scan_all = 0;
      if (has(h, "DBSelectList"))
        readList(h);
      else
        scan = 0;
    } else if (Replik_Flag[0] == '1') {
      scan = 1;
      scan_all = 1;
    }
  }
  NSFNoteClose(h);
  return NOERROR;
}

}  // namespace

STATUS initialize(void) {
  kvToLmbcs("kvconf.nsf", full_path, sizeof full_path);
  STATUS s = NSFDbOpen(full_path, &hDB);
  if (s != NOERROR) {
    std::printf("Could not open database %s \n", full_path);
    return s;
  }
  TIMEDATE data, nondata;
  NSFDbModifiedTime(hDB, &data, &nondata);
  // An unchanged data time keeps the selection from the last reading.
  if (TimeDateCollate(&data, &data_td_dst_last) == 0) {
    NSFDbCloseSession(hDB);
    hDB = 0;
    return NOERROR;
  }
  const TIMEDATE before = data_td_dst_last;
  data_td_dst_last = data;
  ++kvRepSelReadings;
  s = NSFSearch(hDB, 0, nullptr, 0, NOTE_CLASS_DOCUMENT, nullptr, l_print_fields, &hDB, nullptr);
  if (s != NOERROR) {
    // Not read to its end: the next call reads it again.
    data_td_dst_last = before;
    NSFDbCloseSession(hDB);
    hDB = 0;
    return ERR(s);
  }
  s = NSFDbCloseSession(hDB);
  hDB = 0;
  return ERR(s);
}

// The comparison ignores case but not the separator, so path needs '/' as in the stored entries. A
// null path counts as not listed.
int test_for_scan(const char* path) {
  if (!scan) return 0;
  if (scan_all) return 1;
  bool listed = false;
  for (uint32_t i = 0; i < Anzahl_Datenbanken && i < 1024; ++i)
    if (Daten_Banken[i] && path && strcasecmp(path, Daten_Banken[i]) == 0) {
      listed = true;
      break;
    }
  // With "mail/a.nsf" listed, "MAIL/A.NSF" gives 1 in mode '2' and 0 in mode '3'.
  if (Replik_Flag[0] == '2') return listed ? 1 : 0;
  return listed ? 0 : 1;
}
