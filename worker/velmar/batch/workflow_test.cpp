/*
 * Tests how a scanned document gets its new name, from doubtful field values to the renamed PDF.
 * The first tests call the review rules and the two merge functions directly on hand-built
 * records. The pipeline tests then swap the stages for FakeStages, which logs the calls, so a case
 * can state which steps ran, in what order and for which fields. Commit tests work on real files
 * in temporary folders, and the last group runs the default stages, two of its tests with a real
 * OCR program. Stages, settings and the report sink are replaced through scoped objects, so
 * whatever a replacement refers to must outlive its scope.
 */
#include "velmar/batch/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/fixtures.h"
#include "testing/worker_fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/learning/corrections.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Calls = std::vector<std::string>;
using Fields = std::set<std::string>;

// --- Review reasons ----------------------------------------------------------------

// A model answer as the reply holds it.
std::string model_reply(const Table& answer) { return json::dump(Value(answer)); }

// The baseline gives no review reason, so a reason in a case comes from that case's change alone.
// The reply is left empty, which keeps the rules for model values out of play. The evidence writes
// the date as 15/03/2024 and the field holds it in the internal form 15-03-24.
DocumentDetails clear_details() {
  DocumentDetails details;
  details.subject = "Jane Citizen";
  details.name_evidence = "Patient: Jane Citizen";
  details.document_type = "Tax Invoice";
  details.type_evidence = "TAX INVOICE";
  details.document_date = "15-03-24";
  details.date_evidence = "Invoice date: 15/03/2024";
  return details;
}

// Each call changes a fresh baseline, so cases cannot affect one another. The parameter is a plain
// function pointer, so a lambda passed here cannot capture anything.
DocumentDetails with(void (*change)(DocumentDetails&)) {
  DocumentDetails details = clear_details();
  change(details);
  return details;
}

const Fields DEFAULT_FIELDS = {"date", "name", "type"};

// Each case expects the full table of reasons, and an empty one means that the document passes. A
// field gets one reason at most, so where two rules apply the case also fixes which of them wins.
TEST(FieldReviewReasons, FirstMatchingRulePerField) {
  struct Case {
    const char* name;
    DocumentDetails details;
    Table expected;
  };
  // Built the same way as the type in the 71-character case, so that its length can be checked
  // before the cases run.
  const std::string long_type = "Invoice for " + std::string(59, 'x');  // 71 characters
  const Case cases[] = {
      {"clear document", clear_details(), {}},
      {"every value missing", DocumentDetails{}, {{"date", "Missing"}, {"name", "Missing"}, {"type", "Missing"}}},
      {"blank subject is missing", with([](DocumentDetails& d) { d.subject = "   "; }), {{"name", "Missing"}}},
      {"n/a from learning is accepted", with([](DocumentDetails& d) { d.subject = "N/A"; }), {}},
      {"n/a from the model is missing", with([](DocumentDetails& d) {
         // The reply has to say "Not applicable" too, because that is what credits the value to
         // the model. Without a reply, as in the case before, the same value is accepted.
         d.subject = "n/a";
         d.raw_model_response = model_reply({{"person_subject", "Not applicable"}});
       }),
       {{"name", "Missing"}}},
      {"subject with a record number",
       with([](DocumentDetails& d) { d.subject = "Jane Citizen 12345678"; }),
       {{"name", "Contains document metadata"}}},
      {"subject with a DOB label", with([](DocumentDetails& d) { d.subject = "Jane Citizen DOB"; }),
       {{"name", "Contains document metadata"}}},
      {"subject with a trailing gender column", with([](DocumentDetails& d) { d.subject = "Jane Citizen Sex: F"; }),
       {{"name", "Contains document metadata"}}},
      {"a long number that is a date is no metadata",
       with([](DocumentDetails& d) { d.subject = "Jane Citizen 15/03/2024"; }), {}},
      {"a long number after an account label is no metadata",
       with([](DocumentDetails& d) { d.subject = "Account number 12345678"; }), {}},
      {"date not in the internal form", with([](DocumentDetails& d) { d.document_date = "2024-03-15"; }),
       {{"date", "Unusual date format"}}},
      {"date read next to a print stamp",
       with([](DocumentDetails& d) { d.date_evidence = "Printed 15/03/2024 09:14"; }),
       {{"date", "Conflicting date context"}}},
      {"date of birth evidence", with([](DocumentDetails& d) { d.date_evidence = "D.O.B. 15/03/2024"; }),
       {{"date", "Conflicting date context"}}},
      {"a positive label before the print stamp",
       with([](DocumentDetails& d) { d.date_evidence = "Invoice date 15/03/2024 printed"; }), {}},
      {"a positive label that gives another date",
       with([](DocumentDetails& d) { d.date_evidence = "Invoice date 16/03/2024 printed"; }),
       {{"date", "Conflicting date context"}}},
      {"Adobe in the evidence is no birth date",
       with([](DocumentDetails& d) { d.date_evidence = "Adobe Acrobat 15/03/2024"; }), {}},
      {"type conflict wins over length",
       with([](DocumentDetails& d) {
         // Both rules apply here: the type is also 12 + 80 = 92 characters long, over the limit of
         // 70. Only the conflict is reported.
         d.type_conflict = true;
         d.document_type = "Invoice for " + std::string(80, 'x');
       }),
       {{"type", "Conflicting document type evidence"}}},
      {"address as a type", with([](DocumentDetails& d) { d.document_type = "PO Box 123"; }),
       {{"type", "Address-like document type"}}},
      {"generic type", with([](DocumentDetails& d) { d.document_type = "Scanned  Document!"; }),
       {{"type", "Generic document type"}}},
      {"type of 70 characters", with([](DocumentDetails& d) { d.document_type = "Invoice for " + std::string(58, 'x'); }),
       {}},
      {"type of 71 characters", with([](DocumentDetails& d) { d.document_type = "Invoice for " + std::string(59, 'x'); }),
       {{"type", "Long filename component"}}},
      {"a long structured study title is no long component",
       with([](DocumentDetails& d) {
         // This title has 75 characters, so by length alone it would be reported.
         d.document_type = "MRI Brain and Cervical Spine with and without Contrast Report for Follow Up";
       }),
       {}},
      {"reasons for several fields in sorted key order", with([](DocumentDetails& d) {
         // "unknown" and "UNKNOWN" both count as missing, so the check for the placeholder ignores
         // letter case.
         d.subject = "unknown";
         d.document_date = "UNKNOWN";
         d.document_type = "PO Box 123";
       }),
       {{"date", "Missing"}, {"name", "Missing"}, {"type", "Address-like document type"}}},
  };
  // Guards the arithmetic of the two limit cases: "Invoice for " has 12 characters, so 58 more
  // make 70, which passes, and 59 more make 71, which does not.
  ASSERT_EQ(text::length(long_type), 71u);
  for (const Case& c : cases) {
    const Table reasons = field_review_reasons(c.details, DEFAULT_FIELDS);
    // Comparing the dumped JSON covers fields and reasons in one check. A surplus reason fails a
    // case just as an absent one does, and the failure shows both tables.
    EXPECT_EQ(json::dump(Value(reasons)), json::dump(Value(c.expected))) << c.name;
  }
}

