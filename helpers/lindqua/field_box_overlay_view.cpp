/*
 * Paints field boxes over a document preview and turns a mouse drag into a new box for the
 * selected field. A press stores a page and a start point in page space, each move rebuilds the
 * pending box from that point to the pointer, and the release files it in `boxes` under its field
 * and reports it. Boxes are tied to pages, not to the screen, and are converted to viewport
 * positions while painting, so they follow zoom and scrolling. The handlers that change this state
 * end by asking for a repaint.
 */
#include "field_box_overlay_view.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "box_geometry.h"
#include "review_pdf_view.h"

using lindqua::ReviewLayoutBox;

namespace {

const QColor SYSTEM_BLUE(0, 122, 255);
const QColor SYSTEM_TEAL(48, 176, 199);
const QColor SYSTEM_GREEN(52, 199, 89);

// Works on its own copy, so the caller's list keeps its order. The stable sort leaves boxes of the
// same field in their given order, which keeps the overlap the same from one repaint to the next.
QList<ReviewLayoutBox> sortedByField(QList<ReviewLayoutBox> boxes) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const ReviewLayoutBox &a, const ReviewLayoutBox &b) { return a.field < b.field; });
  return boxes;
}

}  // namespace

FieldBoxOverlayView::FieldBoxOverlayView(ReviewPDFView *view) : QWidget(view->viewport()), pdfView(view) {
  setAttribute(Qt::WA_NoSystemBackground);
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::CrossCursor);
  setGeometry(view->viewport()->rect());
  // No layout manages this child of the viewport, so eventFilter has to copy each new viewport
  // size to keep the pages covered.
  view->viewport()->installEventFilter(this);
  raise();
  setAccessibleName(QStringLiteral("Detected and selected document regions"));
  setAccessibleDescription(
      QStringLiteral("Dashed boxes show where Talvesh detected a value. Solid boxes are replacements you draw."));
}

bool FieldBoxOverlayView::eventFilter(QObject *watched, QEvent *event) {
  if (pdfView && watched == pdfView->viewport() && event->type() == QEvent::Resize) {
    setGeometry(pdfView->viewport()->rect());
    raise();
  }
  return QWidget::eventFilter(watched, event);
}

bool FieldBoxOverlayView::event(QEvent *event) {
  if (event->type() == QEvent::NativeGesture && pdfView) {
    auto *gesture = static_cast<QNativeGestureEvent *>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      pdfView->applyPinchZoom(gesture->value());
      update();
      return true;
    }
  }
  // Wheel events are left unhandled: they travel on to the preview.
  return QWidget::event(event);
}

void FieldBoxOverlayView::mousePressEvent(QMouseEvent *event) {
  if (!pdfView || !pdfView->hasDocument() || !selectedFieldKey) return;
  const int page = pdfView->pageIndexNear(event->position());
  if (page < 0) return;
  dragStart_ = DragStart{page, pdfView->toPageSpace(page, event->position())};
  // A press alone makes no box: without a following move, `activeBox_` stays empty and the release
  // changes nothing.
  activeBox_.reset();
  update();
}

void FieldBoxOverlayView::mouseMoveEvent(QMouseEvent *event) {
  if (!pdfView || !selectedFieldKey || !selectedFieldLabel || !dragStart_) return;
  activeBox_.reset();
  if (pdfView->hasDocument()) {
    // The page of the press is kept for the whole drag, even when the pointer crosses another
    // page. Pages count from 0 in the preview and from 1 in a box, hence the `+ 1` below.
    const QPointF current = pdfView->toPageSpace(dragStart_->page, event->position());
    activeBox_ = lindqua::boxFromDrag(dragStart_->point, current, pdfView->pageSize(dragStart_->page),
                                      dragStart_->page + 1, *selectedFieldKey, *selectedFieldLabel);
  }
  update();
}

void FieldBoxOverlayView::mouseReleaseEvent(QMouseEvent *) {
  const std::optional<ReviewLayoutBox> done = activeBox_;
  activeBox_.reset();
  dragStart_.reset();
  if (done) {
    // Stored before the callback runs, because the callback reads `boxes` to mark the field as
    // having a drawn box.
    boxes.insert(done->field, *done);
    if (onBoxChanged) onBoxChanged(*done);
  }
  update();
}

void FieldBoxOverlayView::paintEvent(QPaintEvent *) {
  if (!pdfView || !pdfView->hasDocument()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QList<ReviewLayoutBox> detected;
  // A drawn box replaces the detected one of the same field, which shows again once the drawn box
  // is removed.
  for (const ReviewLayoutBox &box : sourceBoxes)
    if (!boxes.contains(box.field)) detected.append(box);
  for (const ReviewLayoutBox &box : sortedByField(detected)) drawBox(painter, box, true);
  QList<ReviewLayoutBox> drawn = sortedByField(boxes.values());
  // Appended after sorting, so the box being dragged lies on top of the finished ones.
  if (activeBox_) drawn.append(*activeBox_);
  for (const ReviewLayoutBox &box : drawn) drawBox(painter, box, false);
}

void FieldBoxOverlayView::drawBox(QPainter &painter, const ReviewLayoutBox &box, bool detected) {
  if (box.page < 1 || box.page > pdfView->pageCount()) return;
  const int index = box.page - 1;
  const QRectF rect = pdfView->pageRectToViewport(index, lindqua::boxRectOnPage(box, pdfView->pageSize(index)));
  const bool selected = selectedFieldKey && box.field == *selectedFieldKey;
  const QColor colour = selected ? SYSTEM_BLUE : detected ? SYSTEM_TEAL : SYSTEM_GREEN;
  const double width = selected ? 3 : 2;
  const double opacity = detected ? (selected ? 0.14 : 0.09) : 0.18;

  QPainterPath path;
  path.addRoundedRect(rect, 3, 3);
  QColor fill = colour;
  fill.setAlphaF(opacity);
  painter.fillPath(path, fill);
  QPen pen(colour, width);
  // A 3 wide pen gets the pattern 2 and 1.33, a 2 wide pen 3 and 2; both come out as 6 on and 4
  // off.
  if (detected) pen.setDashPattern({6 / width, 4 / width});  // Qt's dashes are in pen widths
  painter.setPen(pen);
  painter.drawPath(path);
  drawLabel(painter, detected ? QStringLiteral("Detected ") + box.label : box.label, rect, colour);
}

void FieldBoxOverlayView::drawLabel(QPainter &painter, const QString &label, const QRectF &rect, const QColor &colour) {
  QFont font = painter.font();
  font.setPixelSize(11);
  font.setWeight(QFont::DemiBold);
  painter.setFont(font);
  const QString text = QLatin1Char(' ') + label + QLatin1Char(' ');
  const QFontMetricsF metrics(font);
  const QSizeF size(metrics.horizontalAdvance(text), metrics.height());
  const QPointF origin = lindqua::labelChipOrigin(size, rect, width());
  painter.fillRect(QRectF(origin, size), colour);
  painter.setPen(Qt::white);
  painter.drawText(QRectF(origin, size), Qt::AlignLeft | Qt::AlignVCenter, text);
}
