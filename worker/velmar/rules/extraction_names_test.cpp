/*
 * Checks how sender, subject, type and date are picked out of document text, first rule by rule
 * and then through deterministic_document_details, which combines the rules. The helpers build
 * their input with assemble_document_text: pdf_text makes a text layer, ocr_text a scan with
 * positioned lines. NamesTest sets a known name order before a test runs, because the same name
 * can come out given name first or surname first. The table-driven tests loop over rows and print
 * the row's name or text on failure, so a new case is a new row.
 */
#include "velmar/rules/extraction_names.h"

#include <gtest/gtest.h>


#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/document/document_text.h"
#include "velmar/document/ocr.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

namespace fx = velmar::testing;

// The document text exactly as the worker assembles it on Linux.
std::string pdf_text(std::string_view layer) { return assemble_document_text(layer, std::nullopt, "linux"); }
// Builds a scan without a text layer. Pass lines to set the positions by hand; leave them out to
// derive them from the text. The platform selects the marker style, and the darwin row of the
// sender test covers the older one.
std::string ocr_text(std::string_view ocr, std::vector<OCRLine> lines = {}, std::string_view platform = "linux") {
  if (lines.empty()) {
    // A line per text line, top to bottom, so the structured section is there as in a real scan.
    double y = 0.95;
    // y falls by 0.02 for a blank line too, so gaps are kept: the first line sits at 0.95 and the
    // third at 0.91. The step is wider than the 0.012 that still counts as one row, so derived
    // lines do not share a row.
    for (const auto& line : text::split_lines(ocr)) {
      if (!text::strip(line).empty()) lines.push_back({line, 0.9, 0.08, y, 0.5, 0.012});
      y -= 0.02;
    }
  }
  return assemble_document_text("", StructuredOCR{std::string(ocr), lines}, platform);
}

WorkerSettings with_name_order(std::string_view order) {
  WorkerSettings s;
  s.ACTIVE_NAME_ORDER = std::string(order);
  return s;
}

// Every case runs under a known name order; the default unless a test says otherwise.
class NamesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this order is in place before the test body
  // starts. A test that needs another order declares a second ScopedSettings in its body.
  ScopedSettings settings_{with_name_order("given-family")};
};

// The last copy ends with a newline too, so text appended to the result starts a new line; a count
// of 0 gives an empty string.
std::string lines(int count, std::string_view line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(line) + "\n";
  return out;
}

// --- Sender -------------------------------------------------------------------------

