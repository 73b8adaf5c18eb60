/*
 * Builds a fixed-size window, starts one child process and turns what the child reports into bar
 * and label changes. With a progress variable, a timer polls a file for the bar position and text;
 * output read from the process goes to the same label. The command's end, a failed start and
 * closing the window each go through one shared run state, which tells how to leave and with what
 * status. The process pointer is cleared once the command has ended or failed to start, so
 * handlers that may run later test it. The caller's event loop must follow run(), since polling
 * and output depend on it.
 */
#include "tashpin.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "middle_elided_label.h"

namespace {

constexpr int WINDOW_WIDTH = 680;
constexpr int WINDOW_HEIGHT = 220;
constexpr int PROGRESS_POLL_INTERVAL_MS = 250;
constexpr int LAUNCH_FAILURE_EXIT_DELAY_MS = 3000;

// Frames are laid out from the bottom of the content area; Qt's origin is
// the top-left corner.
QRect frameFromBottom(int x, int y, int width, int height) {
  // Converts a distance from the bottom edge to Qt's top: y 168 with height 24 gives 220 - 168 -
  // 24 = 28.
  return QRect(x, WINDOW_HEIGHT - y - height, width, height);
}

}  // namespace

Tashpin::Exits Tashpin::processExits() {
  Exits exits;
  exits.exitProcess = [](int status) {
    // _Exit runs no exit handlers, so buffered output has to be flushed here or it could be lost.
    std::fflush(nullptr);
    std::_Exit(status);
  };
  exits.writeStandardError = [](const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
  };
  return exits;
}

// The window is declared before the controls in the class and so is built first; each control can
// then take it as its parent.
Tashpin::Tashpin(const tashpin::CommandLine &commandLine, Exits exits)
    : window(new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                                      | Qt::WindowCloseButtonHint)),
      titleLabel(new QLabel(window)),
      detailLabel(new MiddleElidedLabel(window)),
      progress(new QProgressBar(window)),
      doneButton(new QPushButton(QStringLiteral("Done"), window)),
      titleText(commandLine.title),
      descriptionText(commandLine.description),
      command(commandLine.command),
      arguments(commandLine.arguments),
      progressEnvName(commandLine.progressEnvName),
      exits(std::move(exits)),
      state(commandLine.progressEnvName.has_value()) {}

Tashpin::~Tashpin() {
  // The window has no parent of its own, so it is deleted here and takes its child controls with
  // it.
  delete window;
}

void Tashpin::run() {
  buildWindow();
  window->show();
  window->raise();
  window->activateWindow();
  startProcess();
}

void Tashpin::buildWindow() {
  window->setWindowTitle(titleText);
  window->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  // The filter sees the window's close event without a QWidget subclass.
  window->installEventFilter(this);

  titleLabel->setGeometry(frameFromBottom(28, 168, 624, 24));
  // Shows the description literally, even if it contains something that looks like markup.
  titleLabel->setTextFormat(Qt::PlainText);
  titleLabel->setText(descriptionText);
  QFont titleFont = titleLabel->font();
  titleFont.setBold(true);
  titleFont.setPixelSize(16);
  titleLabel->setFont(titleFont);

  detailLabel->setGeometry(frameFromBottom(28, 112, 624, 40));
  detailLabel->setText(QStringLiteral("Preparing\u2026"));
  QFont detailFont = detailLabel->font();
  detailFont.setPixelSize(13);
  detailLabel->setFont(detailFont);

  progress->setGeometry(frameFromBottom(28, 78, 624, 20));
  progress->setTextVisible(false);
  if (progressEnvName) {
    setBar(tashpin::BarPosition{0, 1});
  } else {
    progress->setRange(0, 0);  // busy indicator: no total will ever be known
  }

  doneButton->setGeometry(frameFromBottom(556, 24, 96, 32));
  doneButton->setDefault(true);
  doneButton->setShortcut(QKeySequence(Qt::Key_Return));
  // The keypad's Enter counts as Return. Shortcuts of a hidden button do not
  // fire, so neither key ends the program before Done is shown.
  auto *enter = new QShortcut(QKeySequence(Qt::Key_Enter), doneButton);
  connect(enter, &QShortcut::activated, doneButton, [this] { doneButton->animateClick(); });
  connect(doneButton, &QPushButton::clicked, this, &Tashpin::doneButtonPressed);
  doneButton->hide();

  // The available area leaves out panels and docks. move() places the outer frame, hence the
  // frame's corner and not the content's.
  if (QScreen *screen = window->screen()) {
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

void Tashpin::startProcess() {
  process = new QProcess(this);
  if (progressEnvName) {
    // The command creates the file; a fresh name per run keeps two windows apart.
    progressFileURL = tashpin::progressFilePath(QDir::tempPath(), QUuid::createUuid());
    // Polling may begin before the file exists: a read that cannot open it changes nothing.
    startProgressPolling(progressFileURL);
  }
  tashpin::CommandLine commandLine{titleText, descriptionText, command, arguments, progressEnvName};
  tashpin::prepareCommand(*process, commandLine, progressFileURL);

  // Connected before start(), so a failure reported from within that call still reaches its
  // handler.
  connect(process, &QProcess::readyRead, this, &Tashpin::handleOutputChunk);
  connect(process, &QProcess::finished, this, &Tashpin::handleTermination);
  connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // Only a failed start is handled here, because finished() does not follow it; after a crash
    // finished() does.
    if (error == QProcess::FailedToStart && process) handleLaunchFailure(process->errorString());
  });
  // Running from here on: the failure, if any, may be reported from within start().
  state.started();
  process->start();
}

