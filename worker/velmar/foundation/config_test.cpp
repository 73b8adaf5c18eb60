/*
 * Checks the configuration module at three levels: functions called directly on tables, files read
 * and rewritten in temporary folders, and the worker program started as a child process. The
 * fixture gives a case its own HOME and removes the variables that would lead elsewhere, so paths
 * resolve inside a folder that disappears afterwards. Larger groups are tables of rows run in a
 * loop, where SCOPED_TRACE names the failing row. The environment, the process settings and the
 * preset cache outlive a case, so they are put back by ScopedEnv, ScopedSettings and the
 * clear_config_caches call in TearDown. Standard error is captured around many calls because the
 * text and order of the warnings are part of the contract.
 */
#include "velmar/foundation/config.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "testing/fixtures.h"
#include "velmar/foundation/fields.h"
#include "velmar/foundation/model_catalog.h"
#include "velmar/support/digest.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Keys = std::vector<std::string>;

// The order expected when no preset supplies a usable one. It is compared element by element, so a
// change to the module's default order has to be repeated here.
const Keys ALL_NINE = {"date", "sender", "recipient", "location", "name", "reference", "type", "amount", "status"};

// Sets (or, with nullptr, removes) environment variables for one scope.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before setenv runs, because the pointer from getenv
  // may go stale once the environment changes. A variable that was absent is kept as nullopt,
  // which the destructor can tell apart from one that was set to empty text.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  // Undone last to first, so a name listed twice still ends at its original value: with A set to B
  // and then C, the saved values are A and B, and the reverse walk restores B first and A last.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Makes the parent folders first, so a case can name a deep path in one call. Inside this
// namespace plain testing:: is the project's own helper namespace; GoogleTest's is written
// ::testing.
void write_text(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  testing::write_bytes(path, text);
}

// Sorted because a directory iterator gives no promised order. Leftover temporaries appear in the
// result whatever they are called, which the write cases rely on; subfolders are listed but not
// entered.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every case runs with a home folder of its own and none of the variables
// that move the user's file.
class ConfigTest : public ::testing::Test {
 protected:
  // A nullptr removes the variable. Left inherited, TALVESH_USER_CONFIG_PATH would win over HOME
  // and point a case at a real file, and MARLOX_LINDQUA_EXECUTABLE would add a candidate to the
  // program search.
  ConfigTest()
      : env_({{"HOME", home_.path().c_str()},
              {"TALVESH_USER_CONFIG_PATH", nullptr},
              {"MARLOX_USER_CONFIG_PATH", nullptr},
              {"MARLOX_LINDQUA_EXECUTABLE", nullptr},
              {"APPDATA", nullptr},
              {"LOCALAPPDATA", nullptr}}) {}
  // The active preset's name and id are cached for the process, so without this the next case
  // would be answered from this case's files.
  void TearDown() override { clear_config_caches(); }

  stdfs::path home() const { return home_.path(); }
  // Settings whose files are the two given paths.
  static WorkerSettings with_files(const stdfs::path& defaults, const stdfs::path& user) {
    // Sets the two paths and leaves the other members at their initial values; nothing is searched
    // for or read here.
    WorkerSettings s;
    s.CONFIG_PATH = defaults;
    s.USER_CONFIG_PATH = user;
    return s;
  }
  // Goes through a real file and load_config, so a snippet with a typo does not throw: it prints a
  // message and comes back as an empty table. The folder is gone on return, which is fine because
  // the table holds its own values.
  static Table parse(const std::string& toml_text) {
    testing::TempDir dir;
    write_text(dir / "config.toml", toml_text);
    return load_config(dir / "config.toml");
  }

  // Must stay declared before env_: members are built in this order and env_ reads home_.path().
  // Destruction runs the other way, so HOME is restored before the folder it pointed to is
  // removed.
  testing::TempDir home_;
  ScopedEnv env_;
};

// ---- start-up ---------------------------------------------------------------

TEST_F(ConfigTest, NoFilesAtAllGivesEveryFallback) {
  ::testing::internal::CaptureStderr();
  // Without an argument the bundle is looked for around the running program, which here is the
  // test binary itself.
  WorkerSettings s = load_settings();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Fatal, since a stray config.toml beside the test binary would make the fallback checks below
  // fail for reasons that have nothing to do with the code. CONFIG_PATH is filled in even though
  // no such file exists.
  ASSERT_FALSE(stdfs::exists(s.CONFIG_PATH)) << "the test program's folder must hold no config.toml";
  EXPECT_EQ(s.PROJECT_DIR, fs::executable_dir());
  EXPECT_EQ(s.USER_CONFIG_PATH, home() / ".config/talvesh/config.toml");
  EXPECT_EQ(s.CORRECTIONS_PATH, home() / ".config/talvesh/corrections.jsonl");
  EXPECT_TRUE(stdfs::is_empty(home())) << "reading must create nothing";
  EXPECT_EQ(s.APP_VERSION, "0.0.0");

  // The model, GITHUB_REPO and ACTIVE_FIELD_ORDER are empty in a fresh WorkerSettings, so seeing
  // values here shows that the fallbacks are applied even when there was no file to read.
  EXPECT_EQ(s.OLLAMA_MODEL, DEFAULT_MODEL);
  EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 15);
  EXPECT_EQ(s.OLLAMA_URL, "http://localhost:11434/api/generate");
  EXPECT_EQ(s.LLAMA_SERVER_URL, "http://127.0.0.1:11435/v1/chat/completions");
  EXPECT_TRUE(s.OLLAMA_OBSOLETE_MODELS.empty());
  EXPECT_EQ(s.VISION_DPI, 225);
  EXPECT_EQ(s.PERFORMANCE_MODE, "balanced");
  EXPECT_EQ(s.DEBUG_MODE, "failures");
  EXPECT_FALSE(s.DRY_RUN);
  EXPECT_TRUE(s.HEALTH_CHECK);
  EXPECT_TRUE(s.UPDATE_CHECK);
  EXPECT_FALSE(s.TIMING_LOGS);
  EXPECT_EQ(s.BATCH_PARALLELISM, Value("auto"));
  EXPECT_EQ(s.GITHUB_REPO, "talvesh/talvesh");
  EXPECT_EQ(s.RELEASE_API_URL, "https://api.github.com");
  EXPECT_EQ(s.include_flags(), DEFAULT_OUTPUT_OPTIONS);
  EXPECT_EQ(s.ACTIVE_FIELD_ORDER, ALL_NINE);
  EXPECT_EQ(s.ACTIVE_FIELD_SEPARATOR, " - ");
  EXPECT_EQ(s.ACTIVE_DATE_FORMAT, "DD-MM-YY");
  EXPECT_EQ(s.ACTIVE_NAME_ORDER, "given-family");
  // OUTPUT keeps what was read and is not topped up with fallbacks; the effective values are in
  // the separate members checked above.
  EXPECT_TRUE(s.OUTPUT.empty());
}

