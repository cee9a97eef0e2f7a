#!/usr/bin/env python3
"""Checks the real program's window from outside, in Xvfb, acting as macOS in a sandbox.

    check_desktop.py --program PATH --out DIR

Two runs against a loopback HTTPS server of its own:
  1. The package answers 503 with a 250-character reason phrase made of markup. Install is
     pressed; the window must keep its place and size, carry the program's name as its title,
     and show the markup as text (no red pixels on screen).
  2. PS.json already holds the plug-in. "Uninstall" is double-clicked with the mouse; the plug-in
     must end uninstalled, with exactly one uninstall and no request for the package.
Screenshots and the program's diagnostics go to OUT. Exits non-zero on any failure.
"""
import argparse
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from drive_installer import Failure, free_display, log, start_xvfb, wait_for, xdotool  # noqa: E402
from package_server import make_certificate  # noqa: E402

MANIFEST_PATH = "/apps/psx/77ee3966_PS.json"
MARKUP = '<h1><font color="#ff0000">RED</font></h1><img src="x.png">'
REASON = (MARKUP + " Service Unavailable: /Users/someone/Library/Application Support/Adobe/UXP/"
          "Plugins/External/com.velmar.ps_1.2.0 ")
REASON = (REASON * 3)[:250]
ENTRY = {"hostMinVersion": "23.0.0", "name": "Velmar", "path": "$localPlugins/External/com.velmar.ps_1.2.0",
         "pluginId": "com.velmar.ps", "status": "enabled", "type": "uxp", "versionString": "1.2.0"}
SCREEN = (1024, 768)


class Server:
    def __init__(self, workdir):
        self.requests = []
        crt, key = make_certificate(workdir)
        self.ca_file = crt
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                owner.requests.append(self.path)
                if self.path == MANIFEST_PATH:
                    body = json.dumps({"hostMinVersion": "23.0.0", "name": "Velmar", "pluginId": "com.velmar.ps",
                                       "versionString": "1.2.0", "url": owner.base + "/velmar.ccx"}).encode()
                    self.send_response(200, "OK")
                    self.send_header("Content-Type", "application/json")
                else:
                    body = b"unavailable"
                    self.send_response(503, REASON)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def package_requests(self):
        return [p for p in self.requests if p != MANIFEST_PATH]


def geometry(env, window):
    """The window's inner area on screen as (x, y, width, height)."""
    out = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return (values["Absolute upper-left X"], values["Absolute upper-left Y"], values["Width"], values["Height"])


