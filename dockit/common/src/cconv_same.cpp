// The steps every codec shares: finding the member set of the source that
// accepts the next input, choosing the destination member that holds a
// character, and writing its code; and the generic table-driven rule pair.
#include "dxcomm/cconv_engine.h"

#include <cstring>

namespace {

// Signed 64-bit arithmetic makes a position beyond the length come out negative instead of as a
// huge count.
inline int64_t inputLeft(const cconvContext *ctx) {
    return static_cast<int64_t>(ctx->inputLen) - static_cast<int64_t>(ctx->inputPos);
}

}  // namespace

extern "C" {

// Tries the source members in order, and the first that accepts the code wins. Returns 1 with the
// state CCONV_DECODED and the input moved on; otherwise 0, with CCONV_OK at the end of input or
// CCONV_INVALID. Codes are read and filtered once per width, so members of equal width share the
// work. Byte counts must lie in 1 to 4, the slots that raw and filtered provide.
int convSrcConvert(cconvContext *ctx, cconvFilter filter) {
    int64_t left = inputLeft(ctx);
    if (left < 1) {
        ctx->state = CCONV_OK;
        return 0;
    }
    uint32_t raw[5], filtered[5];
    unsigned read = 0;  // bit n: raw[n] and filtered[n] hold the n-byte code
    const unsigned char *at = ctx->input + ctx->inputPos;
    const cconvArray *members = ctx->srcGroup ? ctx->srcGroup->members : nullptr;
    for (int i = 0; i < sizeArray(members); ++i) {
        auto *m = static_cast<cconvBasic *>(members->items[i]);
        if (!m) continue;
        int n = m->byteCount;
        // A member wider than the remaining input is passed over, but a narrower one may still
        // match.
        if (left < n) continue;
        if (!(read & (1u << n))) {
            raw[n] = getEndian(ctx->srcOption.bigEndian, at, n);
            filtered[n] = filter ? filter(raw[n]) : raw[n];
            read |= 1u << n;
        }
        uint32_t v = filtered[n];
        if (!v) continue;
        uint32_t ucs = 0;
        if (m->kind == CCONV_SET_USER) {
            // The sum is formed in 32 bits, so a range ending above 0xFFFF does not wrap. With
            // start 0xF040 and count 0xBC, the code 0xF042 passes and becomes CCONV_USER_BASE + 2.
            if (v < m->userStart || v >= static_cast<uint32_t>(m->userStart) + m->userCount) continue;
            ucs = CCONV_USER_BASE + (v - m->userStart);
        } else {
            srcBasicTable(m, v, &ucs);
            if (!ucs) continue;
        }
        ctx->srcSetNumber = m->number;
        ctx->srcSetKind = m->kind;
        ctx->rawCode = raw[n];
        ctx->sourceCode = v;
        ctx->ucs4 = ucs;
        ctx->inputPos += static_cast<uint32_t>(n);
        ctx->inputChars++;
        ctx->state = CCONV_DECODED;
        return 1;
    }
    ctx->state = CCONV_INVALID;
    // Without skipInvalid the position stays on the bad code, so another call meets it again.
    if (!ctx->srcOption.skipInvalid) return 0;
    // Past the widest code read that is not zero; a NUL unit (every code
    // read is zero) goes whole, by the narrowest width read, so that input
    // after it stays aligned.
    int skip = 0;
    // For the bytes 81 20 read big-endian at widths 1 and 2, raw holds 0x81 and 0x8120, and both
    // bytes are skipped.
    for (int n = 4; n >= 1; --n) {
        if ((read & (1u << n)) && raw[n]) {
            skip = n;
            break;
        }
    }
    for (int n = 1; !skip && n <= 4; ++n)
        if (read & (1u << n)) skip = n;
    // No member fitted the remaining input; one byte is still skipped so that a caller's loop
    // makes progress.
    if (!skip) skip = 1;
    ctx->inputPos += static_cast<uint32_t>(skip);
    return 0;
}

// When the destination has the very set that decoded the character, its code is carried over
// without any table, so characters that share a Unicode value keep their own codes. User sets are
// left out.
int stDstRuleConvert(cconvContext *ctx, cconvGroup *dst) {
    if (!dst || !ctx->srcSetNumber || ctx->srcSetKind == CCONV_SET_USER) return 0;
    const cconvArray *members = dst->members;
    for (int i = 0; i < sizeArray(members); ++i) {
        auto *m = static_cast<cconvBasic *>(members->items[i]);
        if (!m || m->kind == CCONV_SET_USER || m->number != ctx->srcSetNumber) continue;
        ctx->targetSetNumber = m->number;
        ctx->targetSetKind = m->kind;
        ctx->targetBytes = m->byteCount;
        ctx->targetCode = ctx->sourceCode;
        return 1;
    }
    return 0;
}

// Goes through Unicode: the first destination member with a code for the character wins. A
// member's own table is tried before its sequence tables, and length stays 0 when the own table
// matched.
int stDstTableConvert(cconvContext *ctx, cconvGroup *dst) {
    if (!dst) return 0;
    uint32_t u = ctx->ucs4;
    if (u == 0) {
        cconvBasic *b = TheBasicNo(ctx->srcSetNumber);
        if (b) srcBasicTable(b, ctx->sourceCode, &u);
    }
    if (u >= CCONV_USER_LIMIT) u = CCONV_GETA;
    if (u == 0) return 0;
    const cconvArray *members = dst->members;
    for (int i = 0; i < sizeArray(members); ++i) {
        auto *m = static_cast<cconvBasic *>(members->items[i]);
        if (!m || m->kind == CCONV_SET_USER) continue;
        uint32_t code = 0;
        dstBasicTable(m, u, &code);
        uint16_t length = 0;
        if (!code) dstDsTableArray(static_cast<cconvArray *>(getArray(dst->seqTables, i)), u, &code, &length);
        if (!code) continue;
        ctx->targetSetNumber = m->number;
        ctx->targetSetKind = m->kind;
        ctx->targetBytes = m->byteCount;
        ctx->targetCode = code;
        ctx->sequenceLength = length;
        return 1;
    }
    return 0;
}

// Returns 1 when a target code is ready to be written. After CCONV_FULL the target fields still
// hold the character that did not fit, so it is written again without a new choice.
int convDstConvert(cconvContext *ctx) {
    if (ctx->state == CCONV_FULL) return 1;
    if (ctx->state == CCONV_CLOSING) {
        ctx->state = CCONV_OK;
        return 0;
    }
    if (stDstRuleConvert(ctx, ctx->dstGroup) || stDstTableConvert(ctx, ctx->dstGroup)) return 1;
    ctx->state = CCONV_UNMAPPABLE;
    return 0;
}

int putCode(cconvContext *ctx, cconvFilter filter, cconvWriter writer, uint32_t code, int n) {
    if (filter) code = filter(code);
    if (writer) return writer(ctx, code);
    // The test refuses a code that would end exactly at the capacity, so at least one byte stays
    // free: with capacity 10 and position 8, a two-byte code is already too long.
    if (static_cast<int64_t>(ctx->outputPos) + n >= ctx->outputCap) {
        ctx->state = CCONV_FULL;
        return 0;
    }
    putEndian(ctx->dstOption.bigEndian, ctx->output + ctx->outputPos, code, n);
    ctx->outputPos += static_cast<uint32_t>(n);
    ctx->outputChars++;
    ctx->state = CCONV_WRITTEN;
    return 1;
}

// Writes the chosen code whole or not at all. If a later part of a sequence or line break fails,
// position and count go back to their saved values, while the state keeps the reason, so a retry
// starts with the first part.
int convDstPutcode(cconvContext *ctx, cconvFilter filter, cconvWriter writer) {
    const uint32_t savedPos = ctx->outputPos, savedChars = ctx->outputChars;
    int n = ctx->targetBytes;
    if (ctx->sequenceLength) {
        int len = ctx->sequenceLength;
        // Keeps the sequence inside seq and makes sure that the loop below writes at least one
        // code and advances. A length of 4 with two-byte codes gives two codes, at offsets 0 and
        // 2.
        if (len < n || n < 1 || len > 4) {
            ctx->state = CCONV_UNKNOWN;
            return 0;
        }
        unsigned char seq[4];
        putMem(seq, ctx->targetCode, len);
        for (int k = 0; k + n <= len; k += n) {
            if (!putCode(ctx, filter, writer, getMem(seq + k, n), n)) {
                ctx->outputPos = savedPos;
                ctx->outputChars = savedChars;
                return 0;
            }
        }
        return 1;
    }
    if (ctx->dstOption.lineBreaks && ctx->targetCode == '\r') {
        uint32_t one = 0;
        switch (ctx->dstOption.lineBreakStyle) {
        case CCONV_LB_CR:
            one = '\r';
            break;
        case CCONV_LB_LF:
            one = '\n';
            break;
        case CCONV_LB_LS:
            // 0x2028 needs two bytes. For a one-byte set the value stays 0, and the break is
            // written as CR and LF, as for any style not listed here.
            one = n > 1 ? 0x2028 : 0;
            break;
        case CCONV_LB_PS:
            one = n > 1 ? 0x2029 : 0;
            break;
        default:
            break;
        }
        if (one) return putCode(ctx, filter, writer, one, n);
        if (!putCode(ctx, filter, writer, '\r', n)) return 0;
        if (!putCode(ctx, filter, writer, '\n', n)) {
            ctx->outputPos = savedPos;
            ctx->outputChars = savedChars;
            return 0;
        }
        return 1;
    }
    return putCode(ctx, filter, writer, ctx->targetCode, n);
}

int destSAME(cconvContext *ctx) {
    // The return value can be dropped because the state already tells a decoded character, the end
    // and an error apart.
    convSrcConvert(ctx, nullptr);
    return ctx->state;
}

int constSAME(cconvContext *ctx) {
    if (convDstConvert(ctx)) convDstPutcode(ctx, nullptr, nullptr);
    return ctx->state;
}

}  // extern "C"
