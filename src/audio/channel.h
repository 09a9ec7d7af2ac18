// A one-sender, one-receiver message channel between the capture start and
// stop and the audio threads. Dropping either end closes the channel, which
// is itself a signal to the other end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::audio {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  bool sender_closed = false;
  bool receiver_closed = false;
};

enum class RecvStatus { Message, Empty, Closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
};

// What both ends share: the state, and closing their own side on drop.
template <class T, bool ChannelState<T>::*Closed>
class ChannelEnd {
 public:
  ChannelEnd() = default;  // already closed
  explicit ChannelEnd(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelEnd(ChannelEnd&&) noexcept = default;
  ChannelEnd& operator=(ChannelEnd&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelEnd() { close(); }

  void close() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      (*state_).*Closed = true;
      state_->cv.notify_all();
    }
    state_.reset();
  }

 protected:
  std::shared_ptr<ChannelState<T>> state_;
};

template <class T>
class Sender : public ChannelEnd<T, &ChannelState<T>::sender_closed> {
  using Base = ChannelEnd<T, &ChannelState<T>::sender_closed>;

 public:
  using Base::Base;

  // False when the receiver is gone (or this end was closed).
  bool send(T value) {
    if (!this->state_) return false;
    std::lock_guard<std::mutex> lock(this->state_->mutex);
    if (this->state_->receiver_closed) return false;
    this->state_->queue.push_back(std::move(value));
    this->state_->cv.notify_all();
    return true;
  }
};

template <class T>
class Receiver : public ChannelEnd<T, &ChannelState<T>::receiver_closed> {
  using Base = ChannelEnd<T, &ChannelState<T>::receiver_closed>;

 public:
  using Base::Base;

  // Never waits.
  Received<T> try_recv() { return recv_until(std::chrono::steady_clock::time_point::min()); }

  // Waits for a message or the sender's close.
  Received<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

  // Waits until `deadline` at the latest (then Empty).
  Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    auto& state = this->state_;
    if (!state) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock<std::mutex> lock(state->mutex);
    auto ready = [&] { return !state->queue.empty() || state->sender_closed; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state->cv.wait(lock, ready);
    } else if (deadline != std::chrono::steady_clock::time_point::min()) {
      state->cv.wait_until(lock, deadline, ready);
    }
    if (!state->queue.empty()) {
      Received<T> r{RecvStatus::Message, std::move(state->queue.front())};
      state->queue.pop_front();
      return r;
    }
    return {state->sender_closed ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qv::audio
