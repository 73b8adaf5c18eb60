// Saves the progress window mid-batch and at Done, run by the stand-in
// worker:  xvfb-run -a tashpin_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdio>

#include "middle_elided_label.h"
#include "tashpin.h"

namespace {

// Both pictures are attempted even if the first cannot be saved; the result is true only when both
// were written.
bool save(const Tashpin &tashpin, const QDir &folder, const QString &name) {
  QTest::qWait(200);  // let the display catch up with the last change
  const bool window = tashpin.window->grab().save(folder.filePath(name + ".png"));
  // What the display shows, to catch anything the widget grab would hide.
  const bool screen = tashpin.window->screen()->grabWindow(0).save(folder.filePath(name + "-screen.png"));
  std::printf("%s: %s\n", qPrintable(name), qPrintable(tashpin.detailLabel->text()));
  return window && screen;
}

}  // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  // Checked after QApplication is built, since that removes Qt's own options from the count.
  if (argc != 2) {
    std::fprintf(stderr, "usage: tashpin_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  // Creates the folder itself with its parents, and also succeeds if it is already there.
  if (!folder.mkpath(QStringLiteral("."))) return 1;

  // At 900 ms a document outlasts one 250 ms poll plus the 200 ms pause in save(), so the second
  // one is still showing when it is captured.
  const std::optional<tashpin::CommandLine> commandLine = tashpin::parseCommandLine({
      "--progress-env", "MARLOX_PROGRESS_FILE", "Talvesh", "Sorting files",
      TASHPIN_STAND_IN, "--documents", "4", "--step-ms", "900", "--message",
      "Reading Scans/2024/Quarterly statement of accounts for the property at 14 Harbour View Road, "
      "final signed version, from Northwind Lettings Ltd.pdf"});
  int exitStatus = -1;
  Tashpin::Exits exits = Tashpin::processExits();
  // Records the status and returns, so the program can go on after Done is pressed.
  exits.exitProcess = [&exitStatus](int status) { exitStatus = status; };
  Tashpin tashpin(*commandLine, exits);
  tashpin.run();

  const bool midBatch =
      QTest::qWaitFor([&] { return tashpin.detailLabel->text().startsWith("2 of 4: Reading"); }, 20000)
      && save(tashpin, folder, QStringLiteral("mid-batch"));
  const bool done = QTest::qWaitFor([&] { return tashpin.doneButton->isVisible(); }, 20000)
                    && save(tashpin, folder, QStringLiteral("done"));
  tashpin.doneButton->click();
  std::printf("Done pressed: exit status %d\n", exitStatus);
  // The status stays -1 if the click caused no exit, which also counts as failure.
  return midBatch && done && exitStatus == 0 ? 0 : 1;
}
