/*
 * Gives tests a handle on each relay and on the pair, passing calls to the shared RelayPairCore.
 * Reads and fault changes take the core's lock on the calling thread, while anything that touches
 * a socket runs on the relay thread, and the caller waits for it. After the pair has stopped,
 * those socket calls do nothing, but records and counters can still be read.
 */
#include "relay/test_relay.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "proto/packet.hpp"
#include "relay/relay_core.hpp"

namespace qv::tools {
namespace {

// Checked on the caller's thread, so the exception reaches the test rather than the relay loop.
void require_loopback(const asio::ip::udp::endpoint& to) {
  if (!to.address().is_loopback()) {
    throw std::invalid_argument("test relays send to loopback endpoints only");
  }
}

// Re-seals a captured packet with the changes asked for; a datagram that does not open with any key of
// the pair is sent as it was.
std::vector<std::uint8_t> changed(RelayPairCore& core, std::size_t index, const SentPacket& packet,
                                  const Resend& change) {
  std::vector<std::uint8_t> datagram = packet.datagram;
  if (change.timestamp_shift_us || change.seq || change.session_id) {
    // A packet recorded at one relay may be sealed with the other's key, as happens with forwarded
    // and mirrored replies, so both are tried, this relay first.
    for (const std::size_t owner : {index, index ^ 1U}) {
      auto key = core.key_for(owner, packet.session_id);
      if (!key) {
        continue;
      }
      // Having a key is not proof enough: both relays can know the same session id under different
      // keys.
      auto opened = proto::open_packet(key->bytes(), datagram);
      if (!opened.has_value()) {
        continue;
      }
      const auto& header = opened->header;
      // A negative shift works through unsigned wrap-around: 1000 plus a shift of -1 gives 999.
      const std::uint64_t timestamp =
          header.timestamp + static_cast<std::uint64_t>(change.timestamp_shift_us.value_or(0));
      std::vector<std::uint8_t> sealed(proto::MAX_PACKET);
      // A changed session id is still sealed with the key of the original session.
      auto length = proto::seal_packet(
          key->bytes(), change.session_id.value_or(header.session_id), change.seq.value_or(header.seq), timestamp,
          header.flags, header.addr == proto::Ipv4Endpoint{} ? proto::Endpoint{} : proto::Endpoint{header.addr},
          opened->payload, sealed);
      sealed.resize(*length);
      datagram = std::move(sealed);
      break;
    }
  }
  // Damage is done after sealing, otherwise the new seal would cover it.
  if (change.wrong_tag && datagram.size() > proto::HEADER_SIZE) {
    datagram[proto::HEADER_SIZE] ^= 0x01;
  }
  // Can only shorten; a length at or above the current size leaves the datagram alone.
  if (change.truncate_to && *change.truncate_to < datagram.size()) {
    datagram.resize(*change.truncate_to);
  }
  return datagram;
}

}  // namespace

// Needs no lock: the address is set before the relay thread starts and not written again.
asio::ip::udp::endpoint TestRelay::endpoint() const { return core_->node(index_).local; }

// Replaces all faults at once. Counts behind the every-nth faults carry on: after 5 requests, a
// request setting of 3 loses the very next one.
void TestRelay::set_faults(const RelayFaults& faults) {
  core_->locked([&] { core_->node(index_).faults = faults; });
}

// The lambda writes failure on the relay thread, and the wait makes it readable here.
void TestRelay::set_down(bool down) {
  std::error_code failure;
  core_->run_on_relay_thread([&] { failure = core_->set_down(index_, down); });
  if (failure) {
    throw std::system_error(failure, "test relay cannot bind its port again");
  }
}

RelayFaults TestRelay::faults() const {
  return core_->locked([&] { return core_->node(index_).faults; });
}

// Returns a copy taken under the lock, so the relay can go on recording while the test looks
// through it.
std::vector<ReceivedPacket> TestRelay::received() const {
  return core_->locked([&] {
    const auto& records = core_->node(index_).received;
    return std::vector<ReceivedPacket>(records.begin(), records.end());
  });
}

std::vector<SentPacket> TestRelay::sent() const {
  return core_->locked([&] {
    const auto& records = core_->node(index_).sent;
    return std::vector<SentPacket>(records.begin(), records.end());
  });
}

RelayCounters TestRelay::counters() const {
  return core_->locked([&] { return core_->node(index_).counters; });
}

// Zeroing the counters also restarts the count for dropped replies and heartbeat replies, but not
// the one for dropped requests.
void TestRelay::clear_records() {
  core_->locked([&] {
    auto& node = core_->node(index_);
    node.received.clear();
    node.sent.clear();
    node.counters = RelayCounters{};
  });
}

std::optional<asio::ip::udp::endpoint> TestRelay::last_client() const {
  return core_->locked([&] { return core_->node(index_).last_client; });
}

// Goes straight to send_now, so delay, drop and silence faults do not apply and no new record is
// made.
void TestRelay::resend(const SentPacket& packet, const Resend& change) {
  require_loopback(packet.to);
  core_->run_on_relay_thread([&] { core_->send_now(index_, changed(*core_, index_, packet, change), packet.to); });
}

void TestRelay::send_raw(std::vector<std::uint8_t> datagram, const asio::ip::udp::endpoint& to) {
  require_loopback(to);
  core_->run_on_relay_thread([&] { core_->send_now(index_, datagram, to); });
}

TestRelayPair::TestRelayPair() : TestRelayPair(Options{}) {}

// Index 0 is the relay on port_a and index 1 the one on port_b. Throws when a port is taken.
TestRelayPair::TestRelayPair(const Options& options)
    : core_(std::make_unique<RelayPairCore>(options)), relay_a_(*core_, 0), relay_b_(*core_, 1) {}

TestRelayPair::~TestRelayPair() { core_->stop(); }

const proto::Key& TestRelayPair::public_key() const { return core_->public_key(); }

// Two lowercase digits per byte, zero-padded, so 0x0A becomes 0a.
std::string TestRelayPair::public_key_hex() const {
  std::string hex;
  for (const auto byte : public_key()) {
    hex += fmt::format("{:02x}", byte);
  }
  return hex;
}

void TestRelayPair::stop() { core_->stop(); }

bool TestRelayPair::stopped() const { return core_->stopped(); }

}  // namespace qv::tools
