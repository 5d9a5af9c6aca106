// The mail container: open, list, extract, replace, delete and assemble parts.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_WIDE_STOPS 1
#endif

#include "kvmime.h"
#include "kvmime_internal.h"
#include "kvmime_sys.h"

namespace {

char g_tempDir[256] = "";
unsigned g_tempCounter = 0;

}  // namespace

// ------------------------------------------------------------------ temporary files

int setKVTempDir(int, const char* dir) {
    if (!dir) return -1;
    size_t len = strlen(dir);
    if (len >= 256) len = 254;
    memcpy(g_tempDir, dir, len);
    g_tempDir[len] = 0;
    // Part files hold mail contents: keep a directory we create to ourselves.
    if (g_tempDir[0] && mkdir(g_tempDir, 0700) != 0 && errno != EEXIST)
        kvmDebug("setKVTempDir: cannot create %s (errno %d)", g_tempDir, errno);
    return 0;
}

int getKVTempFileName(char* buffer, int size) {
    if (!buffer || size <= 0) {
        kvmDebug("Null pointer for filename");
        return 0;
    }
    const char* dir = g_tempDir[0] ? g_tempDir : ".";
    size_t dl = strlen(dir);
    bool hasSep = dl && (dir[dl - 1] == '/' || dir[dl - 1] == '\\');
    char name[512];
    int len = snprintf(name, sizeof name, "%s%s%s%08x%08x", dir, hasSep ? "" : "/", "KIVO",
                       kvmProcessId(), g_tempCounter++);
    if (len < 0 || len >= size) {
        kvmDebug("Buffer too small %d %d", size, len);
        return 0;
    }
    memcpy(buffer, name, static_cast<size_t>(len) + 1);
    return 1;
}

FILE* kvCreateTempFile(char* path, size_t size) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!getKVTempFileName(path, static_cast<int>(size))) return nullptr;
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            FILE* f = fdopen(fd, "wb");
            if (!f) {
                close(fd);
                unlink(path);
            } else {
                setvbuf(f, nullptr, _IOFBF, 1 << 16);
            }
            return f;
        }
        if (errno != EEXIST) {
            kvmDebug("cannot create temporary file %s (errno %d)", path, errno);
            return nullptr;
        }
    }
    return nullptr;
}

void KIVO_SMIME_LIB_Init() {}

void kvFreeBoundaries(KV_MAILFILE* h) {
    while (h->boundaryList) {
        auto* next = h->boundaryList->next;
        delete h->boundaryList;
        h->boundaryList = next;
    }
}

// ------------------------------------------------------------------ the mail test

