#!/usr/bin/env python3
"""Installs the Windows installer silently under Wine, starts the program from where it was
installed, and uninstalls it again.

    check_windows_installer.py --wine PREFIX --installer FILE --cpack-config FILE --out DIR
                               [--runner LIST]

Checks that the installer puts the program with exactly the DLLs it imports (Qt's, the window
system and TLS plug-ins) into "Program Files\\Velmar Assistant", every other DLL it imports being
one Wine has as a system DLL, and no compiler runtime DLL at all (it is linked in); that it
registers its uninstall key and puts its Start menu shortcuts where the installer says, each
under the name this build gives it (read from the build's CPackConfig.cmake); that the installed
program starts with nothing but what is beside it (no WINEPATH) and shows its window (a
screenshot goes to OUT); and that the uninstaller leaves none of the folder, the shortcuts, their
Start menu folder or the registry keys behind, in either the machine's or the user's registry.
DISPLAY must name a running X server. Exits non-zero on any failure.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

from drive_installer import WINE, Failure, forget_stale_locks, log, wait_for, winpath

WINESERVER = "/usr/lib/wine/wineserver"
OBJDUMP = "x86_64-w64-mingw32-objdump"
PLUGINS = {"platforms/qwindows.dll", "tls/qschannelbackend.dll"}
WINDOW_TITLE = "Velmar Assistant"
# MinGW's runtime DLLs: linked into every program and DLL, never shipped or loaded.
COMPILER_RUNTIME = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libwinpthread-1.dll"}
UNINSTALL = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"


def cpack_config(path):
    """The set(NAME "value") lines of a CPackConfig.cmake."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'^set\((\w+) "(.*)"\)$', line.strip())
            if m:
                values[m.group(1)] = re.sub(r'\\(.)', r"\1", m.group(2))
    return values


def names_from_build(config):
    """What the installer calls its folder, keys and shortcuts, as CPack's NSIS script does."""
    key = config["CPACK_PACKAGE_INSTALL_REGISTRY_KEY"]
    executables = config.get("CPACK_PACKAGE_EXECUTABLES", "").split(";")
    labels = executables[1::2]
    return {
        "folder": config["CPACK_PACKAGE_INSTALL_DIRECTORY"],
        "uninstall_key": UNINSTALL + key,
        "vendor_key": f"Software\\{config['CPACK_PACKAGE_VENDOR']}\\{key}",
        # The Start menu page's default folder is the installer's name.
        "menu_folder": config.get("CPACK_NSIS_PACKAGE_NAME",
                                  config["CPACK_PACKAGE_INSTALL_DIRECTORY"]),
        "shortcuts": [label + ".lnk" for label in labels] + ["Uninstall.lnk"],
    }


def registry_keys(path):
    """The keys of one of Wine's registry files (system.reg: HKLM, user.reg: HKCU), lower-case,
    with single backslashes."""
    if not os.path.exists(path):
        return set()
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode(
        "utf-8", errors="replace")
    return {m.group(1).replace("\\\\", "\\").lower()
            for m in re.finditer(r"^\[(.+?)\](?: \d+)?$", text, re.MULTILINE)}


def registry(prefix):
    return {"HKLM": registry_keys(os.path.join(prefix, "system.reg")),
            "HKCU": registry_keys(os.path.join(prefix, "user.reg"))}


def find_key(hives, key):
    """The hives that hold key, in the native or the 32-bit view."""
    wanted = {key.lower(), key.lower().replace("software\\", "software\\wow6432node\\", 1)}
    return [hive for hive, keys in hives.items() if keys & wanted]


def start_menus(prefix):
    """The machine's and every user's Start menu programs folder."""
    menus = [os.path.join(prefix, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu",
                          "Programs")]
    users = os.path.join(prefix, "drive_c", "users")
    for user in sorted(os.listdir(users)) if os.path.isdir(users) else []:
        menus.append(os.path.join(users, user, "AppData", "Roaming", "Microsoft", "Windows",
                                  "Start Menu", "Programs"))
    return menus


