#!/usr/bin/env python3
"""Installs the Windows installer silently under Wine in each of its ways, checks what it left,
starts the program from where it was installed, and uninstalls it again.

    check_windows_installer.py --wine PREFIX --installer FILE --older-installer FILE
                               --cpack-installer FILE --older-only NAME --holder EXE
                               --cpack-config FILE --out DIR [--ca FILE] [--runner LIST]
                               [--only ROW,...]

PREFIX starts with nothing of ours in it. The rows (ROWS), each uninstalled again by the entry's
own QuietUninstallString, as a management tool does:
  - for the current user (/S): into %LOCALAPPDATA%\\Programs\\<folder>, the entry under
    HKEY_CURRENT_USER, the shortcut in the user's Start menu, nothing in Program Files, in the
    machine's registry or in the all-users Start menu; the installed program shows its window,
    started from there with nothing but what is beside it (a screenshot goes to OUT);
  - an upgrade for the current user: the older installer (a lower version that also ships
    NAME), then this one: one entry, of this version, NAME gone, the older uninstaller gone;
  - the same upgrade for all users (/S /AllUsers): Program Files, HKEY_LOCAL_MACHINE, the
    all-users Start menu, nothing in the user's;
  - /D= for the current user and for all users: the named folder;
  - a running copy: with the older copy's window program, and then its console program, running,
    this installer and the older copy's uninstaller exit 1618 and change nothing (the files, the
    entry and its version stay the older release's);
  - an older 32-bit entry: a copy from CPack's own template (the first releases' installer: its
    entry under a key of its own in the 32-bit view, a Start menu folder), upgraded for all users:
    one entry, in the 64-bit view, no ghost, the older files gone;
  - a file in use: one of the older copy's DLLs held open by another program: this installer and
    the uninstaller fail (non-zero) and change nothing; let go, the older copy still starts, and
    the upgrade then goes through;
  - the elevation relaunch, forced by the older installer's test-only /TestRelaunch (Wine gives
    every program an administrator's token): the copy started through ShellExecuteEx("runas")
    installs into the /D= folder, its exit code comes back (0, and 1618 with a copy running), a
    relaunch that cannot start exits 740, and the uninstaller relaunches with its _?= kept;
  - SYSTEM and the service accounts (the older installer's test-only /TestAccount=SID): a
    per-user install and a per-user uninstall refuse with 4 and change nothing.
Each install: the program with exactly the DLLs it, the console program and the plug-ins import
beside it (the others Wine's system DLLs, none of the compiler's runtime); exactly one entry of
ours, in the scope's hive and the 64-bit registry view, with its values (name, version,
publisher, icon, folder, both uninstall commands ending in _?=FOLDER so that they wait, an
EstimatedSize within 10 % of the installed files' size); the installer's and the uninstaller's
manifests ask for no elevation (asInvoker); with --ca, the installer and every program and DLL
installed, the uninstaller included, carry a signature that osslsigncode verifies against that
CA. Each uninstall: the command's own exit code is 0, and when it returns the program's files and
the entry are gone already; then none of the folder, the entry (in either hive or view), the
shortcut, CPack's Start menu folder or its vendor key. Exit codes are read inside Wine (a Unix
exit status keeps 8 bits: 1618 would read 82). Names come from the release build's
CPackConfig.cmake. DISPLAY must name a running X server. Exits non-zero on any failure.
"""
import argparse
import hashlib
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
CLI = "velmar-assistant-cli.exe"
# The DLL a held file row holds: the console and the window program both load it.
HELD = "Qt6Core.dll"
# The installer's exit codes (cmake/nsis/NSIS.template.in, the README's table).
FAILED, WRONG_ACCOUNT, ELEVATION_IMPOSSIBLE, RUNNING = 2, 4, 740, 1618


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


def parse_export(text):
    """A .reg file as reg.exe exports it, as {key: {name: value}}, keys (below the hive) and
    value names in lower case; strings as text, DWORDs as numbers."""
    keys, values = {}, None
    for line in text.splitlines():
        m = re.match(r"^\[HKEY_[A-Z_]+\\(.+?)\]$", line)
        if m:
            values = keys.setdefault(m.group(1).lower(), {})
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


