#!/usr/bin/env python3
"""Writes a deterministic UXP plug-in folder of a chosen size for the benchmarks.

    make_package.py OUT_DIR --mb 100 --files 3000 [--seed 8]

About a third of the files are text (source-like lines, compresses well), the rest "images":
random bytes, which no compressor shrinks, like the PNG and JPEG files a real plug-in ships.
Images carry nine tenths of the bytes. The same arguments always give the same files.
"""
import argparse
import json
import os
import random
import shutil
import sys

WORDS = ("const let function return if else for while panel layer document export import "
         "await async photoshop action batchPlay descriptor selection channel mask brush "
         "color width height opacity blend mode value result target options true false "
         "null undefined this new class extends super static get set of in").split()


def text_bytes(rng, size):
    out = []
    total = 0
    while total < size:
        line = "    " * rng.randrange(4) + " ".join(rng.choices(WORDS, k=rng.randrange(3, 14))) + ";\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode("ascii")[:size]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--mb", type=float, default=100.0, help="total size of the files in MB")
    ap.add_argument("--files", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=8)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    total = int(args.mb * 1_000_000)
    texts = args.files // 3
    images = args.files - texts
    text_avg = max(1, int(total * 0.1 / max(texts, 1)))
    image_avg = max(1, int(total * 0.9 / max(images, 1)))

    shutil.rmtree(args.out_dir, ignore_errors=True)
    os.makedirs(args.out_dir)
    manifest = {"manifestVersion": 5, "id": "com.velmar.bench", "name": "Velmar Bench Panel",
                "version": "1.0.0", "main": "index.html", "host": {"app": "PS", "minVersion": "23.0.0"}}
    with open(os.path.join(args.out_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)

    folders = [os.path.join(*(f"{part}{rng.randrange(10)}" for part in ("ui", "assets", "set")[:depth]))
               for depth in (1, 2, 3) for _ in range(12)]
    written = 0
    for i in range(args.files - 1):
        is_text = i < texts - 1
        avg = text_avg if is_text else image_avg
        size = max(1, int(rng.uniform(0.2, 1.8) * avg))
        ext = rng.choice((".js", ".css", ".html", ".json")) if is_text else rng.choice((".png", ".jpg"))
        rel = os.path.join(rng.choice(folders), f"file{i:05d}{ext}")
        path = os.path.join(args.out_dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = text_bytes(rng, size) if is_text else rng.randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        written += size
    print(f"{args.files} files, {written / 1e6:.1f} MB in {args.out_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
