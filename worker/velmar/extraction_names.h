// Rule-based document details: the subject, sender, type and date that the
// text rules find in a document's assembled text.
#pragma once

#include <string_view>

#include "velmar/models.h"

namespace velmar {

// The rule pass over a document text. Only subject, sender, type and date are
// filled; the other fields stay "unknown". Pure and stateless.
DocumentDetails deterministic_document_details(std::string_view text);

}  // namespace velmar
