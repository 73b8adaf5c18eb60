/*
 * Builds the whole dialog in the constructor: icon, heading and message above, a row of buttons
 * below, in a window held to the size its layout asks for. The message is measured before it is
 * placed, and one that is too tall goes into a scroll area. A click stores the button's title and
 * accepts the dialog, while Escape or closing takes QDialog's reject path and leaves the title
 * unset.
 */
#include "selvik.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int MIN_MESSAGE_WIDTH = 360;
constexpr int MAX_MESSAGE_WIDTH = 560;
// Taller messages scroll instead of pushing the buttons off the screen.
constexpr int MAX_MESSAGE_HEIGHT = 420;

// Wide enough for the longest line, within the bounds; longer lines wrap.
int messageWidth(const QLabel *label, const QString &message) {
  const QFontMetrics metrics(label->font());
  int widest = 0;
  for (const QString &line : message.split(QLatin1Char('\n'))) {
    widest = std::max(widest, metrics.horizontalAdvance(line));
  }
  // A widest line of 300 pixels gives 308 and is raised to 360; 450 gives 458; 700 gives 708, is
  // cut to 560 and wraps.
  return std::clamp(widest + 8, MIN_MESSAGE_WIDTH, MAX_MESSAGE_WIDTH);
}

}  // namespace

// messageLabel starts without a parent because either the dialog's layout or the scroll area
// adopts it below.
Selvik::Selvik(const selvik::DialogRequest &request, QWidget *parent)
    : QDialog(parent), headingLabel(new QLabel(this)), messageLabel(new QLabel) {
  setWindowTitle(request.title);
  // Like the other platforms' worker dialogs: in front of everything.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);

  auto *icon = new QLabel(this);
  const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this).pixmap(iconSize));
  icon->setAlignment(Qt::AlignTop | Qt::AlignHCenter);

  // Window managers show titles small or not at all; the heading repeats it.
  headingLabel->setText(request.title);
  headingLabel->setTextFormat(Qt::PlainText);
  QFont bold = headingLabel->font();
  bold.setBold(true);
  headingLabel->setFont(bold);

  messageLabel->setText(request.message);
  messageLabel->setTextFormat(Qt::PlainText);  // never read "<" as markup
  messageLabel->setWordWrap(true);
  messageLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  messageLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  const int width = messageWidth(messageLabel, request.message);
  messageLabel->setFixedWidth(width);
  // The height of a wrapped label depends on its width, so text, font, wrapping and width must be
  // settled before this call.
  const int height = messageLabel->heightForWidth(width);
  messageLabel->setFixedHeight(height);

  QWidget *message = messageLabel;
  if (height > MAX_MESSAGE_HEIGHT) {
    auto *scroll = new QScrollArea;
    // The scroll area takes ownership of the label and, not being set to resize its widget, leaves
    // it at its full fixed height.
    scroll->setWidget(messageLabel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The vertical bar needs its own room beside the text: with the horizontal bar off, line ends
    // it covered could not be scrolled into view.
    scroll->setFixedSize(width + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4, MAX_MESSAGE_HEIGHT);
    message = scroll;
  }

  auto *text = new QVBoxLayout;
  text->setSpacing(8);
  text->addWidget(headingLabel);
  text->addWidget(message);

  auto *body = new QHBoxLayout;
  body->setSpacing(16);
  body->addWidget(icon, 0, Qt::AlignTop);
  body->addLayout(text, 1);

  auto *row = new QHBoxLayout;
  row->addStretch(1);
  QPushButton *defaultButton = nullptr;
  for (const QString &title : request.buttons) {
    auto *button = new QPushButton(title, this);
    button->setMinimumWidth(88);
    // Return presses the default button whichever button has the focus.
    const bool isDefault = title == request.defaultButton && !defaultButton;
    button->setAutoDefault(false);
    button->setDefault(isDefault);
    // Remembering the first match keeps the default unique: with two buttons titled "OK" and
    // default "OK", only the left one gets it.
    if (isDefault) defaultButton = button;
    // The title is copied into the lambda, so a click does not depend on the request still
    // existing.
    connect(button, &QPushButton::clicked, this, [this, title] { buttonPressed(title); });
    row->addWidget(button);
    buttons.push_back(button);
  }

  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(18);
  layout->addLayout(body);
  layout->addLayout(row);
  // The window follows the layout's size hint and the user cannot resize it, which suits the fixed
  // message size.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  // Starting the focus here lets Space press the default as well, and makes Tab move on from it.
  if (defaultButton) defaultButton->setFocus();
}

void Selvik::buttonPressed(const QString &title) {
  // Stored before accept(), which ends exec(); code that runs on the dialog's end can then already
  // read the answer.
  pressed = title;
  accept();
}
