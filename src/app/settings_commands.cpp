/*
 * Registers the settings getters and setters in the command table, all as Sync commands. Getters
 * go through store_or_null, so a store that fails to open still yields each reader's defaults.
 * Setters first parse their argument record, then run write_settings: keys are set on the open
 * store, the store is saved, and only after a successful save is the answer built. The answer is
 * one of three things: the record re-read from the store, the normalized record that was stored,
 * or null.
 */
#include "app/settings_commands.h"

#include <algorithm>

#include "audio/capture.h"
#include "core/text.h"
#include "desktop/injection.h"
#include "history/settings.h"
#include "history/writes.h"
#include "settings/keys.h"
#include "settings/readers.h"

namespace qv::app {

namespace {

using commands::Answer;
using commands::Args;
using commands::Context;
using enum commands::Mode;
using settings::Store;

// The frame of every setter: open the store, set the keys, save, answer.
// A failed save answers the store's text and leaves the keys in memory, so
// the next successful save writes them.
template <class Write, class Respond>
Answer write_settings(Context& ctx, Write write, Respond respond) {
  auto store = ctx.app.store();
  // If the store cannot be opened, the command answers the store's error and nothing is written.
  if (!store) return std::move(store).take_error();
  Store& s = **store;
  write(s);
  // respond runs only after a successful save, so side effects placed there, such as applying
  // history retention, happen only for saved writes.
  if (auto r = s.save(); !r) return std::move(r).take_error();
  return respond(s);
}

// Reads the `settings` record and hands it to `body`.
template <class Record, class Body>
Answer with_settings(const Args& args, Body body) {
  // A missing or malformed settings argument answers the parse error before the store is touched.
  auto given = args.required<Record>("settings");
  if (!given) return std::move(given).take_error();
  return body(*given);
}

template <class Record>
Answer answer(const Record& r) {
  return jr::to_ordered_json(r);
}

Answer null_answer() {
  return ordered_json(nullptr);
}

// Getters read through a store that may not open: its readers then give
// their defaults.
std::shared_ptr<Store> store_or_null(Context& ctx) {
  auto store = ctx.app.store();
  // The store's error is dropped here; callers only see a null pointer.
  return store ? *store : nullptr;
}

// Bounds for set_recording_settings: a requested 1000 seconds is stored as 600, and 10 as 30.
constexpr std::uint64_t kMinRecordingSeconds = 30;
constexpr std::uint64_t kMaxRecordingSeconds = 600;
// Bounds for sync retention: a requested 0 days is stored as 1, and 90 as 30.
constexpr std::uint32_t kMinSyncDays = 1;
constexpr std::uint32_t kMaxSyncDays = 30;

// A getter's body: it answers the record its reader builds from the store.
template <class Read>
commands::Body getter(Read read) {
  // The store pointer returned by store_or_null is a temporary that lives until answer returns, so
  // read may use the raw pointer throughout.
  return [read](Context& ctx, const Args&) -> Answer {
    return answer(read(store_or_null(ctx).get()));
  };
}

void register_getters(commands::CommandTable& table) {
  table.add("get_advanced_settings", Sync,
            getter([](Store* s) { return desktop::load_advanced_settings(s); }));
  table.add("get_recording_settings", Sync,
            getter([](Store* s) { return settings::read_recording_settings(s); }));
  table.add("get_history_settings", Sync,
            getter([](Store* s) { return history::read_history_settings(s); }));
  table.add("get_sync_settings", Sync,
            getter([](Store* s) { return history::read_sync_settings(s); }));
  table.add("get_startup_settings", Sync,
            getter([](Store* s) { return settings::read_startup_settings(s); }));
  table.add("get_update_settings", Sync,
            getter([](Store* s) { return settings::read_update_settings(s); }));
  table.add("get_audio_input_device", Sync, [](Context& ctx, const Args&) -> Answer {
    auto device = audio::read_audio_input_device(store_or_null(ctx).get());
    // An unset device answers JSON null rather than an empty string.
    return device ? ordered_json(*device) : ordered_json(nullptr);
  });
  table.add("get_voice_profile", Sync, [](Context& ctx, const Args&) -> Answer {
    auto store = store_or_null(ctx);
    auto v = store ? store->get("voice_profile_id") : std::nullopt;
    // A missing value, or one that is_non_negative_integer rejects, answers null instead of an
    // error.
    if (!v || !is_non_negative_integer(*v)) return null_answer();
    return ordered_json(v->get<std::uint64_t>());
  });
}

void register_setters(commands::CommandTable& table) {
  table.add("set_advanced_settings", Sync, [](Context& ctx, const Args& args) -> Answer {
    return with_settings<settings::AdvancedSettings>(args, [&](const auto& given) {
      // Delays are stored as given; only the paste shortcut and the inject method pass through
      // normalizers, and the answer re-reads the store to show them as loaded.
      return write_settings(
          ctx,
          [&](Store& s) {
            s.set("advanced_paste_delay_ms", given.paste_delay_ms);
            s.set("advanced_insert_delay_ms", given.insert_delay_ms);
            s.set("advanced_copy_delay_ms", given.copy_delay_ms);
            s.set("advanced_paste_shortcut",
                  desktop::normalize_paste_shortcut(given.paste_shortcut));
            s.set("advanced_inject_method", desktop::normalize_inject_method(given.inject_method));
          },
          [](Store& s) { return answer(desktop::load_advanced_settings(&s)); });
    });
  });
  table.add("set_recording_settings", Sync, [](Context& ctx, const Args& args) -> Answer {
    return with_settings<settings::RecordingSettings>(args, [&](const auto& given) {
      return write_settings(
          ctx,
          [&](Store& s) {
            // Any name is_mp3_format_name does not accept is stored as ogg, so only the two names
            // reach the store.
            s.set("recording_audio_format",
                  settings::is_mp3_format_name(given.audio_format) ? "mp3" : "ogg");
            s.set("recording_max_seconds", std::clamp(given.max_recording_seconds,
                                                      kMinRecordingSeconds, kMaxRecordingSeconds));
            // A chosen 300 is the user's, not the old default to migrate.
            s.set(settings::keys::kRecordingMaxSecondsMigrated, true);
          },
          [](Store& s) { return answer(settings::read_recording_settings(&s)); });
    });
  });
  table.add("set_history_settings", Sync, [](Context& ctx, const Args& args) -> Answer {
    return with_settings<settings::HistorySettings>(args, [&](const auto& given) {
      return write_settings(
          ctx,
          [&](Store& s) {
            s.set("history_enabled", given.enabled);
            s.set("history_save_audio", given.save_audio);
            // An absent retention is stored as an explicit JSON null rather than removing the key.
            s.set("history_retention_days",
                  given.retention_days ? json(*given.retention_days) : json(nullptr));
          },
          [&](Store&) {
            // Retention is applied to the history files, and the update is emitted with the source
            // "settings", only after the save succeeded; the answer echoes the given record.
            history::apply_history_retention(ctx.app.history_files(), given);
            history::emit_history_updated(ctx.app, "settings");
            return answer(given);
          });
    });
  });
  table.add("set_sync_settings", Sync, [](Context& ctx, const Args& args) -> Answer {
    return with_settings<settings::SyncSettings>(args, [&](const auto& given) {
      // The clamped copy is both stored and answered, so a requested 45 days is reported back as
      // 30.
      settings::SyncSettings stored = given;
      stored.retention_days = std::clamp(given.retention_days, kMinSyncDays, kMaxSyncDays);
      return write_settings(
          ctx,
          [&](Store& s) {
            s.set("sync_enabled", stored.enabled);
            s.set("sync_retention_days", stored.retention_days);
          },
          [&](Store&) { return answer(stored); });
    });
  });
  table.add("set_startup_settings", Sync, [](Context& ctx, const Args& args) -> Answer {
    return with_settings<settings::StartupSettings>(args, [&](const auto& given) {
      return write_settings(
          ctx,
          [&](Store& s) { s.set("start_minimized_to_tray", given.minimize_to_tray_on_launch); },
          [](Store& s) { return answer(settings::read_startup_settings(&s)); });
    });
  });
  table.add("set_update_settings", Sync, [](Context& ctx, const Args& args) -> Answer {
    return with_settings<settings::UpdateSettings>(args, [&](const auto& given) {
      // Only the normalized channel is kept, and the answer is built from it rather than re-read.
      settings::UpdateSettings stored{settings::normalize_update_channel(given.channel)};
      return write_settings(
          ctx, [&](Store& s) { s.set("update_channel", stored.channel); },
          [&](Store&) { return answer(stored); });
    });
  });
  table.add("set_audio_input_device", Sync, [](Context& ctx, const Args& args) -> Answer {
    // The outer result is the argument parse; the inner optional says whether a device was given
    // at all.
    auto device = args.optional<std::string>("device");
    if (!device) return std::move(device).take_error();
    std::optional<std::string> name;
    // When no device is given, or trimmed_non_empty yields nothing, the key is set to JSON null.
    if (*device) name = trimmed_non_empty(**device);
    return write_settings(
        ctx, [&](Store& s) { s.set("audio_input_device", name ? json(*name) : json(nullptr)); },
        [](Store&) { return null_answer(); });
  });
  table.add("set_voice_profile", Sync, [](Context& ctx, const Args& args) -> Answer {
    auto id = args.optional<std::uint64_t>("profileId");
    if (!id) return std::move(id).take_error();
    // An absent profileId clears the key with JSON null.
    return write_settings(
        ctx, [&](Store& s) { s.set("voice_profile_id", *id ? json(**id) : json(nullptr)); },
        [](Store&) { return null_answer(); });
  });
}

}  // namespace

void register_settings_commands(commands::CommandTable& table) {
  register_getters(table);
  register_setters(table);
}

}  // namespace qv::app
