// The catalogue of the nine filename details ("fields") and the patterns that
// recognise their printed labels. Every other module takes field facts from here.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmar/foundation/models.h"
#include "velmar/support/regex.h"
#include "velmar/support/value.h"

namespace velmar {

struct FieldSpec {
  std::string_view key;
  std::string_view label;
  std::string_view config_key;
  std::string_view detail_attr;
  std::string_view evidence_attr;
  std::string_view correction_key;
  bool default_enabled;
  int filename_order;
  std::string_view example;
  std::string_view debug_label;
};

// Catalogue order: date, sender, recipient, name, reference, type, amount, location, status.
// Constant-initialised, so other modules may use it while they load.
inline constexpr std::array<FieldSpec, 9> FIELD_SPECS{{
    {"date", "Date", "include_date", "document_date", "date_evidence", "date", true, 10, "14-03-24",
     "DOCUMENT DATE"},
    {"sender", "Sender", "include_sender", "sender", "sender_evidence", "sender", false, 20, "City Clinic",
     "SENDER"},
    {"recipient", "Recipient", "include_recipient", "recipient", "recipient_evidence", "recipient", false, 30,
     "Jane Citizen", "RECIPIENT"},
    {"name", "Subject", "include_name", "subject", "name_evidence", "person_subject", true, 50, "Jane Citizen",
     "PARSED SUBJECT"},
    {"reference", "Reference", "include_reference", "reference", "reference_evidence", "reference", false, 60,
     "INV-1042", "REFERENCE"},
    {"type", "Document type", "include_type", "document_type", "type_evidence", "document_type", true, 70,
     "Invoice", "DOCUMENT TYPE"},
    {"amount", "Amount", "include_amount", "amount", "amount_evidence", "amount", false, 80, "$1,234.56",
     "AMOUNT"},
    {"location", "Location", "include_location", "location", "location_evidence", "location", false, 40,
     "12 Main Street", "LOCATION"},
    {"status", "Status", "include_status", "status", "status_evidence", "status", false, 90, "Paid", "STATUS"},
}};

namespace detail {
constexpr std::array<FieldSpec, 9> sorted_by_filename_order() {
  std::array<FieldSpec, 9> specs = FIELD_SPECS;
  // Insertion sort keeps equal orders stable.
  for (size_t i = 1; i < specs.size(); ++i) {
    for (size_t j = i; j > 0 && specs[j].filename_order < specs[j - 1].filename_order; --j) {
      std::swap(specs[j], specs[j - 1]);
    }
  }
  return specs;
}
}  // namespace detail

// Sorted by filename order: date, sender, recipient, location, name, reference, type, amount, status.
inline constexpr std::array<FieldSpec, 9> FILENAME_FIELD_SPECS = detail::sorted_by_filename_order();
// The tables below are built when the module loads: use them from functions,
// not from another module's load-time initialisers.
extern const std::map<std::string, const FieldSpec*, std::less<>> FIELD_BY_KEY;
extern const std::map<std::string, const FieldSpec*, std::less<>> FIELD_BY_LABEL;
extern const std::map<std::string, std::string, std::less<>> FIELD_ATTRS;
extern const std::map<std::string, std::string, std::less<>> FIELD_EVIDENCE_ATTRS;
extern const std::map<std::string, std::string, std::less<>> FIELD_LABELS;
extern const std::map<std::string, std::string, std::less<>> CORRECTION_KEYS;
// config_key -> default_enabled, in catalogue order.
extern const Table DEFAULT_OUTPUT_OPTIONS;
// label -> config_key.
extern const std::map<std::string, std::string, std::less<>> OUTPUT_OPTIONS;

// The role words that name whose document it is.
inline constexpr std::string_view SUBJECT_LABEL_PATTERN =
    R"((?:prospective\s+student|insured\s+person|account\s+holder|team\s+member|staff\s+member|bill\s+to|)"
    R"(deliver\s+to|policyholder|participant|claimant|consignee|applicant|worker|employee|customer|supplier|)"
    R"(resident|student|patient|client|tenant|vendor|learner|premises|property|member|person|subject))";
// Field key -> label-pattern alternatives, tried in order.
extern const std::map<std::string, std::vector<std::string>, std::less<>> FIELD_LABEL_PATTERNS;

// Lower-cased, every run of characters other than a-z and 0-9 made one blank, trimmed.
std::string normalize_field_label(std::string_view value);
// The normalised label (1..60 characters) fully matches one of the field's
// alternatives followed by an optional "no" or "number".
bool label_matches_field(std::string_view label, std::string_view field);
// Whether the label names any field of the catalogue other than `except`.
bool label_matches_any_field(std::string_view label, std::string_view except = {});

const FieldSpec* field_spec(std::string_view key);
// The field's value in the details; "unknown" for an unknown key.
std::string field_value(const DocumentDetails& details, std::string_view field);
// The field's evidence text; "" for an unknown key.
std::string field_evidence(const DocumentDetails& details, std::string_view field);
// Writable access to a field's value and evidence; nullptr for an unknown key.
std::string* field_value_ref(DocumentDetails& details, std::string_view field);
std::string* field_evidence_ref(DocumentDetails& details, std::string_view field);

bool field_enabled_from_mapping(const FieldSpec& spec, const Table& values);
std::vector<FieldSpec> enabled_field_specs_from_mapping(const Table& values);
std::set<std::string> enabled_field_keys_from_mapping(const Table& values);

struct FieldFlags {
  bool include_date = true;
  bool include_sender = false;
  bool include_name = true;
  bool include_type = true;
  bool include_recipient = false;
  bool include_reference = false;
  bool include_amount = false;
  bool include_location = false;
  bool include_status = false;
};
// The nine flags as config_key -> value, in the order of FieldFlags.
Table field_mapping_from_kwargs(const FieldFlags& flags = {});
std::vector<FieldSpec> enabled_field_specs(const FieldFlags& flags = {});

}  // namespace velmar
