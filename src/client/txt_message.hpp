#pragma once
// The DNS messages of the TXT query: the query itself, the test that a datagram answers it, and the
// reading of the first TXT character-string out of an answer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::client {

// A recursion-desired query for the TXT record of `name`: every "."-separated label 1 to 63 bytes, the
// whole name at most 253 bytes; nothing otherwise.
std::optional<std::vector<std::uint8_t>> build_txt_query(std::string_view name, std::uint16_t id);

// Whether `datagram` is a response to `query`: the same identifier, QR set, opcode 0, one question and
// the query's question (names compared without regard to ASCII letter case).
bool answers_query(std::span<const std::uint8_t> datagram, std::span<const std::uint8_t> query);

// The response code (low four bits of byte 3) of a datagram that answers_query accepted.
std::uint8_t response_code(std::span<const std::uint8_t> answer);

// The first character-string of the first TXT record whose string lies inside its own record, as UTF-8
// with invalid sequences replaced; or why there is none: "Response too short", "No TXT answer returned",
// "TXT data not found in response".
Result<std::string, std::string> read_txt_answer(std::span<const std::uint8_t> answer);

}  // namespace qv::client
