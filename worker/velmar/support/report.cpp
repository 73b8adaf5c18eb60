#include "velmar/support/report.h"

#include <iostream>
#include <mutex>
#include <utility>

namespace velmar::report {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty: standard output.
std::function<void(std::string_view)>& current_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void line(std::string_view text) {
  std::lock_guard lock(sink_mutex());
  if (current_sink()) {
    current_sink()(text);
    return;
  }
  // Flushed at once: the progress window shows output as it comes.
  std::cout << text << '\n' << std::flush;
}

ScopedSink::ScopedSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mutex());
  previous_ = std::exchange(current_sink(), std::move(sink));
}

ScopedSink::~ScopedSink() {
  std::lock_guard lock(sink_mutex());
  current_sink() = std::move(previous_);
}

}  // namespace velmar::report
