// A relay's handshake response comes from the network: reading it must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/crypto.hpp"
#include "proto/handshake.hpp"

namespace {

// A fixed state, so every run of an input takes the same path.
qv::proto::HandshakeState make_state() {
  using namespace qv::proto;
  HandshakeState state;
  state.ephemeral_secret.mutable_bytes().fill(0x11);
  // es_shared as a relay with static secret {0x33, 0x44} would compute it.
  state.es_shared = *crypto::x25519(SecretKey(Key{0x33, 0x44}), crypto::x25519_base(state.ephemeral_secret));
  state.nonce.fill(0x5a);
  state.session_id = 0x01020304;
  return state;
}

const qv::proto::HandshakeState STATE = make_state();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qv::proto::handshake_finish(STATE, std::span<const std::uint8_t>(data, size));
  return 0;
}
