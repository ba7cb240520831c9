/*
 * Wipes a key's bytes on destruction and compares keys through the crypto helpers.
 */
#include "proto/secret_key.hpp"

#include "proto/crypto.hpp"

namespace qv::proto {

SecretKey::~SecretKey() { crypto::wipe(bytes_); }

bool operator==(const SecretKey& a, const SecretKey& b) noexcept { return crypto::keys_equal(a.bytes_, b.bytes_); }

}  // namespace qv::proto
