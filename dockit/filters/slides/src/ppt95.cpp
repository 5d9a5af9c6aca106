// Reader of presentations of the 95 form: slides with their header and
// footer texts, then the notes pages, through the shared writers.
#include <cstring>

#include "dxcomm/dmc_base.h"
#include "ppt_ctx.h"
#include "dxtxif.h"

namespace {

// Turns a stream of nested records, each a 16-byte header and a body, into text. SetItemPos95
// first scans for slide and notes offsets, and the reading passes then seek straight to them.
// Slides go through slideChildren and notes through notesChildren, both recursing over walk and
// passing text atoms to GetText95. They share the single stream position in ctx, so a record's
// reader expects to start just past that record's header. A result of 0 from a slide or notes page
// ends the document, 3000 inside a nested container gives up only that container, and 4001 ends
// the current slide.
enum : uint32_t {
    kEnd = 1002,
    kSlide = 1006,
    kSlideAtom = 1007,
    kNotes = 1008,
    kNotesAtom = 1009,
    kSkipped = 2028,
    kTextBytes = 2030,
    kCString = 4026,
    kOleObject = 4044,
    kHeaderFooter = 4057,
    kTextBox = 4064,
    kAlwaysAtom = 3035,
};

// Bounds the recursion of the child readers, so deeply nested input cannot exhaust the stack.
// Going deeper yields 0, which fails the read.
const int kMaxDepth = 64;
// Walk results beside 0 (failure) and 1 (go on).
const int kStopDone = 2;

// Record header in host order. ReadRH95 fills it from four consecutive 32-bit values; length
// counts the body only, without these 16 bytes.
struct Rh95 {
    uint32_t type;
    uint32_t verInst;
    uint32_t length;
    uint32_t reserved;
};

// A container has all low 16 bits of verInst set. The two exempted types are read as atoms even
// then, because their bodies are data and must not be parsed as child records.
bool isContainer(const Rh95 &h) {
    return (h.verInst & 0xFFFF) == 0xFFFF && h.type != kCString && h.type != kAlwaysAtom;
}

int32_t tell(PPT_FILTERCTX *ctx) { return DMC_2OLEseekStream(ctx->docStream, 0, 1); }
int32_t streamSize(PPT_FILTERCTX *ctx) { return ctx->docStream ? ctx->docStream->size : 0; }
// Takes 64 bits so that callers can add a position, 16 and an unsigned 32-bit length without
// overflow. The stream's end itself is a valid target, as that is where the last record leaves the
// position.
bool seekTo(PPT_FILTERCTX *ctx, int64_t at) {
    if (at < 0 || at > streamSize(ctx)) return false;
    return DMC_2OLEseekStream(ctx->docStream, int32_t(at), 0) == at;
}

// A record that does not fit the rest of the stream counts as unreadable.
int ReadRH95(PPT_FILTERCTX *ctx, Rh95 *h) {
    if (!ctx->docStream) return 0;
    uint32_t f[4];
    for (uint32_t &v : f) {
        unsigned char b[4];
        if (DMC_2OLEreadStream(ctx->docStream, b, 4) != 4) return 0;
        v = PPTGetDWord(b, int(ctx->swap));
    }
    h->type = f[0];
    h->verInst = f[1];
    h->length = f[2];
    h->reserved = f[3];
    // The position is now at the body, so the length is checked against what follows the header.
    // Callers may rely on a returned record lying wholly inside the stream.
    int32_t at = tell(ctx);
    if (at < 0 || h->length > uint32_t(streamSize(ctx) - at)) return 0;
    return 1;
}

// Returns the body in a buffer the caller must release with FreeRecord95, or null on failure. The
// position must be at the start of the body.
unsigned char *ReadRecord95(PPT_FILTERCTX *ctx, const Rh95 &h) {
    if (h.type == 0 || !ctx->docStream) return nullptr;
    int32_t at = tell(ctx);
    if (at < 0 || h.length > uint32_t(streamSize(ctx) - at)) return nullptr;
    // An empty body still gets one byte, so null means failure and not emptiness.
    unsigned char *b = static_cast<unsigned char *>(DMC_malloc(h.length ? h.length : 1));
    if (!b) return nullptr;
    uint32_t done = 0;
    while (done < h.length) {
        // Reads at most 32767 bytes at a time: a body of 40000 bytes takes one read of 32767 and
        // one of 7233.
        uint32_t n = h.length - done < 32768 ? h.length - done : 32767;
        if (DMC_2OLEreadStream(ctx->docStream, b + done, int32_t(n)) != int32_t(n)) {
            DMC_free(b);
            return nullptr;
        }
        done += n;
    }
    return b;
}
void FreeRecord95(unsigned char *b) {
    if (b) DMC_free(b);
}

// Walks the children of a container body of 'length' bytes starting at the
// current position. visit(child) returns 0 failure, 1 go on, anything else
// stops the walk with that result. Each child is left at its end, so a child
// cut short never shifts its siblings.
template <typename Visit>
int walk(PPT_FILTERCTX *ctx, uint32_t length, Visit visit) {
    uint32_t used = 0;
    while (used < length) {
        int32_t start = tell(ctx);
        Rh95 c;
        // Fewer than 16 bytes left in the container cannot hold a header, so trailing scraps fail
        // the walk instead of being skipped.
        if (start < 0 || length - used < 16 || !ReadRH95(ctx, &c)) return 0;
        // The child must fit its parent as well as the stream. This also keeps used from passing
        // length, so the unsigned subtractions here cannot wrap.
        if (c.length > length - used - 16) return 0;
        int r = visit(c);
        if (r == 0) return 0;
        // The seek starts from the child's own offset, so it does not matter how much of the body
        // visit consumed. It comes before the test of r, so an early stop also leaves the position
        // at the child's end.
        if (!seekTo(ctx, int64_t(start) + 16 + c.length)) return 3000;
        if (r != 1) return r;
        used += 16 + c.length;
    }
    return 1;
}

// Reads the first 32-bit value of a slide or notes atom. Callers look only at its sign: a negative
// value marks a master slide in slideWalk and ends the page in notesChildren.
int SetSlideAtom95(PPT_FILTERCTX *ctx, const Rh95 &h, int32_t *first) {
    if (h.type != kSlideAtom && h.type != kNotesAtom) return 0;
    unsigned char b[4];
    if (h.length < 4 || DMC_2OLEreadStream(ctx->docStream, b, 4) != 4) return 0;
    *first = int32_t(PPTGetDWord(b, int(ctx->swap)));
    return 1;
}

// Counting walk over the stream from its start (flat: containers are
// entered by reading on). positions, when given, receives up to cap slide
// offsets. The number of slides found.
uint32_t slideWalk(PPT_FILTERCTX *ctx, uint32_t *positions, uint32_t cap, bool &failed) {
    failed = false;
    uint32_t count = 0;
    if (!seekTo(ctx, 0)) {
        failed = true;
        return 0;
    }
    // Without positions this pass counts and runs to the end; with positions it stops at cap, so
    // the array sized by the first pass cannot be overrun.
    while (!positions || count < cap) {
        int32_t at = tell(ctx);
        Rh95 h;
        if (at < 0 || !ReadRH95(ctx, &h) || h.type == kEnd) break;
        if (!isContainer(h)) {
            if (h.length > 0x7FFFFFFFu || !seekTo(ctx, int64_t(at) + 16 + h.length)) break;
            continue;
        }
        // Going on here leaves the position just behind the header, so the next round reads this
        // container's first child. That is how slides nested in other containers are found.
        if ((h.type & 0xFFFF) != kSlide) continue;
        if (positions) {
            positions[count++] = uint32_t(at);
            if (!seekTo(ctx, int64_t(at) + 16 + h.length)) break;
            continue;
        }
        // Only the counting pass checks that a slide opens with a slide atom that fits inside it.
        // The first slide that does not ends the count, and the filling pass then stops at that
        // same count.
        Rh95 a;
        int32_t first = 0;
        if (!ReadRH95(ctx, &a) || a.type != kSlideAtom || !SetSlideAtom95(ctx, a, &first) ||
            uint64_t(a.length) + 16 > h.length) {
            failed = true;
            break;
        }
        // The index is taken before count grows, so it matches the slide's place in slidePos. If
        // several slides have a negative value, the last one stays recorded.
        if (first < 0) ctx->masterSlide = int32_t(count);
        ++count;
        if (!seekTo(ctx, int64_t(at) + 16 + h.length)) break;
    }
    return count;
}

// Offset of the first notes container after slide i's header, or -1.
int64_t notesAfter(PPT_FILTERCTX *ctx, uint32_t i) {
    if (ctx->slidePos[i] == 0xFFFFFFFFu || !seekTo(ctx, ctx->slidePos[i])) return -1;
    // The next known slide bounds the search, so its notes are not credited to slide i. After the
    // last slide there is no bound, and the scan runs until an end record or an unreadable header.
    int64_t next = -1;
    for (uint32_t k = i + 1; k < ctx->slideCount; ++k)
        if (ctx->slidePos[k] != 0xFFFFFFFFu) {
            next = ctx->slidePos[k];
            break;
        }
    while (true) {
        int32_t at = tell(ctx);
        if (at < 0 || (next >= 0 && at >= next)) return -1;
        Rh95 h;
        if (!ReadRH95(ctx, &h) || h.type == kEnd) return -1;
        if (isContainer(h)) {
            if (h.type == kNotes) return at;
            continue;
        }
        if (!seekTo(ctx, int64_t(at) + 16 + h.length)) return -1;
    }
}

// Fills slidePos and notesPos in ctx, each by a counting pass followed by a filling pass. Returns
// 0 only when memory runs out; a stream without slides gives zero counts and 1.
int SetItemPos95(PPT_FILTERCTX *ctx) {
    bool failed = false;
    uint32_t n = slideWalk(ctx, nullptr, 0, failed);
    ctx->slideCount = n;
    if (n) {
        ctx->slidePos = static_cast<uint32_t *>(DMC_malloc(size_t(n) * 4));
        if (!ctx->slidePos) return 0;
        // All bits set means an entry without an offset. Readers of both arrays test for
        // 0xFFFFFFFF before seeking.
        std::memset(ctx->slidePos, 0xFF, size_t(n) * 4);
        slideWalk(ctx, ctx->slidePos, n, failed);
    }
    uint32_t notes = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (notesAfter(ctx, i) >= 0) ++notes;
    ctx->notesCount = notes;
    if (notes) {
        ctx->notesPos = static_cast<uint32_t *>(DMC_malloc(size_t(notes) * 4));
        if (!ctx->notesPos) return 0;
        std::memset(ctx->notesPos, 0xFF, size_t(notes) * 4);
        uint32_t k = 0;
        for (uint32_t i = 0; i < n && k < notes; ++i) {
            int64_t at = notesAfter(ctx, i);
            if (at >= 0) ctx->notesPos[k++] = uint32_t(at);
        }
    }
    return 1;
}

// One text atom: 1 when it was written.
int GetText95(PPT_FILTERCTX *ctx, const Rh95 &h) {
    if ((h.type != kTextBytes && h.type != kCString) || h.length == 0 || !ctx->outFile) return 0;
    unsigned char *body = ReadRecord95(ctx, h);
    if (!body) return 0;
    uint32_t n = h.length;
    for (uint32_t i = 0; i < n; ++i) {
        // A vertical tab becomes a carriage return, so the loop below breaks the line there too.
        if (body[i] == 11) body[i] = 13;
        // In Windows-1252 the byte 0x92 is a curly apostrophe, but in a double-byte charset it can
        // be half of a character. It is replaced only with ASCII bytes at the tested places around
        // it, at least four bytes before it and three after.
        if (body[i] == 0x92 && i >= 4 && i + 3 < n && body[i - 3] < 0x80 && body[i - 1] < 0x80 &&
            body[i + 1] < 0x80 && body[i + 2] < 0x80)
            body[i] = 0x27;
    }
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (body[i] != 13) continue;
        WriteTextPPT(ctx, reinterpret_cast<const char *>(body + start), i - start);
        WriteCRA(ctx);
        start = i + 1;
    }
    // The last piece gets no line break here; callers add one when 1 is returned. "A", 13, "B"
    // thus gives A, a break, then B.
    WriteTextPPT(ctx, reinterpret_cast<const char *>(body + start), n - start);
    FreeRecord95(body);
    ctx->textWritten = 1;
    return 1;
}

