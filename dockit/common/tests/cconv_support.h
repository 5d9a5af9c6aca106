// Test support for the conversion engine: charset directories made for a
// test, an engine session, and whole-text conversions.
#ifndef DXCOMM_TESTS_CCONV_SUPPORT_H
#define DXCOMM_TESTS_CCONV_SUPPORT_H

#include "dxcomm/cconv.h"

#include <string>
#include <vector>

namespace cconvtest {

// A temporary charset directory named by its own dxconf.cfg (DMC_TBLPATH
// points there while it lives). Documents are written as UTF-16LE.
class CharsetDir {
public:
    CharsetDir();
    ~CharsetDir();
    CharsetDir(const CharsetDir &) = delete;
    CharsetDir &operator=(const CharsetDir &) = delete;

    const std::string &path() const { return charsets_; }  // ends with '/'
    // name is relative to the charset directory; mark writes FF FE first.
    void write(const std::string &name, const std::string &text, bool mark = true) const;
    void writeBytes(const std::string &name, const std::string &bytes) const;
    std::string read(const std::string &name) const;
    bool exists(const std::string &name) const;

private:
    std::string root_;
    std::string charsets_;
};

// UTF-16LE bytes of an ASCII text.
std::string utf16le(const std::string &ascii);

// A charset document with one member per set file, rule pair dest/const+rule.
std::string charsetXml(const std::string &name, const std::string &rule,
                       const std::vector<std::string> &members, const std::string &extra = "");
// A base set document; table is the entity of its srtable ("" for none).
std::string subsetXml(const std::string &name, int bytenum, const std::string &table = "",
                      const std::string &defined = "");

// startProcess and cconvLoadRule; endProcess at the end.
class Engine {
public:
    Engine();
    ~Engine();
    int loaded() const { return loaded_; }

private:
    int loaded_;
};

struct Result {
    std::string out;
    int state = 0;               // the last cconvConvert result
    int term = 0;                // cconvTermConvert
    std::vector<int> states;     // every result of cconvConvert, in order
};

struct Options {
    cconvSrcOption src{};
    cconvDstOption dst{};
    int capacity = 1 << 16;
    bool useDst = true;
};

// Converts the whole input, emptying the output whenever it is full; a 13 or
// 23 goes on after the character, a 12 at the end stops.
Result convert(const std::string &from, const std::string &to, const std::string &input, Options opt = {});

// Points ctx at len bytes of input and an output buffer of cap bytes.
inline void attach(cconvContext &ctx, const char *input, int32_t len, unsigned char *output, int32_t cap) {
    ctx.input = reinterpret_cast<const unsigned char *>(input);
    ctx.inputLen = len;
    ctx.output = output;
    ctx.outputCap = cap;
}

std::string hex(const std::string &bytes);
std::string unhex(const std::string &hex);

}  // namespace cconvtest

#endif
