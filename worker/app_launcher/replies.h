// How the worker's control options answer: one JSON document per line on
// standard output, error objects on standard error, and request bodies read
// from standard input within a fixed size.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "velmar/support/json.h"
#include "velmar/support/value.h"

namespace velmar {

inline constexpr size_t MAX_CONTROL_PAYLOAD_BYTES = 65'536;

// A request the worker refuses; what() is the text of its error object.
class RequestRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply and a line feed on `out`, flushed. 0, or 1 when it could not be written.
int write_reply(const Table& reply, const json::WriteOptions& form, std::ostream& out);
// {"error": text} in the plain form and a line feed on `err`.
void write_error(std::string_view text, std::ostream& err);

// Reads at most MAX_CONTROL_PAYLOAD_BYTES + 1 characters of UTF-8 and parses
// them as JSON. Throws RequestRejected with `too_large` when the body's
// encoding is longer than MAX_CONTROL_PAYLOAD_BYTES, with `not_utf8` for
// bytes that are not UTF-8, and with the parser's description for invalid JSON.
Value read_request_body(std::istream& in, std::string_view too_large, std::string_view not_utf8);

}  // namespace velmar
