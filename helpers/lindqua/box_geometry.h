// Page geometry of the preview: box fractions to page rectangles and back,
// drags, label chips and zoom steps. Page space here is the page's crop box,
// rotated as displayed, in points with the origin at its top-left corner.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

#include "review_contract.h"

namespace lindqua {

// A drag that is narrower or lower than this leaves no box.
constexpr double MIN_DRAG_POINTS = 4;
// A box reading needs at least this much page area in each direction.
constexpr double MIN_READING_POINTS = 2;
// Box readings render the page area at this many pixels per point.
constexpr double READING_SCALE = 4;

constexpr double MIN_SCALE_FACTOR = 0.1;
constexpr double MAX_SCALE_FACTOR = 8;

// The box's rectangle on a page of the given size.
QRectF boxRectOnPage(const ReviewLayoutBox &box, const QSizeF &page);

// The box spanned by a drag from `start` to `current` (both in the start
// page's space), clipped to that page; nothing when under 4 x 4 points.
std::optional<ReviewLayoutBox> boxFromDrag(const QPointF &start, const QPointF &current, const QSizeF &page,
                                           int pageNumber, const QString &field, const QString &label);

// The part of the page a box reading renders, or nothing when under 2 x 2
// points; and the image size for it.
std::optional<QRectF> boxReadingRect(const ReviewLayoutBox &box, const QSizeF &page);
QSize boxReadingImageSize(const QRectF &rect);

// Where a label chip of the given text size goes above a box, kept inside
// an overlay `overlayWidth` wide (all in overlay coordinates, y downwards).
QPointF labelChipOrigin(const QSizeF &text, const QRectF &box, double overlayWidth);

// The new scale after a pinch of `magnification`, or nothing when the pinch
// changes nothing.
std::optional<double> pinchScale(double current, double magnification, double minScale = MIN_SCALE_FACTOR,
                                 double maxScale = MAX_SCALE_FACTOR);
double zoomedInScale(double current, double maxScale = MAX_SCALE_FACTOR);
double zoomedOutScale(double current, double minScale = MIN_SCALE_FACTOR);

}  // namespace lindqua
