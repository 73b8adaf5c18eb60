/*
 * Checks the digests against fixed expected values, both in one call and in pieces, and the shape
 * and uniqueness of generated UUIDs.
 */
#include "velmar/support/digest.h"

#include <gtest/gtest.h>

#include <set>

#include "velmar/support/regex.h"

namespace velmar::digest {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    // A std::string, not a C string, so that an input can hold a NUL byte.
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.substr(0, 10);
  // Fed in uneven pieces, the same digests.
  for (const Case& c : cases) {
    Sha256 hasher;
    // The million-byte input takes 244 updates, the last of 3,943 bytes; the empty input takes
    // none, which checks a digest with no update at all.
    for (size_t at = 0; at < c.input.size(); at += 4099) hasher.update(std::string_view(c.input).substr(at, 4099));
    EXPECT_EQ(hasher.hex_digest(), c.hex) << c.input.substr(0, 10);
  }
}

TEST(Uuid4, FormVersionAndVariant) {
  re::Regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = uuid4();
    EXPECT_TRUE(form.full_matches(id)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means no UUID came up twice.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velmar::digest
