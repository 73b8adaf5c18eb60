// The settings reply and saving a format, on real configuration files in a
// temporary folder.
#include "velmar/commands/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Labels = std::vector<std::string>;

// A default file and a user file in a folder of their own.
class ConfigFolder {
 public:
  // An empty text means the file is not created at all, though its folder is. That lets a test
  // cover a missing default file, a missing user file or both.
  explicit ConfigFolder(const std::string& user = "", const std::string& defaults = "") {
    stdfs::create_directories(files_.default_config.parent_path());
    stdfs::create_directories(files_.user_config.parent_path());
    if (!defaults.empty()) testing::write_bytes(files_.default_config, defaults);
    if (!user.empty()) testing::write_bytes(files_.user_config, user);
  }
  const ConfigFiles& files() const { return files_; }
  Table reply() const { return settings_payload(files_); }
  // Parses the request from JSON first, so the tests exercise the types a real request would
  // carry, such as a version given as text or as true.
  Table save(const std::string& request) const { return save_settings_payload(json::parse(request), files_); }
  // A missing file reads as empty text, so this cannot tell a missing file from an empty one.
  std::string user_text() const { return fs::try_read_file(files_.user_config).value_or(""); }
  Table user_table() const { return load_config(files_.user_config); }

 private:
  // Must stay declared before files_, whose initialiser builds both paths from it; members are
  // initialised in declaration order.
  testing::TempDir dir_;
  ConfigFiles files_{dir_ / "defaults" / "config.toml", dir_ / "user" / "config.toml"};
};

Labels labels_of(const Value& list) {
  Labels labels;
  for (const Value& label : list.as_list()) labels.push_back(label.as_string());
  return labels;
}

Labels preset_names(const Table& reply) {
  Labels names;
  for (const Value& preset : reply.get("presets").as_list()) names.push_back(preset.as_table().get("name").as_string());
  return names;
}

// The result refers into the reply, so the reply has to outlive it. Callers keep the reply in a
// variable or finish with the result within the same expression.
const Table& preset_named(const Table& reply, std::string_view name) {
  for (const Value& preset : reply.get("presets").as_list()) {
    if (preset.as_table().get("name").as_string() == name) return preset.as_table();
  }
  // There is no table to refer to here, so a missing name ends the test with an exception that
  // says which one was wanted.
  throw std::runtime_error("no preset " + std::string(name));
}

// Repeats a whole string rather than one char, which is what a character of several bytes needs.
std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// The names in reply order, with "Custom" last. Tests append their saved formats to a copy of this
// list.
const Labels BUILT_IN_NAMES = {"General documents", "Correspondence", "Finance",     "Legal / case",
                               "Property / site",   "Logistics",      "Full detail", "Custom"};

// Neither file exists here, so each value checked comes from the defaults in the code.
TEST(SettingsReply, WithNoConfigurationListsTheBuiltInsAndCustom) {
  const ConfigFolder folder;
  const Table reply = folder.reply();
  EXPECT_EQ(reply.get("schema_version"), Value(1));
  EXPECT_EQ(reply.get("active_preset"), Value("General documents"));
  EXPECT_THAT(preset_names(reply), ElementsAreArray(BUILT_IN_NAMES));

  struct Expected {
    const char* id;
    Labels fields;
  };
  // Rows are compared by position, so they must follow the listing order. The last row is
  // "Custom", whose three labels are the switches that are on by default.
  const Expected expected[] = {
      {"builtin-general", {"Date", "Subject", "Document type"}},
      {"builtin-correspondence", {"Date", "Sender", "Subject", "Document type"}},
      {"builtin-finance", {"Date", "Sender", "Reference", "Document type", "Amount"}},
      {"builtin-legal-case", {"Date", "Subject", "Reference", "Document type"}},
      {"builtin-property-site", {"Date", "Location", "Subject", "Document type"}},
      {"builtin-logistics", {"Date", "Sender", "Recipient", "Reference", "Document type"}},
      {"builtin-full-detail", {"Date", "Sender", "Recipient", "Subject", "Reference", "Document type"}},
      {"builtin-custom", {"Date", "Subject", "Document type"}},
  };
  const List& presets = reply.get("presets").as_list();
  // ASSERT rather than EXPECT: with a longer reply the loop below would read past the end of the
  // expected rows.
  ASSERT_EQ(presets.size(), std::size(expected));
  for (size_t i = 0; i < presets.size(); ++i) {
    const Table& preset = presets[i].as_table();
    const std::string name = preset.get("name").as_string();
    EXPECT_EQ(preset.get("id"), Value(expected[i].id)) << name;
    EXPECT_EQ(labels_of(preset.get("fields")), expected[i].fields) << name;
    EXPECT_EQ(preset.get("separator"), Value(" - ")) << name;
    EXPECT_EQ(preset.get("date_format"), Value("DD-MM-YY")) << name;
    EXPECT_EQ(preset.get("name_order"), Value("given-family")) << name;
    EXPECT_EQ(preset.get("built_in"), Value(true)) << name;
  }

  // Joins the three members of each field into one text, so a single comparison checks both their
  // pairing and their order.
  Labels keys;
  for (const Value& field : reply.get("fields").as_list()) {
    const Table& entry = field.as_table();
    keys.push_back(entry.get("key").as_string() + "/" + entry.get("label").as_string() + "/" +
                   entry.get("config_key").as_string());
  }
  // All nine fields are listed whether or not their switch is on. Key and label can differ:
  // "Subject" has the key "name", and "Document type" has "type".
  EXPECT_THAT(keys, ElementsAre("date/Date/include_date", "sender/Sender/include_sender",
                                "recipient/Recipient/include_recipient", "location/Location/include_location",
                                "name/Subject/include_name", "reference/Reference/include_reference",
                                "type/Document type/include_type", "amount/Amount/include_amount",
                                "status/Status/include_status"));
}

