// The X11 CLIPBOARD and PRIMARY selections. One connection and one hidden
// window of our own, served by a dedicated thread: callers on any thread
// (the window shell's main loop included) hand it requests and wait for the
// answer, while the thread keeps answering other programs' paste requests
// (large texts incrementally, INCR).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/clipboard.h"

namespace qv::platform {

class X11Clipboard final : public Clipboard {
 public:
  // The most a read takes of another program's selection.
  static constexpr std::size_t kMaxSelectionBytes = 64 * 1024 * 1024;

  // Null (with the reason in `why`) when the display cannot be opened.
  static std::shared_ptr<X11Clipboard> open(std::string* why = nullptr,
                                            std::size_t max_selection_bytes = kMaxSelectionBytes);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<void> set_text(const std::string& text) override;
  Result<std::string> get_text() override;
  Result<void> set_primary_text(const std::string& text) override;
  Result<std::string> get_primary_text() override;
  Result<std::string> get_text_or_empty() override;
  Result<std::string> get_primary_text_or_empty() override;

  // Whether this process still owns CLIPBOARD or PRIMARY text.
  bool owns_text();
  // Asks a running clipboard manager to keep the CLIPBOARD text we own
  // (SAVE_TARGETS), waiting at most `wait`. True when the manager took it.
  bool hand_over(std::chrono::milliseconds wait);

  struct Impl;

 private:
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
