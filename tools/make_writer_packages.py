#!/usr/bin/env python3
"""Packs the extraction test's source tree with every ZIP writer of its table, for a build whose
test programs cannot run those writers themselves (the Windows build under Wine).

    make_writer_packages.py OUT [--node-writers DIR]

Writes OUT/<row>.ccx for each row of tests/extract/writers_test.cpp, made from the same tree
that the test makes (makeSourceTree there, byte for byte), or OUT/<row>.skip with the reason
when the writer is not installed. The test reads them through VELMAR_WRITER_PACKAGES=OUT.
Node's archiver is installed with npm into DIR (default OUT/node-writers), pinned as the test
pins it. Exits 1 when a writer that is installed fails.
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WRITERS = os.path.join(ROOT, "tests", "extract", "writers")
ARCHIVER_VERSION = "7.0.1"

INFOZIP_MISSING = "Info-ZIP's zip is not installed (Debian: zip)"
PYTHON_MISSING = "python3 is not installed (Debian: python3)"
NODE_MISSING = "Node.js is not installed, so Node's archiver cannot run (Debian: nodejs npm)"
PYZIP = os.path.join(WRITERS, "pyzip.py")
ARCHIVER = os.path.join(WRITERS, "archiver.js")

# (row, programs (the first found runs), why missing, arguments, to a pipe, needs archiver):
# the rows of writers_test.cpp, whose names the test looks up.
ROWS = [
    ("InfoZipToFile", ["zip"], INFOZIP_MISSING, ["-qr", "{out}", "."], False, False),
    ("InfoZipToPipe", ["zip"], INFOZIP_MISSING, ["-qr", "-", "."], True, False),
    ("InfoZipForcedZip64", ["zip"], INFOZIP_MISSING, ["-qr", "-fz", "{out}", "."], False, False),
    ("InfoZipStored", ["zip"], INFOZIP_MISSING, ["-qr", "-0", "{out}", "."], False, False),
    ("SevenZip", ["7zz", "7z"],
     "7-Zip is not installed (Debian: 7zip for 7zz, or p7zip-full for 7z)",
     ["a", "-tzip", "-bso0", "-bsp0", "{out}", "."], False, False),
    ("Bsdtar", ["bsdtar"], "bsdtar is not installed (Debian: libarchive-tools)",
     ["--format", "zip", "-cf", "{out}", "."], False, False),
    ("PythonSeekable", ["python3"], PYTHON_MISSING, [PYZIP, "{out}"], False, False),
    ("PythonSeekableZip64", ["python3"], PYTHON_MISSING, [PYZIP, "{out}", "--zip64"], False, False),
    ("PythonStreamed", ["python3"], PYTHON_MISSING, [PYZIP, "-"], True, False),
    ("PythonStreamedZip64", ["python3"], PYTHON_MISSING, [PYZIP, "-", "--zip64"], True, False),
    ("PythonStreamedZip64Stored", ["python3"], PYTHON_MISSING,
     [PYZIP, "-", "--zip64", "--stored"], True, False),
    ("ArchiverDeflated", ["node"], NODE_MISSING, [ARCHIVER], True, True),
    ("ArchiverStored", ["node"], NODE_MISSING, [ARCHIVER, "--stored"], True, True),
    ("ArchiverForcedZip64", ["node"], NODE_MISSING, [ARCHIVER, "--zip64"], True, True),
]


def noise(size):
    """What makeSourceTree writes as assets/noise.bin: SHA-256 of a counter, block after block."""
    blocks = []
    for i in range((size + 31) // 32):
        blocks.append(hashlib.sha256(b"velmar noise " + struct.pack("<Q", i)).digest())
    return b"".join(blocks)[:size]


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def make_source_tree(root):
    sample = os.path.join(ROOT, "examples", "sample-plugin")
    shutil.copytree(sample, root)
    write(os.path.join(root, "nested", "deeper", "deepest", "note.txt"), b"deep down\n")
    write(os.path.join(root, "empty.txt"), b"")
    os.makedirs(os.path.join(root, "empty folder"))
    write(os.path.join(root, "Gr\u00f6\u00dfe", "\u65e5\u672c\u8a9e \u00fc.txt"),
          "\u00e4\u00f6\u00fc \u65e5\u672c\n".encode())
    write(os.path.join(root, "caf\u00e9.json"), b'{"a":1}\n')
    write(os.path.join(root, "assets", "noise.bin"), noise(5 * 1024 * 1024))


def ensure_archiver(folder):
    """None when archiver is installed in folder, else why it cannot be had."""
    installed = os.path.join(folder, "node_modules", "archiver", "package.json")
    marker = f'"version": "{ARCHIVER_VERSION}"'
    if os.path.exists(installed) and marker in open(installed, encoding="utf-8").read():
        return None
    npm = shutil.which("npm")
    if not npm:
        return "npm is not installed, so Node's archiver cannot be had"
    os.makedirs(folder, exist_ok=True)
    proc = subprocess.run([npm, "install", "--prefix", folder, "--no-save", "--no-package-lock",
                           "--no-audit", "--no-fund", "--fetch-retries=1", "--fetch-timeout=60000",
                           f"archiver@{ARCHIVER_VERSION}"],
                          capture_output=True, text=True, timeout=180)
    if proc.returncode != 0 or not os.path.exists(installed):
        errors = [line for line in (proc.stdout + proc.stderr).splitlines()
                  if line.startswith(("npm error", "npm ERR!"))]
        return (f"npm could not install archiver {ARCHIVER_VERSION} from the registry: "
                + " / ".join(errors[:3]))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out")
    ap.add_argument("--node-writers")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    node_writers = os.path.abspath(args.node_writers or os.path.join(out, "node-writers"))
    source = os.path.join(out, "source")
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.endswith((".ccx", ".skip")):
            os.remove(os.path.join(out, name))
    make_source_tree(source)
    env = dict(os.environ, LC_ALL="C.UTF-8", NODE_PATH=os.path.join(node_writers, "node_modules"))

    archiver_problem = "not looked for"
    failed = made = 0
    for row, programs, missing, arguments, to_pipe, needs_archiver in ROWS:
        package = os.path.join(out, row + ".ccx")
        program = next((p for p in map(shutil.which, programs) if p), None)
        why = None if program else missing
        if not why and needs_archiver:
            if archiver_problem == "not looked for":
                archiver_problem = ensure_archiver(node_writers)
            why = archiver_problem
        if why:
            write(os.path.join(out, row + ".skip"), why.encode())
            print(f"{row}: skipped, {why}")
            continue
        command = [program] + [package if a == "{out}" else a for a in arguments]
        proc = subprocess.run(command, cwd=source, env=env, capture_output=True, timeout=120)
        if proc.returncode != 0:
            failed += 1
            print(f"{row}: {' '.join(command)} failed (exit {proc.returncode}): "
                  + proc.stderr.decode(errors="replace")[-600:], file=sys.stderr)
            continue
        if to_pipe:
            write(package, proc.stdout)
        made += 1
    print(f"writer packages: {made} made, {failed} failed, {len(ROWS) - made - failed} skipped, "
          f"in {out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