namespace {

bool beginsNoCase(const char* s, const char* p) { return strncasecmp(s, p, strlen(p)) == 0; }

// A header line naming an encoding the part must be decoded from: taken as
// plain text, its content would be scanned still encoded.
bool encodedHeader(const std::string& s) {
    if (!beginsNoCase(s.c_str(), "content-transfer-encoding:")) return false;
    const char* v = s.c_str() + strlen("content-transfer-encoding:");
    while (*v == ' ' || *v == '\t') ++v;
    return beginsNoCase(v, "base64") || beginsNoCase(v, "quoted-printable");
}

// A line of a header as mail programs read one: a continuation, or a field
// name and a colon, whatever the value holds and however long it is.
bool readsAsHeaderLine(const std::string& s) {
    if (s[0] == ' ' || s[0] == '\t') return true;
    size_t colon = s.find(':');
    if (colon == 0 || colon == std::string::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        if (static_cast<unsigned char>(s[i]) <= 32 || static_cast<unsigned char>(s[i]) >= 127) return false;
    return true;
}

struct LineSource {
    VX_FB* fb = nullptr;
    const unsigned char* buf = nullptr;
    long len = 0;
    long pos = 0;
    bool bad = false;  // a forbidden byte ended the test
    int nonAscii = 0;

    // One line ending in "\n" (when it had an end); false at the end of the data.
    bool next(std::string& line, bool tail) {
        line.clear();
        if (fb) {
            char tmp[4096];
            if (!fgets_Ascii_to_EBCDIC(tmp, sizeof tmp, fb)) return false;
            line = tmp;
            return !line.empty();
        }
        while (pos < len && line.size() < 4094) {
            unsigned char c = buf[pos++];
            if (c >= 0x7F) {
                if (tail) {
                    bad = true;
                    return false;
                }
                ++nonAscii;
                continue;
            }
            if (ATE[c] == 0xFF) {
                bad = true;
                return false;
            }
            if (c == '\r') {
                if (pos < len && buf[pos] == '\n') ++pos;
                line += '\n';
                break;
            }
            line += static_cast<char>(c);
            if (c == '\n') break;
        }
        return !line.empty();
    }
};

std::string firstToken(const std::string& s, const char* seps, size_t* after = nullptr) {
    size_t b = s.find_first_not_of(seps);
    if (b == std::string::npos) {
        if (after) *after = s.size();
        return "";
    }
    size_t e = s.find_first_of(seps, b);
    if (after) *after = e == std::string::npos ? s.size() : e;
    return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool headerLineFails(const std::string& s, bool firstLine) {
    bool blank = !s.empty() && (s[0] == ' ' || s[0] == '\t');
    size_t colon = s.find(':');
    if (s.size() > 999) return true;
    if (firstLine && colon == std::string::npos) return true;
    if (!s.empty() && s[0] == ':') return true;
    if (firstLine && blank) return true;
    if (colon == std::string::npos && !blank) return true;
    if (!blank && colon != std::string::npos) {
        if (colon > 77) return true;
        std::string name = s.substr(0, colon);
        if (name.find_first_of(" \t") != std::string::npos) return true;
    }
    if (s.find('\xff') != std::string::npos) return true;
    return false;
}

// After the header lines only the markers can change the answer of a file:
// the rest is read in large blocks and only lines that can hold a marker are
// looked at. Lines are cut as fgets_Ascii cuts them (pieces of at most 4094
// bytes; LF, CR or CR LF ends one; a NUL ends its text; an empty piece
// without a line end ends the read), so the answer is the line loop's.
// Returns 1 (a marker), 0 (none) or -1 (the file could not be mapped).
constexpr size_t kPiece = 4094;
const char kBinHexMarker[] = "(This file must be converted with BinHex 4.0)";

bool contentTypeFound(const std::string& line) {
    size_t after = 0;
    std::string t1 = firstToken(line, " ;\t\r\n", &after);
    if (strcasecmp(t1.c_str(), "Content-type:") != 0) return false;
    std::string t2 = firstToken(line.substr(after), " ;\t\r\n");
    for (const char* v : {"application/octet-stream", "multipart/mixed", "multipart/alternative", "message/partial"})
        if (strcasecmp(t2.c_str(), v) == 0) return true;
    return false;
}

#if defined(KV_WIDE_STOPS)
// nextStop 32 bytes at a time, where the processor has the wider
// instructions (asked once, at start).
__attribute__((target("avx2"))) size_t nextStopWide(const unsigned char* d, size_t i, size_t to) {
    const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'), paren = _mm256_set1_epi8('(');
    for (; i + 32 <= to; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)),
                                      _mm256_cmpeq_epi8(v, paren));
        if (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hit))) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    for (; i < to; ++i)
        if (d[i] == '\n' || d[i] == '\r' || d[i] == '(') return i;
    return to;
}
const bool g_wideStops = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The first LF, CR or '(' (where the BinHex marker can start) in [from, to),
// else to: the one pass over the block that finds every line end and marker.
size_t nextStop(const unsigned char* d, size_t from, size_t to) {
    size_t i = from;
#if defined(KV_WIDE_STOPS)
    if (g_wideStops) return nextStopWide(d, i, to);
#endif
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), paren = _mm_set1_epi8('(');
    for (; i + 16 <= to; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, paren));
        if (int m = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    }
#endif
    for (; i < to; ++i)
        if (d[i] == '\n' || d[i] == '\r' || d[i] == '(') return i;
    return to;
}

// Where a marker could begin: "be" ("begin"), "(T" (the BinHex line) or
// "co" in either case (a content type); the first such pair from i in
// [i, n - 1), else n.
bool pairAt(const unsigned char* d, size_t i) {
    return (d[i] == 'b' && d[i + 1] == 'e') || (d[i] == '(' && d[i + 1] == 'T') ||
           ((d[i] | 0x20) == 'c' && (d[i + 1] | 0x20) == 'o');
}

