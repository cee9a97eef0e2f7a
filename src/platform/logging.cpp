#include "platform/logging.h"

// Every level is on in every build: the log file keeps them all, and only developer builds
// print them (see logfile.cpp).
Q_LOGGING_CATEGORY(lcMain, "main", QtDebugMsg)
Q_LOGGING_CATEGORY(lcPlugin, "plugin", QtDebugMsg)
Q_LOGGING_CATEGORY(lcNetwork, "network", QtDebugMsg)

void installLogFormat() {
    qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} %{if-debug}VERBOSE%{endif}"
                                      "%{if-info}INFO%{endif}%{if-warning}WARN%{endif}"
                                      "%{if-critical}ERROR%{endif}%{if-fatal}FATAL%{endif} "
                                      "[%{category}] %{message}"));
}

QString logSafeUrl(const QUrl& url) {
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toDisplayString();
}
