// The dialog in-process under the offscreen platform.
#include "selvik.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The default is the second button, so a test can tell "the default was pressed" from "the first
// button was pressed".
const selvik::DialogRequest DOWNLOAD{
    "Talvesh setup",
    "The local AI model granite4.1:3b needs to be downloaded once.\n\nThe download is approximately 2.1 GB, may "
    "take several minutes, and requires an internet connection.",
    {"Cancel", "Download"},
    "Download"};

// Returns the dialog once its window is active. Key tests need that, because
// QApplication::focusWidget() is null while no window has the focus.
std::unique_ptr<Selvik> shown(const selvik::DialogRequest &request) {
  auto dialog = std::make_unique<Selvik>(request);
  dialog->show();
  QApplication::setActiveWindow(dialog.get());
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  return dialog;
}

QStringList titles(const Selvik &dialog) {
  QStringList list;
  for (const QPushButton *button : dialog.buttons) list.append(button->text());
  return list;
}

TEST(SelvikWindow, ShowsTitleMessageAndButtonsInOrder) {
  auto dialog = shown(DOWNLOAD);
  EXPECT_EQ(dialog->windowTitle(), "Talvesh setup");
  EXPECT_EQ(dialog->headingLabel->text(), "Talvesh setup");
  EXPECT_EQ(dialog->messageLabel->text(), DOWNLOAD.message);
  EXPECT_EQ(titles(*dialog), QStringList({"Cancel", "Download"}));
  EXPECT_FALSE(dialog->buttons[0]->isDefault());
  EXPECT_TRUE(dialog->buttons[1]->isDefault());
  // Left to right as given.
  EXPECT_LT(dialog->buttons[0]->x(), dialog->buttons[1]->x());
}

TEST(SelvikWindow, NothingIsClipped) {
  auto dialog = shown(DOWNLOAD);
  const QLabel *message = dialog->messageLabel;
  // Asks for the needed height again at the width the label really got, so a layout that squeezed
  // the label would fail here.
  EXPECT_GE(message->height(), message->heightForWidth(message->width()));
  // Three text lines at least: two paragraphs with an empty line between.
  EXPECT_GE(message->height(), 3 * message->fontMetrics().lineSpacing());
  for (const QPushButton *button : dialog->buttons) {
    EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
    // A button's geometry is relative to its parent, the dialog, so it can be compared with the
    // dialog's own rect.
    EXPECT_TRUE(dialog->rect().contains(button->geometry())) << button->text().toStdString();
  }
  // The same comparison works for the message because this one is short enough to sit directly in
  // the dialog; in a scroll area its geometry would be relative to the viewport.
  EXPECT_TRUE(dialog->rect().contains(message->geometry()));
}

TEST(SelvikWindow, MessageIsPlainText) {
  // Left at its default format, a QLabel would take tags like these for rich text.
  auto dialog = shown({"t", "<b>not bold</b> & <i>x</i>", {"OK"}, "OK"});
  EXPECT_EQ(dialog->messageLabel->textFormat(), Qt::PlainText);
  EXPECT_EQ(dialog->headingLabel->textFormat(), Qt::PlainText);
}

TEST(SelvikWindow, VeryLongMessageScrollsWithinTheScreen) {
  QStringList lines;
  // To fit in 420 pixels, 80 lines would have to be at most 5.25 pixels high each, so this message
  // must scroll.
  for (int i = 1; i <= 80; ++i) lines.append(QStringLiteral("%1. Problem line").arg(i));
  auto dialog = shown({"Talvesh cannot start", lines.join('\n'), {"OK"}, "OK"});
  EXPECT_NE(dialog->findChild<QScrollArea *>(), nullptr);
  // With the message area held to 420 pixels, this leaves under 280 for the heading, buttons,
  // spacing and margins.
  EXPECT_LT(dialog->height(), 700);
}

struct KeyCase {
  const char *name;
  selvik::DialogRequest request;
  std::vector<Qt::Key> keys;
  // Empty when the keys should dismiss the dialog without an answer.
  std::optional<QString> pressed;
  bool accepted;
  friend void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.name; }
};

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, EndTheDialog) {
  const KeyCase &c = GetParam();
  auto dialog = shown(c.request);
  // The focused widget is looked up again for each key, because Tab and Backtab move the focus
  // between presses.
  for (Qt::Key key : c.keys) QTest::keyClick(QApplication::focusWidget(), key);
  // The dialog is shown without exec(), so being hidden is the sign that accept() or reject() has
  // run.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->pressedButton(), c.pressed);
  EXPECT_EQ(dialog->result(), c.accepted ? QDialog::Accepted : QDialog::Rejected);
}

// The focus starts on the default button. In SpacePressesTheFocusedButton, Backtab moves it from
// "Download" to "Cancel", and Space then presses "Cancel"; in ReturnAfterTab the focus moves too,
// yet Return still answers "Download".
INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    testing::Values(
        KeyCase{"ReturnPressesTheDefault", DOWNLOAD, {Qt::Key_Return}, "Download", true},
        KeyCase{"EnterPressesTheDefault", DOWNLOAD, {Qt::Key_Enter}, "Download", true},
        KeyCase{"DefaultFirstOfTwo", {"t", "m", {"Cancel", "Download"}, "Cancel"}, {Qt::Key_Return}, "Cancel", true},
        // Return means the default even when another button has the focus.
        KeyCase{"ReturnAfterTab", DOWNLOAD, {Qt::Key_Tab, Qt::Key_Return}, "Download", true},
        KeyCase{"SpacePressesTheFocusedButton", DOWNLOAD, {Qt::Key_Backtab, Qt::Key_Space}, "Cancel", true},
        KeyCase{"EscapeDismisses", DOWNLOAD, {Qt::Key_Escape}, std::nullopt, false}),
    [](const testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

TEST(SelvikWindow, ClickingAButtonAnswersItsTitle) {
  auto dialog = shown(DOWNLOAD);
  // Clicks the button that is not the default, so the answer must come from the click itself.
  QTest::mouseClick(dialog->buttons[0], Qt::LeftButton);
  EXPECT_EQ(dialog->pressedButton(), "Cancel");
}

TEST(SelvikWindow, ClosingTheWindowAnswersNothing) {
  auto dialog = shown(DOWNLOAD);
  // QDialog turns closing a visible window into reject(), the same path as Escape, so
  // buttonPressed is not run.
  dialog->close();
  EXPECT_EQ(dialog->pressedButton(), std::nullopt);
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
}

}  // namespace

int main(int argc, char **argv) {
  // Must come before QApplication, which picks its platform plugin while it is constructed. A
  // value already set is kept, so the tests can also run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // QApplication has by now taken its own options out of argv, and GoogleTest removes its own from
  // what remains.
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