#if defined(KV_WIDE_STOPS)
__attribute__((target("avx2"))) size_t nextPairWide(const unsigned char* d, size_t i, size_t n) {
    const __m256i b = _mm256_set1_epi8('b'), e = _mm256_set1_epi8('e'), paren = _mm256_set1_epi8('(');
    const __m256i t = _mm256_set1_epi8('T'), c = _mm256_set1_epi8('c'), o = _mm256_set1_epi8('o');
    const __m256i low = _mm256_set1_epi8(0x20);
    for (; i + 33 <= n; i += 32) {
        __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
        __m256i hit = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(_mm256_cmpeq_epi8(v0, b), _mm256_cmpeq_epi8(v1, e)),
                            _mm256_and_si256(_mm256_cmpeq_epi8(v0, paren), _mm256_cmpeq_epi8(v1, t))),
            _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v0, low), c),
                             _mm256_cmpeq_epi8(_mm256_or_si256(v1, low), o)));
        if (unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hit))) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    for (; i + 1 < n; ++i)
        if (pairAt(d, i)) return i;
    return n;
}
#endif

size_t nextPair(const unsigned char* d, size_t i, size_t n) {
#if defined(KV_WIDE_STOPS)
    if (g_wideStops) return nextPairWide(d, i, n);
#endif
    for (; i + 1 < n; ++i)
        if (pairAt(d, i)) return i;
    return n;
}

// Whether the bytes at i begin "begin" and a blank, the BinHex line or
// "content-type:" in any case: the only ways a marker rule can answer.
bool markerAt(const unsigned char* d, size_t i, size_t n) {
    constexpr size_t kMarkLen = sizeof kBinHexMarker - 1;
    if (d[i] == 'b') return i + 6 <= n && memcmp(d + i, "begin", 5) == 0 && (d[i + 5] == ' ' || d[i + 5] == '\t');
    if (d[i] == '(') return i + kMarkLen <= n && memcmp(d + i, kBinHexMarker, kMarkLen) == 0;
    static const char kType[] = "content-type:";
    if (i + sizeof kType - 1 > n) return false;
    for (size_t k = 0; k + 1 < sizeof kType; ++k) {
        const unsigned char want = static_cast<unsigned char>(kType[k]), got = d[i + k];
        if (got != want && !(want >= 'a' && want <= 'z' && got == (want ^ 0x20))) return false;
    }
    return true;
}

// Whether any marker could stand in [from, n): most files hold none, and
// this look for the bytes one would begin with is much quicker than the
// line walk, which is needed only where one could.
bool markerMayStand(const unsigned char* d, size_t from, size_t n) {
    for (size_t i = nextPair(d, from, n); i < n; i = nextPair(d, i + 1, n))
        if (markerAt(d, i, n)) return true;
    return false;
}

// The file last written under a look that saw nothing, while no search
// took it: one at a time, per thread.
struct MarkerFree {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
};
thread_local MarkerFree t_markerFree;

