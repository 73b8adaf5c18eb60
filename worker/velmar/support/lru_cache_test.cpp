/*
 * Takes one two-entry cache through eviction, replacement and clearing; the order of calls
 * matters, since a successful find also moves its entry to the front and so decides what is
 * dropped next.
 */
#include "velmar/support/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace velmar {
namespace {

TEST(LruCache, DropsTheLeastRecentlyUsed) {
  LruCache<std::string, int> cache(2);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.find("a"), 1);  // "b" is now the oldest
  cache.put("c", 3);
  EXPECT_EQ(cache.find("b"), std::nullopt);
  EXPECT_EQ(cache.find("a"), 1);
  EXPECT_EQ(cache.find("c"), 3);
  cache.put("a", 10);  // replaced, not added
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find("a"), 10);
  cache.clear();
  EXPECT_EQ(cache.find("a"), std::nullopt);
}

}  // namespace
}  // namespace velmar
