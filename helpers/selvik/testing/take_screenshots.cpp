// Saves the dialog as the worker shows it, for a person to look at:
//   xvfb-run -a selvik_screenshots OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <cstdio>

#include "selvik.h"

namespace {

// Writes two pictures, NAME.png and NAME-screen.png, and prints the dialog's size. Both are
// attempted even if the first cannot be saved.
bool save(const QDir &folder, const QString &name, const selvik::DialogRequest &request) {
  Selvik dialog(request);
  dialog.show();
  // show() returns before the window is painted, so a local event loop runs for 300 ms to let that
  // happen. The dialog's own exec() would block until someone pressed a button.
  QEventLoop settle;
  QTimer::singleShot(300, &settle, &QEventLoop::quit);  // let the display catch up
  settle.exec();
  const bool window = dialog.grab().save(folder.filePath(name + ".png"));
  // What the display shows, to catch anything the widget grab would hide.
  const bool screen = dialog.screen()->grabWindow(0).save(folder.filePath(name + "-screen.png"));
  std::printf("%s: %dx%d\n", qPrintable(name), dialog.width(), dialog.height());
  return window && screen;
}

}  // namespace

int main(int argc, char **argv) {
  // Built before the argument count is checked, because it removes Qt's own options from argc and
  // argv.
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: selvik_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  // mkpath(".") creates the folder with any missing parents and also succeeds when it already
  // exists.
  if (!folder.mkpath(QStringLiteral("."))) return 1;

  // The two-button case, with the default on the right.
  const selvik::DialogRequest download{
      "Talvesh setup",
      "The local AI model granite4.1:3b needs to be downloaded once.\n\nThe download is approximately 2.1 GB, "
      "may take several minutes, and requires an internet connection. The renamer will continue automatically "
      "when the download finishes.",
      {"Cancel", "Download"},
      "Download"};
  // The long case: one button, several paragraphs and numbered lines, which shows how line feeds
  // and wrapping work together.
  const selvik::DialogRequest report{
      "Talvesh cannot start",
      "Talvesh cannot safely process these documents because one or more local components are unavailable.\n\n"
      "Problems found:\n1. pdftotext is missing at pdftotext\n2. Ollama runtime is missing at ollama\n\n"
      "What to try:\n1. Reinstall the latest Talvesh installer.\n"
      "2. Make sure the app is installed in the normal application folder.\n"
      "3. If this is the first run, keep the computer online while the local AI model downloads.\n"
      "4. If this message appears again, send a screenshot of this popup.\n\nNo documents were renamed.",
      {"OK"},
      "OK"};
  // A failure in the first save stops here, so the report pictures are then not made and the exit
  // status is 1.
  const bool saved = save(folder, QStringLiteral("download"), download) && save(folder, QStringLiteral("report"), report);
  return saved ? 0 : 1;
}