TEST_F(ConfigTest, StartUpInABundle) {
  testing::TempDir bundle, bin;
  write_text(bundle / "Contents/Resources/config.toml",
             "[ollama]\ntimeout_seconds = 40\nmodel = \"qwen3:1.7b\"\n[output]\ninclude_sender = true\n");
  write_text(bundle / "Contents/Resources/VERSION", "  1.4.2\n");
  // Empty and without an execute bit, yet good enough: a bundled candidate only has to be a
  // regular file. The pdftotext below is found through PATH instead, which is why it is given mode
  // 0755.
  write_text(bundle / "Contents/Frameworks/pernel", "");
  write_text(bundle / "Contents/Frameworks/tashpin", "");
  write_text(bundle / "Contents/Frameworks/selvik", "");
  write_text(bin / "pdftotext", "#!/bin/sh\n");
  ::chmod((bin / "pdftotext").c_str(), 0755);
  stdfs::path user = home() / "elsewhere/my.toml";
  write_text(user, "[ollama]\ntimeout_seconds = 60\n");
  // PATH is narrowed to one folder, so tools installed on the machine cannot be found and lindqua
  // reliably stays at its plain name.
  ScopedEnv env({{"TALVESH_USER_CONFIG_PATH", user.c_str()}, {"PATH", bin.path().c_str()}});

  // The MacOS folder is never created. The resources lie beside it, and the paths compared below
  // hold no "..", so the search folders have to be normalized as text instead of being resolved on
  // disk.
  WorkerSettings s = load_settings(bundle / "Contents/MacOS");
  EXPECT_EQ(s.PROJECT_DIR, bundle / "Contents/Resources");
  EXPECT_EQ(s.CONFIG_PATH, bundle / "Contents/Resources/config.toml");
  EXPECT_EQ(s.APP_VERSION, "1.4.2");
  EXPECT_EQ(s.USER_CONFIG_PATH, user);
  // The learning store follows the folder of the moved user file, not that file's name, which is
  // my.toml here.
  EXPECT_EQ(s.CORRECTIONS_PATH, home() / "elsewhere/corrections.jsonl");
  EXPECT_EQ(s.PERNEL_EXECUTABLE, (bundle / "Contents/Frameworks/pernel").string());
  EXPECT_EQ(s.TASHPIN_EXECUTABLE, (bundle / "Contents/Frameworks/tashpin").string());
  EXPECT_EQ(s.LINDQUA_EXECUTABLE, "lindqua");
  EXPECT_EQ(s.SELVIK_EXECUTABLE, (bundle / "Contents/Frameworks/selvik").string());
  EXPECT_EQ(s.PDFTOTEXT_EXECUTABLE, (bin / "pdftotext").string());
  // No helpers folder exists in this bundle: the source path is put together from the resource
  // folder without checking that the file is there.
  EXPECT_EQ(s.PERNEL_SOURCE, bundle / "Contents/Resources/helpers/pernel.cpp");
  // The user's file over the defaults.
  EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 60);
  // The user's [ollama] table holds just the time-out. It replaces 40 by 60, while the model
  // beside it still comes from the bundled file, because tables are merged key by key.
  EXPECT_EQ(s.OLLAMA_MODEL, "qwen3:1.7b");
  EXPECT_TRUE(s.INCLUDE_SENDER);

  // One bad byte discards the whole text: the readable "1." is not kept, and the version is the
  // same as when the file is missing.
  write_text(bundle / "Contents/Resources/VERSION", "1.\xff\n");  // not UTF-8
  EXPECT_EQ(load_settings(bundle / "Contents/MacOS").APP_VERSION, "0.0.0");
}

