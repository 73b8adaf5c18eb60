#include "box_text_reader.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QPointer>
#include <QMetaObject>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <memory>

#include "review_text.h"

namespace {

// Pixels per inch of a box image: four pixels per point.
constexpr int BOX_IMAGE_DPI = 288;
// White added around the box: the engine finds characters that touch the
// image edge poorly.
constexpr int BORDER_PIXELS = 16;

QString tessdataDir() {
  const QByteArray prefix = qgetenv("TESSDATA_PREFIX");
  return prefix.isEmpty() ? QStringLiteral(LINDQUA_TESSDATA_DIR) : QString::fromLocal8Bit(prefix);
}

// Lives on the reading thread; the engine is made there on first use.
class ReaderWorker : public QObject {
 public:
  std::optional<QString> recognize(const QImage &image) {
    if (!recognizer_) recognizer_ = std::make_unique<BoxTextRecognizer>(tessdataDir());
    return recognizer_->recognizeText(image);
  }

 private:
  std::unique_ptr<BoxTextRecognizer> recognizer_;
};

}  // namespace

BoxTextRecognizer::BoxTextRecognizer(const QString &dataDir) : api_(new tesseract::TessBaseAPI()) {
  api_->SetVariable("debug_file", "/dev/null");
  if (api_->Init(dataDir.toLocal8Bit().constData(), "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    delete api_;
    api_ = nullptr;
  }
}

BoxTextRecognizer::~BoxTextRecognizer() {
  if (api_) {
    api_->End();
    delete api_;
  }
}

std::optional<QString> BoxTextRecognizer::recognizeText(const QImage &image) {
  if (!api_ || image.isNull()) return std::nullopt;
  QImage page(image.width() + 2 * BORDER_PIXELS, image.height() + 2 * BORDER_PIXELS, QImage::Format_Grayscale8);
  page.fill(Qt::white);
  {
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y)
      std::copy_n(grey.constScanLine(y), grey.width(), page.scanLine(y + BORDER_PIXELS) + BORDER_PIXELS);
  }
  // A box holds one value: a line or a small block of lines, never columns.
  api_->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api_->SetImage(page.constBits(), page.width(), page.height(), 1, static_cast<int>(page.bytesPerLine()));
  api_->SetSourceResolution(BOX_IMAGE_DPI);
  if (api_->Recognize(nullptr) != 0) return std::nullopt;

  QStringList lines;
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    do {
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!raw) continue;
      const QString line = lindqua::trimmedReviewText(QString::fromUtf8(raw.get()));
      if (!line.isEmpty()) lines.append(line);
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api_->Clear();
  if (lines.isEmpty()) return std::nullopt;
  return lines.join(QLatin1Char(' '));
}

BoxTextReader::BoxTextReader(QObject *parent) : QObject(parent), worker_(new ReaderWorker()) {
  worker_->moveToThread(&thread_);
  connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
}

BoxTextReader::~BoxTextReader() {
  thread_.quit();
  thread_.wait();
}

void BoxTextReader::read(const QUuid &id, const QImage &image) {
  auto *worker = static_cast<ReaderWorker *>(worker_);
  QPointer<BoxTextReader> self(this);
  QMetaObject::invokeMethod(worker, [worker, self, id, image] {
    const std::optional<QString> text = worker->recognize(image);
    // Back on the dialog's thread; dropped when the dialog is gone.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, id, text] {
      if (self) emit self->finished(id, text);
    }, Qt::QueuedConnection);
  }, Qt::QueuedConnection);
}
