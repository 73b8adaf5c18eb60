/*
 * Checks the dialog and web address code without a person to answer. The Linux cases put a shell
 * script in selvik's place; it records its arguments in a file and then plays one outcome, so a
 * test sees both what was sent and how the result is read. Printed lines are caught by
 * PrintedLines, which must be created before the call under test. The cases for other platforms
 * hand show_dialog a made-up DialogSetup instead of reading the real one.
 */
#include "velmar/batch/applescript.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/fixtures.h"
#include "velmar/support/report.h"

namespace velmar::applescript {
namespace {

using velmar::testing::ScopedEnv;
using velmar::testing::TempDir;
using velmar::testing::write_script;

// A file that cannot be opened reads as empty text, so a comparison fails instead of throwing.
std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The stand-in's arguments, written NUL-separated so line breaks survive.
std::vector<std::string> recorded_arguments(const stdfs::path& path) {
  std::vector<std::string> arguments;
  std::string all = read_file(path), current;
  for (char c : all) {
    // NUL ends an argument rather than standing between two, so an empty argument is kept and the
    // last one needs no extra step after the loop.
    if (c == '\0') {
      arguments.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return arguments;
}

class PrintedLines {
 public:
  // The callback holds `this`, so the object must stay where it was built. Each view is copied
  // into a string of its own.
  PrintedLines() : sink_([this](std::string_view line) { lines.emplace_back(line); }) {}
  std::vector<std::string> lines;

 private:
  // Declared after lines, so the sink is gone before the vector it appends to is destroyed.
  report::ScopedSink sink_;
};

TEST(Literal, JsonStringWithNonAsciiKept) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines\ttab", "\"two\\nlines\\ttab\""},
      {"Überweisung — 2 GB…", "\"Überweisung — 2 GB…\""},
      {"\x01", "\"\\u0001\""},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(literal(value), expected) << value;
}

TEST(DialogScript, EmbedsEveryTextAsALiteral) {
  // The message comes first in the script although it is the second parameter. Its line breaks
  // must arrive as a backslash and an n, not as real breaks.
  EXPECT_EQ(dialog_script("Talvesh setup", "Line one\n\n\"Quoted\"", {"Cancel", "Download"}, "Download"),
            "display dialog \"Line one\\n\\n\\\"Quoted\\\"\" with title \"Talvesh setup\" buttons "
            "{\"Cancel\", \"Download\"} default button \"Download\"");
}

// The dialog program as the worker runs it on Linux, replaced by a script.
class LinuxDialog : public ::testing::Test {
 protected:
  // Display is fixed to true, so the outcome does not depend on the environment the tests run in.
  DialogSetup setup(double timeout_seconds = DIALOG_TIMEOUT_SECONDS) const {
    return {"linux", (dir / "selvik").string(), true, timeout_seconds};
  }
  void stand_in(const std::string& behaviour) const {
    // Arguments are recorded before the behaviour runs, so they are on disk even when it exits
    // with a failure or sleeps. Each run overwrites the previous record.
    write_script(dir / "selvik",
                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + (dir / "args").string() + "'\n" +
                     behaviour);
  }
  std::string ask(const DialogSetup& with) const {
    return show_dialog("Talvesh setup", "First line\nsecond line", {"Cancel", "Download"}, "Download", with);
  }

