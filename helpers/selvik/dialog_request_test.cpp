/*
 * Checks command line parsing with a table of argument lists, then the output and exit status for
 * a pressed and a dismissed dialog. Each table row runs as a test of its own, named after the row.
 * Rows that must be refused leave the expected buttons and default empty, because the test returns
 * before it compares them.
 */
#include "dialog_request.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct ParseCase {
  const char *name;
  QStringList args;
  bool complete;
  QStringList buttons;
  QString defaultButton;
  // GoogleTest finds this through the argument's type and prints the row's name in place of its
  // raw bytes.
  friend void PrintTo(const ParseCase &c, std::ostream *out) { *out << c.name; }
};

class CommandLine : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandLine, ReadsTheDialog) {
  const ParseCase &c = GetParam();
  const std::optional<selvik::DialogRequest> request = selvik::parseCommandLine(c.args);
  // A mismatch ends the test here and a refused line returns next, so the request is dereferenced
  // only when it holds a value.
  ASSERT_EQ(request.has_value(), c.complete);
  if (!request) return;
  EXPECT_EQ(request->title, c.args.at(0));
  EXPECT_EQ(request->message, c.args.at(1));
  EXPECT_EQ(request->buttons, c.buttons);
  EXPECT_EQ(request->defaultButton, c.defaultButton);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        ParseCase{"OneButton", {"Talvesh cannot start", "report", "OK", "OK"}, true, {"OK"}, "OK"},
        ParseCase{"TwoButtonsDefaultLast",
                  {"Talvesh setup", "a\nb", "Download", "Cancel", "Download"}, true, {"Cancel", "Download"}, "Download"},
        ParseCase{"DefaultFirst", {"t", "m", "Cancel", "Cancel", "Download"}, true, {"Cancel", "Download"}, "Cancel"},
        // Texts that look like options are the dialog's own.
        ParseCase{"OptionLikeTexts", {"-style", "--help", "-x", "-x"}, true, {"-x"}, "-x"},
        ParseCase{"EmptyMessage", {"t", "", "OK", "OK"}, true, {"OK"}, "OK"},
        ParseCase{"Nothing", {}, false, {}, {}},
        ParseCase{"NoButton", {"t", "m", "OK"}, false, {}, {}},
        ParseCase{"DefaultIsNoButton", {"t", "m", "Download", "Cancel", "OK"}, false, {}, {}},
        ParseCase{"DefaultDiffersInCase", {"t", "m", "ok", "OK"}, false, {}, {}}),
    [](const testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

TEST(Answer, ButtonTitleAndLineFeedOrNothing) {
  // The literal is split before "charg" because a hex escape swallows every hex digit after it,
  // and "c" is one.
  EXPECT_EQ(selvik::answerOutput(QStringLiteral("Téléchargé")), QByteArray("T\xc3\xa9l\xc3\xa9" "charg\xc3\xa9\n"));
  EXPECT_EQ(selvik::exitStatus(QStringLiteral("Cancel")), 0);
  EXPECT_EQ(selvik::answerOutput(std::nullopt), QByteArray());
  EXPECT_EQ(selvik::exitStatus(std::nullopt), 1);
}

}  // namespace
