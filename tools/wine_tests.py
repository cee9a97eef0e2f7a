#!/usr/bin/env python3
"""Runs every test program of a Windows build under Wine and sums up what GoogleTest reported.

    wine_tests.py --tests DIR --results DIR --winepath PATHS [--jobs N] [--runner LIST]
                  [--writer-packages DIR]

Each tests/test_*.exe runs once, whole, with its XML report in RESULTS (one Wine start per
program instead of one per case), two at a time on two cores; the fuzz replays run over their
corpus and findings; the rows of TEXT_LAYOUT_ROWS run apart on Qt's windows platform, on the
X server of DISPLAY. Wine's own chatter stays in RESULTS/<program>.log. Prints each failure with
GoogleTest's message, each skip with its reason, and last a line
"N tests passed, N failed, N skipped (all expected under Wine)"; exits 1 when anything failed,
skipped where EXPECTED_SKIPS does not say it may, did not report, ended with an error code after
its report, or did not end by itself: a program that has not ended 20 s after its whole report is
stopped and fails, named with its log (its cases count as they reported); so is one 20 s after
Wine said it crashed, whose debugger now and then waits for ever.
WINEPREFIX, DISPLAY and WINEDEBUG come from the environment; --runner (a ;-list) runs Wine as
another user, as scripts/test's CTest emulator does; --writer-packages is the folder of
tools/make_writer_packages.py, whose packages the extraction test unpacks in place of the ZIP
writers it cannot run.
"""
import argparse
import concurrent.futures
import fnmatch
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WINE = "/usr/lib/wine/wine64"
TIMEOUT = 900
LINGER = 20
# Rows that lay text out run on Qt's windows platform on the pass's X server, where Windows' own
# text engine measures with the prefix's fonts, as the program does on Windows. Qt's offscreen
# platform on Windows reads fonts only from QT_QPA_FONTDIR or Qt's lib/fonts folder and finds
# none, so there these rows skip. The rest of each program stays offscreen: faster, no display.
TEXT_LAYOUT_ROWS = {
    "test_screen": ["Screen/StatusArea.*", "ScreenTest.BarFollowsTheWindowWidth",
                    "ScreenTest.NoStatusLostOrDoubledAcrossRebuilds", "Table/UpdateOfferLayout.*",
                    "Screen/StatusTexts.*"],
}
# How such a row skips offscreen (tests/screen/screenfixture.h): one missing above.
NO_FONTS = "offscreen platform finds no fonts under Wine"

