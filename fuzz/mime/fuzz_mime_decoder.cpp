// One decoder on its own, chosen at build time (KVFUZZ_DECODER): 0 base64,
// 1 quoted-printable, 2 BinHex, 3 uuencode blocks, 4 character sets and header words.
#include <cstring>
#include <vector>

#include "mime_fuzz_common.h"

// The decoder is fixed at build time, so each binary spends its effort on one case. Base64 and
// quoted-printable run a file form and a memory form over the same bytes, while BinHex and
// uuencode work through files in the scratch directory. The default case passes the text up to its
// first NUL to the character set and header word functions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    size_t len = size;
    switch (KVFUZZ_DECODER) {
    case 0: {
        std::string p = mimefuzz::writeInput("b64", data, len);
        DecodeBase64File(p.c_str());
        size_t n = 0;
        if (text) free(from_base64(text, len, &n));
        break;
    }
    case 1: {
        std::string p = mimefuzz::writeInput("qp", data, len);
        DecodeQuotedPrintableFile(p.c_str());
        std::string line(text ? text : "", len);
        // Cuts at the first NUL so that the length passed on and the C string agree: five bytes
        // "ab", NUL, "cd" become "ab".
        line = line.substr(0, strnlen(line.c_str(), line.size()));
        // Decoding turns "=41" into one byte and does not lengthen the text, so the line's size
        // plus a little is enough.
        std::vector<char> out(line.size() + 4);
        DecodeQuotedPrintableLine(line.c_str(), static_cast<int>(line.size()), out.data());
        size_t n = 0;
        if (text) free(from_qprint(text, len, &n));
        break;
    }
    case 2: {
        std::string p = mimefuzz::writeInput("bh", data, len);
        BinHexDecodeContext ctx;
        BinHexInitialize(&ctx);
        // Taken from the parity of the length, so both settings are tried without spending an
        // input byte.
        ctx.missingColon = len & 1;
        BinHexDecodeFile(&ctx, p.c_str(), (mimefuzz::scratch() + "/bh.out").c_str());
        break;
    }
    case 3: {
        // The mail header and the begin and end lines are supplied here, so the input lands inside
        // the block and mutation need not find the framing.
        std::string body = "Subject: uu\n\nbegin 644 f\n" + std::string(text ? text : "", len) + "\nend\n";
        std::string p = mimefuzz::writeInput("uu", reinterpret_cast<const uint8_t*>(body.data()), body.size());
        KV_MAILFILE* h = KV_bOpen(p.c_str(), 1);
        if (h) {
            KV_bExtract(h, 0, (mimefuzz::scratch() + "/uu.out").c_str(), nullptr);
            KV_bClose(h);
        }
        break;
    }
    default: {
        std::string s(text ? text : "", len);
        s = s.substr(0, strnlen(s.c_str(), s.size()));
        char out[1025];
        vxOsTranslateAsciiToLMBCS("us-ascii", s.c_str(), static_cast<int>(s.size()), out, sizeof out);
        AutoDetect(s.c_str());
        LanguageContext ctx;
        LanguageInitialize(&ctx);
        for (int k = 1; k <= 4; ++k) free(toJIS(&ctx, s.c_str(), k));
        for (int k = 1; k <= 5; ++k) free(vxFromJIS(&ctx, s.c_str(), k));
        free(decode_str(&ctx, s.c_str()));
        free(encode_str(&ctx, s.c_str()));
        // The text is translated in place and may grow, hence the spare room: 10 characters get 56
        // bytes.
        std::vector<char> buf(s.size() * 4 + 16);
        memcpy(buf.data(), s.c_str(), s.size() + 1);
        char cs[20] = "us-ascii";
        DoTranslation(&ctx, cs, buf.data(), buf.size());
        LanguageFinalize(&ctx);
        break;
    }
    }
    return 0;
}
