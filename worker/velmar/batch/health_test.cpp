#include "velmar/batch/health.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/fixtures.h"
#include "testing/runtime_standin.h"
#include "testing/worker_program.h"
#include "velmar/batch/progress.h"
#include "velmar/foundation/model_catalog.h"
#include "velmar/support/report.h"

namespace velmar::health {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velmar::testing::RuntimeStandIn;
using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;
using velmar::testing::write_script;

// The catalogue's recommended model (a constant of another file, so read late).
#define MODEL std::string(DEFAULT_MODEL)

// A missing file reads as an empty string, not an error. dialogs() relies on this: when no dialog
// was shown its log does not exist and the list comes out empty.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Signal 0 delivers nothing and just tests that the process exists. An ended child that nobody has
// reaped yet still counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gone within a few seconds (a child reparented to init is reaped by it).
bool ends_soon(pid_t pid) {
  // 250 tries of 20 ms give the process about 5 seconds.
  for (int i = 0; i < 250 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !process_alive(pid);
}

// Collects the lines the check reports while the object lives. The sink holds `this`, and lines
// may arrive from another thread, so both add() and all() take the mutex and all() returns a copy.
class PrintedLines {
 public:
  PrintedLines() : sink_([this](std::string_view line) { add(line); }) {}
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Declared last on purpose: the mutex and the vector exist before the sink can call add(), and
  // the sink is destroyed before them.
  report::ScopedSink sink_;
};

// Records every program the check runs, then runs it.
class RecordingRunner : public process::Runner {
 public:
  // The command is noted before it runs, so one that fails to start is still listed. The lock
  // covers just the push, so runs() is not held up by a long download.
  process::RunResult run(const std::vector<std::string>& argv, const process::RunOptions& options) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.push_back(argv);
    }
    return process::system_runner().run(argv, options);
  }
  std::vector<std::vector<std::string>> runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::string>> runs_;
};

