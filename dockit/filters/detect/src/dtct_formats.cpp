// The per-format detectors of the type detector.
#include <cstring>
#include <initializer_list>

#include "dtct_internal.h"
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"

namespace {

// Compares by count and not by terminator, because some patterns contain zero bytes.
bool bytesAre(const JzFileDetect *c, long at, const char *text, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (B(c, at + long(i)) != uint8_t(text[i])) return false;
    return true;
}
// Only the head's bytes are folded, so the pattern must be given in upper case.
bool bytesAreNoCase(const JzFileDetect *c, long at, const char *upper, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (unsigned(adUpper(int(B(c, at + long(i))))) != uint8_t(upper[i])) return false;
    return true;
}
// Overwrites version and minorVersion even when they are not passed, so a version found separately
// must be stored after this call. The protect flag is left as it is.
void setType(JzFileDetect *c, uint32_t type, int32_t version = 0, int32_t minor = 0) {
    c->info->typeId = type;
    c->info->version = version;
    c->info->minorVersion = minor;
}
// Cuts a name that is too long and always ends it with a zero; size must be at least 1.
void copyName(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}
// Clears the descriptor for a late detector's answer; the caller's access
// record stays, so the descriptor can be used again.
void clearDesc(DMC_DTCTDESC *d) {
    DMC_DTCTFILE *f = d->file;
    std::memset(d, 0, sizeof *d);
    d->file = f;
}

// A stream of the compound file read from its start: up to max bytes (max 0:
// the whole stream); false when it is not there or memory runs out.
struct StreamBytes {
    // Owned by the struct and released with DMC_free in the destructor, so it must come from
    // DMC_malloc or DMC_realloc. Pass the struct by reference, since a copy would free the same
    // block twice.
    unsigned char *data = nullptr;
    int32_t length = 0;
    ~StreamBytes() {
        if (data) DMC_free(data);
    }
};
bool hasStream(DMC_2OLEHANDLE *h, const char *name) {
    DMC_2OLESTREAM *s = DMC_2OLEopenStream(h, name);
    if (!s) return false;
    DMC_2OLEcloseStream(s);
    return true;
}
// Also false when the stream ends early, but out then keeps the bytes that were read, and several
// callers go on with them. present tells a missing stream from one that could not be read.
bool readStream(DMC_2OLEHANDLE *h, const char *name, int32_t max, StreamBytes &out, bool *present = nullptr) {
    DMC_2OLESTREAM *s = DMC_2OLEopenStream(h, name);
    if (present) *present = s != nullptr;
    if (!s) return false;
    int32_t want = s->size < 0 ? 0 : s->size;
    if (max > 0 && want > max) want = max;
    // Read in growing steps: a stream whose directory entry claims more than
    // its chain holds ends where its data ends, without a large allocation.
    int32_t cap = want < 65536 ? want : 65536;
    // The extra byte makes the request nonzero even for an empty stream, so a null pointer means
    // that memory ran out.
    out.data = static_cast<unsigned char *>(DMC_malloc(size_t(cap) + 1));
    bool ok = out.data != nullptr;
    while (ok && out.length < want) {
        if (out.length == cap) {
            // Doubles until more than half is reached, then takes the exact size: 200000 bytes go
            // through 65536 and 131072 to 200000. Comparing with want / 2 also keeps cap * 2 from
            // overflowing.
            int32_t next = cap > want / 2 ? want : cap * 2;
            unsigned char *grown = static_cast<unsigned char *>(DMC_realloc(out.data, size_t(next) + 1));
            if (!grown) {
                ok = false;
                break;
            }
            out.data = grown;
            cap = next;
        }
        int32_t got = DMC_2OLEreadStream(s, out.data + out.length, cap - out.length);
        // The chain holds less than the directory claims. The result is false, and the bytes so
        // far stay in out.
        if (got <= 0) {
            ok = false;
            break;
        }
        out.length += got;
    }
    DMC_2OLEcloseStream(s);
    return ok;
}

// Spreadsheet records: the first one of this type (offset of its header), or -1.
long findRecord(const unsigned char *p, long n, uint16_t type, uint16_t minLength) {
    // Each record is a 4-byte header, type then length, little-endian, followed by its body. The
    // step is at least 4, so empty records cannot stall the walk.
    for (long at = 0; n - at >= 4;) {
        uint16_t t = myGetShort(p + at, 1), len = myGetShort(p + at + 2, 1);
        // A record that runs past the buffer ends the search, so a record that is returned lies
        // wholly inside it.
        if (len > n - at - 4) return -1;
        if (t == type && len >= minLength) return at;
        at += 4 + len;
    }
    return -1;
}
// Maps the first value of record 140 to the language codes 1 to 5 that the other detectors use: 81
// gives 1, as 1041 does in GetWDCountry and code page 932 in autoMR. 0 means no answer.
uint32_t GetExlCountry(const unsigned char *p, long n) {
    long at = findRecord(p, n, 140, 4);
    if (at < 0) return 0;
    switch (myGetShort(p + at + 4, 1)) {
    case 81: return 1;
    case 82: return 5;
    case 86: return 3;
    case 886: return 4;
    case 1: return 2;
    default: return 0;
    }
}
// 1 when the workbook was not saved on Windows.
int Exl98Check(const unsigned char *p, long n) {
    // A workbook without record 2057, or with one cut before its flags, counts as not saved on
    // Windows.
    long at = findRecord(p, n, 2057, 0);
    if (at < 0) return 1;
    if (n - at < 16) return 1;
    // Offset 12 from the record header is offset 8 of its body; these four bytes are why 16 are
    // required above.
    return (myGetLong(p + at + 12, 1) & 1u) ? 0 : 1;
}
uint32_t GetWDCountry(const unsigned char *p, long n) {
    if (n < 2) return 0;
    unsigned a = p[0], b = p[1];
    // The two signature bytes are accepted in either order, so 97 A6 and A6 97 both give 1.
    auto pair = [&](unsigned x, unsigned y) { return (a == x && b == y) || (a == y && b == x); };
    if (pair(0x97, 0xA6)) return 1;
    if (pair(0x98, 0xA6)) return 5;
    if (pair(0x99, 0xA6)) return 3;
    if (pair(0xA5, 0xDC)) return 2;
    // Signatures not listed above are decided by the value at 60, and only if the one at 6 is
    // 1033. 62 bytes are needed to read it.
    if (n < 62 || myGetShort(p + 6, 1) != 1033) return 0;
    switch (myGetShort(p + 60, 1)) {
    case 1041: return 1;
    case 1042: return 5;
    case 2052: return 3;
    case 1028: return 4;
    case 1033:
    case 2057: return 2;
    default: return 0;
    }
}

// Name of the data stream in the OASYS compound form's stream list.
bool oa3getFMTname(DMC_2OLEHANDLE *h, char *name, size_t size) {
    // The list is read as lines ended by CR, LF or zero. The name wanted stands on the last
    // non-empty line before "FileType=2", after a prefix of 11 characters: "0123456789:Body" gives
    // "Body".
    StreamBytes list;
    if (!readStream(h, "OasysStreamFileList", 0, list)) return false;
    char first[256] = {0};
    bool haveFirst = false;
    long at = 0;
    while (at < list.length) {
        long start = at;
        while (at < list.length && list.data[at] != '\r' && list.data[at] != '\n' && list.data[at] != 0) ++at;
        if (at >= list.length) return false;  // the end of the stream ends the search
        long len = at - start;
        ++at;
        // 255 characters and the terminator are all that line and first can hold.
        if (len >= 256) return false;
        char line[256];
        std::memcpy(line, list.data + start, size_t(len));
        line[len] = 0;
        if (std::strcmp(line, "FileType=2") == 0) {
            // Twelve characters are the prefix and at least one character of a name.
            if (!haveFirst || std::strlen(first) < 12) return false;
            copyName(name, size, first + 11);
            return name[0] != 0;
        }
        if (!haveFirst) {
            std::memcpy(first, line, size_t(len) + 1);
            haveFirst = true;
        } else if (len > 0) {
            // Despite its name, first follows the latest non-empty line. Empty lines, such as the
            // one between CR and LF, do not replace it.
            std::memcpy(first, line, size_t(len) + 1);
        }
    }
    return false;
}

// The low four bits are ignored, so 0xE053 counts as 0xE050 and gives 5. combined admits two more
// values; autoOA2 sets it and autoOAWFMT does not.
int32_t oasysVersion(uint16_t v, bool combined) {
    switch (v & 0xFFF0) {
    case 0xE030: return 3;
    case 0xE040: return 4;
    case 0xE050: return 5;
    case 0xE060: return 6;
    case 0xE070: return 7;
    case 0xE080: return combined ? 8 : 0;
    case 0xFFF0: return combined ? 5 : 0;
    default: return 0;
    }
}

// The head's first n bytes from a stream, then a byte detector.
int headFrom(JzFileDetect *c, DMC_2OLEHANDLE *h, const char *stream, int32_t n, int (*det)(JzFileDetect *)) {
    StreamBytes s;
    bool present = false;
    if (!readStream(h, stream, n, s, &present) && (!present || s.length == 0)) return 1;  // no type
    // Only the stream's bytes are replaced; the rest of the head still comes from the file. n must
    // therefore cover every offset that det needs from the stream.
    std::memcpy(c->head, s.data, size_t(s.length));
    if (c->bufferLength < s.length) c->bufferLength = s.length;
    return det(c);
}

}  // namespace

