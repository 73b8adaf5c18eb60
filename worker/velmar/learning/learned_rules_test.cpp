/*
 * Checks how saved reviews turn into learned rules, document profiles, type aliases and crop
 * boxes, and how those change the details read from a later document. Records are either indexed
 * in memory, which tests the counting alone, or written to a corrections.jsonl in a temporary
 * folder that the apply functions then read by path. From there, results land in a
 * DocumentDetails, whose values, evidence, diagnostics and reply text the tests compare. Records
 * must carry the preset that the lookup asks for, and their order in the store stands for their
 * age, oldest first. One test goes further and runs the built worker on generated PDFs before and
 * after a review is saved.
 */
#include "velmar/learning/learned_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fixtures.h"
#include "testing/worker_program.h"
#include "testing/worker_fixtures.h"
#include "velmar/document/document_text.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/rules/extraction_names.h"
#include "velmar/support/fs.h"

namespace velmar {
namespace {

using testing::TempDir;

// The name and id are the same ones that record_of writes and that the worker's CONFIG selects. If
// one of them changes alone, its records fall outside the format and the lookups come back empty.
const PresetRef GENERAL{"General documents", "builtin-general"};

// Builds the smallest record that belongs to GENERAL and has a corrected type. The type matters to
// nearly everything learned: a record typed "unknown" teaches rules without a type scope, and its
// crop boxes and not-applicable fields are not counted.
LearningRecord record_of(std::string type, Table extra = {}) {
  LearningRecord record{{"preset", "General documents"},
                        {"preset_id", "builtin-general"},
                        {"corrected", Table{{"document_type", std::move(type)}}}};
  // Runs after the defaults are in place, so an extra key replaces a default. Tests rely on this
  // to blank preset_id or to move a record to another preset.
  for (const auto& [key, value] : extra) record.set(key, value);
  return record;
}

// Builds an index straight from memory, with no file, settings or cache involved. The records go
// in behind a shared pointer, and the index gives them back through index.store.
LearningIndex index_of(LearningRecords records, const PresetRef& preset = GENERAL) {
  return build_learning_index(std::make_shared<const LearningRecords>(std::move(records)), preset);
}

// Looks up by the signature's key and reads a missing key as 0, so a test can expect "not counted"
// without first checking that the key exists.
int count_in(const SignatureCounts& counts, const Table& signature) {
  auto it = counts.find(learning_signature_key(signature));
  return it == counts.end() ? 0 : it->second;
}

// The corner and the width are fixed, so the overlap (intersection over union) of two such boxes
// on one page is just the smaller height divided by the larger: 0.36 against 0.5 gives 0.72.
Table box(double height, std::string field = "amount", int page = 1) {
  return Table{{"field", std::move(field)}, {"page", page}, {"x", 0.0}, {"y", 0.0}, {"width", 0.5}, {"height", height}};
}

// Pins the asymmetry between the two kinds of count. The first record confirms the signature twice
// but adds 1, and the second adds 1, which makes 2. The two rejections in the first record add 2
// by themselves.
TEST(LearningIndex, PositiveEntriesCountOncePerRecordNegativeEachTime) {
  const Table signature = make_signature(
      {{"kind", "type_alias"}, {"field", "type"}, {"strategy", "alias"}, {"source", "Bill"}, {"value", "Invoice"}});
  const Value entry = Table{{"signature", signature}, {"field", "type"}};
  // Entries come in two shapes, a table wrapping the signature or the bare signature itself, and
  // both must reach the same key.
  const LearningIndex index = index_of({
      record_of("Invoice", {{"positive_learning", List{entry, entry}}, {"negative_learning", List{entry, signature}}}),
      record_of("Invoice", {{"positive_learning", List{signature}}}),  // an older bare signature
  });
  EXPECT_EQ(count_in(index.alias_positive_counts, signature), 2);
  EXPECT_EQ(count_in(index.profile_positive_counts, signature), 2);  // every positive map starts from confirmations
  EXPECT_EQ(count_in(index.negative_counts, signature), 2);
}

// Boxes of different records back each other when they share type, field and page and overlap by
// at least 0.72. Here 0.36 / 0.5 = 0.72 lifts the support to 2, while 0.355 / 0.5 = 0.71 leaves
// each box with only its own record.
TEST(LearningIndex, CropBoxesSupportEachOtherFromOverlapOf072) {
  struct Case {
    const char* name;
    double other_height;
    int support;
  };
  for (const Case& c : {Case{"IoU 0.72", 0.36, 2}, Case{"IoU 0.71", 0.355, 1}}) {
    // The first two records form the pair under test. The others each differ in one respect that
    // must keep them out of the count, and the last one has a page that is not a number and no
    // coordinates at all.
    const LearningIndex index = index_of({
        record_of("Invoice", {{"learned_layouts", List{box(0.5), box(0.5)}}}),  // two boxes of one record count once
        record_of("INVOICE", {{"learned_layouts", List{box(c.other_height)}}}),
        record_of("Receipt", {{"learned_layouts", List{box(0.5)}}}),             // another type
        record_of("Invoice", {{"learned_layouts", List{box(0.5, "amount", 2)}}}),  // another page
        record_of("unknown", {{"learned_layouts", List{box(0.5)}}}),             // no type: not a candidate
        record_of("Invoice", {{"learned_layouts", List{Table{{"field", "amount"}, {"page", "one"}}}}}),
    });
    // The expected count is the number of supporting records, not of boxes, so the doubled box of
    // the first record does not raise it.
    EXPECT_EQ(count_in(index.layout_positive_counts, layout_box_signature("Invoice", "amount", 1, 0, 0, 0.5, 0.5)),
              c.support)
        << c.name;
    // Support is mutual: seen from the smaller box the count is the same. The two types differ
    // only in case, which does not separate them.
    EXPECT_EQ(count_in(index.layout_positive_counts,
                       layout_box_signature("INVOICE", "amount", 1, 0, 0, 0.5, c.other_height)),
              c.support)
        << c.name;
  }
}

// A rejected box also speaks against boxes close to it, and the answer counts records: the first
// record holds the same rejection twice, the second once, which makes 2.
TEST(LearningIndex, NearbyRejectionsCountRecords) {
  const Table rejected = layout_box_signature("Invoice", "amount", 1, 0, 0, 0.5, 0.36);
  const Value entry = Table{{"signature", rejected}, {"field", "amount"}};
  const LearningIndex index = index_of({record_of("Invoice", {{"negative_learning", List{entry, entry}}}),
                                        record_of("Invoice", {{"negative_learning", List{entry}}}),
                                        record_of("Invoice")});
  // The queried box is 0.5 high and the rejected one 0.36, so they overlap by 0.72 and count as
  // near. Type is given in lower case and page as text, and both still match.
  EXPECT_EQ(layout_nearby_rejections(index, "invoice", "amount", "1", {0, 0, 0.5, 0.5}), 2);
  // A height of 0.2 against 0.36 overlaps by only about 0.56, so the rejection does not reach this
  // box.
  EXPECT_EQ(layout_nearby_rejections(index, "invoice", "amount", "1", {0, 0, 0.5, 0.2}), 0);
  // The box is the same as in the first query, but a rejection on page 1 says nothing about page
  // 2.
  EXPECT_EQ(layout_nearby_rejections(index, "invoice", "amount", "2", {0, 0, 0.5, 0.5}), 0);
}

// Covers two ways of counting the same profiles. By family a record counts once, giving 2, while
// the count for the exact profile adds every stored entry, 2 + 1 = 3.
TEST(LearningIndex, CountsNotApplicableFieldsAndProfileFamilies) {
  // No type_policy is set here, and the family key looked up below uses "fixed", so a profile
  // without a policy counts as a fixed one.
  const Table profile{{"document_type", "Invoice"}, {"strategy", "layout_text_profile"}, {"tokens", List{"acme"}}};
  const LearningIndex index = index_of({
      record_of("Invoice", {{"not_required_fields", List{"amount", "date", "nonsense"}},
                            {"learned_profiles", List{profile, profile}}}),
      record_of("invoice", {{"not_required_fields", List{" amount "}}, {"learned_profiles", List{profile}}}),
      record_of("unknown", {{"not_required_fields", List{"amount"}}}),
  });
  // Both "amount" and " amount " count for the type Invoice in either spelling, which gives 2. The
  // record typed "unknown" adds nothing, as there is no type to attach the field to.
  EXPECT_EQ(count_in(index.not_required_positive_counts,
                     make_signature({{"kind", "not_required_field"}, {"field", "amount"}, {"strategy", "document_type"},
                                     {"evidence", "Invoice"}})),
            2);
  // A date marked as not required is dropped at indexing, so no number of reviews can teach that a
  // type has no date.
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

// The first record has no id and is matched by name, ignoring case and repeated spaces. The
// Receipt record has the right name but another id, and the id decides, so three of the four
// records belong to the format.
TEST(LearningIndex, RecordsOfTheFormatAndCanonicalTypes) {
  const LearningIndex index = index_of({
      record_of("Tax Invoice", {{"preset_id", ""}, {"preset", "general  documents"}}),
      record_of("TAX INVOICE"),
      record_of("Receipt", {{"preset_id", "builtin-finance"}}),
      record_of("Rates Notice", {{"learned_aliases", List{Table{{"field", "type"}, {"source", "Rates"}, {"target", "Council Rates"}}}}}),
  });
  ASSERT_EQ(index.records.size(), 3u);
  EXPECT_EQ(index.canonical_types.at("tax invoice"), "Tax Invoice");  // the oldest spelling wins
  // The target of a type alias becomes a canonical type as well, even though no record was
  // corrected to it.
  EXPECT_EQ(index.canonical_types.at("council rates"), "Council Rates");
  // Types seen only in another format's records must not leak into this one.
  EXPECT_EQ(index.canonical_types.count("receipt"), 0u);
  EXPECT_EQ(canonical_document_type("  tax invoice ", index), "Tax Invoice");
  // "n/a" passes through as a value of its own, whereas a generic type such as "Document" is
  // reduced to "unknown". Both are recognised in any case and with spaces around them.
  EXPECT_EQ(canonical_document_type(" N/A ", index), "n/a");
  EXPECT_EQ(canonical_document_type("Document", index), "unknown");
}

// With no id on either side the name alone decides. A comparison that kept only ASCII letters
// would reduce these names to nothing and make them equal to each other and to the empty name.
TEST(LearningIndex, NameWithoutAsciiNeverMatchesTheLegacyFormat) {
  const PresetRef cyrillic{"Документы", ""};
  // An empty name, a different name, and the same name in lower case. Only the last belongs to the
  // format, so case folding has to work beyond ASCII.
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

// The cached index may be handed out again only while both the file's content and the requested
// preset are unchanged. The steps run in order: fill, read twice, ask for another preset, append,
// read again.
TEST(LearningIndex, CacheFollowsTheFileAndTheFormat) {
  TempDir dir;
  const stdfs::path store = dir / "corrections.jsonl";
  WorkerSettings config;
  config.CORRECTIONS_PATH = store;
  ScopedSettings scoped(config);
  correction_store_transaction(store, [](LearningRecords& all) { all.push_back(record_of("Invoice")); });
  auto first = get_learning_index(store, GENERAL);
  // Compares the pointers, not the contents: an index rebuilt with equal records would fail here.
  EXPECT_EQ(get_learning_index(store, GENERAL), first);  // served from the cache
  EXPECT_EQ(first->records.size(), 1u);
  // The same file under another preset has to give its own index, so the path alone is not enough
  // to identify a cached entry.
  EXPECT_TRUE(get_learning_index(store, PresetRef{"Finance", "builtin-finance"})->records.empty());
  correction_store_transaction(store, [](LearningRecords& all) { all.push_back(record_of("Receipt")); });
  // The append comes right after the earlier reads, so a stale index would still show one record.
  EXPECT_EQ(get_learning_index(store, GENERAL)->records.size(), 2u);
  // A store that does not exist yet is the normal state before the first review and gives an empty
  // index, not an error.
  EXPECT_TRUE(get_learning_index(dir / "missing.jsonl", GENERAL)->records.empty());
}

// --- Usable field rules ---------------------------------------------------------------

Table rule(std::string field, std::string label, std::string strategy = "same_line_after_label") {
  // The label is stored as written and also in normalized form. Matching works on label_key, so a
  // rule built by hand must derive it with normalized_label, as is done here. The label is copied
  // because it is used twice.
  return Table{{"field", std::move(field)}, {"label", label}, {"label_key", normalized_label(label)},
               {"strategy", std::move(strategy)}};
}

// A rule from a record whose source is "model" becomes usable only when a second document repeats
// it, while a user's single review is enough. A rejection as numerous as the confirmations removes
// the rule again.
TEST(UsableRules, ModelRuleNeedsTwoDocumentsAndRejectionsDrop) {
  const LearningRecord model_record = record_of("Invoice", {{"source", "model"}, {"learned_fields", List{rule("sender", "From")}}});
  EXPECT_TRUE(index_of({model_record}).rules.empty());
  // Two identical records count as two documents, because counting goes by record and does not
  // compare their content.
  const LearningIndex twice = index_of({model_record, model_record});
  ASSERT_EQ(twice.rules.size(), 1u);
  EXPECT_EQ(twice.rules[0].source, "model");
  EXPECT_EQ(twice.rules[0].positive_count, 2);

  // The signature has to be built from the same five parts as the rule's own, label under "source"
  // included. If one part differs, the rejection lands on another key and the rule stays.
  const Table signature = make_signature({{"kind", "field_rule"}, {"field", "sender"}, {"strategy", "same_line_after_label"},
                                          {"source", "From"}, {"document_type", "Invoice"}});
  const LearningIndex rejected = index_of(
      {record_of("Invoice", {{"learned_fields", List{rule("sender", "From")}}}),
       record_of("Invoice", {{"negative_learning", List{Table{{"signature", signature}, {"field", "sender"}}}}})});
  EXPECT_TRUE(rejected.rules.empty());
}

// Rules are ordered by strength first and by age second. The sender rule appears in two records
// and leads; reference and amount have one example each, and reference comes from the newer
// record.
TEST(UsableRules, BestFirstNewestWinsAmongEquals) {
  const LearningIndex index = index_of({
      record_of("Invoice", {{"learned_fields", List{rule("sender", "From"), rule("amount", "Total")}}}),
      record_of("Invoice", {{"learned_fields", List{rule("sender", "From")}}}),
      record_of("Invoice", {{"learned_fields", List{rule("reference", "Invoice no"), Value("junk"), rule("nonsense", "X")}}}),
  });
  // An entry that is not a table and a rule for a field that does not exist are skipped without
  // losing the valid rule stored between them.
  ASSERT_EQ(index.rules.size(), 3u);
  EXPECT_EQ(index.rules[0].rule.get("field"), Value("sender"));  // two examples
  EXPECT_EQ(index.rules[0].positive_count, 2);
  // Two examples without a rejection give 2/3. A single example gives the score 0.5 in the event
  // checked further down, so both fit n / (n + 1).
  EXPECT_NEAR(index.rules[0].confidence, 2.0 / 3.0, 1e-12);
  EXPECT_EQ(index.rules[1].rule.get("field"), Value("reference"));  // newest of the single ones
  EXPECT_EQ(index.rules[2].rule.get("field"), Value("amount"));
  EXPECT_EQ(index.rules[2].document_type_scope, "Invoice");
}


// --- Through the built worker ---------------------------------------------------------------

namespace worker_run {

// Turns off the health and update checks so that a run depends only on its input files. The preset
// must be the one under which the review is saved later, or the worker would not see that review.
const char* const CONFIG =
    "[renamer]\nhealth_check = false\nupdate_check = false\n"
    "[output]\npreset = \"General documents\"\npreset_id = \"builtin-general\"\n";

// Only date, party and total vary. The remaining wording is the same in every invoice, and that
// shared wording is what lets a profile learned from one be recognised in the next.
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

// Carries the same "Bill party:" label as the invoices but otherwise different wording, to show
// that a shared label alone does not bring the invoices' learning to this document.
const testing::PageLines RATES = {"CITY COUNCIL",          "RATES NOTICE",
                                  "Notice date: 02/04/2025", "Bill party: Pat Doe",
                                  "Property: 12 Main Street", "Annual general rates and waste charges"};

}  // namespace worker_run

// Two workers get identical PDFs. The baseline shows what happens without learning, and the other
// receives one saved review of a.pdf before it runs. The difference must show in a.pdf and in the
// similar b.pdf, but not in c.pdf.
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
  // The output is attached to the check because a failing child process would otherwise leave
  // nothing but its exit code.
  ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
  const std::map<std::string, std::string> unlearned = testing::renames_in(before.out);
  ASSERT_EQ(unlearned.count("a.pdf"), 0u) << before.out;  // without learning both invoices need review
  ASSERT_EQ(unlearned.count("b.pdf"), 0u) << before.out;

  // The review of a.pdf, saved the way the review driver saves it.
  const stdfs::path store = learned.config_path().parent_path() / "corrections.jsonl";
  {
    // The block keeps these settings in place only while the review is prepared. The worker runs
    // as a separate process and finds the same store because it lies beside its own config file.
    WorkerSettings config = testing::poppler_settings();
    config.CORRECTIONS_PATH = store;
    ScopedSettings scoped(config);
    // Text and detected details come from the same PDF the worker will read, so the learned labels
    // and profile words are those that extraction really produces, not ones typed into the test.
    const std::string text = extract_document_text(learned / "a.pdf");
    const DocumentDetails detected = deterministic_document_details(text);
    // Starts from the detected details, so that only the three values set below count as
    // corrections and all other fields remain unchanged.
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
    // Without this a type that was already detected correctly would teach no profile, and b.pdf
    // would have nothing to match.
    review.allow_confirmation = true;
    save.learned_profiles = document_profiles_from_review(text, detected, corrected, review);
    save.path = store;
    save.preset = PresetRef{"General documents", "builtin-general"};
    save_correction(save);
    // Makes sure that a field rule was really learned. Otherwise a wrong name for b.pdf further
    // down would be hard to trace back to its cause.
    ASSERT_FALSE(save.learned_fields->empty());
  }
  // Damaged lines around it must not stop the batch.
  {
    // Three kinds of damage follow the valid record: a byte that is not valid UTF-8, a line of
    // more than 50 MiB, and a last line cut off without its newline. The record before them must
    // still be used.
    std::string damaged = fs::read_file(store);
    damaged += "{\"preset\": \"bad \xff utf-8\"}\n";
    damaged += "{\"pad\": \"" + std::string(50 * 1024 * 1024, 'x') + "\"}\n";
    damaged += "{\"preset\": \"General documents\", \"trunc";
    testing::write_bytes(store, damaged);
  }

  const process::RunResult after = learned.run({"a.pdf", "b.pdf", "c.pdf"});
  ASSERT_EQ(after.exit_code, 0) << after.out << after.err;
  const std::map<std::string, std::string> renamed = testing::renames_in(after.out);
  // Uses at(), so a file that was not renamed throws instead of comparing as an empty name. Note
  // that the date in the name is the corrected one in its dd-mm-yy form.
  EXPECT_EQ(renamed.at("a.pdf"), "03-02-25 - Jordan Smith - Tax Invoice.pdf") << after.out;
  // The same layout with other values: the name from the learned rule, the
  // type in the spelling first learned for it.
  EXPECT_EQ(renamed.at("b.pdf"), "17-06-25 - Casey Lee - Tax Invoice.pdf") << after.out;
  // Another layout keeps what the rules found, although it has the same label.
  EXPECT_EQ(renamed.at("c.pdf"), unlearned.at("c.pdf")) << after.out;
}

// --- Learning field rules ------------------------------------------------------------------

DocumentDetails with_values(std::initializer_list<std::pair<std::string_view, std::string>> values) {
  DocumentDetails details;
  // Writes through the pointer that field_value_ref returns for a field name such as "type" or
  // "name", which lets the case tables use rule field names instead of struct members. The name
  // must be a field it knows.
  for (const auto& [field, value] : values) *field_value_ref(details, field) = value;
  return details;
}

// Flattens each rule to one line such as "sender|same_line_after_label|From|from", so that a
// failed comparison shows the whole rule. Context tokens and phrases are left out and have their
// own test.
std::vector<std::string> rule_summaries(const List& rules) {
  std::vector<std::string> out;
  for (const Value& rule : rules) {
    const Table& t = rule.as_table();
    std::string summary = stored_text(t.get("field")) + "|" + stored_text(t.get("strategy")) + "|" +
                          stored_text(t.get("label")) + "|" + stored_text(t.get("label_key"));
    // Only rules over several lines have a span, so the fifth part is missing for the others. The
    // two-line title ends in "|2".
    if (t.contains("span")) summary += "|" + std::to_string(t.get("span").as_int());
    out.push_back(summary);
  }
  return out;
}

// The place of the corrected value in the text decides the strategy: after a label, on the line
// below one, as a title of its own, or nowhere. In the last situation an empty label of the field
// can still teach where to look.
TEST(LearningFieldRules, WhereTheCorrectedValueStands) {
  std::string thirteen_lines;
  for (int row = 10; row < 22; ++row) thirteen_lines += "Row " + std::to_string(row) + "\n";
  thirteen_lines += "Tax Invoice\n";
  struct Case {
    const char* name;
    std::string text;
    DocumentDetails corrected;
    std::vector<std::string> rules;
    bool model = false;
  };
  const Case cases[] = {
      {"value after its label", "Tax Invoice\nFrom: Acme Pty Ltd\n", with_values({{"sender", "Acme Pty Ltd"}}),
       {"sender|same_line_after_label|From|from"}},
      {"title over two lines", "TAX\nINVOICE\nAcme Pty Ltd\n", with_values({{"type", "Tax Invoice"}}),
       {"type|adjacent_value_lines|Document title|tax invoice|2"}},
      {"title on one of the first 12 lines", "Acme Pty Ltd\nTax Invoice\n", with_values({{"type", "Tax Invoice"}}),
       {"type|standalone_value_line|Document title|tax invoice"}},
      {"title on line 13", thirteen_lines, with_values({{"type", "Tax Invoice"}}), {}},
      {"value on the line after a bare label", "Bill party\nJordan Smith\n", with_values({{"name", "Jordan Smith"}}),
       {"name|next_line_after_label|Bill party|bill party"}},
      {"only a label of the field", "Reference:\nnothing here\n", with_values({{"reference", "INV-77"}}),
       {"reference|near_empty_label|Reference|reference"}},
      {"unchanged and n/a values teach nothing", "From: Acme Pty Ltd\nStatus: n/a\n",
       with_values({{"sender", "unknown"}, {"status", "n/a"}}), {}},
      {"model learning needs a known label", "Bill party: Acme Pty Ltd\nReference:\n",
       with_values({{"sender", "Acme Pty Ltd"}, {"reference", "INV-77"}}), {}, true},
      {"model learning with a known label", "From: Acme Pty Ltd\n", with_values({{"sender", "Acme Pty Ltd"}}),
       {"sender|same_line_after_label|From|from"}, true},
  };
  for (const Case& c : cases) {
    // The detected details are empty, so their fields read "unknown". A corrected value that is
    // also "unknown" is therefore unchanged and teaches nothing. The model cases flip both flags,
    // after which "Bill party" and the empty reference label no longer teach a rule.
    const List rules = learned_field_evidence(c.text, DocumentDetails{}, c.corrected, !c.model, c.model);
    EXPECT_EQ(rule_summaries(rules), c.rules) << c.name;
  }
}

// "from" is a stop word and "jordan", "smith" are the corrected value's own words.
TEST(LearningFieldRules, RulesCarryTheDocumentsContextWithoutItsValues) {
  // The first two lines supply the context. The third holds the label and the value, and nothing
  // of it may be stored, since another document of the same layout would have a different name
  // there.
  const List rules = learned_field_evidence("Acme Plumbing Services\nHarbour Road Depot\nFrom: Jordan Smith\n",
                                            DocumentDetails{}, with_values({{"sender", "Jordan Smith"}}));
  ASSERT_EQ(rules.size(), 1u);
  // Tokens are expected in alphabetical order, not in the order of the text.
  EXPECT_EQ(rules[0].as_table().get("context_tokens"),
            Value(List{"acme", "depot", "harbour", "plumbing", "road", "services"}));
  // Phrases are whole lines in lower case. The line with the value does not become a phrase.
  EXPECT_EQ(rules[0].as_table().get("context_phrases"),
            Value(List{"acme plumbing services", "harbour road depot"}));
}

// What a rule reads is cleaned and checked by field before it is used. Text that does not fit
// gives "unknown", so a bad reading counts as no reading: a type followed by a long number, a
// one-letter reference, an amount without a figure.
TEST(ReadingRules, CleanedValuesForEachField) {
  struct Case {
    const char* field;
    const char* read;
    const char* value;
  };
  const Case cases[] = {
      {"amount", "Total due $1,204.50 incl.", "$1,204.50"},
      {"amount", "no figure", "unknown"},
      {"date", " 03/02/2025 ", "03-02-25"},
      {"type", "Invoice 1234567", "unknown"},
      {"type", ": Tax Invoice -", "Tax Invoice"},
      {"reference", "X", "unknown"},
      {"reference", "INV-77", "INV-77"},
      {"status", "Paid", "Paid"},
      {"nonsense", "value", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(coerce_field_value(c.field, c.read), c.value) << c.field << " " << c.read;
}

// Shows which text each strategy takes when it is applied to one given line. The result is the
// value together with the text it was read from, and both are empty when the rule does not fit the
// line.
TEST(ReadingRules, CandidatesByStrategy) {
  const std::vector<std::string> lines = readable_ocr_lines(
      "TAX\nINVOICE\n===== TARGETED FIELD OCR =====\nBill party\nDate:\nJordan   Smith\nTotal: $5.00\n");
  // Indexes below count within these six lines: 0 TAX, 1 INVOICE, 2 Bill party, 3 Date:, 4 Jordan
  // Smith, 5 Total.
  ASSERT_EQ(lines.size(), 6u);  // the marker line is not readable
  auto read = [&](size_t index, const Table& rule) {
    const RuleCandidate candidate = candidate_for_rule(lines, index, rule);
    return candidate.value + " / " + candidate.evidence;
  };
  // The span is not a number here, yet the two title lines are still joined, so a damaged span
  // falls back to a usable one instead of failing.
  EXPECT_EQ(read(0, Table{{"strategy", "adjacent_value_lines"}, {"label_key", "tax invoice"}, {"span", "x"}}),
            "TAX INVOICE / TAX INVOICE");
  // The next line that is not itself a field label.
  EXPECT_EQ(read(2, Table{{"strategy", "next_line_after_label"}, {"label_key", "bill party"}}),
            "Jordan Smith / Bill party Jordan Smith");
  EXPECT_EQ(read(5, Table{{"strategy", "same_line_after_label"}, {"label_key", "total"}}), "$5.00 / Total: $5.00");
  // The line has a label, but not the one this rule was learned for, so nothing is read.
  EXPECT_EQ(read(5, Table{{"strategy", "same_line_after_label"}, {"label_key", "from"}}), " / ");
}

// --- Applying field rules ------------------------------------------------------------------

struct LearnedStore : ::testing::Test {
  // Declared before the settings scope and so destroyed after it: the folder still exists while
  // the settings that point into it are in force.
  TempDir dir;
  LearningContext context;
  // Held in an optional because the settings can only be built in SetUp, once the store's path is
  // known.
  std::optional<ScopedSettings> scoped;

  void SetUp() override {
    context.path = dir / "corrections.jsonl";
    context.preset = GENERAL;
    WorkerSettings config = testing::poppler_settings();
    config.CORRECTIONS_PATH = *context.path;
    scoped.emplace(config);
  }
  // Appends in one transaction to whatever file context.path names at the time of the call. A case
  // loop can therefore point context.path at a fresh folder and start from an empty store, though
  // the configured path stays the fixture's.
  void store(LearningRecords records) {
    correction_store_transaction(*context.path, [&](LearningRecords& all) {
      for (LearningRecord& record : records) all.push_back(std::move(record));
    });
  }
  // A review of a document of `type` that taught `rules`.
  LearningRecord taught(std::string type, List rules) {
    return record_of(std::move(type), {{"learned_fields", std::move(rules)}});
  }
};

// Adds the surrounding words that a review would have stored with the rule. The lists are set even
// when empty, which differs from a plain rule, where the keys are absent.
Table rule_with_context(std::string field, std::string label, List tokens, List phrases = {}) {
  Table stored = rule(std::move(field), std::move(label));
  stored.set("context_tokens", std::move(tokens));
  stored.set("context_phrases", std::move(phrases));
  return stored;
}

// Follows one rule from the store to the result: the amount is cut out of the line, the whole line
// is kept as evidence, and an event with the rule's score and source is recorded.
TEST_F(LearnedStore, RuleFillsAnUnknownFieldAndRecordsItsEvent) {
  store({taught("Invoice", List{rule("amount", "Total due")})});
  DocumentDetails details;
  details.document_type = "Invoice";
  details.raw_model_response = "previous";
  apply_learned_corrections("Invoice\nTotal due: $1,204.50 incl. GST\n", details, {"amount", "type"}, context);
  EXPECT_EQ(details.amount, "$1,204.50");
  EXPECT_EQ(details.amount_evidence, "Total due: $1,204.50 incl. GST");
  // The note goes in front of the earlier reply and does not replace it, so the model's own answer
  // stays readable below it.
  EXPECT_EQ(details.raw_model_response, "LEARNED LOCAL CORRECTIONS: amount\n\nprevious");
  EXPECT_EQ(details.confidence, 0.8);
  ASSERT_EQ(details.learning_diagnostics.size(), 1u);
  const Table& event = details.learning_diagnostics[0];
  EXPECT_EQ(event.get("kind"), Value("field_rule"));
  EXPECT_EQ(event.get("document_type"), Value("Invoice"));
  // One confirming record gives 0.5. The record has no "source" key, and the event reports such a
  // record as coming from a user.
  EXPECT_EQ(event.get("score"), Value(0.5));
  EXPECT_EQ(event.get("positive_count"), Value(1));
  EXPECT_EQ(event.get("source_kind"), Value("user"));

  // A field not required, or already known, is left alone.
  DocumentDetails known;
  known.document_type = "Invoice";
  known.amount = "$3.00";
  apply_learned_corrections("Invoice\nTotal due: $1,204.50\n", known, {}, context);
  EXPECT_EQ(known.amount, "$3.00");
  DocumentDetails not_required;
  not_required.document_type = "Invoice";
  apply_learned_corrections("Invoice\nTotal due: $1,204.50\n", not_required, {"type"}, context);
  EXPECT_EQ(not_required.amount, "unknown");
}

// The rule was learned from an Invoice. "INVOICE" is the same family because case is ignored,
// while a Rates Notice with the very same line gets nothing from it.
TEST_F(LearnedStore, TypeScopedRuleActsOnlyInItsFamily) {
  store({taught("Invoice", List{rule("reference", "Job no")})});
  for (const auto& [type, expected] : {std::pair{"INVOICE", "J-42"}, std::pair{"Rates Notice", "unknown"}}) {
    DocumentDetails details;
    details.document_type = type;
    apply_learned_corrections("Job no: J-42\n", details, {"reference"}, context);
    EXPECT_EQ(details.reference, expected) << type;
  }
}

// A rule from a document without a type has no scope to protect it, so "Total" acts only where the
// surroundings look familiar. Two shared tokens or one shared phrase are enough, and a rule with a
// single context token needs just that one. Plain rules without context keys do act for untyped
// documents in the next two tests, so this gate does not cover every such rule.
TEST_F(LearnedStore, ContextGateOnRulesOfUntypedDocuments) {
  struct Case {
    const char* name;
    List tokens;
    List phrases;
    const char* text;
    bool acts;
  };
  const Case cases[] = {
      {"two shared tokens", List{"acme", "harbour", "plumbing"}, {}, "Acme Harbour\nTotal: $5.00", true},
      {"one shared token", List{"acme", "harbour", "plumbing"}, {}, "Acme works\nTotal: $5.00", false},
      {"one shared phrase", List{"zebra", "yacht"}, List{"acme harbour"}, "Acme Harbour\nTotal: $5.00", true},
      {"a single context token shared", List{"acme"}, {}, "Acme\nTotal: $5.00", true},
      {"no context at all", {}, {}, "Acme Harbour\nTotal: $5.00", false},
  };
  for (const Case& c : cases) {
    // A store for this case alone. Rules left from an earlier case would otherwise compete with
    // the one under test.
    TempDir own;
    context.path = own / "corrections.jsonl";
    store({taught("unknown", List{rule_with_context("amount", "Total", c.tokens, c.phrases)})});
    DocumentDetails details;
    apply_learned_corrections(c.text, details, {"amount"}, context);
    EXPECT_EQ(details.amount != "unknown", c.acts) << c.name;
  }
}

// A date that is already known is normally kept. It gives way only when its evidence shows a date
// of another kind: "Printed" lets the learned label replace it, "Issued" does not. The evidence
// string decides, since the document text is the same in both cases.
TEST_F(LearnedStore, DateIsReplacedOnlyWhereItWasReadInANegativeContext) {
  store({taught("unknown", List{rule("date", "Invoice date")})});
  const std::string text = "Invoice date: 03/02/2025\nPrinted: 09/09/2025\n";
  for (const auto& [evidence, expected] :
       {std::pair{"Printed: 09/09/2025", "03-02-25"}, std::pair{"Issued: 09/09/2025", "09-09-25"}}) {
    DocumentDetails details;
    details.document_date = "09-09-25";
    details.date_evidence = evidence;
    apply_learned_corrections(text, details, {"date"}, context);
    EXPECT_EQ(details.document_date, expected) << evidence;
  }
}

// "Job no" ranks first with two examples but does not occur in the text, so the search must go on
// to "Order" with its single example and not give up on the field.
TEST_F(LearnedStore, NextRuleIsTriedWhenTheBestReadsNothing) {
  store({taught("unknown", List{rule("reference", "Job no")}), taught("unknown", List{rule("reference", "Job no")}),
         taught("unknown", List{rule("reference", "Order")})});
  DocumentDetails details;
  apply_learned_corrections("Order: ORD-9\n", details, {"reference"}, context);
  EXPECT_EQ(details.reference, "ORD-9");
}

// Values from an exact review outrank everything else. Only the fields present in the payload
// become authoritative, here name and type, and each leaves one diagnostic.
TEST(ExactReview, ReviewedValuesBecomeAuthoritative) {
  DocumentDetails details;
  details.confidence = 0.3;
  DocumentDetails reviewed = details_from_payload(Table{{"person_subject", "Sam Citizen"}, {"document_type", "Rates Notice"}});
  apply_reviewed_details(details, reviewed);
  EXPECT_EQ(details.subject, "Sam Citizen");
  EXPECT_EQ(details.type_evidence, "Exact local review correction");
  EXPECT_EQ(details.authoritative_fields, (std::set<std::string>{"name", "type"}));
  // The type also becomes the workflow type, with a fixed candidate, so later steps treat it as
  // decided and not as a guess.
  EXPECT_EQ(details.type_resolution, "exact_review_workflow");
  EXPECT_EQ(details.workflow_document_type, "Rates Notice");
  ASSERT_EQ(details.type_candidates.size(), 1u);
  EXPECT_EQ(details.type_candidates[0].get("policy"), Value("fixed"));
  EXPECT_EQ(details.confidence, 1.0);
  EXPECT_EQ(details.learning_diagnostics.size(), 2u);
  // Very long text is bounded before it is used for learning: 20,000 characters come back as
  // 16,001.
  EXPECT_EQ(learning_text(std::string(20'000, 'a')).size(), 16'001u);
}

// --- Document profiles ---------------------------------------------------------------------------

Table text_profile(std::string type, List tokens, List phrases, std::string policy = "fixed") {
  Table profile{{"document_type", std::move(type)}, {"type_policy", std::move(policy)}, {"tokens", std::move(tokens)},
                {"phrases", std::move(phrases)},    {"visual_cells", List{}},          {"strategy", "layout_text_profile"}};
  // The id is derived from the profile's content, so it is set last. Changing a key afterwards
  // would leave an id that no longer fits, and a rejection stored under it would miss the profile.
  profile.set("profile_id", document_profile_identity(profile));
  return profile;
}

LearningRecord with_profile(Table profile) {
  return record_of(stored_text(profile.get("document_type")), {{"learned_profiles", List{std::move(profile)}}});
}

// Wording is preferred for a profile, but a page with too few words can still be recognised by
// where its ink lies. Without enough of either, nothing is learned.
TEST(ProfileLearning, ThinTextNeedsInkedCells) {
  const std::string thin_text = "Acme Receipt\nThanks";  // 3 tokens, 1 phrase
  DocumentDetails corrected;
  corrected.document_type = "Receipt";
  std::vector<std::string> cells;
  // Cells are written as column:row on a grid of 12 columns. Thirty of them run from 0:0 to 11:1
  // and then from 0:2 to 5:2.
  for (int i = 0; i < 30; ++i) cells.push_back(std::to_string(i % 12) + ":" + std::to_string(i / 12));
  ProfileReview review;
  review.visual_cells = cells;
  const List learned = document_profiles_from_review(thin_text, DocumentDetails{}, corrected, review);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0].as_table().get("strategy"), Value("layout_visual_profile"));
  EXPECT_EQ(learned[0].as_table().get("type_policy"), Value("fixed"));
  // Twenty inked cells are too few to make up for the thin text, although thirty were enough.
  review.visual_cells->resize(20);
  EXPECT_TRUE(document_profiles_from_review(thin_text, DocumentDetails{}, corrected, review).empty());

  // A kept type learns only when confirmations are allowed; a drawn type box makes it dynamic.
  const std::string text = "Acme Plumbing Services\nHarbour Road Depot\nQuarterly maintenance\n";
  ProfileReview confirm;
  // Detected and corrected type are the same here, so the review is a mere confirmation and
  // teaches nothing until that is allowed.
  EXPECT_TRUE(document_profiles_from_review(text, corrected, corrected, confirm).empty());
  confirm.allow_confirmation = true;
  confirm.type_layout_selected = true;
  const List confirmed = document_profiles_from_review(text, corrected, corrected, confirm);
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].as_table().get("type_policy"), Value("dynamic"));
  EXPECT_EQ(confirmed[0].as_table().get("strategy"), Value("layout_text_profile"));
  EXPECT_EQ(stored_text(confirmed[0].as_table().get("profile_id")).size(), 28u);
}

// Renders a real page and checks the position of the ink loosely, by column and row limits,
// because the exact cells depend on the font and the renderer.
TEST(ProfileLearning, CellsOfARenderedPage) {
  TempDir dir;
  WorkerSettings config = testing::poppler_settings();
  ScopedSettings scoped(config);
  const stdfs::path pdf = dir / "page.pdf";
  // One line at the top left: ink only in the first rows of the first columns.
  testing::make_text_pdf(pdf, {{testing::TextLine("WWWWWWWWWW", 40, 40, 24)}});
  const std::vector<std::string> cells = document_profile_visual_cells(pdf);
  ASSERT_FALSE(cells.empty());
  for (const std::string& cell : cells) {
    const auto colon = cell.find(':');
    EXPECT_LE(std::stoi(cell.substr(0, colon)), 6) << cell;
    EXPECT_LE(std::stoi(cell.substr(colon + 1)), 1) << cell;
  }
  // The order is that of strings, not of numbers, so "10:0" would come before "2:0". A second call
  // must give the same list.
  EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end()));
  EXPECT_EQ(document_profile_visual_cells(pdf), cells);
  // A page that cannot be read and a missing path both give no cells. A caller then goes on with
  // the text alone.
  EXPECT_TRUE(document_profile_visual_cells(dir / "missing.pdf").empty());
  EXPECT_TRUE(document_profile_visual_cells(std::nullopt).empty());
}

// Pins both limits of an inked cell: a pixel is dark below grey 210, and the dark share must
// exceed 0.012. In a cell of 100 pixels that is 1.2, so two dark pixels count and one does not.
TEST(ProfileLearning, GreyThresholdOfACell) {
  RGBImage image;
  image.width = 120;
  image.height = 160;  // cells of 10 x 10 pixels
  image.pixels.assign(size_t(image.width) * image.height * 3, 255);
  // Sets one pixel by its offset in the row-by-row RGB data, three bytes for each. The x value
  // picks the cell: 0 to 9 is column 0, 10 to 19 column 1, and so on.
  auto paint = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &image.pixels[(size_t(y) * image.width + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  // Two dark pixels of 100 are above the 0.012 share, one is not.
  paint(0, 0, 0, 0, 0), paint(1, 0, 0, 0, 0);
  paint(15, 0, 209, 209, 209), paint(16, 0, 209, 209, 209);  // grey 209 is dark
  paint(25, 0, 210, 210, 210), paint(26, 0, 210, 210, 210);  // grey 210 is not
  paint(35, 0, 255, 0, 255), paint(36, 0, 255, 0, 255);      // magenta: grey 105
  paint(45, 0, 0, 0, 0);
  // Column 2 is missing because grey 210 is not dark, and column 4 because it has a single dark
  // pixel. Magenta counts, so darkness is judged by grey value and not by the brightest channel.
  EXPECT_EQ(document_profile_visual_cells_from_image(image), (std::vector<std::string>{"0:0", "1:0", "3:0"}));
  EXPECT_TRUE(document_profile_visual_cells_from_image(RGBImage{}).empty());
}

// Two profiles of different types share all five tokens and score closely. With a fixed policy no
// type is chosen, because the text cannot tell them apart. A dynamic Invoice profile is accepted.
TEST_F(LearnedStore, CloseSingleProfilesOfTwoTypesAreAmbiguousUnlessDynamic) {
  const std::string text = "alpha bravo\ncharlie delta\ngolf\n";
  const List five = List{"alpha", "bravo", "charlie", "delta", "golf"};
  for (const auto& [policy, expected] : {std::pair{"fixed", "unknown"}, std::pair{"dynamic", "Invoice"}}) {
    TempDir own;
    context.path = own / "corrections.jsonl";
    store({with_profile(text_profile("Receipt", five, {})),
           with_profile(text_profile("Invoice", five,
                                     List{"alpha bravo", "kilo lima", "mike november", "oscar papa", "quebec romeo"},
                                     policy))});
    const ProfileMatch match = learned_document_profile_match(text, std::nullopt, context);
    // The text has all five tokens but one of the five Invoice phrases. A weight of 0.75 for
    // tokens and 0.25 for phrases fits this: 0.75 x 1 + 0.25 x 0.2 = 0.80.
    EXPECT_NEAR(match.score, 0.80, 1e-9) << policy;
    EXPECT_EQ(match.type, expected) << policy;
  }
}

// Alone, the Invoice profile is good enough to be chosen. Once a Statement cluster scores higher
// but stays under its own limit, the result is "unknown", and the weaker profile is not used as a
// fallback.
TEST_F(LearnedStore, UnclearClusterBlocksAWeakerSingleProfile) {
  const std::string text = "amber basil\ncedar daisy\nember fable\ngrove hazel\nivory jasper\n";
  const Table single = text_profile(
      "Invoice", List{"amber", "basil", "cedar", "daisy", "ember", "fable", "grove", "hazel", "ivory", "quartz"},
      List{"amber basil", "quartz rover", "salsa tango", "umber viola", "waltz xenon", "yodel zonal", "brisk cobra",
           "dwarf eagle", "frost gecko", "hiker igloo"});
  store({with_profile(single)});
  ProfileMatch match = learned_document_profile_match(text, std::nullopt, context);
  // Nine of ten tokens and one of ten phrases match, which fits 0.75 x 0.9 + 0.25 x 0.1 = 0.70.
  EXPECT_NEAR(match.score, 0.70, 1e-9);
  EXPECT_EQ(match.type, "Invoice");

  // Two examples of one type with partly different wording form the cluster. This is a second call
  // to store, so the Invoice profile from above is still in the file.
  store({with_profile(text_profile("Statement", List{"amber", "basil", "cedar", "daisy", "nomad", "oasis"},
                                   List{"amber basil", "nomad oasis"}, "dynamic")),
         with_profile(text_profile("Statement", List{"amber", "basil", "ember", "polar", "quill", "radar"},
                                   List{"amber basil", "polar quill"}, "dynamic"))});
  match = learned_document_profile_match(text, std::nullopt, context);
  EXPECT_NEAR(match.score, 0.745, 1e-9);  // the cluster's, below the 0.82 a cluster needs
  ASSERT_TRUE(match.profile);
  EXPECT_EQ(match.profile->get("strategy"), Value("document_type_cluster"));
  // The match still carries the cluster's profile and score, so a caller has to look at the type,
  // not at whether a profile is present.
  EXPECT_EQ(match.type, "unknown");
}

// Calls the cluster matcher directly with perfect wording, so that only the titles differ between
// the two calls. A fixed cluster may name a type only if the document shows it as a title.
TEST_F(LearnedStore, FixedClusterNeedsItsTypeAmongTheTitles) {
  const List tokens{"amber", "basil", "cedar", "daisy", "ember", "fable", "grove", "hazel"};
  const List phrases{"amber basil", "cedar daisy", "ember fable", "grove hazel"};
  store({with_profile(text_profile("Invoice", tokens, phrases)), with_profile(text_profile("Invoice", tokens, phrases))});
  const auto index = get_learning_index(context.path, context.preset);
  std::vector<std::string> words, lines;
  for (const Value& token : tokens) words.push_back(token.as_string());
  for (const Value& phrase : phrases) lines.push_back(phrase.as_string());
  // Holds an empty list of cells and no path, so the match rests on words and lines and no page
  // has to be rendered.
  LazyVisualCells none(std::vector<std::string>{}, std::nullopt);
  ProfileMatch match = learned_document_cluster_match(*index, {"invoice"}, words, lines, none);
  EXPECT_EQ(match.type, "Invoice");
  EXPECT_EQ(match.score, 1.0);
  ASSERT_TRUE(match.profile);
  EXPECT_EQ(match.profile->get("_profile_id"), Value("cluster:invoice"));
  match = learned_document_cluster_match(*index, {"statement"}, words, lines, none);
  EXPECT_EQ(match.type, "unknown");
  // A refused cluster leaves no profile at all, unlike the cluster in the previous test that was
  // merely too weak.
  EXPECT_FALSE(match.profile);
}

// --- Profile application ---------------------------------------------------------------------------

Table annotated(int positive, int negative, std::string strategy = "layout_text_profile", double text_score = 0.0) {
  // Imitates a profile after matching. The keys with a leading underscore hold the counts and
  // partial scores that the support checks read; they are not part of what text_profile stores.
  return Table{{"_positive_count", positive}, {"_negative_count", negative}, {"strategy", std::move(strategy)},
               {"_text_score", text_score},   {"_visual_score", 0.0}};
}

DocumentDetails of_type(std::string type) {
  DocumentDetails details;
  details.document_type = std::move(type);
  return details;
}

// The fewer confirmations a profile has, the better it must fit. One confirmation needs 0.9 and
// works only where the type is unknown or generic; two pass at 0.85 even against a known type,
// unless as many rejections stand against them.
TEST(ProfileSupport, ConfirmationsAgainstScore) {
  struct Case {
    const char* name;
    Table profile;
    std::string current;
    double score;
    bool enough;
  };
  // Forty cells, from 0:0 to 3:3. With that much ink and a visual score of 0.73, one confirmation
  // is enough at 0.74, even against a known type, where a text profile is refused at 0.95.
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(std::to_string(i % 12) + ":" + std::to_string(i / 12));
  Table visual = annotated(1, 0, "layout_visual_profile");
  visual.set("visual_cells", List(forty.begin(), forty.end()));
  visual.set("_visual_score", 0.73);
  const Case cases[] = {
      {"p1 on an unknown type at 0.85", annotated(1, 0), "unknown", 0.85, false},
      {"p1 on an unknown type at 0.9", annotated(1, 0), "unknown", 0.9, true},
      {"p1 on a generic type at 0.9", annotated(1, 0), "Document", 0.9, true},
      {"p1 on a known type at 0.95", annotated(1, 0), "Invoice", 0.95, false},
      {"p2 at 0.85", annotated(2, 0), "Invoice", 0.85, true},
      {"p2 with 2 rejections", annotated(2, 2), "unknown", 0.99, false},
      {"missing count counts 1", Table{{"strategy", "x"}}, "unknown", 0.9, true},
      {"cluster of 2 examples", annotated(2, 0, "document_type_cluster"), "Invoice", 0.82, true},
      {"cluster of 1 example", annotated(1, 0, "document_type_cluster"), "unknown", 0.95, false},
      {"strong visual profile", visual, "Invoice", 0.74, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(document_profile_has_enough_support(of_type(c.current), c.profile, c.score), c.enough) << c.name;
  // Having no profile is never support, whatever the score.
  EXPECT_FALSE(document_profile_has_enough_support(of_type("unknown"), std::nullopt, 1.0));
}

// Asks a different question from the support check: whether the current type is weak enough to be
// replaced. A single word or an organisation name gives way easily, while "Tax Invoice" yields
// only to four confirmations without a rejection and very close scores.
TEST(ProfileSupport, OverridingTheCurrentType) {
  struct Case {
    const char* name;
    Table profile;
    std::string current;
    double score;
    bool overrides;
  };
  const Case cases[] = {
      {"p2 against a strong type", annotated(2, 0), "Tax Invoice", 0.80, false},
      {"p2 against an organisation", annotated(2, 0), "Acme Pty Ltd", 0.80, true},
      {"p2 against a single word", annotated(2, 0), "Invoice", 0.80, true},
      {"p2 below the family score", annotated(2, 0), "Invoice", 0.74, false},
      {"p4 n0 very close", annotated(4, 0, "layout_text_profile", 0.92), "Tax Invoice", 0.96, true},
      {"p4 with one rejection", annotated(4, 1, "layout_text_profile", 0.92), "Tax Invoice", 0.96, false},
      {"unknown current type", annotated(1, 0), "unknown", 0.5, true},
      {"counts that are not numbers", Table{{"_positive_count", "four"}, {"_text_score", 0.99}}, "Tax Invoice", 0.99,
       false},
  };
  // An unknown type passes at 0.5 because there is nothing to protect, so this check alone does
  // not justify using a profile. A count stored as the word "four" is not read as 4.
  for (const Case& c : cases)
    EXPECT_EQ(document_profile_can_override_current_type(of_type(c.current), c.profile, c.score), c.overrides)
        << c.name;
}

// A fixed profile sets its own type, while a dynamic one keeps the type visible on the document
// and falls back to its own only when there is none. The text matches all tokens and phrases, so
// the score is 1.00 throughout.
TEST_F(LearnedStore, ProfileSetsTheTypeByItsPolicy) {
  const std::string text = "alpha bravo\ncharlie delta\ngolf hotel\n";
  const List tokens{"alpha", "bravo", "charlie", "delta", "golf", "hotel"};
  const List phrases{"alpha bravo", "charlie delta", "golf hotel"};
  struct Case {
    const char* name;
    std::string policy;
    std::string type;
    std::string visible;
    std::set<std::string> authoritative;
    std::string expected_type;
    std::string resolution;
  };
  const Case cases[] = {
      {"fixed on an unknown type", "fixed", "unknown", "unknown", {}, "Invoice", "learned_fixed_workflow"},
      {"dynamic keeps the visible type", "dynamic", "Lab Report", "Lab Report", {}, "Lab Report",
       "learned_dynamic_visible"},
      {"dynamic without any type", "dynamic", "unknown", "unknown", {}, "Invoice", "learned_fixed_workflow"},
      {"an exact review is left alone", "fixed", "Rates Notice", "unknown", {"type"}, "Rates Notice", ""},
  };
  for (const Case& c : cases) {
    TempDir own;
    context.path = own / "corrections.jsonl";
    store({with_profile(text_profile("Invoice", tokens, phrases, c.policy))});
    DocumentDetails details;
    details.document_type = c.type;
    details.visible_document_type = c.visible;
    // Marks the type as settled by an exact review in the last case. The profile then changes
    // nothing, and the resolution stays empty.
    details.authoritative_fields = c.authoritative;
    apply_learned_document_profile(details, text, std::nullopt, context);
    EXPECT_EQ(details.document_type, c.expected_type) << c.name;
    EXPECT_EQ(details.type_resolution, c.resolution) << c.name;
    // An untouched document has no evidence, event or candidate to check, and back() on an empty
    // candidate list would be undefined.
    if (c.resolution.empty()) continue;
    // The text names the stored policy, not the outcome: a dynamic profile that had to supply the
    // type itself still says "dynamic", although its resolution is the fixed one.
    EXPECT_EQ(details.type_evidence, "Learned " + c.policy + " document profile match (1.00)") << c.name;
    ASSERT_EQ(details.learning_diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(details.learning_diagnostics[0].get("value"), Value(c.expected_type)) << c.name;
    EXPECT_EQ(details.type_candidates.back().get("role"), Value(c.policy == "fixed" ? "workflow" : "family"));
  }
  // The reply line names the change.
  TempDir own;
  // Moves to an empty store again, so that the last profile of the loop does not take part in this
  // match.
  context.path = own / "corrections.jsonl";
  store({with_profile(text_profile("Invoice", tokens, phrases))});
  DocumentDetails details;
  apply_learned_document_profile(details, text, std::nullopt, context);
  EXPECT_EQ(details.raw_model_response, "LEARNED FIXED DOCUMENT PROFILE: unknown -> Invoice (1.00)");
  EXPECT_EQ(details.confidence, 0.82);
}

// The wording fits completely, as in the test before, but the single rejection cancels the single
// confirmation and the type stays unknown.
TEST_F(LearnedStore, RejectedProfileSetsNothing) {
  const std::string text = "alpha bravo\ncharlie delta\ngolf hotel\n";
  const Table profile = text_profile("Invoice", List{"alpha", "bravo", "charlie", "delta", "golf", "hotel"},
                                     List{"alpha bravo", "charlie delta", "golf hotel"});
  // The rejection finds its profile through the profile id in "source", together with type and
  // strategy. A different id would leave the profile usable.
  const Table signature = make_signature({{"kind", "document_profile"}, {"field", "type"},
                                          {"strategy", "layout_text_profile"}, {"value", "Invoice"},
                                          {"source", stored_text(profile.get("profile_id"))}});
  store({with_profile(profile), record_of("Invoice", {{"negative_learning", List{Table{{"signature", signature}}}}})});
  DocumentDetails details;
  apply_learned_document_profile(details, text, std::nullopt, context);
  EXPECT_EQ(details.document_type, "unknown");
}

// --- Type aliases, not-applicable fields and crop boxes --------------------------------------

// A learning store of its own, written record by record as reviews would.
class AliasStore : public ::testing::Test {
 protected:
  // Adds a record under whatever preset is active, since the functions tested here receive only a
  // path. The whole file is rewritten from records_, whose order is the order of the reviews.
  void add(Table extra, std::string type = "Invoice") {
    const PresetRef preset = active_preset();
    LearningRecord record{{"preset", preset.name},
                          {"preset_id", preset.id},
                          {"kind", "review"},
                          {"corrected", Table{{"document_type", std::move(type)}}}};
    for (const auto& [key, value] : extra) record.set(key, value);
    records_.push_back(std::move(record));
    write_correction_records(store(), records_);
  }
  stdfs::path store() const { return folder_ / "corrections.jsonl"; }

  TempDir folder_;
  LearningRecords records_;
};

// An alias is safe when both names share telling words but are not the same name. Case and
// punctuation do not make a difference between names, so "Invoice" to "invoice!" is refused.
TEST(TypeAliasSafety, NamesThatShareCharacteristicWords) {
  struct Case {
    const char* source;
    const char* target;
    bool safe;
  };
  const Case cases[] = {
      {"Tax Invoice", "Invoice", true},               // one shared 7-letter word, contained
      {"Invoice", "Receipt", false},
      {"Pathology Report", "Pathology Results", true},  // one shared 9-letter word, short source
      {"Scan", "Scanned Copy", false},                // no alias words on the source side
      {"Invoice", "invoice!", false},                 // the same name
      {"", "Invoice", false},
      {"Electricity Bill", "Electric Account", true},  // related words, short names
  };
  for (const Case& c : cases) EXPECT_EQ(type_alias_is_safe(c.source, c.target), c.safe) << c.source << " -> " << c.target;
  EXPECT_TRUE(document_type_is_generic(" document "));
  EXPECT_FALSE(document_type_is_generic("Invoice"));
}

TEST_F(AliasStore, AnAliasAppliesByTypeOrThroughTheText) {
  // One source of several words and one of a single word. The first may be found in the text, the
  // second only as the current type, because a single common word would turn up in too many
  // documents.
  add(Table{{"learned_aliases", List{Table{{"field", "type"}, {"source", "Tax Invoice Copy"}, {"target", "Invoice"}},
                                     Table{{"field", "type"}, {"source", "Invoices"}, {"target", "Tax Invoice"}}}}});
  DocumentDetails unknown_type;
  apply_learned_type_aliases(unknown_type, "ACME LTD\nTAX INVOICE COPY\nTotal 5.00", store());
  EXPECT_EQ(unknown_type.document_type, "Invoice");
  EXPECT_EQ(unknown_type.learning_diagnostics.back().get("kind").as_string(), "type_alias");
  // Here "source" is the type before the change, not the alias wording that was found in the text.
  EXPECT_EQ(unknown_type.learning_diagnostics.back().get("source").as_string(), "unknown");
  EXPECT_THAT(unknown_type.raw_model_response, ::testing::StartsWith("LEARNED TYPE ALIAS: unknown -> Invoice"));

  // A one-word source never matches through the text; by the type it does.
  DocumentDetails by_text;
  apply_learned_type_aliases(by_text, "Invoices for services", store());
  EXPECT_EQ(by_text.document_type, "unknown");
  DocumentDetails by_type;
  by_type.document_type = "INVOICES";
  apply_learned_type_aliases(by_type, "", store());
  EXPECT_EQ(by_type.document_type, "Tax Invoice");
  // When the alias applies through the type, the replaced type itself becomes the evidence, in the
  // spelling it had.
  EXPECT_EQ(by_type.type_evidence, "INVOICES");

  // The type already is the target, or it is authoritative: nothing changes.
  DocumentDetails already;
  already.document_type = "Invoice";
  // The text contains the source of the first alias, but its target is the type already set, so
  // not even an event is recorded.
  apply_learned_type_aliases(already, "TAX INVOICE COPY", store());
  EXPECT_EQ(already.document_type, "Invoice");
  EXPECT_TRUE(already.learning_diagnostics.empty());
  DocumentDetails authoritative;
  authoritative.document_type = "Invoices";
  authoritative.authoritative_fields = {"type"};
  apply_learned_type_aliases(authoritative, "", store());
  EXPECT_EQ(authoritative.document_type, "Invoices");
}

// Both aliases have one confirmation, so the newer target wins. Two rejections of it bring the
// older target back, and they do not touch the older alias, because the target is part of the
// signature.
TEST_F(AliasStore, NewerAliasWinsUntilRejectedTwice) {
  add(Table{{"learned_aliases", List{Table{{"field", "type"}, {"source", "Statement"}, {"target", "Bank Statement"}}}}});
  add(Table{{"learned_aliases",
             List{Table{{"field", "type"}, {"source", "Statement"}, {"target", "Statement of Account"}}}}});
  EXPECT_EQ(learned_type_alias_match("Statement", "", store()).target, "Statement of Account");

  const Table rejected{{"signature", Table{{"kind", "type_alias"},
                                           {"field", "type"},
                                           {"strategy", "alias"},
                                           {"source", "Statement"},
                                           {"value", "Statement of Account"}}},
                       {"field", "type"},
                       {"rejected_value", "Statement of Account"},
                       {"corrected_value", "Bank Statement"}};
  add(Table{{"negative_learning", List{rejected}}}, "Bank Statement");
  add(Table{{"negative_learning", List{rejected}}}, "Bank Statement");
  EXPECT_EQ(learned_type_alias_match("Statement", "", store()).target, "Bank Statement");
}

// One review is not enough to mark a field as not applicable; two reviews of the type are, in any
// spelling. Only a field that is asked for and still unknown is set to "n/a".
TEST_F(AliasStore, FieldsMarkedNotApplicableInTwoReviewsOfTheType) {
  add(Table{{"not_required_fields", List{"reference", "date"}}}, "Invoice");
  DocumentDetails once;
  once.document_type = "Invoice";
  apply_learned_not_required_fields(once, {"reference", "date", "name"}, store());
  EXPECT_EQ(once.reference, "unknown");

  add(Table{{"not_required_fields", List{"reference", "date"}}}, "INVOICE");
  DocumentDetails twice;
  twice.document_type = "invoice";
  twice.subject = "Jane";
  // The date was marked in both reviews as well and stays unknown. So one field changes, which is
  // why there is a single event and a single name in the reply.
  apply_learned_not_required_fields(twice, {"reference", "date", "name"}, store());
  EXPECT_EQ(twice.reference, "n/a");
  EXPECT_EQ(twice.document_date, "unknown");  // never the date
  EXPECT_EQ(twice.raw_model_response, "LEARNED NOT REQUIRED FIELDS: reference");
  EXPECT_EQ(twice.learning_diagnostics.size(), 1u);

  DocumentDetails not_required;  // the field is not asked for
  not_required.document_type = "Invoice";
  apply_learned_not_required_fields(not_required, {"name"}, store());
  EXPECT_EQ(not_required.reference, "unknown");
  DocumentDetails has_value;
  has_value.document_type = "Invoice";
  has_value.reference = "INV-1";
  apply_learned_not_required_fields(has_value, {"reference"}, store());
  EXPECT_EQ(has_value.reference, "INV-1");
  DocumentDetails generic;
  generic.document_type = "Document";
  EXPECT_TRUE(learned_not_required_fields_for_type("Document", {"reference"}, store()).empty());

  DocumentDetails saved;
  saved.document_date = "n/a";
  saved.amount = " N/A ";
  saved.reference = "n/a";
  // The date is left out although it says "n/a", and " N/A " is recognised despite its case and
  // spaces. The result follows a field order of its own: amount was set first here but comes
  // second.
  EXPECT_EQ(not_required_fields_from_details(saved), (std::vector<std::string>{"reference", "amount"}));
}

// Saved boxes are checked for type, page and position before they are offered, and a request
// returns at most twelve.
TEST_F(AliasStore, CropBoxesForTheTypeBestFirstAtMostTwelve) {
  List boxes;
  for (int i = 0; i < 13; ++i) {
    // Boxes are 0.04 wide and start 0.05 apart, so none overlaps its neighbour. All thirteen stay
    // separate and only the limit brings the result down to 12.
    boxes.push_back(Table{{"field", "amount"}, {"page", 1}, {"x", 0.05 * i}, {"y", 0.9}, {"width", 0.04}, {"height", 0.05}});
  }
  // Ends at 0.9 + 0.13 = 1.03, too far past the page. The next box ends at 1.01, which is
  // tolerated, and its width is returned as 0.11 without being trimmed.
  boxes.push_back(Table{{"field", "reference"}, {"page", 1}, {"x", 0.9}, {"y", 0.1}, {"width", 0.13}, {"height", 0.05}});
  boxes.push_back(Table{{"field", "reference"}, {"page", 1}, {"x", 0.9}, {"y", 0.2}, {"width", 0.11}, {"height", 0.05}});
  boxes.push_back(Table{{"field", "reference"}, {"page", "two"}, {"x", 0.1}, {"y", 0.2}, {"width", 0.1}, {"height", 0.05}});
  // The text "nan" could be read as a floating-point value that is not a number, so a box must
  // also be checked for finite coordinates and not only for numbers that parse.
  boxes.push_back(Table{{"field", "reference"}, {"page", 1}, {"x", "nan"}, {"y", 0.2}, {"width", 0.1}, {"height", 0.05}});
  add(Table{{"learned_layouts", boxes}}, "Invoice");

  EXPECT_EQ(learned_layout_boxes_for_fields({"amount"}, "INVOICE", "", store()).size(), 12u);
  const std::vector<LearnedLayoutBox> references = learned_layout_boxes_for_fields({"reference"}, "Invoice", "", store());
  ASSERT_EQ(references.size(), 1u);  // past the page by 0.03 dropped, by 0.01 kept as it is
  EXPECT_DOUBLE_EQ(references[0].width, 0.11);
  // The saved box has no label, and the field name takes its place.
  EXPECT_EQ(references[0].label, "reference");
  EXPECT_TRUE(learned_layout_boxes_for_fields({"reference"}, "Receipt", "", store()).empty());
  EXPECT_TRUE(learned_layout_boxes_for_fields({"reference"}, "unknown", "", store()).empty());
  EXPECT_TRUE(learned_layout_boxes_for_fields({}, "Invoice", "", store()).empty());
}

}  // namespace
}  // namespace velmar
