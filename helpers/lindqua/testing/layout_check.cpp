/*
 * Walks a widget tree and collects a line of text for each layout problem. At each container it
 * tests whether the children lie inside it, whether their text fits and whether siblings overlap,
 * then descends into them. Child geometry is in the container's coordinates, so siblings compare
 * directly. The root's own text is not measured.
 */
#include "layout_check.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace talvesh::testing {

namespace {

// The text is cut to 40 characters and its line breaks become spaces, which keeps a problem on one
// line. Widgets of other classes get empty quotes after the class name.
QString nameOf(const QWidget *widget) {
  QString text;
  if (auto *button = qobject_cast<const QAbstractButton *>(widget)) text = button->text();
  if (auto *label = qobject_cast<const QLabel *>(widget)) text = label->text();
  if (auto *edit = qobject_cast<const QLineEdit *>(widget)) text = edit->placeholderText();
  text = text.left(40).replace(QLatin1Char('\n'), QLatin1Char(' '));
  return QStringLiteral("%1 \"%2\"").arg(QLatin1String(widget->metaObject()->className()), text);
}

// Whether the control's text is shown whole in its frame.
std::optional<QString> textDoesNotFit(const QWidget *widget) {
  const QRect frame = widget->rect();
  if (auto *button = qobject_cast<const QAbstractButton *>(widget)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.fontMetrics = button->fontMetrics();
    // TextShowMnemonic leaves the ampersand that marks a shortcut out of the measured size.
    const QSize contents = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    const QStyle::ContentsType type =
        qobject_cast<const QCheckBox *>(widget) ? QStyle::CT_CheckBox : QStyle::CT_PushButton;
    QSize needed = button->style()->sizeFromContents(type, &option, contents, button);
    // A push button may be narrower than its style prefers: a 60 px text needs 68 px. A check box
    // keeps the style's width, which has room for the indicator.
    if (type == QStyle::CT_PushButton) needed.setWidth(contents.width() + 8);  // text plus a small margin
    if (needed.width() > frame.width()) return QStringLiteral("needs %1 px wide, has %2").arg(needed.width()).arg(frame.width());
    if (contents.height() > frame.height()) return QStringLiteral("needs %1 px high, has %2").arg(contents.height()).arg(frame.height());
  } else if (auto *label = qobject_cast<const QLabel *>(widget)) {
    if (label->text().isEmpty()) return std::nullopt;
    const QFontMetrics metrics = label->fontMetrics();
    // The rectangle is as wide as the label but practically unlimited in height, so wrapped text
    // reports the height it really needs.
    const QRect needed = metrics.boundingRect(QRect(0, 0, frame.width(), 1 << 20),
                                              label->wordWrap() ? Qt::TextWordWrap : 0, label->text());
    if (needed.width() > frame.width() || needed.height() > frame.height())
      return QStringLiteral("text needs %1 x %2 px, has %3 x %4")
          .arg(needed.width()).arg(needed.height()).arg(frame.width()).arg(frame.height());
  }
  return std::nullopt;
}

bool ownsChildren(const QWidget *widget) {
  // Composite controls lay out their own parts.
  return !(qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLineEdit *>(widget)
           || qobject_cast<const QPlainTextEdit *>(widget));
}

void check(const QWidget *container, QStringList &problems) {
  QList<const QWidget *> children;
  for (const QObject *object : container->children()) {
    const auto *child = qobject_cast<const QWidget *>(object);
    // isHidden() is false for a child that merely waits for its window to be shown, so a window
    // can be checked before it appears. Child windows are skipped because their geometry is not
    // relative to the container.
    if (!child || child->isHidden() || child->isWindow()) continue;
    children.append(child);
  }
  const bool scrolls = qobject_cast<const QAbstractScrollArea *>(container->parentWidget()) != nullptr;
  for (const QWidget *child : children) {
    if (!scrolls && !container->rect().contains(child->geometry()))
      problems.append(QStringLiteral("%1 escapes %2").arg(nameOf(child), nameOf(container)));
    if (const std::optional<QString> fit = textDoesNotFit(child))
      problems.append(QStringLiteral("%1: %2").arg(nameOf(child), *fit));
  }
  // Starting j after i visits a pair once. Frames that merely touch do not intersect, such as 10
  // px wide ones at x = 0 and x = 10.
  for (int i = 0; i < children.size(); ++i)
    for (int j = i + 1; j < children.size(); ++j)
      if (children[i]->geometry().intersects(children[j]->geometry()))
        problems.append(QStringLiteral("%1 overlaps %2").arg(nameOf(children[i]), nameOf(children[j])));
  for (const QWidget *child : children)
    if (ownsChildren(child) && !qobject_cast<const QAbstractScrollArea *>(child)) check(child, problems);
    else if (auto *area = qobject_cast<const QAbstractScrollArea *>(child)) {
      // Content in a viewport may be larger than the viewport, so it is not tested against it, but
      // becomes a container of its own.
      for (const QObject *object : area->viewport()->children())
        if (auto *inner = qobject_cast<const QWidget *>(object); inner && !inner->isHidden()) check(inner, problems);
    }
}

}  // namespace

QStringList layoutProblems(const QWidget *root) {
  QStringList problems;
  check(root, problems);
  return problems;
}

}  // namespace talvesh::testing
