// The models options of the built marlox_cli, run as the AI models pane runs
// them: a child process with a home of its own, the runtime stand-in as its
// `ollama` on the search path, the request on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/runtime_standin.h"
#include "testing/worker_program.h"
#include "velmar/batch/batch_control.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/process.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RuntimeStandIn;
using testing::TempDir;

// Tests compare the worker's whole standard error with this, line feed included, so one extra
// diagnostic line there fails them.
std::string error_line(std::string_view text) { return "{\"error\": " + json::quote(text) + "}\n"; }

// The tag is escaped but not trimmed, so a padded tag reaches the worker with its spaces.
std::string request(const std::string& tag) { return "{\"model\": " + json::quote(tag) + "}"; }

// A reply on standard output: exactly one sorted JSON document and a line feed.
Table reply_of(const process::RunResult& run) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const Value reply = json::parse(run.out);
  // Dumping the parsed reply again and comparing bytes checks key order, spacing and the single
  // final line feed at once; a stray log line on standard output cannot pass.
  EXPECT_EQ(json::dump(reply, json::SORTED_RAW) + "\n", run.out);
  // The checks above are not fatal, so a reply of another JSON kind still needs a Table to return:
  // an empty one.
  return reply.is_table() ? reply.as_table() : Table{};
}

// "tag: status" for every listed model, in the reply's order.
std::vector<std::string> statuses(const Table& reply) {
  std::vector<std::string> rows;
  for (const Value& model : reply.get("models").as_list()) {
    rows.push_back(model.as_table().get("tag").as_string() + ": " + model.as_table().get("status").as_string());
  }
  return rows;
}

// The listed models by tag.
std::map<std::string, Table> models_of(const Table& reply) {
  std::map<std::string, Table> models;
  for (const Value& model : reply.get("models").as_list()) {
    // emplace keeps the first entry if a tag is listed twice. Callers index the returned map with
    // [], so a tag that is not listed gives an empty Table there, not an exception.
    models.emplace(model.as_table().get("tag").as_string(), model.as_table());
  }
  return models;
}

// A search path holding the Poppler tools only.
class SearchPath {
 public:
  SearchPath() {
    for (const char* tool : {"pdftotext", "pdftoppm", "pdfinfo"}) {
      // Links to the host's tools let a test replace PATH as a whole, so no other program of the
      // host is found through it. A tool the host lacks is skipped without a failure here.
      if (auto found = process::find_on_path(tool)) stdfs::create_symlink(*found, bin_ / tool);
    }
  }
  // Call it once per object: create_symlink throws if the link is already there. Without the call
  // the worker's search path has no runtime.
  void add_runtime() const { stdfs::create_symlink(testing::runtime_standin_program(), bin_ / "ollama"); }
  std::string value() const { return bin_.path().string(); }

 private:
  TempDir bin_;
};

TEST(ModelsCommand, WithoutARuntimeNothingIsInstallableAndNoLegacyRowIsListed) {
  // This looks at the test process's own search path, not the one handed to the worker below, and
  // ends the test at once if a runtime is there.
  ASSERT_FALSE(process::find_on_path("ollama")) << "a real runtime is installed here";
  // The configured model is not the default (granite4.1:3b), so finding it as active_model below
  // shows that the setting was read.
  testing::WorkerProgram worker(MARLOX_CLI_PATH, "[ollama]\nmodel = \"qwen3:4b-instruct\"\n");
  SearchPath path;
  const Table reply = reply_of(worker.run({"--models-json"}, std::nullopt, {{"PATH", path.value()}}));
  EXPECT_EQ(reply.get("runtime_ready").as_bool(), false);
  EXPECT_EQ(reply.get("runtime_error").as_string(), "The bundled local AI runtime is unavailable.");
  EXPECT_EQ(reply.get("active_model").as_string(), "qwen3:4b-instruct");
  // ElementsAre fixes both the order and the number of rows, so a legacy model would fail this as
  // a sixth row.
  EXPECT_THAT(statuses(reply), ElementsAre("granite4.1:3b: Unavailable", "qwen3:1.7b: Unavailable",
                                           "qwen3:4b-instruct: Selected · unavailable", "qwen3.5:4b: Unavailable",
                                           "granite4.1:8b: Unavailable"));
  for (const Value& model : reply.get("models").as_list()) {
    for (const char* flag : {"can_install", "can_select", "can_remove"}) {
      EXPECT_FALSE(model.as_table().get(flag).as_bool()) << model.as_table().get("tag").as_string() << " " << flag;
    }
  }
  // The tag is one of the listed models, so the refusal comes from the absent runtime and not from
  // an unknown name.
  const process::RunResult install =
      worker.run({"--install-model-json"}, request("qwen3:1.7b"), {{"PATH", path.value()}});
  EXPECT_EQ(install.exit_code, 2);
  EXPECT_EQ(install.err, error_line("The bundled local AI runtime is unavailable."));
  EXPECT_EQ(install.out, "");
}

