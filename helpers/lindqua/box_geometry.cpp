/*
 * Converts boxes between page fractions and points, and works out image sizes, chip positions and
 * zoom steps, without any shared state. A drag becomes fractions in boxFromDrag, and boxRectOnPage
 * turns these back into points for a page of any size. boxReadingRect clips that rectangle before
 * boxReadingImageSize turns it into pixels. Refused input comes back as an empty optional, which
 * callers must check.
 */
#include "box_geometry.h"

#include <QSize>

#include <algorithm>
#include <cmath>

namespace lindqua {

namespace {

constexpr double ZOOM_STEP = 1.2;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

QRectF boxRectOnPage(const ReviewLayoutBox &box, const QSizeF &page) {
  return QRectF(box.x * page.width(), box.y * page.height(), box.width * page.width(), box.height * page.height());
}

std::optional<ReviewLayoutBox> boxFromDrag(const QPointF &start, const QPointF &current, const QSizeF &page,
                                           int pageNumber, const QString &field, const QString &label) {
  if (page.width() <= 0 || page.height() <= 0) return std::nullopt;
  // Sorting the corners lets a drag run in any direction: from (297.5, 421) back to (0, 0) it
  // still has a positive width and height.
  const QRectF spanned(QPointF(std::min(start.x(), current.x()), std::min(start.y(), current.y())),
                       QPointF(std::max(start.x(), current.x()), std::max(start.y(), current.y())));
  // Clipping comes before the size check, so a long drag with only a sliver on the page is refused
  // too.
  const QRectF r = spanned.intersected(QRectF(QPointF(0, 0), page));
  if (r.width() < MIN_DRAG_POINTS || r.height() < MIN_DRAG_POINTS) return std::nullopt;
  ReviewLayoutBox box;
  box.field = field;
  box.label = label;
  box.page = pageNumber;
  box.x = clamp01(r.left() / page.width());
  box.y = clamp01(r.top() / page.height());
  box.width = clamp01(r.width() / page.width());
  box.height = clamp01(r.height() / page.height());
  return box;
}

std::optional<QRectF> boxReadingRect(const ReviewLayoutBox &box, const QSizeF &page) {
  const QRectF r = boxRectOnPage(box, page).intersected(QRectF(QPointF(0, 0), page));
  if (r.width() < MIN_READING_POINTS || r.height() < MIN_READING_POINTS) return std::nullopt;
  return r;
}

QSize boxReadingImageSize(const QRectF &rect) {
  // The cast drops the fraction, so 59.5 by 8.42 points gives 238 by 33 pixels.
  return QSize(std::max(1, static_cast<int>(rect.width() * READING_SCALE)),
               std::max(1, static_cast<int>(rect.height() * READING_SCALE)));
}

QPointF labelChipOrigin(const QSizeF &text, const QRectF &box, double overlayWidth) {
  // The right-hand limit is applied last, so it wins over the left margin of 4 when the chip is
  // too wide for both.
  const double x = std::min(std::max(box.left(), 4.0), overlayWidth - text.width() - 4);
  const double y = std::max(box.top() - text.height() - 3, 4.0);
  return QPointF(x, y);
}

std::optional<double> pinchScale(double current, double magnification, double minScale, double maxScale) {
  double m = 1 + magnification;
  if (!std::isfinite(m) || m <= 0) return std::nullopt;
  m = std::clamp(m, 0.25, 4.0);
  const double lower = std::max(0.05, minScale);
  // std::clamp needs its bounds in order, so a maximum below the lower bound is raised to it.
  const double upper = std::max(maxScale, lower);
  const double scale = std::clamp(current * m, lower, upper);
  if (scale == current) return std::nullopt;
  return scale;
}

double zoomedInScale(double current, double maxScale) { return std::min(maxScale, current * ZOOM_STEP); }

double zoomedOutScale(double current, double minScale) { return std::max(current / ZOOM_STEP, minScale); }

}  // namespace lindqua
