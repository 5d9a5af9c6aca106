// Presentation filter: the text of a presentation's slides and notes pages,
// read through the persist directory of the newest user edit.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_cutstr.h"
#include "dxcomm/dmc_ole2.h"
#include "dxcomm/dmc_prop.h"
#include "dxslides/ppt_common.h"
#include "dxtxif.h"
#include "ppt_ctx.h"

#include <zlib.h>


namespace {

// Extracts text from presentations: the 97 form is handled here, the 95 form goes to the shared
// readers. fileText and GetText2 probe the form, then run loads the stream into a Reader, follows
// the edit chain to the persist directory and gathers slides, notes and objects before any text is
// written. Reader sends text through Out, which converts it, applies the size limit and counts
// bytes. Embedded objects are unpacked to temporary files and read through DMC_GetOleText, sharing
// that count. Outcomes are numeric codes; 3005 means that output was cut at the limit.
enum : uint16_t {
    kDocument = 0x03E8,
    kSlide = 0x03EE,
    kSlideAtom = 0x03EF,
    kNotes = 0x03F0,
    kNotesAtom = 0x03F1,
    kSlidePersist = 0x03F3,
    kProgTags = 0x1388,
    kProgBinaryTag = 0x138B,
    kSlideListWithText = 0x0FF0,
    kUserEdit = 0x0FF5,
    kTextChars = 0x0FA0,
    kTextBytes = 0x0FA8,
    kPersistDir = 0x1772,
    kCString = 0x0FBA,
    kExObjList = 0x0409,
    kExOleObjAtom = 0x0FC3,
    kExObjRefAtom = 0x0BC1,
    kExOleObjStg = 0x1011,
    kShapeOptions = 0xF00B,
    kHeadersFooters = 0x0FD9,
};

const int kMalformed = 3002;
const int kLimit = 3005;
// 1 GiB, so stream offsets fit in 32 bits and the size fits the int32_t that readStream passes on.
const size_t kMaxStream = size_t(1) << 30;
// Largest embedded object inflated; larger ones are cut there.
const size_t kObjectCap = 100u * 1024 * 1024;

// A decoded header. body + len is where the next record starts.
struct Rec {
    uint16_t ver;
    uint16_t inst;
    uint16_t type;
    uint32_t len;
    size_t body;  // offset of the data
};

struct Doc {
    std::vector<unsigned char> s;  // the presentation stream
    bool swap = false;
    // There is no bounds check: the caller must know that at + 4 lies within s. The hex bytes 10
    // 00 00 00 give 16, or 0x10000000 with swap.
    uint32_t u32(size_t at) const {
        uint32_t v = uint32_t(s[at]) | uint32_t(s[at + 1]) << 8 | uint32_t(s[at + 2]) << 16 | uint32_t(s[at + 3]) << 24;
        return swap ? __builtin_bswap32(v) : v;
    }
    uint16_t u16(size_t at) const {
        uint16_t v = uint16_t(s[at] | s[at + 1] << 8);
        return swap ? uint16_t(v >> 8 | v << 8) : v;
    }
    // The record header at 'at' whose data ends within 'end'; false when it
    // does not fit.
    bool header(size_t at, size_t end, Rec &r) const {
        // end must lie inside the stream for u16 and u32 to stay inside it. With at 80 and end 100
        // the data may be 12 bytes at most.
        if (end > s.size() || at > end || end - at < 8) return false;
        uint16_t vi = u16(at);
        r.ver = vi & 0xF;
        r.inst = vi >> 4;
        r.type = u16(at + 2);
        r.len = u32(at + 4);
        r.body = at + 8;
        // r is filled in even when the result is false, so callers must test the result before
        // they use it.
        return r.len <= end - r.body;
    }
};

// Turns a Rec back into the form the atom readers take, with the first header word put together
// again: version 3 and instance 2 give 0x0023.
PptRecordHeader headerOf(const Rec &r) {
    PptRecordHeader h{};
    h.recVer = r.ver;
    h.recInstance = r.inst;
    h.recType = r.type;
    h.recVerIns = uint16_t(r.ver | r.inst << 4);
    h.recLen = r.len;
    return h;
}

// Charsets whose encoder keeps no state between characters: a unit's bytes
// do not depend on its neighbours, so each is converted once per call.
bool statelessCharset(const char *charset) {
    static const char *const kNames[] = {"UTF-8",       "ISO8859-1",  "ISO-10646-UCS-2", "UTF-16",
                                         "WINDOWS31J",  "Shift_JIS",  "EUC-JP",          "ChineseGBK",
                                         "ChineseBIG5", "KoreanKSC"};
    // The comparison is exact and case-sensitive; a charset missing from the list just takes the
    // slower path without the memo.
    for (const char *n : kNames)
        if (std::strcmp(charset, n) == 0) return true;
    return false;
}

// The 97 path's output: UTF-16 text through the engine into the caller's
// charset, line ends as the engine renders the chosen form, the size limit.
struct Out {
    DMC_TXOPTIONS *opt = nullptr;
    intptr_t file = 0;
    // Starts from context->written when the output is the caller's, so the limit covers what is
    // already there.
    uint32_t written = 0;
    // Once limited or failed is set, later writes return without effect.
    bool limited = false;
    bool failed = false;
    std::string lineEnd;  // one line end in the output charset
    int32_t lineStyle = CCONV_LB_CRLF;
    bool stateless = false;  // lineEnd may be written as it is
    std::string nul;      // a NUL as wide as the charset's ASCII characters
    cconvContext cc{};
    bool ccOpen = false;
    std::vector<unsigned char> buf;
    std::string in;    // engine input, reused
    std::string line;  // one converted line, reused
    // Per unit: 0 not converted yet, 1 convert with its neighbours, else
    // (offset into memoBytes + 1) << 4 | byte count.
    std::vector<uint32_t> memoAt;
    std::string memoBytes;