// Finds the type by the streams the compound file holds, then reads some of them for version,
// language and protection. Returns 0 when it cannot be opened. Cases leave by break and never by
// return, so that the closing call at the end is reached.
int autoOLE(JzFileDetect *c) {
    DMC_2OLEHANDLE *h = CommOLEOpen(c->info);
    if (!h) return 0;
    c->language = 0;
    unsigned char clsid[16] = {0};
    DMC_2OLEGetClassID(h, clsid);
    // The order decides: the first name that is present gives the type, so a file with both "PP40"
    // and "PowerPoint Document" is 98.
    static const struct {
        const char *name;
        uint32_t type;
    } probes[] = {
        {"PP40", 98}, {"PowerPoint Document", 316}, {"PowerPoint", 212}, {"WordDocument", 189},
        {"Workbook", 321}, {"Book", 188}, {"MP", 227}, {"DesignerDoc", 258}, {"DocumentText", 309},
        {"Contents", 268}, {"Binder", 315}, {"OasysStreamFileList", 346}, {"PerfectOffice_MAIN", 354},
        {"PageMaker", 355}, {"CONTENTS", 357}, {"MN0", 358}, {"NativeContent_MAIN", 361},
        {"PerfectOffice_MAIN", 363},
    };
    uint32_t type = 0;
    for (const auto &p : probes)
        if (hasStream(h, p.name)) {
            type = p.type;
            break;
        }
    if (!type && hasStream(h, "\x04JSRV_SegmentInformation")) type = 309;
    // Types 354 and 363 share the stream "PerfectOffice_MAIN"; the storage "SlideShow" tells them
    // apart.
    if (type == 354) {
        if (DMC_2OLEHANDLE *show = DMC_2OLEopenStorage(h, "SlideShow")) {
            DMC_2OLEcloseStorage(show);
            type = 363;
        }
    }
    int answer = 1;
    JzFileInfo *i = c->info;
    switch (type) {
    case 309: {
        c->language = 1;
        setType(c, 309);
        StreamBytes seg;
        readStream(h, "\x04JSRV_SegmentInformation", 96, seg);
        // Any nonzero byte from 48 to 95 means protected. The test against seg.length lets a short
        // or missing stream pass as unprotected.
        for (int32_t k = 48; k < 96 && k < seg.length; ++k)
            if (seg.data[k]) i->protect = 1;
        static const unsigned char v8[16] = {0x01, 0x70, 0x59, 0x78, 0x84, 0x1D, 0xCF, 0x11,
                                             0x97, 0x13, 0x00, 0x20, 0xAF, 0xD8, 0x06, 0xF4};
        // The class ID tells the versions apart: an exact match is 8, and the same ID with a first
        // byte of 0 is 7. Any other ID makes the type 183.
        if (std::memcmp(clsid, v8, 16) == 0) {
            i->version = 8;
        } else if (clsid[0] == 0 && std::memcmp(clsid + 1, v8 + 1, 15) == 0) {
            i->version = 7;
        } else {
            i->typeId = 183;
        }
        break;
    }
    case 316: {
        setType(c, 316);
        StreamBytes cu;
        bool present = false;
        // present matters here because a missing stream leads to other tests, while one that is
        // there but cut short still tells the version.
        bool read = readStream(h, "Current User", 0, cu, &present);
        if (present) {
            if (!cu.data) answer = 0;  // no memory
            else if (read) i->version = cu.length >= 21 ? 7 : 5;
            else if (cu.length < 21) i->version = 5;
        } else if (hasStream(h, "PP97_DUALSTORAGE")) {
            i->version = 7;
        } else {
            i->typeId = 183;
        }
        if (i->typeId == 316 && i->version == 7) {
            // A 3 in byte 4 of the summary stream raises version 7 to 9. The literal is split
            // because the D after \x05 would be read as another hex digit.
            StreamBytes dsi;
            if (readStream(h, "\x05" "DocumentSummaryInformation", 5, dsi) && dsi.length >= 5 && dsi.data[4] == 3)
                i->version = 9;
        }
        break;
    }
    case 212: setType(c, 212, 5); break;
    case 189: {
        // Set beforehand, so that a stream that cannot be read still gives a type and version.
        setType(c, 189, 6);
        StreamBytes w;
        // Leaves only when there are no bytes at all; a stream shorter than 2048 bytes is used as
        // far as it goes.
        if (!readStream(h, "WordDocument", 2048, w) && !w.data) break;
        const unsigned char *p = w.data;
        long n = w.length;
        // Reads as 0 past the end, so the tests below need no length checks.
        auto at = [&](long k) -> unsigned { return k < n ? p[k] : 0u; };
        if (at(11) & 1u) i->protect = 1;
        // Bytes 0 and 1 choose the type, bytes 4 and 5 the version. EC A5 with 59 00 gives type
        // 308, version 7; with 39 20 it gives 2000. Other signatures keep 189, version 6.
        unsigned b0 = at(0), b1 = at(1), b4 = at(4), b5 = at(5);
        if (b0 == 0x97 && b1 == 0xA6) {
            setType(c, 304, b4 == 0x5D && b5 == 0xE0 ? 7 : 6);
        } else if ((b0 == 0xDC && b1 == 0xA5) || (b0 == 0x99 && b1 == 0xA6) || (b0 == 0x98 && b1 == 0xA6)) {
            setType(c, 189, b4 == 0x57 && b5 == 0xE0 ? 7 : 6);
        } else if (b0 == 0xEC && b1 == 0xA5) {
            int32_t v;
            // Pairs of b4 and b5 that are not listed fall through to byte 18, where nonzero means
            // 9 and zero means 8.
            if (b5 == 0x00 && (b4 == 0x59 || b4 == 0x4B || b4 == 0x47 || b4 == 0x4D)) v = 7;
            else if (b5 == 0x20 && (b4 == 0x39 || b4 == 0x37)) v = 2000;
            else if (b4 == 0x35 && b5 == 0x40) v = 2002;
            else v = at(18) ? 9 : 8;
            setType(c, 308, v);
        }
        c->language = GetWDCountry(p, n);
        break;
    }
    case 321: {
        setType(c, 321, 6);
        StreamBytes wb;
        // The whole stream is read because the country record has no fixed place. The result is
        // not tested, since a partial read may already hold the records needed.
        readStream(h, "Workbook", 0, wb);
        if (wb.data) {
            c->language = GetExlCountry(wb.data, wb.length);
            if (Exl98Check(wb.data, wb.length)) i->version = 7;
        }
        StreamBytes dsi;
        // Runs after Exl98Check because byte 24 of the summary stream overrides its answer: 1
        // makes the version 8 and 2 makes it 7. The 25 bytes asked for reach exactly that byte.
        if (readStream(h, "\x05" "DocumentSummaryInformation", 25, dsi) && dsi.length >= 25 && dsi.data[4] == 3) {
            if (dsi.data[24] == 1) i->version = 8;
            else if (dsi.data[24] == 2) i->version = 7;
        }
        break;
    }
    case 188:
        // This stream alone decides between type 327 and type 188; no language is looked for with
        // 327.
        if (hasStream(h, "\x04JSRV_")) {
            setType(c, 327);
        } else {
            StreamBytes book;
            readStream(h, "Book", 0, book);
            if (book.data) c->language = GetExlCountry(book.data, book.length);
            setType(c, 188, 5);
        }
        break;
    case 98: setType(c, 98, 4); break;
    // Both types look into "MN0", and autoMSWORKS sets the final type from its first bytes, so the
    // result may differ from the probe's.
    case 227:
    case 358: answer = headFrom(c, h, "MN0", 16, autoMSWORKS); break;
    case 357: answer = headFrom(c, h, "CONTENTS", 16, autoMSWORKS); break;
    // autoWPD looks no further than byte 11 of these 20.
    case 354: answer = headFrom(c, h, "PerfectOffice_MAIN", 20, autoWPD); break;
    case 363: answer = headFrom(c, h, "PerfectOffice_MAIN", 20, autoSHW); break;
    // 112 bytes just reach offset 111, the last one that autoPM looks at.
    case 355: answer = headFrom(c, h, "PageMaker", 112, autoPM); break;
    case 346: {
        char name[256];
        // The stream named in the list replaces the head, so that the fixed offsets below refer to
        // the document and not to the compound file.
        if (oa3getFMTname(h, name, sizeof name)) {
            StreamBytes data;
            readStream(h, name, DTCT_BUFFER, data);
            if (data.data) {
                // Cleared first because the stream may be shorter than what getBuf left in the
                // head.
                std::memset(c->head, 0, sizeof c->head);
                std::memcpy(c->head, data.data, size_t(data.length));
                c->bufferLength = data.length;
                c->headLength = data.length < DTCT_HEAD ? data.length : DTCT_HEAD;
            }
        }
        c->language = 1;
        setType(c, 346);
        // Differs from oasysVersion: the value must match exactly, and 0xE040 gives 5 here, not 4.
        switch (headShort(c, 238, 0)) {
        case 0xE040:
        case 0xE050: i->version = 5; break;
        case 0xE060: i->version = 6; break;
        case 0xE070: i->version = 7; break;
        default: i->version = 0; break;
        }
        if (headShort(c, 564, 0) & 0x8u) i->protect = 1;
        break;
    }
    case 361: setType(c, 361, 0); break;
    default: answer = 0; break;  // 258, 268, 315 and no probe
    }
    // Reached with every answer, because for MacBinary this call also removes the temporary copy.
    CommOLEClose(c->info);
    return answer;
}

