// The review window: one document's fields, checked and corrected by the
// user, answered once as a ReviewResult.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

#include "field_rules.h"
#include "review_contract.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRect;
class QWidget;
class BoxTextReader;
class FieldBoxOverlayView;
class ReviewInput;
class ReviewPDFView;
class ReviewWindow;

class Lindqua : public QObject {
  Q_OBJECT

 public:
  explicit Lindqua(lindqua::ReviewPayload payload, QObject *parent = nullptr);
  ~Lindqua() override;

  // Builds the window, runs it modally until an action or a close ends it,
  // and returns the answer.
  lindqua::ReviewResult run();

  // Builds the window without showing it and checks that Save is the blue
  // default button bound to Return.
  bool defaultSaveButtonIsConfiguredForSelfTest();

  // Actions, as the controls send them.
  void selectField(int index);
  void zoomInPDF();
  void zoomOutPDF();
  void fitPDF();
  void clearSelectedBox();
  void focusOnBox(const QString &key, const QString &label);
  // A drag just completed on the preview: starts reading its text.
  void handleDrawnBox(const lindqua::ReviewLayoutBox &box);
  void toggleNotApplicable(int index);
  void toggleTypeAlias();
  void undoSelectedField();
  void save();
  void skipFile();
  void previousFile();
  void exitReview();

  // Controls, filled by the builders; lists are parallel to the fields.
  const lindqua::ReviewPayload payload;
  QList<ReviewInput *> fields;
  QList<QLabel *> reasonLabels;  // null where a field has no reason
  QList<QCheckBox *> notApplicableButtons;
  QList<QPushButton *> fieldButtons;  // the window with a preview only
  QList<QString> fieldKeys;
  QList<int> fieldInputTopY;  // in Qt coordinates: the top edge the input hangs from
  ReviewPDFView *pdfView = nullptr;
  FieldBoxOverlayView *overlayView = nullptr;
  QLabel *ocrStatusLabel = nullptr;
  QPushButton *clearBoxButton = nullptr;
  QPushButton *undoFieldButton = nullptr;
  QCheckBox *typeAliasButton = nullptr;
  QLabel *typeAliasHelpLabel = nullptr;
  QLineEdit *typeAliasTargetField = nullptr;
  QLabel *typeAliasReasonLabel = nullptr;
  std::optional<int> typeFieldIndex;
  QHash<QString, QUuid> ocrRequestIDs;
  QList<QString> aliasSourceValues;
  QList<QString> originalFieldValues;
  std::optional<int> activeFieldIndex;
  lindqua::ReviewResult result;
  ReviewWindow *window = nullptr;
  QPushButton *saveButton = nullptr;
  QPushButton *backButton = nullptr;
  bool isFinishing = false;
  // Box readings: the reader thread, what each pending reading is for, and
  // the results that arrived while the suspicious-text alert was open.
  BoxTextReader *boxTextReader = nullptr;
  QHash<QUuid, lindqua::ReviewLayoutBox> readingBoxes;
  QList<QPair<std::optional<QString>, lindqua::ReviewLayoutBox>> heldReadings;
  bool suspiciousAlertOpen = false;
  // The alert's text input while it is open (for tests and screenshots).
  QLineEdit *suspiciousAlertInput = nullptr;

  static constexpr int typeAliasGap = 8;
  static constexpr int typeAliasButtonHeight = 22;
  static constexpr int typeAliasHelpGap = 4;
  static constexpr int typeAliasHelpHeight = 44;
  static constexpr int typeAliasTargetHeight = 26;
  static constexpr int reviewInputMaxHeight = 80;

  static int typeAliasReservedHeight(const QString &key);

 private:
  void buildWindow();
  void buildPDFWindow();
  void updateFieldButtonStates();
  void applyRecognizedText(const std::optional<QString> &text, const lindqua::ReviewLayoutBox &box);
  void promptForSuspiciousBox(const lindqua::ReviewLayoutBox &box, const std::optional<QString> &text,
                              const QString &reason);
  void applyBoxValue(const QString &value, const lindqua::ReviewLayoutBox &box,
                     const std::optional<QString> &aliasSource);
  void readingFinished(const QUuid &id, const std::optional<QString> &text);
  int fieldIndexForKey(const QString &key) const;
  void buildFieldsOnlyWindow();
  void addReviewActionButtons(QWidget *root, int contentWidth, int contentHeight, int bottomY, bool backEnabled);
  ReviewInput *makeReviewInput(QWidget *parent, int index);
  // One field's input, "N/A" checkbox, reason line and, in the type row,
  // alias controls; the input hangs from the frame's top.
  void addFieldRow(QWidget *parent, int index, const QRect &inputFrame, int columnWidth, const QRect &notApplicableFrame);
  void centreWindow();
  QCheckBox *makeNotApplicableButton(QWidget *parent, int index, const QRect &frame);
  void makeTypeAliasControls(QWidget *parent, int x, int width);
  void layoutTypeAliasControls();
  void resizeReviewInputIfNeeded(int index);
  int inputHeight(const QString &text, int width) const;

  void activateField(int index);
  void controlTextDidBeginEditing(int index);
  void controlTextDidChange(int index);
  void windowWillClose();
  void updateReasonLabel(int index);
  bool reasonIsResolved(int index) const;
  void applyNotApplicableState(int index);
  void restoreOriginalValue(int index);
  void clearBox(int index, bool restoreValue);
  bool hasDrawnBox(int index) const;
  QList<lindqua::ReviewLayoutBox> drawnBoxes() const;
  bool selectedFieldHasChanges() const;
  void updateUndoButton();
  void setOCRStatus(const QString &text);
  void updateTypeAliasAvailability();
  void updateTypeAliasTargetVisibility();
  lindqua::TypeAliasState typeAliasState() const;
  QList<QString> reviewValues() const;
  QList<lindqua::ReviewAlias> reviewAliases() const;
  void finish(const QString &action);
  bool validIndex(int index) const { return index >= 0 && index < fields.size(); }
};
