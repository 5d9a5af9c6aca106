#!/usr/bin/python3
"""Writes the charset definitions and code tables of libdxcomm.

Every file is UTF-16LE with a lower-case name: charset documents (*.xml,
with a byte order mark), set documents (*.set) and tables (*.tbl, pairs of
hexadecimal code and UCS-4 value, one a line, in code order). The mappings
come from Python's codecs (run it with Debian's /usr/bin/python3).

usage: gen_charsets.py OUTPUT_DIR
"""
import os
import sys

HEADER = '<?xml version="1.0" encoding="UTF-16"?>\n'


def write_text(path, text, mark):
    data = text.encode("utf-16-le")
    with open(path, "wb") as out:
        if mark:
            out.write(b"\xff\xfe")
        out.write(data)


class Set:
    """A basic set: a set document and, when it has a mapping, its table."""

    def __init__(self, file, name, bytenum, lang, mapping=None, defined=None):
        self.file = file
        self.name = name
        self.bytenum = bytenum
        self.lang = lang
        self.mapping = mapping
        self.defined = defined

    def entity(self):
        return self.file.replace("-", "").replace("_", "") + "set"

    def table_entity(self):
        return self.file.replace("-", "").replace("_", "") + "tbl"

    def document(self):
        lines = [HEADER, "<subseta>\n",
                 "<name>%s</name>\n" % self.name,
                 '<lang domain="%s"/>\n' % self.lang,
                 '<code bytenum="%d"/>\n' % self.bytenum]
        if self.defined:
            lines.append("<defined>%s</defined>\n" % self.defined)
        if self.mapping is not None:
            lines.append("<srtable>&%s;</srtable>\n" % self.table_entity())
        lines.append("</subseta>\n")
        return "".join(lines)

    def table(self):
        width = 2 * self.bytenum
        lines = ["<%s: code, UCS-4>\n" % self.name]
        for code in sorted(self.mapping):
            lines.append("%0*X %04X\n" % (width, code, self.mapping[code]))
        return "".join(lines)


def charset_document(name, rule, members):
    lines = [HEADER, "<!DOCTYPE charset [\n"]
    for s in members:
        lines.append('<!ENTITY %s SYSTEM "%s.set">\n' % (s.entity(), s.file))
        if s.mapping is not None:
            lines.append('<!ENTITY %s SYSTEM "%s.tbl">\n' % (s.table_entity(), s.file))
    lines.append("]>\n<charset>\n<name>%s</name>\n" % name)
    lines.append('<rule construle="const%s" destrule="dest%s"/>\n' % (rule, rule))
    for s in members:
        lines.append("<baseset>&%s;</baseset>\n" % s.entity())
    lines.append("</charset>\n")
    return "".join(lines)


def single_byte(codec, last):
    return {b: ord(bytes([b]).decode(codec)) for b in range(1, last + 1)}


def bmp():
    mapping = {}
    for cp in range(1, 0x10000):
        try:
            chr(cp).encode("utf-16-le")
        except UnicodeEncodeError:
            continue  # surrogates
        mapping[cp] = cp
    return mapping


def definitions():
    ascii_set = Set("iso-646irv", "ISO-646IRV", 1, "en", single_byte("ascii", 0x7F), "01-7F")
    latin1 = Set("iso8859-1", "ISO8859-1", 1, "en", single_byte("latin-1", 0xFF), "01-FF")
    ucs2 = Set("ucs-2", "ISO-10646-UCS-2-BMP", 2, "", bmp(), "0001-D7FF E000-FFFF")
    ucs = Set("ucs", "ISO-10646", 4, "")
    return [
        ("iso-646irv.xml", "ISO-646IRV", "SAME", [ascii_set]),
        ("iso8859-1.xml", "ISO8859-1", "SAME", [latin1]),
        ("iso-8859-1.xml", "ISO-8859-1", "SAME", [latin1]),
        ("iso-10646-ucs-2.xml", "ISO-10646-UCS-2", "ISO-10646-UCS-2", [ucs2]),
        ("iso-10646-ucs-4.xml", "ISO-10646-UCS-4", "ISO-10646-UCS-4", [ucs]),
        ("utf-16.xml", "UTF-16", "UTF-16", [ucs]),
        ("utf-8.xml", "UTF-8", "UTF-8", [ucs]),
    ]


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    sets = {}
    for file, name, rule, members in definitions():
        write_text(os.path.join(out, file), charset_document(name, rule, members), True)
        for s in members:
            sets[s.file] = s
    for s in sets.values():
        write_text(os.path.join(out, s.file + ".set"), s.document(), True)
        if s.mapping is not None:
            write_text(os.path.join(out, s.file + ".tbl"), s.table(), False)


if __name__ == "__main__":
    main()
