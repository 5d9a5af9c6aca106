// The Japanese codecs: Shift_JIS, Windows-31J, EUC-JP (and its fixed-width
// form), ISO-2022-JP and the OASYS codes. Decoders record JIS codes (rows and
// cells 0x21-0x7E) in the fixed basic sets, so a character moving between two
// Japanese encodings keeps its code.
#include "dxcomm/cconv_engine.h"

namespace {

constexpr unsigned char ESC = 0x1B, CR = 0x0D, LF = 0x0A, TAB = 0x09;

// Signed 64-bit arithmetic makes a position past the end come out negative, so the callers' "less
// than" tests still hold; an unsigned difference would wrap to a huge count.
inline int64_t left(const cconvContext *ctx) {
    return static_cast<int64_t>(ctx->inputLen) - static_cast<int64_t>(ctx->inputPos);
}

// Does no bounds check of its own: callers test left() for i + 1 bytes first.
inline unsigned char peek(const cconvContext *ctx, int i) { return ctx->input[ctx->inputPos + static_cast<uint32_t>(i)]; }

// The single exit for a good character. It moves the input on by the character's byte length but
// counts one character. raw is the code as read, code the one recorded for the set; ucs is 0 when
// the caller did no table lookup, as in memberChar and the ISO-2022-JP decoder.
void decoded(cconvContext *ctx, uint32_t set, uint16_t kind, uint32_t raw, uint32_t code, uint32_t ucs, int length) {
    ctx->srcSetNumber = set;
    ctx->srcSetKind = kind;
    ctx->rawCode = raw;
    ctx->sourceCode = code;
    ctx->ucs4 = ucs;
    ctx->inputPos += static_cast<uint32_t>(length);
    ctx->inputChars++;
    ctx->state = CCONV_DECODED;
}

// Skips the bad bytes without counting a character. How many bytes the caller passes decides where
// decoding resumes.
int invalid(cconvContext *ctx, int consumed) {
    ctx->inputPos += static_cast<uint32_t>(consumed);
    ctx->state = CCONV_INVALID;
    return ctx->state;
}

// Leaves inputPos alone, so the incomplete character can be decoded again from its first byte once
// more input is there.
int shortInput(cconvContext *ctx) {
    ctx->state = CCONV_SHORT;
    return ctx->state;
}

// The code of a registered basic set's table, 0 when the set is missing or
// the code has no mapping.
uint32_t lookup(uint32_t set, uint32_t code, cconvBasic **found) {
    cconvBasic *b = TheBasicNo(set);
    *found = b;
    // A missing set gives 0 with *found null, so callers may use the set only after seeing a
    // non-zero result.
    if (!b) return 0;
    // Must start at 0: srcBasicTable leaves the value untouched when the table has no entry, and 0
    // is how "no mapping" is reported.
    uint32_t ucs = 0;
    srcBasicTable(b, code, &ucs);
    return ucs;
}

// The member of the source charset with that number (EUC, ISO-2022-JP and
// OASYS online accept only members).
cconvBasic *member(const cconvContext *ctx, uint32_t set) {
    // With no source charset m stays null, sizeArray gives 0 and the search finds nothing.
    const cconvArray *m = ctx->srcGroup ? ctx->srcGroup->members : nullptr;
    for (int i = 0; i < sizeArray(m); ++i) {
        auto *b = static_cast<cconvBasic *>(m->items[i]);
        if (b && b->number == set) return b;
    }
    return nullptr;
}

// A character of set s: decoded when the source charset has that member.
int memberChar(cconvContext *ctx, uint32_t set, uint32_t code, int length) {
    cconvBasic *b = member(ctx, set);
    // Skips one byte even for a longer code, so the following bytes are looked at again as the
    // start of a character.
    if (!b) return invalid(ctx, 1);
    decoded(ctx, set, b->kind, code, code, 0, length);
    return ctx->state;
}

// Single bytes of Shift_JIS and Windows-31J.
bool singleByte(cconvContext *ctx, unsigned char b) {
    // Returns true when the byte has been dealt with, whether decoded or invalid, and the state is
    // then set. False means nothing was consumed and sjisDecode must treat b as the first of two
    // bytes.
    uint32_t set;
    if (b == CR || b == LF || b == TAB || (b >= 0x20 && b <= 0x7F)) {
        set = 2002;
    } else if (b >= 0xA1 && b <= 0xDF) {
        set = 2003;
    } else {
        return false;
    }
    cconvBasic *bs;
    uint32_t ucs = lookup(set, b, &bs);
    // bs may be null here, but then ucs is 0 and this branch is taken before bs is used.
    if (!ucs) {
        invalid(ctx, 1);
    } else {
        decoded(ctx, set, bs->kind, b, b, ucs, 1);
    }
    return true;
}

// Tries one byte first, then a pair. The pair is turned into a JIS code and looked up in an
// ordered list of sets; with windows set, the list is longer and a user-defined range follows it.
int sjisDecode(cconvContext *ctx, bool windows) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    unsigned char b = peek(ctx, 0);
    if (singleByte(ctx, b)) return ctx->state;
    if (left(ctx) < 2) return shortInput(ctx);
    uint32_t code = (static_cast<uint32_t>(b) << 8) | peek(ctx, 1);
    uint32_t jis = windows ? SJIStoJISex(code) : SJIStoJIS(code);
    if (!jis) return invalid(ctx, 2);
    // Order matters: the first set with a mapping for the code wins, so 2008 and 2009 are asked
    // only for codes that 2006 lacks.
    static const uint32_t plain[] = {2006}, vendor[] = {2006, 2008, 2009};
    const uint32_t *sets = windows ? vendor : plain;
    int n = windows ? 3 : 1;
    for (int i = 0; i < n; ++i) {
        cconvBasic *bs;
        uint32_t ucs = lookup(sets[i], jis, &bs);
        if (ucs) {
            decoded(ctx, sets[i], bs->kind, code, jis, ucs, 2);
            return ctx->state;
        }
    }
    if (windows) {
        cconvBasic *usr = TheBasicNo(3001);
        // User-defined characters need no table: the offset from userStart is added to
        // CCONV_USER_BASE, so the sixth code of the range becomes CCONV_USER_BASE + 5. This comes
        // last, so a mapping in the sets above takes precedence.
        if (usr && jis >= usr->userStart && jis < static_cast<uint32_t>(usr->userStart) + usr->userCount) {
            decoded(ctx, 3001, usr->kind, code, jis, CCONV_USER_BASE + (jis - usr->userStart), 2);
            return ctx->state;
        }
    }
    return invalid(ctx, 2);
}

