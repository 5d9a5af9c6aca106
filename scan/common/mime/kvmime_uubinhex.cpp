// uuencode and BinHex 4.0 line filters, decoders and encoders.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kvmime.h"
#include "kvmime_internal.h"
#include "kvmime_sys.h"

// Recognises uuencoded and BinHex blocks in mail lines and converts both formats to and from
// files. The two filters are state machines fed one line at a time; their state, open temporary
// file and current part live in KV_MAILFILE. A start line adds a part that records its position in
// the mail, and decode_uu or decode_binhex later reads the mail again from there and rewrites the
// part's file. BinHex decoding expands the text into an intermediate file and then splits that
// into forks. The BinHex encoder keeps its state in one process-wide object, so one encoding must
// end before another starts.
const char tr[65] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
// 64 characters and the closing zero. A character's position is its six-bit value: put6 looks it
// up by value, and BinHexDecodeFile builds the reverse index from it.
static_assert(sizeof tr == 65);

namespace {

bool startsWithNoCase(const char* s, const char* prefix) {
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

// The mapped copy serves only to recognise start lines; the filters go on parsing and writing the
// line as it was read.
std::string mapped(const char* line) {
    kvEnsureTables();
    std::string s(line);
    for (auto& c : s) c = static_cast<char>(ATE[static_cast<unsigned char>(c)]);
    return s;
}

// Blank (32) and backquote (96) both give 0, and "M" (77) gives 45. The mask keeps the result
// within 0 to 63 for other characters too.
inline int uuDec(int c) { return (c - 32) & 63; }

// Splits "begin [mode] name" (TABs already blanks): mode 666 when none is given.
void parseBegin(const std::string& line, unsigned& mode, std::string& name) {
    // Skips the five letters of "begin"; the caller has already checked that they are there.
    size_t i = 5;
    while (i < line.size() && line[i] == ' ') ++i;
    std::string rest = line.substr(i);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    // The digits are read as a decimal number, so "644" is stored as 644 and not as an octal
    // value.
    mode = 666;
    size_t d = 0;
    while (d < rest.size() && isdigit(static_cast<unsigned char>(rest[d]))) ++d;
    // Leading digits are a mode only when a blank and a name follow. "644 a.txt" gives 644 and
    // "a.txt", while "644" alone or "2024.doc" is kept whole as the name.
    if (d > 0 && d < rest.size() && rest[d] == ' ') {
        size_t n = d;
        while (n < rest.size() && rest[n] == ' ') ++n;
        if (n < rest.size()) {
            mode = static_cast<unsigned>(strtoul(rest.substr(0, d).c_str(), nullptr, 10));
            rest.erase(0, n);
        }
    }
    if (rest.size() > 512) rest.resize(512);
    name = rest;
}

// Ends a block at its end line: closes the file, hands its path and name on and enters
// UU_FINISHED. uu_filter has no case for that state, so its next call takes the default branch and
// releases the block.
int uuFinish(KV_MAILFILE* h, char* line, char* out, bool inMime) {
    if (h->uuFile) fclose(h->uuFile);
    h->uuFile = nullptr;
    // A caller that passes out must provide at least 4096 bytes.
    if (out) snprintf(out, 4096, "%s", h->uuTempPath);
    snprintf(h->doneName, sizeof h->doneName, "%s", h->uuFileName);
    h->uuState = UU_FINISHED;
    // The encoding is checked because adding the part may have failed, and the current part is
    // then some other one.
    if (h->currentPart && h->currentPart->encoding == MM_UUENCODED) h->currentPart->endPos = h->posNext;
    if (inMime) {
        line[0] = 0;  // the MIME filter sees an empty line next
        return KV_F_AGAIN;
    }
    return KV_F_TAKEN;
}

// Cuts the list after the predecessor and makes that the current part, so the part dropped has to
// be the last in the list.
void dropCurrentPart(KV_MAILFILE* h) {
    KV_MAILPART* victim = h->currentPart;
    if (!victim) return;
    KV_MAILPART* prev = nullptr;
    for (KV_MAILPART* p = h->parts; p && p != victim; p = p->next) prev = p;
    if (prev)
        prev->next = nullptr;
    else
        h->parts = nullptr;
    // Cleared before the delete, or the section would keep pointing at freed memory.
    if (h->sectionFirstPart == victim) h->sectionFirstPart = nullptr;
    h->currentPart = prev;
    delete victim;
}

void uuDecodeLine(const char* line, FILE* f) {
    int n = uuDec(static_cast<unsigned char>(line[0]));
    // Characters needed for the announced bytes, count character included: 45 bytes need 4 * 15 +
    // 1 = 61. A shorter line is filled with blanks, which decode as zero bits, because trailing
    // blanks are easily lost in mail.
    size_t need = static_cast<size_t>(4 * ((n + 2) / 3) + 1);
    std::string buf(line);
    if (buf.size() < need) buf.append(need - buf.size(), ' ');
    int remaining = n;
    // The count decides how much is written; characters beyond it are ignored. With a count of 4,
    // the first group gives three bytes and the second gives one.
    for (size_t i = 1; remaining > 0 && i + 4 <= buf.size(); i += 4) {
        outdec(buf.c_str() + i, f, remaining < 3 ? remaining : 3);
        remaining -= 3;
    }
}

bool uuLineTest(const char* line) {
    int c = static_cast<unsigned char>(line[0]);
    if (c < 33 || c > 99) return false;
    int n = (c == 0x60 || c == 0x7E) ? 0 : uuDec(c);
    int L = static_cast<int>(strlen(line));
    // Bytes that the whole groups of four can carry, three for each group; the count character is
    // part of L. A full line has L = 61, so q = 60 - 15 = 45.
    int q = (L / 4) * 4 - L / 4;
    // Leaves some slack on both sides. For a count of 45, a line of 60 to 63 characters passes, so
    // one lost trailing character does no harm; at 59 characters q is 42 and the line is refused.
    return n - 1 <= q && n >= q - 2;
}

// A data line too short for the bytes its count says it carries: skipped, so
// the block is not decoded whole.
bool uuLineCut(const char* line) {
    int c = static_cast<unsigned char>(line[0]);
    if (c < 33 || c > 99 || c == 0x60 || c == 0x7E) return false;
    int n = uuDec(c);
    int L = static_cast<int>(strlen(line));
    int q = (L / 4) * 4 - L / 4;
    // The same lower limit as in uuLineTest, seen from the other side: a count of 45 on a line of
    // 40 characters gives q = 30, and 44 > 30 marks it as cut. Lines that are too long are not
    // reported here.
    return n > 0 && n - 1 > q;
}

// Adds a part that starts at the current line, which is where the decoders later seek to. endPos
// stays 0 until the end of the block is seen. On null the filters carry on with the temporary file
// but without a part.
KV_MAILPART* appendBlockPart(KV_MAILFILE* h, int encoding, const char* tempPath) {
    KV_MAILPART* p = kvNewPart(h);
    if (!p) return nullptr;
    p->encoding = encoding;
    p->decoded = 0;
    snprintf(p->charset, sizeof p->charset, "%s", h->charset);
    p->startPos = h->lineStart;
    p->boundaryText = h->boundaryLine;
    p->state = ATTACH_NORMAL;
    p->endPos = 0;
    p->tempPath = tempPath;
    return p;
}

}  // namespace

// Turns four characters into up to three bytes. "0V%T" has the values 16, 54, 5 and 52: 16 * 4 + 3
// is 67, "C", and the other two bytes are "a" and "t". The mask on output drops the bits shifted
// above the byte.
void outdec(const char* p, FILE* f, int n) {
    int c1 = (uuDec(static_cast<unsigned char>(p[0])) << 2) | (uuDec(static_cast<unsigned char>(p[1])) >> 4);
    int c2 = (uuDec(static_cast<unsigned char>(p[1])) << 4) | (uuDec(static_cast<unsigned char>(p[2])) >> 2);
    int c3 = (uuDec(static_cast<unsigned char>(p[2])) << 6) | uuDec(static_cast<unsigned char>(p[3]));
    if (n >= 1) fputc(c1 & 0xFF, f);
    if (n >= 2) fputc(c2 & 0xFF, f);
    if (n >= 3) fputc(c3 & 0xFF, f);
}

// ------------------------------------------------------------------ uuencode filter

void uu_init(KV_MAILFILE* h) { h->uuState = UU_READY; }

void uu_cleanup(KV_MAILFILE* h) {
    // The mail ended inside a block. The partial file is removed but the part stays listed, and
    // decode_uu can create the file again under the same path.
    if (h->uuState == UU_BODY) {
        mimeDbgMessage("unexpected end of mime message ...");
        if (h->uuFile) fclose(h->uuFile);
        h->uuFile = nullptr;
        unlink(h->uuTempPath);
    }
    h->uuState = UU_READY;
}

// Moves from UU_READY to UU_BODY at a begin line and to UU_FINISHED at the end line; the call
// after that resets the state. Within MIME mail ordinary lines return 0 instead of KV_F_TAKEN. A
// null line changes nothing while a block is open, which leaves closing it to uu_cleanup.
int uu_filter(KV_MAILFILE* h, char* line, char* out, int) {
    bool inMime = h->mimeFlags != 0;
    int taken = inMime ? 0 : KV_F_TAKEN;
    switch (h->uuState) {
    case UU_READY: {
        if (!line) return 0;
        std::string m = mapped(line);
        if (!startsWithNoCase(m.c_str(), "begin ") && !startsWithNoCase(m.c_str(), "begin\t"))
            return taken;
        // parseBegin splits at blanks only, so TABs are replaced in a copy; uuBeginLine below
        // still gets the line as read.
        std::string asRead(line);
        for (auto& c : asRead)
            if (c == '\t') c = ' ';
        unsigned mode = 0;
        std::string name;
        parseBegin(asRead, mode, name);
        FILE* f = kvCreateTempFile(h->uuTempPath, sizeof h->uuTempPath);
        if (!f) {
            mimeDbgMessage(" Error creating tempfile in uu_filter ");
            return taken;
        }
        mimeDbgMessage("UU_ENCODE_START found");
        kvAddTempFile(h, h->uuTempPath);
        h->uuFile = f;
        h->uuState = UU_BODY;
        snprintf(h->uuFileName, sizeof h->uuFileName, "%s", name.c_str());
        KV_MAILPART* p = appendBlockPart(h, MM_UUENCODED, h->uuTempPath);
        if (p) {
            mimeDbgMessage("add MM_UUENCODED to attachment list");
            p->boundaryPos = h->lastBoundaryPos;
            p->uuBeginLine = std::string(line).substr(0, 4096);
            p->uuEndLine = "end";
            kvSetPartNames(p, name.c_str(), p->charset);
        }
        return KV_F_CLAIM | taken;
    }
    case UU_BODY: {
        if (!line || !*line) return taken;
        // Has to come before the count tests: "end" starts with 101 and would be passed over as
        // above 95, and "END" would be decoded as data.
        if (strcasecmp(line, "end") == 0) return uuFinish(h, line, out, inMime);
        // The backquote is 96, so the usual closing count line is passed over here as well and the
        // state stays UU_BODY until the end line.
        if (static_cast<unsigned char>(line[0]) > 95) return taken;
        // With larger values gone, only a leading blank gives a count of 0 here. A line such as "
        // end" therefore leads to UU_END, where the next line must be the plain end mark.
        if (uuDec(static_cast<unsigned char>(line[0])) == 0 && strstr(line, "end")) {
            h->uuState = UU_END;
            return taken;
        }
        // In container mode the lines still drive the states, but nothing is decoded.
        if (h->containerMode) return taken;
        if (h->uuFile) uuDecodeLine(line, h->uuFile);
        return taken;
    }
    case UU_END:
        if (!line) return 0;
        if (strcasecmp(line, "end") == 0) return uuFinish(h, line, out, inMime);
        mimeDbgMessage("Error: end mark expected");
        h->uuState = UU_READY;
        if (h->uuFile) fclose(h->uuFile);
        h->uuFile = nullptr;
        unlink(h->uuTempPath);
        // Without its end mark the block is withdrawn: its file is already deleted, so the part
        // must leave the list too.
        if (h->currentPart && h->currentPart->encoding == MM_UUENCODED) dropCurrentPart(h);
        return KV_F_RELEASE;
    // Reached on the call after uuFinish. The state is reset and KV_F_AGAIN is returned, since the
    // line at hand has not been examined as a possible new begin line.
    default:
        h->uuState = UU_READY;
        return KV_F_RELEASE | KV_F_DONE | KV_F_AGAIN;
    }
}

// Returns 1 once both files could be opened, even for a partial result. The caller has to look at
// p->decoded and p->writeFailed to learn how it went.
int decode_uu(KV_MAILFILE* h, KV_MAILPART* p) {
    if (!h || !p) return 0;
    VX_FB* fb = vx_OpenFB(h->mailPath, "rb");
    if (!fb) return 0;
    vx_fseek(fb, p->startPos, SEEK_SET);
    std::vector<char> line(4096);
    // startPos is the position of the begin line, so one line is read and dropped before the data.
    fgets_Ascii(line.data(), 4096, fb);  // the begin line
    FILE* out = fopen(p->tempPath.c_str(), "wb");
    if (!out) {
        vx_CloseFB(fb);
        return 0;
    }
    bool ended = false;
    bool skippedData = false;
    while (fgets_Ascii(line.data(), 4096, fb)) {
        if (line[0] == '\n') continue;
        size_t len = strlen(line.data());
        if (len && line[len - 1] == '\n') line[--len] = 0;
        if (strcasecmp(line.data(), "end") == 0) {
            ended = true;
            break;
        }
        if (len && uuLineTest(line.data()))
            uuDecodeLine(line.data(), out);
        else if (len && uuLineCut(line.data()))
            skippedData = true;
    }
    // A block without its end line, or with data lines cut short, gave only
    // part of the file.
    p->decoded = ended && !skippedData ? 1 : 0;
    // A write that failed (a full disk) leaves a file that is not the part.
    bool bad = ferror(out) != 0;
    // Buffered data may reach the disk only at the close, so a full disk can show up here first.
    if (fclose(out) != 0) bad = true;
    if (bad) p->writeFailed = 1;
    vx_CloseFB(fb);
    return 1;
}

// Writes the data lines and the closing zero-count line only; the begin and end lines are not part
// of the output.
int encode_uu(const char* source, const char* target) {
    if (!source || !target) return 0;
    FILE* in = fopen(source, "rb");
    if (!in) return 0;
    FILE* out = fopen(target, "wb");
    if (!out) {
        fclose(in);
        return 0;
    }
    // Zero is written as a backquote instead of a blank, since blanks at the end of a line may get
    // stripped on the way.
    auto enc = [](int v) { return static_cast<char>(v ? v + 32 : 0x60); };
    // 45 bytes make 15 groups, so a full line is "M" (45 + 32 = 77) and 60 characters.
    unsigned char block[45];
    size_t n;
    std::string line;
    while ((n = fread(block, 1, sizeof block, in)) > 0) {
        line.clear();
        line += enc(static_cast<int>(n & 63));
        for (size_t i = 0; i < n; i += 3) {
            // Bytes missing from the last group count as zero and four characters are still
            // written. A final block of one byte becomes "!" and four characters, and the count
            // tells the reader to keep just one byte.
            unsigned b0 = block[i], b1 = i + 1 < n ? block[i + 1] : 0, b2 = i + 2 < n ? block[i + 2] : 0;
            line += enc(static_cast<int>(b0 >> 2));
            line += enc(static_cast<int>(((b0 << 4) | (b1 >> 4)) & 63));
            line += enc(static_cast<int>(((b1 << 2) | (b2 >> 6)) & 63));
            line += enc(static_cast<int>(b2 & 63));
        }
        line += "\r\n";
        fwrite(line.data(), 1, line.size(), out);
    }
    fwrite("`\r\n", 1, 3, out);
    bool whole = !ferror(in) && !ferror(out);
    fclose(in);
    if (fclose(out) != 0) whole = false;
    return whole ? 1 : 0;
}

// Returns 1 only for a complete copy. A failure midway leaves the partial target in place, and
// removing it is up to the caller, as decodeInPlace does.
int MyCopyFile(const char* source, const char* target, int noOverwrite) {
    if (!source || !target) return 0;
    if (noOverwrite && access(target, F_OK) == 0) return 0;
    FILE* in = fopen(source, "rb");
    if (!in) return 0;
    FILE* out = fopen(target, "wb");
    if (!out) {
        fclose(in);
        return 0;
    }
    char buf[4096];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n) {
            ok = false;
            break;
        }
    if (ferror(in)) ok = false;
    fclose(in);
    if (fclose(out) != 0) ok = false;
    return ok ? 1 : 0;
}

