// Entry point of the type detector: the leading-byte table, the detectors in
// their order, the catalogue and the version table.
#include <cstring>

#include "dtct_internal.h"
#include "dxcomm/dmc_base.h"

#define DTCT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A row with detector 0 ends the table. Patterns are 32 bits per entry, and length says how many
// of the eight count.
struct MagicRow {
    int32_t detector;
    int32_t length;
    uint32_t pattern[8];
};
// An id of 0 ends the table, so 0 can never be a catalogued type.
struct CatalogueRow {
    uint32_t id;
    const signed char *cls;
    char code[5];
    char name[131];
};
struct VersionRow {
    uint32_t type;
    int32_t version;
    char name[128];
    char subtype[128];
};
struct LanguageRow {
    uint32_t code;
    char name[32];
};

#include "detect_tables.inc"

// Cuts src to fit and ends it with a zero: with size 32, a 40-byte name keeps 31 bytes. size must
// be at least 1.
void copyText(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

}  // namespace

// Returns the detector number detectFormat switches on, or 0. The first matching row wins, so row
// order matters; head must be as long as the longest pattern.
DTCT_EXPORT int DtctFileType(const char *path, const unsigned char *head) {
    int found = 0;
    if (head) {
        for (const MagicRow *r = kMagic; r->detector; ++r) {
            bool match = true;
            for (int i = 0; i < r->length && match; ++i) {
                unsigned b = head[i];
                // The file's byte is raised, not the pattern: 'h' in the file matches a pattern
                // 'H', but 'H' does not match a pattern 'h'.
                match = r->pattern[i] == b || r->pattern[i] == unsigned(adUpper(int(b)));
            }
            if (match) {
                found = r->detector;
                break;
            }
        }
    }
    // The name outranks the leading bytes, even when a row has matched.
    if (path && htmlPath(path)) found = 1;
    return found;
}

// Looks for a companion of the same name with the extension FMT and runs autoOAWFMT on it:
// "a/report.doc" leads to "a/report.FMT", then "a/report.fmt".
DTCT_EXPORT int oawDOCCheck(JzFileDetect *c) {
    DMC_DTCTFILE *access = c->info->access;
    const char *path = access ? access->path : nullptr;
    if (!path || !endsWithNoCase(path, ".DOC", 4)) return 0;
    size_t n = std::strlen(path);
    char *other = static_cast<char *>(DMC_malloc(n + 1));
    if (!other) return 0;
    std::memcpy(other, path, n + 1);
    std::memcpy(other + n - 3, "FMT", 3);
    DMC_DTCTFILE second{};
    // second borrows this buffer, so fmt is freed before other at the end.
    second.path = other;
    second.mode = access->mode;
    second.compound = access->compound;
    JzFileDetect *fmt = JzFileDetectCreateFor(&second);
    if (fmt && fmt->info->classCode == -1) {
        MyMemFree(fmt);
        std::memcpy(other + n - 3, "fmt", 3);
        fmt = JzFileDetectCreateFor(&second);
    }
    int yes = 0;
    if (fmt) {
        yes = autoOAWFMT(fmt);
        if (yes && fmt->info->typeId == 270) {
            c->info->typeId = 271;
            c->info->version = fmt->info->version;
            c->info->protect = fmt->info->protect;
        }
        // The companion's language fills a gap but does not replace one already found.
        if (fmt->language && !c->language) c->language = fmt->language;
        MyMemFree(fmt);
    }
    DMC_free(other);
    return yes;
}

// A detector chosen by the table has the last word: its 0 is returned without trying the others.
DTCT_EXPORT int detectFormat(JzFileDetect *c) {
    const char *path = c->info->access ? c->info->access->path : nullptr;
    int n = DtctFileType(path, c->head);
    switch (n) {
    case 1: return autoSGML(c);
    case 2: return autoPDF(c);
    case 3: return autoPS(c);
    case 4: return autoMR(c);
    case 5: return autoWK(c);
    case 6: return autoJXW(c);
    case 7: return autoOA2(c);
    case 8: return autoOAS(c);
    case 9: return autoXL(c);
    case 10: return autoCW(c);
    case 11: return autoWPD(c);
    case 12: return autoMSWORKS(c);
    case 14: return autoSHW(c);
    default: break;
    }
    int answer = autoOAWFMT(c);
    if (!answer) {
        // A match here is not enough; the companion file has to confirm it.
        if (autoOAWDOC(c)) {
            answer = oawDOCCheck(c);
        } else {
            answer = autoOAWGRP(c);
            if (!answer) answer = autoOLE(c);
        }
    }
    // An answer of 1 stands. Any other gives way to the companion check, which is 0 unless the
    // path ends in .DOC.
    if (answer != 1) answer = oawDOCCheck(c);
    return answer;
}