void Tashpin::startProgressPolling(const QString &path) {
  progressTimer = new QTimer(this);
  progressTimer->setInterval(PROGRESS_POLL_INTERVAL_MS);
  connect(progressTimer, &QTimer::timeout, this, [this, path] { readProgress(path); });
  progressTimer->start();
}

void Tashpin::readProgress(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const std::optional<tashpin::ProgressUpdate> update = tashpin::readProgressLine(file.readAll());
  // Content that yields no update leaves the last bar and text in place. An update may also carry
  // text without a bar position.
  if (!update) return;
  if (update->bar) setBar(*update->bar);
  detailLabel->setText(update->detail);
}

void Tashpin::removeProgressFile() {
  // A file that cannot be removed is left behind; nothing depends on it.
  if (!progressFileURL.isEmpty()) QFile::remove(progressFileURL);
}

void Tashpin::showDoneButton() {
  if (progress->maximum() == 0) setBar(bar);  // stops the busy animation
  doneButton->show();
  doneButton->setFocus();
}

void Tashpin::doneButtonPressed() {
  exits.exitProcess(state.exitStatus());
}

void Tashpin::windowWillClose() {
  // The state decides both the exit status and whether the command is still there to be
  // terminated.
  const tashpin::RunState::Close close = state.close();
  if (close.terminateCommand && process) process->terminate();
  // The command records what it has done on its own; nothing here waits.
  exits.exitProcess(close.status);
}

void Tashpin::handleOutputChunk() {
  if (!process) return;
  const QByteArray chunk = process->readAll();
  if (chunk.isEmpty()) return;
  const std::optional<QString> text = decoder.decode(chunk);
  if (!text) return;
  // Keeps the text uncleaned, for standard error should the command fail.
  output += *text;
  // Only the chunk is cleaned: a line that arrives in two chunks shows its
  // second part.
  const std::optional<QString> line = cleanDisplayLine(*text);
  if (line && !line->isEmpty()) detailLabel->setText(*line);
}

void Tashpin::handleTermination(int exitCode, QProcess::ExitStatus exitStatus) {
  // Must come before the pointer is cleared, as the output handler returns at once without a
  // process.
  handleOutputChunk();  // what Qt read before announcing the end
  const int status = tashpin::commandStatus(exitCode, exitStatus);
  process->disconnect(this);
  // Deleted later because this runs inside one of the process's own signals.
  process->deleteLater();
  process = nullptr;
  state.ended(status);

  if (progressTimer) {
    progressTimer->stop();
    delete progressTimer;
    progressTimer = nullptr;
  }
  if (!progressFileURL.isEmpty()) {
    // The command may have written after the last poll, so read once more before the file is
    // removed.
    readProgress(progressFileURL);
    removeProgressFile();
  }
  // Fills the bar whatever was reached: 3 of 5 becomes 5 of 5, and the initial 0 of 1 becomes 1 of
  // 1.
  if (progressEnvName) setBar(tashpin::BarPosition{bar.maximum, bar.maximum});
  if (status != 0 && !output.isEmpty()) exits.writeStandardError(output.toUtf8());

  if (state.exitsWhenCommandEnds()) {
    // The real exit does not come back; the return matters when exits are only recorded.
    exits.exitProcess(status);
    return;
  }
  showDoneButton();
}

void Tashpin::handleLaunchFailure(const QString &description) {
  process->disconnect(this);
  process->deleteLater();
  process = nullptr;
  state.failedToStart();
  if (progressTimer) {
    progressTimer->stop();  // nobody will write the file
  }
  detailLabel->setText(QStringLiteral("Failed to start: ") + description);
  if (progressEnvName) {
    showDoneButton();
    return;
  }
  // There is no Done button in this mode, so the message stays for 3 seconds before the exit with
  // 1.
  QTimer::singleShot(LAUNCH_FAILURE_EXIT_DELAY_MS, this, [this] { exits.exitProcess(1); });
}

// The range stays fixed at BAR_STEPS and the position is scaled to it. The unscaled position is
// kept because its maximum is needed when the command ends.
void Tashpin::setBar(const tashpin::BarPosition &position) {
  bar = position;
  progress->setRange(0, tashpin::BAR_STEPS);
  progress->setValue(tashpin::barSteps(position));
}

bool Tashpin::eventFilter(QObject *watched, QEvent *event) {
  if (watched == window && event->type() == QEvent::Close) windowWillClose();
  // The base filter returns false, so the close event still reaches the window if the exit
  // returned.
  return QObject::eventFilter(watched, event);
}

std::optional<QString> Tashpin::cleanDisplayLine(const QString &text) {
  return tashpin::cleanDisplayLine(text);
}
