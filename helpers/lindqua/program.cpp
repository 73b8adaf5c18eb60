/*
 * Turns each way the program can end into an exit status with text for standard output or standard
 * error, and picks a self-test from the arguments. Input passes through payloadFromInput() before
 * the window and the answer through outcomeForResult() after it; both leave the JSON to the
 * contract code and turn its ContractError into a failure. A failure has status 1 and empty
 * standard output, so a reader gets a whole line or nothing.
 */
#include "program.h"

#include "self_test.h"

namespace lindqua {

namespace {

ProgramOutcome failure(const QString &message) { return {1, {}, message.toUtf8() + '\n'}; }

}  // namespace

SelfTest selfTestFor(const QStringList &arguments) {
  if (arguments == QStringList{QStringLiteral("--box-validation-self-test")}) return SelfTest::BoxValidation;
  if (arguments == QStringList{QStringLiteral("--default-save-self-test")}) return SelfTest::DefaultSave;
  return SelfTest::None;
}

ProgramOutcome boxValidationSelfTestOutcome() {
  if (boxValidationSelfTestPasses()) return {0, "PASS: box extraction validation\n", {}};
  return failure(QStringLiteral("Box extraction validation self-test failed"));
}

ProgramOutcome defaultSaveSelfTestOutcome(bool configured) {
  if (configured) return {0, "PASS: Review Save is the blue Return-key default action\n", {}};
  return failure(QStringLiteral("Review Save button is not the blue Return-key default action"));
}

std::variant<ReviewPayload, ProgramOutcome> payloadFromInput(const QByteArray &input) {
  // Caught before decoding, because the JSON parser would report empty input as a syntax error and
  // hide that nothing was sent.
  if (input.isEmpty()) return failure(QStringLiteral("Missing review dialog payload"));
  auto decoded = decodeReviewPayload(input);
  if (const auto *error = std::get_if<ContractError>(&decoded))
    return failure(QStringLiteral("Invalid review dialog payload: ") + error->description);
  return std::get<ReviewPayload>(std::move(decoded));
}

ProgramOutcome outcomeForResult(const ReviewResult &result) {
  auto encoded = encodeReviewResult(result);
  if (const auto *error = std::get_if<ContractError>(&encoded))
    return failure(QStringLiteral("Could not encode review result: ") + error->description);
  return {0, std::get<QByteArray>(encoded) + '\n', {}};
}

ReviewPayload defaultSaveSelfTestPayload() {
  ReviewPayload payload;
  payload.title = QStringLiteral("Review filename");
  payload.message = QStringLiteral("Check the detected details.");
  return payload;
}

}  // namespace lindqua