TEST_F(NamesTest, SenderFromALabelAnywhereOrTheLetterhead) {
  // expected holds the sender and its evidence. The evidence is the matched line with runs of
  // spaces collapsed, and it keeps what the sender loses, such as a phone number; {} means that no
  // sender was found.
  struct Case {
    const char* name;
    std::string text;
    SenderCandidate expected;
  };
  const std::string filler = lines(28, "The goods were delivered in full.");
  // The marker line that pdf_text puts in front takes one of the eight letterhead places. Six
  // filler lines therefore leave the company at place 8, where it is found, and seven push it to
  // place 9, where it is not; the blank lines between them do not count.
  const Case cases[] = {
      {"From label on line 30", pdf_text("Delivery Docket\n" + filler + "From:   Acme Logistics Pty Ltd\n"),
       {"Acme Logistics Pty Ltd", "From: Acme Logistics Pty Ltd"}},
      {"issued-by label with =", pdf_text("Issued by = Harbour Freight Services\n"),
       {"Harbour Freight Services", "Issued by = Harbour Freight Services"}},
      {"contact words cut from a labelled sender",
       pdf_text("Sender: Acme Pty Ltd Phone 03 9999 0000\n"),
       {"Acme Pty Ltd", "Sender: Acme Pty Ltd Phone 03 9999 0000"}},
      {"labelled value that is no sender falls back to the letterhead",
       pdf_text("CITY RADIOLOGY\nFrom: 12/03/2024\n"), {"CITY RADIOLOGY", "CITY RADIOLOGY"}},
      {"letterhead in capitals", pdf_text("CITY RADIOLOGY\n123 Collins Street\nMRI LUMBAR SPINE\n"),
       {"CITY RADIOLOGY", "CITY RADIOLOGY"}},
      {"letterhead with a title word is a title", pdf_text("City Radiology Report\nAcme Logistics\n"),
       {"Acme Logistics", "Acme Logistics"}},
      {"only the first 8 non-empty lines are letterhead",
       pdf_text(lines(7, "Thank you for your order.") + "\n\n" + "Acme Logistics\n"), {}},
      {"the 8th non-empty line is still letterhead", pdf_text(lines(6, "Thank you for your order.") + "Acme Logistics\n"),
       {"Acme Logistics", "Acme Logistics"}},
      {"skip words: contact, salutation, section marker",
       pdf_text("Acme Logistics Phone 9999 0000\nDear Harbour Services team\ninfo@acme-logistics.com\n"
                "Summit Engineering\n"),
       {"Summit Engineering", "Summit Engineering"}},
      {"a line labelled for another field is no letterhead",
       pdf_text("Patient: Northside Clinic\nDate: 12/03/2024\nSummit Engineering\n"),
       {"Summit Engineering", "Summit Engineering"}},
      {"a line that names no organisation is no letterhead", pdf_text("Jane Citizen\n12 Main Street\n"), {}},
      {"one all-capital word is no sender", pdf_text("From: ACME\n"), {}},
      {"OCR text: the structured lines are not read as letterhead",
       ocr_text("Payment summary\n", {{"Greenvale City Council", 0.9, 0.1, 0.9, 0.5, 0.02}}), {}},
      {"OCR text with the older markers",
       ocr_text("GREENVALE CITY COUNCIL\nRates Notice\n", {}, "darwin"),
       {"GREENVALE CITY COUNCIL", "GREENVALE CITY COUNCIL"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_sender(c.text), c.expected) << c.name;
  }
}

// The sender is in mixed case and the title in capitals, yet they must be recognised as equal:
// type resolution lower-cases the excluded sender and compares it with the normalized title. The
// title stays among the candidates with a reason, and the next one becomes the type.
TEST_F(NamesTest, TheSenderNeverBecomesTheType) {
  const std::string text = pdf_text(
      "QUARTERLY REVIEW BOARD\n"
      "Meeting Minutes\n"
      "Held on 14 March 2024\n"
      "Issued by: Quarterly Review Board\n");
  DocumentDetails details = deterministic_document_details(text);
  EXPECT_EQ(details.sender, "Quarterly Review Board");
  EXPECT_EQ(details.document_type, "Meeting Minutes");
  // Points into details.type_candidates, so details must outlive it. It stays null when the title
  // is not listed, and the ASSERT then stops the test before the pointer is used.
  const Table* rejected = nullptr;
  for (const auto& entry : details.type_candidates) {
    if (entry.get("value") == Value("QUARTERLY REVIEW BOARD")) rejected = &entry;
  }
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->get("supported"), Value(false));
  EXPECT_EQ(rejected->get("rejection_reason"), Value("known_sender"));

  // Without the sender line the same title wins.
  EXPECT_EQ(deterministic_document_details(pdf_text("QUARTERLY REVIEW BOARD\nMeeting Minutes\n")).document_type,
            "QUARTERLY REVIEW BOARD");
}

// --- Subject rule 1: structured RE line ------------------------------------------------

