/*
 * Runs parseCommandLine over a table of argument lists and compares the presence of a result, the
 * command, its arguments and the progress variable with each row. A separate test covers title and
 * description, for which the table has no columns. Rows that expect no result leave the later
 * columns empty, because the check stops before reading them.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include "testing/qt_printers.h"

namespace tashpin {
namespace {

struct ParseCase {
  const char *name;
  QStringList args;
  bool complete;
  QString command;
  QStringList arguments;
  std::optional<QString> progressEnvName;
  // GoogleTest finds this by argument-dependent lookup and shows the row's name where it prints
  // the parameter, instead of a dump of the struct's bytes.
  friend void PrintTo(const ParseCase &c, std::ostream *out) { *out << c.name; }
};

class ParseCommandLine : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, SplitsTheLine) {
  const ParseCase &c = GetParam();
  const std::optional<CommandLine> line = parseCommandLine(c.args);
  // A mismatch ends the test here, so the dereferences below never touch an empty optional; the
  // early return covers the rows where both sides agree on none.
  ASSERT_EQ(line.has_value(), c.complete);
  if (!line) return;
  EXPECT_EQ(line->command, c.command);
  EXPECT_EQ(line->arguments, c.arguments);
  EXPECT_EQ(line->progressEnvName, c.progressEnvName);
}

const QString ENV = QStringLiteral("MARLOX_PROGRESS_FILE");

// The option and its name use up two arguments and three more must follow. OptionWithTwoMore has
// four in all and is still incomplete, while three plain arguments suffice. WithOption has seven:
// two for the option, three up to the command, and a.pdf and b.pdf remain as its arguments.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    testing::Values(
        ParseCase{"Empty", {}, false, {}, {}, {}},
        ParseCase{"TwoArguments", {"a", "b"}, false, {}, {}, {}},
        ParseCase{"OptionAlone", {"--progress-env"}, false, {}, {}, {}},
        ParseCase{"OptionWithNameOnly", {"--progress-env", ENV}, false, {}, {}, {}},
        ParseCase{"OptionWithTwoMore", {"--progress-env", ENV, "a", "b"}, false, {}, {}, {}},
        ParseCase{"ThreeArguments", {"Talvesh", "Sorting files", "/bin/true"}, true, "/bin/true", {}, {}},
        ParseCase{"WithOption",
                  {"--progress-env", ENV, "Talvesh", "Sorting files", "marlox_cli", "a.pdf", "b.pdf"},
                  true, "marlox_cli", {"a.pdf", "b.pdf"}, ENV},
        // Only the very first argument is the option; later it is the command's.
        ParseCase{"OptionLaterBelongsToCommand",
                  {"a", "b", "/bin/echo", "--progress-env", "X"},
                  true, "/bin/echo", {"--progress-env", "X"}, {}},
        ParseCase{"OptionIsCaseSensitive",
                  {"--Progress-Env", "X", "/bin/echo"},
                  true, "/bin/echo", {}, {}},
        ParseCase{"EmptyArgumentsKept", {"", "", "cmd", "", "x"}, true, "cmd", {"", "x"}, {}}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(ParseCommandLineFields, TitleAndDescriptionInOrder) {
  const std::optional<CommandLine> line =
      parseCommandLine({"--progress-env", "P", "Talvesh setup", "Downloading qwen3:4b", "/usr/bin/ollama", "pull", "qwen3:4b"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->title, "Talvesh setup");
  EXPECT_EQ(line->description, "Downloading qwen3:4b");
  EXPECT_EQ(line->arguments, (QStringList{"pull", "qwen3:4b"}));
}

}  // namespace
}  // namespace tashpin
