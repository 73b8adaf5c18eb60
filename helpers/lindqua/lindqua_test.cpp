// The review window in-process under the offscreen platform, driven as a
// person would: clicks, typing and closing, then the answer line it writes.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "lindqua.h"
#include "program.h"
#include "review_input.h"
#include "review_window.h"

namespace {

// A payload that is refused records a failure here, and std::get then throws, so a broken fixture
// ends its test at once instead of driving a window with no data.
lindqua::ReviewPayload payloadOf(const QByteArray &json) {
  auto payload = lindqua::payloadFromInput(json);
  EXPECT_TRUE(std::holds_alternative<lindqua::ReviewPayload>(payload));
  return std::get<lindqua::ReviewPayload>(payload);
}

// Compares the whole caption exactly, so a case must spell the button text as the window shows it.
QPushButton *button(Lindqua &dialog, const QString &title) {
  for (QPushButton *b : dialog.window->findChildren<QPushButton *>())
    if (b->text() == title) return b;
  ADD_FAILURE() << "no button " << title.toStdString();
  return nullptr;
}

// Replaces the field's content: with everything selected, the first key typed overwrites the old
// text. Without selectAll the keys would be added to the value that arrived.
void type(ReviewInput *input, const QString &text) {
  input->setFocus();
  input->selectAll();
  QTest::keyClicks(input, text);
}

// Runs the dialog modally; `script` acts once the modal run has started and
// must end it. Returns the line the program would write.
QByteArray answerLine(Lindqua &dialog, const std::function<void()> &script) {
  // The zero timer is queued before run() and fires only once the modal event loop turns, so the
  // script meets a window that is already running. Capturing by reference is sound because run()
  // does not return until the script has ended it, and both arguments outlive that call.
  QTimer::singleShot(0, [&] {
    // Keyboard focus takes effect only in the active window, so this comes before the script types
    // anything.
    QApplication::setActiveWindow(dialog.window);
    script();
  });
  // Skipping, going back, exiting and closing all count as a successful run with status 0.
  // Checking it here lets the tests compare only the line.
  const lindqua::ProgramOutcome outcome = lindqua::outcomeForResult(dialog.run());
  EXPECT_EQ(outcome.status, 0);
  return outcome.standardOutput;
}

// The date is already in DD-MM-YY form, so an untouched field comes back unchanged. canGoBack is
// true because the Back case has to click that button.
const QByteArray TWO_FIELDS = R"({"title":"Review document filename","message":"Review 1 of 1",
  "fields":[{"key":"date","label":"Date","value":"20-12-26"},
            {"key":"name","label":"Subject","value":"Alex Morgan","reason":"Missing"}],
  "canGoBack":true})";

// The name becomes part of the test's name, so it holds only letters. The button is found by its
// caption, and the line is compared in full, with its closing newline.
struct ActionCase {
  const char *name;
  const char *button;
  QByteArray line;
};

class ActionButton : public testing::TestWithParam<ActionCase> {};

