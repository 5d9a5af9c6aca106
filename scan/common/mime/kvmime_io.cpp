// Buffered reading, line reading and writing, header helpers.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "kvmime.h"
#include "kvmime_sys.h"

// Both tables are all zero until kvEnsureTables has filled them, so code that maps through them
// calls it first; an unfilled table would turn each byte into NUL.
unsigned char ATE[256];
unsigned char ETA[256];
static bool g_tablesBuilt = false;

// Lets NUL, tab, LF, CR, escape and printable ASCII through unchanged; each other byte becomes
// 0xFF. Mapped text keeps its length, and no NUL appears that was not there before.
void initATE() {
    for (int i = 0; i < 256; ++i) {
        bool keep = i == 0 || i == 9 || i == 10 || i == 13 || i == 27 || (i >= 32 && i <= 126);
        ATE[i] = keep ? static_cast<unsigned char>(i) : 0xFF;
    }
}

void initETA() {
    for (int i = 0; i < 256; ++i) ETA[i] = 0xFF;
    ETA[0] = 0;
}

void kvEnsureTables() {
    if (!g_tablesBuilt) {
        initATE();
        initETA();
        g_tablesBuilt = true;
    }
}

// bufPos is the file offset of buffer[0], so it must grow by the old valid count before that count
// is replaced. At end of file valid becomes 0, and further calls leave the position where it is.
static bool fillFB(VX_FB* fb) {
    fb->bufPos += fb->valid;
    fb->index = 0;
    fb->valid = static_cast<int32_t>(fread(fb->buffer, 1, sizeof fb->buffer, fb->fp));
    return fb->valid > 0;
}

VX_FB* vx_OpenFB(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    auto* fb = static_cast<VX_FB*>(calloc(1, sizeof(VX_FB)));
    if (!fb) return nullptr;
    fb->fp = fopen(path, mode);
    if (!fb->fp) {
        free(fb);
        return nullptr;
    }
    // Has to stand before the first read: setvbuf may only be used on a stream that nothing was
    // read from yet.
    setvbuf(fb->fp, nullptr, _IOFBF, 1 << 16);  // fewer reads of large mails
    long pos = ftell(fb->fp);
    if (pos < 0) {
        fclose(fb->fp);
        free(fb);
        return nullptr;
    }
    fb->bufPos = pos;
    fb->valid = static_cast<int32_t>(fread(fb->buffer, 1, sizeof fb->buffer, fb->fp));
    // Nothing read without end of file is a read error; an empty file opens normally.
    if (fb->valid == 0 && !feof(fb->fp)) {
        fclose(fb->fp);
        free(fb);
        return nullptr;
    }
    return fb;
}

// Offset of the next unread byte. The FILE is already ahead by the buffered block, so ftell on it
// would name a later place.
long vx_ftell(VX_FB* fb) { return fb ? fb->bufPos + fb->index : -1; }

int vx_fseek(VX_FB* fb, long offset, int whence) {
    if (!fb) return -1;
    int r = fseek(fb->fp, offset, whence);
    if (offset == 0) clearerr(fb->fp);
    long pos = ftell(fb->fp);
    // The buffered bytes belong to the old place, so the block is dropped and read again at the
    // new offset.
    fb->bufPos = pos < 0 ? 0 : pos;
    fb->index = 0;
    fb->valid = static_cast<int32_t>(fread(fb->buffer, 1, sizeof fb->buffer, fb->fp));
    return r;
}

void vx_CloseFB(VX_FB* fb) {
    if (!fb) return;
    if (fb->fp) fclose(fb->fp);
    free(fb);
}

static inline int fbGet(VX_FB* fb) {
    if (fb->index >= fb->valid && !fillFB(fb)) return EOF;
    return fb->buffer[fb->index++];
}

// May refill the buffer and set index to 0; a following fbGet still returns the byte peeked at,
// even when CR and LF lie in different blocks.
static inline int fbPeek(VX_FB* fb) {
    if (fb->index >= fb->valid && !fillFB(fb)) return EOF;
    return fb->buffer[fb->index];
}

// Reads one line and turns LF, CR or CRLF into a single "\n". With size 4096 it takes up to 4094
// bytes; a longer line comes back in pieces, and a piece without "\n" was cut or is the last of
// the file. Null means that no byte could be read.
char* fgets_Ascii(char* line, int size, VX_FB* fb, const char*, const char*, int) {
    if (!line || size < 2 || !fb) return nullptr;
    line[0] = 0;
    int n = 0;
    bool eol = false;
    bool any = false;
    while (n < size - 2) {  // room for "\n" and NUL
        if (fb->index >= fb->valid && !fillFB(fb)) break;
        any = true;
        // copy the run up to the next line end in one go
        const unsigned char* b = fb->buffer + fb->index;
        int avail = fb->valid - fb->index;
        int room = size - 2 - n;
        int lim = avail < room ? avail : room;
        int k = 0;
        while (k < lim && b[k] != '\n' && b[k] != '\r') ++k;
        memcpy(line + n, b, static_cast<size_t>(k));
        n += k;
        fb->index += k;
        // Either the block or the room in line is used up; the loop head decides between a refill
        // and the end.
        if (k == lim) continue;
        int c = fb->buffer[fb->index++];
        if (c == '\r' && fbPeek(fb) == '\n') fbGet(fb);
        eol = true;
        break;
    }
    if (!any) return nullptr;
    line[n] = 0;
    // An embedded NUL ends the text as a C string; the position still counts the bytes.
    if (eol) {
        size_t len = strlen(line);
        line[len] = '\n';
        line[len + 1] = 0;
    }
    return line;
}

