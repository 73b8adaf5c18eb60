// The window in-process under the offscreen platform, running the stand-in
// worker as a real child process.
#include "tashpin.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "middle_elided_label.h"
#include "testing/qt_printers.h"
#include "testing/test_window.h"

namespace {

const QString STAND_IN = QStringLiteral(TASHPIN_STAND_IN);
const QString PROGRESS_ENV = QStringLiteral("MARLOX_PROGRESS_FILE");
// An upper limit, not a pause. It has to stay well above the 3 second delay after a failed launch.
constexpr int WAIT_MS = 15000;

// One Tashpin with its exits recorded instead of ending the test program.
// The window under test, waiting at most WAIT_MS for what a test expects.
class Window : public TestWindow {
 public:
  explicit Window(const QStringList &args) : TestWindow(args, WAIT_MS) {}
};

// Tashpin's own option comes first, then title and description; what follows is the command with
// its arguments.
QStringList withProgress(const QStringList &command) {
  return QStringList{"--progress-env", PROGRESS_ENV, "Talvesh", "Sorting files"} + command;
}

QStringList withoutProgress(const QStringList &command) {
  return QStringList{"Talvesh setup", "Downloading qwen3:4b"} + command;
}

QRect frame(const QWidget *widget) { return widget->geometry(); }

TEST(TashpinWindow, LaysOutTheFixedWindow) {
  // Holding the command open keeps Done hidden while the layout is checked.
  Window w(withProgress({STAND_IN, "--hold"}));
  w.run();
  Tashpin &t = *w.tashpin;

  EXPECT_EQ(t.window->windowTitle(), "Talvesh");
  EXPECT_EQ(t.window->size(), QSize(680, 220));
  EXPECT_EQ(t.window->minimumSize(), QSize(680, 220));
  EXPECT_EQ(t.window->maximumSize(), QSize(680, 220));
  EXPECT_TRUE(t.window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(t.window->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(t.window->windowFlags() & Qt::WindowMaximizeButtonHint);

  // The frames measured from the top of the 220-high content area.
  EXPECT_EQ(frame(t.titleLabel), QRect(28, 28, 624, 24));
  // Tops follow from 220 - y - height: 220 - 112 - 40 = 68, 220 - 78 - 20 = 122 and 220 - 24 - 32
  // = 164.
  EXPECT_EQ(frame(t.detailLabel), QRect(28, 68, 624, 40));
  EXPECT_EQ(frame(t.progress), QRect(28, 122, 624, 20));
  EXPECT_EQ(frame(t.doneButton), QRect(556, 164, 96, 32));

  EXPECT_EQ(t.titleLabel->text(), "Sorting files");
  EXPECT_TRUE(t.titleLabel->font().bold());
  EXPECT_EQ(t.titleLabel->font().pixelSize(), 16);
  // Still the text set while building the window; neither progress nor output has replaced it yet.
  EXPECT_EQ(t.detailLabel->text(), QString::fromUtf8("Preparing…"));
  EXPECT_EQ(t.detailLabel->font().pixelSize(), 13);
  EXPECT_EQ(t.doneButton->text(), "Done");
  EXPECT_FALSE(t.doneButton->isVisible());
  // Determinate and empty until the command writes a total.
  EXPECT_EQ(t.progress->minimum(), 0);
  EXPECT_EQ(t.progress->maximum(), tashpin::BAR_STEPS);
  EXPECT_EQ(t.progress->value(), 0);
}

class FollowsProgressFile : public testing::TestWithParam<int> {};

TEST_P(FollowsProgressFile, EndsWithTheCommandsStatusOnDone) {
  const int status = GetParam();
  // Each document lasts 400 ms, longer than the 250 ms poll interval, so the line for document 2
  // can be seen before the next replaces it.
  Window w(withProgress({STAND_IN, "--documents", "3", "--step-ms", "400",
                         "--status", QString::number(status)}));
  w.run();
  Tashpin &t = *w.tashpin;
  const QString progressFile = t.progressFilePath();
  // The 36 characters are an upper-case UUID without braces: 32 hex digits and 4 dashes.
  EXPECT_TRUE(QRegularExpression("^" + QRegularExpression::escape(QDir::tempPath())
                                 + "/marlox_progress_[0-9A-F-]{36}$").match(progressFile).hasMatch())
      << progressFile.toStdString();

  ASSERT_TRUE(w.waitFor([&] { return w.detail().startsWith("2 of 3: Processing document 2"); }))
      << w.detail().toStdString();
  EXPECT_EQ(t.progress->value(), tashpin::BAR_STEPS * 2 / 3);
  // Return does nothing while Done is hidden.
  QTest::keyClick(t.window, Qt::Key_Return);
  // A key press clicks the button after a short animation, so an unwanted exit would need a moment
  // to show.
  QTest::qWait(300);
  EXPECT_FALSE(w.exited());

  ASSERT_TRUE(w.waitFor([&] { return t.doneButton->isVisible(); }));
  const QString summary = status == 0 ? "Complete: 3 renamed" : "Finished with errors: 3 processed";
  EXPECT_EQ(w.detail(), "3 of 3: " + summary);
  EXPECT_EQ(t.progress->value(), tashpin::BAR_STEPS);
  // Needs no wait of its own: the file is removed before Done is shown.
  EXPECT_FALSE(QFileInfo::exists(progressFile));
  EXPECT_TRUE(t.doneButton->hasFocus());
  EXPECT_FALSE(w.exited());
  if (status == 0) {
    EXPECT_EQ(w.standardError, "");
  } else {
    // A failing command's whole output is passed on, line breaks included, though the label showed
    // one line at a time.
    EXPECT_EQ(w.standardError, "Processing document 1 of 3\nProcessing document 2 of 3\n"
                               "Processing document 3 of 3\n" + summary.toUtf8() + "\n");
  }

  // The key presses the button visibly: the click follows a moment later.
  QTest::keyClick(t.window, Qt::Key_Return);
  ASSERT_TRUE(w.waitFor([&] { return w.exited(); }));
  // Comparing the whole list also proves that the exit was called just once.
  EXPECT_EQ(w.exitStatuses, std::vector<int>{status});
}

// 0 covers the silent success, 1 and 75 the failure output; 75 also shows that the status is not
// reduced to 1.
INSTANTIATE_TEST_SUITE_P(Statuses, FollowsProgressFile, testing::Values(0, 1, 75));

TEST(TashpinWindow, FullBarWhateverTheLastLineSaid) {
  // A command that writes no progress at all still ends on a full bar.
  Window w(withProgress({"/bin/sh", "-c", "exit 0"}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.tashpin->doneButton->isVisible(); }));
  // No total was ever written, so the initial 0 of 1 becomes 1 of 1, a full bar.
  EXPECT_EQ(w.tashpin->progress->value(), tashpin::BAR_STEPS);
  EXPECT_EQ(w.detail(), QString::fromUtf8("Preparing…"));
  // click() emits at once, unlike the animated key press, so the exit can be checked on the next
  // line.
  w.tashpin->doneButton->click();
  EXPECT_EQ(w.exitStatuses, std::vector<int>{0});
}

TEST(TashpinWindow, ClosingMidRunTerminatesTheCommandAndExitsOne) {
  QTemporaryDir folder;
  const QString journal = folder.filePath("journal");
  Window w(withProgress({STAND_IN, "--documents", "1", "--hold", "--journal", journal}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.detail().startsWith("1 of 1: "); }));
  const QString progressFile = w.tashpin->progressFilePath();

  w.tashpin->window->close();
  // The event filter runs inside close(), so the exit is already recorded without waiting for the
  // command.
  EXPECT_EQ(w.exitStatuses, std::vector<int>{1});
  // Left for the command, which may still be writing it.
  EXPECT_TRUE(QFileInfo::exists(progressFile));
  // The journal is written by the child's signal handler, after the window has already reported
  // its exit, so this has to be waited for.
  ASSERT_TRUE(w.waitFor([&] { return QFileInfo::exists(journal); }));
  QFile file(journal);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "terminated");
}

