#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app_launcher/app_launcher.h"
#include "velmar/batch/batch_control.h"

int main(int argc, char** argv) {
  // First of all: a SIGTERM that arrives while settings are still being read
  // must become a stop request, not end the worker by the default action.
  velmar::install_batch_stop_handlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return velmar::launch(args);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
