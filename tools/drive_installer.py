#!/usr/bin/env python3
"""Runs the installer end to end in a sandbox, acting as macOS, against the local package server.

    drive_installer.py --program PATH --out DIR [--interactive] [--check]
                       [--plugin DIR [--package FILE]]
                       [--wine PREFIX [--winepath PATHS] [--runner LIST]]

Without --interactive it needs no display of its own: it starts Xvfb, presses Install with the
keyboard, waits until the plug-in is registered, presses Uninstall, waits until the entry is gone,
and keeps a screenshot of each screen in OUT. With --check it also asserts what must hold
(unpacked files equal the sample plug-in's, one new entry at the end of PS.json, another plug-in's
entry untouched, the temporary package gone, files kept after Uninstall) and exits non-zero on any
failure. HOME and TMPDIR point into OUT/sandbox: the user's real folders are never touched.
--plugin installs another plug-in folder than the sample; --package serves a package of it made
by another ZIP writer, and --check compares what is unpacked with the folder.

--wine runs a Windows build of the program under Wine in PREFIX as Windows itself (no acting-as):
its folders are Wine's user's %APPDATA%, %LOCALAPPDATA% and %TEMP%, it trusts the server's CA
through VELMAR_CA_FILE, and it runs on the X server of DISPLAY when one is set. --winepath names
the folders of the DLLs it needs (Windows paths, ;-separated); --runner (a ;-list) runs Wine as
another user, the prefix's owner.
"""
import argparse
import filecmp
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SAMPLE = os.path.join(ROOT, "examples", "sample-plugin")

# Another plug-in's entry, with a member we don't know, placed in PS.json beforehand: it must
# come out of install and uninstall byte for byte.
OTHER_ENTRY = ('{"hostMinVersion":"22.0.0","name":"Other Tool","path":"$localPlugins/External/other_2.0",'
               '"pluginId":"other.tool","status":"disabled","type":"uxp","versionString":"2.0",'
               '"installedBy":"host"}')
SEED = '{"plugins":[' + OTHER_ENTRY + '],"schemaHint":1}'


class Failure(Exception):
    pass


def log(msg):
    print(msg, flush=True)


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


def start_server(workdir, plugin=SAMPLE, package=None, name=None):
    command = [sys.executable, os.path.join(HERE, "package_server.py"), "--plugin", plugin, "--workdir", workdir,
               "--sign"]
    if package:
        command += ["--package", os.path.abspath(package)]
    if name:
        command += ["--name", name]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    info = {}
    for line in proc.stdout:
        line = line.strip()
        if line == "READY":
            break
        if "=" in line:
            k, v = line.split("=", 1)
            info[k] = v
    if "PORT" not in info:
        proc.kill()
        raise Failure("the package server did not start")
    return proc, info


WINE = "/usr/lib/wine/wine64"


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def wine_user_folder(prefix):
    users = os.path.join(prefix, "drive_c", "users")
    names = [n for n in os.listdir(users) if n != "Public"] if os.path.isdir(users) else []
    if len(names) != 1:
        raise Failure(f"expected one user in {users}, found {names}")
    return os.path.join(users, names[0])


def forget_stale_locks(prefix):
    """Removes the single-copy lock that a killed copy left in Wine's temporary folder: a new
    wineserver hands out the same small process ids again, so the lock could name the new copy."""
    users = os.path.join(prefix, "drive_c", "users")
    for user in os.listdir(users) if os.path.isdir(users) else []:
        temp = os.path.join(users, user, "Temp")
        for name in os.listdir(temp) if os.path.isdir(temp) else []:
            if name.startswith("velmar-assistant-") and name.endswith(".lock"):
                os.remove(os.path.join(temp, name))


def start_xvfb(display):
    proc = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sock = f"/tmp/.X11-unix/X{display.lstrip(':')}"
    wait_for(lambda: os.path.exists(sock) or proc.poll() is not None, 10, "Xvfb")
    if proc.poll() is not None:
        raise Failure("Xvfb did not start")
    return proc


def free_display():
    for n in range(90, 200):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return f":{n}"
    raise Failure("no free X display number")


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True).stdout.strip()


