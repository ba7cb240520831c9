// PING through the daemon's pipe server (Unix-domain stand-in, request reader, handler, reply writer)
// against a minimal line-echo server on a Unix socket of the same runtime. The same blocking client drives
// both, taking turns round by round: one connection in lock-step, and 64 connections (each lock-step,
// spread over four client threads). Requests per second and per-request p50/p99 of each; the ratios of
// the daemon to the echo are printed at the end (goal: at least 0.8x the echo's throughput at both widths).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/async/task.hpp"
#include "common/log.hpp"
#include "daemon/daemon_main.hpp"
#include "daemon/pipe_accept_loop.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/runtime.hpp"

#include "support/benchmark_main.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;
using stream = asio::local::stream_protocol;

// Servers puts the daemon's accept loop and the plain echo on one runtime, each at its own socket
// path. BM_Ping calls run_round on the two paths in turn and adds up time, requests and latencies
// in one Figures per server. Those move into the global results map, which print_ratios reads once
// the benchmarks are done, through the summary callback that main hands over. The closing newline
// of the request matters: echo_lines answers only when it has read one, and the client's read_line
// waits for one in the reply.
constexpr std::string_view kPing = "{\"cmd\":\"PING\"}\n";

// The baseline: reads a line, writes it back, nothing else.
asio::awaitable<void> echo_lines(stream::socket socket) {
  // Lives across the loop, because async_read_until may read past the newline; what follows it
  // stays here for the next turn.
  asio::streambuf buffer;
  for (;;) {
    std::error_code error;
    const std::size_t size =
        co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return;
    }
    // The buffer can hold more than the line just found, so the write is limited to `size` bytes,
    // newline included. They are consumed only after the write, which reads straight from the
    // buffer.
    co_await asio::async_write(socket, buffer.data(), asio::transfer_exactly(size),
                               asio::redirect_error(asio::use_awaitable, error));
    buffer.consume(size);
    if (error) {
      co_return;
    }
  }
}

// Holds the acceptor by reference, so the acceptor has to outlive this coroutine. One failed
// accept ends the loop.
asio::awaitable<void> accept_echo_clients(stream::acceptor& acceptor, asio::any_io_executor executor) {
  for (;;) {
    stream::socket socket(executor);
    std::error_code error;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      co_return;
    }
    // A coroutine per client lets the loop go straight back to accepting, so 64 connections are
    // served side by side.
    async::spawn(executor, echo_lines(std::move(socket)));
  }
}