// Writes the code's bytes lead first: these are byte encodings, whatever
// the output byte order.
bool putBytes(cconvContext *ctx, const unsigned char *bytes, int n) {
    // Writes all n bytes or none, and keeps at least one byte of the buffer free: with outputCap
    // 10 and outputPos 8, one byte fits but two report CCONV_FULL. The 64-bit sum cannot wrap.
    if (static_cast<int64_t>(ctx->outputPos) + n >= ctx->outputCap) {
        ctx->state = CCONV_FULL;
        return false;
    }
    for (int i = 0; i < n; ++i) ctx->output[ctx->outputPos + static_cast<uint32_t>(i)] = bytes[i];
    ctx->outputPos += static_cast<uint32_t>(n);
    return true;
}

// Writes the code in targetBytes bytes, highest first; a width outside 1 to 4 is taken as 1. Bytes
// of the code above that width are dropped by putMem.
int byteWriter(cconvContext *ctx, uint32_t code) {
    unsigned char b[4];
    int n = ctx->targetBytes < 1 || ctx->targetBytes > 4 ? 1 : ctx->targetBytes;
    putMem(b, code, n);
    if (!putBytes(ctx, b, n)) return 0;
    ctx->outputChars++;
    ctx->state = CCONV_WRITTEN;
    return 1;
}

int sjisWriter(cconvContext *ctx, uint32_t jis) {
    uint32_t code = JIStoSJISex(jis);
    // JIStoSJISex returns 0 for a code it cannot convert and passes codes below 0x100 through, so
    // a small result is an error only when the target set is wider than one byte.
    if (ctx->targetBytes > 1 && code < 0x100) {
        ctx->state = CCONV_UNMAPPABLE;  // a two-byte JIS code with no Shift_JIS form
        return 0;
    }
    return byteWriter(ctx, code);
}

