// selvik's command line:
//   selvik <title> <message> <default_button> <button> [button...]
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace selvik {

inline constexpr char USAGE_LINE[] = "Usage: selvik <title> <message> <default_button> <button> [button...]";

struct DialogRequest {
  QString title;          // the window title and the bold heading
  QString message;        // plain text; line feeds start new lines
  QStringList buttons;    // left to right
  QString defaultButton;  // one of the buttons; Return presses it
};

// `args` without the program's own path. None when a part is missing or the
// default is not one of the buttons (the caller prints USAGE_LINE, exits 2).
std::optional<DialogRequest> parseCommandLine(const QStringList &args);

// What the program writes on standard output once the dialog is over: the
// pressed button's title and a line feed, or nothing when it was dismissed.
QByteArray answerOutput(const std::optional<QString> &pressedButton);
// 0 for a pressed button, 1 when the dialog was closed or Escape was pressed.
int exitStatus(const std::optional<QString> &pressedButton);

// Whether a Qt window can be shown: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM is set. Without one Qt would abort at start-up.
bool displayConfigured(const QProcessEnvironment &environment);

}  // namespace selvik