// The stand-in runtime, version 0.6.6, with the default model and a legacy one installed.
class ModelChanges : public ::testing::Test {
 protected:
  ModelChanges()
      : runtime(runtime_dir.path(), "version 0.6.6\nmodel granite4.1:3b\nmodel qwen2.5:3b\n"),
        worker(MARLOX_CLI_PATH, "[ollama]\nurl = \"" + runtime.url("/api/generate") + "\"\n") {
    path.add_runtime();
    // This assignment replaces the whole map, so PATH has to be set after it.
    env = runtime.environment();
    env["PATH"] = path.value();
  }
  process::RunResult run(const std::string& option, const std::optional<std::string>& body = std::nullopt) const {
    return worker.run({option}, body, env);
  }

  // Members are initialised in this order: the runtime needs the folder's path, and the worker's
  // configuration needs the runtime's URL. Moving one would use a member before it is constructed.
  TempDir runtime_dir;
  RuntimeStandIn runtime;
  testing::WorkerProgram worker;
  SearchPath path;
  std::map<std::string, std::string> env;
};

TEST_F(ModelChanges, ListInstallSelectAndRemove) {
  Table reply = reply_of(run("--models-json"));
  EXPECT_EQ(reply.get("runtime_ready").as_bool(), true);
  EXPECT_EQ(reply.get("runtime_version").as_string(), "0.6.6");
  EXPECT_THAT(statuses(reply), ElementsAre("granite4.1:3b: Selected", "qwen3:1.7b: Not installed",
                                           "qwen3:4b-instruct: Not installed", "qwen3.5:4b: Unavailable",
                                           "granite4.1:8b: Unavailable", "qwen2.5:3b: Installed"));
  // Versions must compare number by number: 30 is greater than 6, so 0.6.6 is too old for 0.30.8,
  // although as plain text "0.30.8" sorts before "0.6.6".
  EXPECT_EQ(models_of(reply)["granite4.1:8b"].get("compatibility_reason").as_string(),
            "Requires local AI runtime 0.30.8 or newer; this device has 0.6.6.");

  // Install: the download's byte counts reach the progress file, then the last line.
  runtime.rewrite_script("version 0.6.6\n"
                         R"(pull {"status": "pulling manifest"})" "\n"
                         R"(pull {"status": "pulling 6a07", "total": 2500000000, "completed": 1250000000})" "\n"
                         R"(pull {"error": "connection reset"})" "\n");
  process::RunResult failed = run("--install-model-json", request("qwen3:4b-instruct"));
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_EQ(failed.err, error_line("Could not download Ollama model qwen3:4b-instruct: connection reset"));
  // The failure leaves the last byte counts in place. 1250000000 of 2500000000 is 50%, and the
  // sizes are in units of 1024³ bytes: 1.16 and 2.33, shown as 1.2 and 2.3.
  EXPECT_EQ(fs::read_file(worker.progress_file()),
            "1250000000\t2500000000\tDownloading local AI model qwen3:4b-instruct — 50% (1.2 GB of 2.3 GB)");
  // The new script has no model lines, yet the rows checked later still show granite4.1:3b as
  // installed: rewriting does not reset the installed models.
  runtime.rewrite_script("version 0.6.6\n");
  // The spaces around the tag must be trimmed by the worker, since the reply is looked up by the
  // bare tag.
  reply = reply_of(run("--install-model-json", request("  qwen3:4b-instruct ")));
  EXPECT_EQ(models_of(reply)["qwen3:4b-instruct"].get("status").as_string(), "Installed");
  EXPECT_EQ(fs::read_file(worker.progress_file()), "1\t1\tQwen3 4B Instruct is installed.");
  EXPECT_TRUE(stdfs::is_regular_file(worker.config_path().parent_path().parent_path() / ".ollama" / "id_ed25519"));

  // Select: written to the user's file, the previous model stopped.
  process::RunResult refused = run("--select-model-json", request("qwen3:1.7b"));
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, error_line("Install Qwen3 1.7B before selecting it."));
  reply = reply_of(run("--select-model-json", request("qwen3:4b-instruct")));
  EXPECT_EQ(reply.get("active_model").as_string(), "qwen3:4b-instruct");
  EXPECT_EQ(models_of(reply)["granite4.1:3b"].get("status").as_string(), "Installed");
  EXPECT_THAT(fs::read_file(worker.config_path()), HasSubstr("model = \"qwen3:4b-instruct\""));
  // A keep_alive of 0 makes Ollama unload the model at once. Exactly one such body also shows that
  // the refused selection stopped nothing.
  EXPECT_THAT(runtime.bodies("/api/generate"), ElementsAre(R"({"model": "granite4.1:3b", "keep_alive": 0})"));
  // A fresh process reads the choice back, so it was saved and not just echoed in the reply.
  EXPECT_EQ(reply_of(run("--models-json")).get("active_model").as_string(), "qwen3:4b-instruct");

  // Remove: the selected one is refused, the legacy one goes.
  refused = run("--remove-model-json", request("qwen3:4b-instruct"));
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.err, error_line("The selected model cannot be removed. Select another model first."));
  reply = reply_of(run("--remove-model-json", request("qwen2.5:3b")));
  EXPECT_THAT(statuses(reply), ElementsAre("granite4.1:3b: Installed", "qwen3:1.7b: Not installed",
                                           "qwen3:4b-instruct: Selected", "qwen3.5:4b: Unavailable",
                                           "granite4.1:8b: Unavailable"));
  // A single delete request means the refused removal never reached the runtime.
  EXPECT_THAT(runtime.bodies("/api/delete"), ElementsAre(R"({"model": "qwen2.5:3b"})"));
}

