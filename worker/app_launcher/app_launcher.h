// The worker's command line: which operation the arguments name, in a fixed
// order of rows, and the exit status it ends with. Anything that names no
// control option is a list of documents for the automatic batch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/platform_io.h"
#include "velmar/support/value.h"

namespace velmar {

inline constexpr int WORKER_PROTOCOL_VERSION = 3;
inline constexpr int REVIEW_CANCELLED_EXIT_CODE = 76;
// A rejected settings, model or diagnosis request, and an option this build cannot serve.
inline constexpr int REQUEST_REJECTED_EXIT_CODE = 2;

// {protocol_version, platform, supported_document_extensions, features}.
Table worker_capabilities(std::string_view platform_name = current_platform_name());

// Runs the operation the arguments (without the program name) name and
// returns the exit status. Failures no row handles propagate.
int launch(const std::vector<std::string>& args);

}  // namespace velmar
