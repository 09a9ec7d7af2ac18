// A scripted desktop for in-process tests, and the journal that the fakes of
// a test share so that it sees the steps in their order.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace qv::test {

class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Answers from its fields. With a journal it writes "activate <id>" and each
// chord sent ("Ctrl+V", "Ctrl+C", "Shift+Insert"), and "trusted?" for each
// trust test when `journal_trust` is set.
class FakeDesktop final : public platform::Desktop {
 public:
  explicit FakeDesktop(Journal* journal = nullptr) : journal_(journal) {}

  bool trusted = true;
  bool journal_trust = false;
  std::optional<std::string> active;
  platform::Activation activation;  // the answer to every activation
  Result<void> chord_result = Ok();
  std::vector<std::string> activated;  // the windows asked for, in order
  // Runs at each trust test, an injection's first step: what another thread
  // might do while the injection is on its way.
  std::function<void()> on_trust_test;

  bool accessibility_trusted() override {
    if (journal_trust) add("trusted?");
    if (on_trust_test) on_trust_test();
    return trusted;
  }
  std::optional<std::string> active_window() override { return active; }
  platform::Activation activate_window(const std::string& id) override {
    activated.push_back(id);
    add("activate " + id);
    return activation;
  }
  Result<void> send_chord(platform::Chord chord) override {
    add(chord == platform::Chord::CtrlV   ? "Ctrl+V"
        : chord == platform::Chord::CtrlC ? "Ctrl+C"
                                          : "Shift+Insert");
    return chord_result;
  }

 private:
  void add(std::string line) {
    if (journal_ != nullptr) journal_->add(std::move(line));
  }
  Journal* journal_;
};

}  // namespace qv::test
