// Number-format renderer of the spreadsheet filter: a cell value and its
// number-format code become the text the spreadsheet would display.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size the caller's output buffer must have: the rendered text is at most
// 255 bytes plus its NUL, cut on a character boundary of the code page.
#define DXSHEET_FORMAT_OUT_MAX 256

// Document flag: the worksheet's BOF record is the version-4 one.
#define DXSHEET_DOCFLAG_BOF4 0x8000u

// Renders `value` with the format code `fmt` (NUL-terminated, in the code
// page `codepage`; over 255 bytes it is cut at 255) into `out`. Always 0.
int32_t FormatString(const char *fmt, char *out, double value, uint32_t docflags, int32_t codepage);

// Language index of a code page: 932 -> 0, 936 -> 1, 950 -> 2, 949 -> 3, else 0.
int32_t getcodenum(int32_t codepage);

// 1 when `byte` begins a double-byte character in the code page.
int32_t ismblead(int32_t codepage, int32_t byte);

#ifdef __cplusplus
}
#endif
