// The progress window: runs one command, shows its progress file or output,
// and ends with the command's status.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "command_line.h"
#include "display_line.h"
#include "progress_file.h"
#include "run_state.h"

class MiddleElidedLabel;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

class Tashpin : public QObject {
  Q_OBJECT

 public:
  // How the program leaves: the real ones end the process at once, so no
  // destructor (QProcess's would kill the command) ever runs. Tests record.
  struct Exits {
    std::function<void(int status)> exitProcess;
    std::function<void(const QByteArray &bytes)> writeStandardError;
  };
  static Exits processExits();

  explicit Tashpin(const tashpin::CommandLine &commandLine, Exits exits = processExits());
  ~Tashpin() override;

  // Shows the window in front and starts the command; the caller then runs
  // the event loop.
  void run();

  static std::optional<QString> cleanDisplayLine(const QString &text);

  int exitStatus() const { return state.exitStatus(); }
  bool commandRunning() const { return state.commandRunning(); }
  // Empty without --progress-env.
  QString progressFilePath() const { return progressFileURL; }

  // The controls, created with the Tashpin and owned by its window.
  QWidget *const window;
  QLabel *const titleLabel;
  MiddleElidedLabel *const detailLabel;
  QProgressBar *const progress;
  QPushButton *const doneButton;

 protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void buildWindow();
  void startProcess();
  void startProgressPolling(const QString &path);
  void readProgress(const QString &path);
  void removeProgressFile();
  void showDoneButton();
  void doneButtonPressed();
  void windowWillClose();
  void handleOutputChunk();
  void handleTermination(int exitCode, QProcess::ExitStatus exitStatus);
  void handleLaunchFailure(const QString &description);
  void setBar(const tashpin::BarPosition &position);

  const QString titleText;
  const QString descriptionText;
  const QString command;
  const QStringList arguments;
  const std::optional<QString> progressEnvName;
  const Exits exits;

  QProcess *process = nullptr;  // set while the command runs
  tashpin::RunState state;
  QString output;               // all decoded output, in arrival order
  tashpin::OutputDecoder decoder;
  QString progressFileURL;
  QTimer *progressTimer = nullptr;
  tashpin::BarPosition bar;
};
