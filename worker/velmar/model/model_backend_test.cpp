#include "velmar/model/model_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "testing/fixtures.h"
#include "testing/runtime_standin.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"

namespace velmar::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RuntimeStandIn;

namespace stdfs = std::filesystem;

class ModelBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders, which matters because TearDown deletes the whole tree.
    folder = stdfs::temp_directory_path() / ("model-backend-" + fs::random_hex(8));
    stdfs::create_directories(folder);
    // The back end outlives a test object, so a choice left by an earlier test would send this
    // one's requests to the wrong endpoint. TearDown resets it again for whatever runs next in the
    // process.
    set_model_backend(ModelBackend::ollama);
  }
  void TearDown() override {
    set_model_backend(ModelBackend::ollama);
    stdfs::remove_all(folder);
  }
  WorkerSettings settings_for(const RuntimeStandIn& runtime, const std::string& model) {
    WorkerSettings settings;
    settings.OLLAMA_MODEL = model;
    settings.OLLAMA_URL = runtime.url("/api/generate");
    return settings;
  }
  stdfs::path folder;
};

TEST_F(ModelBackendTest, GenerateSendsTheExactBodyAndReturnsTheTrimmedAnswer) {
  // The blanks and the tab around the scripted answer are deliberate input: the call has to strip
  // them, so the expected answer begins at the brace.
  RuntimeStandIn runtime(folder, "model granite4.1:3b\nmodel qwen3:1.7b\nresponse Invoice =>  \t {\"person_subject\": \"Sam\"}  \n");
  struct Case {
    const char* model;
    std::string expected_body;
  };
  const Case cases[] = {
      {"granite4.1:3b",
       "{\"model\": \"granite4.1:3b\", \"prompt\": \"Invoice f\\u00fcr \\\"Sam\\\"\\n\", \"format\": \"json\", "
       "\"stream\": false, \"options\": {\"temperature\": 0, \"num_predict\": 140}}"},
      {"qwen3:1.7b",  // its catalogue entry switches thinking off
       "{\"model\": \"qwen3:1.7b\", \"prompt\": \"Invoice f\\u00fcr \\\"Sam\\\"\\n\", \"format\": \"json\", "
       "\"stream\": false, \"options\": {\"temperature\": 0, \"num_predict\": 140}, \"think\": false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::string answer =
        generate_with_local_model("Invoice f\u00fcr \"Sam\"\n", 140, settings_for(runtime, c.model));
    EXPECT_EQ(answer, "{\"person_subject\": \"Sam\"}");
    EXPECT_EQ(runtime.bodies("/api/generate").back(), c.expected_body);
  }
}

TEST_F(ModelBackendTest, TheTimeOutIsTheModelsAndAFailedCallRaisesItsText) {
  RuntimeStandIn runtime(folder, "model granite4.1:3b\nmodel granite4.1:8b\n");
  std::vector<double> timeouts;
  // Records the time-out the call asks for, then waits only half a second.
  PostJson quick = [&](const std::string& url, const std::string& body, double timeout) {
    timeouts.push_back(timeout);
    return default_post(url, body, 0.5);
  };
  // The larger of the setting and the model's own minimum is expected: 5 becomes 15 for the 3b
  // model and 60 for the 8b model, while 90 exceeds 60 and is used as it is.
  WorkerSettings settings = settings_for(runtime, "granite4.1:3b");
  settings.OLLAMA_TIMEOUT_SECONDS = 5;
  generate_with_local_model("x", 140, settings, quick);
  settings.OLLAMA_MODEL = "granite4.1:8b";
  generate_with_local_model("x", 140, settings, quick);
  settings.OLLAMA_TIMEOUT_SECONDS = 90;
  generate_with_local_model("x", 140, settings, quick);
  EXPECT_THAT(timeouts, ElementsAre(15.0, 60.0, 90.0));

  struct Case {
    const char* name;
    std::string script;
    std::string model;
    std::string error;
  };
  // Each script line is appended to one that installs granite4.1:3b. The first case adds nothing
  // and asks for a different model, which is what yields the 404.
  const std::vector<Case> cases = {
      {"model not installed", "", "qwen3:1.7b", "HTTP 404: model 'qwen3:1.7b' not found"},
      {"server error", "reply /api/generate 500 {\"error\": \"llama runner process has terminated\"}",
       "granite4.1:3b", "HTTP 500: llama runner process has terminated"},
      {"slow past the time-out", "delay /api/generate 2", "granite4.1:3b", "timed out after 0.5 s"},
      {"not JSON", "reply /api/generate 200 <html>busy</html>", "granite4.1:3b",
       "the model reply is not JSON"},
  };
  // The cases may raise different exception types, so the catch takes std::exception and compares
  // the text. ADD_FAILURE records the missing error without leaving the test, and the remaining
  // cases still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.rewrite_script("model granite4.1:3b\n" + c.script + "\n");
    try {
      generate_with_local_model("x", 140, settings_for(runtime, c.model), quick);
      ADD_FAILURE() << "no error raised";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error));
    }
  }

  // Valid JSON without a response field is not an error: the answer is then the empty string,
  // which callers have to expect.
  runtime.rewrite_script("model granite4.1:3b\nreply /api/generate 200 {\"done\": true}\n");
  EXPECT_EQ(generate_with_local_model("x", 140, settings_for(runtime, "granite4.1:3b")), "");

  // Nothing listens on an unused loopback port, so the connection is refused at once. The inner
  // handler checks the message and rethrows, because EXPECT_THROW has to see the exception to
  // check its type.
  WorkerSettings down = settings_for(runtime, "granite4.1:3b");
  down.OLLAMA_URL = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/api/generate";
  EXPECT_THROW(
      {
        try {
          generate_with_local_model("x", 140, down);
        } catch (const http::Error& error) {
          EXPECT_THAT(error.what(), HasSubstr("connection refused"));
          throw;
        }
      },
      http::Error);
}

