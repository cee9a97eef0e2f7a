#!/usr/bin/env python3
"""Runs the README's "Deploying to many computers" commands, in the README's own words.

    check_deployment.py --program PATH [--out DIR]                  (the macOS scripts)
    check_deployment.py --wine PREFIX --installer EXE [--out DIR] [--runner LIST]
                                                                     (the Windows commands)

The section's code blocks are read from README.md and run as they stand, in the order a
deployment uses them, each checked for its exit code and for PS.json and the installed files
afterwards. Without --wine, every `sh` block runs natively with the developer build PATH in place
of the app's path (its `app=` line) and the test server's release in place of its `release=`
line, acting as macOS in OUT/sandbox, with stand-ins on PATH for
what only macOS has: `stat -f%Su /dev/console` (the console user), `launchctl asuser UID` and
`sudo [-H] -u USER`, which check that they are asked for this very user and pass the command on
(sudo with the person's home only with -H, as macOS' keeps the caller's). Run it as a user: the
program refuses commands as root; as root it skips (exit 77). OUT defaults to a new folder in
the temporary folder, removed when all went well.

With --wine, every `bat` block runs under Wine through `cmd`, written into a .cmd file in the
installer's folder with the README's installer name replaced by EXE's: a developer-mode installer
(it reads VELMAR_MANIFEST_URL, as the tests' programs do), in PREFIX as Wine's user. `powershell`
blocks do not run: there is no PowerShell here.
Prints each step and "deployment: ok", or each failure, and exits non-zero on any.
"""
import argparse
import json
import os
import re
import shutil
import signal
import stat as stat_module
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import drive_installer as di  # noqa: E402

SECTION = "## Deploying to many computers"
README_INSTALLER = "VelmarAssistant-1.2.0-windows-x86_64.exe"

# What only macOS has, for the macOS scripts: each checks it is asked for this user.
STANDINS = {
    "stat": """#!/bin/sh
if [ "$1" = "-f%Su" ] && [ "$2" = /dev/console ] && [ $# -eq 2 ]; then
    echo "${STANDIN_CONSOLE_USER-$(id -un)}"
    exit 0
fi
exec /usr/bin/stat "$@"
""",
    "launchctl": """#!/bin/sh
if [ "$1" != asuser ] || [ "$2" != "$(id -u)" ]; then
    echo "launchctl stand-in: expected asuser $(id -u), got: $*" >&2
    exit 64
fi
shift 2
exec "$@"
""",
    # As macOS' sudo: HOME stays the caller's (root's) unless -H asks for the person's.
    "sudo": """#!/bin/sh
home="$HOME"
if [ "$1" = -H ]; then home="$STANDIN_PERSON_HOME"; shift; fi
if [ "$1" != -u ] || [ "$2" != "$(id -un)" ]; then
    echo "sudo stand-in: expected -u $(id -un), got: $*" >&2
    exit 64
fi
shift 2
HOME="$home" exec "$@"
""",
}


