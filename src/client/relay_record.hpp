#pragma once
// The relay record's text: ";"-separated items, of which the first "nodes=" item lists the relays'
// endpoints and the first "key=" item holds their public key as 64 hexadecimal digits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/secret_key.hpp"

namespace qv::client {

// The non-empty endpoint texts of the nodes item, in order; nothing when the record has no nodes item.
std::optional<std::vector<std::string>> relay_node_parts(std::string_view record);

// The key of the key item, decoded strictly; nothing for a missing item or a malformed key.
std::optional<proto::Key> relay_key_from_record(std::string_view record);

// 64 bytes taken two at a time, each pair two hexadecimal digits (either case) or '+' and one digit.
// Strict: any other pair, or another length, gives nothing. Lenient: another length gives nothing, any
// other pair (also one holding a byte outside ASCII) gives the byte 0.
enum class KeyPairs { Strict, Lenient };
std::optional<proto::Key> decode_key_pairs(std::string_view text, KeyPairs mode);

}  // namespace qv::client
