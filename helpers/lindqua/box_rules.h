// Pure rules for box readings, the worker's source boxes and undo.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "review_contract.h"

namespace lindqua {

// The warning for a text read from a drawn box, or nothing when it can go
// into the field as it is. dateIsValid is absent when no date check applies.
std::optional<QString> suspiciousBoxExtractionReason(const QString &field, const std::optional<QString> &text,
                                                     std::optional<bool> dateIsValid);

// The payload's boxes that the preview shows: the first valid box of each
// known field, labelled with that field's label.
QList<ReviewLayoutBox> validatedReviewSourceBoxes(const std::optional<QList<ReviewLayoutBox>> &boxes,
                                                  const QList<ReviewField> &fields, int pageCount);

struct RestoredReviewFieldState {
  QString value;
  bool isNotApplicable = false;
  bool hasReplacementBox = false;
  bool hasTypeAlias = false;
  bool operator==(const RestoredReviewFieldState &) const = default;
};

RestoredReviewFieldState restoredReviewFieldState(const QString &originalValue);

bool reviewFieldHasUndoableChanges(const QString &originalValue, const QString &currentValue,
                                   bool currentIsNotApplicable, bool hasReplacementBox, bool hasTypeAlias);

}  // namespace lindqua
