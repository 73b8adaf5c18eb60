/*
 * Shows a PDF as a column of pages on a canvas inside a scroll area. Painting draws cached images
 * and queues the absent ones to a renderer on a second thread, whose results come back as queued
 * signals and trigger a repaint. Images are keyed by page and resolution, and a shared atomic
 * holds the resolution now wanted, so the renderer can drop outdated requests. Zooming, resizing
 * and opening a file all pass through relayout(), which the geometry methods rely on for current
 * page positions.
 */
#include "review_pdf_view.h"

#include <QNativeGestureEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>

#include "box_geometry.h"

namespace {

constexpr double PAGE_MARGIN = 8;  // around the column and between pages
// The cache's cost unit is one kilobyte, so this allows 256 MiB of images.
constexpr qsizetype CACHE_KILOBYTES = 256 * 1024;

// Keys images by rendering resolution in hundredths of a dpi.
int keyForDpi(double dpi) { return static_cast<int>(std::lround(dpi * 100)); }

}  // namespace

// Renders pages on its own thread from its own copy of the document: a
// Poppler document is not shared between threads.
class PageRenderer : public QObject {
  Q_OBJECT

 public:
  // The view writes the shared atomic and this object reads it from the render thread; shared
  // ownership keeps it alive for both.
  PageRenderer(QString path, std::shared_ptr<std::atomic<int>> wanted) : path_(std::move(path)), wanted_(std::move(wanted)) {}

  // Runs on the render thread, one request at a time, and loads its document on the first request
  // that is still wanted.
  void render(int index, int dpiKey) {
    // Requests for a scale the view has left are not worth the time.
    if (dpiKey != wanted_->load()) {
      // The empty image still reports back, so the view clears the pending mark and can ask for
      // this page again if the scale returns.
      emit rendered(index, dpiKey, QImage());
      return;
    }
    if (!document_) {
      document_ = Poppler::Document::load(path_);
      if (!document_) return;
      document_->setRenderHint(Poppler::Document::Antialiasing);
      document_->setRenderHint(Poppler::Document::TextAntialiasing);
    }
    std::unique_ptr<Poppler::Page> page(document_->page(index));
    const double dpi = dpiKey / 100.0;
    emit rendered(index, dpiKey, page ? page->renderToImage(dpi, dpi) : QImage());
  }

 signals:
  void rendered(int index, int dpiKey, const QImage &image);

 private:
  QString path_;
  std::shared_ptr<std::atomic<int>> wanted_;
  std::unique_ptr<Poppler::Document> document_;
};

// Does the painting for the view, which as a friend lets it call paintPages; the exposed rectangle
// is in canvas coordinates.
class PagesCanvas : public QWidget {
 public:
  explicit PagesCanvas(ReviewPDFView *view) : QWidget(view), view_(view) {}

 protected:
  void paintEvent(QPaintEvent *event) override {
    QPainter painter(this);
    view_->paintPages(painter, event->rect());
  }

 private:
  ReviewPDFView *view_;
};

ReviewPDFView::ReviewPDFView(QWidget *parent)
    : QScrollArea(parent), canvas_(new PagesCanvas(this)), wantedDpiKey_(std::make_shared<std::atomic<int>>(0)) {
  cache_.setMaxCost(CACHE_KILOBYTES);
  setWidget(canvas_);
  setWidgetResizable(false);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setFrameShape(QFrame::NoFrame);
  setBackgroundRole(QPalette::Window);
  for (QScrollBar *bar : {horizontalScrollBar(), verticalScrollBar()})
    connect(bar, &QScrollBar::valueChanged, this, [this] {
      if (onViewChanged) onViewChanged();
    });
  relayout();
}

ReviewPDFView::~ReviewPDFView() {
  // The thread must have stopped before the QThread member is destroyed. Its finished signal also
  // releases the renderer, which has no parent.
  renderThread_.quit();
  renderThread_.wait();
}

// Returns false before changing any state if the file can't be loaded, is locked or has no pages.
// The document kept here serves page sizes and renderArea on the main thread; the renderer loads
// its own from the path.
bool ReviewPDFView::open(const QString &path) {
  std::unique_ptr<Poppler::Document> document = Poppler::Document::load(path);
  if (!document || document->isLocked() || document->numPages() < 1) return false;
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  pageSizes_.clear();
  for (int i = 0; i < document->numPages(); ++i) {
    std::unique_ptr<Poppler::Page> page(document->page(i));
    pageSizes_.append(page ? page->pageSizeF() : QSizeF(612, 792));
  }
  document_ = std::move(document);

  renderer_ = new PageRenderer(path, wantedDpiKey_);
  renderer_->moveToThread(&renderThread_);
  connect(&renderThread_, &QThread::finished, renderer_, &QObject::deleteLater);
  // Queued delivery runs pageRendered on the view's thread, where the cache and the pending set
  // are used.
  connect(renderer_, &PageRenderer::rendered, this, &ReviewPDFView::pageRendered, Qt::QueuedConnection);
  renderThread_.start();
  relayout();
  return true;
}