// The set of required fields decides what is judged. Date and name are unknown here too but are
// not asked for, while "amount", which is not among the default fields, is reported once it is
// required.
TEST(FieldReviewReasons, OnlyRequiredFieldsAreJudged) {
  DocumentDetails details;  // everything unknown
  EXPECT_EQ(json::dump(Value(field_review_reasons(details, {"type", "amount"}))),
            R"({"amount": "Missing", "type": "Missing"})");
  // With nothing required there is nothing to report, even for a record that is wholly unknown.
  EXPECT_THAT(field_review_reasons(details, {}), IsEmpty());
}

// The model's answer supplied the values; the evidence decides.
DocumentDetails from_model(void (*change)(DocumentDetails&), Table answer = {}) {
  DocumentDetails details = clear_details();
  // The default answer repeats the baseline values in the model's own wording, with the date as
  // 15/03/2024. All three fields therefore count as the model's unless a case changes one of them.
  if (answer.empty()) {
    answer = {{"person_subject", "Jane Citizen"}, {"document_type", "Tax Invoice"}, {"document_date", "15/03/2024"}};
  }
  // The change runs before the reply is filled in, so a case can set its own raw reply and the
  // next line leaves it alone. In the other order that line would have no way to tell a case's
  // reply from the default one.
  change(details);
  if (details.raw_model_response.empty()) details.raw_model_response = model_reply(answer);
  return details;
}

// These rules apply only to a value that the reply also holds. A case that changes the type
// therefore passes a matching answer as well; without it the new value would no longer count as
// the model's and the rule under test would not run.
TEST(FieldReviewReasons, RulesForModelValues) {
  struct Case {
    const char* name;
    DocumentDetails details;
    Table expected;
  };
  const Case cases[] = {
      {"model values with matching evidence", from_model([](DocumentDetails&) {}), {}},
      {"no evidence for a model value", from_model([](DocumentDetails& d) { d.name_evidence = ""; }),
       {{"name", "Weak evidence"}}},
      {"subject not in its evidence",
       from_model([](DocumentDetails& d) { d.name_evidence = "Patient: John Citizen"; }),
       {{"name", "Subject evidence mismatch"}}},
      {"date evidence holding another date",
       from_model([](DocumentDetails& d) { d.date_evidence = "Date: 16/03/2024"; }),
       {{"date", "Date evidence mismatch"}}},
      {"authoritative field is not the model's", from_model([](DocumentDetails& d) {
         // The same empty evidence gave "Weak evidence" in the second case. Listing the field as
         // authoritative is what turns that rule off.
         d.name_evidence = "";
         d.authoritative_fields = {"name"};
       }),
       {}},
      {"a value that differs from the model's answer is not the model's",
       from_model([](DocumentDetails& d) {
         // The reply still names Jane Citizen, so Sam Citizen must have come from elsewhere, and
         // the empty evidence is not held against it.
         d.subject = "Sam Citizen";
         d.name_evidence = "";
       }),
       {}},
      {"narrative model type",
       from_model([](DocumentDetails& d) { d.document_type = "The scan was sent for review"; },
                  {{"document_type", "The scan was sent for review"}}),
       {{"type", "Narrative document type"}}},
      {"question in a model type",
       from_model([](DocumentDetails& d) { d.document_type = "Invoice?"; }, {{"document_type", "Invoice?"}}),
       {{"type", "Narrative document type"}}},
      {"two sentences in a model type",
       from_model([](DocumentDetails& d) { d.document_type = "Letter from Dr. Smith. Please call"; },
                  {{"document_type", "Letter from Dr. Smith. Please call"}}),
       {{"type", "Narrative document type"}}},
      {"a list of titles is no narrative",
       from_model([](DocumentDetails& d) {
         // The evidence is changed along with the type, so that a mismatch between the two cannot
         // hide the result of the narrative rule.
         d.document_type = "Pathology Report; Tax Invoice";
         d.type_evidence = "Pathology Report; Tax Invoice";
       },
                  {{"document_type", "Pathology Report; Tax Invoice"}}),
       {}},
      {"truncated model type",
       from_model([](DocumentDetails& d) {
         // The last word stops short of the one in the evidence: "Findin" against "Findings". That
         // comparison is what shows the cut, so the evidence has to hold the full word.
         d.document_type = "Radiology Findin";
         d.type_evidence = "Radiology Findings";
       },
                  {{"document_type", "Radiology Findin"}}),
       {{"type", "Truncated document type"}}},
      {"model type unlike its evidence",
       from_model([](DocumentDetails& d) { d.type_evidence = "Rates notice"; }),
       {{"type", "Document type evidence mismatch"}}},
      {"one semantic family is no mismatch",
       from_model([](DocumentDetails& d) {
         // The two texts have no word in common, so a plain comparison of words would call this a
         // mismatch. They are accepted because they mean the same kind of document.
         d.document_type = "ECG";
         d.type_evidence = "Electrocardiogram tracing";
       },
                  {{"document_type", "ECG"}}),
       {}},
      {"unclear model type",
       from_model([](DocumentDetails& d) {
         // Evidence and type are equal, which rules out a mismatch. The reason comes from the word
         // itself, which names no kind of document.
         d.document_type = "Welcome";
         d.type_evidence = "Welcome";
       },
                  {{"document_type", "Welcome"}}),
       {{"type", "Unclear document type"}}},
      {"a type learning resolved is not judged as the model's",
       from_model([](DocumentDetails& d) {
         // Type, evidence and answer are those of the case before. Only the resolution differs,
         // and it is enough to drop the reason.
         d.document_type = "Welcome";
         d.type_evidence = "Welcome";
         d.type_resolution = "learned_fixed_workflow";
       },
                  {{"document_type", "Welcome"}}),
       {}},
      {"only learned blocks: the model was not used",
       from_model([](DocumentDetails& d) {
         d.name_evidence = "";
         // Each learned block ends with an empty line and nothing follows the last one, so no
         // answer is left. The empty evidence would otherwise give "Weak evidence".
         d.raw_model_response = "LEARNED FIELD RULES: name\n\nLEARNED NOT REQUIRED FIELDS: amount\n\n";
       }),
       {}},
      {"skipped model: no model rules",
       from_model([](DocumentDetails& d) {
         d.name_evidence = "";
         // The skip marker fills the reply without being an answer, so a reply that is merely not
         // empty must not count as use of the model.
         d.raw_model_response = "SKIPPED: deterministic extraction";
       }),
       {}},
      {"learned blocks in front of an answer",
       from_model([](DocumentDetails& d) {
         d.name_evidence = "";
         // The block has to be stepped over before the JSON can be read. It names the date, while
         // the answer behind it supplies the subject, so the reason for the name proves that the
         // answer was reached.
         d.raw_model_response = "LEARNED FIELD RULES: date\n\n" + model_reply({{"person_subject", "Jane Citizen"}});
       }),
       {{"name", "Weak evidence"}}},
      {"an answer that is no JSON object supplies nothing",
       from_model([](DocumentDetails& d) {
         d.name_evidence = "";
         // Such a reply has no keys to compare with, so no field can be credited to the model and
         // the empty evidence has no effect.
         d.raw_model_response = "Sorry, I cannot read this.";
       }),
       {}},
  };
  for (const Case& c : cases) {
    const Table reasons = field_review_reasons(c.details, DEFAULT_FIELDS);
    EXPECT_EQ(json::dump(Value(reasons)), json::dump(Value(c.expected))) << c.name;
  }
}

