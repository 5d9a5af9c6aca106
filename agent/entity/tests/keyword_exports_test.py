"""A program's exported keyword-to-code lookups: every table of the keyword
source (under its second name where it has one) is a defined, unmangled
function in the dynamic symbol table (binutils nm).
  keyword_exports_test.py PROGRAM KEYWORD_TABLE"""
import subprocess
import sys


def names(table_source):
    out = []
    with open(table_source) as f:
        for line in f:
            w = line.split("#", 1)[0].split()
            if w and w[0] == "table":
                also = [x[5:] for x in w[2:] if x.startswith("also=")]
                out.append("getID_" + (also[0] if also else w[1]))
    return out


def main():
    program, source = sys.argv[1], sys.argv[2]
    want = names(source)
    nm = subprocess.run(["nm", "-D", "--defined-only", program], capture_output=True, text=True, check=True)
    functions = {l.split()[2] for l in nm.stdout.splitlines() if len(l.split()) == 3 and l.split()[1] in "TtWi"}
    missing = [n for n in want if n not in functions]
    print("%d lookups in the table source" % len(want))
    ok = len(want) == 62 and not missing
    if missing:
        print("not exported as functions:", " ".join(missing))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
