// Field tables of the configuration image's records, shared by the fixed
// part and the filter lists.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "entnotes.h"

namespace enimage {

enum Kind {
  K_FLAG,
  K_ZEROFLAG,
  K_ACTION,
  K_FILESET,
  K_MEASURE,
  K_NUMBER,
  K_NUMTEXT,
  K_BITFIELD,
  K_DOUBLE,
  K_TIME,
  K_TEXT,  // one text item; with a separator a list joined, else its first value
  K_LIST,  // a text list joined and split at the separator
  K_REF,   // a ";" list of identifiers of other records
  K_RESERVED,
};

enum : uint8_t { T_1 = 1, T_234 = 0xE, T_34 = 0xC, T_ALL = 0xF };

struct Field {
  uint32_t offset;
  uint32_t length;
  Kind kind;
  const char *item;
  uint8_t tasks;  // bit n-1 for task n
  uint8_t style;  // flag write style
  char sep;
};

int32_t load32(const char *p);
void store32(char *p, int32_t value);
// The length of a text field's text: a field without NUL counts as n - 1.
size_t fieldText(const char *field, size_t length);
bool appliesTo(const Field &f, int task);
void readField(NOTEHANDLE note, const Field &f, char *record);
void writeField(NOTEHANDLE note, const Field &f, const char *record);

}  // namespace enimage
