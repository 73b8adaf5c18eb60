#include "app_launcher/replies.h"

#include <string>

#include "velmar/support/text.h"

namespace velmar {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length a lead byte announces; 1 for bytes that start no sequence.
size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Reading stopped at the character limit may have cut the last character's
// continuation bytes off; only what was read whole is judged.
std::string_view without_cut_tail(std::string_view bytes) {
  size_t lead = bytes.size();
  while (lead > 0 && is_continuation(static_cast<unsigned char>(bytes[lead - 1]))) --lead;
  if (lead == 0) return bytes;
  --lead;
  const size_t announced = sequence_length(static_cast<unsigned char>(bytes[lead]));
  return bytes.size() - lead < announced ? bytes.substr(0, lead) : bytes;
}

}  // namespace

int write_reply(const Table& reply, const json::WriteOptions& form, std::ostream& out) {
  out << json::dump(reply, form) << '\n' << std::flush;
  return out ? 0 : 1;
}

void write_error(std::string_view text, std::ostream& err) {
  err << json::dump(Table{{"error", text}}, json::PLAIN_ESCAPED) << '\n' << std::flush;
}

Value read_request_body(std::istream& in, std::string_view too_large, std::string_view not_utf8) {
  constexpr size_t CHARACTER_LIMIT = MAX_CONTROL_PAYLOAD_BYTES + 1;
  std::string bytes;
  size_t characters = 0;
  std::string chunk;
  // Each character is at least one byte, so asking for as many bytes as
  // characters are still wanted never reads past the limit.
  while (characters < CHARACTER_LIMIT && in) {
    chunk.resize(CHARACTER_LIMIT - characters);
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < got; ++i) {
      if (!is_continuation(static_cast<unsigned char>(chunk[i]))) ++characters;
    }
    bytes.append(chunk, 0, got);
    if (got == 0) break;
  }
  const std::string_view judged = characters >= CHARACTER_LIMIT ? without_cut_tail(bytes) : std::string_view(bytes);
  if (!text::is_valid_utf8(judged)) throw RequestRejected(std::string(not_utf8));
  if (bytes.size() > MAX_CONTROL_PAYLOAD_BYTES) throw RequestRejected(std::string(too_large));
  try {
    return json::parse(bytes);
  } catch (const json::ParseError& error) {
    throw RequestRejected(error.what());
  }
}

}  // namespace velmar