// ------------------------------------------------------------------ BinHex filter

void binhex_init(KV_MAILFILE* h) { h->bhState = BINHEX_READY; }

void binhex_cleanup(KV_MAILFILE* h) {
    // Only a block with open data loses its file here. One still waiting for its first colon just
    // has the file closed below.
    if (h->bhState == BINHEX_DATA) {
        mimeDbgMessage("unexpected end of binhex message ...");
        if (h->bhFile) fclose(h->bhFile);
        h->bhFile = nullptr;
        unlink(h->bhTempPath);
    }
    if (h->bhFile) fclose(h->bhFile);
    h->bhFile = nullptr;
    h->bhState = BINHEX_READY;
}

namespace {

// Decodes a BinHex text file onto itself through a copy.
int decodeInPlace(const char* path, bool missingColon, char* name, size_t nameSize, const char* dataTarget = nullptr,
                  bool* dataWritten = nullptr) {
    char copy[4096];
    FILE* c = kvCreateTempFile(copy, sizeof copy);
    if (!c) return -1;
    fclose(c);
    // The temporary file already exists, made and closed above to get a unique name, so the copy
    // must be allowed to overwrite it.
    if (!MyCopyFile(path, copy, 0)) {
        unlink(copy);
        return -1;
    }
    BinHexDecodeContext ctx;
    BinHexInitialize(&ctx);
    ctx.missingColon = missingColon ? 1 : 0;
    ctx.dataTarget = dataTarget;
    // The target is opened only after a complete header was read, so when that fails the path
    // still holds the BinHex text.
    int r = BinHexDecodeFile(&ctx, copy, path);
    unlink(copy);
    // Reported even when decoding failed, so that a data fork written before the failure is not
    // lost to the caller.
    if (dataWritten) *dataWritten = ctx.dataWritten != 0;
    if (r == 0 && name) snprintf(name, nameSize, "%s", ctx.name);
    return r;
}

int bhEndBlock(KV_MAILFILE* h, char* out, bool missingColon) {
    if (h->bhFile) fclose(h->bhFile);
    h->bhFile = nullptr;
    // In container mode bhWrite stored no lines, so there is nothing to decode.
    if (!h->containerMode) decodeInPlace(h->bhTempPath, missingColon, nullptr, 0);
    if (out) snprintf(out, 4096, "%s", h->bhTempPath);
    h->bhState = BINHEX_FINISH;
    if (h->currentPart && h->currentPart->encoding == MM_BINHEX) {
        h->currentPart->endPos = h->posNext;
        snprintf(h->doneName, sizeof h->doneName, "%s", h->currentPart->givenName.c_str());
    }
    mimeDbgMessage("BINHEX-Encode, file = %s ---- END\n", h->bhTempPath);
    return 0;
}

void bhWrite(KV_MAILFILE* h, const char* line) {
    if (h->containerMode || !h->bhFile) return;
    fputs(line, h->bhFile);
    fputs("\r\n", h->bhFile);
}

}  // namespace

