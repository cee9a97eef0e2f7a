#!/usr/bin/env python3
"""Installs the Windows installer silently under Wine in each of its ways, checks what it left,
starts the program from where it was installed, and uninstalls it again.

    check_windows_installer.py --wine PREFIX --installer FILE --older-installer FILE
                               --older-only NAME --cpack-config FILE --out DIR
                               [--ca FILE] [--runner LIST]

The ways, each from a prefix with nothing of ours in it and uninstalled again by the entry's own
QuietUninstallString:
  - for the current user (/S): into %LOCALAPPDATA%\\Programs\\<folder>, the entry under
    HKEY_CURRENT_USER, the shortcut in the user's Start menu, nothing in Program Files, in the
    machine's registry or in the all-users Start menu; the installed program shows its window,
    started from there with nothing but what is beside it (a screenshot goes to OUT);
  - an upgrade for the current user: the older installer (a lower version that also ships
    NAME), then this one: one entry, of this version, and NAME gone with the older copy;
  - the same upgrade for all users (/S /AllUsers): Program Files, HKEY_LOCAL_MACHINE, the
    all-users Start menu, nothing in the user's;
  - /D= for the current user and for all users: the named folder.
Each time: the program with exactly the DLLs it and its plug-ins import beside it (the others
Wine's system DLLs, none of the compiler's runtime); the entry's values (name, version, publisher,
icon, folder, the uninstall commands); the installer's and the uninstaller's manifests ask for no
elevation (asInvoker); with --ca, the installer, the installed program and the uninstaller the
installer wrote carry a signature that osslsigncode verifies against that CA. After the
uninstall: none of the folder, the entry (in either hive or registry view) or the shortcut.
Names come from the release build's CPackConfig.cmake. DISPLAY must name a running X server.
Exits non-zero on any failure.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

from drive_installer import WINE, Failure, forget_stale_locks, log, wait_for, wine_user_folder

WINESERVER = "/usr/lib/wine/wineserver"
OBJDUMP = "x86_64-w64-mingw32-objdump"
PLUGINS = {"platforms/qwindows.dll", "tls/qschannelbackend.dll"}
WINDOW_TITLE = "Velmar Assistant"
# MinGW's runtime DLLs: linked into every program and DLL, never shipped or loaded.
COMPILER_RUNTIME = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}
UNINSTALL = "software\\microsoft\\windows\\currentversion\\uninstall\\"
UNINSTALL_32 = "software\\wow6432node\\microsoft\\windows\\currentversion\\uninstall\\"
UNINSTALLER = "Uninstall.exe"
PROGRAM = "velmar-assistant.exe"


def cpack_config(path):
    """The set(NAME "value") lines of a CPackConfig.cmake."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'^set\((\w+) "(.*)"\)$', line.strip())
            if m:
                values[m.group(1)] = re.sub(r'\\(.)', r"\1", m.group(2))
    return values


def cpack_version(installer):
    """The version in a package's file name (VelmarAssistant-<version>-windows-...)."""
    m = re.match(r"^[^-]+-(.+?)-windows-", os.path.basename(installer))
    if not m:
        raise Failure(f"no version in the installer's name {installer}")
    return m.group(1)


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)),
                  text)


def registry_file(path):
    """One of Wine's registry files (system.reg: HKLM, user.reg: HKCU) as {key: {name: value}},
    keys and value names in lower case; strings as text, DWORDs as numbers."""
    if not os.path.exists(path):
        return {}
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode(
        "utf-8", errors="replace")
    keys, values = {}, None
    for line in text.splitlines():
        m = re.match(r"^\[(.+?)\](?: \d+)?$", line)
        if m:
            values = keys.setdefault(unescape(m.group(1)).lower(), {})
            continue
        m = re.match(r'^(@|"((?:[^"\\]|\\.)*)")=(.*)$', line)
        if m and values is not None:
            name = "" if m.group(1) == "@" else unescape(m.group(2)).lower()
            data = m.group(3)
            if data.startswith('"') and data.endswith('"'):
                values[name] = unescape(data[1:-1])
            elif data.startswith("dword:"):
                values[name] = int(data[6:], 16)
            else:
                values[name] = data
    return keys


