// The progress file the command writes: one line, "done<TAB>total<TAB>message".
#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

namespace tashpin {

// Where the command is told to write: `tempDir` joined with
// "marlox_progress_" and the id in upper case (36 characters).
QString progressFilePath(const QString &tempDir, const QUuid &id);

// The bar in the units of the progress line. Totals count documents or, for
// model downloads, bytes (beyond 2^31), so they stay doubles until drawn.
struct BarPosition {
  double value = 0;
  double maximum = 1;
};

// The bar's resolution on screen: QProgressBar takes ints.
inline constexpr int BAR_STEPS = 10000;

// `position` as a QProgressBar value on a 0..BAR_STEPS range.
int barSteps(const BarPosition &position);

struct ProgressUpdate {
  std::optional<BarPosition> bar;  // none: the bar stays as it is
  QString detail;                  // the new detail line
};

// What one read of the file changes. None when it changes nothing: not UTF-8,
// no tab, or neither a total above 0 nor a message.
std::optional<ProgressUpdate> readProgressLine(const QByteArray &contents);

}  // namespace tashpin
