#pragma once
// A ProcessRunner for tests: it records every request and answers each from a script the test sets, so a
// test asserts the whole argument vector of every outside program and feeds it any output or exit code.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

namespace qv::testing {

class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  using Result = qv::Result<platform::ProcessOutput, platform::LaunchError>;
  using Script = std::function<Result(const platform::ProcessRequest&)>;

  // Without a script every program "runs" with empty output and exit code 0.
  explicit FakeProcessRunner(Script script = {}) : script_(std::move(script)) {}

  Result run(const platform::ProcessRequest& request) const override;

  void set_script(Script script);
  std::vector<platform::ProcessRequest> requests() const;
  // Each request as one vector: the program, then its arguments.
  std::vector<std::vector<std::string>> command_lines() const;
  void clear();

  static Result output(std::string stdout_bytes, int exit_code = 0);
  static Result start_failure(int os_code = 2, std::string system_text = "The system cannot find the file specified.");

 private:
  mutable std::mutex mutex_;
  Script script_;
  mutable std::vector<platform::ProcessRequest> requests_;
};

}  // namespace qv::testing