// A model store with one manifest and its weights file.
stdfs::path make_store(const stdfs::path& folder, const std::string& manifest_relative, const std::string& digest_hex,
                       bool with_blob = true) {
  // The license layer comes first and its blob is not written, so a lookup that took the first
  // layer instead of the one with the model media type would fail. The stream objects are
  // temporaries, closed at the end of their statement, so the files are complete when the store is
  // returned.
  stdfs::path store = folder / "models";
  stdfs::path manifest = store / "manifests" / manifest_relative;
  stdfs::create_directories(manifest.parent_path());
  std::ofstream(manifest) << "{\"layers\": [{\"mediaType\": \"application/vnd.ollama.image.license\", \"digest\": "
                             "\"sha256:"
                          << std::string(64, 'a')
                          << "\"}, {\"mediaType\": \"application/vnd.ollama.image.model\", \"digest\": \"sha256:"
                          << digest_hex << "\"}]}";
  stdfs::create_directories(store / "blobs");
  if (with_blob) std::ofstream(store / "blobs" / ("sha256-" + digest_hex)) << "weights";
  return store;
}

TEST_F(ModelBackendTest, ModelWeightsAreFoundInTheRuntimesStore) {
  struct PathCase {
    const char* tag;
    const char* manifest;
  };
  // A missing registry, namespace or tag is filled in with registry.ollama.ai, library and latest.
  // In the last row the colon belongs to the host's port, not to a tag, so the tag still becomes
  // latest.
  const PathCase paths[] = {
      {"granite4.1:3b", "registry.ollama.ai/library/granite4.1/3b"},
      {"library/granite4.1:3b", "registry.ollama.ai/library/granite4.1/3b"},
      {"granite4.1", "registry.ollama.ai/library/granite4.1/latest"},
      {"example.org/team/model:q4", "example.org/team/model/q4"},
      {"host:5000/team/model", "host:5000/team/model/latest"},
  };
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(ollama_manifest_path(c.tag), stdfs::path(c.manifest));
  }

  // The manifest writes the digest as sha256: and the blob's file name as sha256-, so the lookup
  // has to swap the separator. The 8b tag has no manifest in this store and gives no path.
  const std::string hex(64, 'b');
  stdfs::path store = make_store(folder / "good", "registry.ollama.ai/library/granite4.1/3b", hex);
  EXPECT_EQ(resolve_ollama_model_blob("granite4.1:3b", store), store / "blobs" / ("sha256-" + hex));
  EXPECT_EQ(resolve_ollama_model_blob("granite4.1:8b", store), std::nullopt);

  // A digest that is not 64 hexadecimal digits never becomes a path.
  stdfs::path escaping = make_store(folder / "bad", "registry.ollama.ai/library/granite4.1/3b", "../../../outside");
  std::ofstream(folder / "bad" / "outside") << "not weights";
  EXPECT_EQ(resolve_ollama_model_blob("granite4.1:3b", escaping), std::nullopt);
  // The manifest is readable here but its weights file was not written. The lookup therefore has
  // to check that the blob exists before it returns a path.
  stdfs::path missing = make_store(folder / "missing", "registry.ollama.ai/library/granite4.1/3b", hex, false);
  EXPECT_EQ(resolve_ollama_model_blob("granite4.1:3b", missing), std::nullopt);
}