// Recognises a bare record stream by its first record: type byte 09, a version byte, then a length
// of 4, 6, 8 or 16. All refusals come before the first store, so a miss leaves the info untouched.
int autoXL(JzFileDetect *c) {
    unsigned b1 = B(c, 1), b2 = B(c, 2);
    if (B(c, 0) != 0x09 || B(c, 3) != 0 || !(b2 == 4 || b2 == 6 || b2 == 8 || b2 == 16) ||
        !(b1 == 0 || b1 == 2 || b1 == 4 || b1 == 8) || B(c, 7) > 1)
        return 0;
    int32_t v = b1 == 0 ? 2 : b1 == 2 ? 3 : b1 == 4 ? 4 : 5;
    // Stored directly and not through setType, because the type is settled only at the end.
    c->info->version = v;
    // A byte of 3 gives a minor version of 30; values above 9 are not taken.
    if (B(c, 4) <= 9) c->info->minorVersion = int32_t(B(c, 4)) * 10;
    // Walks the records in the head as findRecord does; a record of type 47 means protected. The
    // step is at least 4, so the loop ends.
    for (long at = 0; at < c->headLength - 4;) {
        uint16_t t = headShort(c, at, 1), len = headShort(c, at + 2, 1);
        if (t == 47) {
            c->info->protect = 1;
            break;
        }
        at += 4 + len;
    }
    // An odd byte 5 means type 44, except in version 5, which is always 90. Only type 90 is
    // searched for a country.
    if ((B(c, 5) & 1u) && v != 5) {
        c->info->typeId = 44;
    } else {
        c->info->typeId = 90;
        c->language = GetExlCountry(c->head, c->bufferLength);
    }
    return 1;
}