double ReviewPDFView::minScaleFactor() const { return lindqua::MIN_SCALE_FACTOR; }
double ReviewPDFView::maxScaleFactor() const { return lindqua::MAX_SCALE_FACTOR; }

// The scale at which the widest page fills the viewport between its two margins. For a 628-pixel
// viewport and a 612-point page: (628 - 16) / 612 = 1.0. Without pages it is 1.0.
double ReviewPDFView::fitScale() const {
  double widest = 0;
  for (const QSizeF &size : pageSizes_) widest = std::max(widest, size.width());
  if (widest <= 0) return 1.0;
  const double available = viewport()->width() - 2 * PAGE_MARGIN;
  return std::clamp(available / widest, minScaleFactor(), maxScaleFactor());
}

// Leaves auto scaling as it is, so the zoom gestures switch that off first; otherwise the next
// resize would undo their scale.
void ReviewPDFView::setScaleFactor(double scale) {
  scale = std::clamp(scale, minScaleFactor(), maxScaleFactor());
  if (scale == scale_) return;
  // Keep the point at the top of the view where it is.
  const double anchor = (verticalScrollBar()->value()) / std::max(scale_, 1e-9);
  scale_ = scale;
  relayout();
  // Must follow relayout(), because the scroll range depends on the new canvas size. A position of
  // 300 at scale 1 becomes 600 at scale 2.
  verticalScrollBar()->setValue(static_cast<int>(std::lround(anchor * scale_)));
}

// Switching off keeps the current scale; switching on fits at once.
void ReviewPDFView::setAutoScales(bool on) {
  autoScales_ = on;
  if (on) {
    scale_ = fitScale();
    relayout();
  }
}

void ReviewPDFView::applyPinchZoom(double magnification) {
  setAutoScales(false);
  if (const std::optional<double> scale = lindqua::pinchScale(scale_, magnification, minScaleFactor(), maxScaleFactor()))
    setScaleFactor(*scale);
}

// Includes the screen's pixel ratio: scale 1.5 at ratio 2 gives 216 dpi and the key 21600.
int ReviewPDFView::dpiKey() const { return keyForDpi(72.0 * scale_ * devicePixelRatioF()); }

// Recomputes page tops, canvas size and wanted resolution, so it has to run after any change to
// the page sizes, the scale or the viewport. Two pages 792 points high at scale 1 start at 8 and
// 808 and end the column at 1608.
void ReviewPDFView::relayout() {
  pageTops_.clear();
  double y = PAGE_MARGIN, width = 0;
  for (const QSizeF &size : pageSizes_) {
    pageTops_.append(y);
    y += std::ceil(size.height() * scale_) + PAGE_MARGIN;
    width = std::max(width, std::ceil(size.width() * scale_));
  }
  // At least as large as the viewport, so that pages narrower than it are centred across its full
  // width.
  const int canvasWidth = std::max(static_cast<int>(width + 2 * PAGE_MARGIN), viewport()->width());
  const int canvasHeight = std::max(static_cast<int>(y), viewport()->height());
  canvas_->resize(canvasWidth, canvasHeight);
  wantedDpiKey_->store(dpiKey());
  canvas_->update();
  if (onViewChanged) onViewChanged();
}

QRectF ReviewPDFView::pageRectInViewport(int index) const {
  if (index < 0 || index >= pageSizes_.size()) return {};
  const QSizeF size = pageSizes_[index] * scale_;
  const double left = std::floor((canvas_->width() - size.width()) / 2);
  // Scrolling moves the canvas to negative positions, so adding its position turns canvas
  // coordinates into viewport ones.
  return QRectF(QPointF(left, pageTops_[index]) + QPointF(canvas_->pos()), size);
}

// Compares vertical distance only, which is 0 inside a page's height. A tie goes to the earlier
// page, and -1 means there are no pages.
int ReviewPDFView::pageIndexNear(const QPointF &point) const {
  int best = -1;
  double bestDistance = 0;
  for (int i = 0; i < pageSizes_.size(); ++i) {
    const QRectF rect = pageRectInViewport(i);
    const double dy = point.y() < rect.top() ? rect.top() - point.y() : std::max(0.0, point.y() - rect.bottom());
    if (best < 0 || dy < bestDistance) {
      best = i;
      bestDistance = dy;
    }
  }
  return best;
}

QPointF ReviewPDFView::toPageSpace(int index, const QPointF &point) const {
  const QRectF rect = pageRectInViewport(index);
  return (point - rect.topLeft()) / scale_;
}

