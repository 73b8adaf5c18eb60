/*
 * Checks both halves of the contract: JSON into a ReviewPayload, and a ReviewResult back into
 * bytes. The decoding tests cover accepted payloads first, then run one parameterised test over a
 * table of refused ones, matching a fragment of each error description. The encoding tests compare
 * whole byte strings, so a change in key order, spacing, number format or escaping fails them. Two
 * helpers unwrap the variants and record a test failure when the wrong alternative comes back.
 */
#include "review_contract.h"

#include <gtest/gtest.h>

#include <variant>

namespace lindqua {
namespace {

// Unwraps a successful decode. A refusal is recorded as a non-fatal failure with its description,
// and an empty payload is returned so that the caller's remaining checks run without a bad variant
// access.
ReviewPayload decoded(const QByteArray &json) {
  auto result = decodeReviewPayload(json);
  if (auto *error = std::get_if<ContractError>(&result)) ADD_FAILURE() << error->description.toStdString();
  return std::holds_alternative<ReviewPayload>(result) ? std::get<ReviewPayload>(result) : ReviewPayload{};
}

TEST(ReviewPayloadDecoding, ReadsEveryKeyAndIgnoresUnknownOnes) {
  // The payload mixes the accepted forms: unknown keys at two levels ("schema", "extra"), explicit
  // nulls for optional keys, and a page written as 2.0, which counts as the integer 2.
  const ReviewPayload p = decoded(R"({"schema":3,"title":"Review document filename","message":"Review 1 of 2",
    "fields":[{"key":"date","label":"Date","value":"20-12-26","reason":"Missing","extra":1},
              {"label":"Subject","value":"","key":null,"reason":null}],
    "documentPath":"/d/scan.png","previewPath":"/t/preview.pdf","pdfPath":null,"canGoBack":true,
    "sourceBoxes":[{"field":"date","label":"Date","page":2.0,"x":0.1,"y":0.25,"width":0.5,"height":0.125}]})");
  EXPECT_EQ(p.title, "Review document filename");
  // Fatal on mismatch, because the next lines index both fields.
  ASSERT_EQ(p.fields.size(), 2);
  EXPECT_EQ(p.fields[0].effectiveKey(), "date");
  EXPECT_EQ(p.fields[0].reason, "Missing");
  EXPECT_EQ(p.fields[1].effectiveKey(), "Subject");  // no key: the label stands in
  EXPECT_FALSE(p.fields[1].reason);
  EXPECT_EQ(p.resolvedPreviewPath(), "/t/preview.pdf");
  EXPECT_TRUE(p.canGoBack);
  ASSERT_TRUE(p.sourceBoxes);
  EXPECT_EQ(p.sourceBoxes->first(), (ReviewLayoutBox{"date", "Date", 2, 0.1, 0.25, 0.5, 0.125}));
}

TEST(ReviewPayloadDecoding, PreviewPathFallsBackAndAnEmptyPathStillNamesADocument) {
  ReviewPayload p = decoded(R"({"title":"t","message":"m","fields":[],"documentPath":"/d/a.pdf"})");
  EXPECT_EQ(p.resolvedPreviewPath(), "/d/a.pdf");
  // An empty path is still a present optional, so namesDocument() is true here; it tests presence,
  // not content.
  p = decoded(R"({"title":"t","message":"m","fields":[],"previewPath":""})");
  EXPECT_TRUE(p.namesDocument());
  // A null optional reads like an absent one, so canGoBack keeps its default of false.
  p = decoded(R"({"title":"t","message":"m","fields":[],"canGoBack":null})");
  EXPECT_FALSE(p.namesDocument());
  EXPECT_FALSE(p.canGoBack);
  EXPECT_FALSE(p.sourceBoxes);
}

// One refused payload; the name becomes the suffix of the generated test's name.
struct InvalidCase {
  const char *name;
  QByteArray json;
  const char *description;  // part of the decoder's description
};

class InvalidPayload : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidPayload, IsRefusedWithADescription) {
  auto result = decodeReviewPayload(GetParam().json);
  ASSERT_TRUE(std::holds_alternative<ContractError>(result));
  // Matches a fragment only, so the wording around it can change without breaking the table.
  EXPECT_TRUE(std::get<ContractError>(result).description.contains(QLatin1String(GetParam().description)))
      << std::get<ContractError>(result).description.toStdString();
}

