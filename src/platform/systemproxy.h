#pragma once

#include <QList>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

// The system's proxy settings, as every request of the program reads them: Windows' Internet
// Settings, macOS' network settings (a PAC script included), https_proxy on Linux. The look-up
// blocks its caller: on macOS it may wait for a PAC script from the network, on Windows for
// WPAD. A program that must end in time bounds it.
namespace systemproxy {

// Makes Qt's requests use the system's proxy settings through this module. Once per process;
// http.cpp calls it before its first request.
void install();

// Bounds each look-up: one that has not answered within the limit counts as "no proxy", the log
// says so, and requestNote() tells the request. None (the default) waits as long as the system
// takes, as Qt itself does. Process-wide.
void setTimeLimit(std::optional<std::chrono::milliseconds> limit);
std::optional<std::chrono::milliseconds> timeLimit();

// For a request that failed: a note on why it went without a proxy when the look-up for its
// address overstayed the limit ("the system's proxy settings gave no answer within 5 s, so no
// proxy was used"), else empty.
QString requestNote(const QUrl& url);

// The proxy the last look-up for the address chose, when it chose one (not "no proxy").
std::optional<QNetworkProxy> proxyFor(const QUrl& url);

// Replaces the system's look-up (tests: one that takes its time); an empty function restores it.
using LookUp = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery&)>;
LookUp setLookUpForTests(LookUp lookUp);

} // namespace systemproxy
