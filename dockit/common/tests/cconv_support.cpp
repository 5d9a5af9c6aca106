/*
 * Builds throwaway charset directories and the XML documents that go into them, and runs whole
 * texts through the cconv engine in one call. A CharsetDir has to exist before an Engine is made,
 * because the Engine constructor loads the rules and the directory is announced only through
 * DMC_TBLPATH. convert works on a context of its own but needs a live Engine around it. It gathers
 * output across full buffers and keeps each result code, so a test can check the text and the
 * sequence of states together.
 */
#include "cconv_support.h"

#include "cfb_writer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace cconvtest {

CharsetDir::CharsetDir() {
    root_ = cfbtest::makeTempDir() + "/";
    charsets_ = root_ + "charsets/";
    if (mkdir(charsets_.c_str(), 0700) != 0) throw std::runtime_error("mkdir");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(root_ + "dxconf.cfg") << "Other=1\nCharsetpath=" << charsets_ << "\n";
    // The environment belongs to the whole process, so only one CharsetDir should live at a time:
    // a second one takes over the variable, and the first destructor to run unsets it for both.
    setenv("DMC_TBLPATH", root_.c_str(), 1);
}

CharsetDir::~CharsetDir() {
    unsetenv("DMC_TBLPATH");
    cfbtest::removeTree(root_);
}

std::string utf16le(const std::string &ascii) {
    std::string out;
    for (unsigned char c : ascii) {
        out += static_cast<char>(c);
        // A zero high byte is right for ASCII only: "A" becomes 41 00.
        out += '\0';
    }
    return out;
}

void CharsetDir::write(const std::string &name, const std::string &text, bool mark) const {
    // The mark is added as raw bytes, since utf16le would widen it to FF 00 FE 00.
    writeBytes(name, (mark ? std::string("\xFF\xFE") : std::string()) + utf16le(text));
}

void CharsetDir::writeBytes(const std::string &name, const std::string &bytes) const {
    std::ofstream out(charsets_ + name, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string CharsetDir::read(const std::string &name) const {
    std::ifstream in(charsets_ + name, std::ios::binary);
    // A file that cannot be opened reads as an empty string; exists tells the two cases apart.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool CharsetDir::exists(const std::string &name) const { return access((charsets_ + name).c_str(), F_OK) == 0; }

std::string charsetXml(const std::string &name, const std::string &rule, const std::vector<std::string> &members,
                       const std::string &extra) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE charset [\n";
    // Member "tt" declares the entity ttset for tt.set, and the next loop declares tttbl for
    // tt.tbl, which the set document refers to.
    for (const std::string &m : members) s += "<!ENTITY " + m + "set SYSTEM \"" + m + ".set\">\n";
    for (const std::string &m : members) s += "<!ENTITY " + m + "tbl SYSTEM \"" + m + ".tbl\">\n";
    s += extra;
    s += "]>\n<charset>\n<name>" + name + "</name>\n";
    if (!rule.empty()) s += "<rule construle=\"const" + rule + "\" destrule=\"dest" + rule + "\"/>\n";
    for (const std::string &m : members) s += "<baseset>&" + m + "set;</baseset>\n";
    s += "</charset>\n";
    return s;
}

std::string subsetXml(const std::string &name, int bytenum, const std::string &table, const std::string &defined) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<subseta>\n<name>" + name +
                    "</name>\n<lang domain=\"en\"/>\n<code bytenum=\"" + std::to_string(bytenum) + "\"/>\n";
    if (!defined.empty()) s += "<defined>" + defined + "</defined>\n";
    // table is an entity name such as "tttbl", not a file name, and charsetXml has to declare it.
    if (!table.empty()) s += "<srtable>&" + table + ";</srtable>\n";
    s += "</subseta>\n";
    return s;
}

Engine::Engine() {
    startProcess();
    loaded_ = cconvLoadRule();
}

Engine::~Engine() { endProcess(); }

// opt is taken by value, so the option pointers given to the engine stay valid until the return.
Result convert(const std::string &from, const std::string &to, const std::string &input, Options opt) {
    Result r;
    cconvContext ctx{};
    std::vector<unsigned char> buf(static_cast<size_t>(opt.capacity));
    ctx.input = reinterpret_cast<const unsigned char *>(input.data());
    ctx.inputLen = static_cast<int32_t>(input.size());
    ctx.output = buf.data();
    ctx.outputCap = opt.capacity;
    r.state = cconvInitConvert(&ctx, opt.useDst ? &opt.dst : nullptr, to.c_str());
    if (r.state) {
        r.states.push_back(r.state);
        return r;
    }
    r.state = cconvChgCharset(&ctx, &opt.src, from.c_str());
    if (r.state) {
        r.states.push_back(r.state);
        return r;
    }
    int guard = 0;
    // Starts at a value no input position reaches, so the first invalid result is not mistaken for
    // a standstill.
    uint32_t lastPos = ~0u;
    for (;;) {
        r.state = cconvConvert(&ctx);
        r.states.push_back(r.state);
        if (r.state == CCONV_FULL) {
            if (ctx.outputPos == 0) break;  // nothing fits: no room will come
            r.out.append(reinterpret_cast<char *>(buf.data()), ctx.outputPos);
            // Emptying the buffer means rewinding outputPos; inputPos is left alone so that the
            // next call carries on from there.
            ctx.outputPos = 0;
            if (++guard > 10000000) break;
            continue;
        }
        if (r.state == CCONV_INVALID || r.state == CCONV_UNMAPPABLE) {
            // Input no set accepts stays where it is: nothing more to do.
            if (r.state == CCONV_INVALID && ctx.inputPos == lastPos) break;
            lastPos = ctx.inputPos;
            if (++guard > 10000000) break;
            continue;
        }
        lastPos = ctx.inputPos;
        break;
    }
    r.out.append(reinterpret_cast<char *>(buf.data()), ctx.outputPos);
    ctx.outputPos = 0;
    r.term = cconvTermConvert(&ctx);
    // Ending the conversion can need output room too, so the buffer is emptied and the call
    // repeated once.
    if (r.term == CCONV_FULL) {
        r.out.append(reinterpret_cast<char *>(buf.data()), ctx.outputPos);
        ctx.outputPos = 0;
        r.term = cconvTermConvert(&ctx);
    }
    r.out.append(reinterpret_cast<char *>(buf.data()), ctx.outputPos);
    return r;
}

std::string hex(const std::string &bytes) {
    static const char *d = "0123456789ABCDEF";
    std::string out;
    // unsigned char keeps c >> 4 within 0 to 15, a valid index into d.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h) {
    std::string out;
    // n holds a high digit waiting for its partner, or -1. Other characters are skipped, so "8 1"
    // gives 81, and an odd last digit is dropped.
    int n = -1;
    for (char c : h) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (n < 0) {
            n = v;
        } else {
            out += static_cast<char>((n << 4) | v);
            n = -1;
        }
    }
    return out;
}

}  // namespace cconvtest
