#!/usr/bin/env python3
"""Packs the current folder with Python's zipfile, as plug-in build scripts do.

usage: pyzip.py OUT [--stored] [--zip64]
OUT "-" writes to standard output: through a pipe zipfile cannot seek, so it streams every entry
with a data descriptor. --zip64 forces ZIP64 extra fields into the local headers.
"""
import os
import shutil
import sys
import zipfile


def main():
    out, flags = sys.argv[1], set(sys.argv[2:])
    method = zipfile.ZIP_STORED if "--stored" in flags else zipfile.ZIP_DEFLATED
    target = sys.stdout.buffer if out == "-" else open(out, "wb")
    with zipfile.ZipFile(target, "w", compression=method) as archive:
        for folder, subfolders, files in os.walk("."):
            subfolders.sort()
            for name in sorted(subfolders):
                path = os.path.join(folder, name)
                archive.write(path, os.path.relpath(path, "."))
            for name in sorted(files):
                path = os.path.join(folder, name)
                info = zipfile.ZipInfo.from_file(path, os.path.relpath(path, "."))
                info.compress_type = method
                with open(path, "rb") as source, archive.open(
                    info, "w", force_zip64="--zip64" in flags
                ) as entry:
                    shutil.copyfileobj(source, entry)
    target.flush()


if __name__ == "__main__":
    main()
