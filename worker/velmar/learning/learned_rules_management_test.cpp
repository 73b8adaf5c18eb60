/*
 * Exercises listing, deletion, resetting, erasing, exporting and importing of learned records
 * against a real store file in a temporary directory. Tests seed that file, or a template file,
 * with raw JSON, call the functions with a scope or a pair of paths, then read the records back or
 * list them again to see what changed. ManagementTest owns the directory, the store path and the
 * settings; TemplateTest builds on it with one template file that serves both as export target and
 * as import source. Ids from a listing go straight into a deletion, so both sides must derive them
 * alike.
 */
#include "velmar/learning/learned_rules_management.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempDir;

// Same name and id as review() writes into "preset" and "preset_id", so the scope below selects
// those records. Changing one side alone would leave the listings empty.
const PresetRef GENERAL{"General documents", "builtin-general"};

// The cells of a visual profile: `count` distinct "col:row" texts.
std::string cells(int count) {
  // Index i becomes column i % 12 and row i / 12, so i = 13 gives "1:1" and cells(40) fills rows 0
  // to 2 and four cells of row 3. No text repeats, so dropping duplicates would not alter the
  // count.
  std::vector<std::string> items;
  for (int i = 0; i < count; ++i) items.push_back("\"" + std::to_string(i % 12) + ":" + std::to_string(i / 12) + "\"");
  return "[" + text::join(items, ", ") + "]";
}

// Member order matters here: the paths are built from `dir` and the scope copies `store`, so each
// must be declared after what it reads. Destruction runs in reverse, which ends the scoped
// settings before `dir` goes away.
struct ManagementTest : ::testing::Test {
  TempDir dir;
  stdfs::path store = dir / "data" / "corrections.jsonl";
  stdfs::path config = dir / "data" / "config.toml";
  LearningScope scope{store, std::nullopt, GENERAL};
  std::optional<ScopedSettings> scoped;

  void SetUp() override {
    WorkerSettings settings_for_test;
    settings_for_test.APP_VERSION = "1.2.3";
    settings_for_test.CORRECTIONS_PATH = store;
    settings_for_test.USER_CONFIG_PATH = config;
    // The settings are filled in first and installed for the lifetime of `scoped`, so code that
    // falls back on configured paths or the app version sees the test's values. The import test
    // relies on "1.2.3" coming back from here.
    scoped.emplace(settings_for_test);
    stdfs::create_directories(dir / "data");
    stdfs::create_directories(dir / "out");
    clear_correction_cache();
  }

  // Records given as JSON objects, one per line.
  void write_store(const std::vector<std::string>& records) {
    // Parsing and dumping each record folds the multi-line raw literals into one line, which a
    // store with one record per line needs. A malformed literal fails here rather than as a
    // puzzling result later.
    std::string bytes;
    for (const std::string& record : records) bytes += json::dump(json::parse(record), json::SORTED_RAW) + "\n";
    // This write goes past the store's own functions, so the cache is cleared after it; otherwise
    // a later read could return records from before the write.
    testing::write_bytes(store, bytes);
    clear_correction_cache();
  }

  LearningRecords records() { return load_corrections_mutable(store); }

  std::vector<std::string> kinds_and_titles(const std::vector<LearnedItem>& items) {
    std::vector<std::string> out;
    for (const LearnedItem& item : items) out.push_back(item.kind + ": " + item.title);
    return out;
  }
};

