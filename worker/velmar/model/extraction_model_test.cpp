/*
 * Checks each stage of the model exchange on literal strings, with no model and no files: the
 * prompt that is sent, the text cut to fit it, the answer read back, and the evidence tests that
 * decide what survives. The prompt tests compare whole texts, so a change of one space or newline
 * fails them. The later tests build a parsed answer by hand with model_answer, pass it to
 * constrain_model_details beside a rule result, and look at the value and its evidence together,
 * because a refused value has to lose its excerpt too. Most tests walk a table of named cases, and
 * SCOPED_TRACE or the failure message tells which row broke.
 */
#include "velmar/model/extraction_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmar/foundation/fields.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

// Ends with a newline after its last rule, while NAME_RULE ends without one. The field rules after
// the name rule therefore start with "\n- " in the expected text, and joining the pieces gives
// exactly one line break between any two rules.
const char* const FIXED_RULES =
    "- Evidence must be copied from OCR, not invented.\n"
    "- Every returned value must appear completely inside its matching evidence excerpt.\n"
    "- Keep each evidence excerpt to one OCR line whenever possible.\n"
    "- Each field must contain one final answer only.\n"
    "- Use structured line position, size, and confidence to understand layout.\n"
    "- If evidence does not support a field, return \"unknown\" for that field.\n"
    "- confidence must be between 0 and 1.\n";

const char* const NAME_RULE =
    "- person_subject is the broad subject the document is about. It can be a person, organisation, project, "
    "property, account, case, asset, or matter. Prefer explicit Subject, Name, Project, Property, Account, Case, "
    "Matter, or Re labels. Ignore senders, recipients, contacts, representatives, addressees, staff, and unrelated "
    "values.";

TEST(ModelPromptTest, NameOnlyPromptIsPinnedWhole) {
  // The text has blank space at both ends on purpose. The expected prompt keeps the leading
  // newline and the two-space indent, which show how the page was laid out, but drops the two
  // newlines at the end.
  auto [prompt, num_predict] = build_model_extraction_prompt("\n  Patient: Sam Citizen\nDate: 15/03/2024\n\n", {"name"});
  EXPECT_EQ(prompt, std::string("Select useful filename fields from the OCR below.\n"
                                "\n"
                                "Return one JSON object with exactly these keys and no others:\n"
                                "{\n"
                                "  \"person_subject\": \"unknown\",\n"
                                "  \"name_evidence\": \"short exact OCR excerpt\",\n"
                                "  \"confidence\": 0.0\n"
                                "}\n"
                                "\n"
                                "Rules:\n") +
                        FIXED_RULES + NAME_RULE +
                        "\n"
                        "\n"
                        "Use the actual concise values visible in the OCR.\n"
                        "\n"
                        "OCR:\n"
                        "\n"
                        "  Patient: Sam Citizen\n"
                        "Date: 15/03/2024");
  EXPECT_EQ(num_predict, 140);
}