// Names must be unique and made of letters and digits, since the last argument turns them into
// test names. The list and box cases also pin the path in the message, such as fields[0].value,
// with indexes counted from 0. TooLarge is well-formed JSON whose title alone fills
// MAX_PAYLOAD_BYTES, so only the size limit can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidPayload,
    testing::Values(
        InvalidCase{"NotJson", "{\"title\":", "offset"},
        InvalidCase{"NotAnObject", "[1]", "not a JSON object"},
        InvalidCase{"NoTitle", R"({"message":"m","fields":[]})", "\"title\" is missing"},
        InvalidCase{"NullMessage", R"({"title":"t","message":null,"fields":[]})", "\"message\" is missing"},
        InvalidCase{"FieldsNotAList", R"({"title":"t","message":"m","fields":{}})", "\"fields\" should be a list"},
        InvalidCase{"FieldWithoutValue", R"({"title":"t","message":"m","fields":[{"label":"Date"}]})",
                    "\"fields[0].value\" is missing"},
        InvalidCase{"KeyNotText", R"({"title":"t","message":"m","fields":[{"key":1,"label":"D","value":""}]})",
                    "\"fields[0].key\" should be text, not a number"},
        InvalidCase{"CanGoBackText", R"({"title":"t","message":"m","fields":[],"canGoBack":"yes"})",
                    "\"canGoBack\" should be true/false"},
        InvalidCase{"FractionalPage",
                    R"({"title":"t","message":"m","fields":[],"sourceBoxes":[{"field":"date","label":"D","page":1.5,"x":0,"y":0,"width":1,"height":1}]})",
                    "\"sourceBoxes[0].page\" should be an integer"},
        InvalidCase{"BoxWithoutHeight",
                    R"({"title":"t","message":"m","fields":[],"sourceBoxes":[{"field":"date","label":"D","page":1,"x":0,"y":0,"width":1}]})",
                    "\"sourceBoxes[0].height\" is missing"},
        InvalidCase{"TooLarge",
                    QByteArray(R"({"title":")") + QByteArray(MAX_PAYLOAD_BYTES, 'a') + R"(","message":"m","fields":[]})",
                    "larger than"}),
    [](const testing::TestParamInfo<InvalidCase> &info) { return std::string(info.param.name); });

// The counterpart of decoded(): a failed encoding is recorded and yields empty bytes, which then
// also fail the caller's comparison.
QByteArray encoded(const ReviewResult &result) {
  auto bytes = encodeReviewResult(result);
  EXPECT_TRUE(std::holds_alternative<QByteArray>(bytes));
  return std::holds_alternative<QByteArray>(bytes) ? std::get<QByteArray>(bytes) : QByteArray();
}

TEST(ReviewResultEncoding, WritesTheContractsKeyOrderCompactly) {
  // A default result still writes all four keys, with empty lists rather than nulls.
  EXPECT_EQ(encoded(ReviewResult{}), R"({"action":"skip","values":[],"layoutBoxes":[],"aliases":[]})");
  const ReviewResult result{"save",
                            {"20-12-26", "n/a", "Caf\u00e9 \"Nord\"\n\\ 1/2\t\x01"},
                            {{"date", "Date", 1, 0.1, 0.25, 1.0, 0.3333333333333333},
                             {"name", "Subject", 2, 0, 1e-7, 0.5, 0.5}},
                            {{"type", "Invoice", "Supplier invoice"}}};
  EXPECT_EQ(encoded(result),
            QByteArray(R"({"action":"save","values":["20-12-26","n/a","Café \"Nord\"\n\\ 1/2\t\u0001"],)"
                       R"("layoutBoxes":[{"field":"date","label":"Date","page":1,"x":0.1,"y":0.25,"width":1,"height":0.3333333333333333},)"
                       R"({"field":"name","label":"Subject","page":2,"x":0,"y":1e-07,"width":0.5,"height":0.5}],)"
                       R"("aliases":[{"field":"type","source":"Invoice","target":"Supplier invoice"}]})"));
}

TEST(ReviewResultEncoding, RefusesTextThatIsNotUnicode) {
  ReviewResult result;
  // U+D800 is the first half of a surrogate pair; with no second half after it, it has no UTF-8
  // form.
  result.values = {QString(QChar(0xD800))};
  auto bytes = encodeReviewResult(result);
  ASSERT_TRUE(std::holds_alternative<ContractError>(bytes));
  EXPECT_TRUE(std::get<ContractError>(bytes).description.contains(QLatin1String("lone surrogate")));
}

}  // namespace
}  // namespace lindqua
