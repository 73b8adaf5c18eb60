/*
 * Exercises child process handling with real programs, mostly short sh scripts that report through
 * their output, exit status or files what the child saw. Helpers build scratch folders and
 * scripts, and read /proc to learn whether a process still runs, which descriptors it holds and
 * how its signals are set. Environment variables, signal settings and the current runner belong to
 * the whole process, so tests that change them put them back. Changes that cannot be undone, such
 * as stopping children for good or closing descriptors 0-2, happen in a forked process that
 * answers through its exit status.
 */
#include "velmar/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "velmar/support/fs.h"

namespace velmar::process {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place and returns a pointer into this buffer, so the
    // template must be a writable string, and path_ takes its copy before the string goes away.
    std::string pattern = (stdfs::temp_directory_path() / "process-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Removes the whole tree, including files that children wrote into it.
  ~TempDir() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// The stream is a temporary, closed at the end of its statement. The file is therefore complete
// and no longer open for writing when a child executes it; Linux refuses with ETXTBSY to execute a
// file that is open for writing. Mode 0644 produces a script that exists but cannot be started.
void write_script(const stdfs::path& path, const std::string& body, mode_t mode = 0755) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  stdfs::permissions(path, static_cast<stdfs::perms>(mode));
}

// A process that is gone or only waits to be reaped has stopped running.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // search runs from the end of the line. In "42 (sh) S 1" the last parenthesis is at index 6 and
  // the state letter at index 8, hence paren + 2. Z is a zombie and X a dead process.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' && line[paren + 2] != 'X';
}

