#!/usr/bin/env python3
"""Packs a UXP plug-in folder into a .ccx package and writes the release manifest for it.

    pack_plugin.py PLUGIN_DIR OUT_DIR --url-base https://127.0.0.1:PORT [--sign KEY.pem]

writes OUT_DIR/<id>_<version>.ccx and OUT_DIR/manifest.json (hostMinVersion, name, pluginId,
versionString, url, sha256, and with --sign the release's Ed25519 "signature"). The signature
is made by `openssl pkeyutl` with the maker's private key; the key never leaves that file.
"""
import argparse
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import zipfile


def signed_bytes(plugin_id, version, digest):
    """What a release signature covers: LF line ends, no final LF."""
    return "\n".join(["velmar-release-v1", plugin_id, version, digest.lower()]).encode("utf-8")


def sign(key_file, message):
    """The base64 Ed25519 signature of message by the private key in key_file (PEM)."""
    # Ed25519 signs in one pass, which openssl only does from a file it can size.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "release.txt")
        with open(path, "wb") as f:
            f.write(message)
        raw = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key_file, "-rawin", "-in", path],
                             check=True, capture_output=True).stdout
    if len(raw) != 64:
        raise SystemExit(f"{key_file} is not an Ed25519 private key")
    return base64.b64encode(raw).decode("ascii")


def public_key(key_file):
    """The raw 32-byte public key of a PEM Ed25519 key, base64: what the program is built with."""
    der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return base64.b64encode(der[-32:]).decode("ascii")


def pack(plugin_dir, ccx_path):
    # Fixed timestamps and sorted names keep the package byte-for-byte reproducible.
    with zipfile.ZipFile(ccx_path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for root, dirs, files in os.walk(plugin_dir):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(root, name)
                rel = os.path.relpath(full, plugin_dir).replace(os.sep, "/")
                info = zipfile.ZipInfo(rel, date_time=(2026, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                info.create_system = 3
                with open(full, "rb") as f:
                    zf.writestr(info, f.read())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("plugin_dir")
    ap.add_argument("out_dir")
    ap.add_argument("--url-base", required=True, help="scheme://host:port the package is served from")
    ap.add_argument("--sign", metavar="KEY.pem", help="sign the release with this Ed25519 private key")
    args = ap.parse_args()

    with open(os.path.join(args.plugin_dir, "manifest.json"), encoding="utf-8") as f:
        uxp = json.load(f)
    plugin_id, version = uxp["id"], uxp["version"]
    os.makedirs(args.out_dir, exist_ok=True)
    ccx_name = f"{plugin_id}_{version}.ccx"
    ccx_path = os.path.join(args.out_dir, ccx_name)
    pack(args.plugin_dir, ccx_path)
    with open(ccx_path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()

    manifest = {
        "hostMinVersion": uxp["host"]["minVersion"],
        "name": uxp["name"],
        "pluginId": plugin_id,
        "versionString": version,
        "url": f"{args.url_base.rstrip('/')}/packages/{ccx_name}",
        "sha256": digest,
    }
    if args.sign:
        manifest["signature"] = sign(args.sign, signed_bytes(plugin_id, version, digest))
    with open(os.path.join(args.out_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False)
    print(ccx_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
