/*
 * Checks the model catalogue's rows and the helpers that read them. The expected values repeat
 * facts from the table, such as tags, names, minimum versions and time-outs, so changing a row may
 * mean changing a test here.
 */
#include "velmar/foundation/model_catalog.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(ModelCatalog, RowsAndFlags) {
  ASSERT_EQ(MODEL_CATALOG.front().tag, DEFAULT_MODEL);
  for (const auto& spec : MODEL_CATALOG) {
    // The rows that cannot be chosen are exactly the ones kept for removal.
    EXPECT_EQ(spec.selectable, !spec.legacy_cleanup) << spec.tag;
  }
  EXPECT_TRUE(model_disables_thinking("qwen3:1.7b"));
  EXPECT_FALSE(model_disables_thinking("granite4.1:3b"));
  EXPECT_FALSE(model_disables_thinking("nonexistent:1b"));
  // A model kept only for removal still reports its own flags.
  EXPECT_TRUE(model_supports_intel_metal("qwen2.5:7b"));
  EXPECT_FALSE(model_supports_intel_metal("qwen3:4b-instruct"));
}

TEST(ModelCatalog, LookupTrimsButKeepsCase) {
  // Asserted rather than expected, because the next line dereferences the result.
  ASSERT_NE(model_spec("  qwen3:4b-instruct \t"), nullptr);
  EXPECT_EQ(model_spec("  qwen3:4b-instruct \t")->name, "Qwen3 4B Instruct");
  EXPECT_EQ(model_spec("QWEN3:4B-INSTRUCT"), nullptr);
  EXPECT_EQ(model_spec(""), nullptr);
}

TEST(ModelCatalog, RequestTimeouts) {
  EXPECT_EQ(model_request_timeout("granite4.1:8b", 15), 60);
  EXPECT_EQ(model_request_timeout("granite4.1:8b", 90), 90);
  // An unlisted tag still gets a floor, so 3 seconds become 15.
  EXPECT_EQ(model_request_timeout("unknown:tag", 3), 15);
  EXPECT_EQ(model_request_timeout("granite4.1:3b", 40), 40);
}

TEST(ModelCatalog, VersionsCompareAsNumbers) {
  using T = std::array<int64_t, 3>;
  EXPECT_EQ(version_tuple("0.17.1"), (T{0, 17, 1}));
  EXPECT_EQ(version_tuple("0.6"), (T{0, 6, 0}));
  EXPECT_EQ(version_tuple(""), (T{0, 0, 0}));
  EXPECT_EQ(version_tuple("v0.30.8-rc2"), (T{0, 30, 8}));
  // Only the first three numbers count, so the final 4 is dropped.
  EXPECT_EQ(version_tuple("ollama version is 0.12.3.4"), (T{0, 12, 3}));
  const ModelSpec& big = *model_spec("granite4.1:8b");
  EXPECT_FALSE(model_is_compatible(big, "0.30.7"));
  EXPECT_TRUE(model_is_compatible(big, "0.30.10"));
  // The larger first number decides, so 1.0 passes although its second number is below 30.
  EXPECT_TRUE(model_is_compatible(big, "1.0"));
  EXPECT_FALSE(model_is_compatible(big, ""));
}

TEST(ModelCatalog, SizeLabels) {
  EXPECT_EQ(approximate_size_label(2'100'000'000), "2.1 GB");
  EXPECT_EQ(approximate_size_label(-5), "0.0 GB");
  EXPECT_EQ(approximate_size_label(0), "0.0 GB");
  EXPECT_EQ(approximate_size_label(6'600'000'000), "6.6 GB");
}

}  // namespace
}  // namespace velmar
