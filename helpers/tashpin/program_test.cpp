// The built tashpin run as its callers run it: a child process with its
// exit status, standard error and standard input.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "testing/qt_printers.h"

namespace {

// Both macros must be defined as string literals when this is compiled, or QStringLiteral does not
// accept them.
const QString TASHPIN = QStringLiteral(TASHPIN_PROGRAM);
const QString STAND_IN = QStringLiteral(TASHPIN_STAND_IN);
// Compared as a whole, newline included, so a change to the program's usage line has to be
// repeated here.
const QByteArray USAGE =
    "Usage: tashpin [--progress-env ENV_NAME] <title> <description> <command> [args...]\n";

// Offscreen selects Qt's platform plugin that creates windows without a screen, so the windowed
// path runs on a machine that has no display.
enum class Display { Offscreen, None };

struct Outcome {
  // Stays -1 for a child that crashed, which no expected status in these tests equals.
  int status = -1;
  QByteArray out;
  QByteArray err;
};

// Runs the program once to its end and collects what it left behind. The expectations inside do
// not stop the test, so a failed start or a timeout is reported and the outcome is still returned.
Outcome runTashpin(const QStringList &args, Display display, const QByteArray &input = {},
               const QString &tempDir = {}) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // The inherited display settings go first, otherwise Display::None would open a real window on a
  // developer's desktop.
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
  if (display == Display::Offscreen) environment.insert("QT_QPA_PLATFORM", "offscreen");
  // On Unix QDir::tempPath() follows TMPDIR, which puts the child's progress file in a folder the
  // test can inspect.
  if (!tempDir.isEmpty()) environment.insert("TMPDIR", tempDir);
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(TASHPIN, args);
  EXPECT_TRUE(process.waitForStarted());
  process.write(input);
  // Gives the child end of file after the input; a command that reads to the end would otherwise
  // wait until the time limit below.
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(60000));
  Outcome run;
  // exitCode() has a meaning only after a normal exit.
  run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

struct UsageCase {
  const char *name;
  QStringList args;
  friend void PrintTo(const UsageCase &c, std::ostream *out) { *out << c.name; }
};

class IncompleteCommandLine : public testing::TestWithParam<UsageCase> {};

TEST_P(IncompleteCommandLine, PrintsUsageAndExitsTwo) {
  // The arguments are parsed before the display is looked at, so both runs must give the same bare
  // usage text, without the notice about a missing display.
  for (Display display : {Display::Offscreen, Display::None}) {
    const Outcome run = runTashpin(GetParam().args, display);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, USAGE);
    EXPECT_EQ(run.out, "");
  }
}

// The last row has four arguments, but the option and its name take two of them, leaving two where
// three are needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncompleteCommandLine,
    testing::Values(UsageCase{"Nothing", {}},
                    UsageCase{"TwoArguments", {"Talvesh", "Sorting files"}},
                    UsageCase{"OptionAlone", {"--progress-env"}},
                    UsageCase{"OptionAndThreeMore", {"--progress-env", "MARLOX_PROGRESS_FILE", "a", "b"}}),
    [](const testing::TestParamInfo<UsageCase> &info) { return std::string(info.param.name); });

struct StatusCase {
  const char *name;
  Display display;
  int status;
  friend void PrintTo(const StatusCase &c, std::ostream *out) { *out << c.name; }
};

class ExitStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsTheCommandsWithItsOutputRepeatedOnFailure) {
  const StatusCase &c = GetParam();
  const Outcome run = runTashpin({"Talvesh setup", "Downloading qwen3:4b", STAND_IN, "--step-ms", "0",
                              "--status", QString::number(c.status)},
                             c.display);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  const QByteArray output = "Processing document 1 of 2\nProcessing document 2 of 2\n";
  // Checks both directions at once: the output must be there after a failure and must be absent
  // after success. It looks for a part of the text because the notice about the display may come
  // before it.
  EXPECT_EQ(run.err.contains(output), c.status != 0) << run.err.constData();
  EXPECT_EQ(run.err.contains("no display"), c.display == Display::None) << run.err.constData();
}

// 75 and 3 show that the command's status passes through as it is rather than being reduced to 0
// or 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    testing::Values(StatusCase{"Success", Display::Offscreen, 0},
                    StatusCase{"Errors", Display::Offscreen, 1},
                    StatusCase{"Busy", Display::Offscreen, 75},
                    StatusCase{"Other", Display::Offscreen, 3},
                    StatusCase{"SuccessNoDisplay", Display::None, 0},
                    StatusCase{"ErrorsNoDisplay", Display::None, 1},
                    StatusCase{"BusyNoDisplay", Display::None, 75}),
    [](const testing::TestParamInfo<StatusCase> &info) { return std::string(info.param.name); });

// The command ends with 3 because its output, and with it the echoed input, is repeated only after
// a non-zero status.
TEST(Program, CommandReadsTashpinsStandardInput) {
  const Outcome run = runTashpin({"a", "b", STAND_IN, "--echo-stdin", "--documents", "0", "--status", "3"},
                             Display::Offscreen, "payload from the caller\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(run.err.contains("payload from the caller\n")) << run.err.constData();
}

// QApplication would take these options out of a command line it was given. Matching the five
// echoed lines as one block shows that none is lost and that their order is kept.
TEST(Program, QtOptionsReachTheCommandUntouched) {
  const Outcome run = runTashpin({"a", "b", STAND_IN, "--echo-args", "-style", "fusion", "-platform", "xcb",
                              "-reverse", "--documents", "0", "--status", "3"},
                             Display::Offscreen);
  EXPECT_EQ(run.status, 3);
  EXPECT_TRUE(run.err.contains("arg: -style\narg: fusion\narg: -platform\narg: xcb\narg: -reverse\n"))
      << run.err.constData();
}

// The shell prints the path it was given, creates a file there and exits with 3, so the path shows
// up on standard error. The file really existed, which gives the empty folder at the end its
// meaning.
TEST(Program, WithoutDisplayTheProgressFileIsNamedAndRemoved) {
  QTemporaryDir temp;
  const Outcome run = runTashpin({"--progress-env", "MARLOX_PROGRESS_FILE", "Talvesh", "Sorting files",
                              "/bin/sh", "-c",
                              "echo \"$MARLOX_PROGRESS_FILE\"; printf '1\\t1\\tx' > \"$MARLOX_PROGRESS_FILE\"; exit 3"},
                             Display::None, {}, temp.path());
  EXPECT_EQ(run.status, 3);
  // The leading newline is the end of the notice line, so the path must fill a line of its own.
  // The folder is escaped because its characters would otherwise be read as pattern syntax.
  const QRegularExpression named("\n" + QRegularExpression::escape(QDir(temp.path()).path())
                                 + "/marlox_progress_[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n");
  EXPECT_TRUE(named.match(QString::fromUtf8(run.err)).hasMatch()) << run.err.constData();
  EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files), QStringList{});
}

// The status is tashpin's own here, as no command ran that could supply one.
TEST(Program, WithoutDisplayACommandThatCannotStartExitsOne) {
  const Outcome run = runTashpin({"a", "b", "/nonexistent/marlox_cli"}, Display::None);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.contains("Failed to start: ")) << run.err.constData();
}

}  // namespace
