#include "display_line.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace tashpin {

namespace {

const QRegularExpression &controlSequence() {
  static const QRegularExpression re(QStringLiteral("\\x{1B}\\[[0-?]*[ -/]*[@-~]"));
  return re;
}

// The same sequence whose escape character was lost (it also eats "[E" of
// "[Errno", as the window always has).
const QRegularExpression &bareControlSequence() {
  static const QRegularExpression re(QStringLiteral("\\[[0-?]*[ -/]*[@-~]"));
  return re;
}

// Spinner frames, block elements, shades and squares that progress bars of
// command-line tools draw with.
const QRegularExpression &glyphRun() {
  static const QRegularExpression re(QStringLiteral(
      "[\\x{280B}\\x{2819}\\x{2839}\\x{2838}\\x{283C}\\x{2834}\\x{2826}\\x{2827}\\x{2807}\\x{280F}"
      "\\x{2588}-\\x{258F}\\x{2591}-\\x{2593}"
      "\\x{25A0}\\x{25A1}\\x{25AA}\\x{25AB}\\x{25FC}\\x{25FB}\\x{25FE}\\x{25FD}]+"));
  return re;
}

// Unicode white space written out (tab to carriage return, U+0085 and the Z
// categories), so the class does not depend on the engine's idea of \s.
const QRegularExpression &whiteSpaceRun() {
  static const QRegularExpression re(QStringLiteral("[\\t-\\r\\x{85}\\p{Z}]{2,}"));
  return re;
}

const QRegularExpression &lineBreak() {
  static const QRegularExpression re(QStringLiteral("[\\n\\x{0B}\\f\\r\\x{85}\\x{2028}\\x{2029}]"));
  return re;
}

// Incomplete UTF-8 character at the end of `bytes`: how many bytes it has.
qsizetype unfinishedTail(const QByteArray &bytes) {
  const qsizetype size = bytes.size();
  for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
    const unsigned char byte = static_cast<unsigned char>(bytes.at(size - back));
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
    qsizetype length = 0;
    if ((byte & 0xE0) == 0xC0) length = 2;
    else if ((byte & 0xF0) == 0xE0) length = 3;
    else if ((byte & 0xF8) == 0xF0) length = 4;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::optional<QString> cleanDisplayLine(const QString &text) {
  QString cleaned = text;
  cleaned.remove(controlSequence());
  cleaned.remove(bareControlSequence());
  cleaned.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  cleaned.remove(glyphRun());
  cleaned.replace(whiteSpaceRun(), QStringLiteral(" "));
  const QStringList lines = cleaned.split(lineBreak(), Qt::SkipEmptyParts);
  if (lines.isEmpty()) return std::nullopt;
  return lines.last().trimmed();
}

std::optional<QString> OutputDecoder::decode(const QByteArray &chunk) {
  QByteArray bytes = pending + chunk;
  pending.clear();
  const qsizetype tail = unfinishedTail(bytes);
  if (tail > 0) {
    pending = bytes.right(tail);
    bytes.chop(tail);
  }
  QStringDecoder decoder(QStringDecoder::Utf8,
                         QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  const QString text = decoder(bytes);
  if (decoder.hasError()) {
    pending.clear();
    return std::nullopt;
  }
  return text;
}

}  // namespace tashpin
