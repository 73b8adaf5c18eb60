/*
 * Drives export, restore and normalization through real files in a temporary folder and compares
 * bytes, counts and messages. The fixture points both the explicit file arguments and the scoped
 * settings at the same two paths, so code that takes either route sees the same data. FixedClock
 * and FailingWrite install hooks and take them out in their destructors, which limits their effect
 * to one scope. Restore tests read the disk again afterwards, because a refused or failed restore
 * must leave the old contents.
 */
#include "velmar/commands/app_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/learning/corrections.h"
#include "velmar/learning/learned_rules_management.h"
#include "velmar/support/clock.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// The clock stands still at `seconds` since the epoch until the object dies; the empty function
// then takes the replacement out.
struct FixedClock {
  explicit FixedClock(int64_t seconds) {
    clock::set_now_for_testing([=] { return clock::SystemTime(std::chrono::seconds(seconds)); });
  }
  ~FixedClock() { clock::set_now_for_testing({}); }
};

// Lets the first `allowed` atomic writes through and fails the next one.
struct FailingWrite {
  // The hook tests `calls` for equality, so exactly one write fails: with allowed = 1, call 1
  // passes, call 2 throws, and calls 3 and 4 pass, which lets a rollback run. It captures this, so
  // it must not outlive the object.
  explicit FailingWrite(int allowed) {
    platform_io_testing::set_before_replace_hook([this, allowed](const stdfs::path&) {
      if (++calls == allowed + 1) throw std::runtime_error("disk full");
    });
  }
  ~FailingWrite() { platform_io_testing::set_before_replace_hook({}); }
  int calls = 0;
};

const std::string CONFIG = "[output]\npreset = \"Finance\"\n";
// A stored record with OCR text, non-ASCII, U+2028 inside a value, and no positive feedback.
const std::string STORED_RECORD =
    "{\"preset\": \"Général\", \"source\": \"model\", \"ocr_text\": \"secret\", \"corrected\": "
    "{\"sender\": \"Line\xe2\x80\xa8" "break\"}, \"b\": 1, \"a\": 2}";

// Member order matters: the paths are built from dir, so dir comes first, and scoped is destroyed
// before the folder goes.
struct AppDataTest : ::testing::Test {
  TempDir dir;
  stdfs::path config = dir / "data" / "config.toml";
  stdfs::path store = dir / "data" / "corrections.jsonl";
  stdfs::path backup = dir / "out" / "backup.json";
  AppDataFiles files{config, store};
  std::optional<ScopedSettings> scoped;

  void SetUp() override {
    WorkerSettings settings_for_test;
    settings_for_test.APP_VERSION = "1.2.3";
    settings_for_test.CORRECTIONS_PATH = store;
    settings_for_test.USER_CONFIG_PATH = config;
    scoped.emplace(settings_for_test);
    stdfs::create_directories(dir / "data");
    stdfs::create_directories(dir / "out");
    // Records cached by an earlier test in the same process must not show up in this one.
    clear_correction_cache();
  }

  // A backup file with these two entries (JSON texts).
  void write_backup(const std::string& config_entry, const std::string& store_entry,
                    const std::string& head = R"("format": "marlox-app-data", "version": 1)") {
    // Entries are pasted in as raw JSON, so a test can leave out contents; plain file text has to
    // go through entry first.
    testing::write_bytes(backup, "{" + head + R"(, "files": {"config.toml": )" + config_entry +
                                     R"(, "corrections.jsonl": )" + store_entry + "}}");
  }
  static std::string entry(const std::string& contents) {
    return R"({"present": true, "contents": )" + json::quote(contents) + "}";
  }
};

