// Whole UCS-2 strings to and from Windows-31J through the conversion
// engine, and file opens by UCS-2 path.
#include "dxcomm/cconv.h"
#include "dxcomm/dmc_base.h"
#include "dxcomm/dmc_ucs2.h"

#include <cstdlib>
#include <cstring>

namespace {

// Converts `bytes` of input into dst, at most room - 1 bytes of text and
// then a terminator of `nul` bytes; 1 when all of it fit.
int convertString(const char *from, const char *to, const void *src, size_t bytes, void *dst, size_t room,
                  size_t nul) {
    if (!src || !dst || room < nul || room - nul > 0x7FFFFFFE || bytes > 0x7FFFFFFF) return 0;
    cconvContext ctx{};
    cconvDstOption dst_opt{};
    dst_opt.substitute = 1;
    dst_opt.lineBreaks = 1;
    dst_opt.lineBreakStyle = CCONV_LB_CRLF;
    if (cconvInitConvert(&ctx, &dst_opt, to) != CCONV_OK) return 0;
    cconvSrcOption src_opt{0, 0, 1};
    int ok = 0;
    if (cconvChgCharset(&ctx, &src_opt, from) == CCONV_OK) {
        ctx.input = static_cast<const unsigned char *>(src);
        ctx.inputLen = static_cast<int32_t>(bytes);
        ctx.output = static_cast<unsigned char *>(dst);
        // The engine keeps one byte free: that byte and what follows it hold
        // the terminator.
        ctx.outputCap = static_cast<int32_t>(room - nul + 1);
        if (cconvConvert(&ctx) == CCONV_OK && ctx.outputPos + nul <= room) {
            std::memset(static_cast<unsigned char *>(dst) + ctx.outputPos, 0, nul);
            ok = 1;
        }
    }
    cconvTermConvert(&ctx);
    return ok;
}

int ucs2ToSjis(char *dst, size_t room, const uint16_t *src) {
    if (!src) return 0;
    return convertString("ISO-10646-UCS-2", "WINDOWS31J", src, 2 * DMC_ucs2strlen(src), dst, room, 1);
}

}  // namespace

extern "C" {

int DMC_ucs2sjisstr(char *dst, const uint16_t *src) {
    if (!src) return 0;
    return ucs2ToSjis(dst, 2 * DMC_ucs2strlen(src) + 1, src);
}

int DMC_sjis2ucsstr(uint16_t *dst, const char *src) {
    if (!src) return 0;
    size_t n = std::strlen(src);
    return convertString("WINDOWS31J", "ISO-10646-UCS-2", src, n, dst, 2 * n + 2, 2);
}

intptr_t DMC_FileWOpen(const uint16_t *path, const uint16_t *mode) {
    char p[256], m[8];
    if (!ucs2ToSjis(p, sizeof p, path) || !ucs2ToSjis(m, sizeof m, mode)) return 0;
    return DMC_FileOpen(p, m);
}

DMC_XFILE *DMC_X_FileWOpen(const uint16_t *path, const uint16_t *mode, int swap) {
    auto *xf = static_cast<DMC_XFILE *>(std::malloc(sizeof(DMC_XFILE)));
    if (!xf) return nullptr;
    xf->file = DMC_FileWOpen(path, mode);
    if (!xf->file) {
        std::free(xf);
        return nullptr;
    }
    xf->swap = swap;
    return xf;
}

}  // extern "C"
