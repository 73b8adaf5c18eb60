// Digests and identifiers.
#pragma once

#include <string>
#include <string_view>

namespace velmar::digest {

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

// A random version-4 UUID in lower case, 8-4-4-4-12.
std::string uuid4();

}  // namespace velmar::digest
