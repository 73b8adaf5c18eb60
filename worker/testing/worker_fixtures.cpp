#include "testing/worker_fixtures.h"

#include "velmar/foundation/fields.h"
#include "velmar/support/process.h"
#include "velmar/support/text.h"

namespace velmar::testing {

std::string program_on_path(const std::string& name) {
  auto found = process::find_on_path(name);
  return found ? *found : name;
}

WorkerSettings poppler_settings() {
  WorkerSettings settings;
  settings.PDFINFO_EXECUTABLE = program_on_path("pdfinfo");
  settings.PDFTOTEXT_EXECUTABLE = program_on_path("pdftotext");
  settings.PDFTOPPM_EXECUTABLE = program_on_path("pdftoppm");
  return settings;
}

DocumentDetails key_value_details(std::string_view text) {
  DocumentDetails details;
  for (const std::string& line : text::split_lines(text)) {
    const auto parts = text::split(line, "=", 1);
    if (parts.size() != 2) continue;
    if (std::string* value = field_value_ref(details, text::strip(parts[0]))) {
      *value = text::strip(text::split(parts[1], "#", 1)[0]);
      *field_evidence_ref(details, text::strip(parts[0])) = line;
    }
  }
  return details;
}

}  // namespace velmar::testing
