#include "lindqua.h"

#include <QApplication>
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

#include "box_rules.h"
#include "review_input.h"
#include "review_text.h"
#include "review_window.h"

using namespace lindqua;

namespace {

// Colours of the platform the layout was drawn for.
const QColor SYSTEM_BLUE(0, 122, 255);
const QColor SYSTEM_ORANGE(255, 149, 0);
const QColor SYSTEM_GREEN(52, 199, 89);
const QColor SECONDARY_LABEL(0, 0, 0, 128);
const QColor LABEL(0, 0, 0, 217);

// Sizes are the layout's points, used as logical pixels so fixed frames hold
// whatever the desktop's font settings.
QFont systemFont(double pixels, QFont::Weight weight = QFont::Normal) {
  QFont font = QApplication::font();
  font.setPixelSize(static_cast<int>(std::lround(pixels)));
  font.setWeight(weight);
  return font;
}

constexpr double STANDARD_FONT_SIZE = 13;

// A frame given by its bottom-left corner in a view `viewHeight` high.
QRect fromBottom(int viewHeight, int x, int y, int width, int height) {
  return QRect(x, viewHeight - y - height, width, height);
}

int textHeight(const QString &text, const QFont &font, int width) {
  if (text.isEmpty()) return 0;
  const QFontMetrics metrics(font);
  const QRect bounds = metrics.boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20),
                                            Qt::TextWordWrap | Qt::TextWrapAnywhere, text);
  return bounds.height();
}

int reasonHeight(const std::optional<QString> &reason, int width) {
  if (!reason || reason->isEmpty()) return 0;
  return std::max(textHeight(*reason, systemFont(11), width) + 2, 16);
}

void setTextColour(QWidget *widget, const QColor &colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

QLabel *makeLabel(QWidget *parent, const QString &text, const QRect &frame, const QFont &font, const QColor &colour,
                  bool wrapping) {
  auto *label = new QLabel(text, parent);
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
  button->setAutoDefault(false);
  return button;
}

}  // namespace

Lindqua::Lindqua(ReviewPayload payload, QObject *parent) : QObject(parent), payload(std::move(payload)) {}

Lindqua::~Lindqua() { delete window; }

int Lindqua::typeAliasReservedHeight(const QString &key) {
  if (key != QLatin1String("type")) return 0;
  return typeAliasButtonHeight + typeAliasGap + typeAliasHelpGap + typeAliasHelpHeight + typeAliasGap
         + typeAliasTargetHeight;
}

int Lindqua::inputHeight(const QString &text, int width) const {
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
  window->exec();
  window->hide();
  return result;
}

void Lindqua::buildWindow() {
  // The window with a preview comes with the document preview; until then
  // every payload gets the fields form.
  buildFieldsOnlyWindow();
}

bool Lindqua::defaultSaveButtonIsConfiguredForSelfTest() {
  buildWindow();
  if (!window || !saveButton) return false;
  const bool isDefault = saveButton->isDefault();
  const bool returnKey = saveButton->shortcut() == QKeySequence(Qt::Key_Return);
  const bool blue = saveButton->palette().color(QPalette::Button) == SYSTEM_BLUE;
  const QList<QPushButton *> buttons = window->findChildren<QPushButton *>();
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
  input->setTextQuietly(payload.fields[index].value);
  connect(input, &ReviewInput::editingBegan, this, [this, index] { controlTextDidBeginEditing(index); });
  connect(input, &ReviewInput::textTyped, this, [this, index] { controlTextDidChange(index); });
  return input;
}

QCheckBox *Lindqua::makeNotApplicableButton(QWidget *parent, int index, const QRect &frame) {
  auto *box = new QCheckBox(QStringLiteral("N/A"), parent);
  box->setFont(systemFont(11));
  box->setGeometry(frame.x(), frame.y(), frame.width(), 22);
  box->setChecked(isNotApplicableText(fields[index]->text()));
  connect(box, &QCheckBox::clicked, this, [this, index] { toggleNotApplicable(index); });
  return box;
}