// The check pointed at stand-ins: the runtime stand-in as `ollama` on a port
// of its own, a scripted dialog program, the real tashpin and ssh-keygen, a
// home folder of its own and short waits.
class HealthTest : public ::testing::Test {
 protected:
  // Leaves a state in which the tools are present, nothing listens on the runtime's port and each
  // dialog takes its default. Tests then break or replace one part of it.
  HealthTest() {
    const int port = velmar::testing::unused_loopback_port();
    // The runtime tool takes its address from OLLAMA_HOST and the HTTP calls take theirs from
    // OLLAMA_URL, so both must name the same port.
    env_.push_back(std::make_unique<ScopedEnv>("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)));
    env_.push_back(std::make_unique<ScopedEnv>("TALVESH_STANDIN_SCRIPT", (dir / "runtime-standin.script").string()));
    env_.push_back(std::make_unique<ScopedEnv>("MARLOX_PROGRESS_FILE", (dir / "progress.txt").string()));
    // The test's bin folder comes first, so its xdg-open is found before a real one and no browser
    // opens during the tests.
    env_.push_back(
        std::make_unique<ScopedEnv>("PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))));
    // Appends each address it is given to `opened`, one per line, for the tests to read.
    write_script(dir / "bin/xdg-open", "printf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n");
    write_script(dir / "pernel", "exit 0\n");
    answer_dialogs("");
    setup.config.OLLAMA_EXECUTABLE = velmar::testing::runtime_standin_program().string();
    setup.config.OLLAMA_MODEL = MODEL;
    setup.config.OLLAMA_URL = "http://127.0.0.1:" + std::to_string(port) + "/api/generate";
    // Without Poppler on the search path the bare name stays in the settings, and tests that
    // expect the PDF tools to pass will then report them missing.
    setup.config.PDFTOTEXT_EXECUTABLE = process::find_on_path("pdftotext").value_or("pdftotext");
    setup.config.PDFTOPPM_EXECUTABLE = process::find_on_path("pdftoppm").value_or("pdftoppm");
    setup.config.PDFINFO_EXECUTABLE = process::find_on_path("pdfinfo").value_or("pdfinfo");
    setup.config.PERNEL_EXECUTABLE = (dir / "pernel").string();
    setup.config.TASHPIN_EXECUTABLE = TASHPIN_PROGRAM;
    setup.platform_name = "linux";
    setup.home = dir / "home";
    setup.ollama_app = (dir / "no-such-app").string();
    setup.startup_timeout_seconds = 20;
    setup.startup_poll_seconds = 0.2;
    setup.dialog = {"linux", (dir / "dialog").string(), true, 20};
    setup.start_serve = [this](const std::string& executable) {
      const pid_t pid = process::start_detached({executable, "serve"});
      std::lock_guard<std::mutex> lock(serves_mutex_);
      serves_.push_back(pid);
      return pid;
    };
  }
  // A detached runtime has a session of its own and would outlive the test run, so each one that
  // was started is killed here.
  ~HealthTest() override {
    for (pid_t pid : serves_) ::kill(pid, SIGKILL);
  }

  // The runtime, already running, with `script` (runtime_standin.h).
  void run_runtime(const std::string& script) {
    runtime_ = std::make_unique<RuntimeStandIn>(dir.path(), script);
    setup.config.OLLAMA_URL = runtime_->url("/api/generate");
    env_.push_back(std::make_unique<ScopedEnv>("OLLAMA_HOST", "127.0.0.1:" + std::to_string(runtime_->port())));
  }
  // Call run_runtime first; until then the pointer is null.
  RuntimeStandIn& runtime() { return *runtime_; }
  // A runtime that is not running yet; `serve` reads `script` when started.
  void stopped_runtime(const std::string& script) { std::ofstream(dir / "runtime-standin.script") << script; }

  // The dialog program records its arguments, then prints `answer` (empty:
  // nothing, so the default); `behaviour` replaces the answer.
  void answer_dialogs(const std::string& answer, const std::string& behaviour = "") {
    // Each argument ends with the byte \037 and each call with \036, because the messages contain
    // line breaks of their own. Calling this again replaces the script but keeps the log, so
    // dialogs() goes on listing earlier calls.
    write_script(dir / "dialog",
                 "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> '" +
                     (dir / "dialogs").string() + "'\n" +
                     (behaviour.empty() ? (answer.empty() ? "exit 0\n" : "echo '" + answer + "'\n") : behaviour));
  }
  // Each dialog shown: title, message, default button, then the buttons.
  std::vector<std::vector<std::string>> dialogs() const {
    // Since separators end a record instead of standing between records, no empty entry follows
    // the last one: the bytes `T \037 M \037 \036` give one dialog with the two parts T and M.
    std::vector<std::vector<std::string>> shown;
    std::istringstream calls(read_file(dir / "dialogs"));
    std::string call;
    while (std::getline(calls, call, '\036')) {
      shown.emplace_back();
      std::istringstream parts(call);
      std::string part;
      while (std::getline(parts, part, '\037')) shown.back().push_back(part);
    }
    return shown;
  }
  std::string progress() const { return read_file(dir / "progress.txt"); }
  std::vector<pid_t> serves() {
    std::lock_guard<std::mutex> lock(serves_mutex_);
    return serves_;
  }

  // Declared before the runtime and the environment entries, so the folder with their scripts is
  // removed after they are gone.
  TempDir dir;
  HealthSetup setup;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<RuntimeStandIn> runtime_;
  std::mutex serves_mutex_;
  std::vector<pid_t> serves_;
};

// Builds the size from the catalogue entry, so the expected text follows a change of the
// recommended model. MODEL must be in the catalogue, as the entry is dereferenced unchecked.
std::string download_question() {
  return "The local AI model " + MODEL + " needs to be downloaded once.\n\nThe download is approximately " +
    approximate_size_label(model_spec(MODEL)->approximate_size_bytes) +
    ", may take several minutes, and requires an internet connection. The renamer will continue automatically when "
    "the download finishes.";
}

// --- The runtime --------------------------------------------------------------------------

TEST_F(HealthTest, RuntimeMissingAsksToInstallItAndOpensTheDownloadPage) {
  setup.config.OLLAMA_EXECUTABLE = (dir / "nowhere/ollama").string();
  // Without auto_setup the problem is reported and nothing is shown.
  EXPECT_THAT(ensure_ollama_ready(false, setup), ElementsAre("Ollama runtime is missing at " + setup.config.OLLAMA_EXECUTABLE));
  EXPECT_TRUE(dialogs().empty());

  // The dialog is advice and repairs nothing, so the same error comes back with auto_setup too.
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre("Ollama runtime is missing at " + setup.config.OLLAMA_EXECUTABLE));
  // The first OK is the default button and the second is the list of buttons, which has one entry.
  EXPECT_THAT(dialogs(), ElementsAre(ElementsAre(
                             "Talvesh setup",
                             "Ollama is required for local document understanding.\n\nThe installer cannot bundle "
                             "the model because it is very large. Install Ollama once, then run Talvesh again.",
                             "OK", "OK")));
  // The opener may still be running when the check returns, so wait up to 100 × 20 ms, or 2
  // seconds, for its file.
  for (int i = 0; i < 100 && !stdfs::exists(dir / "opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(dir / "opened"), "https://ollama.com/download/linux\n");
}

TEST_F(HealthTest, ANotExecutableRuntimeIsMissing) {
  // A file made by a stream gets no execute bit, so a script that exists still counts as missing.
  std::ofstream(dir / "ollama") << "#!/bin/sh\n";
  setup.config.OLLAMA_EXECUTABLE = (dir / "ollama").string();
  EXPECT_THAT(ensure_ollama_ready(false, setup), ElementsAre("Ollama runtime is missing at " + (dir / "ollama").string()));
}

TEST_F(HealthTest, NotRunningIsStartedDetachedAndReadyAfterAFewSeconds) {
  // The runtime is not running yet; once started it needs 2 seconds before it answers.
  stopped_runtime("model " + MODEL + "\nserve-delay 2\n");
  // The error says "could not be started" even though no start was tried, which the empty serves()
  // below confirms.
  EXPECT_THAT(ensure_ollama_ready(false, setup),
              ElementsAre("Ollama runtime could not be started. Expected executable: " + setup.config.OLLAMA_EXECUTABLE));
  EXPECT_TRUE(serves().empty()) << "started without auto_setup";

  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre());
  // Finishing sooner than the 2-second delay would mean the check had returned on starting the
  // process and not on its first answer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_THAT(dialogs(), ElementsAre(ElementsAre("Talvesh setup", "Starting the bundled local Ollama runtime.", "OK", "OK")));
  ASSERT_EQ(serves().size(), 1u);

  // In a session of its own with nothing of the worker's open: no pipe, no
  // batch lock, only the null device on its three streams.
  const pid_t serve = serves().front();
  // A process whose session id equals its own id leads that session, so it is cut off from the
  // worker's terminal and signals to its group.
  EXPECT_EQ(::getsid(serve), serve);
  std::vector<std::string> descriptors;
  // Each entry in this folder is a link from a descriptor number to what it has open. A pipe or
  // lock file inherited from the worker would show up as one more entry.
  for (const auto& entry : stdfs::directory_iterator("/proc/" + std::to_string(serve) + "/fd")) {
    const std::string target = stdfs::read_symlink(entry.path()).string();
    if (target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0) continue;  // its own listener
    descriptors.push_back(entry.path().filename().string() + " " + target);
  }
  // Folder entries come in no fixed order.
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_THAT(descriptors, ElementsAre("0 /dev/null", "1 /dev/null", "2 /dev/null"));
}

TEST_F(HealthTest, NeverReadyGivesTheCouldNotBeStartedErrorAfterTheWait) {
  stopped_runtime("serve-never\n");
  // Shortens the fixture's 20 seconds, since this test has to sit through the whole wait.
  setup.startup_timeout_seconds = 1.0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(ensure_ollama_ready(true, setup),
              ElementsAre("Ollama runtime could not be started. Expected executable: " + setup.config.OLLAMA_EXECUTABLE));
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the full timeout was used. The upper one leaves room for a slow
  // machine, yet fails if the fixture's 20 seconds or the default 45 applied instead.
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // One start for the whole wait, not one for each poll.
  EXPECT_EQ(serves().size(), 1u);
}

TEST_F(HealthTest, ModelMissingIsDownloadedThroughTashpinAfterTheQuestionThenListed) {
  // The runtime answers and has a model, just not the configured one, so the check gets past the
  // start step and stops at the model.
  run_runtime("model other:1b\n");
  answer_dialogs("Download");
  RecordingRunner recording;
  // Installs the recorder for the rest of the test, so the commands of both calls below are in its
  // list.
  process::ScopedRunner scoped(recording);

  EXPECT_THAT(ensure_ollama_ready(false, setup), ElementsAre("Ollama model " + MODEL + " is not installed"));
  EXPECT_TRUE(dialogs().empty());

  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre());
  // After the message come the default button, Download, and then the buttons in display order,
  // Cancel before Download.
  EXPECT_THAT(dialogs(), ElementsAre(ElementsAre("Talvesh setup", download_question(), "Download", "Cancel", "Download")));
  // The progress window takes its title and its message first; everything after them is the
  // command it runs.
  const std::vector<std::string> through_tashpin = {TASHPIN_PROGRAM, "Talvesh setup", "Downloading " + MODEL,
                                                    setup.config.OLLAMA_EXECUTABLE, "pull", MODEL};
  EXPECT_THAT(recording.runs(), ::testing::Contains(through_tashpin));
  // Asks the runtime itself, so a download that merely exits with success would not pass.
  EXPECT_TRUE(installed_ollama_models(setup).contains(MODEL));
  // The fields are completed, total and message, separated by tabs. Here 1 of 1 stands for a
  // finished step, not for bytes.
  EXPECT_EQ(progress(), "1\t1\tLocal AI model " + MODEL + " is ready — starting document processing…");
  // The runtime's identity key was made before the download, private.
  struct stat key;
  ASSERT_EQ(::stat(ollama_key(setup).c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600);
}

TEST_F(HealthTest, CancelledDownloadIsAnErrorAndDownloadsNothing) {
  // An empty script is a running runtime with no models installed.
  run_runtime("");
  answer_dialogs("Cancel");
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre("Ollama model " + MODEL + " download was cancelled"));
  EXPECT_EQ(runtime().bodies("/api/pull").size(), 0u);
  // The question comes before the key is made, so a refusal leaves nothing in the home folder.
  EXPECT_FALSE(stdfs::exists(ollama_key(setup)));

  // A dialog program that fails counts as a refusal, unlike one that succeeds without printing,
  // which takes the default.
  answer_dialogs("", "exit 1\n");  // Escape or the window closed
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre("Ollama model " + MODEL + " download was cancelled"));
}

TEST_F(HealthTest, AnUnansweredQuestionTakesTheDefaultAndDownloads) {
  run_runtime("");
  // `exec` puts the sleep in place of the shell, so ending the dialog process ends the sleep as
  // well and leaves no stray child.
  answer_dialogs("", "exec sleep 30\n");
  // Far below the 30 seconds of the sleep, so the timeout decides. The default button is Download,
  // hence the one pull request below.
  setup.dialog.timeout_seconds = 0.5;
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre());
  EXPECT_EQ(runtime().bodies("/api/pull").size(), 1u);
}

TEST_F(HealthTest, AFailedDownloadCarriesTheRuntimesOutputThroughTashpin) {
  // Each `pull` line is one event of the download's reply; the second carries the failure.
  run_runtime("pull {\"status\":\"pulling manifest\"}\npull {\"error\":\"pull model manifest: file does not exist\"}\n");
  answer_dialogs("Download");
  const std::vector<std::string> errors = ensure_ollama_ready(true, setup);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Could not download Ollama model " + MODEL + ".\nDetails:\n"));
  EXPECT_THAT(errors[0], HasSubstr("pull model manifest: file does not exist"));
  // Carriage returns from redrawn progress lines must be gone, or the details would overwrite
  // themselves when shown.
  EXPECT_THAT(errors[0], ::testing::Not(HasSubstr("\r")));
}

TEST_F(HealthTest, ADownloadThatInstallsNothingSaysSoWithTheOutput) {
  run_runtime("");
  answer_dialogs("Download");
  // With no progress window the tool's own output is captured directly, which makes the details
  // predictable.
  setup.config.TASHPIN_EXECUTABLE = (dir / "no-tashpin").string();
  write_script(dir / "ollama", "if [ \"$1\" = pull ]; then printf 'pulling manifest\\r\\033[2Ksuccess\\n'; exit 0; fi\n"
                               "exec '" + setup.config.OLLAMA_EXECUTABLE + "' \"$@\"\n");
  setup.config.OLLAMA_EXECUTABLE = (dir / "ollama").string();
  // Exit status 0 is not taken as proof: the model is looked up afterwards. The carriage return in
  // the output becomes a line break and the erase sequence disappears, which gives the two detail
  // lines.
  EXPECT_THAT(pull_ollama_model(setup),
              "Ollama reported that " + MODEL + " finished downloading, but the model is not installed.\n"
              "Details:\npulling manifest\nsuccess");
}

TEST_F(HealthTest, ADownloadLeftBehindByTashpinIsEnded) {
  // Holds the download open for 30 seconds, much longer than the 5 seconds ends_soon waits, so the
  // process cannot pass by finishing by itself.
  run_runtime("delay /api/pull 30\n");
  answer_dialogs("Download");
  // A progress window that leaves while its command still runs.
  write_script(dir / "tashpin", "shift 2\n\"$@\" >/dev/null 2>&1 &\necho $! > '" + (dir / "pull.pid").string() +
                                    "'\nexit 0\n");
  // The script drops the title and message with `shift 2`, runs the rest in the background, saves
  // its process id and exits with success at once.
  setup.config.TASHPIN_EXECUTABLE = (dir / "tashpin").string();
  // Success was reported while the model is still missing, so the result is the "finished
  // downloading" error and not a cancelled or failed download.
  EXPECT_THAT(pull_ollama_model(setup), StartsWith("Ollama reported that " + MODEL + " finished downloading"));
  const pid_t pull = std::stoi(read_file(dir / "pull.pid"));
  EXPECT_TRUE(ends_soon(pull)) << "ollama pull is still running";
}

TEST_F(HealthTest, WithoutTashpinTheRuntimeToolDownloadsDirectly) {
  run_runtime("");
  answer_dialogs("Download");
  setup.config.TASHPIN_EXECUTABLE = (dir / "no-tashpin").string();
  RecordingRunner recording;
  process::ScopedRunner scoped(recording);
  EXPECT_EQ(pull_ollama_model(setup), "");
  // The command is the bare tool with no window title or message in front.
  EXPECT_THAT(recording.runs(),
              ::testing::Contains(std::vector<std::string>{setup.config.OLLAMA_EXECUTABLE, "pull", MODEL}));
}

TEST_F(HealthTest, ObsoleteModelsAreRemovedOnceAllIsWell) {
  run_runtime("model " + MODEL + "\nmodel qwen2.5:3b\nmodel llama3:8b\n");
  // Just the overlap with the installed models is removed: qwen2.5:3b is in both lists, gone:1b is
  // not installed and gets no line, and llama3:8b is installed but not listed, so it stays.
  setup.config.OLLAMA_OBSOLETE_MODELS = {"qwen2.5:3b", "gone:1b"};
  {
    // A scope of its own, so the second call below is measured by a fresh collector.
    PrintedLines printed;
    EXPECT_THAT(ensure_ollama_ready(false, setup), ElementsAre());
    EXPECT_TRUE(printed.all().empty()) << "removed without auto_setup";
  }
  PrintedLines printed;
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre());
  EXPECT_THAT(printed.all(), ElementsAre("Removed obsolete Ollama model: qwen2.5:3b"));
  EXPECT_EQ(installed_ollama_models(setup), (std::set<std::string>{MODEL, "llama3:8b"}));
}

