// Shows one worker dialog through the real dialog program and prints the
// answer between brackets; the X display test answers it with key presses:
//   applescript_probe SELVIK TITLE DEFAULT BUTTON...
#include <cstdio>
#include <string>
#include <vector>

#include "velmar/batch/applescript.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: applescript_probe SELVIK TITLE DEFAULT BUTTON...\n");
    return 2;
  }
  velmar::applescript::DialogSetup setup = velmar::applescript::dialog_setup(velmar::WorkerSettings{});
  setup.program = argv[1];
  const std::vector<std::string> buttons(argv + 4, argv + argc);
  const std::string answer = velmar::applescript::show_dialog(
      argv[2], "The local AI model needs to be downloaded once.\n\nIt is shown by the worker.", buttons, argv[3],
      setup);
  std::printf("[%s]\n", answer.c_str());
  return 0;
}
