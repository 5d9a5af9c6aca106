// The document kit's text interface: chooses a filter library by the streams
// of a compound file and calls its entry points. The filters live beside this
// library and are loaded by file name on first use.
#include "dxtxif.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"

namespace {

typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);
typedef int (*GetText2Fn)(DMC_2OLEHANDLE *, intptr_t, DMC_TXOPTIONS *, uint16_t *, DMC_TXCONTEXT *);

struct Filter {
    const char *library;
    const char *streams[3];
    bool tried;
    GetTextFn getText;
    GetText2Fn getText2;
};

// First match wins; a storage holds one kind of document.
Filter g_filters[] = {
    {"libdxslides.so", {"PowerPoint Document", nullptr, nullptr}, false, nullptr, nullptr},
    {"libdxsheet.so", {"Workbook", "Book", nullptr}, false, nullptr, nullptr},
    {"libdxwords.so", {"WordDocument", nullptr, nullptr}, false, nullptr, nullptr},
};

std::mutex g_mutex;
std::once_flag g_engine;
thread_local int t_depth = 0;

void startEngine() {
    std::call_once(g_engine, [] {
        startProcess();
        cconvLoadRule();
    });
}

std::string ownDirectory() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&DMC_GetText_V3), &info) && info.dli_fname) {
        std::string p(info.dli_fname);
        size_t slash = p.find_last_of('/');
        if (slash != std::string::npos) return p.substr(0, slash + 1);
    }
    return std::string();
}

bool hasStream(DMC_2OLEHANDLE *storage, const char *name) {
    DMC_2OLESTREAM *s = DMC_2OLEopenStream(storage, name);
    if (!s) return false;
    DMC_2OLEcloseStream(s);
    return true;
}

// The filter reading this storage, loaded; null when none does (or its
// library is not there).
Filter *choose(DMC_2OLEHANDLE *storage) {
    Filter *f = nullptr;
    for (Filter &c : g_filters) {
        for (const char *const *n = c.streams; *n && !f; ++n)
            if (hasStream(storage, *n)) f = &c;
        if (f) break;
    }
    if (!f) return nullptr;
    std::lock_guard<std::mutex> lk(g_mutex);
    if (!f->tried) {
        f->tried = true;
        std::string path = ownDirectory() + f->library;
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib) {
            f->getText = reinterpret_cast<GetTextFn>(dlsym(lib, "GetText"));
            f->getText2 = reinterpret_cast<GetText2Fn>(dlsym(lib, "GetText2"));
        }
    }
    return f->getText ? f : nullptr;
}

}  // namespace

extern "C" int DMC_GetText_V3(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats) {
    if (!input || !output || !options) return 23;
    if (access(input, R_OK) != 0) return 23;
    startEngine();
    DMC_2OLEHANDLE *doc = DMC_2OLEopen(input);
    if (!doc) return 22;
    Filter *f = choose(doc);
    DMC_2OLEclose(doc);
    if (!f) return 3003;
    uint16_t none[4] = {0, 0, 0, 0};
    return f->getText(input, output, options, formats ? formats : none);
}

extern "C" int DMC_GetOleText(DMC_2OLEHANDLE *storage, intptr_t output, DMC_TXOPTIONS *options,
                              DMC_TXCONTEXT *context) {
    if (!storage || !output || !options || !context) return 4001;
    if (t_depth >= DXTXIF_MAX_NESTING) return 4001;
    startEngine();
    Filter *f = choose(storage);
    if (!f || !f->getText2) return 4001;
    // The object's text goes into the caller's output, so the filter writes
    // to the handle it is given and carries the caller's running byte count
    // in the context: the size limit holds for the whole output.
    DMC_TXOPTIONS nested = *options;
    nested.flags |= 0x1000u | 0x4000u;
    uint16_t formats[4] = {0, 0, 0, 0};
    ++t_depth;
    int rc = f->getText2(storage, output, &nested, formats, context);
    --t_depth;
    return rc;
}

extern "C" int Fen2Name(DMC_TXCONTEXT *context, char *name) {
    if (!name) return 22;
    char buffer[DMC_TMPNAM_LEN];
    if (!DMC_ASC_tmpnam(buffer)) return 22;
    buffer[DMC_TMPNAM_LEN - 1] = 0;
    size_t n = std::strlen(buffer);
    if (n > 255) {
        DMC_ASC_remove(buffer);
        return 22;
    }
    std::memcpy(name, buffer, n + 1);
    if (context) std::memcpy(context->outputPath, buffer, n + 1);
    return 0;
}
