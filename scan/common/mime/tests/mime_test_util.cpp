/*
 * Gives the mail tests scratch directories, whole-file reads and writes, shell commands and a
 * recursive extractor. A test makes a TempDir, puts its mails and results below that path, and the
 * destructor deletes the whole tree. extractAll has the library write each part to a file in the
 * work directory and reads it back, so callers compare bytes in memory.
 */
#include "mime_test_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mimetest {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvmime.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf " + shq(path_);
    if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path_.c_str());
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    // A file that cannot be opened gives an empty string, just like an empty file.
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> r;
    DIR* d = opendir(dir.c_str());
    if (!d) return r;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") r.push_back(n);
    }
    closedir(d);
    return r;
}

std::string toCrlf(const std::string& lf) {
    std::string r;
    for (char c : lf) {
        // Input must have bare LF line ends: "a\r\n" would become "a\r\r\n".
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

int run(const std::string& command) {
    int r = system(command.c_str());
    // -1 stands for a shell that did not exit normally, such as one ended by a signal.
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string sourceDir() {
    const char* src = getenv("KIVO_SRC");
    return std::string(src ? src : ".") + "/scan/common/mime";
}

std::vector<Extracted> extractAll(const std::string& mail, const std::string& workDir, int depth) {
    std::vector<Extracted> out;
    int kind = KV_IS_SMTPMail(mail.c_str(), nullptr, 0);
    if (kind == 0 || depth > 20) return out;
    KV_MAILFILE* h = KV_bOpen(mail.c_str(), kind);
    if (!h) return out;
    int n = KV_nCountAttachments(h);
    for (int i = 0; i < n; ++i) {
        char target[600];
        // Shared by all calls and depths, so a nested mail's parts do not overwrite those of the
        // mail around it.
        static int counter = 0;
        snprintf(target, sizeof target, "%s/part%d_%d", workDir.c_str(), depth, counter++);
        char cs[32] = "";
        if (!KV_bExtract(h, i, target, cs)) continue;
        char lmb[1100] = "", nat[600] = "";
        KV_GetFileName(h, i, lmb, nat);
        KV_MAILPART* p = KV_GetPart(h, i);
        Extracted e{nat, readFile(target), p->encoding, p->isBody};
        // a nested multipart comes out whole: open it as a mail of its own
        if (p->encoding == MM_7BIT && p->isBody == 0 &&
            e.data.find("ontent-") != std::string::npos &&
            KV_IS_SMTPMail(target, nullptr, 0) == 1) {
            auto inner = extractAll(target, workDir, depth + 1);
            // Without inner parts, also when the depth limit stopped the call, the part is kept
            // undivided.
            if (!inner.empty()) {
                out.insert(out.end(), inner.begin(), inner.end());
                continue;
            }
        }
        out.push_back(e);
    }
    KV_bClose(h);
    return out;
}

}  // namespace mimetest
