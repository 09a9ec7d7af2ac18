// The settings records exchanged with the interface. Fields are the JSON
// member names, in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::settings {

// Its member initialisers are the defaults of the advanced settings.
struct AdvancedSettings {
  // Name of the record type; it sits beside the fields the visitor sees.
  static constexpr const char* kName = "AdvancedSettings";
  std::uint64_t paste_delay_ms = 120;
  std::uint64_t insert_delay_ms = 250;
  std::uint64_t copy_delay_ms = 150;
  std::string paste_shortcut = "ctrl_v";
  std::string inject_method = "auto";
  // Calls v.field once per member in declaration order, so any visitor sees the JSON members in
  // that order.
  template <class V>
  void visit(V& v) {
    v.field("paste_delay_ms", paste_delay_ms);
    v.field("insert_delay_ms", insert_delay_ms);
    v.field("copy_delay_ms", copy_delay_ms);
    v.field("paste_shortcut", paste_shortcut);
    v.field("inject_method", inject_method);
  }
  // Defaulted equality compares every member, so two records are equal only when all five settings
  // match.
  bool operator==(const AdvancedSettings&) const = default;
};

struct RecordingSettings {
  static constexpr const char* kName = "RecordingSettings";
  // Empty until read_recording_settings sets it, which it always does, to "mp3" or "ogg".
  std::string audio_format;
  std::uint64_t max_recording_seconds = 600;
  template <class V>
  void visit(V& v) {
    v.field("audio_format", audio_format);
    // The only field of this record given a third argument, 600, the same value as its member
    // initialiser.
    v.field("max_recording_seconds", max_recording_seconds, std::uint64_t{600});
  }
  bool operator==(const RecordingSettings&) const = default;
};

struct HistorySettings {
  static constexpr const char* kName = "HistorySettings";
  bool enabled = true;
  bool save_audio = true;
  // Optional here, whereas SyncSettings keeps a plain count with 7 as its initial value; the third
  // argument passed to field is an empty optional.
  std::optional<std::uint32_t> retention_days;
  template <class V>
  void visit(V& v) {
    v.field("enabled", enabled);
    v.field("save_audio", save_audio);
    v.field("retention_days", retention_days, std::optional<std::uint32_t>());
  }
  bool operator==(const HistorySettings&) const = default;
};

struct SyncSettings {
  static constexpr const char* kName = "SyncSettings";
  bool enabled = true;
  std::uint32_t retention_days = 7;
  template <class V>
  void visit(V& v) {
    v.field("enabled", enabled);
    v.field("retention_days", retention_days);
  }
  bool operator==(const SyncSettings&) const = default;
};

struct StartupSettings {
  static constexpr const char* kName = "StartupSettings";
  // Matches read_startup_settings, which enables it only for a stored JSON true.
  bool minimize_to_tray_on_launch = false;
  template <class V>
  void visit(V& v) {
    v.field("minimize_to_tray_on_launch", minimize_to_tray_on_launch);
  }
  bool operator==(const StartupSettings&) const = default;
};

struct UpdateSettings {
  static constexpr const char* kName = "UpdateSettings";
  // "stable" is also what normalize_update_channel returns for anything but "beta".
  std::string channel = "stable";
  template <class V>
  void visit(V& v) {
    v.field("channel", channel);
  }
  bool operator==(const UpdateSettings&) const = default;
};

}  // namespace qv::settings
