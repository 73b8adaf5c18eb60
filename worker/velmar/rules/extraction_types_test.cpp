/*
 * Pins down how the document type is chosen and which title candidates are turned away, using
 * whole inputs with exact expected scores. Most resolution tests pass a text to
 * resolve_document_type_candidates and compare the ledger as short strings, so both the order of
 * the entries and each score count. Two helpers build OCR input with positions, where a line's
 * index and height on the page affect its score. Separate tables check the rejection reasons, the
 * address and product checks and the comparison key one value at a time. The last test feeds in
 * broken bytes and very large inputs and asks for valid UTF-8 and no exception.
 */
#include "velmar/rules/extraction_types.h"

#include <gtest/gtest.h>

#include <random>

#include "velmar/document/ocr.h"
#include "velmar/support/json.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

// Confidence, x and width are fixed, so two lines built here can differ in score only through
// their wording, y, height or place in the list.
Table ocr_line(const char* text, double y, double height = 0.01) {
  return Table{{"text", text}, {"confidence", 0.9}, {"x", 0.1}, {"y", y}, {"width", 0.4}, {"height", height}};
}

// Structured lines at the given indexes (the gaps filled with entries that are no lines).
std::string structured_text(const std::vector<std::pair<size_t, Table>>& lines) {
  // The pairs must come in ascending index order, because the padding can only grow the list. For
  // indexes 3 and 4 it adds three fillers, puts the first line at 3 and the second directly after
  // it at 4.
  List entries;
  for (const auto& [index, line] : lines) {
    while (entries.size() < index) entries.push_back(Value("filler"));
    entries.push_back(line);
  }
  return "\n\n" + std::string(STRUCTURED_OCR_MARKER) + "\n" + json::dump(Value(entries), json::COMPACT_RAW);
}

// Gives one "value score source" string per entry, with the rejection reason added when there is
// one. The score goes through the JSON writer, so a full score reads "1.0", and comparing the
// vectors checks the order of the ledger too.
std::vector<std::string> ledger_summary(const TypeResolution& resolution) {
  std::vector<std::string> out;
  for (const auto& entry : resolution.candidates) {
    std::string line =
        entry.get("value").as_string() + " " + json::dump(entry.get("score")) + " " + entry.get("source").as_string();
    if (entry.contains("rejection_reason")) line += " " + entry.get("rejection_reason").as_string();
    out.push_back(line);
  }
  return out;
}

using Summary = std::vector<std::string>;

TEST(TypeResolution, ReviewBoxWinsAndAddressBoxesAreDropped) {
  // The box text has runs of blanks and a stray " |" at its end. The value comes out tidied, while
  // the evidence keeps the line as it was read.
  TypeResolution boxed = resolve_document_type_candidates("MARLOX_TYPE_BOX:  Rates   Notice. |\nTAX INVOICE\n");
  EXPECT_EQ(boxed.document_type, "Rates Notice");
  ASSERT_EQ(boxed.candidates.size(), 2u);
  // Comparing the dumped JSON also fixes the order of the keys, so reordering them in the ledger
  // entry fails here.
  EXPECT_EQ(json::dump(Value(boxed.candidates[0])),
            R"({"value": "Rates Notice", "evidence": "MARLOX_TYPE_BOX:  Rates   Notice. |", )"
            R"("source": "review_box", "role": "visible", "score": 1.0})");
  // The title scores 1.0 as well: a distinct runner-up that close is a conflict.
  EXPECT_EQ(ledger_summary(boxed), (Summary{"Rates Notice 1.0 review_box", "TAX INVOICE 1.0 ocr_text"}));
  EXPECT_TRUE(boxed.conflict);

  // An address in the box leaves no entry at all, unlike a rejected title line, which stays in the
  // ledger with its reason.
  TypeResolution address = resolve_document_type_candidates("MARLOX_TYPE_BOX: 12 Main Street\nTax Invoice\n");
  EXPECT_EQ(address.document_type, "Tax Invoice");
  EXPECT_EQ(ledger_summary(address), (Summary{"Tax Invoice 0.97 ocr_text"}));

  // The box line must start its line; a page break starts one.
  EXPECT_EQ(detect_common_document_type("Page 1\fMARLOX_TYPE_BOX: Rates Notice"), "Rates Notice");
  EXPECT_EQ(detect_common_document_type("Note MARLOX_TYPE_BOX: Rates Notice"), UNKNOWN);
}

