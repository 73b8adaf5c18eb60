// Turning the command's raw output into the detail line.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tashpin {

// The last line of `text` once terminal control sequences, spinner and block
// glyphs and runs of white space are gone. None when no line is left; the
// line may be empty (only glyphs and blanks).
std::optional<QString> cleanDisplayLine(const QString &text);

// Decodes output chunk by chunk. A character split between two reads is kept
// for the next chunk rather than losing either; a chunk with bytes that are
// not UTF-8 is dropped whole.
class OutputDecoder {
 public:
  // The text of `chunk` (with what an earlier chunk left unfinished), or none
  // when it is not UTF-8.
  std::optional<QString> decode(const QByteArray &chunk);

 private:
  QByteArray pending;  // the unfinished start of a character
};

}  // namespace tashpin
