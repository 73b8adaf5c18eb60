/*
 * Builds the settings reply from the merged configuration, and turns a save request back into the
 * output section of the user's file. The reply gathers definitions by name from the built-in
 * formats, "Custom" and the saved ones, then puts each through one function that fills gaps from
 * the output section. Reading is lenient: bad values are dropped or replaced. Saving is strict:
 * the request is checked in full before a file is read, and the answer comes from loading the
 * files again after the write.
 */
#include "velmar/commands/settings.h"

#include <algorithm>

#include "velmar/foundation/config.h"
#include "velmar/foundation/fields.h"
#include "velmar/rules/naming.h"
#include "velmar/support/digest.h"
#include "velmar/support/text.h"

namespace velmar {

// The order here becomes the order of the reply. "Custom" is absent because its fields depend on
// the configuration; settings_payload adds it after these.
const std::vector<std::pair<std::string, std::vector<std::string>>> BUILT_IN_PRESET_FIELDS = {
    {"General documents", {"Date", "Subject", "Document type"}},
    {"Correspondence", {"Date", "Sender", "Subject", "Document type"}},
    {"Finance", {"Date", "Sender", "Reference", "Document type", "Amount"}},
    {"Legal / case", {"Date", "Subject", "Reference", "Document type"}},
    {"Property / site", {"Date", "Location", "Subject", "Document type"}},
    {"Logistics", {"Date", "Sender", "Recipient", "Reference", "Document type"}},
    {"Full detail", {"Date", "Sender", "Recipient", "Subject", "Reference", "Document type"}},
};

namespace {

// Both limits count characters, not bytes, and are repeated as numbers in the messages of the
// validators, so change them together.
constexpr size_t MAX_PRESET_NAME_CHARACTERS = 80;
constexpr size_t MAX_SEPARATOR_CHARACTERS = 20;

// Returns a reference: the static empty table keeps it valid for non-tables, while a real table
// lives only as long as the value passed in.
const Table& table_or_empty(const Value& value) {
  static const Table EMPTY;
  return value.is_table() ? value.as_table() : EMPTY;
}

// The member's text form; absent and null members give none.
std::optional<std::string> text_of(const Value* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return value->text_form();
}

// The fallback covers absent and null members only. An empty string in the file counts as a value
// and is returned as it is.
std::string text_or(const Table& values, std::string_view key, std::string_view fallback) {
  return text_of(values.find(key)).value_or(std::string(fallback));
}

bool has_control_character(std::string_view value) {
  const std::u32string code_points = text::to_u32(value);
  return std::any_of(code_points.begin(), code_points.end(), [](char32_t c) { return c <= 0x1F; });
}

// The length is in characters, so a name of 80 three-byte letters (240 bytes) still fits a limit
// of 80.
bool fits_on_one_line(std::string_view value, size_t max_characters) {
  const size_t length = text::length(value);
  return length >= 1 && length <= max_characters && !has_control_character(value);
}

// An empty result means "not built in", which both is_built_in_name and the choice of id in
// save_settings_payload rely on. The match is exact, case included.
std::string built_in_id(std::string_view name) {
  for (const auto& [built_in, id] : BUILT_IN_PRESET_IDS) {
    if (built_in == name) return id;
  }
  return "";
}

bool is_built_in_name(std::string_view name) { return !built_in_id(name).empty(); }

List label_list(const std::vector<std::string>& labels) { return List(labels.begin(), labels.end()); }

// "custom-" and 32 lower-case hexadecimal digits of a new random identifier.
std::string new_custom_preset_id() { return "custom-" + text::replace_all(digest::uuid4(), "-", ""); }

}  // namespace

std::vector<std::string> available_field_labels() {
  std::vector<std::string> labels;
  for (const FieldSpec& spec : FILENAME_FIELD_SPECS) labels.emplace_back(spec.label);
  return labels;
}

std::vector<std::string> validated_fields(const Value& raw) {
  std::vector<std::string> labels;
  if (!raw.is_list()) return labels;
  for (const Value& entry : raw.as_list()) {
    std::string label = text::strip(entry.text_form());
    // The lookup is exact after trimming, so ["Date", "date", " Date ", "Foo"] leaves just "Date".
    if (FIELD_BY_LABEL.count(label) == 0) continue;
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(std::move(label));
  }
  return labels;
}

std::vector<std::string> output_fields(const Table& output) {
  const std::string active = text::strip(text_or(output, "preset", ""));
  const Value* saved = table_or_empty(output.get("presets")).find(active);
  if (!active.empty() && saved != nullptr && saved->is_table()) {
    std::vector<std::string> fields = validated_fields(saved->as_table().get("fields"));
    // A saved format whose labels are all unknown does not count; control falls through to the
    // switches.
    if (!fields.empty()) return fields;
  }
  std::vector<std::string> labels;
  for (const FieldSpec& spec : FILENAME_FIELD_SPECS) {
    if (field_enabled_from_mapping(spec, output)) labels.emplace_back(spec.label);
  }
  return labels;
}

Table preset_payload(const std::string& name, const Table& definition, const PresetDefaults& defaults) {
  std::string id = text::strip(text_or(definition, "id", ""));
  // A definition without an id gets one derived from its name, so repeated replies agree although
  // nothing has been stored.
  if (id.empty()) id = stable_preset_id(name);
  std::string name_order = text::lower(text::strip(text_or(definition, "name_order", defaults.name_order)));
  // An unknown order is replaced here, whereas validate_name_order throws for it. The replacement
  // is the fixed default, not the order of the output section.
  if (std::find(NAME_ORDERS.begin(), NAME_ORDERS.end(), name_order) == NAME_ORDERS.end()) {
    name_order = std::string(DEFAULT_NAME_ORDER);
  }
  // The separator is passed on untrimmed because blanks belong to it. built_in follows the name,
  // so a saved "Finance" still reports true whatever its id.
  return Table{
      {"id", id},
      {"name", name},
      {"fields", label_list(validated_fields(definition.get("fields")))},
      {"separator", text_or(definition, "separator", defaults.separator)},
      {"date_format", text::upper(text_or(definition, "date_format", defaults.date_format))},
      {"name_order", name_order},
      {"built_in", is_built_in_name(name)},
  };
}

std::string validate_preset_name(const Value* raw) {
  // A missing or null name becomes empty text and then fails the minimum length of 1.
  std::string name = text::strip(text_of(raw).value_or(""));
  if (!fits_on_one_line(name, MAX_PRESET_NAME_CHARACTERS)) {
    throw SettingsRejected("Preset name must be 1-80 characters on one line");
  }
  return name;
}

std::string validate_separator(const Value* raw) {
  // Not trimmed, unlike the other members: " - " must keep its blanks, and a single blank is a
  // valid separator.
  std::string separator = text_of(raw).value_or("");
  if (!fits_on_one_line(separator, MAX_SEPARATOR_CHARACTERS)) {
    throw SettingsRejected("Separator must be 1-20 characters on one line");
  }
  return separator;
}

std::string validate_date_format(const Value* raw) {
  // Normalised before the check, so " dd.mm.yyyy " is accepted and stored as "DD.MM.YYYY".
  std::string format = text::upper(text::strip(text_of(raw).value_or("")));
  if (!valid_date_format(format)) throw SettingsRejected("Date format must contain DD, MM, and YY or YYYY once");
  return format;
}

std::string validate_name_order(const Value* raw) {
  // A missing or null order takes the default instead of being refused; text that matches no known
  // order is still rejected.
  std::string order = text::lower(text::strip(text_of(raw).value_or(std::string(DEFAULT_NAME_ORDER))));
  if (std::find(NAME_ORDERS.begin(), NAME_ORDERS.end(), order) == NAME_ORDERS.end()) {
    throw SettingsRejected("Name order must be given-family or family-given");
  }
  return order;
}

ConfigFiles configured_files() {
  const WorkerSettings& s = settings();
  return ConfigFiles{s.CONFIG_PATH, s.USER_CONFIG_PATH};
}

Table settings_payload(const Table& effective) {
  const Table& output = table_or_empty(effective.get("output"));
  // Saved formats without their own separator, date format or name order take these values from
  // the output section.
  const PresetDefaults defaults{
      text_or(output, "separator", DEFAULT_FIELD_SEPARATOR),
      text::upper(text_or(output, "date_format", DEFAULT_DATE_FORMAT)),
      active_name_order(output),
  };

  // Definitions by name, in listing order; a saved format takes the place of
  // the built-in one of the same name.
  Table definitions;
  // Insertion order is listing order. Setting a name that is already there replaces its definition
  // but keeps its place, so the built-ins must go in before the saved formats.
  for (const auto& [name, fields] : BUILT_IN_PRESET_FIELDS) {
    definitions.set(name, Table{{"id", built_in_id(name)}, {"fields", label_list(fields)}});
  }
  definitions.set(CUSTOM_PRESET_NAME,
                  Table{{"id", built_in_id(CUSTOM_PRESET_NAME)}, {"fields", label_list(output_fields(output))}});
  for (const auto& [raw_name, definition] : table_or_empty(output.get("presets"))) {
    // Names are trimmed before they are compared, so a key of "  Tax  " is listed as "Tax".
    const std::string name = text::strip(raw_name);
    // Skipping entries that are not tables also protects the as_table() call in the loop below.
    if (name.empty() || !definition.is_table()) continue;
    definitions.set(name, definition);
  }

  List presets;
  for (const auto& [name, definition] : definitions) {
    presets.emplace_back(preset_payload(name, definition.as_table(), defaults));
  }
  std::string active = text::strip(text_or(output, "preset", DEFAULT_PRESET_NAME));
  // Checked once all definitions are in, so saved names count. A preset that names no listed
  // format falls back to the default one.
  if (!definitions.contains(active)) active = std::string(DEFAULT_PRESET_NAME);

  List fields;
  for (const FieldSpec& spec : FILENAME_FIELD_SPECS) {
    fields.emplace_back(Table{{"key", spec.key}, {"label", spec.label}, {"config_key", spec.config_key}});
  }
  return Table{
      {"schema_version", SETTINGS_SCHEMA_VERSION},
      {"active_preset", active},
      {"fields", std::move(fields)},
      {"presets", std::move(presets)},
  };
}

Table settings_payload(const ConfigFiles& files) {
  return settings_payload(deep_merge(load_config(files.default_config), load_config(files.user_config)));
}

Table settings_payload() { return settings_payload(configured_files()); }

Table save_settings_payload(const Value& payload, const ConfigFiles& files) {
  if (!payload.is_table()) throw SettingsRejected("Settings payload must be an object");
  const Table& request = payload.as_table();
  const Value& version = request.get("schema_version");
  // A version given as "1" or true is refused, as the type must be a number.
  if (!version.is_number() || version.as_number() != SETTINGS_SCHEMA_VERSION) {
    throw SettingsRejected("Unsupported settings schema version");
  }
  // The first failing check decides the message, and the tests rely on this order.
  const std::string name = validate_preset_name(request.find("name"));
  const std::vector<std::string> fields = validated_fields(request.get("fields"));
  if (fields.empty()) throw SettingsRejected("Choose at least one filename field");
  const std::string separator = validate_separator(request.find("separator"));
  const std::string date_format = validate_date_format(request.find("date_format"));
  const std::string name_order = validate_name_order(request.find("name_order"));

  // Kept apart from the merged table because this is what gets written back. An unreadable file
  // throws here, before the write could replace it.
  Table user = load_config(files.user_config);
  const Table effective = deep_merge(load_config(files.default_config), user);
  // The effective section, so the written one also carries what only the default file sets.
  Table output = table_or_empty(effective.get("output"));
  Table presets = table_or_empty(output.get("presets"));

  // A built-in name keeps its fixed id, a saved format its stored one; a random id is made only
  // when neither exists.
  std::string id = built_in_id(name);
  if (id.empty()) {
    const Value* saved = presets.find(name);
    if (saved != nullptr && saved->is_table()) id = text::strip(text_or(saved->as_table(), "id", ""));
  }
  if (id.empty()) id = new_custom_preset_id();

  presets.set(name, Table{
                        {"id", id},
                        {"fields", label_list(fields)},
                        {"separator", separator},
                        {"date_format", date_format},
                        {"name_order", name_order},
                    });
  output.set("presets", std::move(presets));
  output.set("preset", name);
  output.set("preset_id", id);
  // The chosen values also go into the section itself, where they become the defaults for saved
  // formats that lack their own.
  output.set("separator", separator);
  output.set("date_format", date_format);
  output.set("name_order", name_order);
  // Switches are written as false too, so one turned on in the default file does not stay on.
  // Saving Date and Amount gives two true values.
  for (const FieldSpec& spec : FIELD_SPECS) {
    output.set(spec.config_key, std::find(fields.begin(), fields.end(), spec.label) != fields.end());
  }
  // Replaces the output section alone; other sections of the user's file stay as loaded.
  user.set("output", std::move(output));
  write_user_config(user, files.user_config);
  return settings_payload(files);
}

Table save_settings_payload(const Value& payload) { return save_settings_payload(payload, configured_files()); }

}  // namespace velmar
