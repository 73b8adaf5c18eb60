#include "velmar/learning/learned_rules.h"

#include <gtest/gtest.h>

#include <iostream>

#include "testing/fixtures.h"
#include "testing/worker_program.h"
#include "testing/worker_fixtures.h"
#include "velmar/document/document_text.h"
#include "velmar/foundation/config.h"
#include "velmar/rules/extraction_names.h"
#include "velmar/support/fs.h"

namespace velmar {
namespace {

using testing::TempDir;

const PresetRef GENERAL{"General documents", "builtin-general"};

LearningRecord record_of(std::string type, Table extra = {}) {
  LearningRecord record{{"preset", "General documents"},
                        {"preset_id", "builtin-general"},
                        {"corrected", Table{{"document_type", std::move(type)}}}};
  for (const auto& [key, value] : extra) record.set(key, value);
  return record;
}

LearningIndex index_of(LearningRecords records, const PresetRef& preset = GENERAL) {
  return build_learning_index(std::make_shared<const LearningRecords>(std::move(records)), preset);
}

int count_in(const SignatureCounts& counts, const Table& signature) {
  auto it = counts.find(learning_signature_key(signature));
  return it == counts.end() ? 0 : it->second;
}

Table box(double height, std::string field = "amount", int page = 1) {
  return Table{{"field", std::move(field)}, {"page", page}, {"x", 0.0}, {"y", 0.0}, {"width", 0.5}, {"height", height}};
}

TEST(LearningIndex, PositiveEntriesCountOncePerRecordNegativeEachTime) {
  const Table signature = make_signature(
      {{"kind", "type_alias"}, {"field", "type"}, {"strategy", "alias"}, {"source", "Bill"}, {"value", "Invoice"}});
  const Value entry = Table{{"signature", signature}, {"field", "type"}};
  const LearningIndex index = index_of({
      record_of("Invoice", {{"positive_learning", List{entry, entry}}, {"negative_learning", List{entry, signature}}}),
      record_of("Invoice", {{"positive_learning", List{signature}}}),  // an older bare signature
  });
  EXPECT_EQ(count_in(index.alias_positive_counts, signature), 2);
  EXPECT_EQ(count_in(index.profile_positive_counts, signature), 2);  // every positive map starts from confirmations
  EXPECT_EQ(count_in(index.negative_counts, signature), 2);
}

TEST(LearningIndex, CropBoxesSupportEachOtherFromOverlapOf072) {
  struct Case {
    const char* name;
    double other_height;
    int support;
  };
  for (const Case& c : {Case{"IoU 0.72", 0.36, 2}, Case{"IoU 0.71", 0.355, 1}}) {
    const LearningIndex index = index_of({
        record_of("Invoice", {{"learned_layouts", List{box(0.5), box(0.5)}}}),  // two boxes of one record count once
        record_of("INVOICE", {{"learned_layouts", List{box(c.other_height)}}}),
        record_of("Receipt", {{"learned_layouts", List{box(0.5)}}}),             // another type
        record_of("Invoice", {{"learned_layouts", List{box(0.5, "amount", 2)}}}),  // another page
        record_of("unknown", {{"learned_layouts", List{box(0.5)}}}),             // no type: not a candidate
        record_of("Invoice", {{"learned_layouts", List{Table{{"field", "amount"}, {"page", "one"}}}}}),
    });
    EXPECT_EQ(count_in(index.layout_positive_counts, layout_box_signature("Invoice", "amount", 1, 0, 0, 0.5, 0.5)),
              c.support)
        << c.name;
    EXPECT_EQ(count_in(index.layout_positive_counts,
                       layout_box_signature("INVOICE", "amount", 1, 0, 0, 0.5, c.other_height)),
              c.support)
        << c.name;
  }
}

TEST(LearningIndex, NearbyRejectionsCountRecords) {
  const Table rejected = layout_box_signature("Invoice", "amount", 1, 0, 0, 0.5, 0.36);
  const Value entry = Table{{"signature", rejected}, {"field", "amount"}};
  const LearningIndex index = index_of({record_of("Invoice", {{"negative_learning", List{entry, entry}}}),
                                        record_of("Invoice", {{"negative_learning", List{entry}}}),
                                        record_of("Invoice")});
  EXPECT_EQ(layout_nearby_rejections(index, "invoice", "amount", "1", {0, 0, 0.5, 0.5}), 2);
  EXPECT_EQ(layout_nearby_rejections(index, "invoice", "amount", "1", {0, 0, 0.5, 0.2}), 0);
  EXPECT_EQ(layout_nearby_rejections(index, "invoice", "amount", "2", {0, 0, 0.5, 0.5}), 0);
}

TEST(LearningIndex, CountsNotApplicableFieldsAndProfileFamilies) {
  const Table profile{{"document_type", "Invoice"}, {"strategy", "layout_text_profile"}, {"tokens", List{"acme"}}};
  const LearningIndex index = index_of({
      record_of("Invoice", {{"not_required_fields", List{"amount", "date", "nonsense"}},
                            {"learned_profiles", List{profile, profile}}}),
      record_of("invoice", {{"not_required_fields", List{" amount "}}, {"learned_profiles", List{profile}}}),
      record_of("unknown", {{"not_required_fields", List{"amount"}}}),
  });
  EXPECT_EQ(count_in(index.not_required_positive_counts,
                     make_signature({{"kind", "not_required_field"}, {"field", "amount"}, {"strategy", "document_type"},
                                     {"evidence", "Invoice"}})),
            2);
  EXPECT_EQ(count_in(index.not_required_positive_counts,
                     make_signature({{"kind", "not_required_field"}, {"field", "date"}, {"strategy", "document_type"},
                                     {"evidence", "Invoice"}})),
            0);
  EXPECT_EQ(index.profile_family_positive_counts.at(profile_family_key("invoice", "fixed", "layout_text_profile")), 2);
  EXPECT_EQ(count_in(index.profile_positive_counts,
                     make_signature({{"kind", "document_profile"}, {"field", "type"}, {"strategy", "layout_text_profile"},
                                     {"value", "Invoice"}, {"source", document_profile_identity(profile)}})),
            3);
}

TEST(LearningIndex, RecordsOfTheFormatAndCanonicalTypes) {
  const LearningIndex index = index_of({
      record_of("Tax Invoice", {{"preset_id", ""}, {"preset", "general  documents"}}),
      record_of("TAX INVOICE"),
      record_of("Receipt", {{"preset_id", "builtin-finance"}}),
      record_of("Rates Notice", {{"learned_aliases", List{Table{{"field", "type"}, {"source", "Rates"}, {"target", "Council Rates"}}}}}),
  });
  ASSERT_EQ(index.records.size(), 3u);
  EXPECT_EQ(index.canonical_types.at("tax invoice"), "Tax Invoice");  // the oldest spelling wins
  EXPECT_EQ(index.canonical_types.at("council rates"), "Council Rates");
  EXPECT_EQ(index.canonical_types.count("receipt"), 0u);
  EXPECT_EQ(canonical_document_type("  tax invoice ", index), "Tax Invoice");
  EXPECT_EQ(canonical_document_type(" N/A ", index), "n/a");
  EXPECT_EQ(canonical_document_type("Document", index), "unknown");
}

TEST(LearningIndex, NameWithoutAsciiNeverMatchesTheLegacyFormat) {
  const PresetRef cyrillic{"Документы", ""};
  const LearningIndex index = index_of({record_of("Invoice", {{"preset_id", ""}, {"preset", ""}}),
                                        record_of("Invoice", {{"preset_id", ""}, {"preset", "Другое"}}),
                                        record_of("Invoice", {{"preset_id", ""}, {"preset", "документы"}})},
                                       cyrillic);
  ASSERT_EQ(index.records.size(), 1u);
  EXPECT_EQ(index.records[0]->get("preset"), Value("документы"));
  // The store's own test agrees on each record.
  for (const LearningRecord& record : *index.store)
    EXPECT_EQ(record_in_learning_format(record, cyrillic), record_matches_active_preset(record, cyrillic));
}

TEST(LearningIndex, CacheFollowsTheFileAndTheFormat) {
  TempDir dir;
  const stdfs::path store = dir / "corrections.jsonl";
  WorkerSettings config;
  config.CORRECTIONS_PATH = store;
  ScopedSettings scoped(config);
  correction_store_transaction(store, [](LearningRecords& all) { all.push_back(record_of("Invoice")); });
  auto first = get_learning_index(store, GENERAL);
  EXPECT_EQ(get_learning_index(store, GENERAL), first);  // served from the cache
  EXPECT_EQ(first->records.size(), 1u);
  EXPECT_TRUE(get_learning_index(store, PresetRef{"Finance", "builtin-finance"})->records.empty());
  correction_store_transaction(store, [](LearningRecords& all) { all.push_back(record_of("Receipt")); });
  EXPECT_EQ(get_learning_index(store, GENERAL)->records.size(), 2u);
  EXPECT_TRUE(get_learning_index(dir / "missing.jsonl", GENERAL)->records.empty());
}

// --- Usable field rules ---------------------------------------------------------------

Table rule(std::string field, std::string label, std::string strategy = "same_line_after_label") {
  return Table{{"field", std::move(field)}, {"label", label}, {"label_key", normalized_label(label)},
               {"strategy", std::move(strategy)}};
}

TEST(UsableRules, ModelRuleNeedsTwoDocumentsAndRejectionsDrop) {
  const LearningRecord model_record = record_of("Invoice", {{"source", "model"}, {"learned_fields", List{rule("sender", "From")}}});
  EXPECT_TRUE(index_of({model_record}).rules.empty());
  const LearningIndex twice = index_of({model_record, model_record});
  ASSERT_EQ(twice.rules.size(), 1u);
  EXPECT_EQ(twice.rules[0].source, "model");
  EXPECT_EQ(twice.rules[0].positive_count, 2);

  const Table signature = make_signature({{"kind", "field_rule"}, {"field", "sender"}, {"strategy", "same_line_after_label"},
                                          {"source", "From"}, {"document_type", "Invoice"}});
  const LearningIndex rejected = index_of(
      {record_of("Invoice", {{"learned_fields", List{rule("sender", "From")}}}),
       record_of("Invoice", {{"negative_learning", List{Table{{"signature", signature}, {"field", "sender"}}}}})});
  EXPECT_TRUE(rejected.rules.empty());
}

TEST(UsableRules, BestFirstNewestWinsAmongEquals) {
  const LearningIndex index = index_of({
      record_of("Invoice", {{"learned_fields", List{rule("sender", "From"), rule("amount", "Total")}}}),
      record_of("Invoice", {{"learned_fields", List{rule("sender", "From")}}}),
      record_of("Invoice", {{"learned_fields", List{rule("reference", "Invoice no"), Value("junk"), rule("nonsense", "X")}}}),
  });
  ASSERT_EQ(index.rules.size(), 3u);
  EXPECT_EQ(index.rules[0].rule.get("field"), Value("sender"));  // two examples
  EXPECT_EQ(index.rules[0].positive_count, 2);
  EXPECT_NEAR(index.rules[0].confidence, 2.0 / 3.0, 1e-12);
  EXPECT_EQ(index.rules[1].rule.get("field"), Value("reference"));  // newest of the single ones
  EXPECT_EQ(index.rules[2].rule.get("field"), Value("amount"));
  EXPECT_EQ(index.rules[2].document_type_scope, "Invoice");
}


// --- Through the built worker ---------------------------------------------------------------

namespace worker_run {

const char* const CONFIG =
    "[renamer]\nhealth_check = false\nupdate_check = false\n"
    "[output]\npreset = \"General documents\"\npreset_id = \"builtin-general\"\n";

testing::PageLines invoice(const std::string& date, const std::string& party, const std::string& total) {
  return {"ACME PLUMBING",
          "TAX INVOICE",
          "Invoice date: " + date,
          "Bill party: " + party,
          "Job site: 14 Harbour Road",
          "Description of plumbing works completed this week",
          "Labour and materials for bathroom renovation",
          "Total due " + total};
}

const testing::PageLines RATES = {"CITY COUNCIL",          "RATES NOTICE",
                                  "Notice date: 02/04/2025", "Bill party: Pat Doe",
                                  "Property: 12 Main Street", "Annual general rates and waste charges"};

}  // namespace worker_run

TEST(LearningThroughTheWorker, ReviewedAndSimilarDocumentsUseWhatWasLearned) {
  using namespace worker_run;
  testing::WorkerProgram baseline(MARLOX_CLI_PATH, CONFIG);
  testing::WorkerProgram learned(MARLOX_CLI_PATH, CONFIG);
  for (const testing::WorkerProgram* worker : {&baseline, &learned}) {
    testing::make_text_pdf(*worker / "a.pdf", {invoice("03/02/2025", "Jordan Smith", "$1,204.50")});
    testing::make_text_pdf(*worker / "b.pdf", {invoice("17/06/2025", "Casey Lee", "$88.00")});
    testing::make_text_pdf(*worker / "c.pdf", {RATES});
  }
  const process::RunResult before = baseline.run({"a.pdf", "b.pdf", "c.pdf"});
  ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
  const std::map<std::string, std::string> unlearned = testing::renames_in(before.out);
  ASSERT_EQ(unlearned.count("a.pdf"), 0u) << before.out;  // without learning both invoices need review
  ASSERT_EQ(unlearned.count("b.pdf"), 0u) << before.out;

  // The review of a.pdf, saved the way the review driver saves it.
  const stdfs::path store = learned.config_path().parent_path() / "corrections.jsonl";
  {
    WorkerSettings config = testing::poppler_settings();
    config.CORRECTIONS_PATH = store;
    ScopedSettings scoped(config);
    const std::string text = extract_document_text(learned / "a.pdf");
    const DocumentDetails detected = deterministic_document_details(text);
    DocumentDetails corrected = detected;
    corrected.subject = "Jordan Smith";
    corrected.document_type = "Tax Invoice";
    corrected.document_date = "03-02-25";
    CorrectionSave save;
    save.original_path = save.reviewed_path = save.corrected_path = learned / "a.pdf";
    save.ocr_text = text;
    save.detected = detected;
    save.corrected = corrected;
    save.learned_fields = learned_field_evidence(text, detected, corrected);
    ProfileReview review;
    review.allow_confirmation = true;
    save.learned_profiles = document_profiles_from_review(text, detected, corrected, review);
    save.path = store;
    save.preset = PresetRef{"General documents", "builtin-general"};
    save_correction(save);
    ASSERT_FALSE(save.learned_fields->empty());
  }
  // Damaged lines around it must not stop the batch.
  {
    std::string damaged = fs::read_file(store);
    damaged += "{\"preset\": \"bad \xff utf-8\"}\n";
    damaged += "{\"pad\": \"" + std::string(50 * 1024 * 1024, 'x') + "\"}\n";
    damaged += "{\"preset\": \"General documents\", \"trunc";
    testing::write_bytes(store, damaged);
  }

  const process::RunResult after = learned.run({"a.pdf", "b.pdf", "c.pdf"});
  ASSERT_EQ(after.exit_code, 0) << after.out << after.err;
  const std::map<std::string, std::string> renamed = testing::renames_in(after.out);
  EXPECT_EQ(renamed.at("a.pdf"), "03-02-25 - Jordan Smith - Tax Invoice.pdf") << after.out;
  // The same layout with other values: the name from the learned rule, the
  // type in the spelling first learned for it.
  EXPECT_EQ(renamed.at("b.pdf"), "17-06-25 - Casey Lee - Tax Invoice.pdf") << after.out;
  // Another layout keeps what the rules found, although it has the same label.
  EXPECT_EQ(renamed.at("c.pdf"), unlearned.at("c.pdf")) << after.out;
}
}  // namespace
}  // namespace velmar