TEST_F(ModelBackendTest, TheRunnerLogLivesInThePlatformsLogFolder) {
  // The platform name is an argument, so both layouts can be checked on one host. A relative
  // XDG_STATE_HOME is ignored in favour of ~/.local/state, and an absolute one replaces that
  // folder.
  const stdfs::path home = fs::home_dir();
  EXPECT_EQ(llama_runner_log_path("darwin"), home / "Library/Logs/Talvesh/intel-metal.log");
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  EXPECT_EQ(llama_runner_log_path("linux"), home / ".local/state/talvesh/intel-metal.log");
  ::setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(llama_runner_log_path("linux"), stdfs::path("/var/tmp/state/talvesh/intel-metal.log"));
  ::unsetenv("XDG_STATE_HOME");
}

// Adds what the Intel Metal path needs to the base fixture: a store holding granite4.1:3b, a
// running runtime, and settings for a llama-server that is not started yet. Tests either start one
// with start_llama or leave that to prefer_intel_metal_backend.
class LlamaServerTest : public ModelBackendTest {
 protected:
  void SetUp() override {
    ModelBackendTest::SetUp();
    store = make_store(folder, "registry.ollama.ai/library/granite4.1/3b", std::string(64, 'c'));
    runtime.emplace(folder / "runtime", "model granite4.1:3b\nresponse Invoice => {\"source\": \"runtime\"}\n");
    llama_port = testing::unused_loopback_port();
    settings = settings_for(*runtime, "granite4.1:3b");
    settings.LLAMA_SERVER_URL = "http://127.0.0.1:" + std::to_string(llama_port) + "/v1/chat/completions";
    settings.LLAMA_SERVER_EXECUTABLE = testing::runtime_standin_program().string();
    // The llama-server started below reads the same script.
    ::setenv("TALVESH_STANDIN_SCRIPT", (folder / "runtime" / "runtime-standin.script").c_str(), 1);
    // Forced on so that the tests take the Intel Mac path whatever machine they run on.
    options.intel_mac = true;
    options.models_dir = store;
    options.log_path = folder / "logs" / "intel-metal.log";
    options.startup_timeout_seconds = 20;
  }
  void TearDown() override {
    // The guard matters: started is -1 until start_llama runs, and kill with -1 would signal every
    // process this user may signal.
    if (started > 0) ::kill(started, SIGKILL);
    ::unsetenv("TALVESH_STANDIN_SCRIPT");
    ModelBackendTest::TearDown();
  }
  // A llama-server already running with the given model id loaded.
  void start_llama(const std::string& alias) {
    started = process::start_detached({settings.LLAMA_SERVER_EXECUTABLE, "--model", "/x", "--alias", alias, "--port",
                                       std::to_string(llama_port)},
                                      runtime->environment());
    // Polls for up to 200 rounds of 25 ms, about five seconds plus the probes themselves. It gives
    // up silently, so a server that did not come up shows as a failure in the test's own
    // expectations.
    for (int i = 0; i < 200 && !llama_server_is_ready(settings); ++i) ::usleep(25000);
  }
  stdfs::path store;
  std::optional<RuntimeStandIn> runtime;
  int llama_port = 0;
  pid_t started = -1;
  WorkerSettings settings;
  IntelMetalOptions options;
};

TEST_F(LlamaServerTest, ChosenWhenItServesTheModelAndAskedThroughItsChatEndpoint) {
  ::testing::internal::CaptureStdout();
  start_llama("granite4.1:3b");
  EXPECT_TRUE(prefer_intel_metal_backend(settings, options));
  EXPECT_EQ(current_model_backend(), ModelBackend::intel_metal);
  EXPECT_STREQ(std::getenv(BACKEND_ENV), "intel-metal");

  // The server is already running, so the new answer shows that the script is read again after a
  // rewrite. The blanks around it have to be trimmed, just as on the generate path.
  runtime->rewrite_script("model granite4.1:3b\nresponse Invoice =>  {\"source\": \"chat\"} \n");
  EXPECT_EQ(generate_with_local_model("Invoice", 140, settings), "{\"source\": \"chat\"}");
  EXPECT_THAT(runtime->bodies("/v1/chat/completions"),
              ElementsAre("{\"messages\": [{\"role\": \"user\", \"content\": \"Invoice\"}], \"max_tokens\": 140, "
                          "\"temperature\": 0, \"response_format\": {\"type\": \"json_object\", \"schema\": "
                          "{\"type\": \"object\"}}}"));
  // The chat endpoint must replace the runtime's endpoint, not be asked in addition to it.
  EXPECT_TRUE(runtime->bodies("/api/generate").empty());
  ::testing::internal::GetCapturedStdout();
}

