/*
 * Follows a DNS TXT record until its names become games the scanner detects. The parser is tested
 * alone on a table of records; the discovery loop then runs against a fake DNS server, process
 * list and sleeper. Each round makes one lookup and ends in a pause, so the server's behaviour has
 * to be set before the round that should see it.
 */
#include "desktop/games_discovery.hpp"

#include <gtest/gtest.h>

#include "common/async/task.hpp"
#include "fake_dns/fake_dns_server.hpp"
#include "fake_probe_jobs.hpp"
#include "testing/fake_process_list.hpp"
#include "testing/log_capture.hpp"
#include "testing/runtime.hpp"
#include "testing/wait_until.hpp"

namespace qv::desktop {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The first item starting with exactly "games=" counts. Its names are split at commas, stripped of
// blanks and quotes and lowercased, and a list with no name left gives nullopt, not an empty list.
TEST(GameList, TheGamesItemOfTheRecord) {
  const std::pair<std::string_view, std::optional<Names>> cases[] = {
      {"games=Foo.exe, bar.exe ;mode=x", Names{"foo.exe", "bar.exe"}},
      {R"(games="Alpha.exe","beta.exe")", Names{"alpha.exe", "beta.exe"}},
      {"mode=x;games=a;games=b", Names{"a"}},
      {"games=games=a.exe", Names{"a.exe"}},
      {"games=  \"\" , ÉCOLE ,, x\u00A0", Names{"école", "x"}},
      {"games=a,a", Names{"a", "a"}},  // the registry keeps a set
      {" games=a", std::nullopt},
      {"GAMES=a", std::nullopt},
      {"games=", std::nullopt},
      {"games= , ,", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [txt, expected] : cases) {
    EXPECT_EQ(parse_game_list(txt), expected) << txt;
  }
  EXPECT_EQ(game_list_text({"a.exe", "q\"b\\c\n\x01"}), R"(["a.exe", "q\"b\\c\n\u{1}"])");
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void start() {
    GamesDiscoverySettings settings;
    settings.record_name = "games.example.test";
    settings.lookup.resolvers = {dns.endpoint()};
    // Keeps the round with the silent server short.
    settings.lookup.answer_limit = 200ms;
    settings.sleeper = sleeper;
    task = async::spawn(runtime.executor(), run_games_discovery(scanner, settings));
    ASSERT_TRUE(tools::wait_until([&] { return sleeper->sleeps() == 1; }));
  }
  void cycle() {
    // Taken before allow(), since the loop may reach its next sleep at once.
    const int target = sleeper->sleeps() + 1;
    sleeper->allow(1);
    ASSERT_TRUE(tools::wait_until([&] { return sleeper->sleeps() == target; }));
  }
  ~DiscoveryTest() override {
    task.abort();
    runtime.run(task.join());
  }

  tools::Runtime runtime;
  tools::FakeDnsServer dns{runtime.executor()};
  // Mixed case on purpose: the published names are lowercased and must still match.
  std::shared_ptr<testing::FakeProcessList> processes = std::make_shared<testing::FakeProcessList>(
      std::vector<platform::ProcessEntry>{{7, "MyGame.exe"}, {8, "Other.exe"}});
  std::shared_ptr<GameScanner> scanner = GameScanner::empty(processes);
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<test::FakeSleeper> sleeper = std::make_shared<test::FakeSleeper>(clock);
  async::Task task;
};

TEST_F(DiscoveryTest, APublishedIdIsDetectedAndKeptWhileResolversFail) {
  tools::FakeDnsBehaviour behaviour;
  behaviour.answers = {tools::FakeRecord::txt({"games=MYGAME, other.exe;mode=x"})};
  dns.set_behaviour(behaviour);
  tools::LogCapture log;
  start();
  EXPECT_EQ(
      log.count_exact("quorvantelis_desktop", R"(Discovered 2 dynamic games from DNS TXT: ["mygame", "other.exe"])"),
      1u);
  auto games = scanner->scan(0, 0, 0, 0);
  ASSERT_EQ(games.size(), 1u);  // "other.exe" is kept as published and so never matches the id "other"
  EXPECT_EQ(games[0].id, "mygame");
  EXPECT_EQ(games[0].pid, 7u);
  EXPECT_EQ(sleeper->durations().back(), 60s);

  // The next two rounds fail in different ways, first with no answer and then with a record that
  // holds no name. Neither may clear the list already found.
  behaviour.silent = true;
  dns.set_behaviour(behaviour);
  cycle();
  behaviour.silent = false;
  behaviour.answers = {tools::FakeRecord::txt({"games=,"})};
  dns.set_behaviour(behaviour);
  cycle();
  // One query per round shows that both failing rounds really asked the server.
  EXPECT_EQ(dns.queries_received(), 3u);
  EXPECT_EQ(scanner->scan(0, 0, 0, 0).size(), 1u);
  EXPECT_EQ(log.count("Discovered"), 1u);
}

}  // namespace
}  // namespace qv::desktop
