#include "command_line.h"

namespace tashpin {

std::optional<CommandLine> parseCommandLine(QStringList args) {
  std::optional<QString> progressEnvName;
  // The option counts only as the very first argument; anywhere else it
  // belongs to the command.
  if (!args.isEmpty() && args.first() == QLatin1String("--progress-env")) {
    if (args.size() < 2) return std::nullopt;
    progressEnvName = args.at(1);
    args.remove(0, 2);
  }
  if (args.size() < 3) return std::nullopt;
  CommandLine line;
  line.title = args.at(0);
  line.description = args.at(1);
  line.command = args.at(2);
  line.arguments = args.mid(3);
  line.progressEnvName = progressEnvName;
  return line;
}

}  // namespace tashpin
