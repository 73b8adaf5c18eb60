// tashpin [--progress-env ENV_NAME] <title> <description> <command> [args...]
#include <QApplication>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstdio>

#include "command_line.h"
#include "headless.h"
#include "tashpin.h"

int main(int argc, char **argv) {
  // Read before Qt sees anything: QApplication would take options such as
  // -style or -platform out of the command's own arguments.
  QStringList args;
  for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
  const std::optional<tashpin::CommandLine> commandLine = tashpin::parseCommandLine(args);
  if (!commandLine) {
    std::fprintf(stderr, "%s\n", tashpin::USAGE_LINE);
    return 2;
  }

  int qtArgc = 1;
  char *qtArgv[] = {argv[0], nullptr};

  if (!tashpin::displayConfigured(QProcessEnvironment::systemEnvironment())) {
    QCoreApplication app(qtArgc, qtArgv);
    const int status = tashpin::runWithoutWindow(*commandLine);
    Tashpin::processExits().exitProcess(status);
  }

  QApplication app(qtArgc, qtArgv);
  QApplication::setApplicationName(QStringLiteral("tashpin"));
  // The program ends only through the runner's exits, never by the loop.
  app.setQuitOnLastWindowClosed(false);
  auto *runner = new Tashpin(*commandLine);  // lives until the process ends
  runner->run();
  app.exec();
  Tashpin::processExits().exitProcess(runner->exitStatus());
}
