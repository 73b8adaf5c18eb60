// The window with the preview in-process under the offscreen platform, on a
// scanned invoice made at test time: real Poppler, real Tesseract, drags
// made of mouse events as a person makes them.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "field_box_overlay_view.h"
#include "invoice_fixture.h"
#include "layout_check.h"
#include "lindqua.h"
#include "program.h"
#include "review_input.h"
#include "review_pdf_view.h"
#include "review_window.h"

// GoogleTest finds this through argument-dependent lookup, so it has to stand in the global
// namespace, where QStringList lives, and not in the unnamed one below. Failed list comparisons,
// such as the layout problems, then print as readable text.
void PrintTo(const QStringList &list, std::ostream *out) {
  *out << '[' << list.join(QStringLiteral("; ")).toStdString() << ']';
}

namespace {

using lindqua::ReviewLayoutBox;
using lindqua::testing::PrintedLine;

// Owns a temporary folder and the scan written into it. QTemporaryDir deletes the folder when it
// is destroyed, so the path in `pdf` is good only as long as this object lives.
class Invoice {
 public:
  Invoice() {
    pdf = folder.filePath(QStringLiteral("invoice-scan.pdf"));
    lindqua::testing::writeScannedInvoice(pdf);
  }
  QByteArray payload() const { return lindqua::testing::invoicePayload(pdf); }

  QTemporaryDir folder;
  QString pdf;
};

// The scan is made on the first call and shared by the tests from then on, so they must not change
// it. The layout cases at the end call this while GoogleTest registers them, before a test body
// runs.
const Invoice &invoice() {
  static const Invoice made;
  return made;
}

// Goes through the program's own decoder, so a test payload has to meet the same contract as real
// input. EXPECT_TRUE only records a failure; std::get then throws on the wrong alternative, which
// ends the test.
lindqua::ReviewPayload payloadOf(const QByteArray &json) {
  auto payload = lindqua::payloadFromInput(json);
  EXPECT_TRUE(std::holds_alternative<lindqua::ReviewPayload>(payload));
  return std::get<lindqua::ReviewPayload>(payload);
}

// A window shown for the test; `answer` ends its modal run through `script`.
class Window {
 public:
  explicit Window(const QByteArray &json = invoice().payload()) : dialog(payloadOf(json)) {}

  // The zero timer is queued before run() and fires once the modal event loop turns. Capturing by
  // reference works because run() blocks until the window is finished, so `script` outlives the
  // call. A script that passes has to save or close the window itself, or run() does not return.
  // The result is the line the program would print.
  QByteArray answer(const std::function<void()> &script) {
    QTimer::singleShot(0, [&] {
      // Key clicks and setFocus() need an active window, so this comes before the script.
      QApplication::setActiveWindow(dialog.window);
      script();
      // A failed assertion leaves the script early: end the run anyway.
      if (dialog.window->isVisible() && testing::Test::HasFailure()) dialog.window->close();
    });
    return lindqua::outcomeForResult(dialog.run()).standardOutput;
  }

  // The row of a field, which is also its place in the saved values. An unknown key gives -1,
  // which must not be used as an index.
  int field(const char *key) const { return int(dialog.fieldKeys.indexOf(QLatin1String(key))); }

