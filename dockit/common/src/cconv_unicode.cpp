// The Unicode forms UCS-2, UCS-4, UTF-16 and UTF-8: byte order marks,
// language tags and, for UCS-2, character references.
#include "dxcomm/cconv_engine.h"

#include <cstring>

namespace {

enum Form { kUcs2, kUcs4, kUtf16, kUtf8 };

constexpr uint32_t kTagBegin = 0xE0001, kTagCancel = 0xE007F;
constexpr int kMaxTag = 260;

inline int64_t left(const cconvContext *ctx) {
    return static_cast<int64_t>(ctx->inputLen) - static_cast<int64_t>(ctx->inputPos);
}

inline const unsigned char *at(const cconvContext *ctx) { return ctx->input + ctx->inputPos; }

// Reads a byte order mark before the first character when asked to. False
// with state 12 when the input is too short to tell.
bool readMark(cconvContext *ctx, Form form) {
    if (!ctx->srcOption.detectBom) return true;
    int64_t n = left(ctx);
    const unsigned char *p = at(ctx);
    switch (form) {
    case kUcs2:
    case kUtf16:
        if (n < 2) {
            ctx->state = CCONV_SHORT;
            return false;
        }
        if ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE)) {
            ctx->srcOption.bigEndian = p[0] == 0xFE;
            ctx->inputPos += 2;
        }
        break;
    case kUcs4:
        if (n < 4) {
            ctx->state = CCONV_SHORT;
            return false;
        }
        if (p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF) {
            ctx->srcOption.bigEndian = 1;
            ctx->inputPos += 4;
        } else if (p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) {
            ctx->srcOption.bigEndian = 0;
            ctx->inputPos += 4;
        }
        break;
    case kUtf8: {
        static const unsigned char mark[3] = {0xEF, 0xBB, 0xBF};
        // Fewer than three bytes are waited for only while they could still
        // begin a mark; other short text is decoded as it is.
        if (n < 3) {
            if (n == 0) {
                ctx->state = CCONV_OK;
                return false;
            }
            if (std::memcmp(p, mark, static_cast<size_t>(n)) == 0) {
                ctx->state = CCONV_SHORT;
                return false;
            }
        } else if (std::memcmp(p, mark, 3) == 0) {
            ctx->inputPos += 3;
        }
        break;
    }
    }
    ctx->srcOption.detectBom = 0;
    return true;
}

// Writes the byte order mark before the first character when asked to.
bool writeMark(cconvContext *ctx, Form form) {
    if (!ctx->dstOption.writeBom) return true;
    unsigned char m[4];
    int n;
    bool be = ctx->dstOption.bigEndian != 0;
    switch (form) {
    case kUcs2:
    case kUtf16:
        m[0] = be ? 0xFE : 0xFF;
        m[1] = be ? 0xFF : 0xFE;
        n = 2;
        break;
    case kUcs4:
        if (be) {
            m[0] = 0, m[1] = 0, m[2] = 0xFE, m[3] = 0xFF;
        } else {
            m[0] = 0xFF, m[1] = 0xFE, m[2] = 0, m[3] = 0;
        }
        n = 4;
        break;
    default:
        m[0] = 0xEF, m[1] = 0xBB, m[2] = 0xBF;
        n = 3;
        break;
    }
    if (static_cast<int64_t>(ctx->outputPos) + n >= ctx->outputCap) {
        ctx->state = CCONV_FULL;
        return false;
    }
    std::memcpy(ctx->output + ctx->outputPos, m, static_cast<size_t>(n));
    ctx->outputPos += static_cast<uint32_t>(n);
    ctx->dstOption.writeBom = 0;
    return true;
}

// The start of every encoder: the closing call, then the mark.
bool encoderStart(cconvContext *ctx, Form form) {
    if (ctx->state == CCONV_CLOSING) {
        if (ctx->dstOption.writeBom) {
            // A mark never written comes out at the close, reported as 23.
            if (writeMark(ctx, form)) ctx->state = CCONV_UNMAPPABLE;
        } else {
            ctx->state = CCONV_OK;
        }
        return false;
    }
    return writeMark(ctx, form);
}

bool putUnits(cconvContext *ctx, const uint32_t *units, int count, int width) {
    if (static_cast<int64_t>(ctx->outputPos) + static_cast<int64_t>(count) * width >= ctx->outputCap) {
        ctx->state = CCONV_FULL;
        return false;
    }
    for (int i = 0; i < count; ++i) {
        putEndian(ctx->dstOption.bigEndian, ctx->output + ctx->outputPos, units[i], width);
        ctx->outputPos += static_cast<uint32_t>(width);
    }
    return true;
}