// The model counts as used when something remains after the learned blocks and that rest is not a
// skip marker. An error text or an empty object is such a rest, so "used" does not mean that a
// value was supplied.
TEST(ModelExtractionWasUsed, LearnedBlocksAndSkips) {
  struct Case {
    const char* reply;
    bool used;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"SKIPPED: deterministic extraction", false},
      {"LEARNED EXACT REVIEW\n\nSKIPPED: deterministic extraction", false},
      {"LEARNED EXACT REVIEW\n\n", false},
      {"LEARNED NOT REQUIRED FIELDS: amount", false},
      {"LEARNED A\n\nLEARNED B\n\n{\"document_type\": \"Invoice\"}", true},
      {"ERROR: connection refused", true},
      {"{}", true},
  };
  for (const Case& c : cases) {
    DocumentDetails details;
    details.raw_model_response = c.reply;
    EXPECT_EQ(model_extraction_was_used(details), c.used) << c.reply;
  }
}

// Field names map to the keys of the reply, such as "name" to "person_subject". Both sides are
// then brought to a form that suits the field before they are compared, so the tests give values
// that differ in writing only.
TEST(ModelSuppliedField, ComparesAsTheFieldReads) {
  DocumentDetails details;
  details.raw_model_response = model_reply({{"person_subject", "O'Neil, Sam"},
                                            {"document_date", "15 March 2024"},
                                            {"document_type", "X-Ray Chest"},
                                            {"amount", "unknown"},
                                            {"reference", 1042}});
  // Letter case, the apostrophe and the comma are ignored, so "O'Neil, Sam" and "oneil sam" are
  // equal.
  EXPECT_TRUE(model_supplied_field(details, "name", "oneil sam"));
  // The answer "15 March 2024" is turned into the internal form 15-03-24 first. The value asked
  // about must already be in that form, which is why the model's own wording fails in the next
  // check.
  EXPECT_TRUE(model_supplied_field(details, "date", "15-03-24"));
  EXPECT_FALSE(model_supplied_field(details, "date", "15 March 2024"));
  EXPECT_TRUE(model_supplied_field(details, "type", "XRAY CHEST"));
  // Equal texts are not enough here: an answer of "unknown" supplies nothing.
  EXPECT_FALSE(model_supplied_field(details, "amount", "unknown"));
  // The reply holds the number 1042 and not a string, so the answer must be read as text before
  // the comparison.
  EXPECT_TRUE(model_supplied_field(details, "reference", "1042"));
  // Neither this field nor the next has an answer in the reply, and a lookup that finds nothing
  // must give false and not an error.
  EXPECT_FALSE(model_supplied_field(details, "sender", "Acme"));
  EXPECT_FALSE(model_supplied_field(details, "colour", "blue"));
}

// --- Merges -----------------------------------------------------------------------------

Table candidate(const char* value, double score, const char* source = "title", std::optional<bool> supported = {}) {
  // The evidence is derived from the value, for example "Invoice line", so a test can tell from
  // the merged evidence which candidate won.
  Table entry{{"value", value}, {"source", source}, {"score", score}, {"evidence", std::string(value) + " line"}};
  // The key is left out unless a case gives it. Candidates without it are still ranked; only an
  // explicit false takes one out of the ranking.
  if (supported) entry.set("supported", *supported);
  return entry;
}

// The original already has a type and lacks a subject. The subject is therefore simply filled in,
// while the type is decided by ranking the candidates of both readings together.
TEST(MergeRecoveredDetails, FillsUnknownFieldsAndRanksTypes) {
  struct Case {
    const char* name;
    std::vector<Table> original_candidates;
    std::vector<Table> recovered_candidates;
    std::string expected_type;
    bool expected_conflict;
  };
  // The conflict depends on the gap between the best candidate and the best one with another
  // value. 0.5 against 0.42 leaves 0.08 and is clear, 0.5 against 0.43 leaves 0.07 and is a
  // conflict. "INVOICE" at 0.49 is close too, but it is the same value and so no rival.
  const Case cases[] = {
      {"a lead of 0.08 is no conflict", {candidate("Invoice", 0.5)}, {candidate("Statement", 0.42)}, "Invoice", false},
      {"a smaller lead is a conflict", {candidate("Invoice", 0.5)}, {candidate("Statement", 0.43)}, "Invoice", true},
      {"the recovered candidate leads", {candidate("Invoice", 0.5)}, {candidate("Statement", 0.9)}, "Statement",
       false},
      {"unsupported candidates are not ranked",
       {candidate("Invoice", 0.5)},
       {candidate("Statement", 0.9, "title", false)},
       "Invoice",
       false},
      {"the same value in other letters is no runner-up",
       {candidate("Invoice", 0.5)},
       {candidate("INVOICE", 0.49, "letterhead")},
       "Invoice",
       false},
  };
  for (const Case& c : cases) {
    DocumentDetails original;
    original.document_type = "Invoice";
    original.type_candidates = c.original_candidates;
    original.confidence = 0.4;
    DocumentDetails recovered;
    recovered.document_type = "Statement";
    recovered.subject = "Sam Citizen";
    recovered.name_evidence = "Name: Sam Citizen";
    recovered.type_candidates = c.recovered_candidates;
    recovered.confidence = 0.9;

    const DocumentDetails merged = merge_recovered_details(original, recovered);
    EXPECT_EQ(merged.document_type, c.expected_type) << c.name;
    EXPECT_EQ(merged.visible_document_type, c.expected_type) << c.name;
    // The evidence must move with the type. If Statement wins while the text of Invoice stays, the
    // later check of type against evidence would report a mismatch.
    EXPECT_EQ(merged.type_evidence, c.expected_type + " line") << c.name;
    EXPECT_EQ(merged.type_conflict, c.expected_conflict) << c.name;
    EXPECT_EQ(merged.subject, "Sam Citizen") << c.name;
    EXPECT_EQ(merged.name_evidence, "Name: Sam Citizen") << c.name;
    // The original has 0.4 and the recovered record 0.9, and the merged one takes the higher value
    // in each case, even where the original type stays.
    EXPECT_EQ(merged.confidence, 0.9) << c.name;
    // Both candidates are kept in each case, even the unsupported one. "INVOICE" stays beside
    // "Invoice" because it comes from another source.
    EXPECT_EQ(merged.type_candidates.size(), 2u) << c.name;
  }
}

