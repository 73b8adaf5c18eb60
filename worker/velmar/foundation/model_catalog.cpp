/*
 * Holds the table of known models and answers questions about them by tag. The catalogue is built
 * once at load, and an index of pointers into it serves the lookup that the flag and time-out
 * helpers share. A tag outside the catalogue is not an error: the flags come back false and the
 * time-out falls back to a general minimum. Version checks work separately, by reducing version
 * text to three numbers and comparing those.
 */
#include "velmar/foundation/model_catalog.h"

#include <algorithm>

#include "velmar/support/numbers.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

// The arguments are positional and end in five adjacent bools, so two swapped flags would still
// compile. Follow the column list in the table below when adding a row.
ModelSpec row(std::string tag, std::string name, std::string description, int64_t size, std::string minimum,
              int timeout, bool selectable, bool recommended, bool disable_thinking, bool intel_metal, bool legacy) {
  return ModelSpec{std::move(tag), std::move(name),  std::move(description), size,        std::move(minimum),
                   timeout,        selectable,       recommended,            disable_thinking, intel_metal,
                   legacy};
}

// The first row has to carry the default model's tag, and a row is selectable exactly when it is
// not marked for legacy cleanup; the catalogue tests check both.
std::vector<ModelSpec> build_catalog() {
  // tag, name, description, size, minimum runtime, time-out,
  // selectable, recommended, disable_thinking, intel_metal_supported, legacy_cleanup
  return {
      row("granite4.1:3b", "Granite 4.1 3B", "Fast, reliable extraction and the recommended Talvesh model.",
          2'100'000'000, "0.5.7", 15, true, true, false, true, false),
      row("qwen3:1.7b", "Qwen3 1.7B", "Fastest compact option; weak type recognition may require more review.",
          1'400'000'000, "0.6.6", 15, true, false, true, false, false),
      row("qwen3.5:2b-q4_K_M", "Qwen3.5 2B Compact (experimental)",
          "An earlier experimental option that is available for removal.", 1'900'000'000, "0.17.1", 15, false,
          false, true, false, true),
      row("qwen3:4b-instruct", "Qwen3 4B Instruct", "Strong subject recognition and a good speed/accuracy balance.",
          2'500'000'000, "0.6.6", 15, true, false, false, false, false),
      row("qwen3.5:4b", "Qwen3.5 4B", "Strong date extraction, but larger and slower than Granite 3B.",
          3'400'000'000, "0.17.1", 15, true, false, true, false, false),
      row("granite4.1:8b", "Granite 4.1 8B", "Strong names and dates, but slower with no clear overall 4B gain.",
          5'300'000'000, "0.30.8", 60, true, false, false, false, false),
      row("qwen3.5:9b", "Qwen3.5 9B (experimental)", "An earlier experimental option that is available for removal.",
          6'600'000'000, "0.30.8", 60, false, false, true, false, true),
      row("qwen2.5:3b", "Qwen2.5 3B (legacy)", "Used by older Talvesh releases and available for removal.",
          1'900'000'000, "0.5.7", 15, false, false, false, true, true),
      row("qwen2.5:7b", "Qwen2.5 7B (legacy)", "Used by early Talvesh releases and available for removal.",
          4'700'000'000, "0.5.7", 15, false, false, false, true, true),
  };
}

// The index stores addresses of catalogue elements, which stay valid because the vector is const
// and never reallocates. If two rows shared a tag, emplace would keep the earlier one.
std::map<std::string, const ModelSpec*, std::less<>> build_index() {
  std::map<std::string, const ModelSpec*, std::less<>> index;
  for (const auto& spec : MODEL_CATALOG) index.emplace(spec.tag, &spec);
  return index;
}

constexpr int UNKNOWN_MODEL_MINIMUM_TIMEOUT = 15;

}  // namespace

const std::vector<ModelSpec> MODEL_CATALOG = build_catalog();
const std::string DEFAULT_MODEL = "granite4.1:3b";
// Must stay below MODEL_CATALOG: globals in one source file are initialised from top to bottom,
// and the index would otherwise be built from a vector that does not exist yet.
const std::map<std::string, const ModelSpec*, std::less<>> MODEL_BY_TAG = build_index();

const ModelSpec* model_spec(std::string_view tag) {
  auto found = MODEL_BY_TAG.find(text::strip(tag));
  return found == MODEL_BY_TAG.end() ? nullptr : found->second;
}

std::string approximate_size_label(int64_t byte_count) {
  // Negative counts are clamped before the division, so -5 is formatted from zero and no minus
  // sign can reach the label.
  double gigabytes = static_cast<double>(std::max<int64_t>(byte_count, 0)) / 1'000'000'000.0;
  return numbers::format_fixed(gigabytes, 1) + " GB";
}

// Everything that is not a digit acts as a separator, so prefixes and words are skipped:
// "v0.30.8-rc2" gives 0, 30, 8, and the scan ends before the 2 of "rc2". "0.6" gives 0, 6, 0, and
// text without digits gives three zeros.
std::array<int64_t, 3> version_tuple(std::string_view value) {
  std::array<int64_t, 3> parts{0, 0, 0};
  size_t found = 0;
  size_t i = 0;
  while (i < value.size() && found < 3) {
    if (value[i] < '0' || value[i] > '9') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    // Absurdly long digit runs saturate instead of overflowing.
    auto number = numbers::parse_int(value.substr(start, i - start));
    // The saturated value makes such a part compare as at least as new as any other.
    parts[found++] = number.value_or(INT64_MAX);
  }
  return parts;
}

bool model_is_compatible(const ModelSpec& spec, std::string_view runtime_version) {
  // Arrays compare from the first element on, as numbers: 0.30.10 meets a minimum of 0.30.8
  // because 10 is greater than 8, though as text "10" would sort first. An empty runtime version
  // counts as 0.0.0, which is below every minimum in the catalogue.
  return version_tuple(runtime_version) >= version_tuple(spec.minimum_ollama_version);
}

bool model_disables_thinking(std::string_view tag) {
  const ModelSpec* spec = model_spec(tag);
  return spec != nullptr && spec->disable_thinking;
}

bool model_supports_intel_metal(std::string_view tag) {
  const ModelSpec* spec = model_spec(tag);
  return spec != nullptr && spec->intel_metal_supported;
}

int64_t model_request_timeout(std::string_view tag, int64_t configured_seconds) {
  const ModelSpec* spec = model_spec(tag);
  // Widened to int64_t because std::max needs both arguments to have the same type. For a minimum
  // of 60, a configured 15 is raised to 60 and a configured 90 stays.
  int64_t minimum = spec != nullptr ? spec->minimum_request_timeout_seconds : UNKNOWN_MODEL_MINIMUM_TIMEOUT;
  return std::max(configured_seconds, minimum);
}

}  // namespace velmar
