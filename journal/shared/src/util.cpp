/*
 * Filters debug messages by level, builds and recognises dated log file names, normalises paths,
 * measures multibyte text and manages the memory of _vx_LOG_ustring. make_text_log_filename and
 * is_a_valid_text_log depend on one name layout and must change together. get_fullpath wraps
 * _get_fullpath and adds a fallback for paths that one rejects. Array allocations use nothrow new
 * and report failure as VXX_memory_alloc.
 */
#include "vx_log_util.h"
#include "vx_clib.h"
#include "vx_exception.h"

#include <cctype>
#include <clocale>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <sys/syscall.h>
#include <unicode/locid.h>
#include <unistd.h>
#include <vector>

static unsigned g_debug_level = 0;

void LogDebugMessage(unsigned level, const char* format, ...)
{
    // Level 0 switches logging off entirely, even for messages of level 0. With the level at 5,
    // messages 0 to 5 are written and 6 is dropped.
    if (g_debug_level == 0 || level > g_debug_level)
        return;
    va_list ap;
    va_start(ap, format);
    VX_AppendDebugLine("jrn_debug.log", format, ap);
    va_end(ap);
}

void EnableDebugLog(int level)
{
    // A level outside 0 to 9 is ignored and the current one stays in force.
    if (level >= 0 && level <= 9)
        g_debug_level = static_cast<unsigned>(level);
}

unsigned GetDebugLogLevel() { return g_debug_level; }

const char* GetJRNVersion() { return "1.1.1.1104"; }

// Returns an array from new[] that the caller must release with delete[]. Prefix "jrn" with 2024,
// 3, 7 and index 12 gives "jrn.20240307.0012".
char* make_text_log_filename(const char* prefix, unsigned short year, unsigned short month, unsigned short day,
                             unsigned short index, const char* directory)
{
    if (!prefix)
        VX_assertion_violation("log_prefix", "jrnutil", 60);
    // The date and index suffix takes 14 characters, so 15 leaves one spare; the directory adds
    // its slash and the last 1 is the NUL.
    size_t size = strlen(prefix) + 15 + (directory ? strlen(directory) + 1 : 0) + 1;
    char* name = new (std::nothrow) char[size];
    if (!name)
        throw VXX_memory_alloc(nullptr, 0);
    // The remainders cap each number at its printed width, which keeps the name within size and
    // the suffix at the fixed length is_a_valid_text_log expects.
    if (directory)
        snprintf(name, size, "%s/%s.%04u%02u%02u.%04u", directory, prefix, year % 10000u, month % 100u,
                 day % 100u, index % 10000u);
    else
        snprintf(name, size, "%s.%04u%02u%02u.%04u", prefix, year % 10000u, month % 100u, day % 100u,
                 index % 10000u);
    return name;
}

// Returns 1 on a match, otherwise 0 with the outputs untouched. Any output pointer may be null.
int is_a_valid_text_log(const char* filename, const char* prefix, unsigned short* year, unsigned short* month,
                        unsigned short* day, unsigned short* index)
{
    if (!(filename && prefix))
        VX_assertion_violation("filename && log_prefix", "jrnutil", 90);
    size_t plen = strlen(prefix);
    if (strncmp(filename, prefix, plen) != 0)
        return 0;
    const char* rest = filename + plen;
    if (strlen(rest) != 14 || rest[0] != '.' || rest[9] != '.')
        return 0;
    // Digits are checked before sscanf because %u would also accept blanks and signs. Position 9
    // is the second dot, tested above.
    for (int i = 1; i < 14; ++i) {
        if (i == 9)
            continue;
        if (!isdigit(static_cast<unsigned char>(rest[i])))
            return 0;
    }
    unsigned y, m, d, n;
    if (sscanf(rest, ".%04u%02u%02u.%04u", &y, &m, &d, &n) != 4)
        return 0;
    if (year)
        *year = static_cast<unsigned short>(y);
    if (month)
        *month = static_cast<unsigned short>(m);
    if (day)
        *day = static_cast<unsigned short>(d);
    if (index)
        *index = static_cast<unsigned short>(n);
    return 1;
}

// Works in place and keeps the length; dots are replaced as well as slashes, so "/var/log.d"
// becomes "_var_log_d".
void remove_pathname_dir_separators(char* pathname)
{
    if (!pathname)
        VX_assertion_violation("pathname", "jrnutil", 120);
    for (char* p = pathname; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            *p = '_';
    }
}