TEST(TypeResolution, ReferralLetterStructure) {
  // The four leading newlines push the letter's lines further down, which lowers their scores as
  // title candidates.
  const std::string letter_tail = "\n\n\n\nDear Dr Lee\nRe: Sam Citizen\nThank you for seeing Sam.\n";
  // City Clinic and the thank-you line far down score below 0.68.
  TypeResolution referral =
      resolve_document_type_candidates("City Clinic\n\n\n\nSpecialist Report\n\n\n" + letter_tail);
  // The letter structure scores a fixed 0.97 and beats the title's 0.91. The gap of 0.06 is under
  // TYPE_CONFLICT_MARGIN (0.08), hence the conflict below.
  EXPECT_EQ(referral.document_type, "Referral");
  EXPECT_EQ(ledger_summary(referral),
            (Summary{"Referral 0.97 structural_heuristic", "Specialist Report 0.91 ocr_text"}));
  EXPECT_EQ(referral.candidates[0].get("evidence"), Value("Referral letter structure: Dear, Re, and referral purpose"));
  EXPECT_TRUE(referral.conflict);

  // With the title on the first line it scores 1.0 and beats the structural 0.97. The thank-you
  // line now sits high enough to reach 0.72, so it passes the 0.68 threshold and appears in the
  // ledger, but as a rejected narrative line.
  TypeResolution titled = resolve_document_type_candidates("SPECIALIST REPORT" + letter_tail);
  EXPECT_EQ(titled.document_type, "SPECIALIST REPORT");
  EXPECT_EQ(ledger_summary(titled), (Summary{"SPECIALIST REPORT 1.0 ocr_text", "Referral 0.97 structural_heuristic",
                                             "Thank you for seeing Sam 0.72 ocr_text narrative_line"}));

  // Without a referral phrase the letter is no referral.
  EXPECT_EQ(detect_common_document_type("Specialist Report\nDear Dr Lee\nRe: Sam\nKind regards\n"),
            "Specialist Report");
  // The phrase may run over a line break.
  EXPECT_EQ(detect_common_document_type("Dear Dr Lee\nRe: Sam\nThank you\nfor seeing Sam\n"), "Referral");
}

TEST(TypeResolution, ConflictPairs) {
  // Neighbouring lines at the same height score 0.93 and 0.91; a gap of 0.02 lies inside the 0.08
  // margin.
  TypeResolution close = resolve_document_type_candidates(
      structured_text({{3, ocr_line("Tax Invoice", 0.9)}, {4, ocr_line("Statement", 0.9)}}));
  EXPECT_EQ(close.document_type, "Tax Invoice");
  EXPECT_EQ(ledger_summary(close), (Summary{"Tax Invoice 0.93 structured_ocr", "Statement 0.91 structured_ocr"}));
  EXPECT_TRUE(close.conflict);

  // Only the index of the second line changes, from 4 to 8. That costs it 0.08, so the gap grows
  // to 0.10 and the conflict disappears.
  TypeResolution clear = resolve_document_type_candidates(
      structured_text({{3, ocr_line("Tax Invoice", 0.9)}, {8, ocr_line("Statement", 0.9)}}));
  EXPECT_EQ(ledger_summary(clear), (Summary{"Tax Invoice 0.93 structured_ocr", "Statement 0.83 structured_ocr"}));
  EXPECT_FALSE(clear.conflict);

  // Same words in other punctuation, or X-ray spelt another way: one entry, no conflict.
  TypeResolution same = resolve_document_type_candidates("Tax Invoice\nTAX-INVOICE\n");
  EXPECT_EQ(ledger_summary(same), (Summary{"Tax Invoice 0.99 ocr_text"}));
  EXPECT_FALSE(same.conflict);
  // The second spelling survives here, whereas the pair above kept the first, so the entry that
  // stays is not simply the one seen first.
  TypeResolution xray = resolve_document_type_candidates("X-Ray Chest\nXRAY CHEST\n");
  EXPECT_EQ(ledger_summary(xray), (Summary{"XRAY CHEST 1.0 ocr_text"}));
  EXPECT_FALSE(xray.conflict);

  // A rejected runner-up is no conflict.
  TypeResolution rejected = resolve_document_type_candidates("Tax Invoice\nWelcome\n");
  EXPECT_EQ(ledger_summary(rejected),
            (Summary{"Tax Invoice 0.99 ocr_text", "Welcome 0.75 ocr_text no_document_purpose"}));
  EXPECT_FALSE(rejected.conflict);
}

