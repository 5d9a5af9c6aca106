#!/usr/bin/python3
"""Writes the charset definitions and code tables of libdxcomm.

Japanese sets hold JIS codes (rows and cells 0x21-0x7E): JIS X 0208 and the
vendor rows from cp932 (where shift_jis and euc_jp map six codes otherwise,
their characters are kept as one-way entries to the same codes), JIS X 0212
from euc_jp. Chinese and Korean charsets are an ASCII set and a two-byte set
from gbk, big5 and cp949.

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


class Eudc:
    """A user-defined set: its area of codes, no table."""

    def __init__(self, file, name, bytenum, start, count):
        self.file = file
        self.name = name
        self.bytenum = bytenum
        self.start = start
        self.count = count
        self.mapping = None

    def entity(self):
        return self.file.replace("-", "").replace("_", "") + "set"

    def document(self):
        return "".join([HEADER, "<name>%s</name>\n" % self.name,
                        '<codec bytenum="%d"/>\n' % self.bytenum,
                        '<defrange start="%X" number="%X"/>\n' % (self.start, self.count)])


class Set:
    """A basic set: a set document and, when it has a mapping, its table."""

    def __init__(self, file, name, bytenum, lang, mapping=None, defined=None, table=None, extra=()):
        self.file = file
        self.table_file = table or file
        self.extra = list(extra)  # (code, ucs) pairs listed before the mapping
        self.name = name
        self.bytenum = bytenum
        self.lang = lang
        self.mapping = mapping
        self.defined = defined

    def entity(self):
        return self.file.replace("-", "").replace("_", "") + "set"

    def table_entity(self):
        return self.table_file.replace("-", "").replace("_", "") + "tbl"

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
        for code, ucs in self.extra:
            lines.append("%0*X %04X\n" % (width, code, ucs))
        for code in sorted(self.mapping):
            lines.append("%0*X %04X\n" % (width, code, self.mapping[code]))
        return "".join(lines)


def charset_document(name, rule, members, eudc=None):
    lines = [HEADER, "<!DOCTYPE charset [\n"]
    for s in members + ([eudc] if eudc else []):
        lines.append('<!ENTITY %s SYSTEM "%s.set">\n' % (s.entity(), s.file))
        if s.mapping is not None:
            lines.append('<!ENTITY %s SYSTEM "%s.tbl">\n' % (s.table_entity(), s.table_file))
    lines.append("]>\n<charset>\n<name>%s</name>\n" % name)
    lines.append('<rule construle="const%s" destrule="dest%s"/>\n' % (rule, rule))
    for s in members:
        lines.append("<baseset>&%s;</baseset>\n" % s.entity())
    if eudc:
        lines.append("<eudcset>&%s;</eudcset>\n" % eudc.entity())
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


def sjis_to_jis(code):
    lead, trail = code >> 8, code & 0xFF
    if lead > 0xDF:
        lead -= 0x40
    row = (lead - 0x81) * 2 + 0x21
    t = trail - 0x40 - (1 if trail > 0x7F else 0)
    return (row << 8) | (t + 0x21) if t < 94 else ((row + 1) << 8) | (t - 94 + 0x21)


def cp932_rows(leads):
    """JIS code -> UCS of cp932's two-byte codes with these lead bytes, in code order."""
    out = {}
    for lead in leads:
        for trail in list(range(0x40, 0x7F)) + list(range(0x80, 0xFD)):
            try:
                u = bytes([lead, trail]).decode("cp932")
            except UnicodeDecodeError:
                continue
            out[sjis_to_jis((lead << 8) | trail)] = ord(u)
    return out


def jis_differences(jis0208):
    """(JIS, UCS) where euc_jp maps a JIS X 0208 code otherwise than cp932."""
    extra = []
    for jis, u in sorted(jis0208.items()):
        try:
            other = ord(bytes([(jis >> 8) | 0x80, (jis & 0xFF) | 0x80]).decode("euc_jp"))
        except UnicodeDecodeError:
            continue
        if other != u:
            extra.append((jis, other))
    return extra


def jisx0212():
    out = {}
    for b2 in range(0xA1, 0xFF):
        for b3 in range(0xA1, 0xFF):
            try:
                u = bytes([0x8F, b2, b3]).decode("euc_jp")
            except UnicodeDecodeError:
                continue
            if len(u) == 1:
                out[((b2 & 0x7F) << 8) | (b3 & 0x7F)] = ord(u)
    return out


def double_byte(codec):
    out = {}
    for lead in range(0x81, 0xFF):
        for trail in range(0x40, 0xFF):
            try:
                u = bytes([lead, trail]).decode(codec)
            except UnicodeDecodeError:
                continue
            if len(u) == 1:
                out[(lead << 8) | trail] = ord(u)
    return out


