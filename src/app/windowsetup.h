#pragma once

#include "app/displayinfo.h"
#include "app/windowmanager.h"

#include <QPointF>

#include <qcoro/qcorotask.h>

inline constexpr double kWindowWidth = 400.0;
inline constexpr double kWindowHeight = 600.0;

// Asks the window manager to initialise itself for our window; false when it could not.
QCoro::Task<bool> initialiseWindowManager(WindowManager& windowManager);

// Top-left corner that centres a window of w x h in the display's visible area (the whole
// display from (0, 0) when it reports none). Neither rounded nor clamped: a window larger than
// the visible area starts left of or above it.
QPointF centredPosition(const DisplayDescription& display, double w, double h);

// Brings the window back to normal, sizes it, centres its frame, then starts showing and focusing
// it without waiting. The window may be hidden until then, so its first frame is at its place.
// A failing step ends the preparation quietly and the window is shown as it is; the program goes
// on. Both facilities must outlive the sequence and the show step it starts.
QCoro::Task<> prepareWindow(WindowManager& windowManager, DisplayInfo& displayInfo);

// Restores a minimised window, shows it as the active window, then focuses it.
QCoro::Task<> showWindow(WindowManager& windowManager);