TEST_F(NamesTest, StructuredReNameOnTheSameRow) {
  struct Case {
    const char* name;
    std::vector<OCRLine> lines;
    std::string expected;
  };
  // The third field is x and the fourth is y, with larger y higher on the page. Measured from this
  // label, a name must lie to the right of 0.10 and within 0.012 of 0.800.
  const OCRLine re_label{"RE:", 0.9, 0.10, 0.800, 0.04, 0.012};
  // Position decides, not the order of the entries: in the leftmost case the name at x 0.60 is
  // listed first, but the one at 0.30 wins. The rows at 0.812 and 0.815 enclose the row limit, so
  // making it exclusive or raising it to 0.015 fails a case.
  const Case cases[] = {
      {"name 0.005 above the label", {re_label, {"MR SAM CITIZEN", 0.9, 0.20, 0.805, 0.3, 0.012}}, "Sam Citizen"},
      {"exactly 0.012 apart is the same row", {re_label, {"Ms Jo Li", 0.9, 0.20, 0.812, 0.3, 0.012}}, "Jo Li"},
      {"0.015 apart is another row", {re_label, {"MR SAM CITIZEN", 0.9, 0.20, 0.815, 0.3, 0.012}}, UNKNOWN},
      {"a name left of the label is not taken", {re_label, {"MR SAM CITIZEN", 0.9, 0.05, 0.800, 0.3, 0.012}},
       UNKNOWN},
      {"the leftmost titled name wins",
       {re_label, {"DR AMY LEE", 0.9, 0.60, 0.801, 0.2, 0.012}, {"Mrs. Jane Citizen", 0.9, 0.30, 0.799, 0.2, 0.012}},
       "Jane Citizen"},
      {"an untitled line on the row does not count",
       {re_label, {"SAM CITIZEN", 0.9, 0.20, 0.800, 0.3, 0.012}, {"PROF KIM NG", 0.9, 0.50, 0.800, 0.2, 0.012}},
       "Kim Ng"},
      {"the label must be the whole line", {{"RE: file", 0.9, 0.10, 0.8, 0.1, 0.01}, {"MR SAM CITIZEN", 0.9, 0.2, 0.8, 0.3, 0.01}},
       UNKNOWN},
      {"a second RE line when the first has no name",
       {re_label, {" re : ", 0.9, 0.10, 0.500, 0.04, 0.012}, {"MISS ANA LOPEZ", 0.9, 0.20, 0.505, 0.3, 0.012}},
       "Ana Lopez"},
      {"a titled word that is no name", {re_label, {"MR X", 0.9, 0.20, 0.800, 0.3, 0.012}}, UNKNOWN},
  };
  for (const auto& c : cases) {
    // The plain text holds only the word Referral, so a name can come from nowhere but the
    // structured lines.
    EXPECT_EQ(extract_structured_re_name(ocr_text("Referral\n", c.lines)), c.expected) << c.name;
  }
}

TEST_F(NamesTest, StructuredReNameIsGivenNamesFirstInEveryOrder) {
  // Replaces the fixture's order for this test. The other name rules put the surname first under
  // family-given; this one takes no order argument, and its result must not change.
  ScopedSettings family_first(with_name_order("family-given"));
  const std::string text =
      ocr_text("RE: MR SAM CITIZEN\n", {{"RE:", 0.9, 0.10, 0.800, 0.04, 0.012}, {"MR SAM CITIZEN", 0.9, 0.2, 0.805, 0.3, 0.012}});
  EXPECT_EQ(extract_structured_re_name(text), "Sam Citizen");
}

TEST_F(NamesTest, StructuredReNameCopesWithOddEntries) {
  // Entries that are no maps, and coordinates missing or unreadable (0.0).
  const std::string text = std::string(STRUCTURED_OCR_MARKER) +
                           "\n\n[\"stray\", 7, {\"text\": \"RE:\"}, {\"text\": \"MR SAM CITIZEN\", \"x\": 0.3, "
                           "\"y\": \"0.004\"}, {\"text\": \"DR AMY LEE\", \"x\": [], \"y\": 0}, {\"text\": 12}]";
  // The label has no coordinates and so sits at x 0.0, y 0.0. The name at x 0.3 is to its right,
  // and its y is within 0.012 whether the quoted 0.004 is read as a number or as 0.0. The other
  // titled name has an unreadable x, which becomes 0.0 and is not right of the label.
  EXPECT_EQ(extract_structured_re_name(text), "Sam Citizen");
  EXPECT_EQ(extract_structured_re_name(std::string(STRUCTURED_OCR_MARKER) + "\n\n[{\"text\": \"RE:\""), UNKNOWN);
}

// --- Subject rule 2: surname and first-name fields ---------------------------------------

