// Forked child processes for tests that need another process: one that holds
// something (a lock) until it is told to let go, or one that runs a piece of
// code with its own process state (signal handling) and reports how it ended.
//
// The child runs the given code only, never the test program's own exit
// handlers: it leaves with _exit, status 0 when the code returns normally and
// 1 when it throws. How a child ended is its exit code, or 128 + the number of
// the signal that ended it, as a shell reports it.
#pragma once

#include <sys/types.h>

#include <functional>

namespace velmar::testing {

// Runs `body` in a forked child and waits for it: body's return value as the
// exit code (1 when it throws), or 128 + the signal that ended the child.
int run_in_child(const std::function<int()>& body);

// A forked child that takes something and keeps it until released. `body`
// runs in the child and calls `hold` once it has what it takes; `hold` tells
// the parent so and returns when the parent releases the child (or is gone).
// The constructor returns once the child called `hold`; it throws
// std::runtime_error when the child ended before that, std::system_error when
// the child cannot be started. The destructor releases the child and waits.
class HoldingChild {
 public:
  using Body = std::function<void(const std::function<void()>& hold)>;

  explicit HoldingChild(const Body& body);
  ~HoldingChild();
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  // Lets the child go on from `hold`; does not wait for it.
  void release();
  // Ends the child at once with SIGKILL, as a crash would; does not wait.
  void kill();
  // Releases the child and waits for it to end: how it ended.
  int finish();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  int status_ = -1;  // how it ended, once finished
};

}  // namespace velmar::testing