// The target set chooses the byte form. In the variable form 2006 code 0x2422 becomes A4 A2 and
// 2007 code 0x3021 becomes 8F B0 A1. In the fixed form each character takes two bytes, and 0x3021
// becomes B0 21.
int eucWriter(cconvContext *ctx, uint32_t code, bool fixed) {
    unsigned char b[3];
    int n;
    unsigned char hi = static_cast<unsigned char>(code >> 8), lo = static_cast<unsigned char>(code);
    switch (ctx->targetSetNumber) {
    case 2001:
        if (fixed) {
            b[0] = 0, b[1] = lo, n = 2;
        } else {
            b[0] = lo, n = 1;
        }
        break;
    case 2003:
        // The low byte goes out unchanged: codes of this set already have the high bit on, so 0xB1
        // becomes 8E B1, or 00 B1 in the fixed form.
        b[0] = fixed ? 0 : 0x8E, b[1] = lo, n = 2;
        break;
    case 2006:
        b[0] = hi | 0x80, b[1] = lo | 0x80, n = 2;
        break;
    case 2007:
        if (fixed) {
            // The second byte keeps its high bit clear; that is the only thing that tells set 2007
            // from 2006 when destEUC_JP_FIX reads the pair back.
            b[0] = hi | 0x80, b[1] = lo, n = 2;
        } else {
            b[0] = 0x8F, b[1] = hi | 0x80, b[2] = lo | 0x80, n = 3;
        }
        break;
    default:
        ctx->state = CCONV_UNMAPPABLE;
        return 0;
    }
    if (!putBytes(ctx, b, n)) return 0;
    ctx->outputChars++;
    ctx->state = CCONV_WRITTEN;
    return 1;
}

// These two bind the fixed flag so that eucWriter fits the callback shape convDstPutcode takes.
int eucPut(cconvContext *ctx, uint32_t code) { return eucWriter(ctx, code, false); }
int eucFixPut(cconvContext *ctx, uint32_t code) { return eucWriter(ctx, code, true); }

}  // namespace

extern "C" {

// Each lead byte covers two JIS rows of 94 cells. For 0x82A0 the lead gives row 0x23; the trail
// gives 0x60, less 1 for the unused 0x7F, so 95. That is past 93, so the result is row 0x24, cell
// 0x22: 0x2422. Returns 0 for a malformed code; single bytes come back as they are.
uint32_t SJIStoJISex(uint32_t code) {
    uint32_t lead = (code >> 8) & 0xFF, trail = code & 0xFF;
    if (code > 0xFFFF) return 0;
    if (lead == 0) return trail;
    if (!((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC))) return 0;
    if (trail < 0x40 || trail > 0xFC || trail == 0x7F) return 0;
    // Closes the gap between leads 0x9F and 0xE0 so that the rows run on without a break. Lead
    // 0xFC then ends at row 0x98, the upper limit JIStoSJISex accepts.
    if (lead > 0xDF) lead -= 0x40;
    uint32_t row = (lead - 0x81) * 2 + 0x21;
    uint32_t t = trail - 0x40;
    if (trail > 0x7F) t -= 1;
    if (t < 94) return (row << 8) | (t + 0x21);
    return ((row + 1) << 8) | (t - 94 + 0x21);
}

// The inverse of SJIStoJISex. 0x2422 less 0x2121 is 0x0301: row 3, cell 1. The odd row gives trail
// 0x9F, raised to 0xA0 to step over 0x7F, and lead 3 / 2 + 0x81 = 0x82, so 0x82A0.
uint32_t JIStoSJISex(uint32_t code) {
    if (code < 0x100) return code;
    if (code < 0x2121 || code > 0x987E) return 0;
    uint32_t d = code - 0x2121;
    uint32_t row = d >> 8, cell = d & 0xFF;
    // Also catches low bytes below 0x21: the subtraction borrows, so 0x2220 gives cell 0xFF and is
    // refused.
    if (cell > 93) return 0;
    uint32_t trail = cell + ((row & 1) ? 0x9E : 0x40);
    if (trail >= 0x7F) trail += 1;
    uint32_t lead = row / 2 + 0x81;
    // From the 32nd row pair on, the lead would be 0xA0 or more, which Shift_JIS uses for
    // single-byte characters, so it jumps to 0xE0.
    if (row / 2 >= 31) lead += 0x40;
    return (lead << 8) | trail;
}

uint32_t SJIStoJIS(uint32_t code) { return SJIStoJISex(code); }
uint32_t JIStoSJIS(uint32_t code) { return JIStoSJISex(code); }

int destSHIFT_JIS(cconvContext *ctx) { return sjisDecode(ctx, false); }
int destWINDOWS31J(cconvContext *ctx) { return sjisDecode(ctx, true); }

int constSHIFT_JIS(cconvContext *ctx) {
    // The writer runs only when convDstConvert reports success; otherwise the state it left is
    // returned as it stands. The other encoders here follow the same pattern.
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, sjisWriter);
    return ctx->state;
}

