/*
 * Checks the learning store from its pure helpers up to whole saves that reach the disk. The
 * fixture gives each store test a temporary folder, its own settings and an emptied cache; its
 * helpers build a review or model record, send it through the real savers and read the file back.
 * Tests of old or damaged data skip the savers and write the records or raw bytes themselves.
 * Forked children and threads then compete for the same file, to show that locking, atomic
 * replacement and cache checks hold between processes. The last group asks the exact lookup which
 * stored reviews may answer for a document.
 */
#include "velmar/learning/corrections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "testing/fixtures.h"
#include "testing/processes.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/support/clock.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using testing::TempDir;

// The two formats differ in both name and id, so either one can tell their records apart. The
// accented name also puts non-ASCII text into the pinned store line.
const PresetRef GENERAL{"Général", "preset-1"};
const PresetRef FINANCE{"Finance", "preset-2"};

// Sets the named fields and leaves the rest at their defaults, which a saved record shows as
// "unknown". The result of field_value_ref is dereferenced at once, so each key must be a field it
// knows.
DocumentDetails details_with(std::initializer_list<std::pair<std::string_view, std::string>> values) {
  DocumentDetails details;
  for (const auto& [field, value] : values) *field_value_ref(details, field) = value;
  return details;
}

// Pins the worker's clock for the life of the object. The lambda copies both numbers because it is
// called long after the constructor has returned.
struct FixedClock {
  explicit FixedClock(int64_t seconds, int64_t micros = 0) {
    clock::set_now_for_testing([=] {
      return clock::SystemTime(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
    });
  }
  // The replaced clock is shared by the whole process, so it is taken out again here or later
  // tests would inherit the pinned time.
  ~FixedClock() { clock::set_now_for_testing({}); }
};

struct StoreTest : ::testing::Test {
  TempDir dir;
  // Built from dir, so it must stay declared after it. The data folder is not created here: a save
  // has to make it, and a test that writes raw bytes must make it first.
  stdfs::path store = dir / "data" / "corrections.jsonl";
  // Optional because the settings can be put in force only once SetUp has filled them in. As the
  // last member it is destroyed first, before the temporary folder goes.
  std::optional<ScopedSettings> scoped;

  void SetUp() override {
    WorkerSettings config;
    config.APP_VERSION = "1.2.3";
    config.CORRECTIONS_PATH = store;
    scoped.emplace(config);
    // The cache outlives a single test, so each one starts without records parsed for an earlier
    // one.
    clear_correction_cache();
  }

  // A document file and a review of it under `preset`.
  void save_review(const std::string& text, const stdfs::path& document, const PresetRef& preset,
                   DocumentDetails corrected = details_with({{"type", "Invoice"}})) {
    CorrectionSave save;
    save.original_path = document;
    // One path serves as all three names. The file need not exist; a missing one gives the record
    // an empty document_hash, and the text hash then identifies the document.
    save.reviewed_path = document;
    save.corrected_path = document;
    save.ocr_text = text;
    save.corrected = std::move(corrected);
    save.path = store;
    save.preset = preset;
    save_correction(save);
  }
  void save_model(const std::string& text, const stdfs::path& document, const PresetRef& preset) {
    ModelLearningSave save;
    save.ocr_text = text;
    save.model_details = details_with({{"sender", "Model Co"}});
    // At least one rule is needed, since a model save without rules stores nothing.
    save.learned_fields = {Table{{"field", "sender"}, {"label", "From"}}};
    save.pdf_path = document;
    save.path = store;
    save.preset = preset;
    save_model_learning(save);
  }
  // Drops the cache first, so the result comes from the bytes on disk and not from an earlier
  // parse. The caller gets its own copy to change.
  LearningRecords records() {
    clear_correction_cache();
    return load_corrections_mutable(store);
  }
  // Sums up each record as kind and format id, such as "review:preset-1", in store order, so one
  // comparison covers content and order.
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const LearningRecord& record : records())
      out.push_back(record_kind(record) + ":" + stored_text(record.get("preset_id")));
    return out;
  }
};