// A review of the general format with corrected values and optional learning lists.
std::string review(const std::string& id, const std::string& type, const std::string& lists = "",
                   const std::string& extra = "") {
  // `lists` and `extra` are pasted in as raw object members without a leading comma. The id
  // doubles as the file name, which is why exact matches are titled "r1.pdf". The spaces around
  // the timestamp and the "unknown" person are deliberate input for the listing test, which
  // expects the first trimmed and the second left out.
  return R"({"record_id": ")" + id + R"(", "preset": "General documents", "preset_id": "builtin-general", )"
         R"("created_at": " 2026-01-02T03:04:05+00:00 ", "corrected_filename": ")" + id + R"(.pdf", )"
         R"("corrected": {"document_type": ")" + type + R"(", "date": "01-02-26", "sender": "Acme", )"
         R"("person_subject": "unknown"})" + (lists.empty() ? "" : ", " + lists) +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// A bare member with no comma at either end, so tests can append further lists with ", ...". Using
// the identical rule in several records is what makes them merge into one item.
const std::string RULE =
    R"("learned_fields": [{"field": "reference", "label": "Invoice No", "strategy": "same_line_after_label"}])";

TEST_F(ManagementTest, ListsEachKindWithItsTextsAndHidesExactMatchesThatHaveLearning) {
  // r1 and r3 share a rule under types that differ in case, and r2 has positive feedback alone. m1
  // comes from the model, r4 holds one malformed negative entry, and o1 repeats the shared rule
  // under another format, so counting it would show up as a third example.
  write_store({
      review("r1", "Invoice", RULE),
      review("r2", "Invoice", R"("positive_learning": [{"field": "date"}])"),
      review("r3", "invoice", RULE + R"(, "not_required_fields": ["recipient", "bogus"])"),
      R"({"record_id": "m1", "source": "model", "preset_id": "builtin-general", "preset": "General documents",
          "corrected": {"document_type": "Rates notice", "date": "01-02-26"},
          "learned_fields": [{"field": "amount", "label": "Total", "strategy": "next_line"}]})",
      review("r4", "Invoice",
             R"("negative_learning": [{"signature": {"field": "sender"}, "rejected_value": "Bank"},
                                      {"signature": "not an object"}],)"
             R"("learned_layouts": [{"field": "date", "label": "", "page": 1, "x": 0.1, "y": 0.2,
                                     "width": 0.3, "height": 0.05}])"),
      R"({"record_id": "o1", "preset": "Finance", "preset_id": "builtin-finance",
          "corrected": {"document_type": "Invoice", "date": "01-02-26"}, "learned_fields": [
          {"field": "reference", "label": "Invoice No", "strategy": "same_line_after_label"}]})",
  });
  const std::vector<LearnedItem> items = learned_rule_items(scope);
  // Reference comes before Amount because the document type is compared before the title:
  // "Invoice" sorts ahead of "Rates notice". Of the reviews in this format, r2 is the one whose
  // exact match shows, since positive feedback does not count as learning that hides it. The
  // unknown field "bogus" and the signature that is not an object yield no items.
  EXPECT_THAT(kinds_and_titles(items),
              ElementsAre("Crop box: Date", "Exact match: r2.pdf", "Field rule: Reference", "Field rule: Amount",
                          "N/A: Recipient not required", "Negative feedback: Sender"));
  std::map<std::string, LearnedItem> by_title;
  // Titles are unique in this listing; with a repeated title the later item would replace the
  // earlier one and the checks below would look at the wrong item.
  for (const LearnedItem& item : items) by_title[item.title] = item;
  // The two examples are r1 and r3: "Invoice" and "invoice" count as one type, and o1 is outside
  // the scope.
  EXPECT_EQ(by_title["Reference"].detail,
            "Reads values near label Invoice No; 2 example(s) (Preset: General documents)");
  EXPECT_EQ(by_title["Reference"].document_type, "Invoice") << "the first spelling of the type";
  EXPECT_EQ(by_title["Amount"].source, "Model");
  EXPECT_EQ(by_title["Amount"].document_type, "Rates notice");
  // The person is "unknown" in the record and so is not named among the reused fields.
  EXPECT_EQ(by_title["r2.pdf"].detail, "Reuses reviewed fields for same OCR: Date, Sender");
  EXPECT_EQ(by_title["r2.pdf"].created_at, "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(by_title["Recipient not required"].detail,
            "When document type is Invoice; 1 example(s) (Preset: General documents)");
  // The negative entry carries a rejected value but no corrected one, so the text falls back on
  // the words "corrected result" and does not borrow the record's sender, "Acme".
  EXPECT_EQ(by_title["Sender"].detail,
            "Rejected Bank; corrected to corrected result (Preset: General documents)");
  // The stored label is blank, so the field's display name stands in for it.
  EXPECT_EQ(by_title["Date"].detail, "Invoice, page 1, label Date; 1 example(s) (Preset: General documents)");
  for (const LearnedItem& item : items) EXPECT_EQ(item.id.size(), 20u) << item.kind;

  const std::vector<LearnedItem> with_exact = learned_rule_items(scope, /*include_hidden_exact=*/true);
  // r3 is typed "invoice" yet stays between r2 and r4, so letter case does not affect the order; a
  // case-sensitive comparison would put it after r4. m1 and o1 stay out even with hidden matches
  // included.
  EXPECT_THAT(kinds_and_titles(with_exact),
              ElementsAre("Crop box: Date", "Exact match: r1.pdf", "Exact match: r2.pdf", "Exact match: r3.pdf",
                          "Exact match: r4.pdf", "Field rule: Reference", "Field rule: Amount",
                          "N/A: Recipient not required", "Negative feedback: Sender"))
      << "never an exact match from a model record";
}

