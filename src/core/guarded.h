// A value behind its own mutex. A holder that unwinds through an exception
// poisons the value for the rest of the run; later holders are told so and
// each answers its own error text (or, where that is right, uses the value).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"

namespace qv {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true);
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // True when an earlier holder failed while holding the value.
    bool poisoned() const { return owner_->poisoned_.load(); }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Locks whether poisoned or not; the caller checks `poisoned()`.
  Guard lock() { return Guard(this); }

  // Locks, or answers `text` when the value is poisoned.
  Result<Guard> lock_or(const std::string& text) {
    Guard g(this);
    if (g.poisoned()) return Err(text);
    return g;
  }

  // Locks only when nobody holds the value at this moment.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }

  bool poisoned() const { return poisoned_.load(); }
  // Marks the value as left inconsistent by a failed holder.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace qv
