// The document type as the document shows it: title candidates checked
// against addresses, product labels, narrative lines and headings without a
// purpose, then one type chosen with a ledger of every candidate and a flag
// for a close call. Pure functions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/support/value.h"

namespace velmar {

inline constexpr std::string_view STREET_TYPE_PATTERN =
    "(?:ave(?:nue)?|blvd|boulevard|cct|circuit|court|ct|drive|dr|lane|ln|parade|pde|place|pl|road|rd|street|st|"
    "terrace|tce)";
inline constexpr std::string_view STREET_NUMBER_PATTERN =
    R"((?:\d+[a-z]?|one|two|three|four|five|six|seven|eight|nine|ten))";
inline constexpr std::string_view INCIDENTAL_PRODUCT_RE =
    R"((?i)(?:[™®©]|\b(?:catalog(?:ue)?|component|lot|model|product|serial|stock)\b))";
// The line targeted OCR of a learned type box writes into the document text.
inline constexpr std::string_view REVIEW_BOX_LINE_RE = R"((?im)^MARLOX_TYPE_BOX:\s*(.{2,120}?)\s*$)";

// Title candidates from this score on take part in the type choice, at most this many.
inline constexpr double TYPE_CANDIDATE_MIN_SCORE = 0.68;
inline constexpr size_t TYPE_CANDIDATE_LIMIT = 8;
// A distinct supported runner-up closer than this to the winner is a conflict.
inline constexpr double TYPE_CONFLICT_MARGIN = 0.08;

// The ledger is the `type_candidates` of DocumentDetails: one Table per
// candidate with value, evidence, source, role and score, and for title
// candidates supported, rejection_reason and the line's position keys.
struct TypeResolution {
  std::string document_type;  // "unknown" when nothing is supported
  std::vector<Table> candidates;
  bool conflict = false;
};

// `excluded_values` must not become the type (the sender the rules found).
TypeResolution resolve_document_type_candidates(std::string_view text,
                                                const std::set<std::string>& excluded_values = {});
std::string detect_common_document_type(std::string_view text, const std::set<std::string>& excluded_values = {});

// "address_like", "product_or_component", "procedural_instruction",
// "narrative_line", "no_document_purpose", "status_heading", or "" for an
// acceptable candidate ("known_sender" is the caller's to decide).
std::string document_type_candidate_rejection(const Table& candidate);
bool document_type_looks_like_address(std::string_view value);
// A product or part heading without a document purpose.
bool document_type_looks_like_incidental_product(std::string_view value);
// The comparison key of a type: "X-Ray Chest" and "XRAY CHEST" give "xray chest".
std::string normalized_document_type_identity(std::string_view value);

}  // namespace velmar
