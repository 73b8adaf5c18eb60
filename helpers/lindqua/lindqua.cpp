/*
 * Runs one review: builds a window from the payload, lets the user correct values, draw boxes and
 * set an alias, and returns the chosen action with the answer. A payload that names a document
 * gets a preview and a field list, any other just the rows. Data per field sits in parallel lists
 * filled by addFieldRow, so one index must mean the same field in all of them. A finished drag is
 * rendered, read in the background and applied only while its request is still the current one for
 * that field. Leaving by button or by closing the window fills `result`.
 */
#include "lindqua.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "box_geometry.h"
#include "box_rules.h"
#include "box_text_reader.h"
#include "field_box_overlay_view.h"
#include "review_pdf_view.h"
#include "review_input.h"
#include "review_text.h"
#include "review_window.h"

using namespace lindqua;

namespace {

// Colours of the platform the layout was drawn for.
const QColor SYSTEM_BLUE(0, 122, 255);
const QColor SYSTEM_ORANGE(255, 149, 0);
const QColor SYSTEM_GREEN(52, 199, 89);
const QColor SELECTED_TINT(0, 122, 255, 46);
const QColor SECONDARY_LABEL(0, 0, 0, 128);
const QColor LABEL(0, 0, 0, 217);

// Sizes are the layout's points, used as logical pixels so fixed frames hold
// whatever the desktop's font settings.
QFont systemFont(double pixels, QFont::Weight weight = QFont::Normal) {
  QFont font = QApplication::font();
  // Qt takes whole pixel sizes here, so halves round up: 10.5 becomes 11 and 11.5 becomes 12.
  font.setPixelSize(static_cast<int>(std::lround(pixels)));
  font.setWeight(weight);
  return font;
}

constexpr double STANDARD_FONT_SIZE = 13;

// A frame given by its bottom-left corner in a view `viewHeight` high.
QRect fromBottom(int viewHeight, int x, int y, int width, int height) {
  // Qt counts y downwards from the top. In a view 720 high, a frame at y 56 with height 648 gets
  // the top 720 - 56 - 648 = 16.
  return QRect(x, viewHeight - y - height, width, height);
}

int textHeight(const QString &text, const QFont &font, int width) {
  if (text.isEmpty()) return 0;
  const QFontMetrics metrics(font);
  // The rectangle is about a million pixels high, so the text alone decides the height. Wrapping
  // anywhere makes a long word without spaces count as several lines instead of running past the
  // width.
  const QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20),
                                            Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
  return bounds.height();
}

int reasonHeight(const std::optional<QString> &reason, int width) {
  // A field without a reason takes no room at all, while one with a reason gets at least 16
  // pixels, however short the text.
  if (!reason || reason->isEmpty()) return 0;
  return std::max(textHeight(*reason, systemFont(11), width) + 2, 16);
}