TEST_F(ManagementTest, OneRuleFromThreeDocumentsIsOneItemAndOneIdDeletesItEverywhere) {
  write_store({review("r1", "Invoice", RULE), review("r2", "Invoice", RULE),
               review("r3", "Invoice", RULE + R"(, "learned_aliases": [{"field": "type", "source": "Bill",
                                                    "target": "Invoice"}])")});
  const std::vector<LearnedItem> items = learned_rule_items(scope);
  ASSERT_THAT(kinds_and_titles(items), ElementsAre("Field rule: Reference"));
  EXPECT_THAT(items[0].detail, HasSubstr("; 3 example(s)"));
  // The blank id is dropped, the repeated one counts once and the unknown one matches nothing,
  // which leaves 1. The result counts ids, not records: this single id clears the rule from three
  // records.
  EXPECT_EQ(delete_learned_rules({"  ", items[0].id, items[0].id, "no-such-id"}, scope), 1);
  for (const LearningRecord& record : records()) EXPECT_TRUE(record.get("learned_fields").as_list().empty());
  // r3 still has its alias, which counts as learning, so its exact match stays hidden while those
  // of r1 and r2 appear.
  EXPECT_THAT(kinds_and_titles(learned_rule_items(scope)),
              ElementsAre("Exact match: r1.pdf", "Exact match: r2.pdf"))
      << "records without learning now show their exact matches";
}

TEST_F(ManagementTest, ProfilesOfATypeSeenTwiceAreAFamily) {
  const std::string profile = R"("learned_profiles": [{"document_type": "Invoice", "tokens": ["acme"], "visual_cells": )" +
                              cells(40) + "}]";
  const std::string other = R"("learned_profiles": [{"document_type": "Letter", "tokens": ["dear"]}])";
  // The second profile names no type and takes that of its record, "invoice", which joins r1's
  // "Invoice" for a count of two. Letter occurs once and stays a plain profile.
  write_store({review("r1", "Invoice", profile), review("r2", "invoice",
                                                        R"("learned_profiles": [{"tokens": ["other"]}])"),
               review("r3", "Letter", other)});
  // Being a family changes the kind but does not merge the items: the two Invoice profiles differ
  // in content, so each keeps its own entry.
  EXPECT_THAT(kinds_and_titles(learned_rule_items(scope)),
              ElementsAre("Document family: Invoice", "Document family: Invoice", "Document profile: Letter"));
}

