#pragma once
// The relay's side of the handshake, written from the key schedule, so the tests can answer real inits.

#include <gtest/gtest.h>

#include <optional>

#include "proto/crypto.hpp"
#include "proto/handshake.hpp"
#include "proto/kdf_contexts.hpp"
#include "proto/packet.hpp"
#include "proto/test_bytes.hpp"

namespace qv::proto::test {

// What a relay puts into its response; tests bend single fields.
struct ResponseShape {
  std::uint16_t flags = FLAG_HANDSHAKE_RESPONSE;
  std::optional<std::uint32_t> session_id;  // default: the init's
  std::optional<Nonce> nonce;               // default: the echoed one
  std::optional<Key> ephemeral_public;      // default: the relay's real ephemeral key
  std::size_t payload_len = HANDSHAKE_PAYLOAD_SIZE;
  std::size_t trailing = 0;  // extra bytes after the packet
};

class RelayResponder {
 public:
  RelayResponder() : static_pair_(generate_static_keypair()) {}

  const Key& public_key() const { return static_pair_.public_key; }

  // Verifies `init` as the relay would and answers it; `session_key` receives the relay's view of the key.
  Bytes respond(std::span<const std::uint8_t> init, SecretKey& session_key, const ResponseShape& shape = {}) {
    Key client_ephemeral{};
    std::copy_n(init.begin() + PACKET_OVERHEAD, client_ephemeral.size(), client_ephemeral.begin());
    Nonce nonce{};
    std::copy_n(init.begin() + PACKET_OVERHEAD + 32, nonce.size(), nonce.begin());
    const auto es = crypto::x25519(static_pair_.secret, client_ephemeral);
    EXPECT_TRUE(es.has_value());
    const SecretKey init_auth = crypto::derive_key(kdf_contexts::INIT_AUTH, {es->bytes()});
    const auto opened = open_packet(init_auth.bytes(), init);
    EXPECT_TRUE(opened.has_value()) << "the init does not verify with the init-auth key";

    const StaticKeypair ephemeral = generate_static_keypair();
    const Key relay_public = shape.ephemeral_public.value_or(ephemeral.public_key);
    // With a forced low-order key the relay side plays an attacker who assumes an all-zero second result.
    const SecretKey ee = shape.ephemeral_public ? SecretKey{} : *crypto::x25519(ephemeral.secret, client_ephemeral);
    session_key = crypto::derive_key(kdf_contexts::SESSION, {es->bytes(), ee.bytes()});

    Bytes payload(relay_public.begin(), relay_public.end());
    const Nonce echoed = shape.nonce.value_or(nonce);
    payload.insert(payload.end(), echoed.begin(), echoed.end());
    payload.resize(shape.payload_len);
    Bytes out(MAX_PACKET);
    const auto length =
        seal_packet(session_key.bytes(), shape.session_id.value_or(opened->header.session_id), 7, 1'700'000'000'000'000,
                    shape.flags, Ipv4Endpoint{{198, 51, 100, 1}, 9}, payload, out);
    out.resize(*length + shape.trailing);
    return out;
  }

 private:
  StaticKeypair static_pair_;
};

}  // namespace qv::proto::test
