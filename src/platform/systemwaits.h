#pragma once

#include <chrono>
#include <optional>

// Bounds the waits on the system that may wait for a person: the proxy look-up (a PAC script
// from the network) and the credential store's read (the macOS Keychain asking to be unlocked or
// for the program to be allowed). One call for a command's time limit; none (the default) waits
// as long as the system takes. Process-wide.
void boundSystemWaits(std::optional<std::chrono::milliseconds> limit);
