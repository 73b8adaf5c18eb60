/*
 * Pins down how a document's details become a file name and how the file on disk gets that name.
 * The first tests need no disk: values and options go through build_filename, and
 * sanitize_filename_base makes a base fit the platform and its length limit. The UniqueNames tests
 * work in a temporary directory, where unique_path picks a free name and rename_to_unique_path
 * moves the file there, going on to a further counter when the name turns out to be taken. The
 * rename hook and the table of rename calls are state shared by the whole process, so the fixture
 * puts both back after a test.
 */
#include "velmar/rules/naming.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "testing/fixtures.h"
#include "velmar/foundation/config.h"
#include "velmar/support/fs.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar {
namespace {

using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// The date is in the internal DD-MM-YY form. Fields not set here keep their defaults, which is why
// switching the sender on for this value adds nothing to the name.
const FilenameValues SAM = {.subject = "Sam Citizen", .document_type = "Tax Invoice", .document_date = "15-03-24"};

// Fixes the separator and date style so that expected names do not depend on the active settings.
// The test is for "not set", not for "empty": a separator of "" survives and joins the parts
// directly.
FilenameOptions with_defaults(FilenameOptions options = {}) {
  if (!options.separator) options.separator = " - ";
  if (!options.date_format) options.date_format = "DD-MM-YY";
  return options;
}

// Changes a copy, so one case cannot leak into the next. The parameter is a plain function
// pointer, which a lambda converts to only if it captures nothing.
FilenameValues sam_with(void (*change)(FilenameValues&)) {
  FilenameValues values = SAM;
  change(values);
  return values;
}

TEST(BuildFilename, ComposesFromTheFormat) {
  struct Case {
    const char* name;
    FilenameValues values;
    FilenameOptions options;
    std::string expected;
  };
  const FieldFlags no_fields = {.include_date = false, .include_name = false, .include_type = false};
  // With nothing known the date drops out, but name and type are still written, giving "unknown -
  // Unknown"; with those two off as well, the single word "Unknown" keeps the name from being
  // empty. In the field order case the listed keys come first, the bogus and the repeated one are
  // skipped, and the unlisted date follows at the end. A subject of control characters becomes
  // empty through cleaning, so parts have to be dropped after it, or two separators would meet.
  const Case cases[] = {
      {"defaults", SAM, {}, "15-03-24 - Sam Citizen - Tax Invoice"},
      {"all unknown: name and type still written", {}, {}, "unknown - Unknown"},
      {"name and type off, date unknown",
       {},
       {.flags = {.include_name = false, .include_type = false}},
       "Unknown"},
      {"every field off", SAM, {.flags = no_fields}, "Unknown"},
      {"type n/a", sam_with([](FilenameValues& v) { v.document_type = "n/a"; }), {}, "15-03-24 - Sam Citizen"},
      {"type N.A.", sam_with([](FilenameValues& v) { v.document_type = "N.A."; }), {}, "15-03-24 - Sam Citizen"},
      {"type NA", sam_with([](FilenameValues& v) { v.document_type = "NA"; }), {}, "15-03-24 - Sam Citizen"},
      {"type Not applicable", sam_with([](FilenameValues& v) { v.document_type = " Not applicable "; }), {},
       "15-03-24 - Sam Citizen"},
      {"subject n/a", sam_with([](FilenameValues& v) { v.subject = "n/a"; }), {}, "15-03-24 - Tax Invoice"},
      {"sender Unknown with a capital is a value",
       sam_with([](FilenameValues& v) { v.sender = "Unknown"; }),
       {.flags = {.include_sender = true}},
       "15-03-24 - Unknown - Sam Citizen - Tax Invoice"},
      {"sender unknown is left out", SAM, {.flags = {.include_sender = true}}, "15-03-24 - Sam Citizen - Tax Invoice"},
      {"style yyyy.mm.dd", SAM, {.date_format = "yyyy.mm.dd"}, "2024.03.15 - Sam Citizen - Tax Invoice"},
      {"style DD-MM falls back", SAM, {.date_format = "DD-MM"}, "15-03-24 - Sam Citizen - Tax Invoice"},
      {"style MM/DD/YY gives division slashes", SAM, {.date_format = "MM/DD/YY"},
       "03\u221515\u221524 - Sam Citizen - Tax Invoice"},
      {"a date value in another form is rendered",
       sam_with([](FilenameValues& v) { v.document_date = "15 March 2024"; }), {.date_format = "YYYY-MM-DD"},
       "2024-03-15 - Sam Citizen - Tax Invoice"},
      {"a date that does not parse is written as it is",
       sam_with([](FilenameValues& v) { v.document_date = "sometime in March"; }), {},
       "sometime in March - Sam Citizen - Tax Invoice"},
      {"a date UNKNOWN in capitals is still left out",
       sam_with([](FilenameValues& v) { v.document_date = " UNKNOWN "; }), {}, "Sam Citizen - Tax Invoice"},
      {"a date n/a is left out", sam_with([](FilenameValues& v) { v.document_date = "N/A"; }), {},
       "Sam Citizen - Tax Invoice"},
      {"field order with a bogus and a repeated key", SAM, {.field_order = Names{"type", "name", "bogus", "type"}},
       "Tax Invoice - Sam Citizen - 15-03-24"},
      {"subject with forbidden characters", sam_with([](FilenameValues& v) { v.subject = "A/B: Test?"; }), {},
       "15-03-24 - A\u2215B\uA789 Test\uFF1F - Tax Invoice"},
      {"separator with a slash", SAM, {.separator = " / "}, "15-03-24 \u2215 Sam Citizen \u2215 Tax Invoice"},
      {"empty separator", SAM, {.separator = ""}, "15-03-24Sam CitizenTax Invoice"},
      {"values are not trimmed here", sam_with([](FilenameValues& v) { v.subject = " Sam  Citizen "; }), {},
       "15-03-24 -  Sam  Citizen  - Tax Invoice"},
      {"a value of control characters only leaves no empty part",
       sam_with([](FilenameValues& v) { v.subject = "\x01\x02"; }), {}, "15-03-24 - Tax Invoice"},
      {"a reversed extension is not smuggled in",
       sam_with([](FilenameValues& v) { v.subject = "Invoice \u202Efdp.exe"; }), {.flags = {.include_date = false}},
       "Invoice fdp.exe - Tax Invoice"},
  };
  for (const auto& c : cases) {
    // The case name is printed on a mismatch, since the loop itself would not show which row
    // failed.
    EXPECT_EQ(build_filename(c.values, with_defaults(c.options)), c.expected) << c.name;
  }
}

TEST(BuildFilename, EveryFieldInFilenameOrderFromDocumentDetails) {
  DocumentDetails details;
  details.subject = "Subject";
  details.sender = "Sender";
  details.recipient = "Recipient";
  details.document_type = "Type";
  // Given year first, yet expected as 15-03-24: the date is parsed and written again in the chosen
  // style, not copied.
  details.document_date = "2024-03-15";
  details.reference = "Ref";
  details.amount = "$1,234.56";
  details.location = "Location";
  details.status = "Paid";
  // Set by position, so a flag added to the end of FieldFlags would get its own default here, not
  // true.
  const FieldFlags all = {true, true, true, true, true, true, true, true, true};
  EXPECT_EQ(build_filename(filename_values(details), with_defaults({.flags = all, .separator = "_"})),
            "15-03-24_Sender_Recipient_Location_Subject_Ref_Type_$1,234.56_Paid");
  // A partial order moves the listed fields to the front: status and amount lead, and the other
  // seven follow in their usual order.
  EXPECT_EQ(build_filename(filename_values(details),
                           with_defaults({.flags = all, .field_order = Names{"status", "amount"}, .separator = "_"})),
            "Paid_$1,234.56_15-03-24_Sender_Recipient_Location_Subject_Ref_Type");
}

TEST(BuildFilename, SeparatorAndDateStyleDefaultToTheActiveFormat) {
  WorkerSettings replacement;
  replacement.ACTIVE_FIELD_SEPARATOR = " | ";
  replacement.ACTIVE_DATE_FORMAT = "YYYY-MM-DD";
  // Has to be in place before the call below, which passes no options and so takes both values
  // from the active settings. The separator is cleaned like any other text: its "|" comes out as
  // the look-alike U+FF5C.
  ScopedSettings scoped(replacement);
  EXPECT_EQ(build_filename(SAM), "2024-03-15 \uFF5C Sam Citizen \uFF5C Tax Invoice");
}

TEST(Naming, NotApplicableAndDateStyles) {
  // Case, outer blanks and the punctuation between the letters do not matter, but the whole value
  // has to match: "not applicable yet" and "N.A.B." below are ordinary text.
  for (const char* value : {"n/a", "N.A.", "NA", " na ", "Not applicable", "NOT-APPLICABLE", "n / a"}) {
    EXPECT_TRUE(is_not_applicable(value)) << value;
  }
  for (const char* value : {"unknown", "", "nan", "not applicable yet", "N.A.B."}) {
    EXPECT_FALSE(is_not_applicable(value)) << value;
  }
  // A style is valid when it has day, month and year once each, the year as YY or YYYY, in either
  // case and with or without separators.
  for (const char* style : {"DD-MM-YY", "yyyy.mm.dd", "MM/DD/YY", "DDMMYYYY", "YYYY MM DD"}) {
    EXPECT_TRUE(valid_date_format(style)) << style;
  }
  // Each of these lacks a part or repeats one; "DD-MM-YYYY-YY" shows that the two year forms count
  // as the same part.
  for (const char* style : {"DD-MM", "DD-DD-YY", "DD-MM-YY-YY", "DD-MM-YYYY-YY", "", "day month year"}) {
    EXPECT_FALSE(valid_date_format(style)) << style;
  }
  // Two-digit years are widened to a century by their value: 24 becomes 2024 here, while 95
  // becomes 1995 below.
  EXPECT_EQ(format_filename_date("15-03-24", "dd.mm.yyyy"), "15.03.2024");
  EXPECT_EQ(format_filename_date("01-02-95", "YYYY"), "01-02-95");  // invalid style: the internal form
  EXPECT_EQ(format_filename_date("01-02-95", "YYYY-MM-DD"), "1995-02-01");
  // The style's own separators are made safe too, so the colons turn into U+A789.
  EXPECT_EQ(format_filename_date("15-03-24", "DD:MM:YY"), "15\uA78903\uA78924");
  // A date that cannot be parsed comes back unchanged, whatever the style.
  EXPECT_EQ(format_filename_date("not a date", "YYYY"), "not a date");
  // Both markers are recognised in any case and with blanks around them, and come back as the
  // shared constants, so callers can compare against those directly.
  EXPECT_EQ(filename_date_value("  Unknown ", "YYYY-MM-DD"), UNKNOWN);
  EXPECT_EQ(filename_date_value(" n/A", "YYYY-MM-DD"), NOT_APPLICABLE);
}

TEST(Naming, SafeLiteralReplacesAndRemoves) {
  // Each of the nine forbidden characters has a look-alike of its own, so names that differ only
  // in such a character stay different.
  EXPECT_EQ(filename_safe_literal(R"(a/b\c:d<e>f"g|h?i*j)"),
            "a\u2215b\uFF3Cc\uA789d\uFF1Ce\uFF1Ef\uFF02g\uFF5Ch\uFF1Fi\uFF0Aj");
  // Control characters are removed, not replaced, including DEL and the two-byte range from
  // U+0080. The literal is split because a hex escape takes in every hex digit after it: "\x1fd"
  // would be read as one escape.
  EXPECT_EQ(filename_safe_literal("a\tb\nc\x1f" "d\x7f" "e\u0085f\u009fg"), "abcdefg");
  // Direction marks are invisible but can reorder the text shown, so they go as well. The final
  // dot stays: trimming the ends is left to sanitize_filename_base.
  EXPECT_EQ(filename_safe_literal("x\u200Ey\u200Fz\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069."), "xyz.");
  // Only forbidden and invisible control characters are touched; accents, the no-break space and
  // the dash stay as they are.
  EXPECT_EQ(filename_safe_literal("Zoë\u00A0Ünïcode \u2014 ok"), "Zoë\u00A0Ünïcode \u2014 ok");
  // An invalid byte becomes U+FFFD, which keeps the result valid UTF-8.
  EXPECT_EQ(filename_safe_literal("bad\xff byte"), "bad\uFFFD byte");
}

TEST(Naming, SanitizeBase) {
  struct Case {
    const char* name;
    std::string base;
    const char* platform;
    // Room to keep free for a counter such as " (1)", in the platform's units: UTF-16 units on
    // win32, bytes elsewhere.
    int reserved;
    std::string expected;
  };
  // A base with nothing but blanks, dots, dashes and underscores counts as empty and becomes
  // "unknown". The Windows rule looks at the part before the first dot, so "con.txt" is prefixed
  // just like "CON".
  const Case cases[] = {
      {"dots and blanks at the ends", " ..Report.. ", "linux", 0, "Report"},
      {"nothing left", "...", "linux", 0, "unknown"},
      {"only separators", " - _ . ", "linux", 0, "unknown"},
      {"white space collapsed", "A \t\n  B\u3000C", "linux", 0, "A B C"},
      {"reserved stem on Windows", "CON", "win32", 0, "_CON"},
      {"reserved stem with an extension", "con.txt", "win32", 0, "_con.txt"},
      {"reserved stems are only a Windows rule", "CON", "linux", 0, "CON"},
      {"COM10 is not reserved", "COM10", "win32", 0, "COM10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_filename_base(c.base, c.platform, c.reserved), c.expected) << c.name;
  }
}

TEST(Naming, NamesAreCutToThePlatformLimit) {
  // Windows: 255 UTF-16 units with the extension and the counter.
  std::string windows = sanitize_filename_base(std::string(300, 'a'), "win32", 4, ".pdf");
  // 4 units for the counter and 4 for ".pdf" leave 247 of the 300 letters, and the sum uses the
  // limit exactly.
  EXPECT_EQ(utf16_units(windows) + 4 + 4, 255u);
  // A character above U+FFFF counts two units and is never split.
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\U0001F600";
  std::string cut = sanitize_filename_base(emoji, "win32", 0, ".pdf");
  // ".pdf" leaves 251 units, an odd number: 125 characters take 250, and a 126th would need 252.
  EXPECT_EQ(utf16_units(cut), 250u);
  EXPECT_EQ(text::length(cut), 125u);
  // Windows drops the blanks and dots a cut leaves at the end.
  EXPECT_EQ(sanitize_filename_base(std::string(249, 'a') + " .b", "win32", 0, ".pdf"), std::string(249, 'a'));

  // Elsewhere: 255 bytes, cut between code points.
  struct Case {
    const char* name;
    std::string base;
    int reserved;
    size_t expected_bytes;
  };
  // The budget is 255 bytes less 4 for ".pdf" and less the reserved room. For the two-byte letters
  // 251 is rounded down to 250; for the three-byte look-alikes it becomes 83 * 3 = 249, and with 5
  // reserved the 246 left are exactly 82 * 3.
  const Case cases[] = {
      {"ASCII", std::string(400, 'x'), 0, 251},
      {"ASCII with a counter", std::string(400, 'x'), 4, 247},
      {"two-byte letters", [] { std::string s; for (int i = 0; i < 200; ++i) s += "é"; return s; }(), 0, 250},
      // Each "/" becomes a three-byte look-alike: 600 bytes before the cut.
      {"only look-alikes", std::string(200, '/'), 0, 249},
      {"only look-alikes with a counter", std::string(200, '/'), 5, 246},
      {"short names are left alone", "Short name", 4, 10},
  };
  for (const auto& c : cases) {
    std::string result = sanitize_filename_base(c.base, "linux", c.reserved, ".pdf");
    EXPECT_EQ(result.size(), c.expected_bytes) << c.name;
    // Cutting inside a multi-byte character would leave a broken sequence, which a check of the
    // size alone would miss.
    EXPECT_TRUE(text::is_valid_utf8(result)) << c.name;
    EXPECT_LE(result.size() + c.reserved + 4, FILENAME_COMPONENT_BYTES) << c.name;
  }
  // A cut that ends on a blank or a dot does not leave it before the counter.
  EXPECT_EQ(sanitize_filename_base(std::string(249, 'a') + " .b", "linux", 0, ".pdf"), std::string(249, 'a'));
}

TEST(Naming, Utf16AndReservedNames) {
  // One unit each for "a" and "é", two for the emoji.
  EXPECT_EQ(utf16_units("aé\U0001F600"), 4u);
  // After "aé" one unit is left, but the emoji needs two, so it is dropped whole and the result is
  // shorter than the limit.
  EXPECT_EQ(truncate_utf16("aé\U0001F600b", 3), "aé");
  EXPECT_EQ(truncate_utf16("aé\U0001F600b", 4), "aé\U0001F600");
  EXPECT_EQ(truncate_utf16("abc", 0), "");
  // A negative limit, which a subtraction of extension and counter could give, acts like zero.
  EXPECT_EQ(truncate_utf16("abc", -5), "");
  // The stem ends at the first dot and loses its trailing blanks before the comparison, so "CON
  // .txt" and "Nul.tar.gz" are both reserved.
  for (const char* name : {"CON", "con", "CON .txt", "Nul.tar.gz", "COM1", "lpt9.pdf", "AUX."}) {
    EXPECT_TRUE(windows_reserved_filename(name)) << name;
  }
  // Only a full match of the stem counts, with device digits from 1 to 9; in "A.CON" the stem is
  // "A".
  for (const char* name : {"CONSOLE", "COM0", "COM10", "_CON", "A.CON", ""}) {
    EXPECT_FALSE(windows_reserved_filename(name)) << name;
  }
  // Four plain device names plus COM1 to COM9 and LPT1 to LPT9.
  EXPECT_EQ(WINDOWS_RESERVED_STEMS.size(), 22u);
}

class UniqueNames : public ::testing::Test {
 protected:
  // Hooks in these tests capture local variables by reference, so one left in place would point to
  // dead objects in the next test.
  void TearDown() override {
    naming_testing::set_before_rename_hook({});
    platform_io_testing::rename_calls() = platform_io_testing::system_rename_calls();
  }

  // The content defaults to the file's name, so a test can tell which file ended up where. An
  // explicit empty string gives the name as well.
  stdfs::path put(const std::string& name, const std::string& bytes = "") {
    stdfs::path path = dir_ / name;
    fs::write_new_file(path, bytes.empty() ? name : bytes);
    return path;
  }
  Names names() const {
    Names found;
    for (const auto& entry : stdfs::directory_iterator(dir_.path())) found.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorting is by byte, so a blank comes before a dot and "X
    // (1).pdf" is expected ahead of "X.pdf".
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string bytes_of(const std::string& name) const { return fs::read_file(dir_ / name); }

  testing::TempDir dir_;
};

TEST_F(UniqueNames, FirstFreeNameWithTheCounter) {
  put("X.pdf");
  stdfs::path counted = put("X (1).pdf");
  stdfs::path other = put("Y.pdf");
  // X.pdf and X (1).pdf both belong to other files, which makes 2 the first free counter.
  EXPECT_EQ(unique_path(dir_.path(), "X", other), dir_ / "X (2).pdf");
  // Its own name is free for the document itself; the first free candidate wins.
  EXPECT_EQ(unique_path(dir_.path(), "X", counted), dir_ / "X (1).pdf");
  EXPECT_EQ(unique_path(dir_.path(), "X", dir_ / "X.pdf"), dir_ / "X.pdf");
  // Y.pdf exists and is not the document passed in, so it counts as taken.
  EXPECT_EQ(unique_path(dir_.path(), "Y", counted), dir_ / "Y (1).pdf");
  // Without a current document the extension is .pdf, and the base is sanitized before the search.
  EXPECT_EQ(unique_path(dir_.path(), " ..Report.. "), dir_ / "Report.pdf");
}

TEST_F(UniqueNames, ReservedPathsAndExtensions) {
  stdfs::path scan = put("scan.PNG");
  UniquePathOptions reserved;
  // Reserved names count as taken although no such files exist. The second goes through a missing
  // "sub" directory, so it matches only if ".." is resolved without needing the path on disk.
  reserved.reserved_paths = {dir_ / "Z.PNG", dir_ / "sub" / ".." / "Z (1).PNG"};
  EXPECT_EQ(unique_path(dir_.path(), "Z", scan, reserved), dir_ / "Z (2).PNG");
  // An extension given in the options wins over the document's own .PNG; its blanks are trimmed
  // and the missing dot is added.
  EXPECT_EQ(unique_path(dir_.path(), "Z", scan, {.extension = " jpg "}), dir_ / "Z.jpg");
  EXPECT_EQ(unique_path(dir_.path(), "Z"), dir_ / "Z.pdf");

  // Rejected are extensions with nothing left after trimming, with only dots, or with a path
  // separator, which would move the file to another directory.
  for (const char* extension : {"", " . ", "..", "a/b", ".a\\b"}) {
    try {
      unique_path(dir_.path(), "Z", scan, {.extension = extension});
      ADD_FAILURE() << "accepted extension '" << extension << "'";
    } catch (const std::invalid_argument& error) {
      EXPECT_THAT(error.what(), HasSubstr("Invalid filename extension: '")) << extension;
    }
  }
  try {
    unique_path(dir_.path(), "Z", scan, {.extension = ""});
  } catch (const std::invalid_argument& error) {
    // The message quotes the extension after the dot was added, so an empty one is reported as
    // '.'.
    EXPECT_STREQ(error.what(), "Invalid filename extension: '.'");
  }
  // A file without an extension cannot be given one by accident.
  EXPECT_THROW(unique_path(dir_.path(), "Z", put("README")), std::invalid_argument);
}

TEST_F(UniqueNames, WindowsComparesNamesCaseFolded) {
  stdfs::path lower = put("report.pdf");
  stdfs::path other = put("other.pdf");
  // On a case-sensitive test volume REPORT.pdf does not exist, so a plain existence check would
  // call it free; the win32 rule has to compare with the names in the directory.
  EXPECT_EQ(unique_path(dir_.path(), "REPORT", other, {.platform_name = "win32"}), dir_ / "REPORT (1).pdf");
  EXPECT_EQ(unique_path(dir_.path(), "REPORT", other, {.platform_name = "linux"}), dir_ / "REPORT.pdf");
  // The document's own name in another case is its own.
  EXPECT_EQ(unique_path(dir_.path(), "Report", lower, {.platform_name = "win32"}), dir_ / "Report.pdf");
  EXPECT_EQ(unique_path(dir_.path(), "CON", other, {.platform_name = "win32"}), dir_ / "_CON.pdf");
  // None of these paths exist: the comparison resolves ".." and folds case in the directories as
  // well as in the file name.
  EXPECT_TRUE(paths_equal(dir_ / "A" / "File.PDF", dir_ / "a" / "x" / ".." / "file.pdf", "win32"));
  EXPECT_FALSE(paths_equal(dir_ / "File.PDF", dir_ / "file.pdf", "linux"));
}

TEST_F(UniqueNames, PathsEqualResolvesLinks) {
  stdfs::path file = put("a.pdf");
  stdfs::create_directory(dir_ / "sub");
  stdfs::create_symlink(file, dir_ / "link.pdf");
  // A link and its target are the same file here, so a document reached through a link is still
  // recognised as itself.
  EXPECT_TRUE(paths_equal(dir_ / "link.pdf", file));
  EXPECT_TRUE(paths_equal(dir_ / "sub" / ".." / "a.pdf", file));
  EXPECT_FALSE(paths_equal(dir_ / "b.pdf", file));
}

TEST_F(UniqueNames, RenameUsesTheCounterAndKeepsEverything) {
  put("X.pdf", "first");
  stdfs::path doc = put("scan.pdf", "document");
  stdfs::path renamed = rename_to_unique_path(doc, "X");
  EXPECT_EQ(renamed, dir_ / "X (1).pdf");
  EXPECT_EQ(names(), (Names{"X (1).pdf", "X.pdf"}));
  EXPECT_EQ(bytes_of("X.pdf"), "first");
  EXPECT_EQ(bytes_of("X (1).pdf"), "document");
}

TEST_F(UniqueNames, DocumentAlreadyAtItsNameIsNotRenamed) {
  stdfs::path doc = put("X.pdf", "document");
  struct stat before {};
  ASSERT_EQ(::stat(doc.c_str(), &before), 0);
  bool hook_called = false;
  // The hook runs just before a rename attempt, so a call would show that one was made even if it
  // changed nothing.
  naming_testing::set_before_rename_hook([&](const stdfs::path&) { hook_called = true; });
  EXPECT_EQ(rename_to_unique_path(doc, " X "), doc);
  EXPECT_FALSE(hook_called);
  struct stat after {};
  ASSERT_EQ(::stat(doc.c_str(), &after), 0);
  // The inode shows that the file was not replaced by a copy. A rename would keep it, so the
  // change time below is compared too; many file systems update that on a rename.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(names(), Names{"X.pdf"});
}

TEST_F(UniqueNames, NameTakenByAnotherProcessBeforeTheRename) {
  stdfs::path doc = put("scan.pdf", "document bytes");
  stdfs::path intruder = put("intruder.bin", "someone else's bytes");
  Names chosen;
  // Runs between the choice of a name and the rename, the gap in which another process can take
  // it. Copying on the first call only lets the second attempt succeed.
  naming_testing::set_before_rename_hook([&](const stdfs::path& destination) {
    chosen.push_back(destination.filename().string());
    if (chosen.size() == 1) {
      auto result = process::run({"cp", intruder.string(), destination.string()});
      // A failed ASSERT here leaves the lambda, not the test.
      ASSERT_EQ(result.exit_code, 0) << result.err;
    }
  });
  EXPECT_EQ(rename_to_unique_path(doc, "X"), dir_ / "X (1).pdf");
  EXPECT_EQ(chosen, (Names{"X.pdf", "X (1).pdf"}));
  EXPECT_EQ(names(), (Names{"X (1).pdf", "X.pdf", "intruder.bin"}));
  // The late arrival keeps its content: the rename has to refuse an existing target rather than
  // replace it.
  EXPECT_EQ(bytes_of("X.pdf"), "someone else's bytes");
  EXPECT_EQ(bytes_of("X (1).pdf"), "document bytes");
}

TEST_F(UniqueNames, NameTakenEveryTimeEndsWithAnError) {
  stdfs::path doc = put("scan.pdf", "document bytes");
  int taken = 0;
  naming_testing::set_before_rename_hook([&](const stdfs::path& destination) {
    // Takes the name just chosen on each attempt, so no attempt can succeed and the limit has to
    // end the loop.
    fs::write_new_file(destination, "taken");
    ++taken;
  });
  try {
    rename_to_unique_path(doc, "X");
    ADD_FAILURE() << "renamed although every name was taken";
  } catch (const stdfs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
    EXPECT_THAT(error.what(), HasSubstr("no free name"));
  }
  // One hook call per attempt: X.pdf first, then counters 1 to RENAME_ATTEMPTS - 1.
  EXPECT_EQ(taken, RENAME_ATTEMPTS);
  EXPECT_EQ(bytes_of("scan.pdf"), "document bytes");
  EXPECT_EQ(bytes_of("X.pdf"), "taken");
  EXPECT_EQ(bytes_of("X (" + std::to_string(RENAME_ATTEMPTS - 1) + ").pdf"), "taken");
  // One taken file per attempt, plus the document still under its old name.
  EXPECT_EQ(names().size(), static_cast<size_t>(RENAME_ATTEMPTS) + 1);
}

// Some volumes (case-insensitive ones, say) refuse a name that no entry
// shows under that spelling: the counter must move on, not ask again.
TEST_F(UniqueNames, NameRefusedThoughNothingShowsMovesTheCounterOn) {
  // Static so that the lambda below can use it without a capture. It is cleared because it would
  // keep its entries if the test ran again in the same process.
  static Names refused;
  refused.clear();
  platform_io_testing::rename_calls().renameat2 = [](int from_dir, const char* from, int to_dir, const char* to,
                                                     unsigned flags) {
    std::string name = stdfs::path(to).filename().string();
    if (refused.size() < 2) {
      refused.push_back(name);
      // The cause of a failed call is read from errno, so returning -1 alone would not say that
      // the name is taken.
      errno = EEXIST;
      return -1;
    }
    // From the third call on the real rename runs, so the file does move.
    return platform_io_testing::system_rename_calls().renameat2(from_dir, from, to_dir, to, flags);
  };
  stdfs::path doc = put("scan.pdf", "document");
  EXPECT_EQ(rename_to_unique_path(doc, "X"), dir_ / "X (2).pdf");
  EXPECT_EQ(refused, (Names{"X.pdf", "X (1).pdf"}));
  EXPECT_EQ(names(), Names{"X (2).pdf"});
}

TEST_F(UniqueNames, DanglingSymlinkIsATakenName) {
  // An existence check follows links and reports false for this one, yet the directory entry is
  // there and a plain rename would replace it.
  stdfs::create_symlink(dir_ / "gone.pdf", dir_ / "X.pdf");
  stdfs::path doc = put("scan.pdf", "document");
  EXPECT_EQ(unique_path(dir_.path(), "X", doc), dir_ / "X (1).pdf");
  EXPECT_EQ(rename_to_unique_path(doc, "X"), dir_ / "X (1).pdf");
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "X.pdf"));
  EXPECT_EQ(stdfs::read_symlink(dir_ / "X.pdf"), dir_ / "gone.pdf");
  // Nothing was written through the link to its missing target.
  EXPECT_FALSE(stdfs::exists(dir_ / "gone.pdf"));
  EXPECT_EQ(bytes_of("X (1).pdf"), "document");
}

TEST_F(UniqueNames, LongComposedNamesStillRename) {
  // About 400 bytes: a long subject with multi-byte letters and look-alikes.
  std::string subject;
  for (int i = 0; i < 40; ++i) subject += "Zoë Ünïcode/";
  FilenameValues values = SAM;
  values.subject = subject;
  values.sender = "Department of Very Long Names and Other Such Things";
  std::string base = build_filename(values, with_defaults({.flags = {.include_sender = true}}));
  // build_filename does not shorten its result; this makes sure the base is long enough for the
  // rename to have to cut it.
  ASSERT_GT(base.size(), 400u);

  stdfs::path first = rename_to_unique_path(put("one.pdf", "one"), base);
  // The same base again: the cut has to leave room for " (1)" as well, or the counter would push
  // the name over the limit.
  stdfs::path second = rename_to_unique_path(put("two.pdf", "two"), base);
  for (const auto& path : {first, second}) {
    std::string name = path.filename().string();
    EXPECT_LE(name.size(), FILENAME_COMPONENT_BYTES) << name;
    EXPECT_TRUE(text::is_valid_utf8(name)) << name;
    EXPECT_TRUE(text::starts_with(name, "15-03-24 - Department of Very Long Names")) << name;
    EXPECT_TRUE(text::ends_with(name, ".pdf")) << name;
  }
  EXPECT_TRUE(text::ends_with(second.filename().string(), " (1).pdf"));
  EXPECT_EQ(fs::read_file(first), "one");
  EXPECT_EQ(fs::read_file(second), "two");

  // Only three-byte look-alikes.
  stdfs::path marks = rename_to_unique_path(put("three.pdf", "three"), std::string(300, '?'));
  // The 300 marks grow to 900 bytes. At most 83 fit beside ".pdf": 249 + 4 = 253.
  EXPECT_LE(marks.filename().string().size(), FILENAME_COMPONENT_BYTES);
  EXPECT_EQ(fs::read_file(marks), "three");
}

TEST_F(UniqueNames, OtherRenameFailuresReachTheCaller) {
  try {
    rename_to_unique_path(dir_ / "missing.pdf", "X");
    ADD_FAILURE() << "renamed a missing file";
  } catch (const stdfs::filesystem_error& error) {
    // Only a taken name leads to another attempt; a missing source is reported at once with its
    // own code.
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace velmar
