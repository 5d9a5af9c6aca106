#!/usr/bin/env python3
"""Turns data/formats.txt into the detector's C tables (names in Shift_JIS)."""
import sys


def cstr(text, size):
    raw = text.encode("cp932")
    if len(raw) >= size:
        sys.exit("text too long for its field: %r" % text)
    return '"' + "".join("\\x%02X" % b for b in raw) + '"'


def main(src, dst):
    magic, formats, versions, languages = [], [], [], []
    for n, line in enumerate(open(src, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        kind, _, rest = line.partition(" ")
        if kind == "magic":
            det, pattern = rest.split()
            b = bytes.fromhex(pattern)
            magic.append((int(det), b))
        elif kind == "format":
            fid, cls, name = rest.split(" ", 2)
            formats.append((int(fid), int(cls), name))
        elif kind == "version":
            t, v, names = rest.split(" ", 2)
            name, sub = names.split("|")
            versions.append((int(t), int(v), name, sub))
        elif kind == "language":
            code, _, name = rest.partition(" ")
            languages.append((int(code), name))
        else:
            sys.exit("%s:%d: unknown row %r" % (src, n, kind))
    out = ["// Made by tools/gen_tables.py from data/formats.txt; do not edit."]
    out.append("static const MagicRow kMagic[] = {")
    for det, b in magic:
        out.append("    {%d, %d, {%s}}," % (det, len(b), ", ".join("0x%02X" % x for x in b)))
    out.append("    {0, 0, {0}},\n};")
    out.append("static const signed char kClasses[24] = {%s};" % ", ".join(str(i) for i in range(24)))
    out.append("static const CatalogueRow descrc[] = {")
    for fid, cls, name in formats:
        out.append('    {%d, &kClasses[%d], "", %s},' % (fid, cls, cstr(name, 131)))
    out.append('    {0, &kClasses[0], "", ""},\n};')
    out.append("static const VersionRow kVersions[] = {")
    for t, v, name, sub in versions:
        out.append("    {%d, %d, %s, %s}," % (t, v, cstr(name, 128), cstr(sub, 128)))
    out.append('    {0, 0, "", ""},\n};')
    out.append("static const LanguageRow kLanguages[] = {")
    for code, name in languages:
        out.append("    {%d, %s}," % (code, cstr(name, 32)))
    out.append("};")
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