// Polls every 10 ms, so 10 seconds means up to 1000 checks. A killed process does not vanish at
// the moment the signal is sent, so a single check could still find it.
bool stops_within_seconds(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Run, LargeInputAndBothOutputsTogether) {
  // The child fills standard error before it reads anything, then echoes its
  // input: a runner that writes all input first, or reads one stream at a
  // time, blocks for ever here.
  std::string input;
  // The size is checked before each append, so the text ends with a whole line, at or just past
  // 6,000,000 bytes. The numbered lines make lost or reordered blocks show up in the comparison.
  for (int i = 0; input.size() < 6'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions options;
  options.input = input;
  options.timeout_seconds = 120;
  RunResult result = run({"sh", "-c", "head -c 5000000 /dev/zero | tr '\\0' e >&2; cat; echo done >&2"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not two strings of several
  // megabytes.
  EXPECT_TRUE(result.out == input) << "standard output differs, " << result.out.size() << " bytes";
  // 5,000,000 letters from tr plus the five bytes of "done\n". The first byte that is not an e
  // must then sit at index 5,000,000, which shows that nothing was lost or mixed in before it.
  ASSERT_EQ(result.err.size(), 5'000'000u + 5);
  EXPECT_EQ(result.err.find_first_not_of('e'), 5'000'000u);
  EXPECT_EQ(result.err.substr(5'000'000), "done\n");
}

// A normal exit passes its status through, while death by a signal gives 128 plus the number: 143
// for SIGTERM (15) and 137 for SIGKILL (9). In the scripts $$ is the shell's own process id, so
// the direct child is the one that dies.
TEST(Run, ExitStatusAndSignals) {
  struct Case {
    const char* name;
    const char* script;
    int exit_code;
  };
  const Case cases[] = {
      {"success", "exit 0", 0},
      {"failure", "exit 3", 3},
      {"highest status", "exit 255", 255},
      {"terminated", "kill -TERM $$", 128 + SIGTERM},
      {"killed", "kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    RunResult result = run({"sh", "-c", c.script});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_FALSE(result.timed_out) << c.name;
  }
}

TEST(Run, TimeOutKillsTheChildAndItsChildren) {
  RunOptions options;
  options.timeout_seconds = 0.5;
  // The shell prints the id of its background sleep, then blocks on a second one. The id must
  // survive in result.out although the run is cut short. The background sleep also holds the
  // output pipe, so killing the shell alone would leave that pipe open.
  RunResult result = run({"sh", "-c", "sleep 100 & echo $!; sleep 100"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
  pid_t grandchild = std::atoi(result.out.c_str());
  // atoi gives 0 for empty output, so this stops the test before it looks up a process that was
  // never named.
  ASSERT_GT(grandchild, 0) << result.out;
  EXPECT_TRUE(stops_within_seconds(grandchild, 10)) << "the background sleep survived the time-out";
}

TEST(Run, TimeOutAlsoAppliesAfterTheChildClosedItsStreams) {
  RunOptions options;
  options.timeout_seconds = 0.3;
  // Both pipes reach end of file almost at once while the shell lives on. A runner that applied
  // its time limit just to reading would then wait the full 100 seconds for the exit.
  RunResult result = run({"sh", "-c", "exec >&- 2>&-; sleep 100"}, options);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, 128 + SIGKILL);
}

TEST(Run, OutputWithinTheTimeOutIsKept) {
  RunOptions options;
  options.timeout_seconds = 30;
  RunResult result = run({"sh", "-c", "echo out; echo err >&2; exit 4"}, options);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(Run, ProgramsThatCannotStart) {
  TempDir dir;
  write_script(dir.path() / "not-executable", "exit 0", 0644);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    int error_number;
    const char* message_part;
  };
  // The folder case has execute permission bits but still fails with EACCES, because a directory
  // cannot be executed. In the last case "true" is an ordinary program, so the error comes from
  // the working folder: the message names the folder while program() still returns argv[0].
  const Case cases[] = {
      {"bare name not on PATH", {"talvesh-no-such-program"}, std::nullopt, ENOENT, "talvesh-no-such-program"},
      {"missing path", {"/nonexistent/program"}, std::nullopt, ENOENT, "No such file or directory"},
      {"not executable", {(dir.path() / "not-executable").string()}, std::nullopt, EACCES, "Permission denied"},
      {"a folder", {dir.path().string()}, std::nullopt, EACCES, "cannot start"},
      {"missing working folder", {"true"}, "/nonexistent/folder", ENOENT, "cannot enter /nonexistent/folder"},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.cwd = c.cwd;
    try {
      run(c.argv, options);
      // Does not end the test, so the remaining cases are still tried.
      ADD_FAILURE() << c.name << ": started";
    } catch (const StartError& e) {
      EXPECT_EQ(e.error_number(), c.error_number) << c.name;
      EXPECT_EQ(e.program(), c.argv[0]) << c.name;
      EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << c.name;
    }
  }
  // With an empty argument vector there is no program name at all; this too must end in
  // StartError.
  EXPECT_THROW(run({}), StartError);
}

TEST(Run, EnvironmentOnTopOfTheInheritedOne) {
  ::setenv("TALVESH_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("TALVESH_PROCESS_TEST_DROPPED", "dropped", 1);
  ::setenv("TALVESH_PROCESS_TEST_REPLACED", "old", 1);
  RunOptions options;
  options.env_set = {{"TALVESH_PROCESS_TEST_REPLACED", "new"}, {"TALVESH_PROCESS_TEST_ADDED", "a=b c"}};
  options.env_unset = {"TALVESH_PROCESS_TEST_DROPPED"};
  // ${NAME-unset} prints "unset" just when the variable does not exist, not when it is empty, so
  // it tells removal from blanking. The final grep counts the entries for the replaced name and
  // expects 1. The value "a=b c" checks that an equals sign and a space inside a value survive.
  RunResult result = run({"sh", "-c",
                          "echo \"$TALVESH_PROCESS_TEST_KEPT|${TALVESH_PROCESS_TEST_DROPPED-unset}|"
                          "$TALVESH_PROCESS_TEST_REPLACED|$TALVESH_PROCESS_TEST_ADDED\"; "
                          "env | grep -c '^TALVESH_PROCESS_TEST_REPLACED='"},
                         options);
  EXPECT_EQ(result.out, "kept|unset|new|a=b c\n1\n");
  ::unsetenv("TALVESH_PROCESS_TEST_KEPT");
  ::unsetenv("TALVESH_PROCESS_TEST_DROPPED");
  ::unsetenv("TALVESH_PROCESS_TEST_REPLACED");
}

TEST(Run, BareNamesAreLookedUpOnTheChildsPath) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "first");
  stdfs::create_directory(dir.path() / "second");
  stdfs::create_directory(dir.path() / "first" / "talvesh-probe");  // not a program: skipped
  write_script(dir.path() / "second" / "talvesh-probe", "echo second \"$@\"");
  RunOptions options;
  // This PATH is given to the child alone, and the test's own PATH stays as it was, so a lookup on
  // the parent's PATH would not find the probe. The script works without the usual folders because
  // its interpreter is an absolute path and echo is built into the shell.
  options.env_set = {{"PATH", (dir.path() / "first").string() + ":" + (dir.path() / "second").string()}};
  RunResult result = run({"talvesh-probe", "x y"}, options);
  EXPECT_EQ(result.out, "second x y\n");
}

TEST(Run, WorkingFolder) {
  TempDir dir;
  write_script(dir.path() / "local-probe", "pwd");
  RunOptions options;
  options.cwd = dir.path().string();
  // The relative path exists just inside the scratch folder, so the child must enter that folder
  // before the program is resolved.
  RunResult result = run({"./local-probe"}, options);
  EXPECT_EQ(result.out, dir.path().string() + "\n");
}

TEST(Run, StandardInput) {
  // Without input the child reads /dev/null, so cat sees end of file and leaves. If it inherited
  // the test's standard input, it could wait there for typing.
  RunResult no_input = run({"cat"});
  EXPECT_EQ(no_input.exit_code, 0);
  EXPECT_EQ(no_input.out, "");

  RunOptions empty;
  // An empty string is still an input, unlike an unset option: the stream is closed after zero
  // bytes, and wc counts 0.
  empty.input = "";
  EXPECT_EQ(run({"wc", "-c"}, empty).out, "0\n");

  // The child leaves without reading: the write fails with EPIPE, the worker
  // lives on and no SIGPIPE is left waiting for it.
  RunOptions large;
  // Far more than a pipe holds, so most of the input is still unwritten when the child leaves.
  large.input = std::string(8'000'000, 'x');
  RunResult early = run({"sh", "-c", "head -c 1 >/dev/null; exit 5"}, large);
  EXPECT_EQ(early.exit_code, 5);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The bits of a "Sig...:" line of a child's /proc/self/status.
unsigned long long status_signal_bits(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + ":");
  // All bits set stands for a missing line, so the callers' checks for zero bits fail and do not
  // pass on absent data.
  if (at == std::string::npos) return ~0ull;
  // The value is hexadecimal, with signal n at bit n - 1. On Linux SIGPIPE is 13, so a mask of
  // 1000 hex, bit 12, means SIGPIPE alone.
  return std::stoull(out.substr(out.find_first_not_of(" \t", at + key.size() + 1)), nullptr, 16);
}

// Ignored signals and the blocked mask both survive an exec, so a child would inherit them unless
// they are reset before its program starts. grep is run directly and reads its own status. The
// settings are put back before the expectations are checked.
TEST(Run, ChildrenGetDefaultSignalsEvenWhenTheWorkerIgnoresOrBlocksSome) {
  struct sigaction ignore {}, previous_pipe {}, previous_size {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous_pipe);
  sigaction(SIGXFSZ, &ignore, &previous_size);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask);
  RunResult result = run({"grep", "^Sig", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  sigaction(SIGXFSZ, &previous_size, nullptr);
  const unsigned long long ignored = status_signal_bits(result.out, "SigIgn");
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << result.out;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << result.out;
  EXPECT_EQ(status_signal_bits(result.out, "SigBlk"), 0u) << result.out;
}

// A worker started with its standard descriptors closed gets pipes numbered
// 0-2: putting one in place must not overwrite another.
TEST(Run, WorksWhenTheRunnersOwnStandardDescriptorsAreClosed) {
  // The statement runs in a separate process, so the test program keeps its own streams. With
  // standard error closed there, the verdict travels in the exit status. The input "in" has no
  // newline, so cat's copy joins the next echo as "inout\n".
  EXPECT_EXIT(
      {
        for (int fd = 0; fd < 3; ++fd) ::close(fd);
        RunOptions options;
        options.input = "in";
        RunResult result = run({"sh", "-c", "cat; echo out; echo err >&2"}, options);
        ::_exit(result.exit_code == 0 && result.out == "inout\n" && result.err == "err\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Descriptors this test process had without close-on-exec when it started
// (handed down by whoever started it); only those and 0-2 may reach a child.
std::set<int> inheritable_descriptors() {
  std::set<int> fds = {0, 1, 2};
  DIR* dir = ::opendir("/proc/self/fd");
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    // The descriptor opened for this listing is left out, since it is closed again before the
    // function returns.
    if (fd != own && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

std::set<int> descriptors_of_child_shell(const RunOptions& options = {}) {
  RunResult result = run({"sh", "-c", "ls /proc/$$/fd"}, options);
  std::set<int> fds;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) fds.insert(std::stoi(line));
  return fds;
}

TEST(Run, ChildrenInheritNoDescriptorsOfTheRunner) {
  // Taken before any run, so a descriptor that a run opens cannot slip into the allowed set.
  std::set<int> allowed = inheritable_descriptors();
  RunOptions with_input;
  with_input.input = "x";
  for (int fd : descriptors_of_child_shell(with_input)) EXPECT_TRUE(allowed.count(fd)) << "descriptor " << fd;

  // Nor those of runs going on in other threads at the same time.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element without a lock and no
  // element moves. The sets are read after the joins.
  std::vector<std::set<int>> seen(6);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      RunOptions options;
      // More than a pipe holds by default, and the listing command does not read it, so the
      // runner's writing end is still in use while other threads start their children.
      options.input = std::string(200'000, 'y');
      seen[i] = descriptors_of_child_shell(options);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::set<int>& fds : seen)
    for (int fd : fds) EXPECT_TRUE(allowed.count(fd)) << "descriptor " << fd;
}

TEST(Run, SeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> inputs, outputs(8);
  // Both letter and length differ per thread, from 300,000 a's to 300,007 h's, so output handed to
  // the wrong run is noticed. The list is complete before the first thread starts, because growing
  // it could move strings that are being read.
  for (int i = 0; i < 8; ++i) inputs.push_back(std::string(300'000 + i, static_cast<char>('a' + i)));
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      RunOptions options;
      options.input = inputs[i];
      options.timeout_seconds = 60;
      RunResult result = run({"cat"}, options);
      outputs[i] = result.timed_out ? "timed out" : result.out;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(outputs[i] == inputs[i]) << "thread " << i << ": " << outputs[i].size();
}

// Starts nothing: it records the argument vector, ignores the options and answers "fake" with the
// default exit code 0. Calls are stored without a lock, so it suits one thread at a time.
class FakeRunner : public Runner {
 public:
  RunResult run(const std::vector<std::string>& argv, const RunOptions&) override {
    calls.push_back(argv);
    RunResult result;
    result.out = "fake";
    return result;
  }
  std::vector<std::vector<std::string>> calls;
};

// Stopping is for good, so it is tried in a process of its own: a signal
// handler stops two runs at once, one waiting on its output, one whose
// program closed its streams, and nothing starts afterwards.
TEST(StopChildren, ASignalEndsRunningChildrenAndStartsNoMore) {
  TempDir dir;
  const stdfs::path pids = dir.path() / "pids";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Collects failures as separate bits (1, 2, 4, 8, 16) that together fit into an exit status;
    // 5, for example, means 1 and 4. It is atomic because two threads set bits.
    std::atomic<int> wrong{0};
    try {
      // Must come before the handler is installed, since the handler may call stop_children() from
      // then on.
      prepare_child_stop();
      struct sigaction action {};
      action.sa_handler = [](int) { stop_children(); };
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGUSR1, &action, nullptr);
      RunOptions in_dir;
      in_dir.cwd = dir.path().string();
      std::thread closed_streams([&] {
        try {
          // The shell appends its id, and exec then turns that same process into sleep, so the id
          // in the file is the one that must be gone later.
          run({"sh", "-c", "echo $$ >> pids; exec >&- 2>&-; exec sleep 100"}, in_dir);
          wrong |= 1;
        } catch (const Stopped&) {
        }
      });
      RunOptions with_time_out = in_dir;
      with_time_out.timeout_seconds = 100;
      try {
        run({"sh", "-c", "echo $$ >> pids; exec sleep 100"}, with_time_out);
        wrong |= 2;
      } catch (const Stopped&) {
      }
      closed_streams.join();
      try {
        // The earlier runs have ended by now, so the stop has been requested. This run must throw
        // before its script can add a line to the file.
        run({"sh", "-c", "echo started >> pids"}, in_dir);
        wrong |= 4;
      } catch (const Stopped&) {
      }
      if (!children_stopped()) wrong |= 8;
    } catch (...) {
      wrong |= 16;
    }
    ::_exit(wrong.load());
  }
  std::vector<pid_t> started;
  // Waits up to about 10 seconds for both ids, reading the file afresh each round. Signalling
  // earlier could stop a run before its program had started, and the two waiting states would go
  // untested.
  for (int i = 0; i < 1000 && started.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    started.clear();
    std::ifstream lines(pids);
    for (pid_t pid = 0; lines >> pid;) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 2u) << "the two runs did not start";
  ::kill(child, SIGUSR1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: a run was not stopped; 4: a run started after the stop";
  // Checked once without polling: a stopped run reaps its child before it throws, so both programs
  // are gone by the time the forked process exits.
  for (pid_t pid : started) EXPECT_FALSE(running(pid)) << pid;
  std::ifstream lines(pids);
  std::string all((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("started"), std::string::npos);
}

TEST(Runner, ScopedReplacementAndRestore) {
  FakeRunner fake;
  {
    // The inner block ends the replacement's lifetime before the checks below, which expect the
    // system runner to be back.
    ScopedRunner scoped(fake);
    EXPECT_EQ(run({"pernel", "--version"}).out, "fake");
    EXPECT_EQ(&runner(), &fake);
  }
  EXPECT_EQ(fake.calls, (std::vector<std::vector<std::string>>{{"pernel", "--version"}}));
  EXPECT_EQ(&runner(), &system_runner());
  EXPECT_EQ(run({"echo", "real"}).out, "real\n");
}

std::string link_target(const std::string& path) {
  std::error_code error;
  // The error_code form returns an empty path when the link cannot be read, so a process that has
  // gone fails a comparison and does not throw.
  return stdfs::read_symlink(path, error).string();
}

TEST(StartDetached, ReturnsAtOnceInANewSessionOnDevNull) {
  TempDir dir;
  stdfs::path marker = dir.path() / "started";
  pid_t pid = start_detached({"sh", "-c", "echo \"$MARK\" > \"$FILE\"; exec sleep 100"},
                             {{"MARK", "detached"}, {"FILE", marker.string()}});
  ASSERT_GT(pid, 0);
  // Waits up to about 5 seconds for the content, not for the file to exist: the shell creates the
  // file before echo writes into it.
  for (int i = 0; i < 500 && fs::try_read_file(marker).value_or("") != "detached\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fs::try_read_file(marker).value_or(""), "detached\n");

  // A session leader's session id equals its process id.
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  // Not our child, and the go-between is reaped: nothing is left for us to wait for.
  errno = 0;
  // With WNOHANG a child that is still running would give 0 and a dead one its id. Just having no
  // children at all gives -1 with ECHILD, so this also relies on earlier tests having left none
  // behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::kill(pid, SIGKILL);
}

TEST(StartDetached, KeepsNothingOpenNotEvenWhatWasInheritedWithoutCloseOnExec) {
  // As a descriptor this process was handed by its own parent would be.
  const int inherited = ::open("/dev/zero", O_RDONLY);
  // A number below 3 would coincide with a standard stream and prove nothing.
  ASSERT_GE(inherited, 3);
  pid_t pid = start_detached({"sleep", "100"});
  // Until the exec the list still shows the go-between's descriptors, so it
  // is read only once the program runs and has finished loading.
  for (int i = 0; i < 200; ++i) {
    if (link_target("/proc/" + std::to_string(pid) + "/exe").find("sleep") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> open_fds;
  for (const auto& entry : stdfs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    open_fds.push_back(entry.path().filename().string());
  // A directory listing has no guaranteed order.
  std::sort(open_fds.begin(), open_fds.end());
  EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2"}));
  ::kill(pid, SIGKILL);
  ::close(inherited);
}

TEST(StartDetached, MissingProgram) {
  try {
    start_detached({"talvesh-no-such-program"});
    ADD_FAILURE() << "started";
  } catch (const StartError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  errno = 0;
  // A failed start must not leave a zombie behind either.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(FindOnPath, AsExecvpWould) {
  TempDir dir;
  stdfs::create_directory(dir.path() / "a");
  stdfs::create_directory(dir.path() / "b");
  write_script(dir.path() / "a" / "tool", "", 0644);  // not executable: skipped
  write_script(dir.path() / "b" / "tool", "");
  write_script(dir.path() / "b" / "plain", "", 0644);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((dir.path() / "a").string() + ":" + (dir.path() / "b").string()).c_str(), 1);
  EXPECT_EQ(find_on_path("tool"), (dir.path() / "b" / "tool").string());
  EXPECT_EQ(find_on_path("plain"), std::nullopt);
  // PATH now holds just the two scratch folders, so even a common program must not be found
  // through some default path.
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  EXPECT_EQ(find_on_path("/bin/sh"), "/bin/sh");
  EXPECT_EQ(find_on_path((dir.path() / "b" / "plain").string()), std::nullopt);
  EXPECT_EQ(find_on_path(dir.path().string()), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

// A program that starts another in the background and leaves without it.
TEST(Run, EndGroupOnExitEndsWhatTheChildLeftBehind) {
  // The sleeper's streams go to /dev/null so that it does not hold the output pipe open after the
  // shell leaves. A non-interactive shell keeps background jobs in its own process group, which is
  // how a signal to the group reaches it.
  const std::string leave_sleeper = "sleep 30 >/dev/null 2>&1 & echo $!";
  auto still_running = [](pid_t pid) {
    // Reparented and reaped by init once it ends; give that a moment.
    for (int i = 0; i < 100; ++i) {
      // Signal 0 delivers nothing and just tests whether the process exists. A zombie still counts
      // as existing, hence up to 100 tries 20 ms apart, about 2 seconds.
      if (::kill(pid, 0) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  };

  RunOptions ending;
  ending.end_group_on_exit = true;
  const pid_t ended = std::stoi(run({"/bin/sh", "-c", leave_sleeper}, ending).out);
  EXPECT_FALSE(still_running(ended));

  // By default the group is left alone, so the sleeper must outlast the whole polling time; the
  // test then kills it itself.
  const pid_t left = std::stoi(run({"/bin/sh", "-c", leave_sleeper}).out);
  EXPECT_TRUE(still_running(left));
  ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace velmar::process
