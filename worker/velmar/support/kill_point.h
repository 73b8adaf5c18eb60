// A debug hook for tests that end the worker as a crash or `kill -9` would,
// at a named step of a multi-step file change, to prove that no step leaves
// data behind that cannot be recovered.
//
// Built in only when VELMAR_KILL_POINTS is defined (the TALVESH_TEST_SEAMS
// build option, on for development builds and off for release packages).
// Then the environment variable VELMAR_KILL_AT, read once, names one step:
// "step" (its first arrival) or "step@n" (its n-th arrival, from 1). The
// process raises SIGKILL when it arrives there (SIGTERM, the progress
// window's request to stop, when VELMAR_KILL_SIGNAL is "TERM"). Without the
// variable, or in a build without the hook, kill_point does nothing.
#pragma once

#include <string_view>

namespace velmar {

void kill_point(std::string_view step);

}  // namespace velmar