def registry(prefix):
    return {"HKLM": registry_file(os.path.join(prefix, "system.reg")),
            "HKCU": registry_file(os.path.join(prefix, "user.reg"))}


def entries(hives, names):
    """Every uninstall entry of ours, as (hive, key, values): under the build's key, or any
    other key whose DisplayName is ours, in either registry view."""
    found = []
    for hive, keys in hives.items():
        for key, values in keys.items():
            for base in (UNINSTALL, UNINSTALL_32):
                sub = key[len(base):] if key.startswith(base) else None
                if sub and "\\" not in sub and (
                        sub == names["key"].lower() or values.get("displayname") == names["display"]):
                    found.append((hive, key, values))
    return found


def manifest_levels(path):
    """The execution levels the manifests inside a program ask for."""
    with open(path, "rb") as f:
        data = f.read()
    return {m.decode() for m in re.findall(rb'requestedExecutionLevel\s+level="(\w+)"', data)}


def verify_signature(path, ca):
    """None when osslsigncode verifies the file's signature against the CA, else why not."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                            capture_output=True, text=True)
    if result.returncode == 0 and "Signature verification: ok" in result.stdout:
        return None
    lines = [l for l in (result.stdout + result.stderr).splitlines() if l.strip()]
    return " / ".join(lines[-3:]) or f"exit {result.returncode}"


def imports(path):
    text = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, check=True).stdout
    return [m.lower() for m in re.findall(r"DLL Name: (\S+)", text)]


def check_dlls(installed, system32):
    """Every DLL the program and its plug-ins import is beside it or the system's, and nothing
    more is shipped."""
    problems = []
    # Windows matches DLL names in any case; the folder keeps each file's own.
    shipped = {n.lower(): n for n in os.listdir(installed) if n.lower().endswith(".dll")}
    for plugin in PLUGINS:
        if not os.path.exists(os.path.join(installed, plugin)):
            problems.append(f"missing plug-in {plugin}")
    system = {n.lower() for n in os.listdir(system32)}
    needed, queue = set(), [PROGRAM] + sorted(PLUGINS)
    while queue:
        name = queue.pop()
        for dll in imports(os.path.join(installed, name)):
            if dll in shipped:
                if shipped[dll] not in needed:
                    needed.add(shipped[dll])
                    queue.append(shipped[dll])
            elif dll in COMPILER_RUNTIME:
                problems.append(f"{name} imports {dll}, which should be linked in")
            elif dll.startswith(("api-ms-", "ext-ms-")) or dll in system:
                continue
            else:
                problems.append(f"{name} imports {dll}, which is neither beside it nor the system's")
    for extra in sorted(set(shipped.values()) - needed):
        problems.append(f"{extra} is shipped but nothing imports it")
    for dll in sorted(set(shipped) & COMPILER_RUNTIME):
        problems.append(f"{shipped[dll]} is shipped, but the compiler's runtime is linked in")
    return sorted(needed), problems


class Prefix:
    """The Wine prefix: its folders as Windows and as this machine name them, and its programs."""

    def __init__(self, args, names, out):
        self.root = args.wine
        self.names = names
        self.runner = [p for p in args.runner.split(";") if p]
        # No winemenubuilder: it would copy every Start menu shortcut into this machine's own
        # menus and icons, outside the prefix, and keep them after the uninstall.
        env = {"WINEPREFIX": args.wine, "WINEDEBUG": "-all",
               "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
               "DISPLAY": os.environ.get("DISPLAY", "")}
        self.wine_env = ["env", *(f"{k}={v}" for k, v in env.items())]
        self.log = open(os.path.join(out, "wine.log"), "w")
        self.out, self.count = out, 0
        user = os.path.basename(wine_user_folder(args.wine))
        folder = names["folder"]
        # The scopes: where each puts the program, its shortcut and its entry.
        self.scopes = {
            "user": {"folder": f"C:\\users\\{user}\\AppData\\Local\\Programs\\{folder}",
                     "menu": f"C:\\users\\{user}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"
                             "\\Programs",
                     "hive": "HKCU"},
            "all": {"folder": f"C:\\Program Files\\{folder}",
                    "menu": "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs",
                    "hive": "HKLM"},
        }

    def path(self, windows):
        """This machine's path of a C: path."""
        if not windows.lower().startswith("c:\\"):
            raise Failure(f"not on drive C: {windows}")
        return os.path.join(self.root, "drive_c", *windows[3:].split("\\"))

    def run(self, line, timeout=300):
        """Runs a Windows command line exactly as written (Wine would quote an argument that holds
        a space, and /D= must not be quoted), from a batch file; its exit code."""
        log(f"  > {line}")
        self.count += 1
        batch = os.path.join(self.out, f"command-{self.count}.cmd")
        with open(batch, "w", newline="\r\n") as f:
            f.write(f"@echo off\n{line}\nexit /b %ERRORLEVEL%\n")
        proc = subprocess.run(self.runner + self.wine_env + [WINE, "cmd", "/c", winpath(batch)],
                              stdout=self.log, stderr=subprocess.STDOUT, timeout=timeout)
        self.settle()
        return proc.returncode

    def start(self, program):
        return subprocess.Popen(self.runner + self.wine_env + [WINE, program], stdout=self.log,
                                stderr=subprocess.STDOUT)

    def settle(self):
        """Waits for every program in the prefix to end; the registry files are written then."""
        subprocess.run(self.runner + self.wine_env + [WINESERVER, "-w"], timeout=300)

    def stop_all(self):
        subprocess.run(self.runner + self.wine_env + [WINESERVER, "-k"], timeout=60)
        self.settle()


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def ours_anywhere(wine, folders):
    """Everything of ours in the prefix: entries, shortcuts, the folders given."""
    left = [f"the entry {hive}\\{key}" for hive, key, _ in entries(registry(wine.root), wine.names)]
    for scope in wine.scopes.values():
        shortcut = wine.path(f"{scope['menu']}\\{wine.names['shortcut']}")
        if os.path.exists(shortcut):
            left.append(shortcut)
        # CPack's own installer put its shortcuts in a Start menu folder of this name.
        old_menu = wine.path(f"{scope['menu']}\\{wine.names['display']}")
        if os.path.exists(old_menu):
            left.append(old_menu)
    for folder in {f.lower(): f for f in folders}.values():
        path = wine.path(folder)
        if os.path.exists(path):
            files = [os.path.join(r, n) for r, _, names in os.walk(path) for n in names]
            left.append(f"{path} ({len(files)} files: {', '.join(files[:5])})")
    return left


