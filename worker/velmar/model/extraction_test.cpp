/*
 * Runs the model step from end to end against a scripted local HTTP runtime, first by calling the
 * extraction function and then through the built worker on real PDF files. The runtime picks its
 * reply by a phrase in the prompt and records each request, so the tests can check what was asked
 * as well as what was kept. Its script and its request log last for a whole test, so a new reply
 * must be set before the call that should get it, and counts add up from case to case. In both
 * fixtures the runtime has to stop before its folder is deleted.
 */
#include "velmar/model/extraction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime_standin.h"
#include "testing/worker_program.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"

namespace velmar {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// The subject stands behind an explicit label and the type on a line of its own, so an honest
// answer can quote one full line as evidence for each.
const std::string LETTER =
    "Harbour Council\n"
    "Subject: Harbour View Project\n"
    "Rates Notice\n"
    "Issued 15/03/2024\n";

class ExtractionTest : public ::testing::Test {
 protected:
  // The folder name is random, so runs side by side don't share a learning store or a script. The
  // options hold a pointer to the worker member, which is why a test can still change OLLAMA_URL
  // afterwards and have the call use it.
  void SetUp() override {
    folder = stdfs::temp_directory_path() / ("extraction-" + fs::random_hex(8));
    stdfs::create_directories(folder);
    runtime.emplace(folder / "runtime", "model granite4.1:3b\n");
    worker.OLLAMA_MODEL = "granite4.1:3b";
    worker.OLLAMA_URL = runtime->url("/api/generate");
    options.call.settings = &worker;
    options.call.learning_store = folder / "corrections.jsonl";
    // Rules found the type but not the subject.
    baseline.document_type = "Rates Notice";
    baseline.visible_document_type = "Rates Notice";
    baseline.type_evidence = "Rates Notice";
    options.precomputed_details = baseline;
    // The type is already known from the baseline and the name is not, so by default one open
    // field makes the model necessary.
    options.required_fields = {"name", "type"};
  }
  void TearDown() override {
    runtime.reset();
    stdfs::remove_all(folder);
  }
  // Replaces the whole script, so the model line has to be written again. "OCR:" appears in every
  // extraction prompt, so the first call and the fallback get the same reply. The script is read
  // by lines, and the reply must therefore fit on one.
  void answer(const std::string& reply) { runtime->rewrite_script("model granite4.1:3b\nresponse OCR: => " + reply + "\n"); }
  size_t model_calls() const { return runtime->bodies("/api/generate").size(); }

  stdfs::path folder;
  std::optional<testing::RuntimeStandIn> runtime;
  WorkerSettings worker;
  DocumentDetails baseline;
  ModelExtractionOptions options;
};

TEST_F(ExtractionTest, TheModelIsAskedOnlyForWhatRulesAndLearningLeftOpen) {
  struct Case {
    const char* name;
    std::set<std::string> required;
    bool use_model;
    std::vector<Table> ledger;
    std::string reply;  // "" when the model is asked
  };
  const std::vector<Case> cases = {
      {"type known, type only asked", {"type"}, true, {}, std::string(SKIPPED_DETERMINISTIC)},
      {"no model after recovery", {"name", "type"}, false, {}, std::string(SKIPPED_AFTER_RECOVERY)},
      {"every type candidate rejected", {"type"}, true, {Table{{"value", "Main Street 4"}, {"supported", false}}},
       std::string(SKIPPED_TYPES_REJECTED)},
      {"an empty ledger: asked", {"type"}, true, {}, ""},
  };
  // An empty object has none of the asked keys, so it always has the wrong shape and brings on the
  // fallback. That is why a case in which the model is asked counts two requests and not one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("{}");
    DocumentDetails rules = baseline;
    // Only the first case keeps the rule type, which leaves nothing open. The others start from an
    // unknown type, so that the skip has to come from the switch or from the ledger.
    if (std::string(c.name) != "type known, type only asked") rules.document_type = UNKNOWN;
    rules.type_candidates = c.ledger;
    options.precomputed_details = rules;
    options.required_fields = c.required;
    options.use_model = c.use_model;
    // Requests of earlier cases stay in the log, so each case is measured by the difference.
    size_t before = model_calls();
    DocumentDetails result = extract_document_details_with_ollama(LETTER, options);
    if (c.reply.empty()) {
      EXPECT_EQ(model_calls(), before + 2) << "the first call and its fallback";
    } else {
      // A skipped call leaves its reason in the place of the raw answer, where it can be told
      // apart from an answer that was really given.
      EXPECT_EQ(result.raw_model_response, c.reply);
      EXPECT_EQ(model_calls(), before);
    }
  }
}

