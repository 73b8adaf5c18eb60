// The model list and model changes against the runtime stand-in on loopback,
// with configuration files, the batch lock and the runtime's home folder in a
// temporary folder.
#include "velmar/commands/model_management.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/runtime_standin.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/model_catalog.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"

namespace velmar {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RuntimeStandIn;
using testing::ScopedEnv;
using testing::TempDir;

// One model object of a reply by tag; fails the test when it is not listed.
const Table& row(const Table& reply, const std::string& tag) {
  // The returned reference points into the reply, so the reply must outlive it. A temporary reply
  // passed through state() lasts until the end of the full expression, which is long enough.
  for (const Value& model : reply.get("models").as_list()) {
    if (model.as_table().get("tag").as_string() == tag) return model.as_table();
  }
  // ADD_FAILURE does not stop the test, so an empty table is returned to keep the reference valid.
  ADD_FAILURE() << tag << " is not listed";
  static const Table NONE;
  return NONE;
}

// Keeps the order of the reply, so ElementsAre checks the order of the rows as well as their
// presence.
std::vector<std::string> tags(const Table& reply) {
  std::vector<std::string> listed;
  for (const Value& model : reply.get("models").as_list()) listed.push_back(model.as_table().get("tag").as_string());
  return listed;
}

// "status can_install can_select can_remove" of one row, for compact rows.
std::string state(const Table& reply, const std::string& tag) {
  const Table& model = row(reply, tag);
  // For an installed, unselected and compatible catalogue model the result is "Installed 0 1 1":
  // no install, but select and remove are offered.
  auto flag = [&](const char* key) { return model.get(key).as_bool() ? std::string(" 1") : std::string(" 0"); };
  return model.get("status").as_string() + flag("can_install") + flag("can_select") + flag("can_remove");
}

// The stand-in runtime as `ollama`, the user's files, the lock and the
// runtime's home in one temporary folder; the progress file is named.
class ModelManagement : public ::testing::Test {
 protected:
  ModelManagement() {
    // Only the user folder is made. The defaults file does not exist in these tests, so without a
    // user setting the selection falls back to DEFAULT_MODEL, here granite4.1:3b.
    stdfs::create_directories(dir / "user");
    setup.files = {dir / "defaults" / "config.toml", dir / "user" / "config.toml"};
    setup.batch_lock = dir / "user" / "active-batch.lock";
    setup.runtime.config.OLLAMA_EXECUTABLE = testing::runtime_standin_program().string();
    setup.runtime.platform_name = "linux";
    setup.runtime.home = dir / "home";
    // A path that does not exist, so starting the runtime cannot go through an installed
    // application.
    setup.runtime.ollama_app = (dir / "no-such-app").string();
    // The wait is far longer than the one-second serve delay used below, while the short poll
    // keeps the tests quick.
    setup.runtime.startup_timeout_seconds = 20;
    setup.runtime.startup_poll_seconds = 0.2;
    // Started servers are detached and would outlive the test, so their process ids are kept for
    // the destructor to kill.
    setup.runtime.start_serve = [this](const std::string& executable) {
      const pid_t pid = process::start_detached({executable, "serve"});
      serves_.push_back(pid);
      return pid;
    };
    env_.push_back(std::make_unique<ScopedEnv>("MARLOX_PROGRESS_FILE", (dir / "progress.txt").string()));
    env_.push_back(
        std::make_unique<ScopedEnv>("TALVESH_STANDIN_SCRIPT", (dir / "runtime-standin.script").string()));
  }
  ~ModelManagement() override {
    for (pid_t pid : serves_) ::kill(pid, SIGKILL);
    while (!env_.empty()) env_.pop_back();  // latest first, so each restores what it found
  }

