// Helpers of the writer tests: reading log files back.
#ifndef JWTEST_H
#define JWTEST_H

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <algorithm>

#include "vx_log_util.h"
#include "vx_mutex.h"

namespace jtest {

// Writers locking between processes leave a lock file named after the log
// directory and prefix outside that directory; a test removes it when done.
inline void remove_lock_file(const std::string& dir, const std::string& prefix)
{
    char full[1025];
    get_fullpath(dir.c_str(), full);
    char name[256];
    get_plockname(full, prefix.c_str(), name);
    vx_LOG_CFileLock(name).unlink();
}

inline std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names in a directory that start with prefix, sorted.
inline std::vector<std::string> files_of(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, prefix.size(), prefix) == 0)
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

}  // namespace jtest

#endif