// Goes from the banner line (BINHEX_FIRST) to the first line with a colon (BINHEX_DATA) and on to
// the closing colon (BINHEX_FINISH), after which the default branch resets the state. A null line
// stands for the end of the input.
int binhex_filter(KV_MAILFILE* h, char* line, char* out, int) {
    bool inMime = h->mimeFlags != 0;
    int taken = inMime ? 0 : KV_F_TAKEN;
    switch (h->bhState) {
    case BINHEX_READY: {
        if (!line) return 0;
        std::string m = mapped(line);
        if (!startsWithNoCase(m.c_str(), "(This file must be converted with BinHex 4.0)")) return taken;
        FILE* f = kvCreateTempFile(h->bhTempPath, sizeof h->bhTempPath);
        if (!f) {
            mimeDbgMessage(" Error creating tempfile in binhex_filter ");
            return taken;
        }
        kvAddTempFile(h, h->bhTempPath);
        fputs(line, f);
        fputs("\r\n\r\n", f);
        h->bhFile = f;
        h->bhState = BINHEX_FIRST;
        KV_MAILPART* p = appendBlockPart(h, MM_BINHEX, h->bhTempPath);
        if (p) {
            mimeDbgMessage("add MM_BINHEX to attachment list");
            p->boundaryPos = h->lastBoundaryStart;
            // Outside MIME no name is known yet; decode_binhex sets it later from the BinHex
            // header.
            p->givenName = inMime ? h->partName : "";
        }
        mimeDbgMessage("BINHEX-Encode, file = %s ---- START\n", h->bhTempPath);
        return KV_F_CLAIM | taken;
    }
    case BINHEX_FIRST: {
        if (!line) return 0;
        const char* first = strchr(line, ':');
        if (!first) return taken;
        h->bhState = BINHEX_DATA;
        // The line is not written here. KV_F_AGAIN asks for it once more, and the BINHEX_DATA case
        // then writes it once and finds the closing colon.
        if (first != strrchr(line, ':')) return KV_F_AGAIN | taken;  // opens and closes here
        bhWrite(h, line);
        return taken;
    }
    case BINHEX_DATA:
        if (!line) {
            // The input ended before the closing colon, so the decoder is told to accept what was
            // collected.
            bhEndBlock(h, out, true);
            return 0;
        }
        bhWrite(h, line);
        if (strchr(line, ':')) bhEndBlock(h, out, false);
        return taken;
    default:
        h->bhState = BINHEX_READY;
        return KV_F_RELEASE | KV_F_DONE | KV_F_AGAIN;
    }
}

