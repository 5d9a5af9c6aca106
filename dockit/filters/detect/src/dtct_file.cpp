// File access of the type detector: the head and tail of a file or of an
// embedded object's "Contents" stream, and the container headers that wrap
// a document.
#include <cstring>

#include "dtct_internal.h"
#include "dxcomm/dmc_base.h"

namespace {

// Byte order 0 means most significant byte first. Four bytes are read, so callers check
// bufferLength beforehand.
bool be32is(const unsigned char *p, uint32_t v) { return myGetLong(p, 0) == v; }

// Entries of an AppleSingle or AppleDouble header.
void appleEntries(JzFileDetect *c, bool dataFork) {
    DMC_DTCTCONTAINER &k = c->info->container;
    uint32_t count = myGetLong(c->head + 22, 0);
    // Entries are 12 bytes each from offset 26, and fit is how many whole ones the head holds.
    // This keeps a large count from carrying the loop past the head: 50 bytes give (50 - 26) / 12
    // = 2 entries.
    long fit = c->headLength >= 26 ? (c->headLength - 26) / 12 : 0;
    for (uint32_t i = 0; i < count && long(i) < fit; ++i) {
        const unsigned char *e = c->head + 26 + i * 12;
        uint32_t id = myGetLong(e, 0), off = myGetLong(e + 4, 0), len = myGetLong(e + 8, 0);
        // An empty entry leaves the container fields at zero, which getBuf reads as no data.
        if (!len) continue;
        // Entry 1 is the data fork and entry 2 the resource fork. An offset above 0x7FFFFFFF turns
        // negative in the cast and is refused by getBuf's inside test.
        if (id == 1 && dataFork) {
            k.dataOffset = int32_t(off);
            k.dataLength = int32_t(len);
        } else if (id == 2) {
            k.resourceOffset = int32_t(off);
            k.resourceLength = int32_t(len);
        }
    }
}

int appleSingle(JzFileDetect *c) {
    if (c->bufferLength < 4 || !be32is(c->head, 0x00051600u)) return 0;
    c->info->container.kind = DMC_DTCT_APPLESINGLE;
    appleEntries(c, true);
    return 1;
}

// The data fork of an AppleDouble pair lives in another file, so dataLength stays 0 and getBuf
// then sets bufferLength to 0.
int appleDouble(JzFileDetect *c) {
    if (c->bufferLength < 4 || !be32is(c->head, 0x00051607u)) return 0;
    c->info->container.kind = DMC_DTCT_APPLEDOUBLE;
    appleEntries(c, false);
    return 1;
}

int macBinary(JzFileDetect *c) {
    const unsigned char *h = c->head;
    // The format has no signature, so fixed zero bytes and ranges stand in for one. Byte 83 is
    // also the top byte of the data length, which limits the data fork to 0x00FFFFFF bytes.
    if (c->bufferLength < 128 || h[0] != 0 || h[1] < 1 || h[1] > 63 || h[74] != 0 || h[81] > 136 || h[82] != 0 ||
        h[83] != 0)
        return 0;
    // The name starts at byte 2 and may hold no zero byte; a length of 5 checks bytes 2 to 6.
    for (int i = 2; i <= 1 + h[1]; ++i)
        if (h[i] == 0) return 0;
    int32_t data = int32_t(myGetLong(h + 83, 0)), rsrc = int32_t(myGetLong(h + 87, 0));
    if (data < 0 || rsrc < 0) return 0;
    // Added in 64 bits, because two forks near the int32_t limit would overflow. Two empty forks
    // are refused as well.
    int64_t sum = int64_t(data) + rsrc;
    if (sum == 0 || sum > c->fileSize) return 0;
    DMC_DTCTCONTAINER &k = c->info->container;
    k.kind = DMC_DTCT_MACBINARY;
    k.dataLength = data;
    k.resourceLength = rsrc;
    k.dataOffset = data ? 128 : 0;
    k.resourceOffset = rsrc ? 128 + data : 0;
    return 1;
}

int wangGDL(JzFileDetect *c) {
    const unsigned char *h = c->head;
    if (c->bufferLength < 24 || !be32is(h, 0x52454620u) || !be32is(h + 4, 0x4C495354u) || myGetShort(h + 14, 1) != 1 ||
        h[22] != 0)
        return 0;
    // The header's size is counted in blocks of 2048 bytes, so a count of 3 puts the data at 6144.
    // The data then runs to the end of the file.
    int64_t size = int64_t(myGetShort(h + 18, 1)) * 2048;
    DMC_DTCTCONTAINER &k = c->info->container;
    if (size > c->fileSize) {
        k.dataOffset = 0;
        return 0;
    }
    k.kind = DMC_DTCT_WANGGDL;
    k.dataOffset = int32_t(size);
    k.dataLength = int32_t(c->fileSize - size);
    k.resourceOffset = k.resourceLength = 0;
    return 1;
}

void clearContainer(DMC_DTCTCONTAINER &k) { std::memset(&k, 0, sizeof k); }

// Fills head, tail and their lengths, looking through a container to the document inside. Returns
// 0 when the file cannot be opened, yields no bytes, or has a data fork that cannot be read in
// full.
int getBuf(JzFileDetect *c) {
    DMC_DTCTFILE *f = c->info->access;
    if (!CommFileOpen(f)) return 0;
    CommFileSeek(f, 0, 2);
    long size = CommFileTell(f);
    CommFileSeek(f, 0, 0);
    // Sizes are kept in 32 bits: a failed tell becomes 0 and anything larger stops at 0x7FFFFFFF.
    c->fileSize = size < 0 ? 0 : size > 0x7FFFFFFFL ? 0x7FFFFFFF : int32_t(size);
    size_t got = CommFileRead(f, c->head, DTCT_BUFFER);
    if (got == 0) {
        CommFileClose(f);
        return 0;
    }
    c->bufferLength = int32_t(got);
    c->headLength = c->bufferLength < DTCT_HEAD ? c->bufferLength : DTCT_HEAD;
    bool failed = false;
    DMC_DTCTCONTAINER &k = c->info->container;
    // The first header that matches wins. From here on the lengths describe the wrapped document
    // and no longer the outer file.
    if (appleSingle(c) || appleDouble(c) || macBinary(c) || wangGDL(c)) {
        int32_t len = k.dataLength < 0 ? 0 : k.dataLength;
        c->bufferLength = len < DTCT_BUFFER ? len : DTCT_BUFFER;
        c->headLength = c->bufferLength < DTCT_HEAD ? c->bufferLength : DTCT_HEAD;
        if (k.kind != DMC_DTCT_APPLEDOUBLE && k.dataLength > 0) {
            // A fork outside the file reads nothing and fails.
            bool inside = k.dataOffset >= 0 && int64_t(k.dataOffset) + k.dataLength <= c->fileSize;
            // The fork may be shorter than the bytes already read, so the container's own bytes
            // are cleared before the head is filled again.
            std::memset(c->head, 0, sizeof c->head);
            if (!inside || CommFileSeek(f, k.dataOffset, 0) != 0 ||
                CommFileRead(f, c->head, size_t(c->bufferLength)) != size_t(c->bufferLength)) {
                failed = true;
                c->bufferLength = c->headLength = 0;
            }
        }
    }
    bool tailSet = false;
    // A short document takes its tail from the end of the head without another read. fileSize
    // becomes the document's length, which autoSGML relies on to limit its text.
    if (!failed && c->headLength >= 1 && c->headLength <= 1023) {
        c->fileSize = c->headLength;
        int32_t n = c->headLength <= DTCT_TAIL ? c->headLength : DTCT_TAIL;
        std::memcpy(c->tail, c->head + c->headLength - n, size_t(n));
        c->tailLength = n;
        tailSet = true;
    }
    if (!failed && !tailSet) {
        int32_t n = c->headLength < DTCT_TAIL ? c->headLength : DTCT_TAIL;
        // A container's document ends where its fork ends, not where the file does: 5000 bytes at
        // offset 128 end at 5128.
        int64_t end = k.kind ? int64_t(k.dataOffset) + k.dataLength : int64_t(c->fileSize);
        bool ok = end - n >= 0;
        if (ok) {
            // An object's fileSize is only the constant from CommFileTell, so its tail is sought
            // from the end of the stream.
            ok = f->mode == DMC_DTCT_OBJECT ? CommFileSeek(f, -n, 2) >= 0 : CommFileSeek(f, long(end - n), 0) == 0;
        }
        // A tail that cannot be read is no failure; tailLength stays 0 and autoWK, which needs 7
        // bytes, declines.
        if (ok && n > 0 && CommFileRead(f, c->tail, size_t(n)) == size_t(n)) c->tailLength = n;
    }
    CommFileClose(f);
    return failed ? 0 : 1;
}

// Returns null only when memory runs out. An unreadable file still gives a detector, marked by
// classCode -1. The access record is borrowed and must outlive the detector.
JzFileDetect *create(DMC_DTCTFILE *access) {
    JzFileDetect *c = static_cast<JzFileDetect *>(DMC_malloc(sizeof(JzFileDetect)));
    if (!c) return nullptr;
    JzFileInfo *info = static_cast<JzFileInfo *>(DMC_malloc(sizeof(JzFileInfo)));
    if (!info) {
        DMC_free(c);
        return nullptr;
    }
    // getBuf sets tailLength and container.kind only on success and relies on the zeros written
    // here.
    std::memset(c, 0, sizeof *c);
    std::memset(info, 0, sizeof *info);
    c->info = info;
    info->access = access;
    clearContainer(info->container);
    if (!getBuf(c)) info->classCode = -1;
    return c;
}

}  // namespace

