// The argument reader: each argument is read by its key from the call's
// payload, with the error texts the interface relies on.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/json.h"
#include "core/json_read.h"
#include "core/result.h"

namespace qv::commands {

// A call's payload: a JSON value (normally an object), or raw bytes.
struct Payload {
  json value = json::object();
  bool bytes = false;
};

class Args {
 public:
  Args(std::string command, Payload payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  const std::string& command() const { return command_; }

  // A required argument: present and of the right kind.
  template <class T>
  Result<T> required(const std::string& key) const {
    if (payload_.bytes) return Err(error(key, bytes_reason(key)));
    const json* v = find(key);
    if (v == nullptr) {
      return Err(error(key, fmt::format("command {} missing required key {}", command_, key)));
    }
    auto r = jr::read<T>(*v);
    if (!r) return Err(error(key, r.error()));
    return r;
  }

  // An optional argument: absent or null gives none.
  template <class T>
  Result<std::optional<T>> optional(const std::string& key) const {
    if (payload_.bytes) return Err(error(key, bytes_reason(key)));
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = jr::read<T>(*v);
    if (!r) return Err(error(key, r.error()));
    return std::optional<T>(std::move(*r));
  }

 private:
  const json* find(const std::string& key) const {
    if (!payload_.value.is_object()) return nullptr;
    auto it = payload_.value.find(key);
    return it == payload_.value.end() ? nullptr : &*it;
  }
  std::string bytes_reason(const std::string& key) const {
    return fmt::format(
        "command {} expected a value for key {} but the IPC call used a bytes payload", command_,
        key);
  }
  std::string error(const std::string& key, const std::string& reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
  }

  std::string command_;
  Payload payload_;
};

}  // namespace qv::commands