// Copies the block's lines from the mail to the part's file up to the closing colon, then decodes
// that file onto itself. As in decode_uu, a return of 1 does not mean success: p->decoded and
// p->writeFailed tell.
int decode_binhex(KV_MAILFILE* h, KV_MAILPART* p) {
    if (!h || !p) return 0;
    VX_FB* fb = vx_OpenFB(h->mailPath, "rb");
    if (!fb) return 0;
    vx_fseek(fb, p->startPos, SEEK_SET);
    FILE* out = fopen(p->tempPath.c_str(), "wb");
    if (!out) {
        vx_CloseFB(fb);
        return 0;
    }
    std::vector<char> line(4096);
    bool seenColon = false;
    bool closed = false;
    while (fgets_Ascii(line.data(), 4096, fb)) {
        line[strcspn(line.data(), "\r\n")] = 0;
        fputs(line.data(), out);
        fputs("\r\n", out);
        const char* first = strchr(line.data(), ':');
        // Two colons on one line mean that the whole block stands on it; otherwise the second line
        // with a colon closes the block.
        if (first && first != strrchr(line.data(), ':')) {
            closed = true;
            break;
        }
        if (first && seenColon) {
            closed = true;
            break;
        }
        if (first) seenColon = true;
    }
    // A copy that could not be written whole (a full disk) is not the part.
    bool bad = ferror(out) != 0;
    if (fclose(out) != 0) bad = true;
    vx_CloseFB(fb);
    if (bad) {
        p->writeFailed = 1;
        return 1;
    }
    // Each non-empty fork is scanned: the data fork beside the resource fork gets a file of its own.
    char fork[4096];
    FILE* f = kvCreateTempFile(fork, sizeof fork);
    if (!f) {
        p->writeFailed = 1;
        return 1;
    }
    fclose(f);
    kvAddTempFile(h, fork);
    char name[256] = "";
    bool forkWritten = false;
    // Without a closing colon the text is decoded as far as it goes, and fork receives the data
    // fork if a resource fork exists as well.
    int r = decodeInPlace(p->tempPath.c_str(), !closed, name, sizeof name, fork, &forkWritten);
    if (r == 0) {
        p->decoded = 1;
        kvSetPartNames(p, name, p->charset);
    }
    // A data fork that stands, whole or as far as a cut block went, is scanned too.
    if (forkWritten) p->forkPath = fork;
    return 1;
}

