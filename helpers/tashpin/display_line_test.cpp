#include "display_line.h"

#include <gtest/gtest.h>

#include "testing/qt_printers.h"

namespace tashpin {
namespace {

struct CleanCase {
  const char *name;
  QString output;
  std::optional<QString> line;
  friend void PrintTo(const CleanCase &c, std::ostream *out) { *out << c.name; }
};

class CleanDisplayLine : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanDisplayLine, KeepsTheLastReadableLine) {
  EXPECT_EQ(cleanDisplayLine(GetParam().output), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanDisplayLine,
    testing::Values(
        CleanCase{"PlainLine", "Renaming a.pdf\n", QString("Renaming a.pdf")},
        CleanCase{"ColourCodes", "\x1b[32mDone 50%\x1b[0m\n", QString("Done 50%")},
        CleanCase{"CursorControl", "\x1b[2K\x1b[1Gpulling manifest", QString("pulling manifest")},
        CleanCase{"CarriageReturnsOverwrite", "50%\r60%\r", QString("60%")},
        // Two line breaks are a run of white space: they become one blank.
        CleanCase{"BlankLineCollapses", "first\n\nsecond\n", QString("first second")},
        CleanCase{"LastOfSeveralLines", "one\ntwo\nthree\n", QString("three")},
        CleanCase{"SpinnerDropped", QString::fromUtf8("⠋ Downloading"), QString("Downloading")},
        CleanCase{"BlocksAndShadesDropped",
                  QString::fromUtf8("pulling 8eeb52df: 42% ▕████████▏░░░ 1.2 GB"),
                  QString::fromUtf8("pulling 8eeb52df: 42% ▕ 1.2 GB")},
        CleanCase{"SquaresDropped", QString::fromUtf8("■□▪▫◼◻◾◽ ok"), QString("ok")},
        CleanCase{"OnlyGlyphsAndBlanks", QString::fromUtf8("⠋ ⠙ "), QString("")},
        // The second step has no escape to go by: it also removes "[E".
        CleanCase{"BracketWithoutEscape", "[Errno 2] No such file", QString("rrno 2] No such file")},
        CleanCase{"UnicodeBlanksCollapse", QString::fromUtf8("a\u00a0\u2003b\u3000\u3000c"), QString("a b c")},
        CleanCase{"UnicodeLineBreaks", QString::fromUtf8("old\u2028new"), QString("new")},
        CleanCase{"OnlyLineBreaks", "\n", std::nullopt},
        CleanCase{"Empty", "", std::nullopt}),
    [](const testing::TestParamInfo<CleanCase> &info) { return std::string(info.param.name); });

TEST(OutputDecoder, CharacterSplitBetweenChunksIsKept) {
  // "⠋" is E2 A0 8B: a read may end after any of its bytes.
  OutputDecoder decoder;
  EXPECT_EQ(decoder.decode("50% \xE2\xA0"), QString("50% "));
  EXPECT_EQ(decoder.decode("\x8B done"), QString::fromUtf8("⠋ done"));
  EXPECT_EQ(decoder.decode("\xC3"), QString(""));
  EXPECT_EQ(decoder.decode("\xA9"), QString::fromUtf8("é"));
}

TEST(OutputDecoder, ChunkThatIsNotUtf8IsDroppedWhole) {
  OutputDecoder decoder;
  EXPECT_EQ(decoder.decode("Latin-1 caf\xE9 au lait\n"), std::nullopt);
  EXPECT_EQ(decoder.decode("\xC0\x80 overlong"), std::nullopt);
  EXPECT_EQ(decoder.decode("\xED\xA0\x80 surrogate"), std::nullopt);
  // An unfinished character followed by a byte that cannot continue it.
  EXPECT_EQ(decoder.decode("ok \xE2\xA0"), QString("ok "));
  EXPECT_EQ(decoder.decode("x next"), std::nullopt);
  // Nothing of the dropped chunks lingers.
  EXPECT_EQ(decoder.decode("clean\n"), QString("clean\n"));
}

}  // namespace
}  // namespace tashpin