    // Sets up the engine once for the whole extraction. It must succeed before text is converted,
    // since buf, lineEnd, memoAt and nul are filled here.
    bool open(const char *charset) {
        cconvDstOption dst{};
        dst.bigEndian = opt->bigEndian ? 1 : 0;
        dst.substitute = 1;
        dst.singleSubstitute = '?';
        dst.doubleSubstitute = '?';
        dst.lineBreakStyle = CCONV_LB_CRLF;
        if (cconvInitConvert(&cc, &dst, charset) != CCONV_OK) return false;
        // Little-endian input, as engineConvert lays it out.
        cconvSrcOption src{};
        src.bigEndian = 0;
        src.skipInvalid = 1;
        if (cconvChgCharset(&cc, &src, "ISO-10646-UCS-2") != CCONV_OK) {
            // close acts only when ccOpen is set, so this failure ends the conversion itself.
            cconvTermConvert(&cc);
            return false;
        }
        ccOpen = true;
        buf.resize(4096);
        uint32_t f[kFlagCount];
        TransOption(f, opt->flags);
        lineStyle = int32_t(f[kFlagLineEnd]);
        if (statelessCharset(charset)) {
            // stateless is still false here, so lineEndInto runs the engine. Set earlier, it would
            // append the still empty lineEnd.
            lineEndInto(lineEnd);
            memoAt.assign(65536, 0);
            stateless = true;
        }
        if (opt->flags & 0xC000000u) {
            // The width of a converted A gives the width of the NUL: 2 zero bytes in UTF-16, 1 in
            // UTF-8.
            const uint16_t a = 'A';
            std::string w;
            convertInto(&a, 1, w);
            nul.assign(std::max<size_t>(w.size(), 1), '\0');
        }
        return true;
    }
    // A carriage return with line-end normalisation on: the chosen form in
    // the output charset, through the running conversion (a charset with
    // shift states may have to shift back first).
    void lineEndInto(std::string &bytes) {
        if (stateless) {
            bytes += lineEnd;
            return;
        }
        // Switched on for this one unit and off again below; left on, carriage returns in later
        // text would be normalised as well.
        cc.dstOption.lineBreaks = 1;
        cc.dstOption.lineBreakStyle = lineStyle;
        const uint16_t cr = '\r';
        engineConvert(&cr, 1, bytes);
        cc.dstOption.lineBreaks = 0;
        cc.dstOption.lineBreakStyle = CCONV_LB_CRLF;
    }
    // May follow a failed open, which has already ended the conversion. The output file is not
    // closed here.
    void close() {
        if (ccOpen) {
            cc.output = buf.data();
            cc.outputPos = 0;
            cc.outputCap = int32_t(buf.size());
            cconvTermConvert(&cc);
        }
        ccOpen = false;
    }
    // n UCS-2 units through the engine, appended to bytes.
    void engineConvert(const uint16_t *u, size_t n, std::string &bytes) {
        in.resize(n * 2);
        for (size_t i = 0; i < n; ++i) {
            in[2 * i] = char(u[i] & 0xFF);
            in[2 * i + 1] = char(u[i] >> 8);
        }
        cc.input = reinterpret_cast<const unsigned char *>(in.data());
        cc.inputPos = 0;
        cc.inputLen = int32_t(in.size());
        // Each round empties buf into bytes. A full buffer or an unmappable character continues
        // from the engine's own input position; an invalid unit must be stepped over here, or the
        // loop would meet it again. The round limit ends a conversion that makes no progress.
        for (int guard = 0; guard < 1000000; ++guard) {
            cc.output = buf.data();
            cc.outputPos = 0;
            cc.outputCap = int32_t(buf.size());
            int st = cconvConvert(&cc);
            bytes.append(reinterpret_cast<char *>(buf.data()), cc.outputPos);
            if (st == CCONV_FULL || st == CCONV_UNMAPPABLE) continue;
            if (st == CCONV_INVALID && cc.inputPos < uint32_t(cc.inputLen)) {
                cc.inputPos += 2;  // a unit no set takes: dropped
                continue;
            }
            break;
        }
    }
    // The unit's memo entry, converting it on first sight.
    uint32_t memo(uint16_t c) {
        // An entry packs place and size: 3 bytes at offset 10 give (10 + 1) << 4 | 3 = 179. The
        // added 1 keeps packed entries at 16 or more, clear of the marks 0 and 1, even for a unit
        // that yields no bytes.
        uint32_t &e = memoAt[c];
        if (e) return e;
        if (c >= 0xD800 && c <= 0xDFFF) return e = 1;  // pairs convert together
        size_t at = memoBytes.size();
        engineConvert(&c, 1, memoBytes);
        size_t n = memoBytes.size() - at;
        // The count has 4 bits and the offset must fit above it; a unit that exceeds either is
        // taken back out of memoBytes and marked for the engine.
        if (n > 15 || at >= (1u << 27)) {
            memoBytes.resize(at);
            return e = 1;
        }
        return e = uint32_t(at + 1) << 4 | uint32_t(n);
    }
    void convertInto(const uint16_t *u, size_t n, std::string &bytes) {
        // One unit marked 1 sends the whole run to the engine, so that a surrogate pair reaches it
        // together. The first loop also fills missing entries, so the second can copy without
        // checking them.
        if (!memoAt.empty()) {
            size_t i = 0;
            for (; i < n; ++i)
                if (memo(u[i]) == 1) break;
            if (i == n) {
                for (i = 0; i < n; ++i) {
                    uint32_t e = memoAt[u[i]];
                    bytes.append(memoBytes, (e >> 4) - 1, e & 0xF);
                }
                return;
            }
        }
        engineConvert(u, n, bytes);
    }
    // Bytes already in the output charset, cut at the size limit without
    // splitting a character.
    void put(const std::string &b) {
        if (limited || failed || b.empty() || !file) return;
        // Zero or a negative sizeLimit means no limit.
        int limit = opt->sizeLimit;
        size_t n = b.size();
        // With limit 100 and 95 written, 8 bytes have room for 5. CutStr may keep fewer to end on
        // a whole character, and limited is set even if nothing is kept.
        if (limit > 0 && written + n > uint32_t(limit)) {
            int room = int(uint32_t(limit) - written);
            n = size_t(CutStr(b.data(), int(b.size()), room, opt->charset));
            if (n > size_t(room)) n = size_t(room);
            limited = true;
        }
        if (n && DMC_FileWrite(b.data(), 1, n, file) != n) failed = true;
        written += uint32_t(n);
    }
    void write(const uint16_t *u, size_t n) {
        if (limited || failed || !n || !file) return;
        line.clear();
        convertInto(u, n, line);
        put(line);
    }
    void text(const char *ascii) {
        // Room for the short tags and markers used here; a longer text is cut at 64 characters.
        uint16_t u[64];
        size_t n = 0;
        for (const char *p = ascii; *p && n < 64; ++p) u[n++] = uint16_t(uint8_t(*p));
        write(u, n);
    }
    // Raw bytes, whole or not at all under the size limit.
    void raw(const std::string &b) {
        // Used for the NUL, which a cut would leave narrower than the charset's characters.
        if (limited || failed || !file) return;
        size_t n = b.size();
        if (opt->sizeLimit > 0 && written + n > uint32_t(opt->sizeLimit)) {
            n = 0;
            limited = true;
        }
        if (n && DMC_FileWrite(b.data(), 1, n, file) != n) failed = true;
        written += uint32_t(n);
    }
    bool nulBefore(bool paragraph) const {
        // 0x4000000 puts a NUL at every line end, 0x8000000 at paragraph ends only.
        return (opt->flags & 0x4000000u) || (paragraph && (opt->flags & 0x8000000u));
    }
    // A piece and its line end, in one write unless a NUL goes between.
    void writeLine(const uint16_t *u, size_t n, bool paragraph = true) {
        // With a NUL, the text, the NUL and the line end are limited one by one; otherwise text
        // and line end share one put and so one cut.
        if (nulBefore(paragraph)) {
            write(u, n);
            lineBreak(paragraph);
            return;
        }
        if (limited || failed || !file) return;
        line.clear();
        convertInto(u, n, line);
        lineEndInto(line);
        put(line);
    }
    void lineBreak(bool paragraph = false) {
        // raw may set limited, hence the test after it.
        if (nulBefore(paragraph)) raw(nul);
        if (limited || failed || !file) return;
        line.clear();
        lineEndInto(line);
        put(line);
    }
};

// A piece of text found while walking: where it lies and how to read it.
struct Found {
    // The kind decides how at and len are read. kBytes is 8-bit text; kChars and kTagString hold
    // 16-bit units and differ in how their last line end is written.
    enum Kind : uint8_t { kChars, kBytes, kArt, kObject, kTagString } kind;
    uint32_t at;   // data offset (kArt: the record's header)
    uint32_t len;  // bytes (kObject: the object id)
};

// outline holds the texts listed for the slide in the document record; the slide's own container
// is walked later by slideText.
struct Slide {
    uint32_t persist = 0;
    uint32_t id = 0;
    std::vector<Found> outline;
};

// State of one 97-form extraction. The order is fixed: fill d, call bind, then edits, which fills
// the maps and slides that the text methods look up. out, opt, storage and ctx are borrowed and
// not released here.
struct Reader {
    Doc d;
    PPT_FILTERCTX rc{};  // record reading over d
    Out *out = nullptr;
    DMC_TXOPTIONS *opt = nullptr;
    DMC_2OLEHANDLE *storage = nullptr;
    std::map<uint32_t, uint32_t> persist;  // persist id -> offset
    std::vector<Slide> slides;
    std::map<uint32_t, uint32_t> notesOf;  // slide id -> notes persist id
    size_t slideHF = 0, notesHF = 0;       // header-and-footer containers, 0 none
    std::map<uint32_t, uint32_t> objects;  // object id -> persist id of its storage
    DMC_TXCONTEXT *ctx = nullptr;
    bool objectFailed = false;
    bool wrote = false;
    // emitUnits reads units while it fills piece, so the two cannot be one vector.
    std::vector<uint16_t> units, piece;  // reused