TEST_F(NamesTest, PrimaryLabelledName) {
  struct Case {
    const char* name;
    std::string text;
    std::string given_family;
    std::string family_given;
  };
  // The surname is mended and recased: in C1T1ZEN the digit 1 is read as I, which gives Citizen. A
  // field filled with underscores counts as empty, and the next line is read instead. An e-mail
  // address supplies the surname only if the part before its dot agrees with the first name and
  // the part after it is not too short, as a single letter is.
  const Case cases[] = {
      {"surname then first name at the end", ocr_text("Enrolment form\nSurname: CITIZEN\nFirst Name: Jane\n"),
       "Jane Citizen", "Citizen, Jane"},
      {"an unknown label between the two", ocr_text("Surname: CITIZEN\nOccupation: Nurse\nFirst Name: Jane Mary\n"),
       "Jane Mary Citizen", "Citizen, Jane Mary"},
      {"digit look-alikes in the surname", ocr_text("Surname: C1T1ZEN\nOccupation: Nurse\nGiven Name: Jane\n"),
       "Jane Citizen", "Citizen, Jane"},
      {"values on the next line", ocr_text("Surname: __\n CITIZEN\nNote: new\nFirst Name:\nJane\n"),
       "Jane Citizen", "Citizen, Jane"},
      {"surname from the e-mail line", ocr_text("First Name: Jane\nEmail: jane.citizen@example.com\n"),
       "Jane Citizen", "Citizen, Jane"},
      {"e-mail of someone else", ocr_text("First Name: Jane\nEmail: sam.lee@example.com\n"), UNKNOWN, UNKNOWN},
      {"e-mail surname too short", ocr_text("First Name: Jane\nEmail: jane.c@example.com\n"), UNKNOWN, UNKNOWN},
      {"a surname without a first name", ocr_text("Surname: CITIZEN\n"), UNKNOWN, UNKNOWN},
      {"fields in the text layer when the OCR section has none",
       "===== EMBEDDED PDF TEXT =====\n\nSurname: Citizen\nOccupation: Nurse\nFirst Name: Jane\n\n" +
           ocr_text("Enrolment form\n"),
       "Jane Citizen", "Citizen, Jane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_primary_labeled_name(c.text, "given-family"), c.given_family) << c.name;
    EXPECT_EQ(extract_primary_labeled_name(c.text, "family-given"), c.family_given) << c.name;
  }
}

// --- Subject rules 3 to 5 ---------------------------------------------------------------

TEST_F(NamesTest, PersonRoleLines) {
  struct Case {
    const char* text;
    std::string given_family;
    std::string family_given;
  };
  // A comma means that the surname comes first; without one the last word is the surname, so a
  // middle name stays with the given name. A title and a following DOB or MRN column are not part
  // of the result.
  const Case cases[] = {
      {"Patient Name: CITIZEN, Jane   DOB: 01/01/1970", "Jane Citizen", "Citizen, Jane"},
      {"Client = Sam Lee", "Sam Lee", "Lee, Sam"},
      {"  Employee: Jane Mary Citizen", "Jane Mary Citizen", "Citizen, Jane Mary"},
      {"Insured Person: Mr Sam Citizen   MRN: 5521", "Sam Citizen", "Citizen, Sam"},
      {"Client: 12/03/2024", UNKNOWN, UNKNOWN},
      // Not a person role: a neutral subject with a comma is left to the subject rule.
      {"Property: Smith, Jones", UNKNOWN, UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_person_labeled_subject_name(pdf_text(c.text), "given-family"), c.given_family) << c.text;
    EXPECT_EQ(extract_person_labeled_subject_name(pdf_text(c.text), "family-given"), c.family_given) << c.text;
  }
}

TEST_F(NamesTest, ExplicitSubject) {
  struct Case {
    const char* text;
    std::string expected;
  };
  // Unlike the name rules, this one does not reorder the value, so Smith, Jones keeps its comma. A
  // label may also stand alone with its value on the next line. A date or n/a after the label is
  // no subject, and a label with nothing after it gives UNKNOWN.
  const Case cases[] = {
      {"Property: 12 Main Street", "12 Main Street"},
      {"Client: 12/03/2024", UNKNOWN},
      {"Property: Smith, Jones", "Smith, Jones"},
      {"PROPERTY\n12 Main Street\n", "12 Main Street"},
      // The earlier of the two forms wins.
      {"Premises\nHarbour Cafe\nCustomer: Acme Pty Ltd\n", "Harbour Cafe"},
      {"Customer: Acme Pty Ltd\nPremises\nHarbour Cafe\n", "Acme Pty Ltd"},
      // A neighbouring column is cut off; one that cannot be cut rejects the value.
      {"Patient: Jane Citizen   Accession No: 99812", "Jane Citizen"},
      {"Subject: Jane Citizen DOB 01/01/1970\nTenant\nHarbour Cafe\n", "Harbour Cafe"},
      {"Account Holder: n/a", UNKNOWN},
      {"Patient:\n", UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_explicit_subject(pdf_text(c.text)), c.expected) << c.text;
  }
}

TEST_F(NamesTest, ExplicitSubjectName) {
  struct Case {
    const char* text;
    std::string given_family;
    std::string family_given;
  };
  // What follows the name, such as a bracketed birth date, a dash with a remark or an account
  // column, is cut off, and a name in capitals is recased.
  const Case cases[] = {
      {"Re: Mr Sam Citizen (DOB 1/1/70)", "Sam Citizen", "Citizen, Sam"},
      {"RE: MRS JANE CITIZEN - follow up", "Jane Citizen", "Citizen, Jane"},
      {"Customer Name: Citizen, Jane  Account: 55", "Jane Citizen", "Citizen, Jane"},
      {"Member Name: Citizen, Jane Mary", "Jane Mary Citizen", "Citizen, Jane Mary"},
      {"Tenant Name: Sam Lee", "Sam Lee", "Lee, Sam"},
      {"Vendor: Jo Li", "Jo Li", "Li, Jo"},
      {"Name: Dr Amy Lee", "Amy Lee", "Lee, Amy"},
      {"Name: Kim Ng", "Kim Ng", "Ng, Kim"},
      // The first pattern that matches but gives no name hands over to the next.
      {"Re: Mr Invoice Total\nName: Kim Ng", "Kim Ng", "Ng, Kim"},
      {"Name: Invoice Total", UNKNOWN, UNKNOWN},
      {"Re: your account", UNKNOWN, UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_explicit_subject_name(pdf_text(c.text), "given-family"), c.given_family) << c.text;
    EXPECT_EQ(extract_explicit_subject_name(pdf_text(c.text), "family-given"), c.family_given) << c.text;
  }
}

TEST_F(NamesTest, SubjectRulesAreTriedInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string subject;
  };
  // Each row holds lines for at least two rules. Rows two to four put the lower-ranked line first,
  // so choosing by position in the text would fail them. In the last row the date satisfies
  // neither the person-role rule nor the subject rule, which is how the Re line is reached.
  const Case cases[] = {
      {"structured RE beats every labelled line",
       ocr_text("Surname: CITIZEN\nFirst Name: Jane\nPatient: Kim Ng\n",
                {{"RE:", 0.9, 0.1, 0.8, 0.04, 0.01}, {"MR SAM LEE", 0.9, 0.2, 0.8, 0.3, 0.01}}),
       "Sam Lee"},
      {"name fields beat a person-role line", ocr_text("Patient: Kim Ng\nSurname: CITIZEN\nFirst Name: Jane\n"),
       "Jane Citizen"},
      {"a person-role line beats a neutral subject", pdf_text("Property: 12 Main Street\nClient: Kim Ng\n"), "Kim Ng"},
      {"a neutral subject beats a Re line", pdf_text("Re: Mr Sam Citizen\nProperty: 12 Main Street\n"),
       "12 Main Street"},
      {"a date as client leaves the Re line", pdf_text("Client: 12/03/2024\nRe: Mr Sam Citizen (DOB 1/1/70)\n"),
       "Sam Citizen"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deterministic_document_details(c.text).subject, c.subject) << c.name;
  }
}