// Storage name of an embedded object: the first string record at any depth.
int GetOleTag(PPT_FILTERCTX *ctx, const unsigned char *body, uint32_t length, char *name) {
    uint32_t at = 0;
    // at never exceeds length, because each atom's length is checked before it is added, so the
    // subtraction cannot wrap.
    while (length - at >= 16) {
        Rh95 h;
        h.type = PPTGetDWord(body + at, int(ctx->swap));
        h.verInst = PPTGetDWord(body + at + 4, int(ctx->swap));
        h.length = PPTGetDWord(body + at + 8, int(ctx->swap));
        at += 16;
        if (h.type == kCString) {
            // name must hold 32 bytes: at most 31 from the record plus the terminating zero.
            if (h.length > length - at || h.length > 31) return -1;
            std::memcpy(name, body + at, h.length);
            name[h.length] = 0;
            return name[0] ? 0 : -1;
        }
        // Only the container's header has been passed, so its children come next in the same flat
        // loop.
        if (isContainer(h)) continue;
        if (h.length > length - at) return -1;
        at += h.length;
    }
    return -1;
}

int ReadText95(PPT_FILTERCTX *ctx, const Rh95 &h, int depth);
int ReadHeaderFooter95(PPT_FILTERCTX *ctx, const Rh95 &h, int kind, int depth);

