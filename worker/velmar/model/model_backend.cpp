/*
 * Turns a prompt into a JSON request for one of two local servers, reads the answer text out of
 * the reply, and decides which server that is. The decision lives in one process-wide atomic,
 * mirrored in an environment variable: prefer_intel_metal_backend sets it after probing or
 * starting a llama-server, generate_with_local_model reads it per call and moves it back to Ollama
 * when a chat call fails. Probing relies on the model store helpers, which map a tag to its
 * manifest and then to its weights file. The remaining functions wrap the runtime's command-line
 * tool and HTTP endpoints and leave the choice alone.
 */
#include "velmar/model/model_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>

#include "velmar/foundation/model_catalog.h"
#include "velmar/foundation/platform_io.h"
#include "velmar/support/fs.h"
#include "velmar/support/json.h"
#include "velmar/support/regex.h"
#include "velmar/support/text.h"

namespace velmar::model {

namespace {

// The runtime's folder for its default registry inside "manifests".
constexpr const char* DEFAULT_REGISTRY_DIR = "registry.ollama.ai";

constexpr double VERSION_TIMEOUT_SECONDS = 5;
constexpr double UNLOAD_TIMEOUT_SECONDS = 30;
constexpr double DELETE_TIMEOUT_SECONDS = 120;
// Connecting gets a short limit so an absent runtime is noticed quickly, while reads may stall for
// long stretches during a large download.
constexpr double PULL_CONNECT_TIMEOUT_SECONDS = 10;
constexpr double PULL_READ_TIMEOUT_SECONDS = 3600;

std::atomic<int> backend_choice{-1};  // -1: not read from the environment yet
std::once_flag backend_read;

// Only an exact match with LLAMA_BACKEND selects the llama-server; an unset variable or any other
// text means Ollama. call_once makes concurrent first callers wait until the value is in place, so
// none of them sees -1.
void read_backend_from_environment() {
  std::call_once(backend_read, [] {
    int expected = -1;
    const char* value = std::getenv(BACKEND_ENV);
    int chosen = value != nullptr && std::string_view(value) == LLAMA_BACKEND ? 1 : 0;
    // Writes only while the value is still -1, so a choice stored earlier is not overwritten by
    // the environment.
    backend_choice.compare_exchange_strong(expected, chosen);
  });
}

// Reports both bad syntax and a non-object top level as std::runtime_error, with `what` naming the
// reply at fault. After it returns, callers may use as_table() without a further check.
Value parse_object(const std::string& body, const char* what) {
  Value value;
  try {
    value = json::parse(body);
  } catch (const json::ParseError& error) {
    throw std::runtime_error(std::string(what) + " is not JSON: " + error.what());
  }
  if (!value.is_table()) throw std::runtime_error(std::string(what) + " is not a JSON object");
  return value;
}

// The value's text as the answer reads it: strings as they are, other values
// in their text form.
std::string answer_text(const Value& value) {
  // A missing or null field reads as an empty answer rather than as the text form of null.
  if (value.is_null()) return "";
  return value.is_string() ? value.as_string() : value.text_form();
}

http::RequestOptions timeouts(double connect_seconds, double read_seconds) {
  http::RequestOptions options;
  options.connect_timeout_seconds = connect_seconds;
  options.read_timeout_seconds = read_seconds;
  return options;
}

// Puts the executable in front of the arguments as argv[0]; `args` is a copy, so the caller's list
// stays as it was. An empty `timeout` lets the tool run without a limit.
process::RunResult run_tool(const std::string& executable, std::vector<std::string> args,
                            std::optional<double> timeout, const std::map<std::string, std::string>& env) {
  args.insert(args.begin(), executable);
  process::RunOptions options;
  options.timeout_seconds = timeout;
  options.env_set = env;
  return process::run(args, options);
}

}  // namespace

// Going through the one-time read first means the answer is right even when this is the first
// backend call in the process.
ModelBackend current_model_backend() {
  read_backend_from_environment();
  return backend_choice.load() == 1 ? ModelBackend::intel_metal : ModelBackend::ollama;
}

void set_model_backend(ModelBackend backend) {
  // The environment must be read before it is written below: otherwise a later first reader could
  // call getenv while setenv runs here. Child processes started afterwards inherit the new value.
  read_backend_from_environment();
  backend_choice.store(backend == ModelBackend::intel_metal ? 1 : 0);
  ::setenv(BACKEND_ENV, backend == ModelBackend::intel_metal ? LLAMA_BACKEND : OLLAMA_BACKEND, 1);
}

http::Response default_post(const std::string& url, const std::string& body, double timeout_seconds) {
  return http::post_json(url, body, timeouts(timeout_seconds, timeout_seconds));
}

// With "stream" false the reply is a single JSON object, which is what ollama_generate_answer can
// parse; a streamed reply would be one object per line. Temperature 0 keeps answers as repeatable
// as the model allows.
std::string ollama_generate_body(const std::string& model, const std::string& prompt, int num_predict) {
  Table body{{"model", model},
             {"prompt", prompt},
             {"format", "json"},
             {"stream", false},
             {"options", Table{{"temperature", 0}, {"num_predict", num_predict}}}};
  // The key is sent only for models the catalog names; for others it is left out entirely rather
  // than sent as true.
  if (model_disables_thinking(model)) body.set("think", false);
  return json::dump(Value(std::move(body)));
}

// Carries the same limits as the generate body under the chat endpoint's names: num_predict
// becomes "max_tokens", and "format" becomes a response format whose schema accepts any JSON
// object. No model is named, because the server is started with a single one.
std::string llama_chat_body(const std::string& prompt, int num_predict) {
  Table body{{"messages", List{Table{{"role", "user"}, {"content", prompt}}}},
             {"max_tokens", num_predict},
             {"temperature", 0},
             {"response_format", Table{{"type", "json_object"}, {"schema", Table{{"type", "object"}}}}}};
  return json::dump(Value(std::move(body)));
}

std::string llama_chat_answer(const std::string& reply_body) {
  Value reply = parse_object(reply_body, "the chat reply");
  const Value& choices = reply.as_table().get("choices");
  // Missing, wrongly typed and empty "choices" all throw, which makes generate_with_local_model
  // fall back to Ollama. A first choice without a message or content does not throw: it gives ""
  // and counts as an answer.
  if (!choices.is_list() || choices.as_list().empty()) throw std::runtime_error("the chat reply has no choices");
  const Value& first = choices.as_list().front();
  const Value& message = first.is_table() ? first.as_table().get("message") : null_value();
  const Value& content = message.is_table() ? message.as_table().get("content") : null_value();
  return text::strip(answer_text(content));
}

std::string ollama_generate_answer(const std::string& reply_body) {
  Value reply = parse_object(reply_body, "the model reply");
  return text::strip(answer_text(reply.as_table().get("response")));
}

std::string generate_with_local_model(const std::string& prompt, int num_predict, const WorkerSettings& settings,
                                      const PostJson& post) {
  // The limit is worked out once from the Ollama model and used for both attempts, so a call that
  // times out on the llama-server and is then retried can take about twice as long.
  double timeout = static_cast<double>(model_request_timeout(settings.OLLAMA_MODEL, settings.OLLAMA_TIMEOUT_SECONDS));
  if (current_model_backend() == ModelBackend::intel_metal) {
    // The try covers both the request and the parsing, so an unreachable server and an unusable
    // reply lead to the same fallback. The Ollama call stays outside it, which lets its failures
    // reach the caller.
    try {
      http::Response response = post(settings.LLAMA_SERVER_URL, llama_chat_body(prompt, num_predict), timeout);
      return llama_chat_answer(response.body);
    } catch (const std::exception& error) {
      std::cout << "Intel Metal model call failed; using Ollama: " << error.what() << std::endl;
      set_model_backend(ModelBackend::ollama);
    }
  }
  http::Response response =
      post(settings.OLLAMA_URL, ollama_generate_body(settings.OLLAMA_MODEL, prompt, num_predict), timeout);
  return ollama_generate_answer(response.body);
}

// --- llama-server ---------------------------------------------------------------

LlamaAddress llama_address(std::string_view llama_server_url) {
  LlamaAddress address;
  std::string scheme = "http";
  size_t scheme_end = llama_server_url.find("://");
  std::string_view authority = llama_server_url;
  if (scheme_end != std::string_view::npos) {
    scheme = std::string(llama_server_url.substr(0, scheme_end));
    authority = llama_server_url.substr(scheme_end + 3);
  }
  // Cutting at the first path, query or fragment character keeps a colon further along from being
  // taken for the port's. Without such a character find_first_of gives npos and the whole text
  // stays.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (!host.empty()) address.host = std::string(host);
  if (colon != std::string_view::npos) {
    int port = std::atoi(std::string(authority.substr(colon + 1)).c_str());
    // atoi gives 0 for text that is not a number, so "host:abc" keeps the default port, as does a
    // number outside 1 to 65535.
    if (port > 0 && port < 65536) address.port = port;
  }
  std::string base = scheme + "://" + address.host + ":" + std::to_string(address.port);
  address.health_url = base + "/health";
  address.models_url = base + "/v1/models";
  return address;
}

bool is_intel_macos(std::optional<std::string_view> platform_name, std::optional<std::string_view> machine) {
  std::string_view platform = platform_name ? *platform_name : current_platform_name();
  std::string machine_name;
  // Held as an owned string because `names` goes out of scope before the comparison. If uname
  // fails it stays empty and the result is false.
  if (machine) {
    machine_name = std::string(*machine);
  } else {
    utsname names{};
    if (::uname(&names) == 0) machine_name = names.machine;
  }
  return platform == "darwin" && machine_name == "x86_64";
}

std::filesystem::path ollama_models_dir() { return fs::home_dir() / ".ollama" / "models"; }

std::filesystem::path ollama_manifest_path(std::string_view model) {
  std::string tag_text = text::strip(model);
  // Defaults for a tag without a version part: "qwen" becomes
  // registry.ollama.ai/library/qwen/latest, and "qwen:7b" ends in qwen/7b instead.
  std::string name = tag_text;
  std::string tag = "latest";
  // A colon inside a registry host ("host:5000/name") is not the tag's.
  size_t colon = tag_text.rfind(':');
  if (colon != std::string::npos && tag_text.find('/', colon) == std::string::npos) {
    name = tag_text.substr(0, colon);
    tag = tag_text.substr(colon + 1);
  }
  std::vector<std::string> pieces;
  for (const std::string& piece : text::split(name, "/")) {
    // Dropping empty pieces keeps doubled or outer slashes from changing the count, which decides
    // the layout below.
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::filesystem::path path;
  // A single name belongs to the default registry's "library" folder. A first piece with a dot or
  // colon is a registry host, so "host:5000/team/name" becomes host:5000/team/name/latest.
  // Otherwise the first piece is a namespace: "team/name" goes under the default registry without
  // "library".
  if (pieces.size() == 1) {
    path = std::filesystem::path(DEFAULT_REGISTRY_DIR) / "library" / pieces[0];
  } else if (!pieces.empty() && pieces[0].find_first_of(".:") != std::string::npos) {
    for (const std::string& piece : pieces) path /= piece;
  } else {
    path = DEFAULT_REGISTRY_DIR;
    for (const std::string& piece : pieces) path /= piece;
  }
  return path / tag;
}

std::optional<std::filesystem::path> resolve_ollama_model_blob(std::string_view model,
                                                               const std::filesystem::path& models_dir) {
  // An unreadable manifest, broken JSON and a manifest without a layer list all end as "no blob",
  // which the caller treats as a reason to stay with Ollama.
  std::optional<std::string> manifest = fs::try_read_file(models_dir / "manifests" / ollama_manifest_path(model));
  if (!manifest) return std::nullopt;
  Value parsed;
  try {
    parsed = json::parse(*manifest);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!parsed.is_table() || !parsed.as_table().get("layers").is_list()) return std::nullopt;
  static const re::Regex DIGEST(R"(\Asha256:[0-9a-fA-F]{64}\Z)");
  for (const Value& layer : parsed.as_table().get("layers").as_list()) {
    if (!layer.is_table()) continue;
    std::string media_type = layer.as_table().get("mediaType").string_or("");
    std::string digest = layer.as_table().get("digest").string_or("");
    // A manifest also lists layers such as templates and parameters; the weights are the one whose
    // media type ends in ".model".
    if (!text::ends_with(media_type, ".model") || !text::starts_with(digest, "sha256:")) continue;
    // Anything else could name a path outside the store.
    if (!DIGEST.search(digest)) continue;
    // The store's file names use a dash where the digest has a colon: substr(7) drops "sha256:"
    // and "sha256-" takes its place. A layer whose file is absent is passed over and the search
    // goes on.
    std::filesystem::path blob = models_dir / "blobs" / ("sha256-" + digest.substr(7));
    if (fs::is_regular_file(blob)) return blob;
  }
  return std::nullopt;
}

// Only status 200 counts. llama-server answers its health URL with an error status while the model
// is still loading, so a process that is merely up is not yet ready.
bool llama_server_is_ready(const WorkerSettings& settings, double timeout_seconds) {
  try {
    return http::get(llama_address(settings.LLAMA_SERVER_URL).health_url, timeouts(timeout_seconds, timeout_seconds))
               .status == 200;
  } catch (const http::Error&) {
    return false;
  }
}

// Guards against sending prompts to a server that holds different weights. Any failure, from the
// connection to the parsing, counts as "not this model".
bool llama_server_uses_model(const std::filesystem::path& model_blob, const WorkerSettings& settings,
                             double timeout_seconds) {
  try {
    http::Response response =
        http::get(llama_address(settings.LLAMA_SERVER_URL).models_url, timeouts(timeout_seconds, timeout_seconds));
    Value reply = json::parse(response.body);
    if (!reply.is_table() || !reply.as_table().get("data").is_list()) return false;
    std::string blob_path = model_blob.string();
    std::string blob_name = model_blob.filename().string();
    for (const Value& entry : reply.as_table().get("data").as_list()) {
      if (!entry.is_table()) continue;
      std::string id = text::strip(answer_text(entry.as_table().get("id")));
      // The id may be the tag, which start-up passes as --alias, or the weights path for a server
      // started without an alias. The empty-name guard matters because every id contains the empty
      // string.
      if (id == settings.OLLAMA_MODEL || id == blob_path || (!blob_name.empty() && text::contains(id, blob_name))) {
        return true;
      }
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

std::filesystem::path llama_runner_log_path(std::string_view platform_name) {
  if (platform_name == "darwin") return fs::home_dir() / "Library" / "Logs" / "Talvesh" / "intel-metal.log";
  // XDG_STATE_HOME counts only as an absolute path, as the XDG rules say.
  const char* state_home = std::getenv("XDG_STATE_HOME");
  // An unset, empty or relative value falls through to the home folder; an empty string fails
  // because its first character is the terminator.
  if (state_home != nullptr && state_home[0] == '/') {
    return std::filesystem::path(state_home) / "talvesh" / "intel-metal.log";
  }
  return fs::home_dir() / ".local" / "state" / "talvesh" / "intel-metal.log";
}

bool prefer_intel_metal_backend(const WorkerSettings& settings) {
  IntelMetalOptions options;
  options.intel_mac = is_intel_macos();
  options.models_dir = ollama_models_dir();
  options.log_path = llama_runner_log_path(current_platform_name());
  return prefer_intel_metal_backend(settings, options);
}

namespace {

// Starts the llama-server with its output appended to the log; the child
// leads a new session and outlives the worker. Throws std::runtime_error.
pid_t start_llama_server(const std::vector<std::string>& argv, const std::filesystem::path& log_path) {
  std::error_code error;
  std::filesystem::create_directories(log_path.parent_path(), error);
  if (error) throw std::runtime_error("cannot create " + log_path.parent_path().string() + ": " + error.message());
  ::chmod(log_path.parent_path().c_str(), 0700);
  // O_APPEND keeps the output of earlier runs. O_CLOEXEC keeps this descriptor from leaking into
  // programs other threads start meanwhile; mode 0600 applies only when the file is created.
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + log_path.string() + ": " + std::strerror(errno));
  // Built before the fork because the child of a threaded process may make only async-signal-safe
  // calls, which rules out allocation. The pointers refer to the strings in `argv`, and execv
  // needs the closing null.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, since close may change errno.
    int saved = errno;
    ::close(log);
    throw std::runtime_error(std::string("cannot fork: ") + std::strerror(saved));
  }
  // The dup2 copies do not inherit close-on-exec, so the log stays open as the server's output.
  // execv returns only on failure; _exit then ends the child without running the worker's exit
  // handlers or flushing its copied buffers. The parent learns of this through process_has_exited,
  // not through an exception.
  if (pid == 0) {
    ::setsid();
    int null_input = ::open("/dev/null", O_RDONLY);
    if (null_input >= 0) ::dup2(null_input, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The server outlives the worker: it must hold none of the worker's pipes.
    ::close_range(3, ~0U, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  return pid;
}

// WNOHANG makes waitpid return 0 at once while the child runs. When it has ended, the call also
// reaps it, so true is reported once and a further call for the same pid gives false.
bool process_has_exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool prefer_intel_metal_backend(const WorkerSettings& settings, const IntelMetalOptions& options) {
  // With Ollama set up front, each early return below can simply return false and leave a usable
  // backend behind.
  set_model_backend(ModelBackend::ollama);
  // These local checks come before any network probe or process start, so machines that cannot use
  // the llama-server pay almost nothing.
  if (!options.intel_mac || !fs::is_regular_file(settings.LLAMA_SERVER_EXECUTABLE) ||
      !model_supports_intel_metal(settings.OLLAMA_MODEL)) {
    return false;
  }
  std::optional<std::filesystem::path> blob = resolve_ollama_model_blob(settings.OLLAMA_MODEL, options.models_dir);
  if (!blob) return false;

  // A server already answering at the address is reused or left alone, never replaced: a second
  // one could not bind the same port.
  if (llama_server_is_ready(settings)) {
    if (llama_server_uses_model(*blob, settings)) {
      set_model_backend(ModelBackend::intel_metal);
      return true;
    }
    std::cout << "Intel Metal backend has another model loaded; using Ollama." << std::endl;
    return false;
  }

  LlamaAddress address = llama_address(settings.LLAMA_SERVER_URL);
  // Host and port come from the URL that is polled below, so the server listens where it is looked
  // for. One parallel slot gives a request the whole 4096-token context, shared by prompt and
  // answer. 999 is above the layer count of usual models, so all layers go to the GPU.
  std::vector<std::string> argv = {settings.LLAMA_SERVER_EXECUTABLE,
                                   "--model", blob->string(),
                                   "--alias", settings.OLLAMA_MODEL,
                                   "--host", address.host,
                                   "--port", std::to_string(address.port),
                                   "--ctx-size", "4096",
                                   "--parallel", "1",
                                   "--n-gpu-layers", "999",
                                   "--device", "Metal",
                                   "--no-webui"};
  pid_t pid = -1;
  try {
    pid = start_llama_server(argv, options.log_path);
  } catch (const std::exception& error) {
    std::cout << "Intel Metal backend could not start: " << error.what() << std::endl;
    return false;
  }
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.startup_timeout_seconds);
  // The deadline is checked only between rounds, so a probe and a one-second sleep can run past
  // it. A start-up time-out of 0 gives up without probing.
  while (std::chrono::steady_clock::now() < deadline) {
    if (llama_server_is_ready(settings)) {
      set_model_backend(ModelBackend::intel_metal);
      return true;
    }
    // Ends the wait early when the server has died, for example because the executable could not
    // be run, instead of polling until the deadline.
    if (process_has_exited(pid)) {
      std::cout << "Intel Metal backend exited during startup; using Ollama CPU fallback." << std::endl;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::cout << "Intel Metal backend timed out; using Ollama CPU fallback." << std::endl;
  return false;
}

// --- The runtime's command-line tool -------------------------------------------------

process::RunResult runtime_list(const std::string& executable, const std::map<std::string, std::string>& env) {
  return run_tool(executable, {"list"}, RUNTIME_LIST_TIMEOUT_SECONDS, env);
}

process::RunResult runtime_pull(const std::string& executable, const std::string& tag,
                                const std::map<std::string, std::string>& env) {
  return run_tool(executable, {"pull", tag}, RUNTIME_PULL_TIMEOUT_SECONDS, env);
}

process::RunResult runtime_stop(const std::string& executable, const std::string& tag,
                                std::optional<double> timeout_seconds, const std::map<std::string, std::string>& env) {
  return run_tool(executable, {"stop", tag}, timeout_seconds, env);
}

process::RunResult runtime_remove(const std::string& executable, const std::string& tag,
                                  const std::map<std::string, std::string>& env) {
  return run_tool(executable, {"rm", tag}, RUNTIME_REMOVE_TIMEOUT_SECONDS, env);
}

pid_t start_runtime_serve(const std::string& executable, const std::map<std::string, std::string>& env) {
  return process::start_detached({executable, "serve"}, env);
}

std::set<std::string> models_in_listing(std::string_view list_output) {
  std::set<std::string> models;
  std::vector<std::string> lines = text::split_lines(list_output);
  // Starting at 1 skips the header and also copes with empty output, where the loop never runs.
  // From a header and the line "qwen:7b abc123 4 GB" the result is {"qwen:7b"}.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> words = text::split_whitespace(lines[i]);
    if (!words.empty()) models.insert(words[0]);
  }
  return models;
}

// --- The runtime's HTTP interface ----------------------------------------------------

std::string runtime_address(std::string_view ollama_url, std::string_view path) {
  return http::with_path(ollama_url, path);
}

std::string runtime_version(std::string_view ollama_url) {
  http::Response response = http::get(runtime_address(ollama_url, "/api/version"),
                                      timeouts(VERSION_TIMEOUT_SECONDS, VERSION_TIMEOUT_SECONDS));
  Value reply = parse_object(response.body, "the version reply");
  const Value& version = reply.as_table().get("version");
  // A version of another type is refused too, so callers get text the runtime actually sent and
  // not a converted value.
  if (!version.is_string()) throw std::runtime_error("the version reply has no version");
  return version.as_string();
}

void unload_runtime_model(std::string_view ollama_url, const std::string& tag) {
  // A request without a prompt generates nothing, and a "keep_alive" of 0 tells the runtime to
  // drop the model at once instead of after its usual idle time. The reply is not examined.
  http::post_json(runtime_address(ollama_url, "/api/generate"),
                  json::dump(Value(Table{{"model", tag}, {"keep_alive", 0}})),
                  timeouts(UNLOAD_TIMEOUT_SECONDS, UNLOAD_TIMEOUT_SECONDS));
}

void delete_runtime_model(std::string_view ollama_url, const std::string& tag) {
  http::delete_json(runtime_address(ollama_url, "/api/delete"), json::dump(Value(Table{{"model", tag}})),
                    timeouts(DELETE_TIMEOUT_SECONDS, DELETE_TIMEOUT_SECONDS));
}

void pull_runtime_model(std::string_view ollama_url, const std::string& tag,
                        const std::function<void(const Table& event)>& on_event) {
  std::string body = json::dump(Value(Table{{"model", tag}, {"stream", true}}));
  // Failures inside the line handler stop the stream and are raised after it,
  // never through the HTTP library.
  std::exception_ptr failure;
  http::post_json_lines(
      runtime_address(ollama_url, "/api/pull"), body,
      [&](std::string_view line) {
        // The inner try turns parse errors into PullError; the outer one also catches what
        // `on_event` throws. A caller can therefore cancel a download by throwing from `on_event`
        // and gets its own exception back.
        try {
          Value event;
          try {
            event = json::parse(line);
          } catch (const json::ParseError& error) {
            throw PullError(std::string("unreadable download progress: ") + error.what());
          }
          if (!event.is_table()) throw PullError("unreadable download progress: not a JSON object");
          const Value& error = event.as_table().get("error");
          // Tested before `on_event` runs, so the callback does not see a line that reports a
          // failure. An absent or null "error" is not truthy and lets the event through.
          if (error.truthy()) throw PullError(answer_text(error));
          on_event(event.as_table());
          return true;
        } catch (...) {
          failure = std::current_exception();
          return false;
        }
      },
      timeouts(PULL_CONNECT_TIMEOUT_SECONDS, PULL_READ_TIMEOUT_SECONDS));
  // Reached only when the HTTP call itself returned; an exception it throws goes straight to the
  // caller. With no stored failure the function returns normally.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmar::model