TEST_F(LlamaServerTest, AnotherModelLoadedIsNeitherUsedNorStopped) {
  ::testing::internal::CaptureStdout();
  start_llama("qwen3:4b-instruct");
  EXPECT_FALSE(prefer_intel_metal_backend(settings, options));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Intel Metal backend has another model loaded; using Ollama.\n");
  EXPECT_EQ(current_model_backend(), ModelBackend::ollama);
  // The server belongs to someone else as far as the worker knows, so it has to be still answering
  // after it was turned down.
  EXPECT_TRUE(llama_server_is_ready(settings));
}

TEST_F(LlamaServerTest, StartedWhenAbsentAndGivenUpWhenItExits) {
  ::testing::internal::CaptureStdout();
  // No llama-server runs yet, so success here means the call launched the configured executable
  // and waited until it was ready. The log's folder did not exist either and has to be created for
  // the owner alone.
  EXPECT_TRUE(prefer_intel_metal_backend(settings, options));
  EXPECT_EQ(current_model_backend(), ModelBackend::intel_metal);
  EXPECT_THAT(fs::read_file(options.log_path), ::testing::IsEmpty());
  EXPECT_EQ(stdfs::status(options.log_path.parent_path()).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  ::testing::internal::GetCapturedStdout();

  // A fresh port is needed because the server from the first half may still answer on the old one.
  // /bin/false exits immediately, so the expected message is the one for an early exit, not for
  // the 20 second time-out.
  settings.LLAMA_SERVER_URL = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/v1/chat/completions";
  settings.LLAMA_SERVER_EXECUTABLE = "/bin/false";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(prefer_intel_metal_backend(settings, options));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Intel Metal backend exited during startup; using Ollama CPU fallback.\n");
  // The first half left intel_metal chosen, so this also shows that a failed attempt puts the
  // choice back to ollama.
  EXPECT_EQ(current_model_backend(), ModelBackend::ollama);

  // Not an Intel Mac, or a model the chat path does not support: never tried.
  settings.LLAMA_SERVER_EXECUTABLE = testing::runtime_standin_program().string();
  // The executable works again, so the flag alone has to prevent the start. The next check
  // restores the flag and changes the model instead.
  options.intel_mac = false;
  EXPECT_FALSE(prefer_intel_metal_backend(settings, options));
  options.intel_mac = true;
  settings.OLLAMA_MODEL = "qwen3:4b-instruct";
  EXPECT_FALSE(prefer_intel_metal_backend(settings, options));
  // Without arguments the host itself is examined, so this line expects the tests to run on
  // something other than an Intel Mac.
  EXPECT_FALSE(is_intel_macos());
  EXPECT_TRUE(is_intel_macos("darwin", "x86_64"));
  EXPECT_FALSE(is_intel_macos("darwin", "arm64"));
}

TEST_F(LlamaServerTest, AFailedChatCallFallsBackForThisAndEveryLaterCall) {
  start_llama("granite4.1:3b");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(prefer_intel_metal_backend(settings, options));
  // The reply has status 200 but an empty choices list, so the failure comes from reading the
  // answer and not from the transport.
  runtime->rewrite_script(
      "model granite4.1:3b\nreply /v1/chat/completions 200 {\"choices\": []}\nresponse Invoice => {\"source\": "
      "\"runtime\"}\n");
  EXPECT_EQ(generate_with_local_model("Invoice", 140, settings), "{\"source\": \"runtime\"}");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Intel Metal model call failed; using Ollama: the chat reply has no choices\n");
  EXPECT_EQ(current_model_backend(), ModelBackend::ollama);
  EXPECT_STREQ(std::getenv(BACKEND_ENV), "ollama");
  EXPECT_EQ(generate_with_local_model("Invoice", 140, settings), "{\"source\": \"runtime\"}");
  // The first call asked the chat endpoint once and then repeated the prompt at the runtime; the
  // second went straight to the runtime. That makes one chat request and two generate requests.
  EXPECT_EQ(runtime->bodies("/v1/chat/completions").size(), 1u);
  EXPECT_EQ(runtime->bodies("/api/generate").size(), 2u);
}

TEST_F(ModelBackendTest, TheCommandLineToolAndTheHttpInterfaceAgree) {
  RuntimeStandIn runtime(folder, "model granite4.1:3b\nversion 0.5.1\n");
  const std::string tool = testing::runtime_standin_program().string();
  auto env = runtime.environment();
  // The query string is there on purpose: the other endpoints have to be derived from this address
  // with both its path and its query replaced.
  const std::string url = runtime.url("/api/generate?x=1");

  process::RunResult listed = runtime_list(tool, env);
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(models_in_listing(listed.out), std::set<std::string>{"granite4.1:3b"});
  EXPECT_EQ(runtime_version(url), "0.5.1");

  EXPECT_EQ(runtime_pull(tool, "qwen3:1.7b", env).exit_code, 0);
  EXPECT_EQ(models_in_listing(runtime_list(tool, env).out),
            (std::set<std::string>{"granite4.1:3b", "qwen3:1.7b"}));

  generate_with_local_model("x", 140, settings_for(runtime, "qwen3:1.7b"));
  unload_runtime_model(url, "qwen3:1.7b");
  EXPECT_EQ(runtime_stop(tool, "granite4.1:3b", std::nullopt, env).exit_code, 0);
  // Looks anywhere in the list instead of at the last body, because the tool's stop command ran
  // after the unload.
  EXPECT_THAT(runtime.bodies("/api/generate"),
              ::testing::Contains("{\"model\": \"qwen3:1.7b\", \"keep_alive\": 0}"));

  // Deleted over HTTP first, so the tool's own removal of the same model has to fail with exit
  // code 1. This shows that both routes act on one list.
  delete_runtime_model(url, "qwen3:1.7b");
  EXPECT_EQ(runtime.bodies("/api/delete").back(), "{\"model\": \"qwen3:1.7b\"}");
  process::RunResult removed = runtime_remove(tool, "qwen3:1.7b", env);
  EXPECT_EQ(removed.exit_code, 1);
  EXPECT_THAT(removed.err, HasSubstr("not found"));
  EXPECT_EQ(runtime_remove(tool, "granite4.1:3b", env).exit_code, 0);
  EXPECT_EQ(models_in_listing(runtime_list(tool, env).out), std::set<std::string>{});

  // A runtime that is not running: the listing fails.
  auto down = env;
  // Two failures are kept apart: a tool that runs but cannot reach its server returns a non-zero
  // exit code, while a program that cannot be started raises StartError.
  down["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  EXPECT_NE(runtime_list(tool, down).exit_code, 0);
  EXPECT_THROW(runtime_list("/nonexistent/ollama"), process::StartError);
}

TEST_F(ModelBackendTest, TheDownloadStreamReportsProgressAndEndsOnErrors) {
  RuntimeStandIn runtime(folder, "");
  const std::string url = runtime.url("/api/generate");
  std::vector<std::string> seen;
  // Flattens an event to one string. A field that the event lacks prints as None, so the
  // status-only events read None/None.
  auto record = [&](const Table& event) {
    seen.push_back(event.get("status").string_or("") + " " + event.get("completed").text_form() + "/" +
                   event.get("total").text_form());
  };
  pull_runtime_model(url, "granite4.1:3b", record);
  EXPECT_THAT(seen, ElementsAre("pulling manifest None/None", "pulling 6a0746a1ec1a 500/2000",
                                "pulling 6a0746a1ec1a 2000/2000", "success None/None"));
  EXPECT_EQ(runtime.bodies("/api/pull").back(), "{\"model\": \"granite4.1:3b\", \"stream\": true}");

  struct Case {
    const char* name;
    std::string script;
    std::string error;
    size_t events;
  };
  // The last number is how many events reach the callback before the error. A line that carries an
  // error or cannot be read ends the stream without being reported, hence 1 for two scripted lines
  // and 0 for a failed status.
  const std::vector<Case> cases = {
      {"an error mid-stream",
       "pull {\"status\":\"pulling manifest\"}\npull {\"error\":\"max retries exceeded: connection reset\"}",
       "max retries exceeded: connection reset", 1},
      {"a line that is not JSON", "pull {\"status\":\"pulling manifest\"}\npull <html>", "unreadable download progress",
       1},
      {"a dropped connection", "pull {\"status\":\"pulling manifest\",\"total\":0}\npull-drop",
       "closed before the reply was complete", 1},
      {"an error status", "reply /api/pull 500 {\"error\": \"registry unavailable\"}", "HTTP 500: registry unavailable",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime.rewrite_script(c.script + "\n");
    // Emptied for each case, since the count below would otherwise include the events of earlier
    // cases.
    seen.clear();
    try {
      pull_runtime_model(url, "granite4.1:3b", record);
      ADD_FAILURE() << "no error raised";
    } catch (const std::exception& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.error));
    }
    EXPECT_EQ(seen.size(), c.events);
  }
}

}  // namespace
}  // namespace velmar::model