int constWINDOWS31J(cconvContext *ctx) {
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, sjisWriter);
    return ctx->state;
}

// The first byte alone decides the length: 0x8E starts two bytes, 0x8F three, up to 0x7E stands
// alone and 0xA0 or more starts a pair. Everything else is invalid.
int destEUC_JP(cconvContext *ctx) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    unsigned char b = peek(ctx, 0);
    if (b == 0x8E) {
        if (left(ctx) < 2) return shortInput(ctx);
        unsigned char b2 = peek(ctx, 1);
        // Only the first byte is skipped, so a stray lead does not swallow the next character: in
        // A4 41 the A4 is invalid and 41 is then decoded by itself.
        if (b2 < 0xA0) return invalid(ctx, 1);
        return memberChar(ctx, 2003, b2, 2);
    }
    if (b == 0x8F) {
        if (left(ctx) < 3) return shortInput(ctx);
        unsigned char b2 = peek(ctx, 1), b3 = peek(ctx, 2);
        if (b2 < 0xA0 || b3 < 0xA0) return invalid(ctx, 1);
        // Clearing the high bits gives the plain JIS code: 8F B0 A1 becomes 0x3021.
        return memberChar(ctx, 2007, (static_cast<uint32_t>(b2 & 0x7F) << 8) | (b3 & 0x7F), 3);
    }
    if (b <= 0x7E) return memberChar(ctx, 2001, b, 1);
    if (b <= 0x9F) return invalid(ctx, 1);
    if (left(ctx) < 2) return shortInput(ctx);
    unsigned char b2 = peek(ctx, 1);
    if (b2 < 0xA0) return invalid(ctx, 1);
    return memberChar(ctx, 2006, (static_cast<uint32_t>(b & 0x7F) << 8) | (b2 & 0x7F), 2);
}

int constEUC_JP(cconvContext *ctx) {
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, eucPut);
    return ctx->state;
}

int destEUC_JP_FIX(cconvContext *ctx) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (left(ctx) < 2) return shortInput(ctx);
    unsigned char b1 = peek(ctx, 0), b2 = peek(ctx, 1);
    // A zero first byte marks a single-byte character padded to two bytes, so memberChar gets
    // length 2 here.
    if (b1 == 0) {
        if (b2 <= 0x7E) return memberChar(ctx, 2001, b2, 2);
        if (b2 <= 0x9F) return invalid(ctx, 1);
        return memberChar(ctx, 2003, b2, 2);
    }
    if (b1 <= 0x9F) return invalid(ctx, 1);
    // The high bit of the second byte selects the set: A4 A2 is 0x2422 in 2006, B0 21 is 0x3021 in
    // 2007.
    if (b2 >= 0xA0) return memberChar(ctx, 2006, (static_cast<uint32_t>(b1 & 0x7F) << 8) | (b2 & 0x7F), 2);
    if (b2 >= 0x21 && b2 <= 0x7E) return memberChar(ctx, 2007, (static_cast<uint32_t>(b1 & 0x7F) << 8) | b2, 2);
    return invalid(ctx, 1);
}

int constEUC_JP_FIX(cconvContext *ctx) {
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, eucFixPut);
    return ctx->state;
}

