/* UCS-2 and Shift_JIS (Windows-31J) scalar mapping, character classes and
 * zero-terminated UCS-2 strings. Only the low 16 bits of a character count. */
#ifndef DXCOMM_DMC_UCS2_H
#define DXCOMM_DMC_UCS2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Entry i maps the code 0x20 + i; 0 means no mapping. */
#define DMC_CODE_TABLE_SIZE 65504
extern const uint16_t JmsToUcs[DMC_CODE_TABLE_SIZE];
extern const uint16_t UcsToJms[DMC_CODE_TABLE_SIZE];
/* Inclusive (low, high) Shift_JIS ranges of JIS X 0208, ended by (0, 0). */
extern const uint16_t ExistJisTBL[][2];

uint16_t DMC_sjistounicode(unsigned int code);
uint16_t DMC_unicodetosjis(unsigned int ucs);

int DMC_isucs2alnum(unsigned int c);
int DMC_isucs2ascii(unsigned int c);
int DMC_isucs2cntrl(unsigned int c);
int DMC_isucs2digit(unsigned int c);
uint16_t DMC_isjis(unsigned int code);
uint16_t DMC_isank(unsigned int code);
uint16_t DMC_isucs2jis(unsigned int c);
uint16_t DMC_isucs2ank(unsigned int c);
uint16_t DMC_isucs2zenhira(unsigned int c);
uint16_t DMC_isucs2zenkata(unsigned int c);

size_t DMC_ucs2strlen(const uint16_t *s);
uint16_t *DMC_ucs2strcpy(uint16_t *dst, const uint16_t *src);
uint16_t *DMC_ucs2strncpy(uint16_t *dst, const uint16_t *src, size_t n);
uint16_t *DMC_ucs2strcat(uint16_t *dst, const uint16_t *src);
uint16_t *DMC_ucs2strchr(const uint16_t *s, unsigned int c);
int DMC_ucs2strcmp(const uint16_t *a, const uint16_t *b);
int DMC_ucs2strncmp(const uint16_t *a, const uint16_t *b, size_t n);
uint16_t *DMC_ucs2strlwr(uint16_t *s);
uint16_t *DMC_ucs2strupr(uint16_t *s);

/* Whole strings through the conversion engine (started, charsets loaded),
 * terminator included; 1 on success, 0 otherwise (dst may then hold part).
 * DMC_ucs2sjisstr: dst holds 2 x DMC_ucs2strlen(src) + 1 bytes.
 * DMC_sjis2ucsstr: dst holds strlen(src) + 1 units.
 * Line ends are written as CR LF, so a lone CR or LF needs one more unit or
 * byte; a result that does not fit gives 0. */
int DMC_ucs2sjisstr(char *dst, const uint16_t *src);
int DMC_sjis2ucsstr(uint16_t *dst, const char *src);

#ifdef __cplusplus
}
#endif

#endif
