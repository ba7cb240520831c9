/*
 * Runs LocalPipeServer against real Unix sockets in a temporary folder. The tests cover claiming
 * the path, clearing a stale socket, refusing a folder that others control, and limiting the
 * number of instances. In each, create_pipe_instance(true) makes the claim and has to succeed
 * before create_pipe_instance(false) adds further instances. release_name gives the path up, after
 * which another server can claim it.
 */
#include "platform/local_pipe_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/runtime.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string rather than a
    // constant.
    std::string pattern = (fs::temp_directory_path() / "qv-pipe-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Permission bits with setuid, setgid and sticky, but without the file type. lstat looks at the
// path itself and does not follow a link.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Makes a blocking connect, so the context never has to run. The socket closes on return, and the
// server sees a client that comes and goes at once.
bool accepts_connections(const std::string& path) {
  asio::io_context context;
  stream_protocol::socket socket(context);
  std::error_code error;
  socket.connect(stream_protocol::endpoint(path), error);
  return !error;
}

// The run folder does not exist at first: a test prepares it or leaves it to the server. Members
// are destroyed in reverse order, so the runtime goes before the folder is deleted.
class LocalPipeServerTest : public ::testing::Test {
 protected:
  std::string socket_path() const { return (temp.path() / "run" / "qv.sock").string(); }

  TempFolder temp;
  tools::Runtime runtime{1};
};

TEST_F(LocalPipeServerTest, ClaimsItsPathWithTheRightModesAndOneHolderAtATime) {
  auto server = std::make_unique<LocalPipeServer>(runtime.executor(), socket_path());
  auto first = server->create_pipe_instance(true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(mode_of(temp.path() / "run"), 0755);
  EXPECT_EQ(mode_of(socket_path()), 0666);
  EXPECT_EQ(fs::status(socket_path()).type(), fs::file_type::socket);
  EXPECT_TRUE(accepts_connections(socket_path()));

  // A second server, in this process or another, is refused and leaves the first's socket alone.
  LocalPipeServer second(runtime.executor(), socket_path());
  auto refused = second.create_pipe_instance(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::errc::address_in_use);
  EXPECT_TRUE(accepts_connections(socket_path()));
  // The holder itself cannot claim the path a second time either.
  EXPECT_FALSE(server->create_pipe_instance(true).has_value());

  // The holder takes its socket away; a later server claims the path again.
  server->release_name();
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(second.create_pipe_instance(true).has_value());
  EXPECT_TRUE(accepts_connections(socket_path()));
}

TEST_F(LocalPipeServerTest, RemovesAStaleSocketButNothingElse) {
  fs::create_directory(temp.path() / "run");
  // create_directory is subject to the umask, so the mode is set explicitly.
  fs::permissions(temp.path() / "run", fs::perms(0755));
  {
    asio::io_context context;
    // Closing the acceptor does not unlink its file, so a socket that nobody listens on remains at
    // the path.
    stream_protocol::acceptor stale(context, stream_protocol::endpoint(socket_path()));
  }  // left behind as a server that ended without removing it would leave it
  LocalPipeServer server(runtime.executor(), socket_path());
  ASSERT_TRUE(server.create_pipe_instance(true).has_value());
  EXPECT_TRUE(accepts_connections(socket_path()));
  server.release_name();

  // The path is free after release_name. An ordinary file placed there must survive the claim,
  // since only a socket may be removed.
  std::FILE* file = std::fopen(socket_path().c_str(), "w");
  std::fclose(file);
  LocalPipeServer refused(runtime.executor(), socket_path());
  auto failure = refused.create_pipe_instance(true);
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error(), std::errc::file_exists);
  EXPECT_TRUE(fs::is_regular_file(socket_path()));
}

// Every case puts a different unacceptable folder at the same path and expects its own error.
TEST_F(LocalPipeServerTest, RefusesAFolderThatOthersCouldChange) {
  const fs::path folder = temp.path() / "run";
  struct Case {
    const char* what;
    std::function<bool()> prepare;  // false: cannot be set up by this user
    PipeFolderError expected;
  };
  const Case cases[] = {
      {"group-writable",
       [&] {
         fs::create_directory(folder);
         // 0775 adds the group's write bit (020) to the accepted 0755; 0757 in the next case adds
         // that of all others (002).
         fs::permissions(folder, fs::perms(0775));
         return true;
       },
       PipeFolderError::WritableByOthers},
      {"world-writable",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0757));
         return true;
       },
       PipeFolderError::WritableByOthers},
      {"a link to a folder",
       [&] {
         fs::create_directory(temp.path() / "elsewhere");
         fs::permissions(temp.path() / "elsewhere", fs::perms(0755));
         fs::create_directory_symlink(temp.path() / "elsewhere", folder);
         return true;
       },
       PipeFolderError::NotADirectory},
      {"another user's",
       [&] {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms(0755));
         // Only root can give a folder away, so for other users this case returns false and is
         // skipped.
         return ::geteuid() == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
       },
       PipeFolderError::OtherOwner},
  };
  for (const auto& c : cases) {
    // remove_all on a link deletes the link and not its target, so the folder behind it is removed
    // separately.
    fs::remove_all(folder);
    fs::remove_all(temp.path() / "elsewhere");
    if (!c.prepare()) {
      std::printf("skipped \"%s\": needs root to give the folder away\n", c.what);
      continue;
    }
    LocalPipeServer server(runtime.executor(), socket_path());
    auto refused = server.create_pipe_instance(true);
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error(), make_error_code(c.expected)) << c.what << ": " << refused.error().message();
    // The check has to come before the bind, so a refusal leaves no socket behind.
    EXPECT_FALSE(fs::exists(folder / "qv.sock")) << c.what;
  }
}

TEST_F(LocalPipeServerTest, CountsInstancesUpToTheLimit) {
  LocalPipeServer server(runtime.executor(), socket_path());
  std::vector<PipeInstance> instances;
  auto first = server.create_pipe_instance(true);
  ASSERT_TRUE(first.has_value());
  instances.push_back(std::move(*first));
  // The first instance counts too, so this loop adds kMaxPipeInstances - 1 more.
  while (instances.size() < kMaxPipeInstances) {
    auto next = server.create_pipe_instance(false);
    ASSERT_TRUE(next.has_value()) << instances.size();
    instances.push_back(std::move(*next));
  }
  auto busy = server.create_pipe_instance(false);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), std::errc::device_or_resource_busy);

  // A connected instance keeps its place until its connection goes.
  std::thread client([&] { EXPECT_TRUE(accepts_connections(socket_path())); });
  // The coroutine reaches instances through the lambda object. Keeping the lambda in a named
  // variable makes it outlive the coroutine, which has ended when get() returns.
  auto wait = [&]() -> asio::awaitable<std::error_code> { co_return co_await instances.back().wait_for_client(); };
  EXPECT_FALSE(asio::co_spawn(runtime.executor(), wait(), asio::use_future).get());
  client.join();
  std::optional<ConnectedPipe> connection(std::move(instances.back()).take_connection());
  // Dropping the instance does not free its place, because the connection taken from it now holds
  // that place.
  instances.pop_back();
  EXPECT_FALSE(server.create_pipe_instance(false).has_value());
  connection.reset();
  EXPECT_TRUE(server.create_pipe_instance(false).has_value());
}

}  // namespace
}  // namespace qv::platform