def screenshot(env, path):
    subprocess.run(["import", "-window", "root", path], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log(f"screenshot: {path}")


def red_pixels(path):
    out = subprocess.run(["convert", path, "-fuzz", "35%", "-fill", "black", "+opaque", "#ff0000",
                          "-fill", "white", "-opaque", "#ff0000", "-format", "%[fx:round(mean*w*h)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return int(float(out.strip()))


def button_centre(path, box):
    """The middle of the accent button, found down the window's middle column."""
    x, y, w, h = box
    out = subprocess.run(["convert", path, "-crop", f"1x{h}+{x + w // 2}+{y}", "+repage", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines()[1:]:
        pos, rest = line.split(":", 1)
        row = int(pos.split(",")[1])
        rgb = rest.split("(")[1].split(")")[0].split(",")
        r, g, b = (float(v) for v in rgb[:3])
        if b > 120 and b > r + 60:
            rows.append(row)
    if not rows:
        raise Failure("no accent button on screen")
    # The button is the last accent run (the icon above it is blue too).
    end = rows[-1]
    start = end
    while start - 1 in rows:
        start -= 1
    return x + w // 2, y + (start + end) // 2


class Program:
    def __init__(self, args, out, name, registry, server, display):
        self.dir = os.path.join(out, name)
        home = os.path.join(self.dir, "home")
        tmp = os.path.join(self.dir, "tmp")
        os.makedirs(tmp)
        self.ps_json = os.path.join(home, "Library", "Application Support", "Adobe", "UXP", "PluginsInfo", "v1",
                                    "PS.json")
        os.makedirs(os.path.dirname(self.ps_json))
        with open(self.ps_json, "w") as f:
            json.dump({"plugins": registry}, f)
        self.env = dict(os.environ)
        self.env.update({"HOME": home, "TMPDIR": tmp, "VELMAR_HOST_OS": "macos", "DISPLAY": display,
                         "VELMAR_MANIFEST_URL": server.base + MANIFEST_PATH, "VELMAR_CA_FILE": server.ca_file,
                         "QT_QPA_PLATFORM": "xcb"})
        self.env.pop("QT_SCALE_FACTOR", None)
        self.log_path = os.path.join(self.dir, "program.log")
        self.proc = subprocess.Popen([args.program], env=self.env, stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT)
        self.window = wait_for(lambda: xdotool(self.env, "search", "--onlyvisible", "--pid", str(self.proc.pid))
                               .split("\n")[0], 30, "the window")
        wait_for(lambda: "startup finished" in self.text(), 30, "start-up")
        # A press right after the button appeared counts as part of a double-click: wait past it.
        time.sleep(1.0)

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def registry(self):
        with open(self.ps_json) as f:
            return json.load(f)["plugins"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


def run(args):
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    server = Server(out)
    display = free_display()
    xvfb = start_xvfb(display)
    problems = []
    try:
        # 1. A long error made of markup.
        p = Program(args, out, "long-error", [], server, display)
        try:
            title = xdotool(p.env, "getwindowname", p.window)
            before = geometry(p.env, p.window)
            log(f"title {title!r}, window {before}")
            if title != "Velmar Assistant":
                problems.append(f"the title bar reads {title!r}")
            centred = ((SCREEN[0] - 400) // 2, (SCREEN[1] - 600) // 2, 400, 600)
            if before != centred:
                problems.append(f"the window is at {before}, expected {centred}")
            xdotool(p.env, "key", "--window", p.window, "space")
            wait_for(lambda: "install finished with an error" in p.text(), 30, "the failed install")
            time.sleep(0.8)
            after = geometry(p.env, p.window)
            shot = os.path.join(out, "long-error.png")
            screenshot(p.env, shot)
            log(f"after the error: window {after}, red pixels {red_pixels(shot)}")
            if after != before:
                problems.append(f"the window moved or grew: {before} -> {after}")
            if red_pixels(shot):
                problems.append("red pixels on screen: the reason phrase was drawn as markup")
        finally:
            p.stop()

        # 2. A double-click on "Uninstall".
        requests_before = len(server.package_requests())
        p = Program(args, out, "double-click", [ENTRY], server, display)
        try:
            shot = os.path.join(out, "uninstall-before.png")
            screenshot(p.env, shot)
            x, y = button_centre(shot, geometry(p.env, p.window))
            xdotool(p.env, "mousemove", "--sync", str(x), str(y))
            xdotool(p.env, "click", "--repeat", "2", "--delay", "80", "1")
            wait_for(lambda: "uninstall finished" in p.text(), 30, "the uninstall")
            time.sleep(1.5)
            screenshot(p.env, os.path.join(out, "uninstall-after.png"))
            uninstalls = p.text().count("uninstall finished")
            downloads = len(server.package_requests()) - requests_before
            log(f"double-click at ({x}, {y}): {uninstalls} uninstall(s), {downloads} package request(s), "
                f"PS.json {p.registry()}")
            if uninstalls != 1:
                problems.append(f"{uninstalls} uninstalls, expected 1")
            if downloads or "Downloading package file" in p.text():
                problems.append("the double-click started a download")
            if any(e.get("pluginId") == ENTRY["pluginId"] for e in p.registry()):
                problems.append("the plug-in is still registered")
        finally:
            p.stop()
    finally:
        xvfb.terminate()
        server.httpd.shutdown()
    for problem in problems:
        log("FAIL: " + problem)
    log("desktop check: " + ("failed" if problems else "all good"))
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    try:
        return run(args)
    except Failure as e:
        log(f"FAIL: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
