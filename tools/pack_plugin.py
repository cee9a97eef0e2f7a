#!/usr/bin/env python3
"""Packs a UXP plug-in folder into a .ccx package and writes the release manifest for it.

    pack_plugin.py PLUGIN_DIR OUT_DIR --url-base https://127.0.0.1:PORT

writes OUT_DIR/<id>_<version>.ccx and OUT_DIR/manifest.json (hostMinVersion, name, pluginId,
versionString, url, sha256).
"""
import argparse
import hashlib
import json
import os
import sys
import zipfile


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
    with open(os.path.join(args.out_dir, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False)
    print(ccx_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
