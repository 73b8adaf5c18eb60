#include "velmar/support/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmar::process {

namespace {

std::string start_message(const std::string& program, int error_number, const std::string& step) {
  std::string text = "cannot start " + program;
  if (!step.empty()) text += " (" + step + ")";
  return text + ": " + std::strerror(error_number);
}

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close-on-exec: another thread's child must never inherit them.
Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category(), "pipe2");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "open /dev/null");
  return Fd(fd);
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw std::system_error(errno, std::system_category(), "fcntl O_NONBLOCK");
}

// What a child reports through the close-on-exec pipe. Nothing arrives when
// the exec succeeded: the pipe just reaches its end.
enum ReportKind : int { REPORT_EXEC = 1, REPORT_CHDIR = 2, REPORT_FORK = 3, REPORT_PID = 4 };
struct Report {
  int kind;
  int value;
};

std::vector<std::string> split_path(const std::string& path_value) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (true) {
    size_t colon = path_value.find(':', start);
    dirs.push_back(path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::string default_path() {
  size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string value(n, '\0');
  ::confstr(_CS_PATH, value.data(), n);
  value.resize(n - 1);
  return value;
}

// The names execvp would try, in order. An empty PATH entry means the
// current folder.
std::vector<std::string> exec_candidates(const std::string& name, const std::optional<std::string>& path_value) {
  if (name.empty() || name.find('/') != std::string::npos) return {name};
  std::vector<std::string> candidates;
  for (const std::string& dir : split_path(path_value ? *path_value : default_path()))
    candidates.push_back(dir.empty() ? name : dir + "/" + name);
  return candidates;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& env_set,
                                           const std::vector<std::string>& env_unset) {
  std::set<std::string> dropped(env_unset.begin(), env_unset.end());
  for (const auto& [name, value] : env_set) dropped.insert(name);
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!dropped.count(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : env_set) env.push_back(name + "=" + value);
  return env;
}

std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// Everything the child needs, laid out before fork: after fork only
// async-signal-safe calls are allowed, so nothing may allocate.
struct ExecPlan {
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<std::string> candidate_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;
  const char* cwd = nullptr;
  std::string cwd_storage;
  bool new_process_group = false;
  bool new_session = false;
};

ExecPlan make_plan(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set,
                   const std::vector<std::string>& env_unset) {
  ExecPlan plan;
  plan.argv_storage = argv;
  plan.env_storage = child_environment(env_set, env_unset);
  plan.candidate_storage = exec_candidates(argv.at(0), lookup(plan.env_storage, "PATH"));
  for (std::string& arg : plan.argv_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.env_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  for (const std::string& candidate : plan.candidate_storage) plan.candidates.push_back(candidate.c_str());
  return plan;
}

void write_report(int fd, int kind, int value) {
  Report report{kind, value};
  while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void child_fail(int report_fd, int kind, int value) {
  write_report(report_fd, kind, value);
  ::_exit(127);
}

// The ways execvp goes on to the next name on the PATH.
bool try_next_candidate(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT;
}

// execvp's rules over the names a program may have: keep looking after
// "not found"-like errors, remember a permission error, stop at anything
// else. `start` gives 0 once the program started, else its error; the
// result is 0 or the error to report. Allocates nothing (it also runs in a
// forked child).
template <typename Start>
int start_first_candidate(const std::vector<const char*>& candidates, Start&& start) {
  int error = ENOENT;
  bool saw_eacces = false;
  for (const char* candidate : candidates) {
    error = start(candidate);
    if (error == 0) return 0;
    if (error == EACCES) {
      saw_eacces = true;
      continue;
    }
    if (try_next_candidate(error)) continue;
    break;
  }
  if (saw_eacces && try_next_candidate(error)) error = EACCES;
  return error;
}

// Runs in the forked child. Sources may be any descriptors (even 0-2): they
// are first copied above 2, then put in place.
[[noreturn]] void exec_child(const ExecPlan& plan, int in, int out, int err, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals survive exec; the child gets the defaults a shell would give.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigaction(SIGXFSZ, &dfl, nullptr);

  if (plan.new_session) {
    if (::setsid() < 0) child_fail(report_fd, REPORT_EXEC, errno);
  } else if (plan.new_process_group) {
    ::setpgid(0, 0);
  }

  int sources[3] = {in, out, err};
  int high[3];
  for (int i = 0; i < 3; ++i) {
    high[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
    if (high[i] < 0) child_fail(report_fd, REPORT_EXEC, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(high[i], i) < 0) child_fail(report_fd, REPORT_EXEC, errno);
  }
  if (plan.new_session) {
    // A detached program outlives the run: it must keep nothing open, not even
    // what this process itself inherited without close-on-exec (a pipe someone
    // waits on, a lock). The report pipe still works until the exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
      for (int fd = 3; fd < limit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(report_fd, REPORT_CHDIR, errno);

  const int error = start_first_candidate(plan.candidates, [&](const char* candidate) {
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    return errno;
  });
  child_fail(report_fd, REPORT_EXEC, error);
}

// Whether the child could enter `folder`: a failed start cannot tell the
// folder's error from the program's, so the folder is looked at afterwards.
int folder_entry_error(const char* folder) {
  struct stat info;
  if (::stat(folder, &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(folder, X_OK) != 0) return errno;
  return 0;
}

// Starts a run's child without copying this process: posix_spawn shares the
// memory until the exec, where fork would copy the page tables of every
// library and thread stack the worker holds (and take copy-on-write faults
// afterwards), once for every document.
pid_t spawn_child(const std::string& program, const ExecPlan& plan, int in, int out, int err) {
  // Sources above 2, so putting one in place cannot overwrite another.
  Fd high[3];
  int sources[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (sources[i] > 2) continue;
    high[i].reset(::fcntl(sources[i], F_DUPFD_CLOEXEC, 3));
    if (!high[i].open()) throw StartError(program, errno);
    sources[i] = high[i].get();
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (int error = ::posix_spawn_file_actions_init(&actions)) throw StartError(program, error);
  if (int error = ::posix_spawnattr_init(&attributes)) {
    ::posix_spawn_file_actions_destroy(&actions);
    throw StartError(program, error);
  }
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attributes;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(actions);
      ::posix_spawnattr_destroy(attributes);
    }
  } cleanup{&actions, &attributes};

  int error = 0;
  for (int i = 0; i < 3 && error == 0; ++i) error = ::posix_spawn_file_actions_adddup2(&actions, sources[i], i);
  if (error == 0 && plan.cwd != nullptr) error = ::posix_spawn_file_actions_addchdir_np(&actions, plan.cwd);
  // No signal blocked, and the ignored signals a shell would give back.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = ::posix_spawnattr_setpgroup(&attributes, 0);
  if (error == 0) error = ::posix_spawnattr_setflags(&attributes, flags);
  if (error != 0) throw StartError(program, error);

  pid_t pid = -1;
  error = start_first_candidate(plan.candidates, [&](const char* candidate) {
    // A name that is not there is skipped without starting a child for it:
    // a program missing from a long PATH would otherwise cost a start per entry.
    if (plan.candidates.size() > 1) {
      std::string probe = candidate;
      if (probe.front() != '/' && plan.cwd != nullptr) probe = plan.cwd_storage + "/" + probe;
      if (::access(probe.c_str(), F_OK) != 0 && try_next_candidate(errno)) return errno;
    }
    const int spawn_error =
        ::posix_spawn(&pid, candidate, &actions, &attributes, plan.argv.data(), plan.envp.data());
    if (spawn_error != 0 && plan.cwd != nullptr) {
      if (int folder_error = folder_entry_error(plan.cwd))
        throw StartError(program, folder_error, "cannot enter " + plan.cwd_storage);
    }
    return spawn_error;
  });
  if (error != 0) throw StartError(program, error);
  return pid;
}

std::vector<Report> read_reports(int fd) {
  std::vector<Report> reports;
  Report report;
  size_t have = 0;
  while (true) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&report) + have, sizeof report - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof report) {
      reports.push_back(report);
      have = 0;
    }
  }
  return reports;
}

constexpr int STILL_RUNNING = -1;
constexpr int STATUS_LOST = -2;

int wait_for(pid_t pid, int flags = 0) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) return status;
    if (r == 0) return STILL_RUNNING;  // WNOHANG
    if (errno == EINTR) continue;
    return STATUS_LOST;  // ECHILD: reaped elsewhere (SIGCHLD ignored)
  }
}

int exit_code_of(int status) {
  // An unknown status must not read as success.
  if (status == STATUS_LOST) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

void throw_start_error(const std::string& program, const Report& report, const ExecPlan& plan) {
  switch (report.kind) {
    case REPORT_CHDIR:
      throw StartError(program, report.value, "cannot enter " + plan.cwd_storage);
    case REPORT_FORK:
      throw StartError(program, report.value, "cannot fork");
    default:
      throw StartError(program, report.value);
  }
}

// Writes to a pipe whose reader may be gone raise SIGPIPE in this thread;
// blocked here and, when raised, taken back before the mask is restored, so
// neither the worker nor its other threads see it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &previous_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      struct timespec zero {};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  void note_raised() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t previous_;
  bool was_pending_ = false;
  bool raised_ = false;
};

using SteadyClock = std::chrono::steady_clock;

// Set from a signal handler; the pipe wakes every run that waits in poll,
// on whichever thread the signal landed.
std::atomic<bool> g_children_stopped{false};
std::atomic<int> g_stop_wake_fd{-1};
int g_stop_watch_fd = -1;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// After a time-out kill the group is gone at once; a process outside it that
// still holds our pipes is not waited for longer than this.
constexpr auto KILL_GRACE = std::chrono::seconds(2);
constexpr size_t CHUNK = 65536;

void kill_child(pid_t pid, bool group) {
  if (group) {
    if (::kill(-pid, SIGKILL) == 0) return;
  }
  ::kill(pid, SIGKILL);
}

RunResult run_child(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw StartError("", EINVAL, "no program named");
  if (g_children_stopped.load()) throw Stopped();
  ExecPlan plan = make_plan(argv, options.env_set, options.env_unset);
  plan.new_process_group = options.new_process_group;
  if (options.cwd) {
    plan.cwd_storage = *options.cwd;
    plan.cwd = plan.cwd_storage.c_str();
  }

  Fd dev_null;
  Pipe in;
  if (options.input) {
    in = make_pipe();
  } else {
    dev_null = open_dev_null();
  }
  Pipe out = make_pipe();
  Pipe err = make_pipe();

  const pid_t pid = spawn_child(argv[0], plan, options.input ? in.read.get() : dev_null.get(), out.write.get(),
                                err.write.get());
  in.read.reset();
  dev_null.reset();
  out.write.reset();
  err.write.reset();

  RunResult result;
  const std::string* input = options.input ? &*options.input : nullptr;
  size_t input_offset = 0;
  if (input != nullptr && input->empty()) in.write.reset();
  if (in.write.open()) set_nonblocking(in.write.get());
  set_nonblocking(out.read.get());
  set_nonblocking(err.read.get());

  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout_seconds)
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                        std::chrono::duration<double>(std::max(0.0, *options.timeout_seconds)));
  bool killed = false;
  bool stopped = false;
  SteadyClock::time_point give_up;

  auto expire = [&] {
    kill_child(pid, options.new_process_group);
    killed = true;
    result.timed_out = true;
    give_up = SteadyClock::now() + KILL_GRACE;
  };

  try {
    SigpipeGuard sigpipe;
    char buffer[CHUNK];
    while (in.write.open() || out.read.open() || err.read.open()) {
      if (!stopped && g_children_stopped.load()) {
        stopped = true;
        if (!killed) expire();
        result.timed_out = false;
        in.write.reset();
        continue;
      }
      int wait_ms = -1;
      auto now = SteadyClock::now();
      if (killed) {
        if (now >= give_up) break;
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(give_up - now).count());
      } else if (deadline) {
        if (now >= *deadline) {
          expire();
          in.write.reset();
          continue;
        }
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
      }

      pollfd fds[4];
      nfds_t count = 0;
      int in_slot = -1, out_slot = -1, err_slot = -1;
      if (!stopped && g_stop_watch_fd >= 0) fds[count++] = pollfd{g_stop_watch_fd, POLLIN, 0};
      if (in.write.open()) {
        in_slot = static_cast<int>(count);
        fds[count++] = pollfd{in.write.get(), POLLOUT, 0};
      }
      if (out.read.open()) {
        out_slot = static_cast<int>(count);
        fds[count++] = pollfd{out.read.get(), POLLIN, 0};
      }
      if (err.read.open()) {
        err_slot = static_cast<int>(count);
        fds[count++] = pollfd{err.read.get(), POLLIN, 0};
      }
      int ready = ::poll(fds, count, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "poll");
      }
      if (ready == 0) continue;

      if (in_slot >= 0 && fds[in_slot].revents != 0) {
        size_t length = std::min(CHUNK, input->size() - input_offset);
        ssize_t n = ::write(in.write.get(), input->data() + input_offset, length);
        if (n > 0) {
          input_offset += static_cast<size_t>(n);
          if (input_offset == input->size()) in.write.reset();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // The child closed its standard input early; what it reads is its business.
          if (errno == EPIPE) sigpipe.note_raised();
          in.write.reset();
        }
      }
      for (auto [slot, pipe, sink] : {std::tuple{out_slot, &out.read, &result.out},
                                      std::tuple{err_slot, &err.read, &result.err}}) {
        if (slot < 0 || fds[slot].revents == 0) continue;
        while (true) {
          ssize_t n = ::read(pipe->get(), buffer, sizeof buffer);
          if (n > 0) {
            sink->append(buffer, static_cast<size_t>(n));
            continue;
          }
          if (n < 0 && (errno == EINTR)) continue;
          if (n < 0 && errno == EAGAIN) break;
          pipe->reset();  // end of stream or a read error
          break;
        }
      }
    }
  } catch (...) {
    // Nobody will read its output any more: do not leave it running.
    kill_child(pid, options.new_process_group);
    wait_for(pid);
    throw;
  }
  in.write.reset();
  out.read.reset();
  err.read.reset();

  int status;
  if (killed || (!deadline && g_stop_watch_fd < 0)) {
    status = wait_for(pid);
  } else {
    // The streams are closed but the child may still run: wait for its end,
    // the deadline or a stop, whichever comes first. A process descriptor
    // wakes the wait the moment the child ends; without one, poll with
    // pauses that start short and grow to 10 ms.
    Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto pause_limit = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::microseconds(250));
    while (true) {
      status = wait_for(pid, WNOHANG);
      if (status != STILL_RUNNING) break;
      auto now = SteadyClock::now();
      if (g_children_stopped.load()) {
        stopped = true;
        kill_child(pid, options.new_process_group);
        status = wait_for(pid);
        break;
      }
      if (deadline && now >= *deadline) {
        expire();
        status = wait_for(pid);
        break;
      }
      if (ended.open()) {
        pollfd fds[2] = {{ended.get(), POLLIN, 0}, {g_stop_watch_fd, POLLIN, 0}};
        const int wait_ms =
            deadline ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count()) : -1;
        // Should the wait itself fail, the pauses below take over.
        if (::poll(fds, g_stop_watch_fd >= 0 ? 2 : 1, wait_ms) < 0 && errno != EINTR) ended.reset();
        continue;
      }
      auto pause = pause_limit;
      pause_limit = std::min<SteadyClock::duration>(pause_limit * 2, std::chrono::milliseconds(10));
      if (deadline) pause = std::min<SteadyClock::duration>(pause, *deadline - now);
      std::this_thread::sleep_for(pause);
    }
  }
  if (stopped) throw Stopped();
  result.exit_code = exit_code_of(status);
  // The group outlives its reaped leader only while a member is left, so the
  // id cannot name anyone else's group.
  if (options.new_process_group && options.end_group_on_exit) ::kill(-pid, SIGTERM);
  return result;
}

