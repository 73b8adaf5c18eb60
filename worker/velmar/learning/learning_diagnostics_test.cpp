/*
 * Checks the learning feedback rules at their boundaries, from signature keys and recorded events
 * to the verdict on a rejected rule. The rejection tests fill the counts by hand under
 * learning_signature_key, the function negatively_learned uses for its own lookup. The review test
 * goes the longer way, recording events on a document, changing a copy and reading the feedback
 * from the pair. Box overlap and the text helpers are tested on their own.
 */
#include "velmar/learning/learning_diagnostics.h"

#include <gtest/gtest.h>

#include "velmar/foundation/fields.h"

namespace velmar {
namespace {

// Carries all five field_rule keys. Only the document type varies, because that is the key the
// older form leaves out.
Table rule_signature(std::string document_type = "Invoice") {
  return make_signature({{"kind", "field_rule"},
                         {"field", "sender"},
                         {"strategy", "same_line_after_label"},
                         {"source", "From"},
                         {"document_type", std::move(document_type)}});
}

TEST(NegativeFeedback, ThresholdsAgainstConfirmations) {
  struct Case {
    const char* name;
    int negative;
    int positive;
    bool rejected;
  };
  // With confirmations, a tie or more rejects outright; below that it takes a count of 2 and a
  // share of 0.4, which is inclusive. So 3 against 4 rejects at 3/7, about 0.43, while 1 against 2
  // fails on both count and share.
  const Case cases[] = {
      {"no rejection", 0, 1, false},
      {"1 of 1", 1, 1, true},
      {"2 against 3 (2/5 = 0.4)", 2, 3, true},
      {"2 against 4 (2/6)", 2, 4, false},
      {"3 against 4", 3, 4, true},
      {"1 without confirmations", 1, 0, false},
      {"2 without confirmations", 2, 0, true},
      {"1 against 2", 1, 2, false},
  };
  for (const Case& c : cases) {
    SignatureCounts counts;
    // A zero leaves the map empty, so the first case exercises a missing key rather than a stored
    // 0.
    if (c.negative) counts[learning_signature_key(rule_signature())] = c.negative;
    EXPECT_EQ(negatively_learned(counts, rule_signature(), c.positive), c.rejected) << c.name;
  }
}

TEST(NegativeFeedback, OlderSignatureWithoutItsLastKeyStillRejects) {
  Table older = rule_signature();
  older.erase("document_type");
  SignatureCounts counts{{learning_signature_key(older), 1}};
  // The full Receipt key has no count, but without document_type it equals the older key. Its
  // count of 1 then ties with the one confirmation and rejects.
  EXPECT_TRUE(negatively_learned(counts, rule_signature("Receipt"), 1));
  // A layout box has no older form.
  Table box = layout_box_signature("Invoice", "amount", 1, 0.1, 0.2, 0.3, 0.4);
  Table box_older = box;
  box_older.erase("document_type");
  // A count of 5 would reject against 1 if the reduced key were tried, so false shows that it is
  // not.
  EXPECT_FALSE(negatively_learned({{learning_signature_key(box_older), 5}}, box, 1));
  EXPECT_FALSE(negatively_learned(counts, Table{}, 0));
}

TEST(Confidence, GrowsWithExamples) {
  EXPECT_EQ(learning_confidence(0, 0), 0.0);
  EXPECT_EQ(learning_confidence(1), 0.5);
  EXPECT_NEAR(learning_confidence(2), 0.667, 0.0005);
  EXPECT_EQ(learning_confidence(3), 0.75);
  // The -4 is taken as 0, giving 1/2; used as it stands, it would make 1/(1 - 4 + 1), or -0.5.
  EXPECT_EQ(learning_confidence(1, -4), 0.5);
  EXPECT_EQ(learning_confidence(2, 1), 0.5);
}

TEST(SignatureKey, NormalisesValuesAndIgnoresKeyOrder) {
  Table a{{"kind", "field_rule"}, {"value", "Tax  Invoice!"}};
  // The order is reversed and the kind spelled differently, yet both kinds normalise to "field
  // rule" because the underscore becomes a blank.
  Table b{{"value", "tax invoice"}, {"kind", "FIELD RULE"}};
  EXPECT_EQ(learning_signature_key(a), learning_signature_key(b));
  // The number is first turned into text, and its decimal point then becomes a blank.
  EXPECT_EQ(signature_normalized_value(Value(0.125)), "0 125");
  EXPECT_EQ(learning_signature_key(Table{}), "");
  // Key names are part of the key, so the same value under another name must not match.
  EXPECT_NE(learning_signature_key(Table{{"a", "1"}}), learning_signature_key(Table{{"b", "1"}}));
}

TEST(Events, AddedAsCallersGiveThem) {
  DocumentDetails details;
  // The initialiser is positional and follows the member order of LearningDiagnostic, so
  // reordering those members would change what this event means.
  add_learning_diagnostic(details, {"field_rule", " sender ", "same_line_after_label", " Acme ", "From: Acme", "From",
                                    0.666666, true, {{"document_type", " Invoice "}, {"empty", "  "}, {"", "x"}}});
  ASSERT_EQ(details.learning_diagnostics.size(), 1u);
  const Table& event = details.learning_diagnostics[0];
  EXPECT_EQ(event.get("field"), Value("sender"));
  EXPECT_EQ(event.get("value"), Value("Acme"));
  EXPECT_EQ(event.get("score"), Value(0.6667));
  EXPECT_EQ(event.get("document_type"), Value("Invoice"));
  EXPECT_FALSE(event.contains("empty"));
  // Value, evidence and score are stored on the event but are not part of a field_rule signature.
  EXPECT_EQ(learning_event_signature(event),
            (Table{{"kind", "field_rule"}, {"field", "sender"}, {"strategy", "same_line_after_label"},
                   {"source", "From"}, {"document_type", "Invoice"}}));
  // A missing signature key gives no signature.
  Table partial = event;
  partial.erase("document_type");
  EXPECT_TRUE(learning_event_signature(partial).empty());
}

TEST(FeedbackFromReview, JudgesEachEventOnTheFinalValue) {
  DocumentDetails detected;
  detected.sender = "Acme";
  detected.document_type = "n/a";
  detected.amount = "$10.00";
  auto rule_event = [](std::string field) {
    // The value "ignored" matches no field; feedback must come from comparing the two documents,
    // not from the event's value.
    return LearningDiagnostic{"field_rule", std::move(field), "same_line_after_label", "ignored", "", "Total", {}, true,
                              {{"document_type", "Invoice"}}};
  };
  add_learning_diagnostic(detected, rule_event("sender"));
  add_learning_diagnostic(detected, rule_event("sender"));  // same signature: one entry
  add_learning_diagnostic(detected, rule_event("amount"));
  // Here "Invoice" is the evidence, which this kind's signature requires in place of a source.
  add_learning_diagnostic(detected, {"not_required_field", "type", "document_type", "n/a", "Invoice"});
  // This kind is not among the feedback kinds, so it adds nothing although sender is unchanged.
  add_learning_diagnostic(detected, {"exact_review", "sender", "source_hash", "Acme", "Exact local review correction"});
  LearningDiagnostic not_applied = rule_event("amount");
  // The different source gives this event a signature of its own, so it is the `applied` flag and
  // not the duplicate check that keeps it out.
  not_applied.source = "Other";
  not_applied.applied = false;
  add_learning_diagnostic(detected, not_applied);
  add_learning_diagnostic(detected, rule_event("nonsense"));

  // The copy carries the events too, but only those of `detected` are walked.
  DocumentDetails corrected = detected;
  corrected.amount = "$12.00";
  corrected.document_type = "unknown";  // n/a -> unknown is a change

  const std::vector<Value> positive = positive_learning_from_review(detected, corrected);
  ASSERT_EQ(positive.size(), 1u);
  EXPECT_EQ(positive[0].as_table().get("field"), Value("sender"));
  EXPECT_EQ(positive[0].as_table().get("signature"), Value(learning_event_signature(detected.learning_diagnostics[0])));

  const std::vector<Value> negative = negative_learning_from_review(detected, corrected);
  // Entries follow the order in which the events were recorded, so amount comes before type.
  ASSERT_EQ(negative.size(), 2u);
  EXPECT_EQ(negative[0].as_table().get("field"), Value("amount"));
  EXPECT_EQ(negative[0].as_table().get("rejected_value"), Value("$10.00"));
  EXPECT_EQ(negative[0].as_table().get("corrected_value"), Value("$12.00"));
  EXPECT_EQ(negative[1].as_table().get("field"), Value("type"));
  EXPECT_EQ(negative[1].as_table().get("rejected_value"), Value("n/a"));
}

TEST(LayoutBoxes, SignatureAndOverlap) {
  EXPECT_EQ(layout_box_signature("Invoice", "amount", 2, 0.1235, 0.5, 0.0004, 1.0),
            (Table{{"kind", "layout_box"}, {"field", "amount"}, {"strategy", "review_box"}, {"document_type", "Invoice"},
                   {"page", "2"}, {"x", "0.123"}, {"y", "0.500"}, {"width", "0.000"}, {"height", "1.000"}}));
  // The overlap is 0.5 * 0.36 = 0.18 and the union 0.25, which lands exactly on
  // LAYOUT_BOX_SUPPORT_IOU.
  EXPECT_EQ(layout_box_iou({0, 0, 0.5, 0.5}, {0, 0, 0.5, 0.36}), 0.72);
  // Apart on both axes: without clamping, -0.4 * -0.4 would count as an overlap of 0.16.
  EXPECT_EQ(layout_box_iou({0, 0, 0.1, 0.1}, {0.5, 0.5, 0.1, 0.1}), 0.0);
  EXPECT_EQ(layout_box_iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0);  // no division by zero
}

TEST(ValueHelpers, LabelsAndMeaning) {
  // The bytes of the two non-ASCII characters act as separators, and the blank they leave pending
  // at the end is never written.
  EXPECT_EQ(normalized_label("  Tax--INVOICE № 5é "), "tax invoice 5");
  EXPECT_EQ(normalized_label("Счёт"), "");
  for (const char* value : {"", " ", "Unknown", " N/A "}) EXPECT_FALSE(meaningful_value(value)) << value;
  EXPECT_TRUE(meaningful_value("na"));
  // A blank person_subject does not keep `subject` from standing in, and the result is trimmed.
  EXPECT_EQ(correction_value(Table{{"person_subject", " "}, {"subject", " Sam "}}, "name"), "Sam");
  EXPECT_EQ(correction_value(Table{{"document_type", "  "}}, "type"), "unknown");
  // A number in the payload is read as its text.
  EXPECT_EQ(correction_value(Table{{"date", 12}}, "date"), "12");
  EXPECT_EQ(field_value_for_learning(DocumentDetails{}, "nonsense"), "");
  EXPECT_FALSE(values_differ_for_learning("Tax  Invoice!", "tax invoice"));
}

}  // namespace
}  // namespace velmar
