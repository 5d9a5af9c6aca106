// The document kit's text interface: chooses a filter library by the type
// the kit's detector finds (or else by the streams of a compound file) and
// calls its entry points. The filters and the detector live beside this
// library and are loaded by file name on first use.
#include "dxtxif.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxdetect/dxdetect.h"

namespace {

typedef int (*GetTextFn)(const char *, const char *, DMC_TXOPTIONS *, uint16_t *);
typedef int (*GetText2Fn)(DMC_2OLEHANDLE *, intptr_t, DMC_TXOPTIONS *, uint16_t *, DMC_TXCONTEXT *);
typedef int (*FileDtctFn)(DMC_DTCTDESC *);

struct Filter {
    const char *library;
    const char *streams[3];
    uint32_t types[3];  // detector types the filter reads
    bool tried;
    GetTextFn getText;
    GetText2Fn getText2;
};

// First match wins; a storage holds one kind of document.
Filter g_filters[] = {
    {"libdxslides.so", {"PowerPoint Document", nullptr, nullptr}, {316, 212, 0}, false, nullptr, nullptr},
    {"libdxsheet.so", {"Workbook", "Book", nullptr}, {321, 188, 90}, false, nullptr, nullptr},
    {"libdxwords.so", {"WordDocument", nullptr, nullptr}, {308, 189, 304}, false, nullptr, nullptr},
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

bool load(Filter *f) {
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
    return f->getText != nullptr;
}

// The type detector beside this library; null when it is not there.
FileDtctFn detector() {
    static FileDtctFn fn = [] {
        void *lib = dlopen((ownDirectory() + "libdxdetect.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        return lib ? reinterpret_cast<FileDtctFn>(dlsym(lib, "DMC_FileDtct")) : nullptr;
    }();
    return fn;
}

// The filter of the type the detector finds: in mode 1 for an open storage
// (which stays open), in mode 0 for a file. Null when none reads it.
Filter *chooseByType(const char *path, DMC_2OLEHANDLE *storage) {
    // Fault switch of this stand-in: choose by streams alone.
    const char *off = std::getenv("DXTXIF_NO_DETECTOR");
    if (off && *off == '1') return nullptr;
    FileDtctFn dtct = detector();
    if (!dtct) return nullptr;
    DMC_DTCTFILE access{};
    access.path = path;
    access.compound = storage;
    access.mode = storage ? DMC_DTCT_OBJECT : DMC_DTCT_FILE;
    DMC_DTCTDESC desc{};
    desc.file = &access;
    if (dtct(&desc) == -1 || desc.typeId == 0) return nullptr;
    for (Filter &c : g_filters)
        for (uint32_t t : c.types)
            if (t && t == desc.typeId) return load(&c) ? &c : nullptr;
    return nullptr;
}

// The filter reading this storage by its streams, loaded; null when none
// does (or its library is not there).
Filter *chooseByStreams(DMC_2OLEHANDLE *storage) {
    Filter *f = nullptr;
    for (Filter &c : g_filters) {
        for (const char *const *n = c.streams; *n && !f; ++n)
            if (hasStream(storage, *n)) f = &c;
        if (f) break;
    }
    if (!f) return nullptr;
    return load(f) ? f : nullptr;
}

// Format code of a plain version-4 worksheet file.
const uint16_t kWorksheet4 = 6000;

}  // namespace

extern "C" int DMC_GetText_V3(const char *input, const char *output, DMC_TXOPTIONS *options, uint16_t *formats) {
    if (!input || !output || !options) return 23;
    if (access(input, R_OK) != 0) return 23;
    startEngine();
    if (formats && formats[0] == kWorksheet4) {
        // Not a compound file: only the spreadsheet filter reads it.
        for (Filter &c : g_filters)
            if (!std::strcmp(c.library, "libdxsheet.so")) return load(&c) ? c.getText(input, output, options, formats) : 3003;
        return 3003;
    }
    Filter *f = chooseByType(input, nullptr);
    if (!f) {
        DMC_2OLEHANDLE *doc = DMC_2OLEopen(input);
        if (!doc) return 22;
        f = chooseByStreams(doc);
        DMC_2OLEclose(doc);
    }
    if (!f) return 3003;
    uint16_t none[4] = {0, 0, 0, 0};
    return f->getText(input, output, options, formats ? formats : none);
}

extern "C" int DMC_GetOleText(DMC_2OLEHANDLE *storage, intptr_t output, DMC_TXOPTIONS *options,
                              DMC_TXCONTEXT *context) {
    if (!storage || !output || !options || !context) return 4001;
    if (t_depth >= DXTXIF_MAX_NESTING) return 4001;
    startEngine();
    Filter *f = chooseByType(nullptr, storage);
    if (!f) f = chooseByStreams(storage);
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