TEST_F(AppDataTest, ExportThenImportRestoresBothFiles) {
  testing::write_bytes(config, CONFIG);
  // Two records around a blank line; the second already has a kind and feedback, which must
  // survive.
  testing::write_bytes(store, STORED_RECORD + "\n\n" + R"({"record_kind": "template", "positive_learning": [1]})" + "\n");
  const AppDataExport exported = export_app_data(backup, files);
  EXPECT_TRUE(exported.config);
  EXPECT_EQ(exported.corrections, 2u);

  const std::string text = fs::read_file(backup);
  EXPECT_TRUE(text::is_ascii(text)) << "non-ASCII is escaped";
  EXPECT_EQ(text.back(), '\n');
  const Table document = json::parse(text).as_table();
  EXPECT_EQ(document.get("format"), Value("marlox-app-data"));
  EXPECT_EQ(document.get("app_version"), Value("1.2.3"));
  const Table& entries = document.get("files").as_table();
  EXPECT_EQ(entries.get("config.toml").as_table().get("contents"), Value(CONFIG));
  const std::string learning = entries.get("corrections.jsonl").as_table().get("contents").as_string();
  // Keys are sorted, ocr_text is gone, and the kind comes from source in the first record and is
  // kept in the second. The literal is split before "break" because b would otherwise be read as
  // another hex digit of the escape.
  EXPECT_EQ(learning,
            "{\"a\": 2, \"b\": 1, \"corrected\": {\"sender\": \"Line\xe2\x80\xa8" "break\"}, \"positive_learning\": [], "
            "\"preset\": \"Général\", \"record_kind\": \"model\", \"schema_version\": 2, \"source\": \"model\"}\n"
            "{\"positive_learning\": [1], \"record_kind\": \"template\", \"schema_version\": 2}\n");

  testing::write_bytes(config, "[output]\npreset = \"Legal\"\n");
  testing::write_bytes(store, "");
  // This load also fills the cache with an empty store, which makes the size of 2 further down
  // proof that the restore cleared it.
  ASSERT_TRUE(load_corrections(store)->empty());
  const AppDataImport imported = import_app_data(backup, files);
  EXPECT_TRUE(imported.config);
  EXPECT_EQ(imported.corrections, 2u);
  EXPECT_EQ(fs::read_file(config), CONFIG);
  EXPECT_EQ(fs::read_file(store), learning);
  EXPECT_EQ(load_corrections(store)->size(), 2u) << "the store's cache is cleared";
  ASSERT_EQ(imported.backups.size(), 2u);
  EXPECT_EQ(fs::read_file(imported.backups[0]), "[output]\npreset = \"Legal\"\n");
  EXPECT_EQ(imported.backups[0].parent_path().parent_path(), dir / "data" / "backups");
  EXPECT_EQ(json::dump(Value(app_data_import_reply(imported))),
            R"({"config": true, "corrections": 2, "backups": [)" + json::quote(imported.backups[0].string()) + ", " +
                json::quote(imported.backups[1].string()) + "]}");
}

TEST_F(AppDataTest, AnExportWithoutConfigRestoresToNoConfig) {
  testing::write_bytes(store, "");
  const AppDataExport exported = export_app_data(backup, files);
  EXPECT_FALSE(exported.config);
  EXPECT_EQ(exported.corrections, 0u);
  const Value document = json::parse(fs::read_file(backup));
  const Table& entry = document.as_table().get("files").as_table().get("config.toml").as_table();
  EXPECT_EQ(entry.get("present"), Value(false));
  EXPECT_EQ(entry.get("contents"), Value(""));

  testing::write_bytes(config, CONFIG);
  const AppDataImport imported = import_app_data(backup, files);
  // An entry with present false means delete, not leave the current file alone.
  EXPECT_FALSE(fs::lexists(config));
  ASSERT_FALSE(imported.backups.empty());
  EXPECT_EQ(fs::read_file(imported.backups[0]), CONFIG) << "backed up before it went";
}

TEST_F(AppDataTest, AnExportOfAStoreWithAnInvalidLineWritesNothing) {
  testing::write_bytes(store, "{}\n\nnot json\n[1]\n");
  try {
    export_app_data(backup, files);
    ADD_FAILURE() << "exported";
  } catch (const AppDataRejected& e) {
    EXPECT_STREQ(e.what(), "corrections.jsonl line 3 is invalid JSON");
  }
  EXPECT_FALSE(fs::lexists(backup));
  // The store still has its bad lines, so getting ExportPathRefused here shows that the path is
  // checked before the contents.
  EXPECT_THROW(export_app_data(store, files), ExportPathRefused);
}

