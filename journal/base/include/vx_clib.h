// The framework reaches the C library only through these VX_ functions, so a
// port changes this layer alone.
#ifndef VX_CLIB_H
#define VX_CLIB_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Declares entry points for files, streams, memory, text and math, nearly all named after a C
// library function. The signatures are not exact copies, so code moved here from plain C can need
// changes: the character and substring searches return pointers to const, the variadic printers
// return nothing, and stream offsets are 64 bits wide. The assertion macro at the end sends a
// failed check to a function that does not return.
int VX_mkdir(const char* path, mode_t mode);
int VX_unlink(const char* path);
int VX_mkdirs(const char* path, mode_t mode);
bool VX_is_directory(const char* path);
bool VX_is_file(const char* path);

double VX_exp(double x);
double VX_pow(double x, double y);
double VX_log(double x);
double VX_log10(double x);
double VX_sqrt(double x);

void* VX_malloc(size_t n);
void* VX_calloc(size_t n, size_t size);
void* VX_realloc(void* p, size_t n);
// Blocks obtained through this layer come back here and not to free(), so that a port can swap the
// allocator at both ends at once.
void VX_free(void* p);

[[noreturn]] void VX_exit(int status);
char* VX_getenv(const char* name);
void VX_perror(const char* s);

FILE* VX_fopen(const char* path, const char* mode);
FILE* VX_freopen(const char* path, const char* mode, FILE* f);
int VX_fclose(FILE* f);
int VX_feof(FILE* f);
int VX_fflush(FILE* f);
char* VX_fgets(char* s, int n, FILE* f);
int VX_fgetc(FILE* f);
int VX_ungetc(int c, FILE* f);
int VX_fputc(int c, FILE* f);
int VX_fputs(const char* s, FILE* f);
size_t VX_fread(void* p, size_t size, size_t n, FILE* f);
size_t VX_fwrite(const void* p, size_t size, size_t n, FILE* f);
void VX_setbuf(FILE* f, char* buf);
void VX_setlinebuf(FILE* f);
int VX_fseek(FILE* f, int64_t offset, int whence);
int64_t VX_ftell(FILE* f);

int VX_vprintf(const char* fmt, va_list ap);
int VX_vsprintf(char* buf, const char* fmt, va_list ap);
int VX_vfprintf(FILE* f, const char* fmt, va_list ap);
void VX_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VX_sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VX_fprintf(FILE* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The attribute makes the compiler check the arguments against the format. It counts parameters
// from 1: the format is the third, and the first checked argument is the fourth.
void VX_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

char* VX_strcpy(char* d, const char* s);
char* VX_strncpy(char* d, const char* s, size_t n);
char* VX_strcat(char* d, const char* s);
char* VX_strncat(char* d, const char* s, size_t n);
const char* VX_strchr(const char* s, int c);
const char* VX_strrchr(const char* s, int c);
const char* VX_strstr(const char* s, const char* t);
const char* VX_strpbrk(const char* s, const char* t);
size_t VX_strspn(const char* s, const char* t);
size_t VX_strcspn(const char* s, const char* t);
size_t VX_strlen(const char* s);
int VX_strcmp(const char* a, const char* b);
int VX_strncmp(const char* a, const char* b, size_t n);
int VX_strcoll(const char* a, const char* b);
char* VX_strtok(char* s, const char* delim);
char* VX_strerror(int e);
char* VX_strdup(const char* s);
int VX_strcasecmp(const char* a, const char* b);
int VX_strncasecmp(const char* a, const char* b, size_t n);

const void* VX_memchr(const void* p, int c, size_t n);
int VX_memcmp(const void* a, const void* b, size_t n);
void* VX_memcpy(void* d, const void* s, size_t n);
void* VX_memmove(void* d, const void* s, size_t n);
void* VX_memset(void* p, int c, size_t n);
int VX_bcmp(const void* a, const void* b, size_t n);
// The source comes first, the reverse of VX_memcpy and VX_memmove, so replacing one call by the
// other means swapping the pointers too.
void VX_bcopy(const void* src, void* dst, size_t n);
void VX_bzero(void* p, size_t n);

int VX_tolower(int c);
int VX_toupper(int c);

// Readers without checks: malformed text still gives a number.
unsigned VX_strto4u(const char* s);
unsigned VX_hexto4u(const char* s);

// Broken invariants: prints the assertion and ends the process.
[[noreturn]] void VX_assertion_violation(const char* expression, const char* file, unsigned line);

/* Appends one stamped line "date time(pid=)(tid=):" + the formatted text to
   a debug file; used by the debug logs of the named mutex and the framework. */
void VX_AppendDebugLine(const char* file, const char* format, va_list ap);

// The do/while (0) makes the check one statement, so it fits an if without braces before an else.
// expr is evaluated once, with no NDEBUG test to switch it off, and its source text becomes the
// reported expression. The caller passes file and line, so a helper can report a place other than
// its own.
#define VX_ASSERT(expr, file, line) \
    do { if (!(expr)) VX_assertion_violation(#expr, file, line); } while (0)

#endif
