// Starting the command the way every caller of tashpin relies on.
#pragma once

#include <QProcess>
#include <QString>

#include "command_line.h"

namespace tashpin {

// The command as a file path: a relative path is taken against `currentDir`.
// The program search path is never consulted (QProcess would search it for a
// bare name), so a name that exists only on PATH fails to start.
QString resolveCommand(const QString &command, const QString &currentDir);

// Sets up `process` for the command line: the resolved program and its
// arguments, standard input and working folder inherited, output and error
// merged into one stream. With a non-empty `progressFile` the environment is
// tashpin's own with the progress variable set to it.
void prepareCommand(QProcess &process, const CommandLine &commandLine, const QString &progressFile);

// The status to pass on for an ended command. A command killed by a signal
// gives the signal's number, never 0.
int commandStatus(int exitCode, QProcess::ExitStatus exitStatus);

}  // namespace tashpin