  TempDir dir;
};

TEST_F(LinuxDialog, PassesTitleMessageDefaultAndButtons) {
  stand_in("echo Cancel\n");
  EXPECT_EQ(ask(setup()), "Cancel");
  EXPECT_EQ(recorded_arguments(dir / "args"),
            (std::vector<std::string>{"Talvesh setup", "First line\nsecond line", "Download", "Cancel", "Download"}));
}

TEST_F(LinuxDialog, AnswersFromTheProgramsOutputAndStatus) {
  struct Case {
    const char* name;
    const char* behaviour;
    const char* answer;
  };
  const Case cases[] = {
      {"pressed button, trimmed", "printf '  Download \\n'\n", "Download"},
      {"status 0 without output is the default", "exit 0\n", "Download"},
      {"dismissed: status 1 is the empty answer", "exit 1\n", ""},
      {"a usage error is the empty answer", "echo 'Usage: selvik' >&2; exit 2\n", ""},
      {"output after a failure is not an answer", "echo Download; exit 1\n", ""},
  };
  for (const Case& c : cases) {
    stand_in(c.behaviour);
    PrintedLines printed;
    EXPECT_EQ(ask(setup()), c.answer) << c.name;
    EXPECT_TRUE(printed.lines.empty()) << c.name;
  }
}

TEST_F(LinuxDialog, UnansweredAtTheLimitIsKilledAndAnswersTheDefault) {
  // exec turns the shell into sleep under the same process id, so the recorded id is that of the
  // process still running at the limit.
  stand_in("echo $$ > '" + (dir / "pid").string() + "'\nexec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(setup(0.5)), "Download");
  // Ten seconds leaves room for a slow machine, yet is well short of the 30 second sleep that an
  // unenforced limit would wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const pid_t pid = std::stoi(read_file(dir / "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that was
  // not yet waited for would still be found, so this also needs it to have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the dialog program is still running";
}

TEST_F(LinuxDialog, WithoutADisplayOrProgramPrintsAndAnswersTheDefault) {
  stand_in("echo Cancel\n");
  DialogSetup no_display = setup();
  no_display.display = false;
  DialogSetup no_program = setup();
  no_program.program = (dir / "missing").string();
  // Each setup lacks just one of the two conditions, so either alone must lead to the printed
  // line.
  for (const DialogSetup& with : {no_display, no_program}) {
    PrintedLines printed;
    EXPECT_EQ(ask(with), "Download");
    EXPECT_EQ(printed.lines, std::vector<std::string>{"Talvesh setup: First line\nsecond line"});
  }
  EXPECT_FALSE(stdfs::exists(dir / "args")) << "the dialog program ran";
}

TEST_F(LinuxDialog, ANonExecutableProgramIsNoProgram) {
  stand_in("echo Cancel\n");
  // The file still exists but has lost its execute permission. Had it run, the answer would be
  // Cancel.
  stdfs::permissions(dir / "selvik", stdfs::perms::owner_read | stdfs::perms::owner_write);
  PrintedLines printed;
  EXPECT_EQ(ask(setup()), "Download");
  EXPECT_EQ(printed.lines.size(), 1u);
}

TEST(OtherPlatforms, PrintAndAnswer) {
  struct Case {
    const char* name;
    const char* platform;
    std::vector<std::string> buttons;
    std::string default_button;
    std::string answer;
  };
  const Case cases[] = {
      {"another platform answers the default", "freebsd", {"Cancel", "Download"}, "Download", "Download"},
      {"Windows without its message box answers the first of two", "win32", {"Cancel", "Download"}, "Download",
       "Cancel"},
      {"Windows with one button answers the default", "win32", {"OK"}, "OK", "OK"},
  };
  for (const Case& c : cases) {
    PrintedLines printed;
    // These platforms use neither the program, the display flag nor the time limit, so the last
    // three values have no bearing on the answer.
    EXPECT_EQ(show_dialog("Title", "Message", c.buttons, c.default_button, {c.platform, "", false, 1.0}), c.answer)
        << c.name;
    EXPECT_EQ(printed.lines, std::vector<std::string>{"Title: Message"}) << c.name;
  }
}

TEST(DialogSetupFromTheEnvironment, DisplayMeansDisplayOrWayland) {
  WorkerSettings config;
  config.SELVIK_EXECUTABLE = "/bundle/Frameworks/selvik";
  ScopedEnv no_platform("QT_QPA_PLATFORM", "offscreen");  // not a display a person sees
  {
    ScopedEnv x("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_FALSE(dialog_setup(config).display);
  }
  {
    // An empty DISPLAY counts for nothing, so the true result comes from WAYLAND_DISPLAY alone.
    ScopedEnv x("DISPLAY", ""), wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(dialog_setup(config).display);
  }
  ScopedEnv x("DISPLAY", ":99"), wayland("WAYLAND_DISPLAY", std::nullopt);
  const DialogSetup setup = dialog_setup(config);
  EXPECT_TRUE(setup.display);
  EXPECT_EQ(setup.program, "/bundle/Frameworks/selvik");
  // dialog_setup does not touch the limit; this is the struct's own default.
  EXPECT_EQ(setup.timeout_seconds, 300.0);
}

TEST(OpenUrl, XdgOpenWhenOnThePathElsePrinted) {
  TempDir bin;
  write_script(bin / "xdg-open", "printf '%s' \"$1\" > '" + (bin / "opened").string() + "'\n");
  {
    ScopedEnv path("PATH", bin.path().string());
    PrintedLines printed;
    open_url("https://example.org/download?os=linux&x=1", "linux");
    // open_url returns without waiting for xdg-open, so the test polls for its file, for at most
    // 100 times 50 ms, or 5 seconds.
    for (int i = 0; i < 100 && !stdfs::exists(bin / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The `&` in the address shows that it arrives whole, as one argument, not split by a shell.
    EXPECT_EQ(read_file(bin / "opened"), "https://example.org/download?os=linux&x=1");
    EXPECT_TRUE(printed.lines.empty());
  }
  TempDir empty;
  // PATH now holds just an empty directory, so an xdg-open installed on the host cannot be found
  // and opened.
  ScopedEnv path("PATH", empty.path().string());
  PrintedLines printed;
  open_url("https://example.org/download", "linux");
  EXPECT_EQ(printed.lines, std::vector<std::string>{"https://example.org/download"});
}

}  // namespace
}  // namespace velmar::applescript
