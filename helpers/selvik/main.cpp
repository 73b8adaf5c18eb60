// selvik <title> <message> <default_button> <button> [button...]
#include <QApplication>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>

#include "dialog_request.h"
#include "selvik.h"

int main(int argc, char **argv) {
  // Read before Qt sees anything: QApplication would take a message such as
  // "-style" for one of its own options.
  QStringList args;
  for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  const std::optional<selvik::DialogRequest> request = selvik::parseCommandLine(args);
  if (!request) {
    std::fprintf(stderr, "%s\n", selvik::USAGE_LINE);
    return 2;
  }
  if (!selvik::displayConfigured(QProcessEnvironment::systemEnvironment())) {
    std::fprintf(stderr, "selvik: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset)\n");
    return 1;
  }

  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("selvik"));

  Selvik dialog(*request);
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  dialog.exec();

  const QByteArray answer = selvik::answerOutput(dialog.pressedButton());
  std::fwrite(answer.constData(), 1, static_cast<size_t>(answer.size()), stdout);
  std::fflush(stdout);
  return selvik::exitStatus(dialog.pressedButton());
}
