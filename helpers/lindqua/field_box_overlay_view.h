// The transparent layer over the preview's pages: draws the detected
// (dashed) and drawn (solid) boxes and turns drags into boxes.
#pragma once

#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "review_contract.h"

class ReviewPDFView;

class FieldBoxOverlayView : public QWidget {
  Q_OBJECT

 public:
  // Lies over the preview's viewport, so its scroll bars stay reachable.
  explicit FieldBoxOverlayView(ReviewPDFView *pdfView);

  QPointer<ReviewPDFView> pdfView;
  std::optional<QString> selectedFieldKey;
  std::optional<QString> selectedFieldLabel;
  QMap<QString, lindqua::ReviewLayoutBox> boxes;  // drawn by the user, by field
  QList<lindqua::ReviewLayoutBox> sourceBoxes;
  // Called once for every completed drag.
  std::function<void(const lindqua::ReviewLayoutBox &)> onBoxChanged;

  std::optional<lindqua::ReviewLayoutBox> activeBox() const { return activeBox_; }

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  bool event(QEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  void drawBox(QPainter &painter, const lindqua::ReviewLayoutBox &box, bool detected);
  void drawLabel(QPainter &painter, const QString &text, const QRectF &rect, const QColor &colour);

  struct DragStart {
    int page;
    QPointF point;
  };
  std::optional<DragStart> dragStart_;
  std::optional<lindqua::ReviewLayoutBox> activeBox_;
};