// Both servers on one runtime with as many workers as the daemon would have on a small PC.
class Servers {
 public:
  Servers() {
    // mkdtemp overwrites the X's in place, hence a modifiable string; each Servers gets a folder
    // of its own.
    std::string pattern = (fs::temp_directory_path() / "qv-ipc-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    daemon_path = (folder_ / "run" / "quorvantelis.sock").string();
    echo_path = (folder_ / "echo.sock").string();

    daemon::DaemonStateOptions options;
    options.processes = std::make_shared<testing::FakeProcessRunner>();
    options.elevation_test = [] { return false; };
    state_ = daemon::DaemonState::create(runtime_.executor(), pool_, std::move(options));
    server_ = std::make_unique<platform::LocalPipeServer>(runtime_.executor(), daemon_path);
    // The first pipe instance is opened here, before the accept loop is spawned, so a failure ends
    // the program before a client tries to connect.
    auto first = server_->create_pipe_instance(true);
    if (!first) {
      std::fprintf(stderr, "cannot open %s: %s\n", daemon_path.c_str(), first.error().message().c_str());
      std::exit(1);
    }
    // Captures copies of the executor and of the shared state pointer, so the callback does not
    // depend on this constructor's locals.
    daemon::SpawnConnection spawn = [executor = runtime_.executor(), state = state_](platform::ConnectedPipe c) {
      async::spawn(executor, daemon::ipc_connection_task(std::move(c), state));
    };
    daemon_loop_ = async::spawn(runtime_.executor(), daemon::accept_pipe_clients(*server_, std::move(*first), spawn));

    // This acceptor constructor opens, binds and listens. A client may therefore connect before
    // accept_echo_clients has first run; it waits in the socket's backlog.
    echo_acceptor_ = std::make_unique<stream::acceptor>(runtime_.executor(), stream::endpoint(echo_path));
    echo_loop_ = async::spawn(runtime_.executor(), accept_echo_clients(*echo_acceptor_, runtime_.executor()));
  }
  // Runs while the runtime, the pipe server and the acceptor still exist, since members are
  // destroyed only after this body. The loops are aborted before the folder with their sockets is
  // removed.
  ~Servers() {
    daemon_loop_.abort();
    echo_loop_.abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::remove_all(folder_);
  }

  std::string daemon_path;
  std::string echo_path;

 private:
  async::BlockingPool pool_{2};  // outlives the runtime, whose workers hand it jobs
  // Declared before the server, the acceptor and both loop tasks, so it is destroyed after them:
  // they were made on its executor.
  tools::Runtime runtime_{4};
  fs::path folder_;
  std::shared_ptr<daemon::DaemonState> state_;
  std::unique_ptr<platform::LocalPipeServer> server_;
  async::Task daemon_loop_;
  std::unique_ptr<stream::acceptor> echo_acceptor_;
  async::Task echo_loop_;
};

// A blocking client socket that owns its descriptor, hence no copies: two owners would close it
// twice. A failed connect or a lost connection ends the whole program, as figures with gaps could
// not be compared.
class Connection {
 public:
  explicit Connection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
  // the program. The result is dropped here; a closed connection shows in read_line.
  void send_ping() const { (void)!::send(fd_, kPing.data(), kPing.size(), MSG_NOSIGNAL); }
  void read_line() {
    for (;;) {
      // Looks at the kept bytes before receiving, since one recv may bring more than a line:
      // "ab\ncd" completes one reply and leaves "cd" for the next call. The reply's content is not
      // examined.
      if (const auto feed = pending_.find('\n'); feed != std::string::npos) {
        pending_.erase(0, feed + 1);
        return;
      }
      char chunk[512];
      const ssize_t size = ::recv(fd_, chunk, sizeof chunk, 0);
      if (size <= 0) {
        std::fprintf(stderr, "connection closed\n");
        std::exit(1);
      }
      pending_.append(chunk, static_cast<std::size_t>(size));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// Sums over several rounds: `seconds` is the wall time of whole rounds, not of single requests, so
// requests / seconds is the throughput. There is one latency per request.
struct Figures {
  std::size_t requests = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

// One round: every connection makes `per_connection` PINGs, each waiting for its reply; a client thread
// sends on all its connections, then reads all their replies.
void run_round(const std::string& path, std::size_t connections, std::size_t per_connection, Figures& figures) {
  // One connection gives one thread; 64 give four threads with 16 connections each.
  const std::size_t threads = std::min<std::size_t>(connections, 4);
  std::vector<std::vector<std::unique_ptr<Connection>>> groups(threads);
  // All connections are open before the clock starts, so connecting is not part of the measured
  // time.
  for (std::size_t i = 0; i < connections; ++i) {
    groups[i % threads].push_back(std::make_unique<Connection>(path));
  }
  std::vector<std::vector<double>> samples(threads);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each worker appends to its
    // own samples[t] only, so no lock is needed, and the join below keeps the captured references
    // valid.
    workers.emplace_back([&, t] {
      auto& group = groups[t];
      samples[t].reserve(per_connection * group.size());
      for (std::size_t round = 0; round < per_connection; ++round) {
        // One start time serves the whole group. With 16 connections, the last sample spans all 16
        // sends and all 16 reads, so latency at that width includes the queueing within the
        // thread.
        const auto sent = Clock::now();
        for (auto& connection : group) {
          connection->send_ping();
        }
        for (auto& connection : group) {
          connection->read_line();
          samples[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  // Taken after the last join, so the round lasts as long as its slowest thread.
  figures.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  figures.requests += connections * per_connection;
  for (auto& part : samples) {
    figures.latencies_us.insert(figures.latencies_us.end(), part.begin(), part.end());
  }
}

// Takes a copy, so sorting leaves the caller's samples in order. The index is rounded down: for
// 40,000 samples and q = 0.99 it is 0.99 x 39,999 = 39,599.01, so element 39,599. No samples give
// 0.
double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

std::map<std::pair<std::size_t, bool>, Figures> results;  // (connections, daemon?) -> figures

void BM_Ping(benchmark::State& state) {
  const auto connections = static_cast<std::size_t>(state.range(0));
  // Keeps the rounds of both widths short yet well filled: 1 x 4000 = 4000 requests, or 64 x 150 =
  // 9600.
  const std::size_t per_connection = connections == 1 ? 4000 : 150;
  Servers servers;
  Figures daemon_figures;
  Figures echo_figures;
  for (auto _ : state) {
    // Warm-up figures are thrown away. Its rounds have a quarter of the length, 1000 requests per
    // connection or, by integer division, 37.
    Figures warmup;
    run_round(servers.daemon_path, connections, per_connection / 4, warmup);
    run_round(servers.echo_path, connections, per_connection / 4, warmup);
    // Alternating short rounds spreads a slow spell of the machine over both servers instead of
    // charging it to one.
    for (int round = 0; round < 10; ++round) {
      run_round(servers.daemon_path, connections, per_connection, daemon_figures);
      run_round(servers.echo_path, connections, per_connection, echo_figures);
    }
  }
  const double daemon_rate = static_cast<double>(daemon_figures.requests) / daemon_figures.seconds;
  const double echo_rate = static_cast<double>(echo_figures.requests) / echo_figures.seconds;
  state.counters["daemon_req/s"] = daemon_rate;
  state.counters["echo_req/s"] = echo_rate;
  state.counters["ratio"] = daemon_rate / echo_rate;
  // The rates are computed above because the moves empty the latency vectors.
  results[{connections, true}] = std::move(daemon_figures);
  results[{connections, false}] = std::move(echo_figures);
}

// A single iteration, since the body already repeats its rounds; otherwise the library would pick
// the count itself.
BENCHMARK(BM_Ping)->Arg(1)->Arg(64)->ArgName("connections")->Iterations(1)->Unit(benchmark::kMillisecond);

void print_ratios() {
  std::printf("\nPING through the pipe server against a line echo (goal: throughput ratio >= 0.8 at both widths)\n");
  std::printf("%-12s %12s %12s %9s %9s %9s %9s %7s\n", "connections", "daemon/s", "echo/s", "d p50", "e p50", "d p99",
              "e p99", "ratio");
  for (std::size_t connections : {1, 64}) {
    const auto daemon = results.find({connections, true});
    const auto echo = results.find({connections, false});
    // A width can be absent, for instance when a benchmark filter left it out; its row is then
    // skipped.
    if (daemon == results.end() || echo == results.end()) {
      continue;
    }
    const double daemon_rate = static_cast<double>(daemon->second.requests) / daemon->second.seconds;
    const double echo_rate = static_cast<double>(echo->second.requests) / echo->second.seconds;
    std::printf("%-12zu %12.0f %12.0f %7.1fus %7.1fus %7.1fus %7.1fus %7.2f\n", connections, daemon_rate, echo_rate,
                percentile(daemon->second.latencies_us, 0.5), percentile(echo->second.latencies_us, 0.5),
                percentile(daemon->second.latencies_us, 0.99), percentile(echo->second.latencies_us, 0.99),
                daemon_rate / echo_rate);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::run_benchmark_program(argc, argv,
                                          {.summary =
                                               [] {
                                                 print_ratios();
                                                 return 0;
                                               },
                                           .log_filter = qv::log::Filter::disabled()});
}
