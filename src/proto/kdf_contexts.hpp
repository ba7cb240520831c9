#pragma once

#include <string_view>

// Context strings of the BLAKE3 key derivation. Every relay must use the same three texts; changing one
// is a protocol change, so each ends in a version tag.
namespace qv::proto::kdf_contexts {

// Keys the handshake init's tag; only a holder of the relays' static secret can derive it.
inline constexpr std::string_view INIT_AUTH = "quorvantelis tunnel init-mac v1.0";
// Turns the two X25519 results of a handshake into the session key.
inline constexpr std::string_view SESSION = "quorvantelis tunnel session v1.0";
// Derives a per-destination secondary-session key from the session key and the secondary id.
inline constexpr std::string_view SECONDARY = "quorvantelis tunnel per-dest v1.0";

static_assert(INIT_AUTH.size() == 33 && SESSION.size() == 32 && SECONDARY.size() == 33);

}  // namespace qv::proto::kdf_contexts