// ------------------------------------------------------------------ BinHex decoder

void BinHexInitialize(BinHexDecodeContext* ctx) {
    memset(ctx, 0, sizeof *ctx);
    // -1 means that no byte has been put out yet, so a repeat marker at the very start has nothing
    // to repeat.
    ctx->lastByte = -1;
}

namespace {

void bhOut(BinHexDecodeContext* ctx, unsigned char b) {
    // Written out only when a further byte needs room, so a remainder stays behind that
    // BinHexDecodeFile must write at the end.
    if (ctx->outFill >= static_cast<int>(sizeof ctx->outBuf)) {
        fwrite(ctx->outBuf, 1, static_cast<size_t>(ctx->outFill), ctx->mid);
        ctx->outFill = 0;
    }
    ctx->outBuf[ctx->outFill++] = b;
}

// A marker and its count may arrive in separate calls, so prevMarker remembers the marker in
// between.
void bhRle(BinHexDecodeContext* ctx, unsigned char b) {
    if (ctx->prevMarker) {
        ctx->prevMarker = 0;
        if (b == 0) {
            bhOut(ctx, RPT_MARKER);
            // A marker followed by 0 is the marker byte itself, and it can in turn be repeated by
            // a following count.
            ctx->lastByte = RPT_MARKER;
        } else if (ctx->lastByte >= 0) {
            // The count includes the byte already written: "A", marker, 5 writes "A" once and then
            // four more times.
            for (int i = 1; i < b; ++i) bhOut(ctx, static_cast<unsigned char>(ctx->lastByte));
        }
    } else if (b == RPT_MARKER) {
        ctx->prevMarker = 1;
    } else {
        bhOut(ctx, b);
        ctx->lastByte = b;
    }
}

bool readExact(FILE* f, void* buf, size_t n) { return fread(buf, 1, n, f) == n; }

uint32_t be32(const unsigned char* b) {
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

bool copyBytes(FILE* in, FILE* out, uint64_t n) {
    char buf[4096];
    while (n > 0) {
        size_t want = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        size_t got = fread(buf, 1, want, in);
        if (got) fwrite(buf, 1, got, out);
        if (got != want) return false;
        n -= got;
    }
    return true;
}

}  // namespace

// Returns 0 when the header and the forks it announces were read, otherwise -1. In ctx->state, 0
// is before the opening colon, 1 is inside the data and 2 is after the closing colon.
int BinHexDecodeFile(BinHexDecodeContext* ctx, const char* source, const char* target) {
    if (!ctx || !source || !target) return -1;
    static signed char index[256];
    static bool built = false;
    if (!built) {
        memset(index, -1, sizeof index);
        for (int i = 0; i < 64; ++i) index[static_cast<unsigned char>(tr[i])] = static_cast<signed char>(i);
        built = true;
    }
    ctx->in = fopen(source, "rb");
    if (!ctx->in) return -1;
    char midPath[4096];
    ctx->mid = kvCreateTempFile(midPath, sizeof midPath);
    if (!ctx->mid) {
        fclose(ctx->in);
        return -1;
    }
    unsigned char block[1024];
    size_t got;
    while (ctx->state != 2 && (got = fread(block, 1, sizeof block, ctx->in)) > 0) {
        for (size_t i = 0; i < got && ctx->state != 2; ++i) {
            unsigned char c = block[i];
            if (ctx->state == 0) {
                if (c == ':') ctx->state = 1;
                continue;
            }
            if (c == ':') {
                ctx->state = 2;
                break;
            }
            int v = index[c];
            // Characters outside the alphabet, line breaks among them, are skipped, so line
            // lengths do not matter.
            if (v < 0) continue;
            ctx->accu = (ctx->accu << 6) | static_cast<uint32_t>(v);
            // Four values make 24 bits, taken out as three bytes from the top down; each cast
            // keeps the low eight bits of the shift.
            if (++ctx->sextetPos == 4) {
                bhRle(ctx, static_cast<unsigned char>(ctx->accu >> 16));
                bhRle(ctx, static_cast<unsigned char>(ctx->accu >> 8));
                bhRle(ctx, static_cast<unsigned char>(ctx->accu));
                ctx->sextetPos = 0;
                ctx->accu = 0;
            }
        }
    }
    fclose(ctx->in);
    ctx->in = nullptr;
    int result = -1;
    if (ctx->state == 2 || (ctx->state == 1 && ctx->missingColon)) {
        // Two values left over are 12 bits, one byte and four filler bits. Three are 18 bits, two
        // bytes and two filler bits. A single one cannot hold a byte and is dropped.
        if (ctx->sextetPos == 2) bhRle(ctx, static_cast<unsigned char>(ctx->accu >> 4));
        if (ctx->sextetPos == 3) {
            bhRle(ctx, static_cast<unsigned char>(ctx->accu >> 10));
            bhRle(ctx, static_cast<unsigned char>(ctx->accu >> 2));
        }
        if (ctx->outFill) fwrite(ctx->outBuf, 1, static_cast<size_t>(ctx->outFill), ctx->mid);
        ctx->outFill = 0;
        // The intermediate file is read below through a second handle, which sees only what has
        // been flushed.
        fflush(ctx->mid);
        rewind(ctx->mid);
        FILE* mid = fopen(midPath, "rb");
        unsigned char len = 0;
        // What follows the name: version, type, creator and flags (1 + 4 + 4 + 2 = 11 bytes), the
        // two fork lengths and the header CRC.
        unsigned char fixed[11 + 4 + 4 + 2];
        char name[256] = "";
        // len is at most 255, so the name and its closing zero fit. After these reads the file
        // stands at the start of the data fork.
        if (mid && readExact(mid, &len, 1) && readExact(mid, name, len) && readExact(mid, fixed, sizeof fixed)) {
            name[len] = 0;
            uint32_t dataLen = be32(fixed + 11);
            uint32_t rsrcLen = be32(fixed + 15);
            ctx->out = fopen(target, "wb");
            if (ctx->out) {
                bool ok;
                // A resource fork takes the target, and the data fork then goes to dataTarget or
                // is skipped. Without a resource fork the target receives the data fork.
                if (rsrcLen != 0) {
                    if (ctx->dataTarget && dataLen != 0) {
                        FILE* d = fopen(ctx->dataTarget, "wb");
                        ok = d && copyBytes(mid, d, dataLen) && !ferror(d);
                        if (d && fclose(d) != 0) ok = false;
                        // Steps over the two CRC bytes between the forks.
                        ok = ok && fseek(mid, 2, SEEK_CUR) == 0;
                        // Set as soon as the file could be opened, even if the data fork then
                        // turned out short.
                        ctx->dataWritten = d ? 1 : 0;
                    } else {
                        ok = fseek(mid, static_cast<long>(dataLen) + 2, SEEK_CUR) == 0;
                    }
                    ok = ok && copyBytes(mid, ctx->out, rsrcLen);
                } else {
                    ok = copyBytes(mid, ctx->out, dataLen);
                }
                fclose(ctx->out);
                ctx->out = nullptr;
                if (ok) {
                    snprintf(ctx->name, sizeof ctx->name, "%s", name);
                    result = 0;
                }
            }
        }
        if (mid) fclose(mid);
    }
    fclose(ctx->mid);
    ctx->mid = nullptr;
    unlink(midPath);
    return result;
}

// ------------------------------------------------------------------ BinHex encoder

namespace {

struct BinHexEncoder {
    uint16_t crc = 0;
    int last = -1;
    int count = 0;
    unsigned char pend[3];
    int pendCount = 0;
    // Starts at 1 because encode_binhex4 writes the opening colon itself, and the colon takes the
    // first place on the line.
    int column = 1;
    FILE* out = nullptr;
};
BinHexEncoder g_enc;  // process-wide, reset by the final flush

// Shifts the message bits in at the low end, highest bit first, so a checksum is complete only
// after 16 further zero bits; encCrc supplies them.
void crcByte(uint16_t& crc, unsigned char c) {
    for (int i = 7; i >= 0; --i) {
        bool top = crc & 0x8000;
        crc = static_cast<uint16_t>((crc << 1) | ((c >> i) & 1));
        if (top) crc ^= 0x1021;
    }
}

// The line break comes before the next character, so that the closing ":" stays on
// the last data line (readers expect it there).
void put6(int v) {
    if (g_enc.column >= 64) {
        fputs("\r\n", g_enc.out);
        g_enc.column = 0;
    }
    // The mask lets callers pass a shifted value without clearing the higher bits first.
    fputc(tr[v & 63], g_enc.out);
    ++g_enc.column;
}

void put8(unsigned char b) {
    g_enc.pend[g_enc.pendCount++] = b;
    if (g_enc.pendCount == 3) {
        uint32_t v = (static_cast<uint32_t>(g_enc.pend[0]) << 16) | (g_enc.pend[1] << 8) | g_enc.pend[2];
        put6(static_cast<int>(v >> 18));
        put6(static_cast<int>(v >> 12));
        put6(static_cast<int>(v >> 6));
        put6(static_cast<int>(v));
        g_enc.pendCount = 0;
    }
}

void putData(unsigned char b) {
    put8(b);
    // The 0 marks the byte as data; without it bhRle would take the next byte for a repeat count.
    if (b == RPT_MARKER) put8(0);
}

void rleEndRun() {
    // rleByte already wrote the first byte of the run. Two equal bytes are just written out, while
    // five "A" become "A", marker, 5.
    if (g_enc.count == 2) {
        putData(static_cast<unsigned char>(g_enc.last));
    } else if (g_enc.count >= 3) {
        put8(RPT_MARKER);
        put8(static_cast<unsigned char>(g_enc.count));
    }
    g_enc.count = 0;
}

void rleByte(unsigned char b) {
    // The count has to fit in one byte, so 300 equal bytes become a run of 255 and a new one of
    // 45.
    if (g_enc.last == b && g_enc.count > 0 && g_enc.count < 255) {
        ++g_enc.count;
        return;
    }
    rleEndRun();
    g_enc.last = b;
    g_enc.count = 1;
    putData(b);
}

void encByte(unsigned char b) {
    // The checksum covers the bytes before run coding, so it has to be updated first.
    crcByte(g_enc.crc, b);
    rleByte(b);
}

void encCrc() {
    crcByte(g_enc.crc, 0);
    crcByte(g_enc.crc, 0);
    uint16_t c = g_enc.crc;
    // Sent through rleByte and not encByte: the checksum bytes are run-coded like the rest but
    // must not enter a checksum themselves.
    rleByte(static_cast<unsigned char>(c >> 8));
    rleByte(static_cast<unsigned char>(c));
    g_enc.crc = 0;
}

void encFlush() {
    rleEndRun();
    // Mirrors the end handling in BinHexDecodeFile: one pending byte gives two characters and two
    // give three, with zero filler bits.
    if (g_enc.pendCount == 1) {
        put6(g_enc.pend[0] >> 2);
        put6((g_enc.pend[0] << 4) & 0x30);
    } else if (g_enc.pendCount == 2) {
        uint32_t v = (static_cast<uint32_t>(g_enc.pend[0]) << 8) | g_enc.pend[1];
        put6(static_cast<int>(v >> 10));
        put6(static_cast<int>(v >> 4));
        put6(static_cast<int>(v << 2));
    }
    FILE* out = g_enc.out;
    g_enc = BinHexEncoder{};
    g_enc.out = out;
}

// Highest byte first, the order be32 reads.
void put32(uint32_t v) {
    encByte(static_cast<unsigned char>(v >> 24));
    encByte(static_cast<unsigned char>(v >> 16));
    encByte(static_cast<unsigned char>(v >> 8));
    encByte(static_cast<unsigned char>(v));
}

}  // namespace

// Returns 0 on success, -1 without a target name, -2 when the target cannot be opened or written
// and -3 when the source cannot be opened or read.
int encode_binhex4(const char* source, const char* fileName, const char* target) {
    if (!target || !*target) return -1;
    FILE* out = fopen(target, "wb");
    if (!out) return -2;
    FILE* in = source ? fopen(source, "rb") : nullptr;
    if (!in) {
        fclose(out);
        return -3;
    }
    struct stat st {};
    uint32_t size = fstat(fileno(in), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
    fputs("\r\n(This file must be converted with BinHex 4.0)\r\n\r\n:", out);

    // Holds at most 255 characters, so the length fits in the single byte written ahead of the
    // name.
    char name[256];
    ConAsciiToEbcdic(fileName ? fileName : "", name, sizeof name);
    char lmb[1024];
    conAsciiToLMBCS(name, static_cast<int>(strlen(name)), lmb, sizeof lmb);
    kvmLogText(lmb);

    g_enc = BinHexEncoder{};
    g_enc.out = out;
    size_t nameLen = strlen(name);
    encByte(static_cast<unsigned char>(nameLen));
    for (size_t i = 0; i < nameLen; ++i) encByte(static_cast<unsigned char>(name[i]));
    encByte(0);  // version
    for (int i = 0; i < 8; ++i) encByte('x');  // type and creator
    encByte(0);
    encByte(0);  // flags
    put32(size);
    // The resource fork is announced as empty.
    put32(0);
    encCrc();

    unsigned char block[2048];
    size_t got;
    uint32_t written = 0;
    while (written < size && (got = fread(block, 1, sizeof block, in)) > 0) {
        // A file that grew after its size was taken is cut at the announced length.
        if (got > size - written) got = size - written;
        for (size_t i = 0; i < got; ++i) encByte(block[i]);
        written += static_cast<uint32_t>(got);
    }
    // a file that shrank while it was read still gets the length it announced
    for (; written < size; ++written) encByte(0);
    encCrc();
    encCrc();  // empty resource fork
    // Must precede the closing colon: an open run and up to two bytes may still be pending.
    encFlush();
    fputs(":\r\n\r\n", out);
    // a file that cannot be read is not encoded as zeros
    bool unread = ferror(in) != 0;
    bool cut = ferror(out) != 0;
    fclose(in);
    g_enc.out = nullptr;
    if (fclose(out) != 0) cut = true;
    return unread ? -3 : cut ? -2 : 0;
}
