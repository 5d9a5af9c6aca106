/* Document kit base: files by integer handle, byte order, memory,
 * directory listing, temporary names, built-in names and the debug log. */
#ifndef DXCOMM_DMC_BASE_H
#define DXCOMM_DMC_BASE_H

#include <glob.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A file handle is the stdio stream itself held in an integer; 0 is no file. */

intptr_t DMC_FileOpen(const char *path, const char *mode);
int DMC_FileClose(intptr_t handle);
size_t DMC_FileRead(void *buffer, size_t size, size_t count, intptr_t handle);
size_t DMC_FileWrite(const void *buffer, size_t size, size_t count, intptr_t handle);
char *DMC_FileReadLine(char *buffer, int length, intptr_t handle);
int DMC_FileSeek(intptr_t handle, long offset, int origin);
long DMC_FileTell(intptr_t handle);
long DMC_FileTellSize(intptr_t handle);
size_t DMC_FileGetByte(intptr_t handle, void *byte);
size_t DMC_FileGetWord(intptr_t handle, void *word);
size_t DMC_FileGetDWord(intptr_t handle, void *dword);
size_t DMC_FilePutByte(intptr_t handle, unsigned int value);
size_t DMC_FilePutWord(intptr_t handle, unsigned int value);
size_t DMC_FilePutDWord(intptr_t handle, uint32_t value);
int DMC_VfPrintf(intptr_t handle, const char *format, va_list args);

/* Opens by UCS-2 path and mode, converted to Shift_JIS (at most 255 and 7
 * bytes); 0 or null when a conversion fails or does not fit. */
intptr_t DMC_FileWOpen(const uint16_t *path, const uint16_t *mode);

/* Byte-order helpers: the value at the pointer with its bytes reversed. */
uint16_t DMC_GetW_x(const void *p);
uint32_t DMC_GetDW_x(const void *p);
void DMC_PutW_x(void *p, uint16_t value);
void DMC_PutDW_x(void *p, uint32_t value);

/* A file whose Words and DWords are byte-reversed when swap is nonzero. */
typedef struct DMC_XFILE {
    intptr_t file;
    int32_t swap;
} DMC_XFILE;

DMC_XFILE *DMC_X_FileOpen(const char *path, const char *mode, int swap);
DMC_XFILE *DMC_X_FileWOpen(const uint16_t *path, const uint16_t *mode, int swap);
int DMC_X_FileClose(DMC_XFILE *xf);
size_t DMC_X_FileRead(void *buffer, size_t size, size_t count, DMC_XFILE *xf);
size_t DMC_X_FileWrite(const void *buffer, size_t size, size_t count, DMC_XFILE *xf);
char *DMC_X_FileReadLine(char *buffer, int length, DMC_XFILE *xf);
int DMC_X_FileSeek(DMC_XFILE *xf, long offset, int origin);
size_t DMC_X_FileGetByte(DMC_XFILE *xf, void *byte);
size_t DMC_X_FileGetWord(DMC_XFILE *xf, void *word);
size_t DMC_X_FileGetDWord(DMC_XFILE *xf, void *dword);
size_t DMC_X_FilePutByte(DMC_XFILE *xf, unsigned int value);
size_t DMC_X_FilePutWord(DMC_XFILE *xf, unsigned int value);
size_t DMC_X_FilePutDWord(DMC_XFILE *xf, uint32_t value);

void *DMC_malloc(size_t size);
void DMC_free(void *p);
void *DMC_realloc(void *p, size_t size);
void *DMC_calloc(size_t count, size_t size);

/* Directory listing by shell pattern. */
typedef struct DMC_ASCDIR {
    glob_t match;
    int32_t index;
} DMC_ASCDIR;

#define DMC_ASC_NAME_MAX 4096

/* The path lands at byte 4 of the entry record. */
typedef struct DMC_ASCDIRENT {
    uint32_t reserved;
    char name[DMC_ASC_NAME_MAX];
} DMC_ASCDIRENT;

int DMC_ASC_opendir(const char *pattern, DMC_ASCDIR *dir);
int DMC_ASC_readdir(DMC_ASCDIR *dir, DMC_ASCDIRENT *entry);
void DMC_ASC_closedir(DMC_ASCDIR *dir);

/* Temporary names: the buffer must hold DMC_TMPNAM_LEN bytes. The named file
 * exists on return (created exclusively, mode 0600); the caller removes it. */
#define DMC_TMPNAM_LEN 256
char *DMC_ASC_tmpnam(char *buffer);
char *DMC_ASC_tmpnam1(const char *path, char *result);
int DMC_ASC_remove(const char *path);

int DMC_GetResouceString(int index, char *buffer, size_t length);
int DMC_GetResouceInteger(int index, int32_t *out);

/* Debug log: active only when the option flags hold DMC_LOG_FLAG. */
#define DMC_LOG_FLAG 0x10000u
intptr_t dmc_logfopen(uint32_t flags, const char *path);
int dmc_logfclose(uint32_t flags, intptr_t handle);
int dmc_logfprintf(uint32_t flags, intptr_t handle, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
intptr_t dmc_vlogfopen(uint32_t flags, const char *path);
int dmc_vlogfclose(uint32_t flags, intptr_t handle);
int dmc_vlogfprintf(uint32_t flags, intptr_t handle, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* out must hold 158 bytes. */
int GetLogFileName(const char *source, const char *tag, char *out);

#ifdef __cplusplus
}
#endif

#endif