TEST(StoreLines, SortedRawFormWithSpacedSeparators) {
  LearningRecord record{{"z", "Café – ü"},
                        {"a", Table{{"y", 1.0}, {"b", List{1, "x\"q"}}, {"a", 0.125}}},
                        {"m", true},
                        {"n", nullptr},
                        {"t", "tab\there"}};
  // The same bytes an independent JSON writer gives for sorted keys with UTF-8 kept.
  EXPECT_EQ(serialize_correction_records({record}),
            "{\"a\": {\"a\": 0.125, \"b\": [1, \"x\\\"q\"], \"y\": 1.0}, \"m\": true, \"n\": null, "
            "\"t\": \"tab\\there\", \"z\": \"Café – ü\"}\n");
  // No records means no bytes at all, not a lone line feed.
  EXPECT_EQ(serialize_correction_records({}), "");
}

TEST_F(StoreTest, SavedReviewRecordIsPinnedByteForByte) {
  FixedClock at(1772702047);  // 2026-03-05T09:14:07 exactly: no fraction written
  const stdfs::path renamed = dir / "Acme - Tax Invoice.pdf";
  // Only the renamed file is written to disk, so the filled document_hash expected below has to
  // come from corrected_path.
  testing::write_bytes(renamed, "%PDF-fake bytes");
  CorrectionSave save;
  save.original_path = dir / "scan 1.pdf";
  save.reviewed_path = dir / "scan 1.pdf";
  save.corrected_path = renamed;
  // The marker makes the full text and the primary text differ, so source_hash and
  // primary_source_hash must be two different digests in the stored line.
  save.ocr_text = "Tax Invoice\nFrom: Acme Pty Ltd\n===== RECOVERY PAGE OCR =====\nPage 2";
  save.detected = details_with({{"type", "Invoice"}});
  // The one "name" value is stored twice, as person_subject and as subject.
  save.corrected = details_with({{"sender", "Acme Pty Ltd"}, {"type", "Tax Invoice"}, {"name", "Zoë Citizen"}});
  save.learned_fields = List{Table{{"label", "From"}, {"field", "sender"}, {"score", 1.0}}};
  save.path = store;
  save.preset = GENERAL;
  save_correction(save);
  // Compares the whole line, so a renamed key, a changed default or a different hash input fails
  // here. Only file names are stored, not folders, which keeps the line the same whatever the
  // temporary folder is called.
  EXPECT_EQ(fs::read_file(store),
            R"({"app_version": "1.2.3", "corrected": {"amount": "unknown", "date": "unknown", "document_type": "Tax Invoice", "location": "unknown", "person_subject": "Zoë Citizen", "recipient": "unknown", "reference": "unknown", "sender": "Acme Pty Ltd", "status": "unknown", "subject": "Zoë Citizen"}, "corrected_filename": "Acme - Tax Invoice.pdf", "created_at": "2026-03-05T09:14:07+00:00", "detected": {"amount": "unknown", "date": "unknown", "document_type": "Invoice", "location": "unknown", "person_subject": "unknown", "recipient": "unknown", "reference": "unknown", "sender": "unknown", "status": "unknown", "subject": "unknown"}, "document_hash": "609d96f4265396828ff716d479d0ae1b15209e8ea8d85c8a8ebd1a7543c8ea27", "exact_disabled": false, "exact_hidden": true, "learned_aliases": [], "learned_fields": [{"field": "sender", "label": "From", "score": 1.0}], "learned_layouts": [], "learned_profiles": [], "negative_learning": [], "not_required_fields": [], "original_filename": "scan 1.pdf", "positive_learning": [], "preset": "Général", "preset_id": "preset-1", "primary_source_hash": "fa3d21d2d855c66f8e5cc8b6b3f5659e77e4ba3babc347e6225a6d7e1db17df3", "record_id": "record-85ac6059c5b1230436d30fd8", "record_kind": "review", "reviewed_filename": "scan 1.pdf", "schema_version": 2, "source_hash": "beb442a9d3aa11d714ded2ed138992b943f4cf4e5247c2ff2e8b34f7073203fc"})"
            "\n");
}

TEST_F(StoreTest, CreatedAtKeepsMicrosecondsWhenThereAreAny) {
  FixedClock at(1772702047, 250311);
  save_review("text", dir / "a.pdf", GENERAL);
  EXPECT_EQ(stored_text(records().at(0).get("created_at")), "2026-03-05T09:14:07.250311+00:00");
}