// The four expected lines differ only in the action word: the field values go along with skip,
// back and exit just as they do with save.
TEST_P(ActionButton, WritesItsActionWithTheValues) {
  Lindqua dialog(payloadOf(TWO_FIELDS));
  const QByteArray line = answerLine(dialog, [&] { button(dialog, GetParam().button)->click(); });
  EXPECT_EQ(line, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActionButton,
    testing::Values(
        ActionCase{"Save", "Save", "{\"action\":\"save\",\"values\":[\"20-12-26\",\"Alex Morgan\"],\"layoutBoxes\":[],\"aliases\":[]}\n"},
        ActionCase{"Skip", "Skip file", "{\"action\":\"skip\",\"values\":[\"20-12-26\",\"Alex Morgan\"],\"layoutBoxes\":[],\"aliases\":[]}\n"},
        ActionCase{"Back", "Back", "{\"action\":\"back\",\"values\":[\"20-12-26\",\"Alex Morgan\"],\"layoutBoxes\":[],\"aliases\":[]}\n"},
        ActionCase{"Exit", "Exit review", "{\"action\":\"exit\",\"values\":[\"20-12-26\",\"Alex Morgan\"],\"layoutBoxes\":[],\"aliases\":[]}\n"}),
    [](const testing::TestParamInfo<ActionCase> &info) { return std::string(info.param.name); });

// With no fields the lists are still written, as empty arrays, so a reader finds the same keys in
// each answer.
TEST(ReviewWindow, EmptyFieldListSavesEmptyLists) {
  Lindqua dialog(payloadOf(R"({"title":"Review","message":"Check","fields":[]})"));
  EXPECT_EQ(answerLine(dialog, [&] { dialog.saveButton->click(); }),
            "{\"action\":\"save\",\"values\":[],\"layoutBoxes\":[],\"aliases\":[]}\n");
}

// Return inside a field acts as Save, and the date is rewritten on the way out: "1st March 2024"
// loses its "st", March gives 03 and 2024 gives 24, hence "01-03-24".
TEST(ReviewWindow, ReturnInAFieldSavesTheTypedAndNormalisedDate) {
  Lindqua dialog(payloadOf(TWO_FIELDS));
  const QByteArray line = answerLine(dialog, [&] {
    type(dialog.fields[0], "1st March 2024");
    QTest::keyClick(dialog.fields[0], Qt::Key_Return);
  });
  EXPECT_EQ(line, "{\"action\":\"save\",\"values\":[\"01-03-24\",\"Alex Morgan\"],\"layoutBoxes\":[],\"aliases\":[]}\n");
}

// Typed text is kept although the file is skipped, and it is trimmed: "  Jamie Lee " is written as
// "Jamie Lee". The untouched date travels with it.
TEST(ReviewWindow, ClosingWithEditsIsASkipCarryingThem) {
  Lindqua dialog(payloadOf(TWO_FIELDS));
  const QByteArray line = answerLine(dialog, [&] {
    type(dialog.fields[1], "  Jamie Lee ");
    QTest::keyClick(dialog.window, Qt::Key_Escape);  // does not close
    dialog.window->close();
  });
  EXPECT_EQ(line, "{\"action\":\"skip\",\"values\":[\"20-12-26\",\"Jamie Lee\"],\"layoutBoxes\":[],\"aliases\":[]}\n");
}

TEST(ReviewWindow, BackIsEnabledOnlyWhenCanGoBackIsTrue) {
  // The fragments stand for a missing key, false, null and true. Each one is pasted in before the
  // closing brace, which is why the non-empty ones begin with a comma.
  for (const char *canGoBack : {"", R"(,"canGoBack":false)", R"(,"canGoBack":null)", R"(,"canGoBack":true)"}) {
    Lindqua dialog(payloadOf(QByteArray(R"({"title":"t","message":"m","fields":[])") + canGoBack + "}"));
    answerLine(dialog, [&] { dialog.window->close(); });
    // The expected state is derived from the fragment itself: only the one containing "true" may
    // enable the button.
    EXPECT_EQ(dialog.backButton->isEnabled(), QByteArray(canGoBack).contains("true")) << canGoBack;
  }
}

// " N/A " is recognised despite its spaces and capitals, and a ticked field is written as "n/a"
// whatever its text was. Arriving ticked is the starting state, so there is nothing to undo until
// the box is unticked.
TEST(ReviewWindow, AFieldArrivingNotApplicableStartsTickedAndUndoTicksItAgain) {
  Lindqua dialog(payloadOf(R"({"title":"t","message":"m","fields":[{"key":"reference","label":"Reference","value":" N/A "}]})"));
  const QByteArray line = answerLine(dialog, [&] {
    EXPECT_TRUE(dialog.notApplicableButtons[0]->isChecked());
    EXPECT_FALSE(dialog.fields[0]->isEnabled());
    EXPECT_FALSE(dialog.undoFieldButton->isEnabled());
    dialog.notApplicableButtons[0]->click();  // untick: the original text stays
    EXPECT_EQ(dialog.fields[0]->text(), " N/A ");
    EXPECT_TRUE(dialog.fields[0]->isEnabled());
    EXPECT_TRUE(dialog.undoFieldButton->isEnabled());
    dialog.undoFieldButton->click();
    EXPECT_TRUE(dialog.notApplicableButtons[0]->isChecked());
    EXPECT_FALSE(dialog.undoFieldButton->isEnabled());
    dialog.saveButton->click();
  });
  EXPECT_EQ(line, "{\"action\":\"save\",\"values\":[\"n/a\"],\"layoutBoxes\":[],\"aliases\":[]}\n");
}

// "unknown" counts as no value in either case, so typing "Unknown" brings the reason back. The
// label is read straight after typing, so it has to follow the edits and not wait for Save.
TEST(ReviewWindow, MissingReasonTurnsResolvedWhileTheFieldHoldsAValue) {
  Lindqua dialog(payloadOf(R"({"title":"t","message":"m","fields":[{"key":"sender","label":"Sender","value":"unknown","reason":"Missing"}]})"));
  answerLine(dialog, [&] {
    QLabel *reason = dialog.reasonLabels[0];
    EXPECT_EQ(reason->text(), "Missing");
    type(dialog.fields[0], "Northwind");
    EXPECT_EQ(reason->text(), "Resolved");
    type(dialog.fields[0], "Unknown");
    EXPECT_EQ(reason->text(), "Missing");
    dialog.window->close();
  });
}

// "Invoice" is a specific type, so an alias can be made from it; a generic one would leave the
// alias button disabled.
const QByteArray TYPE_FIELD = R"({"title":"t","message":"m","fields":[
  {"key":"type","label":"Document type","value":"Invoice","reason":"Model disagreed"}]})";