def check_installed(wine, scope, folder, version, args):
    """What an install for SCOPE into FOLDER must leave; the problems found."""
    names, problems = wine.names, []
    other = "all" if scope == "user" else "user"
    installed = wine.path(folder)
    program = os.path.join(installed, PROGRAM)
    if not os.path.isfile(program):
        return [f"no {PROGRAM} in {installed}"]
    needed, dll_problems = check_dlls(installed, os.path.join(wine.root, "drive_c", "windows",
                                                              "system32"))
    problems += dll_problems
    log("  beside the program: " + ", ".join(needed + sorted(PLUGINS)))

    found = entries(registry(wine.root), names)
    hive = wine.scopes[scope]["hive"]
    mine = [e for e in found if e[0] == hive]
    for wrong in (e for e in found if e[0] != hive):
        problems.append(f"an entry in the other scope's hive: {wrong[0]}\\{wrong[1]}")
    if len(mine) != 1:
        keys = ", ".join(f"{h}\\{k}" for h, k, _ in mine)
        problems.append(f"{len(mine)} uninstall entries in {hive}, not one: {keys}")
    if mine:
        _, key, values = mine[0]
        log(f"  the entry {hive}\\{key}")
        uninstaller = f"{folder}\\{UNINSTALLER}"
        expected = {"displayname": names["display"], "displayversion": version,
                    "publisher": names["vendor"], "displayicon": f"{folder}\\{PROGRAM}",
                    "installlocation": folder, "uninstallstring": f'"{uninstaller}"',
                    "quietuninstallstring": f'"{uninstaller}" /S', "nomodify": 1, "norepair": 1}
        for name, value in expected.items():
            if values.get(name) != value:
                problems.append(f"the entry's {name} is {values.get(name)!r}, not {value!r}")
        if not isinstance(values.get("estimatedsize"), int) or values["estimatedsize"] <= 0:
            problems.append(f"the entry's EstimatedSize is {values.get('estimatedsize')!r}")

    for where in (scope, other):
        shortcut = wine.path(f"{wine.scopes[where]['menu']}\\{names['shortcut']}")
        if where == scope and not os.path.isfile(shortcut):
            problems.append(f"no Start menu shortcut {shortcut}")
        elif where == scope:
            # A shell link holds its target's path, in the ANSI code page or in UTF-16.
            target = f"{folder}\\{PROGRAM}".lower()
            with open(shortcut, "rb") as f:
                link = f.read().lower()
            if target.encode("latin-1") not in link and target.encode("utf-16-le") not in link:
                problems.append(f"the shortcut {shortcut} does not start {target}")
        if where == other and os.path.exists(shortcut):
            problems.append(f"a shortcut in the other scope's Start menu: {shortcut}")
    if os.path.exists(wine.path(wine.scopes[other]["folder"])):
        problems.append(f"the other scope's folder is there: {wine.scopes[other]['folder']}")
    if scope == "user":
        # Nothing at all in the machine's folders.
        for machine in ("C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData"):
            root = wine.path(machine)
            hits = [os.path.join(r, n) for r, dirs, files in os.walk(root)
                    for n in dirs + files if n in (names["folder"], PROGRAM, names["shortcut"])]
            problems += [f"a per-user install put {h} into {machine}" for h in hits]

    uninstaller = os.path.join(installed, UNINSTALLER)
    levels = manifest_levels(uninstaller) if os.path.isfile(uninstaller) else set()
    if levels != {"asInvoker"}:
        problems.append(f"the uninstaller's manifest asks for {sorted(levels)}, not asInvoker only")
    if args.ca:
        for path in (program, uninstaller):
            why = verify_signature(path, args.ca)
            if why:
                problems.append(f"the installed {os.path.basename(path)} is not signed by the "
                                f"test certificate: {why}")
        if not problems:
            log(f"  signed: {PROGRAM} and the {UNINSTALLER} the installer wrote")
    return problems