int textChildren(PPT_FILTERCTX *ctx, uint32_t length, int depth) {
    if (depth > kMaxDepth) return 0;
    return walk(ctx, length, [&](const Rh95 &c) -> int {
        if (!isContainer(c)) {
            if ((c.type == kTextBytes || c.type == kCString) && GetText95(ctx, c)) WriteCRA(ctx);
            return 1;
        }
        if (c.type == kSkipped) return 1;
        int r = textChildren(ctx, c.length, depth + 1);
        // A failed reposition inside a nested container is turned into 1, because walk seeks to
        // that container's end anyway and its siblings can still be read. The other child readers
        // do the same.
        return r == 0 ? 0 : r == 3000 ? 1 : r;
    });
}

int ReadText95(PPT_FILTERCTX *ctx, const Rh95 &h, int depth) {
    if (h.type != kTextBox) return 0;
    // The marker is written before the first text box of a slide, and only when the whole document
    // is read. Index 0 gets none, and lastMarkedSlide keeps a second text box on the same slide
    // from repeating it.
    if (ctx->flags[kFlagMarkers] && ctx->requestedPage == 0 && ctx->currentSlide != 0 && ctx->currentSlide != ctx->lastMarkedSlide) {
        WriteTextPPT(ctx, "<page>", 6);
        WriteCRA(ctx);
        ctx->textWritten = 1;
        ctx->lastMarkedSlide = ctx->currentSlide;
    }
    return textChildren(ctx, h.length, depth + 1);
}

