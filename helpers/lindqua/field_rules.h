// The field-state rules of the review window that need no window: reason
// lines, aliases and the values of the answer.
#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "normalisation.h"
#include "review_contract.h"

namespace lindqua {

// Not empty and not "unknown", after trimming and ignoring case.
bool reviewValueIsResolved(const QString &value);

// Whether a field's reason line shows "Resolved": a "Missing" field once it
// holds a value, any other reason once the value really changed.
bool reasonIsResolved(const QString &reason, const QString &currentText, const QString &originalValue);

// Lower case, letters and digits only, single spaces: "Label-Sheet" gives
// "label sheet".
QString normalizedAliasType(const QString &text);

// Whether the detected type (the alias source) is specific enough to alias.
bool typeAliasIsAvailable(bool typeIsNotApplicable, const QString &aliasSource);

// The explanation beside the alias checkbox, by availability.
QString typeAliasExplanation(bool available);

// The state of the type row's alias controls.
struct TypeAliasState {
  bool ticked = false;
  bool typeIsNotApplicable = false;
  QString aliasSource;
  QString targetText;
  QString typeText;  // the type input's current text
};

// The typed target when the alias is ticked and the type applies.
std::optional<QString> explicitTypeAliasTarget(const TypeAliasState &state);

// The text the target input is pre-filled with when it is shown empty.
std::optional<QString> prefilledTypeAliasTarget(const TypeAliasState &state);

// At most one alias, from the detected type to the wanted one.
QList<ReviewAlias> reviewAliases(const TypeAliasState &state);

// One field's value in the answer: "n/a" when ticked, else the trimmed
// text, a date field's text normalised when it reads as a date.
QString reviewValue(const QString &effectiveKey, bool notApplicable, const QString &text,
                    int currentYear = currentCalendarYear());

}  // namespace lindqua