TEST_F(StoreTest, ReviewWithoutListsHasSevenEmptyListsAndIsNotHidden) {
  save_review("text", dir / "a.pdf", GENERAL);
  const LearningRecord record = records().at(0);
  for (std::string_view key : LEARNING_LIST_KEYS) EXPECT_EQ(record.get(key), Value(List{})) << key;
  // The pinned record above, which has a learned field, stores true here; this one has learned
  // nothing and stores false.
  EXPECT_EQ(record.get("exact_hidden"), Value(false));
  EXPECT_EQ(record.get("exact_disabled"), Value(false));
  EXPECT_EQ(record.get("document_hash"), Value(""));  // a.pdf does not exist
}

// Traced through the five saves: the store holds one model record, then one review in its place,
// then the second review in place of the first. The fourth save adds a model record beside the
// review, and the fifth adds the other format's review, leaving three.
TEST_F(StoreTest, SavesReplaceOnlyTheSameDocumentAndFormat) {
  const stdfs::path document = dir / "doc.pdf";
  testing::write_bytes(document, "bytes of doc");
  save_model("text", document, GENERAL);
  save_review("text", document, GENERAL);  // replaces the model record
  save_review("text", document, GENERAL);  // replaces the first review
  save_model("text", document, GENERAL);   // a model record never replaces a review
  save_review("text", document, FINANCE);  // another format keeps its own
  EXPECT_EQ(kinds(), (std::vector<std::string>{"review:preset-1", "model:preset-1", "review:preset-2"}));
}

TEST_F(StoreTest, ModelLearningWithoutRulesStoresNothing) {
  ModelLearningSave save;
  save.ocr_text = "text";
  save.path = store;
  save.preset = GENERAL;
  save_model_learning(save);
  // Not even an empty store file may appear.
  EXPECT_FALSE(fs::lexists(store));
}

// Makes a minimal record, where n is its position within its group. A template gets no
// record_kind, only the imported_template flag, so compaction has to work out the kind from that
// flag.
LearningRecord bare(std::string_view kind, std::string preset, int n) {
  LearningRecord record{{"record_kind", kind}, {"preset", std::move(preset)}, {"n", n}};
  if (kind == "template") record.erase("record_kind"), record.set("imported_template", true);
  return record;
}

TEST(Compaction, BoundsTheStoreAndKeepsOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> groups;  // (kind:preset, count) appended in order
    std::map<std::string, std::pair<int, int>> kept;  // kind:preset -> (count, first n kept)
  };
  // The newest records win, so 2100 reviews cut to 600 start at n = 1500. Templates are kept ahead
  // of reviews: 2050 of them fill all 2000 places, and the 10 newer reviews are dropped. The names
  // "" and " - " share one bucket of 600, so the 10 newest records take their places first and 590
  // of the 650 older ones remain, starting at n = 60.
  const Case cases[] = {
      {"one busy format keeps its newest 600", {{"review:A", 2100}}, {{"review:A", {600, 1500}}}},
      {"three formats keep 600 each",
       {{"review:A", 900}, {"review:B", 900}, {"review:C", 900}},
       {{"review:A", {600, 300}}, {"review:B", {600, 300}}, {"review:C", {600, 300}}}},
      {"templates are pinned and fill the store",
       {{"template:A", 2050}, {"review:A", 10}},
       {{"template:A", {2000, 50}}}},
      {"templates do not count against a format",
       {{"template:A", 700}, {"review:A", 700}},
       {{"template:A", {700, 0}}, {"review:A", {600, 100}}}},
      {"an empty format name is the legacy bucket", {{"review:", 650}, {"review: - ", 10}},
       {{"review:", {590, 60}}, {"review: - ", {10, 0}}}},
  };
  for (const Case& c : cases) {
    LearningRecords input;
    for (const auto& [group, count] : c.groups) {
      // Splits at the first colon, so "review: - " gives the kind "review" and the preset " - "
      // with its blanks intact.
      const auto colon = group.find(':');
      for (int n = 0; n < count; ++n) {
        input.push_back(bare(group.substr(0, colon), group.substr(colon + 1), n));
        // n restarts with every group, so seq numbers the records across the whole input, from 1,
        // for the order check below.
        input.back().set("seq", int(input.size()));
      }
    }
    const LearningRecords output = compact_correction_records(input);
    std::map<std::string, std::pair<int, int>> kept;
    std::vector<const Value*> order;
    for (const LearningRecord& record : output) {
      // The input has neither key, so both must have been added by compaction.
      EXPECT_EQ(record.get("schema_version"), Value(2)) << c.name;
      EXPECT_EQ(record.get("positive_learning"), Value(List{})) << c.name;
      const std::string key = record_kind(record) + ":" + stored_text(record.get("preset"));
      // try_emplace stores n only when the key is new. Later records of the group leave it alone,
      // so it stays the first n kept while the line below counts.
      auto [it, fresh] = kept.try_emplace(key, 0, int(record.get("n").as_int()));
      ++it->second.first;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    // Kept records stay in store order.
    for (size_t i = 1; i < output.size(); ++i)
      EXPECT_LT(output[i - 1].get("seq").as_int(), output[i].get("seq").as_int()) << c.name;
  }
}