def registry_state(wine):
    """Our uninstall entries, as (hive, view, key, values), and the keys CPack's own installer
    kept under Software\<vendor>, asked of the running registry (programs may run meanwhile) in
    the machine's two views and the user's one (HKEY_CURRENT_USER\Software is one key for both).
    An entry is ours under the build's key, or under any other key whose DisplayName is ours
    (CPack's own installer named its key "<name> <version>")."""
    scopes = [("HKLM", "64"), ("HKLM", "32"), ("HKCU", "64")]
    vendor = f"Software\\{wine.names['vendor']}"
    exported = wine.export([(hive, key, view) for hive, view in scopes
                            for key in ("Software\\" + UNINSTALL[len("software\\"):].rstrip("\\"),
                                        vendor)])
    found, vendors = [], []
    for hive, view in scopes:
        for key, values in exported[(hive, "Software\\" + UNINSTALL[len("software\\"):].rstrip(
                "\\"), view)].items():
            sub = key[len(UNINSTALL):] if key.startswith(UNINSTALL) else None
            if sub and "\\" not in sub and (
                    sub == wine.names["key"].lower() or
                    values.get("displayname") == wine.names["display"]):
                found.append((hive, view, key, values))
        # The vendor's own key counts once anything is in it.
        vendors += [f"{hive}\\{key} ({view}-bit view)"
                    for key, values in exported[(hive, vendor, view)].items()
                    if values or key != vendor.lower()]
    return found, vendors


def entries(wine):
    return registry_state(wine)[0]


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
    """Every DLL the programs and their plug-ins import is beside them or the system's, and
    nothing more is shipped."""
    problems = []
    # Windows matches DLL names in any case; the folder keeps each file's own.
    shipped = {n.lower(): n for n in os.listdir(installed) if n.lower().endswith(".dll")}
    for plugin in PLUGINS:
        if not os.path.exists(os.path.join(installed, plugin)):
            problems.append(f"missing plug-in {plugin}")
    system = {n.lower() for n in os.listdir(system32)}
    needed, queue = set(), [PROGRAM, CLI] + sorted(PLUGINS)
    while queue:
        name = queue.pop()
        if not os.path.exists(os.path.join(installed, name)):
            problems.append(f"missing {name}")
            continue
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