JzFileDetect *JzFileDetectCreate(DMC_DTCTDESC *desc) { return create(desc->file); }
JzFileDetect *JzFileDetectCreateFor(DMC_DTCTFILE *access) { return create(access); }

// Frees what create allocated. The access record belongs to the caller and is left alone.
extern "C" __attribute__((visibility("default"))) void MyMemFree(JzFileDetect *c) {
    if (!c) return;
    if (c->info) DMC_free(c->info);
    DMC_free(c);
}

// An object needs no opening here; its stream is opened by the first CommFileRead.
int CommFileOpen(DMC_DTCTFILE *f) {
    if (f->mode == DMC_DTCT_OBJECT) return 1;
    if (f->mode != DMC_DTCT_FILE || !f->path) return 0;
    f->file = DMC_FileOpen(f->path, "rb");
    return f->file ? 1 : 0;
}

int CommFileClose(DMC_DTCTFILE *f) {
    if (f->mode == DMC_DTCT_FILE) {
        if (!f->file) return 0;
        DMC_FileClose(f->file);
        f->file = 0;
        return 1;
    }
    // Closing drops the stream but keeps the compound file, so a later CommFileRead opens
    // "Contents" anew.
    if (f->mode == DMC_DTCT_OBJECT) {
        if (f->stream) DMC_2OLEcloseStream(f->stream);
        f->stream = nullptr;
        return 1;
    }
    return 0;
}

