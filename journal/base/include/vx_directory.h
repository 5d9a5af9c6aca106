// Sorted snapshot of a directory's names, and an owned copy of a path.
#ifndef VX_DIRECTORY_H
#define VX_DIRECTORY_H

#include "vx_string.h"

#include <dirent.h>
#include <list>

// Hands out the names of a directory one at a time from a list the object holds, so open comes
// before read. A second class holds a path and can be copied, assigned and compared.
class vx_UTIL_directory {
public:
    vx_UTIL_directory();
    ~vx_UTIL_directory();
    vx_UTIL_directory(const vx_UTIL_directory&) = delete;
    vx_UTIL_directory& operator=(const vx_UTIL_directory&) = delete;

    int open(const char* path);
    int reverse_open(const char* path);
    vx_String read();
    // The same call as read(): a reader can't choose the direction, so it has to be settled when
    // the directory is opened.
    vx_String reverse_read() { return read(); }
    void close();

    int _open(const char* path);
    vx_String _read();

private:
    DIR* stream_;
    std::list<vx_String> names_;
};

class vx_MISC_pathname {
public:
    // get() returns null until a path has been set.
    vx_MISC_pathname() : path_(nullptr) {}
    vx_MISC_pathname(const vx_MISC_pathname& other);
    ~vx_MISC_pathname();
    void set(const char* path);
    const char* get() const { return path_; }
    vx_MISC_pathname& operator=(const vx_MISC_pathname& other);
    bool operator==(const vx_MISC_pathname& other) const;

private:
    char* path_;
};

#endif
