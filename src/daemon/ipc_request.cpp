/*
 * Turns one request line into a typed command or an error text. The line runs through the JSON
 * library's event parser into RequestReader, which resolves the tag to its index and collects the
 * other top-level values in an IpcPayload. Only when the whole line has been accepted does
 * read_command choose the payload reader for that index, because in the object form the values may
 * stand before the tag. Errors travel back as IpcParseError; those RequestReader raises name a
 * column, those found in the collected payload do not.
 */
#include "daemon/ipc_request.hpp"

#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ipv4_text.hpp"

namespace qv::daemon {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxDepth = 128;

IpcParseError parse_error(std::string description) { return IpcParseError{std::move(description)}; }

// What a value is, for "invalid type" descriptions.
std::string found(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    // dump() adds the quotes and escapes control characters, so the description stays on one line.
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string tag_list() { return fmt::format("`{}`", fmt::join(kIpcTags, "`, `")); }

// Feeds the reader one byte at a time and counts them, so an error found between two tokens knows its column.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser takes its iterators by value, so the count lives outside them; a counter inside a
  // copy would be lost to the caller. The counter must outlive every copy.
  CountingIterator(const char* at, std::size_t* consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    // Goes through the prefix form so that the byte is counted exactly once.
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  std::size_t* consumed_;
};

// Reads one request with the JSON reader's event interface: the tag is checked where it stands, "cmd" is
// counted (a map would keep only one of two), nesting is bounded before anything deep is built, and every
// error raised here knows its position. Values below the top level are collected as plain JSON.
class RequestReader {
 public:
  explicit RequestReader(const std::size_t* consumed) : consumed_(consumed) {}

  // Empty until the tag has been read. close() refuses an outer container that ends without one,
  // so it is set after every successful parse.
  std::optional<std::size_t> tag;
  IpcPayload payload;
  std::optional<IpcParseError> error;

  // An event handler returns false to stop the parser, and the handlers here set `error` before
  // they do.
  bool null() { return value(json(nullptr)); }
  bool boolean(bool v) { return value(json(v)); }
  bool number_integer(json::number_integer_t v) { return value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(json(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return value(json(v)); }
  bool string(std::string& v) { return at_tag() ? read_tag(v) : value(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(std::string& name) {
    // A key inside a nested container belongs to the innermost one, so a "cmd" down there is plain
    // data.
    if (!nested_.empty()) {
      nested_.back().key = std::move(name);
      return true;
    }
    // Only a repeated "cmd" is refused here. Other repeats are counted in value() and matter only
    // if the command reads that key: {"cmd":"PING","x":1,"x":2} is accepted.
    if (name == "cmd" && seen_cmd_) {
      return fail("duplicate field `cmd`");
    }
    seen_cmd_ = seen_cmd_ || name == "cmd";
    top_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& failure) {
    // The library's text reads "[json.exception...] parse error at line 1, column 3: <what>"; keep <what>.
    std::string_view text = failure.what();
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos) {
      text.remove_prefix(colon + 2);
    }
    // The qualified name is needed because inside this class parse_error means the member
    // function.
    error = qv::daemon::parse_error(fmt::format("{} at line 1 column {}", text, position));
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  struct Open {
    json value;
    std::string key;  // the pending key of an object
  };

  bool fail(std::string_view what) {
    // The column is the number of bytes the parser has taken so far. For {"cmd":"NOPE"} that is
    // 13, the closing quote of the tag.
    error = qv::daemon::parse_error(fmt::format("{} at line 1 column {}", what, *consumed_));
    return false;
  }

  // The value now being read stands where the tag belongs.
  bool at_tag() const {
    // In the object form the tag's place is the value of the top-level key "cmd", wherever that
    // key stands; in the array form it is the first element, so once the tag is set later strings
    // are payload.
    return nested_.empty() && ((top_ == Top::Object && top_key_ == "cmd") || (top_ == Top::Array && !tag));
  }

  bool open(json container) {
    // The first container is the request itself. It is never put on nested_; its contents go to
    // the tag and the payload.
    if (top_ == Top::None) {
      top_ = container.is_object() ? Top::Object : Top::Array;
      return true;
    }
    if (at_tag()) {
      return fail(fmt::format("invalid type: {}, expected the request tag, a string", found(container)));
    }
    // The new container comes on top of the outer one and those in nested_, hence the 2. With 126
    // nested it becomes level 128 and is accepted; with 127 it would be level 129 and is refused.
    if (nested_.size() + 2 > kMaxDepth) {
      return fail("recursion limit exceeded");
    }
    nested_.push_back({std::move(container), {}});
    return true;
  }

  bool close() {
    if (!nested_.empty()) {
      // The finished container must leave nested_ before value() runs, since value() attaches to
      // whatever is innermost: its parent, or the payload when nothing is left open.
      json done = std::move(nested_.back().value);
      nested_.pop_back();
      return value(std::move(done));
    }
    if (!tag) {
      // An array gets here without a tag only when it is empty, because any other first element
      // that is not a known tag has already failed.
      return fail(top_ == Top::Object ? "missing field `cmd`" : "invalid length 0, expected the request tag first");
    }
    return true;
  }

  bool value(json v) {
    // No container is open yet, so the whole request is a bare scalar such as `true`.
    if (top_ == Top::None) {
      return fail(fmt::format("invalid type: {}, expected a request object or array", found(v)));
    }
    if (!nested_.empty()) {
      Open& parent = nested_.back();
      if (parent.value.is_array()) {
        parent.value.push_back(std::move(v));
      } else {
        // In a nested object a repeated key silently keeps its last value; repeats are counted at
        // the top level only.
        parent.value[parent.key] = std::move(v);
      }
      return true;
    }
    if (at_tag()) {
      return fail(fmt::format("invalid type: {}, expected the request tag, a string", found(v)));
    }
    if (top_ == Top::Array) {
      payload.elements.push_back(std::move(v));
      return true;
    }
    // try_emplace leaves an existing count alone, so a repeat raises it to 2 while `members` keeps
    // just the newer value. payload_value() needs that count to tell a repeat from a single key.
    // `members` starts as null and turns into an object on the first assignment.
    auto count = payload.key_counts.try_emplace(top_key_, 0).first;
    ++count->second;
    payload.members[top_key_] = std::move(v);
    return true;
  }

  bool read_tag(std::string_view tag_text) {
    auto index = ipc_request_variant_from_str(tag_text);
    if (!index) {
      return fail(index.error().description);
    }
    tag = *index;
    // The outer container's kind is known by now, and no parse succeeds without passing here, so
    // the flag is right whenever the payload is read.
    payload.array_form = top_ == Top::Array;
    return true;
  }

  const std::size_t* consumed_;
  Top top_ = Top::None;
  std::string top_key_;
  bool seen_cmd_ = false;
  std::vector<Open> nested_;  // containers below the top level, innermost last
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The one value a payload variant reads: its key of the object form, or the one element after the tag.
Result<const json*, IpcParseError> payload_value(const IpcPayload& payload, const char* key) {
  if (payload.array_form) {
    // The reported length includes the tag: ["SET_DNS"] has no elements after it and is described
    // as length 1.
    if (payload.elements.size() != 1) {
      return err(parse_error(fmt::format("invalid length {}, expected an array of 2 elements: the tag and `{}`",
                                         payload.elements.size() + 1, key)));
    }
    return &payload.elements.front();
  }
  // Keys the command does not read are ignored in the object form, whereas a surplus array element
  // is an error. The pointer returned below refers into `payload` and is valid only as long as it
  // is.
  const auto count = payload.key_counts.find(key);
  if (count == payload.key_counts.end()) {
    return err(parse_error(fmt::format("missing field `{}`", key)));
  }
  if (count->second > 1) {
    return err(parse_error(fmt::format("duplicate field `{}`", key)));
  }
  return &payload.members.at(key);
}

Result<bool, IpcParseError> read_enabled(const IpcPayload& payload) {
  auto value = payload_value(payload, "enabled");
  if (!value) {
    return err(std::move(value).error());
  }
  // Nothing is converted: 1 and "true" are both refused.
  if (!(*value)->is_boolean()) {
    return err(parse_error(fmt::format("invalid type: {}, expected a boolean", found(**value))));
  }
  return (*value)->get<bool>();
}

// An array of the key's values, each read by `element`, in the request's order.
template <class T, class Element>
Result<std::vector<T>, IpcParseError> read_list(const IpcPayload& payload, const char* key, std::string_view items,
                                                Element element) {
  auto value = payload_value(payload, key);
  if (!value) {
    return err(std::move(value).error());
  }
  const json& list = **value;
  if (!list.is_array()) {
    return err(parse_error(fmt::format("invalid type: {}, expected an array of {}", found(list), items)));
  }
  std::vector<T> out;
  out.reserve(list.size());
  // The first bad element fails the whole list, so no command carries part of one. An empty array
  // is valid and gives an empty vector; duplicates are kept.
  for (const json& item : list) {
    Result<T, IpcParseError> read = element(item);
    if (!read) {
      return err(std::move(read).error());
    }
    out.push_back(*read);
  }
  return out;
}

template <class T>
Result<T, IpcParseError> read_unsigned(const json& item, std::string_view expected) {
  // The parser stores integers without a minus sign as unsigned and negative ones as signed. For a
  // 16-bit T, 65535 passes, 70000 and -1 are reported as an invalid value, and 80.0 as an invalid
  // type because it is a floating point number.
  if (item.is_number_unsigned() && item.get<json::number_unsigned_t>() <= std::numeric_limits<T>::max()) {
    return static_cast<T>(item.get<json::number_unsigned_t>());
  }
  // An integer of the wrong range is a bad value; anything else is the wrong type.
  return err(parse_error(
      fmt::format("invalid {}: {}, expected {}", item.is_number_integer() ? "value" : "type", found(item), expected)));
}

Result<asio::ip::address_v4, IpcParseError> read_ipv4(const json& item) {
  if (!item.is_string()) {
    return err(parse_error(fmt::format("invalid type: {}, expected an IPv4 address string", found(item))));
  }
  auto address = parse_ipv4_strict(item.get_ref<const std::string&>());
  if (!address) {
    return err(parse_error(fmt::format("invalid IPv4 address syntax: {}", item.dump())));
  }
  return *address;
}

// "ports" of SYNC_GAME_PORTS and SAMPLE_PORTS.
Result<std::vector<std::uint16_t>, IpcParseError> read_ports(const IpcPayload& payload) {
  return read_list<std::uint16_t>(payload, "ports", "unsigned 16-bit integers", [](const json& item) {
    return read_unsigned<std::uint16_t>(item, "an unsigned 16-bit integer");
  });
}

// Widens the result of one payload reader to the common command type; an error passes through
// unchanged.
template <class T>
Result<IpcCommand, IpcParseError> as_command(Result<T, IpcParseError> read) {
  if (!read) {
    return err(std::move(read).error());
  }
  return IpcCommand(std::move(*read));
}

// The cases are positions in kIpcTags, so that array, IpcCommand and this switch must change
// together. The default stands for index 7, the last one ipc_request_variant_from_str can return.
Result<IpcCommand, IpcParseError> read_command(std::size_t tag, const IpcPayload& payload) {
  switch (tag) {
    case 0:
    case 1:
      // PING and STATUS take no further array elements, though extra keys in their object form are
      // ignored.
      if (payload.array_form && !payload.elements.empty()) {
        return err(parse_error(
            fmt::format("invalid length {}, expected an array of 1 element: the tag", payload.elements.size() + 1)));
      }
      return tag == 0 ? IpcCommand(Ping{}) : IpcCommand(Status{});
    case 2: return as_command(deserialize_set_dns(payload));
    case 3: return as_command(deserialize_set_optimization(payload));
    case 4: return as_command(deserialize_sync_routes(payload));
    case 5: return as_command(deserialize_sync_game_ports(payload));
    case 6: return as_command(deserialize_sync_game_pids(payload));
    default: return as_command(deserialize_sample_ports(payload));
  }
}

}  // namespace

Result<std::size_t, IpcParseError> ipc_request_variant_from_str(std::string_view tag) {
  for (std::size_t index = 0; index < std::size(kIpcTags); ++index) {
    if (kIpcTags[index] == tag) {
      return index;
    }
  }
  return err(
      parse_error(fmt::format("unknown variant {}, expected one of {}", json(std::string(tag)).dump(), tag_list())));
}

Result<IpcRequest, IpcParseError> IpcRequest::deserialize(std::string_view line) {
  // The reader and both iterators keep the address of this counter, so it has to outlive them.
  std::size_t consumed = 0;
  RequestReader reader(&consumed);
  // With strict off the parser does not itself insist on the end of input, which leaves that check
  // and its wording to the loop below.
  const bool read =
      json::sax_parse(CountingIterator(line.data(), &consumed), CountingIterator(line.data() + line.size(), &consumed),
                      &reader, json::input_format_t::json, /*strict=*/false);
  if (!read) {
    return err(reader.error.value_or(parse_error("unreadable request")));
  }
  // The reader stops right after the closing bracket of the value; only whitespace may follow.
  for (std::size_t at = consumed; at < line.size(); ++at) {
    // For {"cmd":"PING"} x the object takes 14 bytes, the space is skipped and the x is reported
    // at column 16.
    if (!is_json_space(line[at])) {
      return err(parse_error(fmt::format("trailing characters at line 1 column {}", at + 1)));
    }
  }
  // The tag can be dereferenced unchecked because a successful parse has set it.
  auto command = read_command(*reader.tag, reader.payload);
  if (!command) {
    return err(std::move(command).error());
  }
  return IpcRequest{std::move(*command)};
}

Result<SetDns, IpcParseError> deserialize_set_dns(const IpcPayload& payload) {
  auto enabled = read_enabled(payload);
  if (!enabled) {
    return err(std::move(enabled).error());
  }
  return SetDns{*enabled};
}

Result<SetOptimization, IpcParseError> deserialize_set_optimization(const IpcPayload& payload) {
  auto enabled = read_enabled(payload);
  if (!enabled) {
    return err(std::move(enabled).error());
  }
  return SetOptimization{*enabled};
}

// The addresses keep the request's order, and an empty list is a valid request.
Result<SyncRoutes, IpcParseError> deserialize_sync_routes(const IpcPayload& payload) {
  auto ips = read_list<asio::ip::address_v4>(payload, "ips", "IPv4 address strings", read_ipv4);
  if (!ips) {
    return err(std::move(ips).error());
  }
  return SyncRoutes{std::move(*ips)};
}

Result<SyncGamePorts, IpcParseError> deserialize_sync_game_ports(const IpcPayload& payload) {
  auto ports = read_ports(payload);
  if (!ports) {
    return err(std::move(ports).error());
  }
  return SyncGamePorts{std::move(*ports)};
}

// Accepts 0 to 4294967295; whether a process with that id exists is not checked here.
Result<SyncGamePids, IpcParseError> deserialize_sync_game_pids(const IpcPayload& payload) {
  auto pids = read_list<std::uint32_t>(payload, "pids", "unsigned 32-bit integers", [](const json& item) {
    return read_unsigned<std::uint32_t>(item, "an unsigned 32-bit integer");
  });
  if (!pids) {
    return err(std::move(pids).error());
  }
  return SyncGamePids{std::move(*pids)};
}

// Shares read_ports with SYNC_GAME_PORTS, so the range check and error texts are the same and only
// the resulting type differs.
Result<SamplePorts, IpcParseError> deserialize_sample_ports(const IpcPayload& payload) {
  auto ports = read_ports(payload);
  if (!ports) {
    return err(std::move(ports).error());
  }
  return SamplePorts{std::move(*ports)};
}

}  // namespace qv::daemon
