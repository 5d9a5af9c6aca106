// Charset definition files: every "*.xml" of the charset directory names a
// charset, its rules and its member sets; set documents and table files are
// found through the entity declarations of the charset document.
#include "dxcomm/cconv_engine.h"

#include "cconv_internal.h"

#include <cstring>
#include <string>

namespace {

// Frees the document on every return path, so the builders below can leave at any failure. The
// value is zeroed at creation because the destructor also runs when the read failed.
struct Doc {
    cconvXmlDoc d{};
    ~Doc() { xmlFreeDoc(&d); }
};

// Reads the document named by the entity reference in [from, to) of doc.
int readDAT(cconvXmlDoc *doc, int32_t from, int32_t to, cconvXmlDoc *out) {
    char *link = xmlGetLink(doc, from, to);
    if (!link) return 0;
    char *file = xmlFindEntry(doc, link);
    DMC_free(link);
    if (!file) return 0;
    // The linked file is read with the kind and byte order of the document that names it, so the
    // two must be stored alike.
    int ok = xmlReadFile(file, doc->kind, doc->bigEndian, out);
    DMC_free(file);
    return ok;
}

// Turns a list of hexadecimal codes into limits: "8140-817E" becomes the range 0x8140 to 0x817E,
// and a lone "20" becomes 0x20 to 0x20. The offsets count bytes while the text is held in 32-bit
// units, hence the division by 4. On failure the limits added so far stay in the list, and the
// caller drops the whole set.
int loadHex(const cconvXmlDoc *doc, int32_t from, int32_t to, cconvRangeList *ranges) {
    const uint32_t *u = doc->data;
    int32_t i = from / 4, end = to / 4;
    uint32_t first, last;
    int32_t next;
    while (xmlGetHex(u, i, end, &next, &first)) {
        last = first;
        i = next;
        if (i < end && u[i] == '-') {
            int32_t after;
            // A window of one unit tests for a digit directly after the dash. Without one, the
            // number stands as a range of a single code; with one, the second call reads the whole
            // upper end.
            if (i + 1 < end && xmlGetHex(u, i + 1, i + 2, &after, &last)) {
                xmlGetHex(u, i + 1, end, &after, &last);
                i = after;
            }
        }
        cconvLimit *l = initLimit(first, last);
        if (!l) return 0;
        if (!addLimitArray(ranges, l)) {
            termLimit(l);
            return 0;
        }
    }
    return 1;
}

// Reads the quoted hexadecimal value that follows key. The search runs on a shallow copy of doc,
// so the caller's start does not move; the copy shares the text and must not be freed. A key found
// at or beyond to belongs to a later element and counts as absent, as does a value whose closing
// quote is not before to.
int hexValue(const cconvXmlDoc *doc, int32_t from, int32_t to, const char *key, uint32_t *out) {
    cconvXmlDoc view = *doc;
    view.start = from;
    int32_t p;
    if (!xmlSeekObj1(&view, key, &p) || p >= to) return 0;
    int32_t i = p / 4, end = to / 4;
    while (i < end && view.data[i] != '"') ++i;
    int32_t q = i + 1;
    while (q < end && view.data[q] != '"') ++q;
    if (i >= end || q >= end) return 0;
    int32_t next;
    return xmlGetHex(view.data, i + 1, q, &next, out);
}

// Both attributes are required, and the outputs stay untouched unless both were read. Each value
// is cut to its low 16 bits.
int loadDef(const cconvXmlDoc *doc, int32_t from, int32_t to, uint16_t *start, uint16_t *count) {
    uint32_t s, n;
    if (!hexValue(doc, from, to, "start=", &s) || !hexValue(doc, from, to, "number=", &n)) return 0;
    *start = static_cast<uint16_t>(s);
    *count = static_cast<uint16_t>(n);
    return 1;
}

// Finds an element from the document's search start and moves the start past it.
bool element(cconvXmlDoc *doc, const char *name, int32_t *from, int32_t *to) {
    if (!xmlSeekObj2(doc, name, from, to)) return false;
    doc->start = *to;
    return true;
}

// Builds one member set from the document that the element in [from, to) refers to. Each element()
// call moves the search start forward, so the children are expected in the order in which they are
// looked up here. The caller owns the result; null means that a required part was missing or could
// not be loaded.
cconvBasic *buildSet(cconvXmlDoc *doc, int32_t from, int32_t to, bool diff) {
    Doc set;
    if (!readDAT(doc, from, to, &set.d)) return nullptr;
    cconvXmlDoc *s = &set.d;
    int32_t a, b;
    if (!element(s, diff ? "subsetb" : "subseta", &a, &b)) return nullptr;
    // element() left the start behind the subset element; go back inside it to reach its children.
    s->start = a;
    char name[CCONV_NAME_LEN], lang[CCONV_NAME_LEN], basedOn[CCONV_NAME_LEN] = "";
    if (!element(s, "name", &a, &b) || !xmlGetName(s, a, b, name)) return nullptr;
    if (!element(s, "lang", &a, &b)) return nullptr;
    xmlGetLang(s, a, b, lang);
    uint16_t bytes = 2;
    if (!element(s, diff ? "codeb" : "code", &a, &b)) return nullptr;
    xmlGetBytenum(s, a, b, &bytes);
    if (diff) {
        int32_t keep = s->start;
        xmlGetBasedon(s, a, b, basedOn);
        s->start = keep;
    }
    cconvBasic *basic = initBasic(name, diff ? CCONV_SET_DIFF : CCONV_SET_BASE, bytes);
    if (!basic) return nullptr;
    byteCpy(basic->lang, lang);
    byteCpy(basic->basedOn, basedOn);
    int32_t keep = s->start;
    if (element(s, "defined", &a, &b)) {
        if (!loadHex(s, a, b, basic->ranges)) {
            termBasic(basic);
            return nullptr;
        }
    } else {
        // The code ranges are optional. The start is put back so that the table search begins
        // right after the code element.
        s->start = keep;
    }
    if (element(s, "srtable", &a, &b) && !xmlGetTable(doc, s, a, b, basic->toUcs, basic->toCode)) {
        termBasic(basic);
        return nullptr;
    }
    return basic;
}

// A user set has no table, only a start and a count. Without a "defrange" the count stays 0, and
// convSrcConvert then accepts no code for this set.
cconvBasic *buildEudc(cconvXmlDoc *doc, int32_t from, int32_t to) {
    Doc set;
    if (!readDAT(doc, from, to, &set.d)) return nullptr;
    cconvXmlDoc *s = &set.d;
    int32_t a, b;
    char name[CCONV_NAME_LEN];
    if (!element(s, "name", &a, &b) || !xmlGetName(s, a, b, name)) return nullptr;
    uint16_t bytes = 2;
    if (!element(s, "codec", &a, &b)) return nullptr;
    xmlGetBytenum(s, a, b, &bytes);
    uint16_t start = 0, count = 0;
    if (element(s, "defrange", &a, &b) && !loadDef(s, a, b, &start, &count)) return nullptr;
    cconvBasic *basic = initBasic(name, CCONV_SET_USER, bytes);
    if (!basic) return nullptr;
    basic->userStart = start;
    basic->userCount = count;
    return basic;
}

// Direction 0 makes the table look up by the second number of each pair and return the first. A
// width outside 1 to 4 makes initTable fail, and the caller then goes on without this table.
cconvTable *buildDsTable(cconvXmlDoc *doc, int32_t from, int32_t to) {
    uint16_t width = 2;
    cconvXmlDoc view = *doc;
    view.start = from;
    int32_t p;
    if (xmlSeekObj1(&view, "bytenum=", &p) && p < to) {
        uint32_t v;
        int32_t i = p / 4, end = to / 4, next;
        while (i < end && view.data[i] != '"') ++i;
        int32_t q = i + 1;
        while (q < end && view.data[q] != '"') ++q;
        if (i < end && q < end && xmlGetHex(view.data, i + 1, q, &next, &v)) width = static_cast<uint16_t>(v);
    }
    cconvTable *t = initTable(width, 0);
    if (!t) return nullptr;
    if (!xmlGetTable(doc, nullptr, from, to, t, nullptr)) {
        termTable(t);
        return nullptr;
    }
    return t;
}

// Registers the set (or finds the one registered under its number) and
// appends it to the charset's members.
bool addMember(cconvGroup *g, cconvBasic *basic) {
    // Charsets share sets by number. The new copy is freed in favour of the registered one, so
    // basic must not be used by the caller after this function, whatever it returns.
    cconvBasic *known = TheBasicNo(basic->number);
    if (known) {
        termBasic(basic);
        basic = known;
    } else if (!TheAddBasic(basic)) {
        termBasic(basic);
        return false;
    }
    return addNameArray(g->members, basic->number) != 0;
}

// Registers the charset only when all its sets were built; a failure drops the group, but sets
// already registered by addMember stay registered.
int readCharset(const char *path) {
    Doc file;
    cconvXmlDoc *doc = &file.d;
    if (!xmlReadFile(path, CCONV_FILE_UTF16, 0, doc)) return 0;
    int32_t cs, ce, a, b;
    if (!xmlSeekObj2(doc, "charset", &cs, &ce)) return 0;
    doc->start = cs;
    char name[CCONV_NAME_LEN];
    if (!xmlSeekObj2(doc, "name", &a, &b) || !xmlGetName(doc, a, b, name)) return 0;
    // A charset that is already registered counts as a success and is not built again.
    if (TheGroup(TheCreateNo(name))) return 1;
    char encoder[CCONV_NAME_LEN] = "", decoder[CCONV_NAME_LEN] = "";
    doc->start = a;
    int32_t ra, rb;
    if (xmlSeekObj2(doc, "rule", &ra, &rb)) {
        doc->start = ra;
        int32_t p;
        if (!xmlSeekObj1(doc, "construle=", &p) || !xmlGetRule(doc, p, encoder)) return 0;
        // The search for the second rule starts at the first, so "destrule=" has to follow
        // "construle=".
        doc->start = p;
        if (!xmlSeekObj1(doc, "destrule=", &p) || !xmlGetRule(doc, p, decoder)) return 0;
    }
    cconvGroup *g = initGroup(name, encoder, decoder);
    if (!g) return 0;
    doc->start = 0;
    for (;;) {
        int32_t bs, be, ds, de;
        bool haveBase = xmlSeekObj2(doc, "baseset", &bs, &be);
        bool haveDiff = xmlSeekObj2(doc, "diffset", &ds, &de);
        if (!haveBase && !haveDiff) break;
        // Takes whichever element comes first, so members keep document order, which the
        // converters use as priority. With a baseset at 400 and a diffset at 900, the baseset is
        // built first and the diffset in the next round.
        bool diff = haveDiff && (!haveBase || ds < bs);
        int32_t from = diff ? ds : bs, to = diff ? de : be;
        cconvBasic *basic = buildSet(doc, from, to, diff);
        if (!basic) {
            termGroup(g);
            return 0;
        }
        // Every base or diff set gets a list, even an empty one, because stDstTableConvert finds
        // the list by the member's index.
        cconvArray *seq = initArray();
        if (!seq) {
            termBasic(basic);
            termGroup(g);
            return 0;
        }
        doc->start = from;
        int32_t ta, tb;
        while (xmlSeekObj2(doc, "dstable", &ta, &tb) && tb < to) {
            cconvTable *t = buildDsTable(doc, ta, tb);
            if (t && !addArray(seq, t)) termTable(t);
            doc->start = tb;
        }
        if (!addArray(g->seqTables, seq)) {
            termTableArray(seq);
            termBasic(basic);
            termGroup(g);
            return 0;
        }
        if (!addMember(g, basic)) {
            termGroup(g);
            return 0;
        }
        doc->start = to;
    }
    int32_t ea, eb;
    // The user set comes last and has no sequence list; the indexes of the sets before it still
    // match their lists.
    if (xmlSeekObj2(doc, "eudcset", &ea, &eb)) {
        cconvBasic *basic = buildEudc(doc, ea, eb);
        if (!basic || !addMember(g, basic)) {
            termGroup(g);
            return 0;
        }
    }
    if (!TheAddGroup(g)) {
        termGroup(g);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" {

// Takes no lock, because cconvLoadRule calls it while holding the process mutex, which a thread
// cannot lock twice.
int xmlReadXML(const char *path) {
    if (TheGroupArray() == nullptr) return 0;
    return readCharset(path);
}

int cconvLoadRule(void) {
    std::lock_guard<std::mutex> lock(cconvProcessMutex());
    if (TheGroupArray() == nullptr) return 0;
    std::string dir = TheCharsetPath();
    // The names are joined without a separator, so the charset path has to end with one.
    std::string pattern = dir + "*.xml";
    cconvDirRecord d;
    int count = 0;
    if (!openDir(pattern.c_str(), &d)) return 0;
    while (readDir(&d)) {
        std::string path = dir + d.parts.base + d.parts.ext;
        // A file that fails does not stop the scan; one loaded charset is enough for success.
        if (xmlReadXML(path.c_str())) ++count;
    }
    closeDir(&d);
    return count >= 1 ? 1 : 0;
}

}  // extern "C"