TEST(TypeResolution, KnownSenderAndNothingSupported) {
  const std::string text = "CITY RADIOLOGY REPORT\nStatement\n";
  // The sender is given with other case and extra blanks and still matches. Its line keeps the top
  // score of 1.0 in the ledger but is marked unsupported, so the type falls to the next supported
  // entry.
  TypeResolution sender = resolve_document_type_candidates(text, {"  City   Radiology REPORT "});
  EXPECT_EQ(sender.document_type, "Statement");
  EXPECT_FALSE(sender.conflict);
  ASSERT_EQ(sender.candidates.size(), 2u);
  // A plain text line still carries the position keys: index 0 and y 1.0 for the first line, with
  // zero height and width.
  EXPECT_EQ(json::dump(Value(sender.candidates[0])),
            R"({"value": "CITY RADIOLOGY REPORT", "evidence": "CITY RADIOLOGY REPORT", "line_index": 0, "y": 1.0, )"
            R"("height": 0.0, "width": 0.0, "source": "ocr_text", "nearby_metadata": 0, "score": 1.0, )"
            R"("role": "visible", "supported": false, "rejection_reason": "known_sender"})");
  EXPECT_EQ(sender.candidates[1].get("supported"), Value(true));
  EXPECT_FALSE(sender.candidates[1].contains("rejection_reason"));

  // Excluded values are compared lower-cased with blanks collapsed, punctuation kept.
  EXPECT_EQ(detect_common_document_type(text, {"City-Radiology Report"}), "CITY RADIOLOGY REPORT");
  // Exclusions that are blank or empty exclude nothing.
  EXPECT_EQ(detect_common_document_type(text, {"   ", ""}), "CITY RADIOLOGY REPORT");

  // When every candidate is excluded the type is unknown, yet both entries stay in the ledger for
  // inspection.
  TypeResolution none = resolve_document_type_candidates(text, {"city radiology report", "statement"});
  EXPECT_EQ(none.document_type, UNKNOWN);
  EXPECT_EQ(none.candidates.size(), 2u);
  EXPECT_FALSE(none.conflict);

  // Both lines score above 0.68 and so reach the ledger, but a rejected candidate cannot become
  // the type however well it scores.
  TypeResolution rejected = resolve_document_type_candidates("Welcome\nModel X200 Component\n");
  EXPECT_EQ(rejected.document_type, UNKNOWN);
  EXPECT_EQ(ledger_summary(rejected), (Summary{"Welcome 0.77 ocr_text no_document_purpose",
                                               "Model X200 Component 0.69 ocr_text product_or_component"}));
  EXPECT_FALSE(rejected.conflict);

  EXPECT_EQ(resolve_document_type_candidates("").document_type, UNKNOWN);
  EXPECT_TRUE(resolve_document_type_candidates("").candidates.empty());
}

TEST(TypeCandidates, Rejections) {
  struct Case {
    const char* name;
    Table candidate;
    const char* expected;
  };
  // The three overdue-payment cases differ only in line_index: 5 makes the sentence a narrative
  // line, 3 does not, and the string "9" is not read as a number and so does not count as far
  // down.
  const Case cases[] = {
      {"address", Table{{"value", "12 Ocean ct"}}, "address_like"},
      {"product", Table{{"value", "Model X200 Component"}}, "product_or_component"},
      {"procedure", Table{{"value", "Photo ID required before entry"}}, "procedural_instruction"},
      {"narrative opening",
       Table{{"value", "We are pleased to confirm your booking"},
             {"evidence", "We are pleased to confirm your booking"}},
       "narrative_line"},
      {"short opening is no narrative", Table{{"value", "The Referral"}}, ""},
      {"sentence far down",
       Table{{"value", "Payment of this invoice is overdue"},
             {"evidence", "Payment of this invoice is overdue."},
             {"line_index", 5}},
       "narrative_line"},
      {"sentence near the top",
       Table{{"value", "Payment of this invoice is overdue"},
             {"evidence", "Payment of this invoice is overdue."},
             {"line_index", 3}},
       ""},
      {"index that is no number",
       Table{{"value", "Payment of this invoice is overdue"},
             {"evidence", "Payment of this invoice is overdue."},
             {"line_index", "9"}},
       ""},
      {"no purpose", Table{{"value", "Welcome"}}, "no_document_purpose"},
      {"status heading", Table{{"value", "Form approved"}}, "status_heading"},
      {"purpose with a status word inside", Table{{"value", "Application for leave"}}, ""},
      {"modality", Table{{"value", "2 CT Chest"}}, ""},
      {"document kind", Table{{"value", "Product Specification"}}, ""},
      {"no value", Table{}, "no_document_purpose"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_type_candidate_rejection(c.candidate), c.expected) << c.name;
}

TEST(TypeCandidates, AddressesAndProducts) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Letter case matters for the short forms: "ct" after a number is a street while "CT" is not.
  // Position matters too, since "Supreme Court" ends in a street word and "Court Order" only
  // begins with one.
  const Case addresses[] = {
      {"2 CT Chest", false},       // capital CT is the modality, and the value has a purpose
      {"12 Ocean ct", true},       // lower-case ct is a street
      {"5 DR Lee Clinic", false},  // DR in capitals is a doctor's title
      {"3 DR Smith Drive", true},
      {"PO Box 12", true},
      {"Post Office Box 7", true},
      {"Carlton VIC 3053", true},
      {"12 Smith St", true},
      {"Level 3 Rialto Tower", true},
      {"Unit 4B Harbour House", true},
      {"Supreme Court", true},
      {"Court Order", false},
      {"Tax Invoice", false},
      {"", false},
      {"---", false},
  };
  for (const auto& c : addresses) EXPECT_EQ(document_type_looks_like_address(c.value), c.expected) << c.value;

  EXPECT_TRUE(document_type_looks_like_incidental_product("Model X200 Component"));
  EXPECT_TRUE(document_type_looks_like_incidental_product("Acme Widget\u2122"));
  // "Product" and "Lot" are both words of INCIDENTAL_PRODUCT_RE, yet these headings name a kind of
  // document and must not be dropped as product labels.
  EXPECT_FALSE(document_type_looks_like_incidental_product("Product Specification"));
  EXPECT_FALSE(document_type_looks_like_incidental_product("Lot 5 Plan"));
  EXPECT_FALSE(document_type_looks_like_incidental_product("Tax Invoice"));
}