int autoPDF(JzFileDetect *c) {
    if (!bytesAre(c, 0, "%PDF-1.", 7)) return 0;
    // The digit after "1." becomes the version, so "%PDF-1.4" gives 4. Anything above 4 is
    // refused.
    unsigned d = B(c, 7);
    if (d < '0' || d > '4') return 0;
    setType(c, 200, int32_t(d - '0'));
    return 1;
}

int autoPS(JzFileDetect *c) {
    long text = 0;
    // The binary EPS header takes 30 bytes, and the PostScript text is expected right behind it.
    if (bytesAre(c, 0, "\xC5\xD0\xD3\xC6", 4)) text = 30;
    if (!bytesAre(c, text, "%!PS-Adobe-", 11)) return 0;
    long p = text + 11;
    // Steps over up to four characters of version to reach the E of "EPSF", stopping at a line
    // end. In "%!PS-Adobe-3.0 EPSF-3.0" p goes from 11 to 15, which gives type 22; without EPSF
    // the type is 61.
    for (int k = 0; k < 4 && B(c, p) != 'E' && B(c, p) > 13; ++k) ++p;
    setType(c, bytesAre(c, p, "EPSF", 4) ? 22 : 61);
    return 1;
}

int autoMR(JzFileDetect *c) {
    if (B(c, 0) != 0x7B || B(c, 1) != 0x5C || !bytesAreNoCase(c, 2, "RTF", 3)) return 0;
    char *vt = c->info->versionText;
    size_t n = 0;
    // Digits past what the field holds are not kept.
    for (long k = 5; k < c->headLength && B(c, k) >= '0' && B(c, k) <= '9'; ++k)
        if (n < sizeof c->info->versionText - 1) vt[n++] = char(B(c, k));
    vt[n] = 0;
    setType(c, 45);
    // Works for a one-digit version only: in "{\rtf1\jis" the second backslash is at 6 and the
    // word at 7.
    if (std::strcmp(vt, "1") == 0 && B(c, 6) == '\\' && bytesAreNoCase(c, 7, "JIS", 3)) c->info->typeId = 261;
    static const struct {
        const char *cp;
        uint32_t lang;
    } cps[] = {{"936", 3}, {"932", 1}, {"949", 5}, {"1252", 2}, {"950", 4}};
    c->language = 0;
    // Offset 19 is where the number stands in "{\rtf1\ansi\ansicpg1252". With other control words
    // before it no entry matches and the language stays 0.
    for (const auto &e : cps)
        if (bytesAre(c, 19, e.cp, std::strlen(e.cp))) {
            c->language = e.lang;
            break;
        }
    return 1;
}

int autoOA2(JzFileDetect *c) {
    if (!bytesAre(c, 0, "\xF1\x10\x80\x00\xF7\x7E\x80\x00", 8) || B(c, 8) != 0xF1 || B(c, 9) != 0x11 ||
        !bytesAre(c, 12, "\xF4\x00\x00\x09", 4))
        return 0;
    c->language = 1;
    static const unsigned char mark[6] = {0xF1, 0x04, 0x80, 0x00, 0xF0, 0x04};
    long len = c->bufferLength;
    // The search starts behind the 16 signature bytes, so found counts from there and 16 is added
    // back.
    long found = len > 16 ? t_search(c->head + 16, len - 16, mark, 6) : -1;
    // The fields start 8 bytes after the start of the mark: found at 10 gives base 34 and a
    // version at 272. Without a mark, base lies past the buffer and the next test refuses.
    long base = (found >= 0 ? found + 16 : len) + 8;
    if (base + 238 >= len) return 0;
    setType(c, 274, oasysVersion(headShort(c, base + 238, 0), true), 0);
    // A buffer that ends before this word still gives a type, only without the protection flag.
    if (base + 565 < len && (headShort(c, base + 564, 0) & 0x8u)) c->info->protect = 1;
    return 1;
}

int autoOAS(JzFileDetect *c) {
    if (bytesAre(c, 0, "\xF0\xF2\xF2\xD6\xC1\xE7\xF0\xF0", 8)) {
        c->language = 1;
        // The version mark at 107 must be repeated at 117; one copy alone is not enough.
        auto both = [&](unsigned x, unsigned y) {
            return B(c, 107) == x && B(c, 108) == y && B(c, 117) == x && B(c, 118) == y;
        };
        if (both(0xF2, 0xF1)) {
            setType(c, 269, 2, 0);
            return 1;
        }
        if (both(0xF0, 0xF3)) {
            setType(c, 269, 2, 3);
            return 1;
        }
    }
    // The first of these is the start of the 8-byte signature above, so a file that passed that
    // one but has neither version mark ends up here as type 273.
    if (bytesAre(c, 0, "\xF0\xF2\xF2\xD6\xC1\xE7", 6) || bytesAre(c, 0, "\xF0\xF2\xF2\xD6\xC1\xE9", 6)) {
        c->language = 1;
        setType(c, 273, 1);
        return 1;
    }
    return 0;
}

int autoCW(JzFileDetect *c) {
    if (B(c, 0) != 0x04 || !bytesAre(c, 4, "CWKJ", 4)) return 0;
    c->language = 1;
    unsigned k = B(c, 262);
    if (k < 1 || k > 3) return 0;
    // Byte 262 selects the type directly: 1 to 3 give 350 to 352.
    setType(c, 349 + k, 4, 0);
    return 1;
}

int autoWPD(JzFileDetect *c) {
    // The first four bytes 00 00 02 00 mark one form; the other is known by bytes 9 and 10, and
    // byte 11 then selects 353 or 354.
    bool stream = headLong(c, 0, 0) == 512;
    if (!stream && !(B(c, 9) == 10 && B(c, 10) == 2)) return 0;
    c->language = 0;
    if (stream) {
        setType(c, 360);
        return 1;
    }
    unsigned k = B(c, 11);
    if (k == 0) setType(c, 353);
    else if (k == 1 || k == 2) setType(c, 354);
    else return 0;
    return 1;
}