def screenshot(env, path):
    subprocess.run(["import", "-window", "root", path], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log(f"screenshot: {path}")


def seed_registry(uxp, wine=None):
    """Writes PS.json below the UXP folder with another plug-in's entry (SEED) and returns its
    path. Under Wine the program runs as the prefix's owner, who must be able to replace it."""
    ps_json = os.path.join(uxp, "PluginsInfo", "v1", "PS.json")
    os.makedirs(os.path.dirname(ps_json))
    with open(ps_json, "w", encoding="utf-8") as f:
        f.write(SEED)
    if wine:
        owner = os.stat(wine)
        for top, _, files in os.walk(uxp):
            for n in [top] + [os.path.join(top, f) for f in files]:
                os.chown(n, owner.st_uid, owner.st_gid)
    return ps_json


def read_registry(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def entries(raw):
    return json.loads(raw.decode("utf-8"))["plugins"] if raw else []


def press(env, window, key):
    xdotool(env, "windowactivate", "--sync", window)
    xdotool(env, "windowfocus", "--sync", window)
    xdotool(env, "key", "--window", window, key)


def compare_trees(expected, actual):
    cmp = filecmp.dircmp(expected, actual)
    problems = []

    def walk(c, rel):
        for n in c.left_only:
            problems.append(f"missing {os.path.join(rel, n)}")
        for n in c.right_only:
            problems.append(f"unexpected {os.path.join(rel, n)}")
        _, mismatch, errors = filecmp.cmpfiles(c.left, c.right, c.common_files, shallow=False)
        problems.extend(f"differs {os.path.join(rel, n)}" for n in mismatch + errors)
        for n, sub in c.subdirs.items():
            walk(sub, os.path.join(rel, n))

    walk(cmp, "")
    return problems


def run(args):
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    sandbox = os.path.join(out, "sandbox")
    os.makedirs(sandbox)
    if args.wine:
        # Wine's user: what a Windows user has, emptied of an earlier run's plug-in and log.
        home = wine_user_folder(args.wine)
        tmp = os.path.join(home, "Temp")
        uxp = os.path.join(home, "AppData", "Roaming", "Adobe", "UXP")
        log_file = os.path.join(home, "AppData", "Local", "Velmar Assistant", "Logs",
                                "Velmar Assistant.log")
        shutil.rmtree(uxp, ignore_errors=True)
        shutil.rmtree(os.path.dirname(os.path.dirname(log_file)), ignore_errors=True)
        # No copy runs in the prefix now (scripts/windows starts each step on a quiet prefix).
        forget_stale_locks(args.wine)
    else:
        home = os.path.join(sandbox, "home")
        tmp = os.path.join(sandbox, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        uxp = os.path.join(home, "Library", "Application Support", "Adobe", "UXP")
        log_file = os.path.join(home, "Library", "Logs", "Velmar Assistant", "Velmar Assistant.log")
    ps_json = seed_registry(uxp, args.wine)
    before = read_registry(ps_json)

    procs = []
    try:
        server, info = start_server(os.path.join(sandbox, "server"), args.plugin, args.package)
        procs.append(server)
        with open(os.path.join(sandbox, "server", "public", "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        log(f"package server: port {info['PORT']}, manifest {info['MANIFEST_URL']}")

        env = dict(os.environ)
        env.pop("QT_SCALE_FACTOR", None)
        if args.wine:
            env.pop("QT_QPA_PLATFORM", None)
            env.update({"WINEPREFIX": args.wine, "WINEDEBUG": "-all", "WINEPATH": args.winepath,
                        "VELMAR_MANIFEST_URL": info["MANIFEST_URL"],
                        "VELMAR_CA_FILE": winpath(info["CA_FILE"]),
                        "VELMAR_RELEASE_PUBLIC_KEY": info["PUBLIC_KEY"]})
            runner = [part for part in args.runner.split(";") if part]
            passed = [f"{k}={v}" for k, v in env.items() if k.startswith(("WINE", "VELMAR_", "DISPLAY"))]
            command = runner + ["env", *passed, WINE, winpath(args.program)]
        else:
            env.update({"HOME": home, "TMPDIR": tmp, "VELMAR_HOST_OS": "macos",
                        "VELMAR_MANIFEST_URL": info["MANIFEST_URL"], "VELMAR_CA_FILE": info["CA_FILE"],
                        "VELMAR_RELEASE_PUBLIC_KEY": info["PUBLIC_KEY"], "QT_QPA_PLATFORM": "xcb"})
            command = [args.program]
        if args.interactive:
            log("starting the installer; close its window to end the demo")
            subprocess.run(command, env=env)
            log(f"PS.json now:\n{(read_registry(ps_json) or b'').decode()}")
            return 0

        if not (args.wine and env.get("DISPLAY")):
            env["DISPLAY"] = free_display()
            procs.append(start_xvfb(env["DISPLAY"]))
        program_log = open(os.path.join(out, "program.log"), "w")
        program = subprocess.Popen(command, env=env, stdout=program_log, stderr=subprocess.STDOUT)
        procs.append(program)

        if args.wine:
            # Wine's windows carry the loader's process id, not ours: found by their title.
            window = wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--name",
                                              "^Velmar Assistant$").split("\n")[0], 60,
                              "the installer's window")
        else:
            window = wait_for(lambda: xdotool(env, "search", "--onlyvisible", "--pid",
                                              str(program.pid)).split("\n")[0], 30,
                              "the installer's window")
        # A developer build prints its steps; under Wine the log file holds the same lines.
        def progress():
            text = open(os.path.join(out, "program.log"), errors="replace").read()
            if args.wine and os.path.exists(log_file):
                text += open(log_file, encoding="utf-8", errors="replace").read()
            return text
        plugin_id, version = manifest["pluginId"], manifest["versionString"]
        target = os.path.join(uxp, "Plugins", "External", f"{plugin_id}_{version}")
        package = os.path.join(tmp, "velmar.ccx")

        # The manifest is fetched before the button exists; give start-up a moment to finish. The
        # program ignores a press within the double-click interval (400 ms by default) after the
        # button changed its role, so each press waits a full second after the change.
        wait_for(lambda: "startup finished" in progress(), 60,
                 "start-up to finish")
        time.sleep(1.0)
        screenshot(env, os.path.join(out, "1-install.png"))

        press(env, window, "space")
        wait_for(lambda: any(e.get("pluginId") == plugin_id for e in entries(read_registry(ps_json))), 60,
                 "the plug-in's entry in PS.json")
        wait_for(lambda: "install finished" in progress(), 30,
                 "the install to finish")
        time.sleep(1.0)
        screenshot(env, os.path.join(out, "2-installed.png"))
        installed = read_registry(ps_json)

        press(env, window, "space")
        wait_for(lambda: not any(e.get("pluginId") == plugin_id for e in entries(read_registry(ps_json))), 60,
                 "the entry to leave PS.json")
        wait_for(lambda: "uninstall finished" in progress(), 30,
                 "the uninstall to finish")
        time.sleep(0.5)
        screenshot(env, os.path.join(out, "3-uninstalled.png"))
        after = read_registry(ps_json)

        log(f"plug-in unpacked into: {target}")
        for root, _, files in os.walk(target):
            for n in sorted(files):
                log("  " + os.path.relpath(os.path.join(root, n), target))
        log(f"PS.json before:    {before.decode()}")
        log(f"PS.json installed: {installed.decode()}")
        log(f"PS.json after:     {after.decode()}")

        problems = []
        if args.check:
            problems += [f"unpacked files: {p}" for p in compare_trees(args.plugin, target)]
            got = entries(installed)
            if len(got) != 2:
                problems.append(f"PS.json holds {len(got)} entries after install, expected 2")
            else:
                separator = "\\" if args.wine else "/"
                want = {"hostMinVersion": manifest["hostMinVersion"], "name": manifest["name"],
                        "path": separator.join(["$localPlugins", "External", f"{plugin_id}_{version}"]),
                        "pluginId": plugin_id,
                        "status": "enabled", "type": "uxp", "versionString": version}
                if got[1] != want or list(got[1].keys()) != list(want.keys()):
                    problems.append(f"new entry is {got[1]}, expected {want}")
            if OTHER_ENTRY.encode() not in installed:
                problems.append("the other plug-in's entry changed during install")
            if after != before:
                problems.append(f"PS.json after uninstall differs from before: {after!r}")
            if os.path.exists(package):
                problems.append("the temporary package is still there")
            if not os.path.isdir(target) or compare_trees(args.plugin, target):
                problems.append("the unpacked files did not stay after Uninstall")
            # The run's log, where the system keeps a program's logs, with its start, steps and
            # writes.
            text = open(log_file, encoding="utf-8").read() if os.path.exists(log_file) else ""
            system = "Windows" if args.wine else "macOS"
            for needed in ("INFO [main] Velmar Assistant ", f"INFO [main] Acting as: {system}",
                           "INFO [network] GET ", "SHA-256 expected", "INFO [plugin] Wrote ",
                           "install finished", "uninstall finished"):
                if needed not in text:
                    problems.append(f"the log {log_file} lacks {needed!r}")
        for p in problems:
            log("FAIL: " + p)
        log("end-to-end run: " + ("failed" if problems else "all good"))
        return 1 if problems else 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--interactive", action="store_true")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--plugin", default=SAMPLE, help="the plug-in folder (default: the sample)")
    ap.add_argument("--package", help="a package of --plugin made by another ZIP writer")
    ap.add_argument("--wine", help="the Wine prefix to run a Windows build in")
    ap.add_argument("--winepath", default="", help="folders of the DLLs it needs, for WINEPATH")
    ap.add_argument("--runner", default="", help="a ;-list that runs Wine as another user")
    args = ap.parse_args()
    try:
        return run(args)
    except Failure as e:
        log(f"FAIL: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
