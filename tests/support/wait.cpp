/*
 * Polls the condition every 20 ms against a steady-clock deadline; the condition is tried at least
 * once, even with a zero timeout.
 */
#include "support/wait.h"

#include <thread>

namespace qv::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qv::test
