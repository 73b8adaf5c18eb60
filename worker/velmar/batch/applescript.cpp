/*
 * Asks the person at the machine a question and returns the title of the button pressed, or opens
 * a web address for them. show_dialog picks a route by platform name: an osascript run on darwin,
 * the selvik program on linux, a printed line elsewhere. Both program routes start a child process
 * with a time limit and reduce its outcome to a button title, the default button, or empty text.
 * Nothing is kept between calls; what varies with the machine travels in DialogSetup.
 */
#include "velmar/batch/applescript.h"

#include <cstdlib>
#include <exception>

#include "velmar/support/json.h"
#include "velmar/support/process.h"
#include "velmar/support/report.h"
#include "velmar/support/text.h"

namespace velmar::applescript {

namespace {

constexpr std::string_view BUTTON_RETURNED = "button returned:";

// A variable set to empty text counts as unset.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::string printed_dialog(const std::string& title, const std::string& message, const std::string& answer) {
  report::line(title + ": " + message);
  return answer;
}

std::string osascript_dialog(const std::string& title, const std::string& message,
                             const std::vector<std::string>& buttons, const std::string& default_button,
                             double timeout_seconds) {
  process::RunOptions options;
  options.timeout_seconds = timeout_seconds;
  try {
    const process::RunResult result = process::run(
        {"/usr/bin/osascript", "-e", dialog_script(title, message, buttons, default_button)}, options);
    // Tested before output and status, so a dialog cut off by the limit is not taken for a
    // dismissed one.
    if (result.timed_out) return default_button;
    // Output of `button returned:Download` and a line break gives `Download`.
    if (text::starts_with(result.out, BUTTON_RETURNED)) {
      return text::strip(result.out.substr(BUTTON_RETURNED.size()));
    }
    // osascript exits non-zero when its script ends in an error, as display dialog does on a
    // cancel; that gives the empty answer.
    return result.exit_code == 0 ? default_button : std::string();
  } catch (const std::exception&) {
    return default_button;
  }
}

std::string selvik_dialog(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons, const std::string& default_button,
                          const DialogSetup& setup) {
  const std::optional<std::string> program = process::find_on_path(setup.program);
  // Must come before argv is built, which dereferences program.
  if (!setup.display || !program) return printed_dialog(title, message, default_button);
  // selvik takes its arguments by position, with the buttons last because their number varies. The
  // default is therefore sent twice: title, message, Download, Cancel, Download.
  std::vector<std::string> argv = {*program, title, message, default_button};
  argv.insert(argv.end(), buttons.begin(), buttons.end());
  process::RunOptions options;
  options.timeout_seconds = setup.timeout_seconds;
  try {
    const process::RunResult result = process::run(argv, options);
    if (result.timed_out) return default_button;
    // Status is judged before output here, so text printed by a failing run is not an answer. The
    // osascript route reads its prefix first.
    if (result.exit_code != 0) return std::string();
    const std::string pressed = text::strip(result.out);
    return pressed.empty() ? default_button : pressed;
  } catch (const std::exception&) {
    return default_button;
  }
}

}  // namespace

std::string literal(std::string_view value) { return json::quote(value, /*ensure_ascii=*/false); }

std::string dialog_script(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons, const std::string& default_button) {
  std::vector<std::string> quoted;
  for (const std::string& button : buttons) quoted.push_back(literal(button));
  // Each text passes through literal, so a quote or line break in it cannot end its string early
  // and be read as script.
  return "display dialog " + literal(message) + " with title " + literal(title) + " buttons {" +
         text::join(quoted, ", ") + "} default button " + literal(default_button);
}

DialogSetup dialog_setup(const WorkerSettings& config) {
  DialogSetup setup;
  setup.platform_name = std::string(current_platform_name());
  setup.program = config.SELVIK_EXECUTABLE;
  setup.display = env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
  return setup;
}

std::string show_dialog(const std::string& title, const std::string& message,
                        const std::vector<std::string>& buttons, const std::string& default_button) {
  return show_dialog(title, message, buttons, default_button, dialog_setup());
}

std::string show_dialog(const std::string& title, const std::string& message,
                        const std::vector<std::string>& buttons, const std::string& default_button,
                        const DialogSetup& setup) {
  if (setup.platform_name == "darwin") {
    return osascript_dialog(title, message, buttons, default_button, setup.timeout_seconds);
  }
  if (setup.platform_name == "linux") return selvik_dialog(title, message, buttons, default_button, setup);
  if (setup.platform_name == "win32") {
    // The message box is not part of this build: its fallback answers.
    const std::string first = buttons.empty() ? default_button : buttons.front();
    return printed_dialog(title, message, buttons.size() == 1 ? default_button : first);
  }
  return printed_dialog(title, message, default_button);
}

void open_url(const std::string& url, std::string_view platform_name) {
  std::vector<std::string> argv;
  if (platform_name == "darwin") {
    argv = {"/usr/bin/open", url};
  } else if (platform_name == "linux") {
    // When xdg-open is not found argv stays empty, which leads to the printed address just as on
    // other platforms.
    if (const std::optional<std::string> xdg_open = process::find_on_path("xdg-open")) argv = {*xdg_open, url};
  }
  if (argv.empty()) {
    report::line(url);
    return;
  }
  try {
    process::start_detached(argv);
  } catch (const std::exception&) {
    // The status is not judged; neither is a failure to start.
  }
}

}  // namespace velmar::applescript