// Covers the opposite start: the subject is known and must stay, while the type is missing and is
// taken over from the recovered record.
TEST(MergeRecoveredDetails, KnownValuesStayAndDuplicateCandidatesAreDropped) {
  DocumentDetails original;
  original.subject = "Jane Citizen";
  original.type_candidates = {candidate("Invoice", 0.5)};
  DocumentDetails recovered;
  recovered.subject = "Sam Citizen";
  recovered.document_type = "Invoice";
  recovered.visible_document_type = "INVOICE";
  recovered.type_resolution = "visible_candidate";
  recovered.type_conflict = true;
  // A candidate is a duplicate when value and source agree, with letter case and outer blanks
  // ignored. " invoice " from the title repeats the original's entry despite its other score,
  // while the one from the letterhead is new, so two of the three remain.
  recovered.type_candidates = {candidate(" invoice ", 0.7), candidate("Invoice", 0.7, "letterhead")};

  const DocumentDetails merged = merge_recovered_details(original, recovered);
  EXPECT_EQ(merged.subject, "Jane Citizen");
  // The original had no type: the recovered one is taken with its own resolution.
  EXPECT_EQ(merged.document_type, "Invoice");
  EXPECT_EQ(merged.visible_document_type, "INVOICE");
  EXPECT_EQ(merged.type_resolution, "visible_candidate");
  // All candidates here read as invoice, so a new ranking would find no rival. The flag is still
  // true because it comes over together with the recovered type.
  EXPECT_TRUE(merged.type_conflict);
  // Stops the test if an entry is lacking, since the next line reads the second one.
  ASSERT_EQ(merged.type_candidates.size(), 2u);
  EXPECT_EQ(merged.type_candidates[1].get("source").as_string(), "letterhead");
}

// The first argument is the local record, and its known values stay. The model fills what is
// unknown, here the date and the workflow type, and replaces a known type only when that type is
// in conflict.
TEST(MergeModelDetails, RulesAndLearningWin) {
  DocumentDetails local;
  local.subject = "Jane Citizen";
  local.name_evidence = "Patient: Jane Citizen";
  local.document_type = "Invoice";
  local.type_conflict = true;
  local.visible_document_type = "INVOICE";
  local.authoritative_fields = {"name"};
  local.learning_diagnostics = {Table{{"kind", "field_rule"}}};
  local.type_candidates = {candidate("Invoice", 0.5)};

  DocumentDetails model;
  model.subject = "J. Citizen";
  model.document_type = "Tax Invoice";
  model.document_date = "15-03-24";
  model.date_evidence = "15/03/2024";
  model.workflow_document_type = "Invoice workflow";
  model.authoritative_fields = {"type"};
  // The first entry equals the local one and the second is new. The merged list must hold each
  // once, so 1 + 2 entries become 2.
  model.learning_diagnostics = {Table{{"kind", "field_rule"}}, Table{{"kind", "type_alias"}}};
  model.raw_model_response = "{}";

  const DocumentDetails merged = merge_model_details(local, model);
  EXPECT_EQ(merged.subject, "Jane Citizen");
  EXPECT_EQ(merged.name_evidence, "Patient: Jane Citizen");
  // A conflicted local type gives way to the model's unconflicted one.
  EXPECT_EQ(merged.document_type, "Tax Invoice");
  EXPECT_EQ(merged.document_date, "15-03-24");
  // Only the resolved type is replaced. The wording seen on the page stays the local one, so
  // "INVOICE" stands beside "Tax Invoice".
  EXPECT_EQ(merged.visible_document_type, "INVOICE");
  EXPECT_EQ(merged.workflow_document_type, "Invoice workflow");
  // The two sets are joined, so a field that either side settled stays protected from the rules
  // for model values.
  EXPECT_EQ(merged.authoritative_fields, (Fields{"name", "type"}));
  EXPECT_EQ(merged.type_candidates.size(), 1u);
  EXPECT_EQ(merged.raw_model_response, "{}");
  ASSERT_EQ(merged.learning_diagnostics.size(), 2u);
  EXPECT_EQ(merged.learning_diagnostics[1].get("kind").as_string(), "type_alias");

  // With a conflict on both sides the model's type is no better than the local one, so the local
  // one stays.
  model.type_conflict = true;
  EXPECT_EQ(merge_model_details(local, model).document_type, "Invoice");
}

// --- The pipeline with fakes at the seams --------------------------------------------------

// Records every call at the seams; each stage's answer can be set.
struct FakeStages {
  // The order of the entries matters, as the tests compare the whole list. Calls to the rules are
  // not logged here but in rule_texts.
  Calls calls;
  // The default text settles date, name and type, so with it no step after the first is needed.
  std::string document_text = "name=Jane Citizen\ntype=Invoice\ndate=15-03-24";
  std::string recovery_text;   // appended by the recovery pages; empty: nothing new
  std::string targeted_text;   // appended by the general crop OCR
  std::string learned_text;    // appended by the learned-box OCR
  // Handed over through the OCR cache, apart from the returned text.
  std::vector<LearnedLayoutHit> learned_hits;
  std::optional<DocumentDetails> model_answer;  // none: the precomputed record comes back
  // The exact texts the rules were given, one entry per call, which shows whether they read the
  // whole text or only a new part.
  std::vector<std::string> rule_texts;

  // Starts from the default stages and replaces only those that read the document or ask the
  // model, so the others behave as usual. The lambdas hold the address of this object, so it must
  // be declared before the scoped object that installs them and must not be moved meanwhile.
  PipelineStages stages() {
    PipelineStages s = default_pipeline_stages();
    s.extract_document_text = [this](const stdfs::path&, DocumentOCRCache&) {
      calls.push_back("text");
      return document_text;
    };
    // Rules that read "key=value" lines (name=..., type=..., date=...); a "#"
    // starts a remark that only the evidence keeps.
    s.deterministic_document_details = [this](std::string_view text) {
      rule_texts.emplace_back(text);
      return testing::key_value_details(text);
    };
    s.enhance_text_with_targeted_field_ocr = [this](const stdfs::path&, const std::string& text, const Fields& fields,
                                                    const std::string& type, bool learned_only, bool include_learned,
                                                    DocumentOCRCache& cache) {
      // One stage does two jobs, told apart by its flags, so the log names the job first. A call
      // for boxes reads "learned boxes name type=Invoice"; a later one for crops reads "label
      // crops name type=Invoice without learned boxes".
      calls.push_back(std::string(learned_only ? "learned boxes " : "label crops ") + text::join({fields.begin(), fields.end()}, ",") +
                      " type=" + type + (include_learned ? "" : " without learned boxes"));
      if (learned_only) {
        // The cache is the only way the hits reach the pipeline, which later uses them to work out
        // which box gave a value.
        for (const LearnedLayoutHit& hit : learned_hits) cache.learned_layout_hits.push_back(hit);
        return learned_text.empty() ? text : text + "\n" + learned_text;
      }
      return targeted_text.empty() ? text : text + "\n" + targeted_text;
    };
    s.enhance_text_with_recovery_pages = [this](const stdfs::path&, const std::string& text, const Fields& fields,
                                                DocumentOCRCache&) {
      calls.push_back("recovery pages " + text::join({fields.begin(), fields.end()}, ","));
      return recovery_text.empty() ? text : text + "\n" + recovery_text;
    };
    s.extract_document_details_with_ollama = [this](const std::string&, const Fields& fields, const stdfs::path&,
                                                    const std::vector<std::string>&, const DocumentDetails& known) {
      calls.push_back("model " + text::join({fields.begin(), fields.end()}, ","));
      return model_answer ? *model_answer : known;
    };
    return s;
  }
};

