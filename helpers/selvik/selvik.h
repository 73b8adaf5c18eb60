// The worker's dialog: a heading, a message and a row of buttons. Return
// presses the default button; Escape or closing the window dismisses it.
#pragma once

#include <QDialog>
#include <QString>

#include <optional>
#include <vector>

#include "dialog_request.h"

class QLabel;
class QPushButton;

class Selvik : public QDialog {
  Q_OBJECT

 public:
  explicit Selvik(const selvik::DialogRequest &request, QWidget *parent = nullptr);

  // The title of the button that ended the dialog; none while it is open
  // and after it was dismissed.
  const std::optional<QString> &pressedButton() const { return pressed; }

  QLabel *const headingLabel;
  QLabel *const messageLabel;
  // In the order given, left to right.
  std::vector<QPushButton *> buttons;

 private:
  void buttonPressed(const QString &title);

  std::optional<QString> pressed;
};