bool IsWIN31J(const cconvContext *ctx) {
    switch (ctx->srcSetNumber) {
    case 2002:
    case 2003:
    case 2006:
    case 2008:
    case 2009:
        return true;
    default:
        break;
    }
    uint32_t c = ctx->targetCode;
    if (c >= 0xE000 && c <= 0xF8FF) return c <= 0xE758;
    if (c >= 0xFF00 && c <= 0xFFFE)
        return (c >= 0xFF01 && c <= 0xFF5E) || (c >= 0xFF61 && c <= 0xFF9F) || (c >= 0xFFE0 && c <= 0xFFE2) ||
               c == 0xFFE5;
    if (c == ctx->singleSub.code || c == ctx->doubleSub.code) return true;
    cconvGroup *g = TheGroup(1002);
    if (!g) return false;
    for (int i = 0; i < sizeArray(g->members); ++i) {
        auto *m = static_cast<cconvBasic *>(g->members->items[i]);
        if (!m || m->kind == CCONV_SET_USER) continue;
        uint32_t code = 0;
        dstBasicTable(m, ctx->ucs4, &code);
        if (code) return true;
    }
    return false;
}

int ToCharRef(cconvContext *ctx, uint32_t value) {
    char digits[12];
    bool hex = ctx->dstOption.charRef == 1;
    if (hex) {
        itoHex(value, digits);
    } else {
        itoDec(value, digits);
    }
    uint32_t units[20];
    int n = 0;
    units[n++] = '&';
    units[n++] = '#';
    if (hex) units[n++] = 'x';
    for (const char *d = digits; *d; ++d) units[n++] = static_cast<unsigned char>(*d);
    units[n++] = ';';
    if (!putUnits(ctx, units, n, 2)) return 0;
    ctx->outputChars += static_cast<uint32_t>(n);
    ctx->state = CCONV_WRITTEN;
    return 1;
}

int ucs2Writer(cconvContext *ctx, uint32_t code) {
    if (ctx->dstOption.charRef && !IsWIN31J(ctx)) return ToCharRef(ctx, code);
    uint32_t u = code & 0xFFFF;
    if (!putUnits(ctx, &u, 1, 2)) return 0;
    ctx->outputChars++;
    ctx->state = CCONV_WRITTEN;
    return 1;
}

int ucs4Writer(cconvContext *ctx, uint32_t code) {
    if (code > 0x10FFFF) {
        ctx->state = CCONV_UNMAPPABLE;
        return 0;
    }
    if (!putUnits(ctx, &code, 1, 4)) return 0;
    ctx->outputChars++;
    ctx->state = CCONV_WRITTEN;
    return 1;
}

int utf16Writer(cconvContext *ctx, uint32_t code) {
    if (code > 0x10FFFF) {
        ctx->state = CCONV_UNMAPPABLE;
        return 0;
    }
    uint32_t units[2];
    int n = 1;
    if (code > 0xFFFF) {
        units[0] = 0xD800 + ((code - 0x10000) >> 10);
        units[1] = 0xDC00 + (code & 0x3FF);
        n = 2;
    } else {
        units[0] = code;
    }
    if (!putUnits(ctx, units, n, 2)) return 0;
    ctx->outputChars += static_cast<uint32_t>(n);
    ctx->state = CCONV_WRITTEN;
    return 1;
}