QRectF ReviewPDFView::pageRectToViewport(int index, const QRectF &pageRect) const {
  const QRectF page = pageRectInViewport(index);
  return QRectF(page.topLeft() + pageRect.topLeft() * scale_, pageRect.size() * scale_);
}

void ReviewPDFView::bringIntoView(int index, const QRectF &pageRect) {
  // ensureVisible expects canvas coordinates, so the canvas position is taken off again. Half the
  // size as margin around the centre covers the whole rectangle.
  const QRectF target = pageRectToViewport(index, pageRect).translated(-QPointF(canvas_->pos()));
  ensureVisible(static_cast<int>(target.center().x()), static_cast<int>(target.center().y()),
                static_cast<int>(target.width() / 2), static_cast<int>(target.height() / 2));
}

QImage ReviewPDFView::renderArea(int index, const QRectF &pageRect, const QSize &imageSize) const {
  if (!document_) return {};
  std::unique_ptr<Poppler::Page> page(document_->page(index));
  if (!page) return {};
  const double dpi = 72.0 * lindqua::READING_SCALE;
  // The offsets are pixels at the rendering resolution, hence page points times the reading scale;
  // imageSize is already in pixels.
  const QImage area = page->renderToImage(dpi, dpi, static_cast<int>(std::floor(pageRect.left() * lindqua::READING_SCALE)),
                                          static_cast<int>(std::floor(pageRect.top() * lindqua::READING_SCALE)),
                                          imageSize.width(), imageSize.height());
  if (area.isNull()) return {};
  QImage image(imageSize, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.drawImage(0, 0, area);
  return image;
}

void ReviewPDFView::paintPages(QPainter &painter, const QRect &exposed) {
  painter.fillRect(exposed, palette().window());
  const int key = dpiKey();
  const QPointF offset = canvas_->pos();
  for (int i = 0; i < pageSizes_.size(); ++i) {
    const QRectF rect = pageRectInViewport(i).translated(-offset);
    if (!rect.intersects(exposed)) continue;
    // The white sheet stands in for the page until its image arrives.
    painter.fillRect(rect, Qt::white);
    painter.setPen(QColor(0, 0, 0, 40));
    painter.drawRect(rect.adjusted(-0.5, -0.5, 0.5, 0.5));
    const QPair<int, int> id(i, key);
    if (const QImage *image = cache_.object(id)) {
      painter.drawImage(rect, *image);
    } else if (renderer_ && !pending_.contains(id)) {
      // Repaints can come often while a page is being rendered; the pending mark keeps each from
      // queuing the same work again.
      pending_.insert(id);
      // Queued on the renderer, so it runs on that object's thread; a direct call would block
      // painting.
      QMetaObject::invokeMethod(renderer_, [renderer = renderer_, i, key] { renderer->render(i, key); },
                                Qt::QueuedConnection);
    }
  }
}

void ReviewPDFView::pageRendered(int index, int key, const QImage &image) {
  pending_.remove(QPair<int, int>(index, key));
  if (image.isNull()) return;
  QImage *copy = new QImage(image);
  copy->setDevicePixelRatio(devicePixelRatioF());
  // The cache takes ownership and may delete the image at once if it exceeds the limit, so the
  // pointer must not be used after this. The cost is at least 1 even for tiny images.
  cache_.insert(QPair<int, int>(index, key), copy, std::max<qsizetype>(1, image.sizeInBytes() / 1024));
  // An image for a scale already left is kept for later but needs no repaint.
  if (key == dpiKey()) canvas_->update();
}

bool ReviewPDFView::event(QEvent *event) {
  if (event->type() == QEvent::NativeGesture) {
    auto *gesture = static_cast<QNativeGestureEvent *>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      applyPinchZoom(gesture->value());
      if (onZoomChanged) onZoomChanged();
      return true;
    }
  }
  return QScrollArea::event(event);
}

bool ReviewPDFView::viewportEvent(QEvent *event) {
  if (event->type() == QEvent::Wheel) {
    auto *wheel = static_cast<QWheelEvent *>(event);
    if (wheel->modifiers() & Qt::ControlModifier) {
      // A usual wheel notch reports 120, so two notches up multiply the scale by 1.2 * 1.2 = 1.44
      // and one down divides it by 1.2.
      const double steps = wheel->angleDelta().y() / 120.0;
      if (steps != 0) {
        setAutoScales(false);
        setScaleFactor(scale_ * std::pow(1.2, steps));
      }
      // Consumed even without vertical movement, so a Ctrl+wheel event doesn't scroll as well.
      return true;
    }
  }
  return QScrollArea::viewportEvent(event);
}

void ReviewPDFView::resizeEvent(QResizeEvent *event) {
  QScrollArea::resizeEvent(event);
  // Assigned directly because setScaleFactor returns early on an equal scale, while the layout
  // must follow the new viewport size in either case.
  if (autoScales_) scale_ = fitScale();
  relayout();
}

#include "review_pdf_view.moc"