// Every listed id, of every kind, is accepted by the deletion that follows,
// including a rule without a label and a box without a number.
TEST_F(ManagementTest, EveryListedItemCanBeDeletedByItsId) {
  // Awkward values are chosen on purpose: a blank label, an empty page and a text where a
  // coordinate belongs. Listing and deletion must normalise them the same way, or an id shown to
  // the user would match nothing. The last record has neither a record id nor a preset id and is
  // matched by its format name in lower case.
  write_store({
      review("r1", "Invoice",
             R"("learned_fields": [{"field": "sender", "label": "", "strategy": "next_line"}],
                "learned_layouts": [{"field": "amount", "label": "Total", "page": "", "x": "left", "y": 0.5,
                                     "width": 0.2, "height": 0.1}],
                "learned_profiles": [{"document_type": "Invoice", "visual_cells": )" + cells(12) + R"(}],
                "not_required_fields": ["status"],
                "negative_learning": [{"field": "date", "signature": {"field": "date", "value": "x"}}])"),
      review("r2", "Letter"),
      R"({"source_hash": "abc", "preset": "general documents", "corrected": {"document_type": "Memo", "date": "1"}})",
  });
  const std::vector<LearnedItem> listed = learned_rule_items(scope, true);
  // Five learned items from r1 (rule, box, profile, not-required field, negative feedback) plus
  // one exact match for each of the three records make eight.
  ASSERT_EQ(listed.size(), 8u);
  // All ids were taken before the first deletion, so each must stay valid while the others
  // disappear. An id that depended on position or on the neighbouring items would break partway
  // through the loop.
  for (const LearnedItem& item : listed) EXPECT_EQ(delete_learned_rules({item.id}, scope), 1) << item.kind;
  EXPECT_TRUE(learned_rule_items(scope, true).empty());
  const LearningRecords after = records();
  ASSERT_EQ(after.size(), 3u) << "deleting an exact match keeps its record";
  // r2 had nothing but its exact match. Deleting that sets a flag with a reason, which keeps the
  // item out of later listings although the record remains.
  EXPECT_EQ(after[1].get("exact_disabled"), Value(true));
  EXPECT_EQ(after[1].get("exact_disabled_reason"), Value("deleted"));
}

TEST_F(ManagementTest, DeletingAnAliasWhoseTargetIsTheRecordsTypeForgetsThatType) {
  const std::string aliases = R"("learned_aliases": [{"field": "type", "source": "Tax Bill", "target": "Invoice"},
                                                     {"field": "type", "source": "Rates", "target": "Notice"},
                                                     {"field": "type", "source": " ", "target": "Notice"}],
                                 "learned_fields": [{"field": "type", "label": "Kind", "strategy": "next_line"},
                                                    {"field": "date", "label": "Date", "strategy": "next_line"}])";
  write_store({review("r1", "Invoice", aliases)});
  const std::vector<LearnedItem> listed = alias_items(scope);
  // The title is the alias target and the detail its source. The third alias has a blank source
  // and is not listed.
  ASSERT_THAT(kinds_and_titles(listed), ElementsAre("Type alias: Invoice", "Type alias: Notice"));
  EXPECT_EQ(listed[0].detail, "Tax Bill");
  EXPECT_EQ(listed[0].detected_type, "Invoice");
  EXPECT_EQ(delete_aliases({listed[0].id}, scope), 1);
  const LearningRecord record = records()[0];
  // The alias target equals the type stored on the record, so the deletion also sets that type to
  // "unknown" and drops the rules that read the type. The date rule has no tie to the alias and
  // survives.
  EXPECT_EQ(record.get("corrected").as_table().get("document_type"), Value("unknown"));
  ASSERT_EQ(record.get("learned_fields").as_list().size(), 1u) << "type rules go with the alias";
  EXPECT_EQ(record.get("learned_fields").as_list()[0].as_table().get("field"), Value("date"));
  // Three aliases less the deleted one: the "Rates" alias and the unlisted one with the blank
  // source both remain in the store.
  EXPECT_EQ(record.get("learned_aliases").as_list().size(), 2u);
  EXPECT_EQ(delete_aliases({"nothing-matches"}, scope), 0);
}