def files_below(path):
    """Every file below a folder, relative, with its size."""
    found = {}
    for top, _, names in os.walk(path):
        for n in names:
            full = os.path.join(top, n)
            found[os.path.relpath(full, path)] = os.path.getsize(full)
    return found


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
        # The batch files write their exit codes where Wine's user may write: in the prefix.
        self.codes = os.path.join(self.root, "drive_c", "velmar-check")
        os.makedirs(self.codes, exist_ok=True)
        owner = os.stat(self.root)
        os.chown(self.codes, owner.st_uid, owner.st_gid)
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
        a space, and /D= must not be quoted), from a batch file, and returns its exit code as
        Windows has it. Nothing is waited for beyond the command itself."""
        log(f"  > {line}")
        self.count += 1
        batch = os.path.join(self.out, f"command-{self.count}.cmd")
        code_file = os.path.join(self.codes, f"exit-{self.count}.txt")
        with open(batch, "w", newline="\r\n") as f:
            f.write(f"@echo off\n{line}\n>\"{winpath(code_file)}\" echo %ERRORLEVEL%\n")
        try:
            subprocess.run(self.runner + self.wine_env + [WINE, "cmd", "/c", winpath(batch)],
                           stdout=self.log, stderr=subprocess.STDOUT, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop_all()
            raise Failure(f"{line} did not end within {timeout} s (see {self.log.name})")
        try:
            with open(code_file, encoding="ascii", errors="replace") as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            raise Failure(f"{line} left no exit code (see {self.log.name})")

    def start(self, *command, **popen):
        return subprocess.Popen(self.runner + self.wine_env + [WINE, *command], **popen)

    def settle(self):
        """Waits for every program in the prefix to end; the registry files are written then."""
        subprocess.run(self.runner + self.wine_env + [WINESERVER, "-w"], timeout=300)

    def stop_all(self):
        subprocess.run(self.runner + self.wine_env + [WINESERVER, "-k"], timeout=60)
        self.settle()

    def reg(self, *arguments):
        return subprocess.run(self.runner + self.wine_env + [WINE, "reg", *arguments],
                              stdout=self.log, stderr=subprocess.STDOUT, timeout=120).returncode

    def export(self, keys):
        """Each (hive, key, view) with all below it, as reg.exe exports it from the running
        registry, parsed ({} for a key that is not there); one Wine start for all of them."""
        self.count += 1
        batch = os.path.join(self.out, f"export-{self.count}.cmd")
        paths = [os.path.join(self.codes, f"export-{self.count}-{i}.reg") for i in range(len(keys))]
        with open(batch, "w", newline="\r\n") as f:
            f.write("@echo off\n")
            for (hive, key, view), path in zip(keys, paths):
                f.write(f'reg export "{hive}\\{key}" "{winpath(path)}" /reg:{view} /y >nul 2>&1\n')
        subprocess.run(self.runner + self.wine_env + [WINE, "cmd", "/c", winpath(batch)],
                       stdout=self.log, stderr=subprocess.STDOUT, timeout=300)
        exported = {}
        for where, path in zip(keys, paths):
            exported[where] = {}
            if os.path.exists(path):
                with open(path, "rb") as f:
                    raw = f.read()
                os.remove(path)
                exported[where] = parse_export(
                    raw.decode("utf-16") if raw[:2] == b"\xff\xfe" else raw.decode())
        return exported


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def ours_anywhere(wine, folders):
    """Everything of ours in the prefix: entries, vendor keys, shortcuts, the folders given."""
    found, vendors = registry_state(wine)
    left = [f"the entry {hive}\\{key} ({view}-bit view)" for hive, view, key, _ in found]
    left += [f"the key {key}" for key in vendors]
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


def snapshot(wine, folder):
    """What an installed copy is: its files with their digests, and our entries' values."""
    files = {}
    root = wine.path(folder)
    for top, _, names in os.walk(root):
        for n in names:
            full = os.path.join(top, n)
            with open(full, "rb") as f:
                files[os.path.relpath(full, root)] = hashlib.sha256(f.read()).hexdigest()
    return {"files": files,
            "entries": sorted((h, w, k, sorted(v.items())) for h, w, k, v in entries(wine))}


def changes(before, after):
    """What differs between two snapshots, in words."""
    found = []
    for name in sorted(set(before["files"]) | set(after["files"])):
        if name not in after["files"]:
            found.append(f"{name} is gone")
        elif name not in before["files"]:
            found.append(f"{name} is new")
        elif before["files"][name] != after["files"][name]:
            found.append(f"{name} changed")
    if before["entries"] != after["entries"]:
        found.append(f"the entries changed: {before['entries']} -> {after['entries']}")
    return found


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
    log("  beside the programs: " + ", ".join(needed + sorted(PLUGINS)))
    leftovers = [n for n in os.listdir(installed) if n.startswith("~velmar-")]
    if leftovers:
        problems.append(f"the install's own folders are left in {installed}: {leftovers}")

    found = entries(wine)
    hive = wine.scopes[scope]["hive"]
    expected_key = UNINSTALL + names["key"].lower()
    mine = [e for e in found if e[0] == hive and e[1] == "64" and e[2] == expected_key]
    for wrong in (e for e in found if e not in mine):
        problems.append(f"an entry beside ours: {wrong[0]}\\{wrong[2]} ({wrong[1]}-bit view)")
    if len(mine) != 1:
        problems.append(f"no entry {hive}\\{expected_key} in the 64-bit view")
    if mine:
        _, _, key, values = mine[0]
        log(f"  the entry {hive}\\{key}")
        uninstaller = f"{folder}\\{UNINSTALLER}"
        expected = {"displayname": names["display"], "displayversion": version,
                    "publisher": names["vendor"], "displayicon": f"{folder}\\{PROGRAM}",
                    "installlocation": folder,
                    "uninstallstring": f'"{uninstaller}" _?={folder}',
                    "quietuninstallstring": f'"{uninstaller}" /S _?={folder}',
                    "nomodify": 1, "norepair": 1}
        for name, value in expected.items():
            if values.get(name) != value:
                problems.append(f"the entry's {name} is {values.get(name)!r}, not {value!r}")
        size = sum(files_below(installed).values()) / 1024
        estimated = values.get("estimatedsize")
        if not isinstance(estimated, int) or abs(estimated - size) > size / 10:
            problems.append(f"the entry's EstimatedSize is {estimated!r} KB; the files are "
                            f"{size:.0f} KB")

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
        # Every program and DLL, as cmake/sign.cmake signs them, and the uninstaller makensis
        # wrote; after the first install, which verified all of them, the same files again need
        # only the programs and the uninstaller.
        signed = sorted(n for n in files_below(installed) if n.lower().endswith((".exe", ".dll")))
        if getattr(args, "all_signatures_verified", False):
            signed = [n for n in signed if n in (PROGRAM, CLI, UNINSTALLER)]
        for name in signed:
            why = verify_signature(os.path.join(installed, name), args.ca)
            if why:
                problems.append(f"the installed {name} is not signed by the test certificate: {why}")
        if not problems:
            log(f"  signed: {len(signed)} programs and DLLs, {UNINSTALLER} included")
            args.all_signatures_verified = True
    return problems


