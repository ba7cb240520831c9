#pragma once
// Shared by the client tests: a clock the test moves by hand, and the capture of log lines.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "testing/log_capture.hpp"
#include "testing/manual_clock.hpp"

namespace qv::client::test {

using qv::tools::LogCapture;
using qv::testing::ManualClock;

}  // namespace qv::client::test
