#!/usr/bin/env python3
"""Runs the command line end to end against the local package server over HTTPS.

    drive_commandline.py --program PATH --out DIR [--wine PREFIX [--winepath PATHS] [--runner LIST]]

--status --offline, --install, --status, --install again, --uninstall and --status --offline,
each checked for its exit code, its standard output and PS.json afterwards. Without --wine it
acts as macOS in OUT/sandbox (run it as a user: the program refuses commands as root); with --wine
it runs a Windows build under Wine as Windows itself, in Wine's user's folders, with no display.
Prints "command line: ok" or each failure, and exits non-zero on any.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import drive_installer as di  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--wine")
    ap.add_argument("--winepath", default="")
    ap.add_argument("--runner", default="")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    sandbox = os.path.join(out, "sandbox")
    os.makedirs(sandbox)

    if args.wine:
        home = di.wine_user_folder(args.wine)
        uxp = os.path.join(home, "AppData", "Roaming", "Adobe", "UXP")
        shutil.rmtree(uxp, ignore_errors=True)
        di.forget_stale_locks(args.wine)
    else:
        home = os.path.join(sandbox, "home")
        os.makedirs(os.path.join(sandbox, "tmp"))
        uxp = os.path.join(home, "Library", "Application Support", "Adobe", "UXP")
    ps_json = di.seed_registry(uxp, args.wine)
    before = di.read_registry(ps_json)

    server, info = di.start_server(os.path.join(sandbox, "server"))
    problems = []
    try:
        with open(os.path.join(sandbox, "server", "public", "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        plugin_id, version = manifest["pluginId"], manifest["versionString"]
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG")}
        settings = {"VELMAR_MANIFEST_URL": info["MANIFEST_URL"], "VELMAR_PLUGIN_ID": plugin_id,
                    "VELMAR_RELEASE_PUBLIC_KEY": info["PUBLIC_KEY"]}
        if args.wine:
            settings["VELMAR_CA_FILE"] = di.winpath(info["CA_FILE"])
            env.update({"WINEPREFIX": args.wine, "WINEDEBUG": "-all", "WINEPATH": args.winepath})
            runner = [part for part in args.runner.split(";") if part]
            passed = [f"{k}={v}" for k, v in {**env, **settings}.items() if k.startswith(("WINE", "VELMAR_"))]
            prefix = runner + ["env", *passed, di.WINE, di.winpath(args.program)]
        else:
            settings.update({"VELMAR_CA_FILE": info["CA_FILE"], "VELMAR_HOST_OS": "macos",
                             "HOME": home, "TMPDIR": os.path.join(sandbox, "tmp")})
            env.update(settings)
            prefix = [args.program]

        def step(arguments, code, stdout, registry):
            result = subprocess.run(prefix + arguments, env=env, capture_output=True, text=True,
                                    timeout=300)
            label = " ".join(arguments)
            di.log(f"{label}: exit {result.returncode}: {result.stdout.strip()!r}")
            with open(os.path.join(out, "stderr.log"), "a", encoding="utf-8") as log:
                log.write(f"== {label} (exit {result.returncode})\n{result.stderr}\n")
            if result.returncode != code:
                problems.append(f"{label}: exit {result.returncode}, expected {code}; "
                                f"stderr: {result.stderr.strip()}")
            if result.stdout != stdout:
                problems.append(f"{label}: printed {result.stdout!r}, expected {stdout!r}")
            now = di.read_registry(ps_json)
            if not registry(now):
                problems.append(f"{label}: PS.json is {now!r}")

        def registered(data):
            return [e for e in di.entries(data) if e.get("pluginId") == plugin_id]

        def unchanged(data):
            return data == before

        step(["--status", "--offline"], 11, "registered: none\navailable: unknown (--offline)\n",
             unchanged)
        step(["--install"], 0, f"Installed {version}\n",
             lambda data: [e.get("versionString") for e in registered(data)] == [version]
             and di.OTHER_ENTRY.encode() in data)
        step(["--status"], 0, f"registered: {version}\navailable: {version}\n",
             lambda data: len(registered(data)) == 1)
        step(["--install"], 0, f"Nothing to do: {version} is registered\n",
             lambda data: len(registered(data)) == 1)
        step(["--uninstall"], 0, "Uninstalled\n", unchanged)
        step(["--status", "--offline"], 11, "registered: none\navailable: unknown (--offline)\n",
             unchanged)
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(5)
    for p in problems:
        di.log("FAIL: " + p)
    di.log("command line: " + ("failed" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
