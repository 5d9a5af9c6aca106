// Line dispatcher and MIME filter: cuts a mail into parts, decoding base64 and
// quoted-printable bodies into one temporary file per part.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "kvmime.h"
#include "kvmime_internal.h"
#include "kvmime_sys.h"

namespace {

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One decoder. filter gets a line without its line end, or null once at the end of input, and
// answers with KV_F_ flags that msg_virus_scan acts on.
struct DecoderRow {
    const char* name;
    void (*init)(KV_MAILFILE*);
    int (*filter)(KV_MAILFILE*, char*, char*, int);
    void (*cleanup)(KV_MAILFILE*);
};

const DecoderRow decoders[] = {
    {"uuencode", uu_init, uu_filter, uu_cleanup},
    {"BINHEX", binhex_init, binhex_filter, binhex_cleanup},
    {"MIME", mm_init, mm_filter, mm_cleanup},
    {nullptr, nullptr, nullptr, nullptr},
};
// Must equal the number of rows before the null row, since the loops run by this count. The row
// index also serves as the claim number in msg_virus_scan.
constexpr int kDecoderCount = 3;
// A filter that keeps asking for the same line again would never end the loop.
constexpr int kMaxSameLine = 16;

bool startsWith(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

void lowerCopy(const char* in, std::string& out) {
    out.assign(in);
    for (auto& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

// The three views of one line: the comment-free text with its own bytes, and the
// same text through the valid-character table, lowercased, byte for byte aligned.
struct LineViews {
    std::string raw;
    std::string lower;
};

// The buffer of strlen + 1 is enough because removing comments never lengthens a line. Bytes
// outside the table become 0xFF in lower but stay as they were in raw, so an offset found in lower
// can be used in raw.
void makeViews(const char* line, LineViews& v) {
    kvEnsureTables();
    std::vector<char> buf(strlen(line) + 1);
    parseComments(line, buf.data(), static_cast<int>(buf.size()));
    v.raw.assign(buf.data());
    v.lower.resize(v.raw.size());
    for (size_t i = 0; i < v.raw.size(); ++i)
        v.lower[i] = static_cast<char>(
            tolower(ATE[static_cast<unsigned char>(v.raw[i])]));
}

// Value after "boundary=": a leading quote skipped, everything from the last quote on cut.
bool takeBoundary(KV_MAILFILE* h, const LineViews& v) {
    size_t at = v.lower.find("boundary=");
    if (at == std::string::npos) return false;
    // 9 is the length of "boundary=". For boundary="abc"; type="x" the cut at the last quote
    // leaves abc"; type="x, and AddBoundaryString then splits at the semicolon and strips the
    // quote, which gives abc.
    std::string value = v.raw.substr(at + 9);
    if (!value.empty() && value[0] == '"') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    size_t q = value.rfind('"');
    if (q != std::string::npos) value.erase(q);
    if (!AddBoundaryString(value.c_str(), h)) return false;
    h->boundaryMode = 1;
    // Bit 2 of mimeFlags records that a boundary is known. The header states of mm_filter and the
    // text part decision in msg_virus_scan depend on it.
    h->mimeFlags |= 2;
    return true;
}

// The boundary of a whole Content-Type header (its continuation lines joined) as a
// mail program reads it: blanks around "=", a value on the next line, or the value
// given in pieces or percent-encoded ("boundary*0=", "boundary*=").
std::string headerBoundary(const std::string& header) {
    std::string text;
    for (char c : header)
        if (c != '\r' && c != '\n') text += c;
    std::vector<std::pair<std::string, std::string>> params;
    // Parsing begins at the first semicolon, so the media type is not taken for a parameter. A
    // header without one yields no parameters and an empty result.
    size_t i = text.find(';');
    while (i != std::string::npos && i < text.size()) {
        ++i;
        std::string name, value;
        bool inQuote = false, quoted = false, inValue = false;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (inQuote) {
                // Inside quotes a backslash makes the next character literal, so an escaped quote
                // does not close the value, and a semicolon there does not end the parameter.
                if (c == '\\' && i + 1 < text.size()) {
                    value += text[++i];
                } else if (c == '"') {
                    inQuote = false;
                } else {
                    value += c;
                }
                continue;
            }
            if (c == ';') break;
            if (!inValue) {
                if (c == '=') inValue = true;
                else if (c != ' ' && c != '\t') name += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            } else if (c == '"' && !quoted) {
                // The quoted text replaces what was gathered before it, and once quoted is set,
                // characters after the closing quote are ignored: boundary = "a b" x gives "a b".
                inQuote = quoted = true;
                value.clear();
            } else if (!quoted && c != ' ' && c != '\t') {
                value += c;
            }
        }
        if (inValue) params.emplace_back(name, value);
        if (i >= text.size()) break;
    }
    // Turns %XX into its byte, so a%3Db becomes a=b. A percent sign without two hex digits after
    // it stays as it is.
    auto pctDecode = [](const std::string& v) {
        std::string out;
        for (size_t k = 0; k < v.size(); ++k) {
            if (v[k] == '%' && k + 2 < v.size() && isxdigit(static_cast<unsigned char>(v[k + 1])) &&
                isxdigit(static_cast<unsigned char>(v[k + 2]))) {
                out += static_cast<char>(strtol(v.substr(k + 1, 2).c_str(), nullptr, 16));
                k += 2;
            } else {
                out += v[k];
            }
        }
        return out;
    };
    // charset and language before the value of an encoded first piece
    auto dropCharset = [](const std::string& v) {
        size_t a = v.find('\'');
        size_t b = a == std::string::npos ? a : v.find('\'', a + 1);
        return b == std::string::npos ? v : v.substr(b + 1);
    };
    // The plain form wins over "boundary*", and that wins over numbered pieces. Within a form the
    // first parameter in the header counts, so a later duplicate changes nothing.
    for (auto& [name, value] : params)
        if (name == "boundary") return value;
    for (auto& [name, value] : params)
        if (name == "boundary*") return pctDecode(dropCharset(value));
    std::string joined;
    // Joins pieces 0, 1, 2 and so on up to the first number that is missing; with pieces 0 and 2
    // only piece 0 is used. The charset prefix is looked for in piece 0 alone.
    for (int n = 0;; ++n) {
        std::string plain = "boundary*" + std::to_string(n);
        bool found = false;
        for (auto& [name, value] : params) {
            if (name == plain) {
                joined += value;
                found = true;
            } else if (name == plain + "*") {
                joined += pctDecode(n == 0 ? dropCharset(value) : value);
                found = true;
            }
            if (found) break;
        }
        if (!found) break;
    }
    return joined;
}

// A multipart header whose boundary no "boundary=" gave: taken from the whole header.
void takeHeaderBoundary(KV_MAILFILE* h) {
    if (h->mimeFlags & 2) return;
    std::string lower;
    lowerCopy(h->ctLine.c_str(), lower);
    if (lower.find("multipart/") == std::string::npos) return;
    std::string b = headerBoundary(h->ctLine);
    // AddBoundaryString splits its argument at semicolons, so a boundary that contains one would
    // be stored cut short; it is not taken here.
    if (b.empty() || b.find(';') != std::string::npos) return;
    if (!AddBoundaryString(b.c_str(), h)) return;
    h->boundaryMode = 1;
    h->mimeFlags |= 2;
}

// Forgets all that was learned from one part header. mmEndOfPart must copy partName and walk the
// list from sectionFirstPart before it calls this, as both are cleared.
void resetPartHeader(KV_MAILFILE* h) {
    h->mmEncoding = 0;
    h->partName[0] = 0;
    h->namePending = 0;
    h->nameQuoted = 0;
    h->extName.clear();
    h->extNamePieces.clear();
    h->partHasContentType = 0;
    h->partHasDisposition = 0;
    h->partHasEncoding = 0;
    h->partHasType = 0;
    h->partHeader.clear();
    h->sectionFirstPart = nullptr;
}

// Parameter values with a charset (filename*=utf-8''r%C3%BCn.scr, or in
// numbered pieces): the pieces of the name, for a part that names itself
// no other way.
void collectExtendedName(KV_MAILFILE* h, const LineViews& v) {
    const std::string& low = v.lower;
    // Each pass handles one "name*" in the line. lower is searched, while the value is later cut
    // from raw at the same offset, so it keeps its case.
    for (size_t at = low.find("name*"); at != std::string::npos; at = low.find("name*", at + 5)) {
        size_t start = at;
        // Steps back over "file", so that filename* and name* are told apart. The check after it
        // refuses a match in the middle of a longer word, as in "xname*=".
        if (start >= 4 && low.compare(start - 4, 4, "file") == 0) start -= 4;
        if (start > 0 && (isalnum(static_cast<unsigned char>(low[start - 1])) || low[start - 1] == '-')) continue;
        std::string param = low.substr(start, at + 4 - start);
        size_t k = at + 5;
        int number = -1;
        bool encoded = false;
        if (k < low.size() && isdigit(static_cast<unsigned char>(low[k]))) {
            number = 0;
            // Stopping once number reaches 1000 keeps it to four digits, so it cannot overflow.
            // With a longer number the next character is a digit rather than "=", and the
            // parameter is skipped.
            while (k < low.size() && isdigit(static_cast<unsigned char>(low[k])) && number < 1000)
                number = number * 10 + (low[k++] - '0');
            // A second star marks a percent-encoded piece: filename*0*= is encoded, filename*0= is
            // literal text.
            if (k < low.size() && low[k] == '*') {
                encoded = true;
                ++k;
            }
        } else {
            encoded = true;  // name*=
        }
        while (k < low.size() && (low[k] == ' ' || low[k] == '\t')) ++k;
        if (k >= low.size() || low[k] != '=') continue;
        ++k;
        while (k < v.raw.size() && (v.raw[k] == ' ' || v.raw[k] == '\t')) ++k;
        std::string value;
        if (k < v.raw.size() && v.raw[k] == '"') {
            size_t q = v.raw.find('"', k + 1);
            value = v.raw.substr(k + 1, q == std::string::npos ? std::string::npos : q - k - 1);
        } else {
            size_t e = v.raw.find_first_of("; \t\r\n", k);
            value = v.raw.substr(k, e == std::string::npos ? std::string::npos : e - k);
        }
        // The first parameter that gives one names the part.
        if (h->extName.empty()) h->extName = param;
        // Pieces of name* and filename* are never mixed: once the first has set extName, the other
        // is passed over, also on later lines of the same header.
        if (param != h->extName) continue;
        // The unnumbered form is stored as piece 0. A piece with a number already present replaces
        // the earlier one.
        h->extNamePieces[number < 0 ? 0 : number] = {encoded, value};
    }
}

// The pieces as one encoded word of their charset, so that the name is
// converted as any other encoded name; empty when there is none.
std::string extendedName(const KV_MAILFILE* h) {
    // For utf-8''a%20b the charset is utf-8 and the bytes are "a b", so the result is
    // =?utf-8?B?YSBi?=. Without a charset, us-ascii is put in.
    std::string charset, bytes;
    int expect = 0;
    for (const auto& [number, piece] : h->extNamePieces) {
        if (number != expect++) break;  // a missing piece ends the name
        std::string value = piece.second;
        // Only an encoded piece 0 carries charset and language before the value. If the two
        // apostrophes are not there, no name is built at all.
        if (piece.first && number == 0) {
            size_t a = value.find('\'');
            size_t b = a == std::string::npos ? std::string::npos : value.find('\'', a + 1);
            if (b == std::string::npos) return "";
            charset = value.substr(0, a);
            value.erase(0, b + 1);
        }
        for (size_t i = 0; i < value.size(); ++i) {
            int hi = 0, lo = 0;
            // Percent signs are decoded in encoded pieces only; in a literal piece, or without two
            // hex digits after it, the sign is part of the name.
            if (piece.first && value[i] == '%' && i + 2 < value.size() &&
                (hi = hexValue(value[i + 1])) >= 0 && (lo = hexValue(value[i + 2])) >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                bytes += value[i];
            }
        }
    }
    if (bytes.empty()) return "";
    if (charset.empty()) charset = "us-ascii";
    size_t n = 0;
    char* b64 = to_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &n);
    if (!b64) return "";
    std::string word = "=?" + charset + "?B?" + std::string(b64, n) + "?=";
    // to_base64 hands over its buffer, so it is freed here once the text is copied into word.
    free(b64);
    return word;
}

void collectName(KV_MAILFILE* h, const LineViews& v) {
    const std::string& raw = v.raw;
    collectExtendedName(h, v);
    // A quoted name that was not closed on its line goes on in the next line if that begins with a
    // blank. One blank is dropped, and the text up to the closing quote is appended within the
    // limit of 4095 characters.
    if (h->namePending) {
        if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t')) {
            std::string more = raw.substr(1);
            size_t q = more.find('"');
            bool closes = q != std::string::npos;
            if (closes) more.erase(q);
            size_t have = strlen(h->partName);
            size_t room = have < 4095 ? 4095 - have : 0;
            strncat(h->partName, more.c_str(), room);
            if (closes) h->namePending = 0;
            return;
        }
        // The line is no continuation, so the name stays as collected so far, and the line is then
        // searched for a name of its own.
        h->namePending = 0;
    }
    // Also finds "filename=", which ends in the same letters. A name on a later header line
    // overwrites an earlier one, so a Content-Disposition after the Content-Type decides.
    size_t at = v.lower.find("name=");
    if (at == std::string::npos) return;
    std::string value = raw.substr(at + 5);
    h->nameQuoted = 0;
    if (!value.empty() && value[0] == '"') {
        value.erase(0, 1);
        h->nameQuoted = 1;
        size_t q = value.rfind('"');
        if (q != std::string::npos && q + 1 == value.size()) {
            value.erase(q);
        } else if (q != std::string::npos) {
            value.erase(q);  // a parameter follows the closing quote
        } else {
            // No closing quote on this line: the rest is expected on the next one.
            h->namePending = 1;
        }
    } else {
        // An unquoted value ends at the first semicolon, and blanks before that are cut:
        // name=a.txt ; x=1 gives a.txt.
        size_t semi = value.find(';');
        if (semi != std::string::npos) value.erase(semi);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    snprintf(h->partName, sizeof h->partName, "%s", value.c_str());
}

// Closes the part file; a write that failed on the way (a full disk) marks
// the parts decoded into it, so they are never taken for whole.
void closePartFile(KV_MAILFILE* h) {
    // ferror has to be asked before fclose, which ends the life of the stream. fclose is checked
    // as well because it writes out buffered data and can fail at that point. Callers make sure
    // that partFile is open.
    bool bad = ferror(h->partFile) != 0;
    if (fclose(h->partFile) != 0) bad = true;
    h->partFile = nullptr;
    if (!bad) return;
    mimeDbgMessage(" Error writing tempfile %s in mm_filter ", h->partTempPath);
    for (KV_MAILPART* p = h->parts; p; p = p->next)
        if (p->tempPath == h->partTempPath) p->writeFailed = 1;
}

// Empties the buffer even when there is no part file, so a part whose file could not be created is
// still read through to its end and its bytes are dropped.
void b64Flush(KV_MAILFILE* h) {
    if (h->b64Count > 0 && h->partFile)
        fwrite(h->b64Out, 1, static_cast<size_t>(h->b64Count), h->partFile);
    h->b64Count = 0;
}

void b64Put(KV_MAILFILE* h, unsigned char b) {
    // 4098 is 1366 whole groups of three bytes, so full quartets fill the buffer exactly.
    if (h->b64Count >= 4098) b64Flush(h);
    h->b64Out[h->b64Count++] = b;
}

// Writes the whole bytes of an unfinished quartet; returns whether there were any.
// Bits left over that are not the zero fill of a last quartet were text the
// encoder never ended there: the part was cut.
bool b64Partial(KV_MAILFILE* h) {
    bool any = false;
    // One character gives 6 bits, too few for a byte. Two give 12, of which the low 4 must be
    // zero; three give 18, of which the low 2 must be zero. "QQ" is 0x410 and yields "A" cleanly;
    // "QR" is 0x411 and sets b64Lost.
    if (h->b64Phase == 1 || (h->b64Phase == 2 && (h->b64Accu & 0xF)) || (h->b64Phase == 3 && (h->b64Accu & 0x3)))
        h->b64Lost = 1;
    if (h->b64Phase == 2) {
        b64Put(h, static_cast<unsigned char>(h->b64Accu >> 4));
        any = true;
    } else if (h->b64Phase == 3) {
        b64Put(h, static_cast<unsigned char>(h->b64Accu >> 10));
        b64Put(h, static_cast<unsigned char>(h->b64Accu >> 2));
        any = true;
    }
    // Clearing the state lets the next character start a new quartet, so base64 text that goes on
    // after padding is decoded too.
    h->b64Phase = 0;
    h->b64Accu = 0;
    return any;
}

// mm64_decode worked out once for all 256 byte values, so that b64Line needs just one lookup per
// character of a large attachment.
struct B64Table {
    unsigned char v[256];
    B64Table() {
        for (int i = 0; i < 256; ++i) v[i] = static_cast<unsigned char>(mm64_decode(i));
    }
};
const B64Table kB64;

// Decodes one line into b64Out. A quartet may be split between lines, so accu and phase are kept
// in h from call to call; they are cleared only on the first line of a part.
void b64Line(KV_MAILFILE* h, const char* line) {
    if (!h->b64Started) {
        h->b64Started = 1;
        h->b64Count = 0;
        h->b64Phase = 0;
        h->b64Accu = 0;
        h->b64Lost = 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    size_t len = strlen(line);
    // Local copies for the loop. They must be stored back into h before b64Partial, which reads
    // them there, and again at the end of the line.
    uint32_t accu = h->b64Accu;
    int phase = h->b64Phase;
    for (size_t i = 0; i < len; ++i) {
        unsigned v = kB64.v[p[i]];
        if (v >= 64) {
            if (v == 65 && i + 1 != len) continue;  // junk is skipped
            // "=", or an invalid last character: the pending bytes, and the line ends
            h->b64Accu = accu;
            h->b64Phase = phase;
            b64Partial(h);
            b64Flush(h);
            // what follows on the line is never decoded
            for (size_t j = i + 1; j < len; ++j)
                if (kB64.v[p[j]] < 64) h->b64Lost = 1;
            return;
        }
        accu = (accu << 6) | v;
        if (++phase == 4) {
            // Makes room for three bytes at once: with a count of up to 4095 they still fit into
            // the 4098.
            if (h->b64Count > 4098 - 3) b64Flush(h);
            unsigned char* o = h->b64Out + h->b64Count;
            // "TWFu" fills 24 bits, which are cut from the top into the three bytes "Man".
            o[0] = static_cast<unsigned char>(accu >> 16);
            o[1] = static_cast<unsigned char>(accu >> 8);
            o[2] = static_cast<unsigned char>(accu);
            h->b64Count += 3;
            phase = 0;
            accu = 0;
        }
    }
    h->b64Accu = accu;
    h->b64Phase = phase;
}

int mmHeader(KV_MAILFILE* h, char* line, const LineViews& v, char* out);

// Text lines of a part: the line end before a boundary belongs to the boundary, so the
// last one is held back until the next line comes.
void writeTextLine(KV_MAILFILE* h, const char* data, int n) {
    if (!h->partFile) return;
    if (h->pendingCrlf) fwrite("\r\n", 1, 2, h->partFile);
    h->pendingCrlf = 0;
    if (n >= 2 && data[n - 2] == '\r' && data[n - 1] == '\n') {
        n -= 2;
        h->pendingCrlf = 1;
    }
    if (n > 0) fwrite(data, 1, static_cast<size_t>(n), h->partFile);
}

// Finishes the open part, either at a boundary line or, with atBoundary false, at the end of
// input. The decoders are drained first, then the file is closed, and the header data is reset
// last, since each step uses what the next one clears. out receives the path of the part's
// temporary file.
int mmEndOfPart(KV_MAILFILE* h, bool atBoundary, char* out) {
    int r = 0;
    if (h->mmEncoding == MM_BASE64) {
        if (b64Partial(h)) r |= KV_F_DONE;
        b64Flush(h);
        // Base64 text was lost on the way, so the part is marked as not fully decoded. Checking
        // the encoding keeps the mark off a part of another kind that happens to be current.
        if (h->b64Started && h->b64Lost && h->currentPart && h->currentPart->encoding == MM_BASE64)
            h->currentPart->decoded = 0;
        h->b64Started = 0;
        h->b64Lost = 0;
    }
    if (h->mmEncoding == MM_QUOTED_PRINTABLE) r |= KV_F_DONE;
    // A null line tells the BinHex filter that its input ends here, in the middle of a file.
    if (h->mmEncoding == MM_BINHEX && (h->bhState == BINHEX_FIRST || h->bhState == BINHEX_DATA))
        binhex_filter(h, nullptr, out, 0);
    if (h->mmEncoding == MM_UUENCODED && h->uuState != UU_READY) {
        // the block ends with its MIME part
        if (h->uuFile) fclose(h->uuFile);
        h->uuFile = nullptr;
        if (h->currentPart && h->currentPart->encoding == MM_UUENCODED &&
            h->currentPart->endPos == 0)
            h->currentPart->endPos = h->lineStart;
        h->uuState = UU_READY;
    }
    // Without a boundary the held-back line end belongs to the text and is written; before a
    // boundary it is dropped.
    if (h->pendingCrlf && !atBoundary && h->partFile) fwrite("\r\n", 1, 2, h->partFile);
    h->pendingCrlf = 0;
    h->mmState = MM_HEADER;
    // Saved because resetPartHeader clears partName, while translateDoneName needs the name after
    // the filter has returned.
    snprintf(h->doneName, sizeof h->doneName, "%s", h->partName);
    if (out) snprintf(out, 4096, "%s", h->partTempPath);
    if (h->partFile) {
        if (h->currentPart) h->currentPart->endPos = h->posNext;
        closePartFile(h);
    }
    // Parts found since the boundary that opened this section end where it closes.
    for (KV_MAILPART* p = h->sectionFirstPart; p; p = p->next)
        if (p->mimeEnd < 0) p->mimeEnd = atBoundary ? h->lineStart : h->posNext;
    resetPartHeader(h);
    return r | KV_F_TAKEN;
}

// sectionStart makes kvNewPart note the next part as the first of this section, which is where
// mmEndOfPart starts when it fills in mimeEnd.
void startSection(KV_MAILFILE* h) {
    h->mmState = MM_HEADER;
    resetPartHeader(h);
    h->sectionStart = true;
}

// Handles one header line, or the end of the header when the line is empty. After a nested
// multipart type the very next line counts as the end as well, even if it has text; that line and
// the following ones are then copied as body.
int mmHeader(KV_MAILFILE* h, char* line, const LineViews& v, char* out) {
    const char* lower = v.lower.c_str();
    if (line && *line && !h->nestedMultipart) {
        int r = 0;
        if (startsWith(lower, "content-type:")) {
            // a mail program goes by the first Content-Type of a header
            if (h->partHasType) {
                h->partHeader += line;
                h->partHeader += '\n';
                return r;
            }
            h->partHasType = 1;
        }
        // The mail's own Content-Type also comes through here, with topHeaderDone still 0, so that
        // its multipart type is not taken for a nested one.
        if (h->topHeaderDone) {
            if (startsWith(lower, "content-type: multipart")) {
                h->nestedMultipart = 1;
                h->mmEncoding = 0;
            }
            if (startsWith(lower, "content-type:")) h->partHasContentType = 1;
        }
        if (startsWith(lower, "content-type:")) {
            h->textPlainSeen = 0;
            h->bodyKind = 0;
            modifyCharsetBasedOnTextPlain(h, v.raw.c_str(), lower);
            const char* semi = strchr(lower, ';');
            const char* bh = strstr(lower, "binhex");
            // "binhex" counts only in the media type, before the semicolon. In text/plain;
            // name=binhex.txt it is part of a name and changes nothing.
            if (bh && (!semi || bh < semi)) {
                h->mmEncoding = MM_BINHEX;
                h->bhState = BINHEX_READY;
            }
        } else if (h->textPlainSeen) {
            modifyCharsetBasedOnTextPlain(h, v.raw.c_str(), lower);
        }
        if (startsWith(lower, "content-disposition:")) h->partHasDisposition = 1;
        // Mode 2 is a mail for which no boundary has been taken: the header lines seen are then
        // those of the mail itself and are kept in h.
        if (h->boundaryMode == 2) {
            if (startsWith(lower, "content-id:")) {
                h->cidLine = line;
                r |= KV_F_HDR_LINE;
            } else if (startsWith(lower, "content-description:")) {
                h->cdescLine = line;
                r |= KV_F_HDR_LINE;
            } else if (startsWith(lower, "content-disposition:")) {
                h->cdispLine = line;
                r |= KV_F_HDR_LINE;
            }
        }
        // Also for an attached mail: left encoded it is no mail, and the
        // files inside it would never be decoded for the scan.
        if (startsWith(lower, "content-transfer-encoding")) {
            if (h->boundaryMode == 2) {
                h->cteLine = line;
                r |= KV_F_HDR_LINE;
            }
            const char* val = strchr(lower, ':');
            // a mail program decodes by the first one: a later one must not hide the file
            if (val && !h->partHasEncoding) {
                // Set for an encoding of any name. One that is none of the three below leaves
                // mmEncoding alone, and if that is still 0 the end of the header turns it into
                // 7bit.
                h->partHasEncoding = 1;
                ++val;
                while (*val == ' ' || *val == '\t') ++val;
                if (startsWith(val, "base64")) {
                    h->mmEncoding = MM_BASE64;
                    h->b64Started = 0;
                } else if (startsWith(val, "quoted-printable")) {
                    h->mmEncoding = MM_QUOTED_PRINTABLE;
                } else if (startsWith(val, "7bit")) {
                    h->mmEncoding = MM_7BIT;
                }
            }
        } else {
            collectName(h, v);
        }
        // Lines are joined with a bare "\n", which fputs_Ascii writes as CRLF when a nested
        // multipart is stored.
        h->partHeader += line;
        h->partHeader += '\n';
        return r;
    }

    // end of the part header
    int r = h->boundaryMode == 2 ? KV_F_HDR_END : 0;
    // A part without a type is plain text to the recipient, scanned as such
    // (in a digest, the mail it is); what follows the closing boundary is no part.
    bool closed = h->boundaryLine.compare(0, h->closingBoundary.size(), h->closingBoundary) == 0;
    // The part is passed over only if it has neither encoding nor type, is not in a digest with a
    // known boundary, and does not stand in an open multipart section. A text/plain mail without
    // boundary or encoding also ends up here and gets its part from addTextPart.
    if (h->mmEncoding == 0 && !h->partHasContentType && !(h->digest && (h->mimeFlags & 2)) &&
        (h->boundaryMode != 1 || h->boundaryLine.empty() || closed)) {
        h->mmState = MM_WAIT;
        return r;
    }
    if (h->mmEncoding == 0) h->mmEncoding = MM_7BIT;
    // The extended form is a fallback: a name from "name=" or "filename=" has precedence.
    if (!h->partName[0]) snprintf(h->partName, sizeof h->partName, "%s", extendedName(h).c_str());
    if (!h->partName[0]) strcpy(h->partName, "noname");
    FILE* f = kvCreateTempFile(h->partTempPath, sizeof h->partTempPath);
    if (!f) {
        // The part stays listed, as one that cannot be extracted: it must
        // never drop out of the parts that are scanned.
        mimeDbgMessage(" Error creating tempfile in mm_filter ");
        h->partTempPath[0] = 0;
    } else {
        kvAddTempFile(h, h->partTempPath);
    }
    h->partFile = f;
    h->pendingCrlf = 0;
    h->mmState = MM_BODY;
    // BinHex is left out: no part is created for it here, and mm_filter hands its lines to
    // binhex_filter.
    if (h->mmEncoding == MM_BASE64 || h->mmEncoding == MM_QUOTED_PRINTABLE ||
        h->mmEncoding == MM_7BIT) {
        KV_MAILPART* p = kvNewPart(h);
        if (!p) return r;
        mimeDbgMessage("add %s to attachment list",
                       h->mmEncoding == MM_BASE64 ? "MM_BASE64"
                       : h->mmEncoding == MM_7BIT ? "MM_7BIT"
                                                  : "MM_QUOTED_PRINTABLE");
        p->decoded = 1;
        p->isBody = mmisBody(h);
        snprintf(p->charset, sizeof p->charset, "%s", h->charset);
        p->encoding = h->mmEncoding;
        // posNext is the offset just after the line that ended the header, so the body starts
        // there.
        p->startPos = h->posNext;
        p->boundaryPos = h->lastBoundaryStart;
        p->boundaryText = h->boundaryLine;
        p->state = ATTACH_NORMAL;
        p->endPos = 0;
        p->tempPath = h->partTempPath;
        // Ties the missing file to the part, which has an empty path in this case.
        if (!f) p->writeFailed = 1;
        kvSetPartNames(p, h->partName, p->charset);
        if (h->nestedMultipart && h->mmEncoding == MM_7BIT) {
            // The nested multipart is kept whole, its own header included, so that it
            // can be opened again as a mail of its own.
            p->startPos = h->lastBoundaryPos;
            if (f) {
                fputs_Ascii(h->partHeader.c_str(), f);
                // The line that ended the header is written too; it may be a continuation line
                // that carries the nested boundary.
                fputs_Ascii(line ? line : "", f);
                fputsNewLine(f);
            }
            // Cleared so that the next part's header is read line by line again. alternative is
            // cleared only now because mmisBody has used it above for this part.
            h->nestedMultipart = 0;
            h->alternative = 0;
        }
    }
    return r;
}

}  // namespace

// ------------------------------------------------------------------ helpers

void kvAddTempFile(KV_MAILFILE* h, const char* path) {
    auto* t = static_cast<KV_TEMPFILE*>(calloc(1, sizeof(KV_TEMPFILE)));
    if (!t) return;
    t->path = strdup(path);
    if (!t->path) {
        free(t);
        return;
    }
    t->next = h->tempFiles;
    h->tempFiles = t;
}

// Appends to the list, which keeps the parts in the order found. currentPart has to be the last
// element, because the new part is linked behind it. Returns null without touching the list if
// there is no memory.
KV_MAILPART* kvNewPart(KV_MAILFILE* h) {
    auto* p = new (std::nothrow) KV_MAILPART{};
    if (!p) {
        kvmLogText("Error: malloc()");
        return nullptr;
    }
    p->mimeEnd = -1;
    p->state = ATTACH_NORMAL;
    if (!h->parts) {
        h->parts = p;
    } else {
        h->currentPart->next = p;
    }
    h->currentPart = p;
    // Only the first part after a boundary is noted; the flag is cleared so that later ones do not
    // replace it.
    if (h->sectionStart) {
        h->sectionFirstPart = p;
        h->sectionStart = false;
    }
    return p;
}

// Stores one name in several forms. If it cannot be brought into the native character set, the raw
// name stands in, so nativeName is filled either way. A null name is treated as empty.
void kvSetPartNames(KV_MAILPART* p, const char* name, const char* charset) {
    if (!name) name = "";
    snprintf(p->rawName, sizeof p->rawName, "%s", name);
    p->lmbcsName[0] = 0;
    vxOsTranslateAsciiToLMBCS(charset, name, static_cast<int>(strlen(name)), p->lmbcsName,
                              sizeof p->lmbcsName);
    if (!kvmLmbcsToNative(p->lmbcsName, p->nativeName, sizeof p->nativeName))
        snprintf(p->nativeName, sizeof p->nativeName, "%s", p->rawName);
    p->givenName = name;
}

int mimeCheckFileName(const char*, int) { return 1; }

void cleanUpLines(KV_MAILFILE* h) {
    h->ctLine.clear();
    h->cteLine.clear();
    h->cidLine.clear();
    h->cdescLine.clear();
    h->cdispLine.clear();
}

// ------------------------------------------------------------------ boundaries

int AddBoundaryString(const char* value, KV_MAILFILE* h) {
    if (!value || !h) return 0;
    std::string all(value);
    bool added = false;
    size_t start = 0;
    for (int piece = 0; start <= all.size(); ++piece) {
        size_t semi = all.find(';', start);
        std::string s = all.substr(start, semi == std::string::npos ? std::string::npos
                                                                     : semi - start);
        // Going one past the end stops the loop after the last piece; an empty value still gets
        // one round, in which its empty piece is skipped.
        start = semi == std::string::npos ? all.size() + 1 : semi + 1;
        std::string lower;
        lowerCopy(s.c_str(), lower);
        size_t at = lower.find("boundary=");
        if (at != std::string::npos) {
            s.erase(0, at + 9);
        } else if (piece != 0) {
            continue;  // another parameter
        }
        size_t b = 0;
        while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
        s.erase(0, b);
        if (!s.empty() && s[0] == '"') s.erase(0, 1);
        if (!s.empty() && s.back() == '"') s.pop_back();
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
        // An empty boundary would match every line that begins with "--".
        if (s.empty()) continue;
        if (s.size() > 4110) s.resize(4110);
        auto* e = new (std::nothrow) KV_MAILFILE::BoundaryEntry{s, h->boundaryList};
        if (!e) return added;
        h->boundaryList = e;
        // The leading dashes are added once here, so BoundaryStringFound can compare whole line
        // beginnings.
        h->boundary = "--" + s;
        h->closingBoundary = h->boundary + "--";
        added = true;
    }
    return added ? 1 : 0;
}

// Does more than test: on a match it notes the positions before and after the line and the line
// itself. mmHeader later reads them to place the new part and to see whether the boundary was a
// closing one.
int BoundaryStringFound(const char* line, KV_MAILFILE* h) {
    if (!line || !h || h->boundary.empty()) return 0;
    // the closing boundary begins with the boundary: one comparison covers both
    if (line[0] != '-' || strncmp(line, h->boundary.c_str(), h->boundary.size()) != 0) return 0;
    h->lastBoundaryPos = h->posNext;
    h->lastBoundaryStart = h->lineStart;
    h->boundaryLine = line;
    mimeDbgMessage("Boundary string ---- line:%s, position = %ld\n", line, h->posNext);
    return 1;
}

// ------------------------------------------------------------------ S/MIME

int IsSmimeSubfixId(const char* lower) {
    if (!lower) return 0;
    if (strstr(lower, "name=") && strstr(lower, ".p7m")) return 1;
    return strstr(lower, ".p7s") || strstr(lower, ".p7c") || strstr(lower, ".p10") ||
                   strstr(lower, ".aps")
               ? 1
               : 0;
}

// State 0 is undecided, 1 is an octet-stream type still waiting for a telling file name, and 2 is
// S/MIME, which stays until mm_init. So "application/octet-stream" followed on a later call by a
// name ending in .p7s goes from 1 to 2.
int SmimeMessageIdentifier(const char* line, KV_MAILFILE* h) {
    if (!line || !h) return 0;
    std::string lower;
    lowerCopy(line, lower);
    if (h->smimeState == 0) {
        if (startsWith(lower.c_str(), "content-type:")) {
            if (lower.find("application/pkcs") != std::string::npos ||
                lower.find("application/x-pkcs") != std::string::npos ||
                lower.find("multipart/signed") != std::string::npos) {
                h->smimeState = 2;
            } else if (lower.find("application/octet-stream") != std::string::npos) {
                h->smimeState = IsSmimeSubfixId(lower.c_str()) ? 2 : 1;
            }
        }
    } else if (h->smimeState == 1 && IsSmimeSubfixId(lower.c_str())) {
        h->smimeState = 2;
    }
    return h->smimeState == 2 ? 1 : 0;
}

// Sets bodyKind to 1 for plain text and 2 for HTML, and takes the charset, but only once
// text/plain was seen; an HTML type alone leaves h->charset as it is. lower is used to search and
// line to copy, so the two must be aligned.
void modifyCharsetBasedOnTextPlain(KV_MAILFILE* h, const char* line, const char* lower) {
    if (!h || !line || !lower) return;
    if (strstr(lower, "text/plain")) {
        h->textPlainSeen = 1;
        h->bodyKind = 1;
    }
    if (strstr(lower, "text/html")) h->bodyKind = 2;
    if (!h->textPlainSeen) return;
    const char* at = strstr(lower, "charset=");
    if (!at) return;
    // 8 is the length of "charset=". In charset="utf-8"; format=flowed the quote is skipped and
    // the copy stops at the next one, which gives utf-8.
    size_t off = static_cast<size_t>(at - lower) + 8;
    if (off > strlen(line)) return;
    const char* p = line + off;
    if (*p == '"') {
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
    }
    size_t n = 0;
    while (p[n] && p[n] != ';' && p[n] != '"' && p[n] != ' ' && p[n] != '\t' && p[n] != '\n' &&
           p[n] != '\r')
        ++n;
    // A value too long for the field is cut so that the terminating NUL still fits.
    if (n >= sizeof h->charset) n = sizeof h->charset - 1;
    memcpy(h->charset, p, n);
    h->charset[n] = 0;
}

// Returns 0 for no body, else the bodyKind. A part with a Content-Disposition counts as an
// attachment, except under multipart/alternative, where the parts are versions of the same text.
int mmisBody(KV_MAILFILE* h) {
    if (!h) return 0;
    if (h->alternative) return h->bodyKind;
    return h->partHasDisposition ? 0 : h->bodyKind;
}

// ------------------------------------------------------------------ MIME filter

void mm_init(KV_MAILFILE* h) {
    h->mmState = MM_READY;
    h->topHeaderDone = 0;
    h->nestedMultipart = 0;
    h->alternative = 0;
    h->digest = 0;
    h->mailHeaderEnded = 0;
    h->mailEncoding = 0;
    h->mailEncodingSeen = 0;
    h->encrypted = 0;
    h->partial = 0;
    h->smimeState = 0;
    h->mmEncoding = 0;
    kvFreeBoundaries(h);
}

// Takes effect only if a body is still open; after a regular end mmEndOfPart has closed the file
// and left the MM_BODY state.
void mm_cleanup(KV_MAILFILE* h) {
    if (h->mmState == MM_BODY && h->partFile) {
        b64Flush(h);
        closePartFile(h);
    }
    kvFreeBoundaries(h);
}

// State machine for one line. MM_READY waits for a Content-Type, MM_PARSE_CONTENT_TYPE reads its
// continuation lines, and MM_RFC822HEADER passes the rest of a multipart mail's header. MM_PROMPT
// skips the preamble up to the first boundary; after that MM_HEADER and MM_BODY alternate from
// part to part, with MM_WAIT for stretches that form no part. A null line ends an open body.
int mm_filter(KV_MAILFILE* h, char* line, char* out, int) {
    if (!h) return 0;
    LineViews v;
    // body lines need no header views: the hot path of large attachments
    if (line && h->mmState != MM_BODY) makeViews(line, v);
    const char* lower = v.lower.c_str();
    switch (h->mmState) {
    case MM_READY: {
        if (!line) return 0;
        if (!*line) {
            if (!h->mailHeaderEnded && h->mailEncoding) {
                // A mail with a transfer encoding and no type is a text in that
                // encoding to the recipient: its one part is decoded.
                h->mailHeaderEnded = 1;
                h->boundaryMode = 2;
                h->textPlainSeen = 0;
                h->bodyKind = 0;
                h->mimeFlags |= 4;
                h->topHeaderDone = 1;
                resetPartHeader(h);
                h->mmEncoding = h->mailEncoding;
                h->partHasEncoding = 1;
                h->b64Started = 0;
                h->mmState = MM_HEADER;
                // The empty line makes mmHeader take its end-of-header path, and since mmEncoding
                // is set it opens the part at once.
                return KV_F_CLAIM | KV_F_TAKEN | mmHeader(h, line, v, out);
            }
            h->mailHeaderEnded = 1;
            return 0;
        }
        if (!h->mailHeaderEnded && !h->mailEncodingSeen && startsWith(lower, "content-transfer-encoding:")) {
            // the first one rules, also when it stands before the Content-Type
            h->mailEncodingSeen = 1;
            const char* val = lower + strlen("content-transfer-encoding:");
            while (*val == ' ' || *val == '\t') ++val;
            if (startsWith(val, "base64")) h->mailEncoding = MM_BASE64;
            else if (startsWith(val, "quoted-printable")) h->mailEncoding = MM_QUOTED_PRINTABLE;
            return 0;
        }
        // No claim is made before such a line, so until then the other decoders see the mail too.
        if (!strstr(lower, "content-type")) return 0;
        h->boundaryMode = 2;
        if (startsWith(lower, "content-type: multipart/alternative")) h->alternative = 1;
        if (strstr(lower, "multipart/digest")) h->digest = 1;
        if (startsWith(lower, "content-type: multipart/encrypted") ||
            startsWith(lower, "content-type: application/pgp-encrypted"))
            h->encrypted = 1;
        if (startsWith(lower, "content-type: message/partial")) h->partial = 1;
        if (SmimeMessageIdentifier(line, h)) {
            h->encrypted = 1;
            h->smime = 1;
        }
        h->textPlainSeen = 0;
        h->bodyKind = 0;
        h->ctLine = line;
        modifyCharsetBasedOnTextPlain(h, v.raw.c_str(), lower);
        takeBoundary(h, v);
        h->mimeFlags |= 4;
        // resetPartHeader has to run before mmHeader, which then records the type, name and
        // charset of this line. topHeaderDone is set only afterwards, so that a multipart type of
        // the mail itself does not count as nested.
        h->mmState = MM_HEADER;
        resetPartHeader(h);
        mmHeader(h, line, v, out);
        // The encoding stood before the type, and resetPartHeader has just cleared it, so it is
        // put back. partHasEncoding keeps a later encoding line from replacing it.
        if (h->mailEncoding && !h->mailHeaderEnded) {
            h->mmEncoding = h->mailEncoding;
            h->partHasEncoding = 1;
            h->b64Started = 0;
        }
        h->topHeaderDone = 1;
        h->mmState = MM_PARSE_CONTENT_TYPE;
        return KV_F_CLAIM | KV_F_TAKEN | KV_F_HDR_LINE;
    }
    case MM_PARSE_CONTENT_TYPE: {
        if (!line) return 0;
        if (!*line) {
            // The header is complete now, so a boundary that the line-by-line search did not find
            // can be taken from the joined text.
            takeHeaderBoundary(h);
            if (!(h->mimeFlags & 2) && (h->mmEncoding == MM_BASE64 || h->mmEncoding == MM_QUOTED_PRINTABLE)) {
                // the encoding stood before the type: the header ends here as with any other after it
                h->mmState = MM_HEADER;
                return mmHeader(h, line, v, out) | KV_F_HDR_END;
            }
            // With a boundary the preamble follows, otherwise the part header state.
            h->mmState = (h->mimeFlags & 2) ? MM_PROMPT : MM_HEADER;
            return KV_F_HDR_END;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            h->ctLine += "\r\n";
            // Joined with CRLF so that the header keeps its layout; headerBoundary drops the line
            // ends again.
            h->ctLine += line;
            modifyCharsetBasedOnTextPlain(h, v.raw.c_str(), lower);
            takeBoundary(h, v);
            return KV_F_HDR_LINE;
        }
        // The first line that is not a continuation ends the Content-Type header. It is a header
        // line of its own and still goes through mmHeader.
        takeHeaderBoundary(h);
        h->mmState = MM_HEADER;
        int r = mmHeader(h, line, v, out);
        // In a multipart mail the remaining header lines say nothing about the parts and are
        // passed over up to the empty line.
        if (h->mimeFlags & 2) h->mmState = MM_RFC822HEADER;
        return r;
    }
    case MM_RFC822HEADER:
        if (line && !*line) {
            h->mmState = MM_PROMPT;
            return KV_F_HDR_END;
        }
        return 0;
    case MM_PROMPT:
        if (!line) return 0;
        if (BoundaryStringFound(line, h)) {
            startSection(h);
            return KV_F_TAKEN;
        }
        return KV_F_PREAMBLE;
    case MM_SKIP:
        return 0;
    case MM_WAIT:
        if (!line || h->boundaryMode == 2) return 0;
        if (BoundaryStringFound(line, h)) {
            startSection(h);
            return KV_F_TAKEN;
        }
        if (startsWith(lower, "begin ") || startsWith(lower, "begin\t")) {
            h->mmEncoding = MM_UUENCODED;
            h->uuState = UU_READY;
            h->mmState = MM_BODY;
            // The same line is delivered again, and this time the MM_BODY state hands it to
            // uu_filter, which needs the "begin" line.
            return KV_F_AGAIN;
        }
        if (v.lower.find("boundary=") != std::string::npos) {
            int mode = h->boundaryMode;
            takeBoundary(h, v);
            // takeBoundary sets the mode to 1; a mode other than 0 that was there before is put
            // back.
            h->boundaryMode = mode == 0 ? 1 : mode;
        }
        return 0;
    case MM_HEADER:
        if (!line) return 0;
        return mmHeader(h, line, v, out);
    case MM_BODY: {
        // The boundary is looked for before any decoding, whatever the encoding, so a part cut
        // short still ends at it.
        bool boundary = line && h->boundaryMode == 1 && BoundaryStringFound(line, h);
        if (!line || boundary) {
            int r = mmEndOfPart(h, boundary, out);
            // The boundary that closes one part opens the next section. mmEndOfPart has already
            // set the state to MM_HEADER and reset the header data.
            if (boundary) h->sectionStart = true;
            return r;
        }
        switch (h->mmEncoding) {
        case MM_BASE64:
            b64Line(h, line);
            break;
        case MM_UUENCODED:
            return uu_filter(h, line, out, 0);
        case MM_BINHEX:
            return binhex_filter(h, line, out, 0);
        case MM_QUOTED_PRINTABLE: {
            size_t len = strlen(line);
            // Decoding never yields more bytes than it reads, plus two for the line end, so len +
            // 4 is enough.
            std::vector<char> buf(len + 4);
            int n = DecodeQuotedPrintableLine(line, static_cast<int>(len), buf.data());
            writeTextLine(h, buf.data(), n);
            break;
        }
        default: {
            std::string l(line);
            // The dispatcher removed the line end; it is put back as CRLF, and writeTextLine holds
            // it back until the next line.
            l += "\r\n";
            writeTextLine(h, l.data(), static_cast<int>(l.size()));
            break;
        }
        }
        return KV_F_TAKEN;
    }
    default:
        return 0;
    }
}

// ------------------------------------------------------------------ dispatcher

namespace {

// Runs after a decoder reported KV_F_DONE. Only names detected as one of the kinds from
// KV_TEXT_JIS to KV_TEXT_JWORDS are translated; others stay as they are.
void translateDoneName(KV_MAILFILE* h) {
    if (!h->doneName[0]) return;
    int kind = AutoDetect(h->doneName);
    if (kind < KV_TEXT_JIS || kind > KV_TEXT_JWORDS) return;
    LanguageContext ctx;
    LanguageInitialize(&ctx);
    DoTranslation(&ctx, h->charset, h->doneName, sizeof h->doneName);
    if (AutoDetect(h->doneName) == KV_TEXT_JIS) {
        char* sj = fromJIS(&ctx, h->doneName, KV_TEXT_SJIS);
        if (sj && h->currentPart) h->currentPart->givenName = sj;
        free(sj);
    }
    LanguageFinalize(&ctx);
}

struct Range {
    long from, to;  // to < 0: up to the end
};

// Writes the text outside uuencoded and BinHex blocks as one more part.
void addTextPart(KV_MAILFILE* h, VX_FB* fb, bool singlePart) {
    std::vector<Range> skip;
    for (KV_MAILPART* p = h->parts; p; p = p->next)
        if (p->encoding == MM_UUENCODED || p->encoding == MM_BINHEX)
            skip.push_back({p->startPos, p->endPos > 0 ? p->endPos : -1});
    vx_fseek(fb, 0, SEEK_SET);
    std::vector<char> line(4096);
    while (fgets_Ascii(line.data(), 4096, fb)) {
        // The first empty line ends the mail header. If there is none, the whole file is read as
        // header and the text part is empty.
        if (line[0] == '\n' || line[0] == 0) break;
    }
    long bodyStart = vx_ftell(fb);
    char path[4096];
    FILE* f = kvCreateTempFile(path, sizeof path);
    if (!f) {
        mimeDbgMessage(" Error creating tempfile for the mail text ");
        return;
    }
    kvAddTempFile(h, path);
    size_t k = 0;
    for (;;) {
        // Taken before the read, because a line belongs to a block by where it starts. With a
        // block from 100 to 300, the line at 100 is left out and the line at 300 is written.
        long at = vx_ftell(fb);
        if (!fgets_Ascii(line.data(), 4096, fb)) break;
        while (k < skip.size() && skip[k].to >= 0 && skip[k].to <= at) ++k;
        bool inside = false;
        for (size_t j = k; j < skip.size() && skip[j].from <= at; ++j)
            if (skip[j].to < 0 || at < skip[j].to) {
                inside = true;
                break;
            }
        if (inside) continue;
        size_t len = strlen(line.data());
        if (len && line[len - 1] == '\n') line[--len] = 0;
        fwrite(line.data(), 1, len, f);
        fwrite("\r\n", 1, 2, f);
    }
    long end = vx_ftell(fb);
    fclose(f);
    // The flag is set aside during kvNewPart, so that this added part does not become the first
    // part of a section and the flag is not used up.
    bool wasStart = h->sectionStart;
    h->sectionStart = false;
    KV_MAILPART* p = kvNewPart(h);
    h->sectionStart = wasStart;
    if (!p) return;
    mimeDbgMessage(singlePart ? "add mail part to attachment list" : "add Body to attachment list");
    p->state = ATTACH_UNTOUCHED;
    p->encoding = MM_7BIT;
    p->decoded = 1;
    p->isBody = singlePart ? 0 : 1;
    snprintf(p->charset, sizeof p->charset, "%s", h->charset);
    p->startPos = bodyStart;
    p->boundaryPos = bodyStart;
    p->endPos = end;
    p->tempPath = path;
    kvSetPartNames(p, h->partName, p->charset);
    if (singlePart) {
        if (!h->partial) h->malformed = 1;
        h->bodyKind = 0;
    }
}

}  // namespace

namespace {
// One line however long: a header line cut in pieces would lose what stands
// after the cut (a boundary), and each piece of a long part line would get a
// line end of its own. Ends in "\n" when the line had an end.
bool readWholeLine(VX_FB* fb, std::string& whole) {
    whole.clear();
    char piece[4096];
    bool any = false;
    // Gathers pieces of up to 4094 bytes until one ends in "\n". A last line without a line end is
    // returned too; false comes only when nothing was left to read.
    while (fgets_Ascii(piece, sizeof piece, fb)) {
        any = true;
        size_t len = strlen(piece);
        whole.append(piece, len);
        if (len && piece[len - 1] == '\n') break;
    }
    return any;
}
}  // namespace

// Reads the mail line by line and offers each line to the decoders in table order until one claims
// it; from then on only that one is called, until it releases the claim. Bit 1 of parseMode turns
// this loop on, and bit 2 asks for the text of a mail without MIME. The return value is 0 in all
// cases; the findings are in h.
int msg_virus_scan(KV_MAILFILE* h, int parseMode) {
    if (!h || parseMode == 0) return 0;
    h->parseMode = parseMode;
    snprintf(h->charset, sizeof h->charset, "%s", "us-ascii");
    VX_FB* fb = vx_OpenFB(h->mailPath, "rb");
    if (!fb) {
        kvmDebug("msg_virus_scan() End (File error 2)");
        return 0;
    }
    for (int i = 0; i < kDecoderCount; ++i) decoders[i].init(h);
    int claim = -1;
    if (parseMode & 1) {
        std::string whole;
        char* line = nullptr;
        char out[4096];
        int last = 0;
        int same = 0;
        for (;;) {
            // A new line is read unless a decoder asked for the same one again. After 16 repeats
            // the next line is read regardless, so the loop comes to its end.
            if (!(last & KV_F_AGAIN) || same >= kMaxSameLine) {
                // lineStart is the offset of this line and posNext that of the following one; the
                // decoders build the start and end positions of the parts from them.
                h->lineStart = vx_ftell(fb);
                h->posBefore = h->lineStart;
                if (!readWholeLine(fb, whole)) break;
                // Points into whole, so it holds until the next readWholeLine. It stays valid for
                // a repeated line because nothing is read in between.
                line = whole.data();
                size_t len = strlen(line);
                if (len && line[len - 1] == '\n') line[len - 1] = 0;
                h->posNext = h->posAfter = vx_ftell(fb);
                same = 0;
            } else {
                ++same;
            }
            last = 0;
            for (int i = 0; i < kDecoderCount; ++i) {
                // Checked anew for each row, so a claim made on this line already keeps the rows
                // after it from seeing the line.
                if (claim >= 0 && i != claim) continue;
                out[0] = 0;
                int r = decoders[i].filter(h, line, out, 0);
                last |= r;
                if (r & KV_F_CLAIM) claim = i;
                if (r & KV_F_RELEASE) claim = -1;
                if (r & KV_F_DONE) translateDoneName(h);
                // The claim was given up and the line is wanted again: the remaining rows are left
                // out so that the next round offers it to all decoders from the first on.
                if ((r & KV_F_RELEASE) && (r & KV_F_AGAIN)) break;
            }
        }
        // Both positions are set to the end of the file, which the decoders then use as the end of
        // parts still open.
        h->lineStart = h->posNext = vx_ftell(fb);
        for (int i = 0; i < kDecoderCount; ++i) {
            if (claim >= 0 && i != claim) continue;
            out[0] = 0;
            // The null line lets a decoder close what it has open. If it releases its claim here,
            // the rows after it get their null line as well.
            int r = decoders[i].filter(h, nullptr, out, 0);
            if (r & KV_F_RELEASE) claim = -1;
            if (r & KV_F_DONE) translateDoneName(h);
        }
    }
    if (h->mimeFlags == 0) {
        // No MIME header was seen. The text is added if a uuencoded or BinHex block was found, or
        // if the caller asked for it.
        if (h->parts || (parseMode & 2)) addTextPart(h, fb, false);
    } else if (!(h->mimeFlags & 2)) {
        // MIME, but no boundary was found: the text becomes one more part, next to one already
        // decoded by its transfer encoding.
        addTextPart(h, fb, true);
    }
    if (claim >= 0) {
        decoders[claim].cleanup(h);
    } else {
        for (int i = 0; i < kDecoderCount; ++i) decoders[i].cleanup(h);
    }
    cleanUpLines(h);
    vx_CloseFB(fb);
    kvmDebug("msg_virus_scan() finished");
    return 0;
}

// ------------------------------------------------------------------ codecs

int mm64_decode(int c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return 65;
}

// Decodes one line given without its line end and returns the number of bytes; out is not
// NUL-terminated and needs room for length + 2. "a=3Db" gives "a=b" and CRLF, 5 bytes; "abc="
// gives the 3 bytes "abc", as the soft break joins it to the next line.
int DecodeQuotedPrintableLine(const char* line, int length, char* out) {
    if (!line || !out || length < 0) return 0;
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) --length;
    int n = 0;
    bool soft = false;
    for (int i = 0; i < length; ++i) {
        char c = line[i];
        if (c != '=') {
            out[n++] = c;
            continue;
        }
        // Trailing blanks were cut before, so a soft break is recognised even when blanks follow
        // the "=".
        if (i + 1 == length) {
            soft = true;
            break;
        }
        int hi = i + 2 < length ? hexValue(static_cast<unsigned char>(line[i + 1])) : -1;
        int lo = i + 2 < length ? hexValue(static_cast<unsigned char>(line[i + 2])) : -1;
        if (hi >= 0 && lo >= 0) {
            out[n++] = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            // An "=" without two hex digits after it is kept as text, and the characters after it
            // are then handled as usual.
            out[n++] = '=';
        }
    }
    if (!soft) {
        out[n++] = '\r';
        out[n++] = '\n';
    }
    return n;
}

// Decodes a file in place: into a new temporary file that then takes the input's name.
// For base64, *whole (when given) becomes 0 when part of the text went into no
// decoded byte.
static int decodeFileInPlace(const char* path, bool base64, const char* what, int* whole = nullptr) {
    if (!path) return -1;
    FILE* in = fopen(path, "rb");
    if (!in) {
        kvmDebug("%s(): failure of: fopen( InOutfileName, \"rb\")", what);
        return -1;
    }
    char tmp[4096];
    FILE* out = kvCreateTempFile(tmp, sizeof tmp);
    if (!out) {
        fclose(in);
        kvmDebug("%s(): failure of: fopen( tempfile, \"wb\")", what);
        return -1;
    }
    std::vector<char> line(4100);
    std::vector<char> dec(4104);
    uint32_t accu = 0;
    // accu and phase live outside the read loop because a group of four characters may be spread
    // over two lines or two reads.
    int phase = 0;
    std::vector<unsigned char> buf;
    buf.reserve(4098);
    auto put = [&](unsigned char b) {
        if (buf.size() >= 4098) {
            fwrite(buf.data(), 1, buf.size(), out);
            buf.clear();
        }
        buf.push_back(b);
    };
    bool lost = false;
    auto partial = [&]() {
        // left-over bits other than the zero fill of a last group: the text was cut
        if (phase == 1 || (phase == 2 && (accu & 0xF)) || (phase == 3 && (accu & 0x3))) lost = true;
        if (phase == 2) put(static_cast<unsigned char>(accu >> 4));
        if (phase == 3) {
            put(static_cast<unsigned char>(accu >> 10));
            put(static_cast<unsigned char>(accu >> 2));
        }
        phase = 0;
        accu = 0;
    };
    while (fgets(line.data(), 4098, in)) {
        size_t len = strlen(line.data());
        if (base64) {
            for (size_t i = 0; i < len; ++i) {
                int v = mm64_decode(static_cast<unsigned char>(line[i]));
                // Characters outside the alphabet are skipped, wherever in the line they stand,
                // line ends included.
                if (v == 65) continue;
                if (v == 64) {
                    partial();
                    // what follows on the line is never decoded
                    for (size_t j = i + 1; j < len; ++j)
                        if (mm64_decode(static_cast<unsigned char>(line[j])) < 64) lost = true;
                    // Padding ends the line. partial has written the bytes pending before it, and
                    // the next line starts a new group.
                    break;
                }
                accu = (accu << 6) | static_cast<uint32_t>(v);
                if (++phase == 4) {
                    put(static_cast<unsigned char>(accu >> 16));
                    put(static_cast<unsigned char>(accu >> 8));
                    put(static_cast<unsigned char>(accu));
                    phase = 0;
                    accu = 0;
                }
            }
        } else {
            bool hadEnd = len && (line[len - 1] == '\n' || line[len - 1] == '\r');
            size_t cut = strcspn(line.data(), "\r\n");
            line[cut] = 0;
            int n = DecodeQuotedPrintableLine(line.data(), static_cast<int>(cut), dec.data());
            // a line longer than the buffer goes on in the next read: no line end here
            if (!hadEnd && len >= 4097 && n >= 2 && dec[n - 2] == '\r') n -= 2;
            for (int i = 0; i < n; ++i) put(static_cast<unsigned char>(dec[i]));
        }
    }
    // Has to come before the last write, since it may still add up to two bytes to buf.
    if (base64) partial();
    if (whole) *whole = lost ? 0 : 1;
    if (!buf.empty()) fwrite(buf.data(), 1, buf.size(), out);
    fclose(in);
    // Closing writes out buffered data, so its result decides whether the input may be replaced;
    // on failure the input file is left alone.
    bool ok = fclose(out) == 0;
    if (!ok) {
        unlink(tmp);
        return -1;
    }
    unlink(path);
    if (rename(tmp, path) != 0) {
        // rename cannot move a file to another file system; then the content is copied and the
        // temporary file removed.
        if (!MyCopyFile(tmp, path, 0)) {
            unlink(tmp);
            return -1;
        }
        unlink(tmp);
    }
    return 0;
}

int DecodeBase64File(const char* path) { return decodeFileInPlace(path, true, "DecodeBase64File"); }

int DecodeBase64FileWhole(const char* path, int* whole) {
    return decodeFileInPlace(path, true, "DecodeBase64File", whole);
}

int DecodeQuotedPrintableFile(const char* path) {
    return decodeFileInPlace(path, false, "DecodeQuotedPrintableFile");
}

// Writes source as base64 text into the file target. Returns 1 only if reading, each write and the
// final close went well, and 0 otherwise.
int EncodeBase64(const char* source, const char* target, int) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!source || !target) return 0;
    FILE* in = fopen(source, "rb");
    if (!in) return 0;
    FILE* out = fopen(target, "wb");
    if (!out) {
        fclose(in);
        return 0;
    }
    bool whole = true;  // every write taken (a full disk cuts the copy)
    unsigned char block[3 * 1024];
    std::string line;
    int col = 0;
    size_t got;
    unsigned char rest[3];
    size_t restLen = 0;
    // Encodes one to three bytes as four characters: "Man" becomes TWFu and the single byte "M"
    // becomes TQ==. A group of less than three bytes may only come last, as it writes padding.
    auto emit = [&](const unsigned char* b, size_t n) {
        uint32_t v = (static_cast<uint32_t>(b[0]) << 16) |
                     (n > 1 ? static_cast<uint32_t>(b[1]) << 8 : 0) | (n > 2 ? b[2] : 0);
        char q[4] = {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63],
                     n > 1 ? alphabet[(v >> 6) & 63] : '=', n > 2 ? alphabet[v & 63] : '='};
        for (char c : q) {
            line += c;
            // A line holds 60 characters, which is 45 input bytes.
            if (++col == 60) {
                line += "\r\n";
                col = 0;
            }
        }
        if (line.size() > 8192) {
            if (fwrite(line.data(), 1, line.size(), out) != line.size()) whole = false;
            line.clear();
        }
    };
    while ((got = fread(block, 1, sizeof block, in)) > 0) {
        size_t i = 0;
        // fread may return a count that is not a multiple of three. The one or two bytes left over
        // wait in rest and are completed from the next block, so no padding appears in the middle.
        if (restLen) {
            while (restLen < 3 && i < got) rest[restLen++] = block[i++];
            if (restLen < 3) continue;
            emit(rest, 3);
            restLen = 0;
        }
        for (; i + 3 <= got; i += 3) emit(block + i, 3);
        while (i < got) rest[restLen++] = block[i++];
    }
    if (restLen) emit(rest, restLen);
    // Ends a line that is not full; a full one already has its CRLF. The CRLF after it adds an
    // empty line, which is all an empty source produces.
    if (col != 0) line += "\r\n";
    line += "\r\n";
    if (fwrite(line.data(), 1, line.size(), out) != line.size()) whole = false;
    if (ferror(in)) whole = false;
    fclose(in);
    if (fclose(out) != 0) whole = false;
    return whole ? 1 : 0;
}
