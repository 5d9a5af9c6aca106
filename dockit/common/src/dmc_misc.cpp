// Directory listing, temporary names, built-in names and the debug log.
#include "dxcomm/dmc_base.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The position in this table is the index callers pass to DMC_GetResouceString, so reordering
// entries changes what they receive.
const char *const kNames[] = {"org", "ISO-2022-JP", "ISO-10646-UCS-2", "WINDOWS31J", "EUC-JP"};
const int32_t kIntegers[] = {0, 0};

// Temporary files live in one private directory per process (0700, ours),
// so nobody else can plant or swap a file under a name we hand out.
std::mutex g_tmpMutex;
// Empty until the first temporary name is requested; read and changed only with g_tmpMutex held.
std::string g_tmpDir;
bool g_cleanupRegistered = false;

void removeTmpDir() {
    std::lock_guard<std::mutex> lock(g_tmpMutex);
    if (!g_tmpDir.empty()) rmdir(g_tmpDir.c_str());  // only when empty
}

bool tmpDirUsable(const std::string &dir) {
    struct stat st;
    // With lstat a symbolic link is judged as a link and fails the directory test, whatever it
    // points to. A mode of 0755 fails as well, since 0755 & 077 is 055.
    if (lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The caller must hold g_tmpMutex. The known directory is checked again on each call and replaced
// if it is gone or its owner or mode no longer fits.
bool ensureTmpDir() {
    if (!g_tmpDir.empty() && tmpDirUsable(g_tmpDir)) return true;
    std::string base = "/tmp";
    const char *env = std::getenv("TMPDIR");
    // TMPDIR counts only as an absolute path shorter than 160 bytes; otherwise /tmp is used.
    if (env && env[0] == '/' && std::strlen(env) < 160) base = env;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string templ = (base == "/" ? std::string() : base) + "/dxcomm-XXXXXX";
    if (!mkdtemp(templ.data())) return false;
    g_tmpDir = templ;
    // The exit handler reads g_tmpDir when it runs, so one registration also covers a directory
    // created later as a replacement.
    if (!g_cleanupRegistered) {
        g_cleanupRegistered = true;
        std::atexit(removeTmpDir);
    }
    return true;
}

// Creates the file exclusively (mkstemp: O_CREAT|O_EXCL, 0600) and copies
// its name out; a name that does not fit is removed again.
char *makeTemp(std::string templ, char *out) {
    int fd = mkstemp(templ.data());
    if (fd < 0) return nullptr;
    close(fd);
    // The terminator needs a byte too, so a name of exactly DMC_TMPNAM_LEN characters is already
    // too long. On success the empty file stays on disk for the caller to use and remove.
    if (templ.size() >= DMC_TMPNAM_LEN) {
        unlink(templ.c_str());
        return nullptr;
    }
    std::memcpy(out, templ.c_str(), templ.size() + 1);
    return out;
}

}  // namespace

extern "C" {

// Expands the pattern at once; DMC_ASC_readdir then walks the stored result. Only running out of
// memory returns 0: a pattern without matches returns 1 and an empty listing.
int DMC_ASC_opendir(const char *pattern, DMC_ASCDIR *dir) {
    std::memset(&dir->match, 0, sizeof(dir->match));
    dir->index = 0;
    int rc = glob(pattern, 0, nullptr, &dir->match);
    if (rc == GLOB_NOSPACE) {
        globfree(&dir->match);
        std::memset(&dir->match, 0, sizeof(dir->match));
        return 0;
    }
    if (rc != 0) {
        // No match (or an aborted one): list nothing.
        globfree(&dir->match);
        std::memset(&dir->match, 0, sizeof(dir->match));
    }
    return 1;
}

int DMC_ASC_readdir(DMC_ASCDIR *dir, DMC_ASCDIRENT *entry) {
    if (dir->index < 0 || static_cast<size_t>(dir->index) >= dir->match.gl_pathc) return 0;
    const char *path = dir->match.gl_pathv[dir->index];
    size_t n = std::strlen(path);
    // The entry gets the path as glob produced it, including any directory part of the pattern,
    // cut to fit the field with its terminator.
    if (n >= sizeof(entry->name)) n = sizeof(entry->name) - 1;
    std::memcpy(entry->name, path, n);
    entry->name[n] = '\0';
    dir->index++;
    return 1;
}

void DMC_ASC_closedir(DMC_ASCDIR *dir) {
    globfree(&dir->match);
    std::memset(&dir->match, 0, sizeof(dir->match));
}

char *DMC_ASC_tmpnam(char *buffer) {
    if (!buffer) return nullptr;
    std::lock_guard<std::mutex> lock(g_tmpMutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ensureTmpDir()) return nullptr;
        if (char *r = makeTemp(g_tmpDir + "/t" + "XXXXXX", buffer)) return r;
        // ENOENT means the directory vanished between the check and the creation, which one retry
        // with a new directory can cure. Other errors would only repeat.
        if (errno != ENOENT) return nullptr;
        g_tmpDir.clear();  // removed under us: make a new one
    }
    return nullptr;
}

char *DMC_ASC_tmpnam1(const char *path, char *result) {
    if (!result || !path || !path[0]) return nullptr;
    const char *slash = std::strrchr(path, '/');
    // Keeps everything up to and including the last slash, so the new file lands beside path:
    // /a/b.txt gives /a/dx plus six generated characters. Without a slash it goes to the current
    // directory.
    std::string dir = slash ? std::string(path, slash + 1) : std::string();
    return makeTemp(dir + "dx" + "XXXXXX", result);
}

int DMC_ASC_remove(const char *path) { return std::remove(path); }

int DMC_GetResouceString(int index, char *buffer, size_t length) {
    // The bound follows the table's size, so a name can be appended without a change here. An
    // index outside it returns 0 and leaves the buffer alone.
    if (index < 0 || index >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return 0;
    std::strncpy(buffer, kNames[index], length);
    return 1;
}

int DMC_GetResouceInteger(int index, int32_t *out) {
    if (index < 0 || index >= static_cast<int>(sizeof(kIntegers) / sizeof(kIntegers[0]))) return 0;
    *out = kIntegers[index];
    return 1;
}

// Without DMC_LOG_FLAG nothing is opened and the handle is 0, which the close and print calls
// accept as a no-op. With it, an existing log is truncated.
intptr_t dmc_logfopen(uint32_t flags, const char *path) {
    if (!(flags & DMC_LOG_FLAG)) return 0;
    return DMC_FileOpen(path, "wb+");
}

int dmc_logfclose(uint32_t flags, intptr_t handle) {
    if (!(flags & DMC_LOG_FLAG) || !handle) return 0;
    return DMC_FileClose(handle);
}

int dmc_logfprintf(uint32_t flags, intptr_t handle, const char *format, ...) {
    if (!(flags & DMC_LOG_FLAG) || !handle || !format) return 0;
    va_list ap;
    va_start(ap, format);
    // The printed length is dropped; callers get 0 whether or not anything was logged.
    DMC_VfPrintf(handle, format, ap);
    va_end(ap);
    return 0;
}

intptr_t dmc_vlogfopen(uint32_t, const char *) { return 0; }
int dmc_vlogfclose(uint32_t, intptr_t) { return 0; }
int dmc_vlogfprintf(uint32_t, intptr_t, const char *, ...) { return 0; }

// Builds the log name from source without its extension, up to three characters of tag, and .log:
// report.txt with tag abcd gives reportabc.log. At most 150 characters of source are used, so out
// needs up to 150 + 3 + 5 = 158 bytes.
int GetLogFileName(const char *source, const char *tag, char *out) {
    size_t n = std::strlen(source);
    if (n > 150) n = 150;
    size_t kept = n;
    // Searches backwards for the last dot and stops before index 0, so a name that merely begins
    // with a dot is kept whole.
    for (size_t i = n; i-- > 1;) {
        if (source[i] == '.') {
            kept = i;
            break;
        }
    }
    std::memcpy(out, source, kept);
    size_t t = 0;
    while (t < 3 && tag[t]) {
        out[kept + t] = tag[t];
        ++t;
    }
    std::memcpy(out + kept + t, ".log", 5);
    return 0;
}

}  // extern "C"