  // A drag on the preview between two points of page 1 (in points).
  void drag(const QPointF &fromPoints, const QPointF &toPoints) {
    FieldBoxOverlayView *overlay = dialog.overlayView;
    // Page points become view coordinates by way of an empty rectangle. The page index counts from
    // 0 here, while a saved box counts pages from 1.
    const auto at = [&](const QPointF &p) { return dialog.pdfView->pageRectToViewport(0, QRectF(p, QSizeF())).topLeft(); };
    // sendEvent() delivers at once, so a drag has been handled in full when drag() returns,
    // without a turn of the event loop.
    const auto send = [&](QEvent::Type type, const QPointF &p, Qt::MouseButtons buttons) {
      QMouseEvent event(type, p, overlay->mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
      QApplication::sendEvent(overlay, &event);
    };
    const QPointF from = at(fromPoints), to = at(toPoints);
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    // `buttons` is the state after the event, so a release reports no button held.
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
  }

  // A drag round a printed line, a few points outside it.
  void dragAround(const PrintedLine &line) {
    const QSizeF page = dialog.pdfView->pageSize(0);
    // Lines are kept as fractions of the page, and drag() wants points: on a page 595 points wide,
    // 0.8 becomes 476.
    const QRectF r(line.fractions.x() * page.width(), line.fractions.y() * page.height(),
                   line.fractions.width() * page.width(), line.fractions.height() * page.height());
    drag(r.topLeft(), r.bottomRight());
  }

  // Runs the event loop until both lists are empty. The request IDs alone are not enough to go by,
  // since typing in a field empties them at once. Gives false after two minutes, so callers assert
  // on it.
  bool readingsDone() {
    // Generous: the machine may be busy with much else.
    return QTest::qWaitFor([&] { return dialog.ocrRequestIDs.isEmpty() && dialog.readingBoxes.isEmpty(); }, 120000);
  }

  QString status() const { return dialog.ocrStatusLabel->text(); }

  Lindqua dialog;
};

// Answers the next modal alert once it opens: checks it, then presses the
// titled button. Polls from the event loop, so it also runs inside the
// alert's own modal run.
void answerAlert(const std::function<void(QMessageBox *)> &check, const QString &button) {
  // Returns at once, so it has to be called before the step that opens the alert. The timer
  // outlives this call, which is why the lambda copies `check` and `button`. Arm it only where an
  // alert will open, because polling goes on until one does.
  auto *poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [=] {
    auto *alert = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!alert) return;
    // Stopped before the check and the click, so that an event loop run by either cannot enter
    // this handler again. The timer is inside its own signal here, hence deleteLater() and not
    // delete.
    poll->stop();
    poll->deleteLater();
    check(alert);
    for (QAbstractButton *b : alert->buttons())
      if (b->text() == button) return b->click();
    // Closing the alert lets its modal run end, so a wrong button title fails the test and does
    // not hang it.
    ADD_FAILURE() << "no button " << button.toStdString();
    alert->close();
  });
  poll->start(20);
}

TEST(PreviewWindow, ADragRoundThePrintedDateFillsTheDateAndSavesTheBox) {
  Window w;
  ReviewLayoutBox drawn;
  const QByteArray line = w.answer([&] {
    w.dialog.selectField(w.field("date"));
    w.dragAround(lindqua::testing::invoiceDateLine());
    EXPECT_EQ(w.status(), "Reading Date\u2026");
    ASSERT_TRUE(w.readingsDone());
    EXPECT_EQ(w.dialog.fields[w.field("date")]->text(), "01-03-24");
    EXPECT_EQ(w.status(), "Read Date. Check or edit the result, then Save.");
    EXPECT_EQ(w.dialog.reasonLabels[w.field("date")]->text(), "Resolved");
    QPushButton *button = w.dialog.fieldButtons[w.field("date")];
    EXPECT_EQ(button->text(), "\u2713 Date");
    EXPECT_EQ(button->toolTip(), "Date has a replacement box on page 1.");
    EXPECT_TRUE(w.dialog.clearBoxButton->isEnabled());
    // Copied before Save, so the box can be compared with the saved line once the run has ended.
    drawn = w.dialog.overlayView->boxes.value("date");
    // Return in a field triggers Save, the default button, and that ends the run.
    QTest::keyClick(w.dialog.fields[w.field("date")], Qt::Key_Return);
  });
  const QRectF printed = lindqua::testing::invoiceDateLine().fractions;
  // The left and bottom edges are compared, with y growing downwards from the top of the page. On
  // a page 842 points high, 0.002 allows about 1.7 points for rounding to screen positions.
  EXPECT_NEAR(drawn.x, printed.x(), 0.002);
  EXPECT_NEAR(drawn.y + drawn.height, printed.bottom(), 0.002);
  QByteArray expected = "{\"action\":\"save\",\"values\":[\"01-03-24\",\"Northwind Lettings Ltd\",\"Alex Morgan\","
                        "\"Invoice\",\"unknown\"],\"layoutBoxes\":[";
  // Borrows the encoder's own digits for the box, so no doubles are spelled out here. Splitting at
  // '[' gives the part before the values, then `],"layoutBoxes":`, then the box with its tail;
  // cutting that third part at ']' leaves the bare box object. This holds while the field and
  // label contain no brackets.
  expected += std::get<QByteArray>(lindqua::encodeReviewResult({"save", {}, {drawn}, {}})).split('[')[2].split(']')[0];
  expected += "],\"aliases\":[]}\n";
  EXPECT_EQ(line, expected);
}

