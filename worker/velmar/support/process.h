// Child processes: argument vectors only, never a shell. Standard output and
// error are read together without deadlock; a time-out kills the child's
// whole process group. Runs go through a replaceable runner so tests can
// stand in for outside programs.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::process {

// The program could not be started (missing, not executable, a working folder
// that cannot be entered...). `error_number` is the errno of the failed step
// (ENOENT for a missing program).
class StartError : public std::runtime_error {
 public:
  StartError(std::string program, int error_number);
  // `step` says what failed when it was not the exec itself ("cannot enter /x").
  StartError(std::string program, int error_number, const std::string& step);
  const std::string& program() const { return program_; }
  int error_number() const { return error_number_; }

 private:
  std::string program_;
  int error_number_;
};

struct RunOptions {
  std::optional<std::string> input;            // written to standard input, then closed; none: /dev/null
  std::optional<double> timeout_seconds;       // none: wait as long as it takes
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_unset;          // removed from the inherited environment
  std::optional<std::string> cwd;              // the child's working folder (relative program paths start there)
  bool new_process_group = true;               // the child leads its own group (time-outs kill it)
  // With new_process_group: once the child has ended, whatever is left of
  // its group (programs it started and did not wait for) is sent SIGTERM.
  bool end_group_on_exit = false;
};

struct RunResult {
  int exit_code = 0;        // exit status; 128 + signal number when killed by a signal;
                            // -1 when the status was lost (reaped elsewhere)
  bool timed_out = false;   // killed after the time-out
  std::string out;          // standard output
  std::string err;          // standard error
};

class Runner {
 public:
  virtual ~Runner() = default;
  // A bare program name is looked up on the PATH the child will have.
  // Throws StartError when the program cannot be started.
  virtual RunResult run(const std::vector<std::string>& argv, const RunOptions& options) = 0;
};

// The process-wide runner: a real one unless a test replaced it.
Runner& runner();
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Replaces the process-wide runner for the lifetime of this object.
class ScopedRunner {
 public:
  explicit ScopedRunner(Runner& replacement);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  Runner* previous_;
};

// The real runner, for tests that wrap it. Several threads may run children
// through it at once.
Runner& system_runner();

// Starts a program in a new session with standard streams on /dev/null and
// does not wait for it. Returns its process id; throws StartError.
pid_t start_detached(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env_set = {});

// Stopping every child at once, for a process that was asked to end (a
// signal during a diagnosis): call prepare_child_stop() once beforehand, then
// stop_children() from the signal handler. Each run in progress kills its
// child's group, reaps it and throws Stopped; later runs throw Stopped
// without starting anything. There is no way back.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped on request") {}
};
void prepare_child_stop();
void stop_children() noexcept;  // async-signal-safe
bool children_stopped();

// Looks a name up on PATH as execvp would; a name with a slash is returned
// as it is when it is an executable file. Nothing when nothing is found.
std::optional<std::string> find_on_path(const std::string& name);

}  // namespace velmar::process
