/*
 * A known subject wins; the by-value parameter leaves the caller's record unchanged.
 */
#include "velmar/foundation/models.h"

namespace velmar {

DocumentDetails details_with_patient_name(DocumentDetails details, const std::string& patient_name) {
  if (details.subject == UNKNOWN) details.subject = patient_name;
  return details;
}

}  // namespace velmar