TEST(PreviewWindow, DragsAreClippedToTheStartPageAndTinyOnesLeaveNothing) {
  Window w;
  w.answer([&] {
    w.dialog.selectField(w.field("amount"));
    w.drag({100, 100}, {102.5, 140});  // under 4 points wide on screen
    EXPECT_TRUE(w.dialog.overlayView->boxes.isEmpty());
    EXPECT_TRUE(w.dialog.ocrRequestIDs.isEmpty());
    // The page's lower right corner is empty: the alert asks for a value.
    answerAlert([](QMessageBox *) {}, "Keep box and correct");
    // The start is 0.8 of the way across and down a page of 595 by 842 points, and the end lies
    // far beyond it. Clipping must put the right and bottom edges exactly on 1.0.
    w.drag({476, 673.6}, {5000, 9000});
    const ReviewLayoutBox box = w.dialog.overlayView->boxes.value("amount");
    EXPECT_DOUBLE_EQ(box.x + box.width, 1.0);
    EXPECT_DOUBLE_EQ(box.y + box.height, 1.0);
    EXPECT_NEAR(box.x, 0.8, 0.01);
    // Waiting runs the event loop in which the alert can open and be answered before the window
    // closes.
    w.readingsDone();
    w.dialog.window->close();
  });
}

TEST(PreviewWindow, ClickingWithoutASelectedFieldDrawsNothing) {
  // An empty field list leaves nothing to select while the PDF path still gives a preview to drag
  // on. The path is joined in unescaped, so it must hold no quote or backslash.
  Window w(QByteArray(R"({"title":"t","message":"m","fields":[],"pdfPath":")") + invoice().pdf.toUtf8() + "\"}");
  const QByteArray line = w.answer([&] {
    w.drag({100, 100}, {300, 200});
    EXPECT_TRUE(w.dialog.overlayView->boxes.isEmpty());
    w.dialog.saveButton->click();
  });
  EXPECT_EQ(line, "{\"action\":\"save\",\"values\":[],\"layoutBoxes\":[],\"aliases\":[]}\n");
}

TEST(PreviewWindow, SaveIsRefusedWhileABoxIsBeingRead) {
  Window w;
  bool alerted = false;
  const QByteArray line = w.answer([&] {
    w.dialog.selectField(w.field("amount"));
    w.dragAround(lindqua::testing::invoiceAmountLine());
    // Armed before save(), because the alert runs its own modal loop inside that call.
    answerAlert([&](QMessageBox *alert) {
      alerted = true;
      EXPECT_EQ(alert->text(), "Talvesh is still reading a box");
      EXPECT_EQ(alert->informativeText(), "Wait for the box result, then check the field before saving.");
    }, "OK");
    // Called straight after the drag, with no turn of the event loop in between that could deliver
    // the result.
    w.dialog.save();
    // A refused save must leave the window open to a second one, which follows once the reading is
    // done.
    EXPECT_FALSE(w.dialog.isFinishing);
    ASSERT_TRUE(w.readingsDone());
    w.dialog.save();
  });
  // The checks on the alert sit in a callback, so without this flag they would be skipped
  // unnoticed if no alert opened.
  EXPECT_TRUE(alerted);
  EXPECT_TRUE(line.startsWith("{\"action\":\"save\",\"values\":[\"\",\"Northwind Lettings Ltd\",\"Alex Morgan\",\"Invoice\",\"1,250.00 GBP\"]"))
      << line.toStdString();
}

TEST(PreviewWindow, TypingWhileABoxIsReadKeepsTheTypedText) {
  Window w;
  w.answer([&] {
    const int amount = w.field("amount");
    w.dialog.selectField(amount);
    w.dragAround(lindqua::testing::invoiceAmountLine());
    w.dialog.fields[amount]->setFocus();
    w.dialog.fields[amount]->selectAll();
    QTest::keyClicks(w.dialog.fields[amount], "99.00");
    // Typing gives up the pending request at once. The wait that follows gives a late result its
    // chance to overwrite the typed text, so the next check means something.
    EXPECT_TRUE(w.dialog.ocrRequestIDs.isEmpty());
    ASSERT_TRUE(w.readingsDone());
    EXPECT_EQ(w.dialog.fields[amount]->text(), "99.00");
    EXPECT_TRUE(w.dialog.overlayView->boxes.contains("amount"));  // the box stays for learning
    w.dialog.window->close();
  });
}

