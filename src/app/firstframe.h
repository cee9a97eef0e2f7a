#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>

class QWidget;

// Ends once the widget has been painted for the first time, in a later turn, so that frame is on
// the screen first; at once when there is no widget or its window is already exposed; after
// `atMost` when it is never painted. Watching starts at the call.
QCoro::Task<> firstFrame(QWidget* widget, std::chrono::milliseconds atMost);
