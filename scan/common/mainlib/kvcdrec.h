// The header of one rich-text record inside an item value, checked against
// its structure and against what is left of the value before anything of the
// record is read.
#pragma once

#include <cstddef>

#include "notesapi.h"

enum class KvCDStep { Record, End, Damaged };

struct KvCDRec {
  WORD type = 0;      // the full word of WSIG and LSIG records, the low byte of BSIG ones
  size_t length = 0;  // the record's declared length, its header counted
  size_t next = 0;    // where the next record begins (records start at even offsets)
};

// The canonical length of the fixed part of the records the system reads
// (0 for the others, which only need their header).
inline size_t kvCDStructLength(WORD type) {
  switch (type) {
    case SIG_CD_PARAGRAPH & 0xFF: return ODSLength(_CDPARAGRAPH);
    case SIG_CD_PABDEFINITION: return ODSLength(_CDPABDEFINITION);
    case SIG_CD_PABREFERENCE & 0xFF: return ODSLength(_CDPABREFERENCE);
    case SIG_CD_TEXT: return ODSLength(_CDTEXT);
    case SIG_CD_LINKEXPORT2: return ODSLength(_CDLINKEXPORT2);
    case SIG_CD_HOTSPOTBEGIN:
    case SIG_CD_V4HOTSPOTBEGIN: return ODSLength(_CDHOTSPOTBEGIN);
    case SIG_CD_BUTTON: return ODSLength(_CDBUTTON);
    case SIG_CD_DOCAUTOLAUNCH: return ODSLength(_CDDOCAUTOLAUNCH);
    default: return 0;
  }
}

// The record at pos of records[0..len): End when nothing is left, Damaged
// when its length is shorter than its header or structure or longer than
// what is left.
inline KvCDStep kvCDNext(const unsigned char* records, size_t len, size_t pos, KvCDRec* r) {
  if (pos >= len) return KvCDStep::End;
  if (len - pos < 2) return KvCDStep::Damaged;
  WORD sig = static_cast<WORD>(records[pos] | (records[pos + 1] << 8));
  size_t header, declared;
  if ((sig & 0xFF00) == 0xFF00) {
    header = 4;
    if (len - pos < header) return KvCDStep::Damaged;
    declared = static_cast<size_t>(records[pos + 2] | (records[pos + 3] << 8));
    r->type = sig;
  } else if ((sig & 0xFF00) == 0) {
    header = 6;
    if (len - pos < header) return KvCDStep::Damaged;
    declared = static_cast<size_t>(records[pos + 2]) | (static_cast<size_t>(records[pos + 3]) << 8) |
               (static_cast<size_t>(records[pos + 4]) << 16) | (static_cast<size_t>(records[pos + 5]) << 24);
    r->type = sig;
  } else {
    header = 2;
    declared = sig >> 8;
    r->type = static_cast<WORD>(sig & 0xFF);
  }
  if (declared < header || declared < kvCDStructLength(r->type) || declared > len - pos) return KvCDStep::Damaged;
  r->length = declared;
  r->next = pos + declared + (declared & 1);
  return KvCDStep::Record;
}