// Takes (and drops) the mark: whether it stands for this very file.
bool takeMarkerFree(const struct stat& st) {
    MarkerFree m = t_markerFree;
    t_markerFree.valid = false;
    return m.valid && m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
           m.mtime.tv_sec == st.st_mtim.tv_sec && m.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

int scanRestForMarkers(VX_FB* fb, int& binhexHeader, bool lookedAt) {
    long from = vx_ftell(fb);
    struct stat st {};
    if (from < 0 || fstat(fileno(fb->fp), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    size_t n = static_cast<size_t>(st.st_size);
    if (static_cast<size_t>(from) >= n) return 0;
    // Its bytes were looked at as they were written.
    if (lookedAt && !binhexHeader) return 0;
    void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fileno(fb->fp), 0);
    if (map == MAP_FAILED) return -1;
    const auto* d = static_cast<const unsigned char*>(map);
    constexpr size_t kMarkLen = sizeof kBinHexMarker - 1;
    size_t pos = static_cast<size_t>(from);
    // Without a BinHex line already begun, only those bytes can make a line
    // answer: where none stands the walk would find nothing.
    if (!binhexHeader && !markerMayStand(d, pos, n)) {
        munmap(map, n);
        return 0;
    }
    int found = 0;
    // The text of a line as the line loop sees it: up to a NUL, mapped, with its line end.
    auto textLength = [&](size_t end) {
        const void* z = memchr(d + pos, 0, end - pos);
        return z ? static_cast<size_t>(static_cast<const unsigned char*>(z) - d) - pos : end - pos;
    };
    auto text = [&](size_t len, bool eol) {
        std::string s(reinterpret_cast<const char*>(d + pos), len);
        for (auto& ch : s) ch = static_cast<char>(ATE[static_cast<unsigned char>(ch)]);
        if (eol) s += '\n';
        return s;
    };
    while (pos < n && !found) {
        const size_t limit = pos + std::min(n - pos, kPiece);
        // The line's end; a BinHex marker on the way counts when the whole
        // of it stands in the line's text (in the piece, before any NUL).
        bool marked = false;
        size_t end = nextStop(d, pos, limit);
        while (end < limit && d[end] == '(') {
            if (!marked && end + kMarkLen <= limit && d[end + 1] == kBinHexMarker[1] &&
                memcmp(d + end, kBinHexMarker, kMarkLen) == 0 &&
                !memchr(d + pos, 0, end - pos))
                marked = true;
            end = nextStop(d, end + 1, limit);
        }
        const bool eol = end < limit;
        size_t next = end;
        if (eol) {
            next = end + 1;
            if (d[end] == '\r' && next < n && d[next] == '\n') ++next;
        }
        if (!eol && d[pos] == 0) break;  // an empty piece without a line end ends the read
        if (binhexHeader) {
            std::string tok = firstToken(text(textLength(end), eol), " \t\n\r");
            if (tok.rfind(':', 0) == 0)
                found = 1;
            else if (!tok.empty())
                binhexHeader = 0;
        }
        if (marked) binhexHeader = 1;
        size_t lead = 0;
        while (pos + lead < end && (d[pos + lead] == ' ' || d[pos + lead] == ';' || d[pos + lead] == '\t')) ++lead;
        if (end - pos >= 6 && d[pos] == 'b' && memcmp(d + pos, "begin", 5) == 0 && (d[pos + 5] == ' ' || d[pos + 5] == '\t'))
            found = 1;
        else if (pos + lead < end && (d[pos + lead] == 'c' || d[pos + lead] == 'C') &&
                 contentTypeFound(text(textLength(end), eol)))
            found = 1;
        pos = next;
    }
    munmap(map, n);
    return found;
}

}  // namespace

void kvMarkerLookFeed(KvMarkerLook* look, const unsigned char* d, size_t n) {
    constexpr size_t keep = sizeof look->tail;
    static_assert(keep + 1 >= sizeof kBinHexMarker - 1 && keep + 1 >= sizeof "content-type:" - 1,
                  "a marker begun in the kept bytes ends in the next piece's first ones");
    if (!look->seen && look->tailLength > 0) {
        // Markers that begin in the bytes before and go on in these.
        unsigned char edge[2 * keep];
        std::memcpy(edge, look->tail, look->tailLength);
        const size_t head = std::min(n, keep);
        std::memcpy(edge + look->tailLength, d, head);
        const size_t edgeLength = look->tailLength + head;
        for (size_t i = 0; i < look->tailLength && !look->seen; ++i)
            if (i + 1 < edgeLength && pairAt(edge, i) && markerAt(edge, i, edgeLength)) look->seen = true;
    }
    if (!look->seen && markerMayStand(d, 0, n)) look->seen = true;
    if (n >= keep) {
        std::memcpy(look->tail, d + n - keep, keep);
        look->tailLength = keep;
    } else {
        const size_t total = look->tailLength + n, drop = total > keep ? total - keep : 0;
        std::memmove(look->tail, look->tail + drop, look->tailLength - drop);
        std::memcpy(look->tail + look->tailLength - drop, d, n);
        look->tailLength = total - drop;
    }
}

void kvMarkerFreeFile(int fd, const struct stat* known) {
    struct stat st {};
    t_markerFree.valid = false;
    if (known)
        st = *known;
    else if (fstat(fd, &st) != 0)
        return;
    if (!S_ISREG(st.st_mode)) return;
    t_markerFree = MarkerFree{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void kvMarkerFreeForget() { t_markerFree.valid = false; }

int KV_IS_SMTPMail(const char* path, const char* buffer, long length) {
    kvEnsureTables();
    LineSource src;
    long len = 0;
    bool lookedAt = false;  // the file's bytes were looked at for markers as it was written
    if (path) {
        src.fb = vx_OpenFB(path, "rb");
        if (!src.fb) {
            kvmDebug("Error with open file:%s", path);
            return 0;
        }
        struct stat st {};
        const bool known = fstat(fileno(src.fb->fp), &st) == 0;
        len = known ? static_cast<long>(st.st_size) : 0;
        if (known)
            lookedAt = takeMarkerFree(st);
        else
            kvMarkerFreeForget();
    } else {
        if (length <= 0 || !buffer) {
            kvmDebug("KV_IS_SMTPMail: return (nLen==0)");
            return 0;
        }
        src.buf = reinterpret_cast<const unsigned char*>(buffer);
        src.len = len = length;
    }
    int found = 0, plainResult = 0, headerCheck = 1, firstLine = 1, emptyLineSeen = 0;
    int binhexHeader = 0, toSeen = 0;
    // the header as mail programs read it, past lines the check refuses
    bool inHeader = true, firstHeaderLine = true;
    std::string line;
    std::vector<char> stripped;
    while (src.next(line, false)) {
        // Only the header lines are read without their comments.
        std::string s;
        if (headerCheck) {
            stripped.assign(line.size() + 1, 0);
            parseComments(line.c_str(), stripped.data(), static_cast<int>(stripped.size()));
            s = stripped.data();
        }
        if (line[0] == '\n') emptyLineSeen = 1;
        if (!found) {
            if (binhexHeader) {
                // blank lines may stand between the BinHex header line and its data
                std::string tok = firstToken(line, " \t\n\r");
                if (tok.rfind(':', 0) == 0)
                    found = 1;
                else if (!tok.empty())
                    binhexHeader = 0;
            }
            if (line.find("(This file must be converted with BinHex 4.0)") != std::string::npos)
                binhexHeader = 1;
            if (line.rfind("begin ", 0) == 0 || line.rfind("begin\t", 0) == 0) {
                found = 1;
            } else {
                size_t after = 0;
                std::string t1 = firstToken(line, " ;\t\r\n", &after);
                if (strcasecmp(t1.c_str(), "Content-type:") == 0) {
                    std::string t2 = firstToken(line.substr(after), " ;\t\r\n");
                    for (const char* v : {"application/octet-stream", "multipart/mixed",
                                          "multipart/alternative", "message/partial"})
                        if (strcasecmp(t2.c_str(), v) == 0) found = 1;
                }
            }
        }
        if (headerCheck) {
            bool fail;
            if (s[0] == '\n' && !firstLine && toSeen) {
                plainResult = 2;
                fail = true;
            } else {
                std::string body = s;
                if (!body.empty() && body.back() == '\n') body.pop_back();
                fail = headerLineFails(body, firstLine);
            }
            if (beginsNoCase(s.c_str(), "to:")) toSeen = 1;
            if (!fail && encodedHeader(s)) found = 1;
            if (fail) headerCheck = 0;
            firstLine = 0;
        }
        if (inHeader) {
            // A header line with 8-bit text, one of more than 998 characters or a
            // mailbox's "From " line first ends the check above; the encoding
            // named after it still makes the text a mail, one to be decoded.
            std::string t = line;
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
            if (t.empty() || !((firstHeaderLine && t.compare(0, 5, "From ") == 0) || readsAsHeaderLine(t))) {
                inHeader = false;
            } else if (!headerCheck && !found) {
                stripped.assign(t.size() + 1, 0);
                parseComments(t.c_str(), stripped.data(), static_cast<int>(stripped.size()));
                if (encodedHeader(stripped.data())) found = 1;
            }
            firstHeaderLine = false;
        }
        // nothing further can change the result of a file (a buffer's bytes still count)
        if (found && !headerCheck && src.fb) break;
        if (!found && !headerCheck && !inHeader && src.fb) {
            int r = scanRestForMarkers(src.fb, binhexHeader, lookedAt);
            if (r >= 0) {
                found = r;
                break;
            }
        }
    }
    if (src.bad) {
        vx_CloseFB(src.fb);
        return 0;
    }
    if (src.nonAscii) kvmDebug("non-ASCII character(%d)", src.nonAscii);
    if (!found) {
        if (src.fb) {
            vx_fseek(src.fb, len < 200 ? 1 : len - 100, SEEK_SET);
        } else {
            long start = len < 100 ? len - 5 : len - 100;
            src.pos = start < 0 ? 0 : start;
        }
        while (src.next(line, true)) {
            std::string t = line;
            while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
            if (t.size() >= 3 && t.compare(0, 2, "--") == 0 && t.compare(t.size() - 2, 2, "--") == 0)
                found = 1;
        }
        if (src.bad) {
            vx_CloseFB(src.fb);
            return 0;
        }
    }
    vx_CloseFB(src.fb);
    (void)emptyLineSeen;
    int ret = found ? 1 : plainResult;
    kvmDebug("End KV_IS_SMTPMail(ret=%d)", ret);
    return ret;
}

// ------------------------------------------------------------------ container operations

KV_MAILPART* KV_GetPart(KV_MAILFILE* h, int n) {
    if (!h || n < 0) return nullptr;
    KV_MAILPART* p = h->parts;
    while (p && n-- > 0) p = p->next;
    return p;
}

const char* KV_GetOtherFork(KV_MAILFILE* h, int n) {
    KV_MAILPART* p = KV_GetPart(h, n);
    return p && !p->forkPath.empty() ? p->forkPath.c_str() : nullptr;
}

KV_MAILFILE* KV_bOpen(const char* mailPath, int parseMode) {
    if (!mailPath) return nullptr;
    auto* h = new (std::nothrow) KV_MAILFILE{};
    if (!h) {
        fputs("calloc1 fehlgeschlagen \n", stdout);
        return nullptr;
    }
    if (strlen(mailPath) >= sizeof h->mailPath) {
        kvmDebug("KV_bOpen: path too long");
        delete h;
        return nullptr;
    }
    strcpy(h->mailPath, mailPath);
    h->containerMode = 1;
    msg_virus_scan(h, parseMode);
    return h;
}

int KV_nCountAttachments(KV_MAILFILE* h) {
    int n = 0;
    for (KV_MAILPART* p = h ? h->parts : nullptr; p; p = p->next) ++n;
    return n;
}

char* KV_GetFileName(KV_MAILFILE* h, int n, char* lmbcsName, char* nativeName) {
    KV_MAILPART* p = KV_GetPart(h, n);
    if (!p) return nativeName;
    if (lmbcsName) strcpy(lmbcsName, p->lmbcsName);
    if (nativeName) strcpy(nativeName, p->nativeName);
    return nativeName;
}

void KV_GetFileNameExt(KV_MAILFILE* h, int n, char* ext) {
    if (!ext) return;
    ext[0] = 0;
    KV_MAILPART* p = KV_GetPart(h, n);
    if (!p) return;
    const char* dot = strrchr(p->nativeName, '.');
    if (dot) strcpy(ext, dot + 1);
}

int KV_IsBody(KV_MAILFILE* h, int n) {
    KV_MAILPART* p = KV_GetPart(h, n);
    return p ? p->isBody : 0;
}

int KV_bExtract(KV_MAILFILE* h, int n, const char* target, char* charsetOut) {
    KV_MAILPART* p = KV_GetPart(h, n);
    if (!p || !target) return 0;
    if (charsetOut) strcpy(charsetOut, p->charset);
    if (p->encoding == MM_UUENCODED || p->encoding == MM_BINHEX) {
        p->tempPath = target;
        int ok = p->encoding == MM_UUENCODED ? decode_uu(h, p) : decode_binhex(h, p);
        // No file to decode into, or the mail not read again: nothing stands for the part.
        return ok && !p->writeFailed ? 1 : 0;
    }
    if (p->writeFailed) {
        kvmDebug("Part %d was not written whole", n);
        return 0;
    }
    if (p->tempPath != target && rename(p->tempPath.c_str(), target) != 0) {
        bool moved = false;
        if (errno == EXDEV && MyCopyFile(p->tempPath.c_str(), target, 0)) {
            unlink(p->tempPath.c_str());
            moved = true;
        }
        if (!moved) {
            kvmDebug("Error with rename");
            return 0;
        }
    }
    p->tempPath = target;
    return 1;
}

int KV_IsDecodedWhole(KV_MAILFILE* h, int n) {
    KV_MAILPART* p = KV_GetPart(h, n);
    if (!p) return 0;
    if (p->encoding != MM_UUENCODED && p->encoding != MM_BINHEX && p->encoding != MM_BASE64) return 1;
    return p->decoded ? 1 : 0;
}

int KV_bReplace(KV_MAILFILE* h, int keepForm, int n, const char* replacement) {
    KV_MAILPART* p = KV_GetPart(h, n);
    if (!p || !replacement) return 0;
    // A fresh file: the replacement may be the very file the part was extracted to.
    char enc[4096];
    FILE* f = kvCreateTempFile(enc, sizeof enc);
    if (!f) return 0;
    fclose(f);
    kvAddTempFile(h, enc);
    int newHeaders = p->newHeaders;
    bool ok;
    switch (p->encoding) {
    case MM_BASE64:
    case MM_NONE:
        ok = EncodeBase64(replacement, enc, 1) == 1;
        if (p->encoding == MM_NONE) newHeaders = 1;
        break;
    case MM_UUENCODED:
        ok = encode_uu(replacement, enc) == 1;
        break;
    case MM_BINHEX:
        ok = encode_binhex4(replacement, p->rawName, enc) == 0;
        break;
    case MM_7BIT:
        if (keepForm == 0) {
            ok = MyCopyFile(replacement, enc, 0) == 1;
        } else {
            newHeaders = keepForm;
            ok = EncodeBase64(replacement, enc, 1) == 1;
        }
        break;
    default:
        newHeaders = 1;
        ok = EncodeBase64(replacement, enc, 1) == 1;
        break;
    }
    // A cut or empty copy would stand for the part: it stays as it is.
    if (!ok) {
        kvmDebug("KV_bReplace: the replacement of part %d could not be encoded whole", n);
        return 0;
    }
    p->replacePath = replacement;
    p->newHeaders = newHeaders;
    p->tempPath = enc;
    p->state = ATTACH_REPLACE;
    return 1;
}

int KV_bDelete(KV_MAILFILE* h, int n) {
    KV_MAILPART* p = KV_GetPart(h, n);
    if (!p) return 0;
    p->state = ATTACH_DELETE;
    return 1;
}

namespace {

// Copies bytes up to the limit (or the end), writing every line end as CR LF.
// Returns whether the last byte written ended a line.
bool copyUntil(VX_FB* src, FILE* out, long limit, bool* lineEnded, bool oneLine = false) {
    std::string chunk;
    bool ended = lineEnded ? *lineEnded : true;
    while (limit < 0 || vx_ftell(src) < limit) {
        if (src->index >= src->valid) {
            src->bufPos += src->valid;
            src->index = 0;
            src->valid = static_cast<int32_t>(fread(src->buffer, 1, sizeof src->buffer, src->fp));
            if (src->valid <= 0) {
                src->valid = 0;
                break;
            }
        }
        unsigned char c = src->buffer[src->index++];
        if (c == '\r') {
            if (src->index >= src->valid) {
                src->bufPos += src->valid;
                src->index = 0;
                src->valid = static_cast<int32_t>(fread(src->buffer, 1, sizeof src->buffer, src->fp));
                if (src->valid < 0) src->valid = 0;
            }
            if (src->index < src->valid && src->buffer[src->index] == '\n') src->index++;
            chunk += "\r\n";
            ended = true;
            if (oneLine) break;
        } else if (c == '\n') {
            chunk += "\r\n";
            ended = true;
            if (oneLine) break;
        } else {
            chunk += static_cast<char>(c);
            ended = false;
        }
        if (chunk.size() >= 65536) {
            fwrite(chunk.data(), 1, chunk.size(), out);
            chunk.clear();
        }
    }
    if (!chunk.empty()) fwrite(chunk.data(), 1, chunk.size(), out);
    if (lineEnded) *lineEnded = ended;
    return ended;
}

void copyTo(VX_FB* src, FILE* out, long limit) {
    if (vx_ftell(src) < limit) copyUntil(src, out, limit, nullptr);
}

void skipTo(VX_FB* src, long pos) {
    if (pos > vx_ftell(src)) vx_fseek(src, pos, SEEK_SET);
}

// Copies a whole file with CR LF line ends; false when it cannot be opened.
bool copyFileLines(const std::string& path, FILE* out, bool* lineEnded) {
    VX_FB* fb = vx_OpenFB(path.c_str(), "rb");
    if (!fb) return false;
    *lineEnded = true;
    copyUntil(fb, out, -1, lineEnded);
    vx_CloseFB(fb);
    return true;
}

// A name from the mail goes into a quoted header parameter.
std::string headerSafe(const std::string& s) {
    std::string r;
    for (unsigned char c : s) r += (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) ? '_' : static_cast<char>(c);
    return r;
}

bool inMimeSection(const KV_MAILPART* p) {
    return p->encoding != MM_UUENCODED && p->mimeEnd >= 0 && !p->boundaryText.empty();
}

}  // namespace

int KV_bAssemble(KV_MAILFILE* h, const char* target) {
    if (!h || !target) return 0;
    struct stat a {}, b {};
    if (stat(target, &a) == 0 && stat(h->mailPath, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        kvmDebug("KV_bAssemble: the target is the mail file itself");
        return 0;
    }
    FILE* out = fopen(target, "wb");
    if (!out) {
        kvmDebug("Could not open target file !");
        mimeDbgMessage("Could not open target file !");
        return 0;
    }
    VX_FB* src = vx_OpenFB(h->mailPath, "rb");
    if (!src) {
        kvmDebug("Could not open source file !");
        mimeDbgMessage("Could not open source file !");
        fclose(out);
        return 0;
    }
    for (KV_MAILPART* p = h->parts; p; p = p->next) {
        bool mime = inMimeSection(p);
        long regionStart = mime ? p->boundaryPos : p->startPos;
        long regionEnd = mime ? p->mimeEnd : (p->endPos > 0 ? p->endPos : -1);
        if (p->state == ATTACH_DELETE) {
            copyTo(src, out, regionStart);
            if (regionEnd < 0) break;  // the part runs to the end of the mail
            skipTo(src, regionEnd);
            continue;
        }
        if (p->state != ATTACH_REPLACE) continue;
        bool lineEnded = true;
        if (p->encoding == MM_UUENCODED) {
            copyTo(src, out, p->startPos);
            fputs_Ascii(p->uuBeginLine.c_str(), out);
            fputsNewLine(out);
            if (!copyFileLines(p->tempPath, out, &lineEnded)) {
                mimeDbgMessage("Could not assemble the replace file !");
            } else if (!lineEnded) {
                fputsNewLine(out);
            }
            if (!p->uuEndLine.empty()) {
                fputs_Ascii(p->uuEndLine.c_str(), out);
                fputsNewLine(out);
            }
            mimeDbgMessage("REPLACE_UUENCODED");
        } else {
            if (p->newHeaders) {
                if (mime) {
                    copyTo(src, out, p->boundaryPos);
                    bool ended = false;
                    copyUntil(src, out, -1, &ended, true);  // the opening boundary line
                    if (!ended) fputsNewLine(out);
                } else {
                    copyTo(src, out, p->startPos);
                }
                std::string name = headerSafe(p->givenName);
                bool bh = p->encoding == MM_BINHEX;
                fputs(bh ? "Content-Type: application/Mac-Binhex40;\r\n"
                         : "Content-Type: application/octet-stream;\r\n",
                      out);
                fprintf(out, " name=\"%s\"\r\n", name.c_str());
                if (!bh) fputs("Content-Transfer-Encoding: base64\r\n", out);
                fputs("Content-Disposition: attachment;\r\n", out);
                fprintf(out, " filename=\"%s\"\r\n", name.c_str());
                fputs("\r\n", out);
            } else {
                copyTo(src, out, p->startPos);
            }
            if (!copyFileLines(p->tempPath, out, &lineEnded)) {
                mimeDbgMessage("Could not assemble the replace file !");
            } else if (!lineEnded) {
                fputsNewLine(out);
            }
            mimeDbgMessage("REPLACE_FILE_1");
        }
        if (regionEnd < 0) {
            vx_fseek(src, 0, SEEK_END);
        } else {
            skipTo(src, regionEnd);
        }
        mimeDbgMessage("Rest starts here : 0x%lx", vx_ftell(src));
    }
    copyUntil(src, out, -1, nullptr);
    vx_CloseFB(src);
    bool ok = fclose(out) == 0;
    mimeDbgMessage("end of ASSEMBLE");
    return ok ? 1 : 0;
}

int KV_bClose(KV_MAILFILE* h) {
    if (!h) return 0;
    while (h->parts) {
        KV_MAILPART* next = h->parts->next;
        delete h->parts;
        h->parts = next;
    }
    for (FILE** f : {&h->partFile, &h->uuFile, &h->bhFile})
        if (*f) {
            fclose(*f);
            *f = nullptr;
        }
    while (h->tempFiles) {
        KV_TEMPFILE* next = h->tempFiles->next;
        unlink(h->tempFiles->path);
        free(h->tempFiles->path);
        free(h->tempFiles);
        h->tempFiles = next;
    }
    kvFreeBoundaries(h);
    delete h;
    return 1;
}

int KV_IsEncrypted(KV_MAILFILE* h) { return h && (h->encrypted || h->smime) ? 1 : 0; }
int KV_IsPartial(KV_MAILFILE* h) { return h && h->partial ? 1 : 0; }
int KV_IsMalformed(KV_MAILFILE* h) { return h ? h->malformed : 0; }
int KV_IsMalformed2(KV_MAILFILE* h, int n) { return KV_GetPart(h, n) ? h->malformed : 0; }
