// The review dialog's window: a QDialog whose closing is reported to the
// dialog, and which Escape does not close.
#pragma once

#include <QDialog>
#include <QList>
#include <QRect>

#include <functional>

class QMenuBar;
class QWidget;

class ReviewWindow : public QDialog {
  Q_OBJECT

 public:
  explicit ReviewWindow(QWidget *parent = nullptr);

  // The area the builders place controls in, under the menu bar.
  QWidget *content() const { return content_; }
  void setContentSize(int width, int height, bool resizable);
  void adoptMenuBar(QMenuBar *menuBar);

  // How a control follows the content when a resizable window changes size.
  enum Follow { MoveRight = 1, MoveDown = 2, GrowWidth = 4, GrowHeight = 8 };
  void follow(QWidget *widget, int how);

  // Called once when the window closes by any means.
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

 private:
  struct Follower {
    QWidget *widget;
    QRect designFrame;
    int how;
  };
  QWidget *content_;
  QSize designSize_;
  QList<Follower> followers_;
};

namespace lindqua {

// The standard menus (Quit, Close Window, Edit, Window); the window built
// afterwards shows them. Quit ends the process at once with no answer.
void installStandardAppMenu(const QString &appName);
QMenuBar *installedAppMenu();

}  // namespace lindqua