// --- Whole documents ----------------------------------------------------------------------

constexpr std::string_view TAX_INVOICE =
    "HARBOUR OFFICE SUPPLIES PTY LTD\n"
    "ABN 12 345 678 901\n"
    "45 Wharf Road, Port Melbourne VIC 3207\n"
    "Phone: 03 9646 1200   Email: accounts@harbouroffice.com.au\n"
    "\n"
    "TAX INVOICE\n"
    "\n"
    "Invoice No: INV-1042            Invoice Date: 15/03/2024\n"
    "Bill To: Jane Citizen\n"
    "         8 Elm Court, Brunswick VIC 3056\n"
    "\n"
    "Qty  Description                     Unit      Amount\n"
    "2    A4 copy paper, 5 reams          $24.50    $49.00\n"
    "1    Toner cartridge TN-2450         $89.00    $89.00\n"
    "\n"
    "Subtotal: $138.00\n"
    "GST: $13.80\n"
    "Total: $151.80\n"
    "Payment due within 14 days.\n";

// No line is titled Referral: the type must come from the structure, here a Dear line, a Re line
// and the phrase Thank you for seeing. The addressee and the signing doctor are named as well, but
// the subject must be the patient in the Re line.
constexpr std::string_view REFERRAL_LETTER =
    "Northside Medical Centre\n"
    "12 Smith Street, Carlton VIC 3053\n"
    "Phone: 03 9347 1100  Fax: 03 9347 1101\n"
    "\n"
    "14 March 2024\n"
    "\n"
    "Dr Amy Lee\n"
    "Melbourne Orthopaedic Group\n"
    "\n"
    "Dear Dr Lee,\n"
    "\n"
    "Re: Mr Sam Citizen (DOB 01/01/1970)\n"
    "\n"
    "Thank you for seeing Sam, a 54 year old carpenter with right knee pain\n"
    "for three months after a fall at work. I would value your opinion on\n"
    "further management.\n"
    "\n"
    "Kind regards,\n"
    "Dr Ravi Patel\n";