// The three inputs reach their kind by different ways: from the source "model", from the default
// when the flag is mere text, and from a true flag when record_kind is blank.
TEST(Compaction, StampsKindAndDropsOldText) {
  const LearningRecords output = compact_correction_records(
      {LearningRecord{{"source", "model"}, {"ocr_text", "old"}, {"positive_learning", List{1}}},
       LearningRecord{{"imported_template", "yes"}}, LearningRecord{{"record_kind", "  "}, {"imported_template", true}}});
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0].get("record_kind"), Value("model"));
  EXPECT_FALSE(output[0].contains("ocr_text"));
  // A list that is already there is kept with its content; only a missing one is filled in as
  // empty.
  EXPECT_EQ(output[0].get("positive_learning"), Value(List{1}));
  EXPECT_EQ(output[1].get("record_kind"), Value("review"));  // only JSON true makes a template
  EXPECT_EQ(output[2].get("record_kind"), Value("template"));
}

TEST_F(StoreTest, DamagedLinesAreSkippedAndTheRestLoads) {
  // One valid record of about 50 MB, to show that a line's length alone does not get it skipped.
  std::string big = "{\"record_kind\": \"review\", \"n\": 3, \"pad\": \"" + std::string(50 * 1024 * 1024, 'x') + "\"}";
  const std::string text = std::string("{\"n\": 1, \"v\": \"a\u2028b\u0085c\u2029\"}\r\n") +  // CRLF; line separators inside a value
                           "\n   \n" +                                                         // blank lines
                           "[1, 2]\n" +                                                         // not an object
                           "{\"n\": \"bad \xff\xfe utf-8\"}\n" +                                // invalid UTF-8
                           "not json\n" + big + "\n" +                                          // a 50 MB line
                           "{\"n\": 4}\n" + "{\"n\": 5, \"trunc";                               // truncated last line
  // The bytes are written directly, without a saver to create the folder.
  stdfs::create_directories(store.parent_path());
  testing::write_bytes(store, text);
  const LearningRecords loaded = records();
  std::vector<int64_t> numbers;
  for (const LearningRecord& record : loaded) numbers.push_back(record.get("n").as_int());
  // Record 1 survives its CRLF and 3 its length. The invalid UTF-8 line and the cut-off 5 are
  // lost, and neither takes its neighbours with it.
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(loaded[0].get("v"), Value("a\u2028b\u0085c\u2029"));

  // The next save keeps exactly the readable records.
  save_review("new", dir / "new.pdf", GENERAL);
  // Three readable records plus the new one; the damaged lines are gone from the file after this
  // rewrite.
  EXPECT_EQ(records().size(), 4u);
  EXPECT_EQ(text::split(fs::read_file(store), "\n").size(), 5u);  // four lines and the final LF
}

// Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
// would hang the test instead of failing it.
TEST_F(StoreTest, StoreThatIsNotARegularFileFailsWithoutBlocking) {
  stdfs::create_directories(store.parent_path());
  ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
  EXPECT_THROW(load_corrections(store), stdfs::filesystem_error);
  EXPECT_THROW(save_review("x", dir / "x.pdf", GENERAL), stdfs::filesystem_error);
  // The failed save must not have put a regular file in its place.
  EXPECT_TRUE(stdfs::is_fifo(store));
}

TEST_F(StoreTest, MissingStoreReadsEmptyAndFirstSaveCreatesFolder) {
  EXPECT_TRUE(load_corrections(store)->empty());
  save_review("x", dir / "x.pdf", GENERAL);
  EXPECT_EQ(records().size(), 1u);
  // The lock file stays beside the store after the save has finished.
  EXPECT_TRUE(fs::lexists(correction_store_lock_path(store)));
}

TEST_F(StoreTest, TransactionWritesOnlyWhenTheBodySucceeds) {
  save_review("one", dir / "1.pdf", GENERAL);
  save_review("two", dir / "2.pdf", GENERAL);
  const std::string before = fs::read_file(store);
  // The body empties the list before it throws, so if the edited records were written anyway, the
  // byte comparison below would show it.
  EXPECT_THROW(correction_store_transaction(store,
                                            [](LearningRecords& all) {
                                              all.clear();
                                              throw std::runtime_error("bad template");
                                            }),
               std::runtime_error);
  EXPECT_EQ(fs::read_file(store), before);
  // Records are oldest first, so erasing the front removes "one" and leaves "two".
  correction_store_transaction(store, [](LearningRecords& all) { all.erase(all.begin()); });
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].get("source_hash"), Value(ocr_hash("two")));
}

TEST_F(StoreTest, ProcessKilledDuringRewriteLeavesTheOldStore) {
  save_review("kept", dir / "kept.pdf", GENERAL);
  const std::string before = fs::read_file(store);
  const int ended = testing::run_in_child([&] {
    // Set inside the child, so the parent's own saves are not affected. SIGKILL cannot be caught,
    // so the child gets no chance to tidy up just before the replacement.
    platform_io_testing::set_before_replace_hook([](const stdfs::path&) { ::raise(SIGKILL); });
    save_review("lost", dir / "lost.pdf", GENERAL);
    return 0;
  });
  // An exit code of 0 would mean that the hook never ran and the save went through, which would
  // make the checks below worthless.
  EXPECT_EQ(ended, 128 + SIGKILL);
  EXPECT_EQ(fs::read_file(store), before);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].get("source_hash"), Value(ocr_hash("kept")));
}

