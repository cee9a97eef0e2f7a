#pragma once

// The program's face for the people who deploy it (a management tool, a login script, a
// terminal): with a command it opens no window and needs no display, drives the same state
// object and chains as the window's buttons and ends with an exit code. Exit codes and --json's
// members are an interface: listed in --help and the README, never changed silently.
namespace exitcode {
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kAnotherCopy = 3;
inline constexpr int kWrongAccount = 4;
inline constexpr int kUpdateAvailable = 10;
inline constexpr int kNotRegistered = 11;
inline constexpr int kDamaged = 12;
} // namespace exitcode

// Whether the arguments ask for the command line rather than the window: only the program's own
// options do. Anything else (macOS' -psn_… from the Finder, what a file manager adds) opens the
// window, as no argument does.
bool wantsCommandLine(int argc, char** argv);

// Runs one command with a QCoreApplication of its own and returns the exit code.
int runCommandLine(int argc, char** argv);