int destISO_2022_JP(cconvContext *ctx) {
    // Handles several escapes in a row. Each one is consumed at once and its set kept in
    // decoderShift, so a later CCONV_SHORT does not lose those already read.
    while (left(ctx) >= 1 && peek(ctx, 0) == ESC) {
        if (left(ctx) < 3) return shortInput(ctx);
        unsigned char a = peek(ctx, 1), b = peek(ctx, 2);
        uint32_t shift = 0;
        if (a == '$' && b == 'B') shift = 2006;
        if (a == '(' && b == 'J') shift = 2002;
        if (a == '(' && b == 'B') shift = 2001;
        if (a == '$' && b == '@') shift = 2004;
        // An escape we do not know is invalid input, never "more input needed".
        if (!shift) return invalid(ctx, 3);
        ctx->decoderShift = shift;
        ctx->inputPos += 3;
    }
    // Checked again because the escapes may have used up the input; ending on an escape is a
    // normal end.
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    unsigned char b = peek(ctx, 0);
    const cconvArray *m = ctx->srcGroup ? ctx->srcGroup->members : nullptr;
    for (int i = 0; i < sizeArray(m); ++i) {
        auto *set = static_cast<cconvBasic *>(m->items[i]);
        // An escape may select a set that the source charset lacks. It is accepted above, and the
        // bytes after it then fall through to the invalid result at the end.
        if (!set || set->number != ctx->decoderShift) continue;
        if (set->byteCount == 1) {
            decoded(ctx, set->number, set->kind, b, b, 0, 1);
            return ctx->state;
        }
        if (set->byteCount == 2) {
            // Line ends and tabs stay single bytes inside two-byte text. Without this test they
            // would be paired with the next byte and shift all the pairs after them. decoderShift
            // is left as it is.
            if (b == CR || b == LF || b == TAB) {
                decoded(ctx, 2001, CCONV_SET_BASE, b, b, 0, 1);
                return ctx->state;
            }
            if (left(ctx) < 2) return shortInput(ctx);
            uint32_t code = (static_cast<uint32_t>(b) << 8) | peek(ctx, 1);
            decoded(ctx, set->number, set->kind, code, code, 0, 2);
            return ctx->state;
        }
    }
    return invalid(ctx, 1);
}

int constISO_2022_JP(cconvContext *ctx) {
    // At the end of the text the stream is switched back to 2001 if the last character was in
    // another set. When the escape does not fit, neither field changes.
    if (ctx->state == CCONV_CLOSING) {
        if (ctx->targetSetNumber != 2001) {
            static const unsigned char ascii[] = {ESC, '(', 'B'};
            if (!putBytes(ctx, ascii, 3)) return ctx->state;
            ctx->targetSetNumber = 2001;
            ctx->encoderShift = 2001;
        }
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (!convDstConvert(ctx)) return ctx->state;
    // An escape is written only when the set changes, so a run of characters from 2006 gets one
    // escape in front of the first.
    if (ctx->targetSetNumber != ctx->encoderShift) {
        unsigned char esc[3] = {ESC, 0, 0};
        switch (ctx->targetSetNumber) {
        case 2006:
            esc[1] = '$', esc[2] = 'B';
            break;
        case 2002:
            esc[1] = '(', esc[2] = 'J';
            break;
        case 2001:
            esc[1] = '(', esc[2] = 'B';
            break;
        case 2004:
            esc[1] = '$', esc[2] = '@';
            break;
        default:
            ctx->state = CCONV_UNMAPPABLE;
            return ctx->state;
        }
        if (!putBytes(ctx, esc, 3)) return ctx->state;
        // Set only once the escape is in the output. If the character itself then does not fit,
        // the escape stays written and is not repeated while this value is kept.
        ctx->encoderShift = ctx->targetSetNumber;
    }
    convDstPutcode(ctx, nullptr, byteWriter);
    return ctx->state;
}

int destOASYS_WIN(cconvContext *ctx) {
    // Hands the Shift_JIS conversion to convSrcConvert as the step from raw code to recorded code.
    convSrcConvert(ctx, SJIStoJISex);
    return ctx->state;
}

int constOASYS_WIN(cconvContext *ctx) {
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, sjisWriter);
    return ctx->state;
}

// Two bytes per character, selected by the first: 0x80 and up is set 3003 with the top bit removed
// (0xA422 becomes 0x2422), 0 pads a single-byte character, 0x01 to 0x20 is invalid, and the rest
// is a 2004 code taken as it is.
int destOASYS_ONLINE(cconvContext *ctx) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (left(ctx) < 2) return shortInput(ctx);
    unsigned char b1 = peek(ctx, 0), b2 = peek(ctx, 1);
    uint32_t code = (static_cast<uint32_t>(b1) << 8) | b2;
    if (b1 >= 0x80) return memberChar(ctx, 3003, code & 0x7FFF, 2);
    if (b1 == 0) return memberChar(ctx, b2 < 0xA0 ? 2002 : 2003, b2, 2);
    if (b1 <= 0x20) return invalid(ctx, 1);
    return memberChar(ctx, 2004, code, 2);
}

int constOASYS_ONLINE(cconvContext *ctx) {
    // Passes no writer, unlike the other encoders, so the form of the output is left to
    // convDstPutcode.
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, nullptr);
    return ctx->state;
}

}  // extern "C"
