// What the program writes and how it ends, apart from the window itself.
#pragma once

#include <QByteArray>
#include <QStringList>

#include <variant>

#include "review_contract.h"

namespace lindqua {

struct ProgramOutcome {
  int status = 0;
  QByteArray standardOutput;
  QByteArray standardError;
};

enum class SelfTest { None, BoxValidation, DefaultSave };

// A self-test runs only when its switch is the one argument.
SelfTest selfTestFor(const QStringList &arguments);

ProgramOutcome boxValidationSelfTestOutcome();
ProgramOutcome defaultSaveSelfTestOutcome(bool configured);

// The decoded payload, or the failure to report for empty or bad input.
std::variant<ReviewPayload, ProgramOutcome> payloadFromInput(const QByteArray &input);

// The answer line, or the failure to encode it.
ProgramOutcome outcomeForResult(const ReviewResult &result);

// The payload of the default-Save self-test.
ReviewPayload defaultSaveSelfTestPayload();

}  // namespace lindqua
