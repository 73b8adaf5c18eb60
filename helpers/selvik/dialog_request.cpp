/*
 * Checks the dialog's arguments before a window is built, and turns the pressed button into output
 * bytes and an exit status, with an empty optional standing for a dismissed dialog.
 */
#include "dialog_request.h"

namespace selvik {

std::optional<DialogRequest> parseCommandLine(const QStringList &args) {
  // Title, message, default and one button make four; three would leave mid(3) empty.
  if (args.size() < 4) return std::nullopt;
  DialogRequest request;
  request.title = args.at(0);
  request.message = args.at(1);
  request.defaultButton = args.at(2);
  request.buttons = args.mid(3);
  // A default that is no button would leave Return doing nothing.
  if (!request.buttons.contains(request.defaultButton)) return std::nullopt;
  return request;
}

QByteArray answerOutput(const std::optional<QString> &pressedButton) {
  if (!pressedButton) return {};
  return pressedButton->toUtf8() + '\n';
}

int exitStatus(const std::optional<QString> &pressedButton) { return pressedButton ? 0 : 1; }

bool displayConfigured(const QProcessEnvironment &environment) {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    // An unset variable reads as an empty string, so one set to nothing counts as unset too.
    if (!environment.value(QString::fromLatin1(name)).isEmpty()) return true;
  }
  return false;
}

}  // namespace selvik
