#pragma once

#include <asio/ip/tcp.hpp>

#include "platform/probe_programs.hpp"

namespace qv::platform {

// Makes the open socket leave by `source`'s interface whatever the routing table says for its
// destination; false when that cannot be done.
bool bind_to_source(asio::ip::tcp::socket& socket, const ProbeSource& source);

}  // namespace qv::platform