  // The runtime already running with `script` (runtime_standin.h).
  RuntimeStandIn& run_runtime(const std::string& script) {
    runtime_ = std::make_unique<RuntimeStandIn>(dir.path(), script);
    point_at(runtime_->port());
    return *runtime_;
  }
  // The code reaches the runtime in two ways, so both must name the same port: OLLAMA_URL serves
  // the HTTP calls and OLLAMA_HOST the command-line tool.
  void point_at(int port) {
    setup.runtime.config.OLLAMA_URL = "http://127.0.0.1:" + std::to_string(port) + "/api/generate";
    env_.push_back(std::make_unique<ScopedEnv>("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)));
  }
  void user_config(const std::string& text) const { testing::write_bytes(setup.files.user_config, text); }
  // A missing progress file reads as empty text, so a test fails on the comparison and not on an
  // exception.
  std::string progress() const { return fs::try_read_file(dir / "progress.txt").value_or(""); }

  TempDir dir;
  ModelManagementSetup setup;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<RuntimeStandIn> runtime_;
  std::vector<pid_t> serves_;
};

// A refusal's text, or "" when the call succeeded.
template <typename Call>
std::string refusal(Call call) {
  // Catches the base class, so a busy refusal is returned as text too. Other exceptions leave the
  // helper and fail the test.
  try {
    call();
  } catch (const ModelManagementError& error) {
    return error.what();
  }
  return "";
}

// --- The list -----------------------------------------------------------------------------

TEST_F(ModelManagement, WithoutTheRuntimeEveryModelIsUnavailableAndNothingCanChange) {
  setup.runtime.config.OLLAMA_EXECUTABLE = (dir / "nowhere" / "ollama").string();
  const Table reply = models_payload(setup);
  EXPECT_EQ(reply.get("runtime_ready").as_bool(), false);
  EXPECT_EQ(reply.get("runtime_error").as_string(), "The bundled local AI runtime is unavailable.");
  EXPECT_EQ(reply.get("runtime_version").as_string(), "");
  EXPECT_EQ(reply.get("active_model").as_string(), DEFAULT_MODEL);
  EXPECT_THAT(tags(reply),
              ElementsAre("granite4.1:3b", "qwen3:1.7b", "qwen3:4b-instruct", "qwen3.5:4b", "granite4.1:8b"));
  // The selected row keeps its place in the list and has its own wording; with no runtime even the
  // selected model offers no action.
  EXPECT_EQ(state(reply, "granite4.1:3b"), "Selected · unavailable 0 0 0");
  for (const std::string tag : {"qwen3:1.7b", "qwen3:4b-instruct", "qwen3.5:4b", "granite4.1:8b"}) {
    EXPECT_EQ(state(reply, tag), "Unavailable 0 0 0") << tag;
    EXPECT_EQ(row(reply, tag).get("compatibility_reason").as_string(),
              "Start the local AI runtime to manage this model.");
  }
  // The changes report the readiness error itself, not the compatibility reason shown in the rows.
  // qwen3:1.7b is not the selected model, so its removal gets as far as the readiness check.
  EXPECT_EQ(refusal([&] { install_model("qwen3:1.7b", setup); }), "The bundled local AI runtime is unavailable.");
  EXPECT_EQ(refusal([&] { select_model("qwen3:1.7b", setup); }), "The bundled local AI runtime is unavailable.");
  EXPECT_EQ(refusal([&] { remove_model("qwen3:1.7b", setup); }), "The bundled local AI runtime is unavailable.");
}

TEST_F(ModelManagement, ARuntimeThatIsNotRunningIsStartedForTheList) {
  // Nothing listens on this port, so the first `list` fails and the code has to start the server
  // through start_serve.
  point_at(testing::unused_loopback_port());
  // The script is written by hand because the server is started by the code under test. The delay
  // of 1 means a single immediate check after the start would find no answer, so the polling is
  // exercised.
  testing::write_bytes(dir / "runtime-standin.script", "model granite4.1:3b\nversion 0.30.8\nserve-delay 1\n");
  const Table reply = models_payload(setup);
  EXPECT_EQ(reply.get("runtime_ready").as_bool(), true) << reply.get("runtime_error").text_form();
  EXPECT_EQ(reply.get("runtime_version").as_string(), "0.30.8");
  EXPECT_EQ(state(reply, "granite4.1:3b"), "Selected 0 0 0");
}

TEST_F(ModelManagement, TheRuntimesVersionDecidesCompatibility) {
  struct Case {
    const char* name;
    std::string script;
    std::string version;
    std::string granite_8b_reason;
  };
  // As text "0.30.10" sorts before "0.30.8", since 1 comes before 8; as numbers 10 is above 8, so
  // the row must be compatible. The leading v and the suffix stay in the reported version. The
  // last two cases give no usable version, which blocks installation.
  const Case cases[] = {
      {"old runtime", "version 0.6.6\n", "0.6.6",
       "Requires local AI runtime 0.30.8 or newer; this device has 0.6.6."},
      {"numeric comparison", "version  v0.30.10-rc1 \n", "v0.30.10-rc1", ""},
      {"version unreadable", "reply /api/version 500 {}\n", "",
       "Talvesh could not verify the local AI runtime version."},
      {"version not JSON", "reply /api/version 200 0.30.8\n", "",
       "Talvesh could not verify the local AI runtime version."},
  };
  RuntimeStandIn& runtime = run_runtime("");
  for (const Case& c : cases) {
    runtime.rewrite_script(c.script);
    const Table reply = models_payload(setup);
    // Readiness depends on `list` and not on the version request, so it stays true when the
    // version cannot be read.
    EXPECT_EQ(reply.get("runtime_ready").as_bool(), true) << c.name;
    EXPECT_EQ(reply.get("runtime_error").as_string(), "") << c.name;
    EXPECT_EQ(reply.get("runtime_version").as_string(), c.version) << c.name;
    const Table& granite = row(reply, "granite4.1:8b");
    EXPECT_EQ(granite.get("compatibility_reason").as_string(), c.granite_8b_reason) << c.name;
    EXPECT_EQ(granite.get("compatible").as_bool(), c.granite_8b_reason.empty()) << c.name;
    // One reason drives both outcomes: an empty one means the model can be installed, any other
    // makes the row unavailable with no action.
    EXPECT_EQ(state(reply, "granite4.1:8b"), c.granite_8b_reason.empty() ? "Not installed 1 0 0" : "Unavailable 0 0 0")
        << c.name;
  }
  runtime.rewrite_script("version 0.6.6\n");
  EXPECT_EQ(refusal([&] { install_model("granite4.1:8b", setup); }),
            "Requires local AI runtime 0.30.8 or newer; this device has 0.6.6.");
  // The refusal must come before the download, so the runtime has received no pull request.
  EXPECT_TRUE(runtime.bodies("/api/pull").empty());
}

TEST_F(ModelManagement, InstalledSelectedAndLegacyRows) {
  struct Case {
    const char* name;
    std::string config;
    std::string active;
  };
  // The first case has blanks around a valid tag, which are trimmed. The others each fail a
  // different check in active_model: unknown tag, tag that is not selectable, and section of the
  // wrong type.
  const Case cases[] = {
      {"configured", "[ollama]\nmodel = \" qwen3:4b-instruct \"\n", "qwen3:4b-instruct"},
      {"outside the catalogue", "[ollama]\nmodel = \"llama3:70b\"\n", DEFAULT_MODEL},
      {"a legacy tag", "[ollama]\nmodel = \"qwen2.5:7b\"\n", DEFAULT_MODEL},
      {"section not a table", "ollama = \"qwen3:4b-instruct\"\n", DEFAULT_MODEL},
  };
  // other:1b is installed but not in the catalogue, so it must not appear. qwen2.5:3b is a legacy
  // row that shows because it is installed.
  run_runtime("version 0.30.8\nmodel qwen3:4b-instruct\nmodel qwen2.5:3b\nmodel other:1b\n");
  for (const Case& c : cases) {
    user_config(c.config);
    EXPECT_EQ(active_model(setup.files), c.active) << c.name;
    const Table reply = models_payload(setup);
    EXPECT_EQ(reply.get("active_model").as_string(), c.active) << c.name;
    // qwen2.5:7b stays out even when the file names it: it is not installed, and the selection has
    // already fallen back to DEFAULT_MODEL.
    EXPECT_THAT(tags(reply), ElementsAre("granite4.1:3b", "qwen3:1.7b", "qwen3:4b-instruct", "qwen3.5:4b",
                                         "granite4.1:8b", "qwen2.5:3b"))
        << c.name << ": legacy rows only when installed";
    // A legacy model that is installed can only be removed.
    EXPECT_EQ(state(reply, "qwen2.5:3b"), "Installed 0 0 1") << c.name;
  }
  user_config("[ollama]\nmodel = \"qwen3:4b-instruct\"\n");
  Table reply = models_payload(setup);
  EXPECT_EQ(state(reply, "qwen3:4b-instruct"), "Selected 0 0 0");
  EXPECT_EQ(state(reply, "granite4.1:3b"), "Not installed 1 0 0");
  // The given tag takes the place of the one in the user's file, which still names
  // qwen3:4b-instruct. That row therefore changes from selected to installed and can now be
  // selected or removed.
  reply = models_payload(setup, std::string("granite4.1:3b"));
  // The model in use that is missing can be installed again.
  EXPECT_EQ(state(reply, "granite4.1:3b"), "Selected · not installed 1 0 0");
  EXPECT_EQ(state(reply, "qwen3:4b-instruct"), "Installed 0 1 1");

  const Table& granite = row(reply, "granite4.1:3b");
  // Comparing the whole object as sorted JSON pins the field names and value types that readers of
  // the reply depend on. The size label counts in decimal units: 2100000000 bytes give "2.1 GB".
  EXPECT_EQ(json::dump(Value(granite), json::SORTED_RAW),
            R"({"approximate_size_bytes": 2100000000, "approximate_size_label": "2.1 GB", "can_install": true, )"
            R"("can_remove": false, "can_select": false, "compatibility_reason": "", "compatible": true, )"
            R"("description": "Fast, reliable extraction and the recommended Talvesh model.", "installed": false, )"
            R"("legacy_cleanup": false, "minimum_runtime_version": "0.5.7", "name": "Granite 4.1 3B", )"
            R"("recommended": true, "selectable": true, "selected": true, "status": "Selected · not installed", )"
            R"("tag": "granite4.1:3b"})");
  EXPECT_EQ(reply.get("schema_version").as_int(), 1);
  EXPECT_EQ(reply.get("size_warning").as_string(), MODEL_SIZE_WARNING);
}

// --- Install ---------------------------------------------------------------------------------

TEST_F(ModelManagement, InstallDownloadsWithProgressAndMakesTheIdentityKeyFirst) {
  RuntimeStandIn& runtime = run_runtime("version 0.30.8\nmodel granite4.1:3b\n");
  // The blanks around the tag are deliberate: the pull request below must carry the catalogue's
  // own tag without them.
  const Table reply = install_model(" qwen3:4b-instruct ", setup);
  EXPECT_EQ(state(reply, "qwen3:4b-instruct"), "Installed 0 1 1");
  EXPECT_EQ(state(reply, "granite4.1:3b"), "Selected 0 0 0");
  EXPECT_THAT(runtime.bodies("/api/pull"), ElementsAre(R"({"model": "qwen3:4b-instruct", "stream": true})"));
  // The finished line is the whole content of the progress file, so it has replaced the earlier
  // download lines.
  EXPECT_EQ(progress(), "1\t1\tQwen3 4B Instruct is installed.");
  // The key is looked for under the home folder given in the setup, not under the real user's
  // home.
  EXPECT_TRUE(stdfs::is_regular_file(dir / "home" / ".ollama" / "id_ed25519"));

  // Installed already: answered at once, no second download.
  EXPECT_EQ(state(install_model("qwen3:4b-instruct", setup), "qwen3:4b-instruct"), "Installed 0 1 1");
  EXPECT_EQ(runtime.bodies("/api/pull").size(), 1u);
}

TEST_F(ModelManagement, AFailedDownloadLeavesItsLastByteCountsAndNamesTheError) {
  // The first pull line reports 1048576 of 2097152 bytes, which is 50% and is shown as 1 MB of 2
  // MB. The error line then ends the download.
  RuntimeStandIn& runtime =
      run_runtime("version 0.30.8\n"
                  R"(pull {"status": "pulling 6a07", "total": 2097152, "completed": 1048576})" "\n"
                  R"(pull {"error": "no space left on device"})" "\n");
  EXPECT_EQ(refusal([&] { install_model("qwen3:1.7b", setup); }),
            "Could not download Ollama model qwen3:1.7b: no space left on device");
  // install_model throws before it writes the finished line, so the last download progress
  // remains.
  EXPECT_EQ(progress(), "1048576\t2097152\tDownloading local AI model qwen3:1.7b — 50% (1 MB of 2 MB)");
  EXPECT_EQ(state(models_payload(setup), "qwen3:1.7b"), "Not installed 1 0 0");

  runtime.rewrite_script("version 0.30.8\npull-drop\n");
  // Only the beginning is compared, because the text after it depends on how the broken connection
  // is reported.
  EXPECT_THAT(refusal([&] { install_model("qwen3:1.7b", setup); }),
              HasSubstr("Could not download Ollama model qwen3:1.7b: "));
}

TEST_F(ModelManagement, RefusalsNameTheirReason) {
  RuntimeStandIn& runtime = run_runtime("version 0.30.8\nmodel granite4.1:3b\nmodel qwen2.5:3b\n");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string error;
  };
  // No user file is written, so granite4.1:3b is selected by default and is the one whose removal
  // is refused. The letter-case row shows that tags are matched exactly apart from surrounding
  // blanks.
  const Case cases[] = {
      {"install a legacy model", [&] { install_model("qwen2.5:3b", setup); },
       "That model is not available for installation."},
      {"install outside the catalogue", [&] { install_model("llama3:70b", setup); },
       "That model is not available for installation."},
      {"install in other letter case", [&] { install_model("QWEN3:1.7B", setup); },
       "That model is not available for installation."},
      {"select a legacy model", [&] { select_model("qwen2.5:3b", setup); },
       "That model is not available for installation."},
      {"select one not installed", [&] { select_model("qwen3:4b-instruct", setup); },
       "Install Qwen3 4B Instruct before selecting it."},
      {"remove outside the catalogue", [&] { remove_model("other:1b", setup); },
       "Talvesh cannot remove an unmanaged model."},
      {"remove the selected model", [&] { remove_model("granite4.1:3b", setup); },
       "The selected model cannot be removed. Select another model first."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.call), c.error) << c.name;
  // A refused selection must stop before the write, so the user's file has not even been created.
  EXPECT_FALSE(stdfs::exists(setup.files.user_config));
  EXPECT_TRUE(runtime.bodies("/api/pull").empty());
  EXPECT_TRUE(runtime.bodies("/api/delete").empty());
}

// --- Select ----------------------------------------------------------------------------------

TEST_F(ModelManagement, SelectWritesTheUsersFileAndStopsThePreviousModel) {
  RuntimeStandIn& runtime = run_runtime("version 0.30.8\nmodel granite4.1:3b\nmodel qwen3:1.7b\n");
  // The section has no model key, so the previous selection is DEFAULT_MODEL. The other keys are
  // there to show that the write keeps them.
  user_config("[output]\ninclude_sender = true\n\n[ollama]\ntimeout_seconds = 40\n");
  const Table reply = select_model("qwen3:1.7b", setup);
  EXPECT_EQ(reply.get("active_model").as_string(), "qwen3:1.7b");
  EXPECT_EQ(state(reply, "qwen3:1.7b"), "Selected 0 0 0");
  EXPECT_EQ(state(reply, "granite4.1:3b"), "Installed 0 1 1");
  const Table user = load_config(setup.files.user_config);
  EXPECT_EQ(json::dump(Value(user), json::SORTED_RAW),
            R"({"ollama": {"model": "qwen3:1.7b", "timeout_seconds": 40}, "output": {"include_sender": true}})");
  EXPECT_THAT(runtime.bodies("/api/generate"), ElementsAre(R"({"model": "granite4.1:3b", "keep_alive": 0})"));

  // Selecting the model in use again stops nothing.
  select_model("qwen3:1.7b", setup);
  // The count stays at one because the previous tag now equals the chosen one and the stop is
  // skipped.
  EXPECT_EQ(runtime.bodies("/api/generate").size(), 1u);
}

TEST_F(ModelManagement, AUsersFileThatCannotBeParsedIsNotReplaced) {
  run_runtime("version 0.30.8\nmodel granite4.1:3b\nmodel qwen3:1.7b\n");
  user_config("[ollama\nmodel = ");
  // Reading the file throws before write_user_config is reached, so the user's text survives for
  // them to correct.
  EXPECT_THROW(select_model("qwen3:1.7b", setup), ConfigFileUnreadable);
  EXPECT_EQ(fs::read_file(setup.files.user_config), "[ollama\nmodel = ");
}

// --- Remove ----------------------------------------------------------------------------------

TEST_F(ModelManagement, RemoveUnloadsThenDeletes) {
  // The old version 0.6.6 does not matter here, since removal asks only that the runtime is ready.
  RuntimeStandIn& runtime = run_runtime("version 0.6.6\nmodel granite4.1:3b\nmodel qwen2.5:3b\n");
  const Table reply = remove_model("qwen2.5:3b", setup);
  EXPECT_THAT(tags(reply), ::testing::Not(::testing::Contains("qwen2.5:3b")));
  EXPECT_THAT(runtime.bodies("/api/generate"), ElementsAre(R"({"model": "qwen2.5:3b", "keep_alive": 0})"));
  EXPECT_THAT(runtime.bodies("/api/delete"), ElementsAre(R"({"model": "qwen2.5:3b"})"));

  // Not installed (any more): the list, and no further request.
  remove_model("qwen2.5:3b", setup);
  // The second call finds the tag no longer listed and returns before it unloads or deletes.
  EXPECT_EQ(runtime.bodies("/api/delete").size(), 1u);
}

TEST_F(ModelManagement, AFailedRemovalNamesTheModelAndTheError) {
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  // The scripted replies cover three paths: a refused delete, a refused unload that is passed over
  // so that the delete's own status is reported, and a delete that answers 200 while the model
  // stays listed. The last is caught only by the check after the delete.
  const Case cases[] = {
      {"delete refused", "reply /api/delete 500 busy\n", "Could not remove Qwen3 1.7B: HTTP 500"},
      // The unload's answer is not examined.
      {"unload refused, delete refused", "reply /api/generate 404 {}\nreply /api/delete 404 {}\n",
       "Could not remove Qwen3 1.7B: HTTP 404"},
      {"delete answers but keeps it", "reply /api/delete 200 {}\n", "Qwen3 1.7B could not be removed."},
  };
  for (const Case& c : cases) {
    run_runtime("version 0.30.8\nmodel granite4.1:3b\nmodel qwen3:1.7b\n" + c.script);
    EXPECT_THAT(refusal([&] { remove_model("qwen3:1.7b", setup); }), HasSubstr(c.error)) << c.name;
    // After each failure the list must still offer the model for removal, so the user can try
    // again.
    EXPECT_EQ(state(models_payload(setup), "qwen3:1.7b"), "Installed 0 1 1") << c.name;
  }
}

}  // namespace
}  // namespace velmar
