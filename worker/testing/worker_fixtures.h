// Set-ups for tests of the worker library itself (so this part links velmar):
// settings that use the real Poppler programs, and rules that read document
// details from "key=value" lines, for fakes of the deterministic stage.
#pragma once

#include <string>
#include <string_view>

#include "velmar/foundation/config.h"
#include "velmar/foundation/models.h"

namespace velmar::testing {

// The program's full path when it is on PATH; the bare name otherwise, so
// that starting it fails in the test that needs it.
std::string program_on_path(const std::string& name);

// Fresh settings with pdfinfo, pdftotext and pdftoppm from PATH.
WorkerSettings poppler_settings();

// Details from the text's "key=value" lines: a key that names a field sets
// the field's value (up to a "#" remark) and its evidence (the whole line).
// Other lines are passed over; a later line for a field wins.
DocumentDetails key_value_details(std::string_view text);

}  // namespace velmar::testing
