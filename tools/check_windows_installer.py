#!/usr/bin/env python3
"""Installs the Windows installer silently under Wine, starts the program from where it was
installed, and uninstalls it again.

    check_windows_installer.py --wine PREFIX --installer FILE --out DIR [--runner LIST]

Checks that the installer puts the program with exactly the DLLs it imports (Qt's, the window
system and TLS plug-ins, the compiler's runtime) into "Program Files\\Velmar Assistant", every other
DLL it imports being one Wine has as a system DLL; that the installed program starts with nothing
but what is beside it (no WINEPATH) and shows its window (a screenshot goes to OUT); and that the
uninstaller leaves neither the folder, nor its Start menu entry, nor its uninstall key behind.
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
FOLDER = "Velmar Assistant"
PLUGINS = {"platforms/qwindows.dll", "tls/qschannelbackend.dll"}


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
            elif dll.startswith(("api-ms-", "ext-ms-")) or dll in system:
                continue
            else:
                problems.append(f"{name} imports {dll}, which is neither beside it nor the system's")
    for extra in sorted(set(shipped.values()) - needed):
        problems.append(f"{extra} is shipped but nothing imports it")
    return sorted(needed), problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--wine", required=True)
    ap.add_argument("--installer", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runner", default="")
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    runner = [p for p in args.runner.split(";") if p]
    env = {"WINEPREFIX": args.wine, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
           "DISPLAY": os.environ.get("DISPLAY", "")}
    wine_env = ["env", *(f"{k}={v}" for k, v in env.items())]
    program_files = os.path.join(args.wine, "drive_c", "Program Files")
    installed = os.path.join(program_files, FOLDER)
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
        log(f"installing {os.path.basename(args.installer)} silently")
        if wine(winpath(args.installer), "/S").returncode != 0:
            raise Failure("the installer failed")
        settle()
        if not os.path.isfile(os.path.join(installed, "velmar-assistant.exe")):
            raise Failure(f"no velmar-assistant.exe in {installed}")
        needed, dll_problems = check_dlls(installed, system32)
        problems += dll_problems
        log("installed beside the program: " + ", ".join(needed + sorted(PLUGINS)))

        # Started as a user would, from its folder, with only what Wine itself provides.
        program = wine(winpath(os.path.join(installed, "velmar-assistant.exe")), wait=False)
        xenv = dict(os.environ)
        try:
            window = wait_for(lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", f"^{FOLDER}$"], env=xenv,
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
        menus = os.path.join(args.wine, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu")
        for r, dirs, files in os.walk(menus):
            for n in dirs + files:
                if "Velmar" in n:
                    problems.append(f"left in the Start menu: {os.path.join(r, n)}")
        with open(os.path.join(args.wine, "system.reg"), encoding="utf-16", errors="replace") \
                if is_utf16(os.path.join(args.wine, "system.reg")) else \
                open(os.path.join(args.wine, "system.reg"), errors="replace") as f:
            if "Uninstall\\\\VelmarAssistant" in f.read():
                problems.append("the uninstall key is still in the registry")
    except Failure as error:
        problems.append(str(error))
    finally:
        if program and program.poll() is None:
            program.kill()
    for p in problems:
        log("FAIL: " + p)
    log("the installer under Wine: " + ("failed" if problems else "all good"))
    return 1 if problems else 0


def is_utf16(path):
    with open(path, "rb") as f:
        return f.read(2) in (b"\xff\xfe", b"\xfe\xff")


if __name__ == "__main__":
    sys.exit(main())
