// The worker's message lines ("Local OCR failed: boom", "Document rendering
// failed for scan.pdf: ..."). They go to standard output unless a sink is
// installed (the diagnosis option collects them; tests read them).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmar::report {

// Writes one message line; the line feed is added. Safe from any thread.
void line(std::string_view text);

// Sends every message line to `sink` instead while the object lives. The sink
// is called under a lock, one line at a time.
class ScopedSink {
 public:
  explicit ScopedSink(std::function<void(std::string_view)> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

}  // namespace velmar::report
