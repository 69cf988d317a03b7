/*
 * Checks hashing against published digests and against itself, file against memory, and checks
 * random UUIDs by their shape and by the absence of repeats.
 */
#include "platform/crypto.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tests/support/helpers.hpp"

namespace tarvek::platform {
namespace {

TEST(Crypto, Sha256OfKnownTextsAndOfAFileInPieces) {
  // FIPS 180-2 examples.
  EXPECT_EQ(hex_lower(sha256_bytes(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256_bytes(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  test::TempDir tmp;
  auto dir = tmp.path();
  // Larger than one read piece, so the pieces are joined right.
  std::string big(3 * (1 << 20) + 17, 'a');
  test::write_file(dir / "f", big);
  auto h = sha256_file(dir / "f");
  ASSERT_TRUE(h.has_value());
  // 3,145,745 bytes go through the file reader and through a single in-memory call; a lost or
  // doubled piece would make the digests differ.
  EXPECT_EQ(*h, sha256_bytes(big));
  auto missing = sha256_file(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none").string());
}

TEST(Crypto, RandomUuidsAreVersion4InLowercaseForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = random_uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (int k : {8, 13, 18, 23}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u[14], '4');
    // Position 19 opens the fourth group and carries the variant: its top two bits are 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tarvek::platform
