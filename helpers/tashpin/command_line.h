// tashpin's own command line:
//   tashpin [--progress-env ENV_NAME] <title> <description> <command> [args...]
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace tashpin {

inline constexpr char USAGE_LINE[] =
    "Usage: tashpin [--progress-env ENV_NAME] <title> <description> <command> [args...]";

struct CommandLine {
  QString title;                           // the window title
  QString description;                     // the bold line
  QString command;                         // path of the program to run, as given
  QStringList arguments;                   // passed to the command unchanged
  std::optional<QString> progressEnvName;  // variable that receives the progress file's path
};

// `args` without the program's own path. None when the line is incomplete
// (the caller prints USAGE_LINE and exits 2).
std::optional<CommandLine> parseCommandLine(QStringList args);

}  // namespace tashpin