TEST_F(ExtractionTest, OnlyAnswersTheTextSupportsAreKept) {
  struct Case {
    const char* name;
    std::string reply;
    std::string subject;
  };
  // Both replies have the right shape and the same confidence, and differ only in whether the
  // subject line exists in the letter. The invented one quotes evidence that looks just as
  // convincing, so the shape check can't catch it and the comparison with the text must.
  const std::vector<Case> cases = {
      {"in the text",
       R"({"person_subject": "Harbour View Project", "document_type": "Rates Notice", "name_evidence": "Subject: Harbour View Project", "type_evidence": "Rates Notice", "confidence": 0.5})",
       "Harbour View Project"},
      {"invented",
       R"({"person_subject": "Seaside Apartments", "document_type": "Rates Notice", "name_evidence": "Subject: Seaside Apartments", "type_evidence": "Rates Notice", "confidence": 0.5})",
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    DocumentDetails result = extract_document_details_with_ollama(LETTER, options);
    EXPECT_EQ(result.subject, c.subject);
    EXPECT_EQ(result.document_type, "Rates Notice");
    EXPECT_EQ(result.raw_model_response, c.reply);
  }
  EXPECT_EQ(model_calls(), 2u) << "a well-shaped answer needs no fallback";
  // The prompt carries the text and asks for the two fields.
  EXPECT_THAT(runtime->bodies("/api/generate").front(), HasSubstr("\\\"person_subject\\\": \\\"unknown\\\""));
  // The body is JSON, where a line break is written as an escape, so the test looks for a single
  // line of the letter and not for several at once.
  EXPECT_THAT(runtime->bodies("/api/generate").front(), HasSubstr("Subject: Harbour View Project"));
}

TEST_F(ExtractionTest, AWrongShapedAnswerGetsOneFallbackAndAPerFieldMerge) {
  // Both calls get an answer without type_evidence: the wrong shape for name and type.
  answer(R"({"person_subject": "Harbour View Project", "name_evidence": "Subject: Harbour View Project", "document_type": "Rates Notice", "confidence": 0.5})");
  DocumentDetails result = extract_document_details_with_ollama(LETTER, options);
  // One missing evidence key is enough for a second request, and there is no third although the
  // fallback's answer is just as incomplete. The subject is complete in itself and is kept, since
  // the merge goes field by field.
  ASSERT_EQ(model_calls(), 2u);
  EXPECT_EQ(result.subject, "Harbour View Project");
  EXPECT_EQ(result.name_evidence, "Subject: Harbour View Project");
  const std::string first = R"({"person_subject": "Harbour View Project", "name_evidence": "Subject: Harbour View Project", "document_type": "Rates Notice", "confidence": 0.5})";
  EXPECT_EQ(result.raw_model_response,
            "PRIMARY RESPONSE:\n" + first + "\n\nFALLBACK RESPONSE:\n" + first);
}

TEST_F(ExtractionTest, AFailedFallbackIsFilledFromTheFirstAnswer) {
  answer(R"({"person_subject": "Harbour View Project", "name_evidence": "Subject: Harbour View Project", "confidence": 0.5})");
  int calls = 0;
  // The first request goes on to the real transport and the scripted runtime, and only the second
  // fails. The test thus has a usable first answer and a broken fallback, which the script alone
  // can't produce because it gives both calls the same reply.
  options.call.post = [&](const std::string& url, const std::string& body, double timeout) {
    if (++calls == 2) throw http::Error(http::ErrorKind::timeout, "timed out after 15 s");
    return model::default_post(url, body, timeout);
  };
  ::testing::internal::CaptureStdout();
  DocumentDetails result = extract_document_details_with_ollama(LETTER, options);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Ollama fallback failed: timed out after 15 s\n");
  // The failed fallback doesn't discard what the first answer proved. The error is written after
  // the fallback heading, so the raw text still shows both attempts.
  EXPECT_EQ(result.subject, "Harbour View Project");
  EXPECT_EQ(result.document_type, "Rates Notice") << "the rule type stands";
  EXPECT_THAT(result.raw_model_response, ::testing::EndsWith("FALLBACK RESPONSE:\nERROR: timed out after 15 s"));
}

TEST_F(ExtractionTest, ARuntimeThatIsDownLeavesTheRuleResult) {
  // A port nobody listens on makes the connection fail at once, without waiting for a timeout. Its
  // number differs from run to run, so the messages are compared only up to the colon before it.
  worker.OLLAMA_URL = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/api/generate";
  ::testing::internal::CaptureStdout();
  DocumentDetails result = extract_document_details_with_ollama(LETTER, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, ::testing::StartsWith("Ollama failed: connection refused by 127.0.0.1:"));
  // One line means that no fallback was tried, since a failed one would print its own message. A
  // second call makes sense for a badly shaped answer but not for a runtime that can't be reached.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_THAT(result.raw_model_response, ::testing::StartsWith("ERROR: connection refused by 127.0.0.1:"));
  EXPECT_EQ(result.subject, "unknown");
  EXPECT_EQ(result.document_type, "Rates Notice");
}

TEST_F(ExtractionTest, ConfidentAnswersTeachFieldRules) {
  const stdfs::path store = *options.call.learning_store;
  // The order matters: the lower confidence runs first, while the store is still empty, so its
  // check isn't disturbed by what the second pass writes. The two values sit on either side of the
  // limit, and 0.65 itself is enough to learn from.
  for (double confidence : {0.64, 0.65}) {
    SCOPED_TRACE(confidence);
    answer(R"({"person_subject": "Harbour View Project", "document_type": "Rates Notice", "name_evidence": "Subject: Harbour View Project", "type_evidence": "Rates Notice", "confidence": )" +
           json::dump(Value(confidence)) + "}");
    DocumentDetails result = extract_document_details_with_ollama(LETTER, options);
    EXPECT_EQ(result.subject, "Harbour View Project");
    EXPECT_DOUBLE_EQ(result.confidence, confidence);
    if (confidence < MODEL_LEARNING_MIN_CONFIDENCE) {
      // A store that was never created and one that exists but is empty are both accepted, since
      // neither holds a rule.
      EXPECT_FALSE(fs::lexists(store) && !fs::read_file(store).empty()) << "nothing learned below 0.65";
    } else {
      ASSERT_TRUE(fs::is_regular_file(store));
      EXPECT_THAT(fs::read_file(store), HasSubstr("Harbour View Project"));
    }
  }
}

TEST(ModelLearningTest, OnlyCleanFieldsAreLearnedFrom) {
  DocumentDetails details;
  details.document_date = "15-03-24";
  // "Document" is a value, but it names no particular kind of paper, so a rule learned from it
  // would spread a useless type. Having a value is therefore not enough for a field to count as
  // clean.
  details.document_type = "Document";
  details.subject = "Harbour View";
  EXPECT_FALSE(model_field_needs_review(details, "date"));
  EXPECT_TRUE(model_field_needs_review(details, "type")) << "a generic type";
  EXPECT_FALSE(model_field_needs_review(details, "name"));
  EXPECT_TRUE(model_field_needs_review(details, "sender")) << "unknown";
  EXPECT_TRUE(model_field_needs_review(details, "colour")) << "not a field";
  // The same day as before in ISO order. Stored dates must be in the DD-MM-YY form, so another
  // notation is treated like a missing value.
  details.document_date = "2024-03-15";
  EXPECT_TRUE(model_field_needs_review(details, "date"));

  DocumentDetails conflict;
  conflict.subject = "Harbour View";
  conflict.document_type = "Tax Invoice";
  // The type is filled in, yet an open conflict keeps it from satisfying the request. It only
  // matters when the type is asked for, so the same details satisfy a request for the name alone.
  conflict.type_conflict = true;
  EXPECT_FALSE(details_satisfy_required_fields(conflict, {"name", "type"}));
  EXPECT_TRUE(details_satisfy_required_fields(conflict, {"name"}));
}

// The built worker with the stand-in as its runtime: an invoice whose rules
// leave the subject open.
class ModelThroughTheWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = stdfs::temp_directory_path() / ("model-worker-" + fs::random_hex(8));
    runtime.emplace(folder, "model granite4.1:3b\n");
  }
  void TearDown() override {
    runtime.reset();
    stdfs::remove_all(folder);
  }
  // The model name has to match the one in the runtime's script. The debug mode is what makes the
  // worker write the report that the first test reads back.
  std::string config(const std::string& url) const {
    return "[renamer]\nhealth_check = false\nupdate_check = false\ndebug_mode = \"all\"\n"
           "[output]\npreset = \"General documents\"\npreset_id = \"builtin-general\"\n"
           "[ollama]\nmodel = \"granite4.1:3b\"\nurl = \"" + url + "\"\n";
  }
  static testing::PageLines invoice(const std::string& party) {
    return {"ACME PLUMBING", "TAX INVOICE", "Invoice date: 03/02/2025", "Bill party: " + party,
            "Job site: 14 Harbour Road", "Total due $1,204.50"};
  }
  // Joined from plain strings without escaping, so the arguments must not contain quotes or line
  // breaks.
  static std::string reply(const std::string& subject, const std::string& evidence) {
    return "{\"person_subject\": \"" + subject + "\", \"name_evidence\": \"" + evidence +
           "\", \"document_type\": \"Tax Invoice\", \"type_evidence\": \"TAX INVOICE\", \"confidence\": 0.9}";
  }
  stdfs::path folder;
  std::optional<testing::RuntimeStandIn> runtime;
};