TEST_F(StoreTest, EightProcessesSavingAtOnceLoseNothing) {
  constexpr int PROCESSES = 8;
  // Eight times 15 makes 120 records in one format, well below the limit of 600, so compaction
  // cannot be the reason for a missing one. none.pdf does not exist, so the differing texts keep
  // the records from replacing each other.
  constexpr int SAVES = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must never return into the test framework. Exceptions become an exit status, and
      // _exit skips the destructors and exit handlers that belong to the parent, such as the one
      // for the shared temporary folder.
      int status = 0;
      try {
        for (int s = 0; s < SAVES; ++s)
          save_review("document " + std::to_string(p) + "-" + std::to_string(s), dir / "none.pdf", GENERAL);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The order in which the processes get the lock is not fixed, so the hashes are compared as a
  // set.
  std::set<std::string> hashes;
  // The final line feed is stripped first, or the split would end with an empty piece that is not
  // valid JSON.
  for (const std::string& line : text::split(text::rstrip(fs::read_file(store), "\n"), "\n")) {
    const Value parsed = json::parse(line);  // every line is valid JSON
    hashes.insert(parsed.as_table().get("source_hash").as_string());
  }
  for (int p = 0; p < PROCESSES; ++p)
    for (int s = 0; s < SAVES; ++s)
      EXPECT_TRUE(hashes.count(ocr_hash("document " + std::to_string(p) + "-" + std::to_string(s))))
          << p << "-" << s;
  EXPECT_EQ(hashes.size(), size_t(PROCESSES * SAVES));
}

TEST_F(StoreTest, ThreadsOfOneProcessSavingAtOnceLoseNothing) {
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run. The texts are all
  // different and x.pdf is missing, so none of the 4 times 10 saves replaces another.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int s = 0; s < 10; ++s) save_review("thread " + std::to_string(t) + "-" + std::to_string(s), dir / "x.pdf", GENERAL);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(records().size(), 40u);
}

TEST_F(StoreTest, ReaderCacheSeesASaveInTheSameClockTick) {
  FixedClock at(1772702047);
  save_review("one", dir / "1.pdf", GENERAL);
  // Fills the cache. This test calls load_corrections directly because records() would clear the
  // cache and hide a stale answer.
  EXPECT_EQ(load_corrections(store)->size(), 1u);
  // Another process replaces the file without this process's cache being told.
  const int ended = testing::run_in_child([&] {
    save_review("two", dir / "2.pdf", GENERAL);
    return 0;
  });
  ASSERT_EQ(ended, 0);
  EXPECT_EQ(load_corrections(store)->size(), 2u);
}

// --- Exact lookup ---------------------------------------------------------------------

struct ExactLookup : StoreTest {
  // Asks for GENERAL unless a test calls the lookup itself, as the check with another format does.
  std::optional<DocumentDetails> lookup(const std::string& text, const std::optional<stdfs::path>& document) {
    return reviewed_details_for_ocr_text(text, document, store, GENERAL);
  }
};

TEST_F(ExactLookup, RecognisesAReviewedDocumentOnEveryPath) {
  const std::string text = "Rates Notice\nSam Citizen";
  const stdfs::path renamed = dir / "Sam Citizen - Rates Notice.pdf";
  testing::write_bytes(renamed, "the reviewed file");
  save_review(text, renamed, GENERAL, details_with({{"name", "Sam Citizen"}, {"type", "Rates Notice"}}));

  auto answer = lookup(text, renamed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->subject, "Sam Citizen");
  EXPECT_EQ(answer->document_type, "Rates Notice");
  // Written out in full instead of using the constant, so a change to the constant's text is
  // noticed here.
  EXPECT_EQ(answer->raw_model_response, "SKIPPED: exact local review correction");
  EXPECT_EQ(answer->confidence, 1.0);

  // The same file with recovery text added: the primary text still matches.
  answer = lookup(text + "\n\n===== RECOVERY PAGE OCR =====\nPage 2 text", renamed);
  // Cutting at the marker and trimming the blank lines before it gives back exactly the text that
  // was reviewed.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->subject, "Sam Citizen");

  // Other bytes with the same text: the record's file digest decides.
  const stdfs::path copy = dir / "copy.pdf";
  testing::write_bytes(copy, "other bytes");
  // The record has a digest, so equal text is not enough: a file with other bytes is refused, and
  // so is a lookup with no file to compare.
  EXPECT_FALSE(lookup(text, copy));
  EXPECT_FALSE(lookup(text, std::nullopt));
  // Another format never answers.
  EXPECT_FALSE(reviewed_details_for_ocr_text(text, renamed, store, FINANCE));
}

TEST_F(ExactLookup, OlderRecordWithoutDigestAnswersOnlyByFileName) {
  const std::string text = "Old review";
  // Written through a transaction because the savers would add the digest and format id that this
  // record must lack. Its preset name alone ties it to GENERAL.
  correction_store_transaction(store, [&](LearningRecords& all) {
    all.push_back(LearningRecord{{"preset", "Général"},
                                 {"source_hash", ocr_hash(text)},
                                 {"original_filename", "scan.pdf"},
                                 {"reviewed_filename", "scan.pdf"},
                                 {"corrected_filename", " Old - Letter.pdf "},
                                 {"corrected", Table{{"document_type", "Letter"}, {"person_subject", ""}, {"subject", "Old"}}}});
  });
  // The file is never created, so its name has to decide. The stored name has blanks around it and
  // must be trimmed before it can match.
  auto answer = lookup(text, dir / "Old - Letter.pdf");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->subject, "Old");  // taken from "subject" when person_subject is empty
  // A field absent from the stored details comes back as "unknown", not as empty text.
  EXPECT_EQ(answer->sender, "unknown");
  EXPECT_FALSE(lookup(text, dir / "other.pdf"));
  EXPECT_FALSE(lookup(text, std::nullopt));
}