// The fakes ignore the path they are given, so no file has to exist behind it.
const stdfs::path DOCUMENT = "/nonexistent/scan.pdf";

// The steps run from the first reading through learned boxes and recovery pages to the model and,
// last, label crops. Each step gets only the fields that are still open, and the run ends as soon
// as none is left, so the expected calls show both the order and the point where it stopped.
TEST(PrepareRenameDocument, StepsRunOnlyForUnresolvedFields) {
  struct Case {
    const char* name;
    std::string document_text;
    std::string recovery_text;
    std::optional<DocumentDetails> model_answer;
    Calls expected_calls;
    std::string expected_base_name;
    // The default asks for date, name and type. One case turns the date off, which takes it out of
    // the field lists and out of the name.
    FieldFlags flags = {};
  };
  DocumentDetails model_with_name;
  model_with_name.subject = "Sam Citizen";
  model_with_name.raw_model_response = R"({"person_subject": "Sam Citizen"})";
  // This reply is not empty but settles nothing, so the model counts as used. A case without a
  // model answer gets the known record back instead, with no reply in it.
  DocumentDetails model_without_answers;
  model_without_answers.raw_model_response = R"({"person_subject": "unknown"})";

  // The last step has the finest conditions. An open subject leads to label crops when there was
  // no reply, but an open type or date alone does not. When the model replied and nothing is
  // settled, the crops run if the date is still wanted and are skipped if it is turned off. A date
  // beside a print stamp has a value already, so it is looked for in learned boxes and no further.
  const Case cases[] = {
      {"everything found by rules", "name=Jane Citizen\ntype=Invoice\ndate=15-03-24", "", {}, {"text"},
       "15-03-24 - Jane Citizen - Invoice"},
      {"recovery pages find the subject",
       "type=Invoice\ndate=15-03-24",
       "name=Sam Citizen",
       {},
       {"text", "learned boxes name type=Invoice", "recovery pages name"},
       "15-03-24 - Sam Citizen - Invoice"},
      {"the model finds the subject",
       "type=Invoice\ndate=15-03-24",
       "",
       model_with_name,
       {"text", "learned boxes name type=Invoice", "recovery pages name", "model name"},
       "15-03-24 - Sam Citizen - Invoice"},
      {"still missing after the model: label crops",
       "type=Invoice\ndate=15-03-24",
       "",
       {},
       {"text", "learned boxes name type=Invoice", "recovery pages name", "model name",
        "label crops name type=Invoice without learned boxes"},
       "15-03-24 - unknown - Invoice"},
      {"only the type unresolved: no label crops",
       "name=Jane Citizen\ndate=15-03-24",
       "",
       {},
       {"text", "learned boxes type type=unknown", "recovery pages type", "model type"},
       "15-03-24 - Jane Citizen - Unknown"},
      {"only the date unresolved: no label crops",
       "name=Jane Citizen\ntype=Invoice",
       "",
       {},
       {"text", "learned boxes date type=Invoice", "recovery pages date", "model date"},
       "Jane Citizen - Invoice"},
      {"the model answered, nothing resolved, the date open: label crops",
       "date=unknown",
       "",
       model_without_answers,
       {"text", "learned boxes date,name,type type=unknown", "recovery pages date,name,type",
        "model date,name,type", "label crops date,name,type type=unknown without learned boxes"},
       "unknown - Unknown"},
      {"the model answered and nothing is resolved: no label crops",
       "Dear reader",
       "",
       model_without_answers,
       {"text", "learned boxes name,type type=unknown", "recovery pages name,type", "model name,type"},
       "unknown - Unknown",
       {.include_date = false}},
      {"a date read next to a print stamp is searched in learned boxes",
       "name=Jane Citizen\ntype=Invoice\ndate=15-03-24 # printed",
       "",
       {},
       {"text", "learned boxes date type=Invoice"},
       "15-03-24 - Jane Citizen - Invoice"},
  };
  for (const Case& c : cases) {
    FakeStages fake;
    fake.document_text = c.document_text;
    fake.recovery_text = c.recovery_text;
    fake.model_answer = c.model_answer;
    ScopedPipelineStages scoped(fake.stages());
    const RenamePlan plan = prepare_rename_document(DOCUMENT, RenameOptions{c.flags, std::nullopt});
    EXPECT_EQ(fake.calls, c.expected_calls) << c.name;
    // A missing date is left out of the name, whereas a missing subject stays as "unknown" and a
    // missing type as "Unknown".
    EXPECT_EQ(plan.base_name, c.expected_base_name) << c.name;
  }
}

TEST(PrepareRenameDocument, RecoveredTextIsReadByTheRulesAlone) {
  FakeStages fake;
  fake.document_text = "type=Invoice\ndate=15-03-24";
  fake.recovery_text = "name=Sam Citizen";
  ScopedPipelineStages scoped(fake.stages());
  const RenamePlan plan = prepare_rename_document(DOCUMENT);
  // On the second call the rules get only what recovery added, starting with the line break that
  // joins it to the old text. The evidence therefore quotes the recovered line, and the first page
  // is not judged twice.
  EXPECT_THAT(fake.rule_texts, ElementsAre("type=Invoice\ndate=15-03-24", "\nname=Sam Citizen"));
  EXPECT_EQ(plan.ocr_text, "type=Invoice\ndate=15-03-24\nname=Sam Citizen");
  EXPECT_EQ(plan.details.name_evidence, "name=Sam Citizen");
  // The baseline is the record from before the extra steps. Its subject is still unknown although
  // the final record has one, so the two must not share their data.
  ASSERT_TRUE(plan.baseline_details);
  EXPECT_EQ(plan.baseline_details->subject, UNKNOWN);
  EXPECT_FALSE(plan.needs_review());
}