TEST_F(HealthTest, AFailedRemovalIsPrintedAndTheCheckGoesOn) {
  // The runtime refuses the deletion with status 500 while everything else still works.
  run_runtime("model " + MODEL + "\nmodel qwen2.5:3b\nreply /api/delete 500 {\"error\":\"model is busy\"}\n");
  setup.config.OLLAMA_OBSOLETE_MODELS = {"qwen2.5:3b"};
  PrintedLines printed;
  // Clearing out old models is housekeeping, so its failure is printed but does not stop the
  // batch.
  EXPECT_THAT(ensure_ollama_ready(true, setup), ElementsAre());
  ASSERT_EQ(printed.all().size(), 1u);
  EXPECT_THAT(printed.all()[0], StartsWith("Could not remove obsolete Ollama model qwen2.5:3b: Error: "));
  EXPECT_THAT(printed.all()[0], HasSubstr("model is busy"));
}

// --- The whole check -------------------------------------------------------------------------

TEST_F(HealthTest, PopplerIsCheckedOnlyWhenAPdfIsInTheBatch) {
  // The runtime and model are in order here, so any error must come from the three PDF tools.
  run_runtime("model " + MODEL + "\n");
  setup.config.PDFTOTEXT_EXECUTABLE = (dir / "poppler/pdftotext").string();
  setup.config.PDFTOPPM_EXECUTABLE = (dir / "poppler/pdftoppm").string();
  setup.config.PDFINFO_EXECUTABLE = (dir / "poppler/pdfinfo").string();
  // The paths are already wrong at this point, but the flag keeps them from being looked at.
  EXPECT_THAT(check_dependencies(true, /*require_pdf_tools=*/false, setup), ElementsAre());
  EXPECT_THAT(check_dependencies(true, /*require_pdf_tools=*/true, setup),
              ElementsAre("pdftotext is missing at " + setup.config.PDFTOTEXT_EXECUTABLE,
                          "pdftoppm/Poppler is missing at " + setup.config.PDFTOPPM_EXECUTABLE,
                          "pdfinfo/Poppler is missing at " + setup.config.PDFINFO_EXECUTABLE));
}