int utf8Writer(cconvContext *ctx, uint32_t code) {
    if (code == 0 || code > 0x10FFFF) {
        ctx->state = CCONV_UNMAPPABLE;
        return 0;
    }
    unsigned char b[4];
    int n;
    if (code < 0x80) {
        b[0] = static_cast<unsigned char>(code);
        n = 1;
    } else if (code < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 2;
    } else if (code < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        b[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 4;
    }
    if (static_cast<int64_t>(ctx->outputPos) + n >= ctx->outputCap) {
        ctx->state = CCONV_FULL;
        return 0;
    }
    std::memcpy(ctx->output + ctx->outputPos, b, static_cast<size_t>(n));
    ctx->outputPos += static_cast<uint32_t>(n);
    ctx->outputChars++;
    ctx->state = CCONV_WRITTEN;
    return 1;
}

// Writes a language tag before the character when the language changed.
bool dstUCS4(cconvContext *ctx, cconvWriter writer) {
    if (!ctx->defaultLang[0]) return true;
    if (!ctx->currentLang[0]) byteCpy(ctx->currentLang, ctx->defaultLang);
    if (byteCmp(ctx->writtenLang, ctx->currentLang)) return true;
    const uint32_t pos = ctx->outputPos, chars = ctx->outputChars;
    bool ok = writer(ctx, kTagBegin) != 0;
    if (byteCmp(ctx->currentLang, ctx->defaultLang)) {
        ok = ok && writer(ctx, kTagCancel);
    } else {
        for (const char *c = ctx->currentLang; ok && *c; ++c) ok = writer(ctx, 0xE0000u + static_cast<unsigned char>(*c));
    }
    if (!ok) {
        ctx->outputPos = pos;
        ctx->outputChars = chars;
        ctx->state = CCONV_FULL;
        return false;
    }
    byteCpy(ctx->writtenLang, ctx->currentLang);
    return true;
}

thread_local bool t_inTag = false;

// Classifies a decoded code point by the source members; reads a language
// tag that no member takes.
void srcUCS4(cconvContext *ctx, uint32_t charStart) {
    uint32_t cp = ctx->rawCode;
    const cconvArray *members = ctx->srcGroup ? ctx->srcGroup->members : nullptr;
    for (int i = 0; i < sizeArray(members); ++i) {
        auto *m = static_cast<cconvBasic *>(members->items[i]);
        if (!m) continue;
        uint32_t ucs = 0;
        if (m->kind == CCONV_SET_USER) {
            if (cp < m->userStart || cp >= static_cast<uint32_t>(m->userStart) + m->userCount) continue;
            ucs = CCONV_USER_BASE + (cp - m->userStart);
        } else {
            uint32_t v = 0;
            if (cp) srcBasicTable(m, cp, &v);
            if (!v) continue;
            ucs = cp;
        }
        ctx->srcSetNumber = m->number;
        ctx->srcSetKind = m->kind;
        ctx->sourceCode = cp;
        ctx->ucs4 = ucs;
        ctx->inputChars++;
        ctx->state = CCONV_DECODED;
        return;
    }
    if (t_inTag && cp >= kTagBegin && cp <= kTagCancel) {
        // Inside a tag its characters go back to the tag reader below.
        ctx->state = CCONV_DECODED;
        return;
    }
    if (cp != kTagBegin) {
        ctx->state = CCONV_INVALID;
        return;
    }
    char text[CCONV_NAME_LEN];
    int n = 0;
    t_inTag = true;
    for (int count = 0; count < kMaxTag; ++count) {
        ctx->decoder->rule(ctx);
        if (ctx->state != CCONV_DECODED) {
            if (ctx->state == CCONV_INVALID) break;  // the tag ends at the bad input
            ctx->inputPos = charStart;               // cut by the end of the input
            ctx->state = CCONV_SHORT;
            t_inTag = false;
            return;
        }
        uint32_t c = ctx->rawCode;
        if (c == kTagBegin) {
            n = 0;  // a new tag begins
            continue;
        }
        if (c == kTagCancel) {
            text[n] = '\0';
            byteCpy(ctx->currentLang, text);
            ctx->state = CCONV_INVALID;
            t_inTag = false;
            return;
        }
        if (c >= 0xE0020 && c <= 0xE007E) {
            if (n < CCONV_NAME_LEN - 1) text[n++] = static_cast<char>(c & 0xFF);
            continue;
        }
        if (c >= kTagBegin && c <= kTagCancel) {
            ctx->state = CCONV_INVALID;
            break;
        }
        text[n] = '\0';
        byteCpy(ctx->currentLang, text);
        t_inTag = false;
        return;  // that character is the one decoded
    }
    t_inTag = false;
    ctx->state = CCONV_INVALID;
}

}  // namespace

extern "C" {

int destISO_10646_UCS_2(cconvContext *ctx) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (!readMark(ctx, kUcs2)) return ctx->state;
    if (left(ctx) == 1) {
        ctx->state = CCONV_SHORT;
        return ctx->state;
    }
    convSrcConvert(ctx, nullptr);
    return ctx->state;
}