long CommFileSeek(DMC_DTCTFILE *f, long offset, int origin) {
    if (f->mode == DMC_DTCT_FILE) return DMC_FileSeek(f->file, offset, origin);
    // Before the first read there is no stream, and the seek counts as done; getBuf seeks before
    // it reads.
    if (f->mode == DMC_DTCT_OBJECT) return f->stream ? DMC_2OLEseekStream(f->stream, int32_t(offset), origin) : 0;
    return 0;
}

size_t CommFileRead(DMC_DTCTFILE *f, void *buffer, size_t n) {
    if (f->mode == DMC_DTCT_FILE) return DMC_FileRead(buffer, 1, n, f->file);
    if (f->mode != DMC_DTCT_OBJECT) return 0;
    if (!f->stream && f->compound) f->stream = DMC_2OLEopenStream(f->compound, "Contents");
    // For an object the whole buffer is zeroed first, so it holds no old bytes after a short or
    // failed read.
    std::memset(buffer, 0, n);
    if (!f->stream) return 0;
    int32_t got = DMC_2OLEreadStream(f->stream, buffer, int32_t(n > 0x7FFFFFFF ? 0x7FFFFFFF : n));
    return got > 0 ? size_t(got) : 0;
}

long CommFileTell(DMC_DTCTFILE *f) {
    if (f->mode == DMC_DTCT_FILE) return DMC_FileTell(f->file);
    // A fixed value that lets getBuf go on, not the length of the stream.
    if (f->mode == DMC_DTCT_OBJECT) return DTCT_BUFFER;
    return 0;
}

namespace {

// DMC_2OLEopen takes a path, so the data fork is copied to a temporary file and opened there. On
// failure tempName stays set, and CommOLEOpen uses it to remove the file.
DMC_2OLEHANDLE *MBinOLEOpen(JzFileInfo *info) {
    DMC_DTCTCONTAINER &k = info->container;
    if (!DMC_ASC_tmpnam(k.tempName)) return nullptr;
    intptr_t out = DMC_FileOpen(k.tempName, "wb");
    if (!out) return nullptr;
    intptr_t in = DMC_FileOpen(info->access->path, "rb");
    if (!in) {
        DMC_FileClose(out);
        return nullptr;
    }
    bool ok = DMC_FileSeek(in, k.dataOffset, 0) == 0;
    unsigned char chunk[8192];
    int64_t left = k.dataLength;
    while (ok && left > 0) {
        // Copies at most 8192 bytes a round: 20000 bytes go as 8192, 8192 and 3616. A short read
        // or write ends the copy as failed.
        size_t n = size_t(left < int64_t(sizeof chunk) ? left : int64_t(sizeof chunk));
        ok = DMC_FileRead(chunk, 1, n, in) == n && DMC_FileWrite(chunk, 1, n, out) == n;
        left -= int64_t(n);
    }
    DMC_FileClose(in);
    // Buffered output may fail only when it is flushed at close, so this result counts too.
    if (DMC_FileClose(out) != 0) ok = false;
    return ok ? DMC_2OLEopen(k.tempName) : nullptr;
}

int MBinOLEClose(JzFileInfo *info) {
    DMC_DTCTCONTAINER &k = info->container;
    DMC_DTCTFILE *f = info->access;
    if (!f->compound || !k.tempName[0]) return 0;
    int rc = DMC_2OLEclose(f->compound);
    f->compound = nullptr;
    // The copy is removed after the compound file on it is closed, and the cleared name marks that
    // none is left.
    DMC_ASC_remove(k.tempName);
    k.tempName[0] = 0;
    return rc;
}

}  // namespace

