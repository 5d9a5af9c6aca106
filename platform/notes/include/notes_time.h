/* Time values: TIMEDATE arithmetic, local time and text conversion. */
#ifndef NOTES_TIME_H
#define NOTES_TIME_H

#include "notes_types.h"

NOTES_EXTERN_C_BEGIN

/* Broken-down time.  zone is hours west of GMT (local = GM - zone),
   dst 1 when daylight saving applies. */
typedef struct {
  int year;
  int month;
  int day;
  int weekday; /* 1 Sunday .. 7 Saturday */
  int hour;
  int minute;
  int second;
  int hundredth;
  int dst;
  int zone;
  TIMEDATE GM;
} TIME;

/* The date half "any day" and the time half "all day". */
#define ANYDAY 0xFFFFFFu
#define ALLDAY 0xFFFFFFFFu
#define TICKS_IN_DAY 8640000u
#define TIMEDATE_MINIMUM 0
#define TIMEDATE_MAXIMUM 1
#define TIMEDATE_WILDCARD 2

NOTESAPI void OSCurrentTIMEDATE(TIMEDATE* retTimeDate);
NOTESAPI void OSCurrentTimeZone(int* retZone, int* retDST);
/* Fill the fields from tm->GM in local time; FALSE on success. */
NOTESAPI BOOL TimeGMToLocal(TIME* Time);
/* Compute tm->GM from the fields with the zone and dst given; FALSE on success. */
NOTESAPI BOOL TimeLocalToGM(TIME* Time);
NOTESAPI BOOL TimeGMToLocalZone(TIME* Time);
NOTESAPI void TimeConstruct(DWORD Date, DWORD Time, TIMEDATE* retTimeDate);
NOTESAPI void TimeConstant(WORD TimeConstantType, TIMEDATE* td);
/* -1, 0, 1; an ANYDAY date half compares by time of day only. */
NOTESAPI int TimeDateCompare(const TIMEDATE* t1, const TIMEDATE* t2);
NOTESAPI int TimeDateCollate(const TIMEDATE* t1, const TIMEDATE* t2);
NOTESAPI BOOL TimeDateEqual(const TIMEDATE* t1, const TIMEDATE* t2);
NOTESAPI STATUS TimeDateAdjust(TIMEDATE* pTime, int seconds, int minutes, int hours, int days, int months,
                               int years);
NOTESAPI DWORD TimeExtractJulianDate(const TIMEDATE* pTime);
NOTESAPI DWORD TimeExtractTicks(const TIMEDATE* pTime);
NOTESAPI DWORD TimeExtractDate(const TIMEDATE* pTime);
NOTESAPI long TimeDateDifference(const TIMEDATE* t1, const TIMEDATE* t2);
/* Seconds since 1970 <-> TIMEDATE (helpers of the stand-in). */
NOTESAPI void TimeFromUnix(int64_t seconds, int hundredths, TIMEDATE* retTimeDate);
NOTESAPI int64_t TimeToUnix(const TIMEDATE* td);

/* International settings. */
#define CURRENCY_SUFFIX 0x0001
#define CURRENCY_SPACE 0x0002
#define NUMBER_LEADING_ZERO 0x0004
#define CLOCK_24_HOUR 0x0008
#define DAYLIGHT_SAVINGS 0x0010
#define DATE_MDY 0x0020
#define DATE_DMY 0x0040
#define DATE_YMD 0x0080
#define DATE_4DIGIT_YEAR 0x0100
#define TIME_AMPM_PREFIX 0x0200
#define DATE_ABBREV 0x0400
#define ISTRMAX 5
#define YTSTRMAX 32
typedef struct {
  WORD Flags;
  BYTE CurrencyDigits;
  BYTE Length;
  int TimeZone;
  char AMString[ISTRMAX];
  char PMString[ISTRMAX];
  char CurrencyString[ISTRMAX];
  char ThousandString[ISTRMAX];
  char DecimalString[ISTRMAX];
  char DateString[ISTRMAX];
  char TimeString[ISTRMAX];
  char YesterdayString[YTSTRMAX];
  char TodayString[YTSTRMAX];
  char TomorrowString[YTSTRMAX];
} INTLFORMAT;
NOTESAPI void OSGetIntlSettings(INTLFORMAT* retIntlFormat, WORD BufferSize);

/* Text formats of ConvertTIMEDATEToText. */
#define TDFMT_FULL 0
#define TDFMT_CPARTIAL 1
#define TDFMT_PARTIAL 2
#define TDFMT_DPARTIAL 3
#define TDFMT_CFULL 4
#define TTFMT_FULL 0
#define TTFMT_PARTIAL 1
#define TTFMT_HOUR 2
#define TZFMT_NEVER 0
#define TZFMT_SOMETIMES 1
#define TZFMT_ALWAYS 2
#define TSFMT_DATE 0
#define TSFMT_TIME 1
#define TSFMT_DATETIME 2
#define TSFMT_CDATETIME 3
#define TSFMT_CDATE 4
typedef struct {
  BYTE Date;
  BYTE Time;
  BYTE Zone;
  BYTE Structure;
} TFMT;
/* IntlFormat may be NULL (process settings), TextFormat NULL (date and time). */
NOTESAPI STATUS ConvertTIMEDATEToText(const INTLFORMAT* IntlFormat, const TFMT* TextFormat,
                                      const TIMEDATE* InputTime, char* retTextBuffer, WORD TextBufferLength,
                                      WORD* retTextLength);
NOTESAPI STATUS ConvertTextToTIMEDATE(const INTLFORMAT* IntlFormat, const TFMT* TextFormat, char** Text,
                                      WORD MaxLength, TIMEDATE* retTIMEDATE);

NOTES_EXTERN_C_END

#endif
