// The worker's command line: reads the arguments and dispatches.
#pragma once

#include <string>
#include <vector>

namespace velmar {

// Runs the operation the arguments name and returns the exit status.
int launch(const std::vector<std::string>& args);

}  // namespace velmar
