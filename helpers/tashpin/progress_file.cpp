#include "progress_file.h"

#include <QDir>
#include <QStringDecoder>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace tashpin {

namespace {

// A number in the C locale's syntax, the whole text or nothing. Text that is
// not such a number, and infinities and NaN (which no count can be), read as 0.
double readNumber(const QString &text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  const QByteArray bytes = text.toUtf8();
  if (bytes.isEmpty()) return 0;
  char *end = nullptr;
  const double value = strtod_l(bytes.constData(), &end, cLocale);
  if (end != bytes.constData() + bytes.size()) return 0;
  if (!std::isfinite(value)) return 0;
  return value;
}

QString wholeNumber(double value) {
  // 'f' with no decimals writes any finite double in plain digits, also
  // byte counts far beyond 2^63.
  return QString::number(std::trunc(value), 'f', 0);
}

}  // namespace

QString progressFilePath(const QString &tempDir, const QUuid &id) {
  const QString name = QStringLiteral("marlox_progress_")
      + id.toString(QUuid::WithoutBraces).toUpper();
  return QDir(tempDir).filePath(name);
}

int barSteps(const BarPosition &position) {
  if (!(position.maximum > 0) || !(position.value > 0)) return 0;
  if (position.value >= position.maximum) return BAR_STEPS;
  return static_cast<int>(position.value / position.maximum * BAR_STEPS);
}

std::optional<ProgressUpdate> readProgressLine(const QByteArray &contents) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(contents);
  if (decoder.hasError()) return std::nullopt;

  // Only the first two tabs split; the message keeps any further tabs.
  const qsizetype firstTab = text.indexOf(QLatin1Char('\t'));
  if (firstTab < 0) return std::nullopt;
  const qsizetype secondTab = text.indexOf(QLatin1Char('\t'), firstTab + 1);
  const QString first = text.left(firstTab);
  const QString second = secondTab < 0 ? text.mid(firstTab + 1)
                                       : text.mid(firstTab + 1, secondTab - firstTab - 1);
  const QString message = secondTab < 0 ? QString() : text.mid(secondTab + 1).trimmed();

  const double completed = readNumber(first.trimmed());
  const double total = readNumber(second.trimmed());

  if (total > 0) {
    const double value = completed <= 0 ? 0 : std::min(completed, total);
    ProgressUpdate update;
    update.bar = BarPosition{value, total};
    update.detail = wholeNumber(value) + QStringLiteral(" of ") + wholeNumber(total);
    if (!message.isEmpty()) update.detail += QStringLiteral(": ") + message;
    return update;
  }
  if (!message.isEmpty()) return ProgressUpdate{std::nullopt, message};
  return std::nullopt;
}

}  // namespace tashpin
