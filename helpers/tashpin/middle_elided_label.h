// A one-line label that shortens text too long for it in the middle, so both
// the start and the end (often a file name) of a detail line stay readable.
#pragma once

#include <QLabel>

class MiddleElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit MiddleElidedLabel(QWidget *parent = nullptr);

  // The text as drawn at the current width; text() keeps the whole line.
  QString displayedText() const;

 protected:
  void paintEvent(QPaintEvent *event) override;
};
