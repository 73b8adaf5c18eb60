#include "velmar/foundation/performance.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "velmar/support/clock.h"
#include "velmar/support/numbers.h"

namespace velmar {

namespace {

std::atomic<bool> timing_on{false};

}  // namespace

void set_timing_logs(bool on) { timing_on.store(on); }

bool timing_logs() { return timing_on.load(); }

Timed::Timed(std::string label, std::string subject) : active_(timing_logs()) {
  if (!active_) return;
  label_ = std::move(label);
  subject_ = std::move(subject);
  start_ = clock::monotonic_seconds();
}

Timed::~Timed() {
  if (!active_) return;
  double elapsed = clock::monotonic_seconds() - start_;
  std::string line = "[timing] ";
  if (!subject_.empty()) line += subject_ + ": ";
  line += label_ + " " + numbers::format_fixed(elapsed, 3) + "s\n";
  // One write per line, so lines of several threads never mix.
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // standard error is gone; a timing line is not worth more
    }
  }
}

Timed timed(std::string label, std::string subject) { return Timed(std::move(label), std::move(subject)); }

}  // namespace velmar
