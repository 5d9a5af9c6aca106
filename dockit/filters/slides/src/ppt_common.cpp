// Helpers shared by the office text filters (see ppt_common.h).
#include "dxslides/ppt_common.h"

#include <cstring>

#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_cutstr.h"

// Byte-order-aware reads, flag and error-code translation, WordArt text lookup and size-limited
// output for the text filters. The readers copy bytes and reverse them on request, so the address
// need not be aligned; GetArtWord builds on them. DxLimitedWrite keeps its running count and limit
// state in the caller's DxLimitedOutput, which must therefore be carried from one write to the
// next.
int IsCPUBigEndian(void) {
    uint16_t w = 0x1234;
    unsigned char b;
    std::memcpy(&b, &w, 1);
    return b == 0x12 ? 1 : 0;
}

uint16_t PPTGetWord(const void *p, int swap) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    unsigned char t[2] = {b[0], b[1]};
    // Only the value 1 reverses the bytes; another nonzero value leaves them in stored order.
    if (swap == 1) {
        t[0] = b[1];
        t[1] = b[0];
    }
    uint16_t v;
    std::memcpy(&v, t, 2);
    return v;
}

uint32_t PPTGetDWord(const void *p, int swap) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    unsigned char t[4] = {b[0], b[1], b[2], b[3]};
    if (swap == 1) {
        t[0] = b[3];
        t[1] = b[2];
        t[2] = b[1];
        t[3] = b[0];
    }
    uint32_t v;
    std::memcpy(&v, t, 4);
    return v;
}

void TransOption(uint32_t flags[kFlagCount], uint32_t option) {
    flags[kFlagTags] = (option & 0x2u) ? 1 : 0;
    flags[kFlagObjects] = (option & 0x1000u) ? 1 : 0;
    // Refusal counts only while object extraction is off, and the next two flags only while it is
    // on, so flags[kFlagObjects] must be set first.
    flags[kFlagRefuseObjects] = (option & 0x2000u) && !flags[kFlagObjects] ? 1 : 0;
    flags[kFlagCallerHandle] = (option & 0x4000u) && flags[kFlagObjects] ? 1 : 0;
    flags[kFlagContinue] = (option & 0x8000u) && flags[kFlagObjects] ? 1 : 0;
    flags[kFlagSizeLimit] = (option & 0x400000u) ? 1 : 0;
    flags[kFlagMarkers] = (option & 0x40000u) ? 1 : 0;
    flags[kFlagBodyOnly] = (option & 0x80000u) ? 1 : 0;
    flags[kFlagBit27] = (option & 0x8000000u) ? 1 : 0;
    uint32_t style = 1;
    // The lowest set bit from 3 to 7 wins and gives styles 1 to 5: bits 4 and 6 together give 2.
    // With none set the style is 1.
    for (uint32_t bit = 3; bit <= 7; ++bit) {
        if (option & (1u << bit)) {
            style = bit - 2;
            break;
        }
    }
    flags[kFlagLineEnd] = style;
}

int TransErrorCode(int code) {
    switch (code) {
    case 863: return 23;
    case 864: return 12;
    case 865: return 3002;
    case 867: return 3003;
    default: return code;
    }
}

int GetArtWord(uint16_t headerWord, const unsigned char *body, unsigned char *out, uint32_t *length) {
    if (headerWord < 1 || !body || !out || !length) return 1;
    uint32_t total = *length;
    uint32_t n = (headerWord >> 4) & 0xFFu;
    // A table that fills the record leaves no text: 10 entries take 60 bytes, so the record must
    // have at least 61.
    if (uint64_t(n) * 6 >= total) return 1;
    int64_t text = -1;
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char *e = body + size_t(i) * 6;
        // An entry is a 16-bit id followed by a 32-bit value; of several with id 192 the last one
        // counts.
        if ((PPTGetWord(e, IsCPUBigEndian()) & 0xFFFu) == 192) text = int32_t(PPTGetDWord(e + 2, IsCPUBigEndian()));
    }
    // The text follows the table and must end inside the record.
    if (text < 0 || text > 512 || text > int64_t(total) - 6 || uint64_t(n) * 6 + uint64_t(text) > total) return 1;
    std::memcpy(out, body + size_t(n) * 6, size_t(text));
    *length = uint32_t(text);
    return 0;
}

int DxLimitedWrite(DxLimitedOutput *out, const void *buffer, size_t size, size_t count) {
    size_t n = size * count;
    if (!out->on) {
        size_t put = n ? DMC_FileWrite(buffer, 1, n, out->file) : 0;
        out->written += uint32_t(put);
        return put == n ? 0 : 24;
    }
    if (out->reached) return 3005;
    // A write that fits exactly does not set reached; the next one does so here.
    if (out->written >= out->limit) {
        out->reached = 1;
        return 3005;
    }
    int rc = 0;
    uint32_t room = out->limit - out->written;
    // With limit 100 and 95 written, 10 bytes have room for 5; CutStr picks the cut and the clamp
    // below keeps it within the room.
    if (n > room) {
        int keep = CutStr(static_cast<const char *>(buffer), n > 0x7FFFFFFF ? 0x7FFFFFFF : int(n), int(room),
                          out->charset ? out->charset : "");
        n = keep < 0 ? 0 : size_t(keep);
        if (n > room) n = room;
        out->reached = 1;
        rc = 3005;
    }
    size_t put = n ? DMC_FileWrite(buffer, 1, n, out->file) : 0;
    out->written += uint32_t(put);
    if (out->shared) out->shared->written = out->written;
    if (put != n) return 24;
    return rc;
}

// Returns -1 when the file cannot be opened, 0 when a byte can be read from it, and 1 after
// removing it.
int kill0file(const char *path) {
    intptr_t f = DMC_FileOpen(path, "rb");
    if (!f) return -1;
    unsigned char b;
    size_t got = DMC_FileRead(&b, 1, 1, f);
    DMC_FileClose(f);
    if (got == 1) return 0;
    DMC_ASC_remove(path);
    return 1;
}