// Works on the text alone, without resolving symbolic links or checking that the path exists. out
// needs 1025 bytes and is written only on success. In directory "/a/b", "../c/" becomes "/a/c/".
int _get_fullpath(char* out, const char* path)
{
    if (!out || !path || strlen(path) > 1024)
        return -1;
    std::string p;
    if (path[0] != '/') {
        char cwd[1025];
        if (!getcwd(cwd, sizeof cwd))
            return -1;
        p = std::string(cwd) + "/" + path;
    } else {
        p = path;
    }
    // Split into segments; "." disappears, ".." removes the one before it.
    std::string result;
    std::vector<std::string> segs;
    size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/')
            ++i;
        size_t j = i;
        while (j < p.size() && p[j] != '/')
            ++j;
        std::string seg = p.substr(i, j - i);
        i = j;
        if (seg.empty() || seg == ".")
            continue;
        if (seg == "..") {
            // At the root ".." has nothing to remove and is dropped.
            if (!segs.empty())
                segs.pop_back();
            continue;
        }
        segs.push_back(seg);
    }
    for (const std::string& seg : segs)
        result += "/" + seg;
    bool trailing = p.size() > 1 && p.back() == '/';
    if (result.empty() || trailing)
        result += "/";
    // Tested again because a short relative path can exceed the limit once the working directory
    // is put in front.
    if (result.size() > 1024)
        return -1;
    memcpy(out, result.c_str(), result.size() + 1);
    return 1;
}

int get_fullpath(const char* path, char* out)
{
    char buf[1025];
    // On failure buf has not been filled, so the path is copied as given, cut to 1024 bytes; null
    // becomes an empty string.
    if (_get_fullpath(buf, path) != 1) {
        size_t n = path ? strlen(path) : 0;
        if (n > 1024)
            n = 1024;
        if (path)
            memcpy(buf, path, n);
        buf[n] = '\0';
    }
    size_t len = strlen(buf);
    // Strips every trailing slash, so the root "/" comes out as an empty string.
    while (len > 0 && buf[len - 1] == '/')
        buf[--len] = '\0';
    memcpy(out, buf, len + 1);
    return 1;
}

int get_plockname(const char* first, const char* second, char* out)
{
    // A null part counts as empty, and out must hold 256 bytes; longer names are cut to fit.
    snprintf(out, 256, "%s_%s", first ? first : "", second ? second : "");
    return 1;
}

// Returns bytes, not characters: the length of the leading part that decodes cleanly. It stops at
// an invalid or incomplete sequence, so a cut-off last character is not counted.
unsigned _vx_LOG_mbstrlen(const char* s)
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* name = icu::Locale::getDefault().getName();
        const char* env = getenv("LC_CTYPE");
        // mbrlen decodes by the LC_CTYPE locale, so that is set once for the whole process: ICU's
        // default first, then the environment variable, then the system default.
        if (!(name && *name && setlocale(LC_CTYPE, name)) && !(env && setlocale(LC_CTYPE, env)))
            setlocale(LC_CTYPE, "");
    });
    if (!s)
        return 0;
    mbstate_t st;
    memset(&st, 0, sizeof st);
    size_t total = 0;
    size_t left = strlen(s);
    while (left > 0) {
        size_t n = mbrlen(s + total, left, &st);
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
            break;
        total += n;
        left -= n;
    }
    return static_cast<unsigned>(total);
}

void _vx_LOG_ustring::set_zero()
{
    delete[] data_;
    data_ = nullptr;
    length_ = 0;
}

// The new copy is complete before the old buffer is freed, so a failed allocation leaves the
// string unchanged and s may point into the current buffer.
void _vx_LOG_ustring::_set(const char* s, size_t n)
{
    char* p = new (std::nothrow) char[n + 1];
    if (!p)
        throw VXX_memory_alloc(nullptr, 0);
    memcpy(p, s, n);
    p[n] = '\0';
    delete[] data_;
    data_ = p;
    length_ = static_cast<unsigned>(n);
}

// data_ must be null before _set runs, since _set deletes it. A null s leaves data_ null, whereas
// "" gets a one-byte buffer.
_vx_LOG_ustring::_vx_LOG_ustring(const char* s) : length_(0), data_(nullptr)
{
    if (s)
        _set(s, strlen(s));
}

_vx_LOG_ustring::_vx_LOG_ustring(const _vx_LOG_ustring& other) : length_(0), data_(nullptr)
{
    if (other.data_)
        _set(other.data_, other.length_);
}

_vx_LOG_ustring& _vx_LOG_ustring::operator=(const _vx_LOG_ustring& other)
{
    if (this == &other)
        return *this;
    if (other.data_)
        _set(other.data_, other.length_);
    else
        set_zero();
    return *this;
}

_vx_LOG_ustring& _vx_LOG_ustring::operator=(const char* s)
{
    if (s)
        _set(s, strlen(s));
    else
        set_zero();
    return *this;
}