TEST_F(HealthTest, ErrorsComeInTheCheckOrder) {
  // The other two PDF tools keep their real paths, so one error from each stage shows that the
  // check gathers them all and does not stop at the first.
  setup.config.PDFINFO_EXECUTABLE = (dir / "poppler/pdfinfo").string();
  setup.config.PERNEL_EXECUTABLE = (dir / "Frameworks/pernel").string();
  setup.config.OLLAMA_EXECUTABLE = (dir / "nowhere/ollama").string();
  EXPECT_THAT(check_dependencies(false, true, setup),
              ElementsAre("pdfinfo/Poppler is missing at " + setup.config.PDFINFO_EXECUTABLE,
                          "Local OCR helper is missing at " + setup.config.PERNEL_EXECUTABLE,
                          "Ollama runtime is missing at " + setup.config.OLLAMA_EXECUTABLE));
}

TEST_F(HealthTest, MacOcrHelperWithoutSourceOrCompiler) {
  run_runtime("model " + MODEL + "\n");
  // The OCR helper is handled differently on macOS: a missing one leads to an attempt to build it,
  // so the errors name what the build lacks and not the helper.
  setup.platform_name = "darwin";
  setup.config.PERNEL_EXECUTABLE = (dir / "Frameworks/pernel").string();
  setup.config.PERNEL_SOURCE = dir / "Resources/helpers/pernel.swift";
  setup.xcrun = (dir / "no-xcrun").string();
  // The source is looked for before the compiler; both are missing, but just the source is
  // reported.
  EXPECT_THAT(check_dependencies(false, false, setup), ElementsAre("Vision OCR source is missing"));
  // With the source in place the next step, finding xcrun, is the one that fails.
  stdfs::create_directories(setup.config.PERNEL_SOURCE.parent_path());
  std::ofstream(setup.config.PERNEL_SOURCE) << "// source\n";
  EXPECT_THAT(check_dependencies(false, false, setup), ElementsAre("xcrun is missing; install Xcode Command Line Tools"));
}