TEST(ModelPromptTest, NineFieldPromptIsPinnedWhole) {
  // A std::set iterates in alphabetical order, amount first, so the order of the keys and rules in
  // the prompt can't come from the set. It has to come from MODEL_FIELD_ORDER, which puts name
  // first and status last.
  std::set<std::string> all = {"date", "sender", "recipient", "name", "reference", "type", "amount", "location", "status"};
  // Four rows, of which two may reach the prompt. The first is marked supported, and the second
  // has no such key, which counts as supported. The third is marked unsupported and left out, and
  // the fourth is left out in spite of its mark because its value is blank.
  std::vector<Table> ledger = {
      Table{{"value", "Referral"}, {"evidence", "REFERRAL"}, {"supported", true}},
      Table{{"value", "Rechnungsübersicht"}, {"evidence", "Rechnungsübersicht"}},  // no key: supported
      Table{{"value", "Main Street 4"}, {"supported", false}, {"rejection_reason", "address_like"}},
      Table{{"value", "  "}, {"supported", true}},
  };
  auto [prompt, num_predict] = build_model_extraction_prompt("Referral for Sam Citizen", all, ledger);
  EXPECT_EQ(num_predict, 320);
  // All value keys come first, then all evidence keys in the same field order, then confidence.
  // The candidate rule stands after the last field rule, so it narrows the general type rule given
  // earlier. Its list is written like a JSON array, with the letter ü left as it is and not turned
  // into an escape.
  EXPECT_EQ(prompt,
            std::string(
                "Select useful filename fields from the OCR below.\n"
                "\n"
                "Return one JSON object with exactly these keys and no others:\n"
                "{\n"
                "  \"person_subject\": \"unknown\",\n"
                "  \"sender\": \"unknown\",\n"
                "  \"recipient\": \"unknown\",\n"
                "  \"location\": \"unknown\",\n"
                "  \"reference\": \"unknown\",\n"
                "  \"document_type\": \"unknown\",\n"
                "  \"document_date\": \"unknown\",\n"
                "  \"amount\": \"unknown\",\n"
                "  \"status\": \"unknown\",\n"
                "  \"name_evidence\": \"short exact OCR excerpt\",\n"
                "  \"sender_evidence\": \"short exact OCR excerpt\",\n"
                "  \"recipient_evidence\": \"short exact OCR excerpt\",\n"
                "  \"location_evidence\": \"short exact OCR excerpt\",\n"
                "  \"reference_evidence\": \"short exact OCR excerpt\",\n"
                "  \"type_evidence\": \"short exact OCR excerpt\",\n"
                "  \"date_evidence\": \"short exact OCR excerpt\",\n"
                "  \"amount_evidence\": \"short exact OCR excerpt\",\n"
                "  \"status_evidence\": \"short exact OCR excerpt\",\n"
                "  \"confidence\": 0.0\n"
                "}\n"
                "\n"
                "Rules:\n") +
                FIXED_RULES + NAME_RULE +
                "\n- sender is the organisation, company, or person explicitly shown as From, Sender, Issued by, or "
                "Prepared by. It is not the subject or recipient."
                "\n- recipient is who the document is addressed or billed to. It is not the sender and may differ "
                "from the subject."
                "\n- location is a site, property, delivery, branch, workplace, or service address only when the "
                "document clearly labels or centers that place."
                "\n- reference is a value explicitly labelled Reference, Identifier, ID, Number, Order number, "
                "Account number, or Application number. Return one concise reference only."
                "\n- document_type is the specific visible title, document kind, report type, or purpose. Prefer the "
                "exact concise title over generic labels like Report, Document, Form, or Scan. For imaging "
                "documents, use the complete study heading such as modality plus anatomy. type_evidence must quote "
                "that title, never patient or date metadata."
                "\n- document_date must be DD-MM-YY. Prefer document, issue, signed, effective, due, service, or "
                "event dates. When both an administrative booking/request date and the scheduled service, "
                "appointment, procedure, or event date are present, prefer the scheduled event date. Never use "
                "birth, created, generated, printed, exported, modified, version, revision, dictated, transcribed, "
                "or report-finalised dates."
                "\n- amount is the primary money total or balance clearly labelled on the document."
                "\n- status is a clear document state such as Paid, Unpaid, Approved, Rejected, Final, Draft, "
                "Expired, Cancelled, Completed, or Pending."
                "\n- document_type must be exactly one of these visible candidates or unknown: [\"Referral\", "
                "\"Rechnungsübersicht\"]. Do not invent or rewrite a type."
                "\n\nUse the actual concise values visible in the OCR.\n\nOCR:\nReferral for Sam Citizen");
}

// Two conditions must hold together before the candidate rule appears. With only rejected
// candidates the list would be empty, and with the type not asked the rule would speak of a key
// the answer must not contain.
TEST(ModelPromptTest, CandidateRuleOnlyWithSupportedCandidatesAndTypeAsked) {
  std::vector<Table> rejected = {Table{{"value", "Main Street 4"}, {"supported", false}}};
  std::vector<Table> supported = {Table{{"value", "Referral"}}};
  const std::string rule = "visible candidates";
  EXPECT_THAT(build_compact_evidence_extraction_prompt("x", {"type"}, rejected), ::testing::Not(::testing::HasSubstr(rule)));
  EXPECT_THAT(build_compact_evidence_extraction_prompt("x", {"name"}, supported), ::testing::Not(::testing::HasSubstr(rule)));
  EXPECT_THAT(build_compact_evidence_extraction_prompt("x", {"type"}, supported), ::testing::HasSubstr(rule));

  // The figures fit 60 plus 45 for each field, held between 140 and 320. One field would give 105
  // and is raised to 140, five give 60 + 225 = 285, and six would give 330 and are cut to 320,
  // where nine fields stay as well.
  const std::pair<size_t, int> budgets[] = {{1, 140}, {2, 150}, {3, 195}, {4, 240}, {5, 285}, {6, 320}, {9, 320}};
  for (auto [fields, expected] : budgets) EXPECT_EQ(model_num_predict(fields), expected) << fields << " fields";
  // A key that is not in MODEL_FIELD_ORDER is dropped without an error, and the rest come back in
  // prompt order, not in the order of the set.
  EXPECT_THAT(model_fields({"status", "date", "name", "unknown-field"}), ::testing::ElementsAre("name", "date", "status"));
}

