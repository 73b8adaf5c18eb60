/*
 * Forks children and turns the way they end into one integer. Two pipes tie a held child to its
 * parent: the child writes a byte to the first once it has what it takes, then blocks reading the
 * second until the parent writes there or closes its end. finish() goes through release() to the
 * wait and keeps the status, so later calls, the destructor's included, do not wait again.
 */
#include "testing/processes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velmar::testing {
namespace {

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Never returns into the test program: an exception that left the child would
// run the rest of the tests a second time there.
[[noreturn]] void run_child_body(const std::function<int()>& body) {
  int code = 1;
  try {
    code = body();
  } catch (...) {
    code = 1;
  }
  ::_exit(code);
}

pid_t fork_or_throw() {
  const pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  return pid;
}

// A child that is gone must not take the test program down with SIGPIPE.
void write_byte_unless_gone(int fd) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // While blocked, a SIGPIPE from the write stays pending on this thread. It has to be consumed
  // before the old mask comes back, or it would be delivered at that moment.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  if (::write(fd, "r", 1) < 0 && errno == EPIPE) {
    const timespec no_wait{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_errno("waitpid");
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork_or_throw();
  if (pid == 0) run_child_body(body);
  return wait_for(pid);
}

HoldingChild::HoldingChild(const Body& body) {
  // Close-on-exec, so that no program a test starts meanwhile keeps the
  // release pipe open.
  int ready[2], release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw_errno("pipe");
  if (::pipe2(release, O_CLOEXEC) != 0) {
    // Kept first, because close() may overwrite errno.
    const int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::system_error(error, std::generic_category(), "pipe");
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    const int error = errno;
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  // The child closes its own copy of release[1]; with that open, the read in hold would not see
  // end of file when the parent is gone.
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    run_child_body([&] {
      body([&] {
        char byte = 'H';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
      });
      return 0;
    });
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char byte = 0;
  ssize_t got;
  // With the parent's copy of ready[1] closed, a child that ends without writing gives end of
  // file, got == 0, not a read that blocks forever.
  do {
    got = ::read(ready[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  ::close(ready[0]);
  if (got != 1) {
    // The destructor does not run when a constructor throws, so the child is waited for here.
    const int status = finish();
    throw std::runtime_error("the child process ended before it held what it takes (status " +
                             std::to_string(status) + ")");
  }
}

HoldingChild::~HoldingChild() {
  try {
    finish();
  } catch (...) {
    // Nothing left to wait for.
  }
}

void HoldingChild::release() {
  if (release_fd_ >= 0) {
    write_byte_unless_gone(release_fd_);
    ::close(release_fd_);
    release_fd_ = -1;
  }
}

void HoldingChild::kill() {
  // Once the child has been waited for, its pid may belong to another process, so no signal is
  // sent then.
  if (status_ < 0) ::kill(pid_, SIGKILL);
  if (release_fd_ >= 0) {
    ::close(release_fd_);
    release_fd_ = -1;
  }
}

int HoldingChild::finish() {
  release();
  if (status_ < 0) status_ = wait_for(pid_);
  return status_;
}

}  // namespace velmar::testing