int constISO_10646_UCS_2(cconvContext *ctx) {
    if (!encoderStart(ctx, kUcs2)) return ctx->state;
    // A reference that found the output full: no target was chosen for it.
    if (ctx->state == CCONV_FULL && ctx->targetBytes == 0) {
        ToCharRef(ctx, ctx->ucs4);
        return ctx->state;
    }
    if (convDstConvert(ctx)) {
        convDstPutcode(ctx, nullptr, ucs2Writer);
    } else if (ctx->state == CCONV_UNMAPPABLE && ctx->dstOption.charRef && ctx->ucs4 >= 0x10000 &&
               ctx->ucs4 <= 0x10FFFF) {
        ToCharRef(ctx, ctx->ucs4);
    }
    return ctx->state;
}

int destISO_10646_UCS_4(cconvContext *ctx) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (!readMark(ctx, kUcs4)) return ctx->state;
    uint32_t start = ctx->inputPos;
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (left(ctx) < 4) {
        ctx->state = CCONV_SHORT;
        return ctx->state;
    }
    ctx->rawCode = getEndian(ctx->srcOption.bigEndian, at(ctx), 4);
    ctx->inputPos += 4;
    srcUCS4(ctx, start);
    return ctx->state;
}

int constISO_10646_UCS_4(cconvContext *ctx) {
    if (!encoderStart(ctx, kUcs4)) return ctx->state;
    if (convDstConvert(ctx) && dstUCS4(ctx, ucs4Writer)) convDstPutcode(ctx, nullptr, ucs4Writer);
    return ctx->state;
}

int destUTF_16(cconvContext *ctx) {
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (!readMark(ctx, kUtf16)) return ctx->state;
    uint32_t start = ctx->inputPos;
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    if (left(ctx) < 2) {
        ctx->state = CCONV_SHORT;
        return ctx->state;
    }
    const int be = ctx->srcOption.bigEndian;
    uint32_t u = getEndian(be, at(ctx), 2), cp = u;
    if (u >= 0xD800 && u <= 0xDFFF) {
        if (left(ctx) < 4) {
            ctx->state = CCONV_SHORT;
            return ctx->state;
        }
        uint32_t v = getEndian(be, at(ctx) + 2, 2);
        bool high = u <= 0xDBFF;
        // The partner must be of the other kind; a pair in reverse order is taken.
        if (high ? (v < 0xDC00 || v > 0xDFFF) : (v < 0xD800 || v > 0xDBFF)) {
            ctx->inputPos += 2;
            ctx->state = CCONV_INVALID;
            return ctx->state;
        }
        cp = high ? 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00) : 0x10000 + ((v - 0xD800) << 10) + (u - 0xDC00);
        ctx->inputPos += 4;
    } else {
        ctx->inputPos += 2;
    }
    ctx->rawCode = cp;
    srcUCS4(ctx, start);
    return ctx->state;
}

int constUTF_16(cconvContext *ctx) {
    if (!encoderStart(ctx, kUtf16)) return ctx->state;
    if (convDstConvert(ctx) && dstUCS4(ctx, utf16Writer)) convDstPutcode(ctx, nullptr, utf16Writer);
    return ctx->state;
}

int destUTF_8(cconvContext *ctx) {
    if (!readMark(ctx, kUtf8)) return ctx->state;
    while (left(ctx) >= 1 && at(ctx)[0] >= 0xFE) ctx->inputPos++;
    if (left(ctx) < 1) {
        ctx->state = CCONV_OK;
        return ctx->state;
    }
    const unsigned char *p = at(ctx);
    uint32_t start = ctx->inputPos;
    int64_t n = left(ctx);
    unsigned char b = p[0];
    int len;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b < 0x80) {
        len = 1;
        cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // overlong
        if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;  // overlong
        if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // A stray continuation byte, an overlong lead or one beyond U+10FFFF.
        ctx->inputPos = start + 1;
        ctx->state = CCONV_INVALID;
        return ctx->state;
    }
    for (int i = 1; i < len && i < n; ++i) {
        unsigned char c = p[i];
        bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            ctx->inputPos = start + 1;
            ctx->state = CCONV_INVALID;
            return ctx->state;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (n < len) {
        ctx->state = CCONV_SHORT;
        return ctx->state;
    }
    ctx->inputPos = start + static_cast<uint32_t>(len);
    ctx->rawCode = cp;
    srcUCS4(ctx, start);
    return ctx->state;
}

int constUTF_8(cconvContext *ctx) {
    if (!encoderStart(ctx, kUtf8)) return ctx->state;
    if (convDstConvert(ctx) && dstUCS4(ctx, utf8Writer)) convDstPutcode(ctx, nullptr, utf8Writer);
    return ctx->state;
}

}  // extern "C"