void Lindqua::makeTypeAliasControls(QWidget *parent, int x, int width) {
  typeAliasButton = new QCheckBox(QStringLiteral("Alias detected type"), parent);
  typeAliasButton->setFont(systemFont(12));
  typeAliasButton->setToolTip(QStringLiteral("Use an alias in the filename whenever this document type is detected."));
  typeAliasButton->setGeometry(x, 0, width, typeAliasButtonHeight);
  connect(typeAliasButton, &QCheckBox::clicked, this, &Lindqua::toggleTypeAlias);

  typeAliasHelpLabel = makeLabel(parent, typeAliasExplanation(true), QRect(x, 0, width, typeAliasHelpHeight),
                                 systemFont(10.5), SECONDARY_LABEL, true);
  typeAliasHelpLabel->setAccessibleName(QStringLiteral("Alias explanation"));

  typeAliasTargetField = new QLineEdit(parent);
  typeAliasTargetField->setFont(systemFont(STANDARD_FONT_SIZE));
  typeAliasTargetField->setGeometry(x, 0, width, typeAliasTargetHeight);
  typeAliasTargetField->setPlaceholderText(QStringLiteral("Filename alias, e.g. Signed agreement"));
  typeAliasTargetField->setToolTip(QStringLiteral("Type the preferred document type to use for this detected source type."));
  typeAliasTargetField->hide();
  typeAliasTargetField->setEnabled(false);
  connect(typeAliasTargetField, &QLineEdit::textEdited, this, [this] { updateUndoButton(); });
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
    const int height = std::max(reasonHeight(field.reason, FIELD_WIDTH) + inputHeight(field.value, FIELD_WIDTH)
                                    + typeAliasReservedHeight(field.effectiveKey()) + 10,
                                34);
    rowHeights.append(height);
    rowsTotal += height;
  }
  const int R = std::max<int>(rowsTotal, 34 * std::max<qsizetype>(count, 1));
  const int M = std::max(textHeight(payload.message, systemFont(13), 520) + 4, 42);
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
    const int qtTop = W - top;
    const int h = inputHeight(field.value, FIELD_WIDTH);

    auto *name = makeLabel(root, field.label + QLatin1Char(':'), fromBottom(W, 20, top - 24, 132, 22),
                           systemFont(13), LABEL, false);
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    ReviewInput *input = makeReviewInput(root, i);
    input->setGeometry(164, qtTop, FIELD_WIDTH, h);
    fields.append(input);
    fieldKeys.append(field.effectiveKey());
    fieldInputTopY.append(qtTop);
    aliasSourceValues.append(field.value);
    originalFieldValues.append(field.value);

    QLabel *reason = nullptr;
    if (field.reason && !field.reason->isEmpty()) {
      const int r = reasonHeight(field.reason, FIELD_WIDTH);
      reason = makeLabel(root, *field.reason, QRect(164, qtTop + h + 8, FIELD_WIDTH, r), systemFont(11),
                         SYSTEM_ORANGE, true);
      reason->setToolTip(*field.reason);
    }
    reasonLabels.append(reason);
    notApplicableButtons.append(makeNotApplicableButton(root, i, fromBottom(W, 492, top - 24, 48, 22)));

    if (field.effectiveKey() == QLatin1String("type")) {
      // The last type field gets the alias controls.
      if (typeFieldIndex) {
        delete typeAliasButton;
        delete typeAliasHelpLabel;
        delete typeAliasTargetField;
      }
      typeFieldIndex = i;
      typeAliasReasonLabel = reason;
      makeTypeAliasControls(root, 164, FIELD_WIDTH);
      layoutTypeAliasControls();
    }
    applyNotApplicableState(i);
  }

  updateTypeAliasAvailability();
  undoFieldButton = makeButton(root, QStringLiteral("Undo field"), fromBottom(W, 20, 18, 112, 32));
  undoFieldButton->setToolTip(QStringLiteral("Restore the selected field to its originally extracted value."));
  undoFieldButton->setAccessibleName(QStringLiteral("Undo selected field"));
  connect(undoFieldButton, &QPushButton::clicked, this, &Lindqua::undoSelectedField);
  if (count > 0) activeFieldIndex = 0;
  updateUndoButton();

  addReviewActionButtons(root, WIDTH, 18, payload.canGoBack);
  if (QScreen *screen = window->screen()) {
    window->adjustSize();
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
  }
}

void Lindqua::addReviewActionButtons(QWidget *root, int contentWidth, int bottomY, bool backEnabled) {
  const int H = root->minimumHeight() > 0 ? root->minimumHeight() : root->height();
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
}

void Lindqua::layoutTypeAliasControls() {
  if (!typeFieldIndex || !validIndex(*typeFieldIndex) || !typeAliasButton || !typeAliasHelpLabel
      || !typeAliasTargetField)
    return;
  const QRect input = fields[*typeFieldIndex]->geometry();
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
  const int d = h - input->height();
  if (std::abs(d) > 0 && !fieldButtons.isEmpty() && fieldButtons.size() == fields.size()) {
    for (int j = index + 1; j < fields.size(); ++j) {
      QList<QWidget *> row = {fieldButtons[j], fields[j], reasonLabels[j], notApplicableButtons[j]};
      if (typeFieldIndex == j) row << typeAliasButton << typeAliasHelpLabel << typeAliasTargetField;
      for (QWidget *widget : row)
        if (widget) widget->move(widget->x(), widget->y() + d);
      fieldInputTopY[j] += d;
    }
  }
  input->setGeometry(input->x(), fieldInputTopY[index], input->width(), h);
  if (typeFieldIndex == index) {
    layoutTypeAliasControls();
  } else if (QLabel *reason = reasonLabels[index]) {
    reason->move(reason->x(), input->y() + h + typeAliasGap);
  }
}