def definitions():
    ascii_set = Set("iso-646irv", "ISO-646IRV", 1, "en", single_byte("ascii", 0x7F), "01-7F")
    latin1 = Set("iso8859-1", "ISO8859-1", 1, "en", single_byte("latin-1", 0xFF), "01-FF")
    ucs2 = Set("ucs-2", "ISO-10646-UCS-2-BMP", 2, "", bmp(), "0001-D7FF E000-FFFF")
    ucs = Set("ucs", "ISO-10646", 4, "")
    latin = Set("jisx0201latin", "JIS_X0201LATIN", 1, "ja", single_byte("cp932", 0x7F), "01-7F")
    kana = Set("jisx0201kana", "JIS_X0201KANA", 1, "ja",
               {b: ord(bytes([b]).decode("cp932")) for b in range(0xA1, 0xE0)}, "A1-DF")
    j0208 = cp932_rows(list(range(0x81, 0x85)) + list(range(0x88, 0xA0)) + list(range(0xE0, 0xEB)))
    diffs = jis_differences(j0208)
    x0208 = Set("jisx0208", "JIS_X0208-1990", 2, "ja", j0208, "2121-7426", extra=diffs)
    x0208_83 = Set("jisx0208-1983", "JIS_X0208-1983", 2, "ja", j0208, "2121-7426", table="jisx0208")
    c6226 = Set("jisc6226", "JIS_C6226-1978", 2, "ja", j0208, "2121-7426", table="jisx0208")
    x0212 = Set("jisx0212", "JIS_X0212-1990", 2, "ja", jisx0212(), "2221-6D63")
    nec = Set("necext", "NEC_EXTSET", 2, "ja", cp932_rows([0x87]), "2D21-2D7C")
    # The NEC-selected rows first, so that characters found in both get the
    # IBM codes, as Windows writes them.
    ibm_sel = cp932_rows([0xED, 0xEE])
    ibm = cp932_rows([0xFA, 0xFB, 0xFC])
    ibm_set = Set("ibmext", "IBM_EXTSET", 2, "ja", ibm, "7921-7C7E 9321-984B",
                  extra=sorted(ibm_sel.items()))
    user = Eudc("windows31j-usr", "WINDOWS31J-USR", 2, sjis_to_jis(0xF040),
                sjis_to_jis(0xF9FC) - sjis_to_jis(0xF040) + 1)
    gbk = Set("gbk", "GBK-2BYTE", 2, "zh", double_byte("gbk"), "8140-FEFE")
    big5 = Set("big5", "BIG5-2BYTE", 2, "zh", double_byte("big5"), "A140-F9FE")
    ksc = Set("uhc", "UHC-2BYTE", 2, "ko", double_byte("cp949"), "8141-FEFE")
    japanese = [
        ("shift_jis.xml", "Shift_JIS", "Shift_JIS", [latin, kana, x0208], None),
        ("windows31j.xml", "WINDOWS31J", "WINDOWS31J", [latin, kana, x0208, nec, ibm_set], user),
        ("euc-jp.xml", "EUC-JP", "EUC-JP", [ascii_set, kana, x0208, x0212], None),
        ("euc-jp-fix.xml", "EUC-JP-FIX", "EUC-JP-FIX", [ascii_set, kana, x0208, x0212], None),
        ("iso-2022-jp.xml", "ISO-2022-JP", "ISO-2022-JP", [ascii_set, x0208, latin, c6226], None),
        ("jis-x0208-1983.xml", "JIS_X0208-1983", "SAME", [x0208_83], None),
        ("chinesegbk.xml", "ChineseGBK", "SAME", [ascii_set, gbk], None),
        ("chinesebig5.xml", "ChineseBIG5", "SAME", [ascii_set, big5], None),
        ("koreanksc.xml", "KoreanKSC", "SAME", [ascii_set, ksc], None),
    ]
    return [(f, n, r, m, None) for f, n, r, m in [
        ("iso-646irv.xml", "ISO-646IRV", "SAME", [ascii_set]),
        ("iso8859-1.xml", "ISO8859-1", "SAME", [latin1]),
        ("iso-8859-1.xml", "ISO-8859-1", "SAME", [latin1]),
        ("iso-10646-ucs-2.xml", "ISO-10646-UCS-2", "ISO-10646-UCS-2", [ucs2]),
        ("iso-10646-ucs-4.xml", "ISO-10646-UCS-4", "ISO-10646-UCS-4", [ucs]),
        ("utf-16.xml", "UTF-16", "UTF-16", [ucs]),
        ("utf-8.xml", "UTF-8", "UTF-8", [ucs]),
    ]] + japanese


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    sets = {}
    for file, name, rule, members, eudc in definitions():
        write_text(os.path.join(out, file), charset_document(name, rule, members, eudc), True)
        for s in members + ([eudc] if eudc else []):
            sets[s.file] = s
    for s in sets.values():
        write_text(os.path.join(out, s.file + ".set"), s.document(), True)
        if s.mapping is not None and s.table_file == s.file:
            write_text(os.path.join(out, s.file + ".tbl"), s.table(), False)


if __name__ == "__main__":
    main()