TEST(TypeCandidates, Identity) {
  for (const char* value : {"X-Ray Chest", "x ray chest", "XRAY CHEST", "  x-ray: chest. "}) {
    EXPECT_EQ(normalized_document_type_identity(value), "xray chest") << value;
  }
  EXPECT_EQ(normalized_document_type_identity("Tax-Invoice!"), "tax invoice");
  // The joining of "x ray" into "xray" must respect word starts; otherwise this would become
  // "boxray".
  EXPECT_EQ(normalized_document_type_identity("Box ray"), "box ray");
  EXPECT_EQ(normalized_document_type_identity(""), "");
}

TEST(TypeResolution, NothingThrowsOnHostileText) {
  // The fixed seed makes the random inputs the same on each run, so a failure can be reproduced.
  std::mt19937 random(97);
  std::vector<std::string> inputs = {"", "\xff", "MARLOX_TYPE_BOX: \xc3\x28 Notice", "Tax \xe2\x82 Invoice\n"};
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 299 bytes, and the bytes take any value, so most of these strings are
    // not valid UTF-8.
    std::string bytes(random() % 300, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    inputs.push_back(bytes);
  }
  // About a megabyte of repeated title, letter, box, address and product lines, so that the
  // patterns and the candidate search meet a huge number of matches at once.
  std::string megabyte;
  while (megabyte.size() < 1'000'000) {
    megabyte += "TAX INVOICE\nDear Jo\nRe: account\nPlease review\nMARLOX_TYPE_BOX: x\n12 Main St\nModel 5\n";
  }
  inputs.push_back(megabyte);
  // A million opening brackets after the marker would exhaust the stack of a JSON reader that
  // recursed without a depth limit.
  inputs.push_back(std::string(STRUCTURED_OCR_MARKER) + "\n[" + std::string(1'000'000, '[') + "]");
  for (const auto& input : inputs) {
    TypeResolution resolution;
    // The input doubles as its own excluded value, so the clean-up of exclusions meets the same
    // broken bytes.
    ASSERT_NO_THROW(resolution = resolve_document_type_candidates(input, {input}));
    EXPECT_TRUE(text::is_valid_utf8(resolution.document_type));
    for (const auto& entry : resolution.candidates) {
      std::string rejection;
      ASSERT_NO_THROW(rejection = document_type_candidate_rejection(entry));
      EXPECT_TRUE(text::is_valid_utf8(json::dump(Value(entry), json::COMPACT_RAW)));
    }
    ASSERT_NO_THROW(document_type_looks_like_address(input));
    ASSERT_NO_THROW(normalized_document_type_identity(input));
  }
  // Lines of invalid bytes before and after the title must not hide it.
  EXPECT_EQ(detect_common_document_type("\xff\nTAX INVOICE\n\xfe"), "TAX INVOICE");
  // Fields of the wrong type are treated like missing ones: the result equals that of the empty
  // table above.
  EXPECT_EQ(document_type_candidate_rejection(Table{{"value", 12}, {"evidence", List{}}, {"line_index", "x"}}),
            "no_document_purpose");
}

}  // namespace
}  // namespace velmar