TEST(SettingsReply, SavedFormatsTakeTheirPlaceOrFollowTheBuiltIns) {
  // Each saved format carries its own irregularity: Finance has no id, an unknown label and a
  // repeated one; Tax has blanks around its name and id; Odd has no fields and an unknown name
  // order; Bare is not a table. Opening [output.presets] after its sub-tables is valid TOML.
  const ConfigFolder folder(
      "[output]\npreset = \"Nowhere\"\nseparator = \"_\"\ndate_format = \"yyyy.mm.dd\"\n"
      "[output.presets.Finance]\nfields = [\"Date\", \"Amount\", \"Foo\", \"Date\"]\n"
      "[output.presets.\"  Tax  \"]\nid = \" custom-1 \"\nfields = [\"Reference\"]\nname_order = \"FAMILY-given\"\n"
      "separator = \" | \"\n"
      "[output.presets.Odd]\nfields = []\nname_order = \"sideways\"\n"
      "[output.presets]\nBare = [\"Date\"]\n");
  const Table reply = folder.reply();
  Labels expected_names = BUILT_IN_NAMES;
  // Finance is not appended, because it replaces the built-in of that name in place. Only the new
  // names follow, in the order of the file.
  expected_names.insert(expected_names.end(), {"Tax", "Odd"});
  EXPECT_THAT(preset_names(reply), ElementsAreArray(expected_names)) << "a bare list is not listed";
  EXPECT_EQ(reply.get("active_preset"), Value("General documents")) << "a name no format has";

  const Table& finance = preset_named(reply, "Finance");
  // The saved table has no id, so this one is derived from the name and equals the built-in id.
  EXPECT_EQ(finance.get("id"), Value("builtin-finance"));
  EXPECT_EQ(finance.get("built_in"), Value(true));
  // "Foo" is unknown and the second "Date" a repeat, which leaves two of the four entries.
  EXPECT_THAT(labels_of(finance.get("fields")), ElementsAre("Date", "Amount"));
  EXPECT_EQ(finance.get("separator"), Value("_")) << "the output section's separator";
  // The section holds "yyyy.mm.dd"; the reply gives date formats in upper case.
  EXPECT_EQ(finance.get("date_format"), Value("YYYY.MM.DD"));

  const Table& tax = preset_named(reply, "Tax");
  EXPECT_EQ(tax.get("id"), Value("custom-1"));
  EXPECT_EQ(tax.get("built_in"), Value(false));
  // Its own separator wins over the "_" of the output section.
  EXPECT_EQ(tax.get("separator"), Value(" | "));
  EXPECT_EQ(tax.get("name_order"), Value("family-given"));

  const Table& odd = preset_named(reply, "Odd");
  // Compared with the function itself, so the test fixes where the id comes from and not what it
  // looks like.
  EXPECT_EQ(odd.get("id"), Value(stable_preset_id("Odd")));
  // An empty list stays empty in a listed format. Falling back to the switches happens only for
  // "Custom".
  EXPECT_THAT(labels_of(odd.get("fields")), ElementsAre());
  // "sideways" is no known order, so the reply shows the default instead of failing.
  EXPECT_EQ(odd.get("name_order"), Value("given-family"));
}

