/*
 * Converts the choices record to and from JSON, and reports wrong types and repeated keys as an
 * error text instead of repairing them. parse_choices lets a parser callback look for repeated
 * keys, then fills a default record through read_field, by key name from an object or by position
 * from an array. The order of kKeys ties both forms together.
 */
#include "desktop/choices.hpp"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

namespace qv::desktop {
namespace {

using nlohmann::json;

// The position is the field index used by read_field, by the duplicate check and by the array
// form, so reordering the keys changes what a saved array means. Index 3 is the boolean.
constexpr std::array<std::string_view, 4> kKeys = {"accepted", "ignored", "disabled", "smart_bypass_enabled"};

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) {
      return i;
    }
  }
  return std::nullopt;
}

// One item that is not a string rejects the whole list.
Result<std::vector<std::string>, std::string> read_list(const json& value, std::string_view key) {
  if (!value.is_array()) {
    return err(std::string("invalid type for \"").append(key).append("\": expected a sequence of strings"));
  }
  std::vector<std::string> list;
  for (const auto& item : value) {
    if (!item.is_string()) {
      return err(std::string("invalid type in \"").append(key).append("\": expected a string"));
    }
    list.push_back(item.get<std::string>());
  }
  return list;
}

// Field `index` of the record from `value`.
Result<void, std::string> read_field(Choices& choices, std::size_t index, const json& value) {
  if (index == 3) {
    if (!value.is_boolean()) {
      return err(std::string("invalid type for \"smart_bypass_enabled\": expected a boolean"));
    }
    choices.smart_bypass_enabled = value.get<bool>();
    return {};
  }
  auto list = read_list(value, kKeys[index]);
  if (!list) {
    return err(std::move(list).error());
  }
  // Same order as the first three entries of kKeys; index is 0 to 2 here because 3 has returned
  // above.
  std::vector<std::string>* fields[] = {&choices.accepted, &choices.ignored, &choices.disabled};
  *fields[index] = std::move(*list);
  return {};
}

}  // namespace

Result<Choices, std::string> parse_choices(std::string_view text) {
  // nlohmann keeps the last of two equal keys without a word, so the parse callback watches the record's
  // own keys (depth 1 of the outer object) and a repeated one fails the read.
  std::optional<std::string> duplicate;
  std::array<bool, 4> seen{};
  bool outer_is_object = false;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) {
      outer_is_object = true;
    }
    if (outer_is_object && depth == 1 && event == json::parse_event_t::key) {
      if (const auto index = key_index(parsed.get_ref<const std::string&>())) {
        // In {"accepted":[],"accepted":[]} the first key sets seen[0] and the second one records
        // "accepted". Only the first repeated key is kept for the message.
        if (seen[*index] && !duplicate) {
          duplicate = std::string(kKeys[*index]);
        }
        seen[*index] = true;
      }
    }
    // True keeps every parsed value: the callback only watches.
    return true;
  };
  json document;
  try {
    document = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& failure) { return err(std::string(failure.what())); }
  // Tested after the parse, so a syntax error is reported ahead of a repeated key.
  if (duplicate) {
    return err("duplicate field \"" + *duplicate + "\"");
  }
  Choices choices;
  if (document.is_object()) {
    for (const auto& [key, value] : document.items()) {
      if (const auto index = key_index(key)) {
        if (auto read = read_field(choices, *index, value); !read) {
          return err(read.error());
        }
      }
    }
    return choices;
  }
  if (document.is_array()) {
    if (document.size() > kKeys.size()) {
      return err("invalid length " + std::to_string(document.size()) + ", expected at most 4 elements");
    }
    // A shorter array leaves the remaining fields at their defaults: two elements set accepted and
    // ignored only.
    for (std::size_t i = 0; i < document.size(); ++i) {
      if (auto read = read_field(choices, i, document[i]); !read) {
        return err(read.error());
      }
    }
    return choices;
  }
  return err(std::string("invalid type: expected the game choices record (an object)"));
}

std::string write_choices(const Choices& choices) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys.
  nlohmann::ordered_json out;
  out["accepted"] = choices.accepted;
  out["ignored"] = choices.ignored;
  out["disabled"] = choices.disabled;
  out["smart_bypass_enabled"] = choices.smart_bypass_enabled;
  // The replace handler turns invalid UTF-8 into the replacement character; the default one would
  // make dump throw.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv::desktop