TEST_F(ModelThroughTheWorker, TheSubjectComesFromTheModelOnlyWhenTheTextHoldsIt) {
  testing::WorkerProgram worker(MARLOX_CLI_PATH, config(runtime->url("/api/generate")));
  testing::make_text_pdf(worker / "a.pdf", {invoice("Jordan Smith")});
  testing::make_text_pdf(worker / "b.pdf", {invoice("Casey Lee")});
  // Each document is recognised by its own party line, so one script serves both in a single run.
  // For the second document the reply names a party that its page doesn't mention.
  runtime->rewrite_script("model granite4.1:3b\n"
                          "response Bill party: Jordan Smith => " + reply("Jordan Smith", "Bill party: Jordan Smith") + "\n"
                          "response Bill party: Casey Lee => " + reply("Morgan Reeve", "Bill party: Morgan Reeve") + "\n");

  const process::RunResult run = worker.run({"a.pdf", "b.pdf"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::map<std::string, std::string> renamed = testing::renames_in(run.out);
  ASSERT_EQ(renamed.count("a.pdf"), 1u) << run.out;
  EXPECT_THAT(renamed.at("a.pdf"), HasSubstr("Jordan Smith")) << run.out;
  EXPECT_EQ(renamed.count("b.pdf"), 0u) << "an invented subject is not taken: " << run.out;
  // At least two, because each document must have been put to the model, while a fallback could
  // add to the number.
  EXPECT_GE(runtime->bodies("/api/generate").size(), 2u);

  // The debug report beside the renamed file shows the model's reply and confidence.
  const std::string report = fs::read_file(worker / (renamed.at("a.pdf") + ".debug.txt"));
  // The report is found under the new file name, so this also shows that the report follows the
  // renaming. The confidence is printed with three decimals, 0.9 as 0.900.
  EXPECT_THAT(report, HasSubstr("===== RAW MODEL RESPONSE =====\n\n" + reply("Jordan Smith", "Bill party: Jordan Smith")));
  EXPECT_THAT(report, HasSubstr("===== MODEL CONFIDENCE =====\n\n0.900\n"));
}

TEST_F(ModelThroughTheWorker, ARuntimeThatIsDownLeavesTheRulesAndTheBatchGoesOn) {
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/api/generate";
  testing::WorkerProgram worker(MARLOX_CLI_PATH, config(down));
  testing::make_text_pdf(worker / "a.pdf", {invoice("Jordan Smith")});
  // This notice carries a property address and a type that the rules can read without help, so it
  // can be renamed while the runtime is down. The invoice, whose subject only the model could
  // supply, keeps its name.
  testing::make_text_pdf(worker / "c.pdf", {{"CITY COUNCIL", "RATES NOTICE", "Notice date: 02/04/2025",
                                             "Bill party: Pat Doe", "Property: 12 Main Street"}});
  const process::RunResult run = worker.run({"a.pdf", "c.pdf"});
  // The exit code stays 0 although the model failed and one file was not renamed, so a caller must
  // read the output to learn about either.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Ollama failed: connection refused by 127.0.0.1:"));
  const std::map<std::string, std::string> renamed = testing::renames_in(run.out);
  EXPECT_EQ(renamed.count("a.pdf"), 0u) << run.out;
  EXPECT_EQ(renamed.count("c.pdf"), 1u) << "the next document is still renamed: " << run.out;

  // The invoice is still under its old name after the run above, so the path is valid. Diagnosing
  // it shows that the missing subject is reported and not passed over in silence.
  const process::RunResult diagnosis = worker.run({"--diagnose-document-json", (worker / "a.pdf").string()});
  ASSERT_EQ(diagnosis.exit_code, 0) << diagnosis.out << diagnosis.err;
  EXPECT_THAT(diagnosis.out, HasSubstr("\"needs_review\": true"));
}

}  // namespace
}  // namespace velmar