TEST(DependencyReport, TheTextByteForByte) {
  EXPECT_EQ(format_dependency_report({}), "");
  // Two problems show the numbering and their order; the advice below them has numbers of its own.
  EXPECT_EQ(format_dependency_report({"pdftotext is missing at /usr/bin/pdftotext", "Ollama runtime is missing at ollama"}),
            "Talvesh cannot safely process these documents because one or more local components are unavailable.\n"
            "\n"
            "Problems found:\n"
            "1. pdftotext is missing at /usr/bin/pdftotext\n"
            "2. Ollama runtime is missing at ollama\n"
            "\n"
            "What to try:\n"
            "1. Reinstall the latest Talvesh installer.\n"
            "2. Make sure the app is installed in the normal application folder.\n"
            "3. If this is the first run, keep the computer online while the local AI model downloads.\n"
            "4. If this message appears again, send a screenshot of this popup.\n"
            "\n"
            "No documents were renamed.");
}

// --- Identity key -----------------------------------------------------------------------------

TEST_F(HealthTest, IdentityKeyIsMadeOnceWithPrivateModes) {
  // This test runs the real tool, so stop at once where it is not installed.
  ASSERT_TRUE(executable_exists("/usr/bin/ssh-keygen"));
  EXPECT_EQ(ensure_ollama_identity_key(setup), "");
  struct stat folder, key, public_key;
  ASSERT_EQ(::stat(ollama_dir(setup).c_str(), &folder), 0);
  ASSERT_EQ(::stat(ollama_key(setup).c_str(), &key), 0);
  ASSERT_EQ(::stat((ollama_key(setup).string() + ".pub").c_str(), &public_key), 0);
  // The folder and the private key are closed to other users, while the public half may be read by
  // all.
  EXPECT_EQ(folder.st_mode & 0777, 0700);
  EXPECT_EQ(key.st_mode & 0777, 0600);
  EXPECT_EQ(public_key.st_mode & 0777, 0644);
  EXPECT_THAT(read_file(ollama_key(setup).string() + ".pub"), StartsWith("ssh-ed25519 "));

  // An existing key: no tool runs, no mode changes.
  ::chmod(ollama_key(setup).c_str(), 0640);
  // If this replacement ran it would leave the file `ran`. The mode 0640 set above differs from
  // the 0600 of a new key, so setting the mode again would show too.
  write_script(dir / "ssh-keygen", "touch '" + (dir / "ran").string() + "'\n");
  setup.ssh_keygen = (dir / "ssh-keygen").string();
  EXPECT_EQ(ensure_ollama_identity_key(setup), "");
  EXPECT_FALSE(stdfs::exists(dir / "ran"));
  ASSERT_EQ(::stat(ollama_key(setup).c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0640);
}

TEST_F(HealthTest, IdentityKeyFailures) {
  setup.ssh_keygen = (dir / "no-ssh-keygen").string();
  EXPECT_EQ(ensure_ollama_identity_key(setup), "ssh-keygen is missing; cannot create Ollama identity key");

  write_script(dir / "ssh-keygen", "echo 'Saving key failed: disk full' >&2\nexit 1\n");
  setup.ssh_keygen = (dir / "ssh-keygen").string();
  // The tool's error output is added to the message without its final line break.
  EXPECT_EQ(ensure_ollama_identity_key(setup), "Could not create Ollama identity key: Saving key failed: disk full");

  // A regular file stands where the home folder should be, so .ollama cannot be created under it.
  std::ofstream(dir / "home-file") << "";
  setup.home = dir / "home-file";
  // The rest of the text is the system's own reason, so the test fixes just the beginning.
  EXPECT_THAT(ensure_ollama_identity_key(setup), StartsWith("Could not create " + (dir / "home-file/.ollama").string() + ": "));
}

// --- Download through the HTTP interface ---------------------------------------------------------

TEST_F(HealthTest, HttpDownloadWritesByteCountsAndEndsOnTheLastEvent) {
  // 1024 of 2048 bytes is 50%, shown as 1 KB of 2 KB.
  run_runtime("pull {\"status\":\"pulling abc\",\"total\":2048,\"completed\":1024}\n");
  EXPECT_EQ(pull_ollama_model_with_progress(MODEL, setup), "");
  // The whole file is compared, so each update must replace the line before it and not be added
  // after it.
  EXPECT_EQ(progress(), "1024\t2048\tDownloading local AI model " + MODEL + " — 50% (1 KB of 2 KB)");
  // The request is compared as text, so the blanks after colons and commas count.
  EXPECT_EQ(runtime().bodies("/api/pull"), std::vector<std::string>{"{\"model\": \"" + MODEL + "\", \"stream\": true}"});

  // The reply to a download can begin well and carry an error in a later event, which must still
  // give an error text.
  runtime().rewrite_script("pull {\"status\":\"pulling manifest\"}\npull {\"error\":\"no space left\"}\n");
  EXPECT_EQ(pull_ollama_model_with_progress(MODEL, setup), "Could not download Ollama model " + MODEL + ": no space left");
  // The failure writes no progress of its own; the line from the manifest event remains.
  EXPECT_EQ(progress(), "0\t0\tChecking the model download…");
}

TEST(PullProgress, FromOneEvent) {
  struct Case {
    const char* name;
    Table payload;
    PullProgress expected;
  };
  const std::string m = "granite4.1:3b";
  // A total above 0 gives a byte count whatever the status says, with completed held between 0 and
  // the total: 150 of 100 becomes 100, and -5 becomes 0. For 1 of 8 the share is 12.5%, which
  // rounds to the even 12. Otherwise the status picks the message, ignoring case and outer blanks.
  // "pulling manifest" has a text of its own, while "pulling 6a07" gets the general one.
  const Case cases[] = {
      {"bytes", {{"status", "pulling x"}, {"total", 4 * 1048576}, {"completed", 1048576}},
       {1048576, 4 * 1048576, "Downloading local AI model " + m + " — 25% (1 MB of 4 MB)"}},
      {"halves round to even", {{"total", 8}, {"completed", 1}}, {1, 8, "Downloading local AI model " + m + " — 12% (1 bytes of 8 bytes)"}},
      {"completed capped at the total", {{"total", 100}, {"completed", 150}},
       {100, 100, "Downloading local AI model " + m + " — 100% (100 bytes of 100 bytes)"}},
      {"negative counts are 0", {{"total", 100}, {"completed", -5}},
       {0, 100, "Downloading local AI model " + m + " — 0% (0 bytes of 100 bytes)"}},
      {"manifest", {{"status", "pulling manifest"}}, {0, 0, "Checking the model download…"}},
      {"verifying, any case and blanks", {{"status", "  Verifying SHA256 digest "}}, {0, 0, "Verifying the downloaded model…"}},
      {"writing manifest", {{"status", "writing manifest"}}, {0, 0, "Installing the downloaded model…"}},
      {"unused layers", {{"status", "removing any unused layers"}}, {0, 0, "Cleaning up model files…"}},
      {"success with total 0", {{"status", "success"}, {"total", 0}}, {0, 0, "Local AI model is ready."}},
      {"anything else", {{"status", "pulling 6a07"}}, {0, 0, "Preparing local AI model " + m + "…"}},
      {"no status", {}, {0, 0, "Preparing local AI model " + m + "…"}},
  };
  // The case name is printed on a mismatch, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(ollama_pull_progress(c.payload, m), c.expected) << c.name;
}

// --- Texts ----------------------------------------------------------------------------------------

TEST(DownloadSize, PowersOf1024) {
  // Each unit starts exactly at its power: 1023 is still bytes and 1024 is 1 KB. KB and MB are
  // whole numbers, so 1536, which is 1.5 KB, shows as 2 KB. GB keeps one decimal: 2254857830 /
  // 1073741824 is about 2.1.
  const std::pair<int64_t, const char*> cases[] = {
      {1536, "2 KB"},          {1073741824, "1.0 GB"}, {1023, "1023 bytes"}, {-7, "0 bytes"},
      {1024, "1 KB"},          {1048576, "1 MB"},      {1572864, "2 MB"},    {5368709120, "5.0 GB"},
      {2254857830, "2.1 GB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(format_download_size(bytes), expected) << bytes;
}

TEST(CleanCommandOutput, ControlSequencesCarriageReturnsAndTheLastTwelveLines) {
  // Sequences that hide the cursor, erase a line or set a colour vanish. The double carriage
  // return and the \r\n\n each act as one break, because blank lines are dropped, and every line
  // loses its outer blanks.
  EXPECT_EQ(clean_command_output("\x1b[?25lpulling manifest \x1b[K\r\r\x1b[32mpulling 6a07: 50%\x1b[0m\r\n\n  Error: boom  \n"),
            "pulling manifest\npulling 6a07: 50%\nError: boom");
  std::string many;
  for (int i = 1; i <= 20; ++i) many += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(clean_command_output(many), "line 9\nline 10\nline 11\nline 12\nline 13\nline 14\nline 15\nline 16\n"
                                        "line 17\nline 18\nline 19\nline 20");
  EXPECT_EQ(clean_command_output(" \r\n\t"), "");
}

TEST(ExecutableExists, FileWithAnExecuteBit) {
  TempDir dir;
  std::ofstream(dir / "plain") << "x";
  // The mode 0610 set on the next line gives execute permission to the group alone, so the owner
  // has none. One bit anywhere is enough to pass.
  std::ofstream(dir / "group") << "x";
  ::chmod((dir / "group").c_str(), 0610);
  stdfs::create_directories(dir / "folder");
  EXPECT_FALSE(executable_exists((dir / "plain").string(), "linux"));
  // The same file fails on Linux and passes here, because permission bits are not looked at on
  // Windows.
  EXPECT_TRUE(executable_exists((dir / "plain").string(), "win32"));
  EXPECT_TRUE(executable_exists((dir / "group").string(), "linux"));
  // Folders normally carry execute bits, so the bits alone would let this one pass; it must also
  // be a file.
  EXPECT_FALSE(executable_exists((dir / "folder").string(), "linux"));
  EXPECT_FALSE(executable_exists((dir / "missing").string(), "linux"));
}

// --- The batch --------------------------------------------------------------------------------

// A letter the rules name on their own.
const velmar::testing::PageLines INVOICE = {
    "NORTHWIND LETTINGS LTD",
    "TAX INVOICE",
    "Invoice date: 02/05/2024",
    "Tenant Name: CITIZEN, Jane",
    "Rent for the property at 14 Harbour View Road for the month of May.",
    "Payment is due within fourteen days of the invoice date shown above.",
};

// Runs the built worker program on a folder with one PDF. The check is switched on in its settings
// file, and the update check is off so that it cannot affect the output.
class CheckedBatch : public ::testing::Test {
 protected:
  CheckedBatch() : worker(MARLOX_CLI_PATH, "[renamer]\nhealth_check = true\nupdate_check = false\n") {
    velmar::testing::make_text_pdf(worker / "scan.pdf", {INVOICE});
  }
  velmar::testing::WorkerProgram worker;
};

TEST_F(CheckedBatch, AFailedCheckRenamesNothingAndExitsOne) {
  // With a real runtime on the search path the result would depend on the machine, so the test
  // stops here.
  ASSERT_FALSE(process::find_on_path("ollama")) << "a real runtime is installed here";
  TempDir bin;  // the search path without a runtime or a browser opener
  // These three links are the entire search path of the run, so the PDF tools pass and the runtime
  // is the single problem. Poppler must be installed, because the lookup result is dereferenced
  // unchecked.
  for (const char* tool : {"pdftotext", "pdftoppm", "pdfinfo"}) {
    stdfs::create_symlink(*process::find_on_path(tool), bin / tool);
  }
  const process::RunResult run = worker.run({"scan.pdf"}, std::nullopt, {{"PATH", bin.path().string()}});

  // The path in the error is the bare name `ollama`, the setting used when no full path is given.
  // The exact wording of the report is fixed by the DependencyReport test.
  const std::string report = format_dependency_report({"Ollama runtime is missing at ollama"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("Talvesh dependency check failed: " + report + "\n"));
  EXPECT_THAT(run.out, HasSubstr("Talvesh cannot start: " + report + "\n"));
  // Without a dialog program or browser opener on the search path, the dialog text and the page
  // address go to the output instead.
  EXPECT_THAT(run.out, HasSubstr("Talvesh setup: Ollama is required for local document understanding."));
  EXPECT_THAT(run.out, HasSubstr("https://ollama.com/download/linux\n"));
  EXPECT_EQ(worker.files(), std::vector<std::string>{"scan.pdf"});
  // The check comes before any work on documents, so neither progress nor a journal entry may
  // exist.
  EXPECT_FALSE(stdfs::exists(worker.progress_file()));
  EXPECT_FALSE(stdfs::exists(worker.journal()));
}

TEST_F(CheckedBatch, APassingCheckLetsTheBatchRename) {
  TempDir runtime_dir, bin;
  RuntimeStandIn runtime(runtime_dir.path(), "model " + MODEL + "\n");
  stdfs::create_symlink(velmar::testing::runtime_standin_program(), bin / "ollama");
  std::map<std::string, std::string> env = runtime.environment();
  // The test's folder goes in front of the existing path, which still has to supply the PDF tools.
  env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
  const process::RunResult run = worker.run({"scan.pdf"}, std::nullopt, env);

  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("dependency check failed")));
  EXPECT_EQ(worker.files().size(), 1u);
  // Together with the count of one above, this means the document was renamed and not copied under
  // a second name.
  EXPECT_NE(worker.files(), std::vector<std::string>{"scan.pdf"});
  EXPECT_TRUE(stdfs::exists(worker.journal()));
}

// The README's run command on a machine without a runtime: scripts/run
// after its build, which is scripts/run-built.
TEST_F(CheckedBatch, RunCommandWithoutARuntimeRunsWithoutTheCheckAndLeavesTheUsersFileAlone) {
  ASSERT_FALSE(process::find_on_path("ollama")) << "a real runtime is installed here";
  // The two settings files cover both cases the script must handle: a [renamer] section that asks
  // for the check, comments included, and no such section at all.
  const std::string with_renamer = "# mine\n[renamer]\nhealth_check = true   # keep checking\ndry_run = false\n\n"
                                   "[output]\ninclude_sender = false\n";
  const std::string without_renamer = "[output]\ninclude_date = true\n";
  for (const std::string& config : {with_renamer, without_renamer}) {
    velmar::testing::write_bytes(worker.config_path(), config);
    // A new scan.pdf for each pass, because the pass before renamed its own and then cleared the
    // folder.
    velmar::testing::make_text_pdf(worker / "scan.pdf", {INVOICE});
    process::RunOptions options;
    options.cwd = worker.docs().string();
    options.env_set = worker.environment();
    options.env_set["BUILD_DIR"] = TALVESH_BUILD_DIR;
    // A fixed search path with the system folders alone keeps a runtime installed elsewhere from
    // being found.
    options.env_set["PATH"] = "/usr/bin:/bin";
    options.env_unset = worker.removed_environment();
    const process::RunResult run =
        process::run({"bash", std::string(TALVESH_SOURCE_DIR) + "/scripts/run-built", "scan.pdf"}, options);

    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The whole error output is compared, so any further warning from the script or the worker
    // fails the test.
    EXPECT_EQ(run.err, "Ollama is not installed: this batch runs without the dependency check and renames by rules "
                       "and learning alone.\n");
    EXPECT_THAT(worker.files(), ::testing::Not(::testing::Contains("scan.pdf")));
    // Recorded in the user's own data folder, whose file is untouched and
    // holds nothing of the run's.
    EXPECT_TRUE(stdfs::exists(worker.journal()));
    // Byte for byte the same, so the check was turned off for this run without editing the user's
    // file, even where it says health_check = true.
    EXPECT_EQ(read_file(worker.config_path()), config);
    // A settings file made for the run must not remain beside the user's own.
    for (const auto& entry : stdfs::directory_iterator(worker.config_path().parent_path())) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr("run-without-runtime-check")));
    }
    // Empties the documents folder so that the next pass sees just its own results.
    for (const std::string& name : worker.files()) stdfs::remove(worker / name);
  }
}

}  // namespace
}  // namespace velmar::health
