/*
 * Pins the behaviour of the field catalogue and of the document record it describes. The first
 * tests compare the catalogue order with the filename order and check the lookup tables and label
 * matching. Later ones read and write record values by field key, then turn option mappings and
 * flags into enabled fields. The last covers the defaults of a fresh record and what copying it
 * means. No test shares state with another, so they can run in any order.
 */
#include "velmar/foundation/fields.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// Takes any range of specs, so the fixed arrays and the returned vectors go through the same
// helper. Each key is copied from a view into a string, and the order is kept, so comparisons
// check order too.
std::vector<std::string> keys_of(const auto& specs) {
  std::vector<std::string> keys;
  for (const auto& spec : specs) keys.emplace_back(spec.key);
  return keys;
}

using Keys = std::vector<std::string>;

TEST(Fields, CatalogueAndDerivedOrders) {
  EXPECT_EQ(keys_of(FIELD_SPECS),
            (Keys{"date", "sender", "recipient", "name", "reference", "type", "amount", "location", "status"}));
  // Location is listed eighth in the catalogue, but its filename order of 40 puts it between
  // recipient (30) and name (50).
  EXPECT_EQ(keys_of(FILENAME_FIELD_SPECS),
            (Keys{"date", "sender", "recipient", "location", "name", "reference", "type", "amount", "status"}));
  // The label and the key differ for this field: "Subject" on display, "name" as key, and
  // "person_subject" for corrections.
  EXPECT_EQ(FIELD_BY_LABEL.at("Subject")->key, "name");
  EXPECT_EQ(FIELD_BY_LABEL.count("subject"), 0u);  // labels are case-sensitive
  EXPECT_EQ(OUTPUT_OPTIONS.at("Document type"), "include_type");
  EXPECT_EQ(CORRECTION_KEYS.at("name"), "person_subject");
  std::vector<std::string> default_keys;
  for (const auto& [key, value] : DEFAULT_OUTPUT_OPTIONS) {
    if (value.as_bool()) default_keys.push_back(key);
  }
  EXPECT_EQ(default_keys, (Keys{"include_date", "include_name", "include_type"}));
}

TEST(Fields, LabelMatching) {
  struct Case {
    const char* label;
    const char* field;
    bool matches;
  };
  // One label may belong to several fields: "Bill to" fits both name and recipient. The whole
  // label has to match, so "Property" is a name label while "Property address" is only tried here
  // as a location. "Customer No" passes through the optional trailing "no".
  const Case cases[] = {
      {"Patient Name:", "name", true},
      {"Bill to", "name", true},
      {"Bill to", "recipient", true},
      {"Property address", "location", true},
      {"Property", "name", true},
      {"Property", "location", true},
      {"Property address", "name", false},
      {"Date:", "date", true},
      {"DATE", "date", true},
      {"Dated", "date", false},
      {"Ref No", "reference", true},
      {"Invoice No.", "reference", false},
      {"Account  Number:", "reference", true},
      {"Name", "name", true},
      {"Customer No", "name", true},
      {"Répondant", "name", false},  // accents split words: "r pondant"
      {"", "date", false},
      {"date", "colour", false},
      {"Date of service", "date", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches_field(c.label, c.field), c.matches) << c.label << " / " << c.field;
  // Five characters plus 56 make 61, one past the longest label that is accepted.
  std::string long_label = "date " + std::string(56, 'x');
  ASSERT_EQ(normalize_field_label(long_label).size(), 61u);
  EXPECT_FALSE(label_matches_field(long_label, "date"));
  EXPECT_EQ(normalize_field_label("  Patient--NAME::  "), "patient name");
  // Bytes outside a-z and 0-9 become blanks, so the leading accent is trimmed away, the one inside
  // the word splits it, and the space and accent before "ddress" merge into one blank.
  EXPECT_EQ(normalize_field_label("Ünïcode Äddress"), "n code ddress");
}

TEST(Fields, ValuesAndEvidenceByKey) {
  DocumentDetails details;
  details.subject = "Jane Citizen";
  details.type_evidence = "INVOICE";
  EXPECT_EQ(field_value(details, "name"), "Jane Citizen");
  EXPECT_EQ(field_value(details, "date"), UNKNOWN);
  // An unknown key reads the same as a field that was not found, so the returned value alone
  // cannot tell them apart.
  EXPECT_EQ(field_value(details, "nonsense"), UNKNOWN);
  EXPECT_EQ(field_evidence(details, "type"), "INVOICE");
  EXPECT_EQ(field_evidence(details, "nonsense"), "");
  *field_value_ref(details, "location") = "12 Main Street";
  // The write went through the returned pointer into the record itself, not into a copy.
  EXPECT_EQ(details.location, "12 Main Street");
}

TEST(Fields, EnabledFieldsFromMappings) {
  using KeySet = std::set<std::string>;
  // Options missing from the mapping fall back to each field's default, so an empty one gives the
  // three default fields.
  EXPECT_EQ(enabled_field_keys_from_mapping(Table{}), (KeySet{"date", "name", "type"}));
  // Date and type are absent here and keep their defaults, while name is switched off and sender
  // on.
  EXPECT_EQ(enabled_field_keys_from_mapping(Table{{"include_name", 0}, {"include_sender", "false"}}),
            (KeySet{"date", "sender", "type"}));  // any false value counts; the text "false" is true
  FieldFlags flags;
  flags.include_status = true;
  flags.include_date = false;
  EXPECT_EQ(keys_of(enabled_field_specs(flags)), (Keys{"name", "type", "status"}));
  EXPECT_EQ(field_mapping_from_kwargs().entries().front().first, "include_date");
}

TEST(Records, Defaults) {
  DocumentDetails d;
  // Looping over the catalogue makes a newly added field subject to this check as well.
  for (const auto& spec : FIELD_SPECS) EXPECT_EQ(field_value(d, spec.key), UNKNOWN) << spec.key;
  EXPECT_EQ(d.visible_document_type, UNKNOWN);
  EXPECT_EQ(d.workflow_document_type, UNKNOWN);
  EXPECT_EQ(d.confidence, 0.0);
  EXPECT_TRUE(d.type_candidates.empty());
  EXPECT_EQ(details_with_patient_name(DocumentDetails{}, "A").subject, "A");
  DocumentDetails with_subject;
  with_subject.subject = "B";
  EXPECT_EQ(details_with_patient_name(with_subject, "A").subject, "B");
  EXPECT_EQ(StructuredOCR{}, StructuredOCR{});
  // A copy owns its ledger.
  d.type_candidates.push_back(Table{{"value", "Invoice"}});
  // The copy has to be taken before the entry is changed, otherwise it would hold "Receipt"
  // whether or not the ledger were shared.
  DocumentDetails copy = d;
  d.type_candidates[0].set("value", "Receipt");
  EXPECT_EQ(copy.type_candidates[0].get("value"), Value("Invoice"));
}

}  // namespace
}  // namespace velmar