int autoSHW(JzFileDetect *c) {
    // autoWPD takes the same opening value as type 360, so which of the two detectors runs decides
    // the type.
    if (headLong(c, 0, 0) == 512) setType(c, 362);
    else if (bytesAre(c, 8, "\x0F\x0F\x02", 3)) setType(c, 363);
    else return 0;
    c->language = 0;
    return 1;
}

int autoMSWORKS(JzFileDetect *c) {
    if (bytesAre(c, 0, "CHNKINK ", 8)) setType(c, 357);
    else if (B(c, 0) == 0xFF && B(c, 1) == 0x54) setType(c, 358);
    else if (B(c, 0) == 0xFF && B(c, 1) == 0x00) setType(c, 359);
    else return 0;
    c->language = 0;
    return 1;
}

int autoPM(JzFileDetect *c) {
    unsigned b6 = B(c, 6), b7 = B(c, 7);
    // Bytes 6 and 7 come in either order, and the version byte moves with them: at 110 for FF 99
    // and at 111 for 99 FF. It must be 0 or the character 2.
    if (b6 == 0xFF && b7 == 0x99) {
        if (B(c, 110) == 0) setType(c, 355);
        else if (B(c, 110) == '2') setType(c, 356);
        else return 0;
    } else if (b6 == 0x99 && b7 == 0xFF) {
        if (B(c, 111) == 0) setType(c, 364);
        else if (B(c, 111) == '2') setType(c, 365);
        else return 0;
    } else {
        return 0;
    }
    c->language = 0;
    return 1;
}

int autoOAWFMT(JzFileDetect *c) {
    auto in = [&](long at, unsigned lo, unsigned hi) { return B(c, at) >= lo && B(c, at) <= hi; };
    // There is no signature, so many small ranges must hold together. Loosening one lets more
    // unrelated files through.
    if (!(B(c, 0) < 23 && B(c, 1) < 126 && B(c, 2) < 125 && B(c, 3) < 126 && B(c, 6) < 100 && B(c, 7) < 2 &&
          in(61, 1, 7) && in(62, 1, 7) && in(65, 1, 4) && in(69, 1, 4) && in(72, 1, 2) && B(c, 79) < 3 &&
          B(c, 125) < 2 && B(c, 167) < 2))
        return 0;
    c->language = 1;
    setType(c, 270);
    // A zero here means version 2. Otherwise the word at 238 gives the version, and values
    // oasysVersion does not know leave it at 0.
    if (headLong(c, 256, 0) != 0) {
        c->info->version = oasysVersion(headShort(c, 238, 0), false);
        if (headShort(c, 564, 0) & 0x8u) c->info->protect = 1;
    } else {
        c->info->version = 2;
    }
    return 1;
}

int autoOAWGRP(JzFileDetect *c) {
    if (B(c, 0) != 0xFF || B(c, 1) != 0xFF || B(c, 1022) != 0xFF || B(c, 1023) != 0xFF) return 0;
    // Apart from the FF FF marks at both ends of the first 1024 bytes, the areas 10 to 255 and 750
    // to 1021 must be zero.
    for (long at = 10; at <= 254; at += 2)
        if (headShort(c, at, 1)) return 0;
    for (long at = 750; at <= 1020; at += 2)
        if (headShort(c, at, 1)) return 0;
    // Every fourth byte in this area may be only 0 or 0x80.
    for (long at = 256; at <= 380; at += 4)
        if (B(c, at) != 0 && B(c, at) != 0x80) return 0;
    c->language = 1;
    setType(c, 272);
    return 1;
}

// Checks the whole buffer as double-byte Japanese text with embedded control sequences. One byte
// out of place refuses it, while a sequence cut by the end of the buffer just ends the check,
// since the document may go on beyond it.
int autoOAWDOC(JzFileDetect *c) {
    c->language = 1;
    c->readPosition = 0;
    // Lower-case hex digits are not accepted.
    auto hex = [](int b) { return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'F'); };
    auto hexValue = [](int b) { return b <= '9' ? b - '0' : b - 'A' + 10; };
    int marks = 0;
    for (int b = GetNext(c); b >= 0; b = GetNext(c)) {
        if (b < 0x7F) {
            if (b == '\r') {
                int n = GetNext(c);
                if (n < 0) break;
                if (n != '\n') return 0;
            }
            continue;
        }
        if (b == 0xFC) {
            int n = GetNext(c);
            if (n < 0) break;
            if (n < 0x9F || n > 0xC8) return 0;
            ++marks;
            continue;
        }
        // FC is missing from the lead bytes because it was handled above as the start of a control
        // pair.
        if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFB)) {
            int t = GetNext(c);
            if (t < 0) break;
            if (t < 0x40 || t > 0xFC || t == 0x7F) return 0;
            if (b == 0xEF && t == 0xAF) {
                // The three are drawn in order, and GetNext keeps returning -1 at the end, so they
                // can be tested together.
                int m = GetNext(c), h1 = GetNext(c), h2 = GetNext(c);
                if (m < 0 || h1 < 0 || h2 < 0) break;
                // The two hex digits must stay below 128: "7F" passes and "80" is refused.
                if (m != 0xB1 || !hex(h1) || !hex(h2) || hexValue(h1) * 16 + hexValue(h2) >= 128) return 0;
                ++marks;
            } else if (b == 0xEF && t == 0xBF) {
                int h1 = GetNext(c), h2 = GetNext(c), h3 = GetNext(c);
                if (h1 < 0 || h2 < 0 || h3 < 0) break;
                if (!hex(h1) || !hex(h2) || !hex(h3)) return 0;
                ++marks;
            } else if (b == 0xEF && t == 0xC0) {
                int n = GetNext(c);
                if (n < 0) break;
                if (!((n >= 0x20 && n <= 0x7F) || n >= 0xA0)) return 0;
                ++marks;
            }
            continue;
        }
        // Single-byte characters, with no second byte to draw.
        if (b == 0x7F || (b >= 0xA1 && b <= 0xDF)) continue;
        return 0;  // 80, A0, FD to FF
    }
    // Plain text passes all the checks above, so at least one control sequence is required before
    // the type is claimed.
    if (!marks) return 0;
    setType(c, 271);
    // The same pair of values that adCharset stores for text that fits its sjis test.
    c->info->jpFamily = 101;
    c->info->jpEncoding = 3;
    return 1;
}