TEST_F(ExactLookup, DisabledAndModelRecordsNeverAnswer) {
  struct Case {
    const char* name;
    Table extra;
    bool answers;
  };
  // A disabled record with a reason, or with nothing learned, does not answer. Without a reason
  // but with a learned field it still does, and so does the number 1, because only a stored true
  // counts as disabled.
  const Case cases[] = {
      {"deleted", {{"exact_disabled", true}, {"exact_disabled_reason", "deleted"}}, false},
      {"reset", {{"exact_disabled", true}, {"exact_disabled_reason", "reset"}}, false},
      {"disabled without learning", {{"exact_disabled", true}}, false},
      {"disabled, no reason, with learning",
       {{"exact_disabled", true}, {"learned_fields", List{Table{{"field", "sender"}}}}},
       true},
      {"disabled only by a truthy non-boolean", {{"exact_disabled", 1}}, true},
      {"model record", {{"source", "model"}}, false},
  };
  for (const Case& c : cases) {
    // The store grows with each case, so every case has its own text; otherwise a record from an
    // earlier case could answer for it.
    const std::string text = std::string("text of ") + c.name;
    correction_store_transaction(store, [&](LearningRecords& all) {
      // Would answer as it stands, so each expected refusal comes from the fields laid over it.
      // The preset "x" is not GENERAL's name, which leaves preset_id to make the match.
      LearningRecord record{{"preset", "x"},
                            {"preset_id", "preset-1"},
                            {"source_hash", ocr_hash(text)},
                            {"corrected_filename", "doc.pdf"},
                            {"corrected", Table{{"document_type", "Letter"}}}};
      for (const auto& [key, value] : c.extra) record.set(key, value);
      all.push_back(record);
    });
    EXPECT_EQ(lookup(text, dir / "doc.pdf").has_value(), c.answers) << c.name;
  }
}

TEST(RecordHelpers, MatchingAndIds) {
  // Signs such as "!" and "№" turn into blanks, and runs of blanks shrink to one.
  EXPECT_EQ(normalized_text("  Tax\tInvoice! №5 Ünïcode "), "tax invoice 5 ünïcode");
  // The document hash is used when there is one, and the source hash takes its place when it is
  // empty. Both calls therefore rest on "texthash" and give the same id.
  EXPECT_EQ(correction_record_id("p", "review", "texthash", ""),
            correction_record_id("p", "review", "other", "texthash"));
  // "record-" has 7 characters and 24 hex digits follow.
  EXPECT_EQ(correction_record_id("p", "review", "h", "").size(), 31u);
  const LearningRecord legacy{{"preset", ""}};
  // A record without a format name or id matches no active format, not even one whose name is
  // empty too.
  EXPECT_FALSE(record_matches_active_preset(legacy, {"", "x"}));
  EXPECT_TRUE(record_matches_active_preset(LearningRecord{{"preset", "general   DOCUMENTS"}}, {"General documents", "id"}));
  // Once a record has an id, the id decides, and an equal name cannot make up for a different one.
  EXPECT_FALSE(record_matches_active_preset(LearningRecord{{"preset", "General documents"}, {"preset_id", "other"}},
                                            {"General documents", "id"}));
  // The reverse also holds: an equal id matches although the names differ.
  EXPECT_TRUE(record_matches_preset_name(LearningRecord{{"preset", "Zzz"}, {"preset_id", "id"}}, "General", "id"));
  EXPECT_TRUE(same_document_record(LearningRecord{{"document_hash", "d"}, {"source_hash", "x"}}, "t", "d"));
  // A blank stored digest counts as absent, so the source hash is compared instead.
  EXPECT_TRUE(same_document_record(LearningRecord{{"document_hash", " "}, {"source_hash", "t"}}, "t", "d"));
  // The targeted marker comes first in this text. Cutting at the recovery marker still leaves B,
  // and the second cut, at the targeted marker, removes it.
  EXPECT_EQ(correction_primary_text("A\n===== TARGETED FIELD OCR =====\nB\n===== RECOVERY PAGE OCR =====\nC"), "A");
}

}  // namespace
}  // namespace velmar
