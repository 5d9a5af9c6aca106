/*
 * Puts the C library behind VX_ names, mostly by passing the arguments straight through, so the
 * rules of the wrapped call (null pointers, buffer sizes, errno) apply unchanged. The functions
 * with logic of their own create directory chains, read decimal and hexadecimal digits into 32-bit
 * values, end the process on a failed assertion and append stamped lines to a debug file. Both
 * digit readers add up their terms through term_to_u32, which makes the sum wrap modulo 2 to the
 * 32nd.
 */
#include "vx_clib.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ctime>
#include <unistd.h>

int VX_mkdir(const char* path, mode_t mode) { return mkdir(path, mode); }
int VX_unlink(const char* path) { return unlink(path); }

// False for a null path and for any stat failure, so a missing path and an unreadable one look
// alike. stat follows symbolic links, so a link to a directory counts as one.
bool VX_is_directory(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool VX_is_file(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each missing directory along the path and then the path itself; directories that already
// exist are no error. Returns 0 or a nonzero mkdir result, and leaves in place what was created
// before a failure. The path must not be null, since strdup reads it.
int VX_mkdirs(const char* path, mode_t mode)
{
    // The walk cuts the text short in place, which the caller's const path does not allow.
    char* copy = strdup(path);
    if (!copy)
        return -1;
    int rc = 0;
    // Each round ends the text just after a slash: "/a/b" is tried as "/", then "/a/". Keeping the
    // slash means an absolute path starts with the root and not with an empty name.
    for (char* p = strchr(copy, '/'); p; p = strchr(p + 1, '/')) {
        char saved = p[1];
        p[1] = '\0';
        if (!VX_is_directory(copy)) {
            rc = mkdir(copy, mode);
            // Another process may have made it meanwhile.
            if (rc != 0 && errno == EEXIST && VX_is_directory(copy))
                rc = 0;
            if (rc != 0) {
                free(copy);
                return rc;
            }
        }
        // Put the cut character back, or the next strchr would stop at the NUL and the rest of the
        // path would be lost.
        p[1] = saved;
    }
    // The last component has no slash after it, so the loop has not made it. A path such as "a/b/"
    // is already complete here and is skipped, while an empty path goes to mkdir, which reports
    // the error.
    if (copy[0] == '\0' || !VX_is_directory(copy)) {
        rc = mkdir(copy, mode);
        if (rc != 0 && errno == EEXIST && VX_is_directory(copy))
            rc = 0;
    }
    free(copy);
    return rc;
}

double VX_exp(double x) { return exp(x); }
double VX_pow(double x, double y) { return pow(x, y); }
double VX_log(double x) { return log(x); }
double VX_log10(double x) { return log10(x); }
double VX_sqrt(double x) { return sqrt(x); }

void* VX_malloc(size_t n) { return malloc(n); }
void* VX_calloc(size_t n, size_t size) { return calloc(n, size); }
void* VX_realloc(void* p, size_t n) { return realloc(p, n); }
void VX_free(void* p) { free(p); }

void VX_exit(int status) { exit(status); }
char* VX_getenv(const char* name) { return getenv(name); }
void VX_perror(const char* s) { perror(s); }

FILE* VX_fopen(const char* path, const char* mode) { return fopen(path, mode); }
FILE* VX_freopen(const char* path, const char* mode, FILE* f) { return freopen(path, mode, f); }
int VX_fclose(FILE* f) { return fclose(f); }
int VX_feof(FILE* f) { return feof(f); }
int VX_fflush(FILE* f) { return fflush(f); }
char* VX_fgets(char* s, int n, FILE* f) { return fgets(s, n, f); }
int VX_fgetc(FILE* f) { return fgetc(f); }
int VX_ungetc(int c, FILE* f) { return ungetc(c, f); }
int VX_fputc(int c, FILE* f) { return fputc(c, f); }
int VX_fputs(const char* s, FILE* f) { return fputs(s, f); }
size_t VX_fread(void* p, size_t size, size_t n, FILE* f) { return fread(p, size, n, f); }
size_t VX_fwrite(const void* p, size_t size, size_t n, FILE* f) { return fwrite(p, size, n, f); }
void VX_setbuf(FILE* f, char* buf) { setbuf(f, buf); }
void VX_setlinebuf(FILE* f) { setlinebuf(f); }
// fseeko and ftello work in off_t, so offsets are not limited to the range of long.
int VX_fseek(FILE* f, int64_t offset, int whence) { return fseeko(f, static_cast<off_t>(offset), whence); }
int64_t VX_ftell(FILE* f) { return static_cast<int64_t>(ftello(f)); }

int VX_vprintf(const char* fmt, va_list ap) { return vprintf(fmt, ap); }
int VX_vsprintf(char* buf, const char* fmt, va_list ap) { return vsprintf(buf, fmt, ap); }
int VX_vfprintf(FILE* f, const char* fmt, va_list ap) { return vfprintf(f, fmt, ap); }

void VX_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void VX_sprintf(char* buf, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsprintf(buf, fmt, ap);
    va_end(ap);
}

void VX_fprintf(FILE* f, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
}

void VX_snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

char* VX_strcpy(char* d, const char* s) { return strcpy(d, s); }
char* VX_strncpy(char* d, const char* s, size_t n) { return strncpy(d, s, n); }
char* VX_strcat(char* d, const char* s) { return strcat(d, s); }
char* VX_strncat(char* d, const char* s, size_t n) { return strncat(d, s, n); }
const char* VX_strchr(const char* s, int c) { return strchr(s, c); }
const char* VX_strrchr(const char* s, int c) { return strrchr(s, c); }
const char* VX_strstr(const char* s, const char* t) { return strstr(s, t); }
const char* VX_strpbrk(const char* s, const char* t) { return strpbrk(s, t); }
size_t VX_strspn(const char* s, const char* t) { return strspn(s, t); }
size_t VX_strcspn(const char* s, const char* t) { return strcspn(s, t); }
size_t VX_strlen(const char* s) { return strlen(s); }
int VX_strcmp(const char* a, const char* b) { return strcmp(a, b); }
int VX_strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
int VX_strcoll(const char* a, const char* b) { return strcoll(a, b); }
char* VX_strtok(char* s, const char* delim) { return strtok(s, delim); }
char* VX_strerror(int e) { return strerror(e); }
char* VX_strdup(const char* s) { return strdup(s); }
int VX_strcasecmp(const char* a, const char* b) { return strcasecmp(a, b); }
int VX_strncasecmp(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

const void* VX_memchr(const void* p, int c, size_t n) { return memchr(p, c, n); }
int VX_memcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
void* VX_memcpy(void* d, const void* s, size_t n) { return memcpy(d, s, n); }
void* VX_memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }
void* VX_memset(void* p, int c, size_t n) { return memset(p, c, n); }
int VX_bcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
// The source comes first here, unlike memmove, and overlapping ranges are allowed.
void VX_bcopy(const void* src, void* dst, size_t n) { memmove(dst, src, n); }
void VX_bzero(void* p, size_t n) { memset(p, 0, n); }

int VX_tolower(int c) { return tolower(c); }
int VX_toupper(int c) { return toupper(c); }

// A term of the digit readers as an unsigned 32-bit value; the sum wraps.
static uint32_t term_to_u32(double term)
{
    bool negative = term < 0;
    // Drop whole multiples of 2 to the 32nd first: converting a double outside the target's range
    // to an integer is undefined.
    double t = std::fmod(std::fabs(term), 4294967296.0);
    uint32_t v;
    // The upper half is converted without its top bit, which is then put back: 3000000000 becomes
    // 852516352 with bit 31 set.
    if (t >= 2147483648.0)
        v = static_cast<uint32_t>(t - 2147483648.0) | 0x80000000u;
    else
        v = static_cast<uint32_t>(t);
    // Negation wraps as well, so -3 gives 4294967293.
    return negative ? 0u - v : v;
}

// Sums the digits from the last one backwards, the k-th weighted by 10 to the k: "123" is 3 + 20 +
// 100. Characters are not checked, so the caller passes digits only. Larger numbers wrap:
// "4294967297" gives 1. An empty text gives 0.
unsigned VX_strto4u(const char* s)
{
    size_t n = strlen(s);
    uint32_t result = 0;
    for (size_t k = 0; k < n; ++k) {
        char c = s[n - 1 - k];
        if (c == '0')
            continue;
        result += term_to_u32(static_cast<double>(c - '0') * VX_pow(10.0, static_cast<double>(k)));
    }
    return result;
}

// Works like VX_strto4u with base 16, and accepts either case and an optional prefix. In "0x1F" it
// adds 15 and 16, then meets the x and stops with 31.
unsigned VX_hexto4u(const char* s)
{
    size_t n = strlen(s);
    uint32_t result = 0;
    for (size_t k = 0; k < n; ++k) {
        // toupper is undefined for negative values other than EOF, hence the cast for bytes above
        // 127.
        int c = toupper(static_cast<unsigned char>(s[n - 1 - k]));
        double weight = VX_pow(16.0, static_cast<double>(k));
        int digit;
        // Reading backwards, the x marks the end of the digits; the 0 before it is never looked
        // at.
        if (c == 'X')
            break;
        if (c == '0')
            continue;
        if (c >= '1' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            digit = 1;
        result += term_to_u32(digit * weight);
    }
    return result;
}

// Does not return. It ends through exit, so exit handlers and static destructors still run.
void VX_assertion_violation(const char* expression, const char* file, unsigned line)
{
    VX_printf("Assertion %s was violated in file %s at line %u.\n", expression, file, line);
    // Gets the message out before the exit handlers start.
    fflush(stdout);
    VX_exit(1);
}

// Opens and closes the file on each call, so no handle stays open between lines. If the file
// cannot be opened the line is dropped silently. No newline is added; the format has to bring its
// own. The va_list is used up by the call.
void VX_AppendDebugLine(const char* file, const char* format, va_list ap)
{
    FILE* f = fopen(file, "a+");
    if (!f)
        return;
    char stamp[64];
    time_t now = time(nullptr);
    struct tm lt;
    // localtime_r fills a local struct, so threads logging at once do not share localtime's static
    // buffer.
    localtime_r(&now, &lt);
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &lt);
    fprintf(f, "%s(pid=%d)(tid=%d):", stamp, static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)));
    vfprintf(f, format, ap);
    fclose(f);
}