TEST(ModelContextTest, LateRecoverySectionsStayInView) {
  // 10,000 characters of page text, then a 10,000-character recovery section
  // whose last 4,000 characters are two-byte letters.
  std::string head;
  while (head.size() < 9990) head += "Page one line of text \n";
  // The loop may overshoot 9,990 characters, so the text is cut back to that length before ten
  // characters of white space are added. The last of them is a newline, which makes the section
  // marker that follows start a line of its own.
  head = head.substr(0, 9990) + "    \n\n   \n";
  ASSERT_EQ(text::length(head), 10000u);
  std::string marker = "===== RECOVERY PAGE 2 =====\n";
  // The marker and the filler letters take 6,000 characters together, and the loop adds 4,000 more
  // of two bytes each. The section is thus 10,000 code points but 14,000 bytes, so a cut that
  // counted bytes would give a different result.
  std::string recovery = marker + std::string(10000 - marker.size() - 4000, 'r');
  for (int i = 0; i < 4000; ++i) recovery += "é";
  ASSERT_EQ(text::length(recovery), 10000u);

  std::string context = build_model_context(head + recovery);
  // Of the 8,000 characters, half go to the recovery section and two to the blank line between the
  // parts, which leaves 8,000 - 4,000 - 2 = 3,998 for the start of the text. The section gives its
  // last 4,000 characters, here the 8,000 bytes of two-byte letters, so its end is kept and its
  // own marker is lost.
  std::string expected_head = text::rstrip(head.substr(0, 3998));
  // Compared as a truth value: the texts are too long to print.
  EXPECT_TRUE(context == expected_head + "\n\n" + recovery.substr(recovery.size() - 8000)) << text::length(context);
  EXPECT_LE(text::length(context), 8000u);

  // Without a priority section the cut is a plain prefix. It holds 8,000 letters in 16,000 bytes,
  // which shows again that the budget counts code points and that no letter is split.
  std::string plain;
  for (int i = 0; i < 20000; ++i) plain += "ß";
  EXPECT_TRUE(build_model_context(plain) == text::prefix(plain, 8000));
  EXPECT_EQ(build_model_context("short text"), "short text");

  // Only the priority sections move to the end; the sections between them do not.
  std::string mixed = std::string(7000, 'a') + "\n===== STRUCTURED OCR LINES =====\nline s\n" +
                      "===== PAGE 3 =====\n" + std::string(2000, 'p') + "\n===== Targeted field OCR =====\nline t\n";
  // The 7,000 letters at the front already exceed the budget, so nothing after them would be seen
  // if the two priority sections were not moved. The page marker ends the structured section,
  // which is why the page between them is not carried along. The first section keeps its final
  // newline and the blank-line separator adds two more, hence three in a row before the second
  // marker. Markers are recognised both in capitals and in mixed case.
  std::string cut = build_model_context(mixed, 6000);
  EXPECT_THAT(cut, ::testing::EndsWith(
                       "===== STRUCTURED OCR LINES =====\nline s\n\n\n===== Targeted field OCR =====\nline t\n"));
  EXPECT_THAT(cut, ::testing::Not(::testing::HasSubstr("PAGE 3")));
}

