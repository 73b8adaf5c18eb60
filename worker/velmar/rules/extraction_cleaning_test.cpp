/*
 * Checks the text rules for names, subjects, senders, document types and title lines against
 * worked examples. Most tests walk a table of TextCase or FlagCase rows with EXPECT, so one
 * failing row does not hide the rest, and then pass a Value that holds no text to pin the
 * fallback. Labelled names get a second check: random label sequences are also run through two
 * whole regular expressions that serve as the reference. Title tests build document text with
 * with_structured_lines and ocr_line, then follow it from candidates through scores to the ranked
 * list. The last test feeds broken bytes and megabyte inputs to the text functions and asks for
 * valid UTF-8 back.
 */
#include "velmar/rules/extraction_cleaning.h"

#include <gtest/gtest.h>

#include <random>

#include "velmar/document/ocr.h"
#include "velmar/support/json.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

// A row for functions that return text. The input is a std::string, so a call with it picks the
// string_view function; the templates in the header accept a Value and nothing else.
struct TextCase {
  // Streamed into the failure message, since all rows of a table share one EXPECT line.
  const char* name;
  std::string input;
  std::string expected;
};

// The same row for functions that answer yes or no.
struct FlagCase {
  const char* name;
  std::string input;
  bool expected;
};

// --- Names -------------------------------------------------------------------

TEST(AdjacentMetadata, CutAndDetected) {
  // Cutting needs ":" or "=" after the label, so "DOB 01/02/1980" stays in the text. The detector
  // tested below is wider and also takes a label followed by a number, which means a trimmed value
  // can still be reported as holding metadata.
  const TextCase trims[] = {
      {"accession column", "Jane Citizen   Accession No: 123", "Jane Citizen"},
      {"patient id column", "Jane Citizen Patient ID = 77", "Jane Citizen"},
      {"label without a colon stays", "Jane Citizen DOB 01/02/1980", "Jane Citizen DOB 01/02/1980"},
      {"no label, trimmed", "  Jane Citizen  ", "Jane Citizen"},
  };
  for (const auto& c : trims) EXPECT_EQ(trim_adjacent_metadata(c.input), c.expected) << c.name;
  EXPECT_EQ(trim_adjacent_metadata(Value(12)), "");

  // The label must be a whole word with something after it: "Clinic: North" counts, "Clinical" and
  // a closing "Clinic" do not. Case is ignored, as "sex=F" shows.
  const FlagCase detected[] = {
      {"label and number", "Jane Citizen MRN 12345", true},
      {"label and colon", "Jane Citizen Clinic: North", true},
      {"label and equals", "Jane Citizen sex=F", true},
      {"a longer word is no label", "Jane Citizen Clinical", false},
      {"label without value", "Jane Citizen Clinic", false},
      {"plain name", "Jane Citizen", false},
  };
  for (const auto& c : detected) EXPECT_EQ(subject_has_adjacent_metadata(c.input), c.expected) << c.name;
  EXPECT_FALSE(subject_has_adjacent_metadata(Value(true)));
}

TEST(PersonNames, LabelledPartsAndOrder) {
  EXPECT_EQ(normalized_name_order(" Family-Given "), "family-given");
  // Only the hyphenated spelling selects family-given; a near miss falls back to given-family
  // instead of failing.
  EXPECT_EQ(normalized_name_order("family given"), "given-family");
  EXPECT_EQ(normalized_name_order(""), "given-family");

  // The stop words are stored in lower case, so "DOB" is found only because the comparison ignores
  // case. Without the stop word, DOB would pass as a third given name, being made of letters.
  EXPECT_EQ(clean_labeled_name_part("JANE MARY DOB 01/02/1980"), "JANE MARY");
  EXPECT_EQ(clean_labeled_name_part("O'Neil-Lee Phone 555"), "O'Neil-Lee");
  EXPECT_EQ(clean_labeled_name_part("Sam (Registration 4)"), "Sam");

  EXPECT_EQ(format_person_name("JANE MARY", "CITIZEN", "family-given"), "Citizen, Jane Mary");
  EXPECT_EQ(format_person_name("JANE MARY", "CITIZEN"), "Jane Mary Citizen");
  // One part that breaks the two-letter rule makes the whole name unknown; the valid family name
  // is not returned alone.
  EXPECT_EQ(format_person_name("J", "Citizen"), UNKNOWN);
  // A title among the given names is not counted as one of them.
  EXPECT_EQ(format_person_name("Mr Sam", "Citizen", "family-given"), "Citizen, Sam");
  // With nothing left of one part there is no order to apply.
  EXPECT_EQ(format_person_name("Sam Lee", "Mr", "family-given"), "Sam Lee");

  // The last word is taken as the family name and all words before it as given names.
  EXPECT_EQ(order_person_name("Jane Mary Citizen", "family-given"), "Citizen, Jane Mary");
  EXPECT_EQ(order_person_name("Dr Jane Citizen"), "Jane Citizen");
  EXPECT_EQ(order_person_name("Invoice Total"), UNKNOWN);
}

