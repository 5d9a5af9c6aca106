// Small helpers shared by the log framework's tests.
#ifndef JTEST_H
#define JTEST_H

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include "../../testing/shell_quote.h"

namespace jtest {

// A fresh private directory, removed with its contents at the end.
class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/jrnXXXXXX";
        char buf[512];
        tmpl.copy(buf, tmpl.size());
        buf[tmpl.size()] = '\0';
        path_ = mkdtemp(buf) ? buf : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// One word for sh, single-quoted: the build and temporary paths may hold spaces.
using kivotest::shq;

inline void pin_tz(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// A name no other test process uses at the same time.
inline std::string unique_name(const char* what)
{
    return std::string(what) + "_" + std::to_string(getpid()) + "_" + std::to_string(rand());
}

}  // namespace jtest

#endif