def uninstall(wine, folder, extra=""):
    """Runs the entry's QuietUninstallString, as a management tool does, and checks that it
    returns only when the uninstall is done; the problems found."""
    found = entries(wine)
    if not found:
        return ["no entry to uninstall with"]
    problems = []
    for hive, view, key, values in found:
        command = values.get("quietuninstallstring", "")
        if not command:
            problems.append(f"{hive}\\{key} has no QuietUninstallString")
            continue
        if extra:
            # Options go before _?=, which must stay last.
            command = command.replace(" _?=", f" {extra} _?=", 1)
        code = wine.run(command)
        if code != 0:
            problems.append(f"{command} ended with {code}")
            continue
        # Returned: the uninstall must be done, not begun. Only the uninstaller itself may wait
        # a moment for its own process to end.
        installed = wine.path(folder)
        early = sorted(n for n in files_below(installed) if n != UNINSTALLER) if os.path.isdir(
            installed) else []
        if early:
            problems.append(f"{command} returned while {', '.join(early[:5])} were still there")
        if any(e[0] == hive and e[1] == view and e[2] == key for e in entries(wine)):
            problems.append(f"{command} returned while the entry {hive}\\{key} was still there")
    try:
        wait_for(lambda: not os.path.exists(wine.path(folder)), 30,
                 "the uninstaller's own file and folder to go once it ended")
    except Failure as error:
        problems.append(str(error))
    wine.settle()
    problems += [f"left after the uninstall: {p}" for p in ours_anywhere(
        wine, [folder] + [s["folder"] for s in wine.scopes.values()])]
    return problems


def window_of_program(wine, folder):
    """Starts the installed program as a user would, from its folder; the process once its
    window shows, or a Failure."""
    program = wine.start(f"{folder}\\{PROGRAM}", stdout=wine.log, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
            capture_output=True, text=True).stdout.split(), 60, "the installed program's window")
    except Failure as error:
        program.kill()
        raise Failure(f"{error} (exit {program.poll()}; a missing DLL stops it before)")
    return program


def start_program(wine, folder, out):
    """Starts the installed program with only what Wine itself provides, takes a screenshot of
    its window; the problems found."""
    try:
        program = window_of_program(wine, folder)
        time.sleep(2)
        subprocess.run(["import", "-window", "root", os.path.join(out, "installed-program.png")],
                       check=False)
        log(f"  the installed program shows its window; screenshot in {out}")
        program.kill()
        return []
    except Failure as error:
        return [str(error)]
    finally:
        wine.stop_all()


class Holder:
    """tools/wine_holder.c under Wine: a file of an installed copy held open without sharing,
    or a copy of a program running (suspended), until it is let go."""

    def __init__(self, wine, holder, what, path):
        self.process = wine.start(winpath(holder), what, path, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=wine.log)
        line = self.process.stdout.readline().decode(errors="replace").strip()
        if line != "ready":
            self.process.kill()
            raise Failure(f"wine_holder.exe {what} {path} did not get ready ({line!r}, exit "
                          f"{self.process.wait()})")

    def release(self):
        self.process.stdin.close()
        self.process.wait(60)