// Two lines in capitals follow each other: the first must become the sender and the second the
// type. The birth date comes before the date of service and must not be taken as the document
// date.
constexpr std::string_view RADIOLOGY_SCAN =
    "CITY RADIOLOGY\n"
    "MRI LUMBAR SPINE\n"
    "Patient Name: CITIZEN, Jane   DOB: 01/01/1970\n"
    "Date of Service: 12/03/2024\n"
    "Referring Physician: Dr Ravi Patel\n"
    "Findings: There is a small disc bulge at L4/5.\n";

// Property and Owner both carry a value; the property is the expected subject, and it keeps the
// suburb after the comma.
constexpr std::string_view RATES_NOTICE =
    "Greenvale City Council\n"
    "PO Box 21, Greenvale VIC 3059\n"
    "\n"
    "Rates Notice\n"
    "Issue date: 01/07/2024\n"
    "Property: 12 Main Street, Greenvale\n"
    "Owner: S Citizen\n"
    "Amount due: $1,842.00\n";

constexpr std::string_view EMAILED_STATEMENT =
    "Your monthly statement is attached.\n"
    "Please contact us with any questions.\n"
    "\n\n\n\n\n\n\n\n"
    "Kind regards\n"
    "Accounts team\n"
    "From: Acme Logistics Pty Ltd\n";

