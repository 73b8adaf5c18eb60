// The document preview: the pages of a PDF in one continuous column,
// rendered off the main thread and cached per page and scale.
#pragma once

#include <QCache>
#include <QHash>
#include <QImage>
#include <QList>
#include <QScrollArea>
#include <QSet>
#include <QSizeF>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace Poppler {
class Document;
}

class PageRenderer;

class ReviewPDFView : public QScrollArea {
  Q_OBJECT

 public:
  explicit ReviewPDFView(QWidget *parent = nullptr);
  ~ReviewPDFView() override;

  // Opens the file; an unreadable one leaves the preview empty.
  bool open(const QString &path);
  bool hasDocument() const { return document_ != nullptr; }
  int pageCount() const { return int(pageSizes_.size()); }
  // Page index 0-based; the page's crop box as displayed, in points.
  QSizeF pageSize(int index) const { return pageSizes_.value(index); }

  // Pixels of the view per point of the page.
  double scaleFactor() const { return scale_; }
  void setScaleFactor(double scale);
  bool autoScales() const { return autoScales_; }
  // On: the pages fit the view's width, now and whenever it resizes.
  void setAutoScales(bool on);
  double minScaleFactor() const;
  double maxScaleFactor() const;
  void applyPinchZoom(double magnification);

  // Geometry in viewport coordinates.
  QRectF pageRectInViewport(int index) const;
  int pageIndexNear(const QPointF &viewportPoint) const;
  QPointF toPageSpace(int index, const QPointF &viewportPoint) const;
  QRectF pageRectToViewport(int index, const QRectF &pageRect) const;
  // Scrolls the least that brings the page rectangle into view.
  void bringIntoView(int index, const QRectF &pageRect);

  // The page area at four pixels per point, white behind, on the calling
  // (main) thread; a null image when it cannot be made.
  QImage renderArea(int index, const QRectF &pageRect, const QSize &imageSize) const;

  // After every pinch this view handled itself.
  std::function<void()> onZoomChanged;
  // After anything that moves the pages: scrolling, zooming, resizing.
  std::function<void()> onViewChanged;

 protected:
  bool event(QEvent *event) override;
  bool viewportEvent(QEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

 private:
  friend class PagesCanvas;
  void relayout();
  void paintPages(QPainter &painter, const QRect &exposed);
  void pageRendered(int index, int dpiKey, const QImage &image);
  int dpiKey() const;
  double fitScale() const;

  std::unique_ptr<Poppler::Document> document_;
  QList<QSizeF> pageSizes_;
  QList<double> pageTops_;  // in canvas pixels
  double scale_ = 1.0;
  bool autoScales_ = true;
  QWidget *canvas_;
  QThread renderThread_;
  PageRenderer *renderer_ = nullptr;
  std::shared_ptr<std::atomic<int>> wantedDpiKey_;
  QCache<QPair<int, int>, QImage> cache_;
  QSet<QPair<int, int>> pending_;
};