// On a miss it returns 0 and leaves the record as it was.
DTCT_EXPORT int setrc(JzFileDetect *c) {
    for (const CatalogueRow *r = descrc; r->id; ++r) {
        if (r->id != c->info->typeId) continue;
        c->info->classCode = *r->cls;
        std::memcpy(c->info->code, r->code, sizeof r->code);
        copyText(c->info->name, sizeof c->info->name, r->name);
        return 1;
    }
    return 0;
}

// Returns 1 only when type and version both match a row. The names are written on a match alone,
// so the caller must clear the descriptor first.
DTCT_EXPORT int docDescSet(DMC_DTCTDESC *d, JzFileDetect *c) {
    const JzFileInfo *i = c->info;
    d->typeId = i->typeId;
    std::memcpy(d->versionText, i->versionText, sizeof d->versionText);
    d->version = i->version;
    d->minorVersion = i->minorVersion;
    d->container = i->container;
    d->protect = i->protect;
    bool found = false;
    for (const VersionRow *r = kVersions; r->type; ++r) {
        if (r->type == i->typeId && r->version == i->version) {
            copyText(d->formatName, sizeof d->formatName, r->name);
            copyText(d->subtype, sizeof d->subtype, r->subtype);
            found = true;
            break;
        }
    }
    // Has to come after the version lookup, which sets formatName, and before the language lookup,
    // which reads the code.
    if (std::strncmp(d->formatName, "Word Ver.6", 10) == 0 && c->language == 3) c->language = 0;
    for (const LanguageRow &l : kLanguages) {
        if (l.code == c->language) {
            copyText(d->language, sizeof d->language, l.name);
            break;
        }
    }
    return found ? 1 : 0;
}

// Walks records of a 2-byte type, a 2-byte length and a body. The first type 66 record with two
// bytes or more decides: 932 gives 1, 1252 gives 2, others 0.
DTCT_EXPORT int ExlV4Country(const unsigned char *records, int32_t length) {
    if (!records) return 0;
    for (int32_t at = 0; length - at >= 4;) {
        uint16_t type = myGetShort(records + at, 1), len = myGetShort(records + at + 2, 1);
        // Keeps at within length: with length 10 and at 0, a body of 7 exceeds the 6 bytes left.
        if (len > length - at - 4) return 0;
        if (type == 66 && len >= 2) {
            uint16_t cp = myGetShort(records + at + 4, 1);
            return cp == 932 ? 1 : cp == 1252 ? 2 : 0;
        }
        at += 4 + len;
    }
    return 0;
}

DTCT_EXPORT int DMC_FileDtct(DMC_DTCTDESC *d) {
    if (!d || !d->file) return -1;
    JzFileDetect *c = JzFileDetectCreate(d);
    if (!c) return -1;
    int result;
    if (detectFormat(c)) {
        bool known = setrc(c) != 0;
        // Runs even when setrc failed, so the descriptor is filled although the result will be 0.
        bool versioned = docDescSet(d, c) != 0;
        result = known && versioned ? c->info->classCode : 0;
    } else {
        result = dtctCSV(d, c);
        if (result == -1) result = dtctACAD(d, c);
        if (result == -1) result = dtctQXD(d, c);
        if (result == -1) result = dtctUnknown(d, c);
    }
    // This also turns a result of 0 into 26; the type inside stays readable in d.
    if (result != -1 && c->info->container.kind == DMC_DTCT_MACBINARY) result = 26;
    // A detector that stopped half-way leaves no temporary copy behind.
    if (c->info->container.tempName[0]) DMC_ASC_remove(c->info->container.tempName);
    // Must follow the removal above, which reads tempName from the context.
    MyMemFree(c);
    return result;
}