TEST_F(NamesTest, RealisticDocuments) {
  // The evidence for sender and date is given per row because it quotes the source line; the
  // evidence for subject and type follows from the expected value and is worked out in the loop.
  struct Case {
    const char* name;
    std::string text;
    std::string subject, sender, sender_evidence, type, date, date_evidence;
  };
  // Dates are read day first and written with two digits per part, so 15/03/2024 becomes 15-03-24
  // and 14 March 2024 becomes 14-03-24. In the invoice the date shares a row with the invoice
  // number, and the evidence is that whole row with its gaps collapsed.
  const Case cases[] = {
      {"tax invoice", pdf_text(TAX_INVOICE), "Jane Citizen", "HARBOUR OFFICE SUPPLIES PTY LTD",
       "HARBOUR OFFICE SUPPLIES PTY LTD", "TAX INVOICE", "15-03-24",
       "Invoice No: INV-1042 Invoice Date: 15/03/2024"},
      {"referral letter", pdf_text(REFERRAL_LETTER), "Sam Citizen", "Northside Medical Centre",
       "Northside Medical Centre", "Referral", "14-03-24", "14 March 2024"},
      {"scanned radiology report", ocr_text(RADIOLOGY_SCAN), "Jane Citizen", "CITY RADIOLOGY", "CITY RADIOLOGY",
       "MRI LUMBAR SPINE", "12-03-24", "Date of Service: 12/03/2024"},
      {"rates notice", pdf_text(RATES_NOTICE), "12 Main Street, Greenvale", "Greenvale City Council",
       "Greenvale City Council", "Rates Notice", "01-07-24", "Issue date: 01/07/2024"},
      {"statement e-mail: sender far down, no subject, no date", pdf_text(EMAILED_STATEMENT), UNKNOWN,
       "Acme Logistics Pty Ltd", "From: Acme Logistics Pty Ltd", UNKNOWN, UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentDetails details = deterministic_document_details(c.text);
    EXPECT_EQ(details.subject, c.subject);
    EXPECT_EQ(details.name_evidence, c.subject == UNKNOWN ? "" : c.subject);
    EXPECT_EQ(details.sender, c.sender);
    EXPECT_EQ(details.sender_evidence, c.sender_evidence);
    EXPECT_EQ(details.document_type, c.type);
    EXPECT_EQ(details.visible_document_type, c.type);
    // The referral letter is no exception: its evidence here is the word Referral, although the
    // ledger entry describes the structure that was found.
    EXPECT_EQ(details.type_evidence, c.type == UNKNOWN ? "" : c.type);
    EXPECT_EQ(details.type_resolution, c.type == UNKNOWN ? "" : "visible_candidate");
    EXPECT_EQ(details.document_date, c.date);
    EXPECT_EQ(details.date_evidence, c.date_evidence);
    // The sender takes no part: confidence is 1.0 only when subject, type and date are all known,
    // and one missing value drops it to 0.0 with nothing in between.
    const bool complete = c.subject != UNKNOWN && c.type != UNKNOWN && c.date != UNKNOWN;
    EXPECT_EQ(details.confidence, complete ? 1.0 : 0.0);
    // The rules never fill these.
    EXPECT_EQ(details.workflow_document_type, UNKNOWN);
    // This holds even where the text shows such a value: the invoice prints a number and a total,
    // yet reference and amount stay UNKNOWN.
    EXPECT_EQ(details.recipient, UNKNOWN);
    EXPECT_EQ(details.reference, UNKNOWN);
    EXPECT_EQ(details.amount, UNKNOWN);
    EXPECT_EQ(details.location, UNKNOWN);
    EXPECT_EQ(details.status, UNKNOWN);
  }
}

TEST_F(NamesTest, TypeLedgerAndConflictComeWithTheDetails) {
  DocumentDetails details = deterministic_document_details(pdf_text("Tax Invoice\nStatement\nBill To: Jane Citizen\n"));
  EXPECT_EQ(details.document_type, "Tax Invoice");
  // Index 1 is read next, so a wrong size must stop the test. The list is sorted by falling score,
  // which makes index 1 the runner-up; it is a different type scoring within TYPE_CONFLICT_MARGIN
  // of the winner, hence the conflict.
  ASSERT_EQ(details.type_candidates.size(), 2u);
  EXPECT_EQ(details.type_candidates[1].get("value"), Value("Statement"));
  EXPECT_TRUE(details.type_conflict);
}

TEST_F(NamesTest, ConfidenceNeedsSubjectTypeAndDate) {
  // Each part ends with a newline, so the parts can be joined in any order and one left out at a
  // time.
  const std::string subject = "Bill To: Jane Citizen\n";
  const std::string type = "TAX INVOICE\n";
  const std::string date = "Invoice Date: 15/03/2024\n";
  EXPECT_EQ(deterministic_document_details(pdf_text(type + date + subject)).confidence, 1.0);
  EXPECT_EQ(deterministic_document_details(pdf_text(type + date)).confidence, 0.0);
  EXPECT_EQ(deterministic_document_details(pdf_text(date + subject)).confidence, 0.0);
  EXPECT_EQ(deterministic_document_details(pdf_text(type + subject)).confidence, 0.0);
}

TEST_F(NamesTest, DetailsFromARealTextPdf) {
  fx::TempDir dir;
  // Enough text that the layer is read on its own, without OCR.
  fx::make_text_pdf(dir / "invoice.pdf",
                    {fx::PageLines{"HARBOUR OFFICE SUPPLIES PTY LTD", "45 Wharf Road, Port Melbourne VIC 3207",
                                   "TAX INVOICE", "Invoice Date: 15/03/2024", "Bill To: Jane Citizen",
                                   "2 x A4 copy paper, five reams each, for the front office", "1 x Toner cartridge",
                                   "Total: $151.80", "Payment is due within fourteen days of the invoice date.",
                                   "Thank you for your business and for ordering from us again."}});
  const std::string text = extract_document_text(dir / "invoice.pdf");
  // If OCR had run, the values below could come from recognition and not from the text layer, so
  // the test stops here when the markers are wrong and prints the whole text.
  ASSERT_TRUE(text::starts_with(text, EMBEDDED_TEXT_MARKER)) << text;
  ASSERT_FALSE(text::contains(text, PRIMARY_OCR_MARKER)) << text;
  DocumentDetails details = deterministic_document_details(text);
  EXPECT_EQ(details.sender, "HARBOUR OFFICE SUPPLIES PTY LTD");
  EXPECT_EQ(details.document_type, "TAX INVOICE");
  EXPECT_EQ(details.document_date, "15-03-24");
  EXPECT_EQ(details.subject, "Jane Citizen");
  EXPECT_EQ(details.confidence, 1.0);
}

// --- Hostile and large text -----------------------------------------------------------------

TEST_F(NamesTest, InvalidUtf8IsRepaired) {
  // The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte character that the newline cuts
  // short. A hex escape takes in all the hex digits after it, so the character that follows one
  // here must not be a hex digit.
  const std::string text = pdf_text("CITY \xff RADIOLOGY\nMRI LUMBAR SPINE\nPatient: Jane Citizen\xc3\n");
  DocumentDetails details = deterministic_document_details(text);
  for (const std::string* value : {&details.subject, &details.sender, &details.sender_evidence,
                                   &details.document_type, &details.name_evidence}) {
    EXPECT_TRUE(text::is_valid_utf8(*value)) << *value;
  }
  EXPECT_EQ(details.document_type, "MRI LUMBAR SPINE");
  EXPECT_EQ(details.subject, "Jane Citizen");
}

TEST_F(NamesTest, EmptyAndMarkerOnlyTextsGiveNothing) {
  // The markers are text too and must not be taken for a title or a letterhead, which is why texts
  // made of nothing else are among the inputs.
  for (const std::string& text : {std::string(), std::string("\n\n \t\n"), pdf_text(""), ocr_text(""),
                                  std::string(PRIMARY_OCR_MARKER) + "\n\n" + std::string(STRUCTURED_OCR_MARKER)}) {
    DocumentDetails details = deterministic_document_details(text);
    EXPECT_EQ(details.subject, UNKNOWN);
    EXPECT_EQ(details.sender, UNKNOWN);
    EXPECT_EQ(details.sender_evidence, "");
    EXPECT_EQ(details.document_type, UNKNOWN);
    EXPECT_EQ(details.document_date, UNKNOWN);
    EXPECT_EQ(details.type_resolution, "");
    EXPECT_EQ(details.confidence, 0.0);
  }
}

// A megabyte of text must still give the details at its end: a rule that
// backtracked without bound would hit the match limit and lose them.
TEST_F(NamesTest, DetailsAtTheEndOfAMegabyte) {
  const std::string tail =
      "Invoice Date: 15/03/2024\nFrom: Acme Logistics Pty Ltd\nRe: Mr Sam Citizen (DOB 1/1/70)\n";
  struct Filler {
    const char* name;
    std::string text;
  };
  // The fillers strain different parts of the patterns: blank lines and spaces feed repeated
  // whitespace, the Re labels offer 200,000 starts that lead to no name, and the unbroken letters
  // feed repeated word characters. Sizes run from 800,000 bytes for the Re labels to 1,120,000 for
  // the prose, at 56 bytes a line.
  const Filler fillers[] = {
      {"prose", lines(20'000, "the goods were delivered in full and on time, thank you")},
      {"blank lines", std::string(1'000'000, '\n')},
      {"spaces", std::string(1'000'000, ' ') + "\n"},
      {"Re labels without names", lines(200'000, "Re:")},
      {"one long line of name letters", std::string(1'000'000, 'a') + "\n"},
  };
  for (const auto& filler : fillers) {
    SCOPED_TRACE(filler.name);
    DocumentDetails details = deterministic_document_details(std::string(EMBEDDED_TEXT_MARKER) + "\n\nDelivery summary\n" + filler.text + tail);
    EXPECT_EQ(details.sender, "Acme Logistics Pty Ltd");
    EXPECT_EQ(details.document_date, "15-03-24");
    EXPECT_EQ(details.subject, "Sam Citizen");
  }
}

}  // namespace
}  // namespace velmar
