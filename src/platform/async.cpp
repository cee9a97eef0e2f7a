#include "platform/async.h"

#include "platform/errors.h"
#include "platform/logging.h"

namespace {

QCoro::Task<> watch(QCoro::Task<> task, QString what) {
    try {
        co_await task;
    } catch (const std::exception& error) {
        qCCritical(lcMain).noquote()
            << QStringLiteral("%1 stopped by an unexpected error: %2").arg(what, errorText(error));
    } catch (...) {
        qCCritical(lcMain).noquote()
            << QStringLiteral("%1 stopped by an unexpected error of unknown type").arg(what);
    }
}

} // namespace

void startDetached(QCoro::Task<> task, QString what) {
    // The watcher runs on by itself; nothing escapes it.
    watch(std::move(task), std::move(what));
}
