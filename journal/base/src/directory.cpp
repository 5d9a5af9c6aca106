/*
 * Lists a directory in sorted or reverse order, and holds a path as an owned copy. Opening reads
 * all the names into names_ and sorts them there; read then takes them from the front, so later
 * changes to the directory do not show. The path class keeps null apart from an empty text.
 */
#include "vx_directory.h"
#include "vx_exception.h"

#include <cerrno>
#include <cstring>
#include <new>

vx_UTIL_directory::vx_UTIL_directory() : stream_(nullptr) {}

vx_UTIL_directory::~vx_UTIL_directory()
{
    close();
}

void vx_UTIL_directory::close()
{
    names_.clear();
    if (stream_) {
        closedir(stream_);
        stream_ = nullptr;
    }
}

int vx_UTIL_directory::_open(const char* path)
{
    // Reopening drops the earlier stream and any names not yet read.
    close();
    stream_ = path ? opendir(path) : nullptr;
    if (!stream_)
        return path ? errno : EINVAL;
    return 0;
}

// An empty string means there are no more entries, which works because a file name is never empty.
vx_String vx_UTIL_directory::_read()
{
    if (!stream_)
        return vx_String();
    errno = 0;
    struct dirent* e = readdir(stream_);
    if (!e)
        return vx_String();
    return vx_String(e->d_name);
}

// Returns 0 or an errno value. Names are not filtered, so the "." and ".." that readdir delivers
// are listed too.
int vx_UTIL_directory::open(const char* path)
{
    int rc = _open(path);
    if (rc != 0)
        return rc;
    try {
        for (;;) {
            vx_String name = _read();
            if (name.is_empty())
                break;
            names_.push_back(name);
        }
        names_.sort([](const vx_String& a, const vx_String& b) { return a.compare_string(b.get_string()) < 0; });
    } catch (const std::bad_alloc&) {
        // Callers see the framework's own exception for lack of memory, not std::bad_alloc.
        throw VXX_memory_alloc(nullptr, 0);
    }
    return 0;
}

int vx_UTIL_directory::reverse_open(const char* path)
{
    int rc = open(path);
    if (rc == 0)
        names_.reverse();
    return rc;
}

vx_String vx_UTIL_directory::read()
{
    if (names_.empty())
        return vx_String();
    // Copied before pop_front destroys the element.
    vx_String first = names_.front();
    names_.pop_front();
    return first;
}

static char* copy_path(const char* p)
{
    if (!p)
        return nullptr;
    size_t n = strlen(p) + 1;
    char* c = new (std::nothrow) char[n];
    if (!c)
        throw VXX_memory_alloc(nullptr, 0);
    memcpy(c, p, n);
    return c;
}

vx_MISC_pathname::vx_MISC_pathname(const vx_MISC_pathname& other) : path_(copy_path(other.path_)) {}

vx_MISC_pathname::~vx_MISC_pathname()
{
    delete[] path_;
}

void vx_MISC_pathname::set(const char* path)
{
    // Copy before deleting: if the copy throws, the old path survives, and passing this object's
    // own text works.
    char* c = copy_path(path);
    delete[] path_;
    path_ = c;
}

vx_MISC_pathname& vx_MISC_pathname::operator=(const vx_MISC_pathname& other)
{
    if (this != &other)
        set(other.path_);
    return *this;
}

bool vx_MISC_pathname::operator==(const vx_MISC_pathname& other) const
{
    // Two null paths are equal, but a null path differs from an empty one.
    if (path_)
        return other.path_ && strcmp(path_, other.path_) == 0;
    return other.path_ == nullptr;
}
