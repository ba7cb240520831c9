/*
 * Each run() records the request and copies the current script under one lock, then calls that
 * copy once the lock is gone. A test can therefore swap the script or read the record while
 * commands run on other threads; a call already under way keeps the script it copied. Accessors
 * return copies, so clear() never disturbs a list a test already holds.
 */
#include "testing/fake_process_runner.hpp"

namespace qv::testing {

FakeProcessRunner::Result FakeProcessRunner::run(const platform::ProcessRequest& request) const {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    script = script_;
  }
  // Outside the lock: a script may block on a latch while other threads run their own commands.
  return script ? script(request) : output("");
}

void FakeProcessRunner::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<platform::ProcessRequest> FakeProcessRunner::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::command_lines() const {
  std::vector<std::vector<std::string>> lines;
  // Iterates over the copy from requests(), which takes the non-recursive mutex itself, so this
  // method must not hold it.
  for (const auto& request : requests()) {
    auto& line = lines.emplace_back();
    line.push_back(request.program);
    line.insert(line.end(), request.args.begin(), request.args.end());
  }
  return lines;
}

void FakeProcessRunner::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

FakeProcessRunner::Result FakeProcessRunner::output(std::string stdout_bytes, int exit_code) {
  return platform::ProcessOutput{std::move(stdout_bytes), exit_code};
}

FakeProcessRunner::Result FakeProcessRunner::start_failure(int os_code, std::string system_text) {
  return qv::err(platform::LaunchError{platform::LaunchError::Kind::StartFailed, os_code, std::move(system_text), {}});
}

}  // namespace qv::testing