TEST(ModelReplyTest, AnswersAreReadCleanedAndSalvaged) {
  struct Case {
    const char* name;
    const char* raw;
    std::string subject, sender, type, date, amount, reference, status, recipient;
    double confidence;
  };
  const std::string U = "unknown";
  // The eight texts in a row are subject, sender, type, date, amount, reference, status and
  // recipient. A reply that stops inside a string is no longer JSON, so its closed values are
  // salvaged and the open one is "unknown". Confidence is limited to 0..1, so 1.7 reads as 1 and
  // -2 as 0, and words read as 0. A subject key that is present but null still wins over a later
  // alias. The number 1234.5 gives "1234" as an amount, while "1,234.50" keeps its two decimals.
  // Salvage from prose does not pick up the confidence.
  const std::vector<Case> cases = {
      {"unknown alternative and a confidence in words",
       R"({"person_subject": "Sam Citizen or unknown", "confidence": "high"})", "Sam Citizen", U, U, U, U, U, U, U, 0.0},
      {"cut off inside the type value", R"({"person_subject": "Sam Citizen", "document_type": "Tax Inv)",
       "Sam Citizen", U, U, U, U, U, U, U, 0.0},
      {"ISO date", R"({"document_date": "2024-03-15", "confidence": 0.8})", U, U, U, "15-03-24", U, U, U, U, 0.8},
      {"date in words", R"({"document_date": "next week", "confidence": 1.7})", U, U, U, U, U, U, U, U, 1.0},
      {"one capital word is no sender", R"({"sender": "ACME", "confidence": -2})", U, U, U, U, U, U, U, U, 0.0},
      {"values that are not text", R"({"amount": 1234.5, "reference": 98765, "status": null, "recipient": true})", U,
       U, U, U, "1234", "98765", U, U, 0.0},
      {"confidence as a numeric text", R"({"subject": "Sam Citizen", "confidence": " 0.9 "})", "Sam Citizen", U, U, U,
       U, U, U, U, 0.9},
      {"the first subject key present wins", R"({"subject": null, "patient_name": "Sam Citizen"})", U, U, U, U, U, U,
       U, U, 0.0},
      {"salvaged from prose",
       "Here you go: \"patient_name\" : \"Jane Citizen\", \"amount\":\"Total AUD 1,234.50 incl GST\", "
       "\"status\": \"Paid or unknown\", \"confidence\": 0.9",
       "Jane Citizen", U, U, U, "AUD1,234.50", U, "Paid", U, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentDetails details = parse_model_response(c.raw);
    EXPECT_EQ(details.subject, c.subject);
    EXPECT_EQ(details.sender, c.sender);
    EXPECT_EQ(details.document_type, c.type);
    EXPECT_EQ(details.document_date, c.date);
    EXPECT_EQ(details.amount, c.amount);
    EXPECT_EQ(details.reference, c.reference);
    EXPECT_EQ(details.status, c.status);
    EXPECT_EQ(details.recipient, c.recipient);
    EXPECT_DOUBLE_EQ(details.confidence, c.confidence);
    // The raw answer is kept byte for byte for every case, the broken ones included, so whoever
    // reads the result can still see what the model said.
    EXPECT_EQ(details.raw_model_response, c.raw);
  }
  DocumentDetails with_evidence =
      parse_model_response(R"({"reference": "INV-1234", "reference_evidence": "  Invoice No: INV-1234 \n"})");
  // Value and evidence are treated differently. The excerpt only loses the white space around it,
  // since it is later compared with the text, and the colon inside it stays. An evidence key the
  // answer doesn't have gives "", not "unknown".
  EXPECT_EQ(with_evidence.reference, "INV-1234");
  EXPECT_EQ(with_evidence.reference_evidence, "Invoice No: INV-1234");
  EXPECT_EQ(with_evidence.name_evidence, "");
}

