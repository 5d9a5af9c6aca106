// Writes log definition files (.LDF) in the layout the definition table reads:
// a 128-byte header, global attributes, the id-to-offset map and the entry
// records, integers big-endian, strings as a length and their bytes with a NUL.
#ifndef LDF_WRITER_H
#define LDF_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ldf {

// Stored as name, type code and redirection, in the same form for globals and for an entry's
// attributes.
struct Attr {
    std::string name;
    unsigned type;
    std::string redirection;
};

// Belongs to one entry and is stored after that entry's attributes, in field order.
struct Selector {
    unsigned index;
    unsigned value;
    std::string msg_id;
    std::string msg_text;
};

// An entry that sets nothing but its id has all mask bits set, empty texts and zero counts.
struct Entry {
    unsigned id = 0;
    unsigned first_word = 0;
    unsigned mask = 0xFFFFFFFFu;
    std::string msg_id;
    std::string msg_text;
    std::string selector;
    std::vector<Attr> attrs;
    std::vector<Selector> selectors;
};

// Holds the whole definition in memory; the offsets and counts are worked out when bytes() runs,
// so members may be changed freely before that.
struct File {
    std::string version = "1.0";
    uint32_t magic = 0x2E4C4446u;
    std::vector<Attr> globals;
    std::vector<Entry> entries;

    std::vector<unsigned char> bytes() const
    {
        // The header is reserved as zeros first and filled in at the end, because the map offset
        // is known only after the entries are laid out. Header bytes not set below stay 0.
        std::vector<unsigned char> out(128, 0);
        auto put4 = [&out](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8)
                out.push_back(static_cast<unsigned char>(v >> s));
        };
        // The length counts the NUL: "A1" becomes 00 00 00 03 41 31 00. An empty string is just a
        // zero length, with no NUL after it.
        auto put_str = [&](const std::string& s) {
            if (s.empty()) {
                put4(0);
                return;
            }
            put4(static_cast<uint32_t>(s.size() + 1));
            out.insert(out.end(), s.begin(), s.end());
            out.push_back(0);
        };
        // Overwrites four bytes already in the buffer, so at + 4 must not exceed its size; put4
        // appends instead.
        auto set4 = [&out](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i)
                out[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
        };
        uint32_t globals_at = static_cast<uint32_t>(out.size());
        for (const Attr& a : globals) {
            put_str(a.name);
            put4(a.type);
            put_str(a.redirection);
        }
        // Offsets count from the start of the file. Each is taken before its entry's first byte is
        // added, and offsets[i] belongs to entries[i].
        std::vector<uint32_t> offsets;
        for (const Entry& e : entries) {
            offsets.push_back(static_cast<uint32_t>(out.size()));
            put4(e.id);
            put4(e.first_word);
            put4(e.mask);
            put_str(e.msg_id);
            put_str(e.msg_text);
            put_str(e.selector);
            put4(static_cast<uint32_t>(e.attrs.size()));
            for (const Attr& a : e.attrs) {
                put_str(a.name);
                put4(a.type);
                put_str(a.redirection);
            }
            put4(static_cast<uint32_t>(e.selectors.size()));
            for (const Selector& s : e.selectors) {
                put4(s.index);
                put4(s.value);
                put_str(s.msg_id);
                put_str(s.msg_text);
            }
        }
        // The map holds one id and offset pair per entry, in the order of the entries; it is not
        // sorted and duplicate ids are kept.
        uint32_t map_at = static_cast<uint32_t>(out.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            put4(entries[i].id);
            put4(offsets[i]);
        }
        set4(0, magic);
        // The version field is eight bytes: a longer version is cut, a shorter one is followed by
        // zeros.
        for (size_t i = 0; i < 8 && i < version.size(); ++i)
            out[16 + i] = static_cast<unsigned char>(version[i]);
        set4(40, static_cast<uint32_t>(globals.size()));
        set4(44, globals_at);
        set4(48, static_cast<uint32_t>(entries.size()));
        set4(56, map_at);
        return out;
    }

    // Replaces an existing file. False means the file could not be opened, fully written or
    // closed.
    bool write(const std::string& path) const
    {
        std::vector<unsigned char> b = bytes();
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return false;
        bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
        // fclose stands first so that the file is closed even after a short write. It also
        // flushes, so a full disk may show up only here.
        return fclose(f) == 0 && ok;
    }
};

}  // namespace ldf

#endif