# The skips expected under Wine: (test name pattern, as fnmatch reads it on "Suite.Name", the
# reason the skip must give, as a regular expression, and why Wine cannot). Many skips are decided
# at run time (a stand-in program missing, a server that could not start), so any other skip, and
# one of these for another reason, fails the pass: a broken step must not pass as a skip.
EXPECTED_SKIPS = [
    # Wine's Schannel completes no TLS handshake as a server: no HTTPS server inside a test
    # program (the whole install under Wine fetches over HTTPS from a server outside).
    ("*", r"Wine's Schannel makes no TLS handshake as a server", "Wine: TLS server"),
    # The command line's tests that script a response over time need a server in the test
    # program; the HTTPS server on the Linux side serves whole responses only.
    ("*", r"scripts a response over time, which only a server in the test process can",
     "Wine: TLS server"),
    # The system's proxy comes from the system's settings on Windows, not from https_proxy:
    # tools/check_proxy.py runs the program behind Squid with them set in the prefix.
    ("*", r"Windows reads the proxy from the user's Internet Settings, which a test does not "
     r"change", "Windows: proxy settings"),
    # A keychain that never answers is simulated with a silent D-Bus service.
    ("Waits/SilentStore.*", r"a silent Secret Service is a Linux session bus",
     "Linux only: D-Bus"),
    # Windows takes the person's folders from the account, so HOME's rules are macOS' and Linux'.
    ("Table/HomeRule.*", r"Windows takes the profile from the account's known folders, not from "
     r"HOME", "Windows: known folders"),
    # Wine makes no symbolic links.
    ("Cases/HostileTest.*/Planted*Link*", r"this system refused a symbolic link", "Wine: links"),
    ("Table/Cleanup.*/ALinkOfThePersons", r"this system refused a symbolic link", "Wine: links"),
    # Wine keeps a file's read-only attribute as a permission, which a rename over it ignores.
    ("Locks/UnreplaceableRegistry.*/ImmutableFile",
     r"Wine keeps the read-only attribute as a permission", "Wine: read-only attribute"),
    # Wine honours no access-list entry that refuses writes or deletions.
    ("InstallTest.PackageThatCannotBeDeletedAtTheEndIsNotAnError",
     r"cannot make a folder refuse deletions on this file system", "Wine: access lists"),
    ("InstallTest.UninstallWhoseWriteFailsSaysSoAndKeepsUninstall",
     r"cannot make a folder refuse writes on this file system", "Wine: access lists"),
    ("RegistryFileTest.SaveIntoReadOnlyFolderKeepsTheOldFile",
     r"cannot make a folder read-only on this file system", "Wine: access lists"),
    ("Places/InstallLog.*/ReadOnlyFolder", r"this user writes into read-only folders",
     "Windows: a folder's read-only attribute does not refuse files"),
    # What Windows has not: setrlimit, getrusage, append-only files, search permission bits.
    ("*", r"a full disk is simulated with a file size limit \(setrlimit\)", "Windows: setrlimit"),
    ("LargePackageTest.StreamsOnAWorkerWithBoundedMemory", r"peak memory is read with getrusage",
     "Windows: getrusage"),
    ("Locks/UnreplaceableRegistry.*/AppendOnly*", r"Windows has no append-only files",
     "Windows: append-only files"),
    ("PsJsonPathTest.UnanswerableExistenceTestFails",
     r"a folder that cannot be searched is made with permission bits", "Windows: permission bits"),
    # Names Windows reads as something else.
    ("Cases/HostileTest.*/NulInName", r'Windows reads "nul \.txt" as its NUL device',
     "Windows: device names"),
    ("HostileWindowsNameTest.AlternateStreamRefusedAsWindowsExtractedElsewhere",
     r"NTFS reads the colon as an alternate data stream", "Windows: alternate data streams"),
    # What only macOS has, or only another system.
    ("*MacOS*", r"a macOS bundle cannot run on Windows", "macOS only"),
    ("HostBundleVersion.BinaryPropertyListWhereTheSystemReadsIt",
     r"binary property lists are read through CoreFoundation, on macOS only", "macOS only"),
    ("Table/HostLayouts.*/MacPipeForInfoPlist", r"Windows has no named pipes in its file system",
     "macOS only"),
    ("RealHostTest.OtherSystemIsRefused", r"this system is supported: Windows",
     "another system's refusal"),
    # The single-copy socket's place is a question of Unix socket paths; Windows uses pipes.
    ("TempLengths/SocketPlaceTest.*", r"Windows' pipe names need no folder|the temporary folder "
     r"of this Windows user is already longer than", "Windows: named pipes"),
]


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def wine_name(variable):
    """The name under which a variable reaches a Windows program: Wine keeps the Unix QT_ ones
    (meant for Linux's Qt) from it and passes WINEQT_X on as QT_X."""
    return "WINE" + variable if variable.startswith("QT_") else variable


