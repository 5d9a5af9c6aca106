// Developer tool: makes a log definition file from a small text description.
//
//   version 1.0
//   global COMPUTER_NAME TypeMBChar64
//   entry 100 0xFFFFFFFF "MSG_ID" "Disk %s%DIR% is full" [SELECTOR_NAME]
//   attr DIR TypeChar256 [redirection]
//   selmsg 1 2 "MSG_ID2" "other text"
//
// "attr" and "selmsg" lines belong to the entry above them.
#include "ldf_writer.h"
#include "vx_log_types.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

// Cuts a line into words at white space; quotes hold a word together. For example, entry 5 "a
// \"b\" c" gives entry, 5 and a "b" c. An empty pair of quotes gives an empty word, which still
// counts as a word.
static std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        // Trailing blanks, including the carriage return of a CRLF line, are skipped here and add
        // no empty word.
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        std::string tok;
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // A backslash inside quotes is dropped and the next character taken as it is, so
                // \n gives the letter n and not a line break.
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                tok += line[i];
            }
            // Steps over the closing quote. If the quote was never closed, i passes the end of the
            // line, which the loop conditions allow for.
            ++i;
        } else {
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                tok += line[i++];
        }
        out.push_back(tok);
    }
    return out;
}

// A type may be given by name or number: TypeGUID, 24 and 0x18 all give 24. The name is tried
// first, and text that is neither gives 0.
static unsigned type_of(const std::string& s)
{
    unsigned code = _vx_LOG_get_attribute_type_code(s.c_str());
    if (code == 0)
        code = static_cast<unsigned>(strtoul(s.c_str(), nullptr, 0));
    return code;
}

static const char kUsage[] = "usage: ldfmake DESCRIPTION.txt OUTPUT.LDF\n";

int main(int argc, char** argv)
{
    // Help is looked for before the option check below, which would otherwise reject it as an
    // unknown argument.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::cout << kUsage << "\n"
                  << "Makes a log definition file from a text description, one line each:\n"
                     "  version 1.0\n"
                     "  global COMPUTER_NAME TypeMBChar64\n"
                     "  entry 100 0xFFFFFFFF \"MSG_ID\" \"Disk %s%DIR% is full\" [SELECTOR_NAME]\n"
                     "  attr DIR TypeChar256 [redirection]\n"
                     "  selmsg 1 2 \"MSG_ID2\" \"other text\"\n"
                     "\"attr\" and \"selmsg\" lines belong to the entry above them.\n";
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        // A lone "-" passes as a file name, since only arguments with something after the dash
        // count as options. Usage errors exit with 2, file and description errors with 1.
        if (argv[i][0] == '-' && argv[i][1]) {
            std::cerr << "ldfmake: unknown argument " << argv[i] << "\n" << kUsage;
            return 2;
        }
    }
    if (argc != 3) {
        std::cerr << kUsage;
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "ldfmake: cannot read " << argv[1] << "\n";
        return 1;
    }
    ldf::File file;
    std::string line;
    int lineno = 0;
    // The whole description is read before any output is written, so a line that is not understood
    // leaves an existing output file as it was.
    while (std::getline(in, line)) {
        ++lineno;
        std::vector<std::string> t = split(line);
        // The empty test must come first, because a blank line has no t[0]. A comment is
        // recognised by the first character of its first word.
        if (t.empty() || t[0][0] == '#')
            continue;
        // Each branch checks the word count before using the words. A known keyword with too few
        // words therefore ends in the error branch, as does an attr or selmsg line before the
        // first entry; surplus words are ignored.
        const std::string& kw = t[0];
        if (kw == "version" && t.size() >= 2) {
            file.version = t[1];
        } else if (kw == "global" && t.size() >= 3) {
            file.globals.push_back({t[1], type_of(t[2]), ""});
        } else if (kw == "entry" && t.size() >= 5) {
            ldf::Entry e;
            // Base 0 lets numbers be decimal, hex with 0x or octal with a leading 0, so 010 means
            // 8.
            e.id = static_cast<unsigned>(strtoul(t[1].c_str(), nullptr, 0));
            e.mask = static_cast<unsigned>(strtoul(t[2].c_str(), nullptr, 0));
            e.msg_id = t[3];
            e.msg_text = t[4];
            if (t.size() >= 6)
                e.selector = t[5];
            // The entry is stored at once, and later attr and selmsg lines reach it through
            // back().
            file.entries.push_back(e);
        } else if (kw == "attr" && t.size() >= 3 && !file.entries.empty()) {
            file.entries.back().attrs.push_back({t[1], type_of(t[2]), t.size() >= 4 ? t[3] : ""});
        } else if (kw == "selmsg" && t.size() >= 5 && !file.entries.empty()) {
            file.entries.back().selectors.push_back({static_cast<unsigned>(strtoul(t[1].c_str(), nullptr, 0)),
                                                     static_cast<unsigned>(strtoul(t[2].c_str(), nullptr, 0)), t[3],
                                                     t[4]});
        } else {
            std::cerr << "ldfmake: line " << lineno << " not understood\n";
            return 1;
        }
    }
    if (!file.write(argv[2])) {
        std::cerr << "ldfmake: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