class Check:
    def __init__(self, args, wine, out, names):
        self.args, self.wine, self.out, self.names = args, wine, out, names
        self.version = cpack_version(args.installer)
        self.older = cpack_version(args.older_installer)
        self.cpack_own = cpack_version(args.cpack_installer)
        # Quoted: the build folder's path may hold spaces (/D= alone must stay unquoted).
        self.new, self.old, self.legacy = (f'"{winpath(p)}"' for p in (
            args.installer, args.older_installer, args.cpack_installer))
        self.user = wine.scopes["user"]["folder"]
        self.machine = wine.scopes["all"]["folder"]

    def expect(self, command, code, found):
        got = self.wine.run(command)
        if got != code:
            found.append(f"{command} ended with {got}, not {code}")
        return got == code

    def install_older(self, command, folder, found):
        """The older copy, before a row: so the row has something to upgrade or keep."""
        if not self.expect(command, 0, found):
            return False
        before = entries(self.wine)
        if [e[3].get("displayversion") for e in before] != [self.older]:
            found.append(f"the older installer left the entries {before}")
        if not os.path.exists(os.path.join(self.wine.path(folder), self.args.older_only)):
            found.append(f"the older installer did not install {self.args.older_only}")
        return not found

    def upgraded(self, scope, folder, found):
        """The checks after an upgrade to this version in FOLDER."""
        found += check_installed(self.wine, scope, folder, self.version, self.args)
        if os.path.exists(os.path.join(self.wine.path(folder), self.args.older_only)):
            found.append(f"{self.args.older_only}, which only the older versions ship, is still "
                         "there after the upgrade")

    # --- The rows: each returns its problems and leaves nothing of ours behind when it passed.

    def plain(self, scope, folder, command, start):
        found = []
        if self.expect(command, 0, found):
            found += check_installed(self.wine, scope, folder, self.version, self.args)
            if start and not found:
                found += start_program(self.wine, folder, self.out)
        return found + uninstall(self.wine, folder)

    def upgrade(self, scope, folder, suffix):
        found = []
        if self.install_older(f"{self.old} /S{suffix}", folder, found) and self.expect(
                f"{self.new} /S{suffix}", 0, found):
            self.upgraded(scope, folder, found)
        return found + uninstall(self.wine, folder)

    def running_copy(self):
        found, folder = [], self.user
        if not self.install_older(f"{self.old} /S", folder, found):
            return found + uninstall(self.wine, folder)
        quiet = entries(self.wine)[0][3]["quietuninstallstring"]
        before = snapshot(self.wine, folder)
        window = window_of_program(self.wine, folder)
        try:
            for command in (f"{self.new} /S", quiet):
                self.expect(command, RUNNING, found)
                found += [f"with the window's program running, {command}: {c}"
                          for c in changes(before, snapshot(self.wine, folder))]
        finally:
            window.kill()
            self.wine.stop_all()
        console = Holder(self.wine, self.args.holder, "suspended", f"{folder}\\{CLI}")
        try:
            for command in (f"{self.new} /S", quiet):
                self.expect(command, RUNNING, found)
                found += [f"with the console program running, {command}: {c}"
                          for c in changes(before, snapshot(self.wine, folder))]
        finally:
            console.release()
            self.wine.stop_all()
        return found + uninstall(self.wine, folder)

    def older_32bit_entry(self):
        found, folder = [], self.machine
        if not self.expect(f"{self.legacy} /S", 0, found):
            return found + uninstall(self.wine, folder)
        key = f"{UNINSTALL}velmarassistant {self.cpack_own}".lower()
        if [e[:3] for e in entries(self.wine)] == [("HKLM", "64", key)]:
            # An amd64 stub (a kernel that runs no 32-bit programs) wrote the 64-bit view: the
            # entry goes where the released x86 stub puts it, as a 32-bit program's write lands.
            self.move_to_32bit_view(key)
        legacy = [e[:3] for e in entries(self.wine)]
        if legacy != [("HKLM", "32", key)]:
            found.append(f"CPack's own installer left the entries {legacy}, not {key} in the "
                         "32-bit view")
            return found + uninstall(self.wine, folder)
        menu = self.wine.path(f"{self.wine.scopes['all']['menu']}\\{self.names['display']}")
        if not os.path.isdir(menu):
            found.append(f"CPack's own installer made no Start menu folder {menu}")
        if self.expect(f"{self.new} /S /AllUsers", 0, found):
            self.upgraded("all", folder, found)
            if os.path.exists(menu):
                found.append(f"the older copy's Start menu folder {menu} is still there")
            left = registry_state(self.wine)[1]
            if left:
                found.append(f"the older copy's keys are still there: {left}")
        return found + uninstall(self.wine, folder)

    def move_to_32bit_view(self, key):
        path = os.path.join(self.wine.codes, "legacy.reg")
        name = "HKLM\\Software\\" + key[len("software\\"):]
        if (self.wine.reg("export", name, winpath(path), "/reg:64", "/y") != 0 or
                self.wine.reg("import", winpath(path), "/reg:32") != 0 or
                self.wine.reg("delete", name, "/reg:64", "/f") != 0):
            raise Failure(f"{name} could not be moved to the 32-bit view (see {self.wine.log.name})")

    def file_in_use(self):
        found, folder = [], self.user
        if not self.install_older(f"{self.old} /S", folder, found):
            return found + uninstall(self.wine, folder)
        quiet = entries(self.wine)[0][3]["quietuninstallstring"]
        before = snapshot(self.wine, folder)
        held = Holder(self.wine, self.args.holder, "hold", f"{folder}\\{HELD}")
        try:
            for command in (f"{self.new} /S", quiet):
                got = self.wine.run(command)
                if got == 0:
                    found.append(f"with {HELD} held, {command} ended with 0")
                found += [f"with {HELD} held, {command}: {c}"
                          for c in changes(before, snapshot(self.wine, folder))]
        finally:
            held.release()
            self.wine.stop_all()
        # Let go: the older copy still works, and the upgrade goes through.
        if not found:
            found += start_program(self.wine, folder, self.out)
        if self.expect(f"{self.new} /S", 0, found):
            self.upgraded("user", folder, found)
        return found + uninstall(self.wine, folder)

    def elevation_relaunch(self):
        found, folder = [], "C:\\Velmar Test\\Relaunched"
        if self.expect(f"{self.old} /S /AllUsers /TestRelaunch /D={folder}", 0, found):
            found += check_installed(self.wine, "all", folder, self.older, self.args)
            window = window_of_program(self.wine, folder)
            try:
                self.expect(f"{self.old} /S /AllUsers /TestRelaunch", RUNNING, found)
            finally:
                window.kill()
                self.wine.stop_all()
            self.expect(f"{self.old} /S /AllUsers /TestRelaunch=refused", ELEVATION_IMPOSSIBLE,
                        found)
        return found + uninstall(self.wine, folder, "/TestRelaunch")

    def service_accounts(self):
        found, folder = [], self.user
        for sid in ("S-1-5-18", "S-1-5-19", "S-1-5-20"):
            self.expect(f"{self.old} /S /TestAccount={sid}", WRONG_ACCOUNT, found)
        left = ours_anywhere(self.wine, [folder])
        if left:
            found.append(f"a refused install left {left}")
        if self.install_older(f"{self.old} /S", folder, found):
            quiet = entries(self.wine)[0][3]["quietuninstallstring"]
            before = snapshot(self.wine, folder)
            command = quiet.replace(" _?=", " /TestAccount=S-1-5-18 _?=", 1)
            self.expect(command, WRONG_ACCOUNT, found)
            found += [f"{command}: {c}" for c in changes(before, snapshot(self.wine, folder))]
        return found + uninstall(self.wine, folder)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wine", required=True)
    ap.add_argument("--installer", required=True)
    ap.add_argument("--older-installer", required=True,
                    help="ours at a lower version, with the test-only switches compiled in")
    ap.add_argument("--cpack-installer", required=True,
                    help="a lower version made with CPack's own template, as the first releases")
    ap.add_argument("--older-only", required=True,
                    help="a file only the older installers ship, which an upgrade must remove")
    ap.add_argument("--holder", required=True, help="tools/wine_holder.c, built for Windows")
    ap.add_argument("--cpack-config", required=True,
                    help="the release build's CPackConfig.cmake, which names what is installed")
    ap.add_argument("--ca", help="the CA of the certificate the packages are signed with")
    ap.add_argument("--out", required=True)
    ap.add_argument("--runner", default="")
    ap.add_argument("--only", default="", help="a comma-separated list of the rows to run")
    args = ap.parse_args()
    args.wine = os.path.abspath(args.wine)
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    config = cpack_config(args.cpack_config)
    display = config["CPACK_NSIS_DISPLAY_NAME"]
    names = {"folder": config["CPACK_PACKAGE_INSTALL_DIRECTORY"],
             "key": config["CPACK_PACKAGE_INSTALL_REGISTRY_KEY"], "display": display,
             "vendor": config["CPACK_PACKAGE_VENDOR"], "shortcut": display + ".lnk"}
    wine = Prefix(args, names, out)
    check = Check(args, wine, out, names)
    user, machine = check.user, check.machine
    rows = [
        ("for the current user", [user],
         lambda: check.plain("user", user, f"{check.new} /S", True)),
        ("an upgrade for the current user", [user], lambda: check.upgrade("user", user, "")),
        ("an upgrade for all users", [machine],
         lambda: check.upgrade("all", machine, " /AllUsers")),
        ("/D= for the current user", ["C:\\Velmar Test\\Per User"],
         lambda: check.plain("user", "C:\\Velmar Test\\Per User",
                             f"{check.new} /S /D=C:\\Velmar Test\\Per User", False)),
        ("/D= for all users", ["C:\\Velmar Test\\All Users"],
         lambda: check.plain("all", "C:\\Velmar Test\\All Users",
                             f"{check.new} /S /AllUsers /D=C:\\Velmar Test\\All Users", False)),
        ("a running copy", [user], check.running_copy),
        ("an older 32-bit entry", [machine], check.older_32bit_entry),
        ("a file in use", [user], check.file_in_use),
        ("the elevation relaunch", ["C:\\Velmar Test\\Relaunched"], check.elevation_relaunch),
        ("SYSTEM and the service accounts", [user], check.service_accounts),
    ]
    only = [o.strip() for o in args.only.split(",") if o.strip()]
    unknown = [o for o in only if o not in [r[0] for r in rows]]
    if unknown:
        ap.error(f"no rows {unknown}; the rows: {[r[0] for r in rows]}")

    problems = []
    for path, what in ((args.installer, "installer"), (args.older_installer, "older installer")):
        levels = manifest_levels(path)
        if levels != {"asInvoker"}:
            problems.append(f"the {what}'s manifest asks for {sorted(levels)}, not asInvoker only")
    if args.ca:
        why = verify_signature(args.installer, args.ca)
        if why:
            problems.append(f"the installer is not signed by the test certificate: {why}")
    passed = []
    try:
        # A copy left running by an earlier run in this prefix would take the start over (one
        # copy at a time) and the new one would quit at once.
        wine.stop_all()
        forget_stale_locks(args.wine)
        for title, folders, row in rows:
            if only and title not in only:
                continue
            log(f"{title}:")
            wine.settle()
            left = ours_anywhere(wine, folders + [s["folder"] for s in wine.scopes.values()])
            if left:
                raise Failure(f"before {title}, already there: {left}")
            try:
                found = row()
            except Failure as error:
                found = [str(error)]
            for p in found:
                log(f"  FAIL: {p}")
            if found:
                problems += [f"{title}: {p}" for p in found]
                # What is left would fail every later row.
                break
            passed.append(title)
            log(f"  {title}: ok")
    except Failure as error:
        problems.append(str(error))
    for p in problems:
        log("FAIL: " + p)
    log(f"the installer under Wine: {len(passed)} of {len(only) or len(rows)} rows passed: " +
        ("failed" if problems else "all good"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
