/*
 * Checks the three functions around the progress file: the reading of its contents, the scaling of
 * a bar position and the naming of the file. The first two are driven by tables and the last by a
 * fixed and a random id. No file is touched, since contents are passed as bytes and paths are
 * compared as text.
 */
#include "progress_file.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "testing/qt_printers.h"

namespace tashpin {
namespace {

struct LineCase {
  const char *name;
  QByteArray contents;
  // When false, the detail and bar columns are not compared.
  bool changes;
  QString detail;
  // Empty where the update must leave the bar as it is and only bring a new detail line.
  std::optional<BarPosition> bar;
  friend void PrintTo(const LineCase &c, std::ostream *out) { *out << c.name; }
};

class ReadProgressLine : public testing::TestWithParam<LineCase> {};

TEST_P(ReadProgressLine, GivesBarAndDetail) {
  const LineCase &c = GetParam();
  const std::optional<ProgressUpdate> update = readProgressLine(c.contents);
  ASSERT_EQ(update.has_value(), c.changes);
  if (!update) return;
  EXPECT_EQ(update->detail, c.detail);
  // Presence must agree before the values are read; a mismatch ends the test here.
  ASSERT_EQ(update->bar.has_value(), c.bar.has_value());
  if (c.bar) {
    // Exact comparison of doubles works because the value is passed on or clamped, never
    // calculated: 2.7 of 10 comes back as 2.7.
    EXPECT_EQ(update->bar->value, c.bar->value);
    EXPECT_EQ(update->bar->maximum, c.bar->maximum);
  }
}

const std::optional<BarPosition> UNCHANGED;

// A row can differ between bar and text: "2.7" of 10 keeps 2.7 for the bar but reads "2 of 10".
// "12" of 10 is clamped to 10 in both. In "5\tabc\tmsg" the total reads as 0, so only the message
// is left. NotUtf8 has a usable count and total, yet decoding fails before they are looked at.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadProgressLine,
    testing::Values(
        LineCase{"CountAndMessage", "3\t10\tRenaming invoice.pdf", true,
                 "3 of 10: Renaming invoice.pdf", BarPosition{3, 10}},
        LineCase{"BeyondTotalIsFull", "12\t10\t", true, "10 of 10", BarPosition{10, 10}},
        LineCase{"NegativeIsZero", "-1\t10\tx", true, "0 of 10: x", BarPosition{0, 10}},
        LineCase{"FractionTruncated", "2.7\t10", true, "2 of 10", BarPosition{2.7, 10}},
        LineCase{"PartsTrimmed", " 4 \t 8\n\t  Sorting \n", true, "4 of 8: Sorting", BarPosition{4, 8}},
        LineCase{"ExponentAndSign", "+1e1\t2E1\tx", true, "10 of 20: x", BarPosition{10, 20}},
        LineCase{"FurtherTabsStayInMessage", "1\t2\ta\tb", true, "1 of 2: a\tb", BarPosition{1, 2}},
        LineCase{"NotANumberCountsZero", "many\t4\tx", true, "0 of 4: x", BarPosition{0, 4}},
        // A model download counts bytes far beyond 2^31.
        LineCase{"ByteCounts", "3000000000\t6000000000\tDownloading", true,
                 "3000000000 of 6000000000: Downloading", BarPosition{3e9, 6e9}},
        LineCase{"BeyondTwoToThe63", "1e19\t2e19\t", true,
                 "10000000000000000000 of 20000000000000000000", BarPosition{1e19, 2e19}},
        LineCase{"NoTotalShowsMessage", "0\t0\tDownloading local AI model X", true,
                 "Downloading local AI model X", UNCHANGED},
        LineCase{"BadTotalShowsMessage", "5\tabc\tmsg", true, "msg", UNCHANGED},
        LineCase{"InfiniteTotalShowsMessage", "1\tinf\tmsg", true, "msg", UNCHANGED},
        LineCase{"NaNCountsZero", "nan\t5\t", true, "0 of 5", BarPosition{0, 5}},
        LineCase{"BusyWorker", "0\t0\tAnother batch is running", true, "Another batch is running", UNCHANGED},
        LineCase{"NonAsciiMessage", "1\t3\tRenaming Übersicht – März.pdf", true,
                 "1 of 3: Renaming Übersicht – März.pdf", BarPosition{1, 3}},
        LineCase{"NoTotalNoMessage", "0\t0\t", false, {}, UNCHANGED},
        LineCase{"NoTab", "3 of 10", false, {}, UNCHANGED},
        LineCase{"Empty", "", false, {}, UNCHANGED},
        LineCase{"NotUtf8", "1\t2\t\xff\xfe", false, {}, UNCHANGED}),
    [](const testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

struct StepsCase {
  const char *name;
  BarPosition position;
  int steps;
  friend void PrintTo(const StepsCase &c, std::ostream *out) { *out << c.name; }
};

class BarSteps : public testing::TestWithParam<StepsCase> {};

TEST_P(BarSteps, ScalesToTheBar) {
  EXPECT_EQ(barSteps(GetParam().position), GetParam().steps);
}

// Fractions of a step are cut off: 1 / 3 * 10000 is 3333.3 and gives 3333. For 1e19 of 4e19 the
// division comes first, 0.25 * 10000 = 2500, so only the small result is turned into an int. A
// maximum of 0 gives 0 before any division takes place.
INSTANTIATE_TEST_SUITE_P(
    Cases, BarSteps,
    testing::Values(StepsCase{"Empty", {0, 1}, 0},
                    StepsCase{"Third", {1, 3}, 3333},
                    StepsCase{"Full", {10, 10}, BAR_STEPS},
                    StepsCase{"ByteCountsHalf", {3e9, 6e9}, BAR_STEPS / 2},
                    StepsCase{"HugeTotalsStillScale", {1e19, 4e19}, BAR_STEPS / 4},
                    StepsCase{"NoMaximum", {1, 0}, 0}),
    [](const testing::TestParamInfo<StepsCase> &info) { return std::string(info.param.name); });

// The id goes in with braces and lower-case digits and must come out without braces and in upper
// case.
TEST(ProgressFilePath, UpperCaseUuidInTheTemporaryFolder) {
  const QUuid id = QUuid::fromString(QStringLiteral("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"));
  EXPECT_EQ(progressFilePath(QStringLiteral("/tmp"), id),
            QStringLiteral("/tmp/marlox_progress_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));
  // A folder that already ends in a slash must not get a second one.
  EXPECT_EQ(progressFilePath(QStringLiteral("/var/folders/x/T/"), id),
            QStringLiteral("/var/folders/x/T/marlox_progress_0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"));

  // A random id can only be checked for its shape: groups of 8, 4, 4, 4 and 12 digits with four
  // hyphens, 36 characters in all.
  const QString fresh = progressFilePath(QStringLiteral("/tmp"), QUuid::createUuid());
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^/tmp/marlox_progress_[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                  .match(fresh).hasMatch()) << fresh.toStdString();
}

}  // namespace
}  // namespace tashpin