TEST(PrepareRenameDocument, RulesReadAtMostSixteenThousandCharacters) {
  FakeStages fake;
  // The three fields take 45 characters, line breaks included, so the text is 20,045 characters
  // long with all values well inside the part that is read.
  fake.document_text = "name=Jane Citizen\ntype=Invoice\ndate=15-03-24\n" + std::string(20'000, 'x');
  ScopedPipelineStages scoped(fake.stages());
  const RenamePlan plan = prepare_rename_document(DOCUMENT);
  ASSERT_EQ(fake.rule_texts.size(), 1u);
  EXPECT_EQ(text::length(fake.rule_texts[0]), RULE_TEXT_MAX_CHARACTERS);
  // The limit applies only to what the rules read; the plan keeps the full text.
  EXPECT_EQ(plan.ocr_text, fake.document_text);
}

TEST(PrepareRenameDocument, ADocumentWithoutText) {
  FakeStages fake;
  // Text made of blanks and line breaks counts as no text.
  fake.document_text = "  \n ";
  {
    ScopedPipelineStages scoped(fake.stages());
    // The error is caught by hand so that its message can be compared, not only its type. FAIL
    // also leaves the test at once if nothing is thrown.
    try {
      prepare_rename_document(DOCUMENT);
      FAIL() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), NO_TEXT_ERROR);
    }
    // Recovery pages are the one further attempt and ask for all the fields. Learned boxes and the
    // model are not tried before the error.
    EXPECT_EQ(fake.calls, (Calls{"text", "recovery pages date,name,type"}));
  }
  // A quick run goes on: every field is missing, and nothing more is read.
  fake.calls.clear();
  // The braces above ended the first replacement, so this one starts from the restored stages. The
  // log was cleared as well, since both runs share one fake.
  ScopedPipelineStages scoped(fake.stages());
  const RenamePlan plan = prepare_review_document(DOCUMENT, {});
  EXPECT_EQ(fake.calls, Calls{"text"});
  EXPECT_EQ(json::dump(Value(plan.review_reasons)), R"({"date": "Missing", "name": "Missing", "type": "Missing"})");
  EXPECT_TRUE(plan.needs_review());
}

TEST(PrepareRenameDocument, EmptyTextRecoveredFromLaterPages) {
  FakeStages fake;
  fake.document_text = "";
  // The lambda is called on the spot: it takes the fake's stages, swaps one of them and hands over
  // the finished set before anything is installed.
  ScopedPipelineStages scoped([&] {
    PipelineStages s = fake.stages();
    s.enhance_text_with_recovery_pages = [](const stdfs::path&, const std::string& text, const Fields&,
                                            DocumentOCRCache&) {
      // The stage receives the empty text as it is, and its return value then serves as the whole
      // text, so a document with an empty first reading can still be named.
      EXPECT_EQ(text, "");
      return std::string("name=Jane Citizen\ntype=Invoice\ndate=15-03-24");
    };
    return s;
  }());
  EXPECT_EQ(prepare_rename_document(DOCUMENT).base_name, "15-03-24 - Jane Citizen - Invoice");
}

TEST(PrepareRenameDocument, LearnedNotRequiredFieldsAndCanonicalType) {
  FakeStages fake;
  fake.document_text = "type=  tax invoice \ndate=15-03-24";
  ScopedPipelineStages scoped([&] {
    PipelineStages s = fake.stages();
    // Fills only a required subject that is still unknown, so a value that was found is not
    // overwritten.
    s.apply_learned_not_required_fields = [](DocumentDetails details, const Fields& required) {
      if (required.count("name") && details.subject == UNKNOWN) details.subject = NOT_APPLICABLE;
      return details;
    };
    // The type comes from the text in small letters with stray blanks around it, and the file name
    // must show the canonical form.
    s.canonical_document_type = [](std::string_view type) {
      return text::strip(type) == "tax invoice" ? std::string("Tax Invoice") : std::string(type);
    };
    return s;
  }());
  const RenamePlan plan = prepare_rename_document(DOCUMENT);
  // "n/a" resolves the subject: nothing more is read, and it is left out of the name.
  EXPECT_EQ(fake.calls, Calls{"text"});
  EXPECT_EQ(plan.base_name, "15-03-24 - Tax Invoice");
  EXPECT_FALSE(plan.needs_review());
}

// Only the position, the width and the crop text vary, as the cases turn on these. The fixed
// values stay inside the page, with a lower edge at 0.1 + 0.05 = 0.15. The default crop text holds
// the subject that the learned-box OCR returns.
LearnedLayoutHit hit(double x, double width, const char* crop_text = "page 1 learned name near Patient: Sam Citizen") {
  return {.field = "name",
          .label = "Patient",
          .document_type = "Invoice",
          .page = 1,
          .x = x,
          .y = 0.1,
          .width = width,
          .height = 0.05,
          .support_score = 0.75,
          .crop_text = crop_text};
}

// A box is recorded only when it can be told that it gave the value: its crop must hold the value,
// it must lie on the page, and no second box may qualify as well.
TEST(PrepareRenameDocument, LearnedBoxThatGaveTheValueIsRecorded) {
  struct Case {
    const char* name;
    std::vector<LearnedLayoutHit> hits;
    size_t expected_events;
  };
  // Differences far below the recorded precision do not make two boxes: 0.2 and 0.2000000001 count
  // as one. A slight overshoot at the right edge passes as well: 0.5 + 0.5000005 = 1.0000005 is
  // accepted, 0.5 + 0.5000011 = 1.0000011 is not. With boxes at 0.2 and 0.4 both crops hold the
  // name, so neither can be credited.
  const Case cases[] = {
      {"one box", {hit(0.2, 0.3)}, 1},
      {"two crops of one box count once", {hit(0.2, 0.3), hit(0.2000000001, 0.3)}, 1},
      {"two different boxes teach nothing", {hit(0.2, 0.3), hit(0.4, 0.3)}, 0},
      {"right edge 1.0000005 is accepted", {hit(0.5, 0.5000005)}, 1},
      {"right edge 1.0000011 is not", {hit(0.5, 0.5000011)}, 0},
      {"a crop that does not hold the value", {hit(0.2, 0.3, "page 1 learned name near Patient: Jo Bloggs")}, 0},
  };
  for (const Case& c : cases) {
    FakeStages fake;
    fake.document_text = "type=Invoice\ndate=15-03-24";
    fake.learned_text = "name=Sam Citizen";
    fake.learned_hits = c.hits;
    ScopedPipelineStages scoped(fake.stages());
    const RenamePlan plan = prepare_rename_document(DOCUMENT);
    // The subject is found in every case. Doubt about the box affects only what is recorded, not
    // the value.
    EXPECT_EQ(plan.details.subject, "Sam Citizen") << c.name;
    ASSERT_EQ(plan.details.learning_diagnostics.size(), c.expected_events) << c.name;
    if (c.expected_events == 1) {
      const Table& event = plan.details.learning_diagnostics[0];
      // The exact comparison holds because 0.5 has an exact binary form and is passed on
      // unchanged. Coordinates are recorded as text with three decimals, so the width 0.5000005
      // appears as "0.500".
      const std::string expected_x = c.hits[0].x == 0.5 ? "0.500" : "0.200";
      const std::string expected_width = c.hits[0].x == 0.5 ? "0.500" : "0.300";
      EXPECT_EQ(json::dump(Value(event)),
                json::dump(Value(Table{{"kind", "layout_box"},
                                       {"field", "name"},
                                       {"strategy", "review_box"},
                                       {"value", "Sam Citizen"},
                                       {"evidence", "Patient"},
                                       {"source", ""},
                                       {"applied", true},
                                       {"score", 0.75},
                                       {"document_type", "Invoice"},
                                       {"page", "1"},
                                       {"x", expected_x},
                                       {"y", "0.100"},
                                       {"width", expected_width},
                                       {"height", "0.050"}})))
          << c.name;
    }
  }
}