TEST_F(ManagementTest, ResetKeepsOnlyAliasesAndPositiveFeedback) {
  // One record for each outcome: r1 mixes a rule with things that are kept, r2 has an alias and is
  // already disabled, r3 has nothing worth keeping, and o1 belongs to another format and must not
  // be touched.
  write_store({
      review("r1", "Invoice", RULE + R"(, "learned_aliases": [{"field": "type", "source": "Bill", "target": "Invoice"}],
                                        "positive_learning": [{"field": "date"}])"),
      review("r2", "Invoice", R"("learned_aliases": [{"field": "type", "source": "Bill", "target": "Invoice"}])",
             R"("exact_disabled": true, "exact_disabled_reason": "deleted")"),
      review("r3", "Invoice"),
      R"({"record_id": "o1", "preset_id": "builtin-finance", "preset": "Finance", "learned_fields": []})",
  });
  EXPECT_EQ(reset_app_learning_data(scope), 2) << "r1 had rules; r3 was removed; r2 kept and had none";
  const LearningRecords after = records();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].get("record_id"), Value("r1"));
  EXPECT_TRUE(after[0].get("learned_fields").as_list().empty());
  EXPECT_EQ(after[0].get("learned_aliases").as_list().size(), 1u);
  EXPECT_EQ(after[0].get("positive_learning").as_list().size(), 1u);
  // Once its rules are gone r1 would otherwise surface as an exact match, so the reset disables
  // that too, with its own reason.
  EXPECT_EQ(after[0].get("exact_disabled_reason"), Value("reset"));
  EXPECT_EQ(after[2].get("record_id"), Value("o1"));

  // Both remaining general records have an alias pointing at their own type, so clearing the
  // aliases turns both types into "unknown". o1 is not counted.
  EXPECT_EQ(reset_alias_data(scope), 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(records()[i].get("learned_aliases").as_list().empty());
    EXPECT_EQ(records()[i].get("corrected").as_table().get("document_type"), Value("unknown"));
  }
}

TEST_F(ManagementTest, EraseRemovesTheFormatsRecordsOnly) {
  write_store({review("r1", "Invoice", RULE), R"({"preset": "Finance", "preset_id": "builtin-finance"})",
               R"({"preset": "General Documents", "record_kind": "template"})", R"({"preset": ""})"});
  // The template has no preset id and spells the name "General Documents", yet it goes together
  // with r1. The record with a blank format name belongs to no format here and is kept.
  EXPECT_EQ(erase_all_learning_data(scope), 2);
  const LearningRecords after = records();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].get("preset"), Value("Finance"));
  // The name takes precedence over the active format passed beside it, and its case is ignored:
  // "finance" removes the "Finance" record.
  EXPECT_EQ(erase_all_learning_data(LearningScope{store, "finance", GENERAL}), 1) << "a format given by name";
}

TEST_F(ManagementTest, BlankIdsLeaveTheStoreUntouched) {
  write_store({review("r1", "Invoice", RULE)});
  struct stat before {};
  ASSERT_EQ(::stat(store.c_str(), &before), 0);
  EXPECT_EQ(delete_learned_rules({"", "  "}, scope), 0);
  EXPECT_EQ(delete_aliases({" "}, scope), 0);
  struct stat after {};
  ASSERT_EQ(::stat(store.c_str(), &after), 0);
  // A save that puts a new file in place changes the inode even when the bytes are equal, so this
  // catches a needless rewrite that comparing contents would miss.
  EXPECT_EQ(before.st_ino, after.st_ino) << "rewritten";
  // write_store does not go through the lock, so a lock file here could come only from the two
  // deletions. Its absence shows they return before locking.
  EXPECT_FALSE(fs::lexists(correction_store_lock_path(store)));
}

// --- Learning templates ------------------------------------------------------------------

struct TemplateTest : ManagementTest {
  stdfs::path exported = dir / "out" / "templates.json";
  TemplateFiles files{store, config};

  Table export_document() { return json::parse(fs::read_file(exported)).as_table(); }
  List exported_templates() { return export_document().get("templates").as_list(); }
  // Both arguments are pasted in as raw JSON and not parsed, so a test can vary the format and
  // version or leave the version out.
  void write_import(const std::string& templates, const std::string& head = R"("format": "marlox-learning-templates", "version": 2)") {
    testing::write_bytes(exported, "{" + head + ", \"templates\": " + templates + "}");
  }
  size_t template_records() {
    size_t count = 0;
    for (const LearningRecord& record : records()) count += record_kind(record) == "template";
    return count;
  }
};

