// The one gate every field value passes: raw text from a document, a model
// reply or a review box turned into a clean value, and whether that value is
// acceptable for its field. Also the scoring of a document's title lines.
// Pure functions; a value that cannot be cleaned becomes "unknown".
#pragma once

#include <array>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/foundation/models.h"
#include "velmar/support/value.h"

namespace velmar {

// Words at which a labelled name part stops.
inline constexpr std::array<std::string_view, 21> LABELED_NAME_STOP_WORDS{
    "accession", "address", "birth", "booking", "date",     "dob", "document",     "email", "fax", "form", "from",
    "gender",    "mobile",  "our",   "phone",   "postcode", "reg", "registration", "sex",   "tel", "type",
};
// Labels that may follow a name on the same flattened line.
inline constexpr std::string_view LABELED_NAME_NEXT_LABEL =
    R"((?:(?:first|given)\s*names?|(?:sur|last|family)\s*name|name|accession(?:\s*(?:number|no))?|)"
    R"(patient\s*(?:id|identifier)|ur\s*id|document\s*type|type|subject|sender|recipient|reference|amount|)"
    R"(location|status|requested\s*dates?|referring\s*physician|report\s*status|clinic|dob|date\s*of\s*birth|)"
    R"(birth\s*date|date|address|email|fax|gender|mobile|phone|postcode|sex|tel))";
// Labels of a neighbouring metadata column that must never become part of a subject.
inline constexpr std::string_view STRONG_ADJACENT_METADATA_LABEL =
    R"((?:accession(?:\s*(?:number|no))?|patient\s*(?:id|identifier)|ur\s*id|medical\s*record(?:\s*(?:number|no))?|)"
    R"(mrn|reference(?:\s*(?:number|no))?|requested\s*dates?|date\s*of\s*birth|birth\s*date|dob|)"
    R"(referring\s*physician|report\s*status|clinic|gender|sex))";
// Case-insensitive.
inline constexpr std::string_view DOCUMENT_PURPOSE_RE =
    R"(\b(?:acknowledg(?:e)?ment|affidavit|agreement|application|assessment|booking|cancellation|certificate|)"
    R"(claim|confirmation|consent|contract|declaration|deed|disclosure|docket|form|invoice|itinerary|labels?|)"
    R"(letter|notice|order|payslip|plan|policy|prescription|quote|receipt|referral|reminder|report|request|)"
    R"(review|statement|summary|transcript|worksheet)\b)";
// Case-insensitive; multi-word document kinds.
inline constexpr std::string_view COMPOUND_DOCUMENT_PURPOSE_RE =
    R"(\b(?:annual return|assignment feedback|bank guarantee|batch manufacturing record|bill of lading|)"
    R"(board meeting agenda|board minutes|boarding pass|change approval|credit note|)"
    R"((?:electricity|gas|internet service|medical|telephone|utility) bill|drawing transmittal|)"
    R"(engineering drawing|event run sheet|food premises licence|goods received note|information sheet|)"
    R"(investment account application|last will(?: and testament)?|medication administration record|)"
    R"(meeting minutes|offer of admission|packing list|planning permit|policy schedule|position description|)"
    R"(press release|product spec(?:ification)|project brief|production call sheet|property valuation|)"
    R"(repair authority|repair estimate|release notes?|remittance advice|research protocol|risk register|)"
    R"(safety data sheet|security advisory|settlement offer|upgrade instructions)\b)";
// Case-insensitive.
inline constexpr std::string_view NUCLEAR_MEDICINE_STUDY_RE =
    R"(\b(?:(?:(?:whole\s+body|three[- ]phase)\s+)?bone\s+scan|(?:ga[- ]?67\s+)?gallium\s+scan|)"
    R"(thyroid(?:\s+uptake)?\s+scan|(?:(?:mag3|dtpa)\s+)?renal\s+scan|)"
    R"((?:(?:v\s*/\s*q|ventilation(?:\s+perfusion)?|perfusion)\s+)?lung\s+scan|(?:hida|hepatobiliary)\s+scan|)"
    R"(nuclear\s+medicine(?:\s+(?:study|scan|report))?)\b)";
// Case-insensitive; words that mark a letterhead organisation.
inline constexpr std::string_view ORGANISATION_TOKEN_RE =
    R"(\b(?:academy|agency|association|bank|centre|center|clinic|college|company|corporation|council|)"
    R"(department|engineering|foundation|freight|group|hospital|imaging|institute|insurance|laboratory|labs|)"
    R"(ltd|legal|logistics|management|manufacturing|network|office\s+supplies|operations|partners|practice|)"
    R"(properties|property\s+management|pty|radiology|realty|school|services|solutions|technology|university)\b)";
inline constexpr size_t SUBJECT_MAX_LENGTH = 120;
inline constexpr size_t SENDER_MAX_LENGTH = 100;
inline constexpr size_t DOCUMENT_TYPE_MAX_LENGTH = 120;

// --- Names -------------------------------------------------------------------

// The value cut before a strong metadata label of the next column, trimmed.
std::string trim_adjacent_metadata(std::string_view value);
// A strong metadata label followed by ":", "=" or a number is still inside.
bool subject_has_adjacent_metadata(std::string_view subject);
// "family-given" when the value says exactly that, else "given-family".
std::string normalized_name_order(std::string_view value);
// The leading name words of a labelled name part.
std::string clean_labeled_name_part(std::string_view value);
// "Given Family" or, for "family-given", "Family, Given"; "unknown" when not a name.
std::string format_person_name(std::string_view given, std::string_view family,
                               std::string_view name_order = DEFAULT_NAME_ORDER);
// A name from explicit given-name and family-name labels, also on one flattened
// line of several labelled columns; "unknown" unless both labels are there.
std::string labeled_person_name(std::string_view value, std::string_view name_order = DEFAULT_NAME_ORDER);
// A name written given-names-first, re-ordered as requested, or "unknown".
std::string order_person_name(std::string_view value, std::string_view name_order = DEFAULT_NAME_ORDER);
// "CITIZEN Mr Sam" gives "Sam CITIZEN", "Citizen, Mr Sam" gives "Sam Citizen";
// anything else comes back collapsed.
std::string normalize_surname_title_name_order(std::string_view name);
// Without titles, brackets and other characters, in title case.
std::string clean_name(std::string_view name);
// Two to five words of at least two letters, none of them a non-name word.
bool valid_name(std::string_view name);

// --- Field values ------------------------------------------------------------

std::string clean_subject(std::string_view subject);
bool valid_subject(std::string_view subject);
std::string clean_sender(std::string_view sender);
bool valid_sender(std::string_view sender);
// The cleaned type, or "unknown" for a type that says nothing.
std::string clean_document_type(std::string_view document_type);
// Without " or unknown" phrases ("Invoice or unknown" gives "Invoice").
std::string strip_unknown_alternative(std::string_view value);
// An evidence excerpt turned into a document title, or "unknown".
std::string likely_title_from_evidence(std::string_view evidence);
// An organisation name that names no document purpose ("City Radiology").
bool document_type_looks_like_organisation(std::string_view value);
// Names a document purpose, kind or imaging study.
bool document_type_has_purpose_signal(std::string_view value);

// --- Title lines ---------------------------------------------------------------
// A title candidate is a Table: value, evidence, line_index, y, height, width
// (page fractions, origin bottom left), source ("structured_ocr" or
// "ocr_text"), nearby_metadata (plain lines only) and, once scored, score.

// The cleaned title text of one line, or "unknown".
std::string title_candidate_value(std::string_view line);
// Candidates from the structured OCR lines of the document text, in list order.
std::vector<Table> structured_title_lines(std::string_view text);
// Candidates from the first 45 lines of the readable text, in line order.
std::vector<Table> plain_title_lines(std::string_view text);
// 0 to 1, rounded to 4 places.
double score_title_candidate(const Table& candidate);
// The best scored (at least 0.5), de-duplicated candidates, best first.
std::vector<Table> document_title_candidates(std::string_view text, size_t limit = 5);

// --- Loosely typed values (model replies, stored records) ----------------------
// Text goes to the functions above; anything else gets the fallback named here.

template <std::same_as<Value> V>
std::string trim_adjacent_metadata(const V& value) {  // ""
  return value.is_string() ? trim_adjacent_metadata(std::string_view(value.as_string())) : std::string();
}
template <std::same_as<Value> V>
bool subject_has_adjacent_metadata(const V& subject) {  // false
  return subject.is_string() && subject_has_adjacent_metadata(std::string_view(subject.as_string()));
}
template <std::same_as<Value> V>
std::string labeled_person_name(const V& value, std::string_view name_order = DEFAULT_NAME_ORDER) {  // "unknown"
  return value.is_string() ? labeled_person_name(std::string_view(value.as_string()), name_order) : UNKNOWN;
}
template <std::same_as<Value> V>
std::string normalize_surname_title_name_order(const V& name) {  // ""
  return name.is_string() ? normalize_surname_title_name_order(std::string_view(name.as_string())) : std::string();
}
template <std::same_as<Value> V>
std::string clean_name(const V& name) {  // ""
  return name.is_string() ? clean_name(std::string_view(name.as_string())) : std::string();
}
template <std::same_as<Value> V>
bool valid_name(const V& name) {  // false
  return name.is_string() && valid_name(std::string_view(name.as_string()));
}
template <std::same_as<Value> V>
std::string clean_subject(const V& subject) {  // "unknown"
  return subject.is_string() ? clean_subject(std::string_view(subject.as_string())) : UNKNOWN;
}
template <std::same_as<Value> V>
bool valid_subject(const V& subject) {  // false
  return subject.is_string() && valid_subject(std::string_view(subject.as_string()));
}
template <std::same_as<Value> V>
std::string clean_sender(const V& sender) {  // "unknown"
  return sender.is_string() ? clean_sender(std::string_view(sender.as_string())) : UNKNOWN;
}
template <std::same_as<Value> V>
bool valid_sender(const V& sender) {  // false
  return sender.is_string() && valid_sender(std::string_view(sender.as_string()));
}
template <std::same_as<Value> V>
std::string clean_document_type(const V& document_type) {  // "unknown"
  return document_type.is_string() ? clean_document_type(std::string_view(document_type.as_string())) : UNKNOWN;
}
template <std::same_as<Value> V>
Value strip_unknown_alternative(const V& value) {  // the value unchanged
  return value.is_string() ? Value(strip_unknown_alternative(std::string_view(value.as_string()))) : value;
}

}  // namespace velmar
