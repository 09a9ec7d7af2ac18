// The HID report decoder: reports of any length and content, read from the
// device through the listener as the product reads them, never crash, and
// only mapped actions are ever fired, each for a button that went down.
#include <chrono>
#include <cstring>
#include <set>

#include "fuzz_support.h"
#include "speechmike/device.h"
#include "speechmike/manager.h"

using qv::fuzz::check;
using namespace qv::speechmike;

namespace {

// Serves the input as a sequence of reads: each begins with a length byte.
class InputHandle : public HidHandle {
 public:
  InputHandle(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  int read_timeout(std::uint8_t* buffer, std::size_t length, int) override {
    if (pos_ >= size_) return -1;  // the device went away
    std::size_t n = data_[pos_];
    ++pos_;
    n = std::min(n, size_ - pos_);
    n = std::min(n, length);
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int write(const std::uint8_t*, std::size_t length) override { return static_cast<int>(length); }
  std::string error() override { return "gone"; }
  bool done() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto handle = std::make_unique<InputHandle>(data, size);
  InputHandle* input = handle.get();
  auto device = std::make_shared<HidSpeechMike>(std::move(handle), true);

  SpeechMikeManager manager(speechmike_button_map(), nullptr, [&] { return clock; });
  ActionMap actions;
  std::set<std::string> mapped;
  for (const auto& [bit, name] : manager.button_map()) {
    actions[name] = "action_" + name;
    mapped.insert("action_" + name);
  }
  manager.set_actions(actions);
  int fired = 0;
  manager.set_action_callback([&](const std::string& action) {
    check(mapped.count(action) == 1, "an action that is not mapped: " + action);
    ++fired;
  });

  ListenerConfig config;
  ListenerLoop loop(manager, config, [&](std::uint16_t, std::uint16_t) {
    return qv::Result<std::shared_ptr<SpeechMikeDevice>>(device);
  });
  loop.begin();
  // Past the connection cooldown, so presses count.
  for (int pass = 0; pass < 4096 && !input->done(); ++pass) {
    loop.pass();
    clock += std::chrono::seconds(1);
  }
  loop.pass();
  check(fired <= 16 * static_cast<int>(size), "more actions than button changes");
  return 0;
}
