/*
 * Points the standard error descriptor at a temporary file, lets timers start and end, and matches
 * the captured bytes against the exact line format. The switch is process-wide, so each test sets
 * it before it makes a timer, and the fixture turns it off afterwards. The line is written by the
 * timer's destructor, so the timer's scope has to end before the text is read.
 */
#include "velmar/foundation/performance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmar/support/regex.h"

namespace velmar {
namespace {

// Standard error sent to a temporary file for one scope, at the descriptor
// level, since the timer writes there directly.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  // Puts the real standard error back first, so failure messages printed after this call are
  // visible again and nothing more reaches the file.
  std::string text() {
    restore();
    std::string bytes;
    // The timer's writes moved the file offset that both descriptors share, so reading has to
    // start over from the beginning.
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) bytes.append(buffer, n);
    return bytes;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    // Marks the work as done: the destructor calls this again after text(), and a second dup2
    // would use a closed descriptor.
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

class TimingTest : public ::testing::Test {
 protected:
  void TearDown() override { set_timing_logs(false); }
};

TEST_F(TimingTest, LineWhenTheScopeEndsByAnError) {
  set_timing_logs(true);
  CapturedStderr captured;
  try {
    Timed timer("recovery_ocr", "scan.pdf");
    throw std::runtime_error("OCR failed");
  } catch (const std::runtime_error&) {
  }
  std::string text = captured.text();
  EXPECT_TRUE(re::Regex(R"(\[timing\] scan\.pdf: recovery_ocr \d+\.\d{3}s\n)").full_matches(text)) << text;
}

TEST_F(TimingTest, NoSubjectAndElapsedTime) {
  set_timing_logs(true);
  CapturedStderr captured;
  {
    auto timer = timed("model_fallback_call");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text = captured.text();
  auto match = re::Regex(R"(\[timing\] model_fallback_call (\d+\.\d{3})s\n)").fullmatch(text);
  ASSERT_TRUE(match) << text;
  // The sleep lasts at least 20 ms, so about 0.020 is printed; the bound leaves 1 ms for rounding.
  EXPECT_GE(std::stod(match->str(1)), 0.019);
}

TEST_F(TimingTest, NothingWhenOff) {
  set_timing_logs(false);
  CapturedStderr captured;
  { Timed timer("model_call", "scan.pdf"); }
  {
    Timed timer("targeted_ocr");
    set_timing_logs(true);  // only the state at entry counts
  }
  EXPECT_EQ(captured.text(), "");
  EXPECT_TRUE(timing_logs());
}

TEST_F(TimingTest, LinesOfThreadsStayWhole) {
  set_timing_logs(true);
  CapturedStderr captured;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Timed timer("deterministic_extraction", "document-" + std::to_string(t) + ".pdf");
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(captured.text());
  re::Regex form(R"(\[timing\] document-[0-7]\.pdf: deterministic_extraction \d+\.\d{3}s)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(form.full_matches(line)) << line;
  // A torn line fails the pattern above, while a lost or split one changes this total of 1600.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace velmar