TEST(ModelReplyTest, GenericValuesAndAmountsAreCleaned) {
  // Slashes, colons, backslashes and tabs become spaces, and runs of spaces shrink to one, so
  // "4/12: Main" reads "4 12 Main". Punctuation is stripped from both ends before the comparison
  // with "unknown", which ignores case. A value with nothing left after that is "unknown" too, and
  // a long one is cut to 80 characters.
  const std::pair<std::string, std::string> generic[] = {
      {"Paid or unknown", "Paid"},
      {"Unit 4/12: Main St\\Back\tdoor", "Unit 4 12 Main St Back door"},
      {"  --Unknown.. ", "unknown"},
      {" ._- ", "unknown"},
      {std::string(100, 'x'), std::string(80, 'x')},
  };
  for (const auto& [value, expected] : generic) EXPECT_EQ(clean_generic_field(value), expected) << value;
  // An amount needs a currency sign or code next to the number. The words around it are dropped
  // and the space between the two is closed, while a minus sign, the thousands comma and the case
  // of the code are kept.
  const std::pair<std::string, std::string> amounts[] = {
      {"Total AUD 1,234.50 incl GST", "AUD1,234.50"},
      {"$ 99", "$99"},
      {"usd -12.00", "usd-12.00"},
      {"no money here", "unknown"},
      {"unknown", "unknown"},
  };
  for (const auto& [value, expected] : amounts) EXPECT_EQ(clean_amount(value), expected) << value;
}

