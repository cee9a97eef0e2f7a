#!/usr/bin/env python3
"""An HTTPS server for test programs that cannot serve TLS themselves (Windows programs under
Wine: Wine's Schannel makes no handshake as a server), scripted over a plain control port.

    remote_test_server.py --cert PEM --key PEM

Prints "READY <https port> <control port>" once both listen on 127.0.0.1, then serves until
killed (or until its standard input closes, so it never outlives the pass that started it).

Control (plain HTTP, JSON bodies):
    POST /route   {"path": "/m.json", "status": 200, "reason": "OK" (optional),
                   "headers": [["Content-Type", "application/json"]], "body": "<base64>"}
    GET  /count?path=/m.json   -> {"count": N}  requests served for that path so far
    POST /reset   forgets every route and count

The HTTPS port answers GET for a scripted path with its status line, headers, Content-Length and
body, and 404 for anything else; every request is counted by its path.
"""
import argparse
import base64
import json
import os
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ROUTES = {}
COUNTS = {}


class Served(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        with LOCK:
            COUNTS[path] = COUNTS.get(path, 0) + 1
            route = ROUTES.get(path)
        if route is None:
            route = {"status": 404, "headers": [], "body": b"not found"}
        self.send_response(route["status"], route.get("reason"))
        for name, value in route["headers"]:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(route["body"])))
        self.end_headers()
        self.wfile.write(route["body"])


class Control(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, payload):
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        if parts.path != "/count":
            return self.reply(404, {"error": "unknown"})
        path = urllib.parse.parse_qs(parts.query).get("path", [""])[0]
        with LOCK:
            count = COUNTS.get(path, 0)
        self.reply(200, {"count": count})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/reset":
            with LOCK:
                ROUTES.clear()
                COUNTS.clear()
            return self.reply(200, {})
        if self.path == "/route":
            route = {"status": int(data["status"]), "reason": data.get("reason"),
                     "headers": [tuple(pair) for pair in data.get("headers", [])],
                     "body": base64.b64decode(data.get("body", ""))}
            with LOCK:
                ROUTES[data["path"]] = route
            return self.reply(200, {})
        self.reply(404, {"error": "unknown"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    served = ThreadingHTTPServer(("127.0.0.1", 0), Served)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    served.socket = context.wrap_socket(served.socket, server_side=True)
    control = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    for server in (served, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"READY {served.server_address[1]} {control.server_address[1]}", flush=True)
    # Ends with whoever started it.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
