#!/usr/bin/env python3
"""A local package server for trying the installer: loopback only.

    package_server.py --plugin DIR --workdir DIR [--package FILE] [--http] [--port N] [--rate MB/S]
                      [--name HOST]

Packs the plug-in, serves its release manifest at /apps/psx/77ee3966_PS.json and the package at
/packages/<id>_<version>.ccx. HTTPS by default, with a certificate it generates for 127.0.0.1 and
localhost (the CA file is printed; give it to the program as VELMAR_CA_FILE). --http serves plain
HTTP, which only developer builds accept, and only on loopback. The chosen port and the URLs are
printed as KEY=VALUE lines, then "READY". --package serves FILE (a package made by another ZIP
writer) in place of the one packed here, with the manifest's sha256 made to match. --rate sends
every body at that many MB (10^6 bytes) per second, in pieces of one TLS record, as a real network
would trickle it in; without it bodies go as fast as the loopback takes them. Responses carry a
strong ETag, Last-Modified and Accept-Ranges, and a "Range: bytes=N-" whose If-Range (if any) names
either is answered with 206. --drop-at P closes the connection of the first package response
after P % of its body, as a dropping network would. Each response's bytes served go to stderr.
--name HOST puts HOST in the addresses and the certificate in place of 127.0.0.1, for a proxy in
front of the server that resolves HOST to 127.0.0.1 (Qt sends no loopback address through a
proxy); the server itself still listens on 127.0.0.1 only.
"""
import argparse
import email.utils
import hashlib
import json
import shutil
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST_PATH = "/apps/psx/77ee3966_PS.json"


def make_certificate(workdir, name=None):
    key = os.path.join(workdir, "server.key")
    crt = os.path.join(workdir, "server.crt")
    if not (os.path.exists(key) and os.path.exists(crt)):
        names = f"DNS:{name}" if name else "IP:127.0.0.1,DNS:localhost"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
             "-days", "30", "-subj", f"/CN={name or '127.0.0.1'}", "-keyout", key, "-out", crt,
             "-addext", f"subjectAltName={names}",
             "-addext", "basicConstraints=critical,CA:TRUE"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return crt, key


# One TLS record's worth of plain text: the pieces a paced body is sent in.
PACED_PIECE = 16 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    routes = {}
    rate = None  # bytes per second, or None for as fast as possible
    drop_at = None  # percent of the first package body after which the connection closes
    lock = threading.Lock()
    served_total = 0

    def validators(self, file_path):
        stat = os.stat(file_path)
        etag = '"%x-%x"' % (stat.st_size, stat.st_mtime_ns)
        return etag, email.utils.formatdate(stat.st_mtime, usegmt=True)

    def do_GET(self):  # noqa: N802 (http.server's naming)
        path = self.path.split("?", 1)[0]
        entry = self.routes.get(path)
        if entry is None:
            self.send_error(404, "Not Found")
            return
        file_path, content_type = entry
        size = os.path.getsize(file_path)
        etag, last_modified = self.validators(file_path)
        start = 0
        wanted = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if wanted.startswith("bytes=") and wanted.endswith("-") and wanted[6:-1].isdigit() \
                and if_range in (None, etag, last_modified):
            start = int(wanted[6:-1])
            if start >= size:
                self.send_response(416, "Range Not Satisfiable")
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206, "Partial Content")
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        else:
            self.send_response(200, "OK")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(size - start))
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", last_modified)
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        stop = size
        with self.lock:
            if self.drop_at is not None and path.startswith("/packages/"):
                stop = max(start, size * self.drop_at // 100)
                Handler.drop_at = None
        piece = PACED_PIECE if self.rate else 64 * 1024
        begin = time.monotonic()
        sent = 0
        try:
            with open(file_path, "rb") as f:
                f.seek(start)
                while start + sent < stop:
                    chunk = f.read(min(piece, stop - start - sent))
                    if not chunk:
                        break
                    if self.rate:
                        # On a schedule from the start, so a late piece does not slow the rest down.
                        delay = begin + sent / self.rate - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
                    self.wfile.write(chunk)
                    sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client went
        finally:
            with self.lock:
                Handler.served_total += sent
                total = Handler.served_total
            sys.stderr.write(f"package_server: served {path} bytes {start}+{sent} of {size} "
                             f"(all responses: {total})\n")
        if stop < size:
            self.close_connection = True

    def log_message(self, fmt, *args):
        sys.stderr.write("package_server: " + (fmt % args) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--plugin", required=True, help="the plug-in folder to pack and serve")
    ap.add_argument("--workdir", required=True, help="where the package, manifest and certificate go")
    ap.add_argument("--http", action="store_true", help="plain HTTP instead of HTTPS")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--rate", type=float, help="send bodies at this many MB per second")
    ap.add_argument("--drop-at", type=int, metavar="PERCENT",
                    help="close the first package response after this percentage of its body")
    ap.add_argument("--package", help="serve this package instead of the one packed from --plugin")
    ap.add_argument("--name", help="the host name in the addresses and the certificate")
    ap.add_argument("--sign", action="store_true",
                    help="sign the release with a key made for this work folder; prints PUBLIC_KEY")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    if args.rate is not None:
        if args.rate <= 0:
            ap.error("--rate must be positive")
        Handler.rate = args.rate * 1_000_000
    if args.drop_at is not None:
        if not 0 <= args.drop_at < 100:
            ap.error("--drop-at must be from 0 to 99")
        Handler.drop_at = args.drop_at

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    scheme = "http" if args.http else "https"
    base = f"{scheme}://{args.name or '127.0.0.1'}:{port}"

    pub = os.path.join(args.workdir, "public")
    sys.path.insert(0, HERE)
    import pack_plugin
    key = None
    if args.sign:
        # A throwaway key of this sandbox, never a maker's real one.
        key = os.path.join(args.workdir, "release-key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                       capture_output=True)
        print(f"PUBLIC_KEY={pack_plugin.public_key(key)}")
    ccx = subprocess.run([sys.executable, os.path.join(HERE, "pack_plugin.py"), args.plugin, pub,
                          "--url-base", base] + (["--sign", key] if key else []),
                         check=True, capture_output=True, text=True).stdout.strip()
    if args.package:
        shutil.copyfile(args.package, ccx)
        manifest_path = os.path.join(pub, "manifest.json")
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        with open(ccx, "rb") as f:
            manifest["sha256"] = hashlib.sha256(f.read()).hexdigest()
        if key:
            manifest["signature"] = pack_plugin.sign(key, pack_plugin.signed_bytes(
                manifest["pluginId"], manifest["versionString"], manifest["sha256"]))
        with open(manifest_path, "w", encoding="utf-8") as f:
            json.dump(manifest, f)
    Handler.routes = {
        MANIFEST_PATH: (os.path.join(pub, "manifest.json"), "application/json; charset=utf-8"),
        "/packages/" + os.path.basename(ccx): (ccx, "application/octet-stream"),
    }

    if not args.http:
        crt, key = make_certificate(args.workdir, args.name)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        print(f"CA_FILE={crt}")
    print(f"PORT={port}")
    print(f"MANIFEST_URL={base}{MANIFEST_PATH}")
    print(f"PACKAGE={ccx}")
    print("READY", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