class SystemRunner : public Runner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions& options) override {
    return run_child(argv, options);
  }
};

std::atomic<Runner*> replaced_runner{nullptr};

bool is_executable_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

StartError::StartError(std::string program, int error_number)
    : StartError(std::move(program), error_number, std::string()) {}

StartError::StartError(std::string program, int error_number, const std::string& step)
    : std::runtime_error(start_message(program, error_number, step)),
      program_(std::move(program)),
      error_number_(error_number) {}

void prepare_child_stop() {
  if (g_stop_wake_fd.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::system_category(), "pipe");
  g_stop_watch_fd = fds[0];
  g_stop_wake_fd.store(fds[1]);
}

void stop_children() noexcept {
  g_children_stopped.store(true);
  const int fd = g_stop_wake_fd.load();
  if (fd >= 0) {
    // One byte, never read: the pipe stays readable for every poll.
    [[maybe_unused]] const ssize_t n = ::write(fd, "x", 1);
  }
}

bool children_stopped() { return g_children_stopped.load(); }

Runner& system_runner() {
  static SystemRunner instance;
  return instance;
}

Runner& runner() {
  Runner* replaced = replaced_runner.load();
  return replaced != nullptr ? *replaced : system_runner();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  return runner().run(argv, options);
}

ScopedRunner::ScopedRunner(Runner& replacement) : previous_(replaced_runner.exchange(&replacement)) {}

