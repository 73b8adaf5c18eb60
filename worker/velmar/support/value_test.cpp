/*
 * Checks the dynamic value and its table through their public interface: truth and text forms,
 * insertion order, and equality. The tests build their values inline and share nothing.
 */
#include "velmar/support/value.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(Value, TruthAndTextForms) {
  struct Case {
    Value value;
    bool truthy;
    const char* text;
  };
  // Strings are true whenever non-empty, even "false". The list row shows quotes chosen per item:
  // a'b gets double quotes, c single ones.
  const Case cases[] = {
      {Value(), false, "None"},          {false, false, "False"},        {true, true, "True"},
      {0, false, "0"},                   {-3, true, "-3"},               {0.0, false, "0.0"},
      {0.2, true, "0.2"},                {"", false, ""},                {"false", true, "false"},
      {List{}, false, "[]"},             {List{1, "a'b", "c"}, true, "[1, \"a'b\", 'c']"},
      {Table{}, false, "{}"},            {Table{{"k", true}}, true, "{'k': True}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.truthy(), c.truthy) << c.text;
    EXPECT_EQ(c.value.text_form(), c.text);
  }
}

TEST(Value, TableKeepsFirstPositionOnReplace) {
  Table t;
  t.set("b", 1);
  t.set("a", 2);
  // Replacing "b" must neither add an entry nor move it behind "a".
  t.set("b", 3);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.entries()[0].first, "b");
  EXPECT_EQ(t.get("b"), Value(3));
  EXPECT_TRUE(t.get("missing").is_null());
  EXPECT_TRUE(t.erase("b"));
  EXPECT_FALSE(t.contains("b"));
}

TEST(Value, EqualityAcrossNumberKinds) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  // Order is ignored between tables but counts between lists.
  EXPECT_EQ(Value(Table{{"a", 1}, {"b", 2}}), Value(Table{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(List{1, 2}), Value(List{2, 1}));
}

}  // namespace
}  // namespace velmar