TEST(SettingsReply, CustomTakesTheActiveSavedFormatsFieldsElseTheSwitches) {
  struct Case {
    const char* name;
    std::string user;
    Labels custom;
  };
  // In the first case Sender is switched on and Document type off, while Date and Subject stay on
  // by default. In the second the saved list wins over include_sender, and its order is kept:
  // Amount comes before Date although the filename order is the reverse.
  const Case cases[] = {
      {"switches, missing ones at their default", "[output]\ninclude_sender = true\ninclude_type = false\n",
       {"Date", "Sender", "Subject"}},
      {"the active saved format",
       "[output]\npreset = \"Mine\"\ninclude_sender = true\n[output.presets.Mine]\nfields = [\"Amount\", \"Date\"]\n",
       {"Amount", "Date"}},
      {"an active format with no valid field falls back to the switches",
       "[output]\npreset = \"Mine\"\n[output.presets.Mine]\nfields = [\"Foo\"]\n",
       {"Date", "Subject", "Document type"}},
      {"every switch off", "[output]\ninclude_date = false\ninclude_name = false\ninclude_type = false\n", {}},
  };
  for (const Case& c : cases) {
    const ConfigFolder folder(c.user);
    // The temporary reply lives until the end of the full expression, so the reference from
    // preset_named is still valid when the labels are copied out of it.
    EXPECT_EQ(labels_of(preset_named(folder.reply(), "Custom").get("fields")), c.custom) << c.name;
  }
}

// --- Saving ----------------------------------------------------------------------------

constexpr const char* GOOD_REQUEST =
    R"({"schema_version": 1, "name": "Tax", "fields": ["Date", "Amount"], "separator": " - ", "date_format": "DD-MM-YY"})";

TEST(SettingsSave, BadRequestsAreRejectedAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::string request;
    const char* message;
  };
  // The rows follow the order of the checks. Each request is good up to the member under test,
  // because the first failure decides the message. The name of 80 three-byte characters expects
  // the message about fields, which shows that the name itself passed although it takes 240 bytes.
  const Case cases[] = {
      {"not an object", R"(["Tax"])", "Settings payload must be an object"},
      {"no version", R"({"name": "Tax"})", "Unsupported settings schema version"},
      {"version 2", R"({"schema_version": 2})", "Unsupported settings schema version"},
      {"version as text", R"({"schema_version": "1"})", "Unsupported settings schema version"},
      {"version true", R"({"schema_version": true})", "Unsupported settings schema version"},
      {"no name", R"({"schema_version": 1, "fields": ["Date"]})", "Preset name must be 1-80 characters on one line"},
      {"blank name", R"({"schema_version": 1, "name": "   "})", "Preset name must be 1-80 characters on one line"},
      {"name of 81", R"({"schema_version": 1, "name": ")" + std::string(81, 'x') + "\"}",
       "Preset name must be 1-80 characters on one line"},
      {"name of 80 in a three-byte script",
       R"({"schema_version": 1, "name": ")" + repeated("\xe3\x81\x82", 80) + R"(", "fields": []})",
       "Choose at least one filename field"},
      {"name on two lines", R"({"schema_version": 1, "name": "Tax\nold"})",
       "Preset name must be 1-80 characters on one line"},
      {"unknown fields only", R"({"schema_version": 1, "name": "Tax", "fields": ["Foo", "date"]})",
       "Choose at least one filename field"},
      {"fields not a list", R"({"schema_version": 1, "name": "Tax", "fields": "Date"})",
       "Choose at least one filename field"},
      {"no separator", R"({"schema_version": 1, "name": "Tax", "fields": ["Date"]})",
       "Separator must be 1-20 characters on one line"},
      {"separator with a tab", R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "-\t-"})",
       "Separator must be 1-20 characters on one line"},
      {"separator of 21", R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "---------------------"})",
       "Separator must be 1-20 characters on one line"},
      {"year and month only",
       R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "-", "date_format": "YYYY-MM"})",
       "Date format must contain DD, MM, and YY or YYYY once"},
      {"two years",
       R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "-", "date_format": "DD-MM-YY-YY"})",
       "Date format must contain DD, MM, and YY or YYYY once"},
      {"unknown name order",
       R"({"schema_version": 1, "name": "Tax", "fields": ["Date"], "separator": "-", "date_format": "DD-MM-YY", )"
       R"("name_order": "family"})",
       "Name order must be given-family or family-given"},
  };
  // Some content has to be there beforehand, so that a write after a rejection would show as a
  // difference.
  const std::string before = "[renamer]\ndry_run = true\n";
  for (const Case& c : cases) {
    const ConfigFolder folder(before);
    try {
      folder.save(c.request);
      // Reached only when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const SettingsRejected& rejected) {
      EXPECT_STREQ(rejected.what(), c.message) << c.name;
    }
    // Compares the raw text, so even rewriting the file with the same meaning but another layout
    // would fail.
    EXPECT_EQ(folder.user_text(), before) << c.name;
  }
}

