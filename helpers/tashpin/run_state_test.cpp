/*
 * Puts a fresh RunState through the events of each row and then compares what closing the window
 * would do with the status Done would give. The two statuses differ only in the rows where the
 * command is still running.
 */
#include "run_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace tashpin {
namespace {

struct StateCase {
  const char *name;
  bool waitsForDone;
  // Takes the state by reference, so the calls act on the test's own object.
  std::function<void(RunState &)> events;
  bool terminateOnClose;
  int closeStatus;
  int doneStatus;
  friend void PrintTo(const StateCase &c, std::ostream *out) { *out << c.name; }
};

class ExitRules : public testing::TestWithParam<StateCase> {};

TEST_P(ExitRules, ClosingAndDoneExitWith) {
  const StateCase &c = GetParam();
  RunState state(c.waitsForDone);
  c.events(state);
  const RunState::Close close = state.close();
  EXPECT_EQ(close.terminateCommand, c.terminateOnClose);
  EXPECT_EQ(close.status, c.closeStatus);
  EXPECT_EQ(state.exitStatus(), c.doneStatus);
}

// While running, closing gives 1 but the stored status is still 0, because ended() has not set it
// yet. In the rows for a failed start, failedToStart() replaces the running phase, so closing no
// longer asks for termination.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitRules,
    testing::Values(
        StateCase{"ClosedWhileRunning", true, [](RunState &s) { s.started(); }, true, 1, 0},
        StateCase{"ClosedWhileRunningNoDone", false, [](RunState &s) { s.started(); }, true, 1, 0},
        StateCase{"EndedWithSuccess", true, [](RunState &s) { s.started(); s.ended(0); }, false, 0, 0},
        StateCase{"EndedWithErrors", true, [](RunState &s) { s.started(); s.ended(1); }, false, 1, 1},
        StateCase{"EndedBusy", true, [](RunState &s) { s.started(); s.ended(75); }, false, 75, 75},
        StateCase{"FailedToStart", true, [](RunState &s) { s.started(); s.failedToStart(); }, false, 1, 1},
        // The window can be closed during the wait before the program ends.
        StateCase{"FailedToStartNoDone", false, [](RunState &s) { s.started(); s.failedToStart(); },
                  false, 1, 1}),
    [](const testing::TestParamInfo<StateCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tashpin
