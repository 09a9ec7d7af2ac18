// Waiting in tests on a busy machine: poll a condition with a generous
// deadline instead of sleeping for a fixed time.
#pragma once

#include <chrono>
#include <functional>

namespace qv::test {

// Polls `condition` until it holds or `timeout` passes; whether it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qv::test
