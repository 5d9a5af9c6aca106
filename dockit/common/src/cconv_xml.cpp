// The small reader of charset definition files: a whole file as 32-bit units,
// with processing instructions and comment bodies removed and line breaks
// flattened, and plain text searches over it.
#include "dxcomm/cconv_engine.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Definition files larger than this are not read.
constexpr long kMaxDocument = 16L << 20;

bool startsWith(const unsigned char *data, long size, long at, const unsigned char *pat, long n) {
    return at + n <= size && std::memcmp(data + at, pat, static_cast<size_t>(n)) == 0;
}

int recognise(const unsigned char *d, long size, int32_t *bigEndian) {
    if (size >= 2 && ((d[0] == 0xFF && d[1] == 0xFE) || (d[0] == 0xFE && d[1] == 0xFF))) {
        static const unsigned char utf16[] = {'U', 0, 'T', 0, 'F', 0, '-', 0, '1', 0, '6'};
        static const unsigned char ucs2[] = {'I', 0, 'S', 0, 'O', 0, '-', 0, '1', 0, '0', 0, '6', 0, '4', 0,
                                             '6', 0, '-', 0, 'U', 0, 'C', 0, 'S', 0, '-', 0, '2'};
        *bigEndian = d[0] == 0xFE;
        for (long i = 0; i < size - 29; ++i) {
            if (startsWith(d, size, i, utf16, sizeof utf16)) return 1;
            if (startsWith(d, size, i, ucs2, sizeof ucs2)) return 4;
        }
        return 0;
    }
    if (size >= 4 && ((d[0] == 0xFF && d[3] == 0xFE) || (d[0] == 0xFE && d[3] == 0xFF))) {
        *bigEndian = d[0] == 0xFE;
        return 3;
    }
    *bigEndian = 0;
    for (long i = 0; i < size - 5; ++i) {
        if (startsWith(d, size, i, reinterpret_cast<const unsigned char *>("utf-8"), 5)) return 2;
        if (startsWith(d, size, i, reinterpret_cast<const unsigned char *>("shift"), 5)) return 5;
    }
    return 0;
}

bool toUnits(const unsigned char *d, long size, int kind, int bigEndian, std::vector<uint32_t> *out) {
    switch (kind) {
    case 3:
        for (long i = 0; i + 4 <= size; i += 4) out->push_back(getEndian(bigEndian, d + i, 4));
        return true;
    case 4:
        for (long i = 0; i + 2 <= size; i += 2) out->push_back(getEndian(bigEndian, d + i, 2));
        return true;
    case 1:
        for (long i = 0; i + 2 <= size; i += 2) {
            uint32_t u = getEndian(bigEndian, d + i, 2);
            if (u < 0xD800 || u > 0xDFFF) {
                out->push_back(u);
                continue;
            }
            if (i + 4 > size) break;  // a surrogate in the last position is dropped
            uint32_t v = getEndian(bigEndian, d + i + 2, 2);
            uint32_t h = u, l = v;
            if (v >= 0xD800 && v <= 0xDBFF) {
                h = v;
                l = u;
            }
            out->push_back(((h - 0xD800) << 10) + (l - 0xDC00) + 0x10000);
            i += 2;
        }
        return true;
    default:
        return false;
    }
}

std::vector<uint32_t> strip(const std::vector<uint32_t> &in) {
    std::vector<uint32_t> out;
    out.reserve(in.size());
    size_t n = in.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = in[i];
        if (c == '<' && i + 1 < n && in[i + 1] == '?') {
            size_t j = i + 2;
            while (j + 1 < n && !(in[j] == '?' && in[j + 1] == '>')) ++j;
            if (j + 1 < n) {
                i = j + 2;
            } else {
                ++i;  // no closing "?>": only the '<' goes
            }
            continue;
        }
        if (c == '-' && i + 1 < n && in[i + 1] == '-') {
            size_t j = i + 2;
            while (j + 1 < n && !(in[j] == '-' && in[j + 1] == '-')) ++j;
            if (j + 1 < n) {
                i = j + 2;
            } else {
                ++i;
            }
            continue;
        }
        if (c == '\r' && i + 1 < n && in[i + 1] == '\n') {
            out.push_back(' ');
            i += 2;
            continue;
        }
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
        out.push_back(c);
        ++i;
    }
    return out;
}

int32_t units(const cconvXmlDoc *doc) { return doc->data ? doc->length / 4 : 0; }

// Copies the low bytes of units [from, to) into a 260-byte buffer; a text that
// does not fit is not taken.
int copyText(const cconvXmlDoc *doc, int32_t fromUnit, int32_t toUnit, char *buf) {
    buf[0] = '\0';
    if (fromUnit < 0 || toUnit > units(doc) || toUnit < fromUnit) return 0;
    if (toUnit - fromUnit >= CCONV_NAME_LEN) return 0;
    for (int32_t i = fromUnit; i < toUnit; ++i) buf[i - fromUnit] = static_cast<char>(doc->data[i] & 0xFF);
    buf[toUnit - fromUnit] = '\0';
    return 1;
}