TEST_F(AppDataTest, RefusedRestoresChangeNothing) {
  const std::string good_store = entry("{}\n");
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  std::string deep;
  // The 80 nested arrays go under a key the import does not use, since parsing has to fail before
  // any field is looked at.
  for (int i = 0; i < 80; ++i) deep += "[";
  for (int i = 0; i < 80; ++i) deep += "]";
  const std::string head = R"({"format": "marlox-app-data", "version": 1, )";
  // Each file is sound up to the check it is meant to fail, so the message shows which check
  // stopped it. 1e999 overflows a double and counts as invalid JSON; the oversized store is
  // 26,214,401 spaces, which hold no record and can only fail on size.
  const Case cases[] = {
      {"not an object", "[]", "app data import must be a JSON object"},
      {"other format", R"({"format": "x", "version": 1, "files": {}})", "not a Talvesh app data export"},
      {"version 2", R"({"format": "quelt-velmar-app-data", "version": 2, "files": {}})",
       "unsupported Talvesh app data version"},
      {"no files", R"({"format": "marlox-app-data", "version": 1})", "app data export is missing files"},
      {"config not an object", head + R"("files": {"config.toml": [], "corrections.jsonl": {}}})",
       "config.toml payload must be an object"},
      {"present is text", head + R"("files": {"config.toml": {"present": "yes"}, "corrections.jsonl": {}}})",
       "config.toml present flag must be true or false"},
      {"store contents a number",
       head + R"("files": {"config.toml": {"present": false}, "corrections.jsonl": {"present": true, "contents": 5}}})",
       "corrections.jsonl contents must be text"},
      {"bad TOML", head + R"("files": {"config.toml": )" + entry("[output\n") + R"(, "corrections.jsonl": )" +
                       good_store + "}}",
       "config.toml is invalid: "},
      {"store line not an object",
       head + R"("files": {"config.toml": {"present": false}, "corrections.jsonl": )" + entry("{}\n\n[]") + "}}",
       "corrections.jsonl line 3 must be an object"},
      {"NaN in a record",
       head + R"("files": {"config.toml": {"present": false}, "corrections.jsonl": )" + entry("{\"a\": 1e999}") + "}}",
       "corrections.jsonl line 1 is invalid JSON"},
      {"store too large",
       head + R"("files": {"config.toml": {"present": false}, "corrections.jsonl": )" +
           entry(std::string(MAX_IMPORT_BYTES + 1, ' ')) + "}}",
       "corrections.jsonl is too large"},
      {"nested too deep", head + R"("x": )" + deep + R"(, "files": {}})", "JSON nesting is deeper than"},
  };
  testing::write_bytes(config, CONFIG);
  testing::write_bytes(store, "{\"keep\": 1}\n");
  for (const Case& c : cases) {
    testing::write_bytes(backup, c.file);
    try {
      import_app_data(backup, files);
      ADD_FAILURE() << c.name << ": restored";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.name;
    }
    // Checked after each case, so the case that changed a file is the one named.
    EXPECT_EQ(fs::read_file(config), CONFIG) << c.name;
    EXPECT_EQ(fs::read_file(store), "{\"keep\": 1}\n") << c.name;
  }
  EXPECT_FALSE(fs::lexists(dir / "data" / "backups")) << "nothing is backed up before the checks pass";
}

