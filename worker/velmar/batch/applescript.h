// The worker's own dialogs and web pages: a scripting dialog on macOS, the
// dialog program selvik on Linux, and a printed line where neither can be
// shown. Used before a batch (set-up questions, the start-up report), by the
// final approval of a manual review and by the release check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/config.h"

namespace velmar::applescript {

// An unanswered dialog answers with its default button after this long.
inline constexpr double DIALOG_TIMEOUT_SECONDS = 300.0;

// The value as a double-quoted string literal the scripting language reads as
// the same text: JSON string encoding with non-ASCII characters kept.
std::string literal(std::string_view value);

// `display dialog ... with title ... buttons {...} default button ...`.
std::string dialog_script(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons, const std::string& default_button);

// Where and how a dialog is shown.
struct DialogSetup {
  std::string platform_name;  // "darwin", "win32", "linux", ...
  std::string program;        // selvik, for Linux
  bool display = false;       // DISPLAY or WAYLAND_DISPLAY is set
  double timeout_seconds = DIALOG_TIMEOUT_SECONDS;
};
// This platform, the settings' selvik and this process's environment.
DialogSetup dialog_setup(const WorkerSettings& config = settings());

// Shows the dialog and returns the title of the button pressed. Never
// throws: a dialog that cannot be shown, or is left for the time limit,
// answers `default_button`; one dismissed (Escape, window closed, a failing
// script) answers the empty text. Where no dialog can be shown, prints
// "{title}: {message}" and answers `default_button`.
std::string show_dialog(const std::string& title, const std::string& message,
                        const std::vector<std::string>& buttons = {"OK"}, const std::string& default_button = "OK");
std::string show_dialog(const std::string& title, const std::string& message,
                        const std::vector<std::string>& buttons, const std::string& default_button,
                        const DialogSetup& setup);

// Opens a web address in the default browser: /usr/bin/open on macOS,
// xdg-open on Linux when it is on the search path (not waited for, status
// not judged); elsewhere the address is printed.
void open_url(const std::string& url, std::string_view platform_name = current_platform_name());

}  // namespace velmar::applescript