// First match of key within units [from, to), as the unit index after it, or -1.
int32_t findIn(const cconvXmlDoc *doc, int32_t from, int32_t to, const char *key) {
    int32_t n = static_cast<int32_t>(std::strlen(key));
    if (from < 0) from = 0;
    if (to > units(doc)) to = units(doc);
    for (int32_t i = from; i + n <= to; ++i) {
        int32_t k = 0;
        while (k < n && doc->data[i + k] == static_cast<unsigned char>(key[k])) ++k;
        if (k == n) return i + n;
    }
    return -1;
}

// The double-quoted value after key within [from, to).
int quoted(const cconvXmlDoc *doc, int32_t from, int32_t to, const char *key, char *buf) {
    buf[0] = '\0';
    int32_t p = findIn(doc, from, to, key);
    if (p < 0) return 0;
    if (to > units(doc)) to = units(doc);
    while (p < to && doc->data[p] != '"') ++p;
    if (p >= to) return 0;
    int32_t q = p + 1;
    while (q < to && doc->data[q] != '"') ++q;
    if (q >= to) return 0;
    return copyText(doc, p + 1, q, buf);
}

int hexDigit(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" {

void xmlFreeDoc(cconvXmlDoc *doc) {
    if (!doc) return;
    DMC_free(doc->data);
    doc->data = nullptr;
    doc->length = 0;
    doc->start = 0;
}

int xmlReadFile(const char *name, int32_t kind, int32_t bigEndian, cconvXmlDoc *doc) {
    std::memset(doc, 0, sizeof(*doc));
    cconvPathParts parts;
    splitPath(name, &parts);
    byteLow(parts.base);
    byteLow(parts.ext);
    std::string path = std::string(TheCharsetPath()) + parts.base + parts.ext;
    intptr_t f = DMC_FileOpen(path.c_str(), "r");
    if (!f) return 0;
    long size = -1;
    if (DMC_FileSeek(f, 0, SEEK_END) == 0) size = DMC_FileTell(f);
    if (size <= 0 || size > kMaxDocument || DMC_FileSeek(f, 0, SEEK_SET) != 0) {
        DMC_FileClose(f);
        return 0;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    size_t got = DMC_FileRead(bytes.data(), 1, bytes.size(), f);
    DMC_FileClose(f);
    if (got != bytes.size()) return 0;
    int32_t order = 0;
    int k = recognise(bytes.data(), size, &order);
    if (k == 0) {
        k = kind;
        order = bigEndian;
    }
    std::vector<uint32_t> raw;
    if (!toUnits(bytes.data(), size, k, order, &raw)) return 0;
    std::vector<uint32_t> text = strip(raw);
    if (text.size() > static_cast<size_t>(INT32_MAX / 4)) return 0;
    auto *data = static_cast<uint32_t *>(DMC_malloc((text.size() + 1) * sizeof(uint32_t)));
    if (!data) return 0;
    if (!text.empty()) std::memcpy(data, text.data(), text.size() * sizeof(uint32_t));
    doc->data = data;
    doc->length = static_cast<int32_t>(text.size() * 4);
    doc->start = 0;
    doc->kind = k;
    doc->bigEndian = order;
    return 1;
}

int xmlSeekObj1(cconvXmlDoc *doc, const char *pattern, int32_t *pos) {
    if (!doc || !doc->data || !pattern) return 0;
    int32_t n = static_cast<int32_t>(std::strlen(pattern));
    uint32_t *pat = ASCIItoUCS4(pattern, static_cast<size_t>(n));
    if (!pat) return 0;
    int32_t total = units(doc);
    int found = 0;
    for (int32_t i = doc->start / 4; i < total - n; ++i) {
        int32_t k = 0;
        while (k < n && doc->data[i + k] == pat[k]) ++k;
        if (k == n) {
            if (pos) *pos = (i + n) * 4;
            found = 1;
            break;
        }
    }
    DMC_free(pat);
    return found;
}

int xmlSeekObj2(cconvXmlDoc *doc, const char *name, int32_t *from, int32_t *to) {
    if (!doc || !name || byteLen(name) > CCONV_NAME_LEN) return 0;
    int32_t saved = doc->start;
    std::string open = std::string("<") + name + ">";
    std::string openAttr = std::string("<") + name + " ";
    int32_t a = -1, b = -1, start;
    if (!xmlSeekObj1(doc, open.c_str(), &a)) a = -1;
    if (!xmlSeekObj1(doc, openAttr.c_str(), &b)) b = -1;
    if (a < 0 && b < 0) return 0;
    start = a < 0 ? b : (b < 0 ? a : (a < b ? a : b));
    doc->start = start;
    std::string close = std::string("</") + name + ">";
    int32_t e;
    int32_t end;
    if (xmlSeekObj1(doc, close.c_str(), &e)) {
        end = e - static_cast<int32_t>(close.size()) * 4;
    } else if (xmlSeekObj1(doc, "/>", &e)) {
        end = e - 2 * 4;
    } else {
        doc->start = saved;
        return 0;
    }
    doc->start = saved;
    *from = start;
    *to = end;
    return 1;
}

int xmlGetName(const cconvXmlDoc *doc, int32_t from, int32_t to, char *buf) {
    return copyText(doc, from / 4, to / 4, buf);
}

int xmlGetLang(const cconvXmlDoc *doc, int32_t from, int32_t to, char *buf) {
    return quoted(doc, from / 4, to / 4, "domain=", buf);
}

int xmlGetBytenum(const cconvXmlDoc *doc, int32_t from, int32_t to, uint16_t *out) {
    char buf[CCONV_NAME_LEN];
    *out = 2;
    if (!quoted(doc, from / 4, to / 4, "bytenum=", buf)) return 0;
    *out = static_cast<uint16_t>(std::atoi(buf));
    return 1;
}

int xmlGetRule(const cconvXmlDoc *doc, int32_t from, char *buf) {
    buf[0] = '\0';
    int32_t total = units(doc);
    int32_t p = from / 4;
    if (p < 0) return 0;
    while (p < total && doc->data[p] != '"') ++p;
    if (p >= total) return 0;
    int32_t q = p + 1;
    while (q < total && doc->data[q] != '"') ++q;
    if (q >= total) return 0;
    return copyText(doc, p + 1, q, buf);
}

int xmlGetBasedon(cconvXmlDoc *doc, int32_t from, int32_t to, char *buf) {
    doc->start = from;
    return quoted(doc, from / 4, to / 4, "basedon=", buf);
}

int xmlGetHex(const uint32_t *u, int32_t from, int32_t to, int32_t *next, uint32_t *value) {
    int32_t i = from;
    while (i < to && !hexDigit(u[i])) ++i;
    if (i >= to) return 0;
    char digits[9];
    int n = 0;
    int32_t j = i;
    for (; j < to && hexDigit(u[j]); ++j) {
        // Only the last eight digits count.
        if (n == 8) {
            std::memmove(digits, digits + 1, 7);
            n = 7;
        }
        digits[n++] = static_cast<char>(u[j]);
    }
    digits[n] = '\0';
    *value = xatoi(digits);
    *next = j;
    return 1;
}

char *xmlGetLink(const cconvXmlDoc *doc, int32_t from, int32_t to) {
    int32_t a = from / 4, b = to / 4;
    if (b > units(doc)) b = units(doc);
    while (a < b && doc->data[a] != '&') ++a;
    if (a >= b) return nullptr;
    ++a;
    while (a < b && doc->data[a] == ' ') ++a;
    int32_t e = a;
    while (e < b && doc->data[e] != ';') ++e;
    if (e >= b) return nullptr;
    char buf[CCONV_NAME_LEN];
    if (!copyText(doc, a, e, buf) || !buf[0]) return nullptr;
    auto *s = static_cast<char *>(DMC_malloc(byteLen(buf) + 1));
    if (s) byteCpy(s, buf);
    return s;
}

char *xmlFindEntry(cconvXmlDoc *doc, const char *entity) {
    if (!doc || !doc->data || !entity || !entity[0]) return nullptr;
    int32_t saved = doc->start;
    int32_t pos = 0;
    doc->start = 0;
    char *result = nullptr;
    bool declared = false;
    for (;;) {
        if (!xmlSeekObj1(doc, entity, &pos)) break;
        if (pos / 4 < units(doc) && doc->data[pos / 4] == ' ') {
            declared = true;
            break;
        }
        doc->start = pos;
    }
    if (declared) {
        doc->start = pos;
        int32_t p;
        if (xmlSeekObj1(doc, "SYSTEM ", &p) && p / 4 < units(doc) && doc->data[p / 4] == '"') {
            int32_t a = p / 4 + 1, e = a;
            while (e < units(doc) && doc->data[e] != '"') ++e;
            char buf[CCONV_NAME_LEN];
            if (e < units(doc) && copyText(doc, a, e, buf) && buf[0]) {
                result = static_cast<char *>(DMC_malloc(byteLen(buf) + 1));
                if (result) byteCpy(result, buf);
            }
        }
    }
    doc->start = saved;
    return result;
}

int xmlGetTable(cconvXmlDoc *doc, cconvXmlDoc *second, int32_t from, int32_t to, cconvTable *a, cconvTable *b) {
    char *link = xmlGetLink(second ? second : doc, from, to);
    if (!link) return 0;
    char *file = xmlFindEntry(doc, link);
    DMC_free(link);
    if (!file) return 0;
    for (cconvTable *t : {a, b}) {
        if (!t) continue;
        byteCpy(t->fileName, file);
        t->encoding = doc->kind;
        t->bigEndian = doc->bigEndian;
    }
    DMC_free(file);
    return 1;
}

}  // extern "C"