TEST(TashpinWindow, ClosingAfterTheEndExitsWithTheStatus) {
  Window w(withProgress({STAND_IN, "--documents", "1", "--step-ms", "0", "--status", "75"}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.tashpin->doneButton->isVisible(); }));
  // The command has ended, so closing reports its 75 and not the 1 of a run cut short.
  w.tashpin->window->close();
  EXPECT_EQ(w.exitStatuses, std::vector<int>{75});
}

struct PassCase {
  const char *name;
  QStringList standIn;
  int status;
  // GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
  friend void PrintTo(const PassCase &c, std::ostream *out) { *out << c.name; }
};

class PassesStatusThrough : public testing::TestWithParam<PassCase> {};

TEST_P(PassesStatusThrough, ExitsWhenTheCommandEnds) {
  const PassCase &c = GetParam();
  Window w(withoutProgress(QStringList{STAND_IN, "--step-ms", "0"} + c.standIn));
  w.run();
  // A maximum of 0 together with a minimum of 0 is Qt's busy indicator.
  EXPECT_EQ(w.tashpin->progress->maximum(), 0) << "busy bar without a progress file";
  EXPECT_TRUE(w.tashpin->progressFilePath().isEmpty());
  ASSERT_TRUE(w.waitFor([&] { return w.exited(); }));
  EXPECT_EQ(w.exitStatuses, std::vector<int>{c.status});
  EXPECT_FALSE(w.tashpin->doneButton->isVisible());
  if (c.status == 0) {
    EXPECT_EQ(w.standardError, "");
  } else {
    // Only the beginning is common to the failing cases: the killed one still prints the
    // "Complete" summary, as its --status stays 0, while the others print "Finished with errors".
    EXPECT_TRUE(w.standardError.startsWith("Processing document 1 of 2\n")) << w.standardError.constData();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PassesStatusThrough,
    testing::Values(PassCase{"Success", {}, 0},
                    PassCase{"Errors", {"--status", "1"}, 1},
                    PassCase{"Three", {"--status", "3"}, 3},
                    PassCase{"Busy", {"--status", "75"}, 75},
                    PassCase{"KilledBySignal", {"--signal", "9"}, 9}),
    [](const testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

TEST(TashpinWindow, ArgumentsAfterTheCommandAreTheCommands) {
  // "a" and "b" are title and description. The --progress-env after the command belongs to the
  // command, so the bar stays busy. A status other than 0 is needed for the echoed arguments to
  // reach standard error.
  Window w(QStringList{"a", "b", STAND_IN, "--progress-env", "X", "--echo-args", "--status", "3",
                       "--documents", "0"});
  w.run();
  EXPECT_EQ(w.tashpin->progress->maximum(), 0);
  ASSERT_TRUE(w.waitFor([&] { return w.exited(); }));
  EXPECT_EQ(w.exitStatuses, std::vector<int>{3});
  EXPECT_TRUE(w.standardError.startsWith("arg: --progress-env\narg: X\narg: --echo-args\n"))
      << w.standardError.constData();
}

// Sets a variable of the test process for one test.
struct ScopedVariable {
  // Only the pointer to the name is kept, so it must outlive the object, as a literal does. The
  // end of the scope unsets the variable and does not bring back an earlier value.
  ScopedVariable(const char *name, const QByteArray &value) : name(name) { qputenv(name, value); }
  ~ScopedVariable() { qunsetenv(name); }
  const char *name;
};

TEST(TashpinWindow, ProgressVariableReplacesAnInheritedOne) {
  QTemporaryDir folder;
  const QString stale = folder.filePath("stale-progress");
  const ScopedVariable inheritedProgress("MARLOX_PROGRESS_FILE", stale.toUtf8());
  const ScopedVariable inherited("TASHPIN_TEST_INHERITED", "kept");
  // The shell writes one tab-separated line and ends at once. Even if no poll sees it, the last
  // read at termination does. The second variable shows that the rest of the environment is still
  // inherited.
  Window w(withProgress({"/bin/sh", "-c",
                         "printf '1\\t1\\t%s' \"$TASHPIN_TEST_INHERITED\" > \"$MARLOX_PROGRESS_FILE\"; exit 0"}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.tashpin->doneButton->isVisible(); }));
  EXPECT_EQ(w.detail(), "1 of 1: kept");
  // Had the command been given the inherited path, its redirection would have created this file.
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_FALSE(QFileInfo::exists(w.tashpin->progressFilePath()));
}

TEST(TashpinWindow, OutputShowsInTheDetailLine) {
  // With no documents, no "Processing document" line follows to replace the text, and --hold keeps
  // the window open to look at it.
  Window w(withoutProgress({STAND_IN, "--documents", "0", "--hold",
                            "--say", "\x1b[32mDone 50%\x1b[0m\n"}));
  w.run();
  // The colour sequences around the text are gone, and the percent sign is kept.
  ASSERT_TRUE(w.waitFor([&] { return w.detail() == "Done 50%"; })) << w.detail().toStdString();
  w.tashpin->window->close();
  // The command was still held open, so closing counts as a run cut short and gives 1.
  EXPECT_EQ(w.exitStatuses, std::vector<int>{1});
}

TEST(TashpinWindow, LongDetailLineIsElidedInTheMiddle) {
  const QString message = "Renaming Scans/2024/Quarterly statement of accounts for the property at "
                          "14 Harbour View Road, final signed version, received from Northwind Lettings Ltd.pdf";
  Window w(withProgress({STAND_IN, "--documents", "1", "--hold", "--message", message}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.detail().startsWith("1 of 1: Renaming"); }));
  const MiddleElidedLabel *label = w.tashpin->detailLabel;
  const QString shown = label->displayedText();
  EXPECT_TRUE(shown.startsWith("1 of 1: Renaming Scans")) << shown.toStdString();
  // The only document is reported right after the start, so its elapsed time is still 0:00. Seeing
  // it proves that the end of the text survives the shortening.
  EXPECT_TRUE(shown.endsWith("(elapsed 0:00)")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  // The shortened text has to fit the label in its own font, not merely contain an ellipsis.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
  w.tashpin->window->close();
}

struct StartCase {
  const char *name;
  QString command;
  bool starts;
  friend void PrintTo(const StartCase &c, std::ostream *out) { *out << c.name; }
};

class CommandPath : public testing::TestWithParam<StartCase> {};

TEST_P(CommandPath, IsAFilePathNeverSearchedOnPath) {
  const StartCase &c = GetParam();
  const QString previous = QDir::currentPath();
  QDir::setCurrent(QFileInfo(STAND_IN).absolutePath());
  Window w(withoutProgress({c.command, "--documents", "0"}));
  w.run();
  const bool decided = w.waitFor([&] { return w.exited() || w.detail().startsWith("Failed to start: "); });
  // Restored before the assertion, which would leave the test early and keep the changed folder
  // for later tests.
  QDir::setCurrent(previous);
  ASSERT_TRUE(decided);
  // After a failed start the exit comes 3 seconds later, so seeing the message first means nothing
  // has exited yet.
  EXPECT_EQ(w.exited(), c.starts) << w.detail().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandPath,
    testing::Values(StartCase{"BareNameInCurrentFolder", QFileInfo(STAND_IN).fileName(), true},
                    StartCase{"RelativePath", "./" + QFileInfo(STAND_IN).fileName(), true},
                    StartCase{"BareNameOnlyOnPath", "sh", false}),
    [](const testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

TEST(LaunchFailure, WithProgressFileWaitsForDoneThenExitsOne) {
  Window w(withProgress({"/nonexistent/marlox_cli", "a.pdf"}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.tashpin->doneButton->isVisible(); }));
  EXPECT_TRUE(w.detail().startsWith("Failed to start: ")) << w.detail().toStdString();
  // Something must follow the prefix: the process's own description of the error.
  EXPECT_GT(w.detail().size(), QString("Failed to start: ").size());
  EXPECT_FALSE(w.exited());
  // The keypad's Enter has a shortcut of its own, apart from the button's Return, so it is tried
  // here.
  QTest::keyClick(w.tashpin->window, Qt::Key_Enter, Qt::KeypadModifier);
  ASSERT_TRUE(w.waitFor([&] { return w.exited(); }));
  EXPECT_EQ(w.exitStatuses, std::vector<int>{1});
}

TEST(LaunchFailure, WithoutProgressFileExitsOneAfterAWhile) {
  Window w(withoutProgress({"/nonexistent/ollama", "pull", "qwen3:4b"}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.detail().startsWith("Failed to start: "); }));
  EXPECT_FALSE(w.exited()) << "the message stays on show first";
  EXPECT_EQ(w.tashpin->progress->maximum(), 0) << "the bar keeps animating";
  // The 3 second delay ends well within the 15 second limit.
  ASSERT_TRUE(w.waitFor([&] { return w.exited(); }));
  EXPECT_EQ(w.exitStatuses, std::vector<int>{1});
}

TEST(LaunchFailure, ClosingDuringTheWaitStillExitsOne) {
  Window w(withoutProgress({"/nonexistent/ollama", "pull", "qwen3:4b"}));
  w.run();
  ASSERT_TRUE(w.waitFor([&] { return w.detail().startsWith("Failed to start: "); }));
  // Closing does not wait for the pending exit timer, and with no process left there is nothing to
  // terminate.
  w.tashpin->window->close();
  EXPECT_EQ(w.exitStatuses, std::vector<int>{1});
}

}  // namespace

int main(int argc, char **argv) {
  // Must be set before QApplication is built, which is when the platform is chosen. A value
  // already in the environment wins, so the tests can also run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
