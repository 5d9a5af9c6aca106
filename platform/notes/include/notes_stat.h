/* Server statistics, shared by every process of one data directory. */
#ifndef NOTES_STAT_H
#define NOTES_STAT_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

/* StatUpdate flags: ST_UNIQUE sets the value, ST_ADDITIVE adds it (long
   and number statistics). */
#define ST_UNIQUE 0x0001
#define ST_ADDITIVE 0x0002
#define ST_RESETABLE 0x0003

/* Value types; Value points to a LONG, text, TIMEDATE or NUMBER. */
#define VT_LONG 0
#define VT_TEXT 1
#define VT_TIMEDATE 2
#define VT_NUMBER 3

#define ERR_STAT_TABLE_FULL 1141
#define ERR_STAT_NOT_FOUND 1142
#define ERR_STAT_BAD_TYPE 1143

typedef STATUS (*STATTRAVERSEPROC)(void* Context, char* Facility, char* StatName, WORD ValueType, void* Value);

NOTESAPI STATUS StatUpdate(const char* Facility, const char* StatName, WORD Flags, WORD ValueType,
                           const void* Value);
/* Sets statistics back to zero (empty text); a null name resets the whole
   facility, a null facility every statistic. */
NOTESAPI void StatReset(const char* Facility, const char* StatName);
NOTESAPI void StatDelete(const char* Facility, const char* StatName);
/* Calls Routine for each statistic of Facility (all when null) and StatName
   (all when null), in the order they were made; a status other than
   NOERROR ends the walk and is returned. */
NOTESAPI STATUS StatTraverse(const char* Facility, const char* StatName, STATTRAVERSEPROC Routine, void* Context);

NOTES_EXTERN_C_END

#endif