TEST_F(AppDataTest, RecordLimitAndTheStoresOwnLineBreaks) {
  std::string records;
  // Exactly at the limit passes; one more record, here without a closing line feed, is refused.
  for (int i = 0; i < 10'000; ++i) records += "{}\n";
  size_t count = 0;
  normalized_learning_text(records, &count);
  EXPECT_EQ(count, 10'000u);
  EXPECT_THROW(
      {
        try {
          normalized_learning_text(records + "{}", &count);
        } catch (const AppDataRejected& e) {
          EXPECT_STREQ(e.what(), "corrections.jsonl has too many records");
          throw;
        }
      },
      AppDataRejected);
  // Only line feeds end a record; a trailing CR goes, other breaks stay in values.
  const std::string text = "{\"v\": \"a\xc2\x85" "b\xe2\x80\xa9" "c\"}\r\n{}";
  // U+0085 and U+2029 stay inside the value, so the text holds two records, not four lines. The
  // last line gains its line feed, and a record with no source is given the kind review.
  EXPECT_EQ(normalized_learning_text(text, &count),
            "{\"positive_learning\": [], \"record_kind\": \"review\", \"schema_version\": 2, "
            "\"v\": \"a\xc2\x85" "b\xe2\x80\xa9" "c\"}\n"
            "{\"positive_learning\": [], \"record_kind\": \"review\", \"schema_version\": 2}\n");
  EXPECT_EQ(count, 2u);
}

TEST_F(AppDataTest, AFailedSecondReplacementPutsBothFilesBack) {
  testing::write_bytes(config, CONFIG);
  testing::write_bytes(store, "{\"old\": 1}\n");
  write_backup(entry("[output]\npreset = \"Legal\"\n"), entry("{\"new\": 1}\n"));
  {
    // Config is write 1 and succeeds, the store is write 2 and fails, so the rollback has a
    // changed file to undo.
    FailingWrite failing(/*allowed=*/1);
    EXPECT_THROW(import_app_data(backup, files), std::runtime_error);
    EXPECT_EQ(failing.calls, 4) << "config, the failed store write, then both put back";
  }
  EXPECT_EQ(fs::read_file(config), CONFIG);
  EXPECT_EQ(fs::read_file(store), "{\"old\": 1}\n");
}

TEST_F(AppDataTest, TwoRestoresInOneSecondKeepSeparateBackups) {
  const FixedClock fixed(1'767'225'600);  // 2026-01-01 00:00:00 UTC
  // This is not valid TOML, which does not matter: a current file is copied as bytes and never
  // parsed by the restore.
  testing::write_bytes(config, "first\n");
  ::chmod(config.c_str(), 0640);
  // Times well in the past cannot be mistaken for the time of copying.
  struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ::utimensat(AT_FDCWD, config.c_str(), times, 0);
  // The legacy format name is accepted with the same version, and an absent store needs no
  // contents.
  write_backup(entry("[output]\n"), R"({"present": false})", R"("format": "quelt-velmar-app-data", "version": 1)");
  const AppDataImport first = import_app_data(backup, files);
  // The first restore replaced the config, so new contents are needed to tell the two copies
  // apart.
  testing::write_bytes(config, "second\n");
  const AppDataImport second = import_app_data(backup, files);
  ASSERT_EQ(first.backups.size(), 1u) << "no store, no copy of it";
  ASSERT_EQ(second.backups.size(), 1u);
  EXPECT_EQ(first.backups[0], dir / "data" / "backups" / "app-data-import-20260101-000000" / "config.toml");
  // The clock is fixed, so both restores get the same stamp and the second folder takes the suffix
  // -2.
  EXPECT_NE(first.backups[0].parent_path(), second.backups[0].parent_path());
  EXPECT_EQ(fs::read_file(first.backups[0]), "first\n");
  EXPECT_EQ(fs::read_file(second.backups[0]), "second\n");
  struct stat copy {};
  ASSERT_EQ(::stat(first.backups[0].c_str(), &copy), 0);
  EXPECT_EQ(copy.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(copy.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::lexists(store));
}

TEST_F(AppDataTest, OnlyARegularFileIsRestored) {
  const stdfs::path fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the pipe, so a plain blocking open would hang here; the import has to throw
  // instead of waiting.
  EXPECT_THROW(import_app_data(fifo, files), stdfs::filesystem_error);
  EXPECT_THROW(import_app_data(dir / "missing.json", files), stdfs::filesystem_error);
}

}  // namespace
}  // namespace velmar