char* fgets_Ascii_to_EBCDIC(char* line, int size, VX_FB* fb, const char* a, const char* b,
                            int c) {
    kvEnsureTables();
    char* r = fgets_Ascii(line, size, fb, a, b, c);
    if (!r) return nullptr;
    for (char* p = line; *p; ++p) *p = static_cast<char>(ATE[static_cast<unsigned char>(*p)]);
    return r;
}

// Writes each LF as CRLF and other bytes as they are. ferror is sticky, so an earlier failed write
// on fp also gives -1.
int fputs_Ascii(const char* text, FILE* fp) {
    if (!text || !fp) return -1;
    const char* s = text;
    while (*s) {
        const char* nl = strchr(s, '\n');
        size_t len = nl ? static_cast<size_t>(nl - s) : strlen(s);
        if (len) fwrite(s, 1, len, fp);
        if (!nl) break;
        fwrite("\r\n", 1, 2, fp);
        s = nl + 1;
    }
    return ferror(fp) ? -1 : 0;
}

int fputsNewLine(FILE* fp) {
    if (!fp) return -1;
    fwrite("\r\n", 1, 2, fp);
    return ferror(fp) ? -1 : 0;
}

int fputs_EBCDIC_to_Ascii(const char* text, FILE* fp) {
    if (!text || !fp) return -1;
    kvEnsureTables();
    std::string s(text);
    for (auto& ch : s) ch = static_cast<char>(ETA[static_cast<unsigned char>(ch)]);
    return fputs_Ascii(s.c_str(), fp);
}

int ConAsciiToEbcdic(const char* text, char* out, int size) {
    if (!out || size <= 0) return 0;
    kvEnsureTables();
    int n = 0;
    if (text)
        for (; text[n] && n < size - 1; ++n)
            out[n] = static_cast<char>(ATE[static_cast<unsigned char>(text[n])]);
    out[n] = 0;
    return n;
}

// Copies line without its parenthesised comments, which may nest: "a (b (c)) d" becomes "a  d".
// Parentheses inside quotes stay, and a backslash pair outside a comment is kept whole. If the
// parentheses do not balance, the line is copied unchanged, so that no parameter is lost. The
// result is in out; the return value is 0 either way.
int parseComments(const char* line, char* out, int size) {
    if (!out || size <= 0) return 0;
    out[0] = 0;
    if (!line) return 0;
    std::string r;
    int depth = 0;
    bool quoted = false;
    bool balanced = true;
    for (const char* p = line; *p; ++p) {
        char c = *p;
        if (c == '\\' && p[1]) {
            if (depth == 0) {
                r += c;
                r += p[1];
            }
            ++p;
            continue;
        }
        if (c == '"' && depth == 0) {
            quoted = !quoted;
            r += c;
            continue;
        }
        if (!quoted && c == '(') {
            ++depth;
            continue;
        }
        if (!quoted && c == ')') {
            if (depth == 0) {
                balanced = false;
                break;
            }
            --depth;
            continue;
        }
        if (depth == 0) r += c;
    }
    if (depth != 0) balanced = false;
    // The conditional yields a temporary string, which this const reference keeps alive to the end
    // of the function.
    const std::string& src = balanced ? r : std::string(line);
    size_t n = src.size() < static_cast<size_t>(size - 1) ? src.size() : static_cast<size_t>(size - 1);
    memcpy(out, src.data(), n);
    out[n] = 0;
    return 0;
}

// Searches text but returns the matching place in base, so both must be aligned byte for byte,
// such as a lowercased copy and its source.
const char* strstr_RelPtr(const char* text, const char* pattern, const char* base) {
    if (!text || !pattern || !base) return nullptr;
    const char* f = strstr(text, pattern);
    return f ? base + (f - text) : nullptr;
}

const char* strstr_i_RelPtr(const char* text, const char* pattern, const char* base) {
    if (!text || !pattern || !base) return nullptr;
    if (strlen(text) >= 4096 || strlen(pattern) >= 4096) return nullptr;
    const char* f = strcasestr(text, pattern);
    return f ? base + (f - text) : nullptr;
}
