/*
 * Holds the crypto functions to values from outside: BLAKE3 outputs made by b3sum and X25519
 * results from RFC 7748. The other tests check behaviour that such vectors do not show: low-order
 * peer keys are refused, a SecretKey is wiped when destroyed and compares by value, and random
 * bytes fill their buffer. Keys and expected results are mostly written as hex and turned into
 * bytes by the shared test helpers.
 */
#include "proto/crypto.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string_view>

#include "proto/test_bytes.hpp"

namespace qv::proto {
namespace {

using test::array_from_hex;
using test::Bytes;
using test::from_hex;
using test::pattern;

// In the mode "keyed" the hash uses fixture_key and context plays no part; otherwise a key is
// derived under context. The input is not stored, only its length, from which pattern rebuilds it.
struct Blake3Vector {
  std::string_view mode;
  std::string_view context;
  std::size_t length;
  std::string_view hex;
};

// Made by Debian's b3sum (tests/fixtures/blake3/make_vectors.sh), so no code of ours vouches for them.
constexpr Blake3Vector BLAKE3_VECTORS[] = {
#include "fixtures/blake3/blake3_vectors.inc"
};

// Exactly 32 characters, one for each byte of Key. A longer text would make fixture_key write past
// the end of the array.
constexpr std::string_view FIXTURE_KEY = "whats the Elvish word for friend";

Key fixture_key() {
  Key key{};
  std::copy(FIXTURE_KEY.begin(), FIXTURE_KEY.end(), key.begin());
  return key;
}

TEST(Blake3, MatchesB3sumAcrossBlockAndChunkEdges) {
  // Guards against an include file that was cut short: fewer than 76 cases fail the test instead
  // of passing unnoticed.
  ASSERT_GE(std::size(BLAKE3_VECTORS), 19u * 4u);
  for (const Blake3Vector& vector : BLAKE3_VECTORS) {
    SCOPED_TRACE(testing::Message() << vector.mode << " " << vector.context << " length " << vector.length);
    const Bytes input = pattern(vector.length);
    const Bytes expected = from_hex(vector.hex);
    // The size of the output buffer chooses how much keyed_hash writes: 32 bytes here, 16 for the
    // tag below.
    Bytes whole(32);
    if (vector.mode == "keyed") {
      crypto::keyed_hash(fixture_key(), {input}, whole);
    } else {
      const SecretKey derived = crypto::derive_key(vector.context, {input});
      whole.assign(derived.bytes().begin(), derived.bytes().end());
    }
    EXPECT_EQ(whole, expected);

    // Feeding the input in two parts, split anywhere, gives the same result; a 16-byte output is the prefix.
    const std::size_t split = vector.length / 3;
    // The split is at a third: a length of 64 gives parts of 21 and 43 bytes, and a length below 3
    // gives an empty first part.
    const std::span<const std::uint8_t> all(input);
    if (vector.mode == "keyed") {
      Bytes tag(16);
      crypto::keyed_hash(fixture_key(), {all.first(split), all.subspan(split)}, tag);
      EXPECT_EQ(tag, Bytes(expected.begin(), expected.begin() + 16));
    } else {
      const SecretKey derived = crypto::derive_key(vector.context, {all.first(split), all.subspan(split)});
      EXPECT_EQ(Bytes(derived.bytes().begin(), derived.bytes().end()), expected);
    }
  }
}

struct X25519Vector {
  std::string_view scalar;
  std::string_view u;
  std::string_view out;
};

TEST(X25519, MatchesRfc7748Vectors) {
  const X25519Vector vectors[] = {
      // Section 5.2
      {"a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's secret with Bob's public key, and Bob's with Alice's
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const X25519Vector& vector : vectors) {
    const SecretKey scalar(array_from_hex<32>(vector.scalar));
    const auto shared = crypto::x25519(scalar, array_from_hex<32>(vector.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(shared->bytes(), array_from_hex<32>(vector.out)) << vector.scalar;
  }
}

// The public key expected for Alice is the u of Bob's row in the vectors above, and the other way
// round, so the two tests together cover a whole key exchange.
TEST(X25519, BasePointGivesRfc7748PublicKeys) {
  const SecretKey alice(array_from_hex<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const SecretKey bob(array_from_hex<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(crypto::x25519_base(alice),
            array_from_hex<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(crypto::x25519_base(bob),
            array_from_hex<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(X25519, IteratedVectorOfRfc7748) {
  // k = u = 9, then k, u := X25519(k, u), k, a thousand times.
  Key k{9};
  // Only the first byte is 9 and the rest are zero, which is the number 9 in X25519's
  // little-endian form.
  Key u{9};
  for (int i = 1; i <= 1000; ++i) {
    const auto next = crypto::x25519(SecretKey(k), u);
    ASSERT_TRUE(next.has_value());
    // The order matters: u has to take the old k before the result replaces it. After the first
    // round u is 9 and k is the value checked below.
    u = k;
    k = next->bytes();
    if (i == 1) {
      EXPECT_EQ(k, array_from_hex<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, array_from_hex<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, RefusesZeroAndLowOrderPeerKeys) {
  const SecretKey secret(array_from_hex<32>("a54f4c828768a77796d343651b334a1868cc800ff7302462a754596d7106aaec"));
  // The order of each of these points divides 8, and X25519 makes every scalar a multiple of 8.
  // The shared secret would be all zeros whatever the private key, so a peer could force a known
  // result.
  const Key low_order[] = {
      Key{},                                                                                   // 0
      Key{1},                                                                                  // 1
      array_from_hex<32>("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),  // order 8
      array_from_hex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p - 1
  };
  for (const Key& peer : low_order) {
    EXPECT_FALSE(crypto::x25519(secret, peer).has_value());
  }
}

TEST(SecretKey, IsWipedWhenReleased) {
  // The key is built in memory that belongs to the test, so its bytes can still be read after the
  // destructor has run. Placement new needs the alignment.
  alignas(SecretKey) unsigned char storage[sizeof(SecretKey)];
  Key bytes{};
  // No byte starts as zero, so one that was not wiped cannot pass.
  bytes.fill(0xA5);
  auto* key = new (storage) SecretKey(bytes);
  ASSERT_EQ(key->bytes(), bytes);
  key->~SecretKey();
  for (const unsigned char byte : storage) {
    EXPECT_EQ(byte, 0);
  }
}

TEST(SecretKey, ComparesByValue) {
  Key a{};
  // The two keys differ only in their last byte, so a comparison that stopped early would call
  // them equal.
  a[31] = 1;
  EXPECT_EQ(SecretKey(a), SecretKey(a));
  EXPECT_FALSE(SecretKey(a) == SecretKey(Key{}));
}

TEST(RandomBytes, FillsTheBuffer) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  crypto::random_bytes(first, crypto::RANDOM_FAILED_NONCE);
  crypto::random_bytes(second, crypto::RANDOM_FAILED_NONCE);
  // Two random buffers of 64 bytes match by chance once in 2 to the power of 512, so equal ones
  // mean that they were not filled.
  EXPECT_NE(first, second);
  EXPECT_NE(first, (std::array<std::uint8_t, 64>{}));
}

}  // namespace
}  // namespace qv::proto
