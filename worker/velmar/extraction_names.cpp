/*
 * Returns default-constructed details for each call; the text goes unread.
 */
#include "velmar/extraction_names.h"

namespace velmar {

DocumentDetails deterministic_document_details(std::string_view /*text*/) {
  return DocumentDetails{};
}

}  // namespace velmar
