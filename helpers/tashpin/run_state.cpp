#include "run_state.h"

namespace tashpin {

void RunState::started() {
  current = Phase::Running;
}

void RunState::failedToStart() {
  current = Phase::FailedToStart;
  // Also without a Done button: closing the window while the failure is on
  // show must not read as success.
  status = 1;
}

void RunState::ended(int endStatus) {
  current = Phase::Finished;
  status = endStatus;
}

RunState::Close RunState::close() const {
  if (commandRunning()) return Close{true, 1};
  return Close{false, status};
}

}  // namespace tashpin