int hfChildren(PPT_FILTERCTX *ctx, uint32_t length, int kind, int depth) {
    if (depth > kMaxDepth) return 0;
    return walk(ctx, length, [&](const Rh95 &c) -> int {
        if (!isContainer(c)) {
            if ((c.type == kTextBytes || c.type == kCString) && c.length) {
                // Begin and end are written around the text even if GetText95 fails, so they stay
                // paired. kind is 1 for slides and 0 for notes pages.
                WriteBeginText(ctx, kHeaderFooter, kind, c.reserved == 48 ? 1 : 0);
                int wrote = GetText95(ctx, c);
                WriteEndText(ctx, kHeaderFooter);
                if (wrote) WriteCRAn(ctx);
            } else if (c.type == kTextBytes) {
                // An empty text atom still yields a break, whereas an empty string record yields
                // nothing.
                WriteCRAn(ctx);
            }
            return 1;
        }
        if (c.type == kSkipped) return 1;
        int r = hfChildren(ctx, c.length, kind, depth + 1);
        return r == 0 ? 0 : r == 3000 ? 1 : r;
    });
}

int ReadHeaderFooter95(PPT_FILTERCTX *ctx, const Rh95 &h, int kind, int depth) {
    if (h.type != kHeaderFooter) return 0;
    if (ctx->flags[kFlagBodyOnly]) return 1;
    return hfChildren(ctx, h.length, kind, depth + 1);
}