TEST_F(TemplateTest, ExportCarriesGeneralisedListsOnly) {
  // Each list pairs an entry that can be shared with ones that cannot. r2 has only a rule for the
  // type and a profile with five cells, neither of which is exported, so it yields no template at
  // all.
  write_store({
      review("exact-only", "Invoice"),
      review("r1", "Invoice",
             R"("learned_fields": [{"field": "reference", "label": " Invoice No ", "strategy": "next_line",
                                    "evidence": "INV-1", "context_tokens": ["acme", " ", "bank"]},
                                   {"field": "type", "label": "Kind", "strategy": "next_line"}],
                "learned_layouts": [{"field": "date", "page": 1, "x": 1.2, "y": -0.3, "width": 0.123456, "height": 0.1},
                                    {"field": "date", "page": 1, "x": 0.1, "y": 0.1, "width": 0, "height": 0.1},
                                    {"field": "date", "page": 0, "x": 0.1, "y": 0.1, "width": 0.1, "height": 0.1}],
                "learned_profiles": [{"document_type": "Invoice", "tokens": ["acme"], "phrases": ["acme ltd"],
                                      "visual_cells": )" + cells(12) + R"(},
                                     {"document_type": "Invoice", "visual_cells": )" + cells(11) + R"(}],
                "not_required_fields": ["status", "bogus", "status"])"),
      review("r2", "Letter", R"("learned_fields": [{"field": "type", "label": "Kind", "strategy": "next_line"}],
                                "learned_profiles": [{"visual_cells": )" + cells(5) + "}]"),
  });
  EXPECT_EQ(export_local_learning(exported, files), 1u);
  const Table document = export_document();
  EXPECT_EQ(document.get("format"), Value("marlox-learning-templates"));
  EXPECT_EQ(document.get("version"), Value(2));
  const Table& entry = document.get("templates").as_list().at(0).as_table();
  EXPECT_EQ(entry.get("preset_id"), Value("builtin-general"));
  // The label is trimmed and a lower-case key derived from it. The blank token and the evidence
  // text are dropped, an absent phrase list is written as empty, and the rule for the type is left
  // out.
  EXPECT_EQ(json::dump(entry.get("learned_fields")),
            R"([{"context_phrases": [], "context_tokens": ["acme", "bank"], "field": "reference", "label": "Invoice No", )"
            R"("label_key": "invoice no", "strategy": "next_line"}])");
  // Coordinates are clamped to the range 0 to 1 and rounded to five decimals: 1.2 becomes 1.0,
  // -0.3 becomes 0.0 and 0.123456 becomes 0.12346. The boxes with zero width and with page 0 are
  // dropped.
  EXPECT_EQ(json::dump(entry.get("learned_layouts")),
            R"([{"field": "date", "height": 0.1, "label": "Date", "page": 1, "width": 0.12346, "x": 1.0, "y": 0.0}])");
  const List& profiles = entry.get("learned_profiles").as_list();
  // Twelve visual cells are enough for a profile to be exported and eleven are not. Tokens and
  // phrases come from the document's text and are stripped.
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_FALSE(profiles[0].as_table().contains("tokens"));
  EXPECT_FALSE(profiles[0].as_table().contains("phrases"));
  EXPECT_EQ(profiles[0].as_table().get("visual_cells").as_list().size(), 12u);
  EXPECT_EQ(json::dump(entry.get("not_required_fields")), R"(["status"])");
  const std::string text = fs::read_file(exported);
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');

  write_store({review("exact-only", "Invoice")});
  // With nothing to share the export still replaces the file with a valid document whose list is
  // empty, so templates from the earlier export do not linger.
  EXPECT_EQ(export_local_learning(exported, files), 0u);
  EXPECT_TRUE(exported_templates().empty());
}