    // Keeps a raw pointer into d.s, so d.s must be loaded before this and not resized afterwards;
    // the swap value must be known too.
    void bind(intptr_t log) {
        rc.stream97 = d.s.data();
        rc.stream97Size = uint32_t(d.s.size());
        rc.swap = d.swap ? 1 : 0;
        rc.options = opt;
        rc.debugLog = log;
    }
    // Reads the atom of r with one of the atom readers.
    template <typename Atom, typename Out_>
    bool atom(const Rec &r, Atom read, Out_ *value) {
        PptRecordHeader h = headerOf(r);
        // The cursor is set anew for each atom, so callers need not keep it in step with their own
        // offsets.
        rc.stream97Pos = uint32_t(r.body);
        return read(&rc, &h, value) == 0;
    }
    // Writes a text record: its paragraphs each with a line end (vertical
    // tabs and carriage returns split, line feeds vanish). A tag string ends
    // with a plain line end.
    void emit(const Found &f) {
        piece.clear();
        // A byte is widened to the unit of the same value, while 16-bit units are read in the
        // document's byte order.
        const bool bytes = f.kind == Found::kBytes;
        const uint32_t step = bytes ? 1 : 2;
        // An odd last byte of 16-bit text is ignored.
        for (uint32_t i = 0; i + step <= f.len; i += step) {
            uint16_t c = bytes ? d.s[f.at + i] : d.u16(f.at + i);
            if (c == 0x0D || c == 0x0B) {
                out->writeLine(piece.data(), piece.size());
                piece.clear();
            } else if (c != 0x0A) {
                piece.push_back(c);
            }
        }
        // The rest is written even when empty: text ending in a carriage return gains an empty
        // line, and an empty record yields one line end.
        out->writeLine(piece.data(), piece.size(), f.kind != Found::kTagString);
        wrote = true;
    }
    // The same splitting as in emit, for text already decoded to units, as WordArt is.
    void emitUnits(const std::vector<uint16_t> &u) {
        piece.clear();
        for (uint16_t c : u) {
            if (c == 0x0D || c == 0x0B) {
                out->writeLine(piece.data(), piece.size());
                piece.clear();
            } else if (c != 0x0A) {
                piece.push_back(c);
            }
        }
        out->writeLine(piece.data(), piece.size());
        wrote = true;
    }
    // Every text record below [at, end) in order, tags skipped; depth-limited.
    // On slides, strings count as text too (the slide's own footer, say),
    // and inside a binary tag only they do, but for instance 2.
    enum Walk { kNotesWalk, kSlideWalk, kBinaryTagWalk };
    // Appends to found and returns 0 or 3002; entries collected before an error stay in found. The
    // callers give up on an error before writing, so broken nesting yields none of the container's
    // text.
    int collect(size_t at, size_t end, int depth, std::vector<Found> &found, Walk walk = kNotesWalk) {
        if (depth > 64) return kMalformed;
        while (at < end) {
            Rec r;
            if (!d.header(at, end, r)) return kMalformed;
            if (r.ver == 0xF) {
                // A kProgTags container is passed over whole; the records inside it are not even
                // checked.
                if (r.type != kProgTags) {
                    // The binary-tag mode starts only below a slide walk and then holds for deeper
                    // levels, since walk is handed down.
                    int rc = collect(r.body, r.body + r.len, depth + 1, found,
                                     r.type == kProgBinaryTag && walk == kSlideWalk ? kBinaryTagWalk : walk);
                    if (rc) return rc;
                }
            } else if (walk == kBinaryTagWalk) {
                if (r.type == kCString && !(r.ver == 0 && r.inst == 2))
                    found.push_back({Found::kTagString, uint32_t(r.body), r.len});
            } else if (walk == kSlideWalk && r.type == kCString) {
                // In a notes walk strings match no branch and are left out.
                found.push_back({Found::kChars, uint32_t(r.body), r.len});
            } else if (r.type == kTextChars || r.type == kTextBytes) {
                found.push_back({r.type == kTextChars ? Found::kChars : Found::kBytes, uint32_t(r.body), r.len});
            } else if (r.type == kShapeOptions) {
                // The header's offset is kept, not the data's, because artWord needs version and
                // instance when emitAll decodes the table again. Shapes without such text leave no
                // entry.
                if (artWord(r, units)) found.push_back({Found::kArt, uint32_t(at), r.len});
            } else if (r.type == kExObjRefAtom) {
                // An object, taken out in its place.
                uint32_t id = 0;
                // The id travels in len; at has no meaning for objects.
                if (atom(r, ReadExObjRefAtom, &id)) found.push_back({Found::kObject, 0, id});
            }
            // Moves on by 8 bytes or more each time, so the loop ends.
            at = r.body + r.len;
        }
        return 0;
    }
    // WordArt text of a shape's property table: the length from property
    // 192, the text after the entries; at most 512 bytes.
    bool artWord(const Rec &r, std::vector<uint16_t> &u) const {
        unsigned char text[512];
        // On entry the record's size, on return the bytes of text copied. GetArtWord copies at
        // most 512, which is the size of text.
        uint32_t length = r.len;
        u.clear();
        if (GetArtWord(uint16_t(r.ver | r.inst << 4), &d.s[r.body], text, &length) != 0) return false;
        // Zero units at the end are dropped next, so a text of zeros alone counts as none.
        for (size_t i = 0; i + 1 < length; i += 2) u.push_back(PPTGetWord(text + i, d.swap ? 1 : 0));
        while (!u.empty() && u.back() == 0) u.pop_back();
        return !u.empty();
    }
    // The text of embedded object 'id' into the output through the text
    // interface. 0, or the outcome that ends the extraction.
    int object(uint32_t id) {
        uint32_t flags = opt->flags;
        // With extraction off, 0x2000 makes an object end the run with 3004; without that bit
        // objects are passed over.
        if (!(flags & 0x1000u)) return (flags & 0x2000u) ? 3004 : 0;
        auto it = objects.find(id);
        Rec r;
        // An id without a storage record of the right type is skipped and is not an error.
        if (it == objects.end() || !container(it->second, kExOleObjStg, r)) return 0;
        char name[DMC_TMPNAM_LEN];
        if (!DMC_ASC_tmpnam(name)) return 3000;
        // DMC_2OLEopen takes a path, so the object goes through a temporary file, which is removed
        // below whatever the outcome.
        int rc = inflateObject(r, name);
        if (rc == 0) {
            DMC_2OLEHANDLE *h = DMC_2OLEopen(name);
            if (!h) {
                rc = 4001;
            } else {
                // The nested extraction writes to the same file. The count goes in and comes back
                // so that one size limit spans both.
                if (ctx) ctx->written = out->written;
                rc = DMC_GetOleText(h, out->file, opt, ctx);
                if (ctx) out->written = ctx->written;
                DMC_2OLEclose(h);
                if (rc == 0) wrote = true;
                // 4004, no text found, is no failure here, while 3005 marks out as limited and is
                // still returned to end the run.
                if (rc == 4004) rc = 0;
                if (rc == 3005) out->limited = true;
            }
        }
        DMC_ASC_remove(name);
        // 0x8000 lets the run go on after a failed object; the code for a reached limit is kept.
        if (rc != 0 && rc != 3005 && (flags & 0x8000u)) rc = 0;
        return rc;
    }
    // The object's compound file, inflated in chunks up to the cap.
    int inflateObject(const Rec &r, const char *path) const {
        intptr_t f = DMC_FileOpen(path, "wb");
        if (!f) return 3000;
        int rc = 0;
        // Instance 0 holds the file as it is; for other instances zlib data starts after 4 leading
        // bytes.
        if (r.inst == 0) {
            if (DMC_FileWrite(&d.s[r.body], 1, r.len, f) != r.len) rc = 3000;
        } else if (r.len < 4) {
            rc = 4001;
        } else {
            z_stream z{};
            if (inflateInit(&z) != Z_OK) {
                rc = 4001;
            } else {
                z.next_in = const_cast<Bytef *>(&d.s[r.body + 4]);
                z.avail_in = uInt(r.len - 4);
                unsigned char chunk[65536];
                size_t total = 0;
                int zr = Z_OK;
                // Runs until the stream ends, zlib reports an error, a write falls short or the
                // cap is reached. The last chunk is trimmed to the cap.
                while (zr == Z_OK && total < kObjectCap) {
                    z.next_out = chunk;
                    z.avail_out = sizeof chunk;
                    zr = inflate(&z, Z_NO_FLUSH);
                    size_t got = sizeof chunk - z.avail_out;
                    if (got > kObjectCap - total) got = kObjectCap - total;
                    if (got && DMC_FileWrite(chunk, 1, got, f) != got) {
                        rc = 3000;
                        break;
                    }
                    total += got;
                    if (zr == Z_BUF_ERROR && z.avail_in == 0) break;
                }
                // Data that stops before the zlib stream ends is an error, but output cut at the
                // cap is accepted.
                if (!rc && zr != Z_STREAM_END && zr != Z_OK && total < kObjectCap) rc = 4001;
                if (!rc && total == 0) rc = 4001;
                inflateEnd(&z);
            }
        }
        // A failed close can mean lost data, so it turns success into 3000; an earlier code is
        // kept.
        if (DMC_FileClose(f) != 0 && !rc) rc = 3000;
        return rc;
    }
    // Writes collected pieces; object marks bring their object's text.
    int emitAll(const std::vector<Found> &found) {
        for (const Found &f : found) {
            if (f.kind == Found::kObject) {
                int rc = object(f.len);
                // Ends at the first object that returns a code; later pieces are not written.
                if (rc) return rc;
            } else if (f.kind == Found::kArt) {
                Rec r;
                // Decodes the table a second time; units was only scratch space while collecting.
                if (d.header(f.at, d.s.size(), r) && artWord(r, units)) emitUnits(units);
            } else {
                emit(f);
            }
        }
        return 0;
    }
    // Follows the chain from the newest edit back through offsetLastEdit, collects the directory
    // offsets, applies those directories to persist and passes the document record on. A broken
    // link or directory gives 3002.
    int edits(uint32_t current) {
        // Oldest edit first, so newer directories replace older entries.
        std::vector<uint32_t> chain;
        std::set<uint32_t> seen;
        uint32_t off = current;
        uint32_t docRef = 0;
        bool first = true;
        while (true) {
            // An offset seen before would loop without end, and a chain cannot hold more edits
            // than the stream has room for 8-byte headers.
            if (!seen.insert(off).second || chain.size() > d.s.size() / 8) return kMalformed;
            PptRecordHeader h;
            PptUserEditAtom edit;
            rc.stream97Pos = off;
            if (ReadRH(&rc, &h) || h.recType != kUserEdit || ReadUserEditAtom(&rc, &h, &edit)) return kMalformed;
            // The newest edit names the document record; references in older edits are ignored.
            if (first) docRef = edit.docPersistIdRef;
            first = false;
            chain.push_back(edit.offsetPersistDirectory);
            if (edit.offsetLastEdit == 0) break;
            off = edit.offsetLastEdit;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            PptRecordHeader h;
            rc.stream97Pos = *it;
            if (ReadRH(&rc, &h) || h.recType != kPersistDir) return kMalformed;
            unsigned char *dir = ReadRecord(&rc, &h);
            if (!dir) return kMalformed;
            const int swap = d.swap ? 1 : 0;
            size_t p = 0, end = h.recLen;
            while (p < end) {
                if (end - p < 4) {
                    FreeRecord(dir);
                    return kMalformed;
                }
                uint32_t w = PPTGetDWord(dir + p, swap);
                // The low 20 bits are the first id and the high 12 the count: 0x00300005 stands
                // for ids 5, 6 and 7, with three offsets following.
                uint32_t id = w & 0xFFFFF, count = w >> 20;
                p += 4;
                // Checked before the loop below reads, so that it stays inside dir.
                if (count > (end - p) / 4) {
                    FreeRecord(dir);
                    return kMalformed;
                }
                for (uint32_t k = 0; k < count; ++k, p += 4) persist[id + k] = PPTGetDWord(dir + p, swap);
            }
            FreeRecord(dir);
        }
        auto doc = persist.find(docRef);
        if (doc == persist.end()) return kMalformed;
        return document(doc->second);
    }
    // Finds a record through the persist map. False for an unknown id, a header that does not fit
    // or another type.
    bool container(uint32_t id, uint16_t type, Rec &r) const {
        auto it = persist.find(id);
        return it != persist.end() && d.header(it->second, d.s.size(), r) && r.type == type;
    }
    // Goes through the document's direct children once and fills objects, slides, notesOf and the
    // two header-and-footer offsets. It writes no text.
    int document(uint32_t off) {
        Rec doc;
        if (!d.header(off, d.s.size(), doc) || doc.type != kDocument) return kMalformed;
        size_t at = doc.body, end = doc.body + doc.len;
        while (at < end) {
            Rec r;
            if (!d.header(at, end, r)) return kMalformed;
            if (r.type == kExObjList) {
                // A work list instead of recursion keeps the stack flat however deep the
                // containers nest; the counter bounds the number of ranges taken from it.
                std::vector<std::pair<size_t, size_t>> todo{{r.body, r.body + r.len}};
                for (int guard = 0; !todo.empty() && guard < 100000; ++guard) {
                    auto [p, e] = todo.back();
                    todo.pop_back();
                    while (p < e) {
                        Rec a;
                        if (!d.header(p, e, a)) return kMalformed;
                        PptExOleObjAtom ole;
                        // A later atom with the same object id replaces the earlier one.
                        if (a.type == kExOleObjAtom && atom(a, ReadExOleObjAtom, &ole)) objects[ole.objId] = ole.persistIdRef;
                        else if (a.ver == 0xF) todo.push_back({a.body, a.body + a.len});
                        p = a.body + a.len;
                    }
                }
            }
            // 0 can mean none, since a child of the document starts at offset 8 or later. Of
            // several the last one counts.
            if (r.type == kHeadersFooters && r.inst == 3) slideHF = at;
            if (r.type == kHeadersFooters && r.inst == 4) notesHF = at;
            // Instance 0 lists the slides, instance 2 the notes.
            if (r.type == kSlideListWithText && (r.inst == 0 || r.inst == 2)) {
                size_t p = r.body, e = r.body + r.len;
                while (p < e) {
                    Rec a;
                    if (!d.header(p, e, a)) return kMalformed;
                    PptSlidePersistAtom sp;
                    if (a.type == kSlidePersist && atom(a, ReadSlidePersistAtom, &sp)) {
                        if (r.inst == 0) {
                            Slide s;
                            s.persist = sp.persistIdRef;
                            s.id = sp.slideId;
                            slides.push_back(s);
                        } else {
                            Rec n;
                            // Notes are keyed by the slide they belong to, taken from the notes
                            // atom, which must come first in the container; a zero reference is
                            // left out.
                            if (container(sp.persistIdRef, kNotes, n)) {
                                Rec na;
                                PptNotesAtom notes;
                                if (d.header(n.body, n.body + n.len, na) && na.type == kNotesAtom &&
                                    atom(na, ReadNotesAtom, &notes) && notes.slideIdRef)
                                    notesOf[notes.slideIdRef] = sp.persistIdRef;
                            }
                        }
                    } else if (r.inst == 0 && !slides.empty() &&
                               (a.type == kTextChars || a.type == kTextBytes || a.type == kCString)) {
                        // Text atoms follow the slide entry they belong to, so they go to the
                        // slide added last; text before the first slide is skipped.
                        slides.back().outline.push_back(
                            {a.type == kTextBytes ? Found::kBytes : Found::kChars, uint32_t(a.body), a.len});
                    }
                    p = a.body + a.len;
                }
            }
            at = r.body + r.len;
        }
        return 0;
    }
    // The header and footer texts of the slides' or the notes' container.
    int headersFooters(size_t at, bool slidesOnes) {
        if (!at || (opt->flags & 0x80000u)) return 0;
        Rec hf;
        if (!d.header(at, d.s.size(), hf) || hf.type != kHeadersFooters) return kMalformed;
        size_t p = hf.body, end = hf.body + hf.len;
        while (p < end) {
            Rec r;
            if (!d.header(p, end, r)) return kMalformed;
            if (r.type == kCString) {
                units.clear();
                for (size_t i = 0; i + 1 < r.len; i += 2) units.push_back(d.u16(r.body + i));
                // Markers win over tags when both are set. Either form ends with a line end of its
                // own, so the one after the branches adds an empty line.
                if (opt->flags & 0x40000u) {
                    out->text(slidesOnes ? "<SildeFooter:" : r.inst == 1 ? "<NotesHeader:" : "<NotesFooter:");
                    out->write(units.data(), units.size());
                    out->text(">");
                    out->lineBreak();
                } else if (opt->flags & 0x2u) {
                    out->text("<headerfooter>");
                    out->lineBreak();
                    out->write(units.data(), units.size());
                    out->lineBreak();
                    out->text("</headerfooter>");
                    out->lineBreak();
                } else {
                    out->write(units.data(), units.size());
                }
                out->lineBreak();
                wrote = true;
            }
            p = r.body + r.len;
        }
        return 0;
    }
    int slideText(size_t i) {
        const Slide &s = slides[i];
        bool tags = opt->flags & 0x2u;
        // Depends on the position in the document, so a single requested page other than the first
        // also begins with it.
        if ((opt->flags & 0x40000u) && i > 0) {
            out->text("<page>");
            out->lineBreak();
        }
        if (tags) {
            out->text("<slide>");
            out->lineBreak();
        }
        // Outline text comes before the slide's own shapes. A missing slide container is no error;
        // the outline and the tags still come out.
        for (const Found &f : s.outline) emit(f);
        Rec r;
        if (container(s.persist, kSlide, r)) {
            std::vector<Found> found;
            int rc = collect(r.body, r.body + r.len, 0, found, kSlideWalk);
            if (rc) return rc;
            // An error here leaves the slide without its closing tag.
            if ((rc = emitAll(found))) return rc;
        }
        if (tags) {
            out->text("</slide>");
            out->lineBreak();
        }
        return 0;
    }
    int notesText(size_t i) {
        // Notes are found by the slide's id, not by its position or persist id.
        auto it = notesOf.find(slides[i].id);
        if (it == notesOf.end()) return 0;
        Rec r;
        if (!container(it->second, kNotes, r)) return 0;
        bool tags = opt->flags & 0x2u;
        std::vector<Found> found;
        int rc = collect(r.body, r.body + r.len, 0, found);
        if (rc) return rc;
        // Tested before the opening tag so that empty notes leave no tags.
        if (found.empty()) return 0;
        if (tags) {
            out->text("<notes>");
            out->lineBreak();
        }
        if ((rc = emitAll(found))) return rc;
        if (tags) {
            out->text("</notes>");
            out->lineBreak();
        }
        return 0;
    }
};

// The form of the presentation in st (97, 95, 0 none, 3000, 3001 encrypted),
// with the byte order and the current edit of the 97 form.
int presentationForm(DMC_2OLEHANDLE *st, bool &swap, uint32_t &current) {
    PPT_FILTERCTX c{};
    c.compound = st;
    int form = IsPPTFile(&c);
    // Only the answer is wanted; readStream opens the stream again for itself.
    if (c.docStream) DMC_2OLEcloseStream(c.docStream);
    swap = c.swap != 0;
    current = c.currentEdit;
    return form;
}

// Loads the whole stream. An empty one succeeds and leaves s empty; one above kMaxStream or one
// read short fails.
bool readStream(DMC_2OLEHANDLE *st, std::vector<unsigned char> &s) {
    DMC_2OLESTREAM *p = DMC_2OLEopenStream(st, "PowerPoint Document");
    if (!p) return false;
    bool ok = p->size >= 0 && size_t(p->size) <= kMaxStream;
    if (ok) {
        s.resize(size_t(p->size));
        ok = s.empty() || DMC_2OLEreadStream(p, s.data(), int32_t(s.size())) == p->size;
    }
    DMC_2OLEcloseStream(p);
    return ok;
}

// The kit's debug log of one call ("ppt" beside the output), or the
// caller's; lines only when the options ask for it.
struct Log {
    uint32_t flags = 0;
    intptr_t h = 0;
    // True only for a handle opened here; a caller's handle put into h stays open.
    bool own = false;
    void open(uint32_t f, const char *output) {
        flags = f;
        char name[160];
        if (!output || !(f & DMC_LOG_FLAG)) return;
        GetLogFileName(output, "ppt", name);
        h = dmc_logfopen(f, name);
        own = h != 0;
    }
    void line(const char *text) const {
        // Passed through %s so that percent signs in text are not taken as formats.
        if (h) dmc_logfprintf(flags, h, "%s", text);
    }
    // format must take exactly one int.
    void value(const char *format, int v) const {
        if (h) dmc_logfprintf(flags, h, format, v);
    }
    ~Log() {
        if (own) dmc_logfclose(flags, h);
    }
};

// Runs the presentation of 'st' into out; page 0 all slides, else that one
// (count receives the number of slides). The filter's outcome code.
int run(DMC_2OLEHANDLE *st, DMC_TXOPTIONS *opt, Out &out, int32_t page, int32_t *count, bool &wrote,
        DMC_TXCONTEXT *ctx, const Log &log) {
    wrote = false;
    Reader rd;
    uint32_t current = 0;
    int form = presentationForm(st, rd.d.swap, current);
    if (form == 3001 || form == 3000) return form;
    // The 95 form is sent elsewhere before run is called, so whatever is not 97 counts as
    // malformed here.
    if (form != 97) return kMalformed;
    if (!readStream(st, rd.d.s)) return kMalformed;
    rd.out = &out;
    rd.opt = opt;
    rd.storage = st;
    rd.ctx = ctx;
    // Comes after readStream, since bind stores the address of the loaded bytes.
    rd.bind(log.h);
    int rc = rd.edits(current);
    log.value("initDocument return %d.\r\n", rc);
    if (rc) return rc;
    log.value("getPPToutline return %d.\r\n", 0);
    if (count) *count = int32_t(rd.slides.size());
    // A negative page asks for the count alone; nothing has been written at this point.
    if (page < 0) return 0;
    // page counts from 1, and one past the end gives 3003 with count already set.
    if (page > 0 && size_t(page) > rd.slides.size()) return 3003;
    // Headers and footers come first, also when a single page is asked for.
    if ((rc = rd.headersFooters(rd.slideHF, true)) || (rc = rd.headersFooters(rd.notesHF, false))) return rc;
    for (size_t i = 0; i < rd.slides.size(); ++i) {
        if (page > 0 && i + 1 != size_t(page)) continue;
        if ((rc = rd.slideText(i))) {
            // Tells GetText2 that the output holds text in spite of the error, so it keeps its
            // file.
            wrote = rd.wrote;
            log.value("getPPTtext return %d.\r\n", rc);
            return rc;
        }
    }
    // Notes follow after all the slides, not after the slide they belong to.
    for (size_t i = 0; i < rd.slides.size(); ++i) {
        if (page > 0 && i + 1 != size_t(page)) continue;
        if ((rc = rd.notesText(i))) break;
    }
    log.value("getPPTtext return %d.\r\n", rc);
    if (rc) return rc;
    wrote = rd.wrote;
    // A failed write outranks the size limit.
    if (rc == 0 && out.failed) return 24;
    return out.limited ? kLimit : 0;
}

// Prefers the inner storage when there is one. owned tells the caller to close the result, as
// fileText does before it closes root.
DMC_2OLEHANDLE *presentationStorage(DMC_2OLEHANDLE *root, bool &owned) {
    owned = false;
    if (DMC_2OLEHANDLE *dual = DMC_2OLEopenStorage(root, "PP97_DUALSTORAGE")) {
        owned = true;
        return dual;
    }
    return root;
}

void setUp95(PPT_FILTERCTX &c, DMC_2OLEHANDLE *st, DMC_TXOPTIONS *opt, const uint16_t *formats) {
    // Zeroing matters for the clean-up: CleanMem95 and finish95 leave null pointers and handles
    // alone.
    std::memset(&c, 0, sizeof c);
    TransOption(c.flags, opt->flags);
    c.options = opt;
    c.sizeLimit = opt->sizeLimit > 0 ? uint32_t(opt->sizeLimit) : 0;
    // Without formats the language is 0, for which the charset choice uses its default.
    c.language = formats ? formats[2] : 0;
    c.latinOutput = std::strcmp(opt->charset, "ISO8859-1") == 0;
    c.compound = st;
    c.masterSlide = -1;
}

// 1 is the readers' success value. Otherwise 3000 passes through, then errorCode if one was left,
// and 3002 if not.
int readerOutcome(const PPT_FILTERCTX &c, int r) {
    if (r == 1) return c.writeFailed ? 24 : 0;
    if (r == 3000) return 3000;
    return c.errorCode ? int(c.errorCode) : kMalformed;
}

// Leaves outFile open, since it may be a handle that belongs to the caller.
void finish95(PPT_FILTERCTX &c) {
    CleanMem95(&c);
    if (c.docStream) DMC_2OLEcloseStream(c.docStream);
    c.docStream = nullptr;
}

// A 95-form presentation into the file at output; page as for fileText.
int fileText95(PPT_FILTERCTX &c, const char *output, int32_t page, int32_t *count, const Log &log) {
    // c keeps a pointer to this local, so c.textContext must not be used after the return.
    DMC_TXCONTEXT tc{};
    std::snprintf(tc.outputPath, sizeof tc.outputPath, "%s", output);
    tc.logHandle = log.h;
    c.textContext = &tc;
    c.debugLog = log.h;
    // Keeps CleanMem95 from closing the log, which the Log object in fileText closes.
    c.logIsCallers = 1;
    int rc;
    // Page 0 with count asks for the number of pages; no output file is made.
    if (page == 0 && count) {
        c.requestedPage = 0;
        int r = ReadDocPage95(&c);
        log.value("Read DocPage95 return %d.\r\n", r);
        rc = readerOutcome(c, r);
        *count = c.pageCount;
        finish95(c);
        return rc;
    }
    c.outFile = DMC_FileOpen(output, "wb");
    if (!c.outFile) {
        finish95(c);
        return 23;
    }
    c.outputPath = output;
    WriteBOM(&c);
    // Remembered so that a file holding just the mark can be told from one with text.
    uint32_t bomBytes = c.bytesWritten;
    int r;
    if (page > 0) {
        c.requestedPage = uint32_t(page);
        r = ReadDocPage95(&c);
    } else {
        r = ReadDocStream95(&c);
    }
    log.value(page > 0 ? "Read DocPage95 return %d.\r\n" : "Read DocStream95 return %d.\r\n", r);
    rc = readerOutcome(c, r);
    if (page > 0 && c.pageCount == -1) {
        *count = -1;
        rc = 3003;
    }
    finish95(c);
    // A failed close changes only a good or limited result; a reader's error code is kept.
    if (DMC_FileClose(c.outFile) != 0 && (rc == 0 || rc == kLimit)) rc = 24;
    c.outFile = 0;
    if (rc == 0 && c.limitReached) rc = kLimit;
    // A byte order mark alone is no text.
    if (rc == 0 && c.bytesWritten <= bomBytes) rc = 3003;
    // Text cut at the limit is kept; after another code the file is removed.
    if (rc != 0 && rc != kLimit) unlink(output);
    return rc;
}

// count is null when the whole text is wanted. With count, page 0 asks for the number of slides
// and a higher page for the text of that page.
int fileText(const char *input, const char *output, DMC_TXOPTIONS *options, int32_t page, int32_t *count,
             const uint16_t *formats) {
    if (!input || !output || !options || !options->charset) return 23;
    Log log;
    log.open(options->flags, output);
    log.line(count ? "dxslides getpagetext().\r\n" : "dxslides gettext().\r\n");
    DMC_2OLEHANDLE *root = DMC_2OLEopen(input);
    if (!root) return 22;
    bool owned = false;
    DMC_2OLEHANDLE *st = presentationStorage(root, owned);
    PPT_FILTERCTX c;
    setUp95(c, st, options, formats);
    int form = IsPPTFile(&c);
    log.value("check file finish %d.\r\n", form);
    if (form == 95) {
        int rc = fileText95(c, output, page, count, log);
        if (owned) DMC_2OLEcloseStorage(st);
        DMC_2OLEclose(root);
        return rc;
    }
    // run probes the storage and opens the stream again, so this one is no longer needed.
    if (c.docStream) DMC_2OLEcloseStream(c.docStream);
    Out out;
    out.opt = options;
    int rc = 0;
    bool wrote = false;
    if (page == 0 && count) {
        // out has no file and is not opened; run returns before it writes.
        rc = run(st, options, out, -1, count, wrote, nullptr, log);
    } else if (!out.open(options->charset)) {
        rc = 3000;
    } else {
        out.file = DMC_FileOpen(output, "wb");
        if (!out.file) {
            rc = 23;
        } else {
            DMC_TXCONTEXT ctx{};
            std::snprintf(ctx.outputPath, sizeof ctx.outputPath, "%s", output);
            ctx.logHandle = log.h;
            rc = run(st, options, out, page, count, wrote, &ctx, log);
            if (DMC_FileClose(out.file) != 0 && (rc == 0 || rc == kLimit)) rc = 24;
            // Set before the removal below, so a presentation without text leaves no empty file.
            if (rc == 0 && !wrote) rc = 3003;
            if (rc != 0 && rc != kLimit) unlink(output);
        }
        out.close();
    }
    if (owned) DMC_2OLEcloseStorage(st);
    DMC_2OLEclose(root);
    return rc;
}

// A 95-form presentation in an embedded storage, into the caller's output
// or a file of its own.
int storageText95(PPT_FILTERCTX &c, intptr_t output, bool caller, DMC_TXCONTEXT *context) {
    char name[260] = {0};
    c.textContext = context;
    if (caller) {
        if (!output) {
            finish95(c);
            return 23;
        }
        c.outFile = output;
        // The text continues existing output, so the mark counts as written and the byte count
        // goes on from the context's.
        c.bomWritten = 1;
        c.bytesWritten = context->written;
    } else {
        if (Fen2Name(context, name) != 0 || !(c.outFile = DMC_FileOpen(name, "wb"))) {
            // name may already be set when the open is what failed.
            if (name[0]) unlink(name);
            finish95(c);
            return 23;
        }
        c.outputPath = name;
    }
    // The count may start above 0 with a caller's output, so the lack of text is judged by the
    // difference.
    uint32_t before = c.bytesWritten;
    int rc = readerOutcome(c, ReadDocStream95(&c));
    finish95(c);
    if (caller) {
        context->written = c.bytesWritten;
    } else {
        DMC_FileClose(c.outFile);
        if (rc != 0 && rc != kLimit) unlink(name);
    }
    // Comes before the test for no text, so that a reached limit is not turned into 4004.
    if (rc == 0 && c.limitReached) rc = kLimit;
    if (rc == 0 && c.bytesWritten == before) {
        if (!caller) unlink(name);
        rc = 4004;
    }
    return rc;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int GetText(const char *input, const char *output,
                                                              DMC_TXOPTIONS *options, uint16_t *formats) {
    return fileText(input, output, options, 0, nullptr, formats);
}

// page is both input and output: on entry the page wanted, on success the slide count of a 97
// form. For a 95 form it becomes the page count when 0 was asked for, or -1 when the page does not
// exist.
extern "C" __attribute__((visibility("default"))) int GetPageText(const char *input, const char *output,
                                                                  DMC_TXOPTIONS *options, int32_t *page,
                                                                  uint16_t *formats) {
    if (!page || *page < 0) return 3003;
    return fileText(input, output, options, *page, page, formats);
}

// Extracts from a storage that is already open and leaves it open. With the caller's handle, text
// goes into that output and context->written carries the byte count; otherwise the output is a
// file named by Fen2Name.
extern "C" __attribute__((visibility("default"))) int GetText2(DMC_2OLEHANDLE *storage, intptr_t output,
                                                               DMC_TXOPTIONS *options, uint16_t *formats,
                                                               DMC_TXCONTEXT *context) {
    if (!storage || !options || !options->charset || !context) return 22;
    // Both bits are needed, 0x1000 for objects and 0x4000 for the caller's handle, the same
    // pairing as in TransOption.
    bool caller = (options->flags & 0x5000u) == 0x5000u;
    // The caller's log: written to, never closed here.
    Log log;
    log.flags = options->flags;
    log.h = context->logHandle;
    log.line("dxslides gettext2().\r\n");
    {
        PPT_FILTERCTX c;
        setUp95(c, storage, options, formats);
        int form = IsPPTFile(&c);
        log.value("check file finish %d.\r\n", form);
        if (form == 95) {
            c.debugLog = log.h;
            c.logIsCallers = 1;
            int rc = storageText95(c, output, caller, context);
            log.value("Read DocStream95 return %d.\r\n", rc);
            return rc;
        }
        if (c.docStream) DMC_2OLEcloseStream(c.docStream);
    }
    Out out;
    out.opt = options;
    char name[260] = {0};
    if (caller) {
        if (!output) return 23;
        out.file = output;
        out.written = context->written;
    } else {
        if (Fen2Name(context, name) != 0) return 23;
        out.file = DMC_FileOpen(name, "wb");
        if (!out.file) {
            unlink(name);
            return 23;
        }
    }
    int rc;
    bool wrote = false;
    if (!out.open(options->charset)) {
        rc = 3000;
    } else {
        rc = run(storage, options, out, 0, nullptr, wrote, context, log);
        out.close();
    }
    if (caller) {
        // Handed back so that the outer extraction goes on counting from here.
        context->written = out.written;
    } else {
        DMC_FileClose(out.file);
        // The file goes only when no text came out; text written before an error is kept.
        if (!wrote) unlink(name);
    }
    // An error code from run is kept; only a successful run without text becomes 4004.
    if (rc == 0 && !wrote) rc = 4004;
    return rc;
}

extern "C" __attribute__((visibility("default"))) int GetProperty(const char *path, DMC_TXOPTIONS *options,
                                                                  DMC_PROPERTYINFO *record, uint16_t *formats) {
    return SummaryInfo(path, options, record, formats);
}
