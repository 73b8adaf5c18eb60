// The multi-line field input: wraps its text, grows to at most four lines,
// and leaves Return to the window so that it activates Save.
#pragma once

#include <QPlainTextEdit>

class ReviewInput : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit ReviewInput(QWidget *parent = nullptr);

  QString text() const { return toPlainText(); }
  // Replaces the text without reporting it as typing.
  void setTextQuietly(const QString &text);

 signals:
  void editingBegan();
  void textTyped();

 protected:
  void keyPressEvent(QKeyEvent *event) override;
  void focusInEvent(QFocusEvent *event) override;
};
