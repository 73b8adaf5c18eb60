// The AI models of the catalogue with their state on this computer, and the
// three changes to them (install, select, remove), each answered with the
// list afresh. The runtime is reached through its command-line tool and its
// HTTP interface; changes take the batch lock, since a batch uses the model.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmar/batch/health.h"
#include "velmar/commands/settings.h"
#include "velmar/support/value.h"

namespace velmar {

inline constexpr std::string_view MODEL_SIZE_WARNING =
    "Smaller models use less disk space and memory but may be less accurate. Larger models may be more accurate "
    "but can be slower. The 8B model is best suited to computers with 24 GB+ memory.";
inline constexpr std::string_view MODEL_CHANGE_BUSY_MESSAGE =
    "Talvesh is processing documents. Wait for it to finish before changing models.";

// A refused model request; what() is shown to the user (exit status 2).
class ModelManagementError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// A change refused because a batch holds the batch lock (exit status 75).
class ModelManagementBusyError : public ModelManagementError {
 public:
  using ModelManagementError::ModelManagementError;
};

// Where the list and the changes look: the runtime (its program, address,
// start-up wait and the home folder of its identity key), the configuration
// files the selection is read from and written to, and the batch lock.
struct ModelManagementSetup {
  health::HealthSetup runtime;
  ConfigFiles files;
  std::filesystem::path batch_lock;
};
// This process's settings, files and lock.
ModelManagementSetup model_management_setup();

// The `model` of the effective configuration's [ollama] section, trimmed,
// when it is a selectable catalogue tag; DEFAULT_MODEL otherwise.
std::string active_model(const Table& effective_config);
std::string active_model(const ConfigFiles& files);  // both files read afresh

struct RuntimeReadiness {
  bool ready = false;
  std::string error;  // why not, "" when ready
};
// The runtime's program must exist; when `list` does not answer the runtime
// is started and waited for.
RuntimeReadiness ensure_runtime_ready(const health::HealthSetup& runtime);
// The runtime's "version", trimmed; "" for any failure.
std::string runtime_version(const health::HealthSetup& runtime);

// {schema_version, active_model, runtime_ready, runtime_version,
// runtime_error, size_warning, models}; may start the runtime.
Table models_payload(const ModelManagementSetup& setup, const std::optional<std::string>& selected_model = std::nullopt);

// Each change holds the batch lock until its reply is built. Refusals throw
// ModelManagementError (ModelManagementBusyError during a batch) before
// anything changes; an install may leave a partial download to the runtime.
// The install writes progress lines to the progress file, when there is one.
Table install_model(const std::string& tag, const ModelManagementSetup& setup);
// A stop of the previous model that outlasts its time-out throws
// std::runtime_error after the new selection has been saved.
Table select_model(const std::string& tag, const ModelManagementSetup& setup);
Table remove_model(const std::string& tag, const ModelManagementSetup& setup);

}  // namespace velmar