int autoWK(JzFileDetect *c) {
    unsigned form = B(c, 2);
    // The file starts with a record of type 0 whose length is 2 or 26. The tail is needed for the
    // end record.
    if (B(c, 0) || B(c, 1) || B(c, 3) || !(form == 2 || form == 26) || c->tailLength < 7) return 0;
    const unsigned char *t = c->tail + c->tailLength;
    // Looks for the closing record 01 00 00 00 at the very end or with two more bytes behind it.
    bool eof = myGetLong(t - 4, 1) == 1 || myGetLong(t - 6, 1) == 1;
    JzFileInfo *i = c->info;
    // Without a closing record only the 26-byte form is accepted, and the values at 4 and 18 must
    // match a known pair.
    if (!eof) {
        if (form != 26) return 0;
        uint32_t v = headLong(c, 4, 0);
        uint16_t s = headShort(c, 18, 0);
        if (v == 0x02100400u) setType(c, 81, 4);
        else if (v == 0x03100400u && s == 0x2100) setType(c, 326, 0);
        else if (v == 0x05100400u && s == 0x2700) setType(c, 326, 1);
        else if (v == 0x05100400u && (s == 0x2600 || s == 0x2500 || s == 0x2300)) setType(c, 326, 2);
        else return 0;
        if (B(c, 30) == 2) i->protect = 1;
        // Uses the same language codes as GetExlCountry; other values leave the language as it
        // was.
        switch (B(c, 20)) {
        case 1: c->language = 2; break;
        case 16: c->language = 1; break;
        case 17: c->language = 5; break;
        case 18: c->language = 4; break;
        case 19: c->language = 3; break;
        default: break;
        }
        return 1;
    }
    // Provisional: setType below overwrites it for known values. Bytes 06 80 match no case, so
    // version 2 stays while the type is not set.
    if (B(c, 5) == 0x80) {
        if (B(c, 4) == 6) i->version = 2;
        else if (B(c, 4) == 7) i->version = 3;
    }
    if (form == 26) {
        // Without 04 00 at offset 6 the answer is still 1, but no type is set.
        if (B(c, 6) == 0x04 && B(c, 7) == 0x00) setType(c, 81, 3);
        return 1;
    }
    // The word is read in file order, so 0x0206 stands for the bytes 02 06.
    switch (headShort(c, 4, 0)) {
    case 0x0206: setType(c, 314, 2, 4); if (B(c, 6) == 'K') i->protect = 1; break;
    case 0x0106: setType(c, 314, 2, 3); if (B(c, 6) == 'K') i->protect = 1; break;
    case 0x0110:
    case 0x0111: setType(c, 184, 1); break;
    case 0x0210: setType(c, 184, 2); break;
    case 0x0404: setType(c, 81, 1); break;
    case 0x0504: setType(c, 69, 1, 10); break;
    case 0x0604: setType(c, 81, 2); break;
    case 0x2051: setType(c, 124); break;
    default: break;
    }
    return 1;
}

int autoJXW(JzFileDetect *c) {
    c->language = 1;
    // All upper or all lower case only; a mixed spelling does not match.
    bool jex = bytesAre(c, 128, "JXW.JEX", 7) || bytesAre(c, 128, "jxw.jex", 7);
    if (bytesAre(c, 0, "EXCHANGE", 8) && (B(c, 42) == 0 || B(c, 42) == 16) &&
        (B(c, 43) == 0 || B(c, 43) == 5 || B(c, 43) == 21) && jex) {
        setType(c, 279, 5);
        return 1;
    }
    if (!bytesAre(c, 0, "DOC", 3)) return 0;
    // The path may be null, and then only byte 18 can settle a document of this kind.
    const char *path = c->info->access ? c->info->access->path : nullptr;
    const char *dot = path ? std::strrchr(path, '.') : nullptr;
    const char *ext = dot ? dot + 1 : nullptr;
    // Compares the first three characters, so a longer extension that starts alike also matches.
    // The length test comes first because adUpperCaseCmp reads three bytes regardless.
    auto extIs = [&](const char *three) { return ext && std::strlen(ext) >= 3 && adUpperCaseCmp(three, ext, 3) == 0; };
    if (jex) {
        // The value a document without a password keeps at 208 is not known
        // here, so these forms report no protection.
        if (extIs("JTW")) setType(c, 278, 5);
        else if (extIs("JUW")) setType(c, 278, 6);
        else if (B(c, 18) == 2) setType(c, 278, 5);
        else if (B(c, 18) == 3) setType(c, 278, 6);
        // Tests whether one of the four cases applied; otherwise the extension JSW gets its chance
        // below.
        if (c->info->typeId) return 1;
    }
    if (extIs("JSW")) {
        setType(c, 278, 4);
        // One nonzero byte from 32 to 39 is enough to mean protected.
        for (long k = 32; k <= 39; ++k)
            if (B(c, k)) c->info->protect = 1;
        return 1;
    }
    return 0;
}