TEST(PersonNames, FromLabelledColumns) {
  struct Case {
    const char* name;
    const char* value;
    const char* order;
    const char* expected;
  };
  // The order of the columns in the text does not matter, only the labels do: "First Name: Jo"
  // before "Surname: Li" still gives "Li, Jo". A bare "Name:" counts as the given name, but the
  // "Name" inside "Last Name" must not, or "Citizen" would be read as both parts.
  const Case cases[] = {
      {"given names and surname", "Surname: CITIZEN Given Names: JANE MARY", "family-given", "Citizen, Jane Mary"},
      {"flattened columns", "Surname: CITIZEN First Name: JANE DOB: 01/02/1980", "given-family", "Jane Citizen"},
      {"bare name label is the given name", "Last Name: Citizen Name: Sam Accession No: 5", "given-family",
       "Sam Citizen"},
      {"leaders after the label", "Family name: -- Citizen   First name: Jo", "given-family", "Jo Citizen"},
      {"across a line break", "First Name: Jo\nSurname: Li\nSex: F", "family-given", "Li, Jo"},
      {"surname only", "Surname: CITIZEN", "given-family", "unknown"},
      {"given name only", "First Name: JANE", "given-family", "unknown"},
      {"labels without names", "Surname: First Name:", "given-family", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(labeled_person_name(c.value, c.order), c.expected) << c.name;
  EXPECT_EQ(labeled_person_name(Value(3.5)), UNKNOWN);
}

// The labelled-name patterns as one expression each; labeled_person_name
// reads them in pieces to stay linear and must agree with them.
std::string labeled_person_name_by_whole_patterns(const std::string& value) {
  // A lookahead, so the following label ends the name without being consumed. The label needs its
  // colon, otherwise only the end of the text stops the capture. In "Surname: First Name:" the
  // family pattern therefore captures "First", because " Name:" follows it; the result is still
  // unknown, since no given name is found.
  const std::string next_label = R"((?=\s+\b)" + std::string(LABELED_NAME_NEXT_LABEL) + R"(\b\s*:|\s*$))";
  // The lazy capture takes the shortest run of letters, blanks, apostrophes and hyphens that the
  // lookahead accepts. A digit cannot be part of it, so "Surname: Citizen 12" gives no match at
  // all.
  static const re::Regex family(
      R"(\b(?:sur|last|family)\s*name\b\s*:?\s*[._-]*\s*([A-Za-z][A-Za-z'\- ]*?))" + next_label, re::IGNORECASE);
  // The four lookbehinds keep a bare "name" from matching inside "First Name" or "Last Name". Each
  // one expects exactly one blank before "name", so the pattern is right only for collapsed text.
  static const re::Regex given(
      R"(\b(?:(?:first|given)\s*names?|(?<!first )(?<!given )(?<!last )(?<!family )name)\b\s*:?\s*[._-]*\s*)"
      R"(([A-Za-z][A-Za-z'\- ]*?))" +
          next_label,
      re::IGNORECASE);
  // Must come before both searches: it turns line breaks and runs of blanks into the single blank
  // that the lookbehinds rely on.
  std::string collapsed = text::collapse_whitespace(value);
  auto family_match = family.search(collapsed);
  auto given_match = given.search(collapsed);
  if (!family_match || !given_match) return UNKNOWN;
  // The given name is the first argument although the family name is searched first; swapping them
  // would reverse the result. Titles, letter case and the two-letter rule are left to
  // format_person_name.
  return format_person_name(given_match->group(1), family_match->group(1));
}

TEST(PersonNames, LabelledColumnsAgreeWithTheWholePatterns) {
  // Chosen to hit the borders of the patterns: labels with and without a colon, split and joined
  // spellings ("Sur name", "firstname"), half a label ("family"), leaders, digits and a title.
  const char* tokens[] = {
      "Surname:", "Surname", "First Name:", "Given Names",   "Name",     "name:",     "Last name -", "family",
      "DOB:",     "Sex: F",  "JANE",        "Citizen",       "O'Neil",   "Mary",      "-",           "12",
      ":",        "__",      "Reference:",  "Accession No:", "Sur name", "firstname", "Ms"};
  // The fixed seed makes each run produce the same 3000 values, so a mismatch can be repeated. A
  // value has zero to eight tokens, which includes the empty text.
  std::mt19937 random(7);
  for (int i = 0; i < 3000; ++i) {
    std::string value;
    for (size_t n = random() % 9; n > 0; --n) value += std::string(tokens[random() % std::size(tokens)]) + " ";
    EXPECT_EQ(labeled_person_name(value), labeled_person_name_by_whole_patterns(value)) << value;
  }
}

TEST(PersonNames, SurnameFirstWithATitle) {
  // The title is the cue: words before it are the surname if they are all capitals or each
  // capitalised, and words after it are the given names. Letter case is kept here, so "CITIZEN"
  // stays in capitals. With nothing before the title, or a lower-case surname, the order is left
  // alone.
  const TextCase cases[] = {
      {"capital surname", "CITIZEN Mr Sam", "Sam CITIZEN"},
      {"comma form", "Citizen, Mr Sam", "Sam Citizen"},
      {"capitalised words", "Van Der Berg Dr. Anna", "Anna Van Der Berg"},
      {"surname neither capitals nor capitalised", "citizen Mr Sam", "citizen Mr Sam"},
      {"no title: collapsed and stripped", "  Jane   Citizen. ", "Jane Citizen"},
      {"title first is not surname first", "Mr Sam Citizen", "Mr Sam Citizen"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_surname_title_name_order(c.input), c.expected) << c.name;
  EXPECT_EQ(normalize_surname_title_name_order(Value()), "");
}

TEST(PersonNames, CleanedAndValidated) {
  // Title case restarts after an apostrophe or hyphen, giving "O'Neil-Lee", but knows no prefixes,
  // hence "Mcdonald". A letter outside ASCII becomes a blank and so splits its word: the second
  // word of the fourth row ends up as "M" and "Ller".
  const TextCase cleaned[] = {
      {"titles and brackets go", "Dr. o'neil-lee (nee Smith)", "O'Neil-Lee"},
      {"comma surname in capitals", "MCDONALD, Mrs Ann", "Ann Mcdonald"},
      {"other characters become blanks", "Jane_Citizen3", "Jane Citizen"},
      {"letters outside ASCII go", "Zo\u00eb M\u00fcller", "Zo M Ller"},
      {"empty", "", ""},
  };
  for (const auto& c : cleaned) EXPECT_EQ(clean_name(c.input), c.expected) << c.name;
  EXPECT_EQ(clean_name(Value(7)), "");

  const FlagCase valid[] = {
      {"two short words", "Jo Li", true},
      {"five words", "Anna Maria Van Der Berg", true},
      {"a one-letter word", "J Citizen", false},
      {"one word", "Jane", false},
      {"six words", "Anna Maria Jo Van Der Berg", false},
      {"non-name words", "Invoice Total", false},
      {"client is no name", "Client Citizen", false},
      {"unknown", "Unknown", false},
      {"empty", "", false},
      {"title removed first", "Dr J", false},
  };
  for (const auto& c : valid) EXPECT_EQ(valid_name(c.input), c.expected) << c.name;
  EXPECT_FALSE(valid_name(Value(List{})));
}

// --- Field values ------------------------------------------------------------

TEST(Subjects, CleanedAndValidated) {
  // 12 characters plus 130 make 142, so the limit of 120 keeps the prefix and 108 of the x.
  const std::string long_subject = "Property at " + std::string(130, 'x');
  // "n/a" has to be recognised as a whole although a slash otherwise turns into a blank;
  // clean_document_type has no such rule and returns "n a". A surname moved behind the given names
  // is also put in title case, unlike the result of normalize_surname_title_name_order.
  const TextCase cleaned[] = {
      {"not applicable", "n/a", "unknown"},
      {"not applicable with spaces", " N / A ", "unknown"},
      {"surname first with a title", "CITIZEN Mr Sam Lee", "Sam Lee Citizen"},
      {"lower-case surname stays", "citizen Mr Sam", "citizen Mr Sam"},
      {"comma and title", "Citizen, Dr Jane", "Jane Citizen"},
      {"separators become blanks", "12 Main St/Unit 4:\tRear", "12 Main St Unit 4 Rear"},
      {"ends stripped", "__Jane Citizen.,", "Jane Citizen"},
      {"unknown in any case", " UNKNOWN. ", "unknown"},
      {"control characters only", "\x01\x02", "unknown"},
      {"cut to 120 characters", long_subject, long_subject.substr(0, 120)},
  };
  for (const auto& c : cleaned) EXPECT_EQ(clean_subject(c.input), c.expected) << c.name;
  EXPECT_EQ(clean_subject(Value(42)), UNKNOWN);

  // Digits are fine beside words, but a date anywhere in the value rejects it, even after a good
  // name. Accented letters alone do not count as letters, so such a value fails just as "4242"
  // does.
  const FlagCase valid[] = {
      {"property", "Lot 12 Main Road", true},
      {"date only", "12/03/2024", false},
      {"holds a date", "Jane Citizen 12 March 2024", false},
      {"digits only", "4242", false},
      {"one letter", "A", false},
      {"letters outside ASCII only", "\u00c9\u00e9", false},
      {"not applicable", "N/A", false},
  };
  for (const auto& c : valid) EXPECT_EQ(valid_subject(c.input), c.expected) << c.name;
}

TEST(Senders, CleanedAndValidated) {
  // The cut starts at the contact word and takes a separator in front of it along. If the contact
  // word comes first, nothing is left and the result is unknown.
  const TextCase cleaned[] = {
      {"phone cut", "Acme Pty Ltd Phone 03 9999 0000", "Acme Pty Ltd"},
      {"tel cut with its separator", "City Clinic - Tel: 1234", "City Clinic"},
      {"contact word must be a word", "Telstra Corporation", "Telstra Corporation"},
      {"only contact details", "Email: a@b.c", "unknown"},
      {"cut to 100 characters", std::string(150, 'A'), std::string(100, 'A')},
  };
  for (const auto& c : cleaned) EXPECT_EQ(clean_sender(c.input), c.expected) << c.name;
  EXPECT_EQ(clean_sender(Value()), UNKNOWN);

  // A single word in capitals is refused while "Bupa" and "ACME Pty Ltd" pass, so neither the
  // capitals nor the single word is enough to reject a sender.
  const FlagCase valid[] = {
      {"one all-capital word", "ACME", false},
      {"company", "ACME Pty Ltd", true},
      {"one capitalised word", "Bupa", true},
      {"re", "Re", false},
      {"amount", "$1,200.00", false},
      {"date", "12/03/2024", false},
      {"invalid whole value", "Invoice Date", false},
      {"salutation", "Dear", false},
      {"heading", "Findings", false},
      {"numbers and blanks", "123 456", false},
      {"too short", "AB", false},
  };
  for (const auto& c : valid) EXPECT_EQ(valid_sender(c.input), c.expected) << c.name;
  EXPECT_FALSE(valid_sender(Value(1)));
}

TEST(DocumentTypes, CleanedAndGeneric) {
  // 130 characters whose cut at 120 ends in a blank.
  std::string long_type;
  // "Certificate " has 12 characters, so ten rounds fill exactly 120 and the last character kept
  // is a blank. Trimming it leaves 119, the length the table expects.
  for (int i = 0; i < 10; ++i) long_type += "Certificate ";
  long_type += "Compliance";
  ASSERT_EQ(text::length(long_type), 130u);
  // The ends are stripped of a full stop but not of a comma, which clean_subject does remove. A
  // colon becomes a blank while the hyphen in "X-Ray" stays.
  const TextCase cases[] = {
      {"n/a is not generic", "n/a", "n a"},
      {"scanned pdf", "Scanned PDF", "unknown"},
      {"pdf-document", "pdf-document", "unknown"},
      {"document with a full stop", "  Document.  ", "unknown"},
      {"empty", "", "unknown"},
      {"untitled", "Untitled document", "unknown"},
      {"unknown type", "UNKNOWN TYPE", "unknown"},
      {"comma is not stripped", "Tax Invoice, ", "Tax Invoice,"},
      {"colon becomes a blank", "X-Ray: Chest", "X-Ray Chest"},
      {"cut to 120 and trimmed", long_type, long_type.substr(0, 119)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_document_type(c.input), c.expected) << c.name;
  EXPECT_EQ(clean_document_type(Value(false)), UNKNOWN);

  EXPECT_EQ(strip_unknown_alternative("Invoice or unknown"), "Invoice");
  // Repeated phrases are all removed, in any letter case; the next line shows that "unknown" must
  // end as a word.
  EXPECT_EQ(strip_unknown_alternative("Invoice OR Unknown or unknown "), "Invoice");
  EXPECT_EQ(strip_unknown_alternative("Invoice or unknownness"), "Invoice or unknownness");
  // This overload returns a Value, not text, so a number comes back as the same number instead of
  // "unknown".
  EXPECT_EQ(strip_unknown_alternative(Value(3)), Value(3));
  EXPECT_EQ(strip_unknown_alternative(Value("Receipt or unknown")), Value("Receipt"));
}

TEST(DocumentTypes, TitlesFromEvidence) {
  // Stripping comes before the checks, so a closing colon does no harm, whereas a full stop inside
  // the text or a question mark rejects it. Only the first letter is raised; the rest keeps its
  // case.
  const TextCase cases[] = {
      {"first letter raised", "referral letter", "Referral letter"},
      {"ends stripped", "  -- Tax Invoice: ", "Tax Invoice"},
      {"request words", "Please find attached", "unknown"},
      {"full stop inside", "Invoice no. 5", "unknown"},
      {"question", "Ready for pickup?", "unknown"},
      {"generic", "scanned pdf", "unknown"},
      {"longer than 80", std::string(81, 'a'), "unknown"},
      {"amount word", "Amount owing", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(likely_title_from_evidence(c.input), c.expected) << c.name;
}

TEST(DocumentTypes, OrganisationAndPurpose) {
  // A purpose outweighs an organisation word. "Bank" alone would mark an organisation, but "Bank
  // Guarantee" is a listed document kind and so answers false.
  const FlagCase organisation[] = {
      {"letterhead", "City Radiology", true},
      {"with a purpose", "City Radiology Report", false},
      {"with a document kind", "Bank Guarantee", false},
      {"no organisation word", "Tax Invoice", false},
      {"generic", "Unknown", false},
  };
  for (const auto& c : organisation) EXPECT_EQ(document_type_looks_like_organisation(c.input), c.expected) << c.name;

  // "US" is matched in capitals only, because "us" is also an ordinary word; the purpose lists in
  // the header ignore case.
  const FlagCase purpose[] = {
      {"CT", "CT Brain", true},
      {"US in capitals", "US Abdomen", true},
      {"us in lower case", "us abdomen", false},
      {"document kind", "Annual Return", true},
      {"nuclear medicine", "Whole body bone scan", true},
      {"purpose word", "Rates Notice", true},
      {"no purpose", "Welcome", false},
      {"generic", "Scanned document", false},
  };
  for (const auto& c : purpose) EXPECT_EQ(document_type_has_purpose_signal(c.input), c.expected) << c.name;
}

// --- Title lines ---------------------------------------------------------------

TEST(TitleLines, CandidateValues) {
  // Numbers are weighed against words: "Statement of Account 2024" has one number to three words
  // and passes, "Lot 4 5 6 7 Site Plan" has four to three and fails. "Pty Ltd" rejects a line even
  // when a purpose word such as "Statement" follows.
  const TextCase cases[] = {
      {"capitals", "TAX INVOICE", "TAX INVOICE"},
      {"ends stripped", "--- Quarterly Statement ---", "Quarterly Statement"},
      {"year among words", "Statement of Account 2024", "Statement of Account 2024"},
      {"phone line", "Phone: 9999 9999", "unknown"},
      {"e-mail address", "jane@example.com", "unknown"},
      {"web address", "www.example.com", "unknown"},
      {"phone-like run", "Call +61 3 9999 0000", "unknown"},
      {"title of a person", "Dr Sam Lee", "unknown"},
      {"company", "Acme Pty Ltd Statement", "unknown"},
      {"original report", "** Original Report **", "unknown"},
      {"rejected word", "Balance due", "unknown"},
      {"too short", "Re", "unknown"},
      {"numbers with few words", "Invoice 12345 678", "unknown"},
      {"more numbers than words", "Lot 4 5 6 7 Site Plan", "unknown"},
      {"no letters", "12345", "unknown"},
      {"generic", "Scanned Document", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_candidate_value(c.input), c.expected) << c.name;
}

// Lays out document text as readable part, blank line, marker on its own line, then the OCR lines
// as JSON.
std::string with_structured_lines(const std::string& readable, const List& lines) {
  return readable + "\n\n" + std::string(STRUCTURED_OCR_MARKER) + "\n" + json::dump(Value(lines), json::COMPACT_RAW);
}

// The box fields are Value and not double so that a test can pass text or a list where a number
// belongs.
Table ocr_line(const char* text, Value y, Value height = 0.01, Value width = 0.4) {
  return Table{{"text", text}, {"confidence", 0.9}, {"x", 0.1}, {"y", y}, {"width", width}, {"height", height}};
}

TEST(TitleLines, StructuredLines) {
  // Numbers written as text are read, and an empty height alone becomes 0.0. A y that is a list
  // instead zeroes the whole box, so the height 0.03 and width 0.2 of that row are lost.
  List lines = {
      Value("not a map"),
      ocr_line("Phone: 9999 9999", 0.95),
      ocr_line("  Tax Invoice  ", Value("0.9"), Value(""), 0.5),
      ocr_line("Statement", List{Value(1)}, 0.03, 0.2),  // y is no number: the whole box is 0.0
      Table{{"text", "MRI Brain"}},
  };
  std::vector<Table> found = structured_title_lines(with_structured_lines("ignored", lines));
  ASSERT_EQ(found.size(), 3u);
  // The index is the position in the OCR list, and skipped entries count: a non-map at 0 and a
  // phone line at 1 put this one at 2. Comparing the dump also fixes the key order and the absence
  // of nearby_metadata.
  EXPECT_EQ(json::dump(Value(found[0])),
            R"({"value": "Tax Invoice", "evidence": "Tax Invoice", "line_index": 2, "y": 0.9, "height": 0.0, )"
            R"("width": 0.5, "source": "structured_ocr"})");
  EXPECT_EQ(found[1].get("line_index"), Value(3));
  EXPECT_EQ(found[1].get("height"), Value(0.0));
  EXPECT_EQ(found[1].get("width"), Value(0.0));
  EXPECT_EQ(found[2].get("value"), Value("MRI Brain"));
  EXPECT_EQ(found[2].get("y"), Value(0.0));

  EXPECT_TRUE(structured_title_lines("Tax Invoice\nno structured section").empty());
  List many;
  // The usable lines sit at 85 to 89. The limit counts list entries, not accepted candidates, so
  // the result is empty although nothing before them was accepted.
  for (int i = 0; i < 90; ++i) many.push_back(ocr_line(i < 85 ? "Phone: 1" : "Late Title Notice", 0.5));
  EXPECT_TRUE(structured_title_lines(with_structured_lines("", many)).empty());  // only the first 80
}

TEST(TitleLines, PlainLines) {
  std::string text = std::string(PRIMARY_OCR_MARKER) +
                     "\nTax   Invoice\nReference number: 42\nDate: 12/03/2024\nPatient: Jane Citizen\n\n\n"
                     "Statement Summary\n";
  std::vector<Table> found = plain_title_lines(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(json::dump(Value(found[0])),
            R"({"value": "Tax Invoice", "evidence": "Tax Invoice", "line_index": 1, "y": 0.9666666666666667, )"
            R"("height": 0.0, "width": 0.0, "source": "ocr_text", "nearby_metadata": 3})");
  // The two empty lines are counted as well, which is how this title gets to index 7.
  EXPECT_EQ(found[1].get("line_index"), Value(7));
  // Lines 4 to 7: only the patient line is metadata.
  EXPECT_EQ(found[1].get("nearby_metadata"), Value(1));

  std::string late;
  for (int i = 0; i < 45; ++i) late += "-\n";
  EXPECT_TRUE(plain_title_lines(late + "Tax Invoice\n").empty());
}

TEST(TitleLines, Scores) {
  struct Case {
    const char* name;
    Table candidate;
    double expected;
  };
  // 0.67 is what "Tax Invoice" earns with no useful index or position. The row with y "high" gets
  // the same, which shows that its height of 0.5 added nothing. The organisation row, at 0.49,
  // would just miss the 0.5 that document_title_candidates asks for.
  const Case cases[] = {
      {"rounded to four places (0.8899999999999999 summed)",
       Table{{"value", "Tax Invoice"}, {"evidence", "Tax invoice"}, {"line_index", 5}, {"y", 1.0 - 5.0 / 30.0}}, 0.89},
      {"clamped at 1",
       Table{
           {"value", "MRI Report"}, {"evidence", "MRI REPORT"}, {"line_index", 1}, {"y", 0.97}, {"nearby_metadata", 3}},
       1.0},
      {"organisation",
       Table{{"value", "City Radiology"}, {"evidence", "City Radiology"}, {"line_index", 2}, {"y", 0.93}}, 0.49},
      {"missing index counts as 99", Table{{"value", "Tax Invoice"}, {"evidence", "Tax invoice"}}, 0.67},
      {"null index counts as 99", Table{{"value", "Tax Invoice"}, {"line_index", Value()}}, 0.67},
      {"y that is no number drops the height too",
       Table{{"value", "Tax Invoice"}, {"line_index", 99}, {"y", "high"}, {"height", 0.5}}, 0.67},
      {"long value with a digit",
       Table{{"value", "Invoice 1 " + std::string(85, 'x')}, {"line_index", 6}, {"y", 0.8}, {"height", "0.02"}}, 0.71},
      {"unknown", Table{{"value", "unknown"}, {"line_index", 0}}, 0.0},
      {"empty", Table{}, 0.0},
  };
  // Comparing doubles exactly works here because the score is rounded to four places before it is
  // returned.
  for (const auto& c : cases) EXPECT_EQ(score_title_candidate(c.candidate), c.expected) << c.name;
}

TEST(TitleLines, BestCandidatesDeduplicated) {
  // A structured line shadows the same text among the plain lines even when
  // it scores too low itself.
  List lines = {ocr_line("City Radiology", 0.1, 0.005)};
  // Duplicates are found without regard to case or punctuation, so "TAX-INVOICE." falls to the
  // "Tax Invoice" above it.
  std::string plain = "CITY RADIOLOGY\nTax Invoice\nTAX-INVOICE.\nStatement\n";
  std::vector<Table> shadowed = document_title_candidates(with_structured_lines(plain, lines));
  std::vector<Table> unshadowed = document_title_candidates(plain);

  auto values = [](const std::vector<Table>& found) {
    std::vector<std::string> out;
    for (const auto& c : found) out.push_back(c.get("value").as_string() + " " + json::dump(c.get("score")));
    return out;
  };
  EXPECT_EQ(values(unshadowed),
            (std::vector<std::string>{"Tax Invoice 0.97", "Statement 0.93", "CITY RADIOLOGY 0.65"}));
  // The radiology line is gone although its plain copy scores 0.65: the structured copy claims the
  // text first and is then dropped for its low score. Filtering by score before removing
  // duplicates would bring it back.
  EXPECT_EQ(values(shadowed), (std::vector<std::string>{"Tax Invoice 0.97", "Statement 0.93"}));
  EXPECT_EQ(document_title_candidates(plain, 1).size(), 1u);

  // Equal scores (0.67): the lower line index goes first, although structured
  // lines are walked before plain ones.
  List structured(13, Value("filler"));
  // The 13 filler entries are not maps but still take up indexes 0 to 12, so this line has index
  // 13. The 12 dash lines below place "Rates Notice" at 12.
  structured.push_back(ocr_line("Water Notice", 0.5));
  std::string readable;
  for (int i = 0; i < 12; ++i) readable += "-\n";
  std::vector<Table> tied = document_title_candidates(with_structured_lines(readable + "Rates Notice\n", structured));
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].get("value"), Value("Rates Notice"));
  EXPECT_EQ(tied[0].get("score"), tied[1].get("score"));
  EXPECT_EQ(tied[1].get("line_index"), Value(13));
}

// --- Robustness ----------------------------------------------------------------

TEST(Cleaning, NothingThrowsOnHostileText) {
  std::mt19937 random(31);
  // The explicit length 4 keeps the zero byte inside the string; without it the text would end
  // after "n/a".
  std::vector<std::string> inputs = {"", "\xff", "Jane \xc3\x28 Citizen", std::string("n/a\0", 4)};
  for (int i = 0; i < 200; ++i) {
    std::string bytes(random() % 160, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    inputs.push_back(bytes);
  }
  // Overlapping labels on every line make a scan that restarts at each label expensive. The test
  // sets no time limit of its own, so a slowdown shows only as a longer run.
  std::string megabyte;
  while (megabyte.size() < 1'000'000) megabyte += "Surname name name First Name: Jane - DOB: 1 Tax Invoice\n";
  inputs.push_back(megabyte);
  // Many labels before one long run of words that ends in no label.
  std::string names;
  while (names.size() < 1'000'000) names += "name ";
  // About 200,000 bare "name" labels, each followed by letters that reach neither a label with a
  // colon nor the end, since the final "1" cannot belong to a name. Matching each label separately
  // to the end would take quadratic time.
  inputs.push_back("Surname: Citizen Sex: F " + names + "1");

  // Every text result of every public function, for one input.
  auto run_all = [](const std::string& input) {
    std::vector<std::string> results = {trim_adjacent_metadata(input),
                                        labeled_person_name(input),
                                        order_person_name(input),
                                        normalize_surname_title_name_order(input),
                                        clean_name(input),
                                        clean_subject(input),
                                        clean_sender(input),
                                        clean_document_type(input),
                                        strip_unknown_alternative(input),
                                        likely_title_from_evidence(input),
                                        title_candidate_value(input)};
    // The answers are ignored; these calls only have to return without throwing.
    valid_name(input);
    valid_subject(input);
    valid_sender(input);
    subject_has_adjacent_metadata(input);
    document_type_looks_like_organisation(input);
    document_type_has_purpose_signal(input);
    for (const auto& candidate : document_title_candidates(input)) {
      score_title_candidate(candidate);
      results.push_back(json::dump(Value(candidate)));
    }
    return results;
  };
  for (const auto& input : inputs) {
    std::vector<std::string> results;
    // The results are declared outside the macro so that the UTF-8 check can read them afterwards.
    ASSERT_NO_THROW(results = run_all(input));
    // Holds for broken input too, so invalid bytes must be replaced or dropped and a length limit
    // must not cut through a character.
    for (const auto& result : results) EXPECT_TRUE(text::is_valid_utf8(result));
  }
  EXPECT_EQ(clean_document_type("Tax \xff Invoice"), "Tax \xef\xbf\xbd Invoice");  // repaired, not dropped
  // Two runs of two bytes would look like two two-letter words if bytes were counted as letters.
  EXPECT_FALSE(valid_name("\xff\xfe \xff\xfe"));
  // The family name "Citizen" is found here, but no "name" label yields a given name, so the whole
  // result is unknown.
  EXPECT_EQ(labeled_person_name("Surname: Citizen Sex: F " + names + "1"), UNKNOWN);
}

}  // namespace
}  // namespace velmar
