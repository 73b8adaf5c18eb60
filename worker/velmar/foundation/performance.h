// Optional timing lines on standard error.
#pragma once

#include <string>

namespace velmar {

// Process-wide switch, set once at start-up from the configuration.
void set_timing_logs(bool on);
bool timing_logs();

// Scoped timer. When timing logs are on at entry, leaving the scope (also by
// an exception) writes one line on standard error:
// "[timing] scan.pdf: recovery_ocr 0.412s", without "<subject>: " when the
// subject is empty. Nothing at all when they are off.
class Timed {
 public:
  explicit Timed(std::string label, std::string subject = "");
  ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  bool active_;
  double start_ = 0;
  std::string label_;
  std::string subject_;
};

// The same as a call: `auto timer = timed("recovery_ocr", name);`
Timed timed(std::string label, std::string subject = "");

}  // namespace velmar