// Pair each successful call with CommOLEClose, which also removes the temporary copy made for
// MacBinary.
DMC_2OLEHANDLE *CommOLEOpen(JzFileInfo *info) {
    DMC_DTCTFILE *f = info->access;
    if (f->mode == DMC_DTCT_OBJECT) return f->compound;
    if (f->mode != DMC_DTCT_FILE || !f->path) return nullptr;
    if (info->container.kind == DMC_DTCT_MACBINARY) {
        f->compound = MBinOLEOpen(info);
        if (!f->compound && info->container.tempName[0]) {
            DMC_ASC_remove(info->container.tempName);
            info->container.tempName[0] = 0;
        }
        return f->compound;
    }
    f->compound = DMC_2OLEopen(f->path);
    return f->compound;
}

int CommOLEClose(JzFileInfo *info) {
    DMC_DTCTFILE *f = info->access;
    // The compound file of an object belongs to the caller and stays open.
    if (f->mode == DMC_DTCT_OBJECT) return 1;
    if (f->mode != DMC_DTCT_FILE) return 0;
    if (info->container.kind == DMC_DTCT_MACBINARY) return MBinOLEClose(info);
    if (!f->compound) return 0;
    int rc = DMC_2OLEclose(f->compound);
    f->compound = nullptr;
    return rc;
}

// Bytes 01 02 03 04 give 0x04030201 when little is set and 0x01020304 otherwise. The casts come
// before the shifts because a byte of 0x80 or more shifted by 24 would overflow int.
uint32_t myGetLong(const unsigned char *p, int little) {
    if (little) return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
uint16_t myGetShort(const unsigned char *p, int little) {
    return little ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8);
}
uint32_t headLong(const JzFileDetect *c, long at, int little) {
    unsigned char b[4] = {uint8_t(B(c, at)), uint8_t(B(c, at + 1)), uint8_t(B(c, at + 2)), uint8_t(B(c, at + 3))};
    return myGetLong(b, little);
}
uint16_t headShort(const JzFileDetect *c, long at, int little) {
    unsigned char b[2] = {uint8_t(B(c, at)), uint8_t(B(c, at + 1))};
    return myGetShort(b, little);
}
// At the end it returns -1 without moving, so further calls return -1 too. Detectors can therefore
// draw several bytes and test them afterwards.
int GetNext(JzFileDetect *c) {
    if (c->readPosition < 0 || c->readPosition >= c->bufferLength) return -1;
    return c->head[c->readPosition++];
}
// Changes ASCII letters only, whatever the locale; bytes of 0x80 and above pass unchanged.
int adUpper(int ch) { return ch >= 'a' && ch <= 'z' ? ch - 32 : ch; }
// Only other is folded, so text must be in upper case already. It does not stop at a terminator;
// both strings must hold n bytes.
int adUpperCaseCmp(const char *text, const char *other, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int d = int(uint8_t(text[i])) - adUpper(uint8_t(other[i]));
        if (d) return d;
    }
    return 0;
}
// Returns the offset of the first match, or -1, also for an empty pattern. With n 10 and m 6 it
// tries offsets 0 to 4.
long t_search(const unsigned char *buffer, long n, const unsigned char *pattern, long m) {
    if (m <= 0 || n < m) return -1;
    for (long i = 0; i + m <= n; ++i)
        if (std::memcmp(buffer + i, pattern, size_t(m)) == 0) return i;
    return -1;
}
bool endsWithNoCase(const char *path, const char *suffix, size_t minLength) {
    if (!path) return false;
    size_t n = std::strlen(path), m = std::strlen(suffix);
    if (n < minLength || n < m) return false;
    for (size_t i = 0; i < m; ++i)
        if (adUpper(uint8_t(path[n - m + i])) != adUpper(uint8_t(suffix[i]))) return false;
    return true;
}
// The minimum lengths ask for at least one character before the dot, so a bare ".HTM" does not
// count.
int htmlPath(const char *path) { return endsWithNoCase(path, ".HTM", 5) || endsWithNoCase(path, ".HTML", 6); }