def blocks(language):
    """The section's fenced blocks in that language, in order, unindented."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    found = []
    for m in re.finditer(r"^( *)```(\w+)\n(.*?)^\1```$", section, re.M | re.S):
        if m.group(2) == language:
            indent = len(m.group(1))
            found.append("".join(line[indent:] if line.startswith(" " * indent) else line
                                 for line in m.group(3).splitlines(keepends=True)))
    return found


def pick(candidates, *needles, without=()):
    """The one block that holds every needle and none of `without`."""
    chosen = [b for b in candidates
              if all(n in b for n in needles) and not any(w in b for w in without)]
    if len(chosen) != 1:
        raise di.Failure(f"expected one block with {needles} in the README, found {len(chosen)}")
    return chosen[0]


class Steps:
    def __init__(self, out, ps_json, plugin_id):
        self.out, self.ps_json, self.plugin_id = out, ps_json, plugin_id
        self.problems = []

    def versions(self):
        return [e.get("versionString") for e in di.entries(di.read_registry(self.ps_json))
                if e.get("pluginId") == self.plugin_id]

    def check(self, label, result, code, versions, extra=None):
        di.log(f"{label}: exit {result.returncode}: {result.stdout.strip()!r}")
        with open(os.path.join(self.out, "output.log"), "a", encoding="utf-8") as log:
            log.write(f"== {label} (exit {result.returncode})\n{result.stdout}{result.stderr}\n")
        if result.returncode != code:
            self.problems.append(f"{label}: exit {result.returncode}, expected {code}; "
                                 f"stderr: {result.stderr.strip()[-2000:]}")
        now = self.versions()
        if now != versions:
            self.problems.append(f"{label}: registered {now}, expected {versions}")
        if extra:
            problem = extra()
            if problem:
                self.problems.append(f"{label}: {problem}")


def run_macos(args, out, sandbox, info, plugin_id, version, steps):
    standins = os.path.join(sandbox, "standins")
    os.makedirs(standins)
    for name, text in STANDINS.items():
        path = os.path.join(standins, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, os.stat(path).st_mode | stat_module.S_IXUSR)
    person_home = os.path.join(sandbox, "home")
    # The scripts run as root would: with root's home, which sudo -H must replace with the
    # person's; the program refuses a home that is not the running user's own.
    root_home = "/root"
    if not os.path.isdir(root_home) or os.stat(root_home).st_uid == os.getuid():
        root_home = os.path.join(sandbox, "var-root")
        os.makedirs(root_home)
    env = {"PATH": standins + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
           "LANG": os.environ.get("LANG", "C.UTF-8"), "HOME": root_home,
           "TMPDIR": os.path.join(sandbox, "tmp"), "STANDIN_PERSON_HOME": person_home,
           "VELMAR_HOST_OS": "macos", "VELMAR_MANIFEST_URL": info["MANIFEST_URL"],
           "VELMAR_CA_FILE": info["CA_FILE"], "VELMAR_PLUGIN_ID": plugin_id,
           "VELMAR_RELEASE_PUBLIC_KEY": info["PUBLIC_KEY"]}
    scripts = blocks("sh")
    program = os.path.abspath(args.program)

    def script(label, text, code, versions, arguments=(), **extra_env):
        if not re.search(r'^app="[^"\n]*"$', text, re.M):
            raise di.Failure(f"{label}: the README's script has no app=\"...\" line")
        text = re.sub(r'^app="[^"\n]*"$', lambda _: f'app="{program}"', text, count=1, flags=re.M)
        # The release the deployment brings: the one the test server offers.
        text = re.sub(r'^release="[^"\n]*"$', lambda _: f'release="{version}"', text, flags=re.M)
        path = os.path.join(sandbox, re.sub(r"\W+", "-", label) + ".sh")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
        result = subprocess.run([path, *arguments], env={**env, **extra_env}, capture_output=True,
                                text=True, timeout=300)
        steps.check(label, result, code, versions)
        return result

    jamf = pick(scripts, "${3:-", "--install")
    check = pick(scripts, "--minimum", without=("${3:-",))
    removal_check = pick(scripts, "--status", "0|10|12)")
    post = pick(scripts, "#!/bin/sh", "--install", without=("${3:-",))
    remove = pick(scripts, "--uninstall")
    login = pick(scripts, "--install", without=("#!/bin/sh",))
    me = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    jamf_args = ("/", "computer", me)

    script("Munki installcheck_script, nothing registered", check, 0, [])
    script("Munki uninstallcheck_script, nothing registered", removal_check, 1, [])
    script("Jamf Pro script", jamf, 0, [version], jamf_args)
    script("Munki installcheck_script, registered", check, 1, [version])
    script("Munki uninstallcheck_script, registered", removal_check, 0, [version])
    script("Jamf Pro script again", jamf, 0, [version], jamf_args)
    # A cleanup tool removed the release's folder: Photoshop loads nothing, so it is missing.
    uxp = os.path.dirname(os.path.dirname(os.path.dirname(steps.ps_json)))
    shutil.rmtree(os.path.join(uxp, "Plugins", "External", f"{plugin_id}_{version}"))
    script("Munki installcheck_script, its folder removed", check, 0, [version])
    script("Munki uninstallcheck_script, its folder removed", removal_check, 0, [version])
    script("Munki postinstall_script, the repair", post, 0, [version])
    script("Munki installcheck_script, repaired", check, 1, [version])
    script("Munki uninstall_script", remove, 0, [])
    script("Munki installcheck_script, uninstalled", check, 0, [])
    script("Munki postinstall_script", post, 0, [version])
    script("Munki uninstall_script again", remove, 0, [])
    # An older release that the person has: installcheck asks for it, postinstall updates it.
    older = {"hostMinVersion": "22.0.0", "name": "Older", "pluginId": plugin_id, "status": "enabled",
             "path": f"$localPlugins/External/{plugin_id}_0.9.0", "type": "uxp",
             "versionString": "0.9.0"}
    with open(steps.ps_json, encoding="utf-8") as f:
        registry = json.load(f)
    registry["plugins"].append(older)
    with open(steps.ps_json, "w", encoding="utf-8") as f:
        json.dump(registry, f, separators=(",", ":"))
    script("Munki installcheck_script, an older release", check, 0, ["0.9.0"])
    script("Munki uninstallcheck_script, an older release", removal_check, 0, ["0.9.0"])
    script("Munki postinstall_script, the update", post, 0, [version])
    script("Munki uninstall_script, after the update", remove, 0, [])
    result = script("Jamf Pro script, nobody logged in", jamf, 1, [], ("/", "computer", ""),
                    STANDIN_CONSOLE_USER="root")
    if "Nobody is logged in" not in result.stderr:
        steps.problems.append("Jamf Pro script, nobody logged in: no word of it on stderr")
    script("Munki installcheck_script, nobody logged in", check, 1, [], STANDIN_CONSOLE_USER="root")
    # The one-line login script: the program's path as the README gives it, replaced whole.
    quoted = re.search(r'"(/Applications/[^"]+)"', login)
    if not quoted:
        raise di.Failure("the README's login line names no /Applications path")
    line = login.replace(quoted.group(0), f'"{program}"')
    result = subprocess.run(["/bin/sh", "-c", line], env={**env, "HOME": person_home},
                            capture_output=True, text=True, timeout=300)
    steps.check("login script (macOS)", result, 0, [version])


def run_windows(args, out, sandbox, info, plugin_id, version, steps):
    # Removed at the end by the README's own uninstall commands; left from an earlier run, by us.
    home = di.wine_user_folder(args.wine)
    user_folder = os.path.join(home, "AppData", "Local", "Programs", "Velmar Assistant")
    machine_folder = os.path.join(args.wine, "drive_c", "Program Files", "Velmar Assistant")
    for folder in (user_folder, machine_folder):
        if os.path.exists(folder):
            raise di.Failure(f"{folder} is there before the first command: a prefix of an "
                             f"earlier run; start from a fresh one")
    runner = [part for part in args.runner.split(";") if part]
    settings = {"VELMAR_MANIFEST_URL": info["MANIFEST_URL"], "VELMAR_PLUGIN_ID": plugin_id,
                "VELMAR_RELEASE_PUBLIC_KEY": info["PUBLIC_KEY"],
                "VELMAR_CA_FILE": di.winpath(info["CA_FILE"]),
                "WINEPREFIX": args.wine, "WINEDEBUG": "-all",
                # No winemenubuilder: it would copy the installers' shortcuts into this machine's
                # own menus.
                "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
                "DISPLAY": os.environ.get("DISPLAY", "")}
    installer = os.path.abspath(args.installer)
    folder = os.path.dirname(installer)
    commands = blocks("bat")
    owner = os.stat(args.wine)

    def command(label, text, code, versions, extra=None):
        if README_INSTALLER in text:
            text = text.replace(README_INSTALLER, os.path.basename(installer))
        path = os.path.join(folder, re.sub(r"\W+", "-", label) + ".cmd")
        with open(path, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(text)
        os.chown(path, owner.st_uid, owner.st_gid)
        wine = runner + ["env", *(f"{k}={v}" for k, v in settings.items())]
        result = subprocess.run(wine + [di.WINE, "cmd", "/c", di.winpath(path)],
                                cwd=folder, capture_output=True, text=True, timeout=600)
        # Every program of the prefix ended: the registry and the files are written then.
        subprocess.run(wine + ["/usr/lib/wine/wineserver", "-w"], timeout=300)
        steps.check(label, result, code, versions, extra)

    def exists(path, expected):
        return lambda: None if os.path.exists(path) == expected else (
            f"{path} {'is missing' if expected else 'is still there'}")

    peruser_install = pick(commands, README_INSTALLER + " /S &&")
    peruser_remove = pick(commands, "LOCALAPPDATA", "--uninstall", "Uninstall.exe")
    machine_install = pick(commands, README_INSTALLER + " /S /AllUsers")
    machine_remove = pick(commands, "ProgramW6432", "Uninstall.exe", without=("--uninstall",))
    plugin_install = pick(commands, "ProgramW6432", "--install", without=("@echo",))
    plugin_remove = pick(commands, "ProgramW6432", "--uninstall")
    login = pick(commands, "@echo off", "--install")

    command("Intune, one app: install", peruser_install, 0, [version],
            exists(os.path.join(user_folder, "velmar-assistant-cli.exe"), True))
    command("login script, nothing to do", login, 0, [version])
    command("Intune, one app: uninstall", peruser_remove, 0, [],
            exists(os.path.join(user_folder, "velmar-assistant.exe"), False))
    command("Intune app 1: install for all users", machine_install, 0, [],
            exists(os.path.join(machine_folder, "velmar-assistant-cli.exe"), True))
    command("Intune app 2: install", plugin_install, 0, [version])
    command("Intune app 2: uninstall", plugin_remove, 0, [])
    command("login script, the program for all users", login, 0, [version])
    command("Intune app 2: uninstall again", plugin_remove, 0, [])
    command("Intune app 1: uninstall", machine_remove, 0, [],
            exists(os.path.join(machine_folder, "velmar-assistant.exe"), False))
    skipped = len(blocks("powershell"))
    di.log(f"not run here: {skipped} PowerShell block(s) (no PowerShell)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--program")
    ap.add_argument("--wine")
    ap.add_argument("--installer")
    ap.add_argument("--runner", default="")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.wine:
        args.wine = os.path.abspath(args.wine)
    if bool(args.wine) == bool(args.program) or bool(args.wine) != bool(args.installer):
        ap.error("give --program, or --wine with --installer")
    if not args.wine and os.getuid() == 0:
        print("deployment: skipped: the program refuses commands as root; run this as a user")
        return 77
    if args.out:
        out = os.path.abspath(args.out)
        shutil.rmtree(out, ignore_errors=True)
    else:
        out = tempfile.mkdtemp(prefix="velmar-deployment-")
    sandbox = os.path.join(out, "sandbox")
    os.makedirs(os.path.join(sandbox, "tmp"))

    if args.wine:
        uxp = os.path.join(di.wine_user_folder(args.wine), "AppData", "Roaming", "Adobe", "UXP")
        shutil.rmtree(uxp, ignore_errors=True)
        di.forget_stale_locks(args.wine)
    else:
        uxp = os.path.join(sandbox, "home", "Library", "Application Support", "Adobe", "UXP")
    ps_json = di.seed_registry(uxp, args.wine)

    server, info = di.start_server(os.path.join(sandbox, "server"))
    try:
        with open(os.path.join(sandbox, "server", "public", "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        steps = Steps(out, ps_json, manifest["pluginId"])
        run = run_windows if args.wine else run_macos
        run(args, out, sandbox, info, manifest["pluginId"], manifest["versionString"], steps)
        if di.OTHER_ENTRY.encode() not in di.read_registry(ps_json):
            steps.problems.append("another plug-in's entry did not come through unchanged")
    except di.Failure as e:
        steps = locals().get("steps") or Steps(out, ps_json, "")
        steps.problems.append(str(e))
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            server.wait(5)
    for p in steps.problems:
        di.log("FAIL: " + p)
    if steps.problems:
        di.log(f"what the commands printed: {os.path.join(out, 'output.log')}")
    elif not args.out:
        shutil.rmtree(out, ignore_errors=True)
    di.log("deployment: " + ("failed" if steps.problems else "ok"))
    return 1 if steps.problems else 0


if __name__ == "__main__":
    sys.exit(main())
