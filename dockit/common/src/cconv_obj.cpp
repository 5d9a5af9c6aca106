// Engine records (arrays, charsets, basic sets, ranges, word records), the
// byte-order and path helpers, and the inert page store.
#include "dxcomm/cconv_engine.h"

#include <cstring>

extern "C" {

cconvArray *initArray(void) {
    auto *a = static_cast<cconvArray *>(DMC_calloc(1, sizeof(cconvArray)));
    return a;
}

// Frees the pointer array but not the items; whoever owns them must release them first, as
// termLimitArray does.
int termArray(cconvArray *a) {
    if (!a) return 0;
    DMC_free(a->items);
    DMC_free(a);
    return 0;
}

// A null array counts as empty, which lets the search loops here run without a null check.
uint16_t sizeArray(const cconvArray *a) { return a ? a->count : 0; }

// The pointer array is kept at the power of two at or above the count, so
// that adding one item copies the pointers only when that size is reached.
static uint32_t capacityFor(uint32_t count) {
    // Examples: 5 gives 8, 8 gives 8, 0 gives 0.
    uint32_t c = 1;
    while (c < count) c <<= 1;
    return count ? c : 0;
}

// Returns the new count, or 0 when nothing was added; the array is then unchanged. Null items are
// refused.
int addArray(cconvArray *a, void *item) {
    if (!a || !item || a->count >= CCONV_ARRAY_MAX) return 0;
    // The capacity is not stored but worked out from the count: the buffer may be full exactly
    // when the count is a power of two. At count 4 a buffer for 8 is made; at 5, 6 and 7 the item
    // just goes in.
    if (a->count == 0 || capacityFor(a->count) == a->count) {
        auto **items = static_cast<void **>(DMC_malloc(capacityFor(a->count + 1u) * sizeof(void *)));
        if (!items) return 0;
        // The old buffer is released only after the copy, so a failed allocation above loses
        // nothing.
        if (a->count) std::memcpy(items, a->items, a->count * sizeof(void *));
        DMC_free(a->items);
        a->items = items;
    }
    a->items[a->count] = item;
    a->count = static_cast<uint16_t>(a->count + 1);
    return a->count;
}

// Closes the gap and keeps the order; the removed item is not freed. The buffer never shrinks
// below what capacityFor gives for the new count, so the growth test in addArray stays valid.
int delArray(cconvArray *a, int index) {
    if (!a || index < 0 || index >= a->count) return 0;
    if (a->count == 1) {
        DMC_free(a->items);
        a->items = nullptr;
        a->count = 0;
        return 1;
    }
    std::memmove(a->items + index, a->items + index + 1, (a->count - index - 1u) * sizeof(void *));
    a->count = static_cast<uint16_t>(a->count - 1);
    return 1;
}

void *getArray(const cconvArray *a, int index) {
    if (!a || index < 0 || index >= a->count) return nullptr;
    return a->items[index];
}

cconvGroup *initGroup(const char *name, const char *encoder, const char *decoder) {
    auto *g = static_cast<cconvGroup *>(DMC_calloc(1, sizeof(cconvGroup)));
    if (!g) return nullptr;
    // The lengths must be checked before the copies below, because byteCpy has no limit. A null
    // name counts as length 0 and is stored as an empty string.
    if (byteLen(name) >= CCONV_NAME_LEN || byteLen(encoder) >= CCONV_NAME_LEN ||
        byteLen(decoder) >= CCONV_NAME_LEN) {
        DMC_free(g);
        return nullptr;
    }
    byteCpy(g->name, name ? name : "");
    byteCpy(g->encoder, encoder ? encoder : "");
    byteCpy(g->decoder, decoder ? decoder : "");
    g->number = TheCreateNo(g->name);
    g->members = initArray();
    g->seqTables = initArray();
    // Either array may be the one that failed; termArray accepts null, so both can be passed to
    // it.
    if (!g->members || !g->seqTables) {
        termArray(g->members);
        termArray(g->seqTables);
        DMC_free(g);
        return nullptr;
    }
    return g;
}

// Releases the member list but not the basic sets in it, which addNameArray takes from TheBasicNo
// and which may be shared between groups. Each entry of seqTables is itself an array of tables and
// goes with its tables.
int termGroup(cconvGroup *g) {
    if (!g) return 0;
    termArray(g->members);
    for (int i = 0; i < sizeArray(g->seqTables); ++i)
        termTableArray(static_cast<cconvArray *>(getArray(g->seqTables, i)));
    termArray(g->seqTables);
    DMC_free(g);
    return 0;
}

cconvGroup *findGroupArray(const cconvArray *list, uint32_t number) {
    for (int i = 0; i < sizeArray(list); ++i) {
        auto *g = static_cast<cconvGroup *>(list->items[i]);
        if (g && g->number == number) return g;
    }
    return nullptr;
}

// Asks the tables in list order and stops at the first non-zero code, so earlier tables take
// precedence. On a 0 return neither output has been written.
int dstDsTableArray(cconvArray *tables, uint32_t ucs, uint32_t *code, uint16_t *length) {
    for (int i = 0; i < sizeArray(tables); ++i) {
        auto *t = static_cast<cconvTable *>(tables->items[i]);
        if (!t) continue;
        loadTableFile(nullptr, t);
        // The acquire read must come before getTable: only a table seen as loaded may be searched.
        // One that could not be loaded is passed over.
        if (!__atomic_load_n(&t->loaded, __ATOMIC_ACQUIRE)) continue;
        uint32_t v = 0;
        if (getTable(t, ucs, &v) && v) {
            *code = v;
            *length = t->width;
            return 1;
        }
    }
    return 0;
}

cconvBasic *initBasic(const char *name, uint16_t kind, uint16_t byteCount) {
    // Checked before anything is allocated: the name must fit its buffer with the terminator, and
    // a code is one to four bytes wide.
    if (byteLen(name) >= CCONV_NAME_LEN || byteCount < 1 || byteCount > 4) return nullptr;
    auto *b = static_cast<cconvBasic *>(DMC_calloc(1, sizeof(cconvBasic)));
    if (!b) return nullptr;
    byteCpy(b->name, name ? name : "");
    b->number = TheCreateNo(b->name);
    b->kind = kind;
    b->byteCount = byteCount;
    b->ranges = initLimitArray();
    // The two directions differ in width: Unicode values take 4 bytes, codes take the set's own
    // byteCount.
    b->toUcs = initTable(4, 1);
    b->toCode = initTable(byteCount, 0);
    if (!b->ranges || !b->toUcs || !b->toCode) {
        termBasic(b);
        return nullptr;
    }
    return b;
}

int termBasic(cconvBasic *b) {
    if (!b) return 0;
    termLimitArray(b->ranges);
    termTable(b->toUcs);
    termTable(b->toCode);
    DMC_free(b);
    return 0;
}

cconvBasic *findBasicArray(const cconvArray *list, uint32_t number) {
    for (int i = 0; i < sizeArray(list); ++i) {
        auto *b = static_cast<cconvBasic *>(list->items[i]);
        if (b && b->number == number) return b;
    }
    return nullptr;
}

// The two tables of a set are loaded by one call, so both flags are tested. The atomic reads let
// conversions skip loadTableFile once both are ready.
static inline bool bothLoaded(const cconvBasic *b) {
    return __atomic_load_n(&b->toUcs->loaded, __ATOMIC_ACQUIRE) && __atomic_load_n(&b->toCode->loaded, __ATOMIC_ACQUIRE);
}

// A set whose table has no file maps every code to itself.
int srcBasicTable(cconvBasic *b, uint32_t code, uint32_t *ucs) {
    cconvTable *t = b->toUcs;
    if (!t->fileName[0]) {
        *ucs = code;
        return 1;
    }
    if (!bothLoaded(b)) loadTableFile(b->toUcs, b->toCode);
    uint32_t v = 0;
    // A code without an entry leaves *ucs as the caller set it, and the result is still 1. Callers
    // must preset the value to detect this, as lookup does with 0.
    if (getTable(t, code, &v)) *ucs = v;
    return 1;
}

int dstBasicTable(cconvBasic *b, uint32_t ucs, uint32_t *code) {
    cconvTable *t = b->toCode;
    if (!t->fileName[0]) {
        *code = ucs;
        return 1;
    }
    if (!bothLoaded(b)) loadTableFile(b->toUcs, b->toCode);
    uint32_t v = 0;
    // Same rule as in srcBasicTable: with no entry *code keeps the caller's value and 1 is
    // returned.
    if (getTable(t, ucs, &v)) *code = v;
    return 1;
}

// Both ends belong to the range, as findLimitArray tests them.
cconvLimit *initLimit(uint32_t first, uint32_t last) {
    auto *l = static_cast<cconvLimit *>(DMC_malloc(sizeof(cconvLimit)));
    if (!l) return nullptr;
    l->first = first;
    l->last = last;
    return l;
}

int termLimit(cconvLimit *l) {
    DMC_free(l);
    return 0;
}

cconvRangeList *initLimitArray(void) {
    auto *r = static_cast<cconvRangeList *>(DMC_calloc(1, sizeof(cconvRangeList)));
    if (!r) return nullptr;
    r->items = initArray();
    if (!r->items) {
        DMC_free(r);
        return nullptr;
    }
    return r;
}

int termLimitArray(cconvRangeList *r) {
    if (!r) return 0;
    // The list owns its ranges, so they are freed before the array that points to them.
    for (int i = 0; i < sizeArray(r->items); ++i) termLimit(static_cast<cconvLimit *>(r->items->items[i]));
    termArray(r->items);
    DMC_free(r);
    return 0;
}

// On success the list takes over l and termLimitArray will free it; on 0 it still belongs to the
// caller.
int addLimitArray(cconvRangeList *r, cconvLimit *l) {
    if (!r || !l || !addArray(r->items, l)) return 0;
    // The first range must set both bounds outright. Compared with the zero from calloc, lowest
    // would stay 0 for good. After 0x40-0x7E and 0x80-0xFC the bounds are 0x40 and 0xFC.
    if (r->items->count == 1) {
        r->lowest = l->first;
        r->highest = l->last;
    } else {
        if (l->first < r->lowest) r->lowest = l->first;
        if (l->last > r->highest) r->highest = l->last;
    }
    return 1;
}

cconvLimit *findLimitArray(const cconvRangeList *r, uint32_t code) {
    // The overall bounds turn away most outside codes without a scan. They do not prove a match:
    // 0x7F lies within the bounds 0x40 to 0xFC yet in neither range of that example.
    if (!r || code < r->lowest || code > r->highest) return nullptr;
    for (int i = 0; i < sizeArray(r->items); ++i) {
        auto *l = static_cast<cconvLimit *>(r->items->items[i]);
        if (l->first <= code && code <= l->last) return l;
    }
    return nullptr;
}

// Stores the registered set itself, not a copy. Returns 0 when the number is not registered or the
// array takes no more.
int addNameArray(cconvArray *members, uint32_t number) {
    cconvBasic *b = TheBasicNo(number);
    return b && addArray(members, b) ? 1 : 0;
}

cconvRW *initRW(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    auto *rw = static_cast<cconvRW *>(DMC_malloc(sizeof(cconvRW)));
    if (!rw) return nullptr;
    rw->words[0] = a;
    rw->words[1] = b;
    rw->words[2] = c;
    rw->words[3] = d;
    return rw;
}

int termRW(cconvRW *rw) {
    DMC_free(rw);
    return 0;
}

cconvRW *findRWArray(const cconvArray *list, uint32_t key) {
    for (int i = 0; i < sizeArray(list); ++i) {
        auto *rw = static_cast<cconvRW *>(list->items[i]);
        // The first word serves as the key; the first record in list order wins if a key occurs
        // twice.
        if (rw && rw->words[0] == key) return rw;
    }
    return nullptr;
}

// A size of 0 still asks for one byte, so a null result means that the allocation failed.
void *initStruct(uint16_t size) { return DMC_calloc(1, size ? size : 1); }

int termStruct(void *p) {
    DMC_free(p);
    return 0;
}

static int hexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads hexadecimal, not decimal: "10" gives 16. Stops at the first character that is no hex
// digit, and takes no prefix, so "0x1F" gives 0. Beyond eight digits the earliest ones are shifted
// out.
uint32_t xatoi(const char *s) {
    if (!s) return 0;
    while (*s == ' ' || *s == '\t') ++s;
    uint32_t v = 0;
    for (int d; (d = hexDigit(static_cast<unsigned char>(*s))) >= 0; ++s) v = (v << 4) | static_cast<uint32_t>(d);
    return v;
}

// Digits come out lowest first into tmp and are then reversed. out needs room for 9 bytes: eight
// digits and the terminator.
char *itoHex(uint32_t value, char *out) {
    char tmp[12];
    int n = 0;
    while (value) {
        tmp[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    }
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return out;
}

// Works like itoHex; out needs 11 bytes, as a 32-bit value has up to ten decimal digits.
char *itoDec(uint32_t value, char *out) {
    char tmp[12];
    int n = 0;
    while (value) {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = '\0';
    return out;
}

size_t byteLen(const char *s) { return s ? std::strlen(s) : 0; }

// No length limit: the caller must know that src fits, as initGroup and initBasic check
// beforehand.
char *byteCpy(char *dst, const char *src) { return std::strcpy(dst, src ? src : ""); }

// Returns 1 for equal strings, the reverse of strcmp; a null on either side is never equal, not
// even to another null.
int byteCmp(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

char *byteLow(char *s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
    return s;
}

uint32_t *ASCIItoUCS4(const char *bytes, size_t n) {
    auto *u = static_cast<uint32_t *>(DMC_malloc((n + 1) * sizeof(uint32_t)));
    if (!u) return nullptr;
    // The cast to unsigned stops sign extension: byte 0xE9 becomes 0xE9, not 0xFFFFFFE9.
    for (size_t i = 0; i < n; ++i) u[i] = static_cast<unsigned char>(bytes[i]);
    u[n] = 0;
    return u;
}

char *UCS4toASCII(const uint32_t *units, size_t n) {
    auto *s = static_cast<char *>(DMC_malloc(n + 1));
    if (!s) return nullptr;
    // Keeps the low eight bits only, so a value such as 0x3042 becomes 0x42; meant for units below
    // 0x100.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(units[i] & 0xFF);
    s[n] = '\0';
    return s;
}

// Returns the last position of c, or null when it does not occur. The loop ends before the
// terminator, so searching for 0 finds nothing.
const char *_right(const char *s, int c) {
    const char *last = nullptr;
    if (!s) return nullptr;
    for (; *s; ++s)
        if (*s == static_cast<char>(c)) last = s;
    return last;
}

// Copies n bytes into a 260-byte part; a part that would not fit stays empty.
static void setPart(char *part, const char *from, size_t n) {
    if (n >= CCONV_NAME_LEN) return;
    std::memcpy(part, from, n);
    part[n] = '\0';
}

// Example: "C:\data\a.tbl" gives root "C:", dir "\data\", base "a" and ext ".tbl". The directory
// keeps its last separator and the extension its dot.
void splitPath(const char *path, cconvPathParts *parts) {
    std::memset(parts, 0, sizeof(*parts));
    if (!path) return;
    // One backslash anywhere makes the backslash the separator for the whole path; a forward slash
    // is then an ordinary character.
    char sep = std::strchr(path, '\\') ? '\\' : '/';
    const char *p = path;
    if (p[0] == sep) {
        setPart(parts->root, p, 1);
        p += 1;
    } else if (p[0] && p[1] == ':') {
        setPart(parts->root, p, 2);
        p += 2;
    }
    const char *lastSep = _right(p, sep);
    if (lastSep) {
        setPart(parts->dir, p, static_cast<size_t>(lastSep - p + 1));
        p = lastSep + 1;
    }
    // The search starts at the second character, so a leading dot does not split the name, and the
    // test of p[0] keeps p + 1 inside the string. With several dots the last one counts: "a.b.c"
    // splits into "a.b" and ".c".
    const char *dot = p[0] ? _right(p + 1, '.') : nullptr;
    if (dot) {
        setPart(parts->base, p, static_cast<size_t>(dot - p));
        p = dot;
    }
    setPart(parts->ext, p, std::strlen(p));
}

// Adds no separators, because splitPath leaves them in the parts. path must have room for all four
// parts together.
char *mergePath(char *path, const cconvPathParts *parts) {
    path[0] = '\0';
    std::strcat(path, parts->root);
    std::strcat(path, parts->dir);
    std::strcat(path, parts->base);
    std::strcat(path, parts->ext);
    return path;
}

int openDir(const char *pattern, cconvDirRecord *d) {
    std::memset(d, 0, sizeof(*d));
    // Keeps the root and directory of the pattern, which readDir does not touch, so after each
    // entry the parts describe its full path for mergePath.
    splitPath(pattern, &d->parts);
    if (!DMC_ASC_opendir(pattern, &d->dir)) return 0;
    d->open = 1;
    return 1;
}

int readDir(cconvDirRecord *d) {
    if (!d->open) return 0;
    DMC_ASCDIRENT entry;
    if (!DMC_ASC_readdir(&d->dir, &entry)) return 0;
    // A separate record is needed because splitPath clears the one it fills, which would wipe the
    // root and directory in d.
    cconvPathParts p;
    splitPath(entry.name, &p);
    byteCpy(d->parts.base, p.base);
    byteCpy(d->parts.ext, p.ext);
    return 1;
}

void closeDir(cconvDirRecord *d) {
    // The flag makes a second close, or a close after a failed openDir, do nothing.
    if (d->open) DMC_ASC_closedir(&d->dir);
    d->open = 0;
}

// Highest byte first: 12 34 gives 0x1234. With n above 4 the leading bytes are shifted out.
uint32_t getMem(const unsigned char *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Fills from the last byte back, so 0x1234 in three bytes is 00 12 34; if n is too small the high
// bytes are lost.
void putMem(unsigned char *p, uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

uint32_t getEndian(int bigEndian, const unsigned char *p, int n) {
    if (bigEndian) return getMem(p, n);
    uint32_t v = 0;
    // Little-endian: the last byte is the highest, so the bytes are taken from the end.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void putEndian(int bigEndian, unsigned char *p, uint32_t value, int n) {
    if (bigEndian) {
        putMem(p, value, n);
        return;
    }
    for (int i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>(value);
        value >>= 8;
    }
}

// The process keeps no work file, so the paged store moves nothing.
int getFile(uint32_t, uint32_t *, int) { return 0; }
int putFile(uint32_t, uint32_t, int) { return 0; }

}  // extern "C"
