// Rule-based document details: the subject, sender, type and date that the
// text rules find in a document's assembled text. Pure functions; the name
// order of a person subject is the active filename format's.
#pragma once

#include <string>
#include <string_view>

#include "velmar/foundation/models.h"

namespace velmar {

// Role words of a person subject. Only person roles, so that a neutral
// subject holding a comma is never split into family and given names.
inline constexpr std::string_view PERSON_ROLE_LABEL_PATTERN =
    R"((?:patient|client|person|insured\s+person|policyholder|participant|claimant|applicant|worker|employee|)"
    R"(resident|student|learner|member|staff\s+member|team\s+member|prospective\s+student))";
// Titles before a name after a Re label or a Name label (patterns are case-insensitive).
inline constexpr std::string_view NAME_TITLE_PATTERN = "(?:DR|MR|MRS|MS|MISS|PROF)";
// Letterhead lines that are never a sender: section markers, salutations, contact lines.
inline constexpr std::string_view SENDER_SKIP_RE =
    R"(\b(embedded pdf text|macos vision|local ocr|structured (?:vision|ocr)|subject|date|dear|re\s*:|total|)"
    R"(amount|reference|phone|fax|email|www|@)\b)";
// Letterhead lines that name a document rather than who sent it.
inline constexpr std::string_view SENDER_TITLE_WORD_RE =
    R"(\b(?:agreement|application|assessment|booking|certificate|consent|document|form|invoice|notice|referral|)"
    R"(report|request|scan|statement|summary|worksheet)\b)";
// The letterhead pass looks at this many non-empty lines from the top.
inline constexpr size_t SENDER_LETTERHEAD_LINES = 8;
// Structured lines whose y differs by at most this much (page fractions) share a row.
inline constexpr double SAME_ROW_TOLERANCE = 0.012;

// A sender read from the document and the line it came from.
struct SenderCandidate {
  std::string sender = UNKNOWN;
  std::string evidence;

  bool operator==(const SenderCandidate&) const = default;
};

// The rule pass over a document text. Only subject, sender, type and date are
// filled; the other fields stay "unknown". Person names come in `name_order`
// ("given-family" or "family-given"; without it, the active format's). Pure
// and stateless.
DocumentDetails deterministic_document_details(std::string_view text, std::string_view name_order);
DocumentDetails deterministic_document_details(std::string_view text);

// A "Sender:"/"From:" style line anywhere, else a letterhead line near the top.
SenderCandidate extract_sender(std::string_view text);

// The subject rules, tried in this order; each gives a subject or "unknown".
// A titled name to the right of a structured "RE:" line, given names first.
std::string extract_structured_re_name(std::string_view text);
// Surname and first-name fields of the primary OCR text. The rules that read
// person names order them by `name_order`; without it, the active format's.
std::string extract_primary_labeled_name(std::string_view text, std::string_view name_order);
std::string extract_primary_labeled_name(std::string_view text);
// "Patient Name: CITIZEN, Jane" and other person-role lines.
std::string extract_person_labeled_subject_name(std::string_view text, std::string_view name_order);
std::string extract_person_labeled_subject_name(std::string_view text);
// A neutral subject after a subject label: a person, organisation, property or matter.
std::string extract_explicit_subject(std::string_view text);
// A person name after a Re, subject-role or Name label.
std::string extract_explicit_subject_name(std::string_view text, std::string_view name_order);
std::string extract_explicit_subject_name(std::string_view text);

}  // namespace velmar
