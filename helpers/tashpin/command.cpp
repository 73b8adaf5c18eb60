#include "command.h"

#include <QDir>
#include <QProcessEnvironment>

namespace tashpin {

QString resolveCommand(const QString &command, const QString &currentDir) {
  // QDir keeps an absolute path as it is and joins a relative one; either way
  // the result holds a slash, which keeps QProcess from searching PATH.
  return QDir(currentDir).absoluteFilePath(command);
}

void prepareCommand(QProcess &process, const CommandLine &commandLine, const QString &progressFile) {
  process.setProgram(resolveCommand(commandLine.command, QDir::currentPath()));
  process.setArguments(commandLine.arguments);
  process.setInputChannelMode(QProcess::ForwardedInputChannel);
  process.setProcessChannelMode(QProcess::MergedChannels);
  if (commandLine.progressEnvName && !progressFile.isEmpty()) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(*commandLine.progressEnvName, progressFile);
    process.setProcessEnvironment(environment);
  }
}

int commandStatus(int exitCode, QProcess::ExitStatus exitStatus) {
  // Qt reports the signal number as the exit code of a crashed child; guard
  // against a crash ever reading as success.
  if (exitStatus == QProcess::CrashExit && exitCode == 0) return 1;
  return exitCode;
}

}  // namespace tashpin