TEST(PreviewWindow, OnlyTheNewestReadingOfAFieldApplies) {
  Window w;
  w.answer([&] {
    const int amount = w.field("amount");
    w.dialog.selectField(amount);
    // Two readings of different lines run for one field. Whichever ends last, the amount must
    // stand, since it belongs to the later drag.
    w.dragAround(lindqua::testing::invoiceSenderLine());
    w.dragAround(lindqua::testing::invoiceAmountLine());
    ASSERT_TRUE(w.readingsDone());
    EXPECT_EQ(w.dialog.fields[amount]->text(), "1,250.00 GBP");
    w.dialog.window->close();
  });
}

TEST(PreviewWindow, AnEmptyAreaOpensTheAlertAndRemovingTheBoxKeepsTheTypedValue) {
  Window w;
  const QByteArray line = w.answer([&] {
    w.dialog.selectField(w.field("date"));
    answerAlert([&](QMessageBox *alert) {
      EXPECT_EQ(alert->text(), "Check the Date box");
      EXPECT_TRUE(alert->informativeText().startsWith(
          "Talvesh read Date as no text. Talvesh could not read any text in this box. Type the correct value below."))
          << alert->informativeText().toStdString();
      // ASSERT leaves only this callback, so the button is still pressed and the alert still
      // closes.
      ASSERT_TRUE(w.dialog.suspiciousAlertInput);
      EXPECT_EQ(w.dialog.suspiciousAlertInput->placeholderText(), "Type the correct Date");
      w.dialog.suspiciousAlertInput->setText("5 May 2024");
    }, "Remove box and correct");
    w.drag({300, 600}, {420, 640});
    ASSERT_TRUE(w.readingsDone());
    // readingsDone() does not look at alerts. These 200 ms leave about ten turns of the 20 ms poll
    // for the alert to be found and answered.
    QTest::qWait(200);
    EXPECT_EQ(w.status(), "Removed the Date box. Check the corrected value, then Save.");
    EXPECT_FALSE(w.dialog.overlayView->boxes.contains("date"));
    w.dialog.save();
  });
  // The typed "5 May 2024" is saved in the short day-month-year form, and the removed box is
  // absent from the line.
  EXPECT_TRUE(line.startsWith("{\"action\":\"save\",\"values\":[\"05-05-24\",") && line.contains("\"layoutBoxes\":[]"))
      << line.toStdString();
}

TEST(PreviewWindow, SelectingClearingNotApplicableAndUndoFollowTheBoxes) {
  Window w;
  const QByteArray line = w.answer([&] {
    Lindqua &d = w.dialog;
    // The key "name" carries the label Subject, so the messages below say Subject.
    const int sender = w.field("sender"), subject = w.field("name");
    EXPECT_EQ(d.fieldButtons[sender]->toolTip(), "Talvesh detected Sender from a saved box on page 1.");
    d.fieldButtons[sender]->click();
    EXPECT_EQ(w.status(), "Sender selected \u2014 drag around its value in the document.");
    EXPECT_EQ(d.ocrStatusLabel->accessibleDescription(),
              "Detected Sender came from the dashed box on page 1. Check it, or drag a replacement box.");
    EXPECT_EQ(d.overlayView->selectedFieldKey, "sender");

    // A line other than the sender's is used on purpose: the sender's own line reads the same as
    // the value already there, and the change would not show.
    w.dragAround(lindqua::testing::invoiceAmountLine());
    ASSERT_TRUE(w.readingsDone());
    EXPECT_EQ(d.fields[sender]->text(), "1,250.00 GBP");
    EXPECT_TRUE(d.undoFieldButton->isEnabled());
    // Clearing takes back the box and the text read from it, so nothing is left to undo or to
    // clear.
    d.clearBoxButton->click();
    EXPECT_EQ(w.status(), "Cleared the replacement box for Sender. The detected source on page 1 is visible again.");
    EXPECT_EQ(d.fields[sender]->text(), "Northwind Lettings Ltd");
    EXPECT_FALSE(d.clearBoxButton->isEnabled());
    EXPECT_FALSE(d.undoFieldButton->isEnabled());

    d.fieldButtons[subject]->click();
    EXPECT_EQ(d.ocrStatusLabel->accessibleDescription(),
              "No detected source is available for Subject. Drag a box around the value in the document preview if needed.");
    w.dragAround(lindqua::testing::invoiceSenderLine());
    ASSERT_TRUE(w.readingsDone());
    d.notApplicableButtons[subject]->click();  // ticking removes the box
    EXPECT_FALSE(d.overlayView->boxes.contains("name"));
    EXPECT_EQ(d.fields[subject]->text(), "n/a");
    EXPECT_FALSE(d.fields[subject]->isEnabled());
    // Undo has to reverse the tick as well as the text, or the field would stay disabled with
    // "n/a" in it.
    d.undoFieldButton->click();
    EXPECT_EQ(w.status(), "Restored Subject to the originally extracted value.");
    EXPECT_EQ(d.fields[subject]->text(), "Alex Morgan");
    EXPECT_FALSE(d.notApplicableButtons[subject]->isChecked());

    // The earlier box went with the tick, so a new one is drawn for the skipped result to carry.
    w.dragAround(lindqua::testing::invoiceSenderLine());
    ASSERT_TRUE(w.readingsDone());
    d.window->close();  // the edits and the box travel with the skip
  });
  EXPECT_TRUE(line.startsWith("{\"action\":\"skip\",\"values\":[\"\",\"Northwind Lettings Ltd\",\"Northwind Lettings Ltd\","))
      << line.toStdString();
  EXPECT_TRUE(line.contains("\"layoutBoxes\":[{\"field\":\"name\",\"label\":\"Subject\",\"page\":1,")) << line.toStdString();
}

