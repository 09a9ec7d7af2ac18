// The update a check found, as the interface sees it and as it is kept in
// the application state until installed.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace qv::updates {

struct UpdaterMetadata {
  static constexpr const char* kName = "UpdaterMetadata";
  std::string channel;
  bool allow_downgrades = false;
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  ordered_json raw_json;
  template <class V>
  void visit(V& v) {
    v.field("channel", channel);
    v.field("allowDowngrades", allow_downgrades);
    v.field("currentVersion", current_version);
    v.field("version", version);
    v.field("date", date);
    v.field("body", body);
    v.field("rawJson", raw_json);
  }
};

struct PendingUpdate {
  UpdaterMetadata metadata;
  std::string url;
  // Base64 of the package's minisign signature file.
  std::string signature;
};

}  // namespace qv::updates
