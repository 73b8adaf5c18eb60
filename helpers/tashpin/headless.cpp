/*
 * Decides from the environment whether a window is possible and offers a blocking run of the
 * command for when it is not. The command's output is held back until the end and reaches standard
 * error only after a non-zero status. A progress path is made up only when a variable name was
 * given, and an empty path stands for no file in the clean-up.
 */
#include "headless.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QUuid>

#include <cstdio>

#include "command.h"
#include "progress_file.h"

namespace tashpin {

namespace {

void writeError(const QByteArray &bytes) {
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  std::fflush(stderr);
}

}  // namespace

bool displayConfigured(const QProcessEnvironment &environment) {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    // A variable that is set but empty counts as unset, since value() gives an empty string for
    // both.
    if (!environment.value(QString::fromLatin1(name)).isEmpty()) return true;
  }
  return false;
}

int runWithoutWindow(const CommandLine &commandLine) {
  writeError("tashpin: no display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are unset); "
             "running the command without a window\n");

  QString progressFile;
  if (commandLine.progressEnvName) {
    progressFile = progressFilePath(QDir::tempPath(), QUuid::createUuid());
  }
  QProcess process;
  prepareCommand(process, commandLine, progressFile);
  process.start();
  // Here and below, -1 means waiting without a time limit.
  if (!process.waitForStarted(-1)) {
    writeError(QStringLiteral("Failed to start: %1\n").arg(process.errorString()).toUtf8());
    return 1;
  }
  // The merged output is buffered while waiting, so a chatty command never
  // blocks on a full pipe.
  process.waitForFinished(-1);
  const QByteArray output = process.readAll();
  if (!progressFile.isEmpty()) QFile::remove(progressFile);

  const int status = commandStatus(process.exitCode(), process.exitStatus());
  if (status != 0 && !output.isEmpty()) writeError(output);
  return status;
}

}  // namespace tashpin