def run_program(args, name, command, xml_path):
    env = dict(os.environ)
    env.update({"WINEPATH": args.winepath, "QT_QPA_PLATFORM": "offscreen",
                "QT_LOGGING_RULES": "qt.qpa.*=false"})
    if args.writer_packages:
        env["VELMAR_WRITER_PACKAGES"] = winpath(args.writer_packages)
    env.update(REMOTE_SERVER)
    runner = [part for part in args.runner.split(";") if part]
    log_path = os.path.join(args.results, name + ".log")
    lingered = False
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(runner + ["env", *(f"{wine_name(k)}={v}" for k, v in env.items()
                                                   if k.startswith(("WINE", "QT_", "DISPLAY"))
                                                   or k.startswith("VELMAR_TEST_")
                                                   or k == "VELMAR_WRITER_PACKAGES"),
                                          WINE, *command],
                                cwd=args.tests, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TIMEOUT
        reported_at = crashed_at = None
        code = None
        while code is None:
            try:
                code = proc.wait(timeout=1)
            except subprocess.TimeoutExpired:
                now = time.monotonic()
                if reported_at is None and xml_path and report_complete(xml_path):
                    reported_at = now
                if crashed_at is None and crashed(log_path):
                    crashed_at = now
                if now > deadline:
                    code = "timeout"
                elif reported_at is not None and now - reported_at > LINGER:
                    # A hang at exit, or a crash after the last test that waits on a debugger:
                    # the report cannot tell, so the program fails.
                    lingered = True
                elif crashed_at is not None and now - crashed_at > LINGER:
                    # Wine's debugger has written what it could; now and then it waits for
                    # ever, and with it the program.
                    code = "crashed (stopped)"
                if code is not None or lingered:
                    proc.kill()
                    proc.wait()
                    code = code if code is not None else "none (stopped)"
    return name, code, xml_path, log_path, lingered


def run_started(args, name, command, xml_path):
    """run_program, once more when the program never started: a loaded Wine now and then ends a
    start with an error before the program has written a byte. A second such end counts."""
    result = run_program(args, name, command, xml_path)
    code, log_path = result[1], result[3]
    never_started = (code not in (0, "timeout") and not result[4] and os.path.getsize(log_path) == 0
                     and (xml_path is None or not os.path.exists(xml_path)))
    if never_started:
        os.replace(log_path, log_path + ".first-start")
        result = run_program(args, name, command, xml_path)
    return result


def crashed(log_path):
    """Whether Wine said that the program crashed (it then starts its debugger)."""
    try:
        with open(log_path, "rb") as f:
            return b", starting debugger..." in f.read()
    except OSError:
        return False


def report_complete(xml_path):
    try:
        with open(xml_path, "rb") as f:
            return f.read().rstrip().endswith(b"</testsuites>")
    except OSError:
        return False


def read_report(xml_path):
    """(passed, [(name, message)] failed, [(name, reason)] skipped) from a GoogleTest XML report."""
    passed, failed, skipped = 0, [], []
    root = ET.parse(xml_path).getroot()
    for case in root.iter("testcase"):
        name = f"{case.get('classname')}.{case.get('name')}"
        failures = case.findall("failure")
        skip = case.find("skipped")
        if failures:
            failed.append((name, "\n".join(f.get("message", "") for f in failures)))
        elif skip is not None or case.get("result") == "skipped" or case.get("status") == "notrun":
            skipped.append((name, (skip.get("message", "") if skip is not None else "").strip()))
        else:
            passed += 1
    return passed, failed, skipped


# The HTTPS server on the Linux side for the command line's tests (tools/remote_test_server.py):
# VELMAR_TEST_REMOTE_SERVER and VELMAR_TEST_REMOTE_CONTROL, once it listens.
REMOTE_SERVER = {}


def start_remote_server(results):
    tls = os.path.join(ROOT, "tests", "fixtures", "tls")
    log = open(os.path.join(results, "remote_test_server.log"), "wb")
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "remote_test_server.py"),
                               "--cert", os.path.join(tls, "loopback-cert.pem"),
                               "--key", os.path.join(tls, "loopback-key.pem")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    words = server.stdout.readline().decode().split()
    if len(words) != 3 or words[0] != "READY":
        server.kill()
        raise SystemExit(f"the remote test server did not start (it said {words!r}); see {log.name}")
    REMOTE_SERVER.update({"VELMAR_TEST_REMOTE_SERVER": f"127.0.0.1:{words[1]}",
                          "VELMAR_TEST_REMOTE_CONTROL": f"127.0.0.1:{words[2]}"})
    return server


