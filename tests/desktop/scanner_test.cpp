#include "desktop/scanner.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/quote.hpp"
#include "desktop/game_ids.hpp"
#include "testing/fake_process_list.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_folder.hpp"

namespace qv::desktop {
namespace {

using platform::ProcessEntry;
using testing::FakeProcessList;
using tools::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

TEST(GameIds, IdAndDisplayName) {
  struct Case {
    std::string_view exe, id, name;
  };
  // The id is lower case with one extension removed, whatever its case. The name comes from a
  // table when the id is listed there; otherwise it is the program name with its first letter in
  // upper case.
  const Case cases[] = {
      {"CS2.EXE", "cs2", "Counter-Strike 2"},
      {"cs2.exe", "cs2", "Counter-Strike 2"},
      {"FortniteClient-Win64-Shipping.exe", "fortniteclient-win64-shipping", "FortniteClient-Win64-Shipping"},
      {"r5apex.exe.exe", "r5apex.exe", "R5apex"},  // one ".exe" off the id, every one off the name
      {"teeworlds_srv", "teeworlds_srv", "Teeworlds Dedicated Server"},
      {"ßpiel.EXE", "ßpiel", "SSpiel.EXE"},  // full upper-case mapping; an upper-case .EXE stays in the name
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(game_id(c.exe), c.id) << c.exe;
    // display_name gets the expected id, not the result of game_id, so a failure in one does not
    // spill into the other.
    EXPECT_EQ(display_name(c.id, c.exe), c.name) << c.exe;
  }
  EXPECT_TRUE(is_builtin_game("fortniteclient-win64-shipping"));
  EXPECT_TRUE(is_builtin_game("teeworlds_srv"));
  EXPECT_FALSE(is_builtin_game("fortnite"));  // named in the display table, but not a built-in game
}

class ScannerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeProcessList> processes = std::make_shared<FakeProcessList>();
  TempFolder folder;
  // The parent folder does not exist yet. Tests that write the file themselves create it first,
  // while a save by the scanner creates it on its own.
  std::filesystem::path path = folder / "Quorvantelis" / "games.json";
};

TEST_F(ScannerTest, ScanReportsTheFirstProcessOfEachKnownGame) {
  // Results follow the order of this list, and a second process with the same id is dropped, so
  // cs2 keeps pid 10 and not 11.
  processes->set(std::vector<ProcessEntry>{{4, "explorer.exe"},
                                           {10, "CS2.exe"},
                                           {11, "cs2.exe"},
                                           {12, "valorant.exe"},
                                           {13, "dota2.exe"},
                                           {14, "MyGame.exe"},
                                           {15, "Other.EXE"}});
  auto scanner = GameScanner::empty(processes);
  scanner->toggle("Valorant");                          // disabled: listed, not active
  scanner->ignore("dota2");                             // ignored: never listed
  scanner->set_dynamic_games({"MYGAME", "other.exe"});  // a published name ending in .exe never matches
  // Seven is the jitter and 5.0 the packet loss. Both latencies are 0, meaning unknown, and the
  // JSON below shows 45 for each in their place.
  const auto games = scanner->scan(0, 0, 7, 5.0f);
  ASSERT_EQ(games.size(), 3u);
  EXPECT_EQ(games[0].id, "cs2");
  EXPECT_EQ(games[0].pid, 10u);
  EXPECT_EQ(games[1].id, "valorant");
  EXPECT_FALSE(games[1].enabled);
  EXPECT_FALSE(is_active_game(games[1]));
  EXPECT_EQ(games[2].id, "mygame");
  EXPECT_EQ(games[2].name, "MyGame");
  EXPECT_TRUE(is_active_game(games[2]));

  EXPECT_EQ(
      game_status_json(games[0]).dump(),
      R"({"id":"cs2","name":"Counter-Strike 2","pid":10,"enabled":true,"pending_prompt":false,)"
      R"("original_ping":45,"optimized_ping":45,"gain_percent":0,"packet_loss":5.0,"jitter_ms":7,)"
      R"("server_ip":null,"bypass_direct":true,"route_reason":"Bypass inteligente: rota direta do provedor é mais rápida"})");

  // No list at all, unlike an empty one, also gives an empty result instead of an error.
  processes->set(std::nullopt);
  EXPECT_TRUE(scanner->scan(0, 0, 0, 0).empty());
}

TEST_F(ScannerTest, AcceptedAndIgnoredIdIsSkipped) {
  std::filesystem::create_directories(path.parent_path());
  // The file may name an id in both lists; loading accepts that, and the ignored entry wins.
  write_file(path, R"({"accepted":["cs2"],"ignored":["cs2"]})");
  processes->set(std::vector<ProcessEntry>{{1, "cs2.exe"}});
  EXPECT_TRUE(GameScanner::load(path, processes)->scan(0, 0, 0, 0).empty());
}

TEST_F(ScannerTest, RouteFiguresComeFromMetricsOrTheCallersFigures) {
  processes->set(std::vector<ProcessEntry>{{1, "cs2.exe"}, {2, "gta5.exe"}});
  auto scanner = GameScanner::empty(processes);
  // 60 ms direct against 40 ms optimized selects the tunnel, and both figures are reported as
  // given.
  auto games = scanner->scan(60, 40, 0, 0.1f);
  EXPECT_EQ(games[0].route_reason, "Túnel Multipath ativo");
  EXPECT_FALSE(games[0].bypass_direct);
  EXPECT_EQ(games[0].original_ping, 60u);
  EXPECT_EQ(games[0].optimized_ping, 40u);
  // The float is written in its short form; widened to double it would print as 0.10000000149.
  EXPECT_EQ(game_status_json(games[0])["packet_loss"].dump(), "0.1");
  // Direct is faster here, so the optimized figure becomes the direct 30 rather than the tunnel's
  // 40. JSON has no NaN, so the loss turns into null.
  games = scanner->scan(30, 40, 0, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(games[0].bypass_direct);
  EXPECT_EQ(games[0].optimized_ping, 30u);
  EXPECT_TRUE(game_status_json(games[0])["packet_loss"].is_null());

  // Stored metrics replace the caller's figures for this id only: cs2 shows the given reason,
  // address and gain, while gta5 still falls back to the zeros passed to scan.
  scanner->set_game_metrics("cs2", false, "r", 50, 30, 40, "203.0.113.5");
  games = scanner->scan(0, 0, 0, 0);
  EXPECT_EQ(games[0].route_reason, "r");
  EXPECT_EQ(games[0].server_ip, "203.0.113.5");
  EXPECT_EQ(games[0].gain_percent, 40u);
  EXPECT_EQ(games[1].route_reason, "Bypass inteligente: rota direta do provedor é mais rápida");
  // Unlike accept, ignore and toggle, which lower-case the id they get, this lookup takes it as it
  // stands.
  EXPECT_FALSE(scanner->game_metrics("CS2"));  // exact match
}

TEST_F(ScannerTest, ChoicesAreSavedSortedAfterEveryChange) {
  auto scanner = GameScanner::load(path, processes);
  scanner->accept("Valorant");
  scanner->accept("cs2");
  scanner->toggle("dota2");
  // The file is compared byte for byte: two-space indent, sorted ids, no newline at the end.
  // Valorant was accepted first yet comes second.
  EXPECT_EQ(read_file(path),
            "{\n  \"accepted\": [\n    \"cs2\",\n    \"valorant\"\n  ],\n  \"ignored\": [],\n  \"disabled\": [\n"
            "    \"dota2\"\n  ],\n  \"smart_bypass_enabled\": true\n}");
  // An id moves between lists rather than being added to both: cs2 leaves accepted as it enters
  // ignored.
  scanner->ignore("CS2");
  scanner->accept("dota2");  // takes it out of disabled again
  auto saved = parse_choices(read_file(path));
  EXPECT_EQ(*saved, (Choices{{"dota2", "valorant"}, {"cs2"}, {}, true}));
  scanner->toggle("x");
  scanner->toggle("x");
  EXPECT_TRUE(parse_choices(read_file(path))->disabled.empty());

  // Loaded before the switch is turned off. Each scanner has its own copy in memory, so this one
  // still reports true at the end, while a fresh load sees false.
  auto reloaded = GameScanner::load(path, processes);
  scanner->smart_bypass_enabled().store(false);
  // Storing into the switch changes memory only; this call puts it in the file.
  scanner->save_choices();
  EXPECT_FALSE(GameScanner::load(path, processes)->smart_bypass_enabled());
  EXPECT_TRUE(reloaded->smart_bypass_enabled());
}

TEST_F(ScannerTest, WithoutAFileNothingIsWritten) {
  auto scanner = GameScanner::empty(processes);
  scanner->accept("cs2");
  scanner->toggle("cs2");
  processes->set(std::vector<ProcessEntry>{{1, "cs2.exe"}});
  EXPECT_FALSE(scanner->scan(0, 0, 0, 0)[0].enabled);
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST_F(ScannerTest, AFailedSaveLeavesTheFileAsItWas) {
  auto scanner = GameScanner::load(path, processes);
  scanner->accept("cs2");
  // Taken after a successful save, so the comparison below shows that the failed one neither
  // emptied nor shortened the file.
  const std::string before = read_file(path);
  // The temporary file cannot be created where a folder of that name stands.
  std::filesystem::create_directories(folder / "Quorvantelis" / "games.json.tmp" / "x");
  LogCapture log;
  scanner->accept("gta5");
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(log.count("Could not save the game choices to " + quoted_path(path.string()) + ": "), 1u);
}

TEST_F(ScannerTest, ACorruptFileIsKeptBeforeAnySave) {
  std::filesystem::create_directories(path.parent_path());
  // Valid JSON apart from the repeated key, which counts as corrupt instead of letting the later
  // value win.
  const std::string corrupt = R"({"accepted":["cs2"],"accepted":["gta5"],"disabled":["dota2"]})";
  write_file(path, corrupt);
  LogCapture log;
  auto scanner = GameScanner::load(path, processes);
  EXPECT_EQ(log.count("Could not read the game choices from " + quoted_path(path.string()) +
                      ": duplicate field \"accepted\"; kept a copy as " + quoted_path(path.string() + ".corrupt")),
            1u);
  EXPECT_EQ(read_file(GameScanner::corrupt_copy_path(path)), corrupt);
  EXPECT_EQ(read_file(path), corrupt);  // nothing saved yet
  scanner->toggle("cs2");
  // The scanner started from empty choices, so neither gta5 nor dota2 from the corrupt text comes
  // back; only the new toggle is saved.
  EXPECT_EQ(*parse_choices(read_file(path)), (Choices{{}, {}, {"cs2"}, true}));
  EXPECT_EQ(read_file(GameScanner::corrupt_copy_path(path)), corrupt);
  EXPECT_EQ(log.count("Could not read the game choices"), 1u);
}

TEST_F(ScannerTest, ACorruptFileThatCannotBeCopiedIsNeverSavedOver) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "{not json");
  std::filesystem::create_directories(GameScanner::corrupt_copy_path(path) / "x");  // the copy cannot be made
  LogCapture log;
  auto scanner = GameScanner::load(path, processes);
  scanner->toggle("cs2");
  EXPECT_EQ(read_file(path), "{not json");
  // What failed, each time: the read and then the copy at the load, the copy at the save.
  const std::string copy = quoted_path(GameScanner::corrupt_copy_path(path).string());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Could not read the game choices from " + quoted_path(path.string()) + ": "),
            std::string::npos);
  EXPECT_NE(lines[0].find("; could not keep a copy as " + copy + ": "), std::string::npos);
  EXPECT_NE(lines[1].find("Could not save the game choices to " + quoted_path(path.string()) +
                          ": could not keep a copy of the unreadable file as " + copy + ": "),
            std::string::npos);
  std::filesystem::remove_all(GameScanner::corrupt_copy_path(path));
  scanner->toggle("gta5");
  EXPECT_EQ(read_file(GameScanner::corrupt_copy_path(path)), "{not json");
  EXPECT_EQ(parse_choices(read_file(path))->disabled, (std::vector<std::string>{"cs2", "gta5"}));
}

