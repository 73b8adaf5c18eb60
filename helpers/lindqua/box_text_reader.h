// Reads the text of a drawn box on a thread of its own, with one Tesseract
// engine that lives on that thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <QUuid>

#include <optional>

namespace tesseract {
class TessBaseAPI;
}

// The engine side, used on the reading thread only.
class BoxTextRecognizer {
 public:
  // Loads English from `dataDir`; on failure every reading gives nothing.
  explicit BoxTextRecognizer(const QString &dataDir);
  ~BoxTextRecognizer();
  BoxTextRecognizer(const BoxTextRecognizer &) = delete;
  BoxTextRecognizer &operator=(const BoxTextRecognizer &) = delete;

  // The text lines found, each trimmed, empty ones dropped, joined with
  // single spaces; nothing when no line holds text or recognition fails.
  std::optional<QString> recognizeText(const QImage &image);

 private:
  tesseract::TessBaseAPI *api_ = nullptr;
};

class BoxTextReader : public QObject {
  Q_OBJECT

 public:
  explicit BoxTextReader(QObject *parent = nullptr);
  ~BoxTextReader() override;

  // Starts reading; `finished` arrives on the caller's thread.
  void read(const QUuid &id, const QImage &image);

 signals:
  void finished(const QUuid &id, const std::optional<QString> &text);

 private:
  QThread thread_;
  QObject *worker_;
};