// The alias source is the value that arrived, "Invoice", not the retyped text. The visibility
// checks must stay inside the script, since a widget is visible only while its window is shown.
TEST(ReviewWindow, RetypedTypeThenAliasPrefillsTheTarget) {
  Lindqua dialog(payloadOf(TYPE_FIELD));
  const QByteArray line = answerLine(dialog, [&] {
    EXPECT_TRUE(dialog.typeAliasButton->isEnabled());
    EXPECT_FALSE(dialog.typeAliasTargetField->isVisible());
    type(dialog.fields[0], "Bill");
    dialog.typeAliasButton->click();
    EXPECT_TRUE(dialog.typeAliasTargetField->isVisible());
    EXPECT_EQ(dialog.typeAliasTargetField->text(), "Bill");
    dialog.saveButton->click();
  });
  EXPECT_EQ(line, "{\"action\":\"save\",\"values\":[\"Bill\"],\"layoutBoxes\":[],"
                  "\"aliases\":[{\"field\":\"type\",\"source\":\"Invoice\",\"target\":\"Bill\"}]}\n");
}

// If the type was not retyped, the target starts empty, and what is typed there becomes both the
// alias target and the field's own value.
TEST(ReviewWindow, AliasTargetReplacesTheTypeValueAndUndoRemovesIt) {
  Lindqua dialog(payloadOf(TYPE_FIELD));
  const QByteArray line = answerLine(dialog, [&] {
    dialog.typeAliasButton->click();
    EXPECT_EQ(dialog.typeAliasTargetField->text(), "");
    EXPECT_TRUE(dialog.undoFieldButton->isEnabled());
    QTest::keyClicks(dialog.typeAliasTargetField, "Supplier invoice");
    dialog.saveButton->click();
  });
  EXPECT_EQ(line, "{\"action\":\"save\",\"values\":[\"Supplier invoice\"],\"layoutBoxes\":[],"
                  "\"aliases\":[{\"field\":\"type\",\"source\":\"Invoice\",\"target\":\"Supplier invoice\"}]}\n");

  // A second window repeats the steps and then undoes them. One undo clears the tick, hides the
  // target and restores "Invoice", so neither the value nor an alias survives in the answer.
  Lindqua undone(payloadOf(TYPE_FIELD));
  const QByteArray undoneLine = answerLine(undone, [&] {
    undone.typeAliasButton->click();
    QTest::keyClicks(undone.typeAliasTargetField, "Supplier invoice");
    undone.undoSelectedField();
    EXPECT_FALSE(undone.typeAliasButton->isChecked());
    EXPECT_FALSE(undone.typeAliasTargetField->isVisible());
    undone.saveButton->click();
  });
  EXPECT_EQ(undoneLine, "{\"action\":\"save\",\"values\":[\"Invoice\"],\"layoutBoxes\":[],\"aliases\":[]}\n");
}

// The generic words are matched whatever their capitals, as "Scan" shows. The answer line is
// dropped because only the button and its help text matter, and both can still be read after the
// window has closed.
TEST(ReviewWindow, GenericDetectedTypeCannotBeAliased) {
  for (const char *type : {"Scan", "label-sheet", "unknown"}) {
    Lindqua dialog(payloadOf(QByteArray(R"({"title":"t","message":"m","fields":[{"key":"type","label":"Document type","value":")")
                             + type + "\"}]}"));
    answerLine(dialog, [&] { dialog.window->close(); });
    EXPECT_FALSE(dialog.typeAliasButton->isEnabled()) << type;
    EXPECT_EQ(dialog.typeAliasHelpLabel->text(),
              "An alias needs a specific detected Document type. Edit Document type normally for this file.");
  }
}

}  // namespace
