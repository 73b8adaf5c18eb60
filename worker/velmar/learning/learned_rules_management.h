// Managing what the store has learned for one filename format: the listing
// of learned items and aliases with their stable ids, deleting items by
// those ids, resetting and erasing; and the learning templates that carry
// generalised rules to another computer without the documents.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/learning/corrections.h"
#include "velmar/support/value.h"

namespace velmar {

// Which records an operation works on. Every change runs as one store transaction.
struct LearningScope {
  std::optional<stdfs::path> path;         // the store; the configured one when none
  std::optional<std::string> preset_name;  // a format by name (only `preset` compared) instead of the active one
  std::optional<PresetRef> active;         // the active format when none
};

// One listed item; the keys of its table are the reply's contract.
struct LearnedItem {
  std::string id;
  std::string kind;
  std::string title;
  std::string detail;
  std::string document_type;
  std::string created_at;
  std::string source;  // "User" or "Model"
  std::string preset;
  std::optional<std::string> detected_type;  // aliases only
};
// {id, kind, title, detail, documentType, createdAt, source, preset[, detectedType]} in that order.
Table learned_item_table(const LearnedItem& item);

// First 20 hex digits of the SHA-256 of the parts as canonical JSON. Listing
// and deletion both make their ids with it.
std::string stable_rule_id(const Table& parts);

// Every kind but type aliases, sorted by (kind, documentType, title).
std::vector<LearnedItem> learned_rule_items(const LearningScope& scope = {}, bool include_hidden_exact = false);
// Type aliases, sorted by (documentType, detail, title).
std::vector<LearnedItem> alias_items(const LearningScope& scope = {});

// How many distinct requested ids matched at least one item. Blank ids are
// dropped; with none left the store is not touched.
int delete_learned_rules(const std::vector<std::string>& rule_ids, const LearningScope& scope = {});
int delete_aliases(const std::vector<std::string>& alias_ids, const LearningScope& scope = {});
// Records affected.
int reset_app_learning_data(const LearningScope& scope = {});
int reset_alias_data(const LearningScope& scope = {});
// Records removed (every kind, aliases included).
int erase_all_learning_data(const LearningScope& scope = {});

// --- Learning templates ------------------------------------------------------------------
inline constexpr std::string_view LEARNING_EXPORT_FORMAT = "marlox-learning-templates";
inline constexpr std::string_view LEGACY_LEARNING_EXPORT_FORMATS[] = {"quelt-velmar-learning-templates"};
inline constexpr int LEARNING_EXPORT_VERSION = 2;
inline constexpr size_t MAX_LEARNING_IMPORT_BYTES = 10'485'760;
inline constexpr size_t MAX_LEARNING_TEMPLATES = 5'000;
// One template from outside is used by every later batch, so what it may
// carry is bounded: texts in code points, each learning list in items.
inline constexpr size_t MAX_TEMPLATE_TEXT_LENGTH = 200;
inline constexpr size_t MAX_TEMPLATE_LIST_ITEMS = 100;
inline constexpr std::string_view TEMPLATE_FILENAME = "imported-learning-template.pdf";

// A template file that is refused; what() is the message.
class LearningImportRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An export that would write over the store, its lock or config.toml.
class ExportPathRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Throws ExportPathRefused when `export_path` resolves to one of those files.
void refuse_export_over_app_files(const stdfs::path& export_path, const stdfs::path& corrections_path,
                                  const stdfs::path& config_path);

struct TemplateFiles {
  std::optional<stdfs::path> path;         // the store; the configured one when none
  std::optional<stdfs::path> config_path;  // the user's config.toml; the configured one when none
};
// Templates written (every record of every format and kind with something to share).
size_t export_local_learning(const stdfs::path& export_path, const TemplateFiles& files = {});
// Templates stored; any refusal stores nothing.
size_t import_local_learning(const stdfs::path& import_path, const TemplateFiles& files = {});

}  // namespace velmar
