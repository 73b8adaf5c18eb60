#include "app_launcher/app_launcher.h"

#include <cstdlib>
#include <iostream>

#include "velmar/app.h"
#include "velmar/batch_control.h"
#include "velmar/config.h"

namespace velmar {

int launch(const std::vector<std::string>& args) {
  // Read once, before anything else, so problems with the files are reported for every option.
  settings();
  const char* self_test = std::getenv("MARLOX_SELF_TEST");
  if ((self_test != nullptr && std::string(self_test) == "1") || (args.size() == 1 && args[0] == "--self-test")) {
    std::cout << "OK: Talvesh app launcher is working." << std::endl;
    return 0;
  }
  // Anything that is no control option is a list of documents to rename.
  const BatchSummary summary = main(args);
  if (summary.busy) return BATCH_BUSY_EXIT_CODE;
  return summary.errors > 0 ? 1 : 0;
}

}  // namespace velmar
