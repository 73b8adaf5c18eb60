/*
 * Sets up the wrapping text field and separates typing from text set by code: edits reach
 * listeners as textTyped, while setTextQuietly stays silent.
 */
#include "review_input.h"

#include <QKeyEvent>
#include <QSignalBlocker>

ReviewInput::ReviewInput(QWidget *parent) : QPlainTextEdit(parent) {
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabChangesFocus(true);
  document()->setDocumentMargin(3);
  connect(this, &QPlainTextEdit::textChanged, this, &ReviewInput::textTyped);
}

void ReviewInput::setTextQuietly(const QString &text) {
  // Setting equal text would needlessly move the cursor and clear the undo history.
  if (text == toPlainText()) return;
  // textTyped is relayed from textChanged, so blocking this object's signals silences both.
  const QSignalBlocker blocker(this);
  setPlainText(text);
  moveCursor(QTextCursor::End);
}

void ReviewInput::keyPressEvent(QKeyEvent *event) {
  // The keypad's Enter carries KeypadModifier, so that flag is masked out.
  const bool plainReturn = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
                           && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (plainReturn) {
    event->ignore();  // the window's default button takes it
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ReviewInput::focusInEvent(QFocusEvent *event) {
  QPlainTextEdit::focusInEvent(event);
  emit editingBegan();
}
