// Fuzzes the log cursors over one file: text records forward and backward,
// readable-text lines and CSV lines, with bookmarks.
#include "jdefs.h"
#include "vx_exception.h"
#include "vx_log_reader.h"

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <unistd.h>

// Writes the input to one log file and reads it through text, readable-text and CSV cursors, and
// last through a cursor given a directory, a name prefix and a time range. The directory and the
// definitions are set up once per process and removed at exit. Each cursor has its own try block,
// so one that rejects the input does not keep the rest from running, and each loop ends after 1000
// entries at the latest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fuzz_cursorsXXXXXX";
        if (!mkdtemp(tmpl.data()))
            abort();
        std::string d = tmpl;
        vx_LOG_LogConfig::SetICUEnabled(false);
        jtest::load_standard_definitions(d);
        // The exit handler captures nothing and so needs a static; keep is built before atexit is
        // called and therefore outlives the handler.
        static std::string keep = d;
        atexit([] {
            unlink((keep + "/std.LDF").c_str());
            unlink((keep + "/p.20021128.0001").c_str());
            rmdir(keep.c_str());
        });
        return d;
    }();
    // The prefix p and the date have to match the arguments of the last cursor below and the name
    // the exit handler unlinks.
    std::string path = dir + "/p.20021128.0001";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    for (bool reverse : {false, true}) {
        try {
            vx_LOG_TextLogCursor c(path.c_str(), reverse);
            vx_LOG_LogEntry e;
            std::string mark;
            for (int i = 0; i < 1000 && c.Next(e); ++i) {
                e.GetReadableMessage(false, 0);
                // The bookmark is taken after the second record of the forward pass and used once
                // the loop has moved on. With fewer than two records, or in reverse, mark stays
                // empty and the jump is skipped.
                if (i == 1 && !reverse)
                    mark = c.getBookmark();
            }
            if (!mark.empty())
                c.setBookmark(mark.c_str());
        } catch (const vx_EXCEPTION_base&) {
        }
    }
    try {
        vx_LOG_ReadableTextLogCursor c(path.c_str());
        char buf[256];
        for (int i = 0; i < 1000 && c.Next(buf, sizeof buf); ++i) {
        }
    } catch (const vx_EXCEPTION_base&) {
    }
    for (char delim : {',', '\t'}) {
        try {
            vx_LOG_CSVTextLogCursor c(path.c_str(), false, delim);
            vx_LOG_CSVLine l;
            for (int i = 0; i < 1000 && c.Next(l); ++i)
                for (unsigned k = 0; k < l.GetValueCount(); ++k)
                    (void)l.GetValue(k);
        } catch (const vx_EXCEPTION_base&) {
        }
    }
    try {
        vx_Time from(2002, 11, 28, 0, 0, 0, 0, false), to(2002, 11, 28, 0, 0, 0, 0, false);
        vx_LOG_TextLogCursor c(dir.c_str(), "p", from, to, false);
        vx_LOG_LogEntry e;
        for (int i = 0; i < 1000 && c.Next(e); ++i) {
        }
    } catch (const vx_EXCEPTION_base&) {
    }
    return 0;
}
