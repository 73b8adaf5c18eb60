// Digests and identifiers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmar::digest {

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed in pieces, for files read in chunks.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hexadecimal digest of everything fed; call once.
  std::string hex_digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A random version-4 UUID in lower case, 8-4-4-4-12.
std::string uuid4();

}  // namespace velmar::digest