void Lindqua::setOCRStatus(const QString &text) {
  if (!ocrStatusLabel) return;
  ocrStatusLabel->setText(text);
  ocrStatusLabel->setToolTip(text);
}

void Lindqua::activateField(int index) {
  if (!validIndex(index)) return;
  activeFieldIndex = index;
  updateUndoButton();
}

void Lindqua::selectField(int index) {
  if (!validIndex(index)) return;
  activeFieldIndex = index;
  setOCRStatus(payload.fields[index].label + QStringLiteral(" selected \u2014 drag around its value in the document."));
  updateUndoButton();
}

void Lindqua::controlTextDidBeginEditing(int index) { activateField(index); }

void Lindqua::controlTextDidChange(int index) {
  if (!validIndex(index)) return;
  activateField(index);
  ocrRequestIDs.remove(fieldKeys[index]);  // a reading still running no longer counts
  updateReasonLabel(index);
  resizeReviewInputIfNeeded(index);
  if (typeFieldIndex == index) updateTypeAliasAvailability();
  updateUndoButton();
}

bool Lindqua::reasonIsResolved(int index) const {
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
  if (!fieldButtons.isEmpty()) selectField(index);
  if (notApplicableButtons[index]->isChecked()) {
    fields[index]->setTextQuietly(NOT_APPLICABLE_VALUE);
    clearBox(index, false);
  } else if (isNotApplicableText(fields[index]->text())) {
    restoreOriginalValue(index);
  }
  applyNotApplicableState(index);
}

void Lindqua::applyNotApplicableState(int index) {
  if (!validIndex(index)) return;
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
  ocrRequestIDs.remove(fieldKeys[index]);
  if (restoreValue) restoreOriginalValue(index);
}

void Lindqua::restoreOriginalValue(int index) {
  if (!validIndex(index)) return;
  fields[index]->setTextQuietly(originalFieldValues[index]);
  fields[index]->setEnabled(true);
  setTextColour(fields[index], LABEL);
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
  applyNotApplicableState(i);
  if (typeFieldIndex == i && typeAliasButton) {
    typeAliasButton->setChecked(false);
    typeAliasTargetField->clear();
    updateTypeAliasTargetVisibility();
    updateTypeAliasAvailability();
  }
  setOCRStatus(QStringLiteral("Restored %1 to the originally extracted value.").arg(payload.fields[i].label));
  if (fields[i]->isEnabled()) fields[i]->setFocus(Qt::OtherFocusReason);
  updateUndoButton();
}

bool Lindqua::selectedFieldHasChanges() const {
  if (!activeFieldIndex || !validIndex(*activeFieldIndex)) return false;
  const int i = *activeFieldIndex;
  const bool aliasTicked = typeFieldIndex == i && typeAliasButton && typeAliasButton->isChecked();
  return reviewFieldHasUndoableChanges(originalFieldValues[i], fields[i]->text(),
                                       notApplicableButtons[i]->isChecked(), hasDrawnBox(i), aliasTicked);
}

void Lindqua::updateUndoButton() {
  if (undoFieldButton) undoFieldButton->setEnabled(selectedFieldHasChanges());
}

TypeAliasState Lindqua::typeAliasState() const {
  TypeAliasState state;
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
  const bool available = typeAliasIsAvailable(state.typeIsNotApplicable, state.aliasSource);
  const QString explanation = typeAliasExplanation(available);
  typeAliasButton->setEnabled(available);
  typeAliasButton->setToolTip(explanation);
  typeAliasHelpLabel->setText(explanation);
  typeAliasHelpLabel->setToolTip(explanation);
  if (!available) {
    typeAliasButton->setChecked(false);
    updateTypeAliasTargetVisibility();
  }
}

void Lindqua::toggleTypeAlias() {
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

QList<ReviewLayoutBox> Lindqua::drawnBoxes() const { return {}; }

bool Lindqua::hasDrawnBox(int) const { return false; }

void Lindqua::save() {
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
  isFinishing = true;
  result = ReviewResult{action, reviewValues(), drawnBoxes(), reviewAliases()};
  if (window) window->close();
}

void Lindqua::windowWillClose() {
  if (isFinishing) return;
  result = ReviewResult{QStringLiteral("skip"), reviewValues(), drawnBoxes(), reviewAliases()};
}
