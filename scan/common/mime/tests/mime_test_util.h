#pragma once
#include <string>
#include <vector>

#include "kvmime.h"
#include "../../../../testing/shell_quote.h"

namespace mimetest {

// A fresh private directory per test, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& data);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);
std::string toCrlf(const std::string& lf);
int run(const std::string& command);
// One word for sh, single-quoted: the build and temporary paths may hold spaces.
using kivotest::shq;
std::string sourceDir();  // scan/common/mime in the source tree

struct Extracted {
    std::string name;  // native name
    std::string data;
    int encoding;
    int isBody;
};
// Opens a mail, extracts every part; parts that are mails themselves are opened again.
std::vector<Extracted> extractAll(const std::string& mail, const std::string& workDir,
                                  int depth = 0);

}  // namespace mimetest