TEST_F(ScannerTest, ConcurrentTogglesEndWithTheFileEqualToMemory) {
  auto scanner = GameScanner::load(path, processes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The 100 toggles overlap across threads, but the outcome does not depend on their order.
        // Each thread toggles every game twice and five of them a third time; added up, game1,
        // game4, game6 and game9 are toggled an odd number of times and end up disabled.
        scanner->toggle("game" + std::to_string((t * 7 + i) % 10));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::vector<ProcessEntry> all;
  for (int i = 0; i < 10; ++i) {
    // Names are listed in ascending order so that the scan yields ids in the sorted order the file
    // uses, letting the two lists be compared directly.
    all.push_back({static_cast<std::uint32_t>(i + 1), "game" + std::to_string(i) + ".exe"});
  }
  processes->set(all);
  std::vector<std::string> disabled_in_memory;
  scanner->set_dynamic_games(
      {"game0", "game1", "game2", "game3", "game4", "game5", "game6", "game7", "game8", "game9"});
  for (const auto& game : scanner->scan(0, 0, 0, 0)) {
    if (!game.enabled) {
      disabled_in_memory.push_back(game.id);
    }
  }
  EXPECT_EQ(parse_choices(read_file(path))->disabled, disabled_in_memory);
  // Saves go through this temporary file, so none may be left behind once the last one is done.
  EXPECT_FALSE(std::filesystem::exists(folder / "Quorvantelis" / "games.json.tmp"));
}

}  // namespace
}  // namespace qv::desktop