namespace {

// Japanese-encoding verdict of 8-bit text.
void adCharset(JzFileDetect *c) {
    // sjis and euc start as true, and each high pair that does not fit clears them; jis has to be
    // proved by an escape sequence.
    bool binary = false, high = false, jis = false, sjis = true, euc = true;
    c->readPosition = 0;
    for (int b = GetNext(c); b >= 0 && !binary; b = GetNext(c)) {
        if (b == 0x1B) {
            int x = GetNext(c), y = GetNext(c);
            if ((x == 0x24 && (y == 0x40 || y == 0x42)) || (x == 0x28 && (y == 0x42 || y == 0x49 || y == 0x4A)))
                jis = true;
            continue;
        }
        // Control characters other than the usual text ones end the scan, and no encoding is
        // reported.
        if (b == 0x7F || b == 0x80 || b == 0xFF) binary = true;
        else if (b < 0x20 && b != 9 && b != 10 && b != 12 && b != 13 && b != 14 && b != 15 && b != 0x1A) binary = true;
        if (b < 0x80 || binary) continue;
        high = true;
        // Every high byte takes the next byte with it, whatever it is. If the buffer ends here the
        // half pair is not judged.
        int t = GetNext(c);
        if (t < 0) break;
        // A4 A2 clears sjis, since A4 is no lead byte there. 82 A0 fits it but clears euc on the
        // next line.
        if (!((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) || t < 0x40 || t == 0x7F || t > 0xFC) sjis = false;
        if (!(b >= 0xA1 && b <= 0xFE && t >= 0xA1 && t <= 0xFE) && b != 0x8E) euc = false;
    }
    JzFileInfo *i = c->info;
    i->jpFamily = 0;
    i->jpEncoding = 0;
    if (binary) return;
    // Escape sequences count only without high bytes. A pair such as E0 A1 fits both other
    // encodings, and euc wins because it is asked first. High bytes that fit neither give family
    // 11, and pure ASCII leaves both fields 0.
    if (jis && !high) {
        i->jpFamily = 101;
        i->jpEncoding = 1;
    } else if (high && euc) {
        i->jpFamily = 101;
        i->jpEncoding = 2;
    } else if (high && sjis) {
        i->jpFamily = 101;
        i->jpEncoding = 3;
    } else if (high) {
        i->jpFamily = 11;
    }
}

bool inList(const char *const *list, size_t n, const char *name) {
    for (size_t k = 0; k < n; ++k)
        if (std::strcmp(list[k], name) == 0) return true;
    return false;
}

}  // namespace

// Reads tags in the head until a declaration, a known HTML tag or the fifth tag. Returns 210 for
// HTML, 209 for other SGML, and for a bookmark file an answer of 1 with type 0.
int autoSGML(JzFileDetect *c) {
    bool ext = htmlPath(c->info->access ? c->info->access->path : nullptr) != 0;
    int32_t n = c->fileSize < c->bufferLength ? c->fileSize : c->bufferLength;
    if (n < 0) n = 0;
    cconvEncodeInfo enc{};
    enc.buffer = c->head;
    enc.position = 0;
    enc.end = n;
    bool wide = cconvChkEncode(&enc) == 1 && std::strcmp(enc.name, "UTF-16") == 0;
    long skip = wide && enc.bom ? 2 : 0;
    long count = wide ? c->headLength : c->headLength;
    // Each wide character takes two bytes, so the count is cut to keep the last one within the
    // buffer.
    if (wide && skip + count * 2 > DTCT_BUFFER) count = (DTCT_BUFFER - skip) / 2;
    auto ch = [&](long k) -> unsigned {
        if (!wide) return c->head[k];
        long at = skip + k * 2;
        return enc.bigEndian ? (unsigned(c->head[at]) << 8 | c->head[at + 1]) : (c->head[at] | unsigned(c->head[at + 1]) << 8);
    };
    static const char *const kDecl[] = {"!--", "!ATTLIST", "!DOCTYPE", "!ELEMENT", "!ENTITY", "!SGML"};
    static const char *const kHtml[] = {"A", "ADDRESS", "B", "BLOCKQUOTE", "BODY", "BR", "CITE", "CODE", "DD", "DFN",
                                        "EM", "H1", "H2", "H3", "H4", "H5", "H6", "HEAD", "HR", "HTML", "I", "IMG",
                                        "ISINDEX", "KBD", "KEY", "LI", "LISTING", "MENU", "NEXTID", "P", "PRE",
                                        "SAMP", "STRONG", "TITLE", "TT", "U", "VAR", "XMP"};
    bool decl = false, html = false, comment = false, bookmark = false, first = true, atStart = false;
    int tags = 0;
    long k = 0;
    while (k < count && tags < 5 && !decl && !html && !bookmark) {
        while (k < count && ch(k) != '<') ++k;
        if (k >= count) break;
        if (first) {
            // Remembers whether the first "<" is the very first character, which can make up for a
            // missing HTML extension.
            atStart = k == 0;
            first = false;
        }
        long s = k + 1, e = s;
        while (e < count && ch(e) != '>' && ch(e) != ' ' && ch(e) != '\r' && ch(e) != '\n') ++e;
        long len = e - s;
        // A name cut off by the end of the text is not judged, and 71 characters plus the
        // terminator fill the array.
        if (e < count && len < 72) {
            char name[72];
            for (long q = 0; q < len; ++q) {
                unsigned u = ch(s + q);
                // Characters beyond ASCII become 0x80, which occurs in no list, so such a name
                // cannot match.
                name[q] = char(u < 0x80 ? adUpper(int(u)) : 0x80);
            }
            name[len] = 0;
            if (name[0] == '!') {
                if (inList(kDecl, 6, name)) {
                    if (std::strcmp(name, "!--") == 0) {
                        comment = true;
                    } else {
                        decl = true;
                        if (std::strcmp(name, "!DOCTYPE") == 0) {
                            long p = e;
                            while (p < count && (ch(p) == ' ' || ch(p) == '\r' || ch(p) == '\n')) ++p;
                            static const char kBook[] = "NETSCAPE-Bookmark-file";
                            bool isHtml = p + 4 <= count;
                            // "HTML" is compared without regard to case, while the bookmark name
                            // below must match exactly. The length tests before each loop keep ch
                            // within count.
                            for (int q = 0; q < 4 && isHtml; ++q) isHtml = unsigned(adUpper(int(ch(p + q)))) == uint8_t("HTML"[q]);
                            bool isBook = p + 22 <= count;
                            for (int q = 0; q < 22 && isBook; ++q) isBook = ch(p + q) == uint8_t(kBook[q]);
                            if (isHtml) html = true;
                            if (isBook) bookmark = true;
                        }
                    }
                }
            } else if (name[0] != '/') {
                // Closing tags are not counted towards the limit of five.
                ++tags;
                if (inList(kHtml, sizeof kHtml / sizeof kHtml[0], name)) html = true;
            }
        }
        k = s;
        while (k < count && ch(k) != '>') ++k;
    }
    if (!decl) {
        // Without a declaration, an HTML tag or a comment is needed, and also either the extension
        // or a "<" at the start, so text that merely quotes a tag is refused.
        if ((!html && !comment) || (!ext && !atStart)) return 0;
        setType(c, 210);
    } else if (bookmark) {
        setType(c, 0);
    } else {
        // "<!DOCTYPE HTML" at the start gives 210, "<!ELEMENT" gives 209.
        setType(c, html && (ext || atStart) ? 210 : 209);
    }
    // adCharset judges single bytes and would take the zero bytes of UTF-16 for binary data.
    if (!wide) adCharset(c);
    return 1;
}

// Goes by the file name alone. The dtct functions return -1 for no match, where the auto functions
// return 0.
int dtctCSV(DMC_DTCTDESC *d, JzFileDetect *c) {
    DMC_DTCTFILE *f = c->info->access;
    if (!f || f->mode == DMC_DTCT_OBJECT || !f->path) return -1;
    // A compound file is left to other detectors even if its name ends in .CSV.
    if (DMC_2OLEHANDLE *h = DMC_2OLEopen(f->path)) {
        DMC_2OLEclose(h);
        return -1;
    }
    if (!endsWithNoCase(f->path, ".CSV", 5)) return -1;
    clearDesc(d);
    copyName(d->formatName, sizeof d->formatName, "CSV");
    return 1;
}

int dtctACAD(DMC_DTCTDESC *d, JzFileDetect *c) {
    static const struct {
        const char *code, *dxf;
    } dxf[] = {{"AC1014", "AutoCAD R14/LT97 DXF"}, {"AC1012", "AutoCAD R13/LT95 DXF"}, {"AC1015", "AutoCAD 2000 DXF"},
               {"AC1006", "AutoCAD GX-III DXF"}, {"AC1009", "AutoCAD GX-5/R12 DXF"}};
    static const struct {
        const char *code, *dwg;
    } dwg[] = {{"AC1015", "AutoCAD 2000 DWG"}, {"AC1014", "AutoCAD R14/LT97 DWG"}, {"AC1012", "AutoCAD R13/LT95 DWG"},
               {"AC1013", "AutoCAD R13/LT95 DWG"}, {"AC1006", "AutoCAD GX-III DWG"}, {"AC1009", "AutoCAD GX-5/R12 DWG"}};
    if (bytesAre(c, 32, "$ACADVER", 8) || bytesAre(c, 0, "AutoCAD Binary DXF", 18)) {
        bool binary = !bytesAre(c, 32, "$ACADVER", 8);
        long at = binary ? 54 : 47;
        for (const auto &e : dxf)
            if (bytesAre(c, at, e.code, 6)) {
                clearDesc(d);
                copyName(d->formatName, sizeof d->formatName, e.dxf);
                // The limit is the space left after the name, less one byte for the terminator
                // that strncat adds.
                if (binary) std::strncat(d->formatName, " BIN", sizeof d->formatName - std::strlen(d->formatName) - 1);
                return 1;
            }
        // A DXF header with an unknown version code is final; the DWG table is not tried.
        return -1;
    }
    for (const auto &e : dwg)
        if (bytesAre(c, 0, e.code, 6)) {
            clearDesc(d);
            copyName(d->formatName, sizeof d->formatName, e.dwg);
            const char *lang = "";
            // Byte 19 names a language only when byte 20 is zero; otherwise the language is left
            // empty.
            if (B(c, 20) == 0) {
                switch (B(c, 19)) {
                case 0x1E: lang = "English"; break;
                case 0x26: lang = "Japanese"; break;
                case 0x27: lang = "Simplified Chinese"; break;
                case 0x29: lang = "Traditional Chinese"; break;
                case 0x28: lang = "Korean"; break;
                default: break;
                }
            }
            copyName(d->language, sizeof d->language, lang);
            return 1;
        }
    return -1;
}

int dtctQXD(DMC_DTCTDESC *d, JzFileDetect *c) {
    if (!bytesAre(c, 4, "XPR", 3)) return -1;
    clearDesc(d);
    copyName(d->formatName, sizeof d->formatName, "QuarkXPress");
    // Bytes 2 and 3 select the subtype; with other values the format is still reported, without
    // one.
    copyName(d->subtype, sizeof d->subtype, bytesAre(c, 2, "II", 2) ? "V4" : bytesAre(c, 2, "MM", 2) ? "V3.3" : "");
    return 1;
}

namespace {

// text in one of the five byte forms: bytes, 16-bit LE/BE, 32-bit LE/BE.
std::size_t encodeForm(const char *text, int form, unsigned char *out) {
    // Units are 1, 2 or 4 bytes wide, so out must hold four bytes per character: "<?xml" needs up
    // to 20 of the caller's 32.
    size_t n = std::strlen(text), w = form == 0 ? 1 : form <= 2 ? 2 : 4, k = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char unit[4] = {0, 0, 0, 0};
        bool big = form == 2 || form == 4;
        // The character goes to the last byte of a big-endian unit and to the first otherwise: x
        // becomes 00 78 in form 2 and 78 00 00 00 in form 3.
        unit[big ? w - 1 : 0] = uint8_t(text[i]);
        for (size_t j = 0; j < w; ++j) out[k++] = unit[j];
    }
    return k;
}

}  // namespace

