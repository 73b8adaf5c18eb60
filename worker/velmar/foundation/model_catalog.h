// The local AI models the worker knows to work with its prompts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

struct ModelSpec {
  std::string tag;
  std::string name;
  std::string description;
  int64_t approximate_size_bytes;
  std::string minimum_ollama_version;
  int minimum_request_timeout_seconds = 15;
  bool selectable = true;
  bool recommended = false;
  bool disable_thinking = false;
  bool intel_metal_supported = false;
  bool legacy_cleanup = false;
};

// In display order.
extern const std::vector<ModelSpec> MODEL_CATALOG;
extern const std::string DEFAULT_MODEL;
inline constexpr int MODEL_CATALOG_SCHEMA_VERSION = 1;
extern const std::map<std::string, const ModelSpec*, std::less<>> MODEL_BY_TAG;

// Lookup by the trimmed tag; exact and case-sensitive.
const ModelSpec* model_spec(std::string_view tag);
// "2.1 GB": the byte count (negative counts as 0) in decimal gigabytes, one decimal.
std::string approximate_size_label(int64_t byte_count);
// The first three runs of decimal digits, padded with zeros.
std::array<int64_t, 3> version_tuple(std::string_view value);
bool model_is_compatible(const ModelSpec& spec, std::string_view runtime_version);
bool model_disables_thinking(std::string_view tag);
bool model_supports_intel_metal(std::string_view tag);
// The larger of the configured seconds and the model's minimum (15 for unknown tags).
int64_t model_request_timeout(std::string_view tag, int64_t configured_seconds);

}  // namespace velmar
