// GetText of the word-processor filter on a 20 MB document made by
// LibreOffice (mostly text, some tables), against catdoc and antiword on the
// same file in the same run.
//   words_bench [document.doc]   (without one, soffice makes it)
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cfb_writer.h"
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_prop.h"

namespace {

typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A flat text document of about mb megabytes of text: paragraphs, and a small
// table every 200 paragraphs.
std::string makeDocument(const std::string &dir, size_t mb) {
    // The flat form is one plain XML file, so it can be written as text without building a zip
    // package.
    std::string fodt = dir + "/bench.fodt";
    std::ofstream f(fodt);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>\n";
    size_t chars = 0;
    // Stops at 500,000 characters for each megabyte asked for: 20 gives 10,000,000, which would be
    // 20 MB at two bytes each. Table cells and markup are not counted, and main measures the real
    // size from the finished file.
    for (size_t i = 0; chars < mb * 500000; ++i) {
        std::string p = "Paragraph " + std::to_string(i) +
                        " of the benchmark document, with enough ordinary words in it to fill a line or two of "
                        "text, and a few more words after that.";
        f << "<text:p>" << p << "</text:p>\n";
        chars += p.size() + 1;
        // True for paragraphs 199, 399 and so on. The paragraph number in the table's name keeps
        // the names distinct.
        if (i % 200 == 199) {
            f << "<table:table table:name=\"T" << i << "\"><table:table-column table:number-columns-repeated=\"3\"/>";
            for (int r = 0; r < 4; ++r) {
                f << "<table:table-row>";
                for (int c = 0; c < 3; ++c) f << "<table:table-cell><text:p>Cell " << r << c << "</text:p></table:table-cell>";
                f << "</table:table-row>";
            }
            f << "</table:table>\n";
        }
    }
    f << "</office:text></office:body></office:document>\n";
    // The file must be flushed and closed before soffice opens it.
    f.close();
    // soffice writes the result to the current directory, hence the cd. A profile of its own
    // inside dir keeps the run apart from the user's settings and from an office already open, and
    // it goes away with the directory.
    std::string cmd = "cd '" + dir + "' && soffice -env:UserInstallation=file://" + dir +
                      "/profile --headless --convert-to 'doc:MS Word 97' bench.fodt >/dev/null 2>&1";
    // An empty string tells main that there is no document. The exit code alone does not show that
    // bench.doc exists, so main also calls stat on the path.
    if (std::system(cmd.c_str()) != 0) return "";
    return dir + "/bench.doc";
}

// Seconds of a peer's run over the file, its output thrown away; 0 when it
// could not run.
double peerSeconds(const std::string &cmd) {
    auto t0 = std::chrono::steady_clock::now();
    // The redirection is added here, so cmd must come without one. The time includes starting the
    // shell and the program.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return 0;
    return seconds(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int main(int argc, char **argv) {
    const char *bin = std::getenv("KIVO_BIN");
    // Without KIVO_BIN the path is ./libdxwords.so. The slash makes dlopen open that file instead
    // of searching the library path.
    std::string lib = std::string(bin ? bin : ".") + "/libdxwords.so";
    void *h = dlopen(lib.c_str(), RTLD_NOW);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto getText = reinterpret_cast<GetTextFn>(dlsym(h, "GetText"));
    if (!getText || !startProcess() || !cconvLoadRule()) return 1;
    // Needed even when a document is given, because our output goes there. A given document is
    // used where it lies and is not copied in.
    std::string dir = cfbtest::makeTempDir();
    std::string doc = argc > 1 ? argv[1] : makeDocument(dir, 20);
    struct stat st;
    // The empty test catches a failed conversion, stat a missing file. The size that stat finds is
    // also the base of all the rates.
    if (doc.empty() || stat(doc.c_str(), &st) != 0) {
        std::fprintf(stderr, "no document (soffice missing?)\n");
        return 1;
    }
    double mb = double(st.st_size) / 1e6;
    std::string out = dir + "/out.txt";
    // Our filter writes UCS-2 here, while both peers are asked for UTF-8.
    DMC_TXOPTIONS opt{"ISO-10646-UCS-2", "", 0, 0, 0, 0, 0};
    uint16_t formats[4] = {0, 0, 1000, 0};
    const int rounds = 3;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        if (getText(doc.c_str(), out.c_str(), &opt, formats) != 0) {
            std::fprintf(stderr, "GetText failed\n");
            return 1;
        }
    }
    // Megabytes of the .doc file, not of text: three rounds over 20 MB in 1.2 seconds would be 50
    // MB/s. Loading the library and the rules is not in the time.
    double ours = mb * rounds / seconds(std::chrono::steady_clock::now() - t0);
    double cat = peerSeconds("catdoc -d utf-8 '" + doc + "'");
    double anti = peerSeconds("antiword -m UTF-8.txt '" + doc + "'");
    // The peers run once each, so there is no factor for rounds. A time of 0 means the program did
    // not run; its rate is then 0, and the prints below show a ratio of 0 instead of dividing by
    // it.
    double catRate = cat > 0 ? mb / cat : 0, antiRate = anti > 0 ? mb / anti : 0;
    std::printf("document: %.1f MB\n", mb);
    std::printf("libdxwords GetText: %.0f MB/s (target 40 MB/s: %s)\n", ours, ours >= 40 ? "met" : "MISSED");
    std::printf("catdoc:   %.0f MB/s; ratio %.2f\n", catRate, catRate > 0 ? ours / catRate : 0);
    std::printf("antiword: %.0f MB/s; ratio %.2f\n", antiRate, antiRate > 0 ? ours / antiRate : 0);
    std::printf("result: word filter GetText, %.0f MB | ours %.0f MB/s | catdoc %.0f MB/s | ratio %.2f | antiword %.0f MB/s | ratio %.2f\n",
                mb, ours, catRate, catRate > 0 ? ours / catRate : 0, antiRate, antiRate > 0 ? ours / antiRate : 0);
    cfbtest::removeTree(dir);
    return 0;
}