TEST(SettingsSave, ValuesAreStoredAsTheyAreChecked) {
  struct Case {
    const char* name;
    const char* members;
    Labels fields;
    const char* separator;
    const char* date_format;
    const char* name_order;
  };
  // Each row gives the members to splice into the request and the values expected in the reply.
  // The rows without a name_order expect the default one.
  const Case cases[] = {
      {"repeats, other case and unknown labels", R"("fields": ["Date", "date", " Date ", "Foo"], "separator": "-")",
       {"Date"}, "-", "DD-MM-YY", "given-family"},
      {"a single blank separator and a lower-case pattern",
       R"("fields": ["Amount", "Date"], "separator": " ", "date_format": " dd.mm.yyyy ")", {"Amount", "Date"}, " ",
       "DD.MM.YYYY", "given-family"},
      {"name order in any case", R"("fields": ["Date"], "separator": "_", "name_order": " Family-Given ")", {"Date"},
       "_", "DD-MM-YY", "family-given"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so no id or format saved by one case reaches the next.
    const ConfigFolder folder;
    // The name is sent with blanks around it; finding "Tax" in the reply below shows that it was
    // stored trimmed.
    std::string request = std::string(R"({"schema_version": 1, "name": " Tax ", "date_format": "DD-MM-YY", )") +
                          c.members + "}";
    // A later member wins, so a case's own date format replaces the first one.
    const Table reply = folder.save(request);
    const Table& tax = preset_named(reply, "Tax");
    EXPECT_EQ(labels_of(tax.get("fields")), c.fields) << c.name;
    // The second case stores a single blank, which would be lost if separators were trimmed like
    // the other members.
    EXPECT_EQ(tax.get("separator"), Value(c.separator)) << c.name;
    EXPECT_EQ(tax.get("date_format"), Value(c.date_format)) << c.name;
    EXPECT_EQ(tax.get("name_order"), Value(c.name_order)) << c.name;
    EXPECT_EQ(reply.get("active_preset"), Value("Tax")) << c.name;
  }
}

TEST(SettingsSave, ANewFormatGetsARandomIdOnceAndBecomesActive) {
  // The default file turns on include_status and has a section of its own. The first must end up
  // switched off in the user's file, the second must not be copied there.
  const ConfigFolder folder("[renamer]\ndry_run = true\n",
                            "[output]\ninclude_status = true\nseparator = \" - \"\n[performance]\nmode = \"fast\"\n");
  const Table first = folder.save(GOOD_REQUEST);
  Labels names = BUILT_IN_NAMES;
  names.push_back("Tax");
  EXPECT_THAT(preset_names(first), ElementsAreArray(names));
  const std::string id = preset_named(first, "Tax").get("id").as_string();
  // The 32 digits are a UUID without its hyphens. The value differs from run to run, so only its
  // form can be checked.
  EXPECT_TRUE(re::Regex("custom-[0-9a-f]{32}").full_matches(id)) << id;

  // Reads the user's file alone, without merging the defaults, to see what was really written.
  const Table user = folder.user_table();
  EXPECT_EQ(user.get("renamer").as_table().get("dry_run"), Value(true)) << "other sections are kept";
  EXPECT_FALSE(user.contains("performance")) << "only the output section comes from the default file";
  const Table& output = user.get("output").as_table();
  EXPECT_EQ(output.get("preset"), Value("Tax"));
  // The id is stored twice, in the format's own table and here beside the active name, and both
  // must agree.
  EXPECT_EQ(output.get("preset_id"), Value(id));
  EXPECT_EQ(output.get("separator"), Value(" - "));
  EXPECT_EQ(output.get("date_format"), Value("DD-MM-YY"));
  EXPECT_EQ(output.get("name_order"), Value("given-family"));
  Labels switched_on;
  for (const auto& [key, value] : output) {
    if (text::starts_with(key, "include_") && value.is_bool() && value.as_bool()) switched_on.push_back(key);
  }
  EXPECT_THAT(switched_on, ElementsAre("include_date", "include_amount"))
      << "all nine switches follow the saved fields, the default file's include_status too";
  // Tests for false and not merely for "not true": a switch left out of the user's file would let
  // the default file decide again.
  for (const char* key : {"include_sender", "include_recipient", "include_name", "include_reference", "include_type",
                          "include_location", "include_status"}) {
    EXPECT_EQ(output.get(key), Value(false)) << key;
  }
  // The reply's name and built_in are missing on purpose: the name is the key of the table, and
  // built_in is worked out from it on reading.
  const Table& stored = output.get("presets").as_table().get("Tax").as_table();
  Labels stored_keys;
  for (const auto& [key, value] : stored) stored_keys.push_back(key);
  EXPECT_THAT(stored_keys, ElementsAre("id", "fields", "separator", "date_format", "name_order"));

  // The lines the main application's own reader looks for.
  const std::string text = folder.user_text();
  // Fixes the text as well as the values: the id and fields lines must directly follow the header,
  // so the order in which the members are set matters.
  EXPECT_THAT(text, HasSubstr("[output.presets.Tax]\nid = \"" + id + "\"\nfields = [\"Date\", \"Amount\"]\n"));
  EXPECT_THAT(text, HasSubstr("include_amount = true\n"));

  // Changes everything but the name, so the unchanged id can only come from the entry saved
  // before.
  const Table second = folder.save(
      R"({"schema_version": 1, "name": "Tax", "fields": ["Reference"], "separator": "_", "date_format": "YYYY-MM-DD"})");
  EXPECT_EQ(preset_named(second, "Tax").get("id"), Value(id)) << "saving the same name again keeps the id";
  // The same list as after the first save: the format was replaced and not listed a second time.
  EXPECT_THAT(preset_names(second), ElementsAreArray(names));
  EXPECT_THAT(labels_of(preset_named(second, "Tax").get("fields")), ElementsAre("Reference"));
}

TEST(SettingsSave, BuiltInNamesKeepTheirIdsAndPlaces) {
  const ConfigFolder folder;
  // Both saves go to the same folder, so "Custom" is saved while the file already holds a
  // "Finance" of its own.
  for (const char* name : {"Finance", "Custom"}) {
    const Table reply = folder.save(std::string(R"({"schema_version": 1, "name": ")") + name +
                                    R"(", "fields": ["Date", "Amount"], "separator": " - ", "date_format": "DD-MM-YY"})");
    EXPECT_THAT(preset_names(reply), ElementsAreArray(BUILT_IN_NAMES)) << name;
    const Table& saved = preset_named(reply, name);
    // The std::string makes this compare text; two plain C strings would compare their addresses.
    EXPECT_EQ(saved.get("id"), Value(name == std::string("Finance") ? "builtin-finance" : "builtin-custom"));
    EXPECT_EQ(saved.get("built_in"), Value(true));
    // Holds for "Custom" too: once saved under that name, its stored fields replace the ones
    // worked out from the output section.
    EXPECT_THAT(labels_of(saved.get("fields")), ElementsAre("Date", "Amount"));
    EXPECT_EQ(reply.get("active_preset"), Value(name));
  }
  // A name the file holds in quotes is written back readable.
  const Table reply = folder.save(
      R"({"schema_version": 1, "name": "Überweisungen \"alt\"", "fields": ["Date"], "separator": "-", "date_format": "DD-MM-YY"})");
  EXPECT_EQ(reply.get("active_preset"), Value("Überweisungen \"alt\""));
  // The key needs TOML quotes because of the blank, the umlaut and the inner quotes. The inner
  // quotes are escaped, while the umlaut is written as itself and not as an escape.
  EXPECT_THAT(folder.user_text(), HasSubstr("[output.presets.\"Überweisungen \\\"alt\\\"\"]\n"));
}

TEST(SettingsSave, AUserFileThatCannotBeReadIsNotReplaced) {
  // The header lacks its closing bracket, so the file is not valid TOML.
  const std::string broken = "[output\npreset = \"Tax\"\n";
  const ConfigFolder folder(broken);
  // The request itself is good, so saving gets past the checks and fails on loading the user's
  // file. The type is not SettingsRejected, as the fault lies in the file and not in the request.
  EXPECT_THROW(folder.save(GOOD_REQUEST), ConfigFileUnreadable);
  // The broken text must survive byte for byte, so that the user can still repair it by hand.
  EXPECT_EQ(folder.user_text(), broken);
}

}  // namespace
}  // namespace velmar
