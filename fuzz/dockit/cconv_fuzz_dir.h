// A charset directory for the fuzz targets that read definition or table
// files: made once under the working directory, removed at exit.
#ifndef FUZZ_DOCKIT_CCONV_FUZZ_DIR_H
#define FUZZ_DOCKIT_CCONV_FUZZ_DIR_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <unistd.h>

namespace cconvfuzz {

inline std::string &root() {
    static std::string dir;
    return dir;
}

inline void removeRoot() {
    if (root().empty()) return;
    nftw(root().c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

// Makes the directory with its dxconf.cfg and points DMC_TBLPATH at it.
inline const std::string &charsetDir() {
    static std::string charsets;
    if (!charsets.empty()) return charsets;
    char templ[] = "cconv-fuzz-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    char *cwd = getcwd(nullptr, 0);
    root() = std::string(cwd) + "/" + templ + "/";
    std::free(cwd);
    charsets = root() + "cs/";
    if (mkdir(charsets.c_str(), 0700) != 0) std::abort();
    std::ofstream(root() + "dxconf.cfg") << "Charsetpath=" << charsets << "\n";
    setenv("DMC_TBLPATH", root().c_str(), 1);
    std::atexit(removeRoot);
    return charsets;
}

inline void writeFile(const std::string &name, const std::string &bytes) {
    std::ofstream(charsetDir() + name, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string utf16(const std::string &ascii, bool mark) {
    std::string out = mark ? "\xFF\xFE" : "";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

}  // namespace cconvfuzz

#endif