TEST(LayoutHitMatchesResolvedValue, Attribution) {
  struct Case {
    const char* field;
    const char* value;
    const char* evidence;
    const char* crop;
    bool matches;
  };
  // Names match without regard to letter case, accented letters included, or to runs of blanks,
  // and dates match as dates, so 15 March 2024 fits 15-03-24. "---" has no letter or digit to
  // search for, so the evidence is looked up in its place. An unknown value fits no crop, even one
  // that contains that word.
  const Case cases[] = {
      {"name", "Sam Citizen", "", "page 1 learned name near Patient: SAM  CITIZEN", true},
      {"name", "Sam Citizen", "", "", false},
      {"name", "unknown", "", "unknown", false},
      {"name", "Sam Citizen", "", "Jo Bloggs", false},
      {"name", "---", "Patient Sam", "page 1: Patient Sam", true},
      {"date", "15-03-24", "", "page 1 learned date near Date: 15 March 2024", true},
      {"date", "15-03-24", "", "page 1 learned date near Date: 16 March 2024", false},
      {"name", "Zoë Müller", "", "Patient: ZOË MÜLLER", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_hit_matches_resolved_value(c.field, c.value, c.evidence, c.crop), c.matches) << c.crop;
  }
  // Hyphen and slash become blanks, runs of blanks shrink to one, the ends are trimmed and letters
  // are made small, so "A-1/b" turns into "a 1 b".
  EXPECT_EQ(normalized_layout_attribution_text("  A-1/b  ÉTÉ "), "a 1 b été");
}

// --- Commit on real files ---------------------------------------------------------------------

RenamePlan plan_for(const stdfs::path& document, std::string base_name, Table reasons = {}) {
  // Fills the plan by hand so that the commit is tested without the pipeline. Reasons decide
  // whether the result needs review, and by default there are none.
  RenamePlan plan;
  plan.pdf_path = document;
  plan.base_name = std::move(base_name);
  plan.review_reasons = std::move(reasons);
  plan.details.subject = "Jane Citizen";
  plan.ocr_text = "text";
  return plan;
}

TEST(CommitRenamePlan, RenamesWithoutReplacing) {
  testing::TempDir folder;
  testing::write_bytes(folder / "scan.pdf", "new");
  // The wanted name is taken, and the two files differ in content, so the later reads can show
  // that neither overwrote the other.
  testing::write_bytes(folder / "Invoice.pdf", "taken");
  Calls lines;
  report::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });

  // A dry run works out the same target and also reports the document as renamed, but the source
  // file must still be there afterwards.
  const RenameResult dry = commit_rename_plan(plan_for(folder / "scan.pdf", "Invoice"), true);
  EXPECT_TRUE(dry.renamed);
  EXPECT_EQ(dry.final_path, folder / "Invoice (1).pdf");
  EXPECT_TRUE(fs::lexists(folder / "scan.pdf"));

  const RenameResult result = commit_rename_plan(plan_for(folder / "scan.pdf", "Invoice"));
  EXPECT_TRUE(result.renamed);
  EXPECT_FALSE(result.needs_review);
  EXPECT_EQ(result.original_path, folder / "scan.pdf");
  EXPECT_EQ(result.final_path, folder / "Invoice (1).pdf");
  EXPECT_EQ(result.details.subject, "Jane Citizen");
  EXPECT_EQ(fs::read_file(folder / "Invoice (1).pdf"), "new");
  EXPECT_EQ(fs::read_file(folder / "Invoice.pdf"), "taken");
  EXPECT_FALSE(fs::lexists(folder / "scan.pdf"));

  // A document that already bears its name stays where it is.
  const RenameResult again = commit_rename_plan(plan_for(folder / "Invoice.pdf", "Invoice"));
  // The name is taken only by the document itself, so this must not count as a clash that leads to
  // a number in brackets.
  EXPECT_FALSE(again.renamed);
  EXPECT_EQ(again.final_path, folder / "Invoice.pdf");

  // The dry run prints the same line as the real one, and a document that keeps its name gets a
  // line too.
  EXPECT_THAT(lines, ElementsAre("scan.pdf -> Invoice (1).pdf", "scan.pdf -> Invoice (1).pdf",
                                 "Invoice.pdf -> Invoice.pdf"));
}

TEST(CommitRenamePlan, DebugReportsFollowTheMode) {
  struct Case {
    const char* mode;
    bool needs_review;
    bool written;
  };
  // "all" writes for each document, "failures" only when the plan needs review, and "off" not even
  // then.
  const Case cases[] = {{"all", false, true},       {"all", true, true},  {"failures", false, false},
                        {"failures", true, true},  {"off", true, false}};
  for (const Case& c : cases) {
    testing::TempDir folder;
    testing::write_bytes(folder / "scan.pdf", "x");
    std::vector<stdfs::path> reports;
    PipelineStages stages = default_pipeline_stages();
    // The lambda refers to the folder and the list of this round, which is why both are declared
    // before the stages are installed.
    stages.write_debug_report = [&](const RenamePlan&, const stdfs::path& original, const stdfs::path& final_path) {
      EXPECT_EQ(original, folder / "scan.pdf");
      reports.push_back(final_path);
    };
    ScopedPipelineStages scoped(stages);
    report::ScopedSink quiet([](std::string_view) {});
    const Table reasons = c.needs_review ? Table{{"date", "Missing"}} : Table{};
    // This is a dry run, so it also shows that reports are written when no file is moved, and that
    // they get the planned path.
    commit_rename_plan(plan_for(folder / "scan.pdf", "Invoice", reasons), true, c.mode);
    EXPECT_EQ(reports, c.written ? std::vector<stdfs::path>{folder / "Invoice.pdf"} : std::vector<stdfs::path>{})
        << c.mode << " " << c.needs_review;
  }
}

TEST(CommitRenamePlan, AFailedDebugReportIsPrintedAndTheRenameStillCounts) {
  testing::TempDir folder;
  testing::write_bytes(folder / "scan.pdf", "x");
  PipelineStages stages = default_pipeline_stages();
  stages.write_debug_report = [](const RenamePlan&, const stdfs::path&, const stdfs::path&) {
    // Stands for any failure while writing. The commit has to catch it, or the caller would lose
    // the result of a rename that did take place.
    throw std::runtime_error("disk full");
  };
  ScopedPipelineStages scoped(stages);
  Calls lines;
  report::ScopedSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const RenameResult result = commit_rename_plan(plan_for(folder / "scan.pdf", "Invoice"), false, "all");
  EXPECT_TRUE(result.renamed);
  EXPECT_EQ(result.final_path, folder / "Invoice.pdf");
  EXPECT_TRUE(fs::lexists(folder / "Invoice.pdf"));
  // The failure is printed before the line for the rename and names the file by its new name.
  EXPECT_THAT(lines, ElementsAre("Could not write the debug report for Invoice.pdf: disk full",
                                 "scan.pdf -> Invoice.pdf"));
}

// --- Default stages ------------------------------------------------------------------------------

