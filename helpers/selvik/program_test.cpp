// The built selvik as the worker runs it: its output and exit status.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// SELVIK_PROGRAM has to be a string literal set by the build, since QStringLiteral puts a prefix
// on it.
const QString SELVIK = QStringLiteral(SELVIK_PROGRAM);
const QByteArray USAGE = "Usage: selvik <title> <message> <default_button> <button> [button...]\n";

struct Outcome {
  int status = -1;
  QByteArray out;
  QByteArray err;
};

Outcome runSelvik(const QStringList &args) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Without these variables a complete command line stops at the display check; with one set, a
  // dialog could open and wait for a press until the timeout.
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(SELVIK, args);
  EXPECT_TRUE(process.waitForFinished(30000));
  // A crash becomes -1, which matches none of the expected statuses.
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          process.readAllStandardOutput(), process.readAllStandardError()};
}

TEST(SelvikProgram, IncompleteCommandLinePrintsUsageAndExitsTwo) {
  // In turn: no arguments, no button, and a default "Yes" that is not among the buttons. Status 2
  // rather than 1 also shows that arguments are checked before the display.
  for (const QStringList &args : {QStringList{}, QStringList{"t", "m", "OK"}, QStringList{"t", "m", "Yes", "OK"}}) {
    const Outcome run = runSelvik(args);
    EXPECT_EQ(run.status, 2) << args.join(' ').toStdString();
    EXPECT_EQ(run.err, USAGE);
    EXPECT_EQ(run.out, "");
  }
}

TEST(SelvikProgram, WithoutADisplayAnswersNothing) {
  const Outcome run = runSelvik({"Talvesh setup", "message", "OK", "OK"});
  // A dismissed dialog exits with 1 as well, so the error text is what tells the two apart.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.contains("no display")) << run.err.toStdString();
}

}  // namespace
