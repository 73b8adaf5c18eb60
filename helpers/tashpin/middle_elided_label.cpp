/*
 * Elides the text afresh at each paint, so a resize needs no extra handling and text() stays
 * whole.
 */
#include "middle_elided_label.h"

#include <QPainter>
#include <QStyle>

MiddleElidedLabel::MiddleElidedLabel(QWidget *parent) : QLabel(parent) {
  // Left to guess the format, QLabel could take a line that looks like markup for rich text.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString MiddleElidedLabel::displayedText() const {
  return fontMetrics().elidedText(text(), Qt::ElideMiddle, contentsRect().width());
}

void MiddleElidedLabel::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(),
                        displayedText(), foregroundRole());
}
