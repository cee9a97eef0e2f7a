#include "platform/logging.h"

#include "platform/devmode.h"

#if VELMAR_DEVELOPER_MODE
Q_LOGGING_CATEGORY(lcMain, "main", QtDebugMsg)
Q_LOGGING_CATEGORY(lcPlugin, "plugin", QtDebugMsg)
#else
// QtFatalMsg as the threshold turns off debug, info, warning and critical for the category.
Q_LOGGING_CATEGORY(lcMain, "main", QtFatalMsg)
Q_LOGGING_CATEGORY(lcPlugin, "plugin", QtFatalMsg)
#endif

void installLogFormat() {
    qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} %{if-debug}VERBOSE%{endif}"
                                      "%{if-info}INFO%{endif}%{if-warning}WARN%{endif}"
                                      "%{if-critical}ERROR%{endif}%{if-fatal}FATAL%{endif} "
                                      "[%{category}] %{message}"));
}
