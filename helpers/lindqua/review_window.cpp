/*
 * Hosts the dialog's controls in a content widget and builds the application's menus. Controls are
 * placed at a design size and registered with follow(); an event filter on the content then moves
 * or stretches them as it resizes. The menu bar is created globally first and handed to a window
 * through adoptMenuBar, which should come before setContentSize so that a resizable window allows
 * for its height. Closing runs onClose at most once per assignment.
 */
#include "review_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

ReviewWindow::ReviewWindow(QWidget *parent) : QDialog(parent), content_(new QWidget(this)) {
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(content_);
  content_->installEventFilter(this);
}

// Records the geometry as it is now, so the control must already have its place in the design
// layout.
void ReviewWindow::follow(QWidget *widget, int how) { followers_.append({widget, widget->geometry(), how}); }

bool ReviewWindow::eventFilter(QObject *watched, QEvent *event) {
  // Until setContentSize has run, the design size is invalid and resizes are ignored.
  if (watched == content_ && event->type() == QEvent::Resize && designSize_.isValid()) {
    const int dw = content_->width() - designSize_.width();
    const int dh = content_->height() - designSize_.height();
    for (const Follower &f : followers_) {
      // Starts from the design frame each time, so repeated resizes don't add up. With a design of
      // 600 by 400 and content of 700 by 450, MoveRight shifts by 100 and GrowHeight adds 50.
      QRect frame = f.designFrame;
      if (f.how & MoveRight) frame.translate(dw, 0);
      if (f.how & MoveDown) frame.translate(0, dh);
      if (f.how & GrowWidth) frame.setWidth(frame.width() + dw);
      if (f.how & GrowHeight) frame.setHeight(frame.height() + dh);
      f.widget->setGeometry(frame);
    }
  }
  return QDialog::eventFilter(watched, event);
}

void ReviewWindow::setContentSize(int width, int height, bool resizable) {
  // Set before the resize below, so the filter sees no difference and leaves the controls at their
  // design frames.
  designSize_ = QSize(width, height);
  content_->resize(width, height);
  if (resizable) {
    // With the design size as minimum, the differences in the filter don't go negative.
    content_->setMinimumSize(width, height);
    resize(width, height + (layout()->menuBar() ? layout()->menuBar()->sizeHint().height() : 0));
  } else {
    content_->setFixedSize(width, height);
    // The dialog then takes its size from the layout, menu bar included.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
  }
}

// A null menu bar is accepted, so the window also works when no menu was installed. Otherwise the
// window becomes its owner.
void ReviewWindow::adoptMenuBar(QMenuBar *menuBar) {
  if (!menuBar) return;
  menuBar->setParent(this);
  layout()->setMenuBar(menuBar);
  // Shortcuts of menu actions work while any control of the window has focus.
  for (QAction *menu : menuBar->actions())
    if (menu->menu()) addActions(menu->menu()->actions());
}

void ReviewWindow::closeEvent(QCloseEvent *event) {
  if (onClose) {
    // Emptied before the call, so a callback that closes the window again doesn't run twice. The
    // explicit null is needed because a moved-from std::function has no guaranteed state.
    const auto callback = std::move(onClose);
    onClose = nullptr;
    callback();
  }
  QDialog::closeEvent(event);
}

void ReviewWindow::keyPressEvent(QKeyEvent *event) {
  // Escape would end the modal run without an answer being stored.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    return;
  }
  // Other keys keep QDialog's handling, including Return for the default button.
  QDialog::keyPressEvent(event);
}

namespace lindqua {

namespace {

QMenuBar *appMenu = nullptr;

// Sends an editing command to whichever control has the keyboard focus.
void toFocusWidget(const char *slot) {
  // The slot is looked up by name at run time, so controls of different classes share these items;
  // one without the slot does nothing.
  if (QWidget *focus = QApplication::focusWidget()) QMetaObject::invokeMethod(focus, slot);
}

QAction *addItem(QMenu *menu, const QString &title, const QKeySequence &key, std::function<void()> action) {
  QAction *item = menu->addAction(title);
  item->setShortcut(key);
  QObject::connect(item, &QAction::triggered, item, std::move(action));
  return item;
}

}  // namespace

void installStandardAppMenu(const QString &appName) {
  appMenu = new QMenuBar();
  QMenu *application = appMenu->addMenu(appName);
  addItem(application, QStringLiteral("Quit ") + appName, QKeySequence(QStringLiteral("Ctrl+Q")), [] {
    // No answer at all: the worker counts the document as skipped.
    std::fflush(nullptr);
    // Ends the process without destructors or stream flushing, hence the explicit flush before it.
    std::_Exit(0);
  });
  QMenu *file = appMenu->addMenu(QStringLiteral("File"));
  addItem(file, QStringLiteral("Close Window"), QKeySequence(QStringLiteral("Ctrl+W")), [] {
    // Goes through closeEvent, so a review window's onClose still runs, unlike with Quit.
    if (QWidget *window = QApplication::activeWindow()) window->close();
  });
  QMenu *edit = appMenu->addMenu(QStringLiteral("Edit"));
  addItem(edit, QStringLiteral("Undo"), QKeySequence(QStringLiteral("Ctrl+Z")), [] { toFocusWidget("undo"); });
  addItem(edit, QStringLiteral("Redo"), QKeySequence(QStringLiteral("Ctrl+Shift+Z")), [] { toFocusWidget("redo"); });
  edit->addSeparator();
  addItem(edit, QStringLiteral("Cut"), QKeySequence(QStringLiteral("Ctrl+X")), [] { toFocusWidget("cut"); });
  addItem(edit, QStringLiteral("Copy"), QKeySequence(QStringLiteral("Ctrl+C")), [] { toFocusWidget("copy"); });
  addItem(edit, QStringLiteral("Paste"), QKeySequence(QStringLiteral("Ctrl+V")), [] { toFocusWidget("paste"); });
  edit->addSeparator();
  addItem(edit, QStringLiteral("Select All"), QKeySequence(QStringLiteral("Ctrl+A")), [] { toFocusWidget("selectAll"); });
  QMenu *window = appMenu->addMenu(QStringLiteral("Window"));
  addItem(window, QStringLiteral("Minimize"), QKeySequence(QStringLiteral("Ctrl+M")), [] {
    if (QWidget *active = QApplication::activeWindow()) active->showMinimized();
  });
}

// Null until installStandardAppMenu has been called.
QMenuBar *installedAppMenu() { return appMenu; }

}  // namespace lindqua