// The last tests, in fixed order; the first that matches fills the descriptor.
int dtctUnknown(DMC_DTCTDESC *d, JzFileDetect *c) {
    if (bytesAre(c, 8, "\x00\x48\x00\x48", 4)) {
        clearDesc(d);
        copyName(d->formatName, sizeof d->formatName, "Mac Write II");
        return 1;
    }
    // The literal is split because the B after \x00 would be read as another hex digit.
    if (bytesAre(c, 0, "\x06\x07\xAC\x00" "BOBO", 8)) {
        clearDesc(d);
        static const char *const kinds[] = {"Apple Works DR", "Apple Works WP", "Apple Works SS",
                                            "Apple Works DB", "Apple Works PT", "Apple Works PR"};
        unsigned k = B(c, 278);
        if (k > 5) return -1;
        copyName(d->formatName, sizeof d->formatName, kinds[k]);
        return 1;
    }
    long skip = 0;
    // The four-byte marks are tried first, because FF FE is also the start of one of them.
    if (bytesAre(c, 0, "\xFF\xFE\xFF\xFF", 4) || bytesAre(c, 0, "\xFF\xFF\xFE\xFF", 4)) skip = 4;
    else if (bytesAre(c, 0, "\xFF\xFE", 2) || bytesAre(c, 0, "\xFE\xFF", 2)) skip = 2;
    bool xml = false;
    unsigned char pat[32];
    // Tries the declaration in each byte form right after the mark, in all lower or all upper
    // case.
    for (int form = 0; form < 5 && !xml; ++form)
        for (const char *decl : {"<?xml", "<?XML"}) {
            size_t m = encodeForm(decl, form, pat);
            if (skip + long(m) <= DTCT_BUFFER && std::memcmp(c->head + skip, pat, m) == 0) xml = true;
        }
    if (xml) {
        bool xsl = false;
        long n = c->bufferLength < 1024 ? c->bufferLength : 1024;
        for (int form = 0; form < 5 && !xsl; ++form)
            for (const char *tag : {"<xsl", "<XSL"}) {
                size_t m = encodeForm(tag, form, pat);
                // The tag may stand anywhere in the first 1024 bytes and is searched in every
                // form, not just the one the declaration matched.
                if (t_search(c->head, n, pat, long(m)) >= 0) xsl = true;
            }
        clearDesc(d);
        copyName(d->formatName, sizeof d->formatName, xsl ? "XSL" : "XML");
        return 1;
    }
    // Column 73 of each 80-character line holds the section letter. Lines with a two-byte end are
    // 82 bytes apart, giving 72, 154 and 236; with a one-byte end they are 81 apart, giving 72,
    // 153 and 234.
    auto sgd = [&](long at) { return B(c, at) == 'S' || B(c, at) == 'G' || B(c, at) == 'D'; };
    if ((sgd(72) && sgd(154) && sgd(236)) || (sgd(72) && sgd(153) && sgd(234))) {
        clearDesc(d);
        copyName(d->formatName, sizeof d->formatName, "IGES");
        return 1;
    }
    return -1;
}