TEST_F(ModelChanges, EveryChangeWhileABatchRunsAnswers75AndChangesNothing) {
  const std::string config_before = fs::read_file(worker.config_path());
  // Another process holds the lock: this test process, for a running batch.
  ExclusiveFileLock batch = exclusive_file_lock(worker.batch_lock(), false);
  // The install names a model not yet present and the removal one that is not selected, so the
  // held lock is what refuses them.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"--install-model-json", "qwen3:4b-instruct"},
      {"--select-model-json", "granite4.1:3b"},
      {"--remove-model-json", "qwen2.5:3b"},
  };
  for (const auto& [option, tag] : changes) {
    const process::RunResult run_ = run(option, request(tag));
    // Refused requests elsewhere in these tests end with 2; a different code lets the caller tell
    // "busy" from "not allowed".
    EXPECT_EQ(run_.exit_code, 75) << option;
    EXPECT_EQ(run_.err, error_line("Talvesh is processing documents. Wait for it to finish before changing models."))
        << option;
    EXPECT_EQ(run_.out, "") << option;
  }
  // No request of these three kinds may reach the runtime, so the lock has to be tried before any
  // change begins.
  EXPECT_TRUE(runtime.bodies("/api/pull").empty());
  EXPECT_TRUE(runtime.bodies("/api/delete").empty());
  EXPECT_TRUE(runtime.bodies("/api/generate").empty());
  EXPECT_EQ(fs::read_file(worker.config_path()), config_before);
  // The list takes no lock.
  EXPECT_THAT(statuses(reply_of(run("--models-json"))), ::testing::Contains("qwen2.5:3b: Installed"));
}

}  // namespace
}  // namespace velmar