TEST(PreviewWindow, ALongValueGrowsItsInputAndPushesLaterRowsDown) {
  Window w;
  w.answer([&] {
    Lindqua &d = w.dialog;
    const int subject = w.field("name"), type = w.field("type");
    // Measured before typing, as the later checks compare changes and not absolute positions.
    const int before = d.fields[type]->y(), height = d.fields[subject]->height();
    d.fields[subject]->setFocus();
    QTest::keyClicks(d.fields[subject], "Alexandra Jamie Morgan-Whitfield of Harbour View Road");
    const int grown = d.fields[subject]->height();
    EXPECT_GT(grown, height);
    EXPECT_LE(grown, Lindqua::reviewInputMaxHeight);
    // Rows below move by exactly the growth: an input going from 26 to 60 would push the next row
    // down by 34.
    EXPECT_EQ(d.fields[type]->y() - before, grown - height);
    d.fields[subject]->selectAll();
    QTest::keyClick(d.fields[subject], Qt::Key_Backspace);
    EXPECT_EQ(d.fields[subject]->height(), 26);
    // The starting height need not be 26, so the row may end up a little away from where it began.
    EXPECT_EQ(d.fields[type]->y(), before + 26 - height);
    d.window->close();
  });
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct LayoutCase {
  const char *name;
  QByteArray payload;
};

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, EveryControlFitsAndNoneOverlaps) {
  Window w(GetParam().payload);
  w.answer([&] {
    // Lets pending layout and paint events run before positions are measured.
    QTest::qWait(50);
    EXPECT_EQ(talvesh::testing::layoutProblems(w.dialog.window->content()), QStringList());
    w.dialog.window->close();
  });
}

// Renames the path keys and does not cut them out, which keeps the JSON well formed. The decoder
// ignores keys it does not know, so the payload ends up with no document to preview. `payload` is
// a copy, so the caller's bytes stay as they are.
QByteArray withoutPaths(QByteArray payload) {
  for (const char *key : {"documentPath", "previewPath", "pdfPath"}) payload.replace(key, "ignoredPath");
  return payload;
}

// The cases cover the window with and without a preview, each with and without fields. The last
// argument names each case by its `name` in place of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, Layout,
    testing::Values(LayoutCase{"PreviewInvoice", invoice().payload()},
                    LayoutCase{"PreviewNoFields", R"({"title":"Review","message":"Check","fields":[],"previewPath":""})"},
                    LayoutCase{"FieldsInvoice", withoutPaths(invoice().payload())},
                    LayoutCase{"FieldsNone", R"({"title":"Review","message":"Check","fields":[]})"}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

}  // namespace