// The embedded object of container c through the text interface: 1 go on,
// 0 the document fails (error code set), 4001 the slide ends.
int oleObject(PPT_FILTERCTX *ctx, const Rh95 &c) {
    if (!ctx->flags[kFlagObjects]) {
        if (ctx->flags[kFlagRefuseObjects]) {
            ctx->errorCode = 3004;
            return 0;
        }
        return 1;
    }
    unsigned char *body = ReadRecord95(ctx, c);
    if (!body) return 0;
    char name[32];
    int found = GetOleTag(ctx, body, c.length, name);
    FreeRecord95(body);
    if (found != 0) return 1;
    DMC_2OLEHANDLE *st = DMC_2OLEopenStorage(ctx->compound, name);
    if (!st) return 4001;
    // The nested filter counts on from this output's bytes, so the size
    // limit holds for the whole output.
    DMC_TXCONTEXT *tc = ctx->textContext;
    // The count goes into the shared context before the call and comes back after it. With 1000
    // bytes already written and 500 from the object, bytesWritten ends at 1500.
    tc->written = ctx->bytesWritten;
    int rc = DMC_GetOleText(st, ctx->outFile, ctx->options, tc);
    ctx->bytesWritten = tc->written;
    if (DMC_2OLEcloseStorage(st) != 1) return 4001;
    if (rc == 0) ctx->textWritten = 1;
    if (rc == 3005) ctx->limitReached = 1;
    if (rc == 4004) rc = 0;  // an object without text adds nothing
    // This includes 3005: unless kFlagContinue is set, hitting the size limit inside an object
    // becomes the document's error code and ends the reading.
    if (rc != 0 && !ctx->flags[kFlagContinue]) {
        ctx->errorCode = uint32_t(rc);
        return 0;
    }
    return 1;
}

// opened is shared by reference through the whole recursion, so the slide's begin text is written
// at most once, and only when something calls for it.
int slideChildren(PPT_FILTERCTX *ctx, uint32_t length, bool &opened, int depth) {
    if (depth > kMaxDepth) return 0;
    auto open = [&] {
        if (!opened) WriteBeginText(ctx, kSlide, 3, 0);
        opened = true;
    };
    return walk(ctx, length, [&](const Rh95 &c) -> int {
        // Text atoms count only inside a text box or header/footer container, so loose atoms are
        // passed over. Notes nested in a slide are left to the separate notes pass.
        if (!isContainer(c) || c.type == kNotes) return 1;
        int r;
        switch (c.type) {
        case kTextBox:
            open();
            r = ReadText95(ctx, c, depth);
            break;
        case kHeaderFooter:
            if (ctx->flags[kFlagBodyOnly]) return 1;
            // Without tags or markers, a header or footer alone does not open the slide text.
            if (ctx->flags[kFlagTags] || ctx->flags[kFlagMarkers]) open();
            r = ReadHeaderFooter95(ctx, c, 1, depth);
            break;
        case kOleObject:
            return oleObject(ctx, c);
        default:
            r = slideChildren(ctx, c.length, opened, depth + 1);
            break;
        }
        return r == 0 ? 0 : r == 3000 ? 1 : r;
    });
}

int ReadSlideCtnr95(PPT_FILTERCTX *ctx, const Rh95 &h) {
    if (h.type != kSlide) return 0;
    bool opened = false;
    return slideChildren(ctx, h.length, opened, 0);
}

int notesChildren(PPT_FILTERCTX *ctx, uint32_t length, bool &opened, int depth) {
    if (depth > kMaxDepth) return 0;
    return walk(ctx, length, [&](const Rh95 &c) -> int {
        if (!isContainer(c)) {
            if (c.type == kNotesAtom) {
                int32_t first = 0;
                // kStopDone passes unchanged through each nested level and ends the whole page;
                // ReadNotes95 then turns it into 1, so the document goes on.
                if (SetSlideAtom95(ctx, c, &first) && first < 0) return kStopDone;
            } else if (c.type == kTextBytes || c.type == kCString) {
                if (c.length && !opened) {
                    WriteBeginText(ctx, kNotes, 3, 0);
                    opened = true;
                }
                if (!ctx->flags[kFlagBodyOnly] && GetText95(ctx, c)) WriteCRA(ctx);
            }
            return 1;
        }
        // Objects embedded in notes pages are not extracted, unlike those on slides.
        if (c.type == kSkipped || c.type == kOleObject) return 1;
        int r;
        if (c.type == kHeaderFooter) {
            if (ctx->flags[kFlagBodyOnly]) return 1;
            r = ReadHeaderFooter95(ctx, c, 0, depth);
        } else {
            r = notesChildren(ctx, c.length, opened, depth + 1);
        }
        return r == 0 ? 0 : r == 3000 ? 1 : r;
    });
}

