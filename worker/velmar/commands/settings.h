// The settings reply and the saving of one filename format: the seven
// built-in formats, "Custom" from the field switches, and every format saved
// in config.toml, with the active one.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "velmar/support/value.h"

namespace velmar {

namespace stdfs = std::filesystem;

inline constexpr int SETTINGS_SCHEMA_VERSION = 1;
inline constexpr std::string_view CUSTOM_PRESET_NAME = "Custom";

// The seven built-in formats in display order, with their field labels in filename order.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> BUILT_IN_PRESET_FIELDS;

// A save request the worker refuses; what() is the message for the user.
class SettingsRejected : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The nine field labels in filename order.
std::vector<std::string> available_field_labels();
// The known labels of a list, trimmed, each once, in the list's order; none
// for anything that is not a list.
std::vector<std::string> validated_fields(const Value& raw);
// The fields of "Custom": the active saved format's valid fields, else the
// labels whose switch is on (missing switches at their default).
std::vector<std::string> output_fields(const Table& output);

// The values a format object falls back on.
struct PresetDefaults {
  std::string separator;
  std::string date_format;
  std::string name_order;
};
// {id, name, fields, separator, date_format, name_order, built_in} of one
// format definition (a saved table, or a built-in one).
Table preset_payload(const std::string& name, const Table& definition, const PresetDefaults& defaults);

// The checks of a save request, each on the request's member (nullptr when
// absent). Each returns the value to store or throws SettingsRejected.
std::string validate_preset_name(const Value* raw);
std::string validate_separator(const Value* raw);
std::string validate_date_format(const Value* raw);
std::string validate_name_order(const Value* raw);

// The default config.toml of the bundle and the user's own.
struct ConfigFiles {
  stdfs::path default_config;
  stdfs::path user_config;
};
// The files of this process's settings.
ConfigFiles configured_files();

// {schema_version, active_preset, fields, presets} from an effective configuration.
Table settings_payload(const Table& effective_config);
// The same, with both files read afresh.
Table settings_payload(const ConfigFiles& files);
Table settings_payload();

// Validates the request, stores the format as the active one in the user's
// file and answers with the reply read afresh. Rejections throw
// SettingsRejected before anything is written; failures to write propagate.
Table save_settings_payload(const Value& payload, const ConfigFiles& files);
Table save_settings_payload(const Value& payload);

}  // namespace velmar