def uninstall(wine, folder):
    """Runs the entry's QuietUninstallString, as a management tool does; the problems found."""
    found = entries(registry(wine.root), wine.names)
    if not found:
        return ["no entry to uninstall with"]
    problems = []
    for hive, key, values in found:
        command = values.get("quietuninstallstring", "")
        if not command:
            problems.append(f"{hive}\\{key} has no QuietUninstallString")
            continue
        code = wine.run(command)
        if code != 0:
            problems.append(f"{command} ended with {code}")
    try:
        # The uninstaller copies itself to the temporary folder and goes on from there.
        wait_for(lambda: not os.path.exists(wine.path(folder)), 60,
                 "the uninstaller to remove the folder")
    except Failure as error:
        problems.append(str(error))
    wine.settle()
    problems += [f"left after the uninstall: {p}" for p in ours_anywhere(
        wine, [folder] + [s["folder"] for s in wine.scopes.values()])]
    return problems


def start_program(wine, folder, out):
    """Starts the installed program as a user would, from its folder, with only what Wine itself
    provides; the problems found."""
    program = wine.start(f"{folder}\\{PROGRAM}")
    try:
        window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
            capture_output=True, text=True).stdout.split(), 60, "the installed program's window")
        time.sleep(2)
        subprocess.run(["import", "-window", "root", os.path.join(out, "installed-program.png")],
                       check=False)
        log(f"  the installed program shows its window ({window[0]}); screenshot in {out}")
        return []
    except Failure as error:
        return [f"{error} (exit {program.poll()}; a missing DLL stops it before)"]
    finally:
        if program.poll() is None:
            program.terminate()
        wine.stop_all()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wine", required=True)
    ap.add_argument("--installer", required=True)
    ap.add_argument("--older-installer", required=True,
                    help="the same installer built with a lower version, for the upgrades")
    ap.add_argument("--older-only", required=True,
                    help="a file only the older installer ships, which the upgrade must remove")
    ap.add_argument("--cpack-config", required=True,
                    help="the release build's CPackConfig.cmake, which names what is installed")
    ap.add_argument("--ca", help="the CA of the certificate the packages are signed with")
    ap.add_argument("--out", required=True)
    ap.add_argument("--runner", default="")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    config = cpack_config(args.cpack_config)
    display = config["CPACK_NSIS_DISPLAY_NAME"]
    names = {"folder": config["CPACK_PACKAGE_INSTALL_DIRECTORY"],
             "key": config["CPACK_PACKAGE_INSTALL_REGISTRY_KEY"], "display": display,
             "vendor": config["CPACK_PACKAGE_VENDOR"], "shortcut": display + ".lnk"}
    version, older = cpack_version(args.installer), cpack_version(args.older_installer)
    wine = Prefix(args, names, out)
    # Quoted: the build folder's path may hold spaces (/D= alone must stay unquoted).
    new, old = (f'"{winpath(path)}"' for path in (args.installer, args.older_installer))
    user, machine = wine.scopes["user"]["folder"], wine.scopes["all"]["folder"]
    # (what, scope, folder, installer command lines: the older one first for an upgrade, whether
    # the installed program is started)
    ways = [
        ("for the current user", "user", user, [f"{new} /S"], True),
        ("an upgrade for the current user", "user", user, [f"{old} /S", f"{new} /S"], False),
        ("an upgrade for all users", "all", machine,
         [f"{old} /S /AllUsers", f"{new} /S /AllUsers"], False),
        ("/D= for the current user", "user", "C:\\Velmar Test\\Per User",
         [f"{new} /S /D=C:\\Velmar Test\\Per User"], False),
        ("/D= for all users", "all", "C:\\Velmar Test\\All Users",
         [f"{new} /S /AllUsers /D=C:\\Velmar Test\\All Users"], False),
    ]

    problems = []
    for path, what in ((args.installer, "installer"), (args.older_installer, "older installer")):
        levels = manifest_levels(path)
        if levels != {"asInvoker"}:
            problems.append(f"the {what}'s manifest asks for {sorted(levels)}, not asInvoker only")
    if args.ca:
        why = verify_signature(args.installer, args.ca)
        if why:
            problems.append(f"the installer is not signed by the test certificate: {why}")
    try:
        # A copy left running by an earlier run in this prefix would take the start over (one
        # copy at a time) and the new one would quit at once.
        wine.stop_all()
        forget_stale_locks(args.wine)
        for title, scope, folder, commands, start in ways:
            log(f"{title}:")
            left = ours_anywhere(wine, [folder] + [s["folder"] for s in wine.scopes.values()])
            if left:
                raise Failure(f"before {title}, already there: {left}")
            found = []
            for i, command in enumerate(commands):
                code = wine.run(command)
                if code != 0:
                    found.append(f"{command} ended with {code}")
                    break
                if i + 1 < len(commands):
                    # The older copy, before the upgrade: so the upgrade has something to remove.
                    before = entries(registry(wine.root), names)
                    if [e[2].get("displayversion") for e in before] != [older]:
                        found.append(f"the older installer left the entries {before}")
                    if not os.path.exists(os.path.join(wine.path(folder), args.older_only)):
                        found.append(f"the older installer did not install {args.older_only}")
            else:
                found += check_installed(wine, scope, folder, version, args)
                if len(commands) > 1 and os.path.exists(
                        os.path.join(wine.path(folder), args.older_only)):
                    found.append(f"{args.older_only}, which only the older version ships, is "
                                 "still there after the upgrade")
                if start and not found:
                    found += start_program(wine, folder, out)
            found += uninstall(wine, folder)
            for p in found:
                log(f"  FAIL: {p}")
            if found:
                problems += [f"{title}: {p}" for p in found]
                # What is left would fail every later way.
                break
            log(f"  {title}: ok")
    except Failure as error:
        problems.append(str(error))
    for p in problems:
        log("FAIL: " + p)
    log("the installer under Wine: " + ("failed" if problems else "all good"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