int ReadNotes95(PPT_FILTERCTX *ctx, const Rh95 &h) {
    if (h.type != kNotes) return 0;
    bool opened = false;
    int r = notesChildren(ctx, h.length, opened, 0);
    return r == kStopDone ? 1 : r;
}

int readNotesAt(PPT_FILTERCTX *ctx, uint32_t at) {
    if (!seekTo(ctx, at)) return 3000;
    Rh95 h;
    if (!ReadRH95(ctx, &h)) return 0;
    return ReadNotes95(ctx, h);
}

int readSlideAt(PPT_FILTERCTX *ctx, uint32_t i) {
    if (!seekTo(ctx, ctx->slidePos[i])) return 3000;
    // Must be set before the slide is read, since ReadText95 uses it to decide on the page marker.
    ctx->currentSlide = i;
    Rh95 h;
    if (!ReadRH95(ctx, &h)) return 0;
    return ReadSlideCtnr95(ctx, h);
}

}  // namespace

int ReadDocStream95(PPT_FILTERCTX *ctx) {
    if (!ctx->docStream) return 0;
    if (!seekTo(ctx, 0)) return 3000;
    // Reset before the scan, because slideWalk sets it only when it meets a master slide.
    ctx->masterSlide = -1;
    if (!SetItemPos95(ctx)) return 0;
    for (uint32_t i = 0; i < ctx->slideCount; ++i) {
        if (int32_t(i) == ctx->masterSlide || ctx->slidePos[i] == 0xFFFFFFFFu) continue;
        // Only 0 ends the document. A slide that returns 3000 or 4001 is left behind and the next
        // one is read.
        if (readSlideAt(ctx, i) == 0) return 0;
    }
    for (uint32_t k = 0; k < ctx->notesCount; ++k) {
        if (ctx->notesPos[k] == 0xFFFFFFFFu) continue;
        int r = readNotesAt(ctx, ctx->notesPos[k]);
        if (r == 0) return 0;
    }
    return 1;
}

// With requestedPage 0 this only counts pages and writes no text; otherwise it reads one slide and
// the notes that belong to it.
int ReadDocPage95(PPT_FILTERCTX *ctx) {
    if (!ctx->docStream) return 0;
    if (!seekTo(ctx, 0)) return 3000;
    ctx->masterSlide = -1;
    if (!SetItemPos95(ctx)) return 0;
    // The master slide is not a page: four slides with one master among them give a pageCount of
    // 3.
    int32_t pages = 0;
    for (uint32_t i = 0; i < ctx->slideCount; ++i)
        if (int32_t(i) != ctx->masterSlide && ctx->slidePos[i] != 0xFFFFFFFFu) ++pages;
    ctx->pageCount = pages;
    if (ctx->requestedPage == 0) {
        ctx->slideCount = uint32_t(pages);
        return 1;
    }
    // A page past the end is reported by pageCount -1 together with the result 0.
    if (ctx->requestedPage > uint32_t(pages)) {
        ctx->slideCount = uint32_t(pages);
        ctx->pageCount = -1;
        return 0;
    }
    uint32_t i = ctx->requestedPage - 1;
    if (int32_t(i) == ctx->masterSlide) ++i;
    while (i < ctx->slideCount && ctx->slidePos[i] == 0xFFFFFFFFu) ++i;
    if (i >= ctx->slideCount) return 1;
    int r = readSlideAt(ctx, i);
    if (r == 0) return 0;
    if (r == 3000) return 3000;
    int64_t next = -1;
    for (uint32_t k = i + 1; k < ctx->slideCount; ++k)
        if (ctx->slidePos[k] != 0xFFFFFFFFu) {
            next = ctx->slidePos[k];
            break;
        }
    for (uint32_t k = 0; k < ctx->notesCount; ++k) {
        uint32_t at = ctx->notesPos[k];
        if (at == 0xFFFFFFFFu || at < ctx->slidePos[i]) continue;
        // notesPos rises with the slides, so the first entry beyond the next slide means no later
        // one can belong to this page.
        if (next >= 0 && at > next) return 1;
        r = readNotesAt(ctx, at);
        if (r == 0) return 0;
        if (r == 3000) return 3000;
    }
    return 1;
}
