// Running the command when there is no display to show a window on.
#pragma once

#include <QProcessEnvironment>

#include "command_line.h"

namespace tashpin {

// Whether a Qt window can be shown: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM is set. Without one Qt would abort at start-up.
bool displayConfigured(const QProcessEnvironment &environment);

// Runs the command with no window and returns the status to exit with,
// under the window's rules: the progress variable set (and the file removed
// afterwards), the combined output repeated on standard error after a
// non-zero status, 1 when the command cannot be started. Writes a line saying
// so to standard error first.
int runWithoutWindow(const CommandLine &commandLine);

}  // namespace tashpin
