/*
 * Reports the catalogue's models with their state and carries out the three changes to them. A
 * change takes the batch lock, checks the tag against the catalogue, makes sure the runtime
 * answers, acts, and then builds its reply with models_payload, which asks the runtime again.
 * Nothing is cached between steps: the selection is read from the configuration files and the
 * installed tags from the runtime whenever they are needed. The order of checks decides which
 * refusal the user sees, and the checks come before the first step that alters anything.
 */
#include "velmar/commands/model_management.h"

#include <exception>
#include <set>
#include <utility>

#include "velmar/batch/batch_control.h"
#include "velmar/batch/progress.h"
#include "velmar/foundation/config.h"
#include "velmar/foundation/model_catalog.h"
#include "velmar/model/model_backend.h"
#include "velmar/support/http_client.h"
#include "velmar/support/text.h"

namespace velmar {

namespace {

constexpr double STOP_PREVIOUS_TIMEOUT_SECONDS = 30;

constexpr std::string_view NOT_INSTALLABLE = "That model is not available for installation.";

// An exception counts as no answer, so ensure_runtime_ready goes on to start the runtime instead
// of failing.
bool runtime_answers(const health::HealthSetup& runtime) {
  try {
    const process::RunResult listing = health::ollama_list(runtime);
    return !listing.timed_out && listing.exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether a row can run on the runtime, and why not.
struct Compatibility {
  bool compatible = false;
  std::string reason;
};

Compatibility compatibility(const ModelSpec& spec, const RuntimeReadiness& readiness, const std::string& version) {
  if (!readiness.ready) return {false, "Start the local AI runtime to manage this model."};
  if (version.empty()) return {false, "Talvesh could not verify the local AI runtime version."};
  if (model_is_compatible(spec, version)) return {true, ""};
  return {false, "Requires local AI runtime " + spec.minimum_ollama_version + " or newer; this device has " + version +
                     "."};
}

// The selected cases come first, and among them incompatibility outranks a missing installation.
// An installed, unselected model reads "Installed" even when it cannot run, because it can still
// be removed.
std::string model_status(bool selected, bool installed, bool compatible) {
  if (selected && !compatible) return "Selected · unavailable";
  if (selected && !installed) return "Selected · not installed";
  if (selected) return "Selected";
  if (installed) return "Installed";
  if (!compatible) return "Unavailable";
  return "Not installed";
}

Table model_object(const ModelSpec& spec, bool installed, bool selected, const Compatibility& fit) {
  return Table{
      {"tag", spec.tag},
      {"name", spec.name},
      {"description", spec.description},
      {"approximate_size_bytes", spec.approximate_size_bytes},
      {"approximate_size_label", approximate_size_label(spec.approximate_size_bytes)},
      {"minimum_runtime_version", spec.minimum_ollama_version},
      {"installed", installed},
      {"selected", selected},
      {"selectable", spec.selectable},
      {"recommended", spec.recommended},
      {"legacy_cleanup", spec.legacy_cleanup},
      {"compatible", fit.compatible},
      {"compatibility_reason", fit.reason},
      {"status", model_status(selected, installed, fit.compatible)},
      {"can_install", spec.selectable && fit.compatible && !installed},
      {"can_select", spec.selectable && fit.compatible && installed && !selected},
      {"can_remove", installed && !selected},
  };
}

// The batch lock for one change, or the busy refusal.
ExclusiveFileLock change_lock(const ModelManagementSetup& setup) {
  try {
    return active_batch_lock(setup.batch_lock);
  } catch (const FileLockUnavailable&) {
    throw ModelManagementBusyError(std::string(MODEL_CHANGE_BUSY_MESSAGE));
  }
}

// Unknown tags and legacy rows get the same refusal. Callers go on with the row's own tag, not the
// text they were given.
const ModelSpec& selectable_row(const std::string& tag) {
  const ModelSpec* spec = model_spec(tag);
  if (spec == nullptr || !spec->selectable) throw ModelManagementError(std::string(NOT_INSTALLABLE));
  return *spec;
}

// Removal uses this weaker check, so a model this runtime version cannot run can still be deleted.
void require_ready(const health::HealthSetup& runtime) {
  const RuntimeReadiness readiness = ensure_runtime_ready(runtime);
  if (!readiness.ready) throw ModelManagementError(readiness.error);
}

// Ready, and the row runs on this runtime's version.
void require_ready_and_compatible(const ModelSpec& spec, const health::HealthSetup& runtime) {
  const RuntimeReadiness readiness = ensure_runtime_ready(runtime);
  if (!readiness.ready) throw ModelManagementError(readiness.error);
  const Compatibility fit = compatibility(spec, readiness, runtime_version(runtime));
  if (!fit.compatible) throw ModelManagementError(fit.reason);
}

// Asks the runtime on each call, so calls before and after a change show its real effect.
bool listed(const std::string& tag, const health::HealthSetup& runtime) {
  return health::installed_ollama_models(runtime).contains(tag);
}

}  // namespace

ModelManagementSetup model_management_setup() {
  return ModelManagementSetup{health::health_setup(settings()), configured_files(), batch_lock_path()};
}

// A missing section, a wrong type, an unknown tag and a legacy tag all end in DEFAULT_MODEL, so
// the result can be used without another check.
std::string active_model(const Table& effective_config) {
  const Value& section = effective_config.get("ollama");
  if (!section.is_table()) return DEFAULT_MODEL;
  const Value& model = section.as_table().get("model");
  if (!model.is_string()) return DEFAULT_MODEL;
  const std::string tag = text::strip(model.as_string());
  const ModelSpec* spec = model_spec(tag);
  return spec != nullptr && spec->selectable ? tag : DEFAULT_MODEL;
}

std::string active_model(const ConfigFiles& files) {
  return active_model(deep_merge(load_config(files.default_config), load_config(files.user_config)));
}

RuntimeReadiness ensure_runtime_ready(const health::HealthSetup& runtime) {
  if (!health::executable_exists(runtime.config.OLLAMA_EXECUTABLE, runtime.platform_name)) {
    return {false, "The bundled local AI runtime is unavailable."};
  }
  // The start is tried only when the runtime gives no answer; a running one is left as it is.
  if (!runtime_answers(runtime) && !health::start_ollama(runtime)) {
    return {false, "The local AI runtime could not be started."};
  }
  return {true, ""};
}

std::string runtime_version(const health::HealthSetup& runtime) {
  try {
    return text::strip(model::runtime_version(runtime.config.OLLAMA_URL));
  } catch (const std::exception&) {
    // compatibility reads the empty string as a version that could not be verified and refuses the
    // model.
    return "";
  }
}

// A given selected_model is taken as it is and the configuration files are not read.
Table models_payload(const ModelManagementSetup& setup, const std::optional<std::string>& selected_model) {
  const std::string selected = selected_model ? *selected_model : active_model(setup.files);
  const RuntimeReadiness readiness = ensure_runtime_ready(setup.runtime);
  std::string version;
  std::set<std::string> installed;
  // When not ready, version and installed stay empty, so rows read as not installed and carry the
  // reason to start the runtime.
  if (readiness.ready) {
    version = runtime_version(setup.runtime);
    installed = health::installed_ollama_models(setup.runtime);
  }
  List models;
  for (const ModelSpec& spec : MODEL_CATALOG) {
    const bool is_installed = installed.contains(spec.tag);
    const bool is_selected = spec.tag == selected;
    // A legacy row appears only while it is installed or selected; once removed it drops out of
    // the list.
    if (spec.legacy_cleanup && !is_installed && !is_selected) continue;
    models.push_back(model_object(spec, is_installed, is_selected, compatibility(spec, readiness, version)));
  }
  return Table{
      {"schema_version", MODEL_CATALOG_SCHEMA_VERSION},
      {"active_model", selected},
      {"runtime_ready", readiness.ready},
      {"runtime_version", version},
      {"runtime_error", readiness.error},
      {"size_warning", MODEL_SIZE_WARNING},
      {"models", std::move(models)},
  };
}

Table install_model(const std::string& tag, const ModelManagementSetup& setup) {
  // Held until the function returns, so no batch can start between the checks and the reply.
  const ExclusiveFileLock batch = change_lock(setup);
  const ModelSpec& spec = selectable_row(tag);
  require_ready_and_compatible(spec, setup.runtime);
  if (listed(spec.tag, setup.runtime)) return models_payload(setup);

  // The helpers report failure as text, with an empty string for success. The key must exist
  // before the download begins.
  if (std::string error = health::ensure_ollama_identity_key(setup.runtime); !error.empty()) {
    throw ModelManagementError(error);
  }
  write_progress(0, 0, "Downloading " + spec.name + "…");
  if (std::string error = health::pull_ollama_model_with_progress(spec.tag, setup.runtime); !error.empty()) {
    throw ModelManagementError(error);
  }
  // A download that reports no error is not taken as proof; the runtime must also list the model.
  if (!listed(spec.tag, setup.runtime)) {
    throw ModelManagementError(spec.name + " finished downloading but is not installed.");
  }
  write_progress(1, 1, spec.name + " is installed.");
  return models_payload(setup);
}

Table select_model(const std::string& tag, const ModelManagementSetup& setup) {
  const ExclusiveFileLock batch = change_lock(setup);
  const ModelSpec& spec = selectable_row(tag);
  require_ready_and_compatible(spec, setup.runtime);
  if (!listed(spec.tag, setup.runtime)) throw ModelManagementError("Install " + spec.name + " before selecting it.");

  // Must be read before the user's file is written, or the old selection would be lost and nothing
  // stopped.
  const std::string previous = active_model(setup.files);
  // Only the user's file is loaded, not the merged configuration, so default values are not copied
  // into it.
  Table user = load_config(setup.files.user_config);
  const Value& section = user.get("ollama");
  // Starts from the existing section to keep its other keys, such as timeout_seconds. A value that
  // is not a table is replaced.
  Table ollama = section.is_table() ? section.as_table() : Table{};
  ollama.set("model", spec.tag);
  user.set("ollama", std::move(ollama));
  write_user_config(user, setup.files.user_config);

  if (previous != spec.tag) {
    const process::RunResult stopped =
        model::runtime_stop(setup.runtime.config.OLLAMA_EXECUTABLE, previous, STOP_PREVIOUS_TIMEOUT_SECONDS);
    // Only a time-out is an error; the exit code of the stop is not examined.
    if (stopped.timed_out) {
      throw std::runtime_error("Stopping " + previous + " did not finish within " +
                               http::seconds_text(STOP_PREVIOUS_TIMEOUT_SECONDS));
    }
  }
  return models_payload(setup, spec.tag);
}

Table remove_model(const std::string& tag, const ModelManagementSetup& setup) {
  const ExclusiveFileLock batch = change_lock(setup);
  const ModelSpec* spec = model_spec(tag);
  if (spec == nullptr) throw ModelManagementError("Talvesh cannot remove an unmanaged model.");
  // Compares with the effective selection. If the file names an unknown tag, DEFAULT_MODEL is in
  // effect and is the one protected.
  if (spec->tag == active_model(setup.files)) {
    throw ModelManagementError("The selected model cannot be removed. Select another model first.");
  }
  require_ready(setup.runtime);
  if (!listed(spec->tag, setup.runtime)) return models_payload(setup);

  const std::string& url = setup.runtime.config.OLLAMA_URL;
  try {
    try {
      model::unload_runtime_model(url, spec->tag);
    } catch (const http::Error& error) {
      // Unloading is only asked for; an answer of any status will do.
      if (error.kind() != http::ErrorKind::status) throw;
    }
    model::delete_runtime_model(url, spec->tag);
  } catch (const http::Error& error) {
    throw ModelManagementError("Could not remove " + spec->name + ": " + error.what());
  }
  // An accepted delete is confirmed against the runtime's list before success is reported.
  if (listed(spec->tag, setup.runtime)) throw ModelManagementError(spec->name + " could not be removed.");
  return models_payload(setup);
}

}  // namespace velmar
