// A process-wide service object that is made on first use and that tests
// may replace (null brings the default back on next use).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Replaceable {
 public:
  explicit Replaceable(std::function<std::shared_ptr<T>()> make) : make_(std::move(make)) {}

  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) value_ = make_();
    return value_;
  }
  void set(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  std::function<std::shared_ptr<T>()> make_;
  std::shared_ptr<T> value_;
};

}  // namespace qv
