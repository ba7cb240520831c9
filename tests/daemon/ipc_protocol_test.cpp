#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/ipc_request.hpp"
#include "daemon/ipc_response.hpp"

namespace qv::daemon {
namespace {

asio::ip::address_v4 v4(const char* text) { return asio::ip::make_address_v4(text); }

// Opening and closing brackets balance, so nested(2) is "[[]]" and only the depth varies.
std::string nested(std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

// A request is either an object, with `cmd` at any position, or an array holding the tag and then
// its value. Unknown keys are skipped, yet still have to be valid JSON, while a repeated `cmd` or
// value key is an error. Lists keep their order and duplicates. Array forms must have the exact
// length, and a bare string is refused even when it spells a tag.
TEST(IpcRequestDeserialize, ReadsRequestsOrNamesTheFault) {
  // Several rows sit on a boundary. An object around 127 arrays is 128 levels and passes; one
  // array more fails. Ports end at 65535 and pids at 4294967295, and 1.0 is refused although it is
  // a whole number. Columns count from 1: {"cmd":"PING"} is 14 characters, so a second object
  // right behind it is reported at column 15, and " x" at column 16 because the space is skipped.
  const struct {
    std::string line;
    std::optional<IpcCommand> command;  // nothing: an error whose description holds `fault`
    std::string fault;
  } cases[] = {
      {R"({"cmd":"PING"})", Ping{}, ""},
      {R"({"x":{"y":[1,{"z":null}]},"cmd":"PING","cmd2":1})", Ping{}, ""},
      {R"( { "cmd" : "STATUS" } )", Status{}, ""},
      {"\t{\"cmd\":\"STATUS\"}\r\n", Status{}, ""},
      {R"({"enabled":true,"cmd":"SET_DNS"})", SetDns{true}, ""},
      {R"(["SET_DNS",true])", SetDns{true}, ""},
      {R"({"cmd":"SET_OPTIMIZATION","enabled":false,"extra":"x"})", SetOptimization{false}, ""},
      {R"({"cmd":"SYNC_ROUTES","ips":["203.0.113.9","198.51.100.1","203.0.113.9"]})",
       SyncRoutes{{v4("203.0.113.9"), v4("198.51.100.1"), v4("203.0.113.9")}}, ""},
      {R"({"cmd":"SYNC_ROUTES","ips":[]})", SyncRoutes{}, ""},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":[3074,0,65535]})", SyncGamePorts{{3074, 0, 65535}}, ""},
      {R"({"cmd":"SYNC_GAME_PIDS","pids":[4294967295,1]})", SyncGamePids{{4294967295u, 1}}, ""},
      {R"(["SAMPLE_PORTS",[27015]])", SamplePorts{{27015}}, ""},
      {R"({"cmd":"PING","x":)" + nested(127) + "}", Ping{}, ""},  // 128 levels with the object

      {"", std::nullopt, "at line 1 column"},
      {"   ", std::nullopt, "at line 1 column"},
      {R"({"cmd":"PING","x":)" + nested(128) + "}", std::nullopt, "recursion limit exceeded"},
      {R"({"cmd":"ping"})", std::nullopt,
       "unknown variant \"ping\", expected one of `PING`, `STATUS`, `SET_DNS`, `SET_OPTIMIZATION`, `SYNC_ROUTES`, "
       "`SYNC_GAME_PORTS`, `SYNC_GAME_PIDS`, `SAMPLE_PORTS` at line 1 column 13"},
      {R"({"enabled":true})", std::nullopt, "missing field `cmd` at line 1 column 16"},
      {R"({"cmd":"PING","cmd":"PING"})", std::nullopt, "duplicate field `cmd`"},
      {R"({"cmd":5})", std::nullopt, "invalid type: integer `5`, expected the request tag"},
      {R"({"cmd":["PING"]})", std::nullopt, "invalid type: sequence, expected the request tag"},
      {R"({"cmd":"SET_DNS"})", std::nullopt, "missing field `enabled`"},
      {R"({"cmd":"SET_DNS","enabled":true,"enabled":false})", std::nullopt, "duplicate field `enabled`"},
      {R"({"cmd":"SET_DNS","enabled":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"cmd":"SET_DNS","enabled":1})", std::nullopt, "expected a boolean"},
      {R"(["SET_DNS"])", std::nullopt, "invalid length 1, expected an array of 2 elements"},
      {R"(["SET_DNS",true,false])", std::nullopt, "invalid length 3"},
      {R"(["PING",1])", std::nullopt, "invalid length 2, expected an array of 1 element"},
      {R"([])", std::nullopt, "invalid length 0"},
      {R"("PING")", std::nullopt, "invalid type: string \"PING\", expected a request object or array"},
      {"42", std::nullopt, "expected a request object or array"},
      {"null", std::nullopt, "expected a request object or array"},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":[65536]})", std::nullopt,
       "invalid value: integer `65536`, expected an unsigned 16-bit integer"},
      {R"({"cmd":"SAMPLE_PORTS","ports":[-1]})", std::nullopt, "invalid value: integer `-1`"},
      {R"({"cmd":"SAMPLE_PORTS","ports":[1.0]})", std::nullopt, "invalid type: floating point"},
      {R"({"cmd":"SYNC_GAME_PORTS","ports":3074})", std::nullopt, "expected an array of unsigned 16-bit integers"},
      {R"({"cmd":"SYNC_GAME_PIDS","pids":[4294967296]})", std::nullopt, "expected an unsigned 32-bit integer"},
      {R"({"cmd":"SYNC_ROUTES","ips":["1.2.3.256"]})", std::nullopt, "invalid IPv4 address syntax: \"1.2.3.256\""},
      {R"({"cmd":"SYNC_ROUTES","ips":["1.2.3"]})", std::nullopt, "invalid IPv4 address syntax"},
      {R"({"cmd":"SYNC_ROUTES","ips":["01.2.3.4"]})", std::nullopt, "invalid IPv4 address syntax"},
      {R"({"cmd":"SYNC_ROUTES","ips":[" 1.2.3.4"]})", std::nullopt, "invalid IPv4 address syntax"},
      {R"({"cmd":"SYNC_ROUTES","ips":[16909060]})", std::nullopt, "expected an IPv4 address string"},
      {R"({"cmd":"PING"}{"cmd":"PING"})", std::nullopt, "trailing characters at line 1 column 15"},
      {R"({"cmd":"PING"} x)", std::nullopt, "trailing characters at line 1 column 16"},
      {R"({"cmd":"PING")", std::nullopt, "at line 1 column"},
      {R"({"cmd":"PING","s":"\ud800"})", std::nullopt, "surrogate"},
      {R"({"cmd":"PING","s":"\ud800"})", std::nullopt, "at line 1 column"},
  };
  for (const auto& c : cases) {
    auto read = IpcRequest::deserialize(c.line);
    if (c.command) {
      // The streamed text is evaluated only when the assertion fails, so error() is not touched on
      // a result that holds a command.
      ASSERT_TRUE(read.has_value()) << c.line << " -> " << read.error().description;
      EXPECT_EQ(read->command, *c.command) << c.line;
    } else {
      ASSERT_FALSE(read.has_value()) << c.line;
      // A substring is enough, so a row can fix the part it cares about and leave out the position
      // or the list of expected names.
      EXPECT_NE(read.error().description.find(c.fault), std::string::npos)
          << c.line << " -> " << read.error().description;
    }
  }
}

TEST(IpcRequestVariant, EachTagHasItsIndexAndNothingElseIsATag) {
  const std::pair<std::string_view, std::size_t> tags[] = {
      {"PING", 0},        {"STATUS", 1},          {"SET_DNS", 2},        {"SET_OPTIMIZATION", 3},
      {"SYNC_ROUTES", 4}, {"SYNC_GAME_PORTS", 5}, {"SYNC_GAME_PIDS", 6}, {"SAMPLE_PORTS", 7},
  };
  for (const auto& [tag, index] : tags) {
    const auto found = ipc_request_variant_from_str(tag);
    ASSERT_TRUE(found.has_value()) << tag;
    EXPECT_EQ(*found, index) << tag;
  }
  for (const std::string_view other : {"Ping", "PING ", " PING", "", "SYNC", "SET_DNS\n"}) {
    const auto found = ipc_request_variant_from_str(other);
    ASSERT_FALSE(found.has_value()) << other;
    EXPECT_NE(found.error().description.find("expected one of `PING`, `STATUS`, `SET_DNS`, `SET_OPTIMIZATION`, "
                                             "`SYNC_ROUTES`, `SYNC_GAME_PORTS`, `SYNC_GAME_PIDS`, `SAMPLE_PORTS`"),
              std::string::npos);
  }
}

TEST(IpcResponseSerialize, WritesTheFixedKeyOrderAndLeavesAbsentKeysOut) {
  // The last two values are the message and the statistics. An empty optional drops its key
  // altogether instead of writing null.
  IpcResponse pong{kStatusOk, true, false, true, "PONG", std::nullopt};
  EXPECT_EQ(pong.serialize(),
            R"({"status":"ok","is_root":true,"dns_active":false,"optimization_active":true,"message":"PONG"})");
  IpcResponse status{kStatusOk, false, false, false, std::nullopt, std::nullopt};
  EXPECT_EQ(status.serialize(), R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":false})");
  IpcResponse text{kStatusError, false, true, false, "Não foi possível \"x\"\n", std::nullopt};
  EXPECT_EQ(text.serialize(),
            "{\"status\":\"error\",\"is_root\":false,\"dns_active\":true,\"optimization_active\":false,"
            "\"message\":\"N\xC3\xA3o foi poss\xC3\xADvel \\\"x\\\"\\n\"}");
}

TEST(MultipathStatsSerialize, ConvertsUnitsAndKeepsTheEighteenKeysInOrder) {
  // Times come in as microseconds and leave as milliseconds, so 12'345 becomes 12.345; losses come
  // in as permille and leave as percent, so 15 becomes 1.5. Fields not set here show their
  // defaults, such as `down_a` and `fec` as false.
  client::MultipathSnapshot snapshot;
  snapshot.rtt_a_us = 12'345;
  snapshot.rtt_b_us = 20'000;
  snapshot.jitter_a_us = 1;
  snapshot.jitter_b_us = 0;
  // The largest 64-bit value cannot pass through a double without losing digits, so this shows
  // that counters are written as integers.
  snapshot.rx_count_a = 18'446'744'073'709'551'615u;
  snapshot.rx_count_b = 7;
  snapshot.loss_a_permille = 15;
  snapshot.loss_b_permille = 1000;
  snapshot.down_b = true;
  snapshot.egress_is_b = true;
  snapshot.duplicating = true;
  const asio::ip::udp::endpoint a(v4("127.0.0.1"), 51820);
  const asio::ip::udp::endpoint b(asio::ip::make_address_v6("::1"), 9);
  // A direct round trip of 0 means there is no measurement and is written as null, unlike the
  // absent message, whose key disappears.
  IpcResponse reply{kStatusOk,    false,
                    false,        true,
                    std::nullopt, MultipathStats::from(snapshot, a, b, /*direct_rtt_us=*/0, /*bypass=*/true)};
  EXPECT_EQ(reply.serialize(),
            R"({"status":"ok","is_root":false,"dns_active":false,"optimization_active":true,"multipath_stats":{)"
            R"("route_a":"127.0.0.1:51820","route_b":"[::1]:9","rtt_a_ms":12.345,"rtt_b_ms":20.0,)"
            R"("rx_count_a":18446744073709551615,"rx_count_b":7,"jitter_a_ms":0.001,"jitter_b_ms":0.0,)"
            R"("loss_a_pct":1.5,"loss_b_pct":100.0,"down_a":false,"down_b":true,"egress":"B",)"
            R"("direct_rtt_ms":null,"primary":"A","duplicating":true,"fec":false,"bypass":true}})");

  // Every number reads back as the double that was written.
  snapshot.rtt_a_us = 123'456'789'012'345;
  const auto stats = MultipathStats::from(snapshot, a, b, 33'333, false);
  const auto parsed = nlohmann::json::parse(stats.serialize().dump());
  // Compared for exact equality on purpose: 123456789012.345 has 15 significant digits, and a
  // writer that rounded to fewer would fail here.
  EXPECT_EQ(parsed.at("rtt_a_ms").get<double>(), 123'456'789'012'345 / 1000.0);
  EXPECT_EQ(parsed.at("direct_rtt_ms").get<double>(), 33.333);
  EXPECT_EQ(parsed.at("jitter_a_ms").get<double>(), 0.001);

  MultipathStats odd = stats;
  // JSON has no infinity, so a non-finite number has to come out as null for the document to stay
  // parseable.
  odd.rtt_b_ms = std::numeric_limits<double>::infinity();
  EXPECT_NE(odd.serialize().dump().find(R"("rtt_b_ms":null)"), std::string::npos);
}

}  // namespace
}  // namespace qv::daemon