def run_all(args, work):
    """Runs the programs two at a time: (cases passed, failed, skipped, programs broken)."""
    passed, failed, skipped, broken = 0, [], [], []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_started, args, name, command, xml) for name, command, xml in work]
        for future in concurrent.futures.as_completed(futures):
            name, code, xml_path, log_path, stuck = future.result()
            if stuck:
                # Its cases count as they reported; the program itself fails.
                broken.append((name, f"hung at exit: wrote its whole report but did not end by "
                                     f"itself within {LINGER} s, so it was stopped; see {log_path}"))
            if xml_path is None:
                if code == 0:
                    passed += 1
                else:
                    failed.append((name, f"exit {code}; see {log_path}"))
                continue
            if not os.path.exists(xml_path):
                broken.append((name, f"no report (exit {code}); see {log_path}"))
                continue
            p, f, s = read_report(xml_path)
            unlisted = [(row, f"lays out text, but ran only offscreen, where Qt finds no fonts "
                              f"under Wine: name it in TEXT_LAYOUT_ROWS of {__file__}")
                        for row, reason in s if NO_FONTS in reason]
            s = [(row, reason) for row, reason in s if NO_FONTS not in reason]
            passed, failed, skipped = passed + p, failed + f + unlisted, skipped + s
            if code != 0 and not f and not stuck:
                broken.append((name, f"exit {code} with no failed case; see {log_path}"))
    return passed, failed, skipped, broken


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tests", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--winepath", required=True)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--runner", default="")
    ap.add_argument("--writer-packages", default="")
    args = ap.parse_args()
    args.tests = os.path.abspath(args.tests)
    os.makedirs(args.results, exist_ok=True)
    remote_server = start_remote_server(args.results)  # ends when this script's stdin to it closes

    work = []
    for exe in sorted(os.listdir(args.tests)):
        if exe.startswith("test_") and exe.endswith(".exe"):
            name = exe[:-4]
            rows = ":".join(TEXT_LAYOUT_ROWS.get(name, []))
            runs = [(name, [f"--gtest_filter=-{rows}"] if rows else [])]
            if rows:
                runs.append((name + ".windows", ["-platform", "windows", f"--gtest_filter={rows}"]))
            for run_name, options in runs:
                xml_path = os.path.join(args.results, run_name + ".xml")
                if os.path.exists(xml_path):
                    os.remove(xml_path)
                work.append((run_name, [winpath(os.path.join(args.tests, exe)), *options,
                                        f"--gtest_output=xml:{winpath(xml_path)}"], xml_path))
    fuzz = os.path.join(os.path.dirname(args.tests), "fuzz")
    for exe in sorted(os.listdir(fuzz)) if os.path.isdir(fuzz) else []:
        if exe.endswith("_replay.exe"):
            target = exe[len("fuzz_"):-len("_replay.exe")]
            work.append((f"fuzz.{target}.replay",
                         [winpath(os.path.join(fuzz, exe)),
                          winpath(os.path.join(ROOT, "fuzz", "corpus", target)),
                          winpath(os.path.join(ROOT, "fuzz", "findings", target))], None))
    if not work:
        print("no test programs found in " + args.tests)
        return 1
    # The longest first, so that two cores stay busy to the end.
    slow = ("test_extract", "test_network", "test_install", "test_hostile_servers", "test_screen",
            "test_screen.windows")
    work.sort(key=lambda w: (w[0] not in slow, w[0]))

    try:
        results = run_all(args, work)
    finally:
        remote_server.stdin.close()
        remote_server.wait(timeout=10)
    passed, failed, skipped, broken = results

    expected, unexpected, used = [], [], set()
    for name, reason in sorted(skipped):
        reason = " ".join(reason.split())
        row = next((i for i, (pattern, why, _) in enumerate(EXPECTED_SKIPS)
                    if fnmatch.fnmatchcase(name, pattern) and re.search(why, reason)), None)
        if row is None:
            unexpected.append((name, reason))
        else:
            expected.append((name, reason))
            used.add(row)
    for name, message in sorted(failed):
        print(f"FAILED {name}\n    " + message.replace("\n", "\n    "))
    for name, message in sorted(broken):
        print(f"BROKEN {name}: {message}")
    for name, reason in unexpected:
        print(f"SKIPPED, not expected under Wine (EXPECTED_SKIPS in {__file__}): {name}: {reason}")
    if expected:
        print(f"{len(expected)} tests skipped as expected under Wine:")
    for name, reason in expected:
        print(f"  {name}: {reason}")
    for i, (pattern, why, _) in enumerate(EXPECTED_SKIPS):
        if i not in used:
            print(f"note: no test skipped as EXPECTED_SKIPS' row {pattern!r} ({why!r}) allows")
    problems = len(failed) + len(broken) + len(unexpected)
    note = "all expected under Wine" if not unexpected else f"{len(unexpected)} not expected"
    print(f"{passed} tests passed, {problems} failed, {len(skipped)} skipped ({note})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
