#!/usr/bin/python3
"""Dumps every stream of a compound file with olefile, the peer reader.

usage: olefile_dump.py FILE OUTDIR
Writes OUTDIR/s<N> (the bytes of stream N) and OUTDIR/manifest with one line
per stream: N, the path as hex UTF-16LE names joined by '/', the size.
"""
import os
import sys

import olefile


def main():
    src, out = sys.argv[1], sys.argv[2]
    ole = olefile.OleFileIO(src)
    with open(os.path.join(out, "manifest"), "w") as manifest:
        for n, path in enumerate(ole.listdir(streams=True, storages=False)):
            data = ole.openstream(path).read()
            with open(os.path.join(out, "s%d" % n), "wb") as f:
                f.write(data)
            names = "/".join(p.encode("utf-16-le").hex() for p in path)
            manifest.write("%d\t%s\t%d\n" % (n, names, len(data)))
    ole.close()


if __name__ == "__main__":
    main()
