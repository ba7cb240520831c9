/*
 * Builds a text table of the system's UDP or TCP sockets from /proc, in the column layout of the
 * Windows netstat. The kernel's socket tables give addresses, state and an inode for each socket;
 * a walk over the descriptors of the running processes maps inodes to pids. Each row joins the two
 * through the inode. The tables are read before the walk, so a socket closed in between may show
 * pid 0.
 */
#include "platform/netstat_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "common/text_lines.hpp"

namespace qv::platform {
namespace {

// The whole text must be hexadecimal digits that fit 32 bits; empty text, a trailing character or
// an overflow gives none.
std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The kernel prints each 32-bit word of an address as it lies in memory, read as a little-endian number.
void put_word(std::uint32_t word, unsigned char* out) {
  // The lowest byte goes first: 0100007F yields 7F, 00, 00, 01, which is 127.0.0.1.
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<unsigned char>(word >> (8 * i));
  }
}

struct Endpoint {
  std::string address;  // "a.b.c.d" or "[v6]"
  std::uint16_t port = 0;
  bool unspecified = false;
};

std::optional<Endpoint> read_endpoint(std::string_view field) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const auto hex_address = field.substr(0, colon);
  const auto port = hex32(field.substr(colon + 1));
  // hex32 accepts up to 32 bits, so the range is checked before the value is narrowed to a port.
  if (!port || *port > 0xFFFF) {
    return std::nullopt;
  }
  Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(*port);
  if (hex_address.size() == 8) {
    const auto word = hex32(hex_address);
    if (!word) {
      return std::nullopt;
    }
    asio::ip::address_v4::bytes_type bytes{};
    put_word(*word, bytes.data());
    const asio::ip::address_v4 address(bytes);
    endpoint.address = address.to_string();
    endpoint.unspecified = address.is_unspecified();
  } else if (hex_address.size() == 32) {
    asio::ip::address_v6::bytes_type bytes{};
    // An IPv6 address is four words of 8 digits. The words keep their order; only the bytes within
    // each are turned round by put_word.
    for (int i = 0; i < 4; ++i) {
      const auto word = hex32(hex_address.substr(static_cast<std::size_t>(i) * 8, 8));
      if (!word) {
        return std::nullopt;
      }
      put_word(*word, bytes.data() + i * 4);
    }
    const asio::ip::address_v6 address(bytes);
    // The brackets keep the address apart from the port that append_rows adds after another colon.
    endpoint.address = "[" + address.to_string() + "]";
    endpoint.unspecified = address.is_unspecified();
  } else {
    return std::nullopt;
  }
  return endpoint;
}

// The kernel's state number is the index into the array: "0A" is 10, so LISTENING. Unreadable text
// and numbers from 12 up fall back to UNKNOWN.
std::string_view tcp_state(std::string_view hex) {
  static constexpr std::array<std::string_view, 12> kStates = {"UNKNOWN",    "ESTABLISHED", "SYN_SENT",  "SYN_RECEIVED",
                                                               "FIN_WAIT_1", "FIN_WAIT_2",  "TIME_WAIT", "CLOSED",
                                                               "CLOSE_WAIT", "LAST_ACK",    "LISTENING", "CLOSING"};
  const auto state = hex32(hex);
  return state && *state < kStates.size() ? kStates[*state] : kStates[0];
}

// Socket inode -> pid of the first process (in /proc order) holding it.
std::unordered_map<std::uint64_t, std::uint32_t> socket_owners() {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    return owners;
  }
  while (const dirent* entry = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const std::string_view name(entry->d_name);
    // Only names made up wholly of digits are processes; this also passes over "self", "." and
    // "..".
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) {
      continue;
    }
    const std::string fd_path = fmt::format("/proc/{}/fd", name);
    DIR* fds = ::opendir(fd_path.c_str());
    if (!fds) {
      continue;  // another user's process, or gone
    }
    while (const dirent* fd = ::readdir(fds)) {
      std::array<char, 64> target;
      const ssize_t length = ::readlinkat(::dirfd(fds), fd->d_name, target.data(), target.size());
      // readlinkat adds no terminating NUL, so the view takes its length from the result. A failed
      // read gives an empty view, which the next test rejects.
      const std::string_view link(target.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
      if (!link.starts_with("socket:[") || !link.ends_with(']')) {
        continue;
      }
      // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
      // characters, so 5 remain.
      const auto digits = link.substr(8, link.size() - 9);
      std::uint64_t inode = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ptr == digits.data() + digits.size()) {
        // emplace leaves an existing entry alone, so a socket shared by several processes keeps
        // the first pid found.
        owners.emplace(inode, pid);
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owners;
}

// Reads until the stream ends instead of asking for a size first, because files under /proc report
// a size of 0.
std::optional<std::string> read_text(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void append_rows(std::string& out, std::string_view table, NetstatProtocol protocol,
                 const std::unordered_map<std::uint64_t, std::uint32_t>& owners) {
  for_each_line(table, [&](std::string_view line) {
    const auto fields = split_whitespace(line);
    // Field 9 is the inode, so a shorter line cannot be used; "sl" marks the heading.
    if (fields.size() < 10 || fields[0] == "sl") {
      return;
    }
    const auto local = read_endpoint(fields[1]);
    const auto remote = read_endpoint(fields[2]);
    std::uint64_t inode = 0;
    if (!local || !remote ||
        std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ptr !=
            fields[9].data() + fields[9].size()) {
      return;
    }
    const auto owner = owners.find(inode);
    // Pid 0 stands for an owner that was not found, such as a process whose descriptors this user
    // may not list.
    const std::uint32_t pid = owner == owners.end() ? 0 : owner->second;
    const std::string local_text = fmt::format("{}:{}", local->address, local->port);
    if (protocol == NetstatProtocol::Udp) {
      const std::string remote_text =
          remote->unspecified && remote->port == 0 ? "*:*" : fmt::format("{}:{}", remote->address, remote->port);
      out += fmt::format("  UDP    {:<22} {:<22} {:<15} {}\n", local_text, remote_text, "", pid);
    } else {
      out += fmt::format("  TCP    {:<22} {:<22} {:<15} {}\n", local_text,
                         fmt::format("{}:{}", remote->address, remote->port), tcp_state(fields[3]), pid);
    }
  });
}

}  // namespace

std::optional<std::string> netstat_table(NetstatProtocol protocol, const ProcessRunner&) {
  const std::array<const char*, 2> udp_files = {"/proc/net/udp", "/proc/net/udp6"};
  const std::array<const char*, 1> tcp_files = {"/proc/net/tcp"};
  const auto files = protocol == NetstatProtocol::Udp ? std::span<const char* const>(udp_files)
                                                      : std::span<const char* const>(tcp_files);
  std::optional<std::string> tables[2];
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    tables[i] = read_text(files[i]);
    any = any || tables[i].has_value();
  }
  // One readable table is enough, so a system without IPv6 still gets its UDP rows. None means
  // that no table could be read, which differs from a table with only its heading.
  if (!any) {
    return std::nullopt;
  }
  const auto owners = socket_owners();
  std::string out =
      "\nActive Connections\n\n  Proto  Local Address          Foreign Address        State           PID\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (tables[i]) {
      append_rows(out, *tables[i], protocol, owners);
    }
  }
  return out;
}

}  // namespace qv::platform