TEST(DefaultStages, ABoxLearnedInReviewReadsTheFieldOnANewDocumentOfTheSameLayout) {
  // This test runs a real OCR program, so it stops here with a hint if the program has not been
  // built.
  ASSERT_TRUE(fs::is_regular_file(TALVESH_PERNEL_PATH)) << "build pernel first: " << TALVESH_PERNEL_PATH;
  testing::TempDir folder;
  WorkerSettings tools = testing::ocr_settings(TALVESH_PERNEL_PATH, 150);
  // The corrections are kept in the temporary folder, so the test neither reads nor changes a
  // user's own. The settings must be installed before the record is written and read.
  tools.CORRECTIONS_PATH = folder / "corrections.jsonl";
  ScopedSettings scoped_tools(tools);
  report::ScopedSink quiet([](std::string_view) {});
  // The reviewed invoice had its patient's name drawn at the right, halfway down.
  const PresetRef preset = active_preset();
  // The box spans 0.62 to 0.96 across and 0.56 to 0.60 down, as fractions of the page. The
  // reviewed subject is Amelia Stone and the new page shows Oliver Grant, so the name found below
  // can only come from reading the new page.
  write_correction_records(
      tools.CORRECTIONS_PATH,
      {LearningRecord{{"preset", preset.name},
                      {"preset_id", preset.id},
                      {"kind", "review"},
                      {"corrected", Table{{"document_type", "Invoice"}, {"subject", "Amelia Stone"}}},
                      {"learned_layouts", List{Table{{"field", "name"}, {"label", "Patient"}, {"page", 1},
                                                     {"x", 0.62}, {"y", 0.56}, {"width", 0.34}, {"height", 0.04}}}}}});
  // The page shows the name without a "Patient" label, so a search by label has nothing to go by
  // and only the learned box leads to the name.
  testing::make_image_pdf(folder / "new.pdf",
                          {testing::render_page({"INVOICE", testing::TextLine("Oliver Grant", 380, 500, 14)}, 150)});

  const PipelineStages stages = default_pipeline_stages();
  DocumentOCRCache cache;
  const std::string text =
      stages.enhance_text_with_targeted_field_ocr(folder / "new.pdf", "INVOICE", {"name"}, "Invoice", true, true, cache);
  // The pattern must match the whole text, so the old text stays in front and just one line
  // follows the heading. The support score is left open.
  EXPECT_THAT(text, ::testing::MatchesRegex("INVOICE\n\n===== TARGETED FIELD OCR =====\n\n"
                                            "page 1 learned name near Patient support=[0-9.]+: Oliver Grant"));
  ASSERT_EQ(cache.learned_layout_hits.size(), 1u);
  EXPECT_EQ(cache.learned_layout_hits[0].document_type, "Invoice");
  // A document of another type is not read through that box.
  DocumentOCRCache receipt;
  // File, field and learned record are the same as before and only the type argument differs.
  // Getting the text back unchanged also means that no empty heading is added. The fresh cache
  // keeps the earlier hit out of this call.
  EXPECT_EQ(stages.enhance_text_with_targeted_field_ocr(folder / "new.pdf", "INVOICE", {"name"}, "Receipt", true, true,
                                                        receipt),
            "INVOICE");
}

TEST(DefaultStages, AScanWhoseDateIsOnlyOnPageTwoGetsItFromTheRecoveryPage) {
  ASSERT_TRUE(fs::is_regular_file(TALVESH_PERNEL_PATH)) << "build pernel first: " << TALVESH_PERNEL_PATH;
  ScopedSettings scoped_tools(testing::ocr_settings(TALVESH_PERNEL_PATH, 150));
  report::ScopedSink quiet([](std::string_view) {});
  testing::TempDir folder;
  // The first page has a type and a subject but no date, which leaves the date open after the
  // first reading and makes the recovery step necessary.
  testing::make_image_pdf(folder / "scan.pdf",
                          {testing::render_page({"TAX INVOICE", "Patient: Jane Citizen"}, 150),
                           testing::render_page({"Payment terms", "Invoice date: 12/03/2024"}, 150)});
  ScopedPipelineStages scoped(default_pipeline_stages());
  const RenamePlan plan = prepare_rename_document(folder / "scan.pdf");
  EXPECT_EQ(plan.details.document_date, "12-03-24");
  // The headings tell which step and which page a passage came from, and they remain in the text
  // that the plan keeps.
  EXPECT_THAT(plan.ocr_text, ::testing::HasSubstr("\n\n===== RECOVERY PAGE OCR =====\n\n===== LOCAL OCR (LAST PAGE) "
                                                  "=====\n\nPayment terms\nInvoice date: 12/03/2024"));
  // Only the date is checked, so the test makes no claim about reasons for the other fields.
  EXPECT_EQ(plan.review_reasons.find("date"), nullptr);
}

TEST(DefaultStages, DoTheLeastTheirStepAllows) {
  const PipelineStages stages = default_pipeline_stages();
  // Outer blanks and the closing full stop are dropped. A type that is merely generic becomes
  // unknown, so later steps treat it as still open.
  EXPECT_EQ(stages.canonical_document_type("  Tax Invoice. "), "Tax Invoice");
  EXPECT_EQ(stages.canonical_document_type("Scanned document"), UNKNOWN);
  EXPECT_TRUE(stages.document_type_is_generic(" pdf "));
  EXPECT_FALSE(stages.document_type_is_generic("Invoice"));

  DocumentDetails local = clear_details();
  local.learning_diagnostics = {Table{{"kind", "field_rule"}}};
  // With the default model stage the merge must leave the local record as it was: the one
  // diagnostic is not doubled, and the model does not count as used.
  const DocumentDetails merged =
      merge_model_details(local, stages.extract_document_details_with_ollama("text", {"name"}, DOCUMENT, {}, local));
  EXPECT_EQ(merged.subject, local.subject);
  EXPECT_EQ(merged.learning_diagnostics.size(), 1u);
  EXPECT_FALSE(model_extraction_was_used(merged));

  BatchSummary summary;
  // With an empty summary there is nothing to ask about, so the call returns at once with 0.
  EXPECT_EQ(stages.review_unknowns(summary, false, {}), 0);
  // Problems are numbered from 1, each on a line of its own.
  EXPECT_THAT(stages.format_dependency_report({"pdfinfo/Poppler is missing at pdfinfo"}),
              ::testing::HasSubstr("\n1. pdfinfo/Poppler is missing at pdfinfo\n"));
}

TEST(DefaultStages, TheReleaseCheckFollowsTheBundlesChannelFile) {
  // Created once, before either channel file exists, so the check has to read the file on each
  // call and must not remember an earlier answer.
  const PipelineStages stages = default_pipeline_stages();
  // The line break at the end belongs to the file's content and must not spoil the comparison.
  for (const auto& [channel, enabled] : std::vector<std::pair<std::string, bool>>{{"linux\n", false}, {"direct\n", true}}) {
    testing::TempDir resources;
    testing::write_bytes(resources / "distribution-channel.txt", channel);
    // Copies the current settings so that only the folder holding the channel file differs.
    WorkerSettings replaced = settings();
    replaced.PROJECT_DIR = resources.path();
    ScopedSettings scoped(replaced);
    EXPECT_EQ(stages.github_update_checks_enabled(), enabled) << channel;
  }
}

}  // namespace
}  // namespace velmar
