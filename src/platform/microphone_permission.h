// Microphone authorisation. Linux has none: the status is always
// "authorized" and a request is granted at once. Tests install a fake that
// denies or times out.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"

namespace qv::platform {

// Status values: 0 not determined, 1 restricted, 2 denied, 3 authorized,
// anything above is unknown.
inline constexpr int kMicrophoneAuthorized = 3;

// "not_determined", "restricted", "denied", "authorized" or "unknown".
const char* microphone_status_name(int status);

class MicrophonePermission {
 public:
  virtual ~MicrophonePermission() = default;
  virtual int status() = 0;
  // Granted or not; an error text when the request could not be answered.
  virtual Result<bool> request() = 0;
};

class SystemMicrophonePermission final : public MicrophonePermission {
 public:
  int status() override { return kMicrophoneAuthorized; }
  Result<bool> request() override { return true; }
};

// The permission of this process (the system one unless a test replaced it).
std::shared_ptr<MicrophonePermission> microphone_permission();
void set_microphone_permission(std::shared_ptr<MicrophonePermission> permission);

// Scripted stand-in: a status and the answer of a request.
class FakeMicrophonePermission final : public MicrophonePermission {
 public:
  enum class Answer { Grant, Deny, TimeOut };

  FakeMicrophonePermission(int status, Answer answer) : status_(status), answer_(answer) {}

  int status() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  Result<bool> request() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    if (answer_ == Answer::TimeOut) return Err("Timed out waiting for macOS Microphone permission");
    if (answer_ == Answer::Grant) status_ = kMicrophoneAuthorized;
    return answer_ == Answer::Grant;
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  int status_;
  Answer answer_;
  int requests_ = 0;
};

}  // namespace qv::platform
