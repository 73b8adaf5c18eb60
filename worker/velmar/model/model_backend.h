// The local model runtime: the one place that sends a prompt to the model
// (the runtime's generate endpoint, or on Intel Macs an optional llama-server
// with its chat endpoint), and every other operation the worker asks of the
// runtime, by its command-line tool and its HTTP interface.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/support/http_client.h"
#include "velmar/support/process.h"
#include "velmar/support/value.h"

namespace velmar::model {

// --- Backend choice -------------------------------------------------------
inline constexpr const char* BACKEND_ENV = "MARLOX_MODEL_BACKEND";
inline constexpr const char* OLLAMA_BACKEND = "ollama";
inline constexpr const char* LLAMA_BACKEND = "intel-metal";
inline constexpr double LLAMA_STARTUP_TIMEOUT_SECONDS = 90;

enum class ModelBackend { ollama, intel_metal };

// The chosen backend. Read from BACKEND_ENV once, then kept in memory so the
// scan threads never read the environment while another thread writes it.
ModelBackend current_model_backend();
// Sets both the in-memory choice and BACKEND_ENV.
void set_model_backend(ModelBackend backend);

// --- Model calls ------------------------------------------------------------
// The POST used for model calls: the endpoint, the JSON body and the time-out
// in seconds (connect and read). Throws http::Error.
using PostJson = std::function<http::Response(const std::string& url, const std::string& body, double timeout_seconds)>;
// The HTTP client's POST.
http::Response default_post(const std::string& url, const std::string& body, double timeout_seconds);

// The exact request bodies, keys in the order the runtimes receive them.
std::string ollama_generate_body(const std::string& model, const std::string& prompt, int num_predict);
std::string llama_chat_body(const std::string& prompt, int num_predict);
// The answer text of a chat reply; throws std::runtime_error when the reply has
// no choices or is not JSON.
std::string llama_chat_answer(const std::string& reply_body);
// The "response" text of a generate reply, "" when absent; throws
// std::runtime_error when the reply is not a JSON object.
std::string ollama_generate_answer(const std::string& reply_body);

// The model's answer, trimmed. Time-out: model_request_timeout(OLLAMA_MODEL,
// OLLAMA_TIMEOUT_SECONDS). A failed chat call prints a notice, switches the
// process to the runtime for good and retries there; failures of the runtime
// path raise to the caller (http::Error or std::runtime_error).
std::string generate_with_local_model(const std::string& prompt, int num_predict, const WorkerSettings& settings,
                                      const PostJson& post = default_post);

// --- llama-server (Intel Macs) ------------------------------------------------
struct LlamaAddress {
  std::string host = "127.0.0.1";
  int port = 11435;
  std::string health_url;  // scheme://host:port/health
  std::string models_url;  // scheme://host:port/v1/models
};
LlamaAddress llama_address(std::string_view llama_server_url);

bool is_intel_macos(std::optional<std::string_view> platform_name = std::nullopt,
                    std::optional<std::string_view> machine = std::nullopt);
// The runtime's model store: ~/.ollama/models.
std::filesystem::path ollama_models_dir();
// The weights file of a tag in the runtime's store, or none. Only a digest of
// "sha256:" and 64 hexadecimal digits becomes a path.
std::optional<std::filesystem::path> resolve_ollama_model_blob(std::string_view model,
                                                               const std::filesystem::path& models_dir);
// The manifest path of a tag inside the store's manifests folder.
std::filesystem::path ollama_manifest_path(std::string_view model);
bool llama_server_is_ready(const WorkerSettings& settings, double timeout_seconds = 1.0);
bool llama_server_uses_model(const std::filesystem::path& model_blob, const WorkerSettings& settings,
                             double timeout_seconds = 1.0);
// Where a started llama-server writes its output: ~/Library/Logs/Talvesh on
// macOS, the XDG state folder ($XDG_STATE_HOME or ~/.local/state, then
// talvesh) elsewhere.
std::filesystem::path llama_runner_log_path(std::string_view platform_name);

struct IntelMetalOptions {
  bool intel_mac = false;  // is_intel_macos() for the real choice
  std::filesystem::path models_dir;
  std::filesystem::path log_path;
  double startup_timeout_seconds = LLAMA_STARTUP_TIMEOUT_SECONDS;
};
// Sets the runtime backend first; chooses (and if needed starts) the
// llama-server only where it may run. True when it is chosen and ready.
bool prefer_intel_metal_backend(const WorkerSettings& settings);
bool prefer_intel_metal_backend(const WorkerSettings& settings, const IntelMetalOptions& options);

// --- The runtime's command-line tool -----------------------------------------------
inline constexpr double RUNTIME_LIST_TIMEOUT_SECONDS = 20;
inline constexpr double RUNTIME_PULL_TIMEOUT_SECONDS = 3600;
inline constexpr double RUNTIME_REMOVE_TIMEOUT_SECONDS = 120;

// Each runs the tool with output captured; throws process::StartError when it
// cannot be started. `env` is added to the tool's environment.
process::RunResult runtime_list(const std::string& executable, const std::map<std::string, std::string>& env = {});
process::RunResult runtime_pull(const std::string& executable, const std::string& tag,
                                const std::map<std::string, std::string>& env = {});
// No time-out when none is given (the end of a batch).
process::RunResult runtime_stop(const std::string& executable, const std::string& tag,
                                std::optional<double> timeout_seconds,
                                const std::map<std::string, std::string>& env = {});
process::RunResult runtime_remove(const std::string& executable, const std::string& tag,
                                  const std::map<std::string, std::string>& env = {});
// `serve`, detached in its own session with all streams on the null device.
pid_t start_runtime_serve(const std::string& executable, const std::map<std::string, std::string>& env = {});
// The tags of a `list` output: the first word of each non-empty line after the header.
std::set<std::string> models_in_listing(std::string_view list_output);

// --- The runtime's HTTP interface ----------------------------------------------------
// The runtime's own address for a path: scheme and host:port of the configured
// generate `url`, the path replaced and no query.
std::string runtime_address(std::string_view ollama_url, std::string_view path);
// GET /api/version (5 s): its "version" text. Throws http::Error, or
// std::runtime_error for a reply without one.
std::string runtime_version(std::string_view ollama_url);
// POST /api/generate {"model": tag, "keep_alive": 0} (30 s): unloads the model.
void unload_runtime_model(std::string_view ollama_url, const std::string& tag);
// DELETE /api/delete {"model": tag} (120 s).
void delete_runtime_model(std::string_view ollama_url, const std::string& tag);

// A line of the download stream that is not a JSON object, or one carrying
// "error" (its text is the message).
class PullError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// POST /api/pull {"model": tag, "stream": true}, 10 s to connect, 3,600 s
// between reads. Each event goes to `on_event`; throws http::Error or PullError.
void pull_runtime_model(std::string_view ollama_url, const std::string& tag,
                        const std::function<void(const Table& event)>& on_event);

}  // namespace velmar::model