// This check is stricter than the parser. A confidence of "0.9" in quotes is read as 0.9 by
// parse_model_response but fails here, and so does a null value, which the parser would turn into
// "unknown". A false result means the answer has the wrong shape, not that nothing in it can be
// used.
TEST(ModelReplyTest, SchemaCheckWantsEveryAskedKeyAsTextAndANumericConfidence) {
  const std::set<std::string> name_type = {"name", "type"};
  struct Case {
    const char* name;
    const char* raw;
    std::set<std::string> fields;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"complete", R"({"person_subject": "Sam", "document_type": "Referral", "name_evidence": "Sam",
                       "type_evidence": "Referral", "confidence": 0.9})",
       name_type, true},
      {"confidence as text", R"({"person_subject": "Sam", "document_type": "Referral", "name_evidence": "Sam",
                                 "type_evidence": "Referral", "confidence": "0.9"})",
       name_type, false},
      {"type evidence missing", R"({"person_subject": "Sam", "document_type": "Referral", "name_evidence": "Sam",
                                    "confidence": 1})",
       name_type, false},
      {"a value that is not text", R"({"person_subject": null, "name_evidence": "", "confidence": 0})", {"name"}, false},
      {"no field asked", R"({"confidence": 0.5})", {}, false},
      {"not an object", R"(["person_subject"])", {"name"}, false},
      {"not JSON", R"(person_subject: Sam)", {"name"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(response_has_expected_schema(c.raw, c.fields), c.expected) << c.name;
}

// --- Evidence checks -------------------------------------------------------------

DocumentDetails model_answer(std::initializer_list<std::pair<std::string_view, std::pair<std::string, std::string>>> fields,
                             double confidence = 0.8) {
  // A field key stands for two members, such as subject and name_evidence for "name". Both lookups
  // are dereferenced without a check, so a key passed here must be a real field. Fields that are
  // not listed keep their defaults, as if the model had not answered them.
  DocumentDetails details;
  for (const auto& [field, value] : fields) {
    *field_value_ref(details, field) = value.first;
    *field_evidence_ref(details, field) = value.second;
  }
  details.confidence = confidence;
  return details;
}

// The outcome depends on both sides: what the text bears out of the model's subject, and whether
// the rules already have a subject that reads clean. Each case therefore sets the text, the
// model's answer and the rule subject separately.
TEST(EvidenceCheckTest, SubjectsHeldToTheTextAndTheRules) {
  const std::string text = "Northside Clinic\nPatient: Sam Citizen\nReferral\n";
  struct Case {
    const char* name;
    std::string text;
    std::string model_subject, model_evidence;
    std::string rule_subject;
    std::string subject, evidence;
  };
  // In the second case the line "Sam" does lie inside the excerpt, but with three letters it is
  // too short to count as support. In the third the model's subject is fully supported and still
  // loses to the rules. In the fourth the rule subject has swallowed an accession number, so the
  // model's shorter one replaces it. The last case fails because the comparison keeps only a-z and
  // digits, and a Cyrillic name leaves nothing to compare.
  const std::vector<Case> cases = {
      {"supported and no rule subject", text, "Sam Citizen", "Patient: Sam Citizen", "unknown", "Sam Citizen",
       "Patient: Sam Citizen"},
      {"not in the text, excerpt not either", "Sam\n", "Sam Citizen", "Patient: Sam Citizen", "unknown",
       "unknown", ""},
      {"a clean rule subject wins", "Patient: Sam Lee\nRe: Jane Citizen\n", "Sam Lee", "Patient: Sam Lee",
       "Jane Citizen", "Jane Citizen", "Re: Jane Citizen"},
      {"a rule subject with metadata yields to a well-supported one", "Patient: Jane Citizen Accession No 5\n",
       "Jane Citizen", "Patient: Jane Citizen", "Jane Citizen Accession No 5", "Jane Citizen", "Patient: Jane Citizen"},
      {"a subject in another script is never accepted", "Пациент: Иван Петров\n", "Иван Петров",
       "Пациент: Иван Петров", "unknown", "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentDetails rules;
    rules.subject = c.rule_subject;
    // The clean rule subject gets a labelled line as its evidence, and the one with metadata gets
    // its own text. The two differ from the model's excerpt, so the evidence in the result shows
    // which side it was taken from.
    if (c.rule_subject != "unknown") rules.name_evidence = c.rule_subject == "Jane Citizen" ? "Re: Jane Citizen" : c.rule_subject;
    DocumentDetails result =
        constrain_model_details(model_answer({{"name", {c.model_subject, c.model_evidence}}}), c.text, rules);
    EXPECT_EQ(result.subject, c.subject);
    EXPECT_EQ(result.name_evidence, c.evidence);
  }
}

TEST(EvidenceCheckTest, SendersAndPlainFieldsNeedTheirOwnExcerpt) {
  const std::string text = "Acme Supplies\nBill To: Acme\nInvoice No: INV-1234\nStatus: Paid\n";
  DocumentDetails no_rules;
  // The sender's excerpt is in the text, but its "Bill To" label marks the recipient, so the value
  // is refused. The status has no excerpt and is looked up in the text directly, where it is
  // found, while the amount is found nowhere.
  DocumentDetails result = constrain_model_details(
      model_answer({{"sender", {"Acme", "Bill To: Acme"}},
                    {"reference", {"INV-1234", "Invoice No: INV-1234"}},
                    {"status", {"Paid", ""}},
                    {"amount", {"$99", ""}}}),
      text, no_rules);
  EXPECT_EQ(result.sender, "unknown");
  EXPECT_EQ(result.sender_evidence, "");
  EXPECT_EQ(result.reference, "INV-1234");
  EXPECT_EQ(result.reference_evidence, "Invoice No: INV-1234");
  EXPECT_EQ(result.status, "Paid") << "no excerpt: the value itself is in the text";
  EXPECT_EQ(result.amount, "unknown");

  DocumentDetails rules;
  rules.sender = "Acme Supplies";
  rules.sender_evidence = "Acme Supplies";
  // The reference is the same value that was accepted above, and it still stands in the text. With
  // an excerpt the text does not hold it is refused all the same, so a wrong excerpt counts
  // against a value where an empty one would not. The refused sender is replaced by the rule
  // sender together with its evidence.
  result = constrain_model_details(
      model_answer({{"sender", {"Acme", "Bill To: Acme"}}, {"reference", {"INV-1234", "Ref 9999"}}}), text, rules);
  EXPECT_EQ(result.sender, "Acme Supplies");
  EXPECT_EQ(result.sender_evidence, "Acme Supplies");
  EXPECT_EQ(result.reference, "unknown");
  EXPECT_EQ(result.reference_evidence, "");

  EXPECT_TRUE(sender_is_supported("Acme Supplies", "Acme Supplies", text));
  EXPECT_FALSE(sender_is_supported("Acme Supplies", "From: Acme Supplies Pty", "Other Company\n"))
      << "excerpt not in the text";
}

// Two rule candidates with close scores, 0.9 and 0.86, and the conflict flag set are what let the
// model decide here. It may only choose among the candidates in the ledger.
TEST(EvidenceCheckTest, CloseTypeCandidatesAreAdjudicatedByTheModel) {
  const std::string text = "TAX INVOICE\nStatement of account\n";
  DocumentDetails rules;
  rules.document_type = "Tax Invoice";
  rules.visible_document_type = "Tax Invoice";
  rules.workflow_document_type = "Invoice";
  rules.type_evidence = "TAX INVOICE";
  rules.type_conflict = true;
  rules.type_resolution = "rule_candidates";
  rules.type_candidates = {
      Table{{"value", "Tax Invoice"}, {"evidence", "TAX INVOICE"}, {"supported", true}, {"score", 0.9}},
      Table{{"value", "Statement"}, {"evidence", "Statement of account"}, {"supported", true}, {"score", 0.86}},
  };

  // The model's capitals are matched to the candidate without regard to case, and the ledger's
  // spelling is the one that is stored. Choosing a visible type also resets the workflow type to
  // "unknown" and clears the conflict, so that neither contradicts the choice.
  DocumentDetails picked =
      constrain_model_details(model_answer({{"type", {"TAX INVOICE", "TAX INVOICE"}}}, 0.87654), text, rules);
  EXPECT_EQ(picked.document_type, "Tax Invoice");
  EXPECT_EQ(picked.visible_document_type, "Tax Invoice");
  EXPECT_EQ(picked.workflow_document_type, "unknown");
  EXPECT_EQ(picked.type_evidence, "TAX INVOICE");
  EXPECT_FALSE(picked.type_conflict);
  EXPECT_EQ(picked.type_resolution, "model_candidate_adjudication");
  ASSERT_EQ(picked.type_candidates.size(), 3u);
  // The choice is added as a third row and the two rule rows stay. Its score is the model's
  // confidence rounded to four decimals, 0.87654 to 0.8765. The comparison covers the whole table,
  // so an extra or missing key fails it.
  EXPECT_EQ(picked.type_candidates[2],
            (Table{{"value", "Tax Invoice"}, {"evidence", "TAX INVOICE"}, {"source", "model_adjudication"},
                   {"role", "selected_visible"}, {"score", 0.8765}}));

  // A type outside the ledger changes nothing: the rule type, the workflow type, the conflict and
  // the resolution all stay, and no row is added to tell of the attempt.
  DocumentDetails other = constrain_model_details(model_answer({{"type", {"Receipt", "Receipt"}}}), text, rules);
  EXPECT_EQ(other.document_type, "Tax Invoice");
  EXPECT_EQ(other.workflow_document_type, "Invoice");
  EXPECT_TRUE(other.type_conflict);
  EXPECT_EQ(other.type_resolution, "rule_candidates");
  EXPECT_EQ(other.type_candidates.size(), 2u);
}

TEST(EvidenceCheckTest, TypesWithoutARuleTypeAreRepairedOnlyFromTheirOwnTitle) {
  const std::string text = "Product Description: Safety Data Sheet\nPathology Report\nMain Street 4\n";
  struct Case {
    const char* name;
    std::string type, evidence;
    std::vector<Table> ledger;
    std::string expected, expected_evidence;
  };
  // A "Product Description" label shows that the line describes goods and does not name the
  // document. When the type is missing from its excerpt but the excerpt is itself a usable title,
  // the title takes its place, so "Invoice" becomes "Pathology Report". A type that is only part
  // of its title is kept as given and not lengthened. The address stands in the text word for word
  // and is still refused as a type.
  const std::vector<Case> cases = {
      {"excerpt labelled for another field", "Safety Data Sheet", "Product Description: Safety Data Sheet", {},
       "unknown", ""},
      {"every candidate rejected", "Safety Data Sheet", "Product Description: Safety Data Sheet",
       {Table{{"value", "Main Street 4"}, {"supported", false}}}, "unknown", ""},
      {"the title itself", "Pathology Report", "Pathology Report", {}, "Pathology Report", "Pathology Report"},
      {"a shorter type inside its title", "Report", "Pathology Report", {}, "Report", "Pathology Report"},
      {"not in its excerpt: repaired from it", "Invoice", "Pathology Report", {}, "Pathology Report",
       "Pathology Report"},
      {"an address is no type", "Main Street 4", "", {}, "unknown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentDetails rules;
    rules.type_candidates = c.ledger;
    DocumentDetails result = constrain_model_details(model_answer({{"type", {c.type, c.evidence}}}), text, rules);
    EXPECT_EQ(result.document_type, c.expected);
    EXPECT_EQ(result.type_evidence, c.expected_evidence);
  }
}

// Dates are compared in the DD-MM-YY form of the result, while the text writes them as DD/MM/YYYY.
// A matching day is not enough, since the words on the line must also fit a date of the document.
TEST(EvidenceCheckTest, DatesMustBeTheDocumentsOwn) {
  const std::string text = "DOB: 15/03/1994\nPrinted 15/03/2024\nService date 16/03/2024\nIssued 15/03/2024\n";
  struct Case {
    const char* name;
    std::string date, evidence, rule_date;
    std::string expected, expected_evidence;
  };
  // The printed line holds exactly the day the model gave and is refused for its label alone. The
  // service line holds another day, and because its label is acceptable the date is taken from the
  // line: 15-03-24 becomes 16-03-24. Without an excerpt a date is dropped, unlike the status in
  // the test of plain fields. A rule date replaces even a supported answer and brings its own
  // evidence.
  const std::vector<Case> cases = {
      {"date of birth", "15-03-24", "DOB: 15/03/1994", "unknown", "unknown", ""},
      {"printed date", "15-03-24", "Printed 15/03/2024", "unknown", "unknown", ""},
      {"repaired from its service date", "15-03-24", "Service date 16/03/2024", "unknown", "16-03-24",
       "Service date 16/03/2024"},
      {"supported", "15-03-24", "Issued 15/03/2024", "unknown", "15-03-24", "Issued 15/03/2024"},
      {"no excerpt", "15-03-24", "", "unknown", "unknown", ""},
      {"a rule date wins", "15-03-24", "Issued 15/03/2024", "16-03-24", "16-03-24", "Service date 16/03/2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentDetails rules;
    rules.document_date = c.rule_date;
    if (c.rule_date != "unknown") rules.date_evidence = "Service date 16/03/2024";
    DocumentDetails result = constrain_model_details(model_answer({{"date", {c.date, c.evidence}}}), text, rules);
    EXPECT_EQ(result.document_date, c.expected);
    EXPECT_EQ(result.date_evidence, c.expected_evidence);
  }
}

TEST(EvidenceCheckTest, SupportMeasures) {
  const std::string text = "Invoice No: INV-1234\n\nRef: AB 12\nTotal\n";
  // Case, spaces and punctuation don't count: both sides shrink to letters and digits, and
  // "invoicenoinv1234" is found in the text.
  EXPECT_TRUE(evidence_is_supported("invoice no inv 1234", text));
  EXPECT_TRUE(evidence_is_supported("Please pay. Invoice No: INV-1234 today", text)) << "a whole line inside the excerpt";
  // The line "To" does lie inside "Tot", but without a minimum length such scraps would support
  // almost any excerpt. Excerpts with no letter or digit, like the two below, shrink to nothing
  // and must not count as found.
  EXPECT_FALSE(evidence_is_supported("Tot", "To\n")) << "lines under 4 letters and digits do not count";
  EXPECT_FALSE(evidence_is_supported("  ", text));
  EXPECT_FALSE(evidence_is_supported("---", text));
  // The excerpt covers only part of what is compared, yet the whole line comes back, in the
  // spelling of the text and not of the excerpt. evidence_label relies on this: from "AB 12" alone
  // it finds the label that stands before it.
  EXPECT_EQ(context_for_evidence("  REF:   ab 12", text), "Ref: AB 12");
  EXPECT_EQ(evidence_label("AB 12", text), "Ref");
  // The same line is foreign to one field and proper to another, so the answer depends on the
  // expected field as much as on the label. A line without a label is not held against the type.
  EXPECT_TRUE(evidence_is_for_other_field("Ref: AB 12", text, "name"));
  EXPECT_FALSE(evidence_is_for_other_field("Ref: AB 12", text, "reference"));
  EXPECT_TRUE(evidence_is_for_other_field("Work details: Pump repair", "Work details: Pump repair", "type"));
  EXPECT_FALSE(evidence_is_for_other_field("Pump repair", "Pump repair", "type"));
  // A letter outside a-z ends a word and is lost, so "Café" becomes "caf". The same loss on both
  // sides lets accented words still match each other.
  EXPECT_THAT(normalized_words("Café No.12-b"), ::testing::ElementsAre("caf", "no", "12", "b"));
  EXPECT_EQ(compact_alphanumeric("INV-1234 / é"), "inv1234");
  EXPECT_EQ(specific_type_from_evidence("Section 2"), "unknown");
}

}  // namespace
}  // namespace velmar
