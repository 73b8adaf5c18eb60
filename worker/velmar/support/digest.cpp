/*
 * Computes SHA-256 digests and random UUIDs through OpenSSL and writes their bytes as lower-case
 * hexadecimal text. A single buffer is hashed in one call, while data in pieces goes through a
 * context that lives from the constructor to the final digest. OpenSSL failures surface as
 * std::runtime_error.
 */
#include "velmar/support/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace velmar::digest {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& text, const unsigned char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // The high half of the byte goes first, so 0x4f becomes "4f".
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 0x0f]);
  }
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  std::string text;
  text.reserve(2 * length);
  append_hex(text, digest, length);
  return text;
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  // If this throws, ~Sha256 does not run, but state_ is already built and its own destructor frees
  // the context, null or not.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

// Defined here because deleting State needs its complete type.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // This finalises the context and nothing initialises it again, so no update may follow.
  if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) throw std::runtime_error("SHA-256 digest failed");
  std::string text;
  text.reserve(2 * length);
  append_hex(text, digest, length);
  return text;
}

std::string uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a UUID");
  // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Fixes only the top two bits, so 0xff becomes 0xbf and the fourth group starts with 8, 9, a or
  // b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string text;
  text.reserve(36);
  append_hex(text, bytes, 4);
  text.push_back('-');
  append_hex(text, bytes + 4, 2);
  text.push_back('-');
  append_hex(text, bytes + 6, 2);
  text.push_back('-');
  append_hex(text, bytes + 8, 2);
  text.push_back('-');
  append_hex(text, bytes + 10, 6);
  return text;
}

}  // namespace velmar::digest