void setTextColour(QWidget *widget, const QColor &colour) {
  QPalette palette = widget->palette();
  // Labels draw their text with one of these roles and input widgets with the other, so setting
  // both lets the same helper serve both kinds.
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

QLabel *makeLabel(QWidget *parent, const QString &text, const QRect &frame, const QFont &font, const QColor &colour,
                  bool wrapping) {
  auto *label = new QLabel(text, parent);
  // Texts from the payload are shown literally. By default a QLabel would guess the format and
  // could render a value that looks like markup.
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(frame);
  label->setFont(font);
  label->setWordWrap(wrapping);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setTextColour(label, colour);
  return label;
}

QPushButton *makeButton(QWidget *parent, const QString &title, const QRect &frame) {
  auto *button = new QPushButton(title, parent);
  button->setGeometry(frame);
  button->setFont(systemFont(STANDARD_FONT_SIZE));
  // In a dialog, push buttons are auto-default unless told otherwise, and a focused one would take
  // Return away from Save.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

Lindqua::Lindqua(ReviewPayload payload, QObject *parent) : QObject(parent), payload(std::move(payload)) {}

// The window is created without a parent, so it has to be deleted here; the widgets placed inside
// it go with it.
Lindqua::~Lindqua() { delete window; }

int Lindqua::typeAliasReservedHeight(const QString &key) {
  if (key != QLatin1String("type")) return 0;
  // Includes the target input even while it is hidden, so ticking the alias reveals it without
  // moving the rows below.
  return typeAliasButtonHeight + typeAliasGap + typeAliasHelpGap + typeAliasHelpHeight + typeAliasGap
         + typeAliasTargetHeight;
}

int Lindqua::inputHeight(const QString &text, int width) const {
  // Takes 10 off the width and adds 10 to the height as room around the text. Text 12 high
  // measures 22 and is raised to 26; long text stops at the maximum height.
  const int measured = textHeight(text, systemFont(STANDARD_FONT_SIZE), std::max(width - 10, 1)) + 10;
  return std::clamp(measured, 26, reviewInputMaxHeight);
}

ReviewResult Lindqua::run() {
  buildWindow();
  if (!window) return result;
  window->show();
  window->raise();
  window->activateWindow();
  if (!fields.isEmpty()) fields.first()->setFocus(Qt::OtherFocusReason);
  // Blocks until the window closes. By then finish or windowWillClose has filled `result`, which
  // is returned below.
  window->exec();
  window->hide();
  return result;
}

void Lindqua::buildWindow() {
  if (payload.namesDocument()) {
    buildPDFWindow();
  } else {
    buildFieldsOnlyWindow();
  }
}

bool Lindqua::defaultSaveButtonIsConfiguredForSelfTest() {
  buildWindow();
  if (!window || !saveButton) return false;
  // The button's state is read before the click further down, because that click finishes the
  // review and closes the window.
  const bool isDefault = saveButton->isDefault();
  const bool returnKey = saveButton->shortcut() == QKeySequence(Qt::Key_Return);
  const bool blue = saveButton->palette().color(QPalette::Button) == SYSTEM_BLUE;
  const QList<QPushButton *> buttons = window->findChildren<QPushButton *>();
  // Save must be the one button that reacts to Return by default, so a second default or
  // auto-default button anywhere in the window fails the test.
  const bool onlyDefault = std::count_if(buttons.begin(), buttons.end(), [](QPushButton *b) {
                             return b->isDefault() || b->autoDefault();
                           }) == 1;
  // The button's action is `save`: clicking it answers "save".
  saveButton->click();
  return isDefault && returnKey && blue && onlyDefault && result.action == QLatin1String("save");
}

ReviewInput *Lindqua::makeReviewInput(QWidget *parent, int index) {
  auto *input = new ReviewInput(parent);
  input->setFont(systemFont(STANDARD_FONT_SIZE));
  // Filled before the signals are connected, so the start value cannot reach the change handlers,
  // which look the row up in lists that addFieldRow has not completed yet.
  input->setTextQuietly(payload.fields[index].value);
  // The handlers capture the row's index, so rows must not be removed or reordered once they are
  // built.
  connect(input, &ReviewInput::editingBegan, this, [this, index] { controlTextDidBeginEditing(index); });
  connect(input, &ReviewInput::textTyped, this, [this, index] { controlTextDidChange(index); });
  return input;
}

QCheckBox *Lindqua::makeNotApplicableButton(QWidget *parent, int index, const QRect &frame) {
  auto *box = new QCheckBox(QStringLiteral("N/A"), parent);
  box->setFont(systemFont(11));
  box->setGeometry(frame.x(), frame.y(), frame.width(), 22);
  // Reads the input of the same row, so that input must already be in `fields`.
  box->setChecked(isNotApplicableText(fields[index]->text()));
  // `clicked` fires for the user's clicks but not for setChecked. Code that sets the tick itself
  // therefore has to update the rest of the row too.
  connect(box, &QCheckBox::clicked, this, [this, index] { toggleNotApplicable(index); });
  return box;
}

void Lindqua::makeTypeAliasControls(QWidget *parent, int x, int width) {
  typeAliasButton = new QCheckBox(QStringLiteral("Alias detected type"), parent);
  typeAliasButton->setFont(systemFont(12));
  typeAliasButton->setToolTip(QStringLiteral("Use an alias in the filename whenever this document type is detected."));
  // The y of 0 is a placeholder; layoutTypeAliasControls gives this and the two widgets below
  // their real position.
  typeAliasButton->setGeometry(x, 0, width, typeAliasButtonHeight);
  connect(typeAliasButton, &QCheckBox::clicked, this, &Lindqua::toggleTypeAlias);

  // The three lines the frame holds need the condensed face of the desktop font.
  QFont helpFont = systemFont(10.5);
  helpFont.setStretch(QFont::SemiCondensed);
  typeAliasHelpLabel = makeLabel(parent, typeAliasExplanation(true), QRect(x, 0, width, typeAliasHelpHeight), helpFont,
                                 SECONDARY_LABEL, true);
  typeAliasHelpLabel->setAccessibleName(QStringLiteral("Alias explanation"));

  typeAliasTargetField = new QLineEdit(parent);
  typeAliasTargetField->setFont(systemFont(STANDARD_FONT_SIZE));
  typeAliasTargetField->setGeometry(x, 0, width, typeAliasTargetHeight);
  typeAliasTargetField->setPlaceholderText(QStringLiteral("Filename alias, e.g. Signed agreement"));
  typeAliasTargetField->setToolTip(QStringLiteral("Type the preferred document type to use for this detected source type."));
  typeAliasTargetField->hide();
  typeAliasTargetField->setEnabled(false);
  // `textEdited` reports typing only, so a prefilled target does not pass through here.
  connect(typeAliasTargetField, &QLineEdit::textEdited, this, [this] { updateUndoButton(); });
  // Working in the target input makes the type field the active one, so that "Undo field" acts on
  // the row the alias belongs to.
  connect(typeAliasTargetField, &QLineEdit::selectionChanged, this, [this] {
    if (typeFieldIndex) activateField(*typeFieldIndex);
  });
}

void Lindqua::buildFieldsOnlyWindow() {
  constexpr int WIDTH = 560;
  constexpr int FIELD_WIDTH = 320;
  const qsizetype count = payload.fields.size();

  QList<int> rowHeights;
  int rowsTotal = 0;
  for (const ReviewField &field : payload.fields) {
    // Each row is sized from its start value and keeps room for the reason, the input and, for the
    // type field, all alias controls.
    const int height = std::max(reasonHeight(field.reason, FIELD_WIDTH) + inputHeight(field.value, FIELD_WIDTH)
                                    + typeAliasReservedHeight(field.effectiveKey()) + 10,
                                34);
    rowHeights.append(height);
    rowsTotal += height;
  }
  const int R = std::max<int>(rowsTotal, 34 * std::max<qsizetype>(count, 1));
  const int M = std::max(textHeight(payload.message, systemFont(13), 520) + 4, 42);
  // The fixed parts are the title area and the button row. With no fields and a short message, M
  // is 42 and R is 34, so the height is 42 + 94 + 34 + 56 = 226.
  const int W = std::max(M + 94 + R + 56, 220);

  window = new ReviewWindow();
  window->setWindowTitle(payload.title);
  window->adoptMenuBar(installedAppMenu());
  window->setContentSize(WIDTH, W, false);
  window->onClose = [this] { windowWillClose(); };
  QWidget *root = window->content();

  makeLabel(root, payload.title, fromBottom(W, 20, W - 44, 520, 24), systemFont(18, QFont::DemiBold), LABEL, false);
  makeLabel(root, payload.message, fromBottom(W, 20, W - 58 - M, 520, M), systemFont(13), SECONDARY_LABEL, true);

  int rowTop = W - 76 - M;
  for (int i = 0; i < count; ++i) {
    const ReviewField &field = payload.fields[i];
    const int top = rowTop - 4;
    rowTop -= rowHeights[i];
    // Positions so far count from the bottom, so rows go down by subtraction. With M at 42 the
    // first row has `top` at W - 122, which puts its input 122 below the window's top edge.
    const int qtTop = W - top;
    const int h = inputHeight(field.value, FIELD_WIDTH);

    auto *name = makeLabel(root, field.label + QLatin1Char(':'), fromBottom(W, 20, top - 24, 132, 22),
                           systemFont(13), LABEL, false);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    addFieldRow(root, i, QRect(164, qtTop, FIELD_WIDTH, h), FIELD_WIDTH, fromBottom(W, 492, top - 24, 48, 22));
  }

  updateTypeAliasAvailability();
  undoFieldButton = makeButton(root, QStringLiteral("Undo field"), fromBottom(W, 20, 18, 112, 32));
  undoFieldButton->setToolTip(QStringLiteral("Restore the selected field to its originally extracted value."));
  undoFieldButton->setAccessibleName(QStringLiteral("Undo selected field"));
  connect(undoFieldButton, &QPushButton::clicked, this, &Lindqua::undoSelectedField);
  // This window has no overlay and no field buttons, so the first field is made active directly
  // and not through selectField.
  if (count > 0) activeFieldIndex = 0;
  updateUndoButton();

  addReviewActionButtons(root, WIDTH, W, 18, payload.canGoBack);
  window->adjustSize();
  centreWindow();
}

void Lindqua::centreWindow() {
  if (QScreen *screen = window->screen()) {
    // Uses the frame with its title bar, and the part of the screen that panels leave free.
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

void Lindqua::addFieldRow(QWidget *parent, int i, const QRect &inputFrame, int columnWidth,
                          const QRect &notApplicableFrame) {
  const ReviewField &field = payload.fields[i];
  ReviewInput *input = makeReviewInput(parent, i);
  input->setGeometry(inputFrame);
  // The order matters: the N/A box reads this input's text, and applyNotApplicableState at the end
  // needs the input, the N/A box, the reason and any alias controls of the row.
  fields.append(input);
  fieldKeys.append(field.effectiveKey());
  // The input's top edge is remembered so that a later change of height extends it downwards.
  fieldInputTopY.append(inputFrame.y());
  aliasSourceValues.append(field.value);
  originalFieldValues.append(field.value);
  notApplicableButtons.append(makeNotApplicableButton(parent, i, notApplicableFrame));

  // The reason line and the alias controls hang under the input.
  QLabel *reason = nullptr;
  if (field.reason && !field.reason->isEmpty()) {
    const int r = reasonHeight(field.reason, columnWidth);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1 before the gap of 8. An
    // input at y 122 with height 26 ends at 147, so the reason starts at 156.
    reason = makeLabel(parent, *field.reason, QRect(inputFrame.x(), inputFrame.bottom() + 1 + 8, columnWidth, r),
                       systemFont(11), SYSTEM_ORANGE, true);
    reason->setToolTip(*field.reason);
  }
  // A null entry is appended for a field without a reason, which keeps this list in step with the
  // others.
  reasonLabels.append(reason);

  if (field.effectiveKey() == QLatin1String("type")) {
    // The last type field gets the alias controls.
    if (typeFieldIndex) {
      // The old controls go before makeTypeAliasControls overwrites their pointers, so no second
      // set stays in the window.
      delete typeAliasButton;
      delete typeAliasHelpLabel;
      delete typeAliasTargetField;
    }
    typeFieldIndex = i;
    typeAliasReasonLabel = reason;
    makeTypeAliasControls(parent, inputFrame.x(), columnWidth);
    layoutTypeAliasControls();
  }
  applyNotApplicableState(i);
}

void Lindqua::addReviewActionButtons(QWidget *root, int contentWidth, int contentHeight, int bottomY, bool backEnabled) {
  const int H = contentHeight;
  // The row is laid out from the right edge leftwards with gaps of 8. At a width of 560, Save
  // starts at 438, Exit at 326, Skip at 222 and Back at 140, just right of "Undo field", which
  // ends at 132.
  const int saveX = contentWidth - 20 - 102;
  const int exitX = saveX - 8 - 104;
  const int skipX = exitX - 8 - 96;
  const int backX = skipX - 8 - 74;

  saveButton = makeButton(root, QStringLiteral("Save"), fromBottom(H, saveX, bottomY, 102, 32));
  saveButton->setDefault(true);
  saveButton->setShortcut(QKeySequence(Qt::Key_Return));
  QPalette palette = saveButton->palette();
  palette.setColor(QPalette::Button, SYSTEM_BLUE);
  palette.setColor(QPalette::ButtonText, Qt::white);
  saveButton->setPalette(palette);
  saveButton->setAccessibleDescription(QStringLiteral("Save this review. Press Return to activate."));
  connect(saveButton, &QPushButton::clicked, this, &Lindqua::save);
  // Qt treats Return and the keypad's Enter as different keys, so Enter gets an action of its own.
  // It goes through the button's click and so runs the same `save`.
  auto *enter = new QAction(saveButton);
  enter->setShortcut(QKeySequence(Qt::Key_Enter));
  window->addAction(enter);
  connect(enter, &QAction::triggered, saveButton, [this] { saveButton->animateClick(); });

  QPushButton *exit = makeButton(root, QStringLiteral("Exit review"), fromBottom(H, exitX, bottomY, 104, 32));
  connect(exit, &QPushButton::clicked, this, &Lindqua::exitReview);
  QPushButton *skip = makeButton(root, QStringLiteral("Skip file"), fromBottom(H, skipX, bottomY, 96, 32));
  connect(skip, &QPushButton::clicked, this, &Lindqua::skipFile);
  backButton = makeButton(root, QStringLiteral("Back"), fromBottom(H, backX, bottomY, 74, 32));
  backButton->setEnabled(backEnabled);
  connect(backButton, &QPushButton::clicked, this, &Lindqua::previousFile);
  // In the resizable window the buttons keep their distance from the right
  // and bottom edges.
  for (QPushButton *button : {saveButton, exit, skip, backButton})
    window->follow(button, ReviewWindow::MoveRight | ReviewWindow::MoveDown);
}

void Lindqua::layoutTypeAliasControls() {
  if (!typeFieldIndex || !validIndex(*typeFieldIndex) || !typeAliasButton || !typeAliasHelpLabel
      || !typeAliasTargetField)
    return;
  const QRect input = fields[*typeFieldIndex]->geometry();
  // Stacks the controls from the input's current bottom edge: reason if there is one, checkbox,
  // explanation, target. Each top derives from the widget above, so one call puts the whole stack
  // right after the input changes height.
  int y = input.y() + input.height() + typeAliasGap;
  if (typeAliasReasonLabel) {
    QRect reason = typeAliasReasonLabel->geometry();
    reason.moveTop(y);
    typeAliasReasonLabel->setGeometry(reason);
    y = reason.y() + reason.height() + typeAliasGap;
  }
  const auto place = [](QWidget *widget, int top, int height) {
    widget->setGeometry(widget->x(), top, widget->width(), height);
  };
  place(typeAliasButton, y, typeAliasButtonHeight);
  place(typeAliasHelpLabel, y + typeAliasButtonHeight + typeAliasHelpGap, typeAliasHelpHeight);
  place(typeAliasTargetField, typeAliasHelpLabel->y() + typeAliasHelpHeight + typeAliasGap, typeAliasTargetHeight);
}

void Lindqua::resizeReviewInputIfNeeded(int index) {
  if (!validIndex(index)) return;
  ReviewInput *input = fields[index];
  const int h = inputHeight(input->text(), input->width());
  // Positive when the input grows, negative when it shrinks. Growing from 26 to 42 moves the rows
  // below down by 16.
  const int d = h - input->height();
  // Just the preview window has field buttons, so rows shift there alone; in the plain window the
  // rows below stay in place. While rows are still being added there is no later row to move.
  if (std::abs(d) > 0 && !fieldButtons.isEmpty() && fieldButtons.size() == fields.size()) {
    for (int j = index + 1; j < fields.size(); ++j) {
      QList<QWidget *> row = {fieldButtons[j], fields[j], reasonLabels[j], notApplicableButtons[j]};
      if (typeFieldIndex == j) row << typeAliasButton << typeAliasHelpLabel << typeAliasTargetField;
      for (QWidget *widget : row)
        if (widget) widget->move(widget->x(), widget->y() + d);
      // The remembered top moves along, otherwise the next resize of that row would put its input
      // back at the old place.
      fieldInputTopY[j] += d;
    }
  }
  input->setGeometry(input->x(), fieldInputTopY[index], input->width(), h);
  if (typeFieldIndex == index) {
    // The type field's reason and alias controls form one stack and move together; any other field
    // has at most a reason to move.
    layoutTypeAliasControls();
  } else if (QLabel *reason = reasonLabels[index]) {
    reason->move(reason->x(), input->y() + h + typeAliasGap);
  }
}

void Lindqua::setOCRStatus(const QString &text) {
  // The plain window has no status label, so callers may report there without checking first.
  if (!ocrStatusLabel) return;
  ocrStatusLabel->setText(text);
  ocrStatusLabel->setToolTip(text);
}

void Lindqua::activateField(int index) {
  if (!validIndex(index)) return;
  activeFieldIndex = index;
  // The comparison keeps typing in the selected field from selecting it again on each key, which
  // would scroll the preview and replace the status text. Without an overlay, just the active
  // index changes.
  if (overlayView && overlayView->selectedFieldKey != fieldKeys[index]) {
    selectField(index);
  } else {
    updateUndoButton();
  }
}

void Lindqua::selectField(int index) {
  if (!validIndex(index)) return;
  activeFieldIndex = index;
  const QString &label = payload.fields[index].label;
  if (overlayView) {
    // Set before updateFieldButtonStates, which reads the selected key from the overlay to decide
    // which button is highlighted.
    overlayView->selectedFieldKey = fieldKeys[index];
    overlayView->selectedFieldLabel = label;
  }
  updateFieldButtonStates();
  focusOnBox(fieldKeys[index], label);
  if (overlayView) overlayView->update();
  setOCRStatus(label + QStringLiteral(" selected \u2014 drag around its value in the document."));
  updateUndoButton();
}

void Lindqua::controlTextDidBeginEditing(int index) { activateField(index); }

void Lindqua::controlTextDidChange(int index) {
  if (!validIndex(index)) return;
  activateField(index);
  ocrRequestIDs.remove(fieldKeys[index]);  // a reading still running no longer counts
  // Follows the typed text in both directions: clearing a corrected value brings the reason back
  // in place of "Resolved".
  updateReasonLabel(index);
  resizeReviewInputIfNeeded(index);
  if (typeFieldIndex == index) updateTypeAliasAvailability();
  updateUndoButton();
}

bool Lindqua::reasonIsResolved(int index) const {
  // A field without a reason passes an empty string, which never counts as resolved.
  return lindqua::reasonIsResolved(payload.fields[index].reason.value_or(QString()), fields[index]->text(),
                                   originalFieldValues[index]);
}

void Lindqua::updateReasonLabel(int index) {
  if (!validIndex(index)) return;
  QLabel *label = reasonLabels[index];
  if (!label) return;
  if (reasonIsResolved(index)) {
    label->setText(QStringLiteral("Resolved"));
    label->setToolTip(QStringLiteral("Resolved"));
    setTextColour(label, SYSTEM_GREEN);
  } else {
    const QString reason = payload.fields[index].reason.value_or(QString());
    label->setText(reason);
    label->setToolTip(reason);
    setTextColour(label, SYSTEM_ORANGE);
  }
}

void Lindqua::toggleNotApplicable(int index) {
  if (!validIndex(index)) return;
  activeFieldIndex = index;
  // Field buttons exist in the preview window alone; there the click also selects the field in the
  // overlay.
  if (!fieldButtons.isEmpty()) selectField(index);
  if (notApplicableButtons[index]->isChecked()) {
    fields[index]->setTextQuietly(NOT_APPLICABLE_VALUE);
    // The value is "n/a" now, so the drawn box and a running reading are dropped without bringing
    // the original text back.
    clearBox(index, false);
  } else if (isNotApplicableText(fields[index]->text())) {
    restoreOriginalValue(index);
  }
  applyNotApplicableState(index);
}

void Lindqua::applyNotApplicableState(int index) {
  if (!validIndex(index)) return;
  // Brings the row in line with its checkbox. Code that ticks or unticks the box has to call this
  // afterwards or take the same steps, as applyBoxValue does.
  const bool ticked = notApplicableButtons[index]->isChecked();
  fields[index]->setEnabled(!ticked);
  setTextColour(fields[index], ticked ? SECONDARY_LABEL : LABEL);
  updateReasonLabel(index);
  if (typeFieldIndex == index) updateTypeAliasAvailability();
  resizeReviewInputIfNeeded(index);
  updateUndoButton();
}

void Lindqua::clearBox(int index, bool restoreValue) {
  if (!validIndex(index)) return;
  // Forgetting the request makes readingFinished ignore a result that arrives later, so it cannot
  // fill a field whose box is gone.
  ocrRequestIDs.remove(fieldKeys[index]);
  if (overlayView) {
    overlayView->boxes.remove(fieldKeys[index]);
    overlayView->update();
  }
  updateFieldButtonStates();
  // Callers that set a value of their own pass false, so that the original text does not replace
  // it.
  if (restoreValue) restoreOriginalValue(index);
}

void Lindqua::restoreOriginalValue(int index) {
  if (!validIndex(index)) return;
  fields[index]->setTextQuietly(originalFieldValues[index]);
  fields[index]->setEnabled(true);
  setTextColour(fields[index], LABEL);
  // A box reading may have changed the alias source to the text it read. Restoring it makes an
  // alias start from the originally extracted type again.
  aliasSourceValues[index] = originalFieldValues[index];
  if (typeFieldIndex == index) updateTypeAliasAvailability();
  updateReasonLabel(index);
  resizeReviewInputIfNeeded(index);
  updateUndoButton();
}

void Lindqua::undoSelectedField() {
  if (!activeFieldIndex || !validIndex(*activeFieldIndex)) return;
  const int i = *activeFieldIndex;
  ocrRequestIDs.remove(fieldKeys[i]);
  const RestoredReviewFieldState restored = restoredReviewFieldState(originalFieldValues[i]);
  notApplicableButtons[i]->setChecked(restored.isNotApplicable);
  clearBox(i, false);
  restoreOriginalValue(i);
  // Must follow restoreOriginalValue, which enables the input in any case. When the original value
  // is not applicable, this call ticks off the row again: disabled input and grey text.
  applyNotApplicableState(i);
  if (typeFieldIndex == i && typeAliasButton) {
    // The alias belongs to the type field's changes, so undoing that field also unticks it and
    // empties its target.
    typeAliasButton->setChecked(false);
    typeAliasTargetField->clear();
    updateTypeAliasTargetVisibility();
    updateTypeAliasAvailability();
  }
  if (overlayView) overlayView->update();
  updateFieldButtonStates();
  setOCRStatus(QStringLiteral("Restored %1 to the originally extracted value.").arg(payload.fields[i].label));
  // A disabled input cannot take the focus, which is the case when the original value was not
  // applicable.
  if (fields[i]->isEnabled()) fields[i]->setFocus(Qt::OtherFocusReason);
  updateUndoButton();
}

bool Lindqua::selectedFieldHasChanges() const {
  if (!activeFieldIndex || !validIndex(*activeFieldIndex)) return false;
  const int i = *activeFieldIndex;
  // The alias counts as a change of the type field alone, so a ticked alias does not enable Undo
  // while another field is active.
  const bool aliasTicked = typeFieldIndex == i && typeAliasButton && typeAliasButton->isChecked();
  return reviewFieldHasUndoableChanges(originalFieldValues[i], fields[i]->text(),
                                       notApplicableButtons[i]->isChecked(), hasDrawnBox(i), aliasTicked);
}

void Lindqua::updateUndoButton() {
  if (undoFieldButton) undoFieldButton->setEnabled(selectedFieldHasChanges());
}

TypeAliasState Lindqua::typeAliasState() const {
  TypeAliasState state;
  // Without a type field the default state is returned. It is unticked, so no alias can come from
  // it.
  if (!typeFieldIndex || !validIndex(*typeFieldIndex)) return state;
  const int t = *typeFieldIndex;
  state.ticked = typeAliasButton && typeAliasButton->isChecked();
  state.typeIsNotApplicable = notApplicableButtons[t]->isChecked();
  state.aliasSource = aliasSourceValues[t];
  state.targetText = typeAliasTargetField ? typeAliasTargetField->text() : QString();
  state.typeText = fields[t]->text();
  return state;
}

void Lindqua::updateTypeAliasAvailability() {
  if (!typeFieldIndex || !typeAliasButton) return;
  const TypeAliasState state = typeAliasState();
  // Goes by the alias source, not by what the input shows now, so retyping the type does not turn
  // the alias off.
  const bool available = typeAliasIsAvailable(state.typeIsNotApplicable, state.aliasSource);
  const QString explanation = typeAliasExplanation(available);
  typeAliasButton->setEnabled(available);
  typeAliasButton->setToolTip(explanation);
  typeAliasHelpLabel->setText(explanation);
  typeAliasHelpLabel->setToolTip(explanation);
  // An alias that was ticked earlier must not survive once the type became generic or not
  // applicable, or it would end up in the answer.
  if (!available) {
    typeAliasButton->setChecked(false);
    updateTypeAliasTargetVisibility();
  }
}

void Lindqua::toggleTypeAlias() {
  // Makes the type field active first, so the Undo state computed below takes the alias into
  // account.
  if (typeFieldIndex) activateField(*typeFieldIndex);
  updateTypeAliasTargetVisibility();
  updateUndoButton();
}

void Lindqua::updateTypeAliasTargetVisibility() {
  if (!typeAliasTargetField) return;
  const bool shown = typeAliasButton && typeAliasButton->isChecked();
  typeAliasTargetField->setVisible(shown);
  typeAliasTargetField->setEnabled(shown);
  if (!shown) return;
  // Offers the corrected type as the alias, but only into an empty target. With "Invoice" detected
  // and "Bill" in the type input, the target starts as "Bill".
  if (const std::optional<QString> prefill = prefilledTypeAliasTarget(typeAliasState()))
    typeAliasTargetField->setText(*prefill);
  typeAliasTargetField->setFocus(Qt::OtherFocusReason);
}

QList<QString> Lindqua::reviewValues() const {
  QList<QString> values;
  for (int i = 0; i < fields.size(); ++i)
    values.append(reviewValue(fieldKeys[i], notApplicableButtons[i]->isChecked(), fields[i]->text()));
  if (typeFieldIndex && validIndex(*typeFieldIndex))
    if (const std::optional<QString> target = explicitTypeAliasTarget(typeAliasState()))
      values[*typeFieldIndex] = *target;
  return values;
}

QList<ReviewAlias> Lindqua::reviewAliases() const {
  if (!typeFieldIndex || !validIndex(*typeFieldIndex)) return {};
  return lindqua::reviewAliases(typeAliasState());
}

QList<ReviewLayoutBox> Lindqua::drawnBoxes() const {
  QList<ReviewLayoutBox> drawn;
  if (!overlayView) return drawn;
  // Walks the fields, so boxes come out in field order and not in the map's key order. A key that
  // occurs twice still yields one box.
  for (const QString &key : fieldKeys)
    if (overlayView->boxes.contains(key) && !std::any_of(drawn.begin(), drawn.end(), [&](const ReviewLayoutBox &b) {
          return b.field == key;
        }))
      drawn.append(overlayView->boxes.value(key));
  return drawn;
}

bool Lindqua::hasDrawnBox(int index) const {
  return overlayView && validIndex(index) && overlayView->boxes.contains(fieldKeys[index]);
}

void Lindqua::save() {
  // Saving now would return values without the text that is still being read, so the review stays
  // open until the reading ends or is dropped.
  if (!ocrRequestIDs.isEmpty()) {
    QMessageBox alert(QMessageBox::Information, QStringLiteral("Talvesh is still reading a box"),
                      QStringLiteral("Talvesh is still reading a box"), QMessageBox::Ok, window);
    alert.setInformativeText(QStringLiteral("Wait for the box result, then check the field before saving."));
    alert.exec();
    return;
  }
  finish(QStringLiteral("save"));
}

void Lindqua::skipFile() { finish(QStringLiteral("skip")); }
void Lindqua::previousFile() {
  if (payload.canGoBack) finish(QStringLiteral("back"));
}
void Lindqua::exitReview() { finish(QStringLiteral("exit")); }

void Lindqua::finish(const QString &action) {
  if (isFinishing) return;
  // Set before the window closes, so that windowWillClose leaves this answer alone. It also makes
  // a second call return without effect.
  isFinishing = true;
  result = ReviewResult{action, reviewValues(), drawnBoxes(), reviewAliases()};
  if (window) window->close();
}

void Lindqua::windowWillClose() {
  // Closing the window without choosing an action counts as "skip", but the values, boxes and
  // alias at that moment are still handed over.
  if (isFinishing) return;
  result = ReviewResult{QStringLiteral("skip"), reviewValues(), drawnBoxes(), reviewAliases()};
}

// ---------------------------------------------------------------------------
// The window with a preview.

void Lindqua::buildPDFWindow() {
  constexpr int WIDTH = 1140, HEIGHT = 720;
  constexpr int LIST_WIDTH = 360, INPUT_WIDTH = 140, REASON_WIDTH = 210;
  const qsizetype count = payload.fields.size();

  QList<int> placedHeights;
  int reservedTotal = 0;
  for (const ReviewField &field : payload.fields) {
    const int reason = reasonHeight(field.reason, REASON_WIDTH);
    const int alias = typeAliasReservedHeight(field.effectiveKey());
    // Two heights per row: this sum assumes the tallest input allowed, so there is room for all of
    // them to grow, while `placedHeights` uses the current text. A plain row with an input of 26
    // is placed with 26 + 34 = 60.
    reservedTotal += std::max(reason + reviewInputMaxHeight + alias + 34, 58);
    placedHeights.append(std::max(reason + inputHeight(field.value, INPUT_WIDTH) + alias + 34, 58));
  }
  // 340 covers the header above the rows. The list is at least as high as its visible area of 664,
  // and the scroll bar below is allowed only beyond that.
  const int L = std::max(340 + reservedTotal, 664);

  window = new ReviewWindow();
  window->setWindowTitle(payload.title);
  window->adoptMenuBar(installedAppMenu());
  window->setContentSize(WIDTH, HEIGHT, true);
  window->setMinimumWidth(WIDTH);
  window->content()->setMinimumSize(WIDTH, 600);
  window->onClose = [this] { windowWillClose(); };
  QWidget *root = window->content();

  // The field list on the right.
  auto *list = new QScrollArea(root);
  list->setGeometry(fromBottom(HEIGHT, 740, 56, 380, 664));
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setVerticalScrollBarPolicy(L > 664 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  list->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto *document = new QWidget();
  document->resize(LIST_WIDTH, L);
  list->setWidget(document);
  window->follow(list, ReviewWindow::MoveRight | ReviewWindow::GrowHeight);

  // The preview with its overlay.
  pdfView = new ReviewPDFView(root);
  pdfView->setGeometry(fromBottom(HEIGHT, 16, 56, 704, 648));
  window->follow(pdfView, ReviewWindow::GrowWidth | ReviewWindow::GrowHeight);
  if (const std::optional<QString> path = payload.resolvedPreviewPath(); path && !path->isEmpty())
    pdfView->open(*path);
  overlayView = new FieldBoxOverlayView(pdfView);
  // The detected boxes are checked against the page count, so the document must be opened first.
  // Without a document none are shown.
  if (pdfView->hasDocument())
    overlayView->sourceBoxes = validatedReviewSourceBoxes(payload.sourceBoxes, payload.fields, pdfView->pageCount());
  overlayView->onBoxChanged = [this](const ReviewLayoutBox &box) { handleDrawnBox(box); };
  pdfView->onZoomChanged = [this] { overlayView->update(); };
  pdfView->onViewChanged = [this] {
    if (overlayView) overlayView->update();
  };

  struct Zoom {
    const char *title;
    int x, width;
    void (Lindqua::*action)();
  };
  for (const Zoom &zoom : {Zoom{"-", 16, 36, &Lindqua::zoomOutPDF}, Zoom{"+", 58, 36, &Lindqua::zoomInPDF},
                           Zoom{"Fit", 100, 54, &Lindqua::fitPDF}}) {
    QPushButton *button = makeButton(root, QString::fromLatin1(zoom.title), fromBottom(HEIGHT, zoom.x, 18, zoom.width, 28));
    connect(button, &QPushButton::clicked, this, zoom.action);
    window->follow(button, ReviewWindow::MoveDown);
  }
  struct KeyZoom {
    QKeySequence key;
    void (Lindqua::*action)();
  };
  // Ctrl+= zooms in as well, because on many keyboards the plus sign shares that key and needs
  // Shift.
  for (const KeyZoom &key : {KeyZoom{QKeySequence::ZoomIn, &Lindqua::zoomInPDF},
                             KeyZoom{QKeySequence(QStringLiteral("Ctrl+=")), &Lindqua::zoomInPDF},
                             KeyZoom{QKeySequence::ZoomOut, &Lindqua::zoomOutPDF},
                             KeyZoom{QKeySequence(QStringLiteral("Ctrl+0")), &Lindqua::fitPDF}}) {
    auto *action = new QAction(window);
    action->setShortcut(key.key);
    window->addAction(action);
    connect(action, &QAction::triggered, this, key.action);
  }

  // The header of the field list.
  makeLabel(document, payload.title, fromBottom(L, 0, L - 42, LIST_WIDTH, 24), systemFont(18, QFont::DemiBold), LABEL,
            false);
  makeLabel(document, payload.message, fromBottom(L, 0, L - 138, LIST_WIDTH, 88), systemFont(12), SECONDARY_LABEL, true);
  auto *instructions = new QFrame(document);
  instructions->setGeometry(fromBottom(L, 0, L - 234, LIST_WIDTH, 88));
  instructions->setObjectName(QStringLiteral("instructions"));
  instructions->setStyleSheet(QStringLiteral("#instructions { border: 1px solid rgba(0, 122, 255, 102); "
                                             "border-radius: 8px; background: rgba(0, 122, 255, 20); }"));
  instructions->setAccessibleName(QStringLiteral("How to review this document"));
  makeLabel(instructions, QStringLiteral("How to review this document"), fromBottom(88, 14, 61, 332, 17),
            systemFont(12, QFont::DemiBold), SYSTEM_BLUE, false);
  makeLabel(instructions,
            QStringLiteral("1. Choose a field below\n2. Drag around its value in the document\n3. Check the result, then Save"),
            fromBottom(88, 14, 8, 332, 50), systemFont(11.5), LABEL, true);
  ocrStatusLabel = makeLabel(document, QStringLiteral("Choose a field below to begin."),
                             fromBottom(L, 0, L - 278, LIST_WIDTH, 38), systemFont(11.5, QFont::Medium), SECONDARY_LABEL,
                             true);
  ocrStatusLabel->setAccessibleName(QStringLiteral("Review status"));

  undoFieldButton = makeButton(document, QStringLiteral("Undo field"), fromBottom(L, 0, L - 312, 112, 24));
  undoFieldButton->setToolTip(
      QStringLiteral("Restore the selected field to its originally extracted value and remove its replacement box."));
  undoFieldButton->setAccessibleName(QStringLiteral("Undo selected field"));
  connect(undoFieldButton, &QPushButton::clicked, this, &Lindqua::undoSelectedField);
  clearBoxButton = makeButton(document, QStringLiteral("Clear selected box"), QRect());
  // The width can be known only after the button has its title and font, so the button starts with
  // an empty frame and is then aligned to the right edge of the list.
  const int clearWidth = std::max(clearBoxButton->sizeHint().width() + 8, 144);
  clearBoxButton->setGeometry(fromBottom(L, LIST_WIDTH - clearWidth, L - 312, clearWidth, 24));
  connect(clearBoxButton, &QPushButton::clicked, this, &Lindqua::clearSelectedBox);

  // The field rows.
  int rowTop = L - 320;
  for (int i = 0; i < count; ++i) {
    const ReviewField &field = payload.fields[i];
    const int top = rowTop - 4;
    rowTop -= placedHeights[i];
    const int qtTop = L - top;
    const int h = inputHeight(field.value, INPUT_WIDTH);

    QPushButton *fieldButton = makeButton(document, field.label, fromBottom(L, 0, top - 26, INPUT_WIDTH, 26));
    fieldButton->setCheckable(true);
    fieldButton->setStyleSheet(QStringLiteral("text-align: left; padding-left: 8px;"));
    fieldButton->setAccessibleName(QStringLiteral("Choose ") + field.label + QStringLiteral(" field"));
    fieldButton->setAccessibleDescription(QStringLiteral("Drag around this value in the document preview."));
    connect(fieldButton, &QPushButton::clicked, this, [this, i] { selectField(i); });
    fieldButtons.append(fieldButton);

    addFieldRow(document, i, QRect(150, qtTop, INPUT_WIDTH, h), REASON_WIDTH, fromBottom(L, 300, top - 24, 60, 22));
  }

  // Runs after the loop because updateFieldButtonStates does nothing until there are as many field
  // buttons as inputs.
  if (count > 0) selectField(0);
  updateTypeAliasAvailability();
  updateFieldButtonStates();

  addReviewActionButtons(root, WIDTH, HEIGHT, 16, payload.canGoBack);

  boxTextReader = new BoxTextReader(this);
  connect(boxTextReader, &BoxTextReader::finished, this, &Lindqua::readingFinished);
  centreWindow();
}

int Lindqua::fieldIndexForKey(const QString &key) const {
  // If two fields share a key, the first one is found; an unknown key gives -1, which callers
  // check with validIndex.
  const qsizetype index = fieldKeys.indexOf(key);
  return index < 0 ? -1 : int(index);
}

void Lindqua::updateFieldButtonStates() {
  // Also ends the call in the plain window, where there are no field buttons to update.
  if (fieldButtons.size() != fields.size()) return;
  for (int i = 0; i < fieldButtons.size(); ++i) {
    QPushButton *button = fieldButtons[i];
    const QString &label = payload.fields[i].label;
    const bool selected = overlayView && overlayView->selectedFieldKey == fieldKeys[i];
    const std::optional<ReviewLayoutBox> drawn =
        overlayView && overlayView->boxes.contains(fieldKeys[i]) ? std::optional(overlayView->boxes.value(fieldKeys[i]))
                                                                 : std::nullopt;
    button->setText(drawn ? QStringLiteral("\u2713 ") + label : label);
    button->setFont(systemFont(STANDARD_FONT_SIZE, selected ? QFont::DemiBold : QFont::Normal));
    button->setChecked(selected);
    // Starts from the application's palette each time, so the tint of an earlier selection does
    // not remain on a button that is no longer selected.
    QPalette palette = QApplication::palette(button);
    const bool hasReason = payload.fields[i].reason && !payload.fields[i].reason->isEmpty();
    palette.setColor(QPalette::ButtonText, selected ? SYSTEM_BLUE : hasReason ? SYSTEM_ORANGE : LABEL);
    if (selected) palette.setColor(QPalette::Button, QColor(204, 228, 255));
    button->setPalette(palette);
    button->setProperty("accessibilityValue", selected ? "Selected" : "Not selected");

    std::optional<ReviewLayoutBox> source;
    if (overlayView)
      for (const ReviewLayoutBox &box : overlayView->sourceBoxes)
        if (box.field == fieldKeys[i]) {
          source = box;
          break;
        }
    // A drawn box takes precedence over the detected one, as it does in the overlay. Tooltip and
    // accessible name change together.
    if (drawn) {
      button->setToolTip(QStringLiteral("%1 has a replacement box on page %2.").arg(label).arg(drawn->page));
      button->setAccessibleName(QStringLiteral("%1, replacement box on page %2").arg(label).arg(drawn->page));
    } else if (source) {
      button->setToolTip(QStringLiteral("Talvesh detected %1 from a saved box on page %2.").arg(label).arg(source->page));
      button->setAccessibleName(QStringLiteral("%1, detected from page %2").arg(label).arg(source->page));
    } else {
      button->setToolTip(QStringLiteral("Select %1, then drag a box in the preview.").arg(label));
      button->setAccessibleName(label);
    }
  }
  if (clearBoxButton) {
    const int selected = overlayView && overlayView->selectedFieldKey ? fieldIndexForKey(*overlayView->selectedFieldKey) : -1;
    clearBoxButton->setEnabled(selected >= 0 && hasDrawnBox(selected));
  }
  updateUndoButton();
}

void Lindqua::zoomInPDF() {
  if (!pdfView) return;
  // Turns off the automatic scale that fitPDF turns on, so that the scale set next is the user's
  // own.
  pdfView->setAutoScales(false);
  pdfView->setScaleFactor(zoomedInScale(pdfView->scaleFactor(), pdfView->maxScaleFactor()));
  overlayView->update();
}

void Lindqua::zoomOutPDF() {
  if (!pdfView) return;
  pdfView->setAutoScales(false);
  pdfView->setScaleFactor(zoomedOutScale(pdfView->scaleFactor(), pdfView->minScaleFactor()));
  overlayView->update();
}

void Lindqua::fitPDF() {
  if (!pdfView) return;
  pdfView->setAutoScales(true);
  overlayView->update();
}

void Lindqua::focusOnBox(const QString &key, const QString &label) {
  if (!pdfView || !overlayView) return;
  std::optional<ReviewLayoutBox> box;
  bool drawn = false;
  // The user's box is shown in preference to a detected one; among detected boxes, the first for
  // this field is used.
  if (overlayView->boxes.contains(key)) {
    box = overlayView->boxes.value(key);
    drawn = true;
  } else {
    for (const ReviewLayoutBox &source : overlayView->sourceBoxes)
      if (source.field == key) {
        box = source;
        break;
      }
  }
  QString text;
  if (box && pdfView->hasDocument() && box->page >= 1 && box->page <= pdfView->pageCount()) {
    const int index = box->page - 1;
    // Adds 20 on each side, so the box is brought into view with some of its surroundings. The
    // page was checked above, before its size is asked for.
    const QRectF rect = boxRectOnPage(*box, pdfView->pageSize(index)).adjusted(-20, -20, 20, 20);
    pdfView->bringIntoView(index, rect);
    text = drawn ? QStringLiteral("The replacement box for %1 is highlighted on page %2.").arg(label).arg(box->page)
                 : QStringLiteral("Detected %1 came from the dashed box on page %2. Check it, or drag a replacement box.")
                       .arg(label)
                       .arg(box->page);
    // Repaints on the next turn of the event loop, after the scrolling above. Passing the overlay
    // as context drops the call if it is deleted before then.
    QTimer::singleShot(0, overlayView, [overlay = overlayView] { overlay->update(); });
  } else {
    text = QStringLiteral("No detected source is available for %1. Drag a box around the value in the document preview if needed.")
               .arg(label);
  }
  if (ocrStatusLabel) {
    ocrStatusLabel->setText(text);
    ocrStatusLabel->setAccessibleDescription(text);
  }
}

void Lindqua::clearSelectedBox() {
  if (!overlayView || !overlayView->selectedFieldKey) return;
  const int i = fieldIndexForKey(*overlayView->selectedFieldKey);
  if (!validIndex(i)) return;
  // Removes the box and puts the original value back, since the current text may have come from
  // that box.
  clearBox(i, true);
  const QString &label = payload.fields[i].label;
  for (const ReviewLayoutBox &source : overlayView->sourceBoxes)
    if (source.field == fieldKeys[i]) {
      setOCRStatus(QStringLiteral("Cleared the replacement box for %1. The detected source on page %2 is visible again.")
                       .arg(label)
                       .arg(source.page));
      return;
    }
  setOCRStatus(QStringLiteral("Cleared the box for %1.").arg(label));
}

// ---------------------------------------------------------------------------
// Box text recognition.

void Lindqua::handleDrawnBox(const ReviewLayoutBox &box) {
  // The overlay has already stored the box, so the field's button shows its check mark even if the
  // reading fails below.
  updateFieldButtonStates();
  setOCRStatus(QStringLiteral("Reading %1\u2026").arg(box.label));
  const auto failed = [&] {
    setOCRStatus(QStringLiteral("No text read from %1. Type it manually or adjust the box.").arg(box.label));
  };
  if (!pdfView || !pdfView->hasDocument() || box.page < 1 || box.page > pdfView->pageCount()) return failed();
  const int index = box.page - 1;
  // No rectangle or a null image ends the attempt before a request is registered, so a failed
  // attempt does not block saving.
  const std::optional<QRectF> rect = boxReadingRect(box, pdfView->pageSize(index));
  if (!rect) return failed();
  const QImage image = pdfView->renderArea(index, *rect, boxReadingImageSize(*rect));
  if (image.isNull()) return failed();
  const QUuid id = QUuid::createUuid();
  // A new box for the same field replaces the earlier request. Its late result then finds no box
  // under its id and is ignored.
  if (const QUuid earlier = ocrRequestIDs.value(box.field); !earlier.isNull()) readingBoxes.remove(earlier);
  // Both entries are made before the reading starts, since readingFinished uses them to match the
  // result to its field.
  ocrRequestIDs.insert(box.field, id);
  readingBoxes.insert(id, box);
  boxTextReader->read(id, image);
}

void Lindqua::readingFinished(const QUuid &id, const std::optional<QString> &text) {
  // Taken out even when the result is not used, so the map does not keep old boxes. An unknown id
  // gives a box with an empty field.
  const ReviewLayoutBox box = readingBoxes.take(id);
  // The result counts only while its id is still the field's current one. Typing, clearing the
  // box, undoing or drawing again has removed or replaced it.
  if (isFinishing || box.field.isEmpty() || ocrRequestIDs.value(box.field) != id) return;
  ocrRequestIDs.remove(box.field);
  // An open alert runs its own event loop, so results still arrive. They wait in the list, so that
  // a second alert does not open over the first.
  if (suspiciousAlertOpen) {
    heldReadings.append({text, box});
    return;
  }
  applyRecognizedText(text, box);
}

void Lindqua::applyRecognizedText(const std::optional<QString> &text, const ReviewLayoutBox &box) {
  const QString t = trimmedReviewText(text.value_or(QString()));
  const int i = fieldIndexForKey(box.field);
  // A box around a text such as "n/a" marks the field as not applicable; the box is then no longer
  // needed as the place of a value.
  if (isNotApplicableText(t) && validIndex(i)) {
    notApplicableButtons[i]->setChecked(true);
    fields[i]->setTextQuietly(NOT_APPLICABLE_VALUE);
    clearBox(i, false);
    applyNotApplicableState(i);
    if (ocrStatusLabel) ocrStatusLabel->setText(QStringLiteral("Marked %1 as N/A and removed its box.").arg(box.label));
    return;
  }
  // Stays unset for fields other than the date, so the check below can tell "not a date field"
  // from "a date that does not parse".
  std::optional<bool> dateIsValid;
  if (box.field == QLatin1String("date")) dateIsValid = !t.isEmpty() && normalizedDate(t).has_value();
  if (const std::optional<QString> reason = suspiciousBoxExtractionReason(box.field, t, dateIsValid))
    return promptForSuspiciousBox(box, t, *reason);
  QString value = t;
  // A value that cannot be normalised is kept as read. "1 March 2024", for example, becomes
  // "01-03-24".
  if (box.field == QLatin1String("date")) value = normalizedDate(t).value_or(t);
  if (box.field == QLatin1String("name")) value = normalizedName(t).value_or(t);
  // The read text is passed as the alias source too, so for the type field an alias now starts
  // from what the box says.
  applyBoxValue(value, box, value);
  setOCRStatus(QStringLiteral("Read %1. Check or edit the result, then Save.").arg(box.label));
}

void Lindqua::applyBoxValue(const QString &value, const ReviewLayoutBox &box, const std::optional<QString> &aliasSource) {
  const int i = fieldIndexForKey(box.field);
  if (!validIndex(i)) return;
  notApplicableButtons[i]->setChecked(false);
  // Left as it is when no source is given. A typed correction uses this: the alias then leads from
  // the text that was read to the text that was typed.
  if (aliasSource) aliasSourceValues[i] = *aliasSource;
  fields[i]->setTextQuietly(value);
  fields[i]->setEnabled(true);
  setTextColour(fields[i], LABEL);
  updateReasonLabel(i);
  if (typeFieldIndex == i) updateTypeAliasAvailability();
  resizeReviewInputIfNeeded(i);
  updateUndoButton();
}

void Lindqua::promptForSuspiciousBox(const ReviewLayoutBox &box, const std::optional<QString> &text,
                                     const QString &reason) {
  const int i = fieldIndexForKey(box.field);
  if (!validIndex(i)) return;
  const QString t = trimmedReviewText(text.value_or(QString()));
  // The doubtful text is already applied before the question is asked, so the field and the alias
  // source hold it if the user changes nothing.
  if (!t.isEmpty()) applyBoxValue(t, box, t);
  const QString &label = box.label;

  QMessageBox alert(QMessageBox::Warning, QStringLiteral("Check the %1 box").arg(label),
                    QStringLiteral("Check the %1 box").arg(label), QMessageBox::NoButton, window);
  // Long readings are cut to 100 characters here, in the message only; the input below gets the
  // full text.
  const QString read = t.isEmpty() ? QStringLiteral("no text") : QStringLiteral("\u2018%1\u2019").arg(t.left(100));
  alert.setInformativeText(QStringLiteral("Talvesh read %1 as %2. %3 Type the correct value below. Keep the box if it "
                                          "surrounds the right location, or remove it if the selected area is wrong or "
                                          "too broad.")
                               .arg(label, read, reason));
  QPushButton *keep = alert.addButton(QStringLiteral("Keep box and correct"), QMessageBox::AcceptRole);
  QPushButton *remove = alert.addButton(QStringLiteral("Remove box and correct"), QMessageBox::DestructiveRole);
  alert.setDefaultButton(keep);
  auto *input = new QLineEdit(&alert);
  input->setFixedSize(420, 26);
  // When nothing was read, the field's current value is offered for editing instead of an empty
  // line.
  input->setText(t.isEmpty() ? fields[i]->text() : t);
  input->setPlaceholderText(QStringLiteral("Type the correct ") + label);
  // The input goes between the texts and the buttons: the button row moves down.
  if (auto *grid = qobject_cast<QGridLayout *>(alert.layout())) {
    if (auto *buttons = alert.findChild<QDialogButtonBox *>()) {
      const int row = grid->rowCount();
      grid->removeWidget(buttons);
      grid->addWidget(input, row, 1, 1, std::max(grid->columnCount() - 1, 1));
      grid->addWidget(buttons, row + 1, 0, 1, grid->columnCount());
    }
  }
  // Deferred until the alert's event loop runs, so that the focus goes to the input after the
  // dialog is shown.
  QTimer::singleShot(0, input, [input] { input->setFocus(); });

  // Must surround exec, because readings that finish inside it check this flag to decide whether
  // to wait.
  suspiciousAlertOpen = true;
  suspiciousAlertInput = input;
  alert.exec();
  suspiciousAlertInput = nullptr;
  suspiciousAlertOpen = false;

  // The input belongs to `alert`, which lives until the end of this function, so its text can
  // still be read after the dialog closed. Empty text leaves the field unchanged.
  const QString typed = trimmedReviewText(input->text());
  if (!typed.isEmpty()) applyBoxValue(typed, box, std::nullopt);
  // Just the remove button drops the box; leaving the alert in another way keeps it. The typed
  // correction applies in both cases.
  if (alert.clickedButton() == remove) {
    clearBox(i, false);
    if (ocrStatusLabel) ocrStatusLabel->setText(QStringLiteral("Removed the %1 box. Check the corrected value, then Save.").arg(label));
  } else {
    if (ocrStatusLabel) ocrStatusLabel->setText(QStringLiteral("Kept the %1 box. Check the corrected value, then Save.").arg(label));
  }
  fields[i]->setFocus(Qt::OtherFocusReason);
  fields[i]->selectAll();

  // Readings that arrived meanwhile, in arrival order.
  while (!heldReadings.isEmpty() && !suspiciousAlertOpen && !isFinishing) {
    // Taken from the list before it is applied, because applying it may open another alert. That
    // nested call then works through the rest, and no reading is handled twice.
    const auto [heldText, heldBox] = heldReadings.takeFirst();
    applyRecognizedText(heldText, heldBox);
  }
}
