// Saves the plug-in registry over and over, as an installer would: load PS.json, switch to the
// other known content, save through PluginRegistry::saveRegistry. It prints the content it has
// just saved ('S' small, 'L' large) after each save. The crash test kills it at random moments.
//
// Usage: registrywriter [ROUNDS]   (HOME names the sandbox; without ROUNDS it runs until killed)

#include "platform/errors.h"
#include "platform/hostsystem.h"
#include "registrycontents.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

QCoro::Task<> saveLoop(long rounds) {
    int exitCode = 0;
    try {
        const PluginRegistry small = crashtest::smallRegistry();
        const PluginRegistry large = crashtest::largeRegistry();
        for (long round = 0; rounds < 0 || round < rounds; ++round) {
            const PluginRegistry current = co_await PluginRegistry::loadRegistry();
            const bool wasSmall = current == small;
            if (!wasSmall && current != large) {
                throw AppError(QStringLiteral("PS.json holds neither known registry"));
            }
            const PluginRegistry& next = wasSmall ? large : small;
            co_await next.saveRegistry();
            std::fputs(wasSmall ? "L\n" : "S\n", stdout);
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "registrywriter: %s\n", qPrintable(errorText(error)));
        exitCode = 1;
    }
    QCoreApplication::exit(exitCode);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : -1;
    const ScopedHostSystem host(HostOs::MacOS);
    QTimer::singleShot(0, [rounds] { saveLoop(rounds); });
    return app.exec();
}