ScopedRunner::~ScopedRunner() { replaced_runner.store(previous_); }

pid_t start_detached(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_set) {
  if (argv.empty()) throw StartError("", EINVAL, "no program named");
  ExecPlan plan = make_plan(argv, env_set, {});
  plan.new_session = true;
  Fd dev_null = open_dev_null();
  Pipe report = make_pipe();

  // Double fork: the middle process exits at once and is reaped here, the
  // program itself is adopted by init, so no zombie is left behind.
  pid_t middle = ::fork();
  if (middle < 0) throw StartError(argv[0], errno, "cannot fork");
  if (middle == 0) {
    pid_t pid = ::fork();
    if (pid < 0) child_fail(report.write.get(), REPORT_FORK, errno);
    if (pid == 0) exec_child(plan, dev_null.get(), dev_null.get(), dev_null.get(), report.write.get());
    write_report(report.write.get(), REPORT_PID, pid);
    ::_exit(0);
  }
  dev_null.reset();
  report.write.reset();
  wait_for(middle);

  pid_t pid = -1;
  const Report* failure = nullptr;
  std::vector<Report> reports = read_reports(report.read.get());
  for (const Report& r : reports) {
    if (r.kind == REPORT_PID)
      pid = r.value;
    else if (failure == nullptr)
      failure = &r;
  }
  if (failure != nullptr) throw_start_error(argv[0], *failure, plan);
  if (pid < 0) throw StartError(argv[0], ECHILD, "the starting process vanished");
  return pid;
}

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  const char* path_value = std::getenv("PATH");
  for (const std::string& candidate :
       exec_candidates(name, path_value != nullptr ? std::optional<std::string>(path_value) : std::nullopt)) {
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace velmar::process
