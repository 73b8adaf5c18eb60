/*
 * Checks where message lines go: to standard output by default, or to the innermost sink while one
 * is installed.
 */
#include "velmar/support/report.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmar::report {
namespace {

TEST(Report, LinesGoToStandardOutputWithALineFeed) {
  ::testing::internal::CaptureStdout();
  line("Local OCR failed: boom");
  line("");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Local OCR failed: boom\n\n");
}

TEST(Report, ASinkTakesWholeLinesFromEveryThreadAndNestedSinksRestore) {
  std::vector<std::string> outer;
  // Declared after the vector it writes to, so the sink is removed before that vector is
  // destroyed.
  ScopedSink keep_outer([&](std::string_view text) { outer.emplace_back(text); });
  {
    std::vector<std::string> inner;
    ScopedSink keep_inner([&](std::string_view text) { inner.emplace_back(text); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) line("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    // Joined before the vector is read. The threads append without a lock of their own because the
    // sink is called under one.
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(inner.size(), 400u);
    for (const std::string& text : inner) EXPECT_EQ(text.rfind("thread ", 0), 0u) << text;
  }
  // The inner sink ended with its block, so this line reaches the outer one.
  line("after");
  EXPECT_EQ(outer, std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace velmar::report
