// Set-ups for tests of the worker library itself (so this part links velmar):
// settings that use the real Poppler programs, and rules that read document
// details from "key=value" lines, for fakes of the deterministic stage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmar/foundation/config.h"
#include "velmar/foundation/models.h"
#include "velmar/support/process.h"

namespace velmar::testing {

// The program's full path when it is on PATH; the bare name otherwise, so
// that starting it fails in the test that needs it.
std::string program_on_path(const std::string& name);

// Fresh settings with pdfinfo, pdftotext and pdftoppm from PATH.
WorkerSettings poppler_settings();
// The same with the given OCR helper and page-rendering resolution.
WorkerSettings ocr_settings(const std::string& pernel_path, int vision_dpi);

// Passes every run on to the real runner and notes it: the program's file
// name, and the name with the arguments before the last one.
class RecordingRunner : public process::Runner {
 public:
  process::RunResult run(const std::vector<std::string>& argv, const process::RunOptions& options) override;
  // Runs whose call (name and arguments but the last) equals or starts with the text.
  int count(const std::string& call) const;
  int count_starting(const std::string& start) const;

  std::vector<std::string> programs;
  std::vector<std::string> calls;
};

// Details from the text's "key=value" lines: a key that names a field sets
// the field's value (up to a "#" remark) and its evidence (the whole line).
// Other lines are passed over; a later line for a field wins.
DocumentDetails key_value_details(std::string_view text);

}  // namespace velmar::testing
