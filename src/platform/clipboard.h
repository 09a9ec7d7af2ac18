// The clipboard of plain text, and the text holders that stand in for text
// injection in mock-hardware mode.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/result.h"

namespace qv::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual Result<std::string> get_text() = 0;
  // The selection that X11 terminals paste on Shift+Insert. A clipboard
  // without one answers "clipboard unavailable".
  virtual Result<void> set_primary_text(const std::string& text);
  virtual Result<std::string> get_primary_text();
  // Reads for a caller that takes "nothing there" as an empty text: no
  // owner and no text form give "", only a real failure is an error.
  virtual Result<std::string> get_text_or_empty() { return get_text(); }
  virtual Result<std::string> get_primary_text_or_empty() { return get_primary_text(); }
};

// Used when the system clipboard is unavailable.
class MemoryClipboard final : public Clipboard {
 public:
  Result<void> set_text(const std::string& text) override;
  Result<std::string> get_text() override;
  // For tests: poisons the text as a failed holder would.
  void poison() { text_.poison(); }

 private:
  Guarded<std::string> text_;
};

struct TakeOutcome {
  bool accepted = false;
  std::optional<std::string> message;  // why a text was refused, when known
};

class TextHolder {
 public:
  virtual ~TextHolder() = default;
  virtual TakeOutcome take_text(const std::string& text) = 0;
};

// Keeps the last text (mock-hardware mode).
class MemoryTextHolder final : public TextHolder {
 public:
  TakeOutcome take_text(const std::string& text) override;
  std::optional<std::string> last_text();
  void poison() { text_.poison(); }

 private:
  Guarded<std::optional<std::string>> text_;
};

// Refuses every text: real injection does not go through a holder.
class SystemTextHolder final : public TextHolder {
 public:
  TakeOutcome take_text(const std::string&) override { return {false, std::nullopt}; }
};

inline constexpr const char* kClipboardUnavailable = "clipboard unavailable";

// The X11 clipboard when the display opens (nothing is written to it), else
// null.
std::shared_ptr<Clipboard> open_system_clipboard();

// At exit, after the pending clipboard restores ran: when `clipboard` is the
// system one, hands text this process still owns to a running clipboard
// manager, so quitting never empties the user's clipboard.
void finish_clipboard_at_exit(const std::shared_ptr<Clipboard>& clipboard);

}  // namespace qv::platform