TEST_F(ConfigTest, KeysAreReadWithTheirRules) {
  struct Case {
    const char* name;
    const char* toml;
    std::function<void(const WorkerSettings&)> check;
    // The exact standard error of the row. Rows that leave it out demand silence, so they also
    // show that clamping a number or swapping an unknown model for the default happens without a
    // warning.
    const char* warning = "";
  };
  // The time-out is turned into an integer first and then held to 3..90: 1 gives 3, 500 gives 90,
  // the text " 42 " gives 42 and 20.9 gives 20. A value that cannot be converted, such as "soon"
  // or inf, is not clamped but replaced by 15, with a warning that quotes it.
  const Case cases[] = {
      {"time-out below the range", "[ollama]\ntimeout_seconds = 1",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 3); }},
      {"time-out above the range", "[ollama]\ntimeout_seconds = 500",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 90); }},
      {"time-out as text", "[ollama]\ntimeout_seconds = \" 42 \"",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 42); }},
      {"float truncated toward zero", "[ollama]\ntimeout_seconds = 20.9",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 20); }},
      {"time-out that is no number", "[ollama]\ntimeout_seconds = \"soon\"",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 15); },
       "Invalid timeout_seconds 'soon'; using 15\n"},
      {"time-out too large for any integer", "[ollama]\ntimeout_seconds = inf",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 15); },
       "Invalid timeout_seconds 'inf'; using 15\n"},
      {"fast mode in capitals", "[performance]\nmode = \"FAST\"",
       [](const WorkerSettings& s) {
         // The mode is matched in lower case and also decides the resolution: fast gives 175,
         // quality gives 250 even with 400 configured, and balanced takes vision_dpi held to
         // 150..300. Note that vision_dpi sits in [renamer] while the mode sits in [performance].
         EXPECT_EQ(s.PERFORMANCE_MODE, "fast");
         EXPECT_EQ(s.VISION_DPI, 175);
       }},
      {"balanced resolution clamped", "[renamer]\nvision_dpi = 400",
       [](const WorkerSettings& s) { EXPECT_EQ(s.VISION_DPI, 300); }},
      {"low resolution clamped", "[renamer]\nvision_dpi = 10",
       [](const WorkerSettings& s) { EXPECT_EQ(s.VISION_DPI, 150); }},
      {"resolution ignored in quality mode", "[renamer]\nvision_dpi = 400\n[performance]\nmode = \"quality\"",
       [](const WorkerSettings& s) { EXPECT_EQ(s.VISION_DPI, 250); }},
      {"unusable resolution list", "[renamer]\nvision_dpi = [200]",
       [](const WorkerSettings& s) { EXPECT_EQ(s.VISION_DPI, 225); }, "Invalid vision_dpi '[200]'; using 225\n"},
      {"legacy model runs the default", "[ollama]\nmodel = \"qwen2.5:3b\"",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_MODEL, DEFAULT_MODEL); }},
      {"unknown model runs the default", "[ollama]\nmodel = \"llama9:70b\"",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_MODEL, DEFAULT_MODEL); }},
      {"selectable model trimmed", "[ollama]\nmodel = \" qwen3:4b-instruct \"",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_MODEL, "qwen3:4b-instruct"); }},
      {"obsolete models leave out the configured one",
       "[ollama]\nmodel = \"qwen3:1.7b\"\nobsolete_models = [\"qwen2.5:3b\", \"qwen3:1.7b\", 7]",
       [](const WorkerSettings& s) { EXPECT_EQ(s.OLLAMA_OBSOLETE_MODELS, (Keys{"qwen2.5:3b", "7"})); }},
      {"obsolete models that are no list remove nothing", "[ollama]\nobsolete_models = \"qwen2.5:3b\"",
       [](const WorkerSettings& s) { EXPECT_TRUE(s.OLLAMA_OBSOLETE_MODELS.empty()); }},
      {"flags by truth value", "[renamer]\ndry_run = \"false\"\nhealth_check = 0\nupdate_check = \"\"",
       [](const WorkerSettings& s) {
         EXPECT_TRUE(s.DRY_RUN);  // a non-empty text is true, whatever it says
         // The integer 0 and empty text count as false; they are not taken as missing, which would
         // have left both flags at their default of true.
         EXPECT_FALSE(s.HEALTH_CHECK);
         EXPECT_FALSE(s.UPDATE_CHECK);
       }},
      {"include flags", "[output]\ninclude_name = 0\ninclude_amount = 1",
       [](const WorkerSettings& s) {
         EXPECT_FALSE(s.INCLUDE_NAME);
         EXPECT_TRUE(s.INCLUDE_AMOUNT);
         EXPECT_TRUE(s.INCLUDE_DATE);
         EXPECT_EQ(s.include_flags().get("include_amount"), Value(true));
       }},
      {"raw parallelism and text values",
       "[performance]\nbatch_parallelism = 2\n[updates]\ngithub_repo = 5\napi_url = \"https://127.0.0.1:9\"",
       [](const WorkerSettings& s) {
         // The parallelism setting keeps the kind it has in the file, because the batch interprets
         // it later. A number where text is expected is accepted as its text, so github_repo = 5
         // becomes "5".
         EXPECT_EQ(s.BATCH_PARALLELISM, Value(2));
         EXPECT_EQ(s.GITHUB_REPO, "5");
         EXPECT_EQ(s.RELEASE_API_URL, "https://127.0.0.1:9");
       }},
      {"sections that are not tables count as empty",
       "renamer = \"x\"\noutput = 3\nollama = [1]\nperformance = true",
       [](const WorkerSettings& s) {
         EXPECT_EQ(s.OLLAMA_TIMEOUT_SECONDS, 15);
         EXPECT_EQ(s.VISION_DPI, 225);
         EXPECT_EQ(s.ACTIVE_FIELD_ORDER, ALL_NINE);
         // output = 3 still leaves OUTPUT an empty table, so code that looks keys up in it need
         // not check for another kind of value.
         EXPECT_TRUE(s.OUTPUT.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed before the capture begins, so the captured text holds nothing but what apply_config
    // prints. Each row also starts from fresh settings and cannot lean on an earlier one.
    Table config = parse(c.toml);
    WorkerSettings s;
    ::testing::internal::CaptureStderr();
    apply_config(s, config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
    c.check(s);
  }
}

TEST_F(ConfigTest, InvalidModesWarnInTableOrder) {
  WorkerSettings s;
  ::testing::internal::CaptureStderr();
  // The file puts the performance mode first, yet the debug_mode warning must lead, because the
  // order is that of the key table and not of the file. The values are lower-cased before they are
  // checked, so LOUD is reported as 'loud'.
  apply_config(s, parse("[performance]\nmode = \"Turbo\"\n[renamer]\ndebug_mode = \"LOUD\"\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Invalid debug_mode 'loud'; using 'failures'\n"
            "Invalid performance mode 'turbo'; using 'balanced'\n");
  EXPECT_EQ(s.DEBUG_MODE, "failures");
  EXPECT_EQ(s.PERFORMANCE_MODE, "balanced");
  EXPECT_EQ(s.VISION_DPI, 225);
}

// ---- reading and merging files ------------------------------------------------

TEST_F(ConfigTest, FileOrderAndValueKindsAreKept) {
  // The header for presets."Zürich" comes before [output] and creates output on the way. That
  // fixes output's place after zeta and makes presets its first key, even though [output] itself
  // is opened later.
  Table config = parse(
      "zeta = 1\n"
      "[output.presets.\"Zürich\"]\n"
      "fields = [\"Date\", \"Subject\"]\n"
      "[output]\n"
      "preset = \"Zürich\"\n"
      "b = 2\n"
      "a = { y = 1, x = 2 }\n"
      "[[history]]\n"
      "when = 1979-05-27T07:32:00Z\n"
      "day = 1979-05-27\n"
      "[[history]]\n"
      "ratio = 0.25\n");
  std::vector<std::string> top;
  for (const auto& [key, value] : config) top.push_back(key);
  EXPECT_EQ(top, (Keys{"zeta", "output", "history"}));
  const Table& output = config.get("output").as_table();
  std::vector<std::string> keys;
  for (const auto& [key, value] : output) keys.push_back(key);
  EXPECT_EQ(keys, (Keys{"presets", "preset", "b", "a"}));
  // The values are compared first and the key order is checked separately on the next line, so the
  // order test does not depend on whether comparing two tables takes order into account.
  EXPECT_EQ(output.get("a"), Value(Table{{"y", 1}, {"x", 2}}));
  EXPECT_EQ(output.get("a").as_table().begin()->first, "y");
  const List& history = config.get("history").as_list();
  ASSERT_EQ(history.size(), 2u);
  // Unquoted TOML dates and times have no kind of their own here; they arrive as text in the
  // notation of the file.
  EXPECT_EQ(history[0].as_table().get("when"), Value("1979-05-27T07:32:00Z"));
  EXPECT_EQ(history[0].as_table().get("day"), Value("1979-05-27"));
  EXPECT_TRUE(history[1].as_table().get("ratio").is_float());
  EXPECT_TRUE(config.get("zeta").is_int());
}

TEST_F(ConfigTest, UnreadableFilesAreReportedAndCountAsEmpty) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // empty: nothing on standard error
  };
  // A repeated key is an error, not a case of the last value winning. Whatever the fault, nothing
  // is salvaged: the lines before it are lost too and the table is empty.
  const Case cases[] = {
      {"syntax error", "[renamer]\ndry_run = \n", "Could not load config.toml: "},
      {"bad word before a line break", "[renamer]\ndry_run = tru\n", "Could not load config.toml: "},
      {"duplicate key", "a = 1\na = 2\n", "Could not load config.toml: "},
      {"invalid UTF-8", "a = \"\xff\"\n", "Could not load config.toml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "config.toml", c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_config(dir / "config.toml").empty());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith(c.message));
    EXPECT_THAT(err, HasSubstr("(at line "));
    // Exactly one line break, at the end. The row with the bad word before a line break guards
    // this, since a parser message that quotes the offending text could carry the break into the
    // middle of the report.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  // Missing files and folders are simply empty.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_config(dir / "missing.toml").empty());
  EXPECT_TRUE(load_config(dir.path()).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ConfigTest, DeepMergeJoinsTablesAndReplacesEverythingElse) {
  const Table base = {{"output", Table{{"separator", " - "}, {"presets", Table{{"A", List{"Date"}}}}}},
                      {"ollama", Table{{"obsolete_models", List{"a", "b"}}}},
                      {"renamer", Table{{"dry_run", false}}}};
  // Starts with ollama where the base starts with output, so the order check at the end can tell
  // whose order won. The lists ["a", "b"] and ["c"] give ["c"], not a joined list; plain text
  // replaces the whole renamer table; and the presets A and B end up side by side two levels down.
  const Table over = {{"ollama", Table{{"obsolete_models", List{"c"}}}},
                      {"output", Table{{"presets", Table{{"B", List{"Subject"}}}}, {"preset", "B"}}},
                      {"renamer", "not a table"},
                      {"updates", Table{{"github_repo", "x/y"}}}};
  // Taken before the merge, to show that joining nested tables changes neither argument.
  const Table base_copy = base, over_copy = over;
  Table merged = deep_merge(base, over);
  EXPECT_EQ(merged, (Table{{"output", Table{{"separator", " - "},
                                            {"presets", Table{{"A", List{"Date"}}, {"B", List{"Subject"}}}},
                                            {"preset", "B"}}},
                           {"ollama", Table{{"obsolete_models", List{"c"}}}},
                           {"renamer", "not a table"},
                           {"updates", Table{{"github_repo", "x/y"}}}}));
  EXPECT_EQ(merged.begin()->first, "output");  // the base's order first
  EXPECT_EQ(base, base_copy);
  EXPECT_EQ(over, over_copy);
}

// ---- active filename format -----------------------------------------------------

TEST_F(ConfigTest, ActiveFormatRules) {
  struct Case {
    const char* name;
    const char* toml;  // inside [output]; sub-tables as [output.presets...]
    Keys order;
    const char* separator;
    const char* date_format;
    const char* name_order;
  };
  // Labels match by exact spelling and unknown ones are skipped: "Document type", "Date", "Date",
  // "Bogus", "subject" leaves type and date. If nothing is left, all nine fields return. The other
  // values are looked up in the preset, then in [output], then in the defaults, and what cannot be
  // used is passed over: separator 3 is not text, so the " " of [output] applies, and "sideways"
  // gives given-family. An empty separator is valid, while an empty date format is not.
  const Case cases[] = {
      {"nothing configured", "", ALL_NINE, " - ", "DD-MM-YY", "given-family"},
      {"preset table with fields, repeats and unknown labels",
       "preset = \" Mine \"\n[output.presets.Mine]\nfields = [\"Document type\", \"Date\", \"Date\", \"Bogus\", \"subject\"]\n"
       "separator = \"_\"\ndate_format = \"\"\nname_order = \" Family-Given \"",
       {"type", "date"}, "_", "DD-MM-YY", "family-given"},
      {"preset with only unknown labels", "preset = \"Mine\"\n[output.presets.Mine]\nfields = [\"Nope\", \"date\"]",
       ALL_NINE, " - ", "DD-MM-YY", "given-family"},
      {"preset as a bare list", "preset = \"Mine\"\nseparator = \"\"\n[output.presets]\nMine = [\"Amount\", \"Subject\"]",
       {"amount", "name"}, "", "DD-MM-YY", "given-family"},
      {"output values when the preset has none",
       "preset = \"Mine\"\nseparator = \" \"\ndate_format = \"YYYY-MM-DD\"\nname_order = \"sideways\"\n"
       "[output.presets.Mine]\nfields = [\"Date\"]\nseparator = 3",
       {"date"}, " ", "YYYY-MM-DD", "given-family"},
      {"preset missing from the table", "preset = \"Other\"\n[output.presets.Mine]\nfields = [\"Date\"]", ALL_NINE, " - ",
       "DD-MM-YY", "given-family"},
      {"presets not a table", "preset = \"Mine\"\npresets = [\"Date\"]", ALL_NINE, " - ", "DD-MM-YY",
       "given-family"},
      {"fields not a list", "preset = \"Mine\"\n[output.presets.Mine]\nfields = \"Date\"", ALL_NINE, " - ", "DD-MM-YY",
       "given-family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by value, because the table returned by parse is gone at the end of this statement.
    const Table output = parse(std::string("[output]\n") + c.toml).get("output").as_table();
    EXPECT_EQ(active_field_order_keys(output), c.order);
    EXPECT_EQ(active_field_separator(output), c.separator);
    EXPECT_EQ(active_date_format(output), c.date_format);
    EXPECT_EQ(active_name_order(output), c.name_order);
  }
}

TEST_F(ConfigTest, StablePresetIds) {
  // The name is trimmed and then looked up among the built-in ones. A blank name stands for the
  // default preset, hence builtin-general in the next two checks.
  EXPECT_EQ(stable_preset_id(" Finance "), "builtin-finance");
  EXPECT_EQ(stable_preset_id(""), "builtin-general");
  EXPECT_EQ(stable_preset_id("  "), "builtin-general");
  EXPECT_EQ(stable_preset_id("Legal / case"), "builtin-legal-case");
  std::string id = stable_preset_id("Straße Rechnungen");
  // Other names get the first 16 hex digits of the SHA-256 of the trimmed, case-folded name.
  // Folding turns ß into ss, so "Straße Rechnungen" is hashed as "strasse rechnungen". Changing
  // the trimming, the folding or the length would give existing formats new ids.
  EXPECT_EQ(id, "legacy-" + digest::sha256_hex("strasse rechnungen").substr(0, 16));
  // Full case folding: every spelling that differs only in case is one format.
  EXPECT_EQ(stable_preset_id("STRASSE RECHNUNGEN"), id);
  EXPECT_EQ(stable_preset_id(" straße rechnungen "), id);
  // A built-in name in other letter case is not the built-in format.
  EXPECT_THAT(stable_preset_id("finance"), StartsWith("legacy-"));
}

TEST_F(ConfigTest, ActivePresetNameAndIdAreCachedUntilCleared) {
  testing::TempDir dir;
  stdfs::path defaults = dir / "defaults.toml", user = dir / "user/config.toml";
  write_text(defaults, "[output]\npreset = \"Finance\"\n");
  // The functions below take no paths and find both files through settings(), hence the swap. The
  // cache is empty at this point because each ConfigTest case clears it when it ends.
  ScopedSettings scoped(with_files(defaults, user));
  EXPECT_EQ(active_preset_name(), "Finance");
  EXPECT_EQ(active_preset_id(), "builtin-finance");

  // Written past write_user_config on purpose: the cache is not told, so the old name must still
  // be answered on the next line.
  write_text(user, "[output]\npreset = \" Mine \"\n[output.presets.Mine]\nid = \" custom-7 \"\n");
  EXPECT_EQ(active_preset_name(), "Finance");  // cached for the process
  clear_config_caches();
  EXPECT_EQ(active_preset_name(), "Mine");
  // An id stored in the preset is trimmed and used before one is derived from the preset's name.
  EXPECT_EQ(active_preset_id(), "custom-7");

  // An explicit preset_id wins; writing clears the caches.
  Table config = load_config(user);
  config["output"].as_table().set("preset_id", "chosen");
  write_user_config(config, user);
  EXPECT_EQ(active_preset_id(), "chosen");

  config["output"].as_table().erase("preset_id");
  config["output"].as_table().erase("preset");
  write_user_config(config, user);
  EXPECT_EQ(active_preset_name(), "Finance");  // the default file's preset shows through again
  config["output"].as_table().set("preset", " ");
  write_user_config(config, user);
  EXPECT_EQ(active_preset_name(), "General documents");  // a blank name overrides it
  write_text(defaults, "");
  clear_config_caches();
  EXPECT_EQ(active_preset_name(), "General documents");
  EXPECT_EQ(active_preset_id(), "builtin-general");
}

TEST_F(ConfigTest, ScopedSettingsReplaceAndRestore) {
  // This may be the call that builds the process's settings, or an earlier case may have done so.
  // Their content is therefore not assumed; the separator found now is remembered and compared at
  // the end.
  const WorkerSettings* own = &settings();
  const std::string own_separator = own->ACTIVE_FIELD_SEPARATOR;
  WorkerSettings replacement;
  replacement.ACTIVE_FIELD_SEPARATOR = "+";
  {
    // Takes its own copy, so assigning "*" to replacement afterwards does not reach it: the "+"
    // must be back once the inner scope ends. Nested swaps have to end in reverse order, because
    // each one remembers the settings that were active before it.
    ScopedSettings outer(replacement);
    EXPECT_EQ(settings().ACTIVE_FIELD_SEPARATOR, "+");
    replacement.ACTIVE_FIELD_SEPARATOR = "*";
    {
      ScopedSettings inner(replacement);
      EXPECT_EQ(settings().ACTIVE_FIELD_SEPARATOR, "*");
    }
    EXPECT_EQ(settings().ACTIVE_FIELD_SEPARATOR, "+");
  }
  // The process's own settings were never touched: a reference taken before stays good.
  EXPECT_EQ(&settings(), own);
  EXPECT_EQ(own->ACTIVE_FIELD_SEPARATOR, own_separator);
}

TEST_F(ConfigTest, SettingsAreNotReplacedWhileABatchRuns) {
  const WorkerSettings* own = &settings();
  {
    SettingsInUse batch;
    // The refusal comes from the constructor, so swapped never exists and no destructor runs that
    // could put other settings in place; settings() must still answer the same object.
    EXPECT_THROW({ ScopedSettings swapped{WorkerSettings{}}; }, std::logic_error);
    EXPECT_EQ(&settings(), own);
  }
  EXPECT_NO_THROW({ ScopedSettings swapped{WorkerSettings{}}; });
}

// ---- writing the user's file ----------------------------------------------------

TEST_F(ConfigTest, RenderedTextIsExact) {
  // The lone top_level_value is dropped, since only sections are written, while an empty section
  // keeps its header. In presets the plain list moves ahead of "General documents", which stands
  // first in the table: written after that header, TOML would count the key as part of the
  // sub-table. Keys that are not bare TOML keys are quoted.
  const Table config = {
      {"top_level_value", 1},
      {"renamer", Table{{"dry_run", true}, {"vision_dpi", 225}, {"ratio", 0.2}}},
      {"output",
       Table{{"preset", "General documents"},
             {"odd key", "x"},
             {"", "empty key"},
             {"text", "tab\there \"quoted\" back\\slash bell\x07 del\x7f cr\r ff\f bs\b"},
             {"presets", Table{{"General documents", Table{{"fields", List{"Date", "Subject"}}}},
                               {"plain-name_1", List{}}}}}},
      {"empty", Table{}},
      {"ollama", Table{{"obsolete_models", List{"a", 1, List{true}}}}},
  };
  EXPECT_EQ(render_user_config(config),
            "# User settings for Talvesh.\n"
            "# This file overrides the bundled app defaults.\n"
            "\n"
            "[renamer]\n"
            "dry_run = true\n"
            "vision_dpi = 225\n"
            "ratio = \"0.2\"\n"
            "\n"
            "[output]\n"
            "preset = \"General documents\"\n"
            "\"odd key\" = \"x\"\n"
            "\"\" = \"empty key\"\n"
            "text = \"tab\there \\\"quoted\\\" back\\\\slash bell\\u0007 del\\u007F cr\\r ff\\f bs\\b\"\n"
            "\n"
            "[output.presets]\n"
            "plain-name_1 = []\n"
            "\n"
            "[output.presets.\"General documents\"]\n"
            "fields = [\"Date\", \"Subject\"]\n"
            "\n"
            "[empty]\n"
            "\n"
            "[ollama]\n"
            "obsolete_models = [\"a\", 1, [true]]\n");
  EXPECT_EQ(render_user_config(Table{{"not_a_section", 1}}),
            "# User settings for Talvesh.\n# This file overrides the bundled app defaults.\n");
}

TEST_F(ConfigTest, WrittenFileReadsBackToTheSameValues) {
  // Holds no float and no value outside a section, because neither would survive a rewrite
  // unchanged. The line break in the separator and the control character in the note show that
  // escaping is undone on reading.
  const Table config = {
      {"output", Table{{"preset", "Überweisungen"},
                       {"presets", Table{{"Überweisungen", Table{{"id", "custom-1"},
                                                                 {"fields", List{"Date", "Amount"}},
                                                                 {"separator", " -\n- "},
                                                                 {"date_format", "YYYY.MM.DD"}}}}}}},
      {"renamer", Table{{"dry_run", false}, {"note", "C:\\Users\\\"me\"\x01"}}},
  };
  stdfs::path user = home() / "new/folder/config.toml";  // the folders are made
  write_user_config(config, user);
  std::string text = fs::read_file(user);
  EXPECT_THAT(text, HasSubstr("[output.presets.\"Überweisungen\"]\n"));
  EXPECT_THAT(text, HasSubstr("separator = \" -\\n- \"\n"));
  EXPECT_EQ(load_config(user), config);
  // The lock file stays beside the configuration after the write; a third name would be a
  // temporary left behind.
  EXPECT_EQ(names_in(user.parent_path()), (Keys{"config.toml", "config.toml.lock"}));
  struct stat info {};
  ASSERT_EQ(::stat(user.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // a new file is the user's alone
}

TEST_F(ConfigTest, FloatComesBackFromARewriteAsQuotedText) {
  stdfs::path user = home() / "config.toml";
  write_text(user, "[ollama]\ntimeout_seconds = 20.5\n");
  write_user_config(load_config(user), user);
  EXPECT_EQ(fs::read_file(user),
            "# User settings for Talvesh.\n# This file overrides the bundled app defaults.\n\n"
            "[ollama]\ntimeout_seconds = \"20.5\"\n");
  EXPECT_EQ(load_config(user).get("ollama").as_table().get("timeout_seconds"), Value("20.5"));
}

TEST_F(ConfigTest, RewriteIsRefusedOverAnUnparsableFile) {
  stdfs::path user = home() / "config.toml";
  // The model on the third line lacks its closing quote. The message has to lead the user to that
  // spot, so both the path and the line are checked below.
  const std::string hand_written = "# my settings\n[ollama]\nmodel = \"qwen3:1.7b\n[output]\npreset = \"Mine\"\n";
  write_text(user, hand_written);
  const Table config = {{"output", Table{{"preset", "Other"}}}};
  // A try block instead of EXPECT_THROW because the message is examined. FAIL catches the case
  // where nothing is thrown, and an exception of another type escapes and fails the test as well.
  try {
    write_user_config(config, user);
    FAIL() << "the broken file was replaced";
  } catch (const ConfigFileUnreadable& e) {
    EXPECT_THAT(e.what(), HasSubstr(user.string()));
    EXPECT_THAT(e.what(), HasSubstr("at line 3"));
  }
  EXPECT_EQ(fs::read_file(user), hand_written);
  EXPECT_EQ(names_in(home()), (Keys{"config.toml", "config.toml.lock"}));  // no temporary left
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFileAndTellsTheCaller) {
  stdfs::path user = home() / "config.toml";
  write_text(user, "[output]\npreset = \"Old\"\n");
  // Simulates a failure just before the new file takes the old one's place. The checks below ask
  // that the old text survives, that no temporary remains and that the exception reaches the
  // caller.
  platform_io_testing::set_before_replace_hook(
      [](const stdfs::path&) { throw std::runtime_error("disk went away"); });
  EXPECT_THROW(write_user_config(Table{{"output", Table{{"preset", "New"}}}}, user), std::runtime_error);
  // The hook stays set until it is replaced and would break the writes of later cases.
  // EXPECT_THROW does not end the test when it fails, so this line is reached either way.
  platform_io_testing::set_before_replace_hook({});
  EXPECT_EQ(fs::read_file(user), "[output]\npreset = \"Old\"\n");
  EXPECT_EQ(names_in(home()), (Keys{"config.toml", "config.toml.lock"}));
}

// ---- locations ---------------------------------------------------------------------

TEST_F(ConfigTest, UserFileLocations) {
  struct Case {
    const char* name;
    const char* talvesh;
    const char* marlox;
    const char* platform;
    std::string expected;  // relative to the home folder unless absolute
  };
  // The platform is an argument, so the macOS and Windows rules can be checked on one machine. A
  // variable holding just blanks counts as unset, which lets the MARLOX one take over in the
  // second row, and its "~/m" then resolves against the fixture's HOME.
  const Case cases[] = {
      {"Talvesh variable, trimmed", "  /srv/t/config.toml \n", "/srv/m/config.toml", "linux", "/srv/t/config.toml"},
      {"blank Talvesh variable falls through", "   ", "~/m/config.toml", "linux", "m/config.toml"},
      {"a bare tilde is the home folder", "~", nullptr, "linux", ""},
      {"Linux", nullptr, nullptr, "linux", ".config/talvesh/config.toml"},
      {"macOS", nullptr, nullptr, "darwin", "Library/Application Support/Talvesh/config.toml"},
      {"Windows without APPDATA", nullptr, nullptr, "win32", "AppData/Roaming/Talvesh/config.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"TALVESH_USER_CONFIG_PATH", c.talvesh}, {"MARLOX_USER_CONFIG_PATH", c.marlox}});
    stdfs::path expected = c.expected.empty() ? home() : home() / c.expected;
    if (!c.expected.empty() && c.expected[0] == '/') expected = c.expected;
    EXPECT_EQ(user_config_path(c.platform), expected);
  }
  // The blanks around the value have to go, as with the other variables. Its absence was covered
  // by the Windows row above, where the path is built from the home folder.
  ScopedEnv appdata({{"APPDATA", " /win/Roaming "}});
  EXPECT_EQ(user_config_path("win32"), "/win/Roaming/Talvesh/config.toml");
  // The order matters, since the copy takes the first folder that exists. The Linux names are in
  // lower case; those for Windows and macOS keep their capitals.
  EXPECT_THAT(legacy_user_dirs("win32"), ElementsAre("/win/Roaming/Marlox", "/win/Roaming/QUELT Velmar"));
  EXPECT_THAT(legacy_user_dirs("linux"), ElementsAre(home() / ".config/marlox", home() / ".config/quelt velmar"));
  EXPECT_THAT(legacy_user_dirs("darwin"), ElementsAre(home() / "Library/Application Support/Marlox",
                                                      home() / "Library/Application Support/QUELT Velmar"));
}

TEST_F(ConfigTest, BundleSearchFolders) {
  EXPECT_THAT(bundle_search_dirs("/b/Talvesh.app/Contents/MacOS"),
              ElementsAre("/b/Talvesh.app/Contents/MacOS", "/b/Talvesh.app/Contents/MacOS/Resources",
                          "/b/Talvesh.app/Contents/MacOS/Frameworks", "/b/Talvesh.app/Contents/Resources",
                          "/b/Talvesh.app/Contents/Frameworks"));
  // At the root the parent is the folder itself: the repeats go.
  EXPECT_THAT(bundle_search_dirs("/"), ElementsAre("/", "/Resources", "/Frameworks"));

  testing::TempDir bundle;
  std::vector<stdfs::path> dirs = bundle_search_dirs(bundle / "Contents/MacOS");
  // With no config.toml anywhere the first folder is the answer, although it does not exist yet.
  EXPECT_EQ(resource_dir(dirs), dirs.front());
  stdfs::create_directories(bundle / "Contents/MacOS/Resources/config.toml");  // a folder does not count
  // Lies in the fourth search folder. The file is empty, so its presence decides and not its
  // content.
  write_text(bundle / "Contents/Resources/config.toml", "");
  EXPECT_EQ(resource_dir(dirs), bundle / "Contents/Resources");
}

class LegacyCopyTest : public ConfigTest {
 protected:
  stdfs::path legacy(const char* name) const { return home() / ".config" / name; }
  stdfs::path user_dir() const { return home() / ".config/talvesh"; }
};

TEST_F(LegacyCopyTest, OlderFolderIsCopiedOnceWithLinksAsLinks) {
  testing::TempDir outside;
  write_text(outside / "secret.txt", "not ours");
  write_text(outside / "deep/file.txt", "not ours either");
  write_text(legacy("marlox") / "config.toml", "[output]\npreset = \"Old\"\n");
  write_text(legacy("marlox") / "backups/one.json", "{}");
  // Both links lead out of the older folder. Following them would pull foreign files into the
  // user's data, or write to the place they point to.
  stdfs::create_symlink(outside / "secret.txt", legacy("marlox") / "link-to-file");
  stdfs::create_symlink(outside.path() / "deep", legacy("marlox") / "link-to-folder");
  ::chmod(legacy("marlox").c_str(), 0500);  // read-only: the copy still fills the new folder
  // The second older folder exists too but must not be mixed in: the names checked below hold no
  // corrections.jsonl.
  write_text(legacy("quelt velmar") / "corrections.jsonl", "older\n");

  WorkerSettings s = load_settings();
  ::chmod(legacy("marlox").c_str(), 0700);
  // The new folder ends up with the old one's read-only mode, which therefore has to be set after
  // the filling: a folder already at 0500 accepts no new entries from an ordinary user. It is
  // opened up again afterwards so that the clean-up can delete its contents.
  EXPECT_EQ(stdfs::status(user_dir()).permissions() & stdfs::perms::all, stdfs::perms(0500));
  ::chmod(user_dir().c_str(), 0700);
  EXPECT_EQ(names_in(user_dir()), (Keys{"backups", "config.toml", "link-to-file", "link-to-folder"}));
  EXPECT_EQ(fs::read_file(user_dir() / "backups/one.json"), "{}");
  EXPECT_TRUE(stdfs::is_symlink(user_dir() / "link-to-file"));
  EXPECT_EQ(stdfs::read_symlink(user_dir() / "link-to-file"), outside / "secret.txt");
  EXPECT_TRUE(stdfs::is_symlink(user_dir() / "link-to-folder"));
  EXPECT_EQ(names_in(outside / "deep"), (Keys{"file.txt"}));  // nothing written through the link
  EXPECT_EQ(s.OUTPUT.get("preset"), Value("Old"));  // read after the copy
}

TEST_F(LegacyCopyTest, SecondOlderNameIsTriedWhenTheFirstIsMissing) {
  write_text(legacy("quelt velmar") / "corrections.jsonl", "older\n");
  // The write above created just the parent .config, so the target folder is still absent, which
  // is the condition for copying at all.
  EXPECT_EQ(copy_legacy_user_data(user_dir(), legacy_user_dirs("linux")), legacy("quelt velmar"));
  EXPECT_EQ(fs::read_file(user_dir() / "corrections.jsonl"), "older\n");
}

TEST_F(LegacyCopyTest, ExistingUserFolderIsNeverFilled) {
  write_text(legacy("marlox") / "corrections.jsonl", "older\n");
  // Left empty on purpose: the existence of the folder stops the copy, whatever is in it.
  stdfs::create_directories(user_dir());
  load_settings();
  EXPECT_TRUE(stdfs::is_empty(user_dir()));
  // A user file moved by the variable has its own folder: the rule is the same.
  stdfs::path moved = home() / "moved/config.toml";
  ScopedEnv env({{"TALVESH_USER_CONFIG_PATH", moved.c_str()}});
  load_settings();
  EXPECT_EQ(fs::read_file(moved.parent_path() / "corrections.jsonl"), "older\n");
  EXPECT_TRUE(stdfs::is_empty(user_dir()));
}

// ---- program search ------------------------------------------------------------------

TEST_F(ConfigTest, CandidateNamesAndOrder) {
  EXPECT_THAT(executable_names("ollama", "win32"), ElementsAre("ollama.exe", "ollama"));
  EXPECT_THAT(executable_names("ollama.exe", "win32"), ElementsAre("ollama.exe"));
  EXPECT_THAT(executable_names("ollama", "linux"), ElementsAre("ollama"));
  // All places inside the first search folder come before those of the second, and within one
  // folder the program's own subfolders come last.
  EXPECT_THAT(bundled_executable_candidates("pdfinfo", {"poppler/bin"}, "linux", {"/a", "/b"}),
              ElementsAre("/a/pdfinfo", "/a/bin/pdfinfo", "/a/poppler/bin/pdfinfo", "/b/pdfinfo", "/b/bin/pdfinfo",
                          "/b/poppler/bin/pdfinfo"));

  struct Case {
    const char* program;
    const char* platform;
    Keys expected;
  };
  // For Windows, the places inside /r are all tried with .exe before they are tried without it.
  // The platform's own places follow the bundled ones, so a shipped program wins over an installed
  // one, and the plain name closes each list as the fallback. The path from the lindqua variable
  // is trimmed and goes ahead of everything, even the bundled copy.
  const Case cases[] = {
      {"pernel", "linux", {"/r/pernel", "/r/bin/pernel", "pernel"}},
      {"pdftotext", "linux", {"/r/pdftotext", "/r/bin/pdftotext", "/r/poppler/bin/pdftotext", "pdftotext"}},
      {"pdftotext",
       "darwin",
       {"/r/pdftotext", "/r/bin/pdftotext", "/r/poppler/bin/pdftotext", "/opt/homebrew/bin/pdftotext", "pdftotext"}},
      {"ollama",
       "darwin",
       {"/r/ollama", "/r/bin/ollama", "/r/ollama/ollama", "/r/ollama/bin/ollama",
        "/Applications/Ollama.app/Contents/Resources/ollama", "/opt/homebrew/bin/ollama", "ollama"}},
      {"ollama",
       "win32",
       {"/r/ollama.exe", "/r/bin/ollama.exe", "/r/ollama/ollama.exe", "/r/ollama/bin/ollama.exe", "/r/ollama",
        "/r/bin/ollama", "/r/ollama/ollama", "/r/ollama/bin/ollama", "/local/Programs/Ollama/ollama.exe", "ollama"}},
      {"ollama", "linux", {"/r/ollama", "/r/bin/ollama", "/r/ollama/ollama", "/r/ollama/bin/ollama", "ollama"}},
      {"llama-server",
       "linux",
       {"/r/llama-server", "/r/bin/llama-server", "/r/bin/intel-metal/llama-server",
        "/r/ollama/bin/intel-metal/llama-server", "llama-server"}},
      {"sarrow", "linux", {"/r/sarrow", "/r/bin/sarrow", "/r/sarrow/sarrow", "sarrow"}},
      {"lindqua", "linux", {"/chosen/lindqua", "/r/lindqua", "/r/bin/lindqua", "lindqua"}},
  };
  // Set for the whole table, so the other rows also show that the two variables do not reach
  // programs or platforms they are not meant for.
  ScopedEnv env({{"LOCALAPPDATA", "/local"}, {"MARLOX_LINDQUA_EXECUTABLE", " /chosen/lindqua "}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " on " + c.platform);
    EXPECT_EQ(program_candidates(c.program, c.platform, {"/r"}), c.expected);
  }
}

TEST_F(ConfigTest, FirstAvailableExecutable) {
  testing::TempDir bundle, bin;
  write_text(bundle / "Frameworks/pernel", "not even executable");
  write_text(bin / "pdftotext", "#!/bin/sh\n");
  ::chmod((bin / "pdftotext").c_str(), 0755);
  write_text(bin / "plain-file", "no execute bit");
  // Keeps programs installed on the machine out of the search, so what is found depends on these
  // two folders alone.
  ScopedEnv env({{"PATH", bin.path().c_str()}});
  std::vector<stdfs::path> dirs = bundle_search_dirs(bundle / "MacOS");

  // A bundled regular file wins wherever it is in the list.
  EXPECT_EQ(first_available_executable(program_candidates("pernel", "linux", dirs)),
            (bundle / "Frameworks/pernel").string());
  // Nothing bundled: the plain name's PATH hit.
  EXPECT_EQ(first_available_executable(program_candidates("pdftotext", "linux", dirs)),
            (bin / "pdftotext").string());
  // Nowhere: the plain name, so that starting it fails later.
  EXPECT_EQ(first_available_executable(program_candidates("tashpin", "linux", dirs)), "tashpin");
  // The empty candidate is passed over. The file is in a PATH folder but lacks the execute bit, so
  // it is no hit: the plain name comes back because it is the last candidate, not the full path.
  EXPECT_EQ(first_available_executable({"", "plain-file"}), "plain-file");
  // There is no last candidate to fall back on, so the answer is empty text and not an error.
  EXPECT_EQ(first_available_executable({}), "");
}

// ---- the worker's command line ------------------------------------------------------

class WorkerStartTest : public ConfigTest {
 protected:
  // Each call starts a new process, so the settings are built afresh from this file and nothing
  // cached in the test program plays a part. The time limit keeps a hanging worker from blocking
  // the whole run.
  process::RunResult run_self_test(const std::string& user_toml) {
    stdfs::path user = home() / "user/config.toml";
    write_text(user, user_toml);
    process::RunOptions options;
    options.env_set = {{"HOME", home().string()}, {"TALVESH_USER_CONFIG_PATH", user.string()}};
    options.timeout_seconds = 30;
    return process::run({MARLOX_CLI_PATH, "--self-test"}, options);
  }
};

TEST_F(WorkerStartTest, BrokenUserFileIsReportedAndTheWorkerRuns) {
  process::RunResult result = run_self_test("[renamer]\ndry_run = tru\n");
  EXPECT_EQ(result.exit_code, 0);
  // Compared in full, so a warning that strayed from standard error to standard output would be
  // noticed.
  EXPECT_EQ(result.out, "OK: Talvesh app launcher is working.\n");
  EXPECT_THAT(result.err, StartsWith("Could not load config.toml: "));
  EXPECT_THAT(result.err, HasSubstr("line 2"));
}

TEST_F(WorkerStartTest, InvalidModesAreReportedInOrder) {
  process::RunResult result =
      run_self_test("[performance]\nmode = \"turbo\"\n[renamer]\ndebug_mode = \"loud\"\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "OK: Talvesh app launcher is working.\n");
  // An exact match also shows that the configuration is applied once during start-up: a second
  // pass would print both lines again.
  EXPECT_EQ(result.err,
            "Invalid debug_mode 'loud'; using 'failures'\n"
            "Invalid performance mode 'turbo'; using 'balanced'\n");
}

TEST_F(WorkerStartTest, BundledDefaultsAreQuietAndRepeatTheFallbacks) {
  process::RunResult result = run_self_test("");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");

  // The shipped file may only repeat what the worker falls back to.
  stdfs::path shipped = stdfs::path(MARLOX_CLI_PATH).parent_path().parent_path() / "Resources/config.toml";
  // Needed because a missing file loads as an empty table, and the comparisons below would then
  // hold without testing anything. The path goes up one level from the program's folder and into
  // Resources, as the search for the resource folder does.
  ASSERT_TRUE(stdfs::is_regular_file(shipped));
  WorkerSettings from_file, fallback;
  apply_config(from_file, load_config(shipped));
  apply_config(fallback, Table{});
  // The members are compared one at a time, so a setting added to the shipped file is not covered
  // until it gets a line of its own here.
  EXPECT_EQ(from_file.include_flags(), fallback.include_flags());
  EXPECT_EQ(from_file.OLLAMA_MODEL, fallback.OLLAMA_MODEL);
  EXPECT_EQ(from_file.OLLAMA_URL, fallback.OLLAMA_URL);
  EXPECT_EQ(from_file.LLAMA_SERVER_URL, fallback.LLAMA_SERVER_URL);
  EXPECT_EQ(from_file.OLLAMA_TIMEOUT_SECONDS, fallback.OLLAMA_TIMEOUT_SECONDS);
  EXPECT_EQ(from_file.VISION_DPI, fallback.VISION_DPI);
  EXPECT_EQ(from_file.DEBUG_MODE, fallback.DEBUG_MODE);
  EXPECT_EQ(from_file.BATCH_PARALLELISM, fallback.BATCH_PARALLELISM);
  EXPECT_EQ(from_file.GITHUB_REPO, fallback.GITHUB_REPO);
  EXPECT_EQ(from_file.ACTIVE_FIELD_ORDER, fallback.ACTIVE_FIELD_ORDER);
  EXPECT_EQ(from_file.ACTIVE_FIELD_SEPARATOR, fallback.ACTIVE_FIELD_SEPARATOR);
  EXPECT_EQ(from_file.ACTIVE_DATE_FORMAT, fallback.ACTIVE_DATE_FORMAT);
  EXPECT_EQ(from_file.ACTIVE_NAME_ORDER, fallback.ACTIVE_NAME_ORDER);
  // Each term is true when a flag differs from its expected start value: DRY_RUN and TIMING_LOGS
  // off, HEALTH_CHECK and UPDATE_CHECK on. The whole must be false, so a shipped update_check =
  // false would fail here.
  EXPECT_EQ(from_file.DRY_RUN || !from_file.HEALTH_CHECK || !from_file.UPDATE_CHECK || from_file.TIMING_LOGS, false);
}

}  // namespace
}  // namespace velmar
