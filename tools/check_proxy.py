#!/usr/bin/env python3
"""Runs the program behind Debian's Squid asking for Basic, with the proxy set where the system
keeps it.

    check_proxy.py --program PATH --out DIR [--wine PREFIX [--winepath PATHS] [--runner LIST]]

The release comes from the local package server (tools/package_server.py) under a name that
only Squid resolves (Qt sends no loopback address through a proxy); both run here, on the Linux
side. Squid runs as the user of --runner, with a configuration of its own in OUT.

With --wine, a Windows build runs under Wine in PREFIX as Windows itself, and the proxy is set
in the prefix's Internet Settings as Windows' own settings keep it: ProxyEnable and ProxyServer,
and the binary Connections\\DefaultConnectionSettings that WinHTTP (and so Qt) reads; Wine 8's
WinHTTP reads only the latter (with the first two alone Qt goes without a proxy). What the
prefix held before is put back at the end. Then:

  1. --status: exit 11, "available: unknown (The proxy 127.0.0.1:PORT asks for a user name and
     password; open the program once and let it remember them.)": the proxy came from the
     Internet Settings and its question reached the program;
  2. the window, on the X server of DISPLAY (or an Xvfb of its own): the proxy's question is
     answered from the keyboard with the user name, the password and Remember, and start-up
     ends; the window is closed;
  3. --install: exit 0, "Installed <version>": the command line used what the window remembered
     in Windows' Credential Manager, and Squid's log shows only Basic credentials of that user.

Without --wine the program runs as itself on Linux acting as macOS in OUT/sandbox, with the
proxy in https_proxy, and only step 1 and an install with the user name and password in the
proxy setting run (tests/proxy covers the window and the store on Linux). Prints "proxy: ok" or
each failure, and exits non-zero on any.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import drive_installer as di  # noqa: E402

ORIGIN = "other.velmar.invalid"
USER, PASSWORD = "alice", "s3cret-Pr0xy"
REALM = "Velmar test proxy"
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CONNECTIONS = INTERNET_SETTINGS + r"\Connections"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_squid(folder, runner):
    """Squid asking for Basic through basic_ncsa_auth; its port."""
    port = free_port()
    os.makedirs(folder, exist_ok=True)
    hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "velmarcheck", PASSWORD],
                            check=True, capture_output=True, text=True).stdout.strip()
    with open(os.path.join(folder, "passwd"), "w") as f:
        f.write(f"{USER}:{hashed}\n")
    with open(os.path.join(folder, "hosts"), "w") as f:
        f.write(f"127.0.0.1 {ORIGIN}\n")
    with open(os.path.join(folder, "squid.conf"), "w") as f:
        f.write(f"""http_port 127.0.0.1:{port}
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
logformat velmar %>Hs %un %ru %{{Proxy-Authorization}}>h
access_log stdio:{folder}/access.log velmar
cache_store_log none
coredump_dir {folder}
cache deny all
cache_mem 8 MB
digest_generation off
pinger_enable off
icp_port 0
htcp_port 0
netdb_filename none
visible_hostname velmar-check-proxy
hosts_file {folder}/hosts
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
auth_param basic program /usr/lib/squid/basic_ncsa_auth {folder}/passwd
auth_param basic realm {REALM}
auth_param basic children 2 startup=1
acl signedIn proxy_auth REQUIRED
http_access allow signedIn
http_access deny all
""")
    if runner:
        owner = runner_user(runner)
        for top, _, files in os.walk(folder):
            for n in [top] + [os.path.join(top, f) for f in files]:
                shutil.chown(n, owner, owner)
    proc = subprocess.Popen(runner + ["/usr/sbin/squid", "-N", "-f", f"{folder}/squid.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def accepts():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return proc.poll() is not None
    di.wait_for(accepts, 20, "Squid to take connections")
    if proc.poll() is not None:
        raise di.Failure(f"Squid did not start; see {folder}/cache.log")
    return proc, port


def runner_user(runner):
    for part in runner:
        if part.startswith("--reuid="):
            return part[len("--reuid="):]
    return None


def squid_log(folder):
    """(status, user, scheme) of each request Squid logged."""
    entries = []
    path = os.path.join(folder, "access.log")
    if os.path.exists(path):
        for line in open(path, encoding="utf-8", errors="replace"):
            fields = line.split(" ")
            if len(fields) >= 4:
                authorization = fields[3].strip().replace("%20", " ")
                entries.append((fields[0], fields[1], authorization.split(" ")[0]))
    return entries


def connection_settings(proxy):
    """Windows' binary DefaultConnectionSettings naming a proxy (as hex for reg add): a version,
    a counter, the flags (direct and proxy), then the proxy, the bypass list and the PAC address,
    each a length and its bytes."""
    def field(text):
        data = text.encode("ascii")
        return len(data).to_bytes(4, "little") + data
    blob = (0x46).to_bytes(4, "little") + (1).to_bytes(4, "little") + (0x3).to_bytes(4, "little")
    blob += field(proxy) + field("<local>") + field("") + bytes(32)
    return blob.hex()


def wine_reg(wine_command, *args):
    return subprocess.run(wine_command + ["reg", *args], capture_output=True, text=True)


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
    runner = [part for part in args.runner.split(";") if part]
    if runner:
        shutil.chown(out, runner_user(runner), runner_user(runner))

    if args.wine:
        home = di.wine_user_folder(args.wine)
        uxp = os.path.join(home, "AppData", "Roaming", "Adobe", "UXP")
        log_file = os.path.join(home, "AppData", "Local", "Velmar Assistant", "Logs",
                                "Velmar Assistant.log")
        shutil.rmtree(uxp, ignore_errors=True)
        di.forget_stale_locks(args.wine)
    else:
        home = os.path.join(sandbox, "home")
        os.makedirs(os.path.join(sandbox, "tmp"))
        uxp = os.path.join(home, "Library", "Application Support", "Adobe", "UXP")
        log_file = os.path.join(home, "Library", "Logs", "Velmar Assistant", "Velmar Assistant.log")
    ps_json = di.seed_registry(uxp, args.wine)

    problems = []
    procs = []
    restore = []
    try:
        server, info = di.start_server(os.path.join(sandbox, "server"), name=ORIGIN)
        procs.append(server)
        with open(os.path.join(sandbox, "server", "public", "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        plugin_id, version = manifest["pluginId"], manifest["versionString"]
        squid_folder = os.path.join(out, "squid")
        squid, port = start_squid(squid_folder, runner)
        procs.append(squid)
        proxy = f"127.0.0.1:{port}"
        di.log(f"Squid (Basic) at {proxy}; the release at {info['MANIFEST_URL']}")

        env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "DISPLAY")}
        settings = {"VELMAR_MANIFEST_URL": info["MANIFEST_URL"], "VELMAR_PLUGIN_ID": plugin_id,
                    "VELMAR_RELEASE_PUBLIC_KEY": info["PUBLIC_KEY"]}
        if args.wine:
            settings["VELMAR_CA_FILE"] = di.winpath(info["CA_FILE"])
            env.update({"WINEPREFIX": args.wine, "WINEDEBUG": "-all", "WINEPATH": args.winepath})
            passed = [f"{k}={v}" for k, v in {**env, **settings}.items()
                      if k.startswith(("WINE", "VELMAR_", "DISPLAY"))]
            wine = runner + ["env", *passed, di.WINE]
            # What the prefix held, put back at the end: other checks share it.
            for key, name in ((INTERNET_SETTINGS, "ProxyEnable"), (INTERNET_SETTINGS, "ProxyServer"),
                              (CONNECTIONS, "DefaultConnectionSettings")):
                held = wine_reg(wine, "query", key, "/v", name)
                restore.append((key, name, held.stdout if held.returncode == 0 else None))
            for key, name, kind, data in (
                    (INTERNET_SETTINGS, "ProxyEnable", "REG_DWORD", "1"),
                    (INTERNET_SETTINGS, "ProxyServer", "REG_SZ", proxy),
                    (CONNECTIONS, "DefaultConnectionSettings", "REG_BINARY",
                     connection_settings(proxy))):
                done = wine_reg(wine, "add", key, "/v", name, "/t", kind, "/d", data, "/f")
                if done.returncode != 0:
                    raise di.Failure(f"reg add {key} {name}: {done.stderr.strip()}")
            program = wine + [di.winpath(args.program)]
        else:
            settings.update({"VELMAR_CA_FILE": info["CA_FILE"], "VELMAR_HOST_OS": "macos",
                             "HOME": home, "TMPDIR": os.path.join(sandbox, "tmp"),
                             "https_proxy": f"http://{proxy}", "no_proxy": ""})
            env.update(settings)
            program = [args.program]

        def command(arguments, code, stdout):
            result = subprocess.run(program + arguments, env=env, capture_output=True,
                                    text=True, timeout=300)
            label = " ".join(arguments)
            di.log(f"{label}: exit {result.returncode}: {result.stdout.strip()!r}")
            with open(os.path.join(out, "stderr.log"), "a", encoding="utf-8") as f:
                f.write(f"== {label} (exit {result.returncode})\n{result.stderr}\n")
            if result.returncode != code:
                problems.append(f"{label}: exit {result.returncode}, expected {code}; "
                                f"stderr: {result.stderr.strip()}")
            if not result.stdout.startswith(stdout):
                problems.append(f"{label}: printed {result.stdout!r}, expected {stdout!r}")

        if args.wine:
            asks = (f"The proxy {proxy} asks for a user name and password; open the program once "
                    "and let it remember them.)\n")
        else:
            # No Secret Service here: the command says so after the question.
            env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={out}/no-bus-here"
            asks = f"The proxy {proxy} asks for a user name and password"
        command(["--status"], 11, f"registered: none\navailable: unknown ({asks}")

        if args.wine:
            remember_in_window(env, program, out, log_file)
            command(["--install"], 0, f"Installed {version}\n")
        else:
            with_credentials = dict(env, https_proxy=f"http://{USER}:{PASSWORD}@{proxy}")
            result = subprocess.run(program + ["--install"], env=with_credentials,
                                    capture_output=True, text=True, timeout=300)
            di.log(f"--install (credentials in the setting): exit {result.returncode}")
            if result.returncode != 0 or result.stdout != f"Installed {version}\n":
                problems.append(f"--install with the credentials in the setting: exit "
                                f"{result.returncode}, {result.stdout!r} {result.stderr.strip()}")
        if not any(e.get("pluginId") == plugin_id for e in di.entries(di.read_registry(ps_json))):
            problems.append("the plug-in is not registered in PS.json after --install")
        time.sleep(1.0)  # Squid logs a tunnel once it closes
        logged = squid_log(squid_folder)
        tunnels = [e for e in logged if e[0] == "200"]
        if not tunnels:
            problems.append(f"Squid let no tunnel through: {logged}")
        for status, user, scheme in logged:
            if scheme not in ("-", "Basic") or (user != "-" and user != USER):
                problems.append(f"Squid received {scheme} for {user} ({status})")
    except di.Failure as failure:
        problems.append(str(failure))
    finally:
        if args.wine and restore:
            for key, name, held in restore:
                if held is None:
                    wine_reg(wine, "delete", key, "/v", name, "/f")
                else:
                    for line in held.splitlines():
                        parts = line.split(None, 2)
                        if len(parts) == 3 and parts[0] == name:
                            wine_reg(wine, "add", key, "/v", name, "/t", parts[1], "/d",
                                     parts[2], "/f")
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
    for p in problems:
        di.log("FAIL: " + p)
    di.log("proxy: " + ("failed" if problems else "ok"))
    return 1 if problems else 0


def remember_in_window(env, program, out, log_file):
    """Starts the window, answers the proxy's question from the keyboard with Remember, waits for
    start-up to end, and closes the window."""
    procs = []
    try:
        if not env.get("DISPLAY"):
            env["DISPLAY"] = di.free_display()
            procs.append(di.start_xvfb(env["DISPLAY"]))
        window_log = open(os.path.join(out, "window.log"), "w")
        window = subprocess.Popen(program, env=env, stdout=window_log, stderr=subprocess.STDOUT)
        procs.append(window)

        def logged(text):
            return os.path.exists(log_file) and text in open(log_file, encoding="utf-8",
                                                             errors="replace").read()
        di.wait_for(lambda: logged("Asking for the user name and password of the proxy"), 90,
                    "the proxy's question over the window")
        time.sleep(1.0)
        # The dialog has the focus in its user name field; Tab, the password, Tab, Space on
        # Remember, Return.
        dialog = di.xdotool(env, "getactivewindow")
        di.xdotool(env, "type", "--window", dialog, "--delay", "50", USER)
        di.xdotool(env, "key", "--window", dialog, "Tab")
        di.xdotool(env, "type", "--window", dialog, "--delay", "50", PASSWORD)
        di.xdotool(env, "key", "--window", dialog, "Tab", "space", "Return")
        di.wait_for(lambda: logged("Remembered the user name and password for the proxy"), 60,
                    "the user name and password to be remembered")
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()


if __name__ == "__main__":
    sys.exit(main())
