#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app_launcher/app_launcher.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return velmar::launch(args);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return 1;
  }
}