TEST_F(TemplateTest, ImportingTheSameExportTwiceLeavesOneCopyOfEachTemplate) {
  write_store({review("r1", "Invoice", RULE),
               review("r2", "Letter", R"("learned_aliases": [{"field": "type", "source": "Brief", "target": "Letter"}])")});
  ASSERT_EQ(export_local_learning(exported, files), 2u);
  write_store({});
  EXPECT_EQ(import_local_learning(exported, files), 2u);
  const std::string once = fs::read_file(store);
  // The result counts templates stored, not templates that are new, so it is 2 again while the
  // store still holds two records.
  EXPECT_EQ(import_local_learning(exported, files), 2u);
  EXPECT_EQ(template_records(), 2u);
  const LearningRecord record = records()[0];
  EXPECT_EQ(record.get("record_kind"), Value("template"));
  EXPECT_EQ(record.get("imported_template"), Value(true));
  // The id serves as both record id and source hash and has a fixed prefix with 20 hex digits.
  // Importing the same template again must arrive at the same id for the old copy to be replaced.
  EXPECT_EQ(record.get("record_id"), record.get("source_hash"));
  EXPECT_THAT(record.get("source_hash").as_string(), ::testing::MatchesRegex("template-[0-9a-f]{20}"));
  EXPECT_EQ(record.get("original_filename"), Value("imported-learning-template.pdf"));
  EXPECT_EQ(record.get("corrected").as_table().get("document_type"), Value("Invoice"));
  EXPECT_EQ(record.get("detected").as_table().get("subject"), Value("unknown"));
  EXPECT_EQ(record.get("app_version"), Value("1.2.3"));
  EXPECT_THAT(kinds_and_titles(learned_rule_items(scope)), ElementsAre("Field rule: Reference"))
      << "templates are never exact matches";
}

TEST_F(TemplateTest, OlderFormatWithoutVersionAndSkippedTemplates) {
  // The first template's alias has a blank target, which leaves nothing usable, so the template is
  // skipped without refusing the file. The second has a usable alias and is stored although its
  // type is blank.
  write_import(R"([{"preset": "General documents", "document_type": "Invoice",
                    "learned_aliases": [{"field": "type", "source": "Bill", "target": " "}]},
                   {"preset": "General documents", "document_type": " ",
                    "learned_aliases": [{"field": "type", "source": "Bill", "target": "Invoice"}]}])",
               R"("format": "quelt-velmar-learning-templates")");
  EXPECT_EQ(import_local_learning(exported, files), 1u);
  const LearningRecord record = records().at(0);
  // A blank document type is stored as "unknown", and the preset id is filled in from the format
  // name, which is all this file gives.
  EXPECT_EQ(record.get("corrected").as_table().get("document_type"), Value("unknown"));
  EXPECT_EQ(record.get("preset_id"), Value("builtin-general"));
}

TEST_F(TemplateTest, ImportedTextsAndListsAreCapped) {
  std::vector<std::string> aliases;
  for (int i = 0; i < 150; ++i)
    aliases.push_back(R"({"field": "type", "source": "S)" + std::to_string(i) + R"(", "target": "Invoice"})");
  write_import(R"([{"preset": "General documents", "document_type": ")" + std::string(500, 'T') +
               R"(", "learned_fields": [{"field": "date", "label": ")" + std::string(300, 'L') +
               R"(", "strategy": "next_line"}], "learned_aliases": [)" + text::join(aliases, ", ") + "]}]");
  EXPECT_EQ(import_local_learning(exported, files), 1u);
  const LearningRecord record = records().at(0);
  // Overlong input is cut, not refused: 500 and 300 characters become 200, and 150 aliases become
  // 100. The texts are ASCII, so the byte size checked here equals the code points the limit is
  // defined in.
  EXPECT_EQ(record.get("corrected").as_table().get("document_type").as_string().size(), 200u);
  EXPECT_EQ(record.get("learned_fields").as_list()[0].as_table().get("label").as_string().size(), 200u);
  EXPECT_EQ(record.get("learned_aliases").as_list().size(), 100u);
}