def find_shortcuts(prefix, names):
    """Every shortcut of the build's and their folder that exists, in any Start menu."""
    found = []
    for menu in start_menus(prefix):
        folder = os.path.join(menu, names["menu_folder"])
        found += [os.path.join(folder, n) for n in names["shortcuts"]
                  if os.path.isfile(os.path.join(folder, n))]
        if os.path.isdir(folder):
            found.append(folder + os.sep)
    return found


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
    needed, queue = set(), ["velmar-assistant.exe"] + sorted(PLUGINS)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wine", required=True)
    ap.add_argument("--installer", required=True)
    ap.add_argument("--cpack-config", required=True,
                    help="the release build's CPackConfig.cmake, which names what is installed")
    ap.add_argument("--out", required=True)
    ap.add_argument("--runner", default="")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    names = names_from_build(cpack_config(args.cpack_config))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    runner = [p for p in args.runner.split(";") if p]
    env = {"WINEPREFIX": args.wine, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
           "DISPLAY": os.environ.get("DISPLAY", "")}
    wine_env = ["env", *(f"{k}={v}" for k, v in env.items())]
    program_files = os.path.join(args.wine, "drive_c", "Program Files")
    installed = os.path.join(program_files, names["folder"])
    system32 = os.path.join(args.wine, "drive_c", "windows", "system32")
    wine_log = open(os.path.join(out, "wine.log"), "w")

    def wine(*command, wait=True):
        proc = subprocess.Popen(runner + wine_env + [WINE, *command], stdout=wine_log,
                                stderr=subprocess.STDOUT)
        if wait:
            proc.wait(300)
        return proc

    def settle():
        subprocess.run(runner + wine_env + [WINESERVER, "-w"], timeout=300)

    problems = []
    program = None
    try:
        # A copy left running by an earlier run in this prefix would take the start over (one
        # copy at a time) and the new one would quit at once.
        subprocess.run(runner + wine_env + [WINESERVER, "-k"], timeout=60)
        settle()
        forget_stale_locks(args.wine)
        if os.path.exists(installed):
            raise Failure(f"{installed} exists before the install")
        left = (find_key(registry(args.wine), names["uninstall_key"]) +
                find_shortcuts(args.wine, names))
        if left:
            raise Failure(f"the uninstall key or a shortcut is there before the install: {left}")
        log(f"installing {os.path.basename(args.installer)} silently")
        if wine(winpath(args.installer), "/S").returncode != 0:
            raise Failure("the installer failed")
        settle()
        if not os.path.isfile(os.path.join(installed, "velmar-assistant.exe")):
            raise Failure(f"no velmar-assistant.exe in {installed}")
        needed, dll_problems = check_dlls(installed, system32)
        problems += dll_problems
        log("installed beside the program: " + ", ".join(needed + sorted(PLUGINS)))
        hives = find_key(registry(args.wine), names["uninstall_key"])
        if hives:
            log(f"the uninstall key {names['uninstall_key']} is in {' and '.join(hives)}")
        else:
            problems.append(f"no uninstall key {names['uninstall_key']} after the install, in "
                            "neither HKLM (system.reg) nor HKCU (user.reg)")
        shortcuts = [s for s in find_shortcuts(args.wine, names) if not s.endswith(os.sep)]
        for shortcut in names["shortcuts"]:
            if not any(os.path.basename(s) == shortcut for s in shortcuts):
                problems.append(f"no Start menu shortcut {names['menu_folder']}\\{shortcut} after "
                                f"the install, in any of {start_menus(args.wine)}")
        log("Start menu shortcuts: " + ", ".join(shortcuts))

        # Started as a user would, from its folder, with only what Wine itself provides.
        program = wine(winpath(os.path.join(installed, "velmar-assistant.exe")), wait=False)
        xenv = dict(os.environ)
        try:
            window = wait_for(lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$"],
                env=xenv,
                capture_output=True, text=True).stdout.split(), 60, "the installed program's window")
            time.sleep(2)
            subprocess.run(["import", "-window", "root", os.path.join(out, "installed-program.png")],
                           env=xenv, check=False)
            log(f"the installed program shows its window ({window[0]}); screenshot in {out}")
        except Failure as error:
            problems.append(f"{error} (exit {program.poll()}; a missing DLL stops it before)")
        if program.poll() is None:
            program.terminate()
        subprocess.run(runner + wine_env + [WINESERVER, "-k"], timeout=60)
        settle()

        log("uninstalling silently")
        # The uninstaller copies itself to the temporary folder and goes on from there.
        wine(winpath(os.path.join(installed, "Uninstall.exe")), "/S")
        settle()
        try:
            wait_for(lambda: not os.path.exists(installed), 60, "the uninstaller to remove the folder")
        except Failure as error:
            left = [os.path.join(r, n) for r, _, files in os.walk(installed) for n in files]
            problems.append(f"{error}; left: {left}")
        settle()
        for left in find_shortcuts(args.wine, names):
            problems.append(f"left in the Start menu: {left}")
        hives = registry(args.wine)
        for key in (names["uninstall_key"], names["vendor_key"]):
            for hive in find_key(hives, key):
                problems.append(f"the key {hive}\\{key} is still in the registry")
    except Failure as error:
        problems.append(str(error))
    finally:
        if program and program.poll() is None:
            program.kill()
    for p in problems:
        log("FAIL: " + p)
    log("the installer under Wine: " + ("failed" if problems else "all good"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
