// Keys of the document kit from a key=value file "dxconf.cfg": in the
// directory that DMC_TBLPATH names when that file is there, else beside this
// library.
#include "dmc_conf.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *kFile = "dxconf.cfg";

std::string besideLibrary() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void *>(&dmc_GetKeyValue), &info) || !info.dli_fname) return kFile;
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(kFile) : path.substr(0, slash + 1) + kFile;
}

FILE *openConfig() {
    const char *dir = std::getenv("DMC_TBLPATH");
    if (dir && *dir) {
        std::string path = dir;
        if (path.back() != '/') path += '/';
        if (FILE *f = std::fopen((path + kFile).c_str(), "r")) return f;
    }
    return std::fopen(besideLibrary().c_str(), "r");
}

}  // namespace

extern "C" int dmc_GetKeyValue(const char *key, char *buffer, int length) {
    if (!buffer || length <= 0) return 0;
    buffer[0] = '\0';
    if (!key || !*key) return 0;
    FILE *f = openConfig();
    if (!f) return 0;
    std::string line;
    int found = 0;
    size_t keyLen = std::strlen(key);
    for (int c = 0; c != EOF;) {
        line.clear();
        while ((c = std::fgetc(f)) != EOF && c != '\n') line += static_cast<char>(c);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.size() <= keyLen || line.compare(0, keyLen, key) != 0 || line[keyLen] != '=') continue;
        std::string value = line.substr(keyLen + 1);
        if (value.size() < static_cast<size_t>(length)) {
            std::memcpy(buffer, value.c_str(), value.size() + 1);
            found = 1;
        }
        break;
    }
    std::fclose(f);
    return found;
}