TEST_F(TemplateTest, RefusedImportsStoreNothing) {
  const std::string good = R"({"preset": "General documents", "not_required_fields": ["status"]})";
  std::vector<std::string> many(5'001, good);
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "[";
  for (int i = 0; i < 100; ++i) deep += "]";
  std::string too_large = R"({"format": "marlox-learning-templates", "templates": []})";
  // Trailing spaces bring the file to exactly one byte over the limit while it remains valid JSON,
  // so size is the one reason to refuse it.
  too_large += std::string(MAX_LEARNING_IMPORT_BYTES + 1 - too_large.size(), ' ');
  const std::string head = R"({"format": "marlox-learning-templates", )";
  struct Case {
    const char* name;
    std::string file;
    std::string error;  // a substring for parser errors
  };
  // Two cases put valid templates ahead of the bad entry, which shows that nothing is stored until
  // the whole list has been checked.
  const Case cases[] = {
      {"one byte too large", too_large, "Learning template import is too large"},
      {"not an object", "[]", "Learning template import must be an object"},
      {"unknown format", R"({"format": "other", "templates": []})", "Unsupported learning export format"},
      {"version 3", head + R"("version": 3, "templates": []})", "Unsupported learning export version"},
      {"templates not a list", head + R"("templates": {}})", "Rules export templates must be a list"},
      {"5,001 templates", head + R"("templates": [)" + text::join(many, ",") + "]}",
       "Learning template import has too many templates"},
      {"third without a preset", head + R"("templates": [)" + good + "," + good + R"(, {"preset": " "}]})",
       "Every learning template must name a preset"},
      {"not an object entry", head + R"("templates": [)" + good + R"(, 7]})",
       "Every learning template must be an object"},
      {"infinite number", head + R"("templates": [{"preset": "P", "line_count": 1e999}]})", "number overflow"},
      {"NaN", head + R"("templates": [{"preset": "P", "line_count": NaN}]})", "parse error"},
      {"nested too deep", head + R"("templates": [], "x": )" + deep + "}", "JSON nesting is deeper than"},
      {"not JSON", "{", "parse error"},
  };
  write_store({review("r1", "Invoice", RULE)});
  const std::string before = fs::read_file(store);
  for (const Case& c : cases) {
    testing::write_bytes(exported, c.file);
    try {
      import_local_learning(exported, files);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(fs::read_file(store), before) << c.name;
  }

  std::vector<std::string> distinct;
  // A different type in each template, T0 to T4999, keeps them from being taken for copies of one
  // another.
  for (int i = 0; i < 5'000; ++i)
    distinct.push_back(R"({"preset": "General documents", "document_type": "T)" + std::to_string(i) +
                       R"(", "not_required_fields": ["status"]})");
  write_import("[" + text::join(distinct, ",") + "]");
  EXPECT_EQ(import_local_learning(exported, files), 5'000u) << "the limit itself is accepted";
}

TEST_F(TemplateTest, ARecordWithoutAFormatNameExportsATemplateThatImportRefuses) {
  write_store({R"({"corrected": {"document_type": "Invoice"}, "not_required_fields": ["status"]})"});
  ASSERT_EQ(export_local_learning(exported, files), 1u);
  EXPECT_EQ(exported_templates()[0].as_table().get("preset"), Value(""));
  // EXPECT_THROW checks the type alone, so the inner handler checks the message and throws again
  // to let the macro see the exception.
  EXPECT_THROW(
      {
        try {
          import_local_learning(exported, files);
        } catch (const LearningImportRejected& e) {
          EXPECT_STREQ(e.what(), "Every learning template must name a preset");
          throw;
        }
      },
      LearningImportRejected);
}

TEST_F(TemplateTest, ImportReadsOnlyRegularFilesAndExportNeverWritesOverAppFiles) {
  const stdfs::path fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, so the file type has to be checked before the
  // open. The refusal arrives as a filesystem error, not as LearningImportRejected.
  EXPECT_THROW(import_local_learning(fifo, files), stdfs::filesystem_error) << "a FIFO would block";

  write_store({review("r1", "Invoice", RULE)});
  testing::write_bytes(config, "[output]\n");
  const stdfs::path link = dir / "link.json";
  stdfs::create_symlink(store, link);
  const std::string before = fs::read_file(store);
  // The link and the path containing "." differ as text from the protected paths but lead to the
  // same files, so the comparison has to be made on resolved paths.
  for (const stdfs::path& target : {store, link, correction_store_lock_path(store), config,
                                    dir / "data" / "." / "config.toml"})
    EXPECT_THROW(export_local_learning(target, files), ExportPathRefused) << target;
  EXPECT_EQ(fs::read_file(store), before);
  EXPECT_EQ(fs::read_file(config), "[output]\n");
}

}  // namespace
}  // namespace velmar
